// The data-path bridge (window.__ORVANTA_DESKTOP__) in Chromium against the test host. The
// transfer and update routes (/__upload, /__ingest, /__update) are answered by route mocks, so
// each case decides the host's replies; /__prefs and /__log are the host's own. Timers run on
// Playwright's clock.
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { startHost, suite, within } from "./rig.mjs";

const { withPage } = suite({ service: false });

const json = (route, status, body) =>
  route.fulfill({
    status,
    contentType: "application/json",
    body: JSON.stringify(body),
  });

// Starts `expr` (a function of the bridge `b`, returning a promise) in the page; its outcome
// lands in window.__out as {value} or {error}.
function start(page, expr, arg) {
  // A string goes through the debugger protocol, which the page's policy does not govern.
  return page.evaluate(`(() => {
    window.__out = undefined;
    const run = ${expr.toString()};
    Promise.resolve().then(() => run(window.__ORVANTA_DESKTOP__, ${JSON.stringify(arg ?? null)})).then(
      (value) => { window.__out = { value: value === undefined ? null : value }; },
      (e) => { window.__out = { error: e.message }; });
  })()`);
}

// Steps the page's clock until the started call has settled.
async function settle(page, step = 100, limit = 5000) {
  for (let i = 0; i < limit; i++) {
    const out = await page.evaluate(() => window.__out);
    if (out) return out;
    await page.clock.runFor(step);
  }
  throw new Error("the bridge's promise never settled");
}

// The bodies of the page's requests to one path, in order, as they were sent.
function recorder(page, path, method = null) {
  const seen = [];
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.pathname !== path || (method && r.method() !== method)) return;
    const text = r.postData();
    seen.push(text ? JSON.parse(text) : null);
  });
  return seen;
}

test("the bridge object is present, frozen and cannot be replaced", () =>
  withPage({}, async (page, host) => {
    for (const path of ["/", "/locked"]) {
      await page.goto(host.url(path));
      const facts = await page.evaluate(() => {
        const b = window.__ORVANTA_DESKTOP__;
        const d = Object.getOwnPropertyDescriptor(window, "__ORVANTA_DESKTOP__");
        const attempt = (f) => {
          try {
            return f();
          } catch {
            return false;
          }
        };
        attempt(() => {
          window.__ORVANTA_DESKTOP__ = { version: 99 };
        });
        let redefined = true;
        try {
          Object.defineProperty(window, "__ORVANTA_DESKTOP__", { value: {} });
        } catch {
          redefined = false;
        }
        attempt(() => {
          b.upload = null;
        });
        attempt(() => {
          b.extra = 1;
        });
        const deleted = attempt(() => delete window.__ORVANTA_DESKTOP__);
        return {
          same: window.__ORVANTA_DESKTOP__ === b,
          deleted,
          writable: d.writable,
          configurable: d.configurable,
          redefined,
          frozen: Object.isFrozen(b),
          listFrozen: Object.isFrozen(b.quickLook),
          version: b.version,
          shell: typeof b.shell,
          upload: typeof b.upload,
          extra: b.extra,
          functions: Object.keys(b)
            .filter((k) => typeof b[k] === "function")
            .sort(),
          quickLook: b.quickLook.length,
        };
      });
      assert.deepEqual(
        facts,
        {
          same: true,
          deleted: false,
          writable: false,
          configurable: false,
          redefined: false,
          frozen: true,
          listFrozen: true,
          version: 2,
          shell: "string",
          upload: "function",
          extra: undefined,
          quickLook: 21,
          functions: [
            "about",
            "alert",
            "cached",
            "checkIn",
            "claimDrop",
            "closeAllOpen",
            "closeOpen",
            "confirm",
            "deviceName",
            "download",
            "ingest",
            "lastEmail",
            "log",
            "openFiles",
            "progress",
            "prompt",
            "rememberEmail",
            "restartToUpdate",
            "showOpen",
            "updateStatus",
            "upload",
          ],
        },
        path,
      );
    }
  }));

// ---- poll, through the upload-from-disk status reads

const ID = "0123456789abcdef0123456789abcdef";

const POLL_CASES = [
  {
    name: "a 5xx is retried 51 times, then returned",
    replies: Array(51).fill(503),
    gets: 51,
    out: { error: "upload status 503" },
  },
  {
    name: "a reply below 500 is returned as it is",
    replies: [404],
    gets: 1,
    out: { error: "unknown or expired upload" },
  },
  {
    name: "thrown reads are retried, then the app stopped answering",
    replies: Array(51).fill("abort"),
    gets: 51,
    out: { error: "the app stopped answering (Failed to fetch)" },
  },
  {
    name: "a hiccup is ridden out",
    replies: [503, "abort", 200],
    gets: 3,
    out: { value: "digest" },
  },
];

