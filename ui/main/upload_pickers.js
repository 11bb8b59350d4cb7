/* Main page section: where uploads start. New folder, the Advanced upload dialog (regions for
   one batch), the file and folder pickers and the drop zone of the main pane (in the app the
   host's drop record names what was dropped). */

// ---- new folder

async function postFolder(fields) {
  let res = await postForm("/api/folder", fields);
  if (res.status !== 409) return res;
  const body = await readJson(res);
  const err = body.error && typeof body.error === "object" ? body.error : {};
  const suggestion = textOf(err.suggestion || body.suggestion);
  const message = textOf(err.message) || "An item with that name already exists here.";
  if (suggestion === "") return res;
  const keep = await askConfirm("Name already in use\n\n" + message, {
    ok: "Keep both — “" + suggestion + "”",
    cancel: "Cancel",
  });
  if (!keep) return null;
  res = await postForm("/api/folder", Object.assign({}, fields, { on_conflict: "keep-both" }));
  return res;
}

async function newFolder() {
  const answer = await askText("Folder name:", "");
  const name = textOf(answer).trim();
  if (name === "") return;
  const parent = CURRENT;
  let res;
  try {
    res = await postFolder({ name, parent });
  } catch (e) {
    toast("✗ " + (textOf(e && e.message) || "Could not create folder"), { error: true });
    return;
  }
  if (res === null) return;
  const body = await readJson(res);
  if (!res.ok) {
    toast("✗ " + errText(body, "Could not create folder"), { error: true });
    return;
  }
  const node = Object.assign({ type: "folder", name, owner: ME ? ME.id : undefined }, body);
  if (
    VIEW === "mine" &&
    !TRASH_MODE &&
    textOf(node.parent) === CURRENT &&
    CUR_LOC &&
    CUR_LOC.type === "folder"
  ) {
    addRowInOrder(node);
  } else {
    HOOKS.openFolder(CURRENT);
  }
  toast("Folder created", { error: false });
}

// ---- the Advanced upload dialog

let REGIONS = null; // {regions, defaults} once read

async function loadRegions() {
  if (REGIONS) return REGIONS;
  try {
    const res = await api("/api/regions");
    if (!res.ok) return { regions: [], defaults: [] };
    const body = await readJson(res);
    const regions = Array.isArray(body.regions)
      ? body.regions.map(textOf).filter((r) => r !== "")
      : [];
    const named = Array.isArray(body.default_regions)
      ? body.default_regions.map(textOf).filter((r) => regions.includes(r))
      : [];
    REGIONS = { regions, defaults: named.length ? named : regions.slice() };
    return REGIONS;
  } catch (_e) {
    return { regions: [], defaults: [] };
  }
}

const sameSet = (a, b) => a.length === b.length && a.every((x) => b.includes(x));

async function openAdvancedRegionsDialog(count, isFolder) {
  const { regions, defaults } = await loadRegions();
  let last = [];
  try {
    last = JSON.parse(store.get("orv-last-adv-regions") || "[]");
  } catch (_e) {
    last = [];
  }
  let chosen = Array.isArray(last) ? last.map(textOf).filter((r) => regions.includes(r)) : [];
  if (chosen.length === 0) chosen = defaults.slice();
  return new Promise((resolve) => {
    const summary = el("div", { class: "summary" });
    const chips = el("div", { class: "chips" });
    const upload = el("button", { type: "button", class: "btn primary", text: "Upload" });
    const box = el("div", {
      class: "overlay",
      id: "adv-dialog",
      role: "dialog",
      "aria-label": "Advanced upload",
    });
    const finish = (value) => {
      box.remove();
      document.removeEventListener("keydown", onKey);
      resolve(value);
    };
    const onKey = (e) => {
      if (e.key === "Escape") finish(null);
    };
    function draw() {
      chips.replaceChildren(
        ...regions.map((r) =>
          el("button", {
            type: "button",
            class: "chip" + (chosen.includes(r) ? " on" : ""),
            "aria-pressed": chosen.includes(r) ? "true" : "false",
            text: regionLabel(r),
            dataset: { region: r },
            onclick: () => {
              chosen = chosen.includes(r) ? chosen.filter((x) => x !== r) : chosen.concat([r]);
              draw();
            },
          }),
        ),
      );
      if (regions.length === 0) {
        summary.replaceChildren("Region info unavailable — this upload will use the default pool.");
        upload.disabled = false;
        upload.removeAttribute("title");
      } else if (chosen.length === 0) {
        summary.replaceChildren("Select at least one region to upload.");
        upload.disabled = true;
        upload.title = "Select at least one region";
      } else {
        const isDefault = sameSet(chosen, defaults);
        summary.replaceChildren(
          "Fragments will go to: " +
            chosen.map(regionLabel).join(", ") +
            (isDefault ? " (the default)" : ""),
        );
        if (!isDefault)
          summary.append(
            " ",
            el("button", {
              type: "button",
              class: "linkish",
              text: "Reset to default",
              onclick: () => {
                chosen = defaults.slice();
                draw();
              },
            }),
          );
        upload.disabled = false;
        upload.removeAttribute("title");
      }
    }
    upload.addEventListener("click", () => {
      store.set("orv-last-adv-regions", JSON.stringify(chosen));
      finish(regions.length === 0 || sameSet(chosen, defaults) ? [] : chosen.slice());
    });
    const what = isFolder
      ? "This folder"
      : count === 1
        ? "This file"
        : "These " + fmtCount(count, "file");
    box.append(
      el(
        "div",
        { class: "dialog" },
        el("button", {
          type: "button",
          class: "linkish close",
          title: "Close",
          text: "✕",
          onclick: () => finish(null),
        }),
        el("h2", { text: "Advanced upload" }),
        el("p", {
          text: what + " — choose which regions to scatter the encrypted fragments into.",
        }),
        chips,
        summary,
        el(
          "div",
          { class: "row-end" },
          el("button", {
            type: "button",
            class: "btn",
            text: "Cancel",
            onclick: () => finish(null),
          }),
          upload,
        ),
      ),
    );
    box.addEventListener("mousedown", (e) => {
      if (e.target === box) finish(null);
    });
    document.addEventListener("keydown", onKey);
    draw();
    document.body.append(box);
  });
}

