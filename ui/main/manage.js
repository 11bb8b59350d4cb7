/* Main page section: changing items. Rename in place or by prompt, moving by dialog or by
   dragging onto folders and crumbs, name conflicts (Keep both or Cancel, never Replace), and
   the helpers the sections after it share: the service's failure words, one POST's answer, and
   the two-choice dialog on the overlay stack. */

const NODE_DRAG_TYPE = "application/x-orvanta-node";
const NAME_ENDING = /\.([A-Za-z0-9]{1,6})$/;

let DRAG_IDS = null; // the ids of this page's item drag while it is under way
let RENAMING = false; // an in-place rename field is open
let RENAME_REHOME = null; // puts that field back after the grid is drawn again

// The service's words for a failure: `error` as text or as an object's `message`, else
// `detail`, else the fallback; never an object's own text.
function failText(body, fallback) {
  const error = body && body.error;
  if (
    error &&
    typeof error === "object" &&
    typeof error.message === "string" &&
    error.message !== ""
  )
    return error.message;
  return errText(body, fallback);
}

const nameOf = (node) => textOf(node && node.name);
const quoted = (node) => "“" + nameOf(node) + "”";
const directShares = (node) =>
  (Array.isArray(node.shared_with) ? node.shared_with : []).filter(
    (p) => p && typeof p === "object" && p.inherited !== true,
  );
const countOf = (value) => (Array.isArray(value) ? value.length : Number(value) || 0);

// One POST; {ok, status, body}, with status 0 when the service could not be reached.
async function postFields(url, fields) {
  try {
    const res = await postForm(url, fields);
    return { ok: res.ok, status: res.status, body: await readJson(res) };
  } catch (_e) {
    return { ok: false, status: 0, body: {} };
  }
}

// ---- dialogs on the overlay stack

// A layer with a title, text lines and buttons; resolves with the chosen button's value, or
// null when it is closed otherwise (Escape, a click beside it).
function choiceDialog(title, lines, buttons) {
  return new Promise((resolve) => {
    let value = null;
    const box = el(
      "div",
      { class: "choice" },
      el("h2", { text: title }),
      ...lines.filter((t) => t !== "").map((t) => el("p", { class: "choice-text", text: t })),
    );
    const acts = el("div", { class: "choice-acts" });
    const layer = openLayer(box, { label: title, onClose: () => resolve(value) });
    for (const b of buttons) {
      const button = el(
        "button",
        {
          type: "button",
          class: "btn" + (b.danger ? " danger" : "") + (b.primary ? " primary" : ""),
        },
        el("span", { class: "label", text: b.label }),
        b.caption ? el("span", { class: "caption", text: b.caption }) : null,
      );
      button.addEventListener("click", () => {
        value = b.value;
        layer.close();
      });
      acts.append(button);
    }
    box.append(acts);
    const first = acts.querySelector("button");
    if (first) first.focus();
  });
}

async function conflictDialog(message, suggestion) {
  const chosen = await choiceDialog(
    "Name already in use",
    [textOf(message) || "An item with that name already exists here."],
    [
      { label: "Keep both — “" + textOf(suggestion) + "”", value: "keep", primary: true },
      { label: "Cancel", value: null },
    ],
  );
  return chosen === "keep";
}

// POSTs the fields; a name clash (409 with an object `error` that suggests a free name) asks
// Keep both or Cancel. Null when the person cancelled, else {ok, status, body}. A 409 without
// a suggestion (a check-out held elsewhere, ...) is an ordinary failure.
async function apiWithConflict(url, fields) {
  const first = await postFields(url, fields);
  const error = first.body.error;
  const clash =
    first.status === 409 &&
    error &&
    typeof error === "object" &&
    typeof error.suggestion === "string" &&
    error.suggestion !== "";
  if (!clash) return first;
  if (!(await conflictDialog(error.message, error.suggestion))) return null;
  return postFields(url, Object.assign({}, fields, { on_conflict: "keep-both" }));
}

// ---- rename

