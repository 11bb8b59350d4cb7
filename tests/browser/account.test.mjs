// The account pages in Chromium, served by the test host against orvanta-fake-service: the
// two-factor page, the recovery page and the settings page, their modes, tables and flows.
// TOTP codes are computed here from the key the fake hands out; the fake checks them.
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { test } from "node:test";

import { pauseClock, startHost, suite } from "./rig.mjs";

const { browser, fake, withPage, withService, person } = suite({
  account: (n) => ({ email: `acct${n}@orvanta.test`, name: `Sam Account${n}` }),
});
const json = (route, status, body) =>
  route.fulfill({
    status,
    contentType: "application/json",
    body: JSON.stringify(body),
  });

// RFC 6238 with SHA-1 and 30 s steps; `ahead` picks a later step, since the fake takes each
// step only once.
function totp(secret, ahead = 0) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const c of secret.replace(/[\s=]/g, "").toUpperCase())
    bits += alphabet.indexOf(c).toString(2).padStart(5, "0");
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 30000) + ahead));
  const mac = createHmac("sha1", key).update(counter).digest();
  const at = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(at) & 0x7fffffff) % 1000000).padStart(6, "0");
}
const SECRET = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

async function signIn(page, host, user) {
  await page.goto(host.url("/"));
  await page.locator("#login-form").waitFor({ state: "visible" });
  await page.fill("#u", user.email);
  await page.fill("#p", user.password);
  await page.click("#login-form button[type=submit]");
}

// Signs in and opens the settings page (`query` included), once its state is drawn.
async function settings(page, host, user, query = "") {
  await signIn(page, host, user);
  // The main page boots, or sends the person here by itself first.
  const quiet = (p) =>
    p.then(
      () => true,
      () => false,
    );
  await Promise.race([
    quiet(page.locator("#app").waitFor({ state: "visible" })),
    quiet(page.waitForURL((u) => u.pathname === "/security")),
  ]);
  await page.waitForLoadState();
  await page.goto(host.url(`/security${query}`));
  // The status and the device list are in and drawn.
  await page.waitForLoadState("networkidle");
}

// Answers the bridge's in-page box: the button with this text. With `leaves`, the answer
// takes the page elsewhere, so there is no box to watch go.
async function answerBox(page, label, { leaves = false } = {}) {
  const box = page.locator("[role=alertdialog]");
  await box.waitFor();
  const handle = await box.elementHandle();
  const message = await box.locator("div").first().textContent();
  await box.getByRole("button", { name: label, exact: true }).click();
  if (!leaves) await page.waitForFunction((el) => !el.isConnected, handle); // the next box may open at once
  return message;
}

const text = (page, selector) => page.locator(selector).textContent();
const shown = (page, selector) => page.locator(selector).isVisible();

// ---- the two-factor page

test("password, then the code at /mfa, then the main page", () =>
  withService(async (page, host) => {
    const user = await person({ factors: [{ secret: SECRET }] });
    await signIn(page, host, user);
    await page.waitForURL((u) => u.pathname === "/mfa");
    await page.locator("#code").waitFor();
    assert.equal(await page.title(), "Two-factor verification · Orvanta");
    await page.fill("#code", "12345");
    await page.press("#code", "Enter");
    assert.equal(await text(page, "#err"), "Enter the 6-digit code.");
    // A wrong code: the service's words, the field emptied.
    await page.fill("#code", "abcdef");
    await page.locator("#err", { hasText: "Invalid or expired code." }).waitFor();
    assert.equal(await page.inputValue("#code"), "");
    const sent = (await fake.requests("/api/account/mfa/verify")).at(-1);
    assert.match(sent.body, /code=abcdef/);
    assert.match(sent.body, new RegExp(`factor_id=${user.factors[0].id}`));
    // The sixth digit typed submits on its own.
    await page.locator("#code").pressSequentially(totp(SECRET));
    await page.waitForURL((u) => u.pathname === "/");
    await page.locator("#app").waitFor({ state: "visible" });
    assert.equal(await page.evaluate(() => sessionStorage.getItem("orv-authed")), "1");
  }));

