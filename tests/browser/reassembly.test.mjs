// In-page reassembly (ui/orvanta-client.js, as the test host serves it) in headless Chromium
// with its real Web Crypto, against a loopback storage server of this file that can cut,
// stall, shift or refuse each answer. Fragments are sealed by Node's Web Crypto and by the
// host's own cipher (orvanta-fragment-tool); fragments sealed in the page open on the host's
// side. Time in the page is Playwright's clock, so back-offs and the stall limit pass at once.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash, randomBytes, webcrypto } from "node:crypto";
import { once } from "node:events";
import http from "node:http";
import { after, before, test } from "node:test";

import {
  launchBrowser,
  pauseClock,
  signIn,
  startFake,
  startHost,
  stripBridge,
  waitFor,
  withPage,
} from "./rig.mjs";

const TOOL = process.env.ORVANTA_FRAGMENT_TOOL;
const subtle = webcrypto.subtle;

let browser;
let script; // the reassembly script as the host serves it
let storage;

before(async () => {
  browser = await launchBrowser();
  const host = await startHost();
  try {
    const res = await fetch(host.url("/orvanta-client.js"));
    assert.equal(res.status, 200);
    script = await res.text();
  } finally {
    await host.stop();
  }
  storage = await startStorage();
});
after(async () => {
  await browser?.close();
  await storage?.stop();
});

// ---- fragments

const be32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n);
  return b;
};
const aadV1 = (fileId, sequence, count) =>
  Buffer.concat([Buffer.from(`1|${fileId}|`), be32(sequence), be32(count)]);
const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");
const b64 = (bytes) => Buffer.from(bytes).toString("base64");

async function webSeal(plain, key, nonce, aad) {
  const k = await subtle.importKey("raw", key, "AES-GCM", false, ["encrypt"]);
  const params = { name: "AES-GCM", iv: nonce, tagLength: 128 };
  if (aad !== undefined) params.additionalData = aad;
  return Buffer.from(await subtle.encrypt(params, k, plain));
}

function toolSeal(plain, key, nonce, aadVersion, fileId, sequence, count) {
  return execFileSync(
    TOOL,
    ["seal", b64(key), b64(nonce), String(aadVersion), fileId, String(sequence), String(count)],
    { input: plain },
  );
}

let files = 0;
// A file cut into fragments of `size` bytes, sealed, stored on the loopback server; returns the
// plan (fragments in `order`, default 2, 0, 1, ...) and the plaintext.
async function makeFile(
  bytes,
  {
    size = 1000,
    aad = 1,
    keyBytes = 32,
    sealer = "web",
    order,
    digest = "right",
    emptyAad = false,
  } = {},
) {
  files += 1;
  const fileId = createHash("md5").update(`file-${files}-${Date.now()}`).digest("hex");
  const n = Math.ceil(bytes.length / size);
  const fragments = [];
  for (let i = 0; i < n; i++) {
    const plain = bytes.subarray(i * size, Math.min(bytes.length, (i + 1) * size));
    const key = randomBytes(keyBytes);
    const nonce = randomBytes(12);
    let sealed;
    if (sealer === "tool") {
      sealed = toolSeal(plain, key, nonce, aad ?? 0, fileId, i, n);
    } else {
      const data = aad === 1 ? aadV1(fileId, i, n) : emptyAad ? new Uint8Array(0) : undefined;
      sealed = await webSeal(plain, key, nonce, data);
    }
    const name = `${fileId}/${i}`;
    storage.put(name, sealed);
    const entry = { sequence: i, url: storage.url(name), key: b64(key), nonce: b64(nonce) };
    if (aad !== undefined) entry.aad_version = aad;
    fragments.push(entry);
  }
  const listed = (order ?? [...Array(n).keys()].map((i) => (i + 2) % Math.max(n, 1))).map(
    (i) => fragments[i],
  );
  const plan = {
    file_id: fileId,
    size: bytes.length,
    content_type: "text/plain",
    fragment_count: n,
    fragments: listed,
  };
  if (digest === "right") plan.sha256 = sha(bytes);
  if (digest === "upper") plan.sha256 = sha(bytes).toUpperCase();
  if (digest === "wrong") plan.sha256 = sha(Buffer.from("something else"));
  return { plan, bytes, name: (i) => `${fileId}/${i}`, fragments };
}

