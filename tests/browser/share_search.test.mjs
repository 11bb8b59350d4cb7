// The share dialog and global search against the test host and orvanta-fake-service: one
// share request for everyone queued (read back from the request log and the fake's grant
// records), partial failures and the retry, revocations that fail, the e-mail chip table;
// search under the page clock (the quiet time, late answers, Enter), the asset groups, the
// "+" of a cut list, a failed search, Open location, and names shown as text.
import assert from "node:assert/strict";
import { test } from "node:test";

import { pauseClock, signIn, suite } from "./rig.mjs";

const {
  fake,
  withService: pageOnService,
  person,
  seed,
} = suite({
  account: (n) => ({ email: `s${n}@orvanta.test`, name: `Sam${n} Sharer` }),
});
const withService = (body, extra) =>
  pageOnService(async (page, host, problems) => {
    try {
      await body(page, host, problems);
    } finally {
      await fake.control("POST", "/shares/script", {});
      await fake.control("POST", "/replies/clear", { method: "GET", path: "/api/search" });
    }
  }, extra);

const signedIn = signIn;

const formOf = (request) => Object.fromEntries(new URLSearchParams(request.body));
const shareRequests = async () => (await fake.requests("/api/share")).map(formOf);
const dialog = (page) => page.locator("[role=dialog]");
const status = (page) => dialog(page).locator(".share-status");

async function openShareOf(page, name) {
  await page.locator("#grid .row", { hasText: name }).locator("button[title=Share]").click();
  await dialog(page).waitFor();
}

// Types into the share search and waits for its answer to be drawn.
async function findPeople(page, text) {
  const answered = page.waitForResponse((r) =>
    r.url().includes("/api/users/search?q=" + encodeURIComponent(text)),
  );
  await dialog(page).locator(".share-q").fill(text);
  await answered;
  await dialog(page).locator(".share-results > *").first().waitFor();
}

test("everyone queued goes in one share request, with the level and window recorded", () =>
  withService(async (page, host) => {
    const ann = await person();
    const ben = await person({ name: "Benno Two" });
    const cara = await person({ name: "Carla Three" });
    const [deck] = await seed(ann, [
      { name: "Deck.pdf", content_type: "application/pdf", size: 10 },
    ]);
    await signedIn(page, host, ann);
    await page.locator("#grid .row", { hasText: "Deck.pdf" }).waitFor();
    await fake.control("POST", "/requests/clear");
    await openShareOf(page, "Deck.pdf");
    assert.equal(await dialog(page).locator("h2").innerText(), "Share “Deck.pdf”");
    assert.ok(
      await dialog(page).getByText("Choose what people you add are allowed to do.").isVisible(),
    );
    for (const who of [ben, cara]) {
      await findPeople(page, who.name.split(" ")[0]);
      await dialog(page).locator(".share-person", { hasText: who.name }).click();
    }
    for (const address of ["X1@Orvanta.test", "x2@orvanta.test"]) {
      await findPeople(page, address);
      await dialog(page).locator(".share-q").press("Enter");
      await dialog(page).locator(".chip.email", { hasText: address.toLowerCase() }).waitFor();
    }
    assert.deepEqual(await dialog(page).locator(".chip").allTextContents(), [
      "Benno✕",
      "Carla✕",
      "✉ x1@orvanta.test✕",
      "✉ x2@orvanta.test✕",
    ]);
    assert.equal(await dialog(page).locator(".share-go").innerText(), "Share with 4 people");
    await dialog(page).locator("input[name=share-perm][value=co-owner]").check();
    const localText = (d) =>
      new Date(d.getTime() - d.getTimezoneOffset() * 60_000).toISOString().slice(0, 16);
    assert.equal(
      await dialog(page).locator(".share-window summary").innerText(),
      "Access window — optional — set a start & expiry",
    );
    await dialog(page).locator(".share-window summary").click();
    // A window that is wrong is refused before anything is sent.
    const past = new Date(Date.now() - 86400_000);
    await dialog(page).locator(".share-expires").fill(localText(past));
    await dialog(page).locator(".share-go").click();
    await status(page).filter({ hasText: "✗ The expiry time is already in the past." }).waitFor();
    await dialog(page)
      .locator(".share-starts")
      .fill(localText(new Date(Date.now() + 9 * 86400_000)));
    await dialog(page)
      .locator(".share-expires")
      .fill(localText(new Date(Date.now() + 8 * 86400_000)));
    await dialog(page).locator(".share-go").click();
    await status(page).filter({ hasText: "✗ The start time must be before the expiry." }).waitFor();
    assert.deepEqual(await shareRequests(), [], "nothing sent");
    await dialog(page).locator(".share-starts").fill("");
    const expiry = new Date(Date.now() + 7 * 86400_000);
    expiry.setSeconds(0, 0);
    await dialog(page).locator(".share-expires").fill(localText(expiry));
    assert.match(
      await dialog(page).locator(".share-window summary").innerText(),
      /^Access window — expires /,
    );
    await dialog(page).locator(".share-go").click();
    await status(page).filter({ hasText: "✓" }).waitFor();
    assert.match(
      await status(page).innerText(),
      /^✓ Shared with 2 people — recorded on-chain · sent to 2 addresses by email — they'll get a link · expires /,
    );
    assert.equal(await dialog(page).locator(".share-go").innerText(), "Done");
    const sent = await shareRequests();
    assert.equal(sent.length, 1, "one request for everyone");
    assert.deepEqual(sent[0], {
      node_id: deck,
      share_type: "co-owner",
      expires_at: String(expiry.getTime() / 1000),
      grantee: `${ben.id},${cara.id}`,
      email: "x1@orvanta.test,x2@orvanta.test",
    });
    const { shares } = await fake.control("GET", "/shares");
    const mine = shares.filter((s) => s.node_id === deck);
    assert.equal(mine.length, 4);
    assert.equal(new Set(mine.map((s) => s.tx)).size, 1, "one transaction");
    assert.ok(
      mine.every(
        (s) =>
          s.level === "co-owner" && s.expires_at === expiry.getTime() / 1000 && s.starts_at === 0,
      ),
    );
    await dialog(page).locator(".share-go").click();
    await dialog(page).waitFor({ state: "detached" });
  }));

