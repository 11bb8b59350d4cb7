// The browser rig: starts orvanta-test-host (the host's router over plain HTTP on 127.0.0.1)
// and the system's Chromium through playwright-core. Nothing leaves the loopback interface.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { chromium } from "playwright-core";

const HOST = process.env.ORVANTA_TEST_HOST;
const CHROMIUM = process.env.ORVANTA_CHROMIUM || "/usr/bin/chromium";
const START_LIMIT_MS = 15_000;

// Starts a test host with a home folder of its own (or `home`, which the caller keeps).
// `prefs` is the saved `ui` map of prefs.json; `service` is a started orvanta-fake-service
// ({base, ca, connectTo}); `keyStore` a folder for its secret store, so that a restart finds
// it; `ownerAuth` how the owner's authentication answers (confirm, cancel, fail, unavailable);
// `openerLog` a file where "open in the default app" is recorded instead of launching anything;
// `dropRecord` a file the host reads the window's latest drop from (see writeDropRecord).
export async function startHost({ locked = false, prefs, service, home, keyStore,
                                  ownerAuth, openerLog, dropRecord } = {}) {
  if (!HOST) throw new Error("ORVANTA_TEST_HOST names no orvanta-test-host binary");
  const state = home ?? mkdtempSync(join(tmpdir(), "orvanta-rig-"));
  if (prefs) {
    const config = join(state, ".config", "com.orvanta.desktop");
    mkdirSync(config, { recursive: true, mode: 0o700 });
    writeFileSync(join(config, "prefs.json"),
                  JSON.stringify({ email: null, session_saved: false, ui: prefs }));
  }
  const args = ["--port", "0", "--home", state];
  if (locked) args.push("--locked");
  if (keyStore) args.push("--key-store", keyStore);
  if (ownerAuth) args.push("--owner-auth", ownerAuth);
  if (openerLog) args.push("--opener-log", openerLog);
  if (dropRecord) args.push("--drop-record", dropRecord);
  if (service) {
    args.push("--api-base", service.base, "--ca", service.ca);
    for (const entry of service.connectTo) args.push("--connect-to", entry);
  }
  const child = spawn(HOST, args, { stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  const logWaiters = [];
  child.stderr.on("data", (chunk) => {
    log += chunk;
    for (const w of logWaiters.splice(0)) {
      if (log.includes(w.text)) w.resolve();
      else logWaiters.push(w);
    }
  });

  const origin = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`test host did not start:\n${log}`)),
                             START_LIMIT_MS);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`test host exited with ${code}:\n${log}`));
    });
  });

  return {
    origin,
    url: (path = "/") => origin + path,
    log: () => log,
    // Resolves once the host has logged a line holding text.
    waitForLog(text) {
      if (log.includes(text)) return Promise.resolve();
      return new Promise((resolve) => logWaiters.push({ text, resolve }));
    },
    // Ends the host at once, as a crash would: no handler runs, nothing is cleaned up.
    async crash() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGKILL");
        await once(child, "exit");
      }
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await once(child, "exit");
      }
      if (!home) rmSync(state, { recursive: true, force: true });
    },
  };
}

// One request to the host's routes as its own pages send it (same origin), for tests that
// drive the host without a browser.
export function callHost(host, method, path, body, type = "application/json") {
  return fetch(host.url(path), {
    method, body,
    headers: { origin: host.origin, ...(body === undefined ? {} : { "content-type": type }) },
  });
}

// Records a drop on the window as the shell would: the drop's change count and the absolute
// paths the desktop's drag data named.
export function writeDropRecord(file, changeCount, paths) {
  writeFileSync(file, [String(changeCount), ...paths].join("\n") + "\n");
}

// Headless Chromium on a fresh profile, with everything that would reach for the network off.
// Root (as in CI) cannot use Chromium's own sandbox.
export const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
}