// ---- the loopback storage server

// Each object answers its requests in turn from a list of behaviours, then normally: the whole
// object, or 206 from a Range's start.
//   { status }        that status, no body
//   { cut }           the headers of the full answer, then only `cut` bytes, then (after
//                     release(name) when cut > 0) the connection ends
//   { ignoreRange }   200 with the whole object even for a Range
//   { shift }         206 for a Range, but starting `shift` bytes later
//   { chunked }       200 without a length, in two pieces
//   { stall }         headers never come
//   { hold }          the answer waits until release(name) is called
async function startStorage() {
  const objects = new Map();
  const plans = new Map();
  const log = [];
  const gates = new Map();
  let inFlight = 0;
  let maxInFlight = 0;
  const closed = [];
  const server = http.createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (path === "/") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end('<!doctype html><title>reassembly</title><script src="/orvanta-client.js"></script>');
      return;
    }
    if (path === "/orvanta-client.js") {
      res.writeHead(200, { "content-type": "text/javascript; charset=utf-8" });
      res.end(script);
      return;
    }
    const name = path.replace(/^\/o\//, "");
    const object = objects.get(name);
    if (!object) {
      res.writeHead(404);
      res.end();
      return;
    }
    log.push({
      name,
      range: req.headers.range ?? null,
      cookie: req.headers.cookie ?? null,
      referer: req.headers.referer ?? null,
    });
    inFlight += 1;
    maxInFlight = Math.max(maxInFlight, inFlight);
    let ended = false;
    const end = () => {
      if (!ended) {
        ended = true;
        inFlight -= 1;
      }
    };
    res.on("close", () => {
      if (!res.writableFinished) closed.push(name);
      end();
    });
    const how = plans.get(name)?.shift() ?? {};
    const answer = () => {
      const bytes = object;
      const m = /^bytes=(\d+)-$/.exec(req.headers.range ?? "");
      if (how.stall) return;
      if (how.status) {
        res.writeHead(how.status, { "content-length": 0 });
        res.end();
        return;
      }
      if (how.cut !== undefined) {
        res.writeHead(200, { "content-length": bytes.length });
        // Chromium drops bytes that come together with the end of a short body, so the end
        // waits for release(name), once the page has counted the bytes sent.
        res.write(bytes.subarray(0, how.cut), () => {
          if (how.cut > 0) gates.set(name, () => res.socket.end());
          else res.socket.end();
        });
        return;
      }
      if (how.chunked) {
        res.writeHead(200);
        res.write(bytes.subarray(0, 300));
        res.end(bytes.subarray(300));
        return;
      }
      if (m && !how.ignoreRange) {
        const start = Number(m[1]) + (how.shift ?? 0);
        const from = how.startZero ? 0 : start;
        res.writeHead(206, {
          "content-length": bytes.length - from,
          "content-range": `bytes ${from}-${bytes.length - 1}/${bytes.length}`,
        });
        res.end(bytes.subarray(from));
        return;
      }
      res.writeHead(200, { "content-length": bytes.length });
      res.end(bytes);
    };
    if (how.hold) {
      gates.set(name, answer);
    } else {
      answer();
    }
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: (name) => `${origin}/o/${encodeURIComponent(name)}?X-Amz-Signature=secret-${name.length}`,
    put: (name, bytes) => objects.set(name, bytes),
    plan: (name, ...behaviours) => plans.set(name, behaviours),
    release: (name) => {
      const g = gates.get(name);
      gates.delete(name);
      g?.();
    },
    held: (name) => gates.has(name),
    requests: (name) => log.filter((r) => r.name === name),
    all: () => log,
    closed: () => closed,
    reset() {
      log.length = 0;
      closed.length = 0;
      maxInFlight = 0;
      plans.clear();
    },
    maxInFlight: () => maxInFlight,
    async stop() {
      server.closeAllConnections();
      server.close();
    },
  };
}

