// The browser rig: starts orvanta-test-host (the host's router over plain HTTP on 127.0.0.1)
// and the system's Chromium through playwright-core. Nothing leaves the loopback interface.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { after, before } from "node:test";

import { chromium } from "playwright-core";

const HOST = process.env.ORVANTA_TEST_HOST;
const CHROMIUM = process.env.ORVANTA_CHROMIUM || "/usr/bin/chromium";
// How long the test host or the fake may take to say it listens: on a machine loaded far past
// its cores a start took over 15 s.
const START_LIMIT_MS = 120_000;
// How long a wait for a side effect (a request the fake saw, a file, a log line, a row) may
// take before the check fails, here and in Playwright's own waits on a test's page. Generous: a
// loaded machine is slow, never wrong (a PDF's first page took over 30 s there).
export const WAIT_LIMIT_MS = 120_000;

// Settles as `promise` does, or fails once `limitMs` have passed, naming `what` it waited for
// and what `lastSeen()` (a plain function) reports then. Every wait of the rig and its tests that
// has no deadline of its own goes through this one, so no wait outlasts its suite's CTest limit
// in silence.
export async function within(what, promise, { limitMs = WAIT_LIMIT_MS, lastSeen } = {}) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => {
      let seen = "nothing";
      try {
        if (lastSeen) seen = lastSeen();
      } catch (e) {
        seen = `(could not tell: ${e.message})`;
      }
      reject(new Error(`gave up after ${limitMs} ms waiting for ${what}; last saw ${seen}`));
    }, limitMs);
  });
  try {
    return await Promise.race([promise, expired]);
  } finally {
    clearTimeout(timer);
  }
}

// Node's fetch, for the tests and the rig, with a deadline on the whole exchange (the body
// included): undici's own limits are five minutes a step.
const plainFetch = globalThis.fetch;
globalThis.fetch = async (resource, init = {}) => {
  const limit = AbortSignal.timeout(WAIT_LIMIT_MS);
  const signal = init.signal ? AbortSignal.any([init.signal, limit]) : limit;
  try {
    return await plainFetch(resource, { ...init, signal });
  } catch (e) {
    if (!limit.aborted) throw e;
    const method = init.method ?? resource.method ?? "GET";
    throw new Error(
      `gave up after ${WAIT_LIMIT_MS} ms waiting for the answer to ${method} ${resource.url ?? resource}`,
    );
  }
};

// The calls of Playwright's client that wait on the page or the browser without a time-out of
// their own (evaluations, which wait for the promise the page gives back; input; the page's
// installed clock) get WAIT_LIMIT_MS, and fail naming the call, the page's address and its last
// console lines.
const PAGE_CALLS = {
  frame: ["evaluate", "evaluateHandle", "$eval", "$$eval"],
  handle: ["evaluate", "evaluateHandle"],
  keyboard: ["down", "up", "press", "type", "insertText"],
  mouse: ["move", "down", "up", "click", "dblclick", "wheel"],
  clock: ["install", "runFor", "fastForward", "pauseAt", "resume", "setFixedTime", "setSystemTime"],
};
const consoleOf = new WeakMap(); // page -> its last console lines
const ownerOf = new WeakMap(); // a page's keyboard, mouse and clock -> the page
let latestPage = null; // the page a handle most likely belongs to
const bounded = new WeakSet(); // prototypes already given deadlines

function summary(value) {
  if (value === undefined) return "";
  const text = typeof value === "function" ? String(value) : describe(value);
  const flat = text.replace(/\s+/g, " ");
  return flat.length > 100 ? flat.slice(0, 100) + "…" : flat;
}

function pageState(page) {
  let url = "(closed)";
  try {
    url = page.url();
  } catch {}
  const lines = consoleOf.get(page) ?? [];
  return `the page at ${url}${lines.length ? `, its console ending ${describe(lines)}` : ""}`;
}

