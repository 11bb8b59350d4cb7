/* Main page section: global search. As the person types, the drop-down shows the names from
   the cached listings at once, then the service's answers grouped by kind; Enter opens the
   results page. Inside a folder the search is scoped: that folder's matches come first and
   are never repeated under "Everywhere else". Sequence counters let only the newest draw. */

const SEARCH_QUIET_MS = 230;
const SEARCH_MIN = 2;
const SEARCH_CACHED_MAX = 60;
const SEARCH_PAGE_LIMIT = 200;
const DROP_HERE_MAX = 8;
const DROP_GROUP_MAX = 5;
const DOC_WORDS = [
  "word",
  "presentation",
  "spreadsheet",
  "msword",
  "json",
  "ms-excel",
  "ms-powerpoint",
  "opendocument",
];
const GROUPS = ["Folders", "Documents", "Images", "Video", "Audio", "Other"];

let dropSeq = 0;
let pageSeq = 0;
let searchTimer = null;

function assetGroup(node) {
  if (node.type === "folder") return "Folders";
  const type = textOf(node.content_type).toLowerCase();
  if (type.includes("pdf") || type.startsWith("text/") || DOC_WORDS.some((w) => type.includes(w)))
    return "Documents";
  if (type.startsWith("image/")) return "Images";
  if (type.startsWith("video/")) return "Video";
  if (type.startsWith("audio/")) return "Audio";
  return "Other";
}

// [[group, nodes]] in group order, empty groups left out.
function groupNodes(nodes) {
  const by = new Map(GROUPS.map((g) => [g, []]));
  for (const n of nodes) by.get(assetGroup(n)).push(n);
  return GROUPS.map((g) => [g, by.get(g)]).filter(([, list]) => list.length > 0);
}

const foldersFirst = (nodes) =>
  [...nodes].sort((a, b) => (a.type === "folder" ? 0 : 1) - (b.type === "folder" ? 0 : 1));
const resultList = (body) =>
  Array.isArray(body.results) ? body.results.filter((n) => n && typeof n === "object") : [];
const searchUrl = (term, limit, folder) =>
  "/api/search?q=" +
  encodeURIComponent(term) +
  (limit ? "&limit=" + encodeURIComponent(String(limit)) : "") +
  (folder ? "&folder=" + encodeURIComponent(folder) : "");

// The scope a search from here has: the results page's own, or the folder of My Files below
// its top that is on screen.
function searchScope() {
  if (CUR_LOC && CUR_LOC.type === "search") return CUR_LOC.scope || null;
  if (
    CUR_LOC &&
    CUR_LOC.type === "folder" &&
    CUR_FOLDER &&
    CURRENT !== "" &&
    CUR_CRUMBS.length >= 2
  ) {
    return { id: CURRENT, name: textOf(CUR_CRUMBS[CUR_CRUMBS.length - 1].name) };
  }
  return null;
}

// Runs both searches at once; `show` (state) draws, only while isCurrent() holds after the
// first draw. `allRaw` is the size of the unscoped reply before `here`'s ids left it, which is
// what tells whether the service stopped at the limit.
function searchBoth(term, limit, scope, show, isCurrent) {
  const st = {
    scope,
    here: [],
    all: [],
    allRaw: 0,
    hereDone: !scope,
    allDone: false,
    local: true,
    failed: false,
  };
  const cached = vcSearch(term, SEARCH_CACHED_MAX, scope ? scope.id : null);
  if (scope) st.here = cached;
  else st.all = cached;
  const hereIds = () => new Set(st.here.map((n) => n.id));
  show(st);
  const ask = async (url) => {
    try {
      const res = await api(url);
      return res.ok ? await readJson(res) : null;
    } catch (_e) {
      return null;
    }
  };
  const scoped = scope
    ? ask(searchUrl(term, limit, scope.id)).then((body) => {
        if (body && body.folder === scope.id) st.here = resultList(body);
        st.hereDone = true;
        const ids = hereIds();
        st.all = st.all.filter((n) => !ids.has(n.id));
        if (isCurrent()) show(st);
      })
    : Promise.resolve();
  const unscoped = ask(searchUrl(term, limit, null)).then((body) => {
    const ids = hereIds();
    if (body) {
      const raw = resultList(body);
      st.allRaw = raw.length;
      st.all = raw.filter((n) => !ids.has(n.id));
    } else {
      st.failed = true;
      st.all = scope ? [] : st.all.filter((n) => !ids.has(n.id));
    }
    st.allDone = true;
    st.local = false;
    if (isCurrent()) show(st);
  });
  return Promise.all([scoped, unscoped]).then(() => st);
}

