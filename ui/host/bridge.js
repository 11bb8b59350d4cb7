/* Data-path bridge: window.__ORVANTA_DESKTOP__, the pages' one channel to the host. File bytes
   move through it in chunks (the web view sends no file body to a custom scheme), downloads
   are polled, seven display preferences are mirrored to the settings file, and the boxes that
   the web view lacks (confirm, prompt, alert), the update bar and the About box are drawn in
   the page. Every promise handed out settles, whatever the host answers. */
(() => {
  "use strict";

  // Must equal the host's lists (kQuickLookExtensions, kUiKeys); a unit test compares them.
  const QUICK_LOOK = Object.freeze(["doc", "docx", "docm", "dotx", "rtf", "rtfd", "odt", "pages", "xls", "xlsx", "xlsm", "xltx", "ods", "numbers", "ppt", "pptx", "pptm", "ppsx", "potx", "odp", "key"]);
  const UI_KEYS = Object.freeze(["orv-theme", "orv-layout", "orv-side", "orv-viewer-info", "orv-viewer-tech", "orv-transfers", "orv-namecol"]);

  const SHELL = "orvanta-gtk";
  const LOG_LIMIT = 400;
  const POLL_PAUSE_MS = 300;
  const POLL_TRIES = 51;
  const DISK_POLL_MS = 200;
  const DOWNLOAD_POLL_MS = 250;
  const PLAN_BATCH = 50;
  const PLAN_DELAY_MS = 30;
  const INGEST_CHUNK = 8 * 1024 * 1024;
  const UPDATE_WATCH_MS = 600000;
  const ABOUT_CHECK_MS = 1000;
  const ABOUT_CHECK_TRIES = 60;
  const BOX_LAYER = "2147483000";
  const BAR_LAYER = "2147482000";

  // The page's fetch as the shim left it, so storage URLs stay rerouted.
  const pageFetch = window.fetch;
  const call = (path, init) => pageFetch.call(window, path, init);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const cancelled = () => new Error("cancelled");
  const messageOf = (e) => (e && typeof e.message === "string" ? e.message : String(e));
  const asError = (e) => (e instanceof Error ? e : new Error(messageOf(e)));
  const isCount = (v) => typeof v === "number" && Number.isFinite(v) && v >= 0;

  const sendJson = (path, method, body) => call(path, {
    method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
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
    } catch (_e) { /* logging never fails the caller */ }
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

  const reporter = (onpct) => (pct) => { if (typeof onpct === "function") onpct(pct); };

  // ---- plain upload (the host streams the bytes to a presigned storage URL)

  async function upload(url, file, onpct, holder) {
    const job = { id: null, enc: "", aborted: false, finishing: false, dropped: false };
    const forget = () => {
      if (job.id === null || job.finishing || job.dropped) return;
      job.dropped = true;
      call("/__upload/" + job.enc, { method: "DELETE" }).catch(() => {});
    };
    if (holder && typeof holder === "object") {
      holder.xhr = { abort() { job.aborted = true; forget(); } };
    }
    const report = reporter(onpct);
    try {
      const size = file.size;
      const start = await sendJson("/__upload", "POST",
                                   { url, size, content_type: file.type || "" });
      const started = await jsonOf(start);
      if (!start.ok) throw new Error(errorOf(started, "storage PUT " + start.status));
      if (typeof started.id !== "string" || started.id === "") {
        throw new Error("storage PUT " + start.status + ": no upload id");
      }
      job.id = started.id;
      job.enc = encodeURIComponent(job.id);
      if (job.aborted) throw cancelled();

      if (typeof file.orvDropId === "string" && file.orvDropId !== "") {
        await uploadFromDisk(job, file, size, report);
      } else {
        const step = started.chunk_size;
        if (!(Number.isInteger(step) && step > 0)) {
          throw new Error("storage PUT " + start.status + ": no chunk size");
        }
        for (let offset = 0; offset < size; offset += step) {
          if (job.aborted) throw cancelled();
          const bytes = await file.slice(offset, offset + step).arrayBuffer();
          if (job.aborted) throw cancelled();
          const put = await call("/__upload/" + job.enc + "?offset=" + offset,
                                 { method: "PUT", body: bytes });
          if (!put.ok) throw await failWith(put, "storage PUT " + put.status);
          report(Math.min(100, (offset + bytes.byteLength) / size * 100));
        }
      }

      if (job.aborted) throw cancelled();
      job.finishing = true;  // the host drops the session either way from here
      const fin = await call("/__upload/" + job.enc + "/finish", { method: "POST" });
      const done = await jsonOf(fin);
      if (!fin.ok) {
        const status = Number.isInteger(done.status) ? done.status : fin.status;
        throw new Error(errorOf(done, "storage PUT " + status));
      }
      report(100);
      return typeof done.sha256 === "string" ? done.sha256 : null;
    } catch (e) {
      forget();
      if (job.aborted) throw cancelled();
      throw asError(e);
    }
  }

  // A Finder drop: the host reads the file itself; the page follows its progress.
  async function uploadFromDisk(job, file, size, report) {
    const go = await sendJson("/__upload/" + job.enc + "/from-disk", "POST",
                              { source: file.orvDropId });
    if (!go.ok) throw await failWith(go, "upload " + go.status);
    for (;;) {
      await sleep(DISK_POLL_MS);
      if (job.aborted) throw cancelled();
      const res = await poll("/__upload/" + job.enc);
      const st = await jsonOf(res);
      const failed = !res.ok || (st.error !== undefined && st.error !== null && st.error !== "");
      if (failed || !isCount(st.sent)) {
        log("upload " + job.id.slice(0, 8) + ": " + errorOf(st, "status " + res.status));
        throw new Error(errorOf(st, "upload status " + res.status));
      }
      if (size > 0) report(Math.min(100, st.sent / size * 100));
      if (st.sent >= size) return;
    }
  }

  // ---- encrypt-on-device uploads: plans are asked for in batches

  const planQueue = [];
  let planTimer = null;
  let planSending = false;

  function requestPlan(entry) {
    return new Promise((resolve) => {
      planQueue.push({ entry, resolve });
      if (planQueue.length >= PLAN_BATCH) {
        if (planTimer !== null) clearTimeout(planTimer);
        planTimer = null;
        flushPlans();
      } else if (planTimer === null) {
        planTimer = setTimeout(() => { planTimer = null; flushPlans(); }, PLAN_DELAY_MS);
      }
    });
  }

  async function flushPlans() {
    if (planSending) return;  // the running flush takes whatever is queued next
    planSending = true;
    try {
      while (planQueue.length > 0) {
        const batch = planQueue.splice(0, PLAN_BATCH);
        const groups = new Map();
        for (const item of batch) {
          const key = JSON.stringify(item.entry.regions);
          if (!groups.has(key)) groups.set(key, []);
          groups.get(key).push(item);
        }
        for (const items of groups.values()) await sendPlans(items);
      }
    } finally {
      planSending = false;
      if (planQueue.length > 0 && planTimer === null) flushPlans();
    }
  }

  async function sendPlans(items) {
    try {
      const res = await sendJson("/__ingest", "POST", {
        files: items.map(({ entry }) => ({
          size: entry.file.size, content_type: entry.file.type || "",
          parent: entry.parent, node_id: entry.node_id,
        })),
        regions: items[0].entry.regions,
      });
      const body = await jsonOf(res);
      if (!res.ok) {
        const error = errorOf(body, "upload plan " + res.status);
        for (const item of items) {
          item.resolve({ error, status: res.status, fallback: body.fallback === true });
        }
        return;
      }
      const jobs = Array.isArray(body.jobs) ? body.jobs : [];
      items.forEach((item, i) => {
        const job = jobs[i];
        item.resolve(job !== null && typeof job === "object" ? job
                                                               : { error: "no upload plan", fallback: true });
      });
    } catch (e) {
      for (const item of items) item.resolve({ error: messageOf(e), fallback: true });
    }
  }

  const textOr = (v) => (v === undefined || v === null ? "" : v);

  async function ingest(file, meta, onpct, holder, onSecuring) {
    const m = meta !== null && typeof meta === "object" ? meta : {};
    const job = { id: null, enc: "", aborted: false, finishing: false, dropped: false };
    const forget = () => {
      if (job.id === null || job.finishing || job.dropped) return;
      job.dropped = true;
      call("/__ingest/" + job.enc, { method: "DELETE" }).catch(() => {});
    };
    if (holder && typeof holder === "object") {
      holder.xhr = { abort() { job.aborted = true; forget(); } };
    }
    const version = m.version !== null && typeof m.version === "object" ? m.version : {};
    const plan = await requestPlan({
      file, regions: textOr(m.regions), parent: textOr(m.parent), node_id: textOr(version.node_id),
    });
    if (typeof plan.id !== "string" || plan.id === "") {
      // The page takes the staging path on `fallback`; an entry without a reason gets one.
      return typeof plan.error === "string" ? plan : { error: "no upload plan", fallback: true };
    }
    job.id = plan.id;
    job.enc = encodeURIComponent(job.id);
    const report = reporter(onpct);
    try {
      if (job.aborted) throw cancelled();
      const size = file.size;
      if (typeof file.orvDropId === "string" && file.orvDropId !== "") {
        const go = await sendJson("/__ingest/" + job.enc + "/from-disk", "POST",
                                  { source: file.orvDropId });
        if (!go.ok) {
          const body = await jsonOf(go);
          forget();
          return { error: errorOf(body, "upload " + go.status), status: go.status };
        }
        for (;;) {
          await sleep(DISK_POLL_MS);
          if (job.aborted) throw cancelled();
          const res = await poll("/__ingest/" + job.enc);
          const st = await jsonOf(res);
          const failed = !res.ok || (st.error !== undefined && st.error !== null && st.error !== "");
          if (failed || !isCount(st.sent)) {
            log("ingest " + job.id.slice(0, 8) + ": " + errorOf(st, "status " + res.status));
            forget();
            return { error: errorOf(st, "upload status " + res.status), status: 502 };
          }
          const moved = isCount(st.uploaded) ? st.uploaded : isCount(st.stored) ? st.stored : 0;
          if (size > 0) report(Math.min(99, moved / size * 100));
          if (st.sent >= size) break;
        }
      } else {
        for (let offset = 0; offset < size; offset += INGEST_CHUNK) {
          if (job.aborted) throw cancelled();
          const bytes = await file.slice(offset, offset + INGEST_CHUNK).arrayBuffer();
          if (job.aborted) throw cancelled();
          const put = await call("/__ingest/" + job.enc + "?offset=" + offset,
                                 { method: "PUT", body: bytes });
          if (!put.ok) {
            return { error: errorOf(await jsonOf(put), "upload " + put.status), status: 502 };
          }
          report(Math.min(99, (offset + bytes.byteLength) / size * 100));
        }
      }

      if (job.aborted) throw cancelled();
      if (typeof onSecuring === "function") onSecuring();
      job.finishing = true;  // the host drops the job either way from here
      const fin = await sendJson("/__ingest/" + job.enc + "/finish", "POST", {
        name: m.name, parent: textOr(m.parent), path: textOr(m.path),
        version: m.version === undefined ? null : m.version,
      });
      const done = await jsonOf(fin);
      if (!fin.ok) {
        return { error: errorOf(done, "secure " + fin.status),
                 status: Number.isInteger(done.status) ? done.status : fin.status };
      }
      report(100);
      return done;
    } catch (e) {
      if (!job.aborted) log("ingest " + job.id.slice(0, 8) + ": " + messageOf(e));
      forget();
      if (job.aborted) throw cancelled();
      throw asError(e);
    }
  }

  // ---- downloads: the host fetches, decrypts and saves; the page only polls

  async function download(node, name, onStatus, opts) {
    const n = node !== null && typeof node === "object" ? node : {};
    const o = opts !== null && typeof opts === "object" ? opts : {};
    const res = await sendJson("/__download", "POST", {
      node_id: n.id, name, size: n.size || 0,
      folder: o.folder === true, open: o.open === true, look: o.look === true,
      base_sha256: o.base_sha256 || n.sha256 || "",
    });
    const started = await jsonOf(res);
    if (!res.ok) throw new Error(errorOf(started, "download " + res.status));
    if (typeof started.id !== "string" || started.id === "") {
      throw new Error("download " + res.status + ": no job id");
    }
    const path = "/__download/" + encodeURIComponent(started.id);
    for (;;) {
      await sleep(DOWNLOAD_POLL_MS);
      const r = await call(path);
      if (!r.ok) throw await failWith(r, "download status " + r.status);
      const st = await jsonOf(r);
      if (typeof onStatus === "function") onStatus(st);
      if (st.state !== "running") return st;
    }
  }

  async function claimDrop(names) {
    const res = await sendJson("/__drop", "POST", { names });
    const body = await jsonOf(res);
    if (!res.ok) throw new Error(errorOf(body, "drop " + res.status));
    return Array.isArray(body.files) ? body.files : [];
  }

  function progress(pct, note) {
    try {
      const body = { pct: typeof pct === "number" && Number.isFinite(pct) ? pct : null };
      if (note && note.title) {
        body.title = String(note.title);
        body.body = note.body === undefined || note.body === null ? "" : String(note.body);
      }
      sendJson("/__progress", "POST", body).catch(() => {});
    } catch (_e) { /* the Dock bar is a nicety */ }
  }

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
    return device === null ? "Mac" : device;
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

  // ---- in-page boxes

  function themeColor(names, fallback) {
    try {
      const style = getComputedStyle(document.documentElement);
      for (const name of names) {
        const value = style.getPropertyValue(name).trim();
        if (value !== "") return value;
      }
    } catch (_e) { /* no style yet */ }
    return fallback;
  }

  function el(tag, style, text) {
    const node = document.createElement(tag);
    if (style) Object.assign(node.style, style);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function overlay() {
    return el("div", {
      position: "fixed", inset: "0", background: "rgba(0, 0, 0, 0.45)", zIndex: BOX_LAYER,
      display: "flex", alignItems: "center", justifyContent: "center",
    });
  }

  function button(text, primary, accent) {
    const b = el("button", {
      font: "inherit", padding: "7px 14px", borderRadius: "8px", cursor: "pointer",
      border: primary ? "1px solid " + accent : "1px solid " + themeColor(["--edge-strong"], "#3a4150"),
      background: primary ? accent : "transparent",
      color: primary ? "#fff" : themeColor(["--text"], "#e8ecf2"),
    }, text);
    b.type = "button";
    return b;
  }

  // kind: "confirm", "prompt" or "alert". Settles once, with the accepted or the rejected value.
  function dialog(kind, message, opts) {
    const o = opts !== null && typeof opts === "object" ? opts : {};
    const accepted = (field) => (kind === "prompt" ? field.value : kind === "confirm" ? true : undefined);
    const rejected = kind === "prompt" ? null : kind === "confirm" ? false : undefined;
    return new Promise((resolve) => {
      if (!document.body) { resolve(rejected); return; }
      const returnFocus = document.activeElement;
      const danger = kind === "confirm" && o.danger === true;
      const accent = danger ? themeColor(["--coral"], "#e5484d") : themeColor(["--accent"], "#3b82f6");
      const back = overlay();
      back.setAttribute("role", "presentation");
      const box = el("div", {
        width: "min(420px, 92vw)", boxSizing: "border-box", padding: "20px", borderRadius: "12px",
        background: themeColor(["--menu-bg", "--bg-2", "--panel"], "#17112A"),
        border: "1px solid " + themeColor(["--edge-strong"], "#3a4150"),
        color: themeColor(["--text"], "#e8ecf2"), boxShadow: "0 12px 40px rgba(0, 0, 0, 0.4)",
      });
      box.setAttribute("role", "alertdialog");
      box.setAttribute("aria-modal", "true");
      const text = el("div", { whiteSpace: "pre-wrap", overflowWrap: "anywhere", lineHeight: "1.45" },
                      String(textOr(message)));
      box.append(text);
      let field = null;
      if (kind === "prompt") {
        field = el("input", {
          display: "block", width: "100%", boxSizing: "border-box", marginTop: "12px",
          padding: "7px 10px", borderRadius: "8px", font: "inherit",
          background: themeColor(["--bg"], "#11141a"), color: themeColor(["--text"], "#e8ecf2"),
          border: "1px solid " + themeColor(["--edge-strong"], "#3a4150"),
        });
        field.type = "text";
        field.value = String(textOr(o.value));
        box.append(field);
      }
      const row = el("div", { display: "flex", justifyContent: "flex-end", gap: "8px", marginTop: "16px" });
      const cancel = kind === "alert" ? null : button(o.cancel ? String(o.cancel) : "Cancel", false);
      const ok = button(o.ok ? String(o.ok) : "OK", true, accent);
      if (cancel) row.append(cancel);
      row.append(ok);
      box.append(row);
      back.append(box);

      let open = true;
      const close = (value) => {
        if (!open) return;
        open = false;
        document.removeEventListener("keydown", onKey, true);
        back.remove();
        if (returnFocus && typeof returnFocus.focus === "function") {
          try { returnFocus.focus(); } catch (_e) { /* gone */ }
        }
        resolve(value);
      };
      const accept = () => close(accepted(field));
      const reject = () => close(rejected);
      function onKey(e) {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          reject();
        } else if (e.key === "Enter") {
          const inField = field !== null && document.activeElement === field;
          if (inField || document.activeElement !== cancel) {
            e.preventDefault();
            e.stopPropagation();
            accept();
          }
        }
      }
      ok.addEventListener("click", accept);
      if (cancel) cancel.addEventListener("click", reject);
      back.addEventListener("mousedown", (e) => {
        if (e.target !== back) return;
        e.preventDefault();  // else the press moves the focus that closing gives back
        reject();
      });
      document.addEventListener("keydown", onKey, true);
      document.body.append(back);
      if (field) {
        field.focus();
        field.select();
      } else if (danger && cancel) {
        cancel.focus();
      } else {
        ok.focus();
      }
    });
  }

  const confirm = (message, opts) => {
    const o = opts !== null && typeof opts === "object" ? opts : {};
    return dialog("confirm", message, { ok: o.ok, cancel: o.cancel, danger: o.danger });
  };
  const prompt = (message, value) => dialog("prompt", message, { value: textOr(value) });
  const alert = (message) => dialog("alert", message, {});

  // ---- in-app updates

  async function updateStatus() {
    try {
      const res = await call("/__update");
      return res.ok ? await jsonOf(res) : {};
    } catch (_e) {
      return {};
    }
  }

  async function restartToUpdate() {
    let res;
    try {
      res = await call("/__update/restart", { method: "POST" });
    } catch (_e) {
      return;  // the app is going down to restart
    }
    if (!res.ok) alert(errorOf(await jsonOf(res), "The update couldn't be installed yet."));
  }

  let barShown = false;
  let barDismissed = false;

  function showUpdateBar(st) {
    if (barShown || barDismissed || !document.body) return;
    barShown = true;
    const accent = themeColor(["--accent"], "#6D4AFF");
    const bar = el("div", {
      position: "fixed", right: "18px", bottom: "18px", zIndex: BAR_LAYER,
      display: "flex", alignItems: "center", gap: "10px", padding: "10px 12px", borderRadius: "10px",
      background: themeColor(["--menu-bg", "--bg-2", "--panel"], "#17112A"),
      border: "1px solid " + themeColor(["--edge-strong"], "#3a4150"),
      color: themeColor(["--text"], "#e8ecf2"), boxShadow: "0 8px 30px rgba(0, 0, 0, 0.35)",
    });
    bar.setAttribute("role", "status");
    bar.dataset.orvUpdateBar = "";
    const later = button("Later", false);
    const restart = button("Restart to update", true, accent);
    later.addEventListener("click", () => { barDismissed = true; bar.remove(); });
    restart.addEventListener("click", () => { restartToUpdate(); });
    bar.append(el("span", null, "Orvanta " + String(textOr(st.version)) + " is ready."), later, restart);
    document.body.append(bar);
  }

  async function watchUpdates() {
    const st = await updateStatus();
    if (st.state === "ready") {
      showUpdateBar(st);
      return;
    }
    if (st.state === "off" || typeof st.state !== "string" || st.state === "") return;
    setTimeout(watchUpdates, UPDATE_WATCH_MS);
  }

  let aboutOpen = false;

  async function about() {
    if (aboutOpen || !document.body) return;
    aboutOpen = true;
    const st = await updateStatus();
    if (!document.body) { aboutOpen = false; return; }
    const muted = themeColor(["--muted"], "#9A93B8");
    const returnFocus = document.activeElement;
    const back = overlay();
    back.setAttribute("role", "presentation");
    const box = el("div", {
      width: "min(360px, 92vw)", boxSizing: "border-box", padding: "24px 20px 20px",
      borderRadius: "12px", textAlign: "center", lineHeight: "1.5",
      background: themeColor(["--menu-bg", "--bg-2", "--panel"], "#17112A"),
      border: "1px solid " + themeColor(["--edge-strong"], "#3a4150"),
      color: themeColor(["--text"], "#e8ecf2"), boxShadow: "0 12px 40px rgba(0, 0, 0, 0.4)",
    });
    box.setAttribute("role", "dialog");
    box.setAttribute("aria-modal", "true");
    box.setAttribute("aria-label", "About Orvanta");
    const current = typeof st.current === "string" ? st.current : "";
    const versionText = current === "" ? ""
      : "Version " + current + (st.channel === "beta" ? " (beta)" : "");
    const line = el("div", { marginTop: "10px" });
    const action = el("div", { marginTop: "8px" });
    const licenses = el("a", { display: "inline-block", marginTop: "12px", color: "inherit" },
                        "Open-source licenses");
    licenses.href = "/licenses";
    const close = button("Close", false);
    close.style.marginTop = "16px";
    box.append(el("div", { fontSize: "20px", fontWeight: "bold" }, "Orvanta"),
               el("div", { color: muted }, versionText), line, action,
               el("div", null), licenses,
               el("div", { color: muted, fontSize: "12px", marginTop: "10px" },
                  "Copyright \u00a9 Orvanta. All rights reserved."),
               el("div", null));
    box.lastChild.append(close);
    back.append(box);

    let open = true;
    const shut = () => {
      if (!open) return;
      open = false;
      aboutOpen = false;
      document.removeEventListener("keydown", onKey, true);
      back.remove();
      if (returnFocus && typeof returnFocus.focus === "function") {
        try { returnFocus.focus(); } catch (_e) { /* gone */ }
      }
    };
    function onKey(e) {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        shut();
      }
    }

    const actionButton = (text, run) => {
      const b = button(text, true, themeColor(["--accent"], "#3b82f6"));
      b.addEventListener("click", run);
      action.replaceChildren(b);
    };
    const render = (s, checked) => {
      const version = String(textOr(s.version));
      action.replaceChildren();
      if (s.state === "ready") {
        line.textContent = "Orvanta " + version + " is ready to install.";
        actionButton("Restart to update", () => { restartToUpdate(); });
      } else if (s.state === "downloading") {
        line.textContent = "Downloading Orvanta " + version + "\u2026";
      } else if (s.state === "checking") {
        line.textContent = "Checking for updates\u2026";
      } else if (s.state === "off") {
        line.textContent = "Updates are off in this build.";
      } else {
        line.textContent = checked ? "Orvanta is up to date." : "Orvanta checks for updates by itself.";
        actionButton("Check now", checkNow);
      }
    };
    async function checkNow() {
      line.textContent = "Checking for updates\u2026";
      action.replaceChildren();
      try {
        await call("/__update/check", { method: "POST" });
      } catch (_e) { /* the check runs in the background anyway */ }
      let s = {};
      for (let i = 0; i < ABOUT_CHECK_TRIES; i++) {
        await sleep(ABOUT_CHECK_MS);
        if (!open) return;
        s = await updateStatus();
        if (!open) return;
        if (s.state !== "checking") break;
      }
      render(s, true);
    }

    render(st, false);
    close.addEventListener("click", shut);
    licenses.addEventListener("click", shut);
    back.addEventListener("mousedown", (e) => {
      if (e.target !== back) return;
      e.preventDefault();
      shut();
    });
    document.addEventListener("keydown", onKey, true);
    document.body.append(back);
    close.focus();
  }

  // ---- preference mirror: the web view forgets local storage at quit

  function saveUi(key, value) {
    try {
      sendJson("/__prefs", "POST", { ui: { [key]: value } }).catch(() => {});
    } catch (_e) { /* preferences just do not persist */ }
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
  } catch (_e) { /* no storage to wrap */ }

  Object.defineProperty(window, "__ORVANTA_DESKTOP__", {
    value: Object.freeze({
      shell: SHELL, version: 2,
      upload, download, ingest, claimDrop, progress, log,
      lastEmail, rememberEmail, cached,
      openFiles, showOpen, closeOpen, closeAllOpen, checkIn, deviceName,
      confirm, prompt, alert,
      quickLook: QUICK_LOOK,
      updateStatus, restartToUpdate, about,
    }),
    writable: false, configurable: false, enumerable: false,
  });

  let top = false;
  try { top = window.top === window; } catch (_e) { top = false; }
  if (top) {
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", () => { watchUpdates(); }, { once: true });
    } else {
      watchUpdates();
    }
  }
})();
