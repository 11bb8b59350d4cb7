// The views of the main page against the test host and orvanta-fake-service: headings, notes,
// empty states and tools per view for a guest and a member, sharing between two accounts,
// Trash with Empty Trash and the background erase, sorting and selection over a small
// fixture, the pure helpers, and the host's encrypted listing cache painting first after a
// reload and after a restart of the host over the same home and secret store.
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { signIn, suite, waitFor } from "./rig.mjs";

const { fake, withService, person, seed } = suite({
  account: (n) => ({ email: `v${n}@orvanta.test`, name: `Vera Viewer${n}` }),
});

// Signed in, and boot's own listing drawn, so a listing a test draws next is not replaced by it.
async function signedIn(page, host, user) {
  await signIn(page, host, user);
  await page.waitForFunction(() => document.getElementById("grid").childElementCount > 0);
}

const rowNames = (page) => page.locator("#grid .row:not(.head) .name").allTextContents();
const text = (page, selector) => page.locator(selector).innerText();

const VIEW_CASES = [
  {
    view: "mine",
    heading: "My Files",
    note: "",
    empty: "Drop files here, or use Upload.",
    tools: true,
  },
  {
    view: "recent",
    heading: "Recent",
    note: "files you've opened or previewed, newest first",
    empty: "Nothing opened yet. Files you open or preview will be listed here, newest first.",
    tools: false,
  },
  {
    view: "shared",
    heading: "Shared with me",
    note: "",
    empty: "Nothing has been shared with you yet.",
    guestEmpty:
      "Nothing here yet. Anything shared with you appears here automatically — if you were expecting something, give it a moment and refresh.",
    tools: false,
  },
  {
    view: "sharedby",
    heading: "Shared by me",
    note: "",
    empty: "You haven't shared anything yet.",
    tools: false,
  },
  {
    view: "trash",
    heading: "Trash",
    note: "",
    empty: "Trash is empty. Deleted items appear here for 30 days.",
    tools: false,
  },
];

for (const accountClass of ["member", "guest"]) {
  test(`every view's heading, note, empty text and tools for a ${accountClass}`, () =>
    withService(async (page, host) => {
      const user = await person({ account_class: accountClass });
      await signedIn(page, host, user);
      for (const c of VIEW_CASES) {
        await page.click(`#nav-${c.view}`);
        const empty = accountClass === "guest" && c.guestEmpty ? c.guestEmpty : c.empty;
        await page.locator("#grid .empty", { hasText: empty }).waitFor();
        assert.equal(await text(page, "#crumbs"), c.heading, c.view);
        const note = (await page.locator("#view-note").isVisible())
          ? await text(page, "#view-note")
          : "";
        assert.equal(note, c.note, c.view);
        assert.equal(await page.locator("#tools").isVisible(), c.tools, c.view);
        assert.ok(await page.locator(`#nav-${c.view}.on`).isVisible(), c.view);
      }
    }));
}