test("a partial failure keeps only what failed, and the retry sends only that", () =>
  withService(async (page, host) => {
    const ann = await person();
    const ben = await person({ name: "Bruno Four" });
    await seed(ann, [{ name: "Plan.txt", content_type: "text/plain" }]);
    await fake.control("POST", "/shares/script", {
      invite_failed: ["bad@orvanta.test"],
      email_failed: ["slow@orvanta.test"],
    });
    await signedIn(page, host, ann);
    await page.locator("#grid .row", { hasText: "Plan.txt" }).waitFor();
    await fake.control("POST", "/requests/clear");
    await openShareOf(page, "Plan.txt");
    await findPeople(page, "Bruno");
    await dialog(page).locator(".share-person", { hasText: "Bruno" }).click();
    for (const address of ["bad@orvanta.test", "slow@orvanta.test", "good@orvanta.test"]) {
      await findPeople(page, address);
      await dialog(page).locator(".share-email").click();
    }
    await dialog(page).locator(".share-go").click();
    await status(page).filter({ hasText: "Press Share to retry." }).waitFor();
    assert.equal(
      await status(page).innerText(),
      "✗ bad@orvanta.test: invitation could not be created — otherwise: shared with 1 person — recorded on-chain · " +
        "sent to 1 address by email — they'll get a link. Press Share to retry. ⚠ We couldn't email slow@orvanta.test just now. " +
        "Orvanta has been alerted and will re-send invitations automatically once email is working.",
    );
    assert.deepEqual(await dialog(page).locator(".chip").allTextContents(), [
      "✉ bad@orvanta.test✕",
    ]);
    assert.ok(await dialog(page).locator(".share-over").isVisible());

    await fake.control("POST", "/shares/script", {});
    await dialog(page).locator(".share-go").click();
    await status(page).filter({ hasText: "✓" }).waitFor();
    const sent = await shareRequests();
    assert.equal(sent.length, 2);
    assert.equal(sent[0].grantee, ben.id);
    assert.equal(sent[1].grantee, undefined, "the granted person is not sent again");
    assert.equal(sent[1].email, "bad@orvanta.test", "only the failed address is sent again");
    assert.equal(
      await status(page).innerText(),
      "✓ Sent to 1 address by email — they'll get a link",
    );

    // An e-mail that could not be sent is no failure of the share: the success line warns.
    await fake.control("POST", "/shares/script", { email_failed: ["late@orvanta.test"] });
    await findPeople(page, "late@orvanta.test");
    await dialog(page).locator(".share-email").click();
    await dialog(page).locator(".share-go").click();
    await status(page).filter({ hasText: "⚠" }).waitFor();
    assert.equal(
      await status(page).innerText(),
      "✓ Nothing to do. ⚠ We couldn't email late@orvanta.test just now. Orvanta has been alerted and will re-send invitations automatically once email is working.",
    );
  }));

