/* Bridge section: the shared helpers. Constants of the whole bridge, the page's fetch, JSON
   replies and their error texts, the log and the status read that rides out host hiccups. */

// Must equal the host's lists (kQuickLookExtensions, kUiKeys); a unit test compares them.
const QUICK_LOOK = Object.freeze([
  "doc",
  "docx",
  "docm",
  "dotx",
  "rtf",
  "rtfd",
  "odt",
  "pages",
  "xls",
  "xlsx",
  "xlsm",
  "xltx",
  "ods",
  "numbers",
  "ppt",
  "pptx",
  "pptm",
  "ppsx",
  "potx",
  "odp",
  "key",
]);
const UI_KEYS = Object.freeze([
  "orv-theme",
  "orv-layout",
  "orv-side",
  "orv-viewer-info",
  "orv-viewer-tech",
  "orv-transfers",
  "orv-namecol",
]);

const SHELL = "orvanta-gtk";
const LOG_LIMIT = 400;
const POLL_PAUSE_MS = 300;
const POLL_TRIES = 51;

// The page's fetch as the shim left it, so storage URLs stay rerouted.
const pageFetch = window.fetch;
const call = (path, init) => pageFetch.call(window, path, init);
// The app's web view cannot hand a Blob-backed body to its scheme handler (reading such a body
// crashes the engine), so on the app's scheme a body is read into an ArrayBuffer first; served
// over HTTP the Blob itself is the body, and the page never copies the bytes.
const blobBodies = location.protocol === "http:" || location.protocol === "https:";
const bodyOf = (blob) => (blobBodies ? blob : blob.arrayBuffer());
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const cancelled = () => new Error("cancelled");
const messageOf = (e) => (e && typeof e.message === "string" ? e.message : String(e));
const asError = (e) => (e instanceof Error ? e : new Error(messageOf(e)));
const isCount = (v) => typeof v === "number" && Number.isFinite(v) && v >= 0;

const sendJson = (path, method, body) =>
  call(path, {
    method,
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });

// The reply's JSON object, or {} for anything else (no body, not JSON, a bare value).
const jsonOf = async (res) => {
  try {
    const value = await res.json();
    return value !== null && typeof value === "object" ? value : {};
  } catch (_e) {
    return {};
  }
};
const errorOf = (body, fallback) =>
  typeof body.error === "string" && body.error !== "" ? body.error : fallback;
const failWith = async (res, fallback) => new Error(errorOf(await jsonOf(res), fallback));

function log(msg) {
  try {
    sendJson("/__log", "POST", { msg: String(msg).slice(0, LOG_LIMIT) }).catch(() => {});
  } catch (_e) {
    /* logging never fails the caller */
  }
}

// A status read that rides out a hiccup of the host: 5xx and thrown reads are retried.
async function poll(path) {
  const slash = path.indexOf("/", 1);
  const route = slash < 0 ? path : path.slice(0, slash);
  let last = null;
  let reason = "";
  for (let i = 0; i < POLL_TRIES; i++) {
    if (i > 0) await sleep(POLL_PAUSE_MS);
    try {
      const res = await call(path);
      if (res.status < 500) return res;
      last = res;
      reason = "status " + res.status;
    } catch (e) {
      reason = (e && e.message) || "fetch failed";
    }
    if (i === 0) log("status check " + route + " failed (" + reason + "); retrying");
  }
  if (last) return last;
  throw new Error("the app stopped answering (" + reason + ")");
}

const reporter = (onpct) => (pct) => {
  if (typeof onpct === "function") onpct(pct);
};
const textOr = (v) => (v === undefined || v === null ? "" : v);