function boundCalls(proto, names, kind, pageOf = (self) => ownerOf.get(self) ?? latestPage) {
  if (bounded.has(proto)) return;
  bounded.add(proto);
  for (const name of names) {
    const call = proto[name];
    if (typeof call !== "function") continue;
    proto[name] = function (...args) {
      const page = pageOf(this);
      return within(`${kind}.${name}(${summary(args[0])})`, call.apply(this, args), {
        lastSeen: () => (page ? pageState(page) : "no answer"),
      });
    };
  }
}

// Gives a page's client objects their deadlines (once per class) and records its console.
async function boundPage(page) {
  if (consoleOf.has(page)) return;
  latestPage = page;
  for (const part of [page.keyboard, page.mouse, page.clock]) ownerOf.set(part, page);
  const lines = [];
  consoleOf.set(page, lines);
  page.on("console", (m) => {
    lines.push(`${m.type()}: ${m.text()}`);
    if (lines.length > 5) lines.shift();
  });
  const frameOf = (frame) => {
    try {
      return frame.page();
    } catch {
      return null;
    }
  };
  boundCalls(Object.getPrototypeOf(page.mainFrame()), PAGE_CALLS.frame, "frame", frameOf);
  boundCalls(Object.getPrototypeOf(page.context()), ["newPage", "close"], "context", noPage);
  boundCalls(Object.getPrototypeOf(page), ["close"], "page", (self) => self);
  boundCalls(Object.getPrototypeOf(page.keyboard), PAGE_CALLS.keyboard, "keyboard");
  boundCalls(Object.getPrototypeOf(page.mouse), PAGE_CALLS.mouse, "mouse");
  boundCalls(Object.getPrototypeOf(page.clock), PAGE_CALLS.clock, "clock");
  if (!handlesBounded) {
    handlesBounded = true;
    await boundHandles(page);
  }
}
let handlesBounded = false;

// JSHandle and ElementHandle, whose evaluations a locator's evaluate runs; known only from a
// handle, so taken from the first one the rig makes.
async function boundHandles(page) {
  const handle = await page.mainFrame().evaluateHandle(() => document);
  for (let proto = Object.getPrototypeOf(handle); proto !== Object.prototype;) {
    const own = PAGE_CALLS.handle.filter((n) => Object.hasOwn(proto, n));
    if (own.length) boundCalls(proto, own, "handle");
    proto = Object.getPrototypeOf(proto);
  }
  await handle.dispose();
}

// Looks again until `done(value)` holds for what `look()` gives, and returns that value. In
// between it waits `stepMs` of real time, or runs `step()` instead (a page's installed clock
// moved on), and then `tries` caps the looks (the page's time, not the machine's, is what
// counts there). At the deadline or the last try it fails with `what` and the last value seen.
export async function waitFor(
  what,
  look,
  { done = Boolean, limitMs, stepMs = 25, step, tries = Infinity } = {},
) {
  if (step && !Number.isFinite(tries))
    throw new Error(`waiting for ${what} by steps needs a number of tries`);
  const deadline = Date.now() + (limitMs ?? (step ? Infinity : WAIT_LIMIT_MS));
  for (let n = 1; ; n += 1) {
    const seen = await look();
    if (done(seen)) return seen;
    if (n >= tries)
      throw new Error(`gave up after ${n} looks waiting for ${what}; last saw ${describe(seen)}`);
    if (Date.now() > deadline) {
      throw new Error(
        `gave up after ${limitMs ?? WAIT_LIMIT_MS} ms waiting for ${what}; last saw ${describe(seen)}`,
      );
    }
    if (step) await step();
    else await new Promise((resolve) => setTimeout(resolve, stepMs));
  }
}

// Stops a page's installed clock a second ahead of where it stands; from then on only runFor
// moves it. The clock runs on while the page is asked its time, and on a loaded machine that
// round trip can outlast the second (Playwright then refuses to move the clock back): it is
// asked again.
export async function pauseClock(page) {
  for (let attempt = 1; ; attempt += 1) {
    const at = await page.evaluate(() => Date.now() + 1000);
    try {
      await page.clock.pauseAt(at);
      return;
    } catch (e) {
      if (attempt >= 10 || !String(e?.message ?? e).includes("fast-forward to the past")) throw e;
    }
  }
}

