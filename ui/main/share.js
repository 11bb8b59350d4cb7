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
const SHARE_TIME = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });

const isWholeEmail = (text) => EMAIL_RE.test(textOf(text));
const firstWord = (text) => textOf(text).trim().split(/\s+/)[0] || "";
const shareTime = (seconds) => SHARE_TIME.format(new Date(seconds * 1000));
const peopleWord = (n) => n + " " + (n === 1 ? "person" : "people");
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
  if (from > nowS) return "starts " + shareTime(from) + (until > 0 ? " · until " + shareTime(until) : "");
  if (until > 0) return "until " + shareTime(until);
  return "";
}

// What one /api/share reply adds to the result: {granted, invited, errors, emailFailed,
// failedEmails} (failedEmails: the addresses whose invitation failed, lower-cased).
function readShareReply(body) {
  const out = { granted: 0, invited: 0, errors: [], emailFailed: [], failedEmails: [], grantsFailed: 0 };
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
  for (const a of Array.isArray(body.email_failed) ? body.email_failed : []) out.emailFailed.push(textOf(a));
  return out;
}

function openShare(node) {
  if (!node || typeof node !== "object") return null;
  const name = textOf(node.name);
  const folder = node.type === "folder";
  const master = isMasterFile(node);
  const org = ORGS.find((o) => o && o.id === node.org_id && o.byok === true);
  const queue = new Map();
  let closedAfterShare = false;
  let searchSeq = 0;
  let searchTimer = null;
  let answeredFor = null;  // the text whose search has answered or failed
  let found = [];

  const box = el("div", { class: "share-box" });
  const layer = openLayer(box, { label: "Share “" + name + "”", onClose: () => clearTimeout(searchTimer) });
  const close = () => {
    layer.close();
    if (closedAfterShare) refreshView();
  };

  // Levels.
  const levels = el("div", { class: "share-levels", role: "radiogroup" });
  for (const [value, label, note] of LEVELS) {
    const radio = el("input", { type: "radio", name: "share-perm", value, checked: value === "download",
                                disabled: value === "view" && master });
    levels.append(el("label", { class: "share-level" }, radio, el("b", { text: label }), el("span", { class: "muted", text: note })));
  }
  const level = () => (box.querySelector("input[name=share-perm]:checked") || {}).value || "download";
  const byokNote = el("p", { class: "share-note", hidden: true });
  if (org) byokNote.textContent = textOf(org.name) + " uses its own encryption key, so only members of " + textOf(org.name) +
    " can be co-owners. You can still give people outside it view or download access.";
  levels.addEventListener("change", () => show(byokNote, !!org && level() === "co-owner"));

  // Access window.
  const starts = el("input", { type: "datetime-local", class: "share-starts", "aria-label": "Starts" });
  const expires = el("input", { type: "datetime-local", class: "share-expires", "aria-label": "Expires" });
  for (const f of [starts, expires]) {
    f.addEventListener("click", () => { try { f.showPicker(); } catch (_e) { /* no picker */ } });
  }
  const summary = el("summary");
  const zone = (() => { try { return Intl.DateTimeFormat().resolvedOptions().timeZone || "local time"; } catch (_e) { return "local time"; } })();
  const drawSummary = () => {
    const bits = [];
    const s = fieldSeconds(starts.value);
    const x = fieldSeconds(expires.value);
    if (s) bits.push("starts " + shareTime(s));
    if (x) bits.push("expires " + shareTime(x));
    summary.textContent = "Access window — " + (bits.length > 0 ? bits.join(" · ") : "optional — set a start & expiry");
  };
  starts.addEventListener("change", drawSummary);
  expires.addEventListener("change", drawSummary);
  drawSummary();
  const windowBox = el("details", { class: "share-window" }, summary,
                       el("label", {}, "Starts ", starts), el("label", {}, "Expires ", expires),
                       el("p", { class: "muted", text: "Times are in your local timezone (" + zone + "). Leave blank for immediate start / no expiry. Enforced on-chain — an expired grant simply stops verifying, no revoke needed." }));

  // Adding people.
  const field = el("input", { type: "text", class: "share-q", autocomplete: "off",
                              placeholder: "Add people — search your network, or type an email to invite…" });
  const results = el("div", { class: "share-results" });
  const chips = el("div", { class: "share-chips" });
  const unmarked = el("input", { type: "checkbox", class: "share-unmarked" });
  const status = el("div", { class: "share-status", role: "status" });
  const shareBtn = el("button", { type: "button", class: "btn primary share-go" });
  const overBtn = el("button", { type: "button", class: "btn share-over", text: "Start Over", hidden: true });
  const directIds = new Set((Array.isArray(node.shared_with) ? node.shared_with : [])
    .filter((p) => p && !p.inherited).map((p) => textOf(p.id)));

  const drawButton = () => {
    shareBtn.disabled = queue.size === 0;
    shareBtn.textContent = "Share with " + peopleWord(queue.size);
  };
  const drawChips = () => {
    chips.replaceChildren(...[...queue.entries()].map(([key, q]) =>
      el("span", { class: "chip" + (q.kind === "email" ? " email" : ""), dataset: { key } },
         (q.kind === "email" ? "✉ " : "") + q.label,
         el("button", { type: "button", class: "ib", title: "Remove", text: "✕",
                        onclick: () => { queue.delete(key); drawChips(); drawButton(); drawResults(); } }))));
  };
  const enqueue = (key, item) => {
    delete shareBtn.dataset.done;  // a new queue after a finished share is a new share
    queue.set(key, item);
    field.value = "";
    found = [];
    answeredFor = null;
    results.replaceChildren();
    drawChips();
    drawButton();
    field.focus();
  };
  const queueEmail = (text) => {
    const address = text.trim().toLowerCase();
    enqueue(address, { kind: "email", id: address, label: address });
  };
  function drawResults() {
    const text = field.value.trim();
    if (text === "" || answeredFor !== text) {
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
      rows.push(el("button", { type: "button", class: "share-person", disabled: shared || queued,
                               onclick: () => enqueue(id, { kind: "user", id, label: firstWord(p.name) || textOf(p.email) }) },
                   av, el("span", { text: textOf(p.name) || textOf(p.email) }),
                   shared ? el("span", { class: "muted", text: "shared ✓" }) : null));
    }
    const lower = text.toLowerCase();
    if (isWholeEmail(text) && !found.some((p) => textOf(p.email).toLowerCase() === lower)) {
      rows.push(el("button", { type: "button", class: "share-email", disabled: queue.has(lower), onclick: () => queueEmail(text) },
                   "✉ Share with " + lower, el("span", { class: "muted", text: "by email" })));
    }
    if (rows.length === 0) rows.push(el("div", { class: "muted", text: "No matches — type a full email address to invite someone new." }));
    results.replaceChildren(...rows);
  }
  async function searchPeople(text, seq) {
    let list = [];
    try {
      const res = await api("/api/users/search?q=" + encodeURIComponent(text));
      if (seq !== searchSeq) return;
      if (res.ok) {
        const body = await readJson(res);
        list = Array.isArray(body.results) ? body.results.filter((p) => p && typeof p === "object") : [];
      }
    } catch (_e) {
      list = [];
    }
    if (seq !== searchSeq || !layer.isOpen()) return;
    found = list;
    answeredFor = text;
    drawResults();
  }
  field.addEventListener("input", () => {
    clearTimeout(searchTimer);
    const seq = ++searchSeq;
    const text = field.value.trim();
    found = [];
    answeredFor = null;
    results.replaceChildren();
    if (text === "") return;
    searchTimer = setTimeout(() => searchPeople(text, seq), SHARE_SEARCH_MS);
  });
  field.addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    const text = field.value.trim();
    // Only once this text's search has answered: an address with an account shows as a person.
    if (answeredFor !== text || !isWholeEmail(text) || found.some((p) => textOf(p.email).toLowerCase() === text.toLowerCase())) return;
    queueEmail(text);
  });

  const startOver = () => {
    queue.clear();
    field.value = "";
    found = [];
    answeredFor = null;
    results.replaceChildren();
    starts.value = "";
    expires.value = "";
    unmarked.checked = false;
    drawSummary();
    drawChips();
    drawButton();
    status.textContent = "";
    show(overBtn, false);
    field.focus();
  };
  overBtn.addEventListener("click", startOver);

  async function doShare() {
    if (shareBtn.dataset.done === "1") {
      close();
      return;
    }
    const s = fieldSeconds(starts.value);
    const x = fieldSeconds(expires.value);
    const problem = s && x && s >= x ? "The start time must be before the expiry."
      : x && x * 1000 <= Date.now() ? "The expiry time is already in the past." : null;
    if (problem) {
      status.textContent = "✗ " + problem;
      return;
    }
    const users = [...queue.values()].filter((q) => q.kind === "user").map((q) => q.id);
    const emails = [...queue.values()].filter((q) => q.kind === "email").map((q) => q.id);
    const fields = { node_id: node.id, share_type: level() };
    if (s) fields.starts_at = s;
    if (x) fields.expires_at = x;
    if (unmarked.checked) fields.serve_unmarked = "true";
    if (users.length > 0) fields.grantee = users.join(",");
    if (emails.length > 0) fields.email = emails.join(",");
    shareBtn.disabled = true;
    shareBtn.textContent = "Recording grants on-chain…";
    let got = { granted: 0, invited: 0, errors: [], emailFailed: [], failedEmails: [], grantsFailed: 0 };
    let whole = false;  // the whole request failed: nothing was done
    try {
      const res = await postForm("/api/share", fields);
      const body = await readJson(res);
      if (res.ok) got = readShareReply(body);
      else { got.errors.push(errText(body, "share failed (" + res.status + ")")); whole = true; }
    } catch (_e) {
      got.errors.push("share didn't complete — connection lost");
      whole = true;
    }
    const pieces = [];
    if (got.granted > 0) pieces.push("shared with " + peopleWord(got.granted) + " — recorded on-chain");
    if (got.invited > 0) pieces.push("sent to " + got.invited + " addresses by email — they'll get a link");
    if (x && (got.granted > 0 || got.invited > 0)) pieces.push("expires " + shareTime(x));
    const warning = got.emailFailed.length > 0
      ? " ⚠ We couldn't email " + got.emailFailed.join(", ") + " just now. Orvanta has been alerted and will re-send invitations automatically once email is working."
      : "";
    if (!whole) {
      // A retry sends only what failed: the addresses refused, and the people when a grant
      // failed (the count names none of them; granting again is harmless and e-mails nobody).
      for (const [key, q] of [...queue.entries()]) {
        const keep = q.kind === "email" ? got.failedEmails.includes(key) : got.grantsFailed > 0;
        if (!keep) queue.delete(key);
      }
    }
    if (!layer.isOpen()) {
      if (got.errors.length > 0) toast("✗ " + got.errors.join(" · "), { error: true });
      else {
        toast("✓ Share finished — " + (pieces.length > 0 ? pieces.join(" · ") : "nothing to do") + warning, { error: false, values: [name] });
        refreshView();
      }
      return;
    }
    show(overBtn, true);
    if (got.errors.length > 0) {
      status.textContent = "✗ " + got.errors.join(" · ") + (pieces.length > 0 ? " — otherwise: " + pieces.join(" · ") : "") + " Press Share to retry." + warning;
      drawChips();
      drawButton();
      if (pieces.length > 0) closedAfterShare = true;
      return;
    }
    status.textContent = "✓ " + (pieces.length > 0 ? cap(pieces.join(" · ")) : "Nothing to do.") + warning;
    queue.clear();
    drawChips();
    shareBtn.disabled = false;
    shareBtn.textContent = "Done";
    shareBtn.dataset.done = "1";
    closedAfterShare = true;
    refreshView();
  }
  shareBtn.addEventListener("click", doShare);

  box.append(
    el("div", { class: "share-head" },
       el("h2", { text: "Share “" + name + "”" }),
       el("button", { type: "button", class: "ib share-x", title: "Close", text: "✕", onclick: close })),
    el("p", { class: "muted", text: folder ? "Everyone you add can access every file inside." : "Choose what people you add are allowed to do." }),
    levels,
    master ? el("p", { class: "share-note", text: "Read only isn't available for master files. They're full-quality originals, so share them with Download permission." }) : null,
    byokNote, windowBox,
    el("label", { class: "share-unmarked-line" }, unmarked, " Send exact originals to these people (legal hold / internal transfer)"),
    field, results, chips, status,
    el("div", { class: "share-acts" }, overBtn, shareBtn),
    currentGrants(node, close));
  drawButton();
  setTimeout(() => field.focus(), SHARE_FOCUS_MS);
  return layer;
}

