/* Main page section: new folders and uploads. A batch makes its folder tree first (200 paths a
   request), skips files already there, runs several files at once in lanes, retries network
   trouble for five minutes, can be paused and cancelled, and ends with one summary. In the
   desktop app each file is first encrypted on this machine (the bridge's `ingest`); where the
   service cannot plan it, it takes the staging path (a presigned PUT, then finalize). Nothing
   counts as secured or verified that was not confirmed. */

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
    (b.verified ? " · " + b.verified + " checksum-verified end to end" : "") +
    (b.skipped ? " · " + b.skipped + " already there, skipped" : "") +
    (b.renamed ? " · " + b.renamed + " renamed to avoid duplicate names" : "");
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
        b.done +
        " of " +
        b.total +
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
    line: newTask(single ? textOf(list[0].name) : list.length + " files"),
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
    b.done +
      b.skipped +
      " of " +
      b.total +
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
  line.set(single ? "Starting…" : "Starting " + list.length + " files…", { indet: true });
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
        line.set("Paused · " + b.done + " of " + b.total + " uploaded", { pct: uploadPct(run) });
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
      line.set("Preparing folders: " + k + " of " + paths.length + "…", {
        pct: (k / paths.length) * 100,
      });
    }
  }
}

function countSecured(b, node, sentName, digestMatched) {
  if (digestMatched) b.verified += 1;
  if (node && textOf(node.name) !== "" && textOf(node.name) !== sentName) b.renamed += 1;
}

async function eraseAfterCancel(b, id) {
  if (await eraseNode(id)) b.erased += 1;
  else b.notErased += 1;
}

// Encrypt-on-device; true when the file was handled (secured or erased after a cancel).
async function ingestOne(run, file, parent, name) {
  const { b, single, line, holders, regions, stopped, waitOnStop } = run;
  let lastError = "";
  for (let attempt = 1; attempt <= INGEST_TRIES; attempt += 1) {
    if (stopped()) throw stoppedError();
    const holder = {};
    holders.add(holder);
    let counted = false;
    let out;
    try {
      out = await BRIDGE.ingest(
        file,
        { name, parent, path: name, regions },
        (pct) => {
          if (single && !counted)
            line.set(
              "Encrypting on this computer + uploading — " +
                Math.round(pct) +
                "% · " +
                fmtSize(file.size),
              { pct },
            );
        },
        holder,
        () => {
          counted = true;
          b.securing += 1;
          if (b.cancelled) line.set(cancelText(b), { indet: true });
          else if (single) line.set("Securing · checking every fragment arrived…", { indet: true });
        },
      );
    } catch (e) {
      out = { error: textOf(e && e.message) };
    } finally {
      holders.delete(holder);
      if (counted) b.securing -= 1;
    }
    const o = out && typeof out === "object" ? out : {};
    if (o.node && typeof o.node === "object") {
      if (b.cancelled) {
        await eraseAfterCancel(b, textOf(o.node.id));
        return true;
      }
      const theirs = textOf(o.node.sha256).toLowerCase();
      const ours = textOf(o.sha256).toLowerCase();
      if (ours !== "" && theirs !== "" && ours !== theirs) {
        // What the service stored is not what was sent: a failed try, never a success.
        console.warn("encrypt-on-device: the stored copy's digest differs; erasing it");
        await eraseNode(textOf(o.node.id));
        lastError = "checksum mismatch";
        if (attempt === INGEST_TRIES)
          failBatch("“" + name + "” didn't match its checksum after upload, 3 times");
        continue;
      }
      countSecured(b, o.node, name, ours !== "" && ours === theirs);
      return true;
    }
    if (b.cancelled) throw stoppedError();
    if (o.fallback === true) {
      if (Number(o.status) !== 413) b.strikes = INGEST_TRIES;
      if (!b.stagingNoticeShown) {
        b.stagingNoticeShown = true;
        toast("Some files are being encrypted on the Orvanta server instead of on this computer", {
          error: false,
        });
      }
      return false;
    }
    if (Number(o.status) === 401 || Number(o.status) === 403)
      failBatch(textOf(o.error) || "Upload refused");
    lastError = textOf(o.error) || "unknown";
    console.warn("encrypt-on-device try " + attempt + " failed for a file: " + lastError);
    BRIDGE.log("encrypt-on-device try " + attempt + " failed for a file: " + lastError);
    if (attempt < INGEST_TRIES) await waitOnStop(1500 * attempt);
  }
  if (stopped()) throw stoppedError();
  BRIDGE.log("encrypt-on-device gave up on a file after 3 tries; not sending it unencrypted");
  failBatch(
    "Couldn't encrypt and upload a file on this computer — check the connection and try again",
  );
  return false;
}