test("the settings page's second-factor step finishes a sign-in", () =>
  withService(async (page, host) => {
    const user = await person({ factors: [{ secret: SECRET }] });
    await signIn(page, host, user);
    await page.waitForURL((u) => u.pathname === "/mfa");
    await page.goto(host.url("/security?step=mfa"));
    await page.locator("#step-card").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), "step-code");
    await page.fill("#step-code", " 1234");
    await page.click("#step-verify");
    await page.locator("#step-err", { hasText: "Invalid or expired code." }).waitFor();
    assert.match((await fake.requests("/api/account/mfa/verify")).at(-1).body, /code=1234$/);
    await page.fill("#step-code", totp(SECRET));
    await page.click("#step-verify");
    await page.waitForURL((u) => u.pathname === "/");
    await page.locator("#app").waitFor({ state: "visible" });
    assert.equal(await page.evaluate(() => sessionStorage.getItem("orv-authed")), "1");
  }));

test("/mfa without a pending second factor, or signed out, goes to /", () =>
  withService(async (page, host) => {
    await page.goto(host.url("/mfa"));
    await page.waitForURL((u) => u.pathname === "/");
    const user = await person();
    await signIn(page, host, user);
    await page.locator("#app").waitFor({ state: "visible" });
    await page.goto(host.url("/mfa"));
    await page.waitForURL((u) => u.pathname === "/");
  }));

test("/mfa: one code in flight at a time, messages only from text, a missing factor id sent empty", () =>
  withService(async (page, host) => {
    await page.route("**/api/me", (r) => json(r, 200, { mfa_required: true }));
    const posts = [];
    let answer;
    await page.route("**/api/account/mfa/verify", (r) => {
      posts.push(r.request().postData());
      answer = r;
    });
    // Waited for from before the load: the page may ask for it before goto returns.
    const me = page.waitForResponse("**/api/me");
    await page.goto(host.url("/mfa"));
    await me;
    await page.fill("#code", "123456");
    await page.press("#code", "Enter");
    await page.press("#code", "Enter");
    await page.waitForFunction(() => document.getElementById("verify").disabled);
    assert.equal(await text(page, "#verify"), "Verifying…");
    assert.deepEqual(posts, ["factor_id=&code=123456"]);
    await json(answer, 400, { detail: [{ msg: "bad" }], error: "" });
    await page.locator("#err", { hasText: "Invalid or expired code — try again." }).waitFor();
    assert.equal(await text(page, "#verify"), "Verify & continue");
  }));

test("/mfa: sign out instead leaves even when the service never answers", () =>
  withService(
    async (page, host) => {
      await page.route("**/api/me", (r) =>
        json(r, 200, { mfa_required: true, mfa_factor_id: "f1" }),
      );
      await page.route("**/api/logout", () => {
        /* never answered */
      });
      const me = page.waitForResponse("**/api/me");
      await page.goto(host.url("/mfa"));
      await me;
      await page.click("#sign-out");
      await page.clock.runFor(5500);
      await page.waitForURL((u) => u.pathname === "/");
    },
    { clock: true },
  ));

// ---- the recovery page

test("recovery: the query fills the field; spaces, a refusal and an unreachable service", () =>
  withService(async (page, host) => {
    await page.goto(host.url("/recover?email=" + encodeURIComponent("<b>x</b>@orvanta.test")));
    assert.equal(await page.inputValue("#email"), "<b>x</b>@orvanta.test");
    await page.click("#send");
    await page.locator("#sent-stage").waitFor();
    assert.equal(await text(page, "#sent-to"), "<b>x</b>@orvanta.test");
    assert.equal(await page.locator("#sent-to b").count(), 0);
    await page.click("#again");
    assert.equal(await text(page, "#send"), "Email me a reset link");
    assert.equal(await page.inputValue("#email"), "<b>x</b>@orvanta.test");

    await page.fill("#email", "   ");
    await page.press("#email", "Enter");
    assert.equal(await text(page, "#msg"), "Enter your email address first.");

    await page.fill("#email", "nobody@orvanta.test");
    await page.route("**/api/account/request-reset", (r) => json(r, 500, { error: "boom" }), {
      times: 1,
    });
    await page.click("#send");
    await page.locator("#sent-stage").waitFor();
    await page.click("#again");

    await page.route("**/api/account/request-reset", (r) => r.abort("connectionrefused"), {
      times: 1,
    });
    await page.click("#send");
    await page.locator("#msg", { hasText: "Couldn't reach the service — try again." }).waitFor();
    assert.equal(await shown(page, "#form-stage"), true);
    assert.equal(await page.locator("#send").isEnabled(), true);
  }));