test("sharing between two accounts: Shared with me, Shared by me, a co-owner folder and Recent", () =>
  withService(async (page, host) => {
    const ann = await person();
    const ben = await person();
    const [, , folder] = await seed(ann, [
      {
        name: "Deck.pdf",
        content_type: "application/pdf",
        size: 2048,
        frags: 3,
        shared_with: [{ user: ben.id, access: "view" }],
        opened_at: 1700000000,
      },
      {
        name: "Notes.txt",
        content_type: "text/plain",
        invited: ["x@orvanta.test"],
        opened_at: 1700000500,
      },
      { type: "folder", name: "Team", shared_with: [{ user: ben.id, access: "co-owner" }] },
      { name: "inside.txt", parent_index: 2, content_type: "text/plain" },
    ]);
    await signedIn(page, host, ann);
    await page.click("#nav-sharedby");
    await page
      .locator("#view-note", { hasText: "3 items you've shared — click Share to change or revoke" })
      .waitFor();
    assert.deepEqual(await rowNames(page), ["Team", "Deck.pdf", "Notes.txt"]);
    assert.equal(
      await page
        .locator("#grid .row", { hasText: "Notes.txt" })
        .locator(".inv")
        .getAttribute("title"),
      "1 invited — waiting for them to join",
    );
    await page.click("#nav-recent");
    // Notes.txt is already on screen from the last view: wait for that view's folder to go first.
    await page.locator("#grid .row", { hasText: "Team" }).waitFor({ state: "detached" });
    await page.locator("#grid .row", { hasText: "Notes.txt" }).waitFor();
    assert.deepEqual(await rowNames(page), ["Notes.txt", "Deck.pdf"], "newest opened first");
    assert.equal(await text(page, "#grid .head .c-date"), "Opened");

    // Ben: the file and the folder are shared with him; inside the folder he is a co-owner.
    await page.evaluate(() => fetch("/api/logout", { method: "POST" }));
    await signedIn(page, host, ben);
    await page.click("#nav-shared");
    await page.locator("#grid .row", { hasText: "Deck.pdf" }).waitFor();
    assert.deepEqual(await rowNames(page), ["Team", "Deck.pdf"]);
    const deck = page.locator("#grid .row", { hasText: "Deck.pdf" });
    assert.equal(
      await deck.locator("button[title=Download]").count(),
      0,
      "view access: no download",
    );
    assert.equal(await deck.locator("button[title=Share]").count(), 0);
    assert.match(await deck.locator(".sub").innerText(), /^SHA-256 /);
    const team = page.locator("#grid .row", { hasText: "Team" });
    assert.match(await team.locator(".sub").innerText(), /^Folder · from Vera Viewer/);
    assert.equal(
      await team.locator("button[title=Share]").count(),
      1,
      "co-owner rows can be shared",
    );
    await team.locator(".c-name").click();
    await page.locator("#grid .row", { hasText: "inside.txt" }).waitFor();
    assert.equal(await page.evaluate(() => CUR_LOC.id), folder);
    assert.ok(
      await page.locator("#folder-acts button", { hasText: "Share this folder" }).isVisible(),
    );
    assert.equal(await page.locator("#up-file").isVisible(), false);
    assert.equal(await page.locator("#new-folder").isVisible(), false);
    assert.equal(
      await page.locator("button[title='Rename this folder']").count(),
      0,
      "only the owner renames",
    );
    assert.ok(await page.locator("#nav-shared.on").isVisible(), "another's folder keeps the view");
  }));

test("opening one's own folder from another view marks My Files without loading its top", () =>
  withService(async (page, host) => {
    const user = await person();
    const [folder] = await seed(user, [
      { type: "folder", name: "Plans" },
      { name: "a.txt", parent_index: 0 },
    ]);
    await signedIn(page, host, user);
    await page.click("#nav-recent");
    await page.locator("#grid .empty").waitFor();
    await fake.control("POST", "/requests/clear");
    await page.evaluate((id) => HOOKS.openFolder(id), folder);
    await page.locator("#grid .row", { hasText: "a.txt" }).waitFor();
    assert.ok(await page.locator("#nav-mine.on").isVisible());
    assert.ok(await page.locator("#up-file").isVisible(), "uploads by dropping are accepted here");
    const tops = (await fake.requests("/api/tree")).filter((r) => !r.target.includes(folder));
    assert.deepEqual(tops, [], "the top of My Files was not loaded");
    assert.equal(await text(page, "#crumbs .crumb.here"), "Plans");
    assert.ok(await page.locator("button[title='Rename this folder']").isVisible());
    // Selecting hides the folder actions; the header then acts on the selection.
    await page.locator("#grid .row", { hasText: "a.txt" }).locator("input.sel").click();
    await page.locator("#selinfo", { hasText: "1 selected" }).waitFor();
    assert.equal(await page.locator("#folder-acts button").count(), 0);
  }));

