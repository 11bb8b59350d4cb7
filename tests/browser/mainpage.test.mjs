// The main page in Chromium, served by the test host against orvanta-fake-service: first
// paint, sign-in and its redirects, invitations, deep links, boot while the service is away,
// sign-out with open files, task lines and the Transfers panel, the view cache and history,
// and the browser branch without the bridge.
import assert from "node:assert/strict";
import { test } from "node:test";

import { pauseClock, stripBridge, suite, waitFor, within } from "./rig.mjs";

const { fake, withPage, withService, person } = suite({
  account: (n) => ({ email: `p${n}@orvanta.test`, name: `Pat Person${n}` }),
});
const withoutService = (body, extra) => withPage({}, body, extra);
// A page that boots to the sign-in screen without a service, so no notice of its own shows.
const signedOut = (body, extra) =>
  withoutService(async (page, host, problems) => {
    await page.route("**/api/me", (route) => json(route, 401, { error: "not signed in" }));
    await body(page, host, problems);
  }, extra);

async function signIn(page, user) {
  await page.locator("#login-form").waitFor({ state: "visible" });
  await page.fill("#u", user.email);
  await page.fill("#p", user.password);
  await page.click("#login-form button[type=submit]");
}

const visible = (page, selector) => page.locator(selector).isVisible();
const json = (route, status, body) =>
  route.fulfill({
    status,
    contentType: "application/json",
    body: JSON.stringify(body),
  });

// The listing request of one folder.
const treeOf = (id) => (url) =>
  url.pathname === "/api/tree" && url.searchParams.get("folder") === id;

// Holds matching requests until released; `release()` lets them go on to the network.
async function hold(page, pattern) {
  const held = [];
  let releaseAll;
  const released = new Promise((resolve) => {
    releaseAll = resolve;
  });
  let seen;
  const arrived = new Promise((resolve) => {
    seen = resolve;
  });
  await page.route(pattern, async (route) => {
    held.push(route);
    seen();
    await released;
    await route.continue();
  });
  return {
    // The deadline runs from the wait, not from the hold.
    get arrived() {
      return within(`a request to ${pattern} to be held`, arrived);
    },
    release: () => releaseAll(),
    held,
  };
}

// ---- sign-in

const LOGIN_FLAGS = [
  { flags: {}, path: "/", app: true },
  { flags: { mfa_required: true }, path: "/mfa" },
  { flags: { admin_mfa_setup_required: true }, path: "/security" },
  { flags: { must_change_password: true }, path: "/security?step=pw" },
  { flags: { mfa_required: true, must_change_password: true }, path: "/mfa" },
];

for (const c of LOGIN_FLAGS) {
  test(`sign-in with ${JSON.stringify(c.flags)} reaches ${c.path}`, () =>
    withService(async (page, host) => {
      const user = await person(c.flags);
      await page.goto(host.url("/"));
      await signIn(page, user);
      if (c.app) {
        await page.locator("#app").waitFor({ state: "visible" });
        assert.equal(await page.locator("#me-name").textContent(), user.name);
        assert.equal(await page.evaluate(() => sessionStorage.getItem("orv-authed")), "1");
      } else {
        await page.waitForURL((url) => url.pathname + url.search === c.path);
      }
    }));
}

test("a wrong password shows the service's words and neither reloads nor loops", () =>
  withService(async (page, host) => {
    const user = await person();
    await page.goto(host.url("/"));
    let loads = 0;
    page.on("load", () => {
      loads += 1;
    });
    await signIn(page, { ...user, password: "not-the-password" });
    await page.locator("#login-err", { hasText: "don't match" }).waitFor();
    assert.equal(loads, 0);
    assert.equal((await fake.requests("/api/login")).length >= 1, true);
    assert.ok(await visible(page, "#login-form"));
  }));

test("an expired session after boot goes back to the sign-in screen once", () =>
  withService(async (page, host) => {
    const user = await person();
    await page.goto(host.url("/"));
    await signIn(page, user);
    await page.locator("#app").waitFor({ state: "visible" });
    // The service forgets the session: the next listing gets 401 and the page starts over.
    await page.route("**/api/tree**", (route) => json(route, 401, { error: "not signed in" }), {
      times: 1,
    });
    await page.route("**/api/me", (route) => json(route, 401, { error: "not signed in" }));
    const reloaded = page.waitForEvent("load");
    await page.evaluate(() => HOOKS.openFolder(""));
    await reloaded;
    await page.locator("#login-form").waitFor({ state: "visible" });
  }));

// ---- first paint and boot

