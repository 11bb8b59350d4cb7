/* Main page section: the view cache, the automatic refresh and the navigation history.
   Listings are drawn at once from the last copy and redrawn only when the service's answer
   differs; only the newest load may draw, so a late reply never repaints a screen the person
   has left. The cache holds listing metadata only. */

const VCACHE_MAX = 400;
const VC_REFRESH_MS = 60000;
const VC_FOCUS_GAP_MS = 5000;
const VC_RETRY_MS = 5000;
const VC_NOTICE_GAP_MS = 30000;
const HIST_MAX = 100;
const OFFLINE_TEXT = "Can't reach Orvanta right now — trying again…";
const OFFLINE_COPY_TEXT = "Can't reach Orvanta right now — showing the last copy, trying again…";

// url -> {data, text, epoch, lower}; Map order is the recency order, oldest first. `text` is
// the reply's JSON text as it arrived: renderers may sort or extend `data` in place. `lower`
// holds a folder listing's children with their lower-cased names, made once at store time,
// so a keystroke's search over every cached listing lowers no name.
const VCACHE = new Map();
let NAV_SEQ = 0; // the number of the newest listing load: only that load may draw
let CUR_LOC = null; // the location on screen (a descriptor: folder, view, trashed folder, search)
let HIST = []; // the locations visited before it, newest last, for Back
let REPLAYING = false;
let lastOfflineNotice = -Infinity;
let lastRefresh = 0;
// The listing the list on screen shows ({url, text, loc, epoch, render}), or null once
// something else was drawn there; and whether the listing being drawn is the one on screen
// again.
let ON_SCREEN = null;
let REDRAWING = false;

function vcPut(url, data, text) {
  VCACHE.delete(url);
  const lower = url.startsWith("/api/tree?")
    ? childrenOf(data)
        .filter((c) => c && typeof c === "object")
        .map((c) => [textOf(c.name).toLowerCase(), c])
    : null;
  VCACHE.set(url, { data, text, epoch: VC_EPOCH, lower });
  while (VCACHE.size > VCACHE_MAX) VCACHE.delete(VCACHE.keys().next().value);
}

// The usable copy of a listing, {data, text}, or null. An entry of an older generation is
// ignored (not removed). The host's disk copy is asked for only while nothing was changed in
// this page's life.
async function vcGet(url) {
  const hit = VCACHE.get(url);
  if (hit && hit.epoch === VC_EPOCH) {
    VCACHE.delete(url);
    VCACHE.set(url, hit);
    return { data: hit.data, text: hit.text };
  }
  if (VC_EPOCH === 0 && BRIDGE) {
    try {
      const data = await BRIDGE.cached(url);
      if (data !== null && data !== undefined) return { data, text: JSON.stringify(data) };
    } catch (_e) {
      /* no copy */
    }
  }
  return null;
}

// Draws the cached copy now, then the service's answer when it differs. Resolves with the
// fresh data, or null.
async function loadCached(url, render) {
  const seq = ++NAV_SEQ;
  const copy = await vcGet(url);
  // A visit draws what it has at once: its own set-up has redrawn the heading around the list.
  if (copy && seq === NAV_SEQ) drawListing(url, copy, true, render, true);
  return fetchListing(url, render, seq, copy, !copy);
}

// Draws a listing unless the list shows it already, as drawn in this generation: a refresh that
// changes nothing redraws nothing. Drawing the listing on screen anew (a refresh that changed
// it) is a redraw, which keeps the person's place in the list (`isRedraw`).
function drawListing(url, { data, text }, fromCache, render, force) {
  const loc = JSON.stringify(CUR_LOC);
  const same = ON_SCREEN !== null && ON_SCREEN.url === url && ON_SCREEN.loc === loc;
  if (!force && same && ON_SCREEN.text === text && ON_SCREEN.epoch === VC_EPOCH) return;
  REDRAWING = same && !force;
  try {
    render(data, fromCache);
  } finally {
    REDRAWING = false;
  }
  ON_SCREEN = { url, text, loc, epoch: VC_EPOCH, render };
}

const isRedraw = () => REDRAWING;

// Something other than a listing (search results, a problem) took the list's place.
function listReplaced() {
  ON_SCREEN = null;
}

async function fetchListing(url, render, seq, copy, force) {
  let res = null;
  try {
    res = await api(url);
  } catch (_e) {
    res = null;
  }
  if (!res || res.status >= 500) {
    if (seq !== NAV_SEQ) return null;
    if (!copy) showListingProblem(OFFLINE_TEXT);
    const now = Date.now();
    if (now - lastOfflineNotice >= VC_NOTICE_GAP_MS) {
      lastOfflineNotice = now;
      toast(copy ? OFFLINE_COPY_TEXT : OFFLINE_TEXT, { error: false });
    }
    setTimeout(() => {
      if (seq === NAV_SEQ) fetchListing(url, render, seq, copy, force);
    }, VC_RETRY_MS);
    return null;
  }
  if (!res.ok) {
    VCACHE.delete(url);
    const message = errText(await readJson(res), "Error");
    if (seq === NAV_SEQ) {
      toast(message, { error: true });
      if (copy) showListingProblem(message); // access gone, or the folder moved away
    }
    return null;
  }
  let text;
  let data;
  try {
    text = await res.text();
    data = JSON.parse(text);
  } catch (_e) {
    return null;
  }
  text = JSON.stringify(data);
  vcPut(url, data, text);
  if (seq === NAV_SEQ) drawListing(url, { data, text }, false, render, force);
  return data;
}

