/* Main page section: listing rows. One renderer for every listing (folders, Recent, Shared,
   Shared by me, Trash, search tiles), as a compact list or as tiles; column sorting,
   multi-selection and the highlight of a row. A long list draws only the rows near the view:
   the rest are placeholders of their height, filled as they scroll near, so 20,000 rows draw as
   quickly as a few hundred. */

// ---- state

const HILITE_MS = 2600;

let LAYOUT = store.get("orv-layout") === "grid" ? "grid" : "list";
let LAST = []; // the nodes on screen, in their order there
let LAST_MANAGE = false; // whether they were drawn with the management actions
let LSORT = null; // {key, dir}: dir 1 ascending, -1 descending
let RSORT = null; // Recent's own
let SEL = new Set();
let SEL_ANCHOR = -1;
let HILITE = null; // the id of the row to highlight once it is drawn
let ROW_OF = new Map(); // id -> its row element (a ListRows for the list layout)
let SEL_DRAW_FRAME = 0; // the animation frame that draws the selection, while one is asked for
// Which rows are drawn: Trash's, or a trashed folder's (read-only). The views section sets them
// through showTrashRows, showTrashFolderRows and leaveTrash.
let TRASH_MODE = false;
let TRASH_BROWSE = false;
let TRASH_ROOT = null; // the trashed folder being browsed: {id, name}
// What the rows on screen were drawn for, so a re-sort can reorder them instead of rebuilding.
let DRAWN = null;
// One listener per list finds these (see wireList), instead of listeners on every row.
const ROW_INFO = new WeakMap(); // row -> {node, box}: its node and its selection box, if any
const ROW_ACT = new WeakMap(); // button or people pile in a row -> handler(event, element)

// Out of Trash and of any trashed folder: the rows drawn next are live ones.
function leaveTrash() {
  TRASH_MODE = false;
  TRASH_BROWSE = false;
  TRASH_ROOT = null;
}

function showTrashRows() {
  leaveTrash();
  TRASH_MODE = true;
}

function showTrashFolderRows(root) {
  leaveTrash();
  TRASH_BROWSE = true;
  TRASH_ROOT = root;
}

const isOwn = (node) => !!ME && node.owner === ME.id;
const accessOf = (node) =>
  node.access === "view" || node.access === "co-owner" ? node.access : "download";
const rowDate = (node) =>
  TRASH_MODE
    ? node.purge_at || node.deleted_at
    : VIEW === "recent"
      ? node.opened_at
      : node.created_at;
const peopleCount = (node) =>
  (Array.isArray(node.shared_with) ? node.shared_with.length : 0) +
  (Array.isArray(node.invited) ? node.invited.length : 0);
const NAME_ORDER = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
const typeKey = (node) =>
  node.type === "folder" ? "folder" : typeLabel(node.content_type) || "file";
const dateKey = (node) => {
  const d = toDate(rowDate(node));
  return d ? d.getTime() : 0;
};
// Each key as a number made once per node, so a sort compares numbers only. Texts become
// their rank in the name order (equal ranks for texts the order calls equal).
const SORT_VALUES = {
  size: (node) => Number(node.size) || 0,
  shared: peopleCount,
  modified: dateKey,
};
const SORT_TEXTS = { type: typeKey };

function textRanks(texts) {
  const distinct = [...new Set(texts)].sort(NAME_ORDER.compare);
  const ranks = new Map();
  let rank = 0;
  distinct.forEach((t, i) => {
    if (i > 0 && NAME_ORDER.compare(distinct[i - 1], t) !== 0) rank += 1;
    ranks.set(t, rank);
  });
  return ranks;
}

// The name ranks of the last list sorted: a re-sort of the same rows ranks no name again.
let NAME_RANKS = new Map();
function nameRanks(names) {
  if (!names.every((n) => NAME_RANKS.has(n))) NAME_RANKS = textRanks(names);
  return NAME_RANKS;
}

