/* Main page section: the shell. Theme and sidebar, the account menu and the organisation
   switch, sign-in, the invitation preview and sign-up, the links the service sends by e-mail,
   `boot` and sign-out. It runs last and starts the page. */

const ROOT = document.documentElement;
const SIDE_NARROW_PX = 1100;
const RESIZE_SETTLE_MS = 120;
const BOOT_RETRY_MS = 5000;
const SHARE_LINK_TRIES = 3;
const SHARE_LINK_PAUSE_MS = 1500;
const GIFT_CAMPAIGN = "holiday-2026";
const OPEN_ID = /^[A-Za-z0-9_-]{1,64}$/;
const NEXT_PATHS = ["/marketplace/accept", "/org-invite/accept"];
const FIRST_VIEWS = ["recent", "shared", "sharedby", "trash"];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const setAuthKnown = () => ROOT.setAttribute("data-auth-known", "1");

// Same origin by scheme and host: URL.origin is "null" for the app's own scheme.
function sameOrigin(url) {
  return url.protocol === location.protocol && url.host === location.host;
}

// ---- theme

// The saved choice and the computer's are read and painted by the head script's shared theme
// code (ui/shared/theme.js).
function drawThemeToggles() {
  const theme = ROOT.getAttribute("data-theme") === "light" ? "light" : "dark";
  const following = savedTheme() === null ? " (now following your computer's setting)" : "";
  for (const button of document.querySelectorAll("[data-theme-toggle]")) {
    // Text presentation, never the colour emoji.
    button.textContent = theme === "light" ? "\u263E\uFE0E" : "\u2600\uFE0E";
    button.title = (theme === "light" ? "Switch to dark mode" : "Switch to light mode") + following;
  }
}

function toggleTheme() {
  const next = ROOT.getAttribute("data-theme") === "light" ? "dark" : "light";
  saveTheme(next === computerTheme() ? null : next);
  paintTheme(next);
  drawThemeToggles();
}

function setUpTheme() {
  for (const button of document.querySelectorAll("[data-theme-toggle]"))
    button.addEventListener("click", toggleTheme);
  onComputerTheme(() => {
    paintTheme();
    drawThemeToggles();
  });
  drawThemeToggles();
}

// ---- sidebar

let sideOpenWhileNarrow = false;

function drawSide() {
  const narrow = window.innerWidth < SIDE_NARROW_PX;
  const collapsed = narrow ? !sideOpenWhileNarrow : store.get("orv-side") === "min";
  $("side").classList.toggle("min", collapsed);
  const toggle = $("side-toggle");
  toggle.textContent = collapsed ? "»" : "«";
  toggle.title = collapsed ? "Expand sidebar" : "Collapse sidebar";
}

function setUpSide() {
  $("side-toggle").addEventListener("click", () => {
    if (window.innerWidth < SIDE_NARROW_PX) {
      sideOpenWhileNarrow = !sideOpenWhileNarrow;
    } else {
      store.set("orv-side", $("side").classList.contains("min") ? "full" : "min");
    }
    drawSide();
  });
  let settle = null;
  window.addEventListener("resize", () => {
    clearTimeout(settle);
    settle = setTimeout(() => {
      if (window.innerWidth >= SIDE_NARROW_PX) sideOpenWhileNarrow = false;
      drawSide();
    }, RESIZE_SETTLE_MS);
  });
  for (const button of document.querySelectorAll("#side button[data-view]")) {
    button.addEventListener("click", () => HOOKS.showView(button.dataset.view));
  }
  $("navback").addEventListener("click", navBack);
  drawSide();
}

// ---- account menu and organisations

function closeUserMenu() {
  show($("user-menu"), false);
}

function drawAccount() {
  const av = $("me-av");
  av.textContent = textOf(ME && ME.initials);
  const grad = ME && Array.isArray(ME.grad) ? ME.grad : [];
  const from = safeColor(grad[0]);
  const to = safeColor(grad[1]);
  if (from) av.style.setProperty("--av-a", from);
  if (to) av.style.setProperty("--av-b", to);
  $("me-name").textContent = textOf(ME && ME.name);
  const current = ORGS.find((org) => org && org.id === ACTIVE_ORG);
  $("me-org").textContent = current ? textOf(current.name) : "";

  const list = $("menu-orgs");
  list.replaceChildren();
  if (ORGS.length < 2) return;
  list.append(el("div", { class: "menu-label", text: "Organization" }));
  for (const org of ORGS) {
    const on = org.id === ACTIVE_ORG;
    const item = el(
      "button",
      {
        type: "button",
        class: "item",
        role: "menuitemradio",
        "aria-checked": on ? "true" : "false",
      },
      (on ? "✓ " : "  ") + textOf(org.name),
    );
    item.addEventListener("click", () => {
      if (!on) switchOrg(org);
    });
    list.append(item);
  }
}