// A fresh host and a fresh page for one test; both go away afterwards. The test fails on any
// page error, and on any content-security-policy violation of a page of the host unless it
// expects them. `clock` installs Playwright's clock before the page loads; `prepare` runs
// (with the page and the host) before the test's body.
export async function withPage(browser, options, body,
                               { clock = false, expectViolations = false, prepare } = {}) {
  const host = await startHost(options);
  const context = await browser.newContext();
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation",
                              (e) => window.__violations.push(e.effectiveDirective));
  });
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  if (prepare) await prepare(page, host);
  try {
    await body(page, host, problems);
    assert.deepEqual(problems, [], "page errors");
    if (!expectViolations && new URL(page.url()).origin === host.origin) {
      const violations = await page.evaluate(() => window.__violations ?? []).catch(() => []);
      assert.deepEqual(violations, [], "content-security-policy violations");
    }
  } catch (e) {
    e.message += `\n--- test host log ---\n${host.log()}`;
    throw e;
  } finally {
    await context.close();
    await host.stop();
  }
}

const FAKE = process.env.ORVANTA_FAKE_SERVICE;

// Starts orvanta-fake-service with its control channel. Returns {base, ca, connectTo,
// control(method, path, body), stop()}; `control` speaks to the channel (docs/testing.md).
// `storageRoot` is a real storage server's root folder that the fake reads stored objects from.
export async function startFake({ storageRoot } = {}) {
  if (!FAKE) throw new Error("ORVANTA_FAKE_SERVICE names no orvanta-fake-service binary");
  const state = mkdtempSync(join(tmpdir(), "orvanta-fake-"));
  const args = ["--port", "0", "--state-dir", state, "--control-port", "0"];
  if (storageRoot) args.push("--storage-root", storageRoot);
  const child = spawn(FAKE, args, { stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stderr.on("data", (chunk) => { log += chunk; });
  const lines = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`fake service did not start:\n${log}`)),
                             START_LIMIT_MS);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const got = out.split("\n");
      if (got.length > 3) {
        clearTimeout(timer);
        resolve(got);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`fake service exited with ${code}:\n${log}`));
    });
  });
  const base = lines[0].replace(/^service /, "");
  const storage = lines[1].replace(/^storage /, "");
  const controlPort = lines[2].replace(/^control /, "");
  const port = base.slice(base.lastIndexOf(":") + 1);
  async function control(method, path, body) {
    const res = await fetch(`http://127.0.0.1:${controlPort}${path}`, {
      method, headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await res.json();
    if (!res.ok) throw new Error(`control ${method} ${path}: ${res.status} ${JSON.stringify(reply)}`);
    return reply;
  }
  return {
    base, ca: join(state, "ca.pem"),
    connectTo: [`files.orvanta.test:${port}:127.0.0.1:${port}`, `:443:127.0.0.1:${storage}`],
    control,
    async requests(path) {
      const { requests } = await control("GET", "/requests");
      return path ? requests.filter((r) => r.target.split("?")[0] === path) : requests;
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await once(child, "exit");
      }
      rmSync(state, { recursive: true, force: true });
    },
  };
}

// The page as a browser would get it from the service: the host's injected element keeps the
// page shim and the seed, but the bridge text is cut out, so the page takes its browser branch.
export async function stripBridge(context, host) {
  const bridge = readFileSync(join(process.env.ORVANTA_JOINED_DIR, "host", "bridge.js"), "utf8")
    .replace(/[\r\n]+$/, "");
  await context.route((url) => url.origin === host.origin && !url.pathname.startsWith("/__") &&
                               !url.pathname.startsWith("/api/") && !/\.m?js$/.test(url.pathname),
                      async (route) => {
    const res = await route.fetch();
    const text = await res.text();
    if (!text.includes(bridge)) throw new Error("the page carries no bridge to strip");
    await route.fulfill({ response: res, body: text.replace(bridge, "") });
  });
}

// Signs the account in through the main page's form and waits for the app to show.
export async function signIn(page, host, user) {
  // The page may replace its own first load (a redirect of its start page); what counts is
  // that the sign-in form shows, which the next line waits for.
  await page.goto(host.url("/")).catch((e) => {
    if (!String(e && e.message).includes("ERR_ABORTED")) throw e;
  });
  await page.locator("#login-form").waitFor({ state: "visible" });
  await page.fill("#u", user.email);
  await page.fill("#p", user.password);
  await page.click("#login-form button[type=submit]");
  await page.locator("#app").waitFor({ state: "visible" });
}
