/* Main page section: an upload batch. Its limits and retries (network trouble is retried for
   five minutes), the folder tree made first (200 paths a request, recording the files already
   there), its task line with Pause and Cancel, the progress and the one summary it ends with.
   The files themselves go up in the next section. */

const UPLOAD_PARALLEL = 6;
const UPLOAD_PARALLEL_APP = 12;
const BIG_FILE = 256 * 1024 * 1024;
const BIG_LANES = 2;
const RETRY_FOR_MS = 300000;
const FOLDER_GROUP = 200;
const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 30000;
const PAUSE_STEP_MS = 300;
const INGEST_TRIES = 3;
const OS_JUNK =
  /^(?:\.ds_store|\._.*|thumbs\.db|desktop\.ini|\.spotlight-v100|\.trashes|\.fseventsd)$/i;

const UPLOAD = { rate: 0 }; // the last batch's bytes per second, for the tests' eyes only
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const stoppedError = () => new Error("cancelled");
const hasIngest = () => !!BRIDGE && typeof BRIDGE.ingest === "function";

// Calls the request until it answers below 500 (or 501), or 300 s have passed since the first
// call; waits from 1 s doubling to 30 s. A stopped batch ends the waiting.
async function withRetry(request, stopped) {
  const started = Date.now();
  let pause = RETRY_FIRST_MS;
  for (;;) {
    try {
      const res = await request();
      if (res.status < 500 || res.status === 501 || Date.now() - started >= RETRY_FOR_MS)
        return res;
    } catch (e) {
      if (Date.now() - started >= RETRY_FOR_MS) throw e;
    }
    if (stopped && stopped()) throw stoppedError();
    await wait(pause);
    pause = Math.min(RETRY_MAX_MS, pause * 2);
  }
}

function uploadFailMsg(res, body, fallback) {
  if (res && res.status === 401) {
    return "You were signed out. Sign in, then upload the same files or folder again: anything already uploaded is skipped";
  }
  const b = body || {};
  for (const key of ["error", "detail"]) {
    const v = b[key];
    if (typeof v === "string" && v !== "") return v;
    if (v && typeof v === "object" && typeof v.message === "string" && v.message !== "")
      return v.message;
  }
  return fallback;
}

// PUTs the file to the presigned URL; in the app the host streams it and resolves with the
// SHA-256 of the bytes it sent.
function putWithProgress(url, file, onProgress, holder) {
  if (BRIDGE && typeof BRIDGE.upload === "function")
    return BRIDGE.upload(url, file, onProgress, holder);
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    if (holder) holder.xhr = xhr;
    xhr.open("PUT", url);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress((e.loaded / e.total) * 100);
    };
    xhr.onload = () =>
      xhr.status >= 200 && xhr.status < 300
        ? resolve(null)
        : reject(new Error("storage PUT " + xhr.status));
    xhr.onerror = () => reject(new Error("network error"));
    xhr.onabort = () => reject(stoppedError());
    xhr.send(file);
  });
}

// Files of dropped entries, depth first, with their paths from the drop; unreadable ones are
// counted.
async function filesFromEntries(entries) {
  const files = [];
  let unreadable = 0;
  const fileOf = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));
  const batchOf = (reader) => new Promise((resolve, reject) => reader.readEntries(resolve, reject));
  async function walk(entry, prefix) {
    if (!entry || OS_JUNK.test(textOf(entry.name))) return;
    const rel = prefix === "" ? textOf(entry.name) : prefix + "/" + textOf(entry.name);
    try {
      if (entry.isFile) {
        const file = await fileOf(entry);
        file.orvRel = rel;
        files.push(file);
      } else if (entry.isDirectory) {
        const reader = entry.createReader();
        for (;;) {
          const batch = await batchOf(reader);
          if (!batch || batch.length === 0) break;
          for (const child of batch) await walk(child, rel);
        }
      }
    } catch (_e) {
      unreadable += 1;
    }
  }
  for (const entry of entries) await walk(entry, "");
  return { files, unreadable };
}

const relOf = (file, withPaths) =>
  withPaths ? textOf(file.orvRel || file.webkitRelativePath || file.name) : textOf(file.name);
