/* Bridge section: transfers. Uploads (plain and encrypt-on-device) share one host job: an id,
   an abort through the page's holder, bytes sent in chunks or read by the host from a file
   manager drop, and a clean-up DELETE. Small files to encrypt go together: their plans, then
   their bytes (or, for dropped files the host reads, their drop ids) and finishes, a request
   per batch. Downloads are host jobs too; the page only
   polls. */

const DISK_POLL_MS = 200;
const DOWNLOAD_POLL_MS = 250;
const PLAN_BATCH = 50;
const PLAN_DELAY_MS = 30;
const INGEST_CHUNK = 8 * 1024 * 1024;
// Files up to SMALL_FILE bytes send their bytes and finish together, up to SMALL_BATCH files
// and SMALL_BATCH_BYTES a request, those that arrive within SMALL_DELAY_MS of each other;
// dropped ones (read by the host) up to SMALL_BATCH files a request.
const SMALL_FILE = 1024 * 1024;
const SMALL_BATCH = 50;
const SMALL_BATCH_BYTES = 16 * 1024 * 1024;
const SMALL_DELAY_MS = 4;

// One host transfer job under /__{kind} ("upload" or "ingest"). The holder's `abort` is how the
// page cancels any transfer; the job is deleted once, unless finish was already sent.
function transferJob(kind, holder) {
  const job = {
    kind,
    id: null,
    enc: "",
    aborted: false,
    finishing: false,
    dropped: false,
    path: (suffix) => "/__" + kind + "/" + job.enc + (suffix || ""),
    begin(id) {
      job.id = id;
      job.enc = encodeURIComponent(id);
    },
    check() {
      if (job.aborted) throw cancelled();
    },
    forget() {
      if (job.id === null || job.finishing || job.dropped) return;
      job.dropped = true;
      call(job.path(), { method: "DELETE" }).catch(() => {});
    },
    note(text) {
      log(kind + " " + job.id.slice(0, 8) + ": " + text);
    },
  };
  if (holder && typeof holder === "object") {
    holder.xhr = {
      abort() {
        job.aborted = true;
        job.forget();
      },
    };
  }
  return job;
}

// PUTs the file in chunks of `step` bytes, checking for abort before each (each body as
// `bodyOf` says). Resolves with null once every byte is sent, or with the first refused reply.
async function putChunks(job, file, step, report, cap) {
  const size = file.size;
  for (let offset = 0; offset < size; offset += step) {
    job.check();
    const chunk = file.slice(offset, offset + step);
    const put = await call(job.path("?offset=" + offset), {
      method: "PUT",
      body: await bodyOf(chunk),
    });
    if (!put.ok) return put;
    report(Math.min(cap, ((offset + chunk.size) / size) * 100));
  }
  return null;
}

// A file manager drop: the host reads the file itself. Resolves with null once the host has sent
// every byte, with {status} when it refused to start, or with {error} when the job failed.
async function followDisk(job, file, progressOf) {
  const go = await sendJson(job.path("/from-disk"), "POST", { source: file.orvDropId });
  if (!go.ok) return { status: go.status, error: errorOf(await jsonOf(go), "upload " + go.status) };
  const size = file.size;
  for (;;) {
    await sleep(DISK_POLL_MS);
    job.check();
    const res = await poll(job.path());
    const st = await jsonOf(res);
    const failed = !res.ok || (st.error !== undefined && st.error !== null && st.error !== "");
    if (failed || !isCount(st.sent)) {
      job.note(errorOf(st, "status " + res.status));
      return { error: errorOf(st, "upload status " + res.status) };
    }
    if (size > 0) progressOf(st);
    if (st.sent >= size) return null;
  }
}

const fromDisk = (file) => typeof file.orvDropId === "string" && file.orvDropId !== "";

// ---- plain upload (the host streams the bytes to a presigned storage URL)

// A chunk refused with `retry` (the host ended the storage request while the page's next chunk
// was late, before storage would time it out) starts the upload again from the first byte.
const UPLOAD_RETRIES = 2;