for (const c of POLL_CASES) {
  test(`poll: ${c.name}`, () =>
    withPage(
      {},
      async (page, host) => {
        let gets = 0;
        const deletes = [];
        let landed;
        const deleted = new Promise((resolve) => {
          landed = resolve;
        });
        await page.route("**/__upload**", (route) => {
          const r = route.request();
          const path = new URL(r.url()).pathname;
          if (path === "/__upload") return json(route, 200, { id: ID, chunk_size: 4 });
          if (path.endsWith("/from-disk")) return route.fulfill({ status: 202 });
          if (path.endsWith("/finish")) return json(route, 200, { status: 200, sha256: "digest" });
          if (r.method() === "DELETE") {
            deletes.push(path);
            landed();
            return route.fulfill({ status: 204 });
          }
          const reply = c.replies[gets++] ?? 500;
          if (reply === "abort") return route.abort();
          if (reply === 404) return json(route, 404, { error: "unknown or expired upload" });
          if (reply === 200) return json(route, 200, { sent: 3, size: 3 });
          return route.fulfill({ status: reply });
        });
        const logs = recorder(page, "/__log");
        await page.goto(host.url("/"));
        await start(page, (b) => {
          const f = new File(["abc"], "a.txt");
          f.orvDropId = "drop-1";
          return b.upload("https://orvanta-b.s3.us-east-1.amazonaws.com/k", f);
        });
        assert.deepEqual(await settle(page), c.out);
        // The clean-up DELETE is sent as the promise fails, not before: wait for it to land.
        if (c.out.error)
          await within("the clean-up DELETE", deleted, { lastSeen: () => `${gets} GETs` });
        assert.equal(gets, c.gets);
        assert.deepEqual(deletes, c.out.error ? [`/__upload/${ID}`] : []);
        if (c.gets > 1) {
          assert.match(
            logs[0].msg,
            /^status check \/__upload failed \((status 503|Failed to fetch)\); retrying$/,
          );
        }
      },
      { clock: true },
    ));
}

// ---- chunked upload

const UPLOAD_CASES = [
  {
    name: "chunks step by the host's chunk size",
    bytes: "0123456789",
    chunk: 4,
    puts: [
      [0, "0123"],
      [4, "4567"],
      [8, "89"],
    ],
    pcts: [40, 80, 100, 100],
    out: { value: "ab12" },
    finish: 1,
  },
  {
    name: "an empty file is started and finished with no chunk",
    bytes: "",
    chunk: 4,
    puts: [],
    pcts: [100],
    out: { value: "ab12" },
    finish: 1,
  },
  {
    name: "a refused chunk fails with the host's error and ends the session",
    bytes: "0123456789",
    chunk: 4,
    refuse: 4,
    puts: [
      [0, "0123"],
      [4, "4567"],
    ],
    pcts: [40],
    out: { error: "storage says no" },
    finish: 0,
    deleted: true,
  },
  {
    name: "a chunk refused with retry (the host ended a PUT the page fed late) starts again",
    bytes: "0123456789",
    chunk: 4,
    retryAt: 4,
    retries: 1,
    puts: [
      [0, "0123"],
      [4, "4567"],
      [0, "0123"],
      [4, "4567"],
      [8, "89"],
    ],
    pcts: [40, 40, 80, 100, 100],
    out: { value: "ab12" },
    finish: 1,
    starts: 2,
  },
  {
    name: "a page that stays late gives up after two fresh starts",
    bytes: "0123456789",
    chunk: 4,
    retryAt: 4,
    retries: 99,
    puts: [
      [0, "0123"],
      [4, "4567"],
      [0, "0123"],
      [4, "4567"],
      [0, "0123"],
      [4, "4567"],
    ],
    pcts: [40, 40, 40],
    out: { error: "paused too long" },
    finish: 0,
    deleted: true,
    starts: 3,
  },
  {
    name: "a cancel through the holder stops at the next chunk",
    bytes: "0123456789",
    chunk: 4,
    cancelAt: 40,
    puts: [[0, "0123"]],
    pcts: [40],
    out: { error: "cancelled" },
    finish: 0,
    deleted: true,
  },
];

