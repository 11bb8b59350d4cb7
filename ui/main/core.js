/* Main page section: core helpers. Element building (text only, never markup), counts,
   storage that never throws, the checks for values the service sends, and the extension points
   that later sections fill in (HOOKS) or add to (BUSY). */
"use strict";

// The desktop bridge, when the host injected it; every desktop behaviour branches on it.
const BRIDGE = window.__ORVANTA_DESKTOP__ || null;

// Page state (one page instance). Every section reads it; it is written only through the
// setters below (the shell at boot, the views as the person moves).
let ME = null; // the signed-in person: {id, name, initials, grad}
let OTHERS = []; // `others` of /api/me, kept
let ORGS = []; // [{id, name, byok}]
let ACTIVE_ORG = "";
let IS_GUEST = false; // an account made from an invitation: no files of its own
let VIEW = "mine"; // "mine", "recent", "shared", "sharedby" or "trash"
let CURRENT = ""; // the folder shown in My Files; "" for its top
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
    else if (key.startsWith("on") && typeof value === "function")
      node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// The page's own icons: SVG drawn from these outlines (24 x 24, stroked in the text colour),
// so they look the same on every machine whatever fonts it has. Built with DOM calls from
// fixed path data; nothing from the service goes in.
const ICON_PATHS = {
  eye: ["M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z", "M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z"],
  trash: ["M4 7h16", "M9 7V4h6v3", "M6 7l1 13h10l1-13", "M10 11v6", "M14 11v6"],
  "trash-full": ["M4 7h16", "M9 7V4h6v3", "M6 7l1 13h10l1-13", "M9 11h6", "M9 14h6", "M9 17h6"],
  download: ["M12 4v11", "M7 10l5 5 5-5", "M5 20h14"],
  open: ["M14 5h5v5", "M19 5l-9 9", "M18 14v5H5V6h5"],
  share: ["M12 15V4", "M7 9l5-5 5 5", "M5 14v6h14v-6"],
  more: [
    "M3.5 12a1.5 1.5 0 1 0 3 0 1.5 1.5 0 1 0-3 0z",
    "M10.5 12a1.5 1.5 0 1 0 3 0 1.5 1.5 0 1 0-3 0z",
    "M17.5 12a1.5 1.5 0 1 0 3 0 1.5 1.5 0 1 0-3 0z",
  ],
  rename: ["M4 20h4L19 9l-4-4L4 16v4z", "M13 7l4 4"],
  restore: ["M4 12a8 8 0 1 0 2.3-5.7", "M4 4v4h4"],
  erase: ["M6 6l12 12", "M18 6L6 18"],
  locate: ["M12 5a7 7 0 1 0 0 14 7 7 0 0 0 0-14z", "M12 2v4", "M12 18v4", "M2 12h4", "M18 12h4"],
  copy: ["M8 8h11v12H8z", "M5 16V4h11"],
  shield: ["M12 3l8 3v6c0 4.5-3.4 8.2-8 9-4.6-.8-8-4.5-8-9V6l8-3z"],
  files: ["M4 5h6v6H4z", "M14 5h6v6h-6z", "M4 15h6v4H4z", "M14 15h6v4h-6z"],
  recent: ["M12 4a8 8 0 1 0 0 16 8 8 0 0 0 0-16z", "M12 8v4l3 2"],
  shared: ["M4 9h13", "M13 5l4 4-4 4", "M20 15H7", "M11 11l-4 4 4 4"],
  folder: ["M3 7a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z"],
  file: ["M6 3h8l4 4v14H6z", "M14 3v4h4"],
};
const SVG_NS = "http://www.w3.org/2000/svg";
const ICON_PROTOS = new Map();

function icon(name) {
  let proto = ICON_PROTOS.get(name);
  if (!proto) {
    proto = document.createElementNS(SVG_NS, "svg");
    const attrs = {
      class: "i",
      viewBox: "0 0 24 24",
      fill: "none",
      stroke: "currentColor",
      "stroke-width": "2",
      "stroke-linecap": "round",
      "stroke-linejoin": "round",
      "aria-hidden": "true",
      "data-icon": name,
    };
    for (const [k, v] of Object.entries(attrs)) proto.setAttribute(k, v);
    for (const d of ICON_PATHS[name] || []) {
      const path = document.createElementNS(SVG_NS, "path");
      path.setAttribute("d", d);
      proto.append(path);
    }
    ICON_PROTOS.set(name, proto);
  }
  return proto.cloneNode(true);
}

// Markup that names an icon (<span data-icon="copy">) gets it drawn.
for (const holder of document.querySelectorAll("span[data-icon]"))
  holder.replaceChildren(icon(holder.dataset.icon));

function show(node, on) {
  if (node) node.hidden = !on;
}

// Tooltips. A control that opened a menu or a dialog has its tooltip (its title) put away
// until they are all closed, so the tooltip never sits over what it opened; its words stay the
// control's accessible name meanwhile.
const TIPS_AWAY = new Map(); // control -> its put-away title
let tipWatch = null;
let tipPressed = null;
const popupOpen = () =>
  document.querySelector("[role=menu]:not([hidden]), .layer, [role=alertdialog]") !== null;

function tipsBack() {
  if (popupOpen()) return;
  for (const [control, tip] of TIPS_AWAY) {
    // A title the page set meanwhile (a new state's words) is the one to keep.
    if (!control.hasAttribute("title")) control.setAttribute("title", tip);
  }
  TIPS_AWAY.clear();
  if (tipWatch) tipWatch.disconnect();
  tipWatch = null;
}