test("the e-mail row: whole single addresses only, and only once the search answered", () =>
  withService(async (page, host) => {
    const ann = await person();
    const known = await person({ name: "Known Person", email: "known@orvanta.test" });
    await seed(ann, [
      { name: "Chips.txt", content_type: "text/plain" },
      { type: "folder", name: "Reels" },
      { name: "clip.mov", content_type: "video/quicktime" },
    ]);
    await signedIn(page, host, ann);
    await page.locator("#grid .row", { hasText: "Chips.txt" }).waitFor();
    // A folder says what sharing it covers; a master file offers no Read only.
    await openShareOf(page, "Reels");
    assert.ok(
      await dialog(page).getByText("Everyone you add can access every file inside.").isVisible(),
    );
    await page.keyboard.press("Escape");
    await openShareOf(page, "clip.mov");
    assert.ok(await dialog(page).locator("input[name=share-perm][value=view]").isDisabled());
    assert.ok(
      await dialog(page)
        .getByText("Read only isn't available for master files.", { exact: false })
        .isVisible(),
    );
    await page.keyboard.press("Escape");
    await openShareOf(page, "Chips.txt");
    const CASES = [
      ["someone@example.org", true],
      ["a.b+c@sub.example.co", true],
      ["a@b.co,c@d.co", false],
      ["a@b.co;c@d.co", false],
      ["<a@b.co>", false],
      ['"a"@b.co', false],
      ["a b@c.de", false],
      ["ab@cd", false],
      ["@b.co", false],
      ["a@b.", false],
      [known.email, false],
    ];
    for (const [address, row] of CASES) {
      await findPeople(page, address);
      assert.equal(await dialog(page).locator(".share-email").count(), row ? 1 : 0, address);
    }
    assert.equal(
      await dialog(page).locator(".share-person", { hasText: "Known Person" }).count(),
      1,
      "the person, not the address",
    );
    assert.equal(
      await dialog(page)
        .getByText("No matches — type a full email address to invite someone new.")
        .count(),
      0,
    );
    await findPeople(page, "a@b.co,c@d.co");
    assert.ok(
      await dialog(page)
        .getByText("No matches — type a full email address to invite someone new.")
        .isVisible(),
    );

    // Until the search for this text has answered, there is no e-mail row and Enter does nothing.
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route(
      (url) =>
        url.pathname === "/api/users/search" && url.searchParams.get("q") === "new@orvanta.test",
      async (route) => {
        await held;
        await route.continue();
      },
    );
    // Both waits begin before the text goes in: the search goes 230 ms after it, which a loaded
    // machine can take before a wait set up afterwards is in place.
    const asked = page.waitForRequest((r) => r.url().includes("q=new%40orvanta.test"));
    const answered = page.waitForResponse((r) => r.url().includes("q=new%40orvanta.test"));
    answered.catch(() => {}); // awaited below; a stall before that fails there, not unhandled
    await dialog(page).locator(".share-q").fill("new@orvanta.test");
    await asked;
    await dialog(page).locator(".share-q").press("Enter");
    assert.equal(await dialog(page).locator(".share-email").count(), 0);
    assert.equal(
      await dialog(page).locator(".chip").count(),
      0,
      "Enter before the answer queues nothing",
    );
    release();
    await answered;
    await dialog(page).locator(".share-email").waitFor();
    await dialog(page).locator(".share-q").press("Enter");
    await dialog(page).locator(".chip.email", { hasText: "new@orvanta.test" }).waitFor();

    // Escape closes the dialog.
    await page.keyboard.press("Escape");
    await dialog(page).waitFor({ state: "detached" });
  }));