for (const c of UPLOAD_CASES) {
  test(`upload: ${c.name}`, () =>
    withPage(
      {},
      async (page, host) => {
        const puts = [];
        const starts = [];
        let retried = 0;
        let finishes = 0;
        let deletes = 0;
        let landed;
        const deleted = new Promise((resolve) => {
          landed = resolve;
        });
        await page.route("**/__upload**", (route) => {
          const r = route.request();
          const url = new URL(r.url());
          if (url.pathname === "/__upload") {
            starts.push(JSON.parse(r.postData()));
            return json(route, 200, { id: ID, chunk_size: c.chunk });
          }
          if (url.pathname.endsWith("/finish")) {
            finishes++;
            return json(route, 200, { status: 200, sha256: "ab12" });
          }
          if (r.method() === "DELETE") {
            deletes++;
            landed();
            return route.fulfill({ status: 204 });
          }
          const offset = Number(url.searchParams.get("offset"));
          puts.push([offset, r.postDataBuffer()?.toString() ?? ""]);
          if (offset === c.refuse) return json(route, 502, { error: "storage says no" });
          if (offset === c.retryAt && retried < c.retries) {
            retried++;
            return json(route, 409, { error: "paused too long", retry: true });
          }
          return route.fulfill({ status: 204 });
        });
        await page.goto(host.url("/"));
        await start(
          page,
          (b, { bytes, cancelAt }) => {
            window.__pcts = [];
            const holder = {};
            const f = new File([bytes], "a.bin", { type: "application/x-test" });
            return b.upload(
              "https://orvanta-b.s3.us-east-1.amazonaws.com/k",
              f,
              (p) => {
                window.__pcts.push(p);
                if (p === cancelAt) holder.xhr.abort();
              },
              holder,
            );
          },
          { bytes: c.bytes, cancelAt: c.cancelAt },
        );
        assert.deepEqual(await settle(page), c.out);
        assert.deepEqual(
          starts,
          Array(c.starts ?? 1).fill({
            url: "https://orvanta-b.s3.us-east-1.amazonaws.com/k",
            size: c.bytes.length,
            content_type: "application/x-test",
          }),
        );
        assert.deepEqual(puts, c.puts);
        assert.deepEqual(await page.evaluate(() => window.__pcts), c.pcts);
        assert.equal(finishes, c.finish);
        // sent as the promise settles, not before
        if (c.deleted === true)
          await within("the clean-up DELETE", deleted, { lastSeen: () => `${finishes} finishes` });
        assert.equal(deletes > 0, c.deleted === true);
      },
      { clock: true },
    ));
}

// ---- plan batching

test("ingest: 51 plans queued at once go as 50 and 1", () =>
  withPage(
    {},
    async (page, host) => {
      const posts = [];
      await page.route("**/__ingest", (route) => {
        const body = JSON.parse(route.request().postData());
        posts.push(body);
        const n = posts.length;
        return json(route, 200, {
          jobs: body.files.map((f, i) => ({ error: `r${n}-${i}-${f.size}`, status: 400 })),
        });
      });
      await page.goto(host.url("/"));
      await start(page, (b) =>
        Promise.all(
          Array.from({ length: 51 }, (_, i) =>
            b.ingest(new File(["x".repeat(i)], `f${i}`), { parent: "p1", regions: "" }),
          ),
        ),
      );
      const out = await settle(page);
      assert.deepEqual(
        posts.map((p) => p.files.length),
        [50, 1],
      );
      assert.deepEqual(posts[0].files[3], { size: 3, content_type: "", parent: "p1", node_id: "" });
      assert.equal(out.value.length, 51);
      assert.deepEqual(out.value[7], { error: "r1-7-7", status: 400 });
      assert.deepEqual(out.value[50], { error: "r2-0-50", status: 400 });
    },
    { clock: true },
  ));

test("ingest: two region choices in one batch make two requests", () =>
  withPage(
    {},
    async (page, host) => {
      const posts = [];
      await page.route("**/__ingest", (route) => {
        const body = JSON.parse(route.request().postData());
        posts.push(body);
        if (body.regions === "eu")
          return json(route, 503, { error: "plans are busy", fallback: true });
        return json(route, 200, { jobs: [{ error: "first" }] }); // one entry short
      });
      await page.goto(host.url("/"));
      await start(page, (b) =>
        Promise.all([
          b.ingest(new File(["a"], "a"), { regions: "us", version: { node_id: "n1" } }),
          b.ingest(new File(["bb"], "b"), { regions: "eu" }),
          b.ingest(new File(["ccc"], "c"), { regions: "us" }),
        ]),
      );
      const out = await settle(page);
      assert.deepEqual(posts, [
        {
          regions: "us",
          files: [
            { size: 1, content_type: "", parent: "", node_id: "n1" },
            { size: 3, content_type: "", parent: "", node_id: "" },
          ],
        },
        { regions: "eu", files: [{ size: 2, content_type: "", parent: "", node_id: "" }] },
      ]);
      assert.deepEqual(out.value, [
        { error: "first" },
        { error: "plans are busy", status: 503, fallback: true },
        { error: "no upload plan", fallback: true },
      ]);
    },
    { clock: true },
  ));

// ---- in-page boxes

