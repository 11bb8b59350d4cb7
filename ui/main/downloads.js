/* Main page section: downloads. In the desktop app the host fetches, decrypts, checks and saves
   the file while the page only shows the job's stage; in a browser the page reassembles the file
   from its retrieval plan and falls back to the service's copy. A line says "Verified" only when
   a digest was actually compared. */

const ZIP_URL_LIFETIME_MS = 4000;
const CLIENT_LOG_EVENTS = 40;

const hex10 = (digest) => textOf(digest).slice(0, 10) + "…";
const pctOf = (got, total) => Math.min(100, ((Number(got) || 0) / total) * 100);
const hasTotal = (total) => Number.isFinite(Number(total)) && Number(total) > 0;

// The line's text for one status of a host job.
function appDlText(status, saveMessage) {
  const st = status || {};
  const got = Number(st.got) || 0;
  const total = Number(st.total);
  // More bytes than the total means the total was not this copy's size: only the bytes show.
  const counted = (lead) =>
    hasTotal(total) && got <= total
      ? {
          text:
            lead +
            " — " +
            Math.round(pctOf(got, total)) +
            "% · " +
            fmtSize(got) +
            " / " +
            fmtSize(total),
          pct: pctOf(got, total),
        }
      : { text: lead + " — " + fmtSize(got) + "…", indet: true };
  switch (st.stage) {
    case "fetch":
      return counted("Fetching fragments");
    case "fallback":
    case "server": {
      const lead =
        st.stage === "fallback"
          ? "In-app reassembly interrupted — downloading from server"
          : "Downloading";
      if (got <= 0) {
        return {
          text:
            st.stage === "fallback"
              ? "In-app reassembly interrupted — downloading from server — preparing your copy…"
              : "Server is preparing your copy…",
          indet: true,
        };
      }
      return counted(lead);
    }
    case "verify":
      return { text: "Verifying whole-file SHA-256…", indet: true };
    case "save":
      return { text: textOf(saveMessage), indet: true };
    default:
      return { text: "Requesting fragment map + keys…", indet: true };
  }
}

function appDlStatus(line, status, saveMessage) {
  const shown = appDlText(status, saveMessage);
  line.set(shown.text, shown.pct !== undefined ? { pct: shown.pct } : { indet: true });
}

// The on-chain grant check before any copy is made; null when allowed, else the refusal.
async function grantRefusal(node) {
  const res = await api("/api/verify/" + encodeURIComponent(textOf(node.id)));
  const body = await readJson(res);
  if (!res.ok || body.allowed !== true) return "Blockchain: no active grant for you ✗";
  if (body.can_download === false) return "Your access is view-only — use View instead ✗";
  return null;
}

// The grant check shown on a task line: true when allowed; else the line ends with the refusal.
async function grantAllowed(node, line) {
  line.set("Checking permission on-chain…", { indet: true });
  const refused = await grantRefusal(node);
  if (refused) line.done(refused, { error: true });
  return !refused;
}

// A spinner on the button until the end of the job.
function busyButton(button) {
  if (!button || !(button instanceof Element)) return () => {};
  const before = button.textContent;
  button.disabled = true;
  button.classList.add("busy");
  button.replaceChildren(el("span", { class: "spin" }));
  return () => {
    button.disabled = false;
    button.classList.remove("busy");
    button.textContent = before;
  };
}

const encryptionNote = (st) =>
  st && st.disk_unencrypted === true
    ? " · ⚠ Disk encryption is off, so this copy is on an unencrypted disk"
    : "";
const inAppReason = (st) =>
  st && textOf(st.client_error) !== "" ? " · in-app reassembly: " + textOf(st.client_error) : "";

// The final line of a host file download.
function appDoneText(st) {
  if (!st || st.state !== "done")
    return "✗ " + (textOf(st && st.error) || "Download failed") + inAppReason(st);
  let text;
  if (st.verified === true) {
    text =
      st.mode === "client"
        ? "✓ Verified — reassembled & checked on this computer"
        : "✓ Verified · SHA-256 checked";
    if (textOf(st.sha256) !== "") text += " · " + hex10(st.sha256);
  } else {
    text = "✓ Downloaded · not verified (no checksum from the service)";
  }
  return text + " · saved to Downloads as " + textOf(st.file_name) + encryptionNote(st);
}

// Saves a blob through a temporary link.
function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = el("a", { href: url, download: name, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), ZIP_URL_LIFETIME_MS);
}

