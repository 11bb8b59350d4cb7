/* Main page section: uploads, file by file. Several files at once in lanes, the big ones first
   on two of them; files already there are skipped. In the desktop app each file is first
   encrypted on this machine (the bridge's `ingest`); where the service cannot plan it, it takes
   the staging path (a presigned PUT, then finalize). Nothing counts as secured or verified
   that was not confirmed. `uploadFiles` runs a batch. */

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
    // The finish may have secured the file without the answer saying so: another try would
    // upload it a second time, so the person checks the folder instead.
    if (o.unsure === true)
      failBatch("Couldn't confirm “" + name + "” was secured — check the folder");
    // The sign-in that started it has ended: whoever is signed in now must not inherit it.
    if (textOf(o.error) === "cancelled: signed out") failBatch(uploadFailMsg({ status: 401 }));
    lastError = textOf(o.error) || "unknown";
    pageLog("encrypt-on-device try " + attempt + " failed for a file: " + lastError);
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
function finishUploadBatch(run) {
  const { b, line, startedAt } = run;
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
  const failed = b.failed || b.notErased > 0;
  // A batch's line is named by its count, which a success's text says again: it goes.
  line.done(text, { error: failed, unnamed: !run.single && !failed && !b.cancelled });
  Transfers.notifyDone(
    startedAt,
    b.cancelled ? "Upload cancelled" : b.failed ? "Upload stopped" : "Upload finished",
    fmtNum(b.done) +
      " secured" +
      (b.skipped ? ", " + fmtNum(b.skipped) + " already there" : "") +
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