const DIALOG_CASES = [
  {
    name: "confirm: Enter accepts from the primary button",
    call: "confirm",
    focus: "OK",
    keys: ["Enter"],
    out: true,
  },
  { name: "confirm: Escape rejects", call: "confirm", focus: "OK", keys: ["Escape"], out: false },
  {
    name: "confirm: a dangerous action focuses Cancel, so Enter alone declines",
    call: "confirm",
    opts: { danger: true, ok: "Erase", cancel: "Keep" },
    focus: "Keep",
    keys: ["Enter"],
    out: false,
  },
  {
    name: "confirm: a dangerous action still accepts from its own button",
    call: "confirm",
    opts: { danger: true, ok: "Erase" },
    focus: "Cancel",
    keys: ["Tab", "Enter"],
    out: true,
  },
  {
    name: "prompt: the field has the focus with its text selected",
    call: "prompt",
    value: "old name",
    focus: "INPUT",
    selected: "old name",
    keys: ["n", "e", "w", "Enter"],
    out: "new",
  },
  {
    name: "prompt: Escape gives null",
    call: "prompt",
    value: "x",
    focus: "INPUT",
    selected: "x",
    keys: ["Escape"],
    out: null,
  },
  {
    name: "prompt: Enter on Cancel gives null",
    call: "prompt",
    value: "x",
    focus: "INPUT",
    selected: "x",
    keys: ["Tab", "Enter"],
    out: null,
  },
  {
    name: "alert: one button, Enter closes it",
    call: "alert",
    focus: "OK",
    keys: ["Enter"],
    out: null,
    buttons: ["OK"],
  },
  {
    name: "confirm: a press on the overlay rejects",
    call: "confirm",
    focus: "OK",
    outside: true,
    out: false,
  },
];

for (const c of DIALOG_CASES) {
  test(`dialog: ${c.name}`, () =>
    withPage({}, async (page, host) => {
      await page.goto(host.url("/"));
      await start(
        page,
        (b, { call, opts, value }) => {
          const opener = document.createElement("button");
          opener.id = "opener";
          opener.textContent = "opener";
          document.body.append(opener);
          opener.focus();
          const message = "<b>Delete</b> \u201cx\u201d?\nIt goes to the Trash.";
          if (call === "confirm") return b.confirm(message, opts);
          if (call === "prompt") return b.prompt(message, value);
          return b.alert(message);
        },
        c,
      );
      await page.waitForSelector("[role=alertdialog]");
      const shown = await page.evaluate(() => {
        const box = document.querySelector("[role=alertdialog]");
        const a = document.activeElement;
        return {
          text: box.firstChild.textContent,
          bold: box.querySelector("b") !== null,
          modal: box.getAttribute("aria-modal"),
          focus: a.tagName === "INPUT" ? "INPUT" : a.textContent,
          selected:
            a.tagName === "INPUT" ? a.value.slice(a.selectionStart, a.selectionEnd) : undefined,
          buttons: [...box.querySelectorAll("button")].map((x) => x.textContent),
        };
      });
      assert.equal(shown.text, "<b>Delete</b> \u201cx\u201d?\nIt goes to the Trash.");
      assert.equal(shown.bold, false);
      assert.equal(shown.modal, "true");
      assert.equal(shown.focus, c.focus);
      assert.equal(shown.selected, c.selected);
      if (c.buttons) assert.deepEqual(shown.buttons, c.buttons);
      if (c.outside) await page.mouse.click(5, 5);
      for (const key of c.keys ?? []) await page.keyboard.press(key);
      const out = await settle(page);
      assert.deepEqual(out, { value: c.out });
      const after = await page.evaluate(() => ({
        boxes: document.querySelectorAll("[role=alertdialog], [role=presentation]").length,
        focus: document.activeElement.id,
      }));
      assert.deepEqual(after, { boxes: 0, focus: "opener" });
    }));
}

// ---- the preference mirror, through the host's real /__prefs into prefs.json