// Sorts in place, so screen order is array order (shift ranges stay right). Folders first,
// then the key times the direction, ties by name; equal names keep their order.
function sortNodes(nodes, sort) {
  if (!sort || !(sort.key === "name" || SORT_VALUES[sort.key] || SORT_TEXTS[sort.key]))
    return nodes;
  const names = nodes.map((n) => textOf(n.name));
  const ranks = nameRanks(names);
  let keyOf;
  if (sort.key === "name") keyOf = (_n, i) => ranks.get(names[i]);
  else if (SORT_TEXTS[sort.key]) {
    const texts = nodes.map(SORT_TEXTS[sort.key]);
    const textRank = textRanks(texts);
    keyOf = (_n, i) => textRank.get(texts[i]);
  } else keyOf = SORT_VALUES[sort.key];
  const dir = sort.dir;
  const items = nodes.map((n, i) => ({
    n,
    f: n.type === "folder" ? 0 : 1,
    k: keyOf(n, i),
    r: ranks.get(names[i]),
  }));
  items.sort((a, b) => a.f - b.f || (a.k - b.k) * dir || a.r - b.r);
  for (let i = 0; i < items.length; i++) nodes[i] = items[i].n;
  return nodes;
}

const currentSort = () => (VIEW === "recent" && !TRASH_MODE ? RSORT : LSORT);

function setSort(key) {
  const now = currentSort();
  const next = now && now.key === key ? { key, dir: -now.dir } : { key, dir: 1 };
  if (VIEW === "recent" && !TRASH_MODE) RSORT = next;
  else LSORT = next;
  if (!reorderList()) renderGrid(LAST, LAST_MANAGE);
}

// ---- drawing

function iconBtn(face, title, handler, cls) {
  return el(
    "button",
    {
      type: "button",
      class: "ib" + (cls ? " " + cls : ""),
      title,
      "aria-label": title,
      onclick: (e) => {
        e.stopPropagation();
        handler(e);
      },
    },
    buttonFace(face),
  );
}

// A row's button, cloned from one built per kind; the list's one click listener runs the
// handler.
const ROW_BTNS = new Map();
function rowBtn(face, title, handler, cls) {
  const key = face + "\n" + title + "\n" + (cls || "");
  let proto = ROW_BTNS.get(key);
  if (!proto) {
    proto = el(
      "button",
      { type: "button", class: "ib" + (cls ? " " + cls : ""), title, "aria-label": title },
      buttonFace(face),
    );
    ROW_BTNS.set(key, proto);
  }
  const b = proto.cloneNode(true);
  ROW_ACT.set(b, handler);
  return b;
}

function previewBtn(node) {
  return rowBtn("eye", HOOKS.previewTitle(node), () => HOOKS.openViewer(node), "preview");
}

// The nodes an action applies to: the whole selection when the node is part of it.
const actTargets = (node) => (SEL.size > 1 && SEL.has(node.id) ? selNodes() : [node]);

function people(node) {
  const pile = el("span", { class: "people" });
  const shared = Array.isArray(node.shared_with) ? node.shared_with : [];
  for (const p of shared.slice(0, 4)) {
    if (!p || typeof p !== "object") continue;
    const av = el("span", {
      class: "av",
      title: textOf(p.name),
      text: textOf(p.initials).slice(0, 3),
    });
    const colour = safeColor(p.grad);
    if (colour) av.style.background = colour;
    pile.append(av);
  }
  if (shared.length > 4)
    pile.append(el("span", { class: "av more", text: "+" + (shared.length - 4) }));
  const invited = Array.isArray(node.invited) ? node.invited.length : 0;
  if (invited > 0)
    pile.append(
      el("span", {
        class: "inv",
        title: invited + " invited — waiting for them to join",
        text: "✉" + invited,
      }),
    );
  if (isOwn(node) && LAST_MANAGE && !TRASH_MODE && !TRASH_BROWSE) {
    pile.title = "See who has access";
    pile.classList.add("click");
    ROW_ACT.set(pile, () => HOOKS.share(node));
  }
  return pile;
}

