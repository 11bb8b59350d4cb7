/* Bridge section: the in-page boxes. The web view draws no confirm, prompt or alert of its
   own, so they are drawn in the page, with the update bar and the About box. */

const UPDATE_WATCH_MS = 600000;
const ABOUT_CHECK_MS = 1000;
const ABOUT_CHECK_TRIES = 60;
const BOX_LAYER = "2147483000";
const BAR_LAYER = "2147482000";

function themeColor(names, fallback) {
  try {
    const style = getComputedStyle(document.documentElement);
    for (const name of names) {
      const value = style.getPropertyValue(name).trim();
      if (value !== "") return value;
    }
  } catch (_e) {
    /* no style yet */
  }
  return fallback;
}

function el(tag, style, text) {
  const node = document.createElement(tag);
  if (style) Object.assign(node.style, style);
  if (text !== undefined) node.textContent = text;
  return node;
}

// The colours of a box or bar drawn over the page: the page's own theme, or dark ones.
function panelColors() {
  return {
    background: themeColor(["--menu-bg", "--bg-2", "--panel"], "#17112A"),
    border: "1px solid " + themeColor(["--edge-strong"], "#3a4150"),
    color: themeColor(["--text"], "#e8ecf2"),
  };
}

// A modal box of that width over the page, with its own layout on top (style).
function modalBox(width, role, style) {
  const box = el("div", {
    width: `min(${width}, 92vw)`,
    boxSizing: "border-box",
    borderRadius: "12px",
    ...panelColors(),
    boxShadow: "0 12px 40px rgba(0, 0, 0, 0.4)",
    ...style,
  });
  box.setAttribute("role", role);
  box.setAttribute("aria-modal", "true");
  return box;
}

function overlay() {
  return el("div", {
    position: "fixed",
    inset: "0",
    background: "rgba(0, 0, 0, 0.45)",
    zIndex: BOX_LAYER,
    display: "flex",
    alignItems: "center",
    justifyContent: "center",
  });
}

function button(text, primary, accent) {
  const b = el(
    "button",
    {
      font: "inherit",
      padding: "7px 14px",
      borderRadius: "8px",
      cursor: "pointer",
      border: primary
        ? "1px solid " + accent
        : "1px solid " + themeColor(["--edge-strong"], "#3a4150"),
      background: primary ? accent : "transparent",
      color: primary ? "#fff" : themeColor(["--text"], "#e8ecf2"),
    },
    text,
  );
  b.type = "button";
  return b;
}

