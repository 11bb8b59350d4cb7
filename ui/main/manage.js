/* Main page section: managing items. The item menu and the multi-item menu, rename in place
   or by prompt, moving by dialog or by dragging, the two-choice delete, restore and erase in
   Trash, the bulk actions with Undo, name conflicts (Keep both or Cancel, never Replace), and
   the on-chain grant check that enables Download and Open on files shared with the person. */

const MENU_EDGE_PX = 10;
const GRANT_TRIES = 5;
const GRANT_STEP_MS = 1500;
const GRANT_PARALLEL = 4;
const NODE_DRAG_TYPE = "application/x-orvanta-node";
const TX_ID = /^(0x)?[0-9a-fA-F]{64}$/;
const NAME_ENDING = /\.([A-Za-z0-9]{1,6})$/;

let DRAG_IDS = null; // the ids of this page's item drag while it is under way
let RENAMING = false; // an in-place rename field is open
let RENAME_REHOME = null; // puts that field back after the grid is drawn again
let CTX_MENU = null; // the one open item menu

BUSY.push(() => RENAMING || DRAG_IDS !== null || CTX_MENU !== null);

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

// ---- the item menus

function closeCtx() {
  if (!CTX_MENU) return;
  CTX_MENU.remove();
  CTX_MENU = null;
}

document.addEventListener(
  "click",
  (e) => {
    if (CTX_MENU && !CTX_MENU.contains(e.target)) closeCtx();
  },
  true,
);
document.addEventListener(
  "keydown",
  (e) => {
    if (e.key === "Escape" && CTX_MENU) {
      e.preventDefault();
      closeCtx();
    }
  },
  true,
);
window.addEventListener("resize", closeCtx);

// Where a menu opens: the pointer of an event, else below the element it came from.
function pointOf(at) {
  if (at && typeof at.clientX === "number" && (at.clientX !== 0 || at.clientY !== 0))
    return { x: at.clientX, y: at.clientY };
  const target =
    at instanceof Element
      ? at
      : at && at.currentTarget instanceof Element
        ? at.currentTarget
        : at && at.target instanceof Element
          ? at.target
          : null;
  if (!target) return { x: MENU_EDGE_PX, y: MENU_EDGE_PX };
  const r = target.getBoundingClientRect();
  return { x: r.left, y: r.bottom };
}

// Draws a menu of [{label, run, danger}] at the point, kept 10 px inside the window.
function showMenu(at, items, label) {
  closeCtx();
  const point = pointOf(at);
  const menu = el("div", { class: "ctx-menu", role: "menu", "aria-label": label });
  for (const item of items) {
    const button = el("button", {
      type: "button",
      role: "menuitem",
      class: "item" + (item.danger ? " danger" : ""),
      text: item.label,
    });
    button.addEventListener("click", (e) => {
      e.stopPropagation();
      closeCtx();
      item.run();
    });
    menu.append(button);
  }
  menu.style.left = "0px";
  menu.style.top = "0px";
  document.body.append(menu);
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  menu.style.left =
    Math.max(MENU_EDGE_PX, Math.min(point.x, window.innerWidth - w - MENU_EDGE_PX)) + "px";
  menu.style.top =
    Math.max(MENU_EDGE_PX, Math.min(point.y, window.innerHeight - h - MENU_EDGE_PX)) + "px";
  CTX_MENU = menu;
  const first = menu.querySelector("button");
  if (first) first.focus();
}

// The block explorer's page of a transaction id; null for anything that is not one.
function proofUrl(tx) {
  const id = textOf(tx);
  if (!TX_ID.test(id)) return null;
  const base = EXPLORER.endsWith("/tx/") ? EXPLORER : EXPLORER.replace(/\/+$/, "") + "/tx/";
  return base + (id.startsWith("0x") ? id : "0x" + id);
}