test("revocations: a 2xx that reports failures is a failure; revoke everyone withdraws invitations and counts successes", () =>
  withService(async (page, host) => {
    const ann = await person();
    const ben = await person({ name: "Bea Five" });
    const cara = await person({ name: "Cyd Six" });
    const [file] = await seed(ann, [
      {
        name: "Grants.pdf",
        content_type: "application/pdf",
        shared_with: [{ user: ben.id, access: "view" }, { user: cara.id }],
        invited: ["i1@orvanta.test", "i2@orvanta.test"],
      },
    ]);
    await signedIn(page, host, ann);
    await page.locator("#grid .row", { hasText: "Grants.pdf" }).waitFor();
    await fake.control("POST", "/shares/script", {
      revoke_failed: [ben.id],
      withdraw_failed: ["i2@orvanta.test"],
    });
    await openShareOf(page, "Grants.pdf");
    assert.equal(await dialog(page).locator(".share-grant").count(), 2);
    assert.match(
      await dialog(page).locator(".share-grant", { hasText: "Bea Five" }).innerText(),
      /read only ✓/,
    );
    assert.match(
      await dialog(page).locator(".share-invite", { hasText: "i1@orvanta.test" }).innerText(),
      /download · invited, not joined yet/,
    );

    // One revoke the service reports as failed: the line says so, the dialog stays.
    await dialog(page).locator(".share-grant", { hasText: "Bea Five" }).getByText("Revoke").click();
    const box = page.locator("[role=alertdialog]");
    // Escape goes to the top layer only: the confirm goes, the share dialog stays.
    await box.waitFor();
    await page.keyboard.press("Escape");
    await box.waitFor({ state: "detached" });
    assert.ok(await dialog(page).isVisible(), "the share dialog stays under the confirm");
    await dialog(page).locator(".share-grant", { hasText: "Bea Five" }).getByText("Revoke").click();
    await box.locator("button", { hasText: "Revoke" }).click();
    await page
      .locator("#tasks .task.error", { hasText: "✗ Revoke failed — the share is kept for a retry" })
      .waitFor();
    assert.ok(await dialog(page).isVisible(), "a failed revoke keeps the dialog open");

    await fake.control("POST", "/requests/clear");
    await dialog(page).locator(".share-revoke-all").click();
    assert.match(
      await box.innerText(),
      /Revoke access for all 4 people on “Grants\.pdf”\?\s+Includes 2 pending invitations\./,
    );
    await box.locator("button", { hasText: "Revoke all" }).click();
    await page
      .locator("#tasks .task.error", { hasText: "✗ 2 revokes failed — kept for retry" })
      .waitFor();
    assert.ok(await dialog(page).isVisible());
    const sent = (await fake.requests("/api/unshare")).map(formOf);
    assert.deepEqual(sent, [
      { node_id: file, grantee: "*" },
      { node_id: file, email: "i1@orvanta.test" },
      { node_id: file, email: "i2@orvanta.test" },
    ]);

    // With nothing failing, the count is what was revoked and withdrawn.
    await fake.control("POST", "/shares/script", {});
    await page.keyboard.press("Escape");
    await dialog(page).waitFor({ state: "detached" });
    await page.click("#nav-mine");
    // The cached row paints first; the service's row has one invitation left.
    await page
      .locator("#grid .row", { hasText: "Grants.pdf" })
      .locator(".inv", { hasText: "✉1" })
      .waitFor();
    await openShareOf(page, "Grants.pdf");
    assert.equal(await dialog(page).locator(".share-grant").count(), 1, "Bea's share was kept");
    await dialog(page).locator(".share-revoke-all").click();
    await box.locator("button", { hasText: "Revoke all" }).click();
    await page
      .locator("#tasks .task", { hasText: "✓ Revoked 2 shares · 1 file grant on-chain" })
      .waitFor();
    await dialog(page).waitFor({ state: "detached" });
  }));

// ---- search

const searchTargets = async () =>
  (await fake.requests("/api/search")).map((r) =>
    new URL(r.target, "https://x").searchParams.toString(),
  );

