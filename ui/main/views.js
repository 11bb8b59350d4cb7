/* Main page section: the five views of the sidebar (My Files, Recent, Shared with me, Shared
   by me, Trash), their headings and empty states, the folder header actions, read-only trashed
   folders, Empty Trash with the background-erase watcher, and the Trash icon. Listings load
   through the view cache and are drawn by the list section. */

const TRASH_RELOAD_MS = 10000;
const ERASE_TICK_MS = 10000;
const ERASE_RETRY_MS = 15000;
const TRASH_CHECK_MS = 800;

let RECENT_ROWS = [];
let CUR_CRUMBS = [];
let CUR_FOLDER = null; // `folder` of the listing on screen
let ERASE_WATCH = null;
let trashCheckTimer = null;
let trashReloadTimer = null;

const VIEWS = ["mine", "recent", "shared", "sharedby", "trash"];
const treeUrl = (id) => "/api/tree?folder=" + encodeURIComponent(textOf(id));

function setHeading(title, note) {
  $("crumbs").replaceChildren(el("span", { class: "heading", text: title }));
  setNote(note);
}

function setNote(...parts) {
  const note = $("view-note");
  note.replaceChildren(...parts.filter((p) => p !== undefined && p !== null && p !== ""));
  note.hidden = note.childNodes.length === 0;
}

function enterList(view) {
  setPlace(view);
  if (view === "trash") showTrashRows();
  else leaveTrash();
  CUR_FOLDER = null;
  CUR_CRUMBS = [];
  highlightNav();
  $("folder-acts").replaceChildren();
  show($("tools"), false);
  clearTimeout(trashReloadTimer);
}

// Draws a listing with the view's own empty text.
function drawRows(children, manage, emptyText) {
  renderGrid(children, manage);
  if (children.length === 0)
    $("grid").replaceChildren(el("div", { class: "empty", text: emptyText }));
}

function setView(view) {
  const next = VIEWS.includes(view) ? view : "shared";
  if (next === "mine") {
    setPlace("mine");
    highlightNav();
    return openFolder("");
  }
  if (next === "trash") return loadTrash();
  if (next === "sharedby") return loadSharedByMe();
  if (next === "recent") return loadRecent();
  return loadShared();
}

function loadShared() {
  enterList("shared");
  setLoc({ type: "shared" });
  setHeading("Shared with me");
  return loadCached("/api/shared", (data) => {
    drawRows(
      childrenOf(data),
      false,
      IS_GUEST
        ? "Nothing here yet. Anything shared with you appears here automatically — if you were expecting something, give it a moment and refresh."
        : "Nothing has been shared with you yet.",
    );
  });
}

function loadSharedByMe() {
  enterList("sharedby");
  setLoc({ type: "sharedby" });
  setHeading("Shared by me");
  return loadCached("/api/shared-by-me", (data) => {
    const rows = childrenOf(data);
    setNote(
      rows.length > 0
        ? fmtCount(rows.length, "item") + " you've shared — click Share to change or revoke"
        : "",
    );
    drawRows(rows, true, "You haven't shared anything yet.");
  });
}

function loadRecent() {
  enterList("recent");
  setLoc({ type: "recent" });
  setHeading("Recent", "files you've opened or previewed, newest first");
  return loadCached("/api/recent", (data) => {
    RECENT_ROWS = childrenOf(data);
    drawRows(
      RECENT_ROWS,
      true,
      "Nothing opened yet. Files you open or preview will be listed here, newest first.",
    );
  });
}

function loadTrash() {
  enterList("trash");
  setLoc({ type: "trash" });
  setHeading("Trash");
  return loadCached("/api/trash", (data) => {
    const rows = childrenOf(data);
    const erasing = rows.filter(isErasing).length;
    const parts = [];
    if (erasing > 0) {
      parts.push(
        el(
          "span",
          { class: "badge" },
          el("span", { class: "spin" }),
          " Erasing " +
            fmtCount(erasing, "item") +
            " in the background — they disappear as they finish",
        ),
      );
    }
    if (rows.length > erasing) {
      parts.push(
        el("button", {
          type: "button",
          id: "empty-trash",
          class: "linkish danger",
          text: "Empty Trash",
          onclick: () => emptyTrash(),
        }),
      );
    }
    setNote(...parts);
    setTrashFull(rows.length > 0);
    drawRows(rows, false, "Trash is empty. Deleted items appear here for 30 days.");
    clearTimeout(trashReloadTimer);
    if (erasing > 0) {
      trashReloadTimer = setTimeout(() => {
        if (trashOnScreen()) loadTrash();
      }, TRASH_RELOAD_MS);
    }
  });
}

const isErasing = (node) => !!node && node.erasing !== null && typeof node.erasing === "object";
const trashOnScreen = () => !!CUR_LOC && CUR_LOC.type === "trash" && !$("app").hidden;

// ---- folders