function openCtx(event, node, opts) {
  const o = opts || {};
  if (SEL.size > 1 && SEL.has(node.id) && !o.inViewer && !o.folderHeader) {
    openMultiCtx(event, selNodes());
    return;
  }
  const items = [];
  const file = node.type !== "folder";
  const access = accessOf(node);
  const own = isOwn(node);
  if (file && typeof canOpenInApp === "function" && canOpenInApp(node))
    items.push({ label: "Open", run: () => HOOKS.openInApp([node]) });
  if (file && !o.inViewer) {
    if (canPreview(node)) items.push({ label: "View", run: () => HOOKS.openViewer(node) });
    items.push({ label: "File info", run: () => HOOKS.fileInfo(node) });
  }
  if (!file) items.push({ label: "Download as ZIP", run: () => HOOKS.download([node]) });
  else if (access !== "view")
    items.push({
      label: BRIDGE ? "Download a copy" : "Download",
      run: () => HOOKS.download([node]),
    });
  if (own || access === "co-owner")
    items.push({ label: file ? "Share" : "Share folder", run: () => HOOKS.share(node) });
  if (own) {
    items.push(
      { label: "Rename", run: () => renameItem(node) },
      { label: "Move to…", run: () => openMove(node) },
    );
    const first = Array.isArray(node.shared_with) ? node.shared_with[0] : null;
    const proof = first && typeof first === "object" ? proofUrl(first.tx) : null;
    if (proof)
      items.push({
        label: "View on-chain proof ↗",
        run: () => window.open(proof, "_blank", "noopener"),
      });
    items.push({
      label: "Delete",
      danger: true,
      run: () => {
        if (typeof o.onDestroy === "function") o.onDestroy();
        deleteItem(node);
      },
    });
  }
  showMenu(event, items, nameOf(node));
}

function openMultiCtx(event, nodes) {
  const picked = Array.isArray(nodes) ? nodes : selNodes();
  const n = picked.length;
  const items = [{ label: "Download " + fmtCount(n, "item"), run: () => bulkDownload(picked) }];
  if (picked.every(isOwn)) {
    items.push({ label: "Move " + fmtCount(n, "item") + " to…", run: () => openMove(picked) });
    const shared = picked.filter((p) => directShares(p).length > 0);
    if (shared.length > 0)
      items.push({
        label: "Revoke all shares on " + fmtCount(shared.length, "item"),
        danger: true,
        run: () => bulkRevoke(shared),
      });
    items.push(
      {
        label: "Move " + fmtCount(n, "item") + " to Trash",
        danger: true,
        run: () => bulkTrash(picked),
      },
      {
        label: "Erase " + fmtCount(n, "item") + " permanently",
        danger: true,
        run: () => bulkErase(picked),
      },
    );
  }
  showMenu(event, items, fmtCount(n, "item"));
}