test("search timing: one character asks nothing, two ask once after 230 ms, a late answer never draws, Enter cancels the timer", () =>
  withService(
    async (page, host) => {
      const ann = await person();
      await seed(ann, [
        { name: "abx-old.txt", content_type: "text/plain" },
        { name: "abc-new.txt", content_type: "text/plain" },
      ]);
      await signedIn(page, host, ann);
      await page.locator("#grid .row", { hasText: "abc-new.txt" }).waitFor();
      await pauseClock(page);
      // Cached names only from here on: the listing of My Files is not searched by the service.
      await page.evaluate(() => VCACHE.clear());
      await fake.control("POST", "/requests/clear");

      await page.fill("#gs-q", "a");
      await page.clock.runFor(1000);
      assert.deepEqual(await searchTargets(), []);
      assert.ok(await page.locator("#gs-drop").isHidden());

      let release;
      const held = new Promise((resolve) => {
        release = resolve;
      });
      await page.route(
        (url) => url.pathname === "/api/search" && url.searchParams.get("q") === "ab",
        async (route) => {
          await held;
          await route.continue();
        },
      );
      await page.fill("#gs-q", "ab");
      await page.clock.runFor(229);
      assert.deepEqual(await searchTargets(), []);
      const abSent = page.waitForRequest(
        (r) => r.url().includes("/api/search?q=ab") && !r.url().includes("q=abc"),
      );
      await page.clock.runFor(1);
      await abSent;
      await page.fill("#gs-q", "abc");
      await page.clock.runFor(230);
      await page.locator("#gs-drop .gs-row", { hasText: "abc-new.txt" }).waitFor();
      const abDone = page.waitForEvent(
        "requestfinished",
        (r) => r.url().includes("q=ab") && !r.url().includes("q=abc"),
      );
      release();
      await abDone;
      await page.evaluate(() => fetch("/api/me").then((r) => r.text()));
      assert.deepEqual(
        await page.locator("#gs-drop .gs-row .name").allInnerTexts(),
        ["abc-new.txt"],
        "the late “ab” never draws",
      );
      assert.deepEqual((await searchTargets()).sort(), ["q=ab", "q=abc"]);

      // Enter inside the quiet time: the results page, and the timer never reopens the drop-down.
      await page.keyboard.press("Escape");
      await page.fill("#gs-q", "abx");
      await page.locator("#gs-q").press("Enter");
      await page.locator("#crumbs", { hasText: "Search — “abx”" }).waitFor();
      await page.clock.runFor(1000);
      await page.locator("#grid .sr-row", { hasText: "abx-old.txt" }).waitFor();
      assert.ok(await page.locator("#gs-drop").isHidden(), "no drop-down over the results");
      assert.equal(await page.locator("#view-note").innerText(), "1 result");
      assert.equal(
        await page.locator("#side button.on").count(),
        0,
        "no sidebar button highlighted",
      );
    },
    { clock: true },
  ));

test("asset groups, xls, ppt and OpenDocument among the documents", () =>
  withService(async (page, host) => {
    const ann = await person();
    await signedIn(page, host, ann);
    const CASES = [
      [{ type: "folder" }, "Folders"],
      [{ content_type: "application/pdf" }, "Documents"],
      [
        { content_type: "application/vnd.openxmlformats-officedocument.wordprocessingml.document" },
        "Documents",
      ],
      [{ content_type: "application/vnd.ms-excel" }, "Documents"],
      [{ content_type: "application/vnd.ms-powerpoint" }, "Documents"],
      [{ content_type: "application/vnd.oasis.opendocument.text" }, "Documents"],
      [{ content_type: "application/msword" }, "Documents"],
      [{ content_type: "application/json" }, "Documents"],
      [{ content_type: "text/csv" }, "Documents"],
      [{ content_type: "image/png" }, "Images"],
      [{ content_type: "video/mp4" }, "Video"],
      [{ content_type: "audio/mpeg" }, "Audio"],
      [{ content_type: "application/zip" }, "Other"],
      [{}, "Other"],
    ];
    const got = await page.evaluate((cases) => cases.map(([node]) => assetGroup(node)), CASES);
    assert.deepEqual(
      got,
      CASES.map(([, group]) => group),
    );
  }));

