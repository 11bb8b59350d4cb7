/* Main page section: core helpers. Element building (text only, never markup), counts,
   storage that never throws, the checks for values the service sends, and the extension points
   that later sections fill in (HOOKS) or add to (BUSY). */
"use strict";

// The desktop bridge, when the host injected it; every desktop behaviour branches on it.
const BRIDGE = window.__ORVANTA_DESKTOP__ || null;

// Page state (one page instance). Every section reads it; it is written only through the
// setters below (the shell at boot, the views as the person moves).
let ME = null;              // the signed-in person: {id, name, initials, grad}
let OTHERS = [];            // `others` of /api/me, kept
let ORGS = [];              // [{id, name, byok}]
let ACTIVE_ORG = "";
let IS_GUEST = false;       // an account made from an invitation: no files of its own
let VIEW = "mine";          // "mine", "recent", "shared", "sharedby" or "trash"
let CURRENT = "";           // the folder shown in My Files; "" for its top
let EXPLORER = "https://amoy.polygonscan.com/tx/";
let NETWORK_NAME = "Polygon";

// The signed-in account from /api/me.
function setAccount(user, others, orgs, activeOrg) {
  ME = user;
  OTHERS = others;
  setOrgs(orgs, activeOrg);
}

function setOrgs(orgs, activeOrg) {
  ORGS = orgs;
  ACTIVE_ORG = activeOrg;
}

function setGuest(guest) {
  IS_GUEST = guest;
}

// Where the page is: the view, and (when given) the folder shown in My Files.
function setPlace(view, current) {
  VIEW = view;
  if (current !== undefined) CURRENT = current;
}

// The chain explorer and network the receipts link to.
function setChain(explorer, networkName) {
  if (explorer) EXPLORER = explorer;
  if (networkName) NETWORK_NAME = networkName;
}

const $ = (id) => document.getElementById(id);

// An element with attributes and children. Children are nodes or texts; texts always become
// text nodes, so nothing the service sends is ever parsed as markup.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function show(node, on) {
  if (node) node.hidden = !on;
}

const COUNT_FORMAT = new Intl.NumberFormat();

// "1 file", "1,204 files": the count in the locale's grouping, the noun by the count.
function fmtCount(n, singular, plural) {
  return COUNT_FORMAT.format(n) + " " + (n === 1 ? singular : plural || singular + "s");
}

// Local and session storage; a browser that refuses storage just forgets.
const store = {
  get(key) { try { return localStorage.getItem(key); } catch (_e) { return null; } },
  set(key, value) { try { localStorage.setItem(key, value); } catch (_e) { /* forget */ } },
  remove(key) { try { localStorage.removeItem(key); } catch (_e) { /* forget */ } },
};
const tabStore = {
  get(key) { try { return sessionStorage.getItem(key); } catch (_e) { return null; } },
  set(key, value) { try { sessionStorage.setItem(key, value); } catch (_e) { /* forget */ } },
  remove(key) { try { sessionStorage.removeItem(key); } catch (_e) { /* forget */ } },
};

// A colour from the service, only as a hex colour; anything else is dropped.
function safeColor(value) {
  return typeof value === "string" && /^#[0-9a-fA-F]{3,8}$/.test(value) ? value : null;
}

// A URL from the service, only when it parses as https:; else null.
function safeHttpsUrl(value) {
  if (typeof value !== "string" || value === "") return null;
  try {
    const url = new URL(value);
    return url.protocol === "https:" ? url.href : null;
  } catch (_e) {
    return null;
  }
}

// A text for the page from a value of the service; anything that is not text becomes "".
const textOf = (value) => (typeof value === "string" ? value : value === undefined || value === null ? "" : String(value));

// Storage region groups: their names for people, and their points on the 360 by 180 region map
// (x = longitude + 180, y = 90 - latitude). Maps, so a group named like an object member
// ("constructor") is just an unknown group.
const REGION_LABELS = new Map([
  ["canada", "Canada"], ["us-east", "US East"], ["us-west", "US West"], ["uk", "United Kingdom"],
  ["eu", "European Union"], ["japan", "Japan"], ["korea", "South Korea"], ["singapore", "Singapore"],
  ["australia", "Australia"], ["india", "India"],
]);
const REGION_XY = new Map([
  ["canada", [106, 45]], ["us-east", [100, 51]], ["us-west", [59, 48]], ["uk", [180, 39]], ["eu", [189, 40]],
  ["japan", [320, 54]], ["korea", [307, 52]], ["singapore", [284, 89]], ["australia", [331, 124]], ["india", [253, 71]],
]);
// A group's label; a group without one shows its own name.
const regionLabel = (group) => REGION_LABELS.get(textOf(group)) || textOf(group);

// A warning on the page's console and, in the app, in the host's log.
function pageLog(msg) {
  console.warn(msg);
  if (BRIDGE && typeof BRIDGE.log === "function") BRIDGE.log(msg);
}

// A hook's default: says that no section filled it in, and answers `value`.
const unhandled = (name, value) => () => {
  pageLog("no handler for " + name);
  return value;
};

// Extension points: a later section fills in each member instead of being named by an earlier
// one (docs/ARCHITECTURE.md lists who fills and who calls each). Every caller may call them at
// any time: a default that no section replaced logs and does nothing.
const HOOKS = {
  // The Trash check after a delete, restore, erase or empty (the views).
  checkTrash: unhandled("checkTrash"),
  // Shows a sidebar view: "mine", "recent", "shared", "sharedby" or "trash".
  showView: unhandled("showView"),
  openFolder: unhandled("openFolder"),            // (id)
  openTrashFolder: unhandled("openTrashFolder"),  // (id, root)
  showSearch: unhandled("showSearch"),            // (term, scope)
  // Opens a file in the viewer; fileInfo opens its details even when it would go elsewhere.
  openViewer: unhandled("openViewer"),            // (node)
  fileInfo: unhandled("fileInfo"),                // (node)
  // The preview button's title for a file (node).
  previewTitle: unhandled("previewTitle", "Preview"),
  // The node on view in the viewer, or null; a rename of it (id, name) while it is shown.
  viewerNode: unhandled("viewerNode", null),
  viewerRenamed: unhandled("viewerRenamed"),
  // The checked-out files watch of the desktop app.
  startOpenWatch: unhandled("startOpenWatch"),
  // The actions on items (nodes: an array of nodes).
  download: unhandled("download"),                // (nodes)
  openInApp: unhandled("openInApp"),              // (nodes)
  share: unhandled("share"),                      // (node)
  rename: unhandled("rename"),                    // (node)
  move: unhandled("move"),                        // (nodes)
  trashItems: unhandled("trashItems"),            // (nodes)
  // A row's Trash buttons (acts: the element to fill, node).
  trashActions: unhandled("trashActions"),
  // The item menus: one node's (node, at, opts) and a selection's (nodes, at).
  itemMenu: unhandled("itemMenu"),
  multiMenu: unhandled("multiMenu"),
  // The selection changed; the views redraw the folder's actions.
  selectionChanged: unhandled("selectionChanged"),
};

// Tests of "the person is busy", each a function that answers true to skip an automatic
// refresh: sections push their own (a selection, an item drag, a rename field, the viewer).
const BUSY = [];