// The owner of a folder as far as this page already knows it, so the view can switch at once.
function knownOwner(id) {
  const hit = VCACHE.get(treeUrl(id));
  return hit && hit.data && hit.data.folder ? hit.data.folder.owner : undefined;
}

// The person's own folder belongs to My Files whichever way they came (Back, a crumb, a search
// result): the view is marked as mine without loading the top of My Files.
function markMine() {
  if (VIEW === "mine") return;
  setPlace("mine");
  highlightNav();
}

function openFolder(id) {
  setPlace(VIEW, textOf(id));
  leaveTrash();
  clearTimeout(trashReloadTimer);
  setLoc({ type: "folder", id: CURRENT });
  setNote();
  if (CURRENT === "" || (ME && knownOwner(CURRENT) === ME.id)) markMine();
  if (VIEW === "mine") show($("tools"), true);
  return loadCached(treeUrl(CURRENT), (data) => drawFolder(data));
}

function drawFolder(data) {
  const folder = data && data.folder && typeof data.folder === "object" ? data.folder : {};
  if (folder.id !== undefined && folder.id !== null) setPlace(VIEW, textOf(folder.id));
  CUR_FOLDER = folder;
  if (ME && folder.owner === ME.id) markMine();
  CUR_CRUMBS = Array.isArray(data && data.breadcrumbs)
    ? data.breadcrumbs.filter((c) => c && typeof c === "object")
    : [];
  drawCrumbs();
  renderGrid(childrenOf(data), true);
  renderFolderActs();
}

function drawCrumbs() {
  const list = $("crumbs");
  const crumbs = CUR_CRUMBS.length > 0 ? CUR_CRUMBS : [{ id: "", name: "My Files" }];
  const parts = [];
  crumbs.forEach((crumb, i) => {
    if (i > 0) parts.push(el("span", { class: "sep", text: "›" }));
    const name = i === 0 ? "My Files" : textOf(crumb.name);
    if (i < crumbs.length - 1) {
      parts.push(
        el("button", {
          type: "button",
          class: "crumb",
          text: name,
          dataset: { id: textOf(crumb.id) },
          onclick: () => openFolder(textOf(crumb.id)),
        }),
      );
    } else {
      parts.push(el("span", { class: "crumb here", text: name }));
    }
  });
  list.replaceChildren(...parts);
}

function renderFolderActs() {
  const acts = $("folder-acts");
  acts.replaceChildren();
  for (const pencil of $("crumbs").querySelectorAll(".rename-folder")) pencil.remove();
  const uploads = VIEW === "mine" && !TRASH_MODE && !TRASH_BROWSE;
  for (const id of ["new-folder", "up-folder", "up-file", "upset", "tb-sep"]) show($(id), uploads);
  const folder = CUR_FOLDER;
  const inside = !!folder && CUR_CRUMBS.length >= 2 && CUR_LOC && CUR_LOC.type === "folder";
  const own = inside && !!ME && folder.owner === ME.id;
  const coOwner = inside && folder.access === "co-owner";
  let shown = false;
  if (inside && (own || coOwner) && SEL.size === 0) {
    const node = Object.assign(
      { type: "folder", name: textOf((CUR_CRUMBS[CUR_CRUMBS.length - 1] || {}).name) },
      folder,
    );
    acts.append(
      el("button", {
        type: "button",
        class: "btn",
        text: "Share this folder",
        onclick: () => HOOKS.share(node),
      }),
    );
    if (own) {
      const here = $("crumbs").querySelector(".crumb.here");
      if (here) {
        here.after(
          iconBtn("rename", "Rename this folder", () => HOOKS.rename(node), "rename-folder"),
        );
      }
      acts.append(
        iconBtn("more", "More actions for this folder", (e) =>
          HOOKS.itemMenu(node, e.currentTarget, { folderHeader: true }),
        ),
      );
    }
    shown = true;
  }
  show($("tools"), uploads || shown);
}

HOOKS.selectionChanged = () => {
  if (CUR_LOC && CUR_LOC.type === "folder") renderFolderActs();
};

// ---- trashed folders, read-only

