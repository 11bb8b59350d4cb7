/* Main page section: the item menus. One item's menu and a selection's, the Delete key for the
   selection, the actions other sections call through HOOKS, and the bar above the list kept
   on one row. */

const MENU_EDGE_PX = 10;
const TX_ID = /^(0x)?[0-9a-fA-F]{64}$/;

let CTX_MENU = null; // the one open item menu

BUSY.push(() => RENAMING || DRAG_IDS !== null || CTX_MENU !== null);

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