// kind: "confirm", "prompt" or "alert". Settles once, with the accepted or the rejected value.
function dialog(kind, message, opts) {
  const o = opts !== null && typeof opts === "object" ? opts : {};
  const accepted = (field) =>
    kind === "prompt" ? field.value : kind === "confirm" ? true : undefined;
  const rejected = kind === "prompt" ? null : kind === "confirm" ? false : undefined;
  return new Promise((resolve) => {
    if (!document.body) {
      resolve(rejected);
      return;
    }
    const returnFocus = document.activeElement;
    const danger = kind === "confirm" && o.danger === true;
    const accent = danger
      ? themeColor(["--coral"], "#e5484d")
      : themeColor(["--accent"], "#3b82f6");
    const back = overlay();
    back.setAttribute("role", "presentation");
    const box = modalBox("420px", "alertdialog", { padding: "20px" });
    const text = el(
      "div",
      { whiteSpace: "pre-wrap", overflowWrap: "anywhere", lineHeight: "1.45" },
      String(textOr(message)),
    );
    box.append(text);
    let field = null;
    if (kind === "prompt") {
      field = el("input", {
        display: "block",
        width: "100%",
        boxSizing: "border-box",
        marginTop: "12px",
        padding: "7px 10px",
        borderRadius: "8px",
        font: "inherit",
        background: themeColor(["--bg"], "#11141a"),
        color: themeColor(["--text"], "#e8ecf2"),
        border: "1px solid " + themeColor(["--edge-strong"], "#3a4150"),
      });
      field.type = "text";
      field.value = String(textOr(o.value));
      box.append(field);
    }
    const row = el("div", {
      display: "flex",
      justifyContent: "flex-end",
      gap: "8px",
      marginTop: "16px",
    });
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
        try {
          returnFocus.focus();
        } catch (_e) {
          /* gone */
        }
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
      e.preventDefault(); // else the press moves the focus that closing gives back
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

let barShown = false;
let barDismissed = false;

function showUpdateBar(st) {
  if (barShown || barDismissed || !document.body) return;
  barShown = true;
  const accent = themeColor(["--accent"], "#6D4AFF");
  const bar = el("div", {
    position: "fixed",
    right: "18px",
    bottom: "18px",
    zIndex: BAR_LAYER,
    display: "flex",
    alignItems: "center",
    gap: "10px",
    padding: "10px 12px",
    borderRadius: "10px",
    ...panelColors(),
    boxShadow: "0 8px 30px rgba(0, 0, 0, 0.35)",
  });
  bar.setAttribute("role", "status");
  bar.dataset.orvUpdateBar = "";
  const later = button("Later", false);
  const restart = button("Restart to update", true, accent);
  later.addEventListener("click", () => {
    barDismissed = true;
    bar.remove();
  });
  restart.addEventListener("click", () => {
    restartToUpdate();
  });
  bar.append(
    el("span", null, "Orvanta " + String(textOr(st.version)) + " is ready."),
    later,
    restart,
  );
  document.body.append(bar);
}

// The update bar's and the About box's Restart button.
async function restartToUpdate() {
  let res;
  try {
    res = await call("/__update/restart", { method: "POST" });
  } catch (_e) {
    return; // the app is going down to restart
  }
  if (!res.ok) alert(errorOf(await jsonOf(res), "The update couldn't be installed yet."));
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
  if (!document.body) {
    aboutOpen = false;
    return;
  }
  const muted = themeColor(["--muted"], "#9A93B8");
  const returnFocus = document.activeElement;
  const back = overlay();
  back.setAttribute("role", "presentation");
  const box = modalBox("360px", "dialog", {
    padding: "24px 20px 20px",
    textAlign: "center",
    lineHeight: "1.5",
  });
  box.setAttribute("aria-label", "About Orvanta");
  const current = typeof st.current === "string" ? st.current : "";
  const versionText =
    current === "" ? "" : "Version " + current + (st.channel === "beta" ? " (beta)" : "");
  const line = el("div", { marginTop: "10px" });
  const action = el("div", { marginTop: "8px" });
  const licenses = el(
    "a",
    { display: "inline-block", marginTop: "12px", color: "inherit" },
    "Open-source licenses",
  );
  licenses.href = "/licenses";
  const close = button("Close", false);
  close.style.marginTop = "16px";
  box.append(
    el("div", { fontSize: "20px", fontWeight: "bold" }, "Orvanta"),
    el("div", { color: muted }, versionText),
    line,
    action,
    el("div", null),
    licenses,
    el(
      "div",
      { color: muted, fontSize: "12px", marginTop: "10px" },
      "Copyright \u00a9 Orvanta. All rights reserved.",
    ),
    el("div", null),
  );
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
      try {
        returnFocus.focus();
      } catch (_e) {
        /* gone */
      }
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
      actionButton("Restart to update", () => {
        restartToUpdate();
      });
    } else if (s.state === "downloading") {
      line.textContent = "Downloading Orvanta " + version + "\u2026";
    } else if (s.state === "checking") {
      line.textContent = "Checking for updates\u2026";
    } else if (s.state === "off") {
      line.textContent = "Updates are off in this build.";
    } else {
      line.textContent = checked
        ? "Orvanta is up to date."
        : "Orvanta checks for updates by itself.";
      actionButton("Check now", checkNow);
    }
  };
  async function checkNow() {
    line.textContent = "Checking for updates\u2026";
    action.replaceChildren();
    try {
      await call("/__update/check", { method: "POST" });
    } catch (_e) {
      /* the check runs in the background anyway */
    }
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