test("with orv-authed set and /api/me delayed, the sign-in form never shows", () =>
  withService(async (page, host) => {
    const user = await person();
    await page.goto(host.url("/"));
    await signIn(page, user);
    await page.locator("#app").waitFor({ state: "visible" });
    // Every frame records whether the sign-in form could be seen.
    await page.addInitScript(() => {
      window.__formSeen = [];
      const look = () => {
        const form = document.getElementById("login-form");
        if (form) window.__formSeen.push(form.checkVisibility({ visibilityProperty: true }));
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    const me = await hold(page, "**/api/me");
    const reload = page.reload();
    await me.arrived;
    await page.waitForFunction(() => window.__formSeen && window.__formSeen.length > 5);
    me.release();
    await reload;
    await page.locator("#app").waitFor({ state: "visible" });
    assert.deepEqual([...new Set(await page.evaluate(() => window.__formSeen))], [false]);
  }));

test("offline at start shows the retry notice, not the form, and boots when the service is back", () =>
  withoutService(
    async (page, host) => {
      await page.goto(host.url("/"));
      await page
        .locator("#tasks .task", { hasText: "Can't reach Orvanta right now — trying again…" })
        .waitFor();
      assert.equal(await visible(page, "#login-form"), false);
      assert.equal(
        await page.evaluate(() => document.documentElement.hasAttribute("data-auth-known")),
        false,
      );
      // The service answers again: the next try, 5 s later, boots the app.
      let asked = 0;
      await page.route("**/api/me", (route) => {
        asked += 1;
        return json(route, 200, {
          user: { id: "u1", name: "Back Again", initials: "BA", grad: ["#123456", "red;x"] },
          orgs: [],
          active_org: "",
        });
      });
      await page.route("**/api/tree**", (route) => json(route, 200, { children: [] }));
      await page.clock.runFor(5000);
      await page.locator("#app").waitFor({ state: "visible" });
      assert.equal(asked, 1);
      assert.equal(await page.locator("#tasks .task", { hasText: "Can't reach" }).count(), 0);
      // Only a hex colour reaches the style.
      assert.deepEqual(
        await page.evaluate(() => [
          $("me-av").style.getPropertyValue("--av-a"),
          $("me-av").style.getPropertyValue("--av-b"),
        ]),
        ["#123456", ""],
      );
    },
    { clock: true },
  ));

test("a 401 or 403 from /api/me shows the sign-in screen", async () => {
  for (const status of [401, 403]) {
    await withoutService(async (page, host) => {
      await page.route("**/api/me", (route) => json(route, status, { error: "no" }));
      await page.goto(host.url("/"));
      await page.locator("#login-form").waitFor({ state: "visible" });
      assert.equal(
        await page.evaluate(() => document.documentElement.getAttribute("data-auth-known")),
        "1",
      );
    });
  }
});

// ---- deep links

const DEEP_LINKS = [
  { query: "open=abc_DEF-123", open: "abc_DEF-123", next: null },
  { query: `open=${"a".repeat(64)}`, open: "a".repeat(64), next: null },
  { query: `open=${"a".repeat(65)}`, open: null, next: null },
  { query: "open=a.b", open: null, next: null },
  { query: "open=a%20b", open: null, next: null },
  { query: "open=", open: null, next: null },
  { query: "next=%2Fmarketplace%2Faccept%3Ft%3D1", open: null, next: "/marketplace/accept?t=1" },
  { query: "next=%2Forg-invite%2Faccept", open: null, next: "/org-invite/accept" },
  { query: "next=%2Fsecurity", open: null, next: null },
  { query: "next=https%3A%2F%2Fevil.test%2Fmarketplace%2Faccept", open: null, next: null },
  { query: "next=%2F%2Fevil.test%2Forg-invite%2Faccept", open: null, next: null },
  { query: "next=javascript%3Aalert(1)", open: null, next: null },
];

test("deep links: only valid open ids and same-origin accept pages are kept", () =>
  withoutService(async (page, host) => {
    await page.route("**/api/me", (route) => json(route, 401, {}));
    for (const c of DEEP_LINKS) {
      await page.goto(host.url("/?" + c.query));
      await page.locator("#login-form").waitFor({ state: "visible" });
      const kept = await page.evaluate(() => {
        const out = {
          open: sessionStorage.getItem("orv-open"),
          next: sessionStorage.getItem("orv-next"),
        };
        sessionStorage.clear();
        return out;
      });
      assert.deepEqual(kept, { open: c.open, next: c.next }, c.query);
    }
  }));

test("a stored next page is where boot goes after sign-in", () =>
  withService(async (page, host) => {
    const user = await person();
    await page.goto(host.url("/?next=%2Forg-invite%2Faccept%3Fk%3D7"));
    await signIn(page, user);
    await page.waitForURL((url) => url.pathname + url.search === "/org-invite/accept?k=7");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("orv-next")), null);
  }));

// ---- invitations

const INVITES = [
  {
    reason: "already_joined",
    campaign: "holiday-2026",
    text: "You've already set up your account. Sign in to open your gift.",
  },
  {
    reason: "already_joined",
    campaign: "",
    text: "You already have a Orvanta account. Sign in to see what's been shared with you.",
  },
  {
    reason: "no_live_invite",
    campaign: "holiday-2026",
    text: "That invitation is no longer active — ask whoever shared with you to send it again.",
  },
  {
    reason: "no_live_invite",
    campaign: "",
    text: "That invitation is no longer active — ask whoever shared with you to send it again.",
  },
  {
    reason: "expired",
    campaign: "",
    text: "That invitation link has expired. Ask whoever shared with you to send a new one.",
  },
  {
    reason: "expired",
    campaign: "holiday-2026",
    text: "That invitation link has expired. Ask whoever shared with you to send a new one.",
  },
];

test("invitation previews that are not valid: reason × campaign → text", () =>
  withService(async (page, host) => {
    let n = 0;
    for (const c of INVITES) {
      n += 1;
      const token = `bad${n}`;
      await fake.control("POST", "/invites", {
        token,
        email: `joined${n}@orvanta.test`,
        campaign: c.campaign,
        reason: c.reason,
      });
      await page.goto(host.url(`/?invite=${token}`));
      await page.locator("#login-form").waitFor({ state: "visible" });
      assert.equal(await page.locator("#login-err").textContent(), c.text, JSON.stringify(c));
      assert.equal(await visible(page, "#signup-form"), false);
      if (c.reason === "already_joined")
        assert.equal(await page.inputValue("#u"), `joined${n}@orvanta.test`);
    }
  }));

test("a gift invitation signs up, signs in and lands a guest on Shared with me", () =>
  withService(async (page, host) => {
    await fake.control("POST", "/invites", {
      token: "gift1",
      email: "gus@orvanta.test",
      name: "Gus Guest",
      first_name: "Gus",
      campaign: "holiday-2026",
    });
    await page.route("**/api/shared", (route) => json(route, 200, { children: [] }));
    await page.goto(host.url("/?invite=gift1"));
    await page.locator("#signup-form").waitFor({ state: "visible" });
    assert.equal(await page.inputValue("#s-email"), "gus@orvanta.test");
    assert.equal(await page.inputValue("#s-name"), "Gus Guest");
    assert.equal(
      await page.locator("#s-intro").textContent(),
      "Hi Gus. Choose a password to open it. This sets up your own free Orvanta account, where your gift is waiting.",
    );
    assert.equal(await page.locator("#s-submit").textContent(), "Open my gift");
    await page.fill("#s-pass", "short");
    await page.click("#s-submit");
    await page.locator("#login-err", { hasText: "at least 12" }).waitFor();
    assert.equal(await page.locator("#s-submit").textContent(), "Open my gift");
    await page.fill("#s-pass", "Gift-password-2026!");
    await page.click("#s-submit");
    await page.locator("#app").waitFor({ state: "visible" });
    assert.equal(new URL(page.url()).searchParams.get("invite"), null);
    assert.ok(await page.locator("#nav-shared.on").isVisible());
    assert.equal(await visible(page, "#tools"), false);
    // The address is bound into the token and never sent.
    const [signup] = await fake.requests("/api/signup").then((all) => all.slice(-1));
    assert.deepEqual([...new URLSearchParams(signup.body).keys()].sort(), [
      "invite",
      "name",
      "password",
    ]);
  }));

test("a sign-up that does not sign in shows the sign-in form with the address filled in", () =>
  withService(async (page, host) => {
    await fake.control("POST", "/invites", {
      token: "plain1",
      email: "ivy@orvanta.test",
      name: "Ivy",
      sign_in: false,
    });
    await page.goto(host.url("/?invite=plain1"));
    await page.locator("#signup-form").waitFor({ state: "visible" });
    await page.fill("#s-pass", "Another-password-1!");
    await page.click("#s-submit");
    await page
      .locator("#login-err.ok", {
        hasText: "Account created — sign in to see what's been shared with you.",
      })
      .waitFor();
    assert.equal(await page.inputValue("#u"), "ivy@orvanta.test");
    assert.ok(await visible(page, "#login-form"));
  }));

// ---- the account

test("boot draws the account, the welcome banner and the organisation switch", () =>
  withService(async (page, host) => {
    const user = await person({
      admin: true,
      org_admin_orgs: ["o2"],
      welcome: { first_name: "Pat" },
      orgs: [
        { id: "o1", name: "First Org" },
        { id: "o2", name: "Second <b>Org</b>" },
      ],
      active_org: "o1",
    });
    await page.goto(host.url("/"));
    await signIn(page, user);
    await page.locator("#app").waitFor({ state: "visible" });
    assert.equal(await page.locator("#me-org").textContent(), "First Org");
    assert.equal(await page.locator("#welcome-title").textContent(), "Welcome to Orvanta, Pat.");
    // In the desktop app the admin consoles never show.
    assert.equal(await page.locator("#admin-link").isHidden(), true);
    assert.equal(await page.locator("#org-admin-link").isHidden(), true);
    await page.click("#user-btn");
    await page.locator("#menu-orgs button", { hasText: "Second <b>Org</b>" }).click();
    await page
      .locator("#tasks .task", {
        hasText: "New files at the top of My Files now go to Second <b>Org</b>.",
      })
      .waitFor();
    assert.equal(await page.locator("#me-org").textContent(), "Second <b>Org</b>");
    assert.equal(await page.locator("#user-menu").isHidden(), true);
    await page.click("#welcome-close");
    assert.equal(await page.locator("#welcome-banner").isHidden(), true);
  }));

// ---- sign-out

test("sign-out with a failing check-in asks once, naming the file; declining keeps the session", () =>
  withService(async (page, host) => {
    const user = await person();
    await page.route("**/__open", (route) =>
      json(route, 200, { device: "Test Mac", files: [{ id: "c1", name: "Report.docx" }] }),
    );
    await page.route("**/__open/c1/checkin", (route) => json(route, 500, { error: "save failed" }));
    await page.goto(host.url("/"));
    await signIn(page, user);
    await page.locator("#app").waitFor({ state: "visible" });
    await page.click("#user-btn");
    await page.click("#logout");
    const box = page.locator("[role=alertdialog]");
    await box.waitFor();
    assert.equal(
      await box.locator("div").first().textContent(),
      "“Report.docx” has changes that couldn't be saved to Orvanta. Signing out deletes it from this computer, changes included.\n\nTo keep them, use Save As in the other app first.",
    );
    assert.ok(await box.locator("button", { hasText: "Sign out anyway" }).isVisible());
    await page
      .locator("#tasks .task.error", { hasText: "✗ 1 couldn't be saved" })
      .or(page.locator("#xfer .task.error", { hasText: "✗ 1 couldn't be saved" }))
      .waitFor();
    await box.locator("button", { hasText: "Cancel" }).click();
    await box.waitFor({ state: "detached" });
    assert.equal(
      (await fake.requests("/api/logout")).filter((r) =>
        r.headers.some(([, v]) => v.includes("orv_session")),
      ).length,
      0,
    );
    assert.ok(await visible(page, "#app"));
    assert.equal(await page.evaluate(async () => (await fetch("/api/me")).status), 200);
  }));

test("sign-out without open files logs out and reloads to the sign-in screen", () =>
  withService(async (page, host) => {
    const user = await person();
    await page.goto(host.url("/"));
    await signIn(page, user);
    await page.locator("#app").waitFor({ state: "visible" });
    await page.click("#user-btn");
    const reloaded = page.waitForEvent("load");
    await page.click("#logout");
    await reloaded;
    await page.locator("#login-form").waitFor({ state: "visible" });
    assert.equal(await page.evaluate(async () => (await fetch("/api/me")).status), 401);
  }));

// ---- task lines and notices

const TASK_MESSAGES = [
  ["✓ Erased", {}, false],
  ["Erased", {}, false],
  ["Upload failed", {}, true],
  ["✗ Couldn't move “Plans”", {}, true],
  ["✓ “Draft.txt” saved to Orvanta", {}, false],
  ["Access denied", {}, true],
  ["Invalid name", {}, true],
  ["Transfer not completed", {}, true],
  ["An ERROR happened", {}, true],
  ["Failures.txt uploaded", {}, false],
  ["“Error log.txt” checked in", {}, false],
  ['"Failed builds" moved to Trash', {}, false],
  ["Error log.txt checked in", { values: ["Error log.txt"] }, false],
  ["Error log.txt checked in", {}, true],
  ["Upload failed", { error: false }, false],
  ["All done", { error: true }, true],
];

test("task messages: error or not, names with keywords included", () =>
  signedOut(async (page, host) => {
    await page.goto(host.url("/"));
    const got = await page.evaluate(
      (cases) =>
        cases.map(([message, opts]) => {
          const line = newTask("t").done(message, opts).line;
          return [line.classList.contains("error"), line.querySelector(".mark").textContent];
        }),
      TASK_MESSAGES,
    );
    assert.deepEqual(
      got,
      // One tick or cross on a line: none beside a message that opens with its own.
      TASK_MESSAGES.map(([message, , error]) => {
        const glyph = error ? "✗" : "✓";
        return [error, message.startsWith(glyph) ? "" : glyph];
      }),
    );
  }));

test("lifetimes: a failed panel line stays until dismissed, a finished one goes after 10 s, a notice after 3.2 s", () =>
  signedOut(
    async (page, host) => {
      await page.goto(host.url("/"));
      await page.evaluate(() => {
        window.__ok = newTask("a.bin").set("Uploading", { pct: 10 });
        window.__bad = newTask("b.bin").set("Uploading", { pct: 10 });
        window.__ok.done("Uploaded");
        window.__bad.done("Upload failed");
        window.__note = toast("Moved");
      });
      const count = () =>
        page.evaluate(() => [$("xfer-body").children.length, $("tasks").children.length]);
      assert.deepEqual(await count(), [2, 1]);
      await page.clock.runFor(3300);
      assert.deepEqual(await count(), [2, 0]);
      await page.clock.runFor(7000);
      assert.deepEqual(await count(), [1, 0]);
      await page.clock.runFor(60000);
      assert.deepEqual(await count(), [1, 0]);
      await page.click("#xfer-body button[title=Dismiss]");
      assert.deepEqual(await count(), [0, 0]);
      assert.equal(await page.locator("#xfer").isHidden(), true);
    },
    { clock: true },
  ));

test("an undo that outlasts the notice's 7 s still shows its outcome", () =>
  signedOut(
    async (page, host) => {
      await page.goto(host.url("/"));
      await page.evaluate(() => {
        window.__undo = {};
        undoToast(
          "Moved 2 items",
          () =>
            new Promise((resolve, reject) => {
              window.__undo = { resolve, reject };
            }),
        );
        undoToast("Moved 1 item", () => Promise.reject(new Error("no")));
      });
      const lines = page.locator("#tasks .task");
      await lines.nth(0).locator("button", { hasText: "Undo" }).click();
      assert.equal(await lines.nth(0).locator(".msg").textContent(), "Undoing…");
      await page.clock.runFor(8000);
      assert.equal(await lines.count(), 1, "the line being undone stays; the other one expired");
      await page.evaluate(() => window.__undo.resolve());
      await page.locator("#tasks .task", { hasText: "✓ Undone" }).waitFor();
      await page.evaluate(() => undoToast("Moved 3 items", () => Promise.reject(new Error("no"))));
      await page.locator("#tasks .task", { hasText: "Moved 3 items" }).locator("button").click();
      await page.locator("#tasks .task.error", { hasText: "✗ Undo failed" }).waitFor();
    },
    { clock: true },
  ));

test("the Transfers panel: title, summary, Dock value, placement and collapse", () =>
  signedOut(
    async (page, host) => {
      const sent = [];
      await page.route("**/__progress", async (route) => {
        sent.push(JSON.parse(route.request().postData()));
        await route.fulfill({ status: 204 });
      });
      await page.setViewportSize({ width: 1200, height: 800 });
      await page.addInitScript(() => localStorage.setItem("orv-transfers", "5000_5000_0"));
      await page.goto(host.url("/"));
      await page.evaluate(() => {
        window.__a = newTask("a.bin").set("Uploading", { pct: 20 });
        window.__b = newTask("b.bin").set("Uploading", { pct: 60 });
        window.__c = newTask("Trash", { kind: "erase" }).set("Erasing", { indet: true });
      });
      assert.equal(await page.locator("#xfer-title").textContent(), "Activity");
      assert.equal(await page.locator("#xfer-sum").textContent(), "3 running · a.bin: Uploading");
      // A stored position from a larger window is pulled back on screen, 8 px inside.
      const box = await page.locator("#xfer").boundingBox();
      assert.equal(Math.round(box.x), 8);
      assert.equal(Math.round(box.y), 8);
      await page.clock.runFor(800);
      await page.evaluate(() => window.__a.set("Uploading", { pct: 20.4 })); // moves the average by < 1
      await page.evaluate(() => {
        window.__a.done("Uploaded");
        window.__b.done("Uploaded");
      });
      await page.clock.runFor(800);
      await page.evaluate(() => window.__c.done("Erased"));
      assert.equal(await page.locator("#xfer-title").textContent(), "Activity");
      await page.waitForFunction(() => true);
      const values = sent.map((b) => b.pct);
      assert.equal(values[0], 20); // the first line alone
      assert.ok(values.includes(40), JSON.stringify(values)); // 20 and 60, the indeterminate one aside
      assert.equal(values.at(-1), null, "the Dock bar clears once the last line finishes");
      // Collapse keeps the top edge in the top half; the state is saved.
      await page.click("#xfer-min");
      assert.equal(await page.locator("#xfer-min").getAttribute("title"), "Expand");
      assert.match(await page.evaluate(() => localStorage.getItem("orv-transfers")), /^\d+_\d+_1$/);
    },
    { clock: true },
  ));

// ---- the view cache and history

async function signedIn(page, host, fields) {
  const user = await person(fields);
  await page.goto(host.url("/"));
  await signIn(page, user);
  await page.locator("#app").waitFor({ state: "visible" });
  return user;
}

async function seedTree(user, nodes) {
  const { ids } = await fake.control("POST", "/nodes", {
    nodes: nodes.map((n) => ({ owner: user.id, ...n })),
  });
  return ids;
}

const rowNames = (page) => page.locator("#grid .row .name").allTextContents();

test("the view cache: a late reply for folder A never draws over folder B", () =>
  withService(
    async (page, host) => {
      const user = await signedIn(page, host);
      const [a, b] = await seedTree(user, [
        { type: "folder", name: "A" },
        { type: "folder", name: "B" },
        { name: "in-a.txt", parent_index: 0 },
        { name: "in-b.txt", parent_index: 1 },
      ]);
      const slow = await hold(page, treeOf(a));
      await page.evaluate((id) => {
        HOOKS.openFolder(id);
      }, a);
      await slow.arrived;
      await page.evaluate((id) => HOOKS.openFolder(id), b);
      await page.locator("#grid .row", { hasText: "in-b.txt" }).waitFor();
      slow.release();
      await page.waitForFunction((id) => VCACHE.has("/api/tree?folder=" + id), a);
      assert.deepEqual(await rowNames(page), ["in-b.txt"]);
      assert.equal(await page.evaluate(() => CUR_LOC.id), b);
    },
    { clock: true },
  ));

test("the first paint from the host's copy comes before a delayed listing", () =>
  withService(async (page, host) => {
    const user = await signedIn(page, host);
    await seedTree(user, [{ name: "fresh.txt" }]);
    const asked = [];
    await page.route("**/__cache?**", (route) => {
      asked.push(new URL(route.request().url()).searchParams.get("u"));
      return json(route, 200, { children: [{ id: "x", type: "file", name: "from-disk.txt" }] });
    });
    const slow = await hold(page, treeOf(""));
    await page.reload(); // a new page life: no change made yet, so the host's copy may be asked
    await page.locator("#grid .row", { hasText: "from-disk.txt" }).waitFor();
    assert.equal(await page.evaluate(() => VC_EPOCH), 0);
    slow.release();
    await page.locator("#grid .row", { hasText: "fresh.txt" }).waitFor();
    assert.deepEqual(asked, ["/api/tree?folder="]);
    // After a change, no copy from the host is asked for again.
    await page.evaluate(() => api("/api/nothing", { method: "POST" }).catch(() => {}));
    await page.evaluate(() => bumpEpoch());
    await page.evaluate(() => HOOKS.openFolder(""));
    await page.locator("#grid .row", { hasText: "fresh.txt" }).waitFor();
    assert.equal(asked.length, 1);
  }));

test("the cache compares against the text it stored, whatever a renderer did to the object", () =>
  withService(async (page, host) => {
    const user = await signedIn(page, host);
    // Boot's own listing is stored before the seeding, so the first load below has a copy.
    await page.waitForFunction(() => VCACHE.has("/api/tree?folder="));
    await seedTree(user, [{ name: "b.txt" }, { name: "a.txt" }]);
    const draws = await page.evaluate(async () => {
      const seen = [];
      const render = (data, fromCache) => {
        seen.push(fromCache);
        data.children.reverse(); // an in-place sort
        data.children.push({ id: "new", type: "folder", name: "New folder" });
      };
      await loadCached("/api/tree?folder=", render);
      await loadCached("/api/tree?folder=", render);
      return seen;
    });
    // The first load draws the copy from boot, then the seeded answer; the second draws its copy
    // and then nothing, since the answer equals the text stored, not the object as changed.
    assert.deepEqual(draws, [true, false, true]);
  }));

test("the epoch rises after non-GET changes that succeeded, threw or got 5xx, not after 4xx", () =>
  withoutService(async (page, host) => {
    await page.route("**/api/x-ok", (route) => json(route, 200, {}));
    await page.route("**/api/x-bad", (route) => json(route, 400, {}));
    await page.route("**/api/x-down", (route) => json(route, 503, {}));
    await page.route("**/api/x-gone", (route) => route.abort());
    await page.goto(host.url("/"));
    const epochs = await page.evaluate(async () => {
      const out = [];
      for (const [path, method] of [
        ["/api/x-ok", "POST"],
        ["/api/x-bad", "POST"],
        ["/api/x-down", "PUT"],
        ["/api/x-gone", "DELETE"],
        ["/api/x-ok", "GET"],
      ]) {
        const before = VC_EPOCH;
        await api(path, { method }).catch(() => {});
        out.push(VC_EPOCH - before);
      }
      return out;
    });
    assert.deepEqual(epochs, [1, 0, 1, 1, 0]);
  }));

test("the listing shows the offline text, retries every 5 s and says so at most every 30 s", () =>
  withService(
    async (page, host) => {
      const user = await signedIn(page, host);
      await seedTree(user, [{ name: "kept.txt" }]);
      await page.evaluate(() => HOOKS.openFolder(""));
      await page.locator("#grid .row", { hasText: "kept.txt" }).waitFor();
      let tries = 0;
      await page.route(
        (url) => url.pathname === "/api/tree",
        (route) => {
          tries += 1;
          return json(route, 502, { error: "down" });
        },
      );
      // Counts the notices as they are added: each one goes away after 3.2 s. Notes the page's
      // time at each listing request and how many are unanswered: the clock is moved on only
      // while none is, so a slow answer on a loaded machine costs the page no time.
      await page.evaluate(() => {
        window.__tree = { at: [], open: 0 };
        const send = window.fetch.bind(window);
        window.fetch = (input, init) => {
          if (!String(input instanceof Request ? input.url : input).startsWith("/api/tree"))
            return send(input, init);
          window.__tree.at.push(Date.now());
          window.__tree.open += 1;
          return send(input, init).finally(() => {
            window.__tree.open -= 1;
          });
        };
        window.__notices = 0;
        new MutationObserver((changes) => {
          for (const c of changes) {
            for (const n of c.addedNodes)
              if (n.textContent.includes("showing the last copy, trying again…"))
                window.__notices += 1;
          }
        }).observe($("tasks"), { childList: true });
      });
      await pauseClock(page);
      await page.evaluate(() => HOOKS.openFolder(""));
      await page
        .locator("#tasks .task", {
          hasText: "Can't reach Orvanta right now — showing the last copy, trying again…",
        })
        .waitFor();
      assert.deepEqual(await rowNames(page), ["kept.txt"]);
      // A try every 5 s (the clock moves in 250 ms steps until the next one); one notice in the
      // first 30 s, the next one after them.
      const stamps = () => page.evaluate(() => window.__tree.at);
      const untilTries = async (n) => {
        for (let step = 0; step < 100; step++) {
          await waitFor("the listing's last try answered", () =>
            page.evaluate(() => window.__tree.open === 0),
          );
          if ((await stamps()).length >= n) break;
          await page.clock.runFor(250);
        }
        const at = await stamps();
        assert.equal(at.length, n);
        await waitFor(`try ${n} reaching the network`, () => tries >= n);
        return at[n - 1] - at[0];
      };
      for (let n = 2; n <= 6; n++) {
        const at = await untilTries(n);
        assert.ok(at >= (n - 1) * 5000 && at < (n - 1) * 5000 + 5000, `try ${n} at ${at} ms`);
      }
      assert.equal(await page.evaluate(() => window.__notices), 1);
      await untilTries(7);
      await page.waitForFunction(() => window.__notices === 2);
      assert.deepEqual(await rowNames(page), ["kept.txt"]);
      // A 403 replaces the cached listing with the service's message.
      await page.unrouteAll();
      await page.route(
        (url) => url.pathname === "/api/tree",
        (route) => json(route, 403, { error: "You no longer have access." }),
      );
      await page.evaluate(() => HOOKS.openFolder(""));
      await page.locator("#grid .problem", { hasText: "You no longer have access." }).waitFor();
    },
    { clock: true },
  ));

test("history: Back replays without pushing, hides the tools where they don't belong, and keeps 100", () =>
  withService(async (page, host) => {
    const user = await signedIn(page, host);
    const [folder] = await seedTree(user, [{ type: "folder", name: "Plans" }]);
    for (const path of ["/api/recent", "/api/trash", "/api/shared", "/api/shared-by-me"]) {
      await page.route(`**${path}`, (route) => json(route, 200, { children: [] }));
    }
    assert.equal(await page.locator("#navback").isHidden(), true);
    await page.evaluate((id) => HOOKS.openFolder(id), folder);
    await page.click("#nav-trash");
    assert.equal(await page.locator("#tools").isHidden(), true);
    await page.click("#navback");
    assert.equal(
      await page.evaluate(() => JSON.stringify(CUR_LOC)),
      JSON.stringify({ type: "folder", id: folder }),
    );
    assert.equal(
      await page.locator("#tools").isVisible(),
      true,
      "Back to a folder shows the upload buttons",
    );
    await page.click("#nav-recent");
    await page.evaluate((id) => HOOKS.openFolder(id), folder);
    await page.click("#navback");
    assert.equal(await page.locator("#tools").isHidden(), true, "Back to Recent hides them");
    assert.ok(await page.locator("#nav-recent.on").isVisible());
    const depth = await page.evaluate(() => {
      for (let i = 0; i < 150; i++) setLoc({ type: "search", term: "t" + i });
      return HIST.length;
    });
    assert.equal(depth, 100);
  }));

test("no automatic refresh while the person is busy", () =>
  withService(
    async (page, host) => {
      await signedIn(page, host);
      await page.evaluate(() => HOOKS.openFolder(""));
      let lists = 0;
      page.on("request", (r) => {
        if (treeOf("")(new URL(r.url()))) lists += 1;
      });
      await pauseClock(page);
      await page.evaluate(() => {
        window.__busy = true;
        BUSY.push(() => window.__busy);
      });
      await page.clock.runFor(61000);
      await page.evaluate(() => {
        window.__busy = false;
      });
      const refreshed = page.waitForRequest((r) => treeOf("")(new URL(r.url())));
      await page.clock.runFor(60000);
      await refreshed;
      assert.equal(lists, 1, "the refresh skipped while busy sent nothing");
    },
    { clock: true },
  ));

test("vcSearch finds cached names below a folder, each once, own ones flagged", () =>
  withService(async (page, host) => {
    const user = await signedIn(page, host);
    const [top, sub] = await seedTree(user, [
      { type: "folder", name: "Top" },
      { type: "folder", name: "Sub", parent_index: 0 },
      { name: "report-1.txt", parent_index: 1 },
      { name: "Report-2.txt" },
      { name: "other.txt", parent_index: 0 },
    ]);
    const found = await page.evaluate(
      async ([t, s]) => {
        for (const id of ["", t, s, ""]) await loadCached("/api/tree?folder=" + id, () => {});
        const names = (list) => list.map((n) => n.name + (n.own ? "*" : "")).sort();
        return {
          all: names(vcSearch("REPORT")),
          below: names(vcSearch("report", 60, t)),
          one: vcSearch("report", 1).length,
        };
      },
      [top, sub],
    );
    assert.deepEqual(found, {
      all: ["Report-2.txt*", "report-1.txt*"],
      below: ["report-1.txt*"],
      one: 1,
    });
  }));

// ---- the browser branch

test("without the bridge the same page signs in and boots, and shows the admin links", () =>
  withService(
    async (page, host) => {
      const user = await person({ admin: true, org_admin_orgs: ["o1"] });
      await page.goto(host.url("/"));
      assert.equal(await page.evaluate(() => typeof window.__ORVANTA_DESKTOP__), "undefined");
      await signIn(page, user);
      await page.locator("#app").waitFor({ state: "visible" });
      assert.ok(await page.locator("#admin-link").count());
      await page.click("#user-btn");
      assert.ok(await visible(page, "#admin-link"));
      assert.ok(await visible(page, "#org-admin-link"));
    },
    { prepare: (page, host) => stripBridge(page.context(), host) },
  ));

// ---- theme, sidebar, first view, share links, long jobs

test("the theme toggle stores a choice only while it differs from the computer's", () =>
  signedOut(async (page, host) => {
    await page.emulateMedia({ colorScheme: "dark" });
    await page.goto(host.url("/"));
    const state = () =>
      page.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        stored: localStorage.getItem("orv-theme"),
        text: document.querySelector("[data-theme-toggle]").textContent,
        title: document.querySelector("[data-theme-toggle]").title,
      }));
    assert.deepEqual(await state(), {
      theme: "dark",
      stored: null,
      text: "\u2600\uFE0E",
      title: "Switch to light mode (now following your computer's setting)",
    });
    await page.locator("#login [data-theme-toggle]").click();
    assert.deepEqual(await state(), {
      theme: "light",
      stored: "light",
      text: "\u263E\uFE0E",
      title: "Switch to dark mode",
    });
    await page.locator("#login [data-theme-toggle]").click();
    assert.equal((await state()).stored, null);
    // While no choice is stored, the computer's change is followed at once.
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    assert.equal((await state()).stored, null);
  }));

