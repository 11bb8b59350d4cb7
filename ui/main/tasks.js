/* Main page section: task lines, notices and the Transfers panel. Every long operation gets a
   line of its own, so concurrent ones never overwrite each other's text; lines that report
   progress move into the floating panel, which in the desktop app also drives the launcher's progress bar. */

const TASK_PANEL_LIFETIME_MS = 10000;
const TASK_LIFETIME_MS = 3200;
const TASK_FADE_MS = 400;
const UNDO_LIFETIME_MS = 7000;
const DOCK_SEND_GAP_MS = 700;
const LONG_JOB_MS = 60000;
const PANEL_MARGIN = 8;
const PANEL_DEFAULT = { right: 24, bottom: 24, collapsed: false };

const ERROR_WORDS = /\b(?:fail|failed|failure|error|denied|not completed|invalid)\b/i;
// Quoted names (“…”, "…", ‘…’) are values, not words of the message.
const QUOTED = /“[^”]*”|"[^"]*"|‘[^’]*’/g;

// Whether a finished message reads as a failure: a cross, or one of the failure words outside
// the quoted names and the interpolated `values` (so "“Error log.txt” checked in" succeeds).
function isErrorMessage(message, values) {
  let text = textOf(message);
  for (const value of values || []) {
    const v = textOf(value);
    if (v !== "") text = text.split(v).join(" ");
  }
  text = text.replace(QUOTED, " ");
  return text.includes("✗") || ERROR_WORDS.test(text);
}

const TASKS = new WeakMap(); // line element -> its task

function taskLines(container) {
  return [...container.children].map((line) => TASKS.get(line)).filter(Boolean);
}

const isRunning = (task) =>
  task.state === "running" || task.state === "progress" || task.state === "indeterminate";

// A task line: `set` while it runs, `done` once; `onPause` and `onCancel` add their buttons.
function newTask(name, opts) {
  const kind = (opts && opts.kind) || "transfer";
  const mark = el("span", { class: "mark" }, el("span", { class: "spin" }));
  const msg = el("span", { class: "msg" });
  const bar = el("i");
  const meter = el("div", { class: "meter", hidden: true }, bar);
  const nameTag = name ? el("span", { class: "name", text: name }) : null;
  const body = el("div", { class: "body" }, nameTag, msg, meter);
  const actions = el("span", { class: "actions" });
  const line = el("div", { class: "task running" }, mark, body, actions);
  let timer = null;
  let pauseButton = null;
  let cancelBox = null;

  const task = {
    line,
    name: name || "",
    message: "",
    state: "running",
    kind,
    pct: null,
    inPanel: false,

    // Progress arrives many times a second: what did not change is not written again.
    set(message, o) {
      const opt = o || {};
      task.message = textOf(message);
      if (msg.textContent !== task.message) msg.textContent = task.message;
      if (line.className !== "task running") {
        line.className = "task running";
        mark.replaceChildren(el("span", { class: "spin" }));
      }
      if (typeof opt.pct === "number" && Number.isFinite(opt.pct)) {
        task.state = "progress";
        task.pct = Math.round(Math.min(100, Math.max(0, opt.pct)));
        meter.hidden = false;
        meter.classList.remove("indet");
        if (bar.style.width !== task.pct + "%") bar.style.width = task.pct + "%";
      } else if (opt.indet === true) {
        task.state = "indeterminate";
        task.pct = "indeterminate";
        meter.hidden = false;
        meter.classList.add("indet");
        bar.style.width = "";
      } else {
        task.state = "running";
        meter.hidden = true;
      }
      if (task.state !== "running" && !task.inPanel) Transfers.adopt(task);
      else if (task.inPanel) Transfers.moved();
      return task;
    },

    // `error` true or false says what the line is; without it the message's words decide,
    // leaving out the quoted names and the given `values`. `unnamed` drops the line's name
    // where the message says all of it.
    done(message, o) {
      const opt = o || {};
      task.message = textOf(message);
      msg.textContent = task.message;
      if (opt.unnamed && nameTag) {
        nameTag.remove();
        task.name = "";
      }
      const failed =
        typeof opt.error === "boolean" ? opt.error : isErrorMessage(task.message, opt.values);
      task.state = failed ? "error" : "done";
      task.pct = null;
      meter.hidden = true;
      if (cancelBox) cancelBox.remove();
      cancelBox = null;
      if (pauseButton) pauseButton.remove();
      pauseButton = null;
      line.className = "task done" + (failed ? " error" : "");
      // A message that opens with its own tick or cross keeps the one glyph.
      const glyph = failed ? "✗" : "✓";
      mark.textContent = task.message.startsWith(glyph) ? "" : glyph;
      clearTimeout(timer);
      if (failed && task.inPanel) {
        actions.replaceChildren(
          el("button", {
            type: "button",
            title: "Dismiss",
            text: "✕",
            onclick: () => task.remove(),
          }),
        );
      } else {
        task.expireIn(task.inPanel ? TASK_PANEL_LIFETIME_MS : TASK_LIFETIME_MS);
      }
      if (task.inPanel) Transfers.changed();
      return task;
    },

    expireIn(ms) {
      clearTimeout(timer);
      timer = setTimeout(
        () => {
          line.classList.add("fading");
          timer = setTimeout(() => task.remove(), TASK_FADE_MS);
        },
        Math.max(0, ms - TASK_FADE_MS),
      );
    },

    stopExpiry() {
      clearTimeout(timer);
      timer = null;
      line.classList.remove("fading");
    },

    remove() {
      clearTimeout(timer);
      const wasInPanel = task.inPanel;
      line.remove();
      if (wasInPanel) Transfers.changed();
    },

    onPause(handler) {
      if (pauseButton || !isRunning(task)) return task;
      let paused = false;
      pauseButton = el("button", { type: "button", text: "Pause" });
      pauseButton.addEventListener("click", () => {
        paused = !paused;
        pauseButton.textContent = paused ? "Resume" : "Pause";
        handler(paused);
      });
      actions.prepend(pauseButton);
      return task;
    },

    onCancel(handler) {
      if (cancelBox || !isRunning(task)) return task;
      cancelBox = el("span");
      const ask = () => {
        const yes = el("button", { type: "button", text: "Yes" });
        const no = el("button", { type: "button", text: "No" });
        yes.addEventListener("click", () => {
          if (cancelBox) cancelBox.remove();
          cancelBox = null;
          handler();
        });
        no.addEventListener("click", offer);
        cancelBox.replaceChildren("Cancel this upload? ", yes, " ", no);
      };
      function offer() {
        cancelBox.replaceChildren(el("button", { type: "button", text: "Cancel", onclick: ask }));
      }
      offer();
      actions.append(cancelBox);
      return task;
    },
  };
  TASKS.set(line, task);
  $("tasks").append(line);
  return task;
}