test("a reset by the mailed token: the token leaves the address bar and works once", () =>
  withService(
    async (page, host) => {
      const user = await person();
      await page.goto(host.url("/recover"));
      await page.fill("#email", user.email);
      await page.click("#send");
      await page.locator("#sent-stage").waitFor();
      const { tokens } = await fake.control("POST", "/mailbox", { email: user.email });
      assert.equal(tokens.length, 1);
      await fake.control("POST", "/requests/clear");

      await page.goto(host.url(`/security?step=pw#access_token=${tokens[0]}&type=recovery`));
      await page.locator("#rc-new").waitFor();
      assert.equal(await page.evaluate(() => location.href.includes("#")), false);
      for (const id of ["#password-card", "#receipts-card", "#mfa-card", "#devices-card"]) {
        assert.equal(await shown(page, id), false, id);
      }
      assert.equal(await shown(page, "#appearance-card"), true);
      await page.fill("#rc-new", "Brand-new-pass-1");
      await page.fill("#rc-confirm", "Brand-new-pass-2");
      await page.click("#rc-set");
      assert.equal(await text(page, "#rc-err"), "New passwords don't match.");
      await page.fill("#rc-confirm", "Brand-new-pass-1");
      // The page leaves on a timer once the password is set; its clock stands still until the
      // message has been read, then runs on.
      await pauseClock(page);
      await page.click("#rc-set");
      await page.locator("#rc-ok", { hasText: "Password set — taking you to sign in…" }).waitFor();
      assert.equal(await page.evaluate(() => RECOVERY_TOKEN), null);
      await page.clock.resume();
      await page.waitForURL((u) => u.pathname === "/");
      const paths = (await fake.requests()).map((r) => r.target.split("?")[0]);
      assert.equal(paths.includes("/api/account/security-status"), false);
      await signIn(page, host, { ...user, password: "Brand-new-pass-1" });
      await page.locator("#app").waitFor({ state: "visible" });
    },
    { clock: true },
  ));

test("reset link: a refusal and a 401 are shown on the page; an error fragment shows the invalid-link banner", () =>
  withService(async (page, host) => {
    await page.goto(host.url("/security#access_token=never-mailed&type=recovery"));
    await page.fill("#rc-new", "Brand-new-pass-1");
    await page.fill("#rc-confirm", "Brand-new-pass-1");
    await page.click("#rc-set");
    await page
      .locator("#rc-err", { hasText: "That reset link is invalid or has expired." })
      .waitFor();
    await page.route("**/api/account/reset-complete", (r) =>
      json(r, 401, { detail: "Link already used" }),
    );
    await page.click("#rc-set");
    await page.locator("#rc-err", { hasText: "Link already used" }).waitFor();
    assert.equal(new URL(page.url()).pathname, "/security");
    assert.equal(await page.locator("#rc-set").isEnabled(), true);

    await page.goto(
      host.url("/security?step=pw#error=access_denied&error_description=Link+expired"),
    );
    await page.locator("#link-banner").waitFor();
    assert.equal(
      await text(page, "#link-banner"),
      "That reset link is invalid or has expired. Request a new one.",
    );
    assert.equal(await page.locator("#link-banner a").getAttribute("href"), "/recover");
    assert.equal(await shown(page, "#mfa-card"), false);
  }));

// ---- the settings page: tables on the page itself