// ---- pickers and the drop zone

// Files chosen in the real window's file chooser: the host keeps their paths as it keeps a
// drop's, so when its claim names exactly the files the page was given (names and sizes), the
// host reads them from disk itself. Anywhere else the claim finds nothing and the page's own
// files go. A folder the real window's engine hands over as itself (one entry, no path inside
// it) is walked by the host alone, as a dropped folder is: its files are the claim's.
async function chosenFiles(files, withPaths) {
  if (!BRIDGE || typeof BRIDGE.claimDrop !== "function" || files.length === 0) return files;
  const relOf = (f) => (withPaths && textOf(f.webkitRelativePath)) || textOf(f.name);
  const names = [...new Set(files.map((f) => relOf(f).split("/")[0]))];
  const folders = withPaths && files.every((f) => textOf(f.webkitRelativePath) === "");
  let claimed;
  try {
    claimed = await claimedFiles(names);
  } catch (e) {
    if (!folders) return files;
    toast("✗ Couldn't read the chosen folder: " + textOf(e && e.message), { error: true });
    return [];
  }
  if (folders) return claimed.filter((f) => names.some((n) => f.orvRel.startsWith(n + "/")));
  const key = (rel, size) => rel + "\u0000" + size;
  const want = files.map((f) => key(relOf(f), f.size)).sort();
  const got = claimed.map((f) => key(f.orvRel, f.size)).sort();
  return want.length === got.length && want.every((k, i) => k === got[i]) ? claimed : files;
}

function setUpUploads() {
  const pick = (id, withPaths, advanced) => {
    const input = $(id);
    if (!input) return;
    input.addEventListener("change", async () => {
      const files = await chosenFiles([...input.files], withPaths);
      if (!advanced) {
        uploadFiles(files, withPaths);
        return;
      }
      input.value = "";
      if (files.length === 0) return;
      const regions = await openAdvancedRegionsDialog(files.length, withPaths);
      if (regions !== null) uploadFiles(files, withPaths, regions);
    });
  };
  pick("file-input", false, false);
  pick("folder-input", true, false);
  pick("file-input-adv", false, true);
  pick("folder-input-adv", true, true);
  $("up-file").addEventListener("click", () => $("file-input").click());
  $("up-folder").addEventListener("click", () => $("folder-input").click());
  $("new-folder").addEventListener("click", () => newFolder());
  // "⋯" opens a small menu under itself; Escape or a click anywhere else closes it.
  const menu = $("upset-menu");
  const opener = $("up-advanced");
  menu.setAttribute("role", "menu");
  const openMenu = (on) => {
    show(menu, on);
    opener.setAttribute("aria-expanded", on ? "true" : "false");
  };
  opener.setAttribute("aria-haspopup", "menu");
  opener.addEventListener("click", (e) => {
    e.stopPropagation();
    if (menu.hidden) {
      menu.replaceChildren(
        el("button", {
          type: "button",
          class: "item",
          role: "menuitem",
          text: "File(s)…",
          onclick: () => {
            openMenu(false);
            $("file-input-adv").click();
          },
        }),
        el("button", {
          type: "button",
          class: "item",
          role: "menuitem",
          text: "Folder(s)…",
          onclick: () => {
            openMenu(false);
            $("folder-input-adv").click();
          },
        }),
      );
    }
    openMenu(menu.hidden);
    if (!menu.hidden) menu.querySelector("button").focus();
  });
  document.addEventListener("click", (e) => {
    if (!menu.hidden && !menu.contains(e.target)) openMenu(false);
  });
  document.addEventListener(
    "keydown",
    (e) => {
      if (e.key !== "Escape" || menu.hidden) return;
      e.stopPropagation();
      openMenu(false);
      opener.focus();
    },
    true,
  );
  setUpDropZone();
}