// Sends a child process `signal` and waits for it to exit; one still running at the deadline is
// killed, and the wait fails naming it and what it last logged.
async function endChild(child, signal, name, lastSeen) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, "exit");
  child.kill(signal);
  try {
    await within(`${name} (pid ${child.pid}) to exit on ${signal}`, exited, { lastSeen });
  } catch (e) {
    child.kill("SIGKILL");
    await exited;
    throw e;
  }
}

// The last lines of a log, for a failure's message.
function lastLines(log, count = 8) {
  const lines = log.trimEnd().split("\n").slice(-count);
  return lines.length && lines[0] ? `its log ending ${describe(lines)}` : "an empty log";
}

function describe(value) {
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

// Starts a test host with a home folder of its own (or `home`, which the caller keeps).
// `prefs` is the saved `ui` map of prefs.json; `service` is a started orvanta-fake-service
// ({base, ca, connectTo}); `keyStore` a folder for its secret store, so that a restart finds
// it; `ownerAuth` how the owner's authentication answers (confirm, cancel, fail, unavailable);
// `openerLog` a file where "open in the default app" is recorded instead of launching anything;
// `dropRecord` a file the host reads the window's latest drop from (see writeDropRecord).
export async function startHost({
  locked = false,
  prefs,
  service,
  home,
  keyStore,
  ownerAuth,
  openerLog,
  dropRecord,
} = {}) {
  if (!HOST) throw new Error("ORVANTA_TEST_HOST names no orvanta-test-host binary");
  const state = home ?? mkdtempSync(join(tmpdir(), "orvanta-rig-"));
  if (prefs) {
    const config = join(state, ".config", "com.orvanta.desktop");
    mkdirSync(config, { recursive: true, mode: 0o700 });
    writeFileSync(
      join(config, "prefs.json"),
      JSON.stringify({ email: null, session_saved: false, ui: prefs }),
    );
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
    const timer = setTimeout(
      () => reject(new Error(`test host did not start:\n${log}`)),
      START_LIMIT_MS,
    );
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
    // Resolves once the host has logged a line holding text; fails at the deadline.
    waitForLog(text, limitMs = WAIT_LIMIT_MS) {
      if (log.includes(text)) return Promise.resolve();
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          const at = logWaiters.indexOf(waiter);
          if (at >= 0) logWaiters.splice(at, 1);
          reject(
            new Error(
              `gave up after ${limitMs} ms waiting for the host to log ${JSON.stringify(text)}`,
            ),
          );
        }, limitMs);
        const waiter = {
          text,
          resolve: () => {
            clearTimeout(timer);
            resolve();
          },
        };
        logWaiters.push(waiter);
      });
    },
    // Ends the host at once, as a crash would: no handler runs, nothing is cleaned up.
    async crash() {
      await endChild(child, "SIGKILL", "the test host", () => lastLines(log));
    },
    // Ends the host as the desktop's session end does; one that has not gone by the deadline
    // is killed and fails the test.
    async stop() {
      try {
        await endChild(child, "SIGTERM", "the test host", () => lastLines(log));
      } finally {
        if (!home) rmSync(state, { recursive: true, force: true });
      }
    },
  };
}

// One request to the host's routes as its own pages send it (same origin), for tests that
// drive the host without a browser.
export function callHost(host, method, path, body, type = "application/json") {
  return fetch(host.url(path), {
    method,
    body,
    headers: { origin: host.origin, ...(body === undefined ? {} : { "content-type": type }) },
  });
}

// Signs the account in through the host's login route, as the sign-in form posts it.
export async function logIn(host, user) {
  const login = await callHost(
    host,
    "POST",
    "/api/login",
    new URLSearchParams({ identifier: user.email, password: user.password }).toString(),
    "application/x-www-form-urlencoded",
  );
  assert.equal(login.status, 200, await login.text());
}

// Records a drop on the window as the shell would: the drop's change count and the absolute
// paths the desktop's drag data named.
export function writeDropRecord(file, changeCount, paths) {
  writeFileSync(file, [String(changeCount), ...paths].join("\n") + "\n");
}