test("the password rule", () =>
  withService(async (page, host) => {
    await page.route("**/api/account/security-status", (r) => json(r, 200, {}));
    await page.route("**/api/devices", (r) => json(r, 404, {}));
    await page.goto(host.url("/security"));
    const cases = [
      ["Abcdefghijk1", "x", "Password needs: a symbol."],
      ["Abcdefghi1!", "x", "Password needs: 12+ characters."],
      ["abcdefghijkl", "x", "Password needs: an uppercase letter, a number, a symbol."],
      ["Abcdefghijk 1", "Abcdefghijk 1", null],
      ["Abcdéfghijk1", "Abcdéfghijk1", null],
      ["Abcdefghij😀1", "Abcdefghij😀1", null], // the emoji is two units and the symbol
      ["Abcdefgh😀1", "x", "Password needs: 12+ characters."],
      ["Abcdefghijk!1", "Abcdefghijk!2", "New passwords don't match."],
    ];
    for (const [password, confirmation, expected] of cases) {
      assert.equal(
        await page.evaluate(([p, c]) => passwordProblem(p, c), [password, confirmation]),
        expected,
        password,
      );
    }
    assert.equal(
      await page.evaluate(() => groupKey("ABCDEFGHIJKLMNOPQR")),
      "ABCD EFGH IJKL MNOP QR",
    );
    assert.equal(await page.evaluate(() => groupKey("ABCDEFGH")), "ABCD EFGH");
    // Failure messages: text values only, else the reason phrase, else the status.
    const messages = [
      [{ error: "E", detail: "D" }, "Bad Gateway", "E"],
      [{ error: "", detail: "D" }, "Bad Gateway", "D"],
      [{ detail: [{ msg: "x" }] }, "Bad Gateway", "Bad Gateway"],
      [{ error: { a: 1 } }, "", "Request failed (502)"],
    ];
    for (const [body, statusText, expected] of messages) {
      assert.equal(
        await page.evaluate(
          ([b, t]) => serviceText(b, { status: 502, statusText: t }),
          [body, statusText],
        ),
        expected,
      );
    }
  }));

test("the QR box draws SVG as an image, scaled, and refuses what isn't safe to show", () =>
  withService(async (page, host) => {
    await page.route("**/api/account/security-status", (r) => json(r, 200, {}));
    await page.route("**/api/devices", (r) => json(r, 404, {}));
    await page.goto(host.url("/security"));
    const raw =
      '<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50"><style>body{display:none}</style><a href="https://evil.test/"><rect width="10" height="10"/></a></svg>';
    const cases = [
      { name: "no viewBox", value: raw, drawn: true, viewBox: "0 0 100 50" },
      {
        name: "no width or height",
        value: '<svg xmlns="http://www.w3.org/2000/svg"><rect width="1" height="1"/></svg>',
        drawn: true,
        viewBox: "0 0 258 258",
      },
      {
        name: "its own viewBox",
        value:
          '<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 7 7" width="7"/>',
        drawn: true,
        viewBox: "0 0 7 7",
      },
      {
        name: "percent-encoded data URL",
        value: "data:image/svg+xml;charset=utf-8," + encodeURIComponent(raw),
        drawn: true,
        viewBox: "0 0 100 50",
      },
      {
        name: "Base64 data URL",
        value: "data:image/SVG+xml;base64," + Buffer.from(raw).toString("base64"),
        drawn: true,
        viewBox: "0 0 100 50",
      },
      {
        name: "PNG data URL",
        value: "data:image/png;base64,iVBORw0KGgo=",
        drawn: true,
        src: "data:image/png;base64,iVBORw0KGgo=",
      },
      { name: "same-origin URL", value: "/api/qr.png", drawn: true, src: host.url("/api/qr.png") },
      { name: "remote URL", value: "https://qr.example.test/k?secret=ABC", drawn: false },
      { name: "other data URL", value: "data:text/html,<b>x</b>", drawn: false },
      {
        name: "not SVG",
        value: '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"/>',
        drawn: false,
      },
      { name: "text", value: "otpauth://totp/x?secret=ABC", drawn: false },
    ];
    for (const c of cases) {
      const got = await page.evaluate(async (value) => {
        const drawn = drawQr(value);
        const img = document.querySelector("#qr img");
        const out = { drawn, images: document.querySelectorAll("#qr *").length };
        if (img) {
          out.src = img.src;
          out.alt = img.alt;
          if (img.src.startsWith("data:image/svg+xml")) {
            const source = decodeURIComponent(img.src.slice(img.src.indexOf(",") + 1));
            const svg = new DOMParser().parseFromString(source, "image/svg+xml").documentElement;
            out.viewBox = svg.getAttribute("viewBox");
            out.size = [
              svg.getAttribute("width"),
              svg.getAttribute("height"),
              svg.getAttribute("preserveAspectRatio"),
            ];
          }
        }
        return out;
      }, c.value);
      assert.equal(got.drawn, c.drawn, c.name);
      assert.equal(got.images, c.drawn ? 1 : 0, c.name);
      if (c.viewBox) {
        assert.equal(got.viewBox, c.viewBox, c.name);
        assert.deepEqual(got.size, ["240", "240", "xMidYMid meet"], c.name);
        assert.equal(got.alt, "Scan this 2FA QR code");
      }
      if (c.src) assert.equal(got.src, c.src, c.name);
    }
    // The SVG's own style never reached the page.
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).display), "block");
  }));

