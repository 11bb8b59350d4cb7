/* Main page section: deleting items. The two-choice delete (Trash or erase), restore and erase
   in Trash one by one, and the bulk actions with Undo (download, Trash, erase, revoke). */

const ERASE_QUESTION =
  "Fragments are cryptographically wiped and any on-chain grants revoked. This cannot be undone.";

async function deleteItem(node) {
  const folder = node.type === "folder";
  const chosen = await choiceDialog(
    "Delete " + quoted(node) + "?",
    ["Choose what happens to this " + (folder ? "folder and everything inside it" : "file")],
    [
      {
        label: "Move to Trash",
        caption: "Recoverable · auto-erases after 30 days",
        value: "trash",
        primary: true,
      },
      {
        label: "Erase permanently",
        caption: "Immediate cryptographic erasure · cannot be undone",
        value: "erase",
        danger: true,
      },
      { label: "Cancel", value: null },
    ],
  );
  if (chosen === "trash") await trashItem(node);
  if (
    chosen === "erase" &&
    (await askConfirm("Erase " + quoted(node) + " permanently?\n\n" + ERASE_QUESTION, {
      ok: "Erase",
      danger: true,
    }))
  ) {
    await eraseItem(node);
  }
}

async function restoreOne(id) {
  const out = await postFields("/api/restore", { node_id: id });
  return out.ok ? null : failText(out.body, "Restore failed");
}

async function trashItem(node) {
  const row = ROW_OF.get(node.id);
  if (row) row.classList.add("moving");
  const out = await postFields("/api/delete", { node_id: node.id });
  if (!out.ok) {
    if (row) row.classList.remove("moving");
    toast("✗ " + failText(out.body, "Could not move to Trash"), { error: true });
    return;
  }
  refreshView();
  const name = nameOf(node);
  undoToast(quoted(node) + " moved to Trash", async () => {
    const problem = await restoreOne(node.id);
    refreshView();
    return problem === null
      ? { text: "“" + name + "” restored", error: false }
      : { text: "✗ " + problem, error: true };
  });
}

async function restoreItem(node) {
  const problem = await restoreOne(node.id);
  if (problem === null) toast(quoted(node) + " restored", { error: false });
  else toast("✗ " + problem, { error: true });
  if (trashOnScreen()) loadTrash();
}

// The erase reply's counts and whether it was queued; ok false with the failure's text.
async function eraseOne(id) {
  const out = await postFields("/api/erase", { node_id: id });
  if (!out.ok) return { ok: false, text: failText(out.body, "Erase failed") };
  const b = out.body;
  return {
    ok: true,
    queued: !!b.queued,
    files: Number(b.erased_files) || 0,
    grants: Number(b.grants_revoked) || 0,
    revokeErrors: Number(b.revoke_errors) || 0,
  };
}

const REVOKE_WARNING = "on-chain revocations failed (fragments wiped; access dead regardless)";

async function eraseItem(node) {
  const line = newTask(nameOf(node), { kind: "erase" }).set(
    "Erasing — revoking grants + wiping fragments…",
  );
  const r = await eraseOne(node.id);
  if (!r.ok) line.done("✗ " + r.text, { error: true });
  else if (r.queued) watchBackgroundErase(line);
  else if (r.revokeErrors > 0)
    line.done("Erased — ⚠ " + r.revokeErrors + " " + REVOKE_WARNING, { error: true });
  else
    line.done(
      "✓ Erased · " +
        fmtCount(r.files, "file") +
        " wiped" +
        (r.grants > 0 ? " · " + fmtCount(r.grants, "grant") + " revoked" : ""),
      { error: false },
    );
  if (trashOnScreen()) loadTrash();
  else refreshView();
  scheduleTrashCheck();
}

function trashActions(holder, node) {
  if (TRASH_BROWSE) return;
  if (isErasing(node)) {
    const left = Number(node.erasing.remaining);
    const badge = el(
      "span",
      { class: "badge erasing" },
      el("span", { class: "spin" }),
      " " +
        (node.erasing.remaining !== undefined &&
        node.erasing.remaining !== null &&
        Number.isFinite(left)
          ? "Erasing · " + left + " left"
          : "Erasing…"),
    );
    const error = textOf(node.erasing.error);
    badge.title =
      error !== ""
        ? error
        : "Being permanently erased on the server. You can close Orvanta; it carries on.";
    holder.append(badge);
    return;
  }
  holder.append(
    rowBtn("restore", "Restore", () => restoreItem(node)),
    rowBtn(
      "erase",
      "Erase permanently",
      async () => {
        if (
          await askConfirm("Erase " + quoted(node) + " permanently? This cannot be undone.", {
            ok: "Erase",
            danger: true,
          })
        )
          eraseItem(node);
      },
      "danger",
    ),
  );
}

// ---- bulk actions

async function bulkDownload(nodes) {
  const viewOnly = nodes.filter((n) => n.type !== "folder" && accessOf(n) === "view");
  if (viewOnly.length > 0)
    toast(fmtCount(viewOnly.length, "view-only file") + " skipped (no download access)", {
      error: false,
    });
  for (const node of nodes) {
    if (node.type === "folder") await downloadFolder(node);
    else if (accessOf(node) !== "view") await downloadFile(node);
  }
}