function openTrashFolder(id, root) {
  const rootNode =
    root && typeof root === "object"
      ? { id: textOf(root.id), name: textOf(root.name) }
      : { id: textOf(id), name: "" };
  setPlace("trash");
  highlightNav();
  showTrashFolderRows(rootNode);
  CUR_FOLDER = null;
  clearTimeout(trashReloadTimer);
  show($("tools"), false);
  $("folder-acts").replaceChildren();
  setLoc({ type: "trashfolder", id: textOf(id), root: rootNode });
  setNote("In Trash · read-only — restore or erase the whole folder from Trash");
  return loadCached(treeUrl(id), (data) => {
    const crumbs = Array.isArray(data && data.breadcrumbs)
      ? data.breadcrumbs.filter((c) => c && typeof c === "object")
      : [];
    const from = crumbs.findIndex((c) => textOf(c.id) === rootNode.id);
    const trail = from >= 0 ? crumbs.slice(from) : [{ id: rootNode.id, name: rootNode.name }];
    const parts = [
      el("button", {
        type: "button",
        class: "crumb",
        text: "Trash",
        onclick: () => setView("trash"),
      }),
    ];
    trail.forEach((crumb, i) => {
      parts.push(el("span", { class: "sep", text: "›" }));
      if (i < trail.length - 1) {
        parts.push(
          el("button", {
            type: "button",
            class: "crumb",
            text: textOf(crumb.name),
            onclick: () => openTrashFolder(textOf(crumb.id), rootNode),
          }),
        );
      } else {
        parts.push(el("span", { class: "crumb here", text: textOf(crumb.name) }));
      }
    });
    $("crumbs").replaceChildren(...parts);
    drawRows(childrenOf(data), false, "This folder is empty.");
  });
}

// ---- Trash: icon, check, Empty Trash, background erase

function setTrashFull(flag) {
  $("trash-ico").replaceChildren(icon(flag ? "trash-full" : "trash"));
  $("nav-trash").title = flag ? "Trash — has items" : "Trash — empty";
}

function scheduleTrashCheck() {
  clearTimeout(trashCheckTimer);
  trashCheckTimer = setTimeout(() => {
    checkTrash();
  }, TRASH_CHECK_MS);
}

async function checkTrash() {
  try {
    const res = await api("/api/trash");
    if (!res.ok) return;
    const rows = childrenOf(await readJson(res));
    setTrashFull(rows.length > 0);
    if (rows.some(isErasing)) watchBackgroundErase(null);
  } catch (_e) {
    /* checked again later */
  }
}

async function emptyTrash() {
  const go = await askConfirm(
    "Empty Trash?\n\nEverything in Trash is permanently, cryptographically erased. This cannot be undone.",
    { ok: "Empty Trash", danger: true },
  );
  if (!go) return;
  const line = newTask("Trash", { kind: "erase" }).set(
    "Erasing all Trash — revoking grants + wiping fragments…",
  );
  let res = null;
  try {
    res = await api("/api/empty-trash", { method: "POST" });
  } catch (_e) {
    res = null;
  }
  const body = res ? await readJson(res) : {};
  if (!res || !res.ok) {
    line.done("✗ " + errText(body, "Empty Trash failed"), { error: true });
  } else if (body.complete === true) {
    line.done(
      "✓ Trash emptied · " +
        fmtCount(Number(body.items) || 0, "item") +
        " · " +
        fmtCount(Number(body.erased_files) || 0, "file") +
        " erased",
      { error: false },
    );
  } else {
    watchBackgroundErase(line);
  }
  // Finishing never pulls the person back to Trash.
  if (trashOnScreen()) loadTrash();
  else scheduleTrashCheck();
}

function watchBackgroundErase(line) {
  if (ERASE_WATCH) {
    if (line) line.done("Erasing in the background — progress in the row below", { error: false });
    return;
  }
  ERASE_WATCH = line || newTask("Trash", { kind: "erase" });
  eraseTick();
}

async function eraseTick() {
  const watch = ERASE_WATCH;
  if (!watch) return;
  let rows = null;
  try {
    const res = await api("/api/trash");
    if (res.ok) rows = childrenOf(await readJson(res));
  } catch (_e) {
    rows = null;
  }
  if (rows === null) {
    setTimeout(eraseTick, ERASE_RETRY_MS);
    return;
  }
  setTrashFull(rows.length > 0);
  const erasing = rows.filter(isErasing);
  if (erasing.length === 0) {
    ERASE_WATCH = null;
    watch.done("✓ Erased · the background erase has finished", { error: false });
    if (trashOnScreen()) loadTrash();
    return;
  }
  // Every erasing item stopped on the server: say so instead of waiting forever.
  const errors = erasing.map((n) => textOf(n.erasing.error)).filter((t) => t !== "");
  if (errors.length === erasing.length) {
    ERASE_WATCH = null;
    watch.done("✗ Erase stopped on the server: " + errors[0], { error: true });
    if (trashOnScreen()) loadTrash();
    return;
  }
  const counted = erasing.filter(
    (n) => Number.isFinite(Number(n.erasing.remaining)) && n.erasing.remaining !== null,
  );
  const left = counted.reduce((sum, n) => sum + Number(n.erasing.remaining), 0);
  watch.set(
    "Erasing in the background · " +
      fmtCount(erasing.length, "item") +
      (counted.length > 0 ? " · " + fmtCount(left, "file") + " left" : " · starting…") +
      " — keep working or close Orvanta, it carries on",
    { indet: true },
  );
  setTimeout(eraseTick, ERASE_TICK_MS);
}

HOOKS.showView = setView;
HOOKS.openFolder = openFolder;
HOOKS.openTrashFolder = openTrashFolder;
HOOKS.checkTrash = scheduleTrashCheck;
