// The real pages in Chromium, served by the test host: the content security policy with its
// nonce, the injected script running first, the closed page table and the lock page.
import assert from "node:assert/strict";
import { test } from "node:test";

import { openStart, startHost, suite } from "./rig.mjs";

const { browser, withPage } = suite({ service: false });

// The rig's first load: a host that answers nothing is a failure, never a clean page.
test("a first load that reaches no page of the host fails the test", async () => {
  const host = await startHost();
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await host.stop();
    await assert.rejects(openStart(page, host), /the first load of \/ failed/);
  } finally {
    await context.close();
  }
});

test("the injected script runs under the page's policy and seeds the saved preferences", () =>
  withPage(
    { prefs: { "orv-theme": "</script><b>x", "orv-layout": "grid" } },
    async (page, host, problems) => {
      const res = await page.goto(host.url("/"));
      assert.equal(res.status(), 200);
      assert.match(
        res.headers()["content-security-policy"],
        /script-src 'self' 'nonce-[A-Za-z0-9+/]{22}=='/,
      );
      assert.equal(await page.title(), "Orvanta");
      // The seed ran: its element carried the policy's nonce, and "<" came through escaped.
      assert.equal(await page.evaluate(() => localStorage.getItem("orv-theme")), "</script><b>x");
      assert.equal(await page.evaluate(() => localStorage.getItem("orv-layout")), "grid");
      // A value the page has already set is kept.
      await page.evaluate(() => localStorage.setItem("orv-layout", "list"));
      await page.reload();
      assert.equal(await page.evaluate(() => localStorage.getItem("orv-layout")), "list");
      assert.deepEqual(problems, []);
    },
  ));

test("a script without the page's nonce is blocked; one with it runs", () =>
  withPage(
    {},
    async (page, host) => {
      await page.goto(host.url("/recover"));
      const outcome = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const violations = [];
            document.addEventListener("securitypolicyviolation", (e) =>
              violations.push(e.effectiveDirective),
            );
            const bare = document.createElement("script");
            bare.textContent = "window.__bare = 1;";
            document.head.append(bare);
            const nonced = document.createElement("script");
            nonced.nonce = document.querySelector("script").nonce;
            nonced.textContent = "window.__nonced = 1;";
            document.head.append(nonced);
            setTimeout(
              () => resolve({ bare: window.__bare, nonced: window.__nonced, violations }),
              0,
            );
          }),
      );
      assert.deepEqual(outcome, { bare: undefined, nonced: 1, violations: ["script-src-elem"] });
    },
    { expectViolations: true },
  ));

test("only the page table is served; the PDF library loads as a module", () =>
  withPage({}, async (page, host) => {
    await page.goto(host.url("/"));
    const statuses = await page.evaluate(async () => {
      const out = {};
      for (const path of [
        "/index.html",
        "/MFA",
        "/mfa.html",
        "/vendor/pdfjs/LICENSE",
        "/locked",
        "/security",
        "/world-map.js",
        "/vendor/pdfjs/pdf.worker.min.mjs",
      ]) {
        out[path] = (await fetch(path)).status;
      }
      return out;
    });
    assert.deepEqual(statuses, {
      "/index.html": 404,
      "/MFA": 404,
      "/mfa.html": 404,
      "/vendor/pdfjs/LICENSE": 404,
      "/locked": 200,
      "/security": 200,
      "/world-map.js": 200,
      "/vendor/pdfjs/pdf.worker.min.mjs": 200,
    });
    const pdfjs = await page.evaluate(async () => {
      const lib = await import("/vendor/pdfjs/pdf.min.mjs");
      return { version: lib.version, getDocument: typeof lib.getDocument };
    });
    assert.deepEqual(pdfjs, { version: "6.5.438", getDocument: "function" });
  }));

// The lock page's own script against the unlock replies it handles; the router's real
// /__unlock is replaced per case.
const UNLOCK_CASES = [
  {
    name: "an error reply shows its error",
    status: 401,
    body: { error: "Unlock was cancelled" },
    msg: "Unlock was cancelled",
  },
  { name: "a reply without an error", status: 500, body: "oops", msg: "Couldn't unlock" },
  { name: "a failed request", abort: true, msg: "Couldn't unlock" },
];

