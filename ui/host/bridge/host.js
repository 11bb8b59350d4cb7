/* Bridge section: the host's own data. The settings file, the listing cache, files open in
   other apps, the update status and the mirror of display preferences to the settings file. */

// ---- settings file and listing cache

async function lastEmail() {
  try {
    const res = await call("/__prefs");
    if (!res.ok) return "";
    const body = await jsonOf(res);
    return typeof body.email === "string" ? body.email : "";
  } catch (_e) {
    return "";
  }
}

async function rememberEmail(email) {
  try {
    const res = await sendJson("/__prefs", "POST", { email: String(textOr(email)).trim() });
    return res.ok;
  } catch (_e) {
    return false;
  }
}

async function cached(url) {
  try {
    const res = await call("/__cache?u=" + encodeURIComponent(url));
    if (!res.ok) return null;
    return await res.json();
  } catch (_e) {
    return null;
  }
}

// ---- files open in other apps

let device = null;
const openPath = (id) => "/__open/" + encodeURIComponent(id);

async function openFiles() {
  try {
    const res = await call("/__open");
    if (!res.ok) return [];
    const body = await jsonOf(res);
    if (typeof body.device === "string" && body.device !== "") device = body.device;
    return Array.isArray(body.files) ? body.files : [];
  } catch (_e) {
    return [];
  }
}

async function deviceName() {
  if (device === null) await openFiles();
  return device === null ? "Computer" : device;
}

async function checkIn(id) {
  const res = await call(openPath(id) + "/checkin", { method: "POST" });
  const body = await jsonOf(res);
  if (!res.ok) throw new Error(errorOf(body, "couldn't check it in"));
  return body;
}

async function showOpen(id) {
  const res = await call(openPath(id) + "/show", { method: "POST" });
  if (!res.ok) throw await failWith(res, "couldn't open it again");
}

async function closeOpen(id, discard) {
  const res = await call(openPath(id) + (discard ? "?discard=1" : ""), { method: "DELETE" });
  if (res.status === 409) return { changed: true };
  if (!res.ok) throw await failWith(res, "couldn't close it");
  return { closed: true };
}

async function closeAllOpen(discard) {
  const res = await sendJson("/__open/close-all", "POST", { discard: discard === true });
  return jsonOf(res);
}

// ---- in-app updates

async function updateStatus() {
  try {
    const res = await call("/__update");
    return res.ok ? await jsonOf(res) : {};
  } catch (_e) {
    return {};
  }
}

// ---- preference mirror: the web view forgets local storage at quit

function saveUi(key, value) {
  try {
    sendJson("/__prefs", "POST", { ui: { [key]: value } }).catch(() => {});
  } catch (_e) {
    /* preferences just do not persist */
  }
}

try {
  const proto = Storage.prototype;
  const setItem = proto.setItem;
  const getItem = proto.getItem;
  const removeItem = proto.removeItem;
  const mirrored = new Set(UI_KEYS);
  const watched = (store, key) => {
    try {
      return typeof key === "string" && mirrored.has(key) && store === window.localStorage;
    } catch (_e) {
      return false;
    }
  };
  proto.setItem = function (key, value) {
    const watch = watched(this, key);
    const before = watch ? getItem.call(this, key) : null;
    const out = setItem.call(this, key, value);
    if (watch) {
      const now = getItem.call(this, key);
      if (now !== before) saveUi(key, now);
    }
    return out;
  };
  proto.removeItem = function (key) {
    const watch = watched(this, key);
    const out = removeItem.call(this, key);
    if (watch) saveUi(key, null);
    return out;
  };
} catch (_e) {
  /* no storage to wrap */
}