const carriesFiles = (e) => !!e.dataTransfer && [...(e.dataTransfer.types || [])].includes("Files");
const isItemDrag = (e) =>
  !!e.dataTransfer && [...(e.dataTransfer.types || [])].includes("application/x-orvanta-node");
// The real window's web engine hands a drop over as a file:// link, with no file in it.
const carriesFileLink = (e) =>
  !!e.dataTransfer &&
  [...(e.dataTransfer.types || [])].some((t) => t === "text/uri-list" || t === "text/html") &&
  !isItemDrag(e);

function dropLabel() {
  let label = $("drop-label");
  if (!label) {
    label = el("div", { id: "drop-label", hidden: true });
    $("main").append(label);
  }
  return label;
}

// The names of the dropped items as the page sees them: files, else the file:// link's last part.
function droppedNames(e) {
  const names = [];
  for (const file of e.dataTransfer.files || []) names.push(textOf(file.name));
  if (names.length > 0) return names;
  const uris =
    textOf(e.dataTransfer.getData("text/uri-list")) || textOf(e.dataTransfer.getData("text/html"));
  for (const m of uris.matchAll(/file:\/\/[^\s"'<>]+/g)) {
    try {
      const path = decodeURIComponent(new URL(m[0]).pathname).replace(/\/+$/, "");
      names.push(path.slice(path.lastIndexOf("/") + 1));
    } catch (_e) {
      /* not a file link */
    }
  }
  return names;
}

// The host's record of the drop: the only source of names and sizes in the app.
// The host takes at most this many names; one of them is enough to tie the page's drop or
// choice to the host's record, whose every item the host registers.
const CLAIM_NAMES = 1000;

async function claimedFiles(names) {
  const files = await BRIDGE.claimDrop(names.slice(0, CLAIM_NAMES));
  return (Array.isArray(files) ? files : []).map((f) => ({
    name: textOf(f.name),
    size: Number(f.size) || 0,
    type: textOf(f.type),
    orvRel: textOf(f.rel) || textOf(f.name),
    orvDropId: textOf(f.id),
  }));
}

async function onDrop(e) {
  e.preventDefault();
  show(dropLabel(), false);
  if (VIEW !== "mine" || TRASH_MODE || TRASH_BROWSE) {
    toast("Open one of your folders in My Files to upload by dropping files here", {
      error: false,
    });
    return;
  }
  const items = [...(e.dataTransfer.items || [])];
  const entries = items
    .map((item) => (typeof item.webkitGetAsEntry === "function" ? item.webkitGetAsEntry() : null))
    .filter(Boolean);
  const plain = [...(e.dataTransfer.files || [])];
  const names = droppedNames(e);
  const hasFolder = entries.some((entry) => entry.isDirectory);
  try {
    if (BRIDGE && typeof BRIDGE.claimDrop === "function" && (hasFolder || plain.length === 0)) {
      const files = await claimedFiles(names);
      if (files.length === 0) {
        toast("Nothing to upload: the dropped folder is empty", { error: false });
        return;
      }
      uploadFiles(
        files,
        files.some((f) => f.orvRel.includes("/")),
      );
      return;
    }
    if (hasFolder) {
      const { files, unreadable } = await filesFromEntries(entries);
      if (unreadable > 0) {
        newTask("Folder upload").done(
          "✗ " +
            fmtCount(unreadable, "item") +
            " in the dropped folder " +
            (unreadable === 1
              ? "couldn't be read and was skipped"
              : "couldn't be read and were skipped"),
          { error: true },
        );
      }
      if (files.length > 0) uploadFiles(files, true);
      else if (unreadable === 0)
        toast("Nothing to upload: the dropped folder is empty", { error: false });
      return;
    }
    uploadFiles(plain, false);
  } catch (err) {
    toast("✗ Couldn't read the dropped folder: " + textOf(err && err.message), { error: true });
  }
}

function setUpDropZone() {
  const zone = $("main");
  const wanted = (e) => !isItemDrag(e) && (carriesFiles(e) || carriesFileLink(e));
  const enter = (e) => {
    if (!wanted(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
    if (VIEW === "mine" && !TRASH_MODE && !TRASH_BROWSE) {
      const crumbs = CUR_CRUMBS.length > 0 ? CUR_CRUMBS : [];
      const here = crumbs.length >= 2 ? textOf(crumbs[crumbs.length - 1].name) : "My Files";
      const label = dropLabel();
      label.textContent = "Drop to upload into “" + here + "”";
      show(label, true);
    }
  };
  zone.addEventListener("dragenter", enter);
  zone.addEventListener("dragover", enter);
  zone.addEventListener("dragleave", (e) => {
    if (!zone.contains(e.relatedTarget)) show(dropLabel(), false);
  });
  zone.addEventListener("drop", (e) => {
    if (wanted(e)) onDrop(e);
  });
}

setUpUploads();