test("the sidebar: narrow windows collapse it, the toggle stores the choice only when wide", () =>
  signedOut(
    async (page, host) => {
      await page.setViewportSize({ width: 1300, height: 800 });
      await page.goto(host.url("/"));
      const side = () =>
        page.evaluate(() => ({
          min: $("side").classList.contains("min"),
          stored: localStorage.getItem("orv-side"),
          title: $("side-toggle").title,
        }));
      assert.deepEqual(await side(), { min: false, stored: null, title: "Collapse sidebar" });
      await page.evaluate(() => $("side-toggle").click());
      assert.deepEqual(await side(), { min: true, stored: "min", title: "Expand sidebar" });
      await page.evaluate(() => {
        $("side-toggle").click();
        window.__resized = 0;
        window.addEventListener("resize", () => {
          window.__resized += 1;
        });
      });
      await page.setViewportSize({ width: 1000, height: 800 });
      await page.waitForFunction(() => window.__resized > 0);
      await page.clock.runFor(200);
      assert.deepEqual(await side(), { min: true, stored: "full", title: "Expand sidebar" });
      await page.evaluate(() => $("side-toggle").click());
      assert.deepEqual(await side(), { min: false, stored: "full", title: "Collapse sidebar" });
    },
    { clock: true },
  ));

