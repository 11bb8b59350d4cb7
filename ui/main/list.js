/* Main page section: the list drawn, as a compact list or as tiles. Its head sorts by a column;
   a long list draws only the rows near the view: the rest are placeholders of their height,
   filled as they scroll near, so 20,000 rows draw as quickly as a few hundred. A redraw of the
   listing on screen keeps the person's place; a row can be highlighted once it is drawn. */

// ---- state

const HILITE_MS = 2600;

let LAYOUT = store.get("orv-layout") === "grid" ? "grid" : "list";
let LSORT = null; // {key, dir}: dir 1 ascending, -1 descending
let RSORT = null; // Recent's own
let HILITE = null; // the id of the row to highlight once it is drawn
// What the rows on screen were drawn for, so a re-sort can reorder them instead of rebuilding.
let DRAWN = null;

// ---- the head and the sort

const currentSort = () => (VIEW === "recent" && !TRASH_MODE ? RSORT : LSORT);

function setSort(key) {
  const now = currentSort();
  const next = now && now.key === key ? { key, dir: -now.dir } : { key, dir: 1 };
  if (VIEW === "recent" && !TRASH_MODE) RSORT = next;
  else LSORT = next;
  if (!reorderList()) renderGrid(LAST, LAST_MANAGE);
}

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
      selectAllOrNone();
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
  setRowIndex(new ListRows(children, manage));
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

// ---- tiles

function renderCards(target, children, manage, opts) {
  const selectable = !(opts && opts.search) && !TRASH_MODE && !TRASH_BROWSE;
  const frag = document.createDocumentFragment();
  const index = new Map();
  children.forEach((node, i) => {
    const tile = tileOf(node, i, manage, selectable);
    index.set(node.id, tile);
    frag.append(tile);
  });
  if (target === $("grid")) setRowIndex(index);
  target.className = "cards";
  wireList(target);
  target.replaceChildren(frag);
}

// ---- drawing the listing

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
  if (place.anchor !== null) setAnchor(place.anchor);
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
  if (place) keepSelected(list);
  else if (list !== LAST) keepSelected([]);
  setShown(list, canManage);
  if (list.length === 0) {
    setRowIndex(new Map());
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

// ---- highlight

// The row to flash and bring into view once it is drawn (a search result's place).
function highlightRow(id) {
  HILITE = id;
}

// A new item drawn at once in the order on screen: the person's sort, else folders first by name.
function addRowInOrder(node) {
  const list = sortNodes(LAST.concat([node]), currentSort() || { key: "name", dir: 1 });
  setShown(list, LAST_MANAGE);
  renderGrid(list, LAST_MANAGE);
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
