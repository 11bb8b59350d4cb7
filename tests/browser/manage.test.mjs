// Managing items on the main page against the test host and orvanta-fake-service: rename (in
// place, the fixed extension, conflicts, Undo), move by dialog and by dragging, delete, Trash,
// restore and erase one by one and in bulk with partial failures, the keyboard on stacked
// layers, the on-chain grant check's throttle, the folder tree's orphans and loops, and names
// that look like markup. What the page sent is read from the fake's request log.
import assert from "node:assert/strict";
import { test } from "node:test";

import { pauseClock, signIn, suite, waitFor } from "./rig.mjs";

const { fake, withService, person, seed } = suite({
  account: (n) => ({ email: `m${n}@orvanta.test`, name: `Mia Mover${n}` }),
});

// The form bodies the page posted to a path for these node ids, in order, once there are at
// least `count` of them: the rows change as the page sends, before the fake has the request.
async function sent(path, ids, count = 0) {
  const wanted = new Set(ids);
  const look = async () =>
    (await fake.requests(path))
      .map((r) => Object.fromEntries(new URLSearchParams(r.body)))
      .filter((f) => wanted.has(f.node_id));
  return waitFor(`${count} ${path} requests for ${ids.join(", ")}`, look, {
    done: (got) => got.length >= count,
  });
}