// A "•••" button for an item, opening its menu (or the multi-item menu for a selection).
function kebab(node, options) {
  return iconBtn("•••", "More actions", (e) => openCtx(e, node, options));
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

// ---- delete, Trash, restore, erase

const ERASE_QUESTION =
  "Fragments are cryptographically wiped and any on-chain grants revoked. This cannot be undone.";

async function deleteItem(node) {
  const folder = node.type === "folder";
  const chosen = await choiceDialog(
    "Delete " + quoted(node) + "?",
    ["Choose what happens to this " + (folder ? "folder and everything inside it" : "file")],
    [
      {
        label: "Move to Trash",
        caption: "Recoverable · auto-erases after 30 days",
        value: "trash",
        primary: true,
      },
      {
        label: "Erase permanently",
        caption: "Immediate cryptographic erasure · cannot be undone",
        value: "erase",
        danger: true,
      },
      { label: "Cancel", value: null },
    ],
  );
  if (chosen === "trash") await trashItem(node);
  if (
    chosen === "erase" &&
    (await askConfirm("Erase " + quoted(node) + " permanently?\n\n" + ERASE_QUESTION, {
      ok: "Erase",
      danger: true,
    }))
  ) {
    await eraseItem(node);
  }
}

async function restoreOne(id) {
  const out = await postFields("/api/restore", { node_id: id });
  return out.ok ? null : failText(out.body, "Restore failed");
}

async function trashItem(node) {
  const row = ROW_OF.get(node.id);
  if (row) row.classList.add("moving");
  const out = await postFields("/api/delete", { node_id: node.id });
  if (!out.ok) {
    if (row) row.classList.remove("moving");
    toast("✗ " + failText(out.body, "Could not move to Trash"), { error: true });
    return;
  }
  refreshView();
  const name = nameOf(node);
  undoToast(quoted(node) + " moved to Trash", async () => {
    const problem = await restoreOne(node.id);
    refreshView();
    return problem === null
      ? { text: "“" + name + "” restored", error: false }
      : { text: "✗ " + problem, error: true };
  });
}

async function restoreItem(node) {
  const problem = await restoreOne(node.id);
  if (problem === null) toast(quoted(node) + " restored", { error: false });
  else toast("✗ " + problem, { error: true });
  if (trashOnScreen()) loadTrash();
}

// The erase reply's counts and whether it was queued; ok false with the failure's text.
async function eraseOne(id) {
  const out = await postFields("/api/erase", { node_id: id });
  if (!out.ok) return { ok: false, text: failText(out.body, "Erase failed") };
  const b = out.body;
  return {
    ok: true,
    queued: !!b.queued,
    files: Number(b.erased_files) || 0,
    grants: Number(b.grants_revoked) || 0,
    revokeErrors: Number(b.revoke_errors) || 0,
  };
}

const REVOKE_WARNING = "on-chain revocations failed (fragments wiped; access dead regardless)";

async function eraseItem(node) {
  const line = newTask(nameOf(node), { kind: "erase" }).set(
    "Erasing — revoking grants + wiping fragments…",
  );
  const r = await eraseOne(node.id);
  if (!r.ok) line.done("✗ " + r.text, { error: true });
  else if (r.queued) watchBackgroundErase(line);
  else if (r.revokeErrors > 0)
    line.done("Erased — ⚠ " + r.revokeErrors + " " + REVOKE_WARNING, { error: true });
  else
    line.done(
      "✓ Erased · " +
        fmtCount(r.files, "file") +
        " wiped" +
        (r.grants > 0 ? " · " + fmtCount(r.grants, "grant") + " revoked" : ""),
      { error: false },
    );
  if (trashOnScreen()) loadTrash();
  else refreshView();
  scheduleTrashCheck();
}

function trashActions(holder, node) {
  if (TRASH_BROWSE) return;
  if (isErasing(node)) {
    const left = Number(node.erasing.remaining);
    const badge = el(
      "span",
      { class: "badge erasing" },
      el("span", { class: "spin" }),
      " " +
        (node.erasing.remaining !== undefined &&
        node.erasing.remaining !== null &&
        Number.isFinite(left)
          ? "Erasing · " + left + " left"
          : "Erasing…"),
    );
    const error = textOf(node.erasing.error);
    badge.title =
      error !== ""
        ? error
        : "Being permanently erased on the server. You can close Orvanta; it carries on.";
    holder.append(badge);
    return;
  }
  holder.append(
    rowBtn("restore", "Restore", () => restoreItem(node)),
    rowBtn(
      "erase",
      "Erase permanently",
      async () => {
        if (
          await askConfirm("Erase " + quoted(node) + " permanently? This cannot be undone.", {
            ok: "Erase",
            danger: true,
          })
        )
          eraseItem(node);
      },
      "danger",
    ),
  );
}

// ---- bulk actions

async function bulkDownload(nodes) {
  const viewOnly = nodes.filter((n) => n.type !== "folder" && accessOf(n) === "view");
  if (viewOnly.length > 0)
    toast(fmtCount(viewOnly.length, "view-only file") + " skipped (no download access)", {
      error: false,
    });
  for (const node of nodes) {
    if (node.type === "folder") await downloadFolder(node);
    else if (accessOf(node) !== "view") await downloadFile(node);
  }
}

async function bulkTrash(nodes) {
  const n = nodes.length;
  if (
    n === 0 ||
    !(await askConfirm(
      "Move " + fmtCount(n, "item") + " to Trash?\n\nRecoverable for 30 days, then auto-erased.",
      { ok: "Move to Trash" },
    ))
  )
    return;
  const line = newTask(fmtCount(n, "item")).set("Moving to Trash…");
  dimRows(
    nodes.map((x) => x.id),
    true,
  );
  const moved = [];
  for (const node of nodes) {
    const out = await postFields("/api/delete", { node_id: node.id });
    if (out.ok) moved.push(node.id);
  }
  const failed = n - moved.length;
  if (failed > 0)
    line.done("Moved " + moved.length + "/" + n + " to Trash — " + failed + " failed", {
      error: true,
    });
  else line.done(fmtCount(n, "item") + " moved to Trash", { error: false });
  selClear();
  dimRows(
    nodes.map((x) => x.id),
    false,
  );
  refreshView();
  if (moved.length === 0) return;
  undoToast(fmtCount(moved.length, "item") + " moved to Trash", async () => {
    let back = 0;
    for (const id of moved) if ((await restoreOne(id)) === null) back += 1;
    refreshView();
    return back === moved.length
      ? { text: "✓ Restored " + fmtCount(back, "item"), error: false }
      : {
          text:
            "✗ Restored " + back + "/" + moved.length + " — " + (moved.length - back) + " failed",
          error: true,
        };
  });
}

async function bulkErase(nodes) {
  const n = nodes.length;
  if (
    n === 0 ||
    !(await askConfirm("Erase " + fmtCount(n, "item") + " permanently?\n\n" + ERASE_QUESTION, {
      ok: "Erase",
      danger: true,
    }))
  )
    return;
  const line = newTask(fmtCount(n, "item"), { kind: "erase" }).set(
    "Erasing — revoking grants + wiping fragments…",
  );
  let ok = 0;
  let failed = 0;
  let queued = 0;
  let files = 0;
  let grants = 0;
  let revokeErrors = 0;
  for (const node of nodes) {
    const r = await eraseOne(node.id);
    if (!r.ok) {
      failed += 1;
      continue;
    }
    ok += 1;
    if (r.queued) queued += 1;
    files += r.files;
    grants += r.grants;
    revokeErrors += r.revokeErrors;
  }
  // Failures and a queued rest are both told; the watcher follows the queued ones.
  if (failed > 0) {
    line.done(
      "Erased " +
        ok +
        "/" +
        n +
        " — " +
        failed +
        " failed" +
        (queued > 0 ? " · the rest is erasing in the background" : ""),
      { error: true },
    );
    if (queued > 0) watchBackgroundErase(null);
  } else if (queued > 0) {
    line.done("Erasing in the background — progress in the row below", { error: false });
    watchBackgroundErase(null);
  } else {
    line.done(
      "✓ Erased " +
        fmtCount(ok, "item") +
        " · " +
        fmtCount(files, "file") +
        " wiped" +
        (revokeErrors > 0
          ? " · ⚠ " + revokeErrors + " " + REVOKE_WARNING
          : grants > 0
            ? " · " + fmtCount(grants, "grant") + " revoked"
            : ""),
      { error: revokeErrors > 0 },
    );
  }
  selClear();
  if (trashOnScreen()) loadTrash();
  else refreshView();
  scheduleTrashCheck();
}

async function bulkRevoke(nodes) {
  const n = nodes.length;
  const people = new Set();
  for (const node of nodes) for (const p of directShares(node)) people.add(textOf(p.id));
  if (
    n === 0 ||
    !(await askConfirm(
      "Revoke ALL shares on " +
        fmtCount(n, "item") +
        " (" +
        fmtCount(people.size, "person", "people") +
        " affected)?\nThis writes an on-chain revocation for every file covered.",
      { ok: "Revoke all", danger: true },
    ))
  )
    return;
  const line = newTask(null).set("Revoking shares on " + fmtCount(n, "item") + " on-chain…");
  let ok = 0;
  let revoked = 0;
  for (const node of nodes) {
    const out = await postFields("/api/unshare", { node_id: node.id, grantee: "*" });
    revoked += Number(out.body.people_revoked) || 0;
    if (out.ok && !(Number(out.body.people_failed) > 0)) ok += 1;
  }
  if (ok < n)
    line.done(
      "✗ Revoked on " +
        ok +
        "/" +
        fmtCount(n, "item") +
        " (" +
        fmtCount(revoked, "share") +
        ") — " +
        (n - ok) +
        " failed, retry",
      { error: true },
    );
  else
    line.done(
      "✓ Revoked " + fmtCount(revoked, "share") + " across " + fmtCount(ok, "item") + " — on-chain",
      { error: false },
    );
  selClear();
  refreshView();
}

// ---- the on-chain grant check

// Results per node id for one view-cache generation; a redraw cancels the checks under way.
const GRANTS = new Map();
let GRANT_EPOCH = -1;
let GRANT_DRAW = 0;
let GRANT_ACTIVE = 0;
const GRANT_WAITING = [];

function grantSlot() {
  if (GRANT_ACTIVE < GRANT_PARALLEL) {
    GRANT_ACTIVE += 1;
    return Promise.resolve();
  }
  return new Promise((resolve) => GRANT_WAITING.push(resolve));
}

function grantDone() {
  const next = GRANT_WAITING.shift();
  if (next) next();
  else GRANT_ACTIVE -= 1;
}

function showGrant(button, verb, result) {
  button.classList.remove("busy");
  if (button.dataset.icon !== undefined) button.textContent = button.dataset.icon;
  button.dataset.grant = result;
  button.disabled = result !== "allowed";
  button.title =
    result === "allowed"
      ? verb + " — on-chain grant confirmed"
      : result === "view"
        ? "Your on-chain grant is view-only — use View"
        : "No active on-chain grant found for you";
}

async function askGrant(id) {
  await grantSlot();
  try {
    const res = await api("/api/verify/" + encodeURIComponent(textOf(id)));
    const body = await readJson(res);
    if (!res.ok || body.allowed !== true) return null;
    return body.can_download === false ? "view" : "allowed";
  } catch (_e) {
    return null;
  } finally {
    grantDone();
  }
}

async function gateOnChain(node, button, verb = "Download") {
  if (VC_EPOCH !== GRANT_EPOCH) {
    GRANTS.clear();
    GRANT_EPOCH = VC_EPOCH;
  }
  const draw = GRANT_DRAW;
  const epoch = VC_EPOCH;
  const live = () => draw === GRANT_DRAW && document.contains(button);
  if (button.dataset.icon === undefined) button.dataset.icon = button.textContent;
  button.disabled = true;
  button.classList.add("busy");
  button.replaceChildren(el("span", { class: "spin" }));
  button.title = "Confirming on-chain grant…";
  const known = GRANTS.get(node.id);
  if (known) {
    showGrant(button, verb, known);
    return;
  }
  for (let attempt = 1; attempt <= GRANT_TRIES; attempt++) {
    const result = await askGrant(node.id);
    if (result !== null && epoch === VC_EPOCH) GRANTS.set(node.id, result);
    if (!live()) return;
    if (result !== null) {
      showGrant(button, verb, result);
      return;
    }
    if (attempt < GRANT_TRIES) await wait(GRANT_STEP_MS * attempt);
    if (!live()) return;
  }
  if (epoch === VC_EPOCH) GRANTS.set(node.id, "none");
  showGrant(button, verb, "none");
}

// Checks start when a waiting button comes into view.
const GRANT_SEEN =
  typeof IntersectionObserver === "function"
    ? new IntersectionObserver((entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          GRANT_SEEN.unobserve(entry.target);
          startGrant(entry.target);
        }
      })
    : null;

