/* Main page section: files opened in their default app (desktop app only) and the Checked out
   dialog. The page takes the service's check-out lock and asks the host to fetch the file into a
   private check-out folder and open it; saves go back by themselves, the page shows what the
   host reports. A lock taken for an open that did not finish is always given back. */

const OPEN_BUSY_MS = 3000;
const OPEN_IDLE_MS = 15000;
const OPEN_DATE = new Intl.DateTimeFormat(undefined, {
  month: "short",
  day: "numeric",
  hour: "2-digit",
  minute: "2-digit",
});

let OPEN_FILES = [];
const OPEN_SEEN = new Map(); // check-out id -> the last saved_at seen
let openDialog = null; // the Checked out dialog while it is open
let openWatchStarted = false;

const canOpenInApp = (node) =>
  !!BRIDGE &&
  typeof BRIDGE.openFiles === "function" &&
  !!node &&
  node.type !== "folder" &&
  !TRASH_MODE &&
  accessOf(node) !== "view";

// Takes the check-out lock; the reply, or null on any failure.
async function startEditSession(nodeId) {
  let device = "";
  try {
    if (BRIDGE && BRIDGE.deviceName) device = textOf(await BRIDGE.deviceName());
  } catch (_e) {
    device = "";
  }
  try {
    const res = await api("/api/files/" + encodeURIComponent(textOf(nodeId)) + "/edit", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ device }),
    });
    if (!res.ok) return null;
    return await readJson(res);
  } catch (_e) {
    return null;
  }
}

// Gives the lock back unless another open copy of the node still needs it.
async function endEditSession(nodeId) {
  try {
    const files = await BRIDGE.openFiles();
    if (
      Array.isArray(files) &&
      files.some((f) => textOf(f.node_id) === textOf(nodeId) && !f.missing)
    )
      return;
  } catch (_e) {
    /* end it anyway */
  }
  try {
    await api("/api/files/" + encodeURIComponent(textOf(nodeId)) + "/edit", { method: "DELETE" });
  } catch (_e) {
    /* ignored */
  }
}

function lockIsForeign(lock) {
  return !!lock && typeof lock === "object" && lock.mine === false;
}

// One open per item at a time: a second click (a double-click on a name) while the first
// open runs points at the first one's line instead of starting another.
const OPENING = new Map(); // node id -> {line}: the open's task line, once it has one

function pointAt(task) {
  const line = task.line;
  line.classList.remove("flash");
  void line.offsetWidth; // restarts the animation
  line.classList.add("flash");
  line.scrollIntoView({ block: "nearest" });
}

async function openFile(node, button) {
  if (!BRIDGE || typeof BRIDGE.openFiles !== "function") return;
  const key = textOf(node.id);
  const running = OPENING.get(key);
  if (running) {
    if (running.line) pointAt(running.line);
    return;
  }
  const entry = { line: null };
  OPENING.set(key, entry);
  try {
    await openOnce(node, button, entry);
  } finally {
    OPENING.delete(key);
  }
}