test("a failed status load shows no state and offers nothing on a guess", () =>
  withService(async (page, host) => {
    await page.route("**/api/account/security-status", (r) => r.fulfill({ status: 503, body: "" }));
    await page.route("**/api/devices", (r) => json(r, 405, {}));
    await page.goto(host.url("/security"));
    await page.locator("#status-err").waitFor();
    assert.equal(
      await text(page, "#status-err"),
      "Couldn't load your security settings — reload to try again.",
    );
    assert.equal(await text(page, "#receipts-pill"), "—");
    assert.equal(await text(page, "#mfa-pill"), "—");
    assert.equal(await page.locator("#receipts").isDisabled(), true);
    assert.equal(await page.locator("#mfa-enable").isDisabled(), true);
    assert.equal(await shown(page, "#devices-card"), false);
  }));

// ---- the settings page against the fake

test("status rows, receipts with a cancelled box, and enrolment refused with the admin hint", () =>
  withService(async (page, host) => {
    const user = await person({ share_receipts: false, must_change_password: true });
    await settings(page, host, user, "?step=pw");
    assert.equal(await shown(page, "#pw-banner"), true);
    assert.equal(await shown(page, "#admin-banner"), false);
    assert.equal(await text(page, "#receipts-pill"), "off");
    assert.equal(await page.isChecked("#receipts"), false);
    assert.equal(await text(page, "#mfa-pill"), "off");
    assert.equal(await page.evaluate(() => document.activeElement.id), "pw-current");

    await page.check("#receipts");
    await page.locator("#receipts-ok", { hasText: "Share receipts on." }).waitFor();
    assert.equal(await text(page, "#receipts-pill"), "on");
    await fake.control("POST", "/requests/clear");
    await page.uncheck("#receipts");
    assert.match(await answerBox(page, "Cancel"), /Stop emailing you a copy of every share\?/);
    assert.equal(await page.isChecked("#receipts"), true);
    assert.deepEqual(await fake.requests("/api/account/share-receipts"), []);
    await page.uncheck("#receipts");
    await answerBox(page, "Stop emails");
    await page.locator("#receipts-ok", { hasText: "Share receipts off." }).waitFor();
    assert.match((await fake.requests("/api/account/share-receipts"))[0].body, /enabled=false/);

    await page.route(
      "**/api/account/mfa/enroll",
      (r) => json(r, 400, { error: "MFA TOTP is not supported here" }),
      { times: 1 },
    );
    await page.click("#mfa-enable");
    await page
      .locator("#mfa-off-err", { hasText: "Two-factor isn't switched on for this project yet." })
      .waitFor();
    assert.equal(await text(page, "#mfa-enable"), "Enable two-factor");
  }));