// ---- driving the page

async function withStoragePage(body) {
  storage.reset();
  const context = await browser.newContext();
  await context.addCookies([{ name: "session", value: "page-cookie", url: storage.origin }]);
  const page = await context.newPage();
  const problems = [];
  const consoleText = [];
  page.on("pageerror", (e) => problems.push(e.message));
  page.on("console", (m) => consoleText.push(m.text()));
  await page.clock.install();
  await page.goto(storage.origin + "/");
  try {
    await body(page, consoleText);
    assert.deepEqual(problems, [], "page errors");
    // Presigned URLs are credentials: none reaches the console.
    for (const line of consoleText) assert.ok(!line.includes("X-Amz-Signature"), line);
    for (const r of storage.all()) {
      assert.equal(r.cookie, null, "fragments are fetched without credentials");
      assert.equal(r.referer, null, "fragments are fetched without a referrer");
    }
  } finally {
    await context.close();
  }
}

// Starts a reassembly in the page and moves the page's clock until it settles; `during` runs
// (with the page) once it has started. The result: {ok, sha256, verified, type, size, digest,
// stages, progress} or {ok: false, message, events, stages, progress}.
async function reassemble(page, plan, options = {}, during) {
  await page.evaluate(
    ({ plan, options }) => {
      window.__stages = [];
      window.__progress = [];
      window.__result = null;
      const hex = (buf) =>
        [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, "0")).join("");
      OrvantaClient.reassemble(plan, {
        ...options,
        onStage: (s, m) => window.__stages.push([s, m]),
        onProgress: (got, total) => window.__progress.push([got, total]),
      }).then(
        async (r) => {
          const bytes = await r.blob.arrayBuffer();
          window.__result = {
            ok: true,
            sha256: r.sha256,
            verified: r.verified,
            type: r.blob.type,
            size: bytes.byteLength,
            digest: hex(await crypto.subtle.digest("SHA-256", bytes)),
          };
        },
        (e) => {
          window.__result = { ok: false, message: e.message, events: e.orvantaEvents ?? null };
        },
      );
    },
    { plan, options },
  );
  if (during) await during(page);
  const result = await waitFor(
    "the reassembly to settle",
    () => page.evaluate(() => window.__result),
    { step: () => page.clock.runFor(250), tries: 400 },
  );
  return {
    ...result,
    stages: await page.evaluate(() => window.__stages),
    progress: await page.evaluate(() => window.__progress),
  };
}

const bytesOf = (n) => randomBytes(n);

// Ends the cut answer of `name` once the page has counted `bytes` bytes in all.
async function cutAt(page, name, bytes) {
  await waitFor(
    `${bytes} bytes counted with ${name} held`,
    async () => ({
      counted: await page.evaluate(() => window.__progress.at(-1)?.[0] ?? 0),
      held: storage.held(name),
    }),
    { done: (s) => s.counted >= bytes && s.held, step: () => page.clock.runFor(5), tries: 2000 },
  );
  storage.release(name);
}

function assertFile(result, file) {
  assert.equal(result.ok, true, result.message);
  assert.equal(result.size, file.bytes.length);
  assert.equal(result.sha256, sha(file.bytes));
  assert.equal(result.digest, sha(file.bytes));
}

// What a fragment's attempt says when its body stops short with the connection closed.
const CUT_ERROR = "network error";

// ---- tests