function rowActions(node, manage) {
  const acts = el("span", { class: "acts" });
  if (TRASH_BROWSE) return acts;
  if (TRASH_MODE) {
    HOOKS.trashActions(acts, node);
    return acts;
  }
  const own = isOwn(node);
  const access = accessOf(node);
  if (node.type === "folder") {
    acts.append(
      rowBtn("download", "Download folder as ZIP", () => HOOKS.download(actTargets(node))),
    );
  } else {
    if (canPreview(node)) acts.append(previewBtn(node));
    const openable = !!BRIDGE && access !== "view";
    let act = null;
    if (openable)
      act = rowBtn("open", "Open in its app", () =>
        HOOKS.openInApp(
          actTargets(node).filter((n) => n.type !== "folder" && accessOf(n) !== "view"),
        ),
      );
    else if (access !== "view")
      act = rowBtn("download", "Download", () => HOOKS.download(actTargets(node)));
    if (act) {
      if (!own) act.dataset.grant = "pending"; // waits for the grant check
      acts.append(act);
    }
  }
  if ((own && manage) || (!own && access === "co-owner"))
    acts.append(rowBtn("share", "Share", () => HOOKS.share(node)));
  if ((own && manage) || (BRIDGE && node.type !== "folder" && access !== "view")) {
    acts.append(rowBtn("more", "More actions", (_e, button) => HOOKS.itemMenu(node, button)));
  }
  return acts;
}

function openNode(node) {
  if (node.type === "folder") {
    if (TRASH_MODE || TRASH_BROWSE)
      HOOKS.openTrashFolder(
        node.id,
        TRASH_MODE || !TRASH_ROOT ? { id: node.id, name: node.name } : TRASH_ROOT,
      );
    else HOOKS.openFolder(node.id);
  } else if (canPreview(node)) {
    HOOKS.openViewer(node);
  }
}

// The fixed part of a list row, built once per shape (selection box or not, name as a button
// or not) and cloned: a clone makes its dozen elements in one call.
const ROW_SHAPES = new Map();
function rowShape(selectable, openable) {
  const key = (selectable ? "s" : "-") + (openable ? "o" : "-");
  let shape = ROW_SHAPES.get(key);
  if (!shape) {
    const name = openable
      ? el("button", { type: "button", class: "name open" })
      : el("span", { class: "name" });
    shape = el(
      "div",
      { class: "row", role: "listitem" },
      el(
        "span",
        { class: "c-sel" },
        selectable ? el("input", { type: "checkbox", class: "sel", "aria-label": "Select" }) : null,
      ),
      el(
        "span",
        { class: "c-name" },
        el("span", { class: "ico" }),
        el("span", { class: "nm" }, name, el("span", { class: "sub" })),
      ),
      el("span", { class: "c-type" }),
      el("span", { class: "c-size" }),
      el("span", { class: "c-shared" }),
      el("span", { class: "c-date" }),
    );
    ROW_SHAPES.set(key, shape);
  }
  return shape.cloneNode(true);
}

const setText = (node, text) => {
  if (text !== "") node.textContent = text;
};

function listRow(node, index, manage) {
  const folder = node.type === "folder";
  const fam = fileFamily(node);
  const selectable = !TRASH_MODE && !TRASH_BROWSE;
  const openable = !folder && !!BRIDGE && accessOf(node) !== "view" && selectable;
  const row = rowShape(selectable, openable);
  row.dataset.id = textOf(node.id);
  row.dataset.i = String(index);
  const cSel = row.firstChild;
  const cName = cSel.nextSibling;
  const cType = cName.nextSibling;
  const cSize = cType.nextSibling;
  const cShared = cSize.nextSibling;
  const cDate = cShared.nextSibling;
  ROW_INFO.set(row, { node, box: selectable ? cSel.firstChild : null });
  const ico = cName.firstChild;
  ico.append(kindIcon(fam));
  ico.style.color = fam.colour;
  const name = ico.nextSibling.firstChild;
  const text = textOf(node.name);
  setText(name, text);
  if (openable) {
    name.title = "Open “" + text + "” in its app";
    ROW_ACT.set(name, () => HOOKS.openInApp([node]));
  }
  setText(
    name.nextSibling,
    folder
      ? "Folder" + (isOwn(node) || !node.owner_name ? "" : " · from " + textOf(node.owner_name))
      : "SHA-256 " + textOf(node.sha256).slice(0, 12) + "…",
  );
  setText(cType, folder ? "Folder" : typeLabel(node.content_type) || "—");
  setText(cSize, folder ? "" : fmtSize(node.size));
  cShared.append(people(node));
  setText(
    cDate,
    VIEW === "recent" && !TRASH_MODE ? fmtOpened(node.opened_at) : fmtDate(rowDate(node)),
  );
  row.append(rowActions(node, manage));
  return row;
}