// ---- the drop-down

const drop = () => $("gs-drop");

function closeDrop() {
  dropSeq += 1;
  clearTimeout(searchTimer);
  const d = drop();
  d.replaceChildren();
  d.hidden = true;
}

function resultLine(node) {
  const folder = node.type === "folder";
  const own = !!ME && node.owner === ME.id;
  const meta =
    (folder ? "folder" : fmtSize(node.size)) +
    (!own && textOf(node.owner_name) ? " · " + textOf(node.owner_name) : "");
  return el(
    "button",
    {
      type: "button",
      class: "gs-row",
      dataset: { id: textOf(node.id) },
      onclick: () => openResult(node),
    },
    el("span", { class: "ico" }, kindIcon(fileFamily(node))),
    el("span", { class: "name", text: textOf(node.name) }),
    el("span", { class: "muted", text: meta }),
  );
}

const dropHead = (text) => el("div", { class: "gs-head", text });
const dropNote = (text) => el("div", { class: "gs-note", text });

function drawDrop(term, st) {
  const parts = [];
  if (st.scope) {
    parts.push(dropHead("In " + textOf(st.scope.name)));
    if (st.here.length > 0)
      parts.push(...foldersFirst(st.here).slice(0, DROP_HERE_MAX).map(resultLine));
    else parts.push(dropNote(st.hereDone ? "Nothing in this folder." : "Searching this folder…"));
    parts.push(dropHead("Everywhere else"));
    if (st.all.length === 0) {
      parts.push(
        dropNote(
          !st.allDone
            ? "Searching all of Orvanta…"
            : st.failed
              ? "Couldn't search the rest of Orvanta."
              : "Nothing else.",
        ),
      );
    }
  } else if (st.all.length === 0) {
    parts.push(
      dropNote(
        !st.allDone
          ? "Searching…"
          : st.failed
            ? "Couldn't search Orvanta — try again in a moment."
            : "No matches for “" + term + "”.",
      ),
    );
  }
  if (!st.scope && st.failed && st.all.length > 0) {
    parts.push(dropNote("Couldn't search Orvanta — showing names from folders you've opened."));
  }
  for (const [group, list] of groupNodes(st.all)) {
    parts.push(dropHead(group), ...list.slice(0, DROP_GROUP_MAX).map(resultLine));
  }
  if (st.here.length + st.all.length > 0) {
    parts.push(
      el("button", {
        type: "button",
        class: "gs-row gs-all",
        text: st.allDone ? "See all results ↵" : "Searching everything… ↵",
        onclick: () => showSearchResults(term, st.scope),
      }),
    );
  }
  const d = drop();
  d.replaceChildren(...parts);
  d.hidden = false;
}

function onSearchInput() {
  clearTimeout(searchTimer);
  const seq = ++dropSeq;
  const term = $("gs-q").value.trim();
  if (term.length < SEARCH_MIN) {
    closeDrop();
    return;
  }
  const scope = searchScope();
  const cached = vcSearch(term, SEARCH_CACHED_MAX, scope ? scope.id : null);
  if (cached.length > 0) {
    drawDrop(
      term,
      scope
        ? {
            scope,
            here: cached,
            all: [],
            hereDone: false,
            allDone: false,
            local: true,
            failed: false,
          }
        : {
            scope: null,
            here: [],
            all: cached,
            hereDone: true,
            allDone: false,
            local: true,
            failed: false,
          },
    );
  }
  searchTimer = setTimeout(() => {
    searchBoth(
      term,
      null,
      scope,
      (st) => {
        if (seq === dropSeq) drawDrop(term, st);
      },
      () => seq === dropSeq,
    );
  }, SEARCH_QUIET_MS);
}

