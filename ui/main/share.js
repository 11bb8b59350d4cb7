/* Main page section: the share dialog. People and e-mail addresses queue as chips; one Share
   click sends them all in one request, so the service records one transaction for the whole
   share. Current grants can be revoked and pending invitations withdrawn. Nothing queued is
   committed before Share, so the dialog can be closed at any time. */

const SHARE_SEARCH_MS = 220;
const SHARE_FOCUS_MS = 40;
const LEVELS = [
  ["view", "Read only", "View in the browser — no download"],
  ["download", "Download", "View and download a copy"],
  ["co-owner", "Co-Owner", "Edit, download and re-share with others"],
];
const LEVEL_WORD = { view: "read only", "co-owner": "co-owner", download: "download" };
// One whole address: nothing that separates two addresses or quotes one may be part of it.
const EMAIL_RE = /^[^\s,;<>"]+@[^\s,;<>"]+\.[^\s,;<>"]+$/;
const SHARE_TIME = new Intl.DateTimeFormat(undefined, {
  month: "short",
  day: "numeric",
  hour: "2-digit",
  minute: "2-digit",
});

const isWholeEmail = (text) => EMAIL_RE.test(textOf(text));
const firstWord = (text) => textOf(text).trim().split(/\s+/)[0] || "";
const shareTime = (seconds) => SHARE_TIME.format(new Date(seconds * 1000));
const peopleWord = (n) => fmtCount(n, "person", "people");
// A text ending a sentence: a full stop unless it has its own.
const sentenceEnd = (text) => (/[.!?…]$/.test(text) ? text : text + ".");
const cap = (text) => (text === "" ? text : text[0].toUpperCase() + text.slice(1));
// Seconds of a datetime-local value as the browser reads local time, rounded down; 0 for blank.
const fieldSeconds = (value) => {
  if (!value) return 0;
  const ms = new Date(value).getTime();
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : 0;
};
const ownSeconds = (value) => (Number.isFinite(Number(value)) ? Number(value) : 0);

function grantWindow(p, nowS) {
  const from = ownSeconds(p.not_before);
  const until = ownSeconds(p.not_after);
  if (until > 0 && until <= nowS) return "expired " + shareTime(until);
  if (from > nowS)
    return "starts " + shareTime(from) + (until > 0 ? " · until " + shareTime(until) : "");
  if (until > 0) return "until " + shareTime(until);
  return "";
}

// What one /api/share reply adds to the result: {granted, invited, errors, emailFailed,
// failedEmails} (failedEmails: the addresses whose invitation failed, lower-cased).
function readShareReply(body) {
  const out = {
    granted: 0,
    invited: 0,
    errors: [],
    emailFailed: [],
    failedEmails: [],
    grantsFailed: 0,
  };
  if (body.invited === undefined) out.granted += Number(body.granted) || 0;
  if (body.emailed !== undefined) out.invited += Number(body.emailed) || 0;
  else if (body.invited_count !== undefined) out.invited += Number(body.invited_count) || 0;
  else if (body.invited === true) out.invited += 1;
  const failed = Number(body.failed) || 0;
  if (failed > 0) {
    out.grantsFailed = failed;
    out.errors.push(fmtCount(failed, "grant") + " failed");
  }
  for (const f of Array.isArray(body.invite_failed) ? body.invite_failed : []) {
    if (!f || typeof f !== "object") continue;
    out.errors.push(textOf(f.email) + ": " + textOf(f.error));
    out.failedEmails.push(textOf(f.email).toLowerCase());
  }
  for (const a of Array.isArray(body.email_failed) ? body.email_failed : [])
    out.emailFailed.push(textOf(a));
  return out;
}

// The read-only / download / co-owner choice, with the note on an organisation's own key.
function shareLevelPicker(node) {
  const master = isMasterFile(node);
  const org = ORGS.find((o) => o && o.id === node.org_id && o.byok === true);
  const levels = el("div", { class: "share-levels", role: "radiogroup" });
  for (const [value, label, note] of LEVELS) {
    const radio = el("input", {
      type: "radio",
      name: "share-perm",
      value,
      checked: value === "download",
      disabled: value === "view" && master,
    });
    levels.append(
      el(
        "label",
        { class: "share-level" },
        radio,
        el("b", { text: label }),
        el("span", { class: "muted", text: note }),
      ),
    );
  }
  const level = () =>
    (levels.querySelector("input[name=share-perm]:checked") || {}).value || "download";
  const byokNote = el("p", { class: "share-note", hidden: true });
  if (org)
    byokNote.textContent =
      textOf(org.name) +
      " uses its own encryption key, so only members of " +
      textOf(org.name) +
      " can be co-owners. You can still give people outside it view or download access.";
  levels.addEventListener("change", () => show(byokNote, !!org && level() === "co-owner"));
  return { levels, byokNote, level, master };
}

// The optional start and expiry, in a fold whose summary says what is set.
function shareAccessWindow() {
  const starts = el("input", {
    type: "datetime-local",
    class: "share-starts",
    "aria-label": "Starts",
  });
  const expires = el("input", {
    type: "datetime-local",
    class: "share-expires",
    "aria-label": "Expires",
  });
  for (const f of [starts, expires]) {
    f.addEventListener("click", () => {
      try {
        f.showPicker();
      } catch (_e) {
        /* no picker */
      }
    });
  }
  const summary = el("summary");
  const zone = (() => {
    try {
      return Intl.DateTimeFormat().resolvedOptions().timeZone || "local time";
    } catch (_e) {
      return "local time";
    }
  })();
  const drawSummary = () => {
    const bits = [];
    const s = fieldSeconds(starts.value);
    const x = fieldSeconds(expires.value);
    if (s) bits.push("starts " + shareTime(s));
    if (x) bits.push("expires " + shareTime(x));
    summary.textContent =
      "Access window — " + (bits.length > 0 ? bits.join(" · ") : "optional — set a start & expiry");
  };
  starts.addEventListener("change", drawSummary);
  expires.addEventListener("change", drawSummary);
  drawSummary();
  const windowBox = el(
    "details",
    { class: "share-window" },
    summary,
    el("label", {}, "Starts ", starts),
    el("label", {}, "Expires ", expires),
    el("p", {
      class: "muted",
      text:
        "Times are in your local timezone (" +
        zone +
        "). Leave blank for immediate start / no expiry. Enforced on-chain — an expired grant simply stops verifying, no revoke needed.",
    }),
  );
  return { starts, expires, windowBox, drawSummary };
}

function drawShareButton({ queue, shareBtn }) {
  shareBtn.disabled = queue.size === 0;
  shareBtn.textContent = "Share with " + peopleWord(queue.size);
}

function drawShareChips(d) {
  const { queue, chips } = d;
  chips.replaceChildren(
    ...[...queue.entries()].map(([key, q]) =>
      el(
        "span",
        { class: "chip" + (q.kind === "email" ? " email" : ""), dataset: { key } },
        (q.kind === "email" ? "✉ " : "") + q.label,
        el("button", {
          type: "button",
          class: "ib",
          title: "Remove",
          text: "✕",
          onclick: () => {
            queue.delete(key);
            drawShareChips(d);
            drawShareButton(d);
            drawShareResults(d);
          },
        }),
      ),
    ),
  );
}

// Queues a person or an address and clears the search for the next one.
function queueSharee(d, key, item) {
  delete d.shareBtn.dataset.done; // a new queue after a finished share is a new share
  d.queue.set(key, item);
  d.field.value = "";
  d.found = [];
  d.answeredFor = null;
  d.results.replaceChildren();
  drawShareChips(d);
  drawShareButton(d);
  d.field.focus();
}

function queueShareEmail(d, text) {
  const address = text.trim().toLowerCase();
  queueSharee(d, address, { kind: "email", id: address, label: address });
}

// The answered search's people, and the typed address when it is a whole one of nobody found.
function drawShareResults(d) {
  const { field, results, found, queue, directIds } = d;
  const text = field.value.trim();
  if (text === "" || d.answeredFor !== text) {
    results.replaceChildren();
    return;
  }
  const rows = [];
  for (const p of found) {
    const id = textOf(p.id);
    const shared = directIds.has(id);
    const queued = queue.has(id);
    const av = el("span", { class: "av", text: textOf(p.initials).slice(0, 3) });
    const grad = Array.isArray(p.grad) ? p.grad.map(safeColor) : [safeColor(p.grad)];
    if (grad[0]) av.style.background = grad[0];
    rows.push(
      el(
        "button",
        {
          type: "button",
          class: "share-person",
          disabled: shared || queued,
          onclick: () =>
            queueSharee(d, id, { kind: "user", id, label: firstWord(p.name) || textOf(p.email) }),
        },
        av,
        el("span", { text: textOf(p.name) || textOf(p.email) }),
        shared ? el("span", { class: "muted", text: "shared ✓" }) : null,
      ),
    );
  }
  const lower = text.toLowerCase();
  if (isWholeEmail(text) && !found.some((p) => textOf(p.email).toLowerCase() === lower)) {
    rows.push(
      el(
        "button",
        {
          type: "button",
          class: "share-email",
          disabled: queue.has(lower),
          onclick: () => queueShareEmail(d, text),
        },
        "✉ Share with " + lower,
        el("span", { class: "muted", text: "by email" }),
      ),
    );
  }
  if (rows.length === 0)
    rows.push(
      el("div", {
        class: "muted",
        text: "No matches — type a full email address to invite someone new.",
      }),
    );
  results.replaceChildren(...rows);
}

// One search of the people field; an answer that a later search or a closed dialog overtook
// is dropped.
async function searchSharees(d, text, seq) {
  let list = [];
  try {
    const res = await api("/api/users/search?q=" + encodeURIComponent(text));
    if (seq !== d.searchSeq) return;
    if (res.ok) {
      const body = await readJson(res);
      list = Array.isArray(body.results)
        ? body.results.filter((p) => p && typeof p === "object")
        : [];
    }
  } catch (_e) {
    list = [];
  }
  if (seq !== d.searchSeq || !d.layer.isOpen()) return;
  d.found = list;
  d.answeredFor = text;
  drawShareResults(d);
}

// Typing searches after a pause; Enter queues a whole address once its search has answered.
function watchShareField(d) {
  const { field, results } = d;
  field.addEventListener("input", () => {
    clearTimeout(d.searchTimer);
    const seq = ++d.searchSeq;
    const text = field.value.trim();
    d.found = [];
    d.answeredFor = null;
    results.replaceChildren();
    if (text === "") return;
    d.searchTimer = setTimeout(() => searchSharees(d, text, seq), SHARE_SEARCH_MS);
  });
  field.addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    const text = field.value.trim();
    // Only once this text's search has answered: an address with an account shows as a person.
    if (
      d.answeredFor !== text ||
      !isWholeEmail(text) ||
      d.found.some((p) => textOf(p.email).toLowerCase() === text.toLowerCase())
    )
      return;
    queueShareEmail(d, text);
  });
}