test("fragments listed 2, 0, 1 come out in sequence order, verified, with the stages and progress", () =>
  withStoragePage(async (page) => {
    const file = await makeFile(bytesOf(2500));
    const result = await reassemble(page, file.plan);
    assertFile(result, file);
    assert.equal(result.verified, true);
    assert.equal(result.type, "text/plain");
    assert.deepEqual(result.stages[0], ["fetch", "Fetching 3 fragments in parallel…"]);
    assert.deepEqual(
      result.stages
        .slice(1, 4)
        .map((s) => s[1])
        .sort(),
      ["Decrypting fragment 1/3…", "Decrypting fragment 2/3…", "Decrypting fragment 3/3…"],
    );
    assert.deepEqual(result.stages.at(-1), ["verify", "Verifying whole-file SHA-256…"]);
    assert.deepEqual(result.progress.at(-1), [2500 + 3 * 16, 2500]);
  }));

test("the associated data by version: 0, missing and null open without any, 1 as the host builds it, 2 fails", () =>
  withStoragePage(async (page) => {
    // The layout's own example: "abc", sequence 1 of 3.
    assert.equal(aadV1("abc", 1, 3).toString("hex"), "317c6162637c0000000100000003");
    for (const aad of [0, undefined, null, 1]) {
      const file = await makeFile(bytesOf(1500), { aad });
      assertFile(await reassemble(page, file.plan), file);
    }
    // AES-GCM has no difference between absent and empty associated data.
    const empty = await makeFile(bytesOf(1500), { aad: 0, emptyAad: true });
    assertFile(await reassemble(page, empty.plan), empty);

    const two = await makeFile(bytesOf(1500), { aad: 1 });
    two.plan.fragments[1].aad_version = 2;
    storage.reset();
    const result = await reassemble(page, two.plan);
    assert.equal(result.message, "unknown aad_version: 2");
    assert.ok(Array.isArray(result.events));
    assert.equal(storage.all().length, 0, "nothing is fetched for a plan that cannot open");
  }));

test("the host's cipher and the page's Web Crypto open each other's fragments", () =>
  withStoragePage(async (page) => {
    for (const aad of [0, 1]) {
      const file = await makeFile(bytesOf(3000), { aad, sealer: "tool" });
      assertFile(await reassemble(page, file.plan), file);
    }
    // Sealed in the page, opened by the host: AES-256 and AES-128, with and without data.
    for (const [keyBytes, aad] of [
      [32, 1],
      [16, 0],
      [16, 1],
    ]) {
      const plain = bytesOf(777);
      const key = randomBytes(keyBytes);
      const nonce = randomBytes(12);
      const fileId = "0123456789abcdef0123456789abcdef";
      const sealed = Buffer.from(
        await page.evaluate(
          async ({ plain, key, nonce, aad, fileId }) => {
            const data = new Uint8Array(fileId.length + 11);
            data.set(new TextEncoder().encode(`1|${fileId}|`));
            new DataView(data.buffer).setUint32(fileId.length + 3, 4);
            new DataView(data.buffer).setUint32(fileId.length + 7, 9);
            const k = await crypto.subtle.importKey("raw", new Uint8Array(key), "AES-GCM", false, [
              "encrypt",
            ]);
            const params = { name: "AES-GCM", iv: new Uint8Array(nonce), tagLength: 128 };
            if (aad === 1) params.additionalData = data;
            return [
              ...new Uint8Array(await crypto.subtle.encrypt(params, k, new Uint8Array(plain))),
            ];
          },
          { plain: [...plain], key: [...key], nonce: [...nonce], aad, fileId },
        ),
      );
      const opened = execFileSync(
        TOOL,
        ["open", b64(key), b64(nonce), String(aad), fileId, "4", "9"],
        { input: sealed },
      );
      assert.ok(opened.equals(plain), `key ${keyBytes}, aad ${aad}`);
    }
    // A 16-byte key opens as AES-128 in the page too.
    const small = await makeFile(bytesOf(1200), { keyBytes: 16 });
    assertFile(await reassemble(page, small.plan), small);
  }));