test("enrol, copy the key, confirm, then turn it off; the key leaves the page", () =>
  withService(async (page, host) => {
    const user = await person({ admin_mfa_setup_required: true });
    await page
      .context()
      .grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.origin });
    await settings(page, host, user);
    // Restricted: only the two-factor card until it is on.
    assert.equal(await shown(page, "#admin-banner"), true);
    for (const id of ["#appearance-card", "#receipts-card", "#password-card", "#devices-card"]) {
      assert.equal(await shown(page, id), false, id);
    }
    await page.click("#mfa-enable");
    await page.locator("#mfa-enrolling").waitFor();
    const grouped = await text(page, "#mfa-key");
    assert.match(grouped, /^([A-Z2-7]{4} )+[A-Z2-7]{1,4}$/);
    const secret = grouped.replace(/ /g, "");
    assert.equal(await page.locator("#qr img").count(), 1);
    await page.click("#mfa-copy");
    await page.locator("#mfa-copy", { hasText: "Copied" }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), secret);

    await page.fill("#mfa-code", "000000");
    await page.click("#mfa-confirm");
    await page.locator("#mfa-enrol-err", { hasText: "Invalid or expired code." }).waitFor();
    await page.fill("#mfa-code", totp(secret));
    await page.click("#mfa-confirm");
    await page.locator("#mfa-on").waitFor();
    assert.equal(await text(page, "#mfa-pill"), "on");
    assert.equal(await text(page, "#mfa-key"), "");
    assert.equal(await page.locator("#qr *").count(), 0);
    assert.equal(await page.inputValue("#mfa-code"), "");
    assert.equal(await page.evaluate(() => RAW_KEY), "");
    // The restricted state is over without a reload; an admin's two-factor is locked on.
    await page.locator("#devices-card").waitFor();
    assert.equal(await shown(page, "#admin-banner"), false);
    assert.equal(await shown(page, "#password-card"), true);
    assert.equal(await shown(page, "#mfa-locked"), true);
    assert.equal(await shown(page, "#mfa-offbox"), false);
  }));

test("turning two-factor off asks first and needs a fresh code", () =>
  withService(async (page, host) => {
    // Signed in with the factor through the fake's own check, then off again.
    const user = await person({ factors: [{ secret: SECRET }] });
    await signIn(page, host, user);
    await page.waitForURL((u) => u.pathname === "/mfa");
    await page.locator("#code").pressSequentially(totp(SECRET));
    await page.locator("#app").waitFor({ state: "visible" });
    await page.goto(host.url("/security"));
    await page.locator("#mfa-pill", { hasText: "on" }).waitFor();
    await page.fill("#mfa-off-code", "999999");
    await page.click("#mfa-disable");
    await answerBox(page, "Cancel");
    assert.deepEqual(await fake.requests("/api/account/mfa/disable"), []);
    await page.click("#mfa-disable");
    await answerBox(page, "Turn off");
    assert.equal(await answerBox(page, "OK"), "That code isn't right.");
    await page.fill("#mfa-off-code", totp(SECRET, 1));
    await page.click("#mfa-disable");
    await answerBox(page, "Turn off");
    await page.locator("#mfa-off").waitFor();
    assert.equal(await text(page, "#mfa-pill"), "off");
  }));

test("a password change ends the other sessions and the host's", () =>
  withService(
    async (page, host) => {
      const user = await person();
      const other = await startHost({ service: fake });
      const otherContext = await browser.newContext();
      try {
        const otherPage = await otherContext.newPage();
        await signIn(otherPage, other, user);
        await otherPage.locator("#app").waitFor({ state: "visible" });

        await settings(page, host, user);
        await page.fill("#pw-current", user.password);
        await page.fill("#pw-new", "Another-pass-22");
        await page.fill("#pw-confirm", "Another-pass-22");
        // As with a reset, the page leaves on a timer: its clock stands still until the message
        // has been read.
        await pauseClock(page);
        await page.click("#pw-update");
        await page.locator("#pw-ok", { hasText: "Password updated." }).waitFor();
        await page.clock.resume();
        await page.waitForURL((u) => u.pathname === "/");
        await page.locator("#login-form").waitFor({ state: "visible" });
        assert.equal((await fake.requests("/api/logout")).length >= 1, true);

        assert.equal(await otherPage.evaluate(async () => (await fetch("/api/me")).status), 401);
        await signIn(page, host, { ...user, password: "Another-pass-22" });
        await page.locator("#app").waitFor({ state: "visible" });
      } finally {
        await otherContext.close();
        await other.stop();
      }
    },
    { clock: true },
  ));