test("prefs mirror: the seven keys of local storage reach prefs.json", async () => {
  // The rig makes the home folder under the temporary folder; give it one of our own to find it.
  const outer = mkdtempSync(join(tmpdir(), "orvanta-bridge-"));
  const saved = process.env.TMPDIR;
  process.env.TMPDIR = outer;
  try {
    await withPage({ prefs: { "orv-side": "wide" } }, async (page, host) => {
      const [home] = readdirSync(outer);
      const file = join(outer, home, ".config", "com.orvanta.desktop", "prefs.json");
      const uiOnDisk = () => JSON.parse(readFileSync(file, "utf8")).ui;
      const posts = recorder(page, "/__prefs", "POST");
      const answered = (n) =>
        page.waitForResponse(
          (r) =>
            new URL(r.url()).pathname === "/__prefs" &&
            r.request().method() === "POST" &&
            --n === 0,
        );

      await page.goto(host.url("/"));
      assert.equal(await page.evaluate(() => localStorage.getItem("orv-side")), "wide");

      let done = answered(1);
      await page.evaluate(() => localStorage.setItem("orv-theme", "dark"));
      assert.equal((await done).status(), 204);
      assert.deepEqual(uiOnDisk(), { "orv-side": "wide", "orv-theme": "dark" });

      done = answered(2);
      await page.evaluate(() => {
        localStorage.setItem("orv-theme", "dark"); // unchanged: nothing
        sessionStorage.setItem("orv-layout", "grid"); // session storage: nothing
        localStorage.setItem("orv-elsewhere", "x"); // not a saved key: nothing
        localStorage.removeItem("orv-side"); // always posted
        localStorage.setItem("orv-layout", "list");
      });
      await done;
      assert.deepEqual(posts, [
        { ui: { "orv-theme": "dark" } },
        { ui: { "orv-side": null } },
        { ui: { "orv-layout": "list" } },
      ]);
      assert.deepEqual(uiOnDisk(), { "orv-layout": "list", "orv-theme": "dark" });
    });
  } finally {
    if (saved === undefined) delete process.env.TMPDIR;
    else process.env.TMPDIR = saved;
    rmSync(outer, { recursive: true, force: true });
  }
});

// ---- updates: the About box and the update bar

function updateRoutes(page, statuses) {
  const reads = { get: 0, checks: 0, restarts: 0 };
  return page
    .route("**/__update**", (route) => {
      const r = route.request();
      const path = new URL(r.url()).pathname;
      if (path === "/__update/check") {
        reads.checks++;
        return route.fulfill({ status: 202 });
      }
      if (path === "/__update/restart") {
        reads.restarts++;
        return json(route, 409, { error: "Nothing to install yet" });
      }
      const st = statuses[Math.min(reads.get, statuses.length - 1)];
      reads.get++;
      return json(route, 200, st);
    })
    .then(() => reads);
}

// Loads the main page and waits for the update watch's first read.
async function load(page, host) {
  const watched = page.waitForResponse((r) => new URL(r.url()).pathname === "/__update");
  await page.goto(host.url("/"));
  await watched;
}

const aboutText = (page) =>
  page.evaluate(() => {
    const box = document.querySelector("[aria-label='About Orvanta']");
    return box ? [...box.children].map((e) => e.textContent) : null;
  });

test("About: one box at a time, Check now follows the check, Escape closes", () =>
  withPage(
    {},
    async (page, host) => {
      const idle = { state: "idle", current: "1.4.0", channel: "beta" };
      const reads = await updateRoutes(page, [
        { state: "off" },
        idle,
        { state: "checking", current: "1.4.0" },
        { state: "checking", current: "1.4.0" },
        idle,
      ]);
      await load(page, host);
      await page.evaluate(() =>
        Promise.all([window.__ORVANTA_DESKTOP__.about(), window.__ORVANTA_DESKTOP__.about()]),
      );
      assert.equal(await page.locator("[aria-label='About Orvanta']").count(), 1);
      assert.deepEqual(await aboutText(page), [
        "Orvanta",
        "Version 1.4.0 (beta)",
        "Orvanta checks for updates by itself.",
        "Check now",
        "",
        "Open-source licenses",
        "Copyright \u00a9 Orvanta. All rights reserved.",
        "Close",
      ]);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Close");
      await page.evaluate(() => window.__ORVANTA_DESKTOP__.about());
      assert.equal(await page.locator("[aria-label='About Orvanta']").count(), 1);

      await page.click("text=Check now");
      assert.equal((await aboutText(page))[2], "Checking for updates\u2026");
      for (let i = 0; i < 50 && (await aboutText(page))[2] !== "Orvanta is up to date."; i++) {
        await page.clock.runFor(1000);
      }
      assert.equal((await aboutText(page))[2], "Orvanta is up to date.");
      assert.equal(reads.checks, 1);
      assert.equal(reads.get, 5); // the watch, the box, then three follow-ups

      await page.keyboard.press("Escape");
      assert.equal(await aboutText(page), null);
      await page.evaluate(() => window.__ORVANTA_DESKTOP__.about());
      assert.equal(await page.locator("[aria-label='About Orvanta']").count(), 1);
    },
    { clock: true },
  ));