test("Trash: rows, a read-only trashed folder, Empty Trash at once and queued, and a failed erase", () =>
  withService(async (page, host) => {
    const user = await person();
    const now = Math.floor(Date.now() / 1000);
    const [old] = await seed(user, [
      { type: "folder", name: "Old", deleted_at: now - 100, purge_at: now + 86400 * 30 },
      { type: "folder", name: "Deeper", parent_index: 0, deleted_at: now - 100 },
      { name: "deep.txt", parent_index: 1, deleted_at: now - 100 },
      {
        name: "gone.pdf",
        content_type: "application/pdf",
        deleted_at: now - 50,
        purge_at: now + 86400 * 29,
      },
    ]);
    await signedIn(page, host, user);
    await page.click("#nav-trash");
    await page.locator("#grid .row", { hasText: "gone.pdf" }).waitFor();
    assert.deepEqual(await rowNames(page), ["Old", "gone.pdf"]);
    assert.equal(await text(page, "#grid .head .c-date"), "Purges");
    assert.equal(await page.locator("#grid input.sel").count(), 0, "no selection in Trash");
    assert.equal(
      await page
        .locator("#grid .row", { hasText: "gone.pdf" })
        .locator("button[title=Restore]")
        .count(),
      1,
    );
    assert.equal(await page.locator("#nav-trash").getAttribute("title"), "Trash — has items");

    // A trashed folder opens read-only, its crumbs from the trashed root.
    await page.locator("#grid .row", { hasText: "Old" }).locator(".c-name").click();
    await page.locator("#grid .row", { hasText: "Deeper" }).waitFor();
    assert.equal(
      await text(page, "#view-note"),
      "In Trash · read-only — restore or erase the whole folder from Trash",
    );
    await page.locator("#grid .row", { hasText: "Deeper" }).locator(".c-name").click();
    await page.locator("#grid .row", { hasText: "deep.txt" }).waitFor();
    assert.equal((await text(page, "#crumbs")).replace(/\s+/g, " "), "Trash › Old › Deeper");
    assert.equal(await page.locator("#grid .row button").count(), 0, "no row actions");
    assert.equal(
      JSON.stringify(await page.evaluate(() => CUR_LOC.root)),
      JSON.stringify({ id: old, name: "Old" }),
    );
    assert.equal(await page.locator("#tools").isVisible(), false);
    await page.locator("#crumbs button", { hasText: "Trash" }).click();
    await page.locator("#grid .row", { hasText: "gone.pdf" }).waitFor();

    // Empty Trash that the service finishes at once.
    await page.click("#empty-trash");
    await page.locator("[role=alertdialog] button", { hasText: "Empty Trash" }).click();
    await page
      .locator("#tasks .task", { hasText: "✓ Trash emptied · 2 items · 2 files erased" })
      .waitFor();
    await page.locator("#grid .empty", { hasText: "Trash is empty." }).waitFor();
    assert.equal(await page.locator("#nav-trash").getAttribute("title"), "Trash — empty");
  }));

test("a queued erase shows a live line until the service reports none erasing; all failing says so", () =>
  withService(
    async (page, host) => {
      const user = await person();
      const now = Math.floor(Date.now() / 1000);
      const ids = await seed(user, [
        { name: "a.bin", deleted_at: now },
        { name: "b.bin", deleted_at: now },
      ]);
      await fake.control("POST", "/trash/mode", { queued: true });
      try {
        await signedIn(page, host, user);
        await page.click("#nav-trash");
        await page.locator("#grid .row", { hasText: "a.bin" }).waitFor();
        await page.click("#empty-trash");
        await page.locator("[role=alertdialog] button", { hasText: "Empty Trash" }).click();
        const line = page.locator("#tasks .task, #xfer-body .task", {
          hasText:
            "Erasing in the background · 2 items · starting… — keep working or close Orvanta, it carries on",
        });
        await line.first().waitFor();
        await page
          .locator("#view-note", {
            hasText: "Erasing 2 items in the background — they disappear as they finish",
          })
          .waitFor();
        await fake.control("POST", "/nodes/update", { id: ids[0], erasing: { remaining: 3 } });
        await fake.control("POST", "/nodes/update", { id: ids[1], erasing: { remaining: 4 } });
        await page.clock.runFor(10_000);
        await page.locator(".task", { hasText: "· 7 files left" }).first().waitFor();
        await fake.control("POST", "/nodes/remove", { ids });
        await page.clock.runFor(10_000);
        await page
          .locator(".task", { hasText: "✓ Erased · the background erase has finished" })
          .first()
          .waitFor();

        // Every erasing item reports an error: the line ends with it instead of waiting forever.
        const [c] = await seed(user, [
          { name: "c.bin", deleted_at: now, erasing: { error: "storage refused the wipe" } },
        ]);
        await page.evaluate(() => checkTrash());
        await page
          .locator(".task", { hasText: "✗ Erase stopped on the server: storage refused the wipe" })
          .first()
          .waitFor();
        await fake.control("POST", "/nodes/remove", { ids: [c] });
      } finally {
        await fake.control("POST", "/trash/mode", { queued: false });
      }
    },
    { clock: true },
  ));

