/* Main page section: the secure viewer. The service reassembles the file for this person
   (/api/preview/{id}) and the page shows it without keys or fragment addresses: images, media,
   PDF pages drawn by the PDF library, text as source in a pane of its own. The same screen is
   the file's details, versions, storage regions and provenance. Office documents go to the
   desktop's preview window. Nothing from a file runs with the page's origin: text kinds are
   fetched and set as plain text (never parsed as markup), SVG is only ever an image, and nothing
   in the viewer offers a saved copy. */

// ---- kinds

// Every text kind is shown as its source, decoded as UTF-8 and set as the text of a pane of the
// page: never parsed, so markup never renders, no script runs and nothing loads. A frame of a
// blob would inherit the page's policy, whose frame-ancestors 'none' keeps it from being drawn.
function textPane(node, bytes) {
  return el("pre", {
    class: "vw-text",
    tabindex: "0",
    "aria-label": textOf(node.name),
    text: new TextDecoder("utf-8").decode(bytes),
  });
}

const ACCESS_LABELS = new Map([
  ["view", "View only"],
  ["download", "View and download"],
  ["co-owner", "Co-owner (can edit and share)"],
]);
const accessLabel = (node) =>
  isOwn(node) ? "Owner" : ACCESS_LABELS.get(textOf(node.access)) || "View and download";

const extOf = (name) => {
  const text = textOf(name);
  const dot = text.lastIndexOf(".");
  return dot > 0 ? text.slice(dot + 1).toLowerCase() : "";
};

function canQuickLook(node) {
  return (
    !!BRIDGE &&
    Array.isArray(BRIDGE.quickLook) &&
    canOpenInApp(node) &&
    BRIDGE.quickLook.includes(extOf(node.name))
  );
}

// The preview button's title (the rows draw it, the viewer knows the kinds).
HOOKS.previewTitle = (node) =>
  canPreview(node) || canQuickLook(node) ? "Preview" : "Details (no preview for this type)";

// ---- the service's limits

let LIMITS = null; // a promise of the reassembly limit in bytes, or null for none
function reassemblyLimit() {
  if (!LIMITS) {
    LIMITS = api("/api/limits")
      .then(async (res) => {
        if (!res.ok) return null;
        const n = Number((await readJson(res)).max_server_reassembly_bytes);
        return Number.isFinite(n) && n > 0 ? n : null;
      })
      .catch(() => null);
  }
  return LIMITS;
}

// ---- Preview through the host

async function quickLookFile(node) {
  const line = newTask(textOf(node.name));
  try {
    if (!(await grantAllowed(node, line))) return;
    const st = await BRIDGE.download(
      node,
      dlName(node.name, node.content_type),
      (s) => appDlStatus(line, s, "Preparing preview…"),
      { look: true },
    );
    if (!st || st.state !== "done")
      line.done("✗ " + (textOf(st && st.error) || "Couldn't preview it"), { error: true });
    else line.done("✓ Preview open · removed when you close it", { error: false });
  } catch (e) {
    line.done("✗ " + (textOf(e && e.message) || "Couldn't preview it"), { error: true });
  }
}

// ---- failures

// The service's words for a refused preview: `error` or `detail`, each a text or an object's
// `message`.
function previewError(status, body) {
  for (const key of ["error", "detail"]) {
    const v = body && body[key];
    if (typeof v === "string" && v !== "") return v;
    if (v && typeof v === "object" && typeof v.message === "string" && v.message !== "")
      return v.message;
  }
  return "Preview failed (HTTP " + status + ")";
}

// "… — download it instead." loses its tail: the viewer adds its own hint.
const withoutDownloadTail = (message) =>
  textOf(message).replace(/\s*[—-]\s*download it instead\.?\s*$/i, ".");

const openHint = (node) =>
  (canOpenInApp(node) ? "Click Open to view it in its app" : "Download it to view it") +
  ", or see the details alongside.";

// ---- the loader

const LOADER_TICK_MS = 500;
const LOADER_SHOW_SECONDS_MS = 3000;