function startShareOver(d) {
  d.queue.clear();
  d.field.value = "";
  d.found = [];
  d.answeredFor = null;
  d.results.replaceChildren();
  d.starts.value = "";
  d.expires.value = "";
  d.unmarked.checked = false;
  d.drawSummary();
  drawShareChips(d);
  drawShareButton(d);
  d.status.textContent = "";
  show(d.overBtn, false);
  d.field.focus();
}

// The /api/share fields of the queue, the level, the window and the originals box.
function shareRequestFields(d, s, x) {
  const users = [...d.queue.values()].filter((q) => q.kind === "user").map((q) => q.id);
  const emails = [...d.queue.values()].filter((q) => q.kind === "email").map((q) => q.id);
  const fields = { node_id: d.node.id, share_type: d.level() };
  if (s) fields.starts_at = s;
  if (x) fields.expires_at = x;
  if (d.unmarked.checked) fields.serve_unmarked = "true";
  if (users.length > 0) fields.grantee = users.join(",");
  if (emails.length > 0) fields.email = emails.join(",");
  return fields;
}

// Sends the share; `whole` when the whole request failed and nothing was done.
async function postShare(fields) {
  let got = {
    granted: 0,
    invited: 0,
    errors: [],
    emailFailed: [],
    failedEmails: [],
    grantsFailed: 0,
  };
  let whole = false;
  try {
    const res = await postForm("/api/share", fields);
    const body = await readJson(res);
    if (res.ok) got = readShareReply(body);
    else {
      got.errors.push(errText(body, "share failed (" + res.status + ")"));
      whole = true;
    }
  } catch (_e) {
    got.errors.push("share didn't complete — connection lost");
    whole = true;
  }
  return { got, whole };
}