const FIXTURE = [
  { id: "f2", type: "folder", name: "beta", created_at: 300 },
  {
    id: "a10",
    type: "file",
    name: "File10.txt",
    size: 10,
    content_type: "text/plain",
    created_at: 100,
    shared_with: [{}, {}],
  },
  {
    id: "a2",
    type: "file",
    name: "file2.txt",
    size: 30,
    content_type: "application/pdf",
    created_at: 200,
  },
  { id: "f1", type: "folder", name: "Alpha", created_at: 50 },
  {
    id: "a3",
    type: "file",
    name: "Éclair.png",
    size: 10,
    content_type: "image/png",
    created_at: 100,
    invited: [{}],
  },
];

// The fixture as the person's own items in My Files; its ids by the fixture's ids.
async function seedFixture(user) {
  const ids = await seed(
    user,
    FIXTURE.map(({ id: _id, shared_with: _s, invited: _i, ...n }) => n),
  );
  return new Map(FIXTURE.map((n, i) => [n.id, ids[i]]));
}

test("sorting: folders first, then the key times the direction, ties by name, case and accents ignored", () =>
  withService(async (page, host) => {
    const user = await person();
    const idOf = await seedFixture(user);
    const fixtureIds = (ids) => {
      const back = new Map([...idOf].map(([k, v]) => [v, k]));
      return ids.map((id) => back.get(id) ?? id);
    };
    await signedIn(page, host, user);
    const cases = [
      { sort: { key: "name", dir: 1 }, want: ["f1", "f2", "a3", "a2", "a10"] },
      { sort: { key: "name", dir: -1 }, want: ["f2", "f1", "a10", "a2", "a3"] },
      { sort: { key: "size", dir: 1 }, want: ["f1", "f2", "a3", "a10", "a2"] },
      { sort: { key: "size", dir: -1 }, want: ["f1", "f2", "a2", "a3", "a10"] },
      { sort: { key: "modified", dir: 1 }, want: ["f1", "f2", "a3", "a10", "a2"] },
      { sort: { key: "shared", dir: -1 }, want: ["f1", "f2", "a10", "a3", "a2"] },
      { sort: { key: "type", dir: 1 }, want: ["f1", "f2", "a2", "a3", "a10"] },
    ];
    for (const c of cases) {
      const got = await page.evaluate(
        ({ nodes, sort }) => sortNodes(nodes, sort).map((n) => n.id),
        { nodes: FIXTURE, sort: c.sort },
      );
      assert.deepEqual(got, c.want, JSON.stringify(c.sort));
    }
    // A heading click sorts ascending, again descending, and the order stays across navigation.
    await page.locator("#grid .row:not(.head) .name", { hasText: "Éclair.png" }).waitFor();
    await page.click("#grid .head .c-size");
    assert.equal(await text(page, "#grid .head .c-size"), "Size ▲");
    await page.click("#grid .head .c-size");
    assert.equal(await text(page, "#grid .head .c-size"), "Size ▼");
    const shown = () =>
      page.locator("#grid .row:not(.head)").evaluateAll((rows) => rows.map((r) => r.dataset.id));
    assert.deepEqual(fixtureIds(await shown()), ["f1", "f2", "a2", "a3", "a10"]);
    await page.click("#nav-recent");
    await page.locator("#crumbs .heading", { hasText: "Recent" }).waitFor();
    await page.click("#nav-mine");
    await page.locator("#grid .row:not(.head) .name", { hasText: "Éclair.png" }).waitFor();
    assert.equal(await text(page, "#grid .head .c-size"), "Size ▼");
    assert.deepEqual(fixtureIds(await shown()), ["f1", "f2", "a2", "a3", "a10"]);
  }));