const row = (page, name) =>
  page.locator("#grid .row:not(.head)").filter({
    has: page.locator(".name", {
      hasText: new RegExp("^" + name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$"),
    }),
  });
const line = (page, text) =>
  page.locator("#tasks .task, #xfer-body .task", { hasText: text }).first();
// The Undo of the line that says `text`: a bulk action's own line may say the same, without one.
const undoOf = (page, text) =>
  page
    .locator("#tasks .task, #xfer-body .task", { hasText: text })
    .locator("button", { hasText: "Undo" });
const rowNames = (page) => page.locator("#grid .row:not(.head) .name").allTextContents();
const pick = (page, name) => row(page, name).locator("input.sel").check();
const clearSel = (page) => page.evaluate(() => selClear());
const menuItem = (page, label) => page.locator(".ctx-menu button", { hasText: label });
const layer = (page) => page.locator(".layer-box");
const confirmBox = (page) => page.locator("[role=alertdialog]");

// Polls a test in the page from here, so it also works under the page's installed clock.
const until = (page, fn, arg) => waitFor(String(fn), () => page.evaluate(fn, arg));

// Task lines go on the page's timers (a notice after 3.2 s, one with Undo after 7 s), which a
// loaded machine can outrun before a line is read or its Undo clicked. The page's clock (the
// test's installed one) stands still while `body` acts and reads the lines, then runs on.
async function linesHeld(page, body) {
  await pauseClock(page);
  try {
    await body();
  } finally {
    await page.clock.resume();
  }
}

async function menuOf(page, name) {
  await row(page, name).locator(".c-name").click({ button: "right" });
  await page.locator(".ctx-menu").waitFor();
}

// Rename cases, run in one session: how the rename starts and is committed, what the page
// sends (nothing for null), and what the person sees.
const RENAME_CASES = [
  {
    what: "an untouched name whose ending is not its type's sends nothing",
    name: "report.docx",
    type: "application/pdf",
    field: "report.docx",
    commit: "enter",
    sends: [],
  },
  {
    what: "the type's extension is added once, Enter and the blur after it commit once",
    name: "report.pdf",
    type: "application/pdf",
    field: "report",
    text: "final",
    commit: "enter+blur",
    sends: [{ name: "final.pdf" }],
    shows: "final.pdf",
    notice: "Renamed to “final.pdf”",
    undo: { sends: { name: "report.pdf" }, shows: "report.pdf" },
  },
  {
    what: "a typed extension in another case is kept as typed",
    name: "memo.pdf",
    type: "application/pdf",
    field: "memo",
    text: "memo-2.PDF",
    commit: "blur",
    sends: [{ name: "memo-2.PDF" }],
    shows: "memo-2.PDF",
  },
  {
    what: "the grid drawn again under the field keeps it, with what was typed",
    name: "draft.txt",
    type: "text/plain",
    field: "draft",
    text: "notes",
    redraw: true,
    commit: "enter",
    sends: [{ name: "notes.txt" }],
    shows: "notes.txt",
  },
  {
    what: "Escape cancels",
    name: "keep.txt",
    type: "text/plain",
    field: "keep",
    text: "other",
    commit: "escape",
    sends: [],
    shows: "keep.txt",
  },
  {
    what: "a folder has no extension",
    name: "Plans",
    folder: true,
    field: "Plans",
    text: "Plans 2026",
    commit: "enter",
    sends: [{ name: "Plans 2026" }],
    shows: "Plans 2026",
  },
  {
    what: "a clash offers Keep both with the suggested name",
    name: "a.pdf",
    type: "application/pdf",
    field: "a",
    text: "taken",
    commit: "enter",
    conflict: "keep",
    sends: [{ name: "taken.pdf" }, { name: "taken.pdf", on_conflict: "keep-both" }],
    shows: "taken (2).pdf",
    notice: "Renamed to “taken (2).pdf”",
  },
  {
    what: "a clash cancelled keeps the old name",
    name: "b.pdf",
    type: "application/pdf",
    field: "b",
    text: "taken",
    commit: "enter",
    conflict: "cancel",
    sends: [{ name: "taken.pdf" }],
    shows: "b.pdf",
  },
  {
    what: "a 409 that is no clash fails with its text",
    name: "held.pdf",
    type: "application/pdf",
    field: "held",
    text: "free",
    refuse: { status: 409, error: "Checked out on another device" },
    commit: "enter",
    sends: [{ name: "free.pdf" }],
    shows: "held.pdf",
    notice: "✗ Checked out on another device",
  },
  {
    what: "an error object without a suggestion shows its message",
    name: "obj.pdf",
    type: "application/pdf",
    field: "obj",
    text: "new",
    refuse: { status: 409, error: { message: "Held by Ann" } },
    commit: "enter",
    sends: [{ name: "new.pdf" }],
    shows: "obj.pdf",
    notice: "✗ Held by Ann",
  },
];

test("rename: extensions, one commit, conflicts, Escape, failures and Undo", () =>
  withService(
    async (page, host) => {
      const user = await person();
      const nodes = RENAME_CASES.map((c) =>
        c.folder
          ? { type: "folder", name: c.name }
          : {
              name: c.name,
              content_type: c.type,
              ...(c.refuse ? { refuse: { rename: c.refuse } } : {}),
            },
      );
      const ids = await seed(user, [
        ...nodes,
        { name: "taken.pdf", content_type: "application/pdf" },
      ]);
      await signIn(page, host, user);
      await row(page, "taken.pdf").waitFor();
      // A rename that lands draws the grid again once the service answered the refresh.
      const firstRow = () => page.locator("#grid .row:not(.head)").first().elementHandle();
      const redrawn = (handle, what) =>
        waitFor(`the grid drawn again ${what}`, () => handle.evaluate((r) => !r.isConnected));
      for (const [i, c] of RENAME_CASES.entries()) {
        // A case runs on a stopped clock: the page's own refresh would draw the grid afresh,
        // which clears the selection between the pick and F2.
        await linesHeld(page, async () => {
          await clearSel(page);
          await pick(page, c.name);
          let drawn = await firstRow();
          await page.keyboard.press("F2");
          const field = page.locator("#grid .rename-field");
          await field.waitFor();
          assert.equal(await field.inputValue(), c.field, c.what);
          if (c.text !== undefined) await field.fill(c.text);
          if (c.redraw) {
            // A file added elsewhere meanwhile: the refresh that finds it draws the list anew.
            await seed(user, [{ name: `elsewhere-${i}.txt`, content_type: "text/plain" }]);
            await page.evaluate(() => refreshView());
            await redrawn(drawn, "by a refresh");
            drawn = await firstRow();
            assert.equal(await field.inputValue(), c.text, c.what);
            assert.ok(await field.evaluate((f) => f === document.activeElement), c.what);
          }
          if (c.commit === "enter") await field.press("Enter");
          else if (c.commit === "escape") await field.press("Escape");
          else if (c.commit === "blur") await page.locator("#crumbs").click();
          else {
            await field.evaluate((f) => {
              f.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
              f.dispatchEvent(new FocusEvent("blur"));
            });
          }
          if (c.conflict) {
            await layer(page).locator("h2", { hasText: "Name already in use" }).waitFor();
            await layer(page)
              .locator("button", {
                hasText: c.conflict === "keep" ? "Keep both — “taken (2).pdf”" : "Cancel",
              })
              .click();
          }
          if (c.notice) await line(page, c.notice).waitFor();
          if (c.shows) await row(page, c.shows).waitFor();
          if (c.undo) {
            await undoOf(page, c.notice).click();
            await line(page, "Renamed back to “" + c.undo.shows + "”").waitFor();
            await row(page, c.undo.shows).waitFor();
          }
          const expected = [...c.sends, ...(c.undo ? [c.undo.sends] : [])];
          // An untouched or cancelled rename sends nothing: checked after the next case has sent.
          if (expected.length > 0) {
            const got = (await sent("/api/rename", [ids[i]], expected.length)).map(
              ({ name, on_conflict }) => (on_conflict ? { name, on_conflict } : { name }),
            );
            assert.deepEqual(got, expected, c.what);
          }
          if (c.shows !== undefined && c.shows !== c.name) await redrawn(drawn, `after ${c.what}`);
        });
      }
      for (const [i, c] of RENAME_CASES.entries()) {
        if (c.sends.length === 0) assert.deepEqual(await sent("/api/rename", [ids[i]]), [], c.what);
      }
      assert.equal(await page.locator("text=[object Object]").count(), 0);
    },
    { clock: true },
  ));

test("move by dialog, one and bulk, with a failure, the tree and items already in place", () =>
  withService(async (page, host) => {
    const user = await person();
    const [dest, , inner, m1, m2, m3] = await seed(user, [
      { type: "folder", name: "Dest" },
      { type: "folder", name: "Box" },
      { type: "folder", name: "Inner", parent_index: 1 },
      { name: "m1.txt", content_type: "text/plain" },
      { name: "m2.txt", content_type: "text/plain", move_reconcile_errors: 2 },
      {
        name: "m3.txt",
        content_type: "text/plain",
        refuse: { move: { status: 500, error: "boom" } },
      },
    ]);
    await signIn(page, host, user);
    await menuOf(page, "m1.txt");
    await menuItem(page, "Move to…").click();
    await layer(page).locator("h2", { hasText: "Move “m1.txt”" }).waitFor();
    await layer(page).locator(".move-pick", { hasText: "Dest" }).waitFor();
    assert.ok(
      await layer(page).locator(".move-pick", { hasText: "My Files" }).isDisabled(),
      "the folder it is in",
    );
    // Folders under the top start open; Inner sits in Box, which is open.
    assert.ok(await layer(page).locator(".move-pick", { hasText: "Inner" }).isVisible());
    await layer(page).locator(".move-pick", { hasText: "Dest" }).click();
    await line(page, "Moved to Dest").waitFor();
    assert.deepEqual(
      (await sent("/api/move", [m1], 1)).map((f) => f.new_parent),
      [dest],
    );

    // A folder being moved leaves its subtree out of the tree.
    await clearSel(page);
    await menuOf(page, "Box");
    await menuItem(page, "Move to…").click();
    await layer(page).locator(".move-pick", { hasText: "Dest" }).waitFor();
    assert.equal(await layer(page).locator(".move-pick", { hasText: "Box" }).count(), 0);
    assert.equal(await layer(page).locator(".move-pick", { hasText: "Inner" }).count(), 0);
    await page.keyboard.press("Escape");
    await layer(page).waitFor({ state: "detached" });

    await row(page, "m2.txt").waitFor();
    await pick(page, "m2.txt");
    await pick(page, "m3.txt");
    await page.locator("#selinfo button", { hasText: "Move 2 items to…" }).click();
    await layer(page).locator("h2", { hasText: "Move 2 items" }).waitFor();
    await layer(page).locator(".move-pick", { hasText: "Dest" }).click();
    await line(
      page,
      "Moved 1/2 to Dest — 1 failed · ⚠ 2 on-chain share updates failed (retry via re-share)",
    ).waitFor();
    assert.equal((await sent("/api/move", [m2, m3], 2)).length, 2);
    await page.waitForFunction(() => SEL.size === 0);

    // Moving into the folder the items are already in starts nothing.
    const before = (await fake.requests("/api/move")).length;
    await page.evaluate((id) => moveNodesTo([id], "", "My Files"), m3);
    await page.evaluate((id) => moveNodesTo([id], id, "itself"), inner);
    assert.equal((await fake.requests("/api/move")).length, before);
    assert.equal(await line(page, "Moving").count(), 0);
  }));

test("delete, Trash with Undo, restore and erase, one by one and in bulk, with partial failures", () =>
  withService(
    async (page, host) => {
      const user = await person();
      const other = await person();
      const ids = await seed(user, [
        { name: "d.txt", content_type: "text/plain" },
        { name: "t1.txt", content_type: "text/plain" },
        {
          name: "t2.txt",
          content_type: "text/plain",
          refuse: { delete: { status: 500, error: "disk" } },
        },
        { name: "u1.txt", content_type: "text/plain" },
        {
          name: "u2.txt",
          content_type: "text/plain",
          refuse: { restore: { status: 500, error: "later" } },
        },
        {
          name: "f1.txt",
          content_type: "text/plain",
          refuse: { delete: { status: 500, error: "no" } },
        },
        {
          name: "f2.txt",
          content_type: "text/plain",
          refuse: { delete: { status: 500, error: "no" } },
        },
        { name: "e1.txt", content_type: "text/plain", shared_with: [{ user: other.id }] },
        {
          name: "e2.txt",
          content_type: "text/plain",
          refuse: { erase: { status: 500, error: "x" } },
        },
        { name: "e3.txt", content_type: "text/plain", erase_queues: true },
        { name: "r.txt", content_type: "text/plain", deleted_at: Math.floor(Date.now() / 1000) },
      ]);
      const [d, t1, t2, u1, u2, , , e1, e2, e3] = ids;
      await signIn(page, host, user);
      await row(page, "d.txt").waitFor();

      // The two-choice delete, to Trash, and its Undo.
      await menuOf(page, "d.txt");
      await menuItem(page, "Delete").click();
      await layer(page).locator("h2", { hasText: "Delete “d.txt”?" }).waitFor();
      assert.match(await layer(page).innerText(), /Choose what happens to this file/);
      await linesHeld(page, async () => {
        await layer(page).locator("button", { hasText: "Move to Trash" }).click();
        await undoOf(page, "“d.txt” moved to Trash").click();
        await line(page, "“d.txt” restored").waitFor();
      });
      assert.equal((await sent("/api/restore", [d], 1)).length, 1);
      await row(page, "d.txt").waitFor();

      // Bulk Trash: one fails; Undo restores only the one that moved.
      await pick(page, "t1.txt");
      await pick(page, "t2.txt");
      await page.locator("#selinfo button", { hasText: "Move 2 items to Trash" }).click();
      await linesHeld(page, async () => {
        await confirmBox(page).locator("button", { hasText: "Move to Trash" }).click();
        await line(page, "Moved 1/2 to Trash — 1 failed").waitFor();
        await undoOf(page, "1 item moved to Trash").click();
        await line(page, "✓ Restored 1 item").waitFor();
      });
      assert.deepEqual(
        (await sent("/api/restore", [t1, t2], 1)).map((f) => f.node_id),
        [t1],
      );

      // A partial restore is a failure.
      await row(page, "u1.txt").waitFor();
      await clearSel(page);
      await pick(page, "u1.txt");
      await pick(page, "u2.txt");
      await page.locator("#selinfo button", { hasText: "Move 2 items to Trash" }).click();
      await linesHeld(page, async () => {
        await confirmBox(page).locator("button", { hasText: "Move to Trash" }).click();
        await undoOf(page, "2 items moved to Trash").click();
        const partial = line(page, "✗ Restored 1/2 — 1 failed");
        await partial.waitFor();
        assert.match(await partial.getAttribute("class"), /error/);
      });
      assert.equal((await sent("/api/restore", [u1, u2], 2)).length, 2);

      // Nothing moved: no Undo.
      await row(page, "f1.txt").waitFor();
      await clearSel(page);
      await pick(page, "f1.txt");
      await pick(page, "f2.txt");
      await page.locator("#selinfo button", { hasText: "Move 2 items to Trash" }).click();
      await linesHeld(page, async () => {
        await confirmBox(page).locator("button", { hasText: "Move to Trash" }).click();
        await line(page, "Moved 0/2 to Trash — 2 failed").waitFor();
      });
      assert.equal(await line(page, "0 items moved to Trash").count(), 0);

      // Bulk erase: a failure and a queued rest are both told, and the watcher starts.
      await clearSel(page);
      for (const name of ["e1.txt", "e2.txt", "e3.txt"]) await pick(page, name);
      await row(page, "e1.txt").locator(".c-name").click({ button: "right" });
      await menuItem(page, "Erase 3 items permanently").click();
      await linesHeld(page, async () => {
        await confirmBox(page).locator("button", { hasText: "Erase" }).click();
        await line(page, "Erased 2/3 — 1 failed · the rest is erasing in the background").waitFor();
        await line(page, "Erasing in the background ·").waitFor();
      });
      assert.equal((await sent("/api/erase", [e1, e2, e3], 3)).length, 3);

      // In Trash: the erasing item has a badge and no Restore; restore and erase the others.
      await page.click("#nav-trash");
      await row(page, "e3.txt").waitFor();
      assert.equal(await row(page, "e3.txt").locator("button[title=Restore]").count(), 0);
      assert.match(await row(page, "e3.txt").locator(".badge").innerText(), /Erasing…/);
      await linesHeld(page, async () => {
        await row(page, "r.txt").locator("button[title=Restore]").click();
        await line(page, "“r.txt” restored").waitFor();
      });
      await linesHeld(page, async () => {
        await row(page, "u2.txt").locator("button[title=Restore]").click();
        await line(page, "✗ later").waitFor();
      });
      await row(page, "u2.txt").locator("button[title='Erase permanently']").click();
      await linesHeld(page, async () => {
        await confirmBox(page).locator("button", { hasText: "Erase" }).click();
        await line(page, "✓ Erased · 1 file wiped").waitFor();
      });
      await row(page, "u2.txt").waitFor({ state: "detached" });
      assert.equal((await sent("/api/erase", [u2], 1)).length, 1);
    },
    { clock: true },
  ));

test("the keyboard: Delete opens the delete choice, Escape closes one layer at a time", () =>
  withService(async (page, host) => {
    const user = await person();
    await seed(user, [{ name: "k.txt", content_type: "text/plain" }]);
    await signIn(page, host, user);
    await pick(page, "k.txt");
    await page.keyboard.press("Delete");
    await layer(page).locator("h2", { hasText: "Delete “k.txt”?" }).waitFor();
    await layer(page).locator("button", { hasText: "Erase permanently" }).click();
    // Erase asks again; the delete dialog's choice is made, so only the question remains.
    await confirmBox(page).waitFor();
    assert.match(await confirmBox(page).innerText(), /Erase “k.txt” permanently\?/);
    await page.keyboard.press("Escape");
    await confirmBox(page).waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => SEL.size), 1, "Escape on a dialog keeps the selection");

    // Two stacked layers: the top one goes first.
    await page.evaluate(() => {
      openLayer(el("div", { id: "under", text: "under" }));
      openLayer(el("div", { id: "over", text: "over" }));
    });
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#over").count(), 0);
    assert.equal(await page.locator("#under").count(), 1);
    await page.keyboard.press("F2");
    assert.equal(await page.locator("#grid .rename-field").count(), 0, "no rename under a dialog");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#under").count(), 0);
    assert.equal(await page.evaluate(() => SEL.size), 1);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => SEL.size === 0);
  }));