async function upload(url, file, onpct, holder) {
  const job = transferJob("upload", holder);
  const report = reporter(onpct);
  try {
    const size = file.size;
    for (let attempt = 0; ; attempt++) {
      const start = await sendJson("/__upload", "POST", {
        url,
        size,
        content_type: file.type || "",
      });
      const started = await jsonOf(start);
      if (!start.ok) throw new Error(errorOf(started, "storage PUT " + start.status));
      if (typeof started.id !== "string" || started.id === "") {
        throw new Error("storage PUT " + start.status + ": no upload id");
      }
      job.begin(started.id);
      job.check();

      if (fromDisk(file)) {
        const failed = await followDisk(job, file, (st) =>
          report(Math.min(100, (st.sent / size) * 100)),
        );
        if (failed) throw new Error(failed.error);
        break;
      }
      const step = started.chunk_size;
      if (!(Number.isInteger(step) && step > 0)) {
        throw new Error("storage PUT " + start.status + ": no chunk size");
      }
      const refused = await putChunks(job, file, step, report, 100);
      if (!refused) break;
      const why = await jsonOf(refused);
      const error = errorOf(why, "storage PUT " + refused.status);
      if (why.retry !== true || attempt >= UPLOAD_RETRIES) throw new Error(error);
      job.note(error + "; sending again");
    }

    job.check();
    job.finishing = true; // the host drops the session either way from here
    const fin = await call(job.path("/finish"), { method: "POST" });
    const done = await jsonOf(fin);
    if (!fin.ok) {
      const status = Number.isInteger(done.status) ? done.status : fin.status;
      throw new Error(errorOf(done, "storage PUT " + status));
    }
    report(100);
    return typeof done.sha256 === "string" ? done.sha256 : null;
  } catch (e) {
    job.forget();
    if (job.aborted) throw cancelled();
    throw asError(e);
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
      planTimer = setTimeout(() => {
        planTimer = null;
        flushPlans();
      }, PLAN_DELAY_MS);
    }
  });
}

async function flushPlans() {
  if (planSending) return; // the running flush takes whatever is queued next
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
        size: entry.file.size,
        content_type: entry.file.type || "",
        parent: entry.parent,
        node_id: entry.node_id,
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
      item.resolve(
        job !== null && typeof job === "object" ? job : { error: "no upload plan", fallback: true },
      );
    });
  } catch (e) {
    for (const item of items) item.resolve({ error: messageOf(e), fallback: true });
  }
}

// ---- small files: bytes and finish of a batch in one request

const smallQueue = [];
let smallTimer = null;

// Resolves with the host's {step, status, body} for the file, {cancelled} when it was aborted
// before its batch went, or {thrown} when the request itself failed.
function sendSmall(job, file, finish) {
  return new Promise((resolve) => {
    smallQueue.push({ job, file, finish, resolve });
    if (smallQueue.length >= SMALL_BATCH) flushSmall();
    else if (smallTimer === null) smallTimer = setTimeout(flushSmall, SMALL_DELAY_MS);
  });
}

function flushSmall() {
  clearTimeout(smallTimer);
  smallTimer = null;
  let batch = [];
  let bytes = 0;
  let dropped = [];
  for (const item of smallQueue.splice(0)) {
    if (item.job.aborted) {
      item.resolve({ cancelled: true });
      continue;
    }
    // Files dropped from the desktop are read by the host: no bytes go, only their ids.
    if (fromDisk(item.file)) {
      if (dropped.length === SMALL_BATCH) {
        postDropped(dropped);
        dropped = [];
      }
      dropped.push(item);
      continue;
    }
    if (
      batch.length === SMALL_BATCH ||
      (batch.length > 0 && bytes + item.file.size > SMALL_BATCH_BYTES)
    ) {
      postSmall(batch);
      batch = [];
      bytes = 0;
    }
    batch.push(item);
    bytes += item.file.size;
  }
  if (batch.length > 0) postSmall(batch);
  if (dropped.length > 0) postDropped(dropped);
}

// Hands each item of a batch its entry of the host's one reply.
async function settleSmall(items, send) {
  for (const item of items) item.job.finishing = true; // the host drops each job either way
  try {
    const res = await send();
    const got = await jsonOf(res);
    const results = Array.isArray(got.results) ? got.results : [];
    items.forEach((item, i) => {
      const r = results[i];
      item.resolve(
        r !== null && typeof r === "object"
          ? r
          : { step: "finish", status: res.ok ? 502 : res.status, body: got },
      );
    });
  } catch (e) {
    for (const item of items) item.resolve({ thrown: e });
  }
}

// The body: the manifest's length in bytes, a newline, the manifest, then the files' bytes.
function postSmall(items) {
  return settleSmall(items, async () => {
    const manifest = new TextEncoder().encode(
      JSON.stringify({
        files: items.map((item) => ({
          id: item.job.id,
          size: item.file.size,
          finish: item.finish,
        })),
      }),
    );
    const body = await bodyOf(
      new Blob([manifest.length + "\n", manifest, ...items.map((item) => item.file)]),
    );
    return call("/__ingest/small", { method: "POST", body });
  });
}

// Dropped files: each job's drop id and finish; the host reads, sends and finishes them all.
function postDropped(items) {
  return settleSmall(items, () =>
    sendJson("/__ingest/from-disk", "POST", {
      files: items.map((item) => ({
        id: item.job.id,
        source: item.file.orvDropId,
        finish: item.finish,
      })),
    }),
  );
}