test("About: a feed version is text, and the follow-up stops at 60 reads or on close", () =>
  withPage(
    {},
    async (page, host) => {
      const version = "<img src=x>";
      const statuses = [
        { state: "off" },
        { state: "ready", version, current: "1.0.0" },
        { state: "idle" },
        { state: "checking" },
      ];
      const reads = await updateRoutes(page, statuses);
      await load(page, host);
      await page.evaluate(() => window.__ORVANTA_DESKTOP__.about());
      const text = await aboutText(page);
      assert.deepEqual(text.slice(1, 4), [
        "Version 1.0.0",
        `Orvanta ${version} is ready to install.`,
        "Restart to update",
      ]);
      assert.equal(await page.locator("[aria-label='About Orvanta'] img").count(), 0);
      await page.click("text=Restart to update");
      await page.waitForSelector("[role=alertdialog]");
      assert.equal(await page.textContent("[role=alertdialog] div"), "Nothing to install yet");
      await page.keyboard.press("Enter");
      await page.click("text=Close");

      await page.evaluate(() => window.__ORVANTA_DESKTOP__.about()); // reads idle
      await page.click("text=Check now");
      for (let i = 0; i < 200 && reads.get < 63; i++) await page.clock.runFor(1000);
      await page.clock.runFor(10_000);
      assert.equal(reads.get, 63); // watch, two boxes, 60 follow-ups
      assert.equal((await aboutText(page))[2], "Checking for updates\u2026");

      await page.click("text=Close");
      statuses.push({ state: "idle" });
      await page.evaluate(() => window.__ORVANTA_DESKTOP__.about());
      statuses.push({ state: "checking" });
      await page.click("text=Check now");
      for (let i = 0; i < 20 && reads.get < 66; i++) await page.clock.runFor(1000);
      await page.keyboard.press("Escape");
      const readsAtClose = reads.get;
      assert.ok(readsAtClose >= 66);
      await page.clock.runFor(120_000);
      assert.equal(reads.get, readsAtClose);
    },
    { clock: true },
  ));

const WATCH_CASES = [
  {
    name: "reads every 10 minutes until ready, then shows the bar",
    statuses: [
      { state: "idle" },
      { state: "downloading", version: "2.0.0" },
      { state: "ready", version: "<b>2.0.0</b>" },
    ],
    reads: 3,
    bar: true,
  },
  { name: "stops at off", statuses: [{ state: "off" }], reads: 1, bar: false },
  { name: "stops at an empty status", statuses: [{}], reads: 1, bar: false },
];

for (const c of WATCH_CASES) {
  test(`update watch: ${c.name}`, () =>
    withPage(
      {},
      async (page, host) => {
        const reads = await updateRoutes(page, c.statuses);
        await load(page, host);
        for (let i = 0; i < 20 && reads.get < c.reads; i++) await page.clock.runFor(600_000);
        if (c.bar) await page.waitForSelector("[data-orv-update-bar]");
        await page.clock.runFor(1_800_000);
        assert.equal(reads.get, c.reads);
        const bar = page.locator("[data-orv-update-bar]");
        assert.equal(await bar.count(), c.bar ? 1 : 0);
        if (!c.bar) return;
        assert.deepEqual(await bar.evaluate((e) => [...e.children].map((x) => x.textContent)), [
          "Orvanta <b>2.0.0</b> is ready.",
          "Later",
          "Restart to update",
        ]);
        assert.equal(await bar.evaluate((e) => e.style.zIndex), "2147482000");
        await page.click("text=Restart to update");
        await page.waitForSelector("[role=alertdialog]");
        assert.equal(reads.restarts, 1);
        await page.keyboard.press("Enter");
        await page.click("text=Later");
        assert.equal(await bar.count(), 0);
      },
      { clock: true },
    ));
}

// ---- files open in other apps, and downloads (the host's replies mocked)

const OPEN_CASES = [
  {
    name: "closeOpen of a copy with edits resolves changed",
    reply: [409, { error: "edited" }],
    run: (b) => b.closeOpen("a/b", false),
    path: "DELETE /__open/a%2Fb",
    out: { value: { changed: true } },
  },
  {
    name: "closeOpen with discard",
    reply: [204],
    run: (b) => b.closeOpen("x", true),
    path: "DELETE /__open/x?discard=1",
    out: { value: { closed: true } },
  },
  {
    name: "closeOpen failing without an error text",
    reply: [500, "oops"],
    run: (b) => b.closeOpen("x"),
    path: "DELETE /__open/x",
    out: { error: "couldn't close it" },
  },
  {
    name: "checkIn gives the host's words",
    reply: [409, { error: "still saving" }],
    run: (b) => b.checkIn("x"),
    path: "POST /__open/x/checkin",
    out: { error: "still saving" },
  },
  {
    name: "showOpen",
    reply: [500, {}],
    run: (b) => b.showOpen("x"),
    path: "POST /__open/x/show",
    out: { error: "couldn't open it again" },
  },
  {
    name: "closeAllOpen gives the JSON whatever the status",
    reply: [409, { open: 2 }],
    run: (b) => b.closeAllOpen(true),
    path: "POST /__open/close-all",
    out: { value: { open: 2 } },
  },
  {
    name: "deviceName falls back to Computer when the route fails",
    reply: [500, "down"],
    run: (b) => b.deviceName(),
    path: "GET /__open",
    out: { value: "Computer" },
  },
  {
    name: "deviceName remembers the device of openFiles",
    reply: [200, { files: [], device: "Robin's laptop" }],
    run: async (b) => [await b.openFiles(), await b.deviceName()],
    path: "GET /__open",
    out: { value: [[], "Robin's laptop"] },
  },
  {
    name: "openFiles gives an empty list for a reply that is not a list",
    reply: [200, { files: "nope" }],
    run: (b) => b.openFiles(),
    path: "GET /__open",
    out: { value: [] },
  },
];