// Headless Chromium on a fresh profile, with everything that would reach for the network off.
// Root (as in CI) cannot use Chromium's own sandbox.
export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// The browser's and its contexts' and pages' opening and closing have no time-out of their own
// either: they get WAIT_LIMIT_MS too.
export async function launchBrowser() {
  const browser = await within(
    "Chromium to start",
    chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS }),
  );
  boundCalls(Object.getPrototypeOf(browser), ["newContext", "newPage", "close"], "browser", noPage);
  // Every page of this browser gets its bounds as it opens, made by withPage or not.
  const { newContext, newPage } = browser;
  browser.newContext = async (...args) => {
    const context = await newContext.apply(browser, args);
    // A page that closes at once may not answer the handle probe: nothing to bound then.
    context.on("page", (page) => boundPage(page).catch(() => {}));
    return context;
  };
  browser.newPage = async (...args) => {
    const page = await newPage.apply(browser, args);
    await boundPage(page);
    return page;
  };
  return browser;
}
const noPage = () => null;

// A fresh host and a fresh page for one test; both go away afterwards. The test fails on any
// page error, and on any content-security-policy violation of a page of the host unless it
// expects them. `clock` installs Playwright's clock before the page loads; `prepare` runs
// (with the page and the host) before the test's body; `locale` is the browser's language
// (the machine's by default).
export async function withPage(
  browser,
  options,
  body,
  { clock = false, expectViolations = false, prepare, locale } = {},
) {
  const host = await startHost(options);
  const context = await browser.newContext(locale ? { locale } : {});
  context.setDefaultTimeout(WAIT_LIMIT_MS);
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(e.effectiveDirective),
    );
  });
  const page = await context.newPage();
  await boundPage(page);
  if (clock) await page.clock.install();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  // A hook no section filled (ui/main/core.js) warns when called: a wiring mistake, not a wait.
  page.on("console", (m) => {
    if (m.type() === "warning" && m.text().startsWith("no handler for ")) problems.push(m.text());
  });
  if (prepare) await prepare(page, host);
  try {
    await body(page, host, problems);
    assert.deepEqual(problems, [], "page errors");
    if (!expectViolations && new URL(page.url()).origin === host.origin) {
      const violations = await readViolations(page);
      assert.ok(Array.isArray(violations), "the violation recorder ran in the page");
      assert.deepEqual(violations, [], "content-security-policy violations");
    }
  } catch (e) {
    e.message += `\n--- test host log ---\n${host.log()}`;
    throw e;
  } finally {
    try {
      await context.close();
    } finally {
      await host.stop();
    }
  }
}

