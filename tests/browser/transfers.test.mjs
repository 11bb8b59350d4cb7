// Transfers from the main page against the test host and orvanta-fake-service: the download
// stage texts, host and browser downloads (a copy is "Verified" only when a digest was compared),
// staging and encrypt-on-device uploads seen through the fake's request log (folder groups of
// 200, no plain upload after three failed encryptions, the erase after a cancel, a lost
// finalize reply), an encrypted upload downloaded back byte for byte, new folders in the sort on
// screen, open in the default app, and drops on the main pane (in the app only the host's
// record of the drop says what goes up).
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";

import { stripBridge, suite, waitFor, writeDropRecord } from "./rig.mjs";

const { fake, withService, person, seed } = suite({
  account: (n) => ({ email: `t${n}@orvanta.test`, name: `Tess Transfer${n}` }),
});
// The page as a browser gets it: no bridge.
const inBrowser = (body, extra = {}) =>
  withService(body, {
    ...extra,
    prepare: async (page, host) => {
      await stripBridge(page.context(), host);
      if (extra.prepare) await extra.prepare(page, host);
    },
  });

async function signedIn(page, host, user) {
  await page.goto(host.url("/"));
  await page.locator("#login-form").waitFor({ state: "visible" });
  await page.fill("#u", user.email);
  await page.fill("#p", user.password);
  await page.click("#login-form button[type=submit]");
  await page.locator("#app").waitFor({ state: "visible" });
  await page.locator("#grid .empty, #grid .row").first().waitFor();
  await fake.control("POST", "/requests/clear");
}

const apiCalls = async (path, method) =>
  (await fake.requests(path)).filter((r) => !method || r.method === method);
const lastLine = (page, text) =>
  page.locator("#tasks .task.done, #xfer-body .task.done", { hasText: text }).first();
const treeOf = async (page, folder) =>
  page.evaluate(
    async (f) => (await (await fetch("/api/tree?folder=" + encodeURIComponent(f))).json()).children,
    folder,
  );
const sha256 = (text) => createHash("sha256").update(text).digest("hex");

// Runs the page's fake clock forward until the check holds (the page waits on its timers).
async function runUntil(page, check, stepMs = 1000, limit = 400) {
  for (let i = 0; i < limit; i += 1) {
    if (await check()) return;
    await page.clock.runFor(stepMs);
  }
  assert.fail("the page never got there");
}