function startGrant(button) {
  const row = button.closest(".row");
  const info = row ? ROW_INFO.get(row) : null;
  if (!info || button.dataset.grant !== "pending") return;
  button.dataset.grant = "checking";
  gateOnChain(info.node, button, button.title === "Open in its app" ? "Open" : "Download");
}

function watchGrants() {
  GRANT_DRAW += 1;
  if (GRANT_SEEN) GRANT_SEEN.disconnect();
  // Rows drawn again in a new order keep their buttons: checks cut short start over.
  for (const button of $("grid").querySelectorAll(
    "button[data-grant=pending], button[data-grant=checking]",
  )) {
    button.dataset.grant = "pending";
    button.disabled = true;
    if (GRANT_SEEN) GRANT_SEEN.observe(button);
    else startGrant(button);
  }
}

new MutationObserver(watchGrants).observe($("grid"), { childList: true });
new MutationObserver(() => {
  if (RENAME_REHOME) RENAME_REHOME();
}).observe($("grid"), { childList: true });

// ---- the keyboard: Delete for the selection

document.addEventListener("keydown", (e) => {
  if (e.key !== "Delete" && !(e.key === "Backspace" && (e.metaKey || e.ctrlKey))) return;
  if (
    e.defaultPrevented ||
    RENAMING ||
    LAYERS.length > 0 ||
    CTX_MENU ||
    document.querySelector("[role=alertdialog]")
  )
    return;
  if (inTextField(e)) return;
  const picked = selNodes();
  if (picked.length === 0 || !picked.every(isOwn) || TRASH_MODE || TRASH_BROWSE) return;
  e.preventDefault();
  if (picked.length === 1) deleteItem(picked[0]);
  else bulkTrash(picked);
});

