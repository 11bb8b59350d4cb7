// The page shim in Chromium against the test host: storage URLs rerouted to /__s3, new windows
// and off-origin target=_blank links turned into navigations of the page itself. Requests that
// would leave the test host never reach the network: a navigation gets a stand-in page, any
// other request is aborted.
import assert from "node:assert/strict";
import { test } from "node:test";

import { suite } from "./rig.mjs";

const { withPage: pageOf } = suite({ service: false });

// Requests that would leave the test host never reach the network: a navigation gets a
// stand-in page, any other request is aborted.
const stayHome = (page, host) =>
  page.route(
    (url) => url.origin !== host.origin,
    (route) =>
      route.request().isNavigationRequest()
        ? route.fulfill({ status: 200, contentType: "text/html", body: "<title>away</title>" })
        : route.abort(),
  );
const withPage = (options, body, extra) => pageOf(options, body, { prepare: stayHome, ...extra });

// Loads the main page and waits for the bridge's first request, so later requests are ours.
async function load(page, host) {
  const watched = page.waitForResponse((r) => new URL(r.url()).pathname === "/__update");
  await page.goto(host.url("/"));
  await watched;
}

// The main page's own retries while it boots without a service, which may fall in any window.
const BOOT_POLLS = new Set(["/api/me", "/api/chain-info"]);

// Every request the page makes while `run` goes on, up to a same-origin sentinel fetched after
// it (but the page's boot polls); requests are seen in the order they start.
async function requestsDuring(page, run) {
  const seen = [];
  const record = (r) => seen.push(r);
  page.on("request", record);
  await run();
  const sentinel = page.waitForRequest((r) => r.url().endsWith("/__sentinel"));
  await page.evaluate(() => {
    fetch("/__sentinel").catch(() => {});
  });
  await sentinel;
  page.off("request", record);
  return seen.filter(
    (r) => !r.url().endsWith("/__sentinel") && !BOOT_POLLS.has(new URL(r.url()).pathname),
  );
}

const STORE = "https://orvanta-b.s3.us-east-1.amazonaws.com/k?X-Amz-Signature=ab%2Fcd";
const rerouted = (origin, url) => `${origin}/__s3?u=${encodeURIComponent(url)}`;

const REROUTE_CASES = [
  { name: "a storage URL text", how: "text", url: STORE, rerouted: true },
  {
    name: "a storage URL in upper case",
    how: "text",
    url: "HTTPS://ORVANTA-B.S3.US-EAST-1.AMAZONAWS.COM/K?X-AMZ-SIGNATURE=1",
    rerouted: true,
  },
  { name: "a URL object", how: "url", url: STORE, rerouted: true },
  { name: "a request object", how: "request", url: STORE, rerouted: true },
  { name: "a request object with a body", how: "post", url: STORE, rerouted: true },
  { name: "an XMLHttpRequest", how: "xhr", url: STORE, rerouted: true },
  {
    name: "plain http",
    how: "text",
    url: "http://orvanta-b.s3.us-east-1.amazonaws.com/k",
    rerouted: false,
  },
  {
    name: "the domain only in the path",
    how: "text",
    url: "https://example.com/orvanta-b.s3.amazonaws.com/k",
    rerouted: false,
  },
  { name: "the bare domain", how: "text", url: "https://amazonaws.com/k", rerouted: false },
  {
    name: "an XMLHttpRequest elsewhere",
    how: "xhr",
    url: "https://example.com/k",
    rerouted: false,
  },
  { name: "a same-origin path", how: "text", url: "/licenses", rerouted: false },
];