test("the stage texts of a host download, the estimates and the outcome lines", () =>
  withService(async (page, host) => {
    await page.goto(host.url("/"));
    const out = await page.evaluate(() => {
      const mb = 1024 * 1024;
      const cases = [
        ["fetch", 4 * mb, mb],
        ["fetch", undefined, mb],
        ["fallback", 4 * mb, 0],
        ["server", 4 * mb, 0],
        ["fallback", 4 * mb, 2 * mb],
        ["server", 4 * mb, 8 * mb],
        ["server", undefined, mb],
        ["fallback", undefined, mb],
        ["verify", 4 * mb, 4 * mb],
        ["save", 4 * mb, 4 * mb],
        ["plan", undefined, 0],
        [undefined, undefined, 0],
      ];
      const stages = cases.map(([stage, total, got]) =>
        appDlText({ stage, total, got }, "Saving to Downloads…"),
      );
      const estimates = [
        [30, 1],
        [600, 1],
        [3600, 1],
        [5400, 1],
        [7200, 1],
        [100, 0],
      ].map(([left, rate]) => estimateText(left, rate));
      const base = {
        total: 3,
        done: 0,
        skipped: 0,
        verified: 0,
        renamed: 0,
        erased: 0,
        notErased: 0,
        withPaths: false,
      };
      const outcomes = [
        { cancelled: true, notErased: 1 },
        { cancelled: true, notErased: 2 },
        { cancelled: true, done: 2, verified: 2 },
        { cancelled: true, erased: 1 },
        { cancelled: true, erased: 2 },
        { cancelled: true },
        { failed: true, reason: "Boom", done: 1, withPaths: true },
        { failed: true, reason: "Boom", done: 1 },
        { failed: true, reason: "Boom" },
        { done: 3, verified: 3, renamed: 1 },
        { skipped: 3 },
        { done: 1, skipped: 2 },
      ].map((o) => outcomeText(Object.assign({}, base, o)));
      return { stages, estimates, outcomes };
    });
    assert.deepEqual(out.stages, [
      { text: "Fetching fragments — 25% · 1.0 MB / 4.0 MB", pct: 25 },
      { text: "Fetching fragments — 1.0 MB…", indet: true },
      {
        text: "In-app reassembly interrupted — downloading from server — preparing your copy…",
        indet: true,
      },
      { text: "Server is preparing your copy…", indet: true },
      {
        text: "In-app reassembly interrupted — downloading from server — 50% · 2.0 MB / 4.0 MB",
        pct: 50,
      },
      { text: "Downloading — 8.0 MB…", indet: true },
      { text: "Downloading — 1.0 MB…", indet: true },
      { text: "In-app reassembly interrupted — downloading from server — 1.0 MB…", indet: true },
      { text: "Verifying whole-file SHA-256…", indet: true },
      { text: "Saving to Downloads…", indet: true },
      { text: "Requesting fragment map + keys…", indet: true },
      { text: "Requesting fragment map + keys…", indet: true },
    ]);
    assert.deepEqual(out.estimates, [
      "less than a minute left",
      "about 10 min left",
      "about 1 h left",
      "about 1 h 30 min left",
      "about 2 h left",
      "",
    ]);
    assert.deepEqual(out.outcomes, [
      "✗ Cancelled, but the last file had already been secured and could not be removed — delete it from the folder",
      "✗ Cancelled, but 2 files had already been secured and could not be removed — delete them from the folder",
      "Cancelled — 2 files already secured before stopping · 2 checksum-verified end to end",
      "Upload cancelled — the copy secured as you cancelled was erased",
      "Upload cancelled — the copies secured as you cancelled were erased",
      "Upload cancelled",
      "✗ Boom · 1 of 3 are up; upload the same folder again to carry on",
      "✗ Boom · 1 of 3 are up",
      "✗ Boom",
      "✓ Secured 3 files · fragmented + encrypted + scattered · 3 checksum-verified end to end · 1 renamed to avoid duplicate names",
      "✓ Nothing new to upload · 3 already there, skipped",
      "✓ Secured 1 file · fragmented + encrypted + scattered · 2 already there, skipped",
    ]);
  }));

test("the browser fallback saves a copy only when its SHA-256 matches", () =>
  inBrowser(async (page, host) => {
    const user = await person();
    const bytes = "the real contents\n".repeat(50);
    const [good, bad] = await seed(user, [
      { name: "good.txt", content_type: "text/plain", size: bytes.length },
      { name: "bad.txt", content_type: "text/plain", size: bytes.length },
    ]);
    for (const node of [good, bad])
      await fake.control("POST", "/downloads", {
        node,
        bytes: Buffer.from(bytes).toString("base64"),
      });
    // No plan: the page goes to the service's copy at once; the bad one's header lies.
    for (const node of [good, bad])
      await fake.control("POST", "/replies", {
        method: "GET",
        path: `/api/download-plan/${node}`,
        status: 404,
        json: {},
      });
    await fake.control("POST", "/replies", {
      method: "GET",
      path: `/api/download/${bad}`,
      status: 200,
      body: bytes,
      headers: { "x-content-sha256": "0".repeat(64), "content-type": "text/plain" },
    });
    await signedIn(page, host, user);
    const saved = [];
    page.on("download", (d) => saved.push(d.suggestedFilename()));
    await page
      .locator("#grid .row", { hasText: "good.txt" })
      .locator("button[title=Download]")
      .click();
    await lastLine(page, "✓ Verified · SHA-256 checked").waitFor();
    await page
      .locator("#grid .row", { hasText: "bad.txt" })
      .locator("button[title=Download]")
      .click();
    await lastLine(page, "✗ Server copy failed SHA-256 verification").waitFor();
    assert.deepEqual(saved, ["good.txt"], "nothing saved for the copy that failed its check");
  }));

