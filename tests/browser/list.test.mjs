// The list as a person keeps using it, against the test host and orvanta-fake-service: counts
// in the viewer's locale (the selection, the viewer's details, a folder's ZIP line), the
// automatic refresh that redraws only a changed listing and then keeps the focus and the
// scroll, a version saved in another app updating its row with the selection kept, and the
// tooltips of controls put away while what they opened is open.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";

import { signIn, stripBridge, suite, waitFor } from "./rig.mjs";

const { fake, withService, person, seed } = suite({
  account: (n) => ({ email: `list${n}@orvanta.test`, name: `Lis Lister${n}` }),
});
const inBrowser = (page, host) => stripBridge(page.context(), host);

const exactly = (name) => new RegExp("^" + name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");
const rowOf = (page, name) =>
  page
    .locator("#grid .row:not(.head)", { has: page.locator(".name", { hasText: exactly(name) }) })
    .first();
const files = (prefix, n, extra = {}) =>
  Array.from({ length: n }, (_v, i) => ({
    name: `${prefix}-${String(i).padStart(4, "0")}.txt`,
    content_type: "text/plain",
    size: 10 + i,
    ...extra,
  }));

// The list's own changes, counted in the page from now on (rows added, removed or replaced).
const countRedraws = (page) =>
  page.evaluate(() => {
    window.__redraws = 0;
    new MutationObserver((records) => {
      window.__redraws += records.length;
    }).observe(document.getElementById("grid"), { childList: true, subtree: true });
  });

test("counts are grouped in the viewer's locale and say one thing once", () =>
  withService(
    async (page, host) => {
      const ann = await person();
      const [solo] = await seed(ann, [
        { name: "Solo", type: "folder" },
        { name: "0-one.txt", content_type: "text/plain", size: 5, frags: 1 },
        { name: "0-many.txt", content_type: "text/plain", size: 5, frags: 1500 },
        ...files("f", 1498),
      ]);
      const [bare, big] = await seed(ann, [
        { name: "Bare", type: "folder" },
        { name: "Big", type: "folder" },
      ]);
      // The service's ZIP of a folder, with the count it sends or none.
      const counts = new Map([
        [solo, "1"],
        [bare, null],
        [big, "1501"],
      ]);
      await page.route("**/api/download-folder/*", (route) => {
        const id = decodeURIComponent(new URL(route.request().url()).pathname.split("/").pop());
        const count = counts.get(id);
        const headers = { "content-type": "application/zip" };
        if (typeof count === "string") headers["x-files-included"] = count;
        // The empty archive: its end record only.
        return route.fulfill({
          status: 200,
          headers,
          body: Buffer.alloc(22, 0).fill("PK\x05\x06", 0, 4),
        });
      });
      await signIn(page, host, ann);
      // By name: the folders, then the two files named to come first.
      await page.locator("#grid .head .c-name").click();
      await rowOf(page, "0-one.txt").waitFor();

      // Select all: 1,503 items, in German grouping.
      await page.locator("#sel-all").click();
      await page.locator("#selinfo .count", { hasText: "1.503 selected" }).waitFor();
      assert.ok(
        await page.locator("#selinfo button", { hasText: "Download 1.503 items" }).isVisible(),
      );
      assert.ok(
        await page.locator("#selinfo button", { hasText: "Move 1.503 items to Trash" }).isVisible(),
      );
      await page.keyboard.press("Escape");
      await page.locator("#selinfo .count").waitFor({ state: "detached" });

      // The details of a file of one fragment and of one of 1,500.
      for (const [name, words] of [
        ["0-one.txt", "1 encrypted fragment"],
        ["0-many.txt", "1.500 encrypted fragments"],
      ]) {
        await rowOf(page, name).locator(".c-name").click({ button: "right" });
        await page.locator(".ctx-menu button", { hasText: "File info" }).click();
        const storage = page.locator("#viewer .vw-tech .kv", { hasText: "Storage" }).locator(".v");
        await storage.waitFor({ state: "attached" });
        assert.equal(await storage.textContent(), words);
        await page.keyboard.press("Escape");
        await page.locator("#viewer").waitFor({ state: "detached" });
      }

      // A folder's ZIP line: one file, none counted, many.
      for (const [folder, line] of [
        ["Solo", "✓ Solo.zip — 1 file"],
        ["Bare", "✓ Bare.zip — an unknown number of files"],
        ["Big", "✓ Big.zip — 1.501 files"],
      ]) {
        await rowOf(page, folder).locator(".c-name").click({ button: "right" });
        await page.locator(".ctx-menu button", { hasText: "Download as ZIP" }).click();
        const done = page.locator("#tasks .task.done, #xfer-body .task.done", { hasText: line });
        await done.first().waitFor();
        assert.equal(await done.first().locator(".msg").innerText(), line);
      }
    },
    { prepare: inBrowser, locale: "de-DE" },
  ));

test("the automatic refresh redraws only a changed listing, and keeps the focus and the scroll", () =>
  withService(
    async (page, host) => {
      const ann = await person();
      await seed(ann, files("r", 400));
      await signIn(page, host, ann);
      const grid = page.locator("#grid");
      await rowOf(page, "r-0000.txt").waitFor();

      // Down the list, and the keyboard's focus on a row's Share button: the dialog it opened
      // gives the focus back when it closes.
      await grid.hover();
      await page.mouse.wheel(0, 6000);
      await waitFor("the list scrolled", () => grid.evaluate((g) => g.scrollTop), {
        done: (t) => t > 3000,
      });
      const target = await page.evaluate(() => {
        const g = document.getElementById("grid");
        const box = g.getBoundingClientRect();
        const hit = document.elementFromPoint(box.left + 40, box.top + box.height / 2);
        return hit.closest(".row").querySelector(".name").textContent;
      });
      await rowOf(page, target).locator("button[title=Share]").click();
      await page.locator(".layer-box").waitFor();
      await page.keyboard.press("Escape");
      await page.locator(".layer-box").waitFor({ state: "detached" });
      const focused = () =>
        page.evaluate(() => {
          const at = document.activeElement;
          const row = at && at.closest(".row");
          return row
            ? row.querySelector(".name").textContent + " · " + at.getAttribute("aria-label")
            : null;
        });
      assert.equal(await focused(), target + " · Share");
      await page.mouse.move(0, 0);
      // Where the row is on screen: a redraw keeps the list scrolled to the same rows.
      const placeOf = () =>
        rowOf(page, target).evaluate((r) => Math.round(r.getBoundingClientRect().top));
      const place = await placeOf();

      // A minute on, nothing changed: the listing is asked for and nothing is drawn.
      await countRedraws(page);
      const asked = (await fake.requests("/api/tree")).length;
      const reply = page.waitForResponse((r) => r.url().includes("/api/tree?"));
      await page.clock.runFor(60_000);
      await (await reply).finished();
      await waitFor(
        "the refresh's request",
        async () => (await fake.requests("/api/tree")).length > asked,
      );
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
      assert.equal(
        await page.evaluate(() => window.__redraws),
        0,
        "an unchanged listing is not drawn",
      );
      assert.equal(await focused(), target + " · Share");

      // A new file: the next refresh draws it, the focus and the scroll where they were.
      await seed(ann, [{ name: "r-new.txt", content_type: "text/plain", size: 3 }]);
      await page.clock.runFor(60_000);
      await page.waitForFunction(() => LAST.some((n) => n.name === "r-new.txt"));
      assert.ok((await page.evaluate(() => window.__redraws)) > 0);
      assert.equal(await focused(), target + " · Share");
      assert.ok(Math.abs((await placeOf()) - place) <= 1, `the row stays at ${place} px`);
      assert.ok((await grid.evaluate((g) => g.scrollTop)) > 3000, "the list is still scrolled");
    },
    { clock: true },
  ));

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

test("a version saved in another app updates its row as the save lands, the selection kept", () => {
  const home = mkdtempSync(join(tmpdir(), "orvanta-list-"));
  const openerLog = join(home, "opened.log");
  return withService(
    async (page, host) => {
      const ann = await person();
      const original = Buffer.from("short\n");
      const edited = Buffer.from("a longer text, as the other app saved it\n".repeat(40));
      const [, node] = await seed(ann, [
        { name: "other.txt", content_type: "text/plain", size: 4 },
        {
          name: "notes.txt",
          content_type: "text/plain",
          size: original.length,
          sha256: sha256(original),
        },
      ]);
      await fake.control("POST", "/downloads", { node, bytes: original.toString("base64") });
      await signIn(page, host, ann);
      const row = rowOf(page, "notes.txt");
      await row.waitFor();
      assert.equal(await row.locator(".c-size").innerText(), "6 B");
      await rowOf(page, "other.txt").locator("input.sel").check();

      await row.locator("button[title='Open in its app']").click();
      const [copy] = await waitFor(
        "the copy handed to the default app",
        () =>
          existsSync(openerLog) ? readFileSync(openerLog, "utf8").split("\n").filter(Boolean) : [],
        { done: (lines) => lines.length > 0 },
      );
      await page.locator("#nav-open").waitFor(); // the page knows it is checked out
      // The other app: its lock file beside the copy, then the save in place.
      writeFileSync(join(dirname(copy), ".notes.txt.swp"), "swap");
      writeFileSync(copy, edited);

      await waitFor("the row's new size", () => row.locator(".c-size").innerText(), {
        done: (t) => t === "1.6 KB",
      });
      assert.deepEqual(await page.evaluate(() => selNodes().map((n) => n.name)), ["other.txt"]);
      assert.ok(await rowOf(page, "other.txt").locator("input.sel").isChecked());
    },
    {},
    { home, openerLog },
  ).finally(() => rmSync(home, { recursive: true, force: true }));
});

test("a control's tooltip is put away while the menu or dialog it opened is open", () =>
  withService(async (page, host) => {
    const ann = await person();
    await seed(ann, [{ name: "tip.txt", content_type: "text/plain", size: 4 }]);
    await signIn(page, host, ann);
    const row = rowOf(page, "tip.txt");
    await row.waitFor();
    const titleOf = (locator) => locator.evaluate((n) => n.getAttribute("title"));
    const nameOf = (locator) => locator.evaluate((n) => n.getAttribute("aria-label"));

    // A row's "More actions" and its menu.
    const more = row.locator("button[aria-label='More actions']");
    await more.click();
    await page.locator(".ctx-menu").waitFor();
    await waitFor("the tooltip put away", () => titleOf(more), { done: (t) => t === null });
    assert.equal(await nameOf(more), "More actions");
    await page.keyboard.press("Escape");
    await page.locator(".ctx-menu").waitFor({ state: "detached" });
    await waitFor("the tooltip back", () => titleOf(more), { done: (t) => t === "More actions" });

    // "Upload options" and its menu, closed by a click elsewhere.
    const options = page.locator("#up-advanced");
    await options.click();
    await page.locator("#upset-menu").waitFor();
    await waitFor("the tooltip put away", () => titleOf(options), { done: (t) => t === null });
    assert.equal(await nameOf(options), "Upload options");
    await page.locator("#crumbs").click();
    await page.locator("#upset-menu").waitFor({ state: "hidden" });
    await waitFor("the tooltip back", () => titleOf(options), {
      done: (t) => t === "Upload options",
    });

    // A row's Share and its dialog.
    const share = row.locator("button[aria-label=Share]");
    await share.click();
    await page.locator(".layer-box").waitFor();
    await waitFor("the tooltip put away", () => titleOf(share), { done: (t) => t === null });
    await page.keyboard.press("Escape");
    await page.locator(".layer-box").waitFor({ state: "detached" });
    await waitFor("the tooltip back", () => titleOf(share), { done: (t) => t === "Share" });
  }));