function setUpSearch() {
  const box = $("gs-q");
  box.addEventListener("input", onSearchInput);
  box.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      closeDrop();
      box.blur();
    } else if (e.key === "Enter") {
      const term = box.value.trim();
      if (term.length < SEARCH_MIN) return;
      e.preventDefault();
      // The pending keystroke's search must not reopen the drop-down over the results.
      closeDrop();
      showSearchResults(term, searchScope());
    }
  });
  document.addEventListener("mousedown", (e) => {
    if (!drop().hidden && !e.target.closest(".search")) closeDrop();
  });
}

// ---- the results page

function showSearchResults(term, scope) {
  const sc =
    scope && typeof scope === "object" && scope.id
      ? { id: textOf(scope.id), name: textOf(scope.name) }
      : null;
  setLoc(sc ? { type: "search", term, scope: sc } : { type: "search", term });
  closeDrop();
  leaveTrash();
  setPlace("search");
  highlightNav();
  show($("tools"), false);
  $("folder-acts").replaceChildren();
  const seq = ++pageSeq;
  return searchBoth(
    term,
    SEARCH_PAGE_LIMIT,
    sc,
    (st) => drawResultsPage(term, st),
    () => seq === pageSeq && !!CUR_LOC && CUR_LOC.type === "search",
  );
}

function resultItem(node) {
  const own = !!ME && node.owner === ME.id;
  const folder = node.type === "folder";
  const fam = fileFamily(node);
  const ico = el("span", { class: "ico" }, kindIcon(fam));
  ico.style.color = fam.colour;
  const sub =
    (own ? "My files" : "Shared · from " + textOf(node.owner_name)) +
    " · " +
    fmtDate(node.created_at);
  const meta = folder
    ? "Folder"
    : (typeLabel(node.content_type) || "File") + " · " + fmtSize(node.size);
  const acts = el("span", { class: "acts" });
  // Its own click handler: no list listener serves these rows.
  if (!folder)
    acts.append(iconBtn("eye", HOOKS.previewTitle(node), () => HOOKS.openViewer(node), "preview"));
  if (!folder && BRIDGE && accessOf(node) !== "view")
    acts.append(iconBtn("open", "Open in its app", () => HOOKS.openInApp([node])));
  acts.append(iconBtn("locate", "Open location", () => openLocation(node), "locate"));
  const row = el(
    "div",
    { class: "row sr-row", role: "listitem", dataset: { id: textOf(node.id) } },
    ico,
    el(
      "span",
      { class: "nm" },
      el("span", { class: "name", text: textOf(node.name) }),
      el("span", { class: "sub", text: sub }),
    ),
    el("span", { class: "meta", text: meta }),
    acts,
  );
  row.addEventListener("click", (e) => {
    if (!e.target.closest("button")) openResult(node);
  });
  return row;
}

function drawGroups(holder, nodes) {
  for (const [group, list] of groupNodes(nodes)) {
    holder.append(el("div", { class: "sr-group" }, group + " · " + list.length));
    const items = el("div", { class: "sr-items" });
    if (LAYOUT === "grid") {
      renderCards(items, list, false, { search: true });
      items.classList.add("sr-items"); // the renderer set its own class
    } else items.append(...list.map(resultItem));
    holder.append(items);
  }
}