function putTipAway(control) {
  if (TIPS_AWAY.has(control) || !control.hasAttribute("title")) return;
  const tip = control.getAttribute("title");
  if (!control.hasAttribute("aria-label")) control.setAttribute("aria-label", tip);
  TIPS_AWAY.set(control, tip);
  control.removeAttribute("title");
  if (!tipWatch) {
    tipWatch = new MutationObserver(tipsBack);
    tipWatch.observe(document.body, {
      childList: true,
      subtree: true,
      attributes: true,
      attributeFilter: ["hidden"],
    });
  }
}

// What a press opened is known once every handler of its click has run: a message to itself
// comes after them (a timer would wait on a test's installed clock).
const tipCheck = new MessageChannel();
tipCheck.port1.onmessage = () => {
  const control = tipPressed;
  tipPressed = null;
  if (control && control.isConnected && popupOpen()) putTipAway(control);
};
document.addEventListener(
  "click",
  (e) => {
    const control = e.target instanceof Element ? e.target.closest("[title]") : null;
    if (!control) return;
    tipPressed = control;
    tipCheck.port2.postMessage(0);
  },
  true,
);

// Local and session storage; a browser that refuses storage just forgets.
const store = {
  get(key) {
    try {
      return localStorage.getItem(key);
    } catch (_e) {
      return null;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch (_e) {
      /* forget */
    }
  },
  remove(key) {
    try {
      localStorage.removeItem(key);
    } catch (_e) {
      /* forget */
    }
  },
};
const tabStore = {
  get(key) {
    try {
      return sessionStorage.getItem(key);
    } catch (_e) {
      return null;
    }
  },
  set(key, value) {
    try {
      sessionStorage.setItem(key, value);
    } catch (_e) {
      /* forget */
    }
  },
  remove(key) {
    try {
      sessionStorage.removeItem(key);
    } catch (_e) {
      /* forget */
    }
  },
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
const textOf = (value) =>
  typeof value === "string" ? value : value === undefined || value === null ? "" : String(value);

// Storage region groups: their names for people, and their points on the 360 by 180 region map
// (x = longitude + 180, y = 90 - latitude). Maps, so a group named like an object member
// ("constructor") is just an unknown group.
const REGION_LABELS = new Map([
  ["canada", "Canada"],
  ["us-east", "US East"],
  ["us-west", "US West"],
  ["uk", "United Kingdom"],
  ["eu", "European Union"],
  ["japan", "Japan"],
  ["korea", "South Korea"],
  ["singapore", "Singapore"],
  ["australia", "Australia"],
  ["india", "India"],
]);
const REGION_XY = new Map([
  ["canada", [106, 45]],
  ["us-east", [100, 51]],
  ["us-west", [59, 48]],
  ["uk", [180, 39]],
  ["eu", [189, 40]],
  ["japan", [320, 54]],
  ["korea", [307, 52]],
  ["singapore", [284, 89]],
  ["australia", [331, 124]],
  ["india", [253, 71]],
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

// The hook table: each entry is filled once, by one section. A second filler, or a filler of
// an entry the table lacks, is a wiring mistake and stops the page's script at load.
function hookTable(defaults) {
  const filled = new Set();
  return new Proxy(defaults, {
    set(table, name, fill) {
      if (!Object.hasOwn(table, name)) throw new Error("HOOKS has no entry " + String(name));
      if (filled.has(name)) throw new Error("HOOKS." + String(name) + " is filled twice");
      filled.add(name);
      table[name] = fill;
      return true;
    },
  });
}

// Extension points: a later section fills in each member instead of being named by an earlier
// one (docs/ARCHITECTURE.md lists who fills and who calls each). Every caller may call them at
// any time: a default that no section replaced logs and does nothing (and fails the page tests).
const HOOKS = hookTable({
  // The Trash check after a delete, restore, erase or empty (the views).
  checkTrash: unhandled("checkTrash"),
  // Shows a sidebar view: "mine", "recent", "shared", "sharedby" or "trash".
  showView: unhandled("showView"),
  openFolder: unhandled("openFolder"), // (id)
  openTrashFolder: unhandled("openTrashFolder"), // (id, root)
  showSearch: unhandled("showSearch"), // (term, scope)
  // Opens a file in the viewer; fileInfo opens it with its details shown, even a file whose
  // preview would go elsewhere (the item menu's "File info").
  openViewer: unhandled("openViewer"), // (node)
  fileInfo: unhandled("fileInfo"), // (node)
  // The preview button's title for a file (node).
  previewTitle: unhandled("previewTitle", "Preview"),
  // The node on view in the viewer, or null; a rename of it (id, name) while it is shown.
  viewerNode: unhandled("viewerNode", null),
  viewerRenamed: unhandled("viewerRenamed"),
  // The checked-out files watch of the desktop app.
  startOpenWatch: unhandled("startOpenWatch"),
  // The actions on items (nodes: an array of nodes).
  download: unhandled("download"), // (nodes)
  openInApp: unhandled("openInApp"), // (nodes)
  share: unhandled("share"), // (node)
  rename: unhandled("rename"), // (node)
  move: unhandled("move"), // (nodes)
  trashItems: unhandled("trashItems"), // (nodes)
  // A row's Trash buttons (acts: the element to fill, node).
  trashActions: unhandled("trashActions"),
  // The item menus: one node's (node, at, opts) and a selection's (nodes, at).
  itemMenu: unhandled("itemMenu"),
  multiMenu: unhandled("multiMenu"),
  // The selection changed; the views redraw the folder's actions.
  selectionChanged: unhandled("selectionChanged"),
});

// Tests of "the person is busy", each a function that answers true to skip an automatic
// refresh: sections push their own (a selection, an item drag, a rename field, the viewer).
const BUSY = [];