test("selection: the box and its anchor, shift ranges over the rows as displayed, ctrl toggles, Escape clears", () =>
  withService(async (page, host) => {
    const user = await person();
    const idOf = await seedFixture(user);
    const back = new Map([...idOf].map(([k, v]) => [v, k]));
    await signedIn(page, host, user);
    await page.locator("#grid .row:not(.head) .name", { hasText: "Éclair.png" }).waitFor();
    await page.click("#grid .head .c-size"); // by size, ascending
    const row = (id) => page.locator(`#grid .row[data-id="${idOf.get(id)}"]`);
    const selected = () =>
      page.evaluate(() => selNodes().map((n) => n.id)).then((ids) => ids.map((id) => back.get(id)));
    const settle = () =>
      page.evaluate(
        () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
      );
    // Displayed order: f1 f2 a3 a10 a2.
    await row("f2").locator("input.sel").click();
    await row("a10")
      .locator("input.sel")
      .click({ modifiers: ["Shift"] });
    assert.deepEqual(await selected(), ["f2", "a3", "a10"]);
    await row("a3")
      .locator(".c-size")
      .click({ modifiers: ["Control"] });
    assert.deepEqual(await selected(), ["f2", "a10"]);
    await row("a2")
      .locator(".c-size")
      .click({ modifiers: ["Shift"] }); // from the anchor a3
    assert.deepEqual(await selected(), ["f2", "a3", "a10", "a2"]);
    await settle();
    assert.equal(await text(page, "#selinfo .count"), "4 selected");
    assert.ok(await page.locator("#selinfo button", { hasText: "Download 4 items" }).isVisible());
    // A layout toggle keeps the selection; a new listing clears it.
    await page.click("#viewtoggle");
    assert.deepEqual(await selected(), ["f2", "a3", "a10", "a2"]);
    await page.click("#viewtoggle");
    await page.keyboard.press("Escape");
    assert.deepEqual(await selected(), []);
    await page.locator("#sel-all").click();
    assert.equal((await selected()).length, 5);
    await page.locator("#sel-all").click();
    assert.deepEqual(await selected(), []);
    // Opening another folder clears the selection.
    await row("a3").locator("input.sel").click();
    await row("f2").locator(".name").click();
    await page.locator("#crumbs", { hasText: "beta" }).waitFor();
    assert.equal(await page.evaluate(() => SEL.size), 0);
  }));