for (const c of OPEN_CASES) {
  test(`open files: ${c.name}`, () =>
    withPage({}, async (page, host) => {
      const seen = [];
      await page.route("**/__open**", (route) => {
        const r = route.request();
        const url = new URL(r.url());
        seen.push(`${r.method()} ${url.pathname}${url.search}`);
        const [status, body] = c.reply;
        if (body === undefined) return route.fulfill({ status });
        if (typeof body === "string") return route.fulfill({ status, body });
        return json(route, status, body);
      });
      await page.goto(host.url("/"));
      await start(page, c.run);
      assert.deepEqual(await settle(page), c.out);
      assert.deepEqual(seen, [c.path]);
    }));
}

test("download: polls every 250 ms until the job is no longer running", () =>
  withPage(
    {},
    async (page, host) => {
      const starts = [];
      let reads = 0;
      await page.route("**/__download**", (route) => {
        const r = route.request();
        if (new URL(r.url()).pathname === "/__download") {
          starts.push(JSON.parse(r.postData()));
          return json(route, 200, { id: ID });
        }
        reads++;
        return json(
          route,
          200,
          reads < 3 ? { state: "running", got: reads } : { state: "done", got: 3 },
        );
      });
      await page.goto(host.url("/"));
      await start(page, async (b) => {
        const statuses = [];
        const last = await b.download(
          { id: "n1", size: 3, sha256: "s1" },
          "a.txt",
          (st) => statuses.push(st.state),
          { open: true, folder: "yes" },
        );
        return { last, statuses };
      });
      assert.deepEqual(await settle(page, 250), {
        value: { last: { state: "done", got: 3 }, statuses: ["running", "running", "done"] },
      });
      assert.deepEqual(starts, [
        {
          node_id: "n1",
          name: "a.txt",
          size: 3,
          folder: false,
          open: true,
          look: false,
          base_sha256: "s1",
        },
      ]);
    },
    { clock: true },
  ));

// Files above 1 MiB go in chunks and finish on their own; smaller ones in one request with others.
test("ingest: small files go together; one cancelled while it waits stays out and is deleted", () =>
  withPage(
    {},
    async (page, host) => {
      const smalls = [];
      const deleted = [];
      let plans = 0;
      await page.route("**/__ingest**", (route) => {
        const r = route.request();
        const url = new URL(r.url());
        if (url.pathname === "/__ingest") {
          const files = JSON.parse(r.postData()).files;
          return json(route, 200, {
            jobs: files.map((_f, i) => ({
              id: String(plans++).padStart(32, "a") + "",
              file_id: "f" + i,
            })),
          });
        }
        if (r.method() === "DELETE") {
          deleted.push(url.pathname.split("/").at(-1));
          return route.fulfill({ status: 204 });
        }
        const body = r.postDataBuffer();
        const line = body.indexOf(10);
        const length = Number(body.subarray(0, line).toString());
        const manifest = JSON.parse(body.subarray(line + 1, line + 1 + length).toString());
        smalls.push({
          ids: manifest.files.map((f) => f.id),
          sizes: manifest.files.map((f) => f.size),
          bytes: body.subarray(line + 1 + length).toString(),
        });
        return json(route, 200, {
          results: manifest.files.map((f) => ({
            step: "finish",
            status: 200,
            body: { node: { id: "n-" + f.id.slice(-2) } },
          })),
        });
      });
      await page.goto(host.url("/"));
      await start(page, (b) => {
        const holders = [{}, {}, {}];
        // The second is cancelled as it joins the batch, before the batch goes.
        const securing = [null, () => holders[1].xhr.abort(), null];
        return Promise.all(
          ["one", "two", "three"].map((text, i) =>
            b
              .ingest(
                new File([text], text + ".txt"),
                { name: text },
                null,
                holders[i],
                securing[i],
              )
              .catch((e) => e.message),
          ),
        );
      });
      const out = await settle(page, 1);
      const ids = [0, 1, 2].map((i) => String(i).padStart(32, "a"));
      assert.deepEqual(out.value, [
        { node: { id: "n-a0" } },
        "cancelled",
        { node: { id: "n-a2" } },
      ]);
      assert.deepEqual(smalls, [{ ids: [ids[0], ids[2]], sizes: [3, 5], bytes: "onethree" }]);
      assert.deepEqual(deleted, [ids[1]]);
    },
    { clock: true },
  ));