// ---- current grants

function currentGrants(node, closeDialog) {
  const shared = (Array.isArray(node.shared_with) ? node.shared_with : []).filter((p) => p && typeof p === "object");
  const invited = (Array.isArray(node.invited) ? node.invited : []).filter((p) => p && typeof p === "object");
  const wrap = el("div", { class: "share-current" });
  if (shared.length === 0 && invited.length === 0) return wrap;
  const direct = shared.filter((p) => !p.inherited);
  const head = el("div", { class: "share-current-head" }, el("b", { text: "Shared with" }),
                  el("span", { class: "muted", text: " — re-add a person to change their permission" }));
  if (direct.length + invited.length > 1) {
    head.append(el("button", { type: "button", class: "linkish danger share-revoke-all", text: "Revoke everyone",
                               onclick: () => revokeEveryone(node, direct, invited, closeDialog) }));
  }
  wrap.append(head);
  const nowS = Date.now() / 1000;
  for (const p of shared) {
    const who = textOf(p.name) || textOf(p.email) || textOf(p.id);
    const av = el("span", { class: "av", text: textOf(p.initials).slice(0, 3) || who.slice(0, 1) });
    const colour = safeColor(p.grad);
    if (colour) av.style.background = colour;
    const when = grantWindow(p, nowS);
    const line = el("div", { class: "share-grant", dataset: { id: textOf(p.id) } }, av,
                    el("span", { class: "who", text: who }),
                    el("span", { class: "muted", text: (LEVEL_WORD[p.share_type] || "download") + " ✓" + (when ? " · " + when : "") }));
    if (p.inherited) {
      line.append(el("span", { class: "muted", title: "Shared on the folder — manage it there",
                               text: " · via “" + (textOf(p.via) || "parent folder") + "”" }));
    } else {
      line.append(el("button", { type: "button", class: "linkish danger", text: "Revoke", onclick: () => revokeOne(node, p, closeDialog) }));
    }
    wrap.append(line);
  }
  for (const inv of invited) {
    const email = textOf(inv.email);
    const when = grantWindow(inv, nowS);
    wrap.append(el("div", { class: "share-invite", dataset: { email } }, el("span", { class: "av", text: "✉" }),
                   el("span", { class: "who", text: email }),
                   el("span", { class: "muted", text: (LEVEL_WORD[inv.share_type] || "download") + " · invited, not joined yet" + (when ? " · " + when : "") }),
                   el("button", { type: "button", class: "linkish danger", text: "Withdraw", onclick: () => withdrawInvite(node, email, closeDialog) })));
  }
  return wrap;
}