test("dragging the selection onto a crumb and a folder; a folder being dragged and foreign payloads refuse", () =>
  withService(async (page, host) => {
    const user = await person();
    const [top, sub, a, b, c, folder] = await seed(user, [
      { type: "folder", name: "Top" },
      { type: "folder", name: "Sub", parent_index: 0 },
      { name: "a.txt", content_type: "text/plain", parent_index: 1 },
      { name: "b.txt", content_type: "text/plain", parent_index: 1 },
      { name: "c.txt", content_type: "text/plain", parent_index: 1 },
      { type: "folder", name: "Sink", parent_index: 1 },
    ]);
    await signIn(page, host, user);
    await page.evaluate((id) => HOOKS.openFolder(id), sub);
    await row(page, "c.txt").waitFor();
    for (const name of ["a.txt", "b.txt", "c.txt"]) await pick(page, name);
    await row(page, "b.txt")
      .locator(".c-type")
      .dragTo(page.locator("#crumbs button.crumb", { hasText: "Top" }));
    await line(page, "Moved 3 items to Top").waitFor();
    assert.deepEqual(
      (await sent("/api/move", [a, b, c], 3)).map((f) => f.new_parent),
      [top, top, top],
    );

    // A folder that is itself being dragged refuses the drop.
    await row(page, "Sink").waitFor();
    await page.evaluate(() => selClear());
    const beforeMoves = (await fake.requests("/api/move")).length;
    await row(page, "Sink").locator(".c-name").dragTo(row(page, "Sink").locator(".c-type"));
    // The drag ends a task after its dragend, which may come after dragTo returns; until then
    // the payloads below would meet this drag under way rather than none.
    await page.waitForFunction(() => DRAG_IDS === null);
    // Foreign payloads: no drag of this page, or ids it did not start dragging (while its own
    // drag of Sink, begun as a person's drag begins it, is under way).
    const drop = (payload) =>
      page.evaluate((p) => {
        const dt = new DataTransfer();
        dt.setData("application/x-orvanta-node", p);
        const target = document.querySelector("#crumbs button.crumb");
        target.dispatchEvent(
          new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }),
        );
        return target.dispatchEvent(
          new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }),
        );
      }, payload);
    const dropped = [await drop(a)];
    await row(page, "Sink").hover(); // a row becomes draggable as the pointer reaches it
    await row(page, "Sink").dispatchEvent("dragstart", {
      dataTransfer: await page.evaluateHandle(() => new DataTransfer()),
    });
    assert.deepEqual(await page.evaluate(() => DRAG_IDS), [folder]);
    dropped.push(await drop(a + ",../logout"));
    await row(page, "Sink").dispatchEvent("dragend");
    await page.waitForFunction(() => DRAG_IDS === null);
    assert.deepEqual(dropped, [true, false]);
    assert.equal((await fake.requests("/api/move")).length, beforeMoves + 0 + 0, "nothing moved");
  }));