test("a long list draws the rows near the view; scrolling, selection, shift ranges, sort and a highlight reach the rest", () =>
  withService(async (page, host) => {
    const user = await person();
    const ids = await seed(
      user,
      Array.from({ length: 1000 }, (_v, i) => ({
        type: "file",
        name: "row-" + String(i).padStart(4, "0") + ".txt",
        size: 1000 + i,
        content_type: "text/plain",
        created_at: 100,
      })),
    );
    await signedIn(page, host, user);
    const row = (n) => page.locator(`#grid .row[data-id="${ids[Number(n.slice(1))]}"]`);
    const drawn = () => page.locator("#grid .row:not(.head)").count();
    const selected = () => page.evaluate(() => SEL.size);
    const toBottom = () =>
      page.evaluate(() => {
        $("grid").scrollTop = $("grid").scrollHeight;
      });
    const toTop = () =>
      page.evaluate(() => {
        $("grid").scrollTop = 0;
      });
    const first = await drawn();
    assert.ok(first >= 100 && first < 1000, `${first} rows drawn at first`);
    assert.equal(await row("n0").locator(".name").textContent(), "row-0000.txt");
    assert.equal(await row("n999").count(), 0);

    // Scrolling to the end draws the last rows, with the same texts a first row gets.
    await toBottom();
    await row("n999").waitFor();
    assert.equal(await row("n999").locator(".name").textContent(), "row-0999.txt");
    assert.equal(await row("n999").locator(".c-size").textContent(), "2.0 KB");
    assert.equal(await row("n999").getAttribute("data-i"), "999");

    // Select all covers rows not drawn yet; they show picked once drawn.
    await toTop();
    await page.locator("#sel-all").click();
    assert.equal(await selected(), 1000);
    await toBottom();
    await page.waitForFunction(
      (id) => document.querySelector(`#grid .row[data-id="${id}"]`)?.classList.contains("picked"),
      ids[999],
    );
    await page.keyboard.press("Escape");
    assert.equal(await selected(), 0);

    // A shift range from the first row to the last, across rows drawn in between or not.
    await toTop();
    await row("n0").locator("input.sel").click();
    await toBottom();
    await row("n999")
      .locator("input.sel")
      .click({ modifiers: ["Shift"] });
    assert.equal(await selected(), 1000);
    await page.keyboard.press("Escape");

    // Sorting by name twice reverses the order, the rows already built in their new places.
    await toTop();
    await page.click("#grid .head .c-name");
    await page.click("#grid .head .c-name");
    assert.equal(await text(page, "#grid .head .c-name"), "Name ▼");
    assert.equal(await page.evaluate(() => LAST[999].id), ids[0]);
    await row("n999").waitFor();
    assert.equal(await row("n999").getAttribute("data-i"), "0");
    assert.equal(
      await page.locator("#grid .row:not(.head)").first().getAttribute("data-id"),
      ids[999],
    );
    await toBottom();
    await row("n0").waitFor();
    assert.equal(await row("n0").getAttribute("data-i"), "999");

    // A search result's "Open location" far down the folder on screen highlights its row: it
    // is drawn and flashes. The flash is seen as it starts (it fades on a timer that a loaded
    // machine may well outrun).
    await toTop();
    await page.evaluate((id) => {
      window.__flashed = false;
      new MutationObserver(() => {
        const hit = document.querySelector(`#grid .row[data-id="${id}"]`);
        if (hit && hit.classList.contains("flash")) window.__flashed = true;
      }).observe(document.getElementById("grid"), {
        subtree: true,
        childList: true,
        attributes: true,
        attributeFilter: ["class"],
      });
    }, ids[500]);
    await page.fill("#gs-q", "row-0500");
    await page.locator("#gs-q").press("Enter");
    await page.locator(`#grid .sr-row[data-id="${ids[500]}"]`).locator("button.locate").click();
    await page.waitForFunction(() => window.__flashed === true);
    await row("n500").waitFor();
    assert.ok((await drawn()) < 1000, "never every row");

    // A rename field far down moves to the row drawn anew when the list is drawn again.
    const moved = await page.evaluate(async () => {
      HOOKS.rename(LAST.find((n) => n.name === "row-0500.txt"));
      const field = document.querySelector("#grid .rename-field");
      field.value = "typed";
      renderGrid(LAST.slice(), false);
      await new Promise((resolve) => requestAnimationFrame(resolve));
      const now = document.querySelector("#grid .rename-field");
      return {
        same: now === field,
        row: now && now.closest(".row").dataset.id,
        value: now && now.value,
        focused: document.activeElement === now,
      };
    });
    assert.deepEqual(moved, { same: true, row: ids[500], value: "typed", focused: true });
  }));