const modified = (e) => e.shiftKey || e.metaKey || e.ctrlKey || e.altKey;

function headRow() {
  const sort = currentSort();
  const cell = (key, label, cls, title) => {
    const on = sort && sort.key === key;
    const h = el(
      "span",
      {
        class: cls + " sortable",
        role: "columnheader",
        title: title || "Sort by " + label.toLowerCase(),
        dataset: { sort: key },
      },
      label + (on ? (sort.dir > 0 ? " ▲" : " ▼") : ""),
    );
    h.addEventListener("click", () => {
      if (!gripMoved) setSort(key);
    });
    return h;
  };
  const head = el("div", { class: "row head", role: "row" });
  if (!TRASH_MODE && !TRASH_BROWSE) {
    const all = el("input", { type: "checkbox", id: "sel-all", "aria-label": "Select all" });
    all.addEventListener("change", () => {
      if (SEL.size === LAST.length) SEL.clear();
      else SEL = new Set(LAST.map((n) => n.id));
      refreshSelUI();
    });
    head.append(el("span", { class: "c-sel" }, all));
  } else {
    head.append(el("span", { class: "c-sel" }));
  }
  const name = cell("name", "Name", "c-name");
  const grip = el("span", {
    class: "grip",
    title: "Drag to widen · double-click to fit the longest name",
  });
  wireGrip(grip, () => LAST);
  name.append(grip);
  const date = TRASH_MODE
    ? ["Purges", "Sort by permanent-deletion date"]
    : VIEW === "recent"
      ? ["Opened", "Sort by when you last opened it"]
      : ["Modified", "Sort by date added"];
  head.append(
    name,
    cell("type", "Type", "c-type"),
    cell("size", "Size", "c-size"),
    cell("shared", "Shared", "c-shared"),
    cell("modified", date[0], "c-date", date[1]),
    el("span", { class: "acts" }),
  );
  return head;
}

// The list's rows by id. Every node of the list is known (has, size); a row element is built
// when first wanted, drawn near the view or asked for by id, and kept, so scrolling back, a
// re-sort or a selection redraw reuses it. Iterating gives the rows built so far.
class ListRows {
  constructor(nodes, manage) {
    this.nodes = nodes;
    this.manage = manage;
    this.built = new Map();
    this.reindex();
  }

  // After the nodes were re-sorted: their places, and the place each built row shows.
  reindex() {
    this.at = new Map();
    for (let i = 0; i < this.nodes.length; i++) this.at.set(this.nodes[i].id, i);
    for (const [id, row] of this.built) row.dataset.i = String(this.at.get(id));
  }

  has(id) {
    return this.at.has(id);
  }
  get size() {
    return this.at.size;
  }
  [Symbol.iterator]() {
    return this.built[Symbol.iterator]();
  }

  get(id) {
    let row = this.built.get(id);
    if (row || !this.at.has(id)) return row;
    const i = this.at.get(id);
    row = listRow(this.nodes[i], i, this.manage);
    if (SEL.has(id)) {
      row.classList.add("picked");
      const info = ROW_INFO.get(row);
      if (info && info.box) info.box.checked = true;
    }
    this.built.set(id, row);
    return row;
  }
}

// Rows go into blocks of ROWS_PER_BLOCK. A block starts as a placeholder as tall as its rows
// (48 px and the 1 px between) and is filled once it comes within FILL_MARGIN_PX of the view;
// a filled block out of sight is skipped whole (style, layout, paint). The first blocks, or
// those in view before a re-sort, are filled at once, so the list never shows empty.
const ROWS_PER_BLOCK = 100;
const FIRST_BLOCKS = 3;
const FILL_MARGIN_PX = 1200;
let BLOCKS = [];
const IN_VIEW = new Set(); // the indices of the blocks near the view, as last observed
let BLOCK_SEEN = null;