test("the whole-file digest: missing skips, upper-case matches, wrong fails with the trail", () =>
  withStoragePage(async (page) => {
    const missing = await makeFile(bytesOf(1100), { digest: "missing" });
    const skipped = await reassemble(page, missing.plan);
    assertFile(skipped, missing);
    assert.equal(skipped.verified, false);
    const emptyText = { ...missing.plan, sha256: "" };
    assert.equal((await reassemble(page, emptyText)).verified, false);

    const upper = await makeFile(bytesOf(1100), { digest: "upper" });
    const matched = await reassemble(page, upper.plan);
    assertFile(matched, upper);
    assert.equal(matched.verified, true);

    const wrong = await makeFile(bytesOf(1100), { digest: "wrong" });
    const failed = await reassemble(page, wrong.plan);
    assert.equal(failed.ok, false);
    assert.equal(failed.message, "reassembled file failed SHA-256 verification");
    assert.deepEqual(failed.events, []);
  }));

test("an empty list gives an empty file, checked against the digest", () =>
  withStoragePage(async (page) => {
    const empty = {
      file_id: "x",
      size: 0,
      fragment_count: 0,
      fragments: [],
      sha256: sha(Buffer.alloc(0)),
    };
    const result = await reassemble(page, empty);
    assert.equal(result.ok, true);
    assert.equal(result.size, 0);
    assert.equal(result.verified, true);
    assert.equal(result.type, "application/octet-stream");
    const bad = await reassemble(page, { ...empty, sha256: sha(Buffer.from("x")) });
    assert.equal(bad.message, "reassembled file failed SHA-256 verification");
  }));

test("a plan that does not cover the sequences 0..n-1 exactly is refused", () =>
  withStoragePage(async (page) => {
    const file = await makeFile(bytesOf(3000), { aad: 0, digest: "missing" });
    const f = file.plan.fragments;
    const coverage = "unreadable plan: its fragments are not the sequences 0 to fragment_count - 1";
    const cases = [
      ["a duplicate", { ...file.plan, fragments: [f[0], f[1], { ...f[1] }] }, coverage],
      [
        "a gap",
        {
          ...file.plan,
          fragment_count: undefined,
          fragments: [f[0], f[1]].map((x) => ({
            ...x,
            sequence: x.sequence === 1 ? 3 : x.sequence,
          })),
        },
        coverage,
      ],
      ["one missing", { ...file.plan, fragments: [f[0], f[1]] }, coverage],
      ["a count too high", { ...file.plan, fragment_count: 4 }, coverage],
      [
        "fragments not a list",
        { ...file.plan, fragments: { 0: f[0] } },
        "unreadable plan: not a download plan",
      ],
      ["no plan", null, "unreadable plan: not a download plan"],
      [
        "a sequence as text",
        { ...file.plan, fragments: [{ ...f[0], sequence: "0" }, f[1], f[2]] },
        "unreadable plan: not a download plan",
      ],
    ];
    for (const [name, plan, message] of cases) {
      const result = await reassemble(page, plan);
      assert.equal(result.message, message, name);
      assert.ok(Array.isArray(result.events), `${name}: the error carries the trail`);
    }
    assert.equal(storage.all().length, 0);
    // Without fragment_count the list alone must be 0..n-1.
    assertFile(await reassemble(page, { ...file.plan, fragment_count: undefined }), file);
  }));

test("a cut fragment resumes with a range and counts its held bytes once", () =>
  withStoragePage(async (page) => {
    const file = await makeFile(bytesOf(3000));
    storage.plan(file.name(1), { cut: 400 });
    const result = await reassemble(page, file.plan, {}, () =>
      cutAt(page, file.name(1), 2 * 1016 + 400),
    );
    assertFile(result, file);
    assert.deepEqual(
      storage.requests(file.name(1)).map((r) => r.range),
      [null, "bytes=400-"],
    );
    const sealed = 1016;
    const got = result.progress.map((p) => p[0]);
    assert.deepEqual(
      got,
      [...got].sort((a, b) => a - b),
      "progress never goes back",
    );
    assert.equal(got.at(-1), 3 * sealed);
  }));

