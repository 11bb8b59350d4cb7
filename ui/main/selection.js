/* Main page section: the selection as a person makes and sees it. One click and one
   context-menu listener per list serve every row (its buttons, its selection box, shift and
   ctrl selecting, opening); the picked rows and the selection's pill with its actions are drawn
   once per frame; Escape clears the selection and F2 renames the one selected item. */

let SEL_DRAW_FRAME = 0; // the animation frame that draws the selection, while one is asked for

function selClear() {
  keepSelected([]);
  refreshSelUI();
}

const modified = (e) => e.shiftKey || e.metaKey || e.ctrlKey || e.altKey;

// The row under an event in a list, with its node and box, or null.
function rowOf(list, e) {
  const row = e.target.closest && e.target.closest(".row");
  if (!row || !list.contains(row)) return null;
  const info = ROW_INFO.get(row);
  return info ? { row, index: Number(row.dataset.i), ...info } : null;
}

// One click and one context-menu listener per list serve every row: its buttons, its
// selection box, selecting with shift or ctrl, and opening.
const WIRED_LISTS = new WeakSet();
function wireList(list) {
  if (WIRED_LISTS.has(list)) return;
  WIRED_LISTS.add(list);
  list.addEventListener("click", (e) => {
    const hit = rowOf(list, e);
    if (!hit) return;
    const { node, box, index } = hit;
    const act = e.target.closest("button, .people.click");
    const handler = act && hit.row.contains(act) ? ROW_ACT.get(act) : null;
    if (handler) {
      if (act.classList.contains("open") && modified(e)) return; // a modified click on a name selects nothing
      e.stopPropagation();
      handler(e, act);
      return;
    }
    if (!box) {
      if (!modified(e) && !act) openNode(node);
      return;
    }
    if (e.target === box) {
      e.stopPropagation();
      if (e.shiftKey && SEL_ANCHOR >= 0) selectRange(index);
      else toggleSel(node.id, index);
      refreshSelUI();
      return;
    }
    if (act || e.target.closest(".grip")) return;
    if (e.shiftKey && SEL_ANCHOR >= 0) {
      selectRange(index);
      refreshSelUI();
      return;
    }
    if (e.metaKey || e.ctrlKey) {
      toggleSel(node.id, index);
      refreshSelUI();
      return;
    }
    if (modified(e)) return;
    openNode(node);
  });
  list.addEventListener("contextmenu", (e) => {
    const hit = rowOf(list, e);
    if (!hit || !hit.box) return;
    e.preventDefault();
    if (SEL.size > 1 && SEL.has(hit.node.id)) HOOKS.multiMenu(selNodes(), e);
    else HOOKS.itemMenu(hit.node, e);
  });
}
wireList($("grid"));

// Coalesced to one pass per frame: selecting all of 20,000 rows touches each row once.
function refreshSelUI() {
  if (SEL_DRAW_FRAME) return;
  SEL_DRAW_FRAME = requestAnimationFrame(() => {
    SEL_DRAW_FRAME = 0;
    drawSelection();
  });
}

function drawSelection() {
  for (const [id, row] of ROW_OF) {
    const on = SEL.has(id);
    if (row.classList.contains("picked") !== on) {
      row.classList.toggle("picked", on);
      const info = ROW_INFO.get(row);
      if (info && info.box) info.box.checked = on;
    }
  }
  const all = $("sel-all");
  if (all) all.checked = LAST.length > 0 && SEL.size === LAST.length;
  const info = $("selinfo");
  const picked = selNodes();
  if (picked.length === 0) {
    info.replaceChildren();
    info.hidden = true;
    HOOKS.selectionChanged();
    return;
  }
  info.hidden = false;
  const acts = [];
  const btn = (label, fn) =>
    el("button", { type: "button", class: "btn small", text: label, onclick: fn });
  const allOwn = picked.every(isOwn);
  if (picked.length === 1) {
    const n = picked[0];
    if (canPreview(n)) acts.push(btn("View", () => HOOKS.openViewer(n)));
    if (n.type === "folder") acts.push(btn("Download as ZIP", () => HOOKS.download([n])));
    else if (accessOf(n) !== "view") acts.push(btn("Download", () => HOOKS.download([n])));
    if (isOwn(n) || accessOf(n) === "co-owner") acts.push(btn("Share", () => HOOKS.share(n)));
    if (isOwn(n)) {
      acts.push(
        btn("Rename", () => HOOKS.rename(n)),
        btn("Move to…", () => HOOKS.move([n])),
        btn("Move to Trash", () => HOOKS.trashItems([n])),
      );
    }
    acts.push(btn("More actions", (e) => HOOKS.itemMenu(n, e.currentTarget)));
  } else {
    const items = fmtCount(picked.length, "item");
    acts.push(btn("Download " + items, () => HOOKS.download(picked)));
    if (allOwn)
      acts.push(
        btn("Move " + items + " to…", () => HOOKS.move(picked)),
        btn("Move " + items + " to Trash", () => HOOKS.trashItems(picked)),
      );
    acts.push(btn("More actions for " + items, (e) => HOOKS.multiMenu(picked, e.currentTarget)));
  }
  info.replaceChildren(
    el("span", { class: "count", text: fmtNum(picked.length) + " selected" }),
    ...acts,
    el("button", {
      type: "button",
      class: "ib",
      title: "Clear selection (Esc)",
      text: "✕",
      onclick: selClear,
    }),
  );
  HOOKS.selectionChanged();
}

BUSY.push(() => SEL.size > 0);

// Whether a key went to a field that takes text (a selection box does not).
const inTextField = (e) =>
  e.target instanceof Element &&
  !!e.target.closest(
    "input:not([type=checkbox]):not([type=radio]):not([type=button]), textarea, select, [contenteditable]",
  );

document.addEventListener("keydown", (e) => {
  // A dialog on top takes its own Escape.
  if (e.key === "Escape" && SEL.size > 0 && !e.defaultPrevented && LAYERS.length === 0) selClear();
  if (
    e.key === "F2" &&
    SEL.size === 1 &&
    !inTextField(e) &&
    LAYERS.length === 0 &&
    !document.querySelector("dialog[open], [role=alertdialog]") &&
    !HOOKS.viewerNode()
  ) {
    const [n] = selNodes();
    if (n && isOwn(n)) HOOKS.rename(n);
  }
});