function blockSeen() {
  if (BLOCK_SEEN || typeof IntersectionObserver !== "function") return BLOCK_SEEN;
  BLOCK_SEEN = new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        const k = BLOCKS.indexOf(entry.target);
        if (k < 0) continue;
        if (entry.isIntersecting) {
          IN_VIEW.add(k);
          fillBlock(k);
        } else {
          IN_VIEW.delete(k);
        }
      }
    },
    { root: $("grid"), rootMargin: FILL_MARGIN_PX + "px 0px" },
  ); // the list scrolls itself
  return BLOCK_SEEN;
}

// Fills a placeholder with its rows. The block is replaced, not appended to, so whoever
// watches the list's children (the grant checks) sees the new rows.
function fillBlock(k) {
  const old = BLOCKS[k];
  if (!old || old.dataset.far === undefined) return;
  const block = document.createElement("div");
  block.className = "rows";
  block.setAttribute("role", "none");
  const from = k * ROWS_PER_BLOCK;
  const n = Math.min(ROWS_PER_BLOCK, LAST.length - from);
  if (n < ROWS_PER_BLOCK) block.style.setProperty("--n", String(n));
  const rows = new Array(n);
  for (let i = 0; i < n; i++) rows[i] = ROW_OF.get(LAST[from + i].id);
  block.append(...rows);
  BLOCKS[k] = block;
  old.replaceWith(block);
  const seen = blockSeen();
  if (seen) {
    seen.unobserve(old);
    seen.observe(block);
  }
}

// Draws the head and the blocks of LAST; `first` are the blocks filled at once.
function fillList(grid, first) {
  const seen = blockSeen();
  if (seen) seen.disconnect();
  const frag = document.createDocumentFragment();
  frag.append(headRow());
  BLOCKS = [];
  for (let i = 0; i < LAST.length; i += ROWS_PER_BLOCK) {
    const block = document.createElement("div");
    block.className = "rows far";
    block.setAttribute("role", "none");
    block.dataset.far = "";
    const n = Math.min(ROWS_PER_BLOCK, LAST.length - i);
    if (n < ROWS_PER_BLOCK) block.style.setProperty("--n", String(n));
    BLOCKS.push(block);
    frag.append(block);
  }
  grid.className = "list";
  grid.replaceChildren(frag);
  const fill = seen ? first : BLOCKS.map((_b, k) => k); // no observer: every row, as before
  for (const k of fill) fillBlock(k);
  IN_VIEW.clear();
  if (seen) for (const block of BLOCKS) seen.observe(block);
}

const firstBlocks = () => Array.from({ length: FIRST_BLOCKS }, (_v, k) => k);

// `near`: the blocks to fill at once (those in view before a redraw), else the first ones.
function renderList(children, manage, near) {
  sortNodes(children, currentSort());
  ROW_OF = new ListRows(children, manage);
  const blocks = Math.ceil(children.length / ROWS_PER_BLOCK);
  const fill = near ? near.filter((k) => k < blocks) : [];
  fillList($("grid"), fill.length > 0 ? fill : firstBlocks());
}

// Fills the block that holds the row of this id, so the row is on the page; null when the
// list has no such row.
function drawRowOf(id) {
  if (!(ROW_OF instanceof ListRows) || !ROW_OF.has(id)) return ROW_OF.get(id) || null;
  fillBlock(Math.floor(ROW_OF.at.get(id) / ROWS_PER_BLOCK));
  return ROW_OF.get(id);
}

const drawnFor = (list) => ({
  list,
  manage: LAST_MANAGE,
  layout: LAYOUT,
  view: VIEW,
  trash: TRASH_MODE,
  browse: TRASH_BROWSE,
});
const sameDrawing = (a, b) => !!a && !!b && Object.keys(a).every((k) => a[k] === b[k]);

// A re-sort of the rows on screen: the rows already built, in the new order, the blocks in
// view filled again and only the head drawn anew. False when they were drawn for something
// else, so the caller draws anew.
function reorderList() {
  if (
    !sameDrawing(DRAWN, drawnFor(LAST)) ||
    LAYOUT !== "list" ||
    !(ROW_OF instanceof ListRows) ||
    ROW_OF.nodes !== LAST ||
    ROW_OF.size !== LAST.length ||
    LAST.length === 0
  )
    return false;
  const near = IN_VIEW.size > 0 ? [...IN_VIEW] : firstBlocks();
  sortNodes(LAST, currentSort());
  ROW_OF.reindex();
  fillList($("grid"), near);
  applyColumns();
  refreshSelUI();
  return true;
}