test("the “+” is judged on the raw replies; scoped matches come first and are never repeated", () =>
  withService(async (page, host) => {
    const ann = await person();
    const [folder] = await seed(ann, [{ type: "folder", name: "Projects" }]);
    await seed(
      ann,
      Array.from({ length: 8 }, (_, i) => ({
        name: `plan-in-${i}.txt`,
        parent: folder,
        content_type: "text/plain",
      })),
    );
    await fake.control("POST", "/nodes/bulk", { owner: ann.id, count: 250, prefix: "plan-x-" });
    await fake.control("POST", "/nodes/bulk", { owner: ann.id, count: 150, prefix: "memo-" });
    await signedIn(page, host, ann);
    const CASES = [
      { term: "memo", scope: null, note: "150 results" },
      { term: "plan", scope: null, note: "200+ results" },
      {
        term: "plan",
        scope: { id: folder, name: "Projects" },
        note: "200+ results",
        here: 8,
        elsewhere: "Everywhere else · 192+",
      },
    ];
    for (const c of CASES) {
      await page.evaluate(([term, scope]) => showSearchResults(term, scope), [c.term, c.scope]);
      await page.locator("#view-note", { hasText: c.note }).waitFor();
      if (c.scope) {
        assert.equal(
          await page.locator("#grid .sr-section").first().innerText(),
          "In Projects · " + c.here,
        );
        assert.equal(await page.locator("#grid .sr-section").nth(1).innerText(), c.elsewhere);
        const ids = await page
          .locator("#grid .sr-row")
          .evaluateAll((rows) => rows.map((r) => r.dataset.id));
        assert.equal(new Set(ids).size, ids.length, "no result shown twice");
      }
    }
    // A service that ignores `folder`: the folder's section keeps its cached matches.
    await page.evaluate((id) => HOOKS.openFolder(id), folder);
    await page.locator("#grid .row", { hasText: "plan-in-7.txt" }).waitFor();
    await fake.control("POST", "/shares/script", { search_ignores_folder: true });
    await fake.control("POST", "/requests/clear");
    await page.fill("#gs-q", "plan-in");
    await page.locator("#gs-q").press("Enter");
    await page.locator("#grid .sr-section", { hasText: "In Projects · 8" }).waitFor();
    await page.locator("#grid .sr-section", { hasText: "Everywhere else · 0" }).waitFor();
    assert.ok(
      (await fake.requests("/api/search")).some((r) => r.target.includes("folder=" + folder)),
      "the scoped search was asked",
    );
    assert.equal(await page.locator("#grid .sr-row").count(), 8);
  }));

test("a failed search says so; cached names that stand in are marked", () =>
  withService(async (page, host) => {
    const ann = await person();
    await seed(ann, [{ name: "cached-report.pdf", content_type: "application/pdf" }]);
    await signedIn(page, host, ann);
    await page.locator("#grid .row", { hasText: "cached-report.pdf" }).waitFor();
    await fake.control("POST", "/replies", {
      method: "GET",
      path: "/api/search",
      status: 500,
      json: { error: "down" },
    });
    await page.fill("#gs-q", "zz-nothing");
    await page
      .locator("#gs-drop", { hasText: "Couldn't search Orvanta — try again in a moment." })
      .waitFor();
    await page.fill("#gs-q", "cached-rep");
    await page
      .locator("#gs-drop", {
        hasText: "Couldn't search Orvanta — showing names from folders you've opened.",
      })
      .waitFor();
    assert.ok(await page.locator("#gs-drop .gs-row", { hasText: "cached-report.pdf" }).isVisible());
    await page.locator("#gs-q").press("Enter");
    await page.locator("#view-note", { hasText: "the search failed" }).waitFor();
    assert.equal(
      await page.locator("#view-note").innerText(),
      "1 result · the search failed — only names from folders you've opened",
    );
    await page.evaluate(() => showSearchResults("zz-nothing", null));
    await page
      .locator("#grid .empty", { hasText: "Couldn't search Orvanta — try again in a moment." })
      .waitFor();
    assert.equal(await page.locator("#view-note").innerText(), "the search failed");
  }));