// What was done, as phrases, and the warning about invitations not e-mailed yet.
function shareResultPieces(got, x) {
  const pieces = [];
  if (got.granted > 0)
    pieces.push("shared with " + peopleWord(got.granted) + " — recorded on-chain");
  if (got.invited > 0)
    pieces.push(
      "sent to " + fmtCount(got.invited, "address", "addresses") + " by email — they'll get a link",
    );
  if (x && (got.granted > 0 || got.invited > 0)) pieces.push("expires " + shareTime(x));
  const warning =
    got.emailFailed.length > 0
      ? " ⚠ We couldn't email " +
        got.emailFailed.join(", ") +
        " just now. Orvanta has been alerted and will re-send invitations automatically once email is working."
      : "";
  return { pieces, warning };
}

// A retry sends only what failed: the addresses refused, and the people when a grant failed
// (the count names none of them; granting again is harmless and e-mails nobody).
function keepFailedSharees(queue, got) {
  for (const [key, q] of [...queue.entries()]) {
    const keep = q.kind === "email" ? got.failedEmails.includes(key) : got.grantsFailed > 0;
    if (!keep) queue.delete(key);
  }
}

// The outcome in the dialog, or as a toast when the dialog was closed meanwhile.
function showShareResult(d, got, pieces, warning) {
  const { shareBtn } = d;
  if (!d.layer.isOpen()) {
    if (got.errors.length > 0) toast("✗ " + got.errors.join(" · "), { error: true });
    else {
      toast(
        "✓ Share finished — " +
          (pieces.length > 0 ? pieces.join(" · ") : "nothing to do") +
          warning,
        { error: false, values: [d.name] },
      );
      refreshView();
    }
    return;
  }
  show(d.overBtn, true);
  if (got.errors.length > 0) {
    d.status.textContent =
      sentenceEnd(
        "✗ " +
          got.errors.join(" · ") +
          (pieces.length > 0 ? " — otherwise: " + pieces.join(" · ") : ""),
      ) +
      " Press Share to retry." +
      warning;
    drawShareChips(d);
    drawShareButton(d);
    if (pieces.length > 0) d.closedAfterShare = true;
    return;
  }
  d.status.textContent =
    "✓ " + (pieces.length > 0 ? cap(pieces.join(" · ")) : "Nothing to do.") + warning;
  d.queue.clear();
  drawShareChips(d);
  shareBtn.disabled = false;
  shareBtn.textContent = "Done";
  shareBtn.dataset.done = "1";
  d.closedAfterShare = true;
  refreshView();
}