// The fixed extension: the recorded type's, else the name's own ending; folders have none.
function fixedExt(node) {
  if (node.type === "folder") return "";
  const recorded = trueExt(node.content_type);
  if (recorded !== "") return recorded;
  const m = nameOf(node).match(NAME_ENDING);
  return m ? m[1] : "";
}

const endsWithExt = (name, ext) =>
  ext !== "" && name.toLowerCase().endsWith("." + ext.toLowerCase());

// The part of the name the person edits: the name without ".{ext}" when it ends with it.
function baseName(node) {
  const name = nameOf(node);
  const ext = fixedExt(node);
  return endsWithExt(name, ext) ? name.slice(0, name.length - ext.length - 1) : name;
}

// The new full name for the edited text, or null when nothing is to change.
function renamedTo(node, text) {
  const base = textOf(text).trim();
  if (base === "" || base === baseName(node).trim()) return null;
  const ext = fixedExt(node);
  const name = ext === "" || endsWithExt(base, ext) ? base : base + "." + ext;
  return name === nameOf(node) ? null : name;
}

// Renames through the conflict dialog; the final name, null when cancelled, or throws the
// failure's text.
async function sendRename(node, name) {
  const out = await apiWithConflict("/api/rename", { node_id: node.id, name });
  if (out === null) return null;
  if (!out.ok) throw new Error(failText(out.body, "Rename failed"));
  return typeof out.body.name === "string" && out.body.name !== "" ? out.body.name : name;
}

async function finishRename(node, name, shown) {
  const old = nameOf(node);
  let final = null;
  try {
    final = await sendRename(node, name);
  } catch (e) {
    if (shown) shown(old, false);
    toast("✗ " + textOf(e.message), { error: true });
    return;
  }
  if (final === null) {
    if (shown) shown(old, false);
    return;
  }
  if (shown) shown(final, false);
  const viewing = HOOKS.viewerNode();
  if (viewing && viewing.id === node.id) HOOKS.viewerRenamed(node.id, final);
  node.name = final;
  refreshView();
  undoToast("Renamed to “" + final + "”", async () => {
    const back = await sendRename(Object.assign({}, node, { name: final }), old);
    if (back === null) throw new Error("cancelled");
    const viewingNow = HOOKS.viewerNode();
    if (viewingNow && viewingNow.id === node.id) HOOKS.viewerRenamed(node.id, back);
    node.name = back;
    refreshView();
    return { text: "Renamed back to “" + back + "”", error: false };
  });
}

async function renameItemPrompt(node) {
  const ext = fixedExt(node);
  const text = await askText(
    ext !== "" ? "Rename (the ." + ext + " extension is fixed):" : "Rename to:",
    baseName(node),
  );
  if (text === null || text === undefined) return;
  const name = renamedTo(node, text);
  if (name !== null) await finishRename(node, name, null);
}

// In place when the item's row or tile is on screen and the viewer is closed, else a prompt.
function renameItem(node) {
  const row = ROW_OF.get(node.id);
  let label = row && document.contains(row) ? row.querySelector(".name") : null;
  if (!label || HOOKS.viewerNode() || RENAMING) {
    renameItemPrompt(node);
    return;
  }
  RENAMING = true;
  const field = el("input", {
    type: "text",
    class: "rename-field",
    "aria-label": "New name",
    value: baseName(node),
  });
  field.value = baseName(node);
  label.hidden = true;
  label.after(field);
  field.focus();
  field.select();
  const shown = (text, pending) => {
    label.textContent = text;
    label.classList.toggle("pending", pending);
  };
  // Enter, then the blur that follows, must commit once only.
  let settled = false;
  const settle = (commit) => {
    if (settled) return;
    settled = true;
    RENAMING = false;
    RENAME_REHOME = null;
    const name = commit ? renamedTo(node, field.value) : null;
    field.remove();
    label.hidden = false;
    if (name === null) return;
    shown(name, true);
    finishRename(node, name, shown);
  };
  field.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Enter") {
      e.preventDefault();
      settle(true);
    } else if (e.key === "Escape") {
      e.preventDefault();
      settle(false);
    }
  });
  // A grid drawn again under the field (its own refresh landing late) takes the field away,
  // and the browser may blur it while it goes: no commit; the field moves to the item's new
  // row with what was typed, or closes when the item is gone.
  let moves = 0;
  field.addEventListener("blur", () => {
    const at = moves;
    queueMicrotask(() => {
      if (settled || moves !== at) return; // moved since: that blur was its removal
      if (field.isConnected) settle(true);
      else rehome();
    });
  });
  const rehome = () => {
    if (field.isConnected) return;
    const again = drawRowOf(node.id); // its block may not be drawn yet in a long list
    const next = again && document.contains(again) ? again.querySelector(".name") : null;
    if (!next) {
      settle(false);
      return;
    }
    const [start, end] = [field.selectionStart, field.selectionEnd];
    moves += 1;
    label = next;
    label.hidden = true;
    label.after(field);
    field.focus();
    field.setSelectionRange(start, end);
  };
  RENAME_REHOME = rehome;
  for (const type of ["click", "dblclick", "mousedown", "dragstart"])
    field.addEventListener(type, (e) => e.stopPropagation());
}