function drawResultsPage(term, st) {
  const running = !st.hereDone || !st.allDone;
  const n = st.here.length + st.all.length;
  const plus = st.allRaw >= SEARCH_PAGE_LIMIT ? "+" : "";
  // "1 result", "12 results", "208+ results": a count with a plus is never one.
  const found = plus ? fmtNum(n) + plus + " results" : fmtCount(n, "result");
  let note = running ? "searching…" : found;
  if (!running && st.failed)
    note =
      st.scope || n > 0
        ? note + " · the search failed — only names from folders you've opened"
        : "the search failed";
  setHeading("Search — “" + term + "”", note);
  const grid = $("grid");
  clearRowIndex();
  const frag = document.createDocumentFragment();
  if (st.scope) {
    frag.append(
      el("h3", {
        class: "sr-section",
        text: "In " + textOf(st.scope.name) + (st.hereDone ? " · " + st.here.length : ""),
      }),
    );
    if (st.here.length > 0) drawGroups(frag, st.here);
    else
      frag.append(
        el("div", {
          class: "empty",
          text: st.hereDone ? "Nothing in this folder." : "Searching this folder…",
        }),
      );
    frag.append(
      el("h3", {
        class: "sr-section",
        text: "Everywhere else" + (st.allDone ? " · " + st.all.length + plus : ""),
      }),
    );
    if (st.all.length > 0) drawGroups(frag, st.all);
    else
      frag.append(
        el("div", {
          class: "empty",
          text: !st.allDone
            ? "Searching all of Orvanta…"
            : st.failed
              ? "Couldn't search the rest of Orvanta."
              : "Nothing else.",
        }),
      );
  } else if (st.all.length > 0) {
    drawGroups(frag, st.all);
  } else {
    frag.append(
      el("div", {
        class: "empty centred",
        text: !st.allDone
          ? "Searching…"
          : st.failed
            ? "Couldn't search Orvanta — try again in a moment."
            : "No matches for “" + term + "”.",
      }),
    );
  }
  grid.className = "search-results";
  listReplaced();
  grid.replaceChildren(frag);
}

// ---- opening a result

function openResult(node) {
  closeDrop();
  if (node.type === "folder") openLocation(node);
  // The viewer shows the file and its details; closing it leaves the results in place.
  else HOOKS.openViewer(node);
}

// Opens the folder that holds the node (or the folder itself), by ownership: the person's own
// in My Files with its tools; another's in its shared folder, or, when that folder cannot be
// opened or there is none, Shared with me with the item highlighted.
async function openLocation(node) {
  closeDrop();
  const folder = node.type === "folder";
  const target = folder ? textOf(node.id) : textOf(node.parent);
  if (!folder) highlightRow(textOf(node.id));
  if (ME && node.owner === ME.id) {
    setPlace("mine");
    highlightNav();
    show($("tools"), true);
    if (
      CUR_LOC &&
      CUR_LOC.type === "folder" &&
      CURRENT === target &&
      !folder &&
      ROW_OF.has(HILITE)
    ) {
      hiliteRow();
      return;
    }
    openFolder(target);
    return;
  }
  const toShared = () => {
    highlightRow(textOf(node.id));
    setView("shared");
  };
  if (target === "") {
    toShared();
    return;
  }
  if (CUR_LOC && CUR_LOC.type === "folder" && CURRENT === target && !folder && ROW_OF.has(HILITE)) {
    hiliteRow();
    return;
  }
  let status = 0;
  try {
    const res = await api(treeUrl(target));
    status = res.status;
    if (res.ok) {
      const text = await res.text();
      vcPut(treeUrl(target), JSON.parse(text), JSON.stringify(JSON.parse(text)));
    }
  } catch (_e) {
    status = 0;
  }
  if (status === 403 || status === 404) {
    toShared();
    return;
  }
  // Another's folder never shows under My Files with its upload tools.
  if (VIEW !== "shared") {
    setPlace("shared");
    highlightNav();
  }
  openFolder(target);
}

HOOKS.showSearch = showSearchResults;
setUpSearch();