const INGEST_CASES = [
  {
    name: "8 MiB chunks, then finish with the file's meta",
    size: 8 * 1024 * 1024 + 1,
    puts: [
      [0, 8388608],
      [8388608, 1],
    ],
    finish: true,
    deletes: 0,
    out: {
      value: { result: { node: { id: "n9" }, sha256: "d" }, securing: 1, last: 100, top: 99 },
    },
  },
  {
    name: "a refused chunk resolves with its error and keeps the job",
    size: 1024 * 1024 + 10,
    refuse: 0,
    puts: [[0, 1048586]],
    finish: false,
    deletes: 0,
    out: {
      value: {
        result: { error: "fragment failed", status: 502 },
        securing: 0,
        last: null,
        top: null,
      },
    },
  },
  {
    name: "a small file sends its bytes and finish together",
    size: 1024 * 1024,
    small: { step: "finish", status: 200, body: { node: { id: "n9" }, sha256: "d" } },
    puts: [],
    finish: false,
    deletes: 0,
    out: {
      value: { result: { node: { id: "n9" }, sha256: "d" }, securing: 1, last: 100, top: null },
    },
  },
  {
    name: "a small file whose bytes are refused resolves with the error",
    size: 10,
    small: { step: "bytes", status: 409, body: { error: "fragment failed" } },
    puts: [],
    finish: false,
    deletes: 0,
    out: {
      value: {
        result: { error: "fragment failed", status: 502 },
        securing: 1,
        last: null,
        top: null,
      },
    },
  },
  {
    name: "a small file whose finish is refused resolves with its status",
    size: 0,
    small: { step: "finish", status: 502, body: { error: "couldn't secure", status: 410 } },
    puts: [],
    finish: false,
    deletes: 0,
    out: {
      value: {
        result: { error: "couldn't secure", status: 410, unsure: false },
        securing: 1,
        last: null,
        top: null,
      },
    },
  },
];

for (const c of INGEST_CASES) {
  test(`ingest: ${c.name}`, () =>
    withPage(
      {},
      async (page, host) => {
        const puts = [];
        let finish = null;
        let deletes = 0;
        const smalls = [];
        await page.route("**/__ingest**", (route) => {
          const r = route.request();
          const url = new URL(r.url());
          if (url.pathname === "/__ingest")
            return json(route, 200, { jobs: [{ id: ID, file_id: "f" }] });
          if (url.pathname === "/__ingest/small") {
            const body = r.postDataBuffer();
            const line = body.indexOf(10);
            const length = Number(body.subarray(0, line).toString());
            const manifest = JSON.parse(body.subarray(line + 1, line + 1 + length).toString());
            smalls.push({ manifest, bytes: body.length - line - 1 - length });
            return json(route, 200, { results: [c.small] });
          }
          if (r.method() === "DELETE") {
            deletes++;
            return route.fulfill({ status: 204 });
          }
          if (url.pathname.endsWith("/finish")) {
            finish = JSON.parse(r.postData());
            return json(route, 200, { node: { id: "n9" }, sha256: "d" });
          }
          const offset = Number(url.searchParams.get("offset"));
          puts.push([offset, r.postDataBuffer().length]);
          if (offset === c.refuse) return json(route, 409, { error: "fragment failed" });
          return route.fulfill({ status: 204 });
        });
        await page.goto(host.url("/"));
        await start(
          page,
          async (b, size) => {
            const pcts = [];
            let securing = 0;
            const result = await b.ingest(
              new File([new Uint8Array(size)], "r.bin"),
              { name: "r.bin", parent: "p", regions: "" },
              (p) => pcts.push(p),
              {},
              () => securing++,
            );
            return {
              result,
              securing,
              last: pcts.at(-1) ?? null,
              top: pcts.length > 1 ? Math.max(...pcts.slice(0, -1)) : null,
            };
          },
          c.size,
        );
        assert.deepEqual(await settle(page), c.out);
        assert.deepEqual(puts, c.puts);
        assert.deepEqual(
          finish,
          c.finish ? { name: "r.bin", parent: "p", path: "", version: null } : null,
        );
        assert.deepEqual(
          smalls,
          c.small
            ? [
                {
                  manifest: {
                    files: [
                      {
                        id: ID,
                        size: c.size,
                        finish: { name: "r.bin", parent: "p", path: "", version: null },
                      },
                    ],
                  },
                  bytes: c.size,
                },
              ]
            : [],
        );
        assert.equal(deletes, c.deletes);
      },
      { clock: true },
    ));
}