// ---- move

// The folder tree of /api/folders as {id, name, kids}: orphans go under the top, folders on a
// loop that never reaches the top are hung there too, and every folder is drawn once.
function folderTree(body) {
  const root = textOf(body.root);
  const byId = new Map();
  for (const f of Array.isArray(body.folders) ? body.folders : []) {
    if (
      !f ||
      typeof f !== "object" ||
      typeof f.id !== "string" ||
      f.id === "" ||
      f.id === root ||
      byId.has(f.id)
    )
      continue;
    byId.set(f.id, { id: f.id, name: textOf(f.name), parent: textOf(f.parent), kids: [] });
  }
  const top = { id: root, name: "My Files", kids: [] };
  const placed = new Set();
  const hang = (f) => {
    const up =
      f.parent !== root && byId.has(f.parent) && f.parent !== f.id ? byId.get(f.parent) : top;
    up.kids.push(f);
  };
  for (const f of byId.values()) hang(f);
  // Walk from the top; anything not reached sits on a loop: hang it under the top instead.
  const walk = (start) => {
    const stack = [start];
    while (stack.length > 0) {
      const at = stack.pop();
      at.kids = at.kids.filter((k) => !placed.has(k.id));
      for (const k of at.kids) placed.add(k.id);
      stack.push(...at.kids);
    }
  };
  walk(top);
  for (const f of byId.values()) {
    if (placed.has(f.id)) continue;
    placed.add(f.id);
    for (const other of byId.values()) other.kids = other.kids.filter((k) => k.id !== f.id);
    top.kids.push(f);
    walk(f);
  }
  const order = (f) => {
    f.kids.sort((a, b) => NAME_ORDER.compare(a.name, b.name));
    for (const k of f.kids) order(k);
  };
  order(top);
  return top;
}