function renderCards(target, children, manage, opts) {
  const selectable = !(opts && opts.search) && !TRASH_MODE && !TRASH_BROWSE;
  const frag = document.createDocumentFragment();
  if (target === $("grid")) ROW_OF = new Map();
  children.forEach((node, i) => {
    const fam = fileFamily(node);
    const tile = el("div", {
      class: "row tile",
      role: "listitem",
      dataset: { id: textOf(node.id), i: String(i) },
    });
    const ico = el("span", { class: "ico big" }, kindIcon(fam));
    ico.style.color = fam.colour;
    tile.append(ico, el("span", { class: "name", text: textOf(node.name) }));
    if (node.type !== "folder") {
      const meta = el(
        "span",
        { class: "sub" },
        el(
          "span",
          {
            class: "shield",
            title: "Secured — fragmented · AES-256-GCM · on-chain permissioned · SHA-256 verified",
          },
          icon("shield"),
        ),
        " ",
        el("span", {
          title: "Type recorded when the file was stored — a rename can't change it",
          text: typeLabel(node.content_type) || "—",
        }),
        " · ",
        el("span", {
          title: fmtCount(Number(node.frags) || 0, "fragment"),
          text: fmtSize(node.size),
        }),
      );
      if (TRASH_MODE) meta.append(" · Purges " + fmtDate(node.purge_at || node.deleted_at));
      if (!isOwn(node) && node.owner_name) meta.append(" · from " + textOf(node.owner_name));
      if (!isOwn(node) && accessOf(node) === "view") meta.append(" · view only");
      tile.append(meta);
    } else {
      tile.append(
        el("span", {
          class: "sub",
          text:
            "Folder" +
            (isOwn(node) || !node.owner_name ? "" : " · from " + textOf(node.owner_name)),
        }),
      );
    }
    tile.append(rowActions(node, manage));
    let box = null;
    if (selectable) {
      box = el("input", { type: "checkbox", class: "sel", "aria-label": "Select" });
      tile.prepend(box);
    }
    ROW_INFO.set(tile, { node, box });
    if (target === $("grid")) ROW_OF.set(node.id, tile);
    frag.append(tile);
  });
  target.className = "cards";
  wireList(target);
  target.replaceChildren(frag);
}

// Where the person is in the list: its scroll, the blocks in view, the control with the focus
// (its row's id and how to find it again) and the selection's anchor.
function placeInList(grid) {
  const at = document.activeElement;
  const row = at && grid.contains(at) ? at.closest(".row") : null;
  const anchor = SEL_ANCHOR >= 0 && SEL_ANCHOR < LAST.length ? LAST[SEL_ANCHOR].id : null;
  return {
    top: grid.scrollTop,
    left: grid.scrollLeft,
    near: [...IN_VIEW],
    first: firstRowInView(grid),
    focus: row
      ? { id: row.dataset.id, head: row.classList.contains("head"), key: controlKey(at) }
      : null,
    anchor,
  };
}

// The first row at the top of the list's view and how far below the view's top it sits, or
// null: the redrawn list is scrolled to put it there again (the rows above it may now be
// placeholders, whose heights are close to, not exactly, those of the drawn rows).
function firstRowInView(grid) {
  const top = grid.getBoundingClientRect().top;
  let best = null;
  for (const [id, row] of ROW_OF) {
    if (!row.isConnected || row.classList.contains("head")) continue;
    const at = row.getBoundingClientRect().top - top;
    if (at >= 0 && (best === null || at < best.at)) best = { id, at };
  }
  return best;
}

const controlKey = (node) =>
  [node.tagName, node.className, node.getAttribute("aria-label") || "", node.id].join("\n");