async function revokeOne(node, person, closeDialog) {
  const name = textOf(node.name);
  const first = firstWord(person.name) || textOf(person.email) || textOf(person.id);
  const go = await askConfirm("Revoke " + first + "'s access to “" + name + "”?\nThis writes an on-chain revocation for every file covered.",
                              { ok: "Revoke", danger: true });
  if (!go) return;
  const task = newTask(name, { kind: "share" }).set("Revoking " + first + "'s access on-chain…");
  try {
    const res = await postForm("/api/unshare", { node_id: node.id, grantee: textOf(person.id) });
    const body = await readJson(res);
    const failed = Number(body.people_failed) || 0;
    // A 2xx that reports the revocation failing kept the share: it is a failure.
    if (res.ok && failed === 0) {
      const tx = textOf(body.tx);
      task.done("✓ Access revoked · " + fmtCount(Number(body.files_revoked) || 0, "file") + " on-chain" + (tx ? " · " + tx.slice(0, 12) + "…" : ""),
                { error: false, values: [name, first] });
      closeDialog();
      refreshView();
    } else {
      task.done("✗ " + errText(body, res.ok ? "Revoke failed — the share is kept for a retry" : "Revoke failed (" + res.status + ") — retry"),
                { error: true });
    }
  } catch (_e) {
    task.done("✗ Revoke didn't complete — connection lost or timed out. Retry; already-revoked files are skipped.", { error: true });
  }
}