function viewerLoader(box) {
  const stage = el("div", { class: "vw-stage", text: "Opening securely…" });
  const bar = el("i");
  const meter = el("div", { class: "vw-meter indet" }, bar);
  const secs = el("div", { class: "vw-secs" });
  const cover = el(
    "div",
    { class: "vw-loader", role: "status" },
    el("div", { class: "vw-logo", "aria-hidden": "true", text: "◆" }),
    stage,
    meter,
    secs,
  );
  box.append(cover);
  const start = Date.now();
  const timer = setInterval(() => {
    const ms = Date.now() - start;
    if (ms >= LOADER_SHOW_SECONDS_MS) secs.textContent = Math.floor(ms / 1000) + " s";
  }, LOADER_TICK_MS);
  setTimeout(() => {
    if (cover.isConnected && stage.textContent === "Opening securely…")
      stage.textContent = "Checking access and decrypting…";
  }, LOADER_TICK_MS);
  return {
    stage(text) {
      stage.textContent = text;
    },
    progress(got, total) {
      const pct = Math.min(100, Math.round((got / total) * 100));
      stage.textContent = "Downloading · " + fmtSize(got) + " of " + fmtSize(total);
      meter.classList.remove("indet");
      bar.style.width = pct + "%";
    },
    indeterminate() {
      meter.classList.add("indet");
      bar.style.width = "";
    },
    done() {
      clearInterval(timer);
      cover.remove();
    },
  };
}

// ---- fetching the preview

// The preview's bytes through the page's own request, so a refusal shows the service's message.
// The total is the node's size: the desktop's proxy drops the length of reassembled replies.
async function fetchPreview(node, loader, isClosed) {
  const res = await api("/api/preview/" + encodeURIComponent(textOf(node.id)));
  if (!res.ok) throw new Error(previewError(res.status, await readJson(res)));
  const total = Number(node.size);
  if (!res.body || typeof res.body.getReader !== "function" || !(total > 0)) {
    loader.stage("Downloading…");
    return new Uint8Array(await res.arrayBuffer());
  }
  loader.stage("Downloading…");
  const parts = await readChunks(
    res,
    (got) => loader.progress(got, Math.max(total, got)),
    isClosed,
  );
  if (parts === null) return null;
  const bytes = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    bytes.set(p, at);
    at += p.length;
  }
  return bytes;
}

// ---- PDF

const PDF_MODULE = "/vendor/pdfjs/pdf.min.mjs";
const PDF_WORKER = "/vendor/pdfjs/pdf.worker.min.mjs";
const PDF_NEAR_PX = 800;
const PDF_CHECK_MS = 1000;
const PDF_MIN_W = 320;
const PDF_MAX_W = 1100;

// The library and its one worker for the page.
let PDFJS = null;
function pdfLibrary() {
  if (!PDFJS) {
    PDFJS = import(PDF_MODULE).then((lib) => {
      lib.GlobalWorkerOptions.workerSrc = PDF_WORKER;
      return { lib, worker: new lib.PDFWorker({ name: "orvanta-viewer" }) };
    });
    PDFJS.catch(() => {
      PDFJS = null;
    });
  }
  return PDFJS;
}

