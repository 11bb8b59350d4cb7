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
        { name: "one.txt", content_type: "text/plain", size: 5, frags: 1 },
        { name: "many.txt", content_type: "text/plain", size: 5, frags: 1500 },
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
      await rowOf(page, "one.txt").waitFor();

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
        ["one.txt", "1 encrypted fragment"],
        ["many.txt", "1.500 encrypted fragments"],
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