// ---- the extension points

HOOKS.download = (nodes) =>
  Array.isArray(nodes) && nodes.length > 1 ? bulkDownload(nodes) : downloadEach(nodes);
HOOKS.itemMenu = (node, at, opts) => openCtx(at, node, opts);
HOOKS.multiMenu = (nodes, at) => openMultiCtx(at, nodes);
HOOKS.rename = renameItem;
HOOKS.move = (nodes) => openMove(nodes);
HOOKS.trashItems = (nodes) => (nodes.length === 1 ? trashItem(nodes[0]) : bulkTrash(nodes));
HOOKS.trashActions = trashActions;

// ---- the bar above the list: one row at any width from 1024 px up

// What doesn't fit folds into the bar's "•••" menu, in this order: with a selection the
// folder's tools go first (the selection's actions are what the person is about), then the
// selection's actions from the right; "More actions" and the count stay. A long path loses its
// first folders to "…" once nothing else can fold.
const CRUMBS_MIN_PX = 180;
let barFrame = 0;
let BAR_FOLDED = []; // what the last fit folded, in fold order

function barFoldOrder() {
  // The folder's own "•••" stays: it is where its actions live.
  const tools = [...$("folder-acts").querySelectorAll(".btn")]
    .reverse()
    .concat(["new-folder", "tb-sep", "upset", "up-folder", "up-file"].map((id) => $(id)));
  const sel = $("selinfo").hidden ? [] : [...$("selinfo").querySelectorAll("button.btn")];
  const keep = sel.length > 0 ? sel[sel.length - 1] : null; // More actions
  return tools.concat(sel.filter((b) => b !== keep).reverse()).filter((n) => n && !n.hidden);
}