// Draws every page of the document into box, each when its canvas comes near the view; the
// canvases of pages far from it are given back. Resolves once the document is open. The
// document is let go through its loading task (the document itself has no destroy in this
// library's version); the shared worker stays.
async function renderPdf(box, bytes, closed) {
  const { lib, worker } = await pdfLibrary();
  const task = lib.getDocument({
    data: bytes,
    worker,
    isEvalSupported: false,
    enableXfa: false,
    enableScripting: false,
  });
  const doc = await task.promise;
  if (closed()) {
    task.destroy();
    return;
  }
  const width = Math.min(PDF_MAX_W, Math.max(PDF_MIN_W, box.clientWidth - 32));
  const ratio = window.devicePixelRatio || 1;
  const pages = el("div", { class: "vw-pages" });
  box.append(pages);
  const slots = [];
  for (let n = 1; n <= doc.numPages; n += 1) {
    const page = await doc.getPage(n);
    if (closed()) {
      task.destroy();
      return;
    }
    const base = page.getViewport({ scale: 1 });
    const scale = width / base.width;
    const shown = page.getViewport({ scale });
    const slot = el("div", { class: "vw-page", dataset: { page: String(n) } });
    slot.style.width = Math.round(shown.width) + "px";
    slot.style.height = Math.round(shown.height) + "px";
    pages.append(slot);
    slots.push({ slot, page, scale, canvas: null, task: null });
  }
  const draw = (s) => {
    if (s.canvas || closed()) return;
    const view = s.page.getViewport({ scale: s.scale * ratio });
    const canvas = el("canvas", { width: Math.floor(view.width), height: Math.floor(view.height) });
    canvas.style.width = "100%";
    canvas.style.height = "100%";
    s.canvas = canvas;
    s.slot.append(canvas);
    s.task = s.page.render({ canvasContext: canvas.getContext("2d"), viewport: view });
    s.task.promise.then(
      () => {
        canvas.dataset.drawn = "1";
      },
      () => {},
    );
  };
  const release = (s) => {
    if (!s.canvas) return;
    if (s.task) s.task.cancel();
    s.canvas.width = 0;
    s.canvas.height = 0;
    s.canvas.remove();
    s.canvas = null;
    s.task = null;
  };
  const bySlot = new Map(slots.map((s) => [s.slot, s]));
  const watch = new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        const s = bySlot.get(e.target);
        if (!s) continue;
        if (e.isIntersecting) draw(s);
        else release(s);
      }
    },
    { root: box, rootMargin: PDF_NEAR_PX + "px 0px" },
  );
  for (const s of slots) watch.observe(s.slot);
  const check = setInterval(() => {
    if (!closed()) return;
    clearInterval(check);
    watch.disconnect();
    for (const s of slots) release(s);
    task.destroy();
  }, PDF_CHECK_MS);
}

// ---- regions and provenance

const MAP_W = 360;
const MAP_H = 180;
const MAP_GRID = 30;

function svgEl(tag, attrs) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

function regionMapSVG(groups) {
  const svg = svgEl("svg", {
    viewBox: "0 0 " + MAP_W + " " + MAP_H,
    class: "vw-map",
    role: "img",
    "aria-label": "Storage regions",
  });
  if (typeof ORV_WORLD_PATH === "string")
    svg.append(svgEl("path", { d: ORV_WORLD_PATH, class: "land" }));
  for (let x = MAP_GRID; x < MAP_W; x += MAP_GRID)
    svg.append(svgEl("line", { x1: x, y1: 0, x2: x, y2: MAP_H, class: "grid" }));
  for (let y = MAP_GRID; y < MAP_H; y += MAP_GRID)
    svg.append(svgEl("line", { x1: 0, y1: y, x2: MAP_W, y2: y, class: "grid" }));
  for (const g of groups) {
    const at = REGION_XY.get(textOf(g));
    if (!at) continue;
    const dot = svgEl("g", { class: "dot", "data-region": textOf(g) });
    for (const [r, cls] of [
      [8, "halo"],
      [4.5, "ring"],
      [2.4, "core"],
    ])
      dot.append(svgEl("circle", { cx: at[0], cy: at[1], r, class: cls }));
    svg.append(dot);
  }
  return svg;
}

async function loadFileRegions(node, into) {
  try {
    const res = await api("/api/file-regions/" + encodeURIComponent(textOf(node.id)));
    if (!res.ok) throw new Error("regions");
    const body = await readJson(res);
    const groups = Array.isArray(body.regions)
      ? body.regions.map(textOf).filter((g) => g !== "")
      : [];
    const labels = groups.map(regionLabel);
    // Without regions from the service there is nothing to say about them.
    if (labels.length === 0) {
      into.replaceChildren();
      into.hidden = true;
      if (into.previousElementSibling && into.previousElementSibling.tagName === "H5")
        into.previousElementSibling.hidden = true;
      return;
    }
    into.replaceChildren(
      regionMapSVG(groups),
      el("div", {
        class: "vw-map-note",
        text:
          "Scattered across " +
          labels.join(" · ") +
          ". Encrypted fragments only — no storage location holds a readable file.",
      }),
    );
  } catch (_e) {
    into.replaceChildren("Region info unavailable");
  }
}