for (const c of UNLOCK_CASES) {
  test(`lock page: ${c.name}`, () =>
    withPage({ locked: true }, async (page, host, problems) => {
      await page.route("**/__unlock", (route) =>
        c.abort
          ? route.abort()
          : route.fulfill({
              status: c.status,
              contentType: typeof c.body === "string" ? "text/plain" : "application/json",
              body: typeof c.body === "string" ? c.body : JSON.stringify(c.body),
            }),
      );
      await page.goto(host.url("/"));
      assert.equal(await page.title(), "Orvanta is locked");
      await page.click("#go");
      await page.waitForFunction(() => document.getElementById("msg").textContent !== "");
      assert.equal(await page.textContent("#msg"), c.msg);
      assert.equal(await page.getAttribute("#msg", "class"), "");
      assert.equal(await page.isEnabled("#go"), true);
      assert.equal(await page.textContent("#go"), "Unlock");
      assert.deepEqual(problems, []);
    }));
}

test("lock page: unlocked goes to the main page and marks the tab signed in", () =>
  withPage({ locked: true }, async (page, host) => {
    await page.route("**/__unlock", (route) => route.fulfill({ status: 204 }));
    await page.goto(host.url("/security"));
    await Promise.all([page.waitForURL(host.url("/")), page.click("#go")]);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("orv-authed")), "1");
  }));

test("lock page: a password sign-in notice turns the button into Sign in", () =>
  withPage({ locked: true }, async (page, host) => {
    let unlocks = 0;
    await page.route("**/__unlock", (route) => {
      unlocks++;
      return route.fulfill({
        status: 200,
        contentType: "application/json",
        body: JSON.stringify({ signin: "Sign in with your password" }),
      });
    });
    await page.goto(host.url("/mfa"));
    await page.click("#go");
    await page.waitForSelector("#msg.note");
    assert.equal(await page.textContent("#msg"), "Sign in with your password");
    assert.equal(await page.textContent("#go"), "Sign in");
    assert.equal(await page.isHidden("#out"), true);
    await Promise.all([page.waitForURL(host.url("/")), page.click("#go")]);
    assert.equal(unlocks, 1);
  }));

test("lock page: sign out goes through the host and opens the unlocked main page", () =>
  withPage({ locked: true }, async (page, host) => {
    await page.goto(host.url("/"));
    assert.equal(await page.evaluate(async () => (await fetch("/__prefs")).status), 423);
    await Promise.all([page.waitForURL(host.url("/")), page.click("#out")]);
    await page.waitForFunction(() => document.title === "Orvanta");
    assert.equal(await page.$("#go"), null);
  }));

test("the settings page says where the idle lock can't work, in the app only", async () => {
  const cases = [
    // The test host has no source of the idle time: the host says so itself.
    { reply: null, shown: true },
    {
      reply: { status: 200, body: JSON.stringify({ email: null, idle_lock: "on" }) },
      shown: false,
    },
    {
      reply: { status: 200, body: JSON.stringify({ email: null, idle_lock: "off" }) },
      shown: false,
    },
    { reply: { status: 404, body: "" }, shown: false },
  ];
  for (const c of cases) {
    await withPage({}, async (page, host) => {
      await page.route("**/api/account/security-status", (r) =>
        r.fulfill({ status: 200, contentType: "application/json", body: "{}" }),
      );
      await page.route("**/api/devices", (r) => r.fulfill({ status: 404, body: "" }));
      let asked = 0;
      await page.route("**/__prefs", (r) => {
        asked += 1;
        return c.reply ? r.fulfill({ contentType: "application/json", ...c.reply }) : r.continue();
      });
      await page.goto(host.url("/security"));
      await page.waitForFunction(() => document.readyState === "complete");
      const card = page.locator("#idle-card");
      if (c.shown) {
        await card.waitFor({ state: "visible" });
        assert.equal(
          await card.locator("p").textContent(),
          "This desktop doesn't tell apps how long you've been away, so Orvanta can't lock itself when you're idle.",
        );
      } else {
        // The answer has come and been read once the page asked.
        await page.waitForFunction(() =>
          performance.getEntriesByType("resource").some((e) => e.name.endsWith("/__prefs")),
        );
        assert.equal(await card.isVisible(), false, JSON.stringify(c.reply));
      }
      assert.ok(asked >= 1);
    });
  }
});