async function switchOrg(org) {
  let body = null;
  try {
    const res = await postForm("/api/account/org", { org_id: org.id });
    body = res.ok ? await readJson(res) : null;
  } catch (_e) {
    body = null;
  }
  if (!body || !Array.isArray(body.orgs) || typeof body.active_org !== "string") {
    toast("✗ Couldn't switch organization. Try again in a moment.", { error: true });
    return;
  }
  setOrgs(
    body.orgs.filter((o) => o && typeof o === "object"),
    body.active_org,
  );
  closeUserMenu();
  drawAccount();
  const now = ORGS.find((o) => o.id === ACTIVE_ORG) || org;
  const name = textOf(now.name);
  toast("New files at the top of My Files now go to " + name + ".", {
    error: false,
    values: [name],
  });
}

function setUpUserMenu() {
  $("user-btn").addEventListener("click", (e) => {
    e.stopPropagation();
    show($("user-menu"), $("user-menu").hidden);
  });
  document.addEventListener("click", (e) => {
    if (!$("user-menu").hidden && !e.target.closest(".user")) closeUserMenu();
  });
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") closeUserMenu();
  });
  $("logout").addEventListener("click", () => {
    closeUserMenu();
    signOut();
  });
}

// ---- sign-in and sign-up

let INVITE_TOKEN = null;
let SIGNUP_BUSY = false;

function loginMessage(text, tone) {
  const line = $("login-err");
  line.textContent = text;
  line.className = tone || "";
}

function showSignIn() {
  show($("signup-form"), false);
  show($("login-form"), true);
}

// The redirects a sign-in, a sign-up or /api/me may ask for; true when the page is leaving.
function followRedirects(body) {
  const to =
    body.mfa_required === true
      ? "/mfa"
      : body.admin_mfa_setup_required === true
        ? "/security"
        : body.must_change_password === true
          ? "/security?step=pw"
          : null;
  if (to === null) return false;
  location.href = to;
  return true;
}

async function signIn(e) {
  e.preventDefault();
  const email = $("u").value;
  loginMessage("");
  let res = null;
  let body = {};
  try {
    res = await api("/api/login", {
      method: "POST",
      body: formBody({ identifier: email, password: $("p").value }),
    });
    body = await readJson(res);
  } catch (_e) {
    res = null;
  }
  if (!res || !res.ok) {
    loginMessage(errText(body, "Sign-in failed"));
    return;
  }
  if (BRIDGE) {
    try {
      await BRIDGE.rememberEmail(email);
    } catch (_e) {
      /* a nicety */
    }
  }
  if (followRedirects(body)) return;
  await boot();
}

async function checkInvite(token) {
  let body = {};
  try {
    body = await readJson(await api("/api/invite/preview?t=" + encodeURIComponent(token)));
  } catch (_e) {
    body = {};
  }
  const campaign = textOf(body.campaign);
  if (body.valid !== true) {
    if (body.reason === "already_joined") {
      if (textOf(body.email) !== "") $("u").value = textOf(body.email);
      $("p").focus();
      loginMessage(
        campaign === GIFT_CAMPAIGN
          ? "You've already set up your account. Sign in to open your gift."
          : "You already have a Orvanta account. Sign in to see what's been shared with you.",
        "note",
      );
    } else if (body.reason === "no_live_invite") {
      loginMessage(
        "That invitation is no longer active — ask whoever shared with you to send it again.",
      );
    } else {
      loginMessage(
        "That invitation link has expired. Ask whoever shared with you to send a new one.",
      );
    }
    return;
  }
  INVITE_TOKEN = token;
  $("s-email").value = textOf(body.email);
  if ($("s-name").value === "") $("s-name").value = textOf(body.name);
  if (campaign === GIFT_CAMPAIGN) {
    const from = textOf(body.org_name);
    $("s-gift-head").textContent =
      from !== "" ? from + " sent you a gift" : "You've been sent a gift";
    show($("s-gift-head"), true);
    const first = textOf(body.first_name);
    $("s-intro").textContent =
      (first !== "" ? "Hi " + first + ". " : "") +
      "Choose a password to open it. This sets up your own free Orvanta account, where your gift is waiting.";
    show($("s-intro"), true);
    $("s-submit").textContent = "Open my gift";
  }
  show($("login-form"), false);
  show($("signup-form"), true);
}