function openMove(nodeOrNodes) {
  const nodes = (Array.isArray(nodeOrNodes) ? nodeOrNodes : [nodeOrNodes]).filter(Boolean);
  if (nodes.length === 0) return;
  const title =
    nodes.length === 1 ? "Move " + quoted(nodes[0]) : "Move " + fmtCount(nodes.length, "item");
  const status = el("p", { class: "muted", text: "Loading folders…" });
  const tree = el("div", { class: "move-tree", role: "tree" });
  const box = el(
    "div",
    { class: "move" },
    el("h2", { text: title }),
    el("p", {
      text: "Choose a destination folder. Shares inherited from the old and new location are reconciled on-chain.",
    }),
    status,
    tree,
    el(
      "div",
      { class: "choice-acts" },
      el("button", { type: "button", class: "btn", text: "Cancel", onclick: () => layer.close() }),
    ),
  );
  const layer = openLayer(box, { label: title });
  const moving = new Set(nodes.map((n) => n.id));
  const holdsAll = (id) => nodes.every((n) => n.parent !== undefined && textOf(n.parent) === id);

  const drawFolder = (f, depth) => {
    const item = el("div", { class: "move-item", role: "treeitem" });
    const line = el("div", { class: "move-line" });
    line.style.paddingLeft = depth * 16 + "px";
    const kids = f.kids.filter((k) => !moving.has(k.id));
    const sub = el("div", { class: "move-kids", role: "group" });
    if (kids.length > 0 && depth > 0) {
      const open = depth === 1;
      const caret = el("button", {
        type: "button",
        class: "caret",
        text: open ? "▾" : "▸",
        title: open ? "Collapse" : "Expand",
      });
      sub.hidden = !open;
      caret.addEventListener("click", () => {
        sub.hidden = !sub.hidden;
        caret.textContent = sub.hidden ? "▸" : "▾";
        caret.title = sub.hidden ? "Expand" : "Collapse";
      });
      line.append(caret);
    } else {
      line.append(el("span", { class: "caret" }));
    }
    const pick = el("button", {
      type: "button",
      class: "move-pick",
      text: f.name,
      dataset: { id: f.id },
      disabled: holdsAll(f.id),
    });
    pick.addEventListener("click", () => {
      layer.close();
      moveNodesTo([...moving], f.id, f.name);
    });
    line.append(pick);
    item.append(line);
    if (kids.length > 0) {
      for (const k of kids) sub.append(drawFolder(k, depth + 1));
      item.append(sub);
    }
    return item;
  };

  api("/api/folders")
    .then(async (res) => {
      const body = await readJson(res);
      if (!layer.isOpen()) return;
      if (!res.ok) {
        status.textContent = "Couldn't load folders — " + failText(body, "Couldn't load folders");
        return;
      }
      status.remove();
      tree.append(drawFolder(folderTree(body), 0));
    })
    .catch(() => {
      if (layer.isOpen()) status.textContent = "Couldn't load folders — Couldn't load folders";
    });
}

const nodeById = (id) => LAST.find((n) => n.id === id) || null;

function dimRows(ids, on) {
  for (const id of ids) {
    const row = ROW_OF.get(id);
    if (row) row.classList.toggle("moving", on);
  }
}

async function moveNodesTo(ids, targetId, targetName) {
  const target = textOf(targetId);
  const nodes = ids
    .map((id) => nodeById(id) || { id, name: "" })
    .filter((n) => n.id !== target && !(n.parent !== undefined && textOf(n.parent) === target));
  if (nodes.length === 0) return;
  const n = nodes.length;
  const name = textOf(targetName);
  const line = newTask(n === 1 ? nameOf(nodes[0]) : fmtCount(n, "item")).set(
    "Moving & reconciling on-chain shares…",
  );
  const moved = nodes.map((x) => x.id);
  dimRows(moved, true);
  let ok = 0;
  let failed = 0;
  let skipped = 0;
  let chain = 0;
  for (const node of nodes) {
    const out = await apiWithConflict("/api/move", { node_id: node.id, new_parent: target });
    if (out === null) skipped += 1;
    else if (out.ok) {
      ok += 1;
      chain += countOf(out.body.reconciliation && out.body.reconciliation.errors);
    } else failed += 1;
  }
  const to = name !== "" ? " to " + name : "";
  if (failed > 0 || skipped > 0 || chain > 0) {
    const problems = [];
    if (failed > 0) problems.push(failed + " failed");
    if (skipped > 0) problems.push(skipped + " skipped");
    if (chain > 0)
      problems.push("⚠ " + chain + " on-chain share updates failed (retry via re-share)");
    line.done("Moved " + ok + "/" + n + to + " — " + problems.join(" · "), {
      error: failed > 0 || chain > 0,
    });
  } else {
    line.done(n === 1 ? "Moved" + to : "Moved " + fmtCount(n, "item") + to, { error: false });
  }
  selClear();
  dimRows(moved, false);
  refreshView();
}

// ---- dragging items onto folders and crumbs