test("devices: rows, removal after a confirmation, a failing list keeps the card", () =>
  withService(async (page, host) => {
    const user = await person();
    const day = Date.UTC(2026, 2, 14) / 1000;
    const { id } = await fake.control("POST", "/devices", {
      user_id: user.id,
      name: "Studio <Mac>",
      app_version: "1.4.0",
      created_at: day,
    });
    await fake.control("POST", "/devices", {
      user_id: user.id,
      name: "Old laptop",
      platform: "linux",
      created_at: day,
      last_seen_at: day,
    });
    await settings(page, host, user);
    await page.locator("#devices-card").waitFor();
    const when = await page.evaluate(
      (d) =>
        new Date(d * 1000).toLocaleDateString(undefined, {
          day: "numeric",
          month: "short",
          year: "numeric",
        }),
      day,
    );
    // The test host enrolled itself at sign-in, as the app does: a third row.
    const rows = await page.locator(".device .meta").allTextContents();
    assert.equal(rows.length, 3);
    assert.ok(
      rows.includes(`desktop app · app 1.4.0 · set up ${when} · last used never`),
      rows.join("\n"),
    );
    assert.ok(rows.includes(`linux · set up ${when} · last used ${when}`), rows.join("\n"));
    assert.equal(await page.locator(".device b", { hasText: "Studio <Mac>" }).count(), 1);
    assert.match(await text(page, "#devices-list"), /3 of 5 devices\./);

    const row = page.locator(".device", { hasText: "Studio <Mac>" });
    await row.getByRole("button", { name: "Remove" }).click();
    assert.equal(
      await answerBox(page, "Cancel"),
      "Remove “Studio <Mac>”? It's signed out and needs your password and 2FA code to sign in again.",
    );
    await row.getByRole("button", { name: "Remove" }).click();
    await answerBox(page, "Remove");
    await page.locator("#devices-list", { hasText: "2 of 5 devices." }).waitFor();
    assert.equal((await fake.requests(`/api/devices/${id}`))[0].method, "DELETE");

    await page.route("**/api/devices", (r) => json(r, 502, { detail: "upstream down" }));
    await page.reload();
    await page.locator("#devices-err", { hasText: "upstream down" }).waitFor();
    assert.equal(await shown(page, "#devices-card"), true);
  }));

test("sign out everywhere ends every session and tells the host", () =>
  withService(async (page, host) => {
    const user = await person();
    await settings(page, host, user);
    await fake.control("POST", "/requests/clear");
    await page.click("#everywhere");
    await answerBox(page, "Sign out everywhere", { leaves: true });
    await page.waitForURL((u) => u.pathname === "/");
    await page.locator("#login-form").waitFor({ state: "visible" });
    const paths = (await fake.requests()).map((r) => r.target);
    assert.ok(
      paths.indexOf("/api/account/sign-out-everywhere") < paths.indexOf("/api/logout"),
      paths.join(" "),
    );
  }));

test("the appearance choice is stored, and Automatic follows the computer", () =>
  withService(async (page, host) => {
    await page.emulateMedia({ colorScheme: "light" });
    await page.route("**/api/account/security-status", (r) => json(r, 200, {}));
    await page.route("**/api/devices", (r) => json(r, 404, {}));
    await page.goto(host.url("/security"));
    const theme = () =>
      page.evaluate(() => [
        document.documentElement.dataset.theme,
        localStorage.getItem("orv-theme"),
        document.querySelector("[data-theme-choice].on").dataset.themeChoice,
      ]);
    assert.deepEqual(await theme(), ["light", null, "auto"]);
    await page.click("[data-theme-choice=dark]");
    assert.deepEqual(await theme(), ["dark", "dark", "dark"]);
    await page.click("[data-theme-choice=auto]");
    assert.deepEqual(await theme(), ["light", null, "auto"]);
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  }));