test("?view=trash opens Trash for anyone, and hides the tools", () =>
  withService(async (page, host) => {
    const user = await person();
    await page.route(
      (url) => url.pathname === "/api/trash",
      (route) => json(route, 200, { children: [] }),
    );
    await page.goto(host.url("/?view=trash"));
    await signIn(page, user);
    await page.locator("#nav-trash.on").waitFor();
    assert.equal(await page.locator("#tools").isHidden(), true);
  }));

test("a share link opens its file in the viewer, or says it couldn't after three tries", () =>
  withService(
    async (page, host) => {
      const user = await person();
      let shared = 0;
      await page.route(
        (url) => url.pathname === "/api/shared",
        (route) => {
          shared += 1;
          return json(route, 200, {
            children: shared >= 2 ? [{ id: "fil_1", type: "file", name: "Deck.pdf" }] : [],
          });
        },
      );
      // The viewer's openings, by the name in its bar.
      await page.addInitScript(() => {
        window.__opened = [];
        new MutationObserver((changes) => {
          for (const change of changes) {
            for (const added of change.addedNodes) {
              const viewer = added.id === "viewer" ? added : added.querySelector?.("#viewer");
              if (viewer) window.__opened.push(viewer.querySelector(".vw-name")?.textContent);
            }
          }
        }).observe(document, { childList: true, subtree: true });
      });
      await page.goto(host.url("/?open=fil_1"));
      await signIn(page, user);
      await page.locator("#app").waitFor({ state: "visible" });
      await page.clock.runFor(1600);
      await page.waitForFunction(() => window.__opened.length === 1);
      assert.deepEqual(await page.evaluate(() => window.__opened), ["Deck.pdf"]);
      assert.equal(new URL(page.url()).searchParams.get("open"), null);
      assert.equal(await page.evaluate(() => sessionStorage.getItem("orv-open")), null);

      shared = -10; // never found again
      await page.route(
        (url) => url.pathname === "/api/tree",
        (route) => json(route, 404, { error: "gone" }),
      );
      await page.evaluate(() => {
        sessionStorage.setItem("orv-open", "fld_9");
        boot();
      });
      for (let i = 0; i < 3; i++) await page.clock.runFor(1600);
      await page
        .locator("#tasks .task", { hasText: "We couldn't open the item from your link." })
        .waitFor();
    },
    { clock: true },
  ));

test("notifyDone tells the host only about jobs longer than a minute", () =>
  signedOut(async (page, host) => {
    const sent = [];
    await page.route("**/__progress", async (route) => {
      sent.push(JSON.parse(route.request().postData()));
      await route.fulfill({ status: 204 });
    });
    await page.goto(host.url("/"));
    await page.evaluate(() => {
      Transfers.notifyDone(Date.now() - 59000, "Upload", "short");
      Transfers.notifyDone(Date.now() - 61000, "Upload complete", "3 files uploaded");
    });
    await page.waitForFunction(() => true);
    await page.evaluate(() => fetch("/__log", { method: "POST", body: "{}" })); // a later request: the posts above have gone
    assert.deepEqual(sent, [{ pct: null, title: "Upload complete", body: "3 files uploaded" }]);
  }));