test("the type and format helpers", () =>
  withService(async (page, host) => {
    await page.goto(host.url("/"));
    const got = await page.evaluate(() => ({
      ext: [
        trueExt("application/pdf"),
        trueExt("IMAGE/JPEG; q=1"),
        trueExt("constructor"),
        trueExt("toString"),
        trueExt(undefined),
      ],
      label: [typeLabel("video/quicktime"), typeLabel("constructor")],
      names: [
        dlName("report.docx", "application/pdf"),
        dlName("report", "application/pdf"),
        dlName("Report.PDF", "application/pdf"),
        dlName("archive.tar.gz", "application/octet-stream"),
        dlName("photo.jpeg", "image/jpeg"),
      ],
      sizes: [
        fmtSize(0),
        fmtSize(1023),
        fmtSize(1536),
        fmtSize(10 * 1024),
        fmtSize(5 * 1024 ** 3),
        fmtSize(null),
      ],
      masters: [
        isMasterFile({ type: "file", name: "take.MOV" }),
        isMasterFile({ type: "file", name: ".wav" }),
        isMasterFile({ type: "folder", name: "a.mov" }),
      ],
      dates: [
        fmtDate(null),
        fmtOpened("not a date"),
        fmtOpened(Date.now() / 1000).startsWith("Today "),
      ],
      isMap: MIME_EXT instanceof Map,
    }));
    assert.deepEqual(got, {
      ext: ["pdf", "jpg", "", "", ""],
      label: ["MOV", ""],
      names: ["report.pdf", "report.pdf", "Report.PDF", "archive.tar.gz", "photo.jpg"],
      sizes: ["0 B", "1023 B", "1.5 KB", "10 KB", "5.0 GB", ""],
      masters: [true, false, false],
      dates: ["—", "—", true],
      isMap: true,
    });
  }));

// Waits until the host's cache answers `status` for a listing URL (200: the copy is stored,
// 404: it is gone). The host writes its copy after the page has the listing, so a check
// straight after the rows show could come too early. A sign-out sends the page to the sign-in
// page: a look that the navigation cut short waits for the new page and looks again.
function cached(page, url, status) {
  return waitFor(
    `the host's cache to answer ${status} for ${url}`,
    async () => {
      try {
        return await page.evaluate(
          async (u) => (await fetch("/__cache?u=" + encodeURIComponent(u))).status,
          url,
        );
      } catch (e) {
        if (!/Execution context was destroyed/.test(e.message)) throw e;
        await page.waitForLoadState();
        return "a navigation";
      }
    },
    { done: (got) => got === status },
  );
}

// Every file below a folder, with its bytes.
function filesBelow(folder) {
  const out = [];
  for (const entry of readdirSync(folder, { withFileTypes: true, recursive: true })) {
    if (entry.isFile())
      out.push({
        path: join(entry.parentPath ?? entry.path, entry.name),
        bytes: readFileSync(join(entry.parentPath ?? entry.path, entry.name)),
      });
  }
  return out;
}