async function bulkTrash(nodes) {
  const n = nodes.length;
  if (
    n === 0 ||
    !(await askConfirm(
      "Move " + fmtCount(n, "item") + " to Trash?\n\nRecoverable for 30 days, then auto-erased.",
      { ok: "Move to Trash" },
    ))
  )
    return;
  const line = newTask(fmtCount(n, "item")).set("Moving to Trash…");
  dimRows(
    nodes.map((x) => x.id),
    true,
  );
  const moved = [];
  for (const node of nodes) {
    const out = await postFields("/api/delete", { node_id: node.id });
    if (out.ok) moved.push(node.id);
  }
  const failed = n - moved.length;
  if (failed > 0)
    line.done("Moved " + moved.length + "/" + n + " to Trash — " + failed + " failed", {
      error: true,
    });
  else line.done(fmtCount(n, "item") + " moved to Trash", { error: false });
  selClear();
  dimRows(
    nodes.map((x) => x.id),
    false,
  );
  refreshView();
  if (moved.length === 0) return;
  undoToast(fmtCount(moved.length, "item") + " moved to Trash", async () => {
    let back = 0;
    for (const id of moved) if ((await restoreOne(id)) === null) back += 1;
    refreshView();
    return back === moved.length
      ? { text: "✓ Restored " + fmtCount(back, "item"), error: false }
      : {
          text:
            "✗ Restored " + back + "/" + moved.length + " — " + (moved.length - back) + " failed",
          error: true,
        };
  });
}

async function bulkErase(nodes) {
  const n = nodes.length;
  if (
    n === 0 ||
    !(await askConfirm("Erase " + fmtCount(n, "item") + " permanently?\n\n" + ERASE_QUESTION, {
      ok: "Erase",
      danger: true,
    }))
  )
    return;
  const line = newTask(fmtCount(n, "item"), { kind: "erase" }).set(
    "Erasing — revoking grants + wiping fragments…",
  );
  let ok = 0;
  let failed = 0;
  let queued = 0;
  let files = 0;
  let grants = 0;
  let revokeErrors = 0;
  for (const node of nodes) {
    const r = await eraseOne(node.id);
    if (!r.ok) {
      failed += 1;
      continue;
    }
    ok += 1;
    if (r.queued) queued += 1;
    files += r.files;
    grants += r.grants;
    revokeErrors += r.revokeErrors;
  }
  // Failures and a queued rest are both told; the watcher follows the queued ones.
  if (failed > 0) {
    line.done(
      "Erased " +
        ok +
        "/" +
        n +
        " — " +
        failed +
        " failed" +
        (queued > 0 ? " · the rest is erasing in the background" : ""),
      { error: true },
    );
    if (queued > 0) watchBackgroundErase(null);
  } else if (queued > 0) {
    line.done("Erasing in the background — progress in the row below", { error: false });
    watchBackgroundErase(null);
  } else {
    line.done(
      "✓ Erased " +
        fmtCount(ok, "item") +
        " · " +
        fmtCount(files, "file") +
        " wiped" +
        (revokeErrors > 0
          ? " · ⚠ " + revokeErrors + " " + REVOKE_WARNING
          : grants > 0
            ? " · " + fmtCount(grants, "grant") + " revoked"
            : ""),
      { error: revokeErrors > 0 },
    );
  }
  selClear();
  if (trashOnScreen()) loadTrash();
  else refreshView();
  scheduleTrashCheck();
}

async function bulkRevoke(nodes) {
  const n = nodes.length;
  const people = new Set();
  for (const node of nodes) for (const p of directShares(node)) people.add(textOf(p.id));
  if (
    n === 0 ||
    !(await askConfirm(
      "Revoke ALL shares on " +
        fmtCount(n, "item") +
        " (" +
        fmtCount(people.size, "person", "people") +
        " affected)?\nThis writes an on-chain revocation for every file covered.",
      { ok: "Revoke all", danger: true },
    ))
  )
    return;
  const line = newTask(null).set("Revoking shares on " + fmtCount(n, "item") + " on-chain…");
  let ok = 0;
  let revoked = 0;
  for (const node of nodes) {
    const out = await postFields("/api/unshare", { node_id: node.id, grantee: "*" });
    revoked += Number(out.body.people_revoked) || 0;
    if (out.ok && !(Number(out.body.people_failed) > 0)) ok += 1;
  }
  if (ok < n)
    line.done(
      "✗ Revoked on " +
        ok +
        "/" +
        fmtCount(n, "item") +
        " (" +
        fmtCount(revoked, "share") +
        ") — " +
        (n - ok) +
        " failed, retry",
      { error: true },
    );
  else
    line.done(
      "✓ Revoked " + fmtCount(revoked, "share") + " across " + fmtCount(ok, "item") + " — on-chain",
      { error: false },
    );
  selClear();
  refreshView();
}