test("bodies without a length, or longer than the plan allows for, are joined as they come", () =>
  withStoragePage(async (page) => {
    const file = await makeFile(bytesOf(3000));
    storage.plan(file.name(0), { chunked: true });
    storage.plan(file.name(2), { chunked: true });
    assertFile(await reassemble(page, file.plan), file);
    // A plan whose size is too small for its fragments: no buffer is sized from the replies.
    assertFile(await reassemble(page, { ...file.plan, size: 10 }), file);
  }));

test("the trail of a resumed fragment, an ignored range, a 206 from byte 0 and a shifted start", () =>
  withStoragePage(async (page) => {
    const sealed = 1016;
    for (const [name, second, event, requests] of [
      [
        "ignored",
        { ignoreRange: true },
        { event: "range-ignored", had: 400 },
        [null, "bytes=400-"],
      ],
      [
        "from zero",
        { startZero: true },
        { event: "range-ignored", had: 400 },
        [null, "bytes=400-"],
      ],
      ["shifted", { shift: 7 }, null, [null, "bytes=400-", null]],
    ]) {
      const file = await makeFile(bytesOf(3000), { order: [0, 1, 2] });
      storage.plan(file.name(1), { cut: 400 }, second);
      // The trail is read from a failure: fragment 2 fails for good once fragment 1 is open.
      storage.plan(file.name(2), { hold: true, status: 404 }, { status: 404 }, { status: 404 });
      const result = await reassemble(page, file.plan, { concurrency: 2, retries: 2 }, async () => {
        await cutAt(page, file.name(1), 1016 + 400);
        await waitFor(
          "fragment 1 open with fragment 2 held",
          async () => ({
            open: await page.evaluate(() =>
              window.__stages.some((s) => s[1] === "Decrypting fragment 2/3…"),
            ),
            held: storage.held(file.name(2)),
          }),
          { done: (s) => s.open && s.held, step: () => page.clock.runFor(250), tries: 400 },
        );
        storage.release(file.name(2));
      });
      assert.equal(result.ok, false, name);
      assert.deepEqual(
        storage.requests(file.name(1)).map((r) => r.range),
        requests,
        name,
      );
      const ones = result.events.filter((e) => e.seq === 1);
      // The time of the event is the page's clock's, so only its range is known here.
      const now = await page.evaluate(() => performance.now());
      assert.ok(
        Number.isInteger(ones[0].t) && ones[0].t >= 0 && ones[0].t <= now,
        `${name}: t ${ones[0].t} of ${now}`,
      );
      assert.deepEqual(
        ones[0],
        {
          seq: 1,
          t: ones[0].t,
          event: "retry",
          attempt: 1,
          got: 400,
          expected: sealed,
          error: CUT_ERROR,
        },
        name,
      );
      if (event) {
        assert.deepEqual({ event: ones[1].event, had: ones[1].had }, event, name);
        const got = result.progress.map((p) => p[0]);
        const drop = got.findIndex((g, i) => i > 0 && g < got[i - 1]);
        assert.equal(
          got[drop - 1] - got[drop],
          400,
          `${name}: progress goes back by the dropped bytes`,
        );
      } else {
        assert.deepEqual(
          {
            event: ones[1].event,
            attempt: ones[1].attempt,
            got: ones[1].got,
            error: ones[1].error,
          },
          { event: "retry", attempt: 2, got: 0, error: "resumed at byte 407 instead of 400" },
        );
      }
      assert.equal(result.message, "fragment GET 404");
    }
  }));

test("four failed attempts end the reassembly; three and then a success do not", () =>
  withStoragePage(async (page) => {
    const file = await makeFile(bytesOf(2000));
    storage.plan(file.name(0), { status: 503 }, { status: 503 }, { status: 503 });
    assertFile(await reassemble(page, file.plan), file);
    assert.equal(storage.requests(file.name(0)).length, 4);

    const fails = await makeFile(bytesOf(2000));
    storage.plan(fails.name(0), ...Array(10).fill({ status: 503 }));
    const result = await reassemble(page, fails.plan);
    assert.equal(result.message, "fragment GET 503");
    assert.equal(storage.requests(fails.name(0)).length, 4);
    assert.deepEqual(
      result.events.filter((e) => e.seq === 0).map((e) => [e.event, e.attempt, e.error]),
      [1, 2, 3, 4].map((n) => ["retry", n, "fragment GET 503"]),
    );
    // The failure stops the others: nothing more is asked for after it.
    const after = storage.all().length;
    await page.clock.runFor(20_000);
    assert.equal(storage.all().length, after);
  }));