async function openOnce(node, button, entry) {
  const name = textOf(node.name);
  try {
    const files = await BRIDGE.openFiles();
    const open = Array.isArray(files)
      ? files.find((f) => textOf(f.node_id) === textOf(node.id) && !f.missing)
      : null;
    if (open) {
      await BRIDGE.showOpen(open.id);
      toast("“" + name + "” is already checked out to you · brought it to the front", {
        error: false,
      });
      return;
    }
  } catch (_e) {
    /* a fresh copy instead */
  }

  const line = newTask(name);
  entry.line = line;
  const release = busyButton(button);
  let locked = false;
  let outcome = "";
  try {
    if (!(await grantAllowed(node, line))) return;
    const session = await startEditSession(node.id);
    locked = session !== null;
    const lock = session && session.lock;
    if (lockIsForeign(lock)) {
      const by = textOf(lock.by) || "Someone";
      const on = textOf(lock.device) !== "" ? " on " + textOf(lock.device) : "";
      const go = await askConfirm(
        by +
          " has “" +
          name +
          "” checked out" +
          on +
          " right now.\n\n" +
          "Open it anyway? If they save first, your changes are kept as a separate copy, not lost.",
        { ok: "Open anyway" },
      );
      if (!go) {
        line.done("Not opened · someone else has it checked out", { error: false });
        return;
      }
    }
    const base = textOf((session && session.sha256) || node.sha256);
    const st = await BRIDGE.download(
      node,
      dlName(node.name, node.content_type),
      (s) => appDlStatus(line, s, "Opening…"),
      { open: true, base_sha256: base },
    );
    if (!st || st.state !== "done") {
      line.done("✗ " + (textOf(st && st.error) || "Couldn't open it") + inAppReason(st), {
        error: true,
      });
      return;
    }
    outcome = "done";
    const own = session && session.can_save_version === false;
    line.done(
      "✓ Checked out · saves go back to Orvanta by themselves" +
        (own
          ? " into your own copy (only the owner or a co-owner can change this file)"
          : " as a new version") +
        (locked ? "" : " · ⚠ couldn't take the check-out lock"),
      { error: false },
    );
    refreshOpenFiles();
  } catch (e) {
    line.done("✗ " + (textOf(e && e.message) || "Couldn't open it"), { error: true });
  } finally {
    release();
    if (outcome !== "done") await endEditSession(node.id);
  }
}

function openStatus(file) {
  const save = file.save && typeof file.save === "object" ? file.save : {};
  if (file.missing) return { text: "moved or deleted by the other app", warn: true };
  if (save.state === "error")
    return { text: textOf(save.message) || "Couldn't save it yet · trying again", warn: true };
  if (save.state === "saving" || save.state === "waiting") return { text: "Saving to Orvanta…" };
  if (save.saved_at) {
    return {
      text:
        "Saved to Orvanta " +
        OPEN_DATE.format(toDate(save.saved_at) || new Date()) +
        (textOf(save.copy_name) !== "" ? " · as “" + textOf(save.copy_name) + "”" : ""),
    };
  }
  if (file.changed) return { text: "Saving to Orvanta…" };
  const at = toDate(file.opened_at);
  return { text: "Checked out " + (at ? OPEN_DATE.format(at) : "") };
}

async function refreshOpenFiles() {
  if (!BRIDGE || typeof BRIDGE.openFiles !== "function") return;
  let files = [];
  try {
    files = await BRIDGE.openFiles();
  } catch (_e) {
    files = [];
  }
  OPEN_FILES = Array.isArray(files) ? files.filter((f) => f && typeof f === "object") : [];
  let landed = false;
  for (const file of OPEN_FILES) {
    const save = file.save && typeof file.save === "object" ? file.save : {};
    const at = Number(save.saved_at) || 0;
    const id = textOf(file.id);
    if (OPEN_SEEN.has(id) && at > OPEN_SEEN.get(id)) {
      landed = true;
      if (textOf(save.copy_name) !== "")
        toast("✓ Saved your changes as “" + textOf(save.copy_name) + "”", { error: false });
      else toast("✓ “" + textOf(file.name) + "” saved to Orvanta", { error: false });
    }
    OPEN_SEEN.set(id, at);
  }
  // A saved version changes its row (size, date): the list on screen is asked for again (a
  // search page stays as it is).
  if (landed) {
    bumpEpoch();
    if (CUR_LOC && CUR_LOC.type !== "search") refreshView();
  }
  const nav = $("nav-open");
  const count = $("open-count");
  const failing = OPEN_FILES.filter((f) => f.save && f.save.state === "error").length;
  show(nav, OPEN_FILES.length > 0);
  if (count) {
    show(count, OPEN_FILES.length > 0);
    count.textContent = failing > 0 ? fmtNum(failing) + " not saved" : fmtNum(OPEN_FILES.length);
    count.classList.toggle("warn", failing > 0);
  }
  if (nav) {
    nav.classList.toggle("warn", failing > 0);
    nav.title =
      fmtCount(OPEN_FILES.length, "file") +
      " checked out to this computer" +
      (failing > 0 ? " · " + fmtNum(failing) + " couldn't be saved yet" : "");
  }
  if (openDialog) drawOpenList();
}

function closeOpenDialog() {
  if (!openDialog) return;
  openDialog.remove();
  openDialog = null;
}

