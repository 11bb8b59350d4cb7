/* Main page section: requests to the service. `api` is the one wrapper with side effects (the
   view-cache generation, the Trash check, the sign-out on an expired session); `_fetch` is the
   same request without them. */

// The view cache's generation: a copy stored before a change the person made is never shown
// first. Raised by `api` and by changes made outside it (host uploads, check-ins, saves).
let VC_EPOCH = 0;

function bumpEpoch() {
  VC_EPOCH += 1;
}

// Paths whose 401 is an answer for the page, not an expired session: a wrong password, a
// refused sign-up, the boot's own question.
const AUTH_PATHS = /^\/api\/(login|signup|me)(?:[?#/]|$)/;
const TRASH_CHANGES = /\/api\/(delete|restore|erase|empty-trash)\b/;

function _fetch(path, options) {
  return fetch(path, Object.assign({ credentials: "same-origin" }, options || {}));
}

async function api(path, options) {
  const method = String((options && options.method) || "GET").toUpperCase();
  let res;
  try {
    res = await _fetch(path, options);
  } catch (e) {
    // The change may have reached the service: no copy from before it may paint first.
    if (method !== "GET") bumpEpoch();
    throw e;
  }
  if (method !== "GET" && ((res.status >= 200 && res.status < 300) || res.status >= 500)) {
    bumpEpoch();
  }
  if (res.ok && method !== "GET" && TRASH_CHANGES.test(path))
    setTimeout(() => HOOKS.checkTrash(), 0);
  if (res.status === 401 && ME && !AUTH_PATHS.test(path)) location.href = "/";
  return res;
}

// A reply body as the browser streams it: its chunks, with onChunk(bytes so far) after each;
// null when isStopped() turns true first (the rest is cancelled).
async function readChunks(res, onChunk, isStopped = () => false) {
  const reader = res.body.getReader();
  const parts = [];
  let got = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return parts;
    if (isStopped()) {
      reader.cancel().catch(() => {});
      return null;
    }
    parts.push(value);
    got += value.byteLength;
    onChunk(got);
  }
}

// The service's own words for a failure: `error`, else `detail`, else the fallback.
function errText(body, fallback) {
  for (const key of ["error", "detail"]) {
    if (body && typeof body[key] === "string" && body[key] !== "") return body[key];
  }
  return fallback;
}

// A form body, as the service expects unless a route says JSON.
function formBody(fields) {
  const body = new URLSearchParams();
  for (const [key, value] of Object.entries(fields))
    body.append(key, value === undefined || value === null ? "" : String(value));
  return body;
}

const postForm = (path, fields) => api(path, { method: "POST", body: formBody(fields) });