async function signUp(e) {
  e.preventDefault();
  if (!INVITE_TOKEN) {
    loginMessage("You need an invitation link to create an account.");
    return;
  }
  if (SIGNUP_BUSY) return;
  SIGNUP_BUSY = true;
  const button = $("s-submit");
  const label = button.textContent;
  button.disabled = true;
  button.textContent = "Setting up your account…";
  let res = null;
  let body = {};
  try {
    res = await api("/api/signup", {
      method: "POST",
      body: formBody({
        invite: INVITE_TOKEN,
        name: $("s-name").value,
        password: $("s-pass").value,
      }),
    });
    body = await readJson(res);
  } catch (_e) {
    res = null;
  }
  SIGNUP_BUSY = false;
  button.disabled = false;
  button.textContent = label;
  if (!res || !res.ok) {
    loginMessage(
      res
        ? errText(body, "Sign-up failed")
        : "Couldn't reach Orvanta. Check your connection and try again.",
    );
    return;
  }
  if (body.signed_in === true) {
    const url = new URL(location.href);
    url.searchParams.delete("invite");
    history.replaceState(null, "", url.pathname + url.search + url.hash);
    if (followRedirects(body)) return;
    await boot();
    return;
  }
  showSignIn();
  $("u").value = textOf(body.email);
  loginMessage(
    textOf(body.message) || "Account created — sign in to see what's been shared with you.",
    "ok",
  );
}

function setUpSignIn() {
  $("login-form").addEventListener("submit", signIn);
  $("signup-form").addEventListener("submit", signUp);
  $("to-login").addEventListener("click", () => {
    showSignIn();
    loginMessage("");
  });
  $("forgot-pw").addEventListener("click", () => {
    const email = $("u").value.trim();
    location.href = "/recover" + (email !== "" ? "?email=" + encodeURIComponent(email) : "");
  });
  if (BRIDGE) {
    BRIDGE.lastEmail().then(
      (email) => {
        if ($("u").value === "" && typeof email === "string") $("u").value = email;
      },
      () => {},
    );
  }
}

// ---- links from e-mails

// The `next` address to return to after sign-in, when it is one of the accept pages of this
// origin; else null.
function acceptedNext(value) {
  if (typeof value !== "string" || value === "") return null;
  try {
    const url = new URL(value, location.href);
    if (!sameOrigin(url) || !NEXT_PATHS.includes(url.pathname)) return null;
    return url.pathname + url.search;
  } catch (_e) {
    return null;
  }
}

function rememberDeepLink(query) {
  const open = query.get("open");
  if (open !== null && OPEN_ID.test(open)) tabStore.set("orv-open", open);
  const next = acceptedNext(query.get("next"));
  if (next !== null) tabStore.set("orv-next", next);
}

async function openSharedItem(id) {
  HOOKS.showView("shared");
  for (let i = 0; i < SHARE_LINK_TRIES; i++) {
    if (i > 0) await sleep(SHARE_LINK_PAUSE_MS);
    try {
      const res = await api("/api/shared");
      const hit = res.ok ? childrenOf(await readJson(res)).find((c) => c && c.id === id) : null;
      if (hit) {
        if (hit.type === "folder") HOOKS.openFolder(id);
        else HOOKS.openViewer(hit);
        return;
      }
    } catch (_e) {
      /* try again */
    }
  }
  try {
    const res = await api("/api/tree?folder=" + encodeURIComponent(id));
    const body = res.ok ? await readJson(res) : {};
    if (body.folder && body.folder.id === id) {
      HOOKS.openFolder(id);
      return;
    }
  } catch (_e) {
    /* not found */
  }
  toast(
    "We couldn't open the item from your link. It may no longer be shared with this account, or it's still arriving. Try refreshing in a moment.",
    { error: false },
  );
}

// ---- boot

let bootNotice = null;
let bootRetry = null;
let refreshStarted = false;

function showWelcome(welcome) {
  const first = textOf(welcome.first_name);
  $("welcome-title").textContent =
    first !== "" ? "Welcome to Orvanta, " + first + "." : "Welcome to Orvanta.";
  $("welcome-text").textContent =
    "This is your own account. Your files here are encrypted, stored as fragments and with blockchain permissions. Only you can open them.";
  show($("welcome-banner"), true);
}