async function checkInRow(file, button) {
  button.disabled = true;
  const name = textOf(file.name);
  try {
    if (file.missing) {
      await BRIDGE.closeOpen(file.id, true);
      await endEditSession(file.node_id);
    } else {
      try {
        await BRIDGE.checkIn(file.id);
        bumpEpoch();
        toast("✓ “" + name + "” checked in", { error: false });
      } catch (e) {
        const drop = await askConfirm(
          textOf(e && e.message) +
            "\n\nCheck “" +
            name +
            "” in anyway and delete your unsaved changes?",
          { ok: "Delete changes", danger: true },
        );
        if (drop) {
          await BRIDGE.closeOpen(file.id, true);
          await endEditSession(file.node_id);
        }
      }
    }
  } catch (e) {
    toast("✗ " + textOf(e && e.message), { error: true });
  } finally {
    button.disabled = false;
    await refreshOpenFiles();
  }
}

function drawOpenList() {
  const list = openDialog && openDialog.querySelector(".open-list");
  if (!list) return;
  if (OPEN_FILES.length === 0) {
    list.replaceChildren(el("div", { class: "empty", text: "Nothing is checked out." }));
    return;
  }
  list.replaceChildren(
    ...OPEN_FILES.map((file) => {
      const status = openStatus(file);
      const acts = el("span", { class: "acts" });
      if (!file.missing) {
        acts.append(
          el("button", {
            type: "button",
            class: "btn",
            text: "Show",
            onclick: async () => {
              try {
                await BRIDGE.showOpen(file.id);
              } catch (e) {
                toast("✗ " + textOf(e && e.message), { error: true });
              }
            },
          }),
        );
      }
      const checkIn = el("button", {
        type: "button",
        class: "btn",
        text: "Check in",
        title: "Save anything not yet in Orvanta, then remove the copy from this computer",
      });
      checkIn.addEventListener("click", () => checkInRow(file, checkIn));
      acts.append(checkIn);
      const fam = fileFamily({ type: "file", content_type: "" });
      return el(
        "div",
        { class: "open-row", dataset: { id: textOf(file.id) } },
        el("span", { class: "ico" }, kindIcon(fam)),
        el("span", { class: "name", text: textOf(file.name) }),
        el("span", { class: "status" + (status.warn ? " warn" : ""), text: status.text }),
        acts,
      );
    }),
  );
}

async function showOpenFiles() {
  await refreshOpenFiles();
  closeOpenDialog();
  const close = el("button", {
    type: "button",
    class: "btn",
    text: "Close",
    onclick: closeOpenDialog,
  });
  openDialog = el(
    "div",
    {
      class: "overlay",
      id: "open-dialog",
      role: "dialog",
      "aria-label": "Checked out",
      onmousedown: (e) => {
        if (e.target === openDialog) closeOpenDialog();
      },
    },
    el(
      "div",
      { class: "dialog" },
      el("h2", { text: "Checked out" }),
      el("p", {
        text: "Files you've opened in other apps on this computer. Just save as usual: every save goes back to Orvanta by itself, as one new version for the whole checkout. Closing the file in LibreOffice, Vim, Emacs or Kate checks it in. For other apps, click Check in when you're done.",
      }),
      el("div", { class: "open-list" }),
      el("div", { class: "row-end" }, close),
    ),
  );
  document.body.append(openDialog);
  drawOpenList();
  close.focus();
}

function startOpenFiles() {
  if (openWatchStarted || !BRIDGE || typeof BRIDGE.openFiles !== "function") return;
  openWatchStarted = true;
  $("nav-open").addEventListener("click", () => showOpenFiles());
  const loop = async () => {
    await refreshOpenFiles();
    setTimeout(loop, OPEN_FILES.length > 0 ? OPEN_BUSY_MS : OPEN_IDLE_MS);
  };
  loop();
  window.addEventListener("focus", () => refreshOpenFiles());
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") closeOpenDialog();
  });
}

HOOKS.openInApp = (nodes) => {
  for (const node of nodes || []) if (canOpenInApp(node)) openFile(node);
};
HOOKS.startOpenWatch = startOpenFiles;