test("the grant check: in view only, at most 4 at once, cached, retried until visible, view-only", () =>
  withService(
    async (page, host) => {
      const owner = await person();
      const me = await person();
      const nodes = Array.from({ length: 120 }, (_, i) => ({
        name: `s${String(i).padStart(3, "0")}.txt`,
        content_type: "text/plain",
        shared_with: [{ user: me.id }],
      }));
      nodes[0].verify_hidden = 2;
      const ids = await seed(owner, nodes);
      await fake.control("POST", "/replies", {
        method: "GET",
        path: "/api/verify/" + ids[1],
        json: { allowed: true, can_download: false },
      });
      await signIn(page, host, me);
      // From here the page's clock moves only when the test moves it, so the retries below wait
      // for it however slow the machine is.
      await pauseClock(page);
      await page.click("#nav-shared");
      await row(page, "s119.txt").waitFor();
      const first = row(page, "s000.txt").locator(".acts button[data-grant]");
      const second = row(page, "s001.txt").locator(".acts button[data-grant]");
      await until(
        page,
        () => !!document.querySelector("#grid .row:not(.head) .acts button[data-grant=view]"),
      );
      assert.equal(
        await second.getAttribute("title"),
        "Your on-chain grant is view-only — use View",
      );
      assert.ok(await second.isDisabled());
      assert.equal(await first.getAttribute("title"), "Confirming on-chain grant…");
      // The grant shows on the third call, after waits of 1.5 s and 3 s: the page's clock moves on
      // only while no check is in flight, at most 20 s of it.
      for (let i = 0; i < 40 && (await first.getAttribute("data-grant")) !== "allowed"; i++) {
        await page.clock.runFor(500);
        await until(page, () => window.__verifyNow === 0);
      }
      await waitFor("s000.txt's grant to be confirmed", () => first.getAttribute("data-grant"), {
        done: (g) => g === "allowed",
      });
      assert.equal(await first.getAttribute("title"), "Open — on-chain grant confirmed");
      assert.equal((await fake.requests("/api/verify/" + ids[0])).length, 3);
      assert.equal(await first.isDisabled(), false);
      const seen = (await fake.requests()).filter((r) => r.target.startsWith("/api/verify/"));
      assert.ok(seen.length < 120 - 20, `only the rows in view are checked (${seen.length})`);
      assert.ok((await page.evaluate(() => window.__verifyMax)) <= 4, "at most 4 at once");

      // A redraw of the same generation asks nothing again for what it knows.
      await page.locator("#grid .head .c-size").click();
      await page.locator("#grid .head .c-name").click();
      await until(page, () => !document.querySelector("#grid button[data-grant=checking]"));
      const again = (await fake.requests()).filter((r) => r.target.startsWith("/api/verify/"));
      assert.equal(again.length, seen.length);
      // The last row, scrolled into view, is checked then. The list draws the rows near its view,
      // so the list is scrolled to its end first.
      await page.evaluate(() => {
        const grid = document.getElementById("grid");
        grid.scrollTop = grid.scrollHeight;
      });
      await row(page, "s119.txt").scrollIntoViewIfNeeded();
      await until(
        page,
        () =>
          !![...document.querySelectorAll("#grid .row:not(.head)")]
            .pop()
            .querySelector("button[data-grant=allowed]"),
      );
    },
    {
      clock: true,
      prepare: (page) =>
        page.addInitScript(() => {
          const real = window.fetch;
          let now = 0;
          window.__verifyMax = 0;
          Object.defineProperty(window, "__verifyNow", { get: () => now });
          window.fetch = async (...args) => {
            const verify = String(args[0]).includes("/api/verify/");
            if (verify) window.__verifyMax = Math.max(window.__verifyMax, ++now);
            try {
              return await real(...args);
            } finally {
              if (verify) now -= 1;
            }
          };
        }),
    },
  ));