function showListingProblem(message) {
  listReplaced();
  $("grid").replaceChildren(el("div", { class: "problem", role: "status", text: message }));
}

const treeFolderOf = (url) =>
  new URLSearchParams(url.slice("/api/tree?".length)).get("folder") || "";
const childrenOf = (data) => (data && Array.isArray(data.children) ? data.children : []);

// Instant name search over the cached folder listings; with a folder, only that folder and
// the folders found below it in the cache.
function vcSearch(term, limit = 60, folder = null) {
  const needle = textOf(term).toLowerCase();
  if (needle === "") return [];
  const listings = [...VCACHE.entries()].filter(([url]) => url.startsWith("/api/tree?"));
  let within = null;
  if (folder !== null && folder !== undefined) {
    within = new Set([typeof folder === "object" ? textOf(folder.id) : textOf(folder)]);
    for (let grew = true; grew;) {
      grew = false;
      for (const [url, entry] of listings) {
        if (!within.has(treeFolderOf(url))) continue;
        for (const child of childrenOf(entry.data)) {
          if (child && child.type === "folder" && !within.has(child.id)) {
            within.add(child.id);
            grew = true;
          }
        }
      }
    }
  }
  const seen = new Set();
  const out = [];
  for (const [url, entry] of listings) {
    if (within && !within.has(treeFolderOf(url))) continue;
    for (const [name, child] of entry.lower || []) {
      if (!name.includes(needle) || seen.has(child.id)) continue;
      seen.add(child.id);
      out.push(Object.assign({}, child, { own: ME !== null && child.owner === ME.id }));
      if (out.length >= limit) return out;
    }
  }
  return out;
}

// ---- automatic refresh

function personIsBusy() {
  return BUSY.some((test) => {
    try {
      return test() === true;
    } catch (_e) {
      return false;
    }
  });
}

function maybeRefresh() {
  if (document.hidden || personIsBusy() || $("app").hidden || !CUR_LOC || CUR_LOC.type === "search")
    return;
  lastRefresh = Date.now();
  refreshView();
}

function startAutoRefresh() {
  lastRefresh = Date.now();
  setInterval(maybeRefresh, VC_REFRESH_MS);
  const soon = () => {
    if (Date.now() - lastRefresh > VC_FOCUS_GAP_MS) maybeRefresh();
  };
  window.addEventListener("focus", soon);
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) soon();
  });
}

// ---- navigation history

const sameLoc = (a, b) => JSON.stringify(a) === JSON.stringify(b);

function setLoc(loc) {
  if (!REPLAYING && CUR_LOC && !sameLoc(CUR_LOC, loc)) {
    HIST.push(CUR_LOC);
    if (HIST.length > HIST_MAX) HIST.splice(0, HIST.length - HIST_MAX);
  }
  CUR_LOC = loc;
  show($("navback"), HIST.length > 0);
}

// Replays a location without pushing it. Views that act on no folder of the person's own hide
// the upload and new-folder tools first, so they never act on the folder visited before.
function restoreLoc(loc) {
  if (["recent", "shared", "sharedby", "trash", "trashfolder"].includes(loc.type))
    show($("tools"), false);
  REPLAYING = true;
  try {
    if (loc.type === "folder") HOOKS.openFolder(loc.id);
    else if (loc.type === "trashfolder") HOOKS.openTrashFolder(loc.id, loc.root);
    else if (loc.type === "search") HOOKS.showSearch(loc.term, loc.scope);
    else HOOKS.showView(loc.type);
  } finally {
    REPLAYING = false;
  }
  CUR_LOC = loc;
  show($("navback"), HIST.length > 0);
}

function navBack() {
  if (HIST.length === 0) return;
  restoreLoc(HIST.pop());
}

// The listing on screen asked for again, drawn only when it changed; a location whose listing
// is not on screen (search results, a problem) is visited again.
function refreshView() {
  const shown = ON_SCREEN;
  if (shown && CUR_LOC && shown.loc === JSON.stringify(CUR_LOC)) {
    fetchListing(shown.url, shown.render, ++NAV_SEQ, { data: null, text: shown.text }, false);
    return;
  }
  if (CUR_LOC) restoreLoc(CUR_LOC);
  else HOOKS.openFolder(CURRENT);
}

function highlightNav() {
  for (const button of document.querySelectorAll("#side button[data-view]")) {
    button.classList.toggle("on", button.dataset.view === VIEW);
  }
}