// The violations the page has recorded. A page that cannot be read is no clean page: the
// failure fails the test. Only a navigation under way (which replaces the document being read)
// is waited out, a few times, and the document it brings is read.
async function readViolations(page) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await page.evaluate(() => window.__violations);
    } catch (e) {
      if (attempt < 5 && /Execution context was destroyed/.test(e.message)) {
        await page.waitForLoadState();
        continue;
      }
      throw new Error(`could not read the page's content-security-policy violations: ${e.message}`);
    }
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
  child.stderr.on("data", (chunk) => {
    log += chunk;
  });
  const lines = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(
      () => reject(new Error(`fake service did not start:\n${log}`)),
      START_LIMIT_MS,
    );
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
  async function requests(path) {
    const { requests: all } = await control("GET", "/requests");
    return path ? all.filter((r) => r.target.split("?")[0] === path) : all;
  }
  async function control(method, path, body) {
    const res = await fetch(`http://127.0.0.1:${controlPort}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await res.json();
    if (!res.ok)
      throw new Error(`control ${method} ${path}: ${res.status} ${JSON.stringify(reply)}`);
    return reply;
  }
  return {
    base,
    ca: join(state, "ca.pem"),
    connectTo: [`files.orvanta.test:${port}:127.0.0.1:${port}`, `:443:127.0.0.1:${storage}`],
    control,
    requests,
    // The requests to path (all of them without one) once `done` holds for them; by default
    // once there is at least one.
    waitForRequests(path, done = (list) => list.length > 0) {
      return waitFor(`the fake to see requests to ${path ?? "any path"}`, () => requests(path), {
        done,
      });
    },
    async stop() {
      try {
        await endChild(child, "SIGTERM", "the fake service", () => lastLines(log));
      } finally {
        rmSync(state, { recursive: true, force: true });
      }
    },
  };
}

// The page as a browser would get it from the service: the host's injected element keeps the
// page shim and the seed, but the bridge text is cut out, so the page takes its browser branch.
export async function stripBridge(context, host) {
  const bridge = readFileSync(
    join(process.env.ORVANTA_JOINED_DIR, "host", "bridge.js"),
    "utf8",
  ).replace(/[\r\n]+$/, "");
  await context.route(
    (url) =>
      url.origin === host.origin &&
      !url.pathname.startsWith("/__") &&
      !url.pathname.startsWith("/api/") &&
      !/\.m?js$/.test(url.pathname),
    async (route) => {
      const res = await route.fetch();
      const text = await res.text();
      if (!text.includes(bridge)) throw new Error("the page carries no bridge to strip");
      await route.fulfill({ response: res, body: text.replace(bridge, "") });
    },
  );
}

// Loads a page of the host. The start page may replace itself at once (the lock page sends an
// unlocked window on to "/"), which cuts the first load short; that is the only failure let
// through, and it is known by where the window went during the load: a page of the host was
// committed in it, not an error page.
export async function openStart(page, host, path = "/") {
  const committed = [];
  const note = (frame) => {
    if (frame === page.mainFrame()) committed.push(frame.url());
  };
  page.on("framenavigated", note);
  try {
    await page.goto(host.url(path));
  } catch (e) {
    if (!committed.some((u) => URL.canParse(u) && new URL(u).origin === host.origin)) {
      throw new Error(
        `the first load of ${path} failed (the window went to ${describe(committed)}): ${e.message}`,
      );
    }
    await page.waitForLoadState();
  } finally {
    page.off("framenavigated", note);
  }
}

// Signs the account in through the main page's form and waits for the app to show.
export async function signIn(page, host, user) {
  await openStart(page, host);
  await page.locator("#login-form").waitFor({ state: "visible" });
  await page.fill("#u", user.email);
  await page.fill("#p", user.password);
  await page.click("#login-form button[type=submit]");
  await page.locator("#app").waitFor({ state: "visible" });
}

// One suite's set-up: a browser and (unless `service` is false) a fake service shared by its
// tests and stopped after them, with fresh accounts on the fake. `account(n)` gives the n-th
// person's email and name. `browser` and `fake` stand for the started ones from the first test
// on; `withService(body, extra, options)` is withPage on the fake.
export function suite({ account, service = true } = {}) {
  const started = {};
  before(async () => {
    started.browser = await launchBrowser();
    if (service) started.fake = await startFake();
  });
  after(async () => {
    try {
      await started.browser?.close();
    } finally {
      await started.fake?.stop();
    }
  });
  const standIn = (name) =>
    new Proxy(
      {},
      {
        get(_, key) {
          const real = started[name];
          if (!real) throw new Error(`the suite's ${name} is not started (used outside a test?)`);
          const value = real[key];
          return typeof value === "function" ? value.bind(real) : value;
        },
      },
    );
  const browser = standIn("browser");
  const fake = standIn("fake");
  const withPageOf = (options, body, extra) => withPage(started.browser, options, body, extra);
  let people = 0;
  return {
    browser,
    fake,
    withPage: withPageOf,
    withService: (body, extra, options = {}) =>
      withPageOf({ service: fake, ...options }, body, extra),
    // A fresh account of the fake; `fields` are its /api/me fields (docs/testing.md).
    async person(fields = {}) {
      people += 1;
      const user = { password: "a-long-password-1", ...account(people), ...fields };
      const reply = await started.fake.control("POST", "/users", user);
      return { ...user, id: reply.id, factors: reply.factors };
    },
    // Nodes of owner on the fake (each may name its `parent_index`); their ids, in order.
    async seed(owner, nodes) {
      const { ids } = await started.fake.control("POST", "/nodes", {
        nodes: nodes.map((n) => ({ owner: owner.id, ...n })),
      });
      return ids;
    },
  };
}
