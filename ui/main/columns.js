/* Main page section: the list's columns. The Name column's width (dragged on its grip, fitted
   to the longest name by a double-click, kept in storage), the columns shown for the main
   pane's width, and the full text of a cut-off name after a short hover. */

const NAME_MIN = 120;
const NAME_MAX = 2000;
const TIP_DELAY_MS = 250;
const RESIZE_MS = 120;

let NAME_COL = (() => {
  const n = parseInt(store.get("orv-namecol") || "0", 10);
  return Number.isFinite(n) ? Math.min(NAME_MAX, Math.max(0, n)) : 0;
})();

// One CSS variable carries the width, so 20,000 rows follow it without a pass over them.
function applyNameCol() {
  const grid = $("grid");
  grid.style.setProperty("--namecol", NAME_COL > 0 ? NAME_COL + "px" : "minmax(200px, 1fr)");
  grid.style.setProperty("--namemin", NAME_COL > 0 ? NAME_COL + "px" : "200px");
}

function autoNameWidth() {
  const saved = NAME_COL;
  NAME_COL = 0;
  applyNameCol();
  const head = document.querySelector("#grid .head .c-name");
  const width = head ? head.getBoundingClientRect().width : 0;
  NAME_COL = saved;
  applyNameCol();
  return width;
}

function setNameCol(px) {
  NAME_COL = px;
  if (px > 0) store.set("orv-namecol", String(px));
  else store.remove("orv-namecol");
  applyNameCol();
}

let gripMoved = false;
// `listed()`: the nodes on screen, whose longest name a double-click fits.
function wireGrip(grip, listed) {
  grip.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    e.stopPropagation();
    const head = grip.parentElement;
    const startX = e.clientX;
    const startW = head.getBoundingClientRect().width;
    const auto = autoNameWidth();
    gripMoved = false;
    let width = NAME_COL;
    const move = (m) => {
      gripMoved = true;
      const w = Math.min(NAME_MAX, Math.max(NAME_MIN, Math.round(startW + m.clientX - startX)));
      width = w <= auto + 2 ? 0 : w;
      NAME_COL = width;
      applyNameCol();
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      setNameCol(width);
      setTimeout(() => {
        gripMoved = false;
      }, 0); // the click that ends a drag does not sort
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  });
  grip.addEventListener("click", (e) => e.stopPropagation());
  grip.addEventListener("dblclick", (e) => {
    e.stopPropagation();
    const names = document.querySelectorAll("#grid .row:not(.head) .name");
    const sample = names[0];
    const ctx = document.createElement("canvas").getContext("2d");
    if (sample) ctx.font = getComputedStyle(sample).font;
    let longest = 0;
    for (const n of listed()) longest = Math.max(longest, ctx.measureText(textOf(n.name)).width);
    const fit = Math.min(NAME_MAX, Math.ceil(longest) + 6 + 60); // the icon and gaps before the name
    const auto = autoNameWidth();
    setNameCol(fit <= auto || Math.abs(fit - NAME_COL) <= 3 ? 0 : fit);
  });
}

// Columns follow the main pane (the sidebar may be open), one class each for the hidden sets.
// The pane's width as last laid out, kept by an observer so drawing reads no layout.
// While the app is hidden (signed out, at the sign-in screen) the pane measures 0: that is no
// width to choose columns by, so the last real one stays and the columns with it.
let MAIN_WIDTH = null;
// The pane's width before anything was drawn: measured once, by the first drawing.
function measureMain() {
  if (MAIN_WIDTH === null) MAIN_WIDTH = $("main").clientWidth;
}
if (typeof ResizeObserver === "function") {
  new ResizeObserver(() => {
    const width = $("main").clientWidth;
    if (width === 0) return;
    MAIN_WIDTH = width;
    applyColumns();
  }).observe($("main"));
}

function applyColumns() {
  const width = MAIN_WIDTH ?? $("main").clientWidth;
  if (!width) return;
  const grid = $("grid");
  grid.classList.toggle("cols-mid", width <= 920);
  grid.classList.toggle("cols-narrow", width <= 640);
}

let resizeTimer = null;
window.addEventListener("resize", () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => {
    applyNameCol();
    applyColumns();
  }, RESIZE_MS);
});

// Full names of cut-off names, after a short hover (one listener for every row).
let tipTimer = null;
$("grid").addEventListener("mouseover", (e) => {
  const name = e.target.closest && e.target.closest(".name");
  clearTimeout(tipTimer);
  if (!name) return;
  tipTimer = setTimeout(() => {
    if (name.scrollWidth > name.clientWidth && !name.title) name.title = name.textContent;
  }, TIP_DELAY_MS);
});