// Everyone with a direct share in one request, then each pending invitation withdrawn on its
// own; only what was really revoked or withdrawn is counted.
async function revokeEveryone(node, direct, invited, closeDialog) {
  const name = textOf(node.name);
  const total = direct.length + invited.length;
  const go = await askConfirm("Revoke access for all " + total + " people on “" + name + "”?" +
                              (invited.length > 0 ? "\nIncludes " + invited.length + " pending invitations." : "") +
                              "\nThis writes an on-chain revocation for every file covered.", { ok: "Revoke all", danger: true });
  if (!go) return;
  const task = newTask(name, { kind: "share" }).set("Revoking " + fmtCount(total, "share") + " on-chain…");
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
          if (Number.isFinite(n)) failed += n; else unknown = true;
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
    task.done("✓ Revoked " + fmtCount(revoked, "share") + " · " + fmtCount(files, "file grant") + " on-chain", { error: false, values: [name] });
    closeDialog();
    refreshView();
  } else {
    task.done("✗ " + (unknown ? "? revokes" : fmtCount(failed, "revoke")) + " failed — kept for retry", { error: true });
  }
}

async function withdrawInvite(node, email, closeDialog) {
  const name = textOf(node.name);
  const go = await askConfirm("Withdraw the invitation to " + email + " for “" + name + "”?", { ok: "Withdraw", danger: true });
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