const dirOf = (rel) => (rel.includes("/") ? rel.slice(0, rel.lastIndexOf("/")) : "");
const existKey = (name, size) => textOf(name).toLowerCase() + "\u0000" + (Number(size) || 0);

// "a.txt" or a form the service gives it on a clash: "a (2).txt".
function sameOrSuffixed(candidate, name) {
  const c = textOf(candidate);
  if (c === name) return true;
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : "";
  if (!c.startsWith(stem) || !c.endsWith(ext)) return false;
  return /^ ?\(\d+\)$|^[ _-]\d+$/.test(c.slice(stem.length, c.length - ext.length));
}

function estimateText(bytesLeft, rate) {
  if (!(rate > 0)) return "";
  const secs = bytesLeft / rate;
  if (secs < 60) return "less than a minute left";
  if (secs < 3600) return "about " + Math.round(secs / 60) + " min left";
  const h = Math.floor(secs / 3600);
  const m = Math.round((secs - h * 3600) / 60);
  return "about " + h + " h" + (m > 0 ? " " + m + " min" : "") + " left";
}

// The last line of a batch.
function outcomeText(b) {
  const extras =
    (b.verified ? " · " + fmtNum(b.verified) + " checksum-verified end to end" : "") +
    (b.skipped ? " · " + fmtNum(b.skipped) + " already there, skipped" : "") +
    (b.renamed ? " · " + fmtNum(b.renamed) + " renamed to avoid duplicate names" : "");
  if (b.cancelled) {
    if (b.notErased > 0) {
      return b.notErased === 1
        ? "✗ Cancelled, but the last file had already been secured and could not be removed — delete it from the folder"
        : "✗ Cancelled, but " +
            fmtCount(b.notErased, "file") +
            " had already been secured and could not be removed — delete them from the folder";
    }
    if (b.done > 0)
      return (
        "Cancelled — " + fmtCount(b.done, "file") + " already secured before stopping" + extras
      );
    if (b.erased > 0) {
      return b.erased === 1
        ? "Upload cancelled — the copy secured as you cancelled was erased"
        : "Upload cancelled — the copies secured as you cancelled were erased";
    }
    return "Upload cancelled";
  }
  if (b.failed) {
    let text = "✗ " + b.reason;
    if (b.total > 1 && b.done > 0)
      text +=
        " · " +
        fmtNum(b.done) +
        " of " +
        fmtNum(b.total) +
        " are up" +
        (b.withPaths ? "; upload the same folder again to carry on" : "");
    return text;
  }
  if (b.done === 0 && b.skipped > 0) return "✓ Nothing new to upload" + extras;
  return "✓ Secured " + fmtCount(b.done, "file") + " · fragmented + encrypted + scattered" + extras;
}

async function eraseNode(id) {
  try {
    const res = await postForm("/api/erase", { node_id: id });
    return res.ok;
  } catch (_e) {
    return false;
  }
}

async function listChildren(parent) {
  const res = await api(treeUrl(parent));
  if (!res.ok) throw new Error("listing " + res.status);
  return childrenOf(await readJson(res));
}

class BatchFailure extends Error {}
const failBatch = (message) => {
  throw new BatchFailure(message);
};

// A batch: what it uploads and to where, its task line, the transfers in flight and the
// counts (`b`) that outcomeText reads.
function newUploadBatch(list, withPaths, regionGroups) {
  const dest = CURRENT;
  const single = list.length === 1;
  const b = {
    total: list.length,
    done: 0,
    skipped: 0,
    verified: 0,
    renamed: 0,
    erased: 0,
    notErased: 0,
    doneBytes: 0,
    skippedBytes: 0,
    securing: 0,
    cancelled: false,
    failed: false,
    paused: false,
    reason: "",
    withPaths,
    strikes: 0,
    stagingNoticeShown: false,
  };
  const run = {
    list,
    withPaths,
    single,
    dest,
    b,
    regions: Array.isArray(regionGroups) && regionGroups.length > 0 ? regionGroups.join(",") : "",
    line: newTask(single ? textOf(list[0].name) : fmtCount(list.length, "file")),
    startedAt: Date.now(),
    totalBytes: list.reduce((n, f) => n + (Number(f.size) || 0), 0),
    holders: new Set(), // the abort holders of the transfers in flight
    folderIds: new Map([["", dest]]), // folder path in the batch -> folder id
    existing: new Map(), // folder id -> Set of name + size
    running: new Map(), // parent + lower-cased name -> the promise of the file in flight
    stopped: () => b.cancelled || b.failed,
  };
  run.waitOnStop = async (ms) => {
    if (!run.stopped()) await wait(ms);
  };
  return run;
}

