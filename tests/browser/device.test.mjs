// Device sign-in end to end: a full sign-in enrols the device, a restart over the same home
// and secret store starts locked, and the lock page's button unlocks by challenge sign-in
// against the fake service, which checks the signature; then /api/me answers 200.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, startFake, startHost } from "./rig.mjs";

let browser;
let service;
before(async () => {
  browser = await launchBrowser();
  service = await startFake();
});
after(async () => {
  await browser?.close();
  await service?.stop();
});

const EMAIL = "robin@orvanta.test";
const PASSWORD = "correct-horse-battery-staple";

test("restart locked, then the lock page's button signs in with the device key", async () => {
  const home = mkdtempSync(join(tmpdir(), "orvanta-device-"));
  const keyStore = join(home, "secrets");
  try {
    const first = await startHost({ service, home, keyStore });
    try {
      const login = await fetch(first.url("/api/login"), {
        method: "POST",
        headers: { "content-type": "application/x-www-form-urlencoded" },
        body: `identifier=${encodeURIComponent(EMAIL)}&password=${PASSWORD}`,
      });
      assert.equal(login.status, 200, first.log());
      await first.waitForLog("device sign-in set up");
    } finally {
      await first.stop();
    }

    const second = await startHost({ service, home, keyStore });
    const page = await browser.newPage();
    try {
      assert.match(second.log(), /device key found: device sign-in at unlock/);
      assert.equal((await fetch(second.url("/api/me"))).status, 423);
      await page.goto(second.url("/"));
      await page.getByRole("button", { name: "Unlock" }).click();
      await page.waitForURL(second.url("/"));
      await page.waitForFunction(() => !document.title.includes("locked"));
      assert.equal((await fetch(second.url("/api/me"))).status, 200);
      assert.match(second.log(), /signed in with the device key/);
      assert.match(second.log(), /unlocked by device sign-in/);
    } catch (e) {
      e.message += `\n--- test host log ---\n${second.log()}`;
      throw e;
    } finally {
      await page.close();
      await second.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("a cancelled prompt leaves the app locked with the page's message", async () => {
  const home = mkdtempSync(join(tmpdir(), "orvanta-device-"));
  try {
    const host = await startHost({ service, home, locked: true, ownerAuth: "cancel" });
    const page = await browser.newPage();
    try {
      await page.goto(host.url("/"));
      await page.getByRole("button", { name: "Unlock" }).click();
      await page.locator("#msg").filter({ hasText: "Unlock was cancelled" }).waitFor();
      assert.equal((await fetch(host.url("/api/me"))).status, 423);
    } finally {
      await page.close();
      await host.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