test("Open location by ownership, and a name with markup shows as text", () =>
  withService(async (page, host) => {
    const ann = await person();
    const ben = await person({ name: "Bo Owner" });
    const [mine] = await seed(ann, [{ type: "folder", name: "Mine" }]);
    const [own] = await seed(ann, [
      { name: "own-loc.txt", parent: mine, content_type: "text/plain" },
    ]);
    const [hidden, lone] = await seed(ben, [
      { type: "folder", name: "Bens private" },
      {
        name: "lone-loc.txt",
        parent_index: 0,
        content_type: "text/plain",
        shared_with: [{ user: ann.id }],
      },
    ]);
    const [team] = await seed(ben, [
      { type: "folder", name: "Team", shared_with: [{ user: ann.id }] },
    ]);
    const [teamFile] = await seed(ben, [
      { name: "team-loc.txt", parent: team, content_type: "text/plain" },
    ]);
    await seed(ann, [
      { name: "<img src=x onerror=window.__pwned=1>.txt", content_type: "text/plain" },
    ]);
    await signedIn(page, host, ann);

    const locate = async (term, id) => {
      await page.evaluate((t) => showSearchResults(t, null), term);
      await page.locator(`#grid .sr-row[data-id="${id}"]`).locator("button.locate").click();
    };
    await locate("own-loc", own);
    await page.locator(`#grid .row.flash[data-id="${own}"]`).waitFor();
    assert.equal(await page.evaluate(() => CUR_LOC.id), mine);
    assert.ok(await page.locator("#nav-mine.on").isVisible());
    assert.ok(await page.locator("#up-file").isVisible(), "one's own folder has its tools");

    await locate("team-loc", teamFile);
    await page.locator(`#grid .row.flash[data-id="${teamFile}"]`).waitFor();
    assert.equal(await page.evaluate(() => CUR_LOC.id), team);
    assert.equal(
      await page.locator("#up-file").isVisible(),
      false,
      "no upload tools in another's folder",
    );
    assert.ok(await page.locator("#nav-shared.on").isVisible());

    await locate("lone-loc", lone);
    await page.locator(`#grid .row.flash[data-id="${lone}"]`).waitFor();
    assert.equal(
      await page.evaluate(() => CUR_LOC.type),
      "shared",
      "a parent that cannot be opened: Shared with me",
    );
    assert.notEqual(await page.evaluate(() => CURRENT), hidden);

    await page.fill("#gs-q", "<img");
    await page
      .locator("#gs-drop .gs-row", { hasText: "<img src=x onerror=window.__pwned=1>.txt" })
      .waitFor();
    await page.locator("#gs-q").press("Enter");
    await page.locator("#grid .sr-row", { hasText: "<img src=x" }).waitFor();
    assert.equal(await page.locator("#gs-drop img, #grid img").count(), 0);
    // Tiles in grid layout, without selection boxes.
    await page.click("#viewtoggle");
    await page.locator("#grid .sr-items .tile", { hasText: "<img src=x" }).waitFor();
    assert.equal(await page.locator("#grid .tile input.sel").count(), 0);
    assert.equal(await page.locator("#grid img").count(), 0);
    await page.click("#viewtoggle");
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  }));

test("one revoke and one withdrawal that go through close the dialog and say what was done", () =>
  withService(async (page, host) => {
    const ann = await person();
    const ben = await person({ name: "Basil Seven" });
    const [file] = await seed(ann, [
      {
        name: "Once.pdf",
        content_type: "application/pdf",
        shared_with: [{ user: ben.id }],
        invited: ["w1@orvanta.test"],
      },
    ]);
    await signedIn(page, host, ann);
    await page.locator("#grid .row", { hasText: "Once.pdf" }).waitFor();
    const box = page.locator("[role=alertdialog]");
    await openShareOf(page, "Once.pdf");
    await dialog(page).locator(".share-invite").getByText("Withdraw").click();
    assert.equal(await box.locator("button", { hasText: "Withdraw" }).count(), 1);
    await box.locator("button", { hasText: "Withdraw" }).click();
    await page
      .locator("#tasks .task", { hasText: "✓ Invitation to w1@orvanta.test withdrawn" })
      .waitFor();
    await dialog(page).waitFor({ state: "detached" });
    await page
      .locator("#grid .row", { hasText: "Once.pdf" })
      .locator(".inv")
      .waitFor({ state: "detached" });

    await openShareOf(page, "Once.pdf");
    await dialog(page)
      .locator(".share-grant", { hasText: "Basil Seven" })
      .getByText("Revoke")
      .click();
    assert.match(
      await box.innerText(),
      /Revoke Basil's access to “Once\.pdf”\?\s+This writes an on-chain revocation for every file covered\./,
    );
    await box.locator("button", { hasText: "Revoke" }).click();
    await page
      .locator("#tasks .task", { hasText: /✓ Access revoked · 1 file on-chain · 0x[0-9a-f]{10}…$/ })
      .waitFor();
    await dialog(page).waitFor({ state: "detached" });
    assert.deepEqual(
      (await fake.requests("/api/unshare")).map(formOf).filter((f) => f.node_id === file),
      [
        { node_id: file, email: "w1@orvanta.test" },
        { node_id: file, grantee: ben.id },
      ],
    );
  }));