// Makes an item's row or tile draggable when it is the person's own and outside Trash.
function decorateItem(element, node, mine) {
  const can = mine && !TRASH_MODE && !TRASH_BROWSE;
  element.draggable = can;
  element.dataset.drag = can ? "1" : "0";
}

// The folder a drop would land in for an event inside the element: {id, name} or null.
function makeDropTarget(element, folderOf) {
  const targetOf = (e) => {
    if (
      DRAG_IDS === null ||
      !e.dataTransfer ||
      ![...(e.dataTransfer.types || [])].includes(NODE_DRAG_TYPE)
    )
      return null;
    const t =
      typeof folderOf === "function" ? folderOf(e) : { id: textOf(folderOf), name: "", element };
    return t && !DRAG_IDS.includes(t.id) ? t : null;
  };
  const mark = (t, on) => {
    if (t && t.element) t.element.classList.toggle("drop-on", on);
  };
  element.addEventListener("dragover", (e) => {
    const t = targetOf(e);
    if (!t) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "move";
    mark(t, true);
  });
  element.addEventListener("dragleave", (e) => {
    const t = typeof folderOf === "function" ? folderOf(e) : { element };
    if (t && t.element && !t.element.contains(e.relatedTarget)) mark(t, false);
  });
  element.addEventListener("drop", (e) => {
    const t = targetOf(e);
    if (!t) return;
    e.preventDefault();
    e.stopPropagation();
    mark(t, false);
    // Only the ids this page itself started dragging, whatever the payload claims.
    const started = DRAG_IDS;
    const ids = textOf(e.dataTransfer.getData(NODE_DRAG_TYPE))
      .split(",")
      .filter((id) => started.includes(id));
    DRAG_IDS = null;
    if (ids.length > 0) moveNodesTo(ids, t.id, t.name);
  });
}

function rowFolderOf(e) {
  const row = e.target.closest && e.target.closest("#grid .row:not(.head)");
  const info = row ? ROW_INFO.get(row) : null;
  if (!info || info.node.type !== "folder" || !isOwn(info.node) || TRASH_MODE || TRASH_BROWSE)
    return null;
  return { id: textOf(info.node.id), name: nameOf(info.node), element: row };
}

function crumbFolderOf(e) {
  const crumb = e.target.closest && e.target.closest("#crumbs button.crumb");
  if (!crumb || crumb.dataset.id === undefined || VIEW !== "mine" || TRASH_BROWSE) return null;
  return { id: crumb.dataset.id, name: crumb.textContent, element: crumb };
}

// Rows are made draggable as the pointer reaches them, not 20,000 at each redraw.
$("grid").addEventListener("mouseover", (e) => {
  const row = e.target.closest && e.target.closest("#grid .row:not(.head)");
  const info = row ? ROW_INFO.get(row) : null;
  if (info && row.dataset.drag === undefined) decorateItem(row, info.node, isOwn(info.node));
});
$("grid").addEventListener("dragstart", (e) => {
  const row = e.target.closest && e.target.closest("#grid .row:not(.head)");
  const info = row ? ROW_INFO.get(row) : null;
  if (!info || !row.draggable || !isOwn(info.node) || TRASH_MODE || TRASH_BROWSE) return;
  const id = info.node.id;
  const ids =
    SEL.size > 1 && SEL.has(id)
      ? selNodes()
          .filter(isOwn)
          .map((n) => n.id)
      : [id];
  DRAG_IDS = ids;
  e.dataTransfer.setData(NODE_DRAG_TYPE, ids.join(","));
  e.dataTransfer.effectAllowed = "move";
});
document.addEventListener("dragend", () => {
  setTimeout(() => {
    DRAG_IDS = null;
  }, 0);
  for (const on of document.querySelectorAll(".drop-on")) on.classList.remove("drop-on");
});
makeDropTarget($("grid"), rowFolderOf);
makeDropTarget($("crumbs"), crumbFolderOf);

// A rename field whose row was drawn anew goes back into the new row.
new MutationObserver(() => {
  if (RENAME_REHOME) RENAME_REHOME();
}).observe($("grid"), { childList: true });