// The ids of files of this size in the parent, before a finalize whose reply may be lost.
async function idsWithSize(parent, size) {
  try {
    return new Set(
      (await listChildren(parent))
        .filter((c) => c.type !== "folder" && Number(c.size) === size)
        .map((c) => textOf(c.id)),
    );
  } catch (_e) {
    return null;
  }
}

// The staging path: a presigned PUT, then finalize on the service.
async function stagingOne(run, file, parent, name) {
  const { b, single, line, holders, regions, stopped, waitOnStop } = run;
  const size = Number(file.size) || 0;
  for (let attempt = 1; attempt <= 3; attempt += 1) {
    if (stopped()) throw stoppedError();
    let res;
    let body;
    try {
      res = await withRetry(() => postForm("/api/upload-url", { parent }), stopped);
      body = await readJson(res);
    } catch (e) {
      if (stopped()) throw stoppedError();
      failBatch(textOf(e && e.message) || "Could not start upload");
    }
    if (!res.ok) failBatch(uploadFailMsg(res, body, "Could not start upload"));
    let digest = null;
    let put = false;
    for (let tryNo = 1; tryNo <= 3 && !put; tryNo += 1) {
      if (stopped()) throw stoppedError();
      if (single && tryNo > 1)
        line.set("Retrying upload (" + tryNo + "/3) — 0% · " + fmtSize(size), { pct: 0 });
      const holder = {};
      holders.add(holder);
      try {
        digest = await putWithProgress(
          textOf(body.url),
          file,
          (pct) => {
            if (single)
              line.set("Uploading — " + Math.round(pct) + "% · " + fmtSize(size), { pct });
          },
          holder,
        );
        put = true;
      } catch (e) {
        if (b.cancelled) throw stoppedError();
        if (tryNo < 3) await waitOnStop(600 * tryNo);
      } finally {
        holders.delete(holder);
      }
    }
    if (!put) {
      if (attempt < 3) {
        await waitOnStop(3000 * attempt);
        continue;
      }
      failBatch("Direct upload to storage failed after 3 attempts (" + name + ")");
    }
    if (single) line.set("Securing · fragmenting + encrypting + scattering…", { indet: true });
    const before = await idsWithSize(parent, size);
    b.securing += 1;
    let fin = null;
    let finBody = {};
    try {
      const fields = {
        key: textOf(body.key),
        name,
        parent,
        path: name,
        content_type: textOf(file.type) || "application/octet-stream",
      };
      if (regions !== "") fields.regions = regions;
      fin = await postForm("/api/finalize-upload", fields);
      finBody = await readJson(fin);
    } catch (_e) {
      fin = null;
    } finally {
      b.securing -= 1;
    }
    if (b.cancelled) {
      if (fin && fin.ok && textOf(finBody.id) !== "") await eraseAfterCancel(b, textOf(finBody.id));
      throw stoppedError();
    }
    if (fin && fin.ok) {
      const theirs = textOf(finBody.sha256).toLowerCase();
      const ours = textOf(digest).toLowerCase();
      if (ours !== "" && ours !== theirs) {
        console.warn("staging upload: the stored copy's digest differs; erasing it");
        await eraseNode(textOf(finBody.id));
        if (attempt < 3) {
          await waitOnStop(1000);
          continue;
        }
        failBatch("“" + name + "” didn't match its checksum after upload, 3 times");
      }
      countSecured(b, finBody, name, ours !== "" && ours === theirs);
      return;
    }
    if (fin && fin.status < 500) failBatch(uploadFailMsg(fin, finBody, "Finalize failed"));
    // No answer: done only when exactly one new file of this size with this name (or its
    // suffixed form) arrived; several cannot be told apart.
    if (before !== null) {
      let after = null;
      try {
        after = await listChildren(parent);
      } catch (_e) {
        after = null;
      }
      if (after !== null) {
        const fresh = after.filter(
          (c) =>
            c.type !== "folder" &&
            Number(c.size) === size &&
            !before.has(textOf(c.id)) &&
            sameOrSuffixed(c.name, name),
        );
        if (fresh.length === 1) {
          countSecured(b, fresh[0], name, false);
          return;
        }
        if (fresh.length > 1)
          failBatch("Couldn't confirm “" + name + "” was secured — check the folder");
      }
    }
    if (attempt < 3) await waitOnStop(3000 * attempt);
  }
  if (stopped()) throw stoppedError();
  failBatch("Couldn't secure “" + name + "” after 3 attempts");
}

async function uploadOne(run, file, parent) {
  const name = textOf(file.name);
  if (hasIngest() && run.b.strikes < INGEST_TRIES && (await ingestOne(run, file, parent, name)))
    return;
  await stagingOne(run, file, parent, name);
}