// A notice: a nameless line finished at once.
function toast(message, opts) {
  return newTask(null).done(message, opts);
}

// A notice with Undo. The click stops the line's expiry, so the outcome of the undo is what
// the person sees last, however long the undo takes.
function undoToast(message, undo) {
  const task = toast(message, { error: false });
  task.expireIn(UNDO_LIFETIME_MS);
  const button = el("button", { type: "button", text: "Undo" });
  button.addEventListener("click", async () => {
    button.disabled = true;
    task.stopExpiry();
    task.line.querySelector(".msg").textContent = "Undoing…";
    try {
      // A text, or {text, error} when the undo may have gone only part of the way.
      const outcome = await undo();
      button.remove();
      if (outcome && typeof outcome === "object")
        task.done(textOf(outcome.text), { error: outcome.error === true });
      else
        task.done(typeof outcome === "string" && outcome !== "" ? outcome : "✓ Undone", {
          error: false,
        });
    } catch (_e) {
      button.remove();
      task.done("✗ Undo failed", { error: true });
    }
  });
  task.line.querySelector(".actions").append(button);
  return task;
}

// ---- the Transfers panel

const Transfers = (() => {
  let placed = null; // {right, bottom, collapsed}
  let lastSent = null;
  let lastSentAt = -Infinity;
  let lastValue = null;
  let size = null; // the panel's {w, h} as last laid out, kept by an observer
  let frame = 0;

  const panel = () => $("xfer");
  const body = () => $("xfer-body");

  function loadPlace() {
    const m = /^(\d+)_(\d+)_([01])$/.exec(textOf(store.get("orv-transfers")));
    placed = m
      ? { right: Number(m[1]), bottom: Number(m[2]), collapsed: m[3] === "1" }
      : Object.assign({}, PANEL_DEFAULT);
  }

  function savePlace() {
    store.set(
      "orv-transfers",
      Math.round(placed.right) +
        "_" +
        Math.round(placed.bottom) +
        "_" +
        (placed.collapsed ? "1" : "0"),
    );
  }

  // Keeps all four edges at least 8 px inside the window, measured after the collapsed state
  // is applied. The size comes from the observer, so placing reads no layout; a panel that
  // changes size is placed again when the observer sees it.
  function place() {
    const p = panel();
    if (!placed) loadPlace();
    p.classList.toggle("collapsed", placed.collapsed);
    const button = $("xfer-min");
    const mark = placed.collapsed ? "+" : "–";
    if (button.textContent !== mark) {
      button.textContent = mark;
      button.title = placed.collapsed ? "Expand" : "Collapse";
    }
    if (p.hidden) return;
    const w = size ? size.w : p.offsetWidth;
    const h = size ? size.h : p.offsetHeight;
    const maxRight = Math.max(PANEL_MARGIN, window.innerWidth - w - PANEL_MARGIN);
    const maxBottom = Math.max(PANEL_MARGIN, window.innerHeight - h - PANEL_MARGIN);
    placed.right = Math.round(Math.min(maxRight, Math.max(PANEL_MARGIN, placed.right)));
    placed.bottom = Math.round(Math.min(maxBottom, Math.max(PANEL_MARGIN, placed.bottom)));
    if (p.style.right !== placed.right + "px") p.style.right = placed.right + "px";
    if (p.style.bottom !== placed.bottom + "px") p.style.bottom = placed.bottom + "px";
  }

  function toggleCollapsed() {
    const p = panel();
    const rect = p.getBoundingClientRect();
    const topHalf = rect.top + rect.height / 2 < window.innerHeight / 2;
    placed.collapsed = !placed.collapsed;
    p.classList.toggle("collapsed", placed.collapsed);
    if (topHalf) placed.bottom = window.innerHeight - rect.top - p.offsetHeight; // the top stays
    place();
    savePlace();
  }

  function dock(lines) {
    if (!BRIDGE) return;
    const running = lines.filter(isRunning);
    let value = null;
    if (running.length > 0) {
      const known = running.map((t) => t.pct).filter((v) => typeof v === "number");
      value = known.length ? known.reduce((a, b) => a + b, 0) / known.length : 0;
    }
    lastValue = value;
    const now = Date.now();
    const send =
      value === null
        ? lastSent !== null
        : (lastSent === null || Math.abs(value - lastSent) >= 1) &&
          now - lastSentAt > DOCK_SEND_GAP_MS;
    if (!send) return;
    lastSent = value;
    lastSentAt = now;
    BRIDGE.progress(value);
  }

  // A line came, went or finished: the panel is drawn now.
  function changed() {
    if (!panel()) return;
    dock(draw());
  }

  // A running line reported progress: the panel is drawn at most once a frame, however often
  // its lines report; the launcher bar is fed at once (it keeps its own pace, and a hidden window
  // draws no frames).
  function moved() {
    if (!panel()) return;
    if (frame === 0)
      frame = requestAnimationFrame(() => {
        frame = 0;
        draw();
      });
    dock(taskLines(body()));
  }

  // Draws the panel's head and place for its lines, and returns the lines.
  function draw() {
    const p = panel();
    const lines = taskLines(body());
    if (p.hidden !== (lines.length === 0)) p.hidden = lines.length === 0;
    if (lines.length > 0) {
      const running = lines.filter(isRunning);
      const kinds = new Set((running.length ? running : lines).map((t) => t.kind));
      const title = kinds.size > 1 ? "Activity" : kinds.has("erase") ? "Erasing" : "Transfers";
      if ($("xfer-title").textContent !== title) $("xfer-title").textContent = title;
      // The first running line speaks for the panel; with none running, the newest one (a
      // later success replaces an older failure).
      const first = running[0] || lines[lines.length - 1];
      const about = [first.name, first.message].filter((v) => v !== "").join(": ");
      const sum = (running.length > 1 ? fmtNum(running.length) + " running · " : "") + about;
      if ($("xfer-sum").textContent !== sum) $("xfer-sum").textContent = sum;
      place();
    }
    return lines;
  }

  function adopt(task) {
    task.inPanel = true;
    body().append(task.line);
    changed();
  }

  function notifyDone(startedAt, title, text) {
    if (!BRIDGE || Date.now() - startedAt <= LONG_JOB_MS) return;
    BRIDGE.progress(lastValue, { title: textOf(title), body: textOf(text) });
  }

  function setUp() {
    loadPlace();
    place();
    new MutationObserver(() => changed()).observe(body(), { childList: true });
    if (typeof ResizeObserver === "function") {
      new ResizeObserver((entries) => {
        const box = entries[entries.length - 1].borderBoxSize;
        const got = box && box[0] ? { w: box[0].inlineSize, h: box[0].blockSize } : null;
        if (!got || got.w === 0) return; // hidden: measured again once shown
        if (size && size.w === got.w && size.h === got.h) return;
        size = got;
        place(); // a panel that grew stays on screen
      }).observe(panel());
    }
    window.addEventListener("resize", () => place());
    const head = $("xfer-head");
    let drag = null;
    head.addEventListener("pointerdown", (e) => {
      if (e.target.closest("button")) return;
      drag = { x: e.clientX, y: e.clientY, right: placed.right, bottom: placed.bottom };
      head.setPointerCapture(e.pointerId);
    });
    head.addEventListener("pointermove", (e) => {
      if (!drag) return;
      placed.right = drag.right - (e.clientX - drag.x);
      placed.bottom = drag.bottom - (e.clientY - drag.y);
      place();
    });
    const release = (e) => {
      if (!drag) return;
      drag = null;
      try {
        head.releasePointerCapture(e.pointerId);
      } catch (_e) {
        /* already gone */
      }
      savePlace();
    };
    head.addEventListener("pointerup", release);
    head.addEventListener("pointercancel", release);
    head.addEventListener("dblclick", (e) => {
      if (!e.target.closest("button")) toggleCollapsed();
    });
    $("xfer-min").addEventListener("click", toggleCollapsed);
  }

  return { changed, moved, adopt, notifyDone, setUp, place };
})();