test("ids in paths are encoded, transaction ids are checked, failures never show an object", () =>
  withService(async (page, host) => {
    const user = await person();
    await signIn(page, host, user);
    const urls = await page.evaluate(() =>
      [
        "a".repeat(64),
        "0x" + "B".repeat(64),
        "0x" + "a".repeat(63),
        "../logout",
        "0x" + "g".repeat(64),
        42,
      ].map(proofUrl),
    );
    assert.deepEqual(
      urls.map((u) => u !== null),
      [true, true, false, false, false, false],
    );
    assert.ok(urls[0].endsWith("/tx/0x" + "a".repeat(64)));
    assert.deepEqual(
      await page.evaluate(() => [
        failText({ error: { message: "m" } }, "f"),
        failText({ error: { code: 3 } }, "f"),
        failText({ detail: "d" }, "f"),
        failText({}, "f"),
      ]),
      ["m", "f", "d", "f"],
    );
    await page.evaluate(() => {
      const b = el("button", { type: "button" });
      document.body.append(b);
      gateOnChain({ id: "../logout" }, b);
    });
    const targets = (
      await fake.waitForRequests(undefined, (all) =>
        all.some((r) => r.target === "/api/verify/..%2Flogout"),
      )
    ).map((r) => r.target);
    assert.ok(!targets.includes("/api/logout"));
  }));