function barItems(folded) {
  const items = [];
  const order = [...document.querySelectorAll(".bar .folded")]; // document order: as they stood
  for (const node of order) {
    if (!folded.includes(node)) continue;
    if (node.id === "upset") {
      items.push(
        { label: "Upload files with options…", run: () => $("file-input-adv").click() },
        { label: "Upload folders with options…", run: () => $("folder-input-adv").click() },
      );
    } else if (node.tagName === "BUTTON") {
      items.push({
        label: textOf(node.textContent).trim() || textOf(node.title),
        danger: /Trash|Erase/.test(node.textContent),
        run: () => node.click(),
      });
    }
  }
  return items;
}

function shortenCrumbs(crumbs) {
  for (const gap of crumbs.querySelectorAll(".crumb-gap")) gap.remove();
  const parts = [...crumbs.children];
  for (const p of parts) p.classList.remove("folded");
  if (crumbs.scrollWidth <= crumbs.clientWidth + 1 || parts.length < 3) return;
  const gap = el("span", {
    class: "crumb-gap",
    text: "…",
    title: parts.map((p) => p.textContent).join(" "),
  });
  crumbs.prepend(gap);
  // Crumb and separator pairs go from the left while the path doesn't fit; the folder you are
  // in always stays (it shortens itself with an ellipsis).
  for (let i = 0; i + 2 < parts.length && crumbs.scrollWidth > crumbs.clientWidth + 1; i += 2) {
    parts[i].classList.add("folded");
    parts[i + 1].classList.add("folded");
  }
}

function fitBar() {
  barFrame = 0;
  const bar = $("crumbs").parentElement;
  const crumbs = $("crumbs");
  const more = $("bar-more");
  for (const n of bar.querySelectorAll(".folded")) n.classList.remove("folded");
  for (const gap of crumbs.querySelectorAll(".crumb-gap")) gap.remove();
  more.hidden = true;
  const need = Math.min(crumbs.scrollWidth, CRUMBS_MIN_PX);
  const fits = () => bar.scrollWidth <= bar.clientWidth + 1 && crumbs.clientWidth + 1 >= need;
  const folded = [];
  if (!fits()) {
    more.hidden = false;
    for (const node of barFoldOrder()) {
      node.classList.add("folded");
      folded.push(node);
      if (fits()) break;
    }
  }
  if (folded.length === 0) more.hidden = true;
  BAR_FOLDED = folded;
  shortenCrumbs(crumbs);
  barWatch.takeRecords(); // our own changes are no reason to fit again
}

function fitBarSoon() {
  if (!barFrame) barFrame = requestAnimationFrame(fitBar);
}

const barWatch = new MutationObserver(fitBarSoon);
for (const id of ["crumbs", "selinfo", "tools", "folder-acts", "view-note"]) {
  barWatch.observe($(id), {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ["hidden"],
  });
}
if (typeof ResizeObserver === "function")
  new ResizeObserver(fitBarSoon).observe($("crumbs").parentElement);
$("bar-more").addEventListener("click", (e) => {
  e.stopPropagation();
  showMenu(e.currentTarget, barItems(BAR_FOLDED), "More in this bar");
});