// Decides between the sign-in screen and the app. Only 401 and 403 mean signed out; a service
// that is down (5xx, the proxy's 502, no answer) is retried every 5 s behind a notice.
async function boot() {
  let res = null;
  try {
    res = await api("/api/me");
  } catch (_e) {
    res = null;
  }
  if (res && (res.status === 401 || res.status === 403)) {
    if (bootNotice) bootNotice.remove();
    bootNotice = null;
    tabStore.remove("orv-authed");
    ROOT.removeAttribute("data-authed");
    setAuthKnown();
    return false;
  }
  if (!res || !res.ok) {
    if (!bootNotice) bootNotice = newTask(null).set(OFFLINE_TEXT);
    clearTimeout(bootRetry);
    bootRetry = setTimeout(() => {
      boot().catch(setAuthKnown);
    }, BOOT_RETRY_MS);
    return false;
  }
  if (bootNotice) bootNotice.remove();
  bootNotice = null;
  const me = await readJson(res);
  setAccount(
    me.user !== null && typeof me.user === "object" ? me.user : {},
    Array.isArray(me.others) ? me.others : [],
    Array.isArray(me.orgs) ? me.orgs.filter((o) => o && typeof o === "object") : [],
    textOf(me.active_org),
  );
  if (followRedirects(me)) return false;
  const next = acceptedNext(tabStore.get("orv-next"));
  tabStore.remove("orv-next");
  if (next !== null) {
    location.replace(next);
    return false;
  }

  tabStore.set("orv-authed", "1");
  ROOT.setAttribute("data-authed", "1");
  show($("login"), false);
  show($("app"), true);
  drawAccount();
  show($("admin-link"), !BRIDGE && me.admin === true);
  show(
    $("org-admin-link"),
    !BRIDGE && Array.isArray(me.org_admin_orgs) && me.org_admin_orgs.length > 0,
  );
  if (BRIDGE) HOOKS.startOpenWatch();
  $("trash-ico").replaceChildren(icon("trash"));
  HOOKS.checkTrash();
  setGuest(me.account_class === "guest");
  if (me.welcome !== null && typeof me.welcome === "object") showWelcome(me.welcome);
  if (!refreshStarted) {
    refreshStarted = true;
    startAutoRefresh();
  }
  setAuthKnown();

  const open = tabStore.get("orv-open");
  if (open !== null && OPEN_ID.test(open)) {
    tabStore.remove("orv-open");
    const url = new URL(location.href);
    url.searchParams.delete("open");
    history.replaceState(null, "", url.pathname + url.search + url.hash);
    openSharedItem(open);
    return true;
  }
  tabStore.remove("orv-open");
  const asked = new URLSearchParams(location.search).get("view");
  HOOKS.showView(FIRST_VIEWS.includes(asked) ? asked : IS_GUEST ? "shared" : "mine");
  return true;
}

// ---- sign-out

async function signOut() {
  if (BRIDGE) {
    let files = [];
    try {
      files = await BRIDGE.openFiles();
    } catch (_e) {
      files = [];
    }
    if (Array.isArray(files) && files.length > 0) {
      const task = newTask("Checking in your files");
      task.set("Checking in " + fmtCount(files.length, "file") + "…");
      const failed = [];
      for (const file of files) {
        try {
          if (file.missing) await BRIDGE.closeOpen(file.id, true);
          else await BRIDGE.checkIn(file.id);
        } catch (_e) {
          failed.push(textOf(file.name));
        }
      }
      bumpEpoch(); // check-ins made new versions outside `api`
      if (failed.length > 0) {
        task.done("✗ " + fmtNum(failed.length) + " couldn't be saved", { error: true });
        const what =
          failed.length === 1
            ? "“" +
              failed[0] +
              "” has changes that couldn't be saved to Orvanta. Signing out deletes it from this computer, changes included."
            : fmtCount(failed.length, "file") +
              " have changes that couldn't be saved to Orvanta. Signing out deletes them from this computer, changes included.";
        const go = await askConfirm(
          what + "\n\nTo keep them, use Save As in the other app first.",
          { ok: "Sign out anyway", danger: true },
        );
        if (!go) return;
        try {
          await BRIDGE.closeAllOpen(true);
        } catch (_e) {
          /* signing out regardless */
        }
      } else {
        task.done("✓ All checked in", { error: false });
      }
    }
  }
  try {
    await api("/api/logout", { method: "POST" });
  } catch (_e) {
    /* reload whatever the result */
  }
  tabStore.remove("orv-authed");
  location.reload();
}

// ---- start

function loadChainInfo() {
  _fetch("/api/chain-info")
    .then(async (res) => {
      if (!res.ok) return;
      const body = await readJson(res);
      const explorer = safeHttpsUrl(body.explorer);
      setChain(explorer, typeof body.network_name === "string" ? body.network_name : "");
    })
    .catch(() => {});
}

async function start() {
  loadChainInfo();
  if (/[#&](?:type=recovery|error_description=)/.test(location.hash)) {
    location.replace("/security?step=pw" + location.hash);
    return;
  }
  const query = new URLSearchParams(location.search);
  rememberDeepLink(query);
  setUpTheme();
  setUpSide();
  setUpUserMenu();
  setUpSignIn();
  Transfers.setUp();
  welcomeClose();
  try {
    if (query.get("invite")) await checkInvite(query.get("invite"));
  } catch (_e) {
    /* the sign-in form stays */
  }
  try {
    await boot();
  } catch (_e) {
    setAuthKnown();
  }
}

function welcomeClose() {
  $("welcome-close").addEventListener("click", () => show($("welcome-banner"), false));
}

start();