test("the folder tree: orphans under the top, loops drawn once, a failure with its message", () =>
  withService(async (page, host) => {
    const user = await person();
    await seed(user, [{ name: "x.txt", content_type: "text/plain" }]);
    await fake.control("POST", "/replies", {
      method: "GET",
      path: "/api/folders",
      json: {
        root: "R",
        folders: [
          { id: "a", parent: "R", name: "Alpha" },
          { id: "o", parent: "gone", name: "Orphan" },
          { id: "c", parent: "d", name: "Cee" },
          { id: "d", parent: "c", name: "Dee" },
          { id: "s", parent: "s", name: "Self" },
          { id: "a2", parent: "a", name: "Deep" },
          "junk",
          null,
        ],
      },
    });
    try {
      await signIn(page, host, user);
      await menuOf(page, "x.txt");
      await menuItem(page, "Move to…").click();
      await layer(page).locator(".move-pick", { hasText: "Alpha" }).waitFor();
      const picks = await layer(page).locator(".move-pick").allTextContents();
      assert.deepEqual([...picks].sort(), [
        "Alpha",
        "Cee",
        "Dee",
        "Deep",
        "My Files",
        "Orphan",
        "Self",
      ]);
      await page.keyboard.press("Escape");
      await fake.control("POST", "/replies", {
        method: "GET",
        path: "/api/folders",
        status: 500,
        json: { error: "tree broke" },
      });
      await menuOf(page, "x.txt");
      await menuItem(page, "Move to…").click();
      await layer(page).locator("text=Couldn't load folders — tree broke").waitFor();
    } finally {
      await fake.control("POST", "/replies/clear", { method: "GET", path: "/api/folders" });
    }
  }));

test("a name that looks like markup is text in rows, menus, dialogs and notices", () =>
  withService(async (page, host) => {
    const user = await person();
    const evil = "<img src=x onerror=window.__xss=1>";
    await seed(user, [
      { name: evil + ".txt", content_type: "text/plain" },
      { type: "folder", name: evil },
    ]);
    await signIn(page, host, user);
    await row(page, evil + ".txt").waitFor();
    await menuOf(page, evil + ".txt");
    await menuItem(page, "Move to…").click();
    await layer(page)
      .locator("h2", { hasText: "Move “" + evil + ".txt”" })
      .waitFor();
    await layer(page).locator(".move-pick", { hasText: evil }).click();
    await line(page, "Moved to " + evil).waitFor();
    await row(page, evil + ".txt").waitFor({ state: "detached" });
    await menuOf(page, evil);
    await menuItem(page, "Delete").click();
    await layer(page)
      .locator("h2", { hasText: "Delete “" + evil + "”?" })
      .waitFor();
    await layer(page).locator("button", { hasText: "Move to Trash" }).click();
    await line(page, "“" + evil + "” moved to Trash").waitFor();
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.locator("#tasks img, .layer img, #grid img").count(), 0);
  }));
