/* Main page section: the on-chain grant check that enables Download and Open on files shared
   with the person: asked as a button comes into view, at most 4 at once, cached per id for the
   view-cache generation. */

const GRANT_TRIES = 5;
const GRANT_STEP_MS = 1500;
const GRANT_PARALLEL = 4;

// Results per node id for one view-cache generation; a redraw cancels the checks under way.
const GRANTS = new Map();
let GRANT_EPOCH = -1;
let LIST_DRAWS = 0; // how often the list was drawn: a check begun for an earlier drawing stops
let GRANT_ACTIVE = 0;
const GRANT_WAITING = [];

function grantSlot() {
  if (GRANT_ACTIVE < GRANT_PARALLEL) {
    GRANT_ACTIVE += 1;
    return Promise.resolve();
  }
  return new Promise((resolve) => GRANT_WAITING.push(resolve));
}

function grantDone() {
  const next = GRANT_WAITING.shift();
  if (next) next();
  else GRANT_ACTIVE -= 1;
}

function showGrant(button, verb, result) {
  button.classList.remove("busy");
  if (button.dataset.icon !== undefined) button.textContent = button.dataset.icon;
  button.dataset.grant = result;
  button.disabled = result !== "allowed";
  button.title =
    result === "allowed"
      ? verb + " — on-chain grant confirmed"
      : result === "view"
        ? "Your on-chain grant is view-only — use View"
        : "No active on-chain grant found for you";
}

async function askGrant(id) {
  await grantSlot();
  try {
    const res = await api("/api/verify/" + encodeURIComponent(textOf(id)));
    const body = await readJson(res);
    if (!res.ok || body.allowed !== true) return null;
    return body.can_download === false ? "view" : "allowed";
  } catch (_e) {
    return null;
  } finally {
    grantDone();
  }
}

async function gateOnChain(node, button, verb = "Download") {
  if (VC_EPOCH !== GRANT_EPOCH) {
    GRANTS.clear();
    GRANT_EPOCH = VC_EPOCH;
  }
  const draw = LIST_DRAWS;
  const epoch = VC_EPOCH;
  const live = () => draw === LIST_DRAWS && document.contains(button);
  if (button.dataset.icon === undefined) button.dataset.icon = button.textContent;
  button.disabled = true;
  button.classList.add("busy");
  button.replaceChildren(el("span", { class: "spin" }));
  button.title = "Confirming on-chain grant…";
  const known = GRANTS.get(node.id);
  if (known) {
    showGrant(button, verb, known);
    return;
  }
  for (let attempt = 1; attempt <= GRANT_TRIES; attempt++) {
    const result = await askGrant(node.id);
    if (result !== null && epoch === VC_EPOCH) GRANTS.set(node.id, result);
    if (!live()) return;
    if (result !== null) {
      showGrant(button, verb, result);
      return;
    }
    if (attempt < GRANT_TRIES) await wait(GRANT_STEP_MS * attempt);
    if (!live()) return;
  }
  if (epoch === VC_EPOCH) GRANTS.set(node.id, "none");
  showGrant(button, verb, "none");
}

// Checks start when a waiting button comes into view.
const GRANT_SEEN =
  typeof IntersectionObserver === "function"
    ? new IntersectionObserver((entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          GRANT_SEEN.unobserve(entry.target);
          startGrant(entry.target);
        }
      })
    : null;

function startGrant(button) {
  const row = button.closest(".row");
  const info = row ? ROW_INFO.get(row) : null;
  if (!info || button.dataset.grant !== "pending") return;
  button.dataset.grant = "checking";
  gateOnChain(
    info.node,
    button,
    button.getAttribute("aria-label") === "Open in its app" ? "Open" : "Download",
  );
}

function watchGrants() {
  LIST_DRAWS += 1;
  if (GRANT_SEEN) GRANT_SEEN.disconnect();
  // Rows drawn again in a new order keep their buttons: checks cut short start over.
  for (const button of $("grid").querySelectorAll(
    "button[data-grant=pending], button[data-grant=checking]",
  )) {
    button.dataset.grant = "pending";
    button.disabled = true;
    if (GRANT_SEEN) GRANT_SEEN.observe(button);
    else startGrant(button);
  }
}

new MutationObserver(watchGrants).observe($("grid"), { childList: true });
