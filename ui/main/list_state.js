/* Main page section: what the list holds. The nodes on screen and which of them are selected,
   which rows are drawn (live ones, Trash's, or a trashed folder's), the facts a row shows of an
   item, and the sort order. The sections that draw the list change this state only through the
   functions here. */

// ---- state

let LAST = []; // the nodes on screen, in their order there
let LAST_MANAGE = false; // whether they were drawn with the management actions
let SEL = new Set();
let SEL_ANCHOR = -1;
let ROW_OF = new Map(); // id -> its row element (a ListRows for the list layout)
// Which rows are drawn: Trash's, or a trashed folder's (read-only). The views section sets them
// through showTrashRows, showTrashFolderRows and leaveTrash.
let TRASH_MODE = false;
let TRASH_BROWSE = false;
let TRASH_ROOT = null; // the trashed folder being browsed: {id, name}

// The nodes drawn next, and whether with the management actions.
function setShown(list, manage) {
  LAST = list;
  LAST_MANAGE = !!manage;
}

// The rows drawn, by id: a Map, or the list layout's ListRows.
function setRowIndex(index) {
  ROW_OF = index;
}

// Rows drawn by another section (the search results) start a fresh index.
function clearRowIndex() {
  ROW_OF = new Map();
}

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

// ---- an item's facts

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

// ---- the sort order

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

// ---- which nodes are selected

function selNodes() {
  return LAST.filter((n) => SEL.has(n.id));
}

// The nodes an action applies to: the whole selection when the node is part of it.
const actTargets = (node) => (SEL.size > 1 && SEL.has(node.id) ? selNodes() : [node]);

// One more or one less selected; its place is where a shift range starts.
function toggleSel(id, index) {
  if (SEL.has(id)) SEL.delete(id);
  else SEL.add(id);
  SEL_ANCHOR = index;
}

// From the anchor to this place, in the order on screen.
function selectRange(index) {
  const [from, to] = SEL_ANCHOR <= index ? [SEL_ANCHOR, index] : [index, SEL_ANCHOR];
  for (let i = from; i <= to && i < LAST.length; i++) SEL.add(LAST[i].id);
}

// Select all, or none when all are selected already.
function selectAllOrNone() {
  if (SEL.size === LAST.length) SEL.clear();
  else SEL = new Set(LAST.map((n) => n.id));
}

// Keeps selected only the items of `nodes` (none given, nothing stays selected) and forgets
// where a shift range starts.
function keepSelected(nodes) {
  SEL_ANCHOR = -1;
  if (nodes.length === 0) {
    SEL.clear();
    return;
  }
  const listed = new Set(nodes.map((n) => n.id));
  for (const id of [...SEL]) if (!listed.has(id)) SEL.delete(id);
}

// A shift range starts at the row of this id again (-1: nowhere, as when it is not listed).
function setAnchor(id) {
  SEL_ANCHOR = LAST.findIndex((n) => n.id === id);
}