// A small file's outcome, as the chunked path gives it.
function smallOutcome(r, report) {
  if (r.thrown !== undefined) throw r.thrown;
  const body = r.body !== null && typeof r.body === "object" ? r.body : {};
  const status = Number.isInteger(r.status) ? r.status : 502;
  if (r.step === "bytes") return { error: errorOf(body, "upload " + status), status: 502 };
  if (status !== 200) {
    return {
      error: errorOf(body, "secure " + status),
      status: Number.isInteger(body.status) ? body.status : status,
      unsure: body.unsure === true,
    };
  }
  report(100);
  return body;
}

const finishOf = (m) => ({
  name: m.name,
  parent: textOr(m.parent),
  path: textOr(m.path),
  version: m.version === undefined ? null : m.version,
});

async function ingest(file, meta, onpct, holder, onSecuring) {
  const m = meta !== null && typeof meta === "object" ? meta : {};
  const job = transferJob("ingest", holder);
  const version = m.version !== null && typeof m.version === "object" ? m.version : {};
  const plan = await requestPlan({
    file,
    regions: textOr(m.regions),
    parent: textOr(m.parent),
    node_id: textOr(version.node_id),
  });
  if (typeof plan.id !== "string" || plan.id === "") {
    // The page takes the staging path on `fallback`; an entry without a reason gets one.
    return typeof plan.error === "string" ? plan : { error: "no upload plan", fallback: true };
  }
  job.begin(plan.id);
  const report = reporter(onpct);
  try {
    job.check();
    const size = file.size;
    if (size <= SMALL_FILE) {
      if (typeof onSecuring === "function") onSecuring();
      const r = await sendSmall(job, file, finishOf(m));
      if (r.cancelled) throw cancelled();
      return smallOutcome(r, report);
    }
    if (fromDisk(file)) {
      const failed = await followDisk(job, file, (st) => {
        const moved = isCount(st.uploaded) ? st.uploaded : isCount(st.stored) ? st.stored : 0;
        report(Math.min(99, (moved / size) * 100));
      });
      if (failed) {
        job.forget();
        return { error: failed.error, status: failed.status === undefined ? 502 : failed.status };
      }
    } else {
      // A refused chunk leaves the job to the host's idle sweep: the page may try again.
      const refused = await putChunks(job, file, INGEST_CHUNK, report, 99);
      if (refused) {
        return { error: errorOf(await jsonOf(refused), "upload " + refused.status), status: 502 };
      }
    }

    job.check();
    if (typeof onSecuring === "function") onSecuring();
    job.finishing = true; // the host drops the job either way from here
    const fin = await sendJson(job.path("/finish"), "POST", finishOf(m));
    const done = await jsonOf(fin);
    if (!fin.ok) {
      // unsure: the service may have secured the file all the same.
      return {
        error: errorOf(done, "secure " + fin.status),
        status: Number.isInteger(done.status) ? done.status : fin.status,
        unsure: done.unsure === true,
      };
    }
    report(100);
    return done;
  } catch (e) {
    if (!job.aborted) job.note(messageOf(e));
    job.forget();
    if (job.aborted) throw cancelled();
    throw asError(e);
  }
}

// ---- downloads: the host fetches, decrypts and saves; the page only polls

async function download(node, name, onStatus, opts) {
  const n = node !== null && typeof node === "object" ? node : {};
  const o = opts !== null && typeof opts === "object" ? opts : {};
  const res = await sendJson("/__download", "POST", {
    node_id: n.id,
    name,
    size: n.size || 0,
    folder: o.folder === true,
    open: o.open === true,
    look: o.look === true,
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

// The shell answers a file input's chooser itself, and the web view doesn't tell it whether the
// input picks a folder: each click on a file input says so first, in a message that reaches the
// shell ahead of the input's request for its chooser.
try {
  const chooser = window.webkit && window.webkit.messageHandlers.orvantaChooser;
  if (chooser) {
    window.addEventListener(
      "click",
      (e) => {
        const input = e.target;
        if (input instanceof HTMLInputElement && input.type === "file")
          chooser.postMessage(input.hasAttribute("webkitdirectory"));
      },
      true,
    );
  }
} catch (_e) {
  /* no shell to tell: its choosers pick files */
}

function progress(pct, note) {
  try {
    const body = { pct: typeof pct === "number" && Number.isFinite(pct) ? pct : null };
    if (note && note.title) {
      body.title = String(note.title);
      body.body = note.body === undefined || note.body === null ? "" : String(note.body);
    }
    sendJson("/__progress", "POST", body).catch(() => {});
  } catch (_e) {
    /* the launcher bar is a nicety */
  }
}