// A URL left alone that leaves the origin is mostly blocked by the page's policy before any
// request starts (XMLHttpRequest starts one); then the violation names the URL the page gave.
test("shim: storage URLs go through /__s3, everything else is left alone", () =>
  withPage({}, async (page, host) => {
    await load(page, host);
    await page.evaluate(() => {
      window.__blocked = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        window.__blocked.push(e.blockedURI),
      );
    });
    for (const c of REROUTE_CASES) {
      // Each call is awaited, so its request (a buffered body starts late) comes before the sentinel.
      const [req, ...more] = await requestsDuring(page, () =>
        page.evaluate(async ({ how, url }) => {
          const ignore = () => {};
          if (how === "text") await fetch(url).catch(ignore);
          if (how === "url") await fetch(new URL(url)).catch(ignore);
          if (how === "request")
            await fetch(new Request(url, { headers: { "x-test": "1" } })).catch(ignore);
          if (how === "post")
            await fetch(new Request(url, { method: "PUT", body: "hello" })).catch(ignore);
          if (how === "xhr") {
            await new Promise((resolve) => {
              const x = new XMLHttpRequest();
              x.open("GET", url);
              x.onloadend = resolve;
              x.send();
            });
          }
        }, c),
      );
      const expected = c.rerouted ? rerouted(host.origin, c.url) : new URL(c.url, host.origin).href;
      if (!c.rerouted && new URL(expected).origin !== host.origin && !req) {
        await page.waitForFunction(() => window.__blocked.length > 0);
        assert.deepEqual(await page.evaluate(() => window.__blocked.splice(0)), [expected], c.name);
        continue;
      }
      assert.ok(req, `${c.name}: no request`);
      // A request that fails to connect may be tried again by the browser: the same URL.
      assert.deepEqual(
        more.map((r) => r.url()).filter((u) => u !== expected),
        [],
        c.name,
      );
      assert.equal(req.url(), expected, c.name);
      if (c.how === "request") assert.equal(req.headers()["x-test"], "1", c.name);
      if (c.how === "post") {
        assert.equal(req.method(), "PUT", c.name);
        assert.equal(req.postData(), "hello", c.name);
      }
    }
    await page.evaluate(() => {
      window.__violations = [];
    }); // the blocked cases above
  }));

const OPEN_CASES = [
  {
    name: "another origin navigates the page",
    url: "https://example.org/a?b=1",
    to: "https://example.org/a?b=1",
  },
  {
    name: "a scheme-relative URL of another origin",
    url: "//example.org/x",
    to: "http://example.org/x",
  },
  { name: "a same-origin URL does nothing", url: "/security" },
  { name: "a URL that cannot be parsed does nothing", url: "http://[" },
  { name: "no URL does nothing" },
];

for (const c of OPEN_CASES) {
  test(`window.open: ${c.name}`, () =>
    withPage({}, async (page, host) => {
      await load(page, host);
      if (c.to) {
        const [, result] = await Promise.all([
          page.waitForURL(c.to),
          page.evaluate((u) => window.open(u), c.url),
        ]);
        assert.equal(result, null);
        assert.equal(await page.title(), "away");
        return;
      }
      let result;
      const seen = await requestsDuring(page, async () => {
        result = await page.evaluate((u) => window.open(u), c.url);
      });
      assert.equal(result, null);
      assert.deepEqual(
        seen.map((r) => r.url()),
        [],
      );
      assert.equal(page.url(), host.url("/"));
    }));
}

const LINK_CASES = [
  {
    name: "an off-origin target=_blank link navigates the page",
    html: '<a id="l" target="_blank" href="https://example.org/doc">x</a>',
    to: "https://example.org/doc",
  },
  {
    name: "a press on an element inside the link counts",
    html: '<a id="l" target="_blank" href="https://example.org/in"><span id="s">x</span></a>',
    click: "#s",
    to: "https://example.org/in",
  },
  {
    name: "a same-origin target=_blank link is left to the page",
    html: '<a id="l" target="_blank" href="/security">x</a>',
  },
  {
    name: "a link with download is never touched",
    html: '<a id="l" target="_blank" download href="https://example.org/f">x</a>',
  },
  {
    name: "an off-origin link without target=_blank is left to the page",
    html: '<a id="l" href="https://example.org/self">x</a>',
  },
  {
    name: "a target=_blank link without an address is left to the page",
    html: '<a id="l" target="_blank">x</a>',
  },
];

for (const c of LINK_CASES) {
  test(`link capture: ${c.name}`, () =>
    withPage({}, async (page, host) => {
      await load(page, host);
      await page.evaluate((html) => {
        document.body.insertAdjacentHTML("beforeend", html);
        window.__pageSaw = null;
        // The page's own handler: it sees whether the shim took the click, then keeps the
        // browser from acting on it.
        document.addEventListener("click", (e) => {
          window.__pageSaw = e.defaultPrevented ? "taken" : "free";
          e.preventDefault();
        });
      }, c.html);
      if (c.to) {
        await Promise.all([page.waitForURL(c.to), page.click(c.click ?? "#l")]);
        assert.equal(await page.title(), "away");
        return;
      }
      const seen = await requestsDuring(page, () => page.click(c.click ?? "#l"));
      assert.deepEqual(
        seen.map((r) => r.url()),
        [],
      );
      assert.equal(await page.evaluate(() => window.__pageSaw), "free");
      assert.equal(page.url(), host.url("/"));
    }));
}