const cancelText = (b) =>
  b.securing === 0
    ? "Cancelling…"
    : b.securing === 1
      ? "Cancelling — finishing this file, then removing it…"
      : "Cancelling — finishing the files being secured, then removing them…";
const uploadPct = ({ b, totalBytes }) =>
  totalBytes > 0
    ? ((b.doneBytes + b.skippedBytes) / totalBytes) * 100
    : ((b.done + b.skipped) / b.total) * 100;

function showUploadProgress(run) {
  const { b, single, line, totalBytes, startedAt } = run;
  if (single || b.cancelled || b.paused || b.failed) return;
  const left = Math.max(0, totalBytes - b.doneBytes - b.skippedBytes);
  const secs = (Date.now() - startedAt) / 1000;
  UPLOAD.rate = secs > 0 ? b.doneBytes / secs : 0;
  const est = b.done >= 3 && b.doneBytes >= 4 * 1024 * 1024 ? estimateText(left, UPLOAD.rate) : "";
  line.set(
    fmtNum(b.done + b.skipped) +
      " of " +
      fmtNum(b.total) +
      " done · " +
      fmtSize(left) +
      " left" +
      (est ? " · " + est : ""),
    { pct: uploadPct(run) },
  );
}

// The task line's first text and its Cancel (and, for several files, Pause) buttons.
function watchUploadControls(run) {
  const { b, list, single, line, holders } = run;
  line.set(single ? "Starting…" : "Starting " + fmtCount(list.length, "file") + "…", {
    indet: true,
  });
  line.onCancel(() => {
    b.cancelled = true;
    for (const h of holders) {
      try {
        if (h.xhr) h.xhr.abort();
      } catch (_e) {
        /* gone */
      }
    }
    line.set(cancelText(b), { indet: true });
  });
  if (!single) {
    line.onPause((paused) => {
      b.paused = paused;
      if (paused)
        line.set("Paused · " + fmtNum(b.done) + " of " + fmtNum(b.total) + " uploaded", {
          pct: uploadPct(run),
        });
      else showUploadProgress(run);
    });
  }
}

// Makes the batch's folder tree and learns which files each folder already holds.
async function ensureFolders(run) {
  const { list, line, dest, stopped, folderIds, existing } = run;
  const paths = [...new Set(list.map((f) => dirOf(relOf(f, true))).filter((p) => p !== ""))];
  line.set(paths.length ? "Preparing " + fmtCount(paths.length, "folder") + "…" : "Preparing…", {
    indet: true,
  });
  for (let i = 0; i === 0 || i < paths.length; i += FOLDER_GROUP) {
    const group = paths.slice(i, i + FOLDER_GROUP);
    let res;
    let body;
    try {
      res = await withRetry(
        () =>
          api("/api/ensure-folders", {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ parent: dest, paths: group }),
          }),
        stopped,
      );
      body = await readJson(res);
    } catch (e) {
      if (stopped()) throw stoppedError();
      failBatch(textOf(e && e.message) || "Couldn't create the folders");
    }
    if (!res.ok) failBatch(uploadFailMsg(res, body, "Couldn't create the folders"));
    for (const [path, id] of Object.entries(
      body.folders && typeof body.folders === "object" ? body.folders : {},
    ))
      folderIds.set(path, textOf(id));
    for (const [id, entries] of Object.entries(
      body.existing && typeof body.existing === "object" ? body.existing : {},
    )) {
      const set = existing.get(id) || new Set();
      for (const entry of Array.isArray(entries) ? entries : [])
        if (Array.isArray(entry)) set.add(existKey(entry[0], entry[1]));
      existing.set(id, set);
    }
    if (paths.length > FOLDER_GROUP) {
      const k = Math.min(paths.length, i + FOLDER_GROUP);
      line.set("Preparing folders: " + fmtNum(k) + " of " + fmtNum(paths.length) + "…", {
        pct: (k / paths.length) * 100,
      });
    }
  }
}