const SOURCE_TEXTS = new Map([
  [
    "owner-fallback",
    ["owner of record — grant not yet anchored", "owner (grant not yet anchored)"],
  ],
  ["amoy-contract", ["owner of record — verified on-chain (per-file grant)", "per-file grant"]],
  [
    "amoy-batch",
    ["owner of record — verified on-chain (Merkle batch proof)", "Merkle batch proof"],
  ],
]);
const LEVEL_TEXTS = new Map([
  ["co-owner", "view, download, edit & share (co-owner)"],
  ["view", "view only"],
]);
const CONTRACT_RE = /^0x[0-9a-fA-F]{40}$/;

function explorerAddress(contract) {
  const base = safeHttpsUrl(EXPLORER);
  if (!base) return null;
  try {
    return new URL("/address/" + contract, base).href;
  } catch (_e) {
    return null;
  }
}

async function loadProvenance(node, into) {
  const own = isOwn(node);
  const row = (k, v) =>
    el("div", { class: "kv" }, el("span", { class: "k", text: k }), el("span", { class: "v" }, v));
  try {
    const res = await api("/api/verify/" + encodeURIComponent(textOf(node.id)));
    if (!res.ok) throw new Error("verify");
    const b = await readJson(res);
    const allowed = b.allowed === true;
    const source = textOf(b.source);
    const said = SOURCE_TEXTS.get(source);
    const how = said ? said[own ? 0 : 1] : source;
    const access = !allowed
      ? "none"
      : own
        ? "owner — view, download & share"
        : LEVEL_TEXTS.get(textOf(b.level)) || "view & download";
    const rows = [
      row("Access", access),
      row("Verified", !allowed ? "no active grant" : own ? how : "on-chain · " + how),
      row("Network", NETWORK_NAME),
    ];
    const contract = textOf(b.contract);
    if (contract !== "") {
      const href = CONTRACT_RE.test(contract) ? explorerAddress(contract) : null;
      const short = contract.slice(0, 10) + "…" + contract.slice(-6);
      rows.push(
        row(
          "Contract",
          href
            ? el("a", { href, target: "_blank", rel: "noopener noreferrer", text: short })
            : short,
        ),
      );
    }
    into.replaceChildren(...rows);
  } catch (_e) {
    into.replaceChildren(row("Verified", "check failed — retry"));
  }
}

// ---- versions

const VERSION_TIME = new Intl.DateTimeFormat(undefined, {
  dateStyle: "medium",
  timeStyle: "short",
});
const versionTime = (value) => {
  const d = toDate(value);
  return d ? VERSION_TIME.format(d) : "";
};

// The fields of a restored node that the viewer and the rows show; nothing else is copied.
const MERGED_FIELDS = [
  "name",
  "size",
  "content_type",
  "sha256",
  "created_at",
  "modified_at",
  "frags",
  "version",
];
function mergeNode(into, from) {
  if (!from || typeof from !== "object") return;
  for (const key of MERGED_FIELDS)
    if (Object.prototype.hasOwnProperty.call(from, key)) into[key] = from[key];
}