// The same place in the list drawn anew: the scroll, and the focus on the same control of the
// same row when the row is still listed.
function backToPlace(grid, place) {
  if (place.anchor !== null) SEL_ANCHOR = LAST.findIndex((n) => n.id === place.anchor);
  grid.scrollTop = place.top;
  grid.scrollLeft = place.left;
  const first = place.first ? drawRowOf(place.first.id) : null;
  if (first && grid.contains(first)) {
    const at = first.getBoundingClientRect().top - grid.getBoundingClientRect().top;
    grid.scrollTop += at - place.first.at;
  }
  const f = place.focus;
  if (!f) return;
  const row = f.head ? grid.querySelector(".row.head") : drawRowOf(f.id);
  if (!row || !grid.contains(row)) return;
  const same = [row, ...row.querySelectorAll("*")].find((n) => controlKey(n) === f.key);
  if (same && typeof same.focus === "function") same.focus({ preventScroll: true });
}

function renderGrid(children, canManage) {
  measureMain(); // before the rows go in
  const list = Array.isArray(children) ? children : [];
  const grid = $("grid");
  // The listing on screen drawn anew keeps the person's place and the items still listed
  // selected; a new listing (navigation) starts afresh.
  const place = list !== LAST && isRedraw() ? placeInList(grid) : null;
  if (place) {
    const listed = new Set(list.map((n) => n.id));
    for (const id of [...SEL]) if (!listed.has(id)) SEL.delete(id);
    SEL_ANCHOR = -1;
  } else if (list !== LAST) {
    SEL.clear();
    SEL_ANCHOR = -1;
  }
  LAST = list;
  LAST_MANAGE = !!canManage;
  if (list.length === 0) {
    ROW_OF = new Map();
    grid.className = "list";
    grid.replaceChildren(
      el("div", {
        class: "empty",
        text: canManage ? "Drop files here, or use Upload." : "Nothing shared with you yet.",
      }),
    );
  } else if (LAYOUT === "grid") {
    renderCards(grid, list, canManage);
  } else {
    renderList(list, canManage, place && place.near);
  }
  DRAWN = list.length > 0 ? drawnFor(list) : null;
  applyNameCol();
  applyColumns();
  if (place) backToPlace(grid, place);
  if (HILITE) hiliteRow();
  refreshSelUI();
}

// ---- selection

function selNodes() {
  return LAST.filter((n) => SEL.has(n.id));
}

function selClear() {
  SEL.clear();
  SEL_ANCHOR = -1;
  refreshSelUI();
}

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
      else {
        toggleSel(node.id);
        SEL_ANCHOR = index;
      }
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
      toggleSel(node.id);
      SEL_ANCHOR = index;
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

function toggleSel(id) {
  if (SEL.has(id)) SEL.delete(id);
  else SEL.add(id);
}

function selectRange(index) {
  const [from, to] = SEL_ANCHOR <= index ? [SEL_ANCHOR, index] : [index, SEL_ANCHOR];
  for (let i = from; i <= to && i < LAST.length; i++) SEL.add(LAST[i].id);
}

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

// ---- highlight

// The row to flash and bring into view once it is drawn (a search result's place).
function highlightRow(id) {
  HILITE = id;
}

// Rows drawn by another section (the search results) start a fresh index.
function clearRowIndex() {
  ROW_OF = new Map();
}

// A new item drawn at once in the order on screen: the person's sort, else folders first by name.
function addRowInOrder(node) {
  LAST = LAST.concat([node]);
  sortNodes(LAST, currentSort() || { key: "name", dir: 1 });
  renderGrid(LAST, LAST_MANAGE);
}

function hiliteRow() {
  const row = drawRowOf(HILITE);
  HILITE = null;
  if (!row) return;
  row.scrollIntoView({ block: "center" });
  row.classList.add("flash");
  setTimeout(() => row.classList.remove("flash"), HILITE_MS);
}

// ---- layout toggle

function drawLayoutToggle() {
  const t = $("viewtoggle");
  t.textContent = LAYOUT === "list" ? "▦" : "☰";
  t.title = LAYOUT === "list" ? "Show as tiles" : "Show as a list";
}

$("viewtoggle").addEventListener("click", () => {
  LAYOUT = LAYOUT === "list" ? "grid" : "list";
  store.set("orv-layout", LAYOUT);
  drawLayoutToggle();
  if (CUR_LOC && CUR_LOC.type === "search") HOOKS.showSearch(CUR_LOC.term, CUR_LOC.scope);
  else renderGrid(LAST, LAST_MANAGE); // the same array: the selection stays
});
drawLayoutToggle();