test("options out of range are clamped: no empty file for concurrency 0, NaN retries stop", () =>
  withStoragePage(async (page) => {
    const file = await makeFile(bytesOf(2000));
    for (const concurrency of [0, NaN, -3, "2", Infinity]) {
      assertFile(await reassemble(page, file.plan, { concurrency }), file);
    }
    const fails = await makeFile(bytesOf(900));
    storage.plan(fails.name(0), ...Array(20).fill({ status: 500 }));
    const result = await reassemble(page, fails.plan, { retries: NaN });
    assert.equal(result.message, "fragment GET 500");
    assert.equal(storage.requests(fails.name(0)).length, 4);
    storage.plan(fails.name(0), { status: 500 }, { status: 500 });
    assert.equal((await reassemble(page, fails.plan, { retries: -1 })).message, "fragment GET 500");
    assert.equal(storage.requests(fails.name(0)).length, 5);
  }));

test("a flipped tag byte is asked for once and named with the host's text; keys are checked", () =>
  withStoragePage(async (page) => {
    const file = await makeFile(bytesOf(2500));
    const name = file.name(1);
    const sealed = await (await fetch(storage.url(name))).arrayBuffer();
    const flipped = Buffer.from(sealed);
    flipped[flipped.length - 1] ^= 0x01;
    storage.put(name, flipped);
    storage.reset();
    const result = await reassemble(page, file.plan);
    assert.equal(result.message, "fragment 1: decryption failed (GCM tag mismatch)");
    assert.equal(storage.requests(name).length, 1);

    const keys = await makeFile(bytesOf(500));
    for (const [key, nonce, message] of [
      [b64(randomBytes(24)), keys.fragments[0].nonce, "unexpected key length 24"],
      ["not base64!", keys.fragments[0].nonce, "bad base64 in plan"],
      [keys.fragments[0].key, b64(randomBytes(8)), "unexpected nonce length 8"],
    ]) {
      const plan = { ...keys.plan, fragments: [{ ...keys.fragments[0], key, nonce }] };
      const r = await reassemble(page, plan);
      assert.equal(r.message, message);
      assert.ok(!JSON.stringify(r).includes(key), "no key in the error or the trail");
    }
  }));

test("at most `concurrency` fragments are in flight", () =>
  withStoragePage(async (page) => {
    const file = await makeFile(bytesOf(6000), { order: [0, 1, 2, 3, 4, 5] });
    for (let i = 0; i < 6; i++) storage.plan(file.name(i), { hold: true });
    const result = await reassemble(page, file.plan, { concurrency: 2 }, async () => {
      let released = 0;
      await waitFor(
        "every fragment let go, two at a time",
        () => {
          const waiting = [...Array(6).keys()].filter((i) => storage.held(file.name(i)));
          if (waiting.length === 2 || (waiting.length > 0 && released >= 4)) {
            assert.ok(waiting.length <= 2);
            storage.release(file.name(waiting[0]));
            released += 1;
          }
          return { released, waiting };
        },
        { done: (s) => s.released === 6, step: () => page.clock.runFor(10), tries: 5000 },
      );
    });
    assertFile(result, file);
    assert.equal(storage.maxInFlight(), 2);
  }));