async function loadVersions(v) {
  const node = v.node;
  let body;
  try {
    const res = await api("/api/files/" + encodeURIComponent(textOf(node.id)) + "/versions");
    if (!res.ok || v.closed()) return;
    body = await readJson(res);
  } catch (_e) {
    return;
  }
  const out = [];
  const editing = body.editing && typeof body.editing === "object" ? body.editing : null;
  if (editing && editing.mine !== true && textOf(editing.by) !== "") {
    let t = "Checked out by " + textOf(editing.by);
    if (textOf(editing.device) !== "") t += " on " + textOf(editing.device);
    const since = versionTime(editing.since);
    if (since !== "") t += " since " + since;
    out.push(el("div", { class: "vw-editing", text: t + "." }));
  }
  const versions = Array.isArray(body.versions)
    ? body.versions.filter((x) => x && typeof x === "object")
    : [];
  if (versions.length > 1) {
    const list = el("ol", { class: "vw-versions" });
    for (const ver of versions) {
      const n = textOf(ver.version);
      const head = el(
        "div",
        { class: "vh" },
        "Version " + n,
        ver.current === true ? el("span", { class: "tag", text: "current" }) : null,
      );
      let meta = [textOf(ver.by), versionTime(ver.at)].filter((x) => x !== "").join(" · ");
      if (
        ver.restored_from !== undefined &&
        ver.restored_from !== null &&
        textOf(ver.restored_from) !== ""
      )
        meta += " · restored from version " + textOf(ver.restored_from);
      const item = el(
        "li",
        { dataset: { version: n } },
        head,
        el("div", { class: "vm", text: meta }),
      );
      if (body.can_restore === true && ver.current !== true) {
        const btn = el("button", { type: "button", class: "btn small", text: "Restore" });
        btn.addEventListener("click", () => restoreVersion(v, n, btn));
        item.append(btn);
      }
      list.append(item);
    }
    out.push(el("h4", { text: "Versions" }), list);
  }
  v.versions.replaceChildren(...out);
}

async function restoreVersion(v, n, btn) {
  if (
    !(await askConfirm(
      "Make version " +
        n +
        " the current version? Nothing is lost: the current version stays in the history.",
      { ok: "Restore" },
    ))
  )
    return;
  btn.disabled = true;
  try {
    const res = await api(
      "/api/files/" +
        encodeURIComponent(textOf(v.node.id)) +
        "/versions/" +
        encodeURIComponent(n) +
        "/restore",
      { method: "POST" },
    );
    const body = await readJson(res);
    if (!res.ok) {
      await tell(errText(body, "Couldn't restore it"));
      btn.disabled = false;
      return;
    }
    const made = textOf(body.version !== undefined ? body.version : body.node && body.node.version);
    mergeNode(v.node, body.node);
    v.flash("Version " + n + " restored as version " + made);
    loadVersions(v);
    refreshView();
  } catch (e) {
    await tell(textOf(e && e.message) || "Couldn't restore it");
    btn.disabled = false;
  }
}

// ---- the viewer

let VIEWER = null; // the open viewer: {node, closed(), close()}
BUSY.push(() => VIEWER !== null);
// The item menus ask whether a node is on view, and tell the viewer of a rename.
HOOKS.viewerNode = () => (VIEWER && !VIEWER.closed() ? VIEWER.node : null);
HOOKS.viewerRenamed = (id, name) => {
  if (!VIEWER || VIEWER.node.id !== id) return;
  VIEWER.node = { ...VIEWER.node, name };
  const label = document.querySelector("#viewer .vw-name");
  if (label) label.textContent = textOf(name);
};

const INFO_NARROW_PX = 860;

function sharedWithText(node) {
  const names = (Array.isArray(node.shared_with) ? node.shared_with : [])
    .map((p) => textOf(p && (p.name || p.email)))
    .filter((x) => x !== "");
  const pending = Array.isArray(node.invited) ? node.invited.length : 0;
  if (names.length === 0 && pending === 0) return "Only you";
  const shown = names.slice(0, 3);
  const rest = names.length - shown.length + pending;
  return (
    (shown.length ? shown.join(", ") : "") +
    (rest > 0 ? (shown.length ? " " : "") + "+" + rest + " more" : "")
  );
}