test(
  "after a reload the listing paints from the host's encrypted cache before the service answers",
  { timeout: 240_000 },
  async () => {
    const home = mkdtempSync(join(tmpdir(), "orvanta-views-"));
    try {
      await withService(
        async (page, host) => {
          const user = await person();
          const [folder] = await seed(user, [
            { type: "folder", name: "Cached" },
            { name: "secret-plans.txt", parent_index: 0 },
          ]);
          await signedIn(page, host, user);
          await page.evaluate((id) => HOOKS.openFolder(id), folder);
          await page.locator("#grid .row", { hasText: "secret-plans.txt" }).waitFor();
          const url = "/api/tree?folder=" + folder;
          await cached(page, url, 200);

          // On disk: sealed entries only, never the listing's text.
          const listings = join(home, ".cache", "com.orvanta.desktop", "listings.noindex");
          const files = filesBelow(listings);
          assert.ok(files.some((f) => f.path.endsWith(".bin")));
          for (const f of files) assert.equal(f.bytes.includes("secret-plans"), false, f.path);

          // Reload with the listing held: the first paint comes from /__cache.
          await page.evaluate((id) => history.replaceState(null, "", "/"), folder);
          let release;
          const released = new Promise((r) => {
            release = r;
          });
          await page.route(
            (u) => u.pathname === "/api/tree" && u.searchParams.get("folder") === folder,
            async (route) => {
              await released;
              await route.continue();
            },
          );
          const cacheReads = [];
          let treeAnswered = false;
          page.on("response", (r) => {
            if (r.url().includes("/__cache?"))
              cacheReads.push({ u: new URL(r.url()).searchParams.get("u"), status: r.status() });
            if (r.url().endsWith(url)) treeAnswered = true;
          });
          const folderRead = page.waitForResponse(
            (r) => r.url().includes("/__cache?") && new URL(r.url()).searchParams.get("u") === url,
          );
          await page.reload();
          await page.locator("#app").waitFor({ state: "visible" });
          // Not awaited in the page: the load it starts waits on the held listing.
          await page.evaluate((id) => {
            HOOKS.openFolder(id);
          }, folder);
          await page.locator("#grid .row", { hasText: "secret-plans.txt" }).waitFor();
          await folderRead;
          assert.equal(treeAnswered, false, "painted before the service answered");
          assert.deepEqual(
            cacheReads.filter((r) => r.u === url),
            [{ u: url, status: 200 }],
            "painted from the host's copy",
          );
          release();
          // Sign-out wipes it.
          await page.evaluate(() => fetch("/api/logout", { method: "POST" }));
          await cached(page, url, 404);
          assert.deepEqual(readdirSync(listings), []);
        },
        {},
        { home },
      );
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  },
);

// With a device key the lock page signs in with it; without one (the enrolment failed) it
// restores the saved session.
for (const { unlock, enrolFault, enrolled, started, unlocked } of [
  {
    unlock: "the device key",
    enrolFault: false,
    enrolled: "device sign-in set up",
    started: "device key found: device sign-in at unlock",
    unlocked: "unlocked by device sign-in",
  },
  {
    unlock: "the saved session",
    enrolFault: true,
    enrolled: "device enrolment: 503",
    started: "saved session found: unlock to restore it",
    unlocked: "session restored after unlock",
  },
])
  test(
    `after a host restart, unlocked by ${unlock}, My Files paints from the encrypted cache while the service holds the listing`,
    { timeout: 240_000 },
    async () => {
      const home = mkdtempSync(join(tmpdir(), "orvanta-views-"));
      const keyStore = join(home, "secrets");
      const TOP = "/api/tree?folder=";
      try {
        const user = await person();
        await seed(user, [{ name: "kept-through-restart.txt" }]);
        if (enrolFault)
          await fake.control("POST", "/faults", {
            path: "/api/devices/enroll",
            method: "POST",
            status: 503,
          });
        try {
          await withService(
            async (page, host) => {
              await signedIn(page, host, user);
              await host.waitForLog(enrolled);
              await page.locator("#grid .row", { hasText: "kept-through-restart.txt" }).waitFor();
              await cached(page, TOP, 200);
            },
            {},
            { home, keyStore },
          );
        } finally {
          await fake.control("POST", "/faults/clear");
        }

        // The service now never answers a listing: whatever the new host paints comes from disk.
        await fake.control("POST", "/faults", { path: "/api/tree", method: "GET", stall: true });
        try {
          await withService(
            async (page, host) => {
              assert.equal((await fetch(host.url("/api/me"))).status, 423, "starts locked");
              await host.waitForLog(started);
              const cacheReads = [];
              let treeAnswered = false;
              page.on("response", (r) => {
                if (r.url().includes("/__cache?"))
                  cacheReads.push({
                    u: new URL(r.url()).searchParams.get("u"),
                    status: r.status(),
                  });
                if (new URL(r.url()).pathname === "/api/tree") treeAnswered = true;
              });
              const asked = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/tree");
              const topRead = page.waitForResponse(
                (r) =>
                  r.url().includes("/__cache?") && new URL(r.url()).searchParams.get("u") === TOP,
              );
              await page.goto(host.url("/"));
              await page.getByRole("button", { name: "Unlock" }).click();
              await page.locator("#app").waitFor({ state: "visible" });
              await page.locator("#grid .row", { hasText: "kept-through-restart.txt" }).waitFor();
              await host.waitForLog(unlocked);
              await topRead;
              assert.deepEqual(
                cacheReads.filter((r) => r.u === TOP),
                [{ u: TOP, status: 200 }],
                "painted from the host's copy",
              );
              await asked;
              assert.equal(treeAnswered, false, "painted before the service answered");
            },
            {},
            { home, keyStore },
          );
        } finally {
          await fake.control("POST", "/faults/clear");
        }
      } finally {
        rmSync(home, { recursive: true, force: true });
      }
    },
  );