// Share (or Done, once a share went through): checks the window, sends, shows the outcome.
async function sendShare(d) {
  const { shareBtn } = d;
  if (shareBtn.dataset.done === "1") {
    d.close();
    return;
  }
  const s = fieldSeconds(d.starts.value);
  const x = fieldSeconds(d.expires.value);
  const problem =
    s && x && s >= x
      ? "The start time must be before the expiry."
      : x && x * 1000 <= Date.now()
        ? "The expiry time is already in the past."
        : null;
  if (problem) {
    d.status.textContent = "✗ " + problem;
    return;
  }
  const fields = shareRequestFields(d, s, x);
  shareBtn.disabled = true;
  shareBtn.textContent = "Recording grants on-chain…";
  const { got, whole } = await postShare(fields);
  const { pieces, warning } = shareResultPieces(got, x);
  if (!whole) keepFailedSharees(d.queue, got);
  showShareResult(d, got, pieces, warning);
}

// The dialog's state `d`: the item, the queue (key -> {kind, id, label}), the latest search
// and what it found, whether a share went through (the view is redrawn on close), its parts.
function openShare(node) {
  if (!node || typeof node !== "object") return null;
  const name = textOf(node.name);
  const box = el("div", { class: "share-box" });
  const d = {
    node,
    name,
    box,
    queue: new Map(),
    closedAfterShare: false,
    searchSeq: 0,
    searchTimer: null,
    answeredFor: null, // the text whose search has answered or failed
    found: [],
    directIds: new Set(
      (Array.isArray(node.shared_with) ? node.shared_with : [])
        .filter((p) => p && !p.inherited)
        .map((p) => textOf(p.id)),
    ),
  };
  d.layer = openLayer(box, {
    label: "Share “" + name + "”",
    onClose: () => clearTimeout(d.searchTimer),
  });
  d.close = () => {
    d.layer.close();
    if (d.closedAfterShare) refreshView();
  };
  const { levels, byokNote, level, master } = shareLevelPicker(node);
  const { starts, expires, windowBox, drawSummary } = shareAccessWindow();
  Object.assign(d, {
    level,
    starts,
    expires,
    drawSummary,
    field: el("input", {
      type: "text",
      class: "share-q",
      autocomplete: "off",
      placeholder: "Add people — search your network, or type an email to invite…",
    }),
    results: el("div", { class: "share-results" }),
    chips: el("div", { class: "share-chips" }),
    unmarked: el("input", { type: "checkbox", class: "share-unmarked" }),
    status: el("div", { class: "share-status", role: "status" }),
    shareBtn: el("button", { type: "button", class: "btn primary share-go" }),
    overBtn: el("button", {
      type: "button",
      class: "btn share-over",
      text: "Start Over",
      hidden: true,
    }),
  });
  watchShareField(d);
  d.overBtn.addEventListener("click", () => startShareOver(d));
  d.shareBtn.addEventListener("click", () => sendShare(d));

  box.append(
    el(
      "div",
      { class: "share-head" },
      el("h2", { text: "Share “" + name + "”" }),
      el("button", {
        type: "button",
        class: "ib share-x",
        title: "Close",
        text: "✕",
        onclick: d.close,
      }),
    ),
    el("p", {
      class: "muted",
      text:
        node.type === "folder"
          ? "Everyone you add can access every file inside."
          : "Choose what people you add are allowed to do.",
    }),
    levels,
    master
      ? el("p", {
          class: "share-note",
          text: "Read only isn't available for master files. They're full-quality originals, so share them with Download permission.",
        })
      : null,
    byokNote,
    windowBox,
    el(
      "label",
      { class: "share-unmarked-line" },
      d.unmarked,
      " Send exact originals to these people (legal hold / internal transfer)",
    ),
    d.field,
    d.results,
    d.chips,
    d.status,
    el("div", { class: "share-acts" }, d.overBtn, d.shareBtn),
    currentGrants(node, d.close),
  );
  drawShareButton(d);
  setTimeout(() => d.field.focus(), SHARE_FOCUS_MS);
  return d.layer;
}