function infoPanel(v) {
  const node = v.node;
  const kv = (k, val) =>
    el(
      "div",
      { class: "kv" },
      el("span", { class: "k", text: k }),
      el("span", { class: "v", text: val }),
    );
  const own = isOwn(node);
  const owner = own ? (ME && textOf(ME.name)) || "You" : textOf(node.owner_name) || "—";
  const file = el(
    "section",
    {},
    el("h4", { text: "File" }),
    kv("Type", typeLabel(node.content_type) || textOf(node.content_type) || "—"),
    kv("Size", fmtSize(node.size) || "—"),
    kv("Owner", owner),
    kv("Added", fmtDate(node.created_at)),
    kv("Your access", accessLabel(node)),
    own ? kv("Shared with", sharedWithText(node)) : null,
  );
  const regions = el("div", { class: "vw-regions", text: "Locating regions…" });
  const proof = el("div", { class: "vw-proof", text: "Verifying on-chain…" });
  const tech = el(
    "details",
    { class: "vw-tech" },
    el("summary", { text: "Technical details" }),
    kv("Storage", fmtCount(Number(node.frags) || 0, "encrypted fragment")),
    kv("Cipher", "AES-256-GCM per fragment"),
    el("h5", { text: "Storage regions" }),
    regions,
    el("h5", { text: "Provenance" }),
    proof,
  );
  let loaded = false;
  const loadTech = () => {
    if (loaded || !tech.open) return;
    loaded = true;
    loadFileRegions(node, regions);
    loadProvenance(node, proof);
  };
  tech.addEventListener("toggle", () => {
    store.set("orv-viewer-tech", tech.open ? "1" : "0");
    loadTech();
  });
  tech.open = store.get("orv-viewer-tech") === "1";
  const panel = el("aside", { class: "vw-info" }, file, v.versions, tech);
  queueMicrotask(loadTech);
  return panel;
}

function viewerActions(v) {
  const node = v.node;
  const own = isOwn(node);
  const access = accessOf(node);
  const act = (face, label, title, handler, cls) =>
    el(
      "button",
      {
        type: "button",
        class: "btn vw-act" + (cls ? " " + cls : ""),
        title: title || label,
        "aria-label": title || label,
        onclick: handler,
      },
      el("span", { class: "ic", "aria-hidden": "true" }, buttonFace(face)),
      el("span", { class: "lb", text: label }),
    );
  const out = [];
  if (canOpenInApp(node))
    out.push(act("open", "Open", "Open in its app", () => HOOKS.openInApp([node]), "primary"));
  if (access !== "view") {
    out.push(
      BRIDGE
        ? act("download", "Download a copy", "Save a copy to Downloads", () =>
            HOOKS.download([node]),
          )
        : act("download", "Download", "Download", () => HOOKS.download([node])),
    );
  }
  if (own || access === "co-owner")
    out.push(act("share", "Share", "Share", () => HOOKS.share(node)));
  if (own) {
    out.push(
      act("rename", "Rename", "Rename", () => HOOKS.rename(node)),
      act(
        "trash",
        "Delete",
        "Move to Trash",
        () => {
          v.close();
          HOOKS.trashItems([node]);
        },
        "danger",
      ),
      act("more", "More", "More actions", (e) =>
        HOOKS.itemMenu(node, e.currentTarget, { inViewer: true, onDestroy: () => v.close() }),
      ),
    );
  }
  return out;
}

// The body's text for a file shown without content, or a size or load failure.
function noteBody(lines) {
  return el("div", { class: "vw-note" }, ...lines.map((t) => el("p", { text: t })));
}

function failInBody(v, message) {
  v.body.replaceChildren(noteBody([withoutDownloadTail(message), openHint(v.node)]));
}

// A media or image element that never offers a saved copy, and says so when it fails.
function guardedMedia(node, v, loader, loadEvent) {
  node.addEventListener("contextmenu", (e) => e.preventDefault());
  node.addEventListener(loadEvent, () => loader.done(), { once: true });
  node.addEventListener(
    "error",
    () => {
      loader.done();
      if (!v.closed()) failInBody(v, "Couldn't load the preview — download it instead.");
    },
    { once: true },
  );
  return node;
}

async function showContent(v, kind) {
  const node = v.node;
  const url = "/api/preview/" + encodeURIComponent(textOf(node.id));
  const loader = viewerLoader(v.stage);
  if (kind === "img") {
    v.body.append(
      guardedMedia(
        el("img", { src: url, alt: textOf(node.name), draggable: "false" }),
        v,
        loader,
        "load",
      ),
    );
    return;
  }
  if (kind === "video" || kind === "audio") {
    v.body.append(
      guardedMedia(
        el(kind, {
          src: url,
          controls: true,
          autoplay: true,
          controlslist: "nodownload noplaybackrate",
          disablepictureinpicture: kind === "video",
        }),
        v,
        loader,
        "loadeddata",
      ),
    );
    return;
  }
  try {
    const bytes = await fetchPreview(node, loader, v.closed);
    if (bytes === null || v.closed()) return;
    loader.indeterminate();
    if (kind === "pdf") {
      loader.stage("Rendering pages…");
      await renderPdf(v.body, bytes, v.closed);
    } else {
      loader.stage("Opening…");
      v.body.append(textPane(node, bytes));
    }
    loader.done();
  } catch (e) {
    loader.done();
    if (!v.closed()) failInBody(v, textOf(e && e.message) || "Preview failed");
  }
}