test("a folder of 1,000 files makes its folders in groups of 200 and uploads every file once", () =>
  inBrowser(async (page, host) => {
    const user = await person();
    const dir = mkdtempSync(join(tmpdir(), "orvanta-up-"));
    try {
      const top = join(dir, "Batch");
      for (let f = 0; f < 250; f += 1) {
        mkdirSync(join(top, `d${f}`), { recursive: true });
        for (let i = 0; i < 4; i += 1)
          writeFileSync(join(top, `d${f}`, `f${i}.txt`), `file ${f}/${i}\n`);
      }
      await signedIn(page, host, user);
      await page.setInputFiles("#folder-input", top);
      // A thousand files on a loaded machine take minutes: this waits for the line, not for speed.
      await lastLine(page, "✓ Secured 1,000 files").waitFor({ timeout: 900_000 });
      const groups = await apiCalls("/api/ensure-folders");
      assert.deepEqual(
        groups.map((r) => JSON.parse(r.body).paths.length),
        [200, 50],
      );
      assert.equal((await apiCalls("/api/finalize-upload")).length, 1000);
      const folders = await treeOf(page, "");
      const batch = folders.find((n) => n.name === "Batch");
      assert.ok(batch);
      const d7 = (await treeOf(page, batch.id)).find((n) => n.name === "d7");
      assert.deepEqual((await treeOf(page, d7.id)).map((n) => n.name).sort(), [
        "f0.txt",
        "f1.txt",
        "f2.txt",
        "f3.txt",
      ]);

      // The same folder again: every file is already there.
      await fake.control("POST", "/requests/clear");
      await page.setInputFiles("#folder-input", top);
      await lastLine(page, "✓ Nothing new to upload · 1,000 already there, skipped").waitFor({
        timeout: 60_000,
      });
      assert.equal((await apiCalls("/api/upload-url")).length, 0);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }));

test("a lost finalize reply counts the file once, from the new id in the folder", () =>
  inBrowser(async (page, host) => {
    const user = await person();
    await seed(user, [{ name: "same.txt", content_type: "text/plain", size: 6 }]); // same name and size, already there
    await signedIn(page, host, user);
    await fake.control("POST", "/faults", {
      path: "/api/finalize-upload",
      method: "POST",
      status: 502,
      after_handler: true,
      times: 1,
    });
    await page.setInputFiles("#file-input", {
      name: "same.txt",
      mimeType: "text/plain",
      buffer: Buffer.from("hello\n"),
    });
    await lastLine(page, "✓ Secured 1 file").waitFor();
    assert.match(
      await lastLine(page, "✓ Secured 1 file").innerText(),
      /1 renamed to avoid duplicate names/,
    );
    assert.equal((await apiCalls("/api/finalize-upload")).length, 1, "not uploaded twice");
    assert.deepEqual((await treeOf(page, "")).map((n) => n.name).sort(), [
      "same (2).txt",
      "same.txt",
    ]);
  }));

test("a lost finalize reply with two new look-alikes is not counted as secured", () =>
  inBrowser(async (page, host) => {
    const user = await person();
    await signedIn(page, host, user);
    // The listing after the lost reply shows two new files of this name and size.
    await fake.control("POST", "/faults", {
      path: "/api/finalize-upload",
      method: "POST",
      status: 502,
      after_handler: true,
      times: 1,
    });
    const seen = { n: 0 };
    await page.route("**/api/tree?folder=", async (route) => {
      seen.n += 1;
      const res = await route.fetch();
      const body = await res.json();
      if (seen.n >= 2)
        body.children.push({ id: "fil_other", type: "file", name: "twin.txt", size: 6 });
      await route.fulfill({ response: res, json: body });
    });
    await page.setInputFiles("#file-input", {
      name: "twin.txt",
      mimeType: "text/plain",
      buffer: Buffer.from("hello\n"),
    });
    await lastLine(page, "Couldn't confirm “twin.txt” was secured — check the folder").waitFor();
    await page.unrouteAll({ behavior: "ignoreErrors" });
  }));

test("cancelling while a file is being secured erases it afterwards", () =>
  inBrowser(async (page, host) => {
    const user = await person();
    await signedIn(page, host, user);
    // The finalize reply is held until the cancel is confirmed.
    await fake.control("POST", "/faults", {
      path: "/api/finalize-upload",
      method: "POST",
      hold: "finalize",
      times: 1,
    });
    try {
      await page.setInputFiles("#file-input", {
        name: "late.txt",
        mimeType: "text/plain",
        buffer: Buffer.from("late bytes\n"),
      });
      await page
        .locator(".task", { hasText: "Securing · fragmenting + encrypting + scattering…" })
        .waitFor();
      await fake.waitForRequests("/api/finalize-upload");
      await page
        .locator(".task", { hasText: "late.txt" })
        .locator("button", { hasText: "Cancel" })
        .click();
      await page
        .locator(".task", { hasText: "late.txt" })
        .locator("button", { hasText: "Yes" })
        .click();
      await fake.control("POST", "/latches/open", { name: "finalize" });
      await lastLine(
        page,
        "Upload cancelled — the copy secured as you cancelled was erased",
      ).waitFor();
      assert.equal((await fake.waitForRequests("/api/erase")).length, 1);
      assert.deepEqual(await treeOf(page, ""), []);
    } finally {
      await fake.control("POST", "/faults/clear");
    }
  }));

test("three failed encryptions on this machine stop the batch; nothing goes the plain way", () =>
  withService(
    async (page, host) => {
      const user = await person();
      await signedIn(page, host, user);
      await fake.control("POST", "/faults", {
        path: "/api/finalize-plans",
        method: "POST",
        status: 400,
      });
      await page.setInputFiles("#file-input", {
        name: "secret.txt",
        mimeType: "text/plain",
        buffer: Buffer.from("secret\n"),
      });
      const line =
        "Couldn't encrypt and upload a file on this computer — check the connection and try again";
      await runUntil(page, async () => (await lastLine(page, line).count()) > 0, 500);
      await fake.control("POST", "/faults/clear");
      assert.equal((await apiCalls("/api/upload-url")).length, 0, "never sent unencrypted");
      assert.equal((await apiCalls("/api/upload-plans")).length, 3);
      // The page's log line reaches the host on its own request, perhaps after the task line.
      await host.waitForLog(
        "encrypt-on-device gave up on a file after 3 tries; not sending it unencrypted",
      );
    },
    { clock: true },
  ));

// The host's home stays with the test, so the download's file can be read back from its
// Downloads folder.
const homeDir = mkdtempSync(join(tmpdir(), "orvanta-home-"));
after(() => rmSync(homeDir, { recursive: true, force: true }));

test("a folder upload is encrypted on this machine, checked end to end and downloads back the same", () =>
  withService(
    async (page, host) => {
      const user = await person();
      const dir = mkdtempSync(join(tmpdir(), "orvanta-enc-"));
      try {
        const top = join(dir, "Enc");
        mkdirSync(join(top, "inner"), { recursive: true });
        const bytes = Buffer.alloc(300_000);
        for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 131 + (i >> 10)) & 0xff;
        writeFileSync(join(top, "inner", "blob.bin"), bytes);
        writeFileSync(join(top, "note.txt"), "note\n");
        await signedIn(page, host, user);
        await page.setInputFiles("#folder-input", top);
        await lastLine(page, "✓ Secured 2 files").waitFor();
        assert.match(
          await lastLine(page, "✓ Secured 2 files").innerText(),
          /2 checksum-verified end to end/,
        );
        // The batch's line says its count once: "2 files" is no longer its name as well.
        assert.equal(await lastLine(page, "✓ Secured 2 files").locator(".name").count(), 0);
        assert.equal((await apiCalls("/api/upload-url")).length, 0, "encrypted on this machine");
        const enc = (await treeOf(page, "")).find((n) => n.name === "Enc");
        const inner = (await treeOf(page, enc.id)).find((n) => n.name === "inner");
        const blob = (await treeOf(page, inner.id)).find((n) => n.name === "blob.bin");
        assert.equal(blob.size, bytes.length);

        // Back through the host: Download on the selected row of the folder on screen (in the app
        // the row's own button opens the file); the host fetches the fragments, decrypts them,
        // checks the whole file and saves it into Downloads.
        const downloads = join(homeDir, "Downloads");
        mkdirSync(downloads, { recursive: true });
        await page.evaluate((id) => HOOKS.openFolder(id), inner.id);
        await page.locator("#grid .row", { hasText: "blob.bin" }).locator("input.sel").click();
        await page.locator("#selinfo button", { hasText: /^Download$/ }).click();
        const done = lastLine(page, "saved to Downloads as blob.bin");
        await done.waitFor();
        assert.ok(
          (await done.innerText()).includes(
            "✓ Verified — reassembled & checked on this computer · " +
              sha256(bytes).slice(0, 10) +
              "…",
          ),
        );
        assert.ok(
          readFileSync(join(downloads, "blob.bin")).equals(bytes),
          "the bytes that were uploaded",
        );
        assert.equal(
          (await apiCalls("/api/download/" + blob.id)).length,
          0,
          "from the fragments, not the service's copy",
        );
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    },
    {},
    { home: homeDir },
  ));

test("New folder keeps the sort on screen and offers Keep both on a clash", () =>
  withService(async (page, host) => {
    const user = await person();
    await seed(user, [
      { type: "folder", name: "Alpha" },
      { type: "folder", name: "Zulu" },
      { name: "m.txt", content_type: "text/plain" },
    ]);
    await signedIn(page, host, user);
    await page.locator("#grid .row .c-name", { hasText: "Zulu" }).waitFor();
    await page.evaluate(() => setSort("name"));
    await page.evaluate(() => setSort("name")); // descending
    const names = () => page.locator("#grid .row:not(.head) .name").allTextContents();
    assert.deepEqual(await names(), ["Zulu", "Alpha", "m.txt"]);
    const answer = async (text) => {
      const box = page.locator("[role=alertdialog]");
      await box.waitFor();
      if (text !== null) await box.locator("input").fill(text);
      await box.locator("button").last().click();
    };
    await page.click("#new-folder");
    await answer("Mike");
    await page.locator("#tasks .task", { hasText: "Folder created" }).waitFor();
    assert.deepEqual(await names(), ["Zulu", "Mike", "Alpha", "m.txt"]);
    await page.click("#new-folder");
    await answer("alpha");
    const clash = page.locator("[role=alertdialog]");
    await clash.waitFor();
    assert.match(await clash.innerText(), /Name already in use/);
    assert.equal(await clash.locator("button").last().innerText(), "Keep both — “alpha (2)”");
    await clash.locator("button").last().click();
    await page.locator("#grid .row .c-name", { hasText: "alpha (2)" }).waitFor();
    assert.deepEqual(await names(), ["Zulu", "Mike", "alpha (2)", "Alpha", "m.txt"]);
  }));

async function openCase(
  page,
  host,
  { lockReply, decline, downloadState = "done", openFiles = [] },
) {
  const user = await person();
  const [id] = await seed(user, [
    {
      name: "plan.docx",
      content_type: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      size: 10,
    },
  ]);
  if (lockReply)
    await fake.control("POST", "/replies", {
      method: "POST",
      path: `/api/files/${id}/edit`,
      status: 200,
      json: lockReply,
    });
  const downloads = [];
  // The host's open and check-out routes are stood in for: the test host has no default app.
  await page.route("**/__open", (route) =>
    route.fulfill({
      json: { device: "Test Mac", files: openFiles.map((f) => ({ ...f, node_id: id })) },
    }),
  );
  await page.route("**/__open/*/show", (route) => route.fulfill({ json: {} }));
  await page.route("**/__download**", (route) => {
    if (route.request().method() === "POST") {
      downloads.push(route.request().postDataJSON());
      return route.fulfill({ json: { id: "job1" } });
    }
    return route.fulfill({
      json: {
        state: downloadState,
        error: downloadState === "done" ? undefined : "disk full",
        file_name: "plan.docx",
      },
    });
  });
  await signedIn(page, host, user);
  await fake.control("POST", "/requests/clear");
  const ended = page
    .waitForRequest((r) => r.method() === "DELETE" && r.url().endsWith(`/api/files/${id}/edit`))
    .then(
      () => true,
      () => false,
    );
  await page
    .locator("#grid .row", { hasText: "plan.docx" })
    .locator("button[title='Open in its app']")
    .click();
  let asked = "";
  if (lockReply && lockReply.lock && lockReply.lock.mine === false) {
    const box = page.locator("[role=alertdialog]");
    await box.waitFor();
    asked = await box.innerText();
    await box.locator("button", { hasText: decline ? "Cancel" : "Open anyway" }).click();
  }
  return { id, downloads, ended, asked };
}

test("open in app: someone else's lock, declined, fetches nothing and gives the lock back", () =>
  withService(async (page, host) => {
    const { downloads, ended, asked } = await openCase(page, host, {
      lockReply: {
        lock: { mine: false, by: "Olga", device: "Olga's Mac" },
        sha256: "ab",
        can_save_version: true,
      },
      decline: true,
    });
    assert.match(
      asked,
      /Olga has “plan\.docx” checked out on Olga's Mac right now\.\n\nOpen it anyway\? If they save first, your changes are kept as a separate copy, not lost\./,
    );
    await lastLine(page, "Not opened · someone else has it checked out").waitFor();
    assert.equal(await ended, true);
    assert.deepEqual(downloads, []);
  }));

test("open in app: the own-copy text and the lock's digest as the base of saves", () =>
  withService(async (page, host) => {
    const { downloads } = await openCase(page, host, {
      lockReply: { lock: { mine: true }, sha256: "c0ffee", can_save_version: false },
    });
    await lastLine(
      page,
      "✓ Checked out · saves go back to Orvanta by themselves into your own copy (only the owner or a co-owner can change this file)",
    ).waitFor();
    assert.equal(downloads[0].open, true);
    assert.equal(downloads[0].base_sha256, "c0ffee");
  }));

test("open in app: a failed open gives the lock back", () =>
  withService(async (page, host) => {
    const { ended } = await openCase(page, host, { downloadState: "error" });
    await lastLine(page, "✗ disk full").waitFor();
    assert.equal(await ended, true);
  }));

test("open in app: a file already open is brought forward, not fetched again", () =>
  withService(async (page, host) => {
    const { downloads } = await openCase(page, host, {
      openFiles: [{ id: "co1", name: "plan.docx", opened_at: 1700000000 }],
    });
    await lastLine(
      page,
      "“plan.docx” is already checked out to you · brought it to the front",
    ).waitFor();
    assert.deepEqual(downloads, []);
    assert.equal(
      (await fake.requests()).filter((r) => r.target.startsWith("/api/verify/")).length,
      0,
    );
  }));

// A drop on the main pane, as Playwright builds one: file:// links (what the real window's web
// engine hands over, with no file in it) and files made in the page.
async function dropOn(page, { links = [], files = [] }) {
  const data = await page.evaluateHandle(
    ({ links: l, files: f }) => {
      const dt = new DataTransfer();
      if (l.length > 0) dt.setData("text/uri-list", l.join("\r\n"));
      for (const file of f) dt.items.add(new File([file.text], file.name, { type: "text/plain" }));
      return dt;
    },
    { links, files },
  );
  await page.dispatchEvent("#main", "dragenter", { dataTransfer: data });
  return async () => {
    await page.dispatchEvent("#main", "drop", { dataTransfer: data });
    await data.dispose();
  };
}

test("a drop in the app uploads every item of the host's record of the drop once the page names one, read from disk", async () => {
  const dir = mkdtempSync(join(tmpdir(), "orvanta-drop-"));
  const record = join(dir, "record");
  try {
    const top = join(dir, "Dropped");
    mkdirSync(join(top, "sub"), { recursive: true });
    writeFileSync(join(top, "a.txt"), "a, as on disk\n");
    writeFileSync(join(top, "sub", "b.txt"), "b, as on disk\n");
    writeFileSync(join(dir, "loose.txt"), "loose, as on disk\n");
    writeFileSync(join(dir, "other.txt"), "dropped too, though the page saw no link to it\n");
    writeDropRecord(record, 1, [top, join(dir, "loose.txt"), join(dir, "other.txt")]);
    await withService(
      async (page, host) => {
        const user = await person();
        await signedIn(page, host, user);
        // The page's links point elsewhere and miss one item (the real window's page sees only
        // the first link of a drop): their last parts tie the page's drop to the record, and
        // the record's items are what goes up.
        const drop = await dropOn(page, {
          links: ["file:///not/there/Dropped/", "file:///not/there/loose.txt"],
        });
        await page.locator("#drop-label", { hasText: "Drop to upload into “My Files”" }).waitFor();
        await drop();
        await page.locator("#drop-label").waitFor({ state: "hidden" });
        await lastLine(page, "✓ Secured 4 files").waitFor();
        assert.equal((await apiCalls("/api/upload-url")).length, 0, "encrypted on this machine");
        const root = await treeOf(page, "");
        assert.deepEqual(root.map((n) => n.name).sort(), ["Dropped", "loose.txt", "other.txt"]);
        assert.equal(
          root.find((n) => n.name === "loose.txt").sha256,
          sha256("loose, as on disk\n"),
        );
        assert.equal(
          root.find((n) => n.name === "other.txt").sha256,
          sha256("dropped too, though the page saw no link to it\n"),
        );
        const inTop = await treeOf(page, root.find((n) => n.name === "Dropped").id);
        assert.deepEqual(inTop.map((n) => n.name).sort(), ["a.txt", "sub"]);
        assert.equal(inTop.find((n) => n.name === "a.txt").sha256, sha256("a, as on disk\n"));
        const inSub = await treeOf(page, inTop.find((n) => n.name === "sub").id);
        assert.deepEqual(
          inSub.map((n) => [n.name, n.sha256]),
          [["b.txt", sha256("b, as on disk\n")]],
        );

        // A link to a file the desktop did not drop names nothing in the record: nothing goes up.
        await fake.control("POST", "/requests/clear");
        writeDropRecord(record, 2, [top, join(dir, "loose.txt")]);
        await (
          await dropOn(page, { links: ["file:///etc/passwd"] })
        )();
        await lastLine(
          page,
          "✗ Couldn't read the dropped folder: nothing to upload in what was dropped",
        ).waitFor();
        assert.deepEqual(
          (await fake.requests()).filter((r) => r.target.startsWith("/api/upload")),
          [],
        );
      },
      {},
      { dropRecord: record },
    );
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("small dropped files go up in one request a batch, read from disk, and one changed since the drop is refused", async () => {
  const dir = mkdtempSync(join(tmpdir(), "orvanta-drop-"));
  const record = join(dir, "record");
  try {
    const top = join(dir, "Batch");
    mkdirSync(top);
    const small = { "one.txt": "one, on disk\n", "two.txt": "two, on disk\n", "six.txt": "six\n" };
    for (const [name, text] of Object.entries(small)) writeFileSync(join(top, name), text);
    const big = Buffer.alloc(2 * 1024 * 1024 + 5, "b"); // past the small-file size: on its own
    writeFileSync(join(top, "big.bin"), big);
    writeDropRecord(record, 1, [top]);
    await withService(
      async (page, host) => {
        const user = await person();
        await signedIn(page, host, user);
        const sent = [];
        page.on("request", (r) => {
          const url = new URL(r.url());
          if (url.pathname.startsWith("/__ingest")) {
            sent.push({ method: r.method(), path: url.pathname, body: r.postData() });
          }
        });
        // Once the host has registered the drop, and before the page hears of it, two.txt is
        // rewritten at the same size: it is no longer the file that was dropped.
        await page.route("**/__drop", async (route) => {
          const registered = await route.fetch();
          writeFileSync(join(top, "two.txt"), "TWO, on disk\n");
          await route.fulfill({ response: registered });
        });
        await (
          await dropOn(page, { links: ["file:///somewhere/Batch/"] })
        )();
        await lastLine(page, "✗ Couldn't encrypt and upload a file on this computer").waitFor();

        const inTop = await treeOf(
          page,
          (await treeOf(page, "")).find((n) => n.name === "Batch").id,
        );
        assert.deepEqual(inTop.map((n) => [n.name, n.sha256]).sort(), [
          ["big.bin", createHash("sha256").update(big).digest("hex")],
          ["one.txt", sha256(small["one.txt"])],
          ["six.txt", sha256(small["six.txt"])],
        ]);
        // The small ones went only in batches (every try of two.txt too); the page sent no bytes
        // and polled nothing for them; the large one was read and polled on its own.
        const batches = sent.filter((r) => r.path === "/__ingest/from-disk");
        const named = batches.flatMap((r) => JSON.parse(r.body).files.map((f) => f.finish.name));
        assert.equal(named.filter((n) => n === "one.txt").length, 1);
        assert.equal(named.filter((n) => n === "six.txt").length, 1);
        assert.equal(named.filter((n) => n === "two.txt").length, 3);
        assert.ok(batches.length <= 4, `${batches.length} batches`);
        assert.equal(
          sent.filter((r) => r.path.endsWith("/from-disk") && r.path !== "/__ingest/from-disk")
            .length,
          1,
        );
        assert.deepEqual(
          sent.filter((r) => r.path === "/__ingest/small" || r.method === "PUT"),
          [],
        );
        const polled = new Set(sent.filter((r) => r.method === "GET").map((r) => r.path));
        assert.ok(polled.size <= 1, [...polled].join(" "));
      },
      {},
      { dropRecord: record },
    );
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("a drop in a browser uploads the dropped files; outside My Files it explains", () =>
  inBrowser(async (page, host) => {
    const user = await person();
    await signedIn(page, host, user);
    await (
      await dropOn(page, {
        files: [
          { name: "p.txt", text: "page p\n" },
          { name: "q.txt", text: "page q\n" },
        ],
      })
    )();
    await lastLine(page, "✓ Secured 2 files").waitFor();
    const root = await treeOf(page, "");
    assert.deepEqual(root.map((n) => [n.name, n.sha256]).sort(), [
      ["p.txt", sha256("page p\n")],
      ["q.txt", sha256("page q\n")],
    ]);

    await page.evaluate(() => HOOKS.showView("shared"));
    const drop = await dropOn(page, { files: [{ name: "r.txt", text: "r\n" }] });
    assert.equal(
      await page.locator("#drop-label").isVisible(),
      false,
      "no upload label outside My Files",
    );
    await fake.control("POST", "/requests/clear");
    await drop();
    await lastLine(
      page,
      "Open one of your folders in My Files to upload by dropping files here",
    ).waitFor();
    assert.equal((await apiCalls("/api/upload-url")).length, 0);
  }));

test("a finish the host can't confirm is never uploaded again: one upload makes one file", () =>
  withService(async (page, host) => {
    const user = await person();
    await signedIn(page, host, user);
    // The host's answer when its finalize got no answer in time: the file may be secured.
    let finishes = 0;
    await page.route("**/__ingest/*/finish", async (route) => {
      finishes += 1;
      await route.fulfill({
        status: 503,
        json: { error: "server unreachable: the connection stalled", status: 503, unsure: true },
      });
    });
    await page.setInputFiles("#file-input", {
      name: "long.bin",
      mimeType: "application/octet-stream",
      buffer: Buffer.alloc(1_200_000, 7), // past the small-file batches: its own finish
    });
    await lastLine(page, "Couldn't confirm “long.bin” was secured — check the folder").waitFor();
    assert.equal(finishes, 1);
    assert.equal((await apiCalls("/api/upload-plans")).length, 1, "no second plan");
    assert.equal((await apiCalls("/api/upload-url")).length, 0, "nothing sent the plain way");
  }));