// ---- current grants

function currentGrants(node, closeDialog) {
  const shared = (Array.isArray(node.shared_with) ? node.shared_with : []).filter(
    (p) => p && typeof p === "object",
  );
  const invited = (Array.isArray(node.invited) ? node.invited : []).filter(
    (p) => p && typeof p === "object",
  );
  const wrap = el("div", { class: "share-current" });
  if (shared.length === 0 && invited.length === 0) return wrap;
  const direct = shared.filter((p) => !p.inherited);
  const head = el(
    "div",
    { class: "share-current-head" },
    el("b", { text: "Shared with" }),
    el("span", { class: "muted", text: " — re-add a person to change their permission" }),
  );
  if (direct.length + invited.length > 1) {
    head.append(
      el("button", {
        type: "button",
        class: "linkish danger share-revoke-all",
        text: "Revoke everyone",
        onclick: () => revokeEveryone(node, direct, invited, closeDialog),
      }),
    );
  }
  wrap.append(head);
  const nowS = Date.now() / 1000;
  for (const p of shared) {
    const who = textOf(p.name) || textOf(p.email) || textOf(p.id);
    const av = el("span", { class: "av", text: textOf(p.initials).slice(0, 3) || who.slice(0, 1) });
    const colour = safeColor(p.grad);
    if (colour) av.style.background = colour;
    const when = grantWindow(p, nowS);
    const line = el(
      "div",
      { class: "share-grant", dataset: { id: textOf(p.id) } },
      av,
      el("span", { class: "who", text: who }),
      el("span", {
        class: "muted",
        text: (LEVEL_WORD[p.share_type] || "download") + " ✓" + (when ? " · " + when : ""),
      }),
    );
    if (p.inherited) {
      line.append(
        el("span", {
          class: "muted",
          title: "Shared on the folder — manage it there",
          text: " · via “" + (textOf(p.via) || "parent folder") + "”",
        }),
      );
    } else {
      line.append(
        el("button", {
          type: "button",
          class: "linkish danger",
          text: "Revoke",
          onclick: () => revokeOne(node, p, closeDialog),
        }),
      );
    }
    wrap.append(line);
  }
  for (const inv of invited) {
    const email = textOf(inv.email);
    const when = grantWindow(inv, nowS);
    wrap.append(
      el(
        "div",
        { class: "share-invite", dataset: { email } },
        el("span", { class: "av", text: "✉" }),
        el("span", { class: "who", text: email }),
        el("span", {
          class: "muted",
          text:
            (LEVEL_WORD[inv.share_type] || "download") +
            " · invited, not joined yet" +
            (when ? " · " + when : ""),
        }),
        el("button", {
          type: "button",
          class: "linkish danger",
          text: "Withdraw",
          onclick: () => withdrawInvite(node, email, closeDialog),
        }),
      ),
    );
  }
  return wrap;
}