async function openPreview(node) {
  if (!node || node.type === "folder") return;
  const kind = previewKind(node.content_type);
  if (kind === "none" && canQuickLook(node)) {
    quickLookFile(node);
    return;
  }
  showViewer(node, kind);
}

// opts.info shows the details panel whatever the stored choice ("File info").
async function showViewer(node, kind, opts) {
  if (VIEWER) VIEWER.close();
  const body = el("div", { class: "vw-body" });
  const stage = el("div", { class: "vw-main" }, body);
  const toast = el("div", { class: "vw-flash", role: "status", hidden: true });
  const v = {
    node,
    body,
    stage,
    isClosed: false,
    versions: el("div", { class: "vw-vers" }),
    closed: () => v.isClosed,
    flash(text) {
      toast.textContent = text;
      toast.hidden = false;
    },
    close() {
      layer.close();
    },
  };
  const infoBtn = el("button", {
    type: "button",
    class: "btn vw-info-btn",
    text: "File info",
    title: "File info",
  });
  const bar = el(
    "div",
    { class: "vw-bar" },
    el("span", { class: "vw-name", text: textOf(node.name) }),
    el("span", {
      class: "vw-badge",
      title: "Shown inside Orvanta. Every view is checked and logged.",
      text: "secure view",
    }),
    el("span", { class: "vw-acts" }, ...viewerActions(v)),
    infoBtn,
    el("button", {
      type: "button",
      class: "linkish vw-close",
      title: "Close",
      "aria-label": "Close",
      text: "✕",
      onclick: () => v.close(),
    }),
  );
  const box = el(
    "div",
    { class: "viewer", id: "viewer" },
    bar,
    toast,
    el("div", { class: "vw-split" }, stage),
  );
  box.addEventListener("contextmenu", (e) => e.preventDefault());
  box.addEventListener("dragstart", (e) => e.preventDefault());
  const layer = openLayer(box, {
    label: textOf(node.name),
    onClose() {
      v.isClosed = true;
      if (VIEWER === v) VIEWER = null;
    },
  });
  VIEWER = v;

  let sizeError = false;
  if (kind !== "none") {
    const limit = await reassemblyLimit();
    if (v.closed()) return;
    sizeError = limit !== null && Number(node.size) > limit;
  }
  const split = box.querySelector(".vw-split");
  const panel = infoPanel(v);
  const infoShown =
    (opts && opts.info) || kind === "none" || sizeError || store.get("orv-viewer-info") !== "0";
  panel.hidden = !infoShown;
  split.append(panel);
  infoBtn.addEventListener("click", () => {
    panel.hidden = !panel.hidden;
    store.set("orv-viewer-info", panel.hidden ? "0" : "1");
  });
  loadVersions(v);

  if (sizeError) {
    body.append(noteBody(["Too large to preview here.", openHint(node)]));
  } else if (kind === "none") {
    body.append(
      canOpenInApp(node)
        ? noteBody([
            "No preview here for this file type.",
            "Click Open to view it in its app, or see the details alongside.",
          ])
        : noteBody([
            "No in-browser preview for this file type.",
            "Download it, or see the details alongside.",
          ]),
    );
  } else {
    showContent(v, kind);
  }
}

HOOKS.openViewer = openPreview;
// "File info" shows the details, even of a kind that would go to the preview window.
HOOKS.fileInfo = (node) => {
  if (node && node.type !== "folder")
    showViewer(node, previewKind(node.content_type), { info: true });
};