test("a silent connection fails the attempt after a minute and the others are stopped", () =>
  withStoragePage(async (page) => {
    // Only the test moves the clock here: the minute is counted against the page's time alone.
    await pauseClock(page);
    const file = await makeFile(bytesOf(4000), { order: [0, 1, 2, 3] });
    storage.plan(file.name(0), { stall: true });
    storage.plan(file.name(1), { stall: true });
    const result = await reassemble(page, file.plan, { concurrency: 2, retries: 0 }, async () => {
      await waitFor(
        "both stalled fragments asked for",
        () => storage.requests(file.name(1)).length,
        { step: () => page.clock.runFor(10), tries: 200 },
      );
      await page.clock.runFor(59_000);
      assert.equal(
        await page.evaluate(() => window.__result),
        null,
        "still waiting before a minute",
      );
      await page.clock.runFor(2_000);
    });
    assert.equal(result.message, "the connection stalled: no bytes for 60 s");
    assert.deepEqual(
      [result.events[0].event, result.events[0].error],
      ["retry", "the connection stalled: no bytes for 60 s"],
    );
    assert.ok([0, 1].includes(result.events[0].seq));
    // Neither later fragment was asked for, and the other stalled request was let go.
    assert.equal(storage.requests(file.name(2)).length + storage.requests(file.name(3)).length, 0);
    const closed = await waitFor("both stalled requests let go", () => storage.closed(), {
      done: (c) => c.length >= 2,
      step: () => page.clock.runFor(10),
      tries: 100,
    });
    assert.deepEqual(closed.sort(), [file.name(0), file.name(1)].sort());
  }));

test("a network error carries a text and no URL", () =>
  withStoragePage(async (page) => {
    const file = await makeFile(bytesOf(900));
    storage.plan(file.name(0), { cut: 0 }, { cut: 0 });
    const result = await reassemble(page, file.plan, { retries: 1 });
    assert.equal(result.ok, false);
    assert.ok(result.message.length > 0);
    assert.ok(!JSON.stringify(result).includes("X-Amz-Signature"));
    assert.ok(!JSON.stringify(result).includes(storage.origin));
  }));

// ---- through the main page, the host's storage proxy and the fake service

test("in a browser the main page reassembles a file of the fake service through the host", async () => {
  const fake = await startFake();
  try {
    await withPage(
      browser,
      { service: fake },
      async (page, host) => {
        const user = {
          email: "reassembly@orvanta.test",
          password: "a-long-password-1",
          name: "Rea Sembly",
        };
        await fake.control("POST", "/users", user);
        const bytes = bytesOf(700_000);
        await fake.control("POST", "/downloads", {
          node: "n-reassembly",
          bytes: b64(bytes),
          fragment_size: 256 * 1024,
          aad_version: 1,
        });
        await fake.control("POST", "/downloads", {
          node: "n-aes128",
          bytes: b64(bytes.subarray(0, 5000)),
          fragment_size: 2048,
          key_bytes: 16,
          aad_version: 0,
        });
        await signIn(page, host, user);
        const results = await page.evaluate(async () => {
          const out = [];
          for (const id of ["n-reassembly", "n-aes128"]) {
            const plan = await (await fetch("/api/download-plan/" + id)).json();
            const r = await OrvantaClient.reassemble(plan);
            const buf = await r.blob.arrayBuffer();
            const digest = [...new Uint8Array(await crypto.subtle.digest("SHA-256", buf))]
              .map((b) => b.toString(16).padStart(2, "0"))
              .join("");
            out.push({ sha256: r.sha256, verified: r.verified, size: buf.byteLength, digest });
          }
          return out;
        });
        assert.deepEqual(results, [
          { sha256: sha(bytes), verified: true, size: bytes.length, digest: sha(bytes) },
          {
            sha256: sha(bytes.subarray(0, 5000)),
            verified: true,
            size: 5000,
            digest: sha(bytes.subarray(0, 5000)),
          },
        ]);
        // The fragments went through the host's storage proxy.
        const fetched = (await fake.requests()).filter((r) => r.endpoint === "storage");
        assert.equal(fetched.length, 3 + 3);
      },
      { prepare: (page, host) => stripBridge(page.context(), host) },
    );
  } finally {
    await fake.stop();
  }
});