// One file of the batch: skipped when its folder has it already, else uploaded after any
// file of the same name in the same folder has ended.
async function uploadListed(run, file) {
  const { b, withPaths, dest, folderIds, existing, running } = run;
  const rel = relOf(file, withPaths);
  const parent = folderIds.get(dirOf(rel)) || dest;
  const size = Number(file.size) || 0;
  if (withPaths && existing.has(parent) && existing.get(parent).has(existKey(file.name, size))) {
    b.skipped += 1;
    b.skippedBytes += size;
    return;
  }
  const key = parent + "/" + textOf(file.name).toLowerCase();
  while (running.has(key)) await running.get(key).catch(() => {});
  const job = uploadOne(run, file, parent);
  running.set(key, job);
  try {
    await job;
    if (!b.cancelled) {
      b.done += 1;
      b.doneBytes += size;
    }
  } finally {
    if (running.get(key) === job) running.delete(key);
  }
}

// Runs the files in lanes; the first lanes take the big files first.
async function runUploadLanes(run) {
  const { b, list, stopped } = run;
  const big = list.filter((f) => (Number(f.size) || 0) > BIG_FILE);
  const small = list.filter((f) => (Number(f.size) || 0) <= BIG_FILE);
  const lanes = Math.min(hasIngest() ? UPLOAD_PARALLEL_APP : UPLOAD_PARALLEL, list.length);
  showUploadProgress(run);
  const lane = async (index) => {
    const takesBig = index < BIG_LANES || lanes <= BIG_LANES;
    while (!stopped()) {
      if (b.paused) {
        await wait(PAUSE_STEP_MS);
        continue;
      }
      const file = (takesBig && big.shift()) || small.shift();
      if (!file) return;
      try {
        await uploadListed(run, file);
      } catch (e) {
        if (!stopped()) {
          b.failed = true;
          b.reason = textOf(e && e.message) || "Upload failed";
        }
        return;
      }
      showUploadProgress(run);
    }
  };
  await Promise.all(Array.from({ length: lanes }, (_v, i) => lane(i)));
}

// The batch's last line, its notification and the redrawn view.
function finishUploadBatch({ b, line, startedAt }) {
  if (b.failed && BRIDGE) {
    BRIDGE.log(
      "upload batch stopped: " +
        b.reason +
        " · " +
        b.done +
        " secured, " +
        b.skipped +
        " skipped of " +
        b.total,
    );
  }
  bumpEpoch();
  const text = outcomeText(b);
  line.done(text, { error: b.failed || b.notErased > 0 });
  Transfers.notifyDone(
    startedAt,
    b.cancelled ? "Upload cancelled" : b.failed ? "Upload stopped" : "Upload finished",
    b.done +
      " secured" +
      (b.skipped ? ", " + b.skipped + " already there" : "") +
      (b.failed ? " · " + b.reason : ""),
  );
  refreshView();
  for (const id of ["file-input", "folder-input"]) if ($(id)) $(id).value = "";
}

async function uploadFiles(files, withPaths = false, regionGroups = null) {
  const list = [...(files || [])];
  if (list.length === 0) return;
  const run = newUploadBatch(list, withPaths, regionGroups);
  watchUploadControls(run);
  try {
    if (withPaths) await ensureFolders(run);
    await runUploadLanes(run);
  } catch (e) {
    if (!run.b.cancelled) {
      run.b.failed = true;
      run.b.reason = textOf(e && e.message) || "Upload failed";
    }
  }
  finishUploadBatch(run);
}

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
    const what = isFolder ? "This folder" : count === 1 ? "This file" : "These " + count + " files";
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
// files go.
async function chosenFiles(files, withPaths) {
  if (!BRIDGE || typeof BRIDGE.claimDrop !== "function" || files.length === 0) return files;
  const relOf = (f) => (withPaths && textOf(f.webkitRelativePath)) || textOf(f.name);
  const names = [...new Set(files.map((f) => relOf(f).split("/")[0]))];
  let claimed;
  try {
    claimed = await claimedFiles(names);
  } catch (_e) {
    return files;
  }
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
  // "⋯" opens a small menu under itself; Escape or a click anywhere else closes it. Its
  // tooltip is put away while the menu is open, so it never covers the items.
  const menu = $("upset-menu");
  const opener = $("up-advanced");
  const tip = opener.title;
  const openMenu = (on) => {
    show(menu, on);
    opener.setAttribute("aria-expanded", on ? "true" : "false");
    opener.title = on ? "" : tip;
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
            unreadable +
            (unreadable === 1
              ? " item in the dropped folder couldn't be read and was skipped"
              : " items in the dropped folder couldn't be read and were skipped"),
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