async function sha256Hex(blob) {
  const digest = await crypto.subtle.digest("SHA-256", await blob.arrayBuffer());
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// Reads a reply body, as a stream when the browser can, reporting progress.
async function readWithProgress(res, total, line) {
  if (!res.body || typeof res.body.getReader !== "function") {
    line.set("Preparing file…", { indet: true });
    return res.blob();
  }
  const parts = await readChunks(res, (got) => {
    if (hasTotal(total))
      line.set(
        "Downloading — " +
          Math.round(pctOf(got, total)) +
          "% · " +
          fmtSize(got) +
          " / " +
          fmtSize(total),
        { pct: pctOf(got, total) },
      );
    else line.set("Downloading — " + fmtSize(got) + "…", { indet: true });
  });
  return new Blob(parts, { type: textOf(res.headers.get("Content-Type")) });
}

async function browserDownload(node, line) {
  const id = encodeURIComponent(textOf(node.id));
  const name = dlName(node.name, node.content_type);
  let browserReason = "";
  line.set("Requesting fragment map + keys…", { indet: true });
  const planRes = await api("/api/download-plan/" + id);
  if (planRes.ok && window.OrvantaClient && typeof window.OrvantaClient.reassemble === "function") {
    const plan = await readJson(planRes);
    try {
      const out = await window.OrvantaClient.reassemble(plan, {
        onStage: (stage, message) => {
          if (stage === "verify") line.set(message, { indet: true });
        },
        onProgress: (got, total) => {
          if (hasTotal(total))
            line.set(
              "Fetching fragments — " +
                Math.round(pctOf(got, total)) +
                "% · " +
                fmtSize(got) +
                " / " +
                fmtSize(total),
              { pct: pctOf(got, total) },
            );
          else line.set("Fetching fragments — " + fmtSize(got) + "…", { indet: true });
        },
      });
      saveBlob(out.blob, name);
      line.done(
        out.verified === true
          ? "✓ Verified — reassembled & checked in your browser · " + hex10(out.sha256)
          : "✓ Downloaded · not verified (no checksum from the service)",
        { error: false },
      );
      return;
    } catch (e) {
      browserReason = textOf(e && e.message) || "reassembly failed";
      const events =
        e && Array.isArray(e.orvantaEvents) ? e.orvantaEvents.slice(-CLIENT_LOG_EVENTS) : [];
      console.warn("browser reassembly failed", browserReason, events);
      api("/api/client-log", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({
          file: textOf(node.id),
          name: textOf(node.name),
          size: Number(node.size) || 0,
          error: browserReason,
          events,
        }),
      }).catch(() => {});
      line.set("Browser reassembly interrupted — falling back to server (slower)…", {
        indet: true,
      });
    }
  }
  const res = await api("/api/download/" + id);
  const why = browserReason !== "" ? " · browser reassembly: " + browserReason : "";
  if (!res.ok) {
    const body = await readJson(res);
    line.done("✗ " + errText(body, "Server download failed (HTTP " + res.status + ")") + why, {
      error: true,
    });
    return;
  }
  const total =
    Number(node.size) > 0 ? Number(node.size) : Number(res.headers.get("Content-Length"));
  const blob = await readWithProgress(res, total, line);
  // The header, else the listing's digest: the copy is saved only when it matches.
  const expected = textOf(res.headers.get("X-Content-SHA256") || node.sha256).toLowerCase();
  if (expected === "") {
    saveBlob(blob, name);
    line.done("✓ Downloaded · not verified (no checksum from the service)", { error: false });
    return;
  }
  line.set("Verifying whole-file SHA-256…", { indet: true });
  if ((await sha256Hex(blob)) !== expected) {
    line.done("✗ Server copy failed SHA-256 verification", { error: true });
    return;
  }
  saveBlob(blob, name);
  line.done("✓ Verified · SHA-256 checked · " + hex10(expected), { error: false });
}

async function downloadFile(node, button) {
  const line = newTask(textOf(node.name));
  const release = busyButton(button);
  try {
    if (!(await grantAllowed(node, line))) return;
    if (BRIDGE && typeof BRIDGE.download === "function") {
      const st = await BRIDGE.download(
        node,
        dlName(node.name, node.content_type),
        (s) => appDlStatus(line, s, "Saving to Downloads…"),
        {},
      );
      line.done(appDoneText(st), { error: !st || st.state !== "done" });
      return;
    }
    await browserDownload(node, line);
  } catch (e) {
    line.done("✗ Download failed — " + textOf(e && e.message), { error: true });
  } finally {
    release();
  }
}

async function downloadFolder(node, button) {
  const name = textOf(node.name);
  const line = newTask(name);
  const release = busyButton(button);
  try {
    line.set("Reassembling folder & packing ZIP…", { indet: true });
    if (BRIDGE && typeof BRIDGE.download === "function") {
      const st = await BRIDGE.download(
        node,
        name + ".zip",
        (s) => {
          if (Number(s && s.got) > 0)
            line.set("Downloading ZIP — " + fmtSize(s.got) + "…", { indet: true });
        },
        { folder: true },
      );
      if (!st || st.state !== "done") {
        line.done("✗ " + (textOf(st && st.error) || "Folder download failed"), { error: true });
        return;
      }
      line.done(
        "✓ " +
          textOf(st.file_name) +
          " — " +
          fmtCount(serviceCount(st.files_included), "file") +
          " · saved to Downloads" +
          encryptionNote(st),
        { error: false },
      );
      return;
    }
    const res = await api("/api/download-folder/" + encodeURIComponent(textOf(node.id)));
    if (!res.ok) {
      line.done("✗ " + errText(await readJson(res), "Folder download failed"), { error: true });
      return;
    }
    saveBlob(await res.blob(), name + ".zip");
    const count = serviceCount(res.headers.get("X-Files-Included"));
    line.done("✓ " + name + ".zip — " + fmtCount(count, "file"), { error: false });
  } catch (e) {
    line.done("✗ " + textOf(e && e.message), { error: true });
  } finally {
    release();
  }
}

// Each node on its own: a file as a file, a folder as its ZIP (the item actions' single case).
function downloadEach(nodes) {
  for (const node of nodes || []) {
    if (node.type === "folder") downloadFolder(node);
    else downloadFile(node);
  }
}