async function revokeOne(node, person, closeDialog) {
  const name = textOf(node.name);
  const first = firstWord(person.name) || textOf(person.email) || textOf(person.id);
  const go = await askConfirm(
    "Revoke " +
      first +
      "'s access to “" +
      name +
      "”?\nThis writes an on-chain revocation for every file covered.",
    { ok: "Revoke", danger: true },
  );
  if (!go) return;
  const task = newTask(name, { kind: "share" }).set("Revoking " + first + "'s access on-chain…");
  try {
    const res = await postForm("/api/unshare", { node_id: node.id, grantee: textOf(person.id) });
    const body = await readJson(res);
    const failed = Number(body.people_failed) || 0;
    // A 2xx that reports the revocation failing kept the share: it is a failure.
    if (res.ok && failed === 0) {
      const tx = textOf(body.tx);
      task.done(
        "✓ Access revoked · " +
          fmtCount(Number(body.files_revoked) || 0, "file") +
          " on-chain" +
          (tx ? " · " + tx.slice(0, 12) + "…" : ""),
        { error: false, values: [name, first] },
      );
      closeDialog();
      refreshView();
    } else {
      task.done(
        "✗ " +
          errText(
            body,
            res.ok
              ? "Revoke failed — the share is kept for a retry"
              : "Revoke failed (" + res.status + ") — retry",
          ),
        { error: true },
      );
    }
  } catch (_e) {
    task.done(
      "✗ Revoke didn't complete — connection lost or timed out. Retry; already-revoked files are skipped.",
      { error: true },
    );
  }
}

// Everyone with a direct share in one request, then each pending invitation withdrawn on its
// own; only what was really revoked or withdrawn is counted.
async function revokeEveryone(node, direct, invited, closeDialog) {
  const name = textOf(node.name);
  const total = direct.length + invited.length;
  const go = await askConfirm(
    "Revoke access for all " +
      peopleWord(total) +
      " on “" +
      name +
      "”?" +
      (invited.length > 0
        ? "\nIncludes " + fmtCount(invited.length, "pending invitation") + "."
        : "") +
      "\nThis writes an on-chain revocation for every file covered.",
    { ok: "Revoke all", danger: true },
  );
  if (!go) return;
  const task = newTask(name, { kind: "share" }).set(
    "Revoking " + fmtCount(total, "share") + " on-chain…",
  );
  let revoked = 0;
  let files = 0;
  let failed = 0;
  let unknown = false;
  try {
    if (direct.length > 0) {
      const res = await postForm("/api/unshare", { node_id: node.id, grantee: "*" });
      const body = await readJson(res);
      if (res.ok) {
        revoked += Number(body.people_revoked) || 0;
        files += Number(body.files_revoked) || 0;
        if (body.people_failed !== undefined && body.people_failed !== null) {
          const n = Number(body.people_failed);
          if (Number.isFinite(n)) failed += n;
          else unknown = true;
        }
      } else {
        unknown = true;
      }
    }
    for (const inv of invited) {
      let ok = false;
      try {
        ok = (await postForm("/api/unshare", { node_id: node.id, email: textOf(inv.email) })).ok;
      } catch (_e) {
        ok = false;
      }
      if (ok) revoked += 1;
      else failed += 1;
    }
  } catch (_e) {
    task.done("✗ Revoke didn't complete — connection lost or timed out. Retry.", { error: true });
    return;
  }
  if (failed === 0 && !unknown) {
    task.done(
      "✓ Revoked " +
        fmtCount(revoked, "share") +
        " · " +
        fmtCount(files, "file grant") +
        " on-chain",
      { error: false, values: [name] },
    );
    closeDialog();
    refreshView();
  } else {
    task.done(
      "✗ " + (unknown ? "? revokes" : fmtCount(failed, "revoke")) + " failed — kept for retry",
      { error: true },
    );
  }
}

async function withdrawInvite(node, email, closeDialog) {
  const name = textOf(node.name);
  const go = await askConfirm("Withdraw the invitation to " + email + " for “" + name + "”?", {
    ok: "Withdraw",
    danger: true,
  });
  if (!go) return;
  try {
    const res = await postForm("/api/unshare", { node_id: node.id, email });
    const body = await readJson(res);
    if (res.ok) {
      toast("✓ Invitation to " + email + " withdrawn", { error: false, values: [email, name] });
      closeDialog();
      refreshView();
    } else {
      toast("✗ " + errText(body, "Withdraw failed (" + res.status + ")"), { error: true });
    }
  } catch (_e) {
    toast("✗ Withdraw didn't complete — retry", { error: true });
  }
}

HOOKS.share = openShare;
