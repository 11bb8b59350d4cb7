#!/usr/bin/env node
// In-page reassembly in headless Chromium: plans of 256 MiB and 1 GiB (or the sizes given, in
// MiB) through a loopback storage server, with the time of each stage and peak memory: of the
// page's renderer process, where the script's buffers live, and of all the browser's
// processes together (PSS, less what they held before).
//
//   node bench/reassembly.mjs [MiB ...]
//
// Aims: the peak stays at most 1.5 x the file size plus the fragments in flight (concurrency x
// the sealed fragment, each with its plaintext), so the join, the digest and the file object
// do not each hold a copy of the file: in the renderer, and over all the processes, where the
// browser process's blob registry may keep a file object's bytes a second time.
import { createHash, webcrypto } from "node:crypto";
import { once } from "node:events";
import { readFileSync, readdirSync } from "node:fs";
import http from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const script = readFileSync(join(root, "ui", "orvanta-client.js"));
const FRAGMENT = 16 << 20;
const CONCURRENCY = 4;
const MiB = 1 << 20;
const sizes = (process.argv.slice(2).length ? process.argv.slice(2).map(Number) : [256, 1024]).map(
  (m) => m * MiB,
);

// ---- the plan and its fragments, sealed by Node's Web Crypto

async function makePlan(size, origin, objects) {
  const fileId = createHash("md5").update(`bench-${size}`).digest("hex");
  const n = Math.ceil(size / FRAGMENT);
  const whole = createHash("sha256");
  const fragments = [];
  for (let i = 0; i < n; i++) {
    const length = Math.min(FRAGMENT, size - i * FRAGMENT);
    const plain = new Uint8Array(length);
    for (let at = 0; at < length; at += 65536) {
      webcrypto.getRandomValues(plain.subarray(at, Math.min(length, at + 65536)));
    }
    whole.update(plain);
    const key = webcrypto.getRandomValues(new Uint8Array(32));
    const nonce = webcrypto.getRandomValues(new Uint8Array(12));
    const aad = Buffer.concat([
      Buffer.from(`1|${fileId}|`),
      Buffer.from([0, 0, i >> 8, i & 255]),
      Buffer.from([0, 0, n >> 8, n & 255]),
    ]);
    const k = await webcrypto.subtle.importKey("raw", key, "AES-GCM", false, ["encrypt"]);
    const sealed = Buffer.from(
      await webcrypto.subtle.encrypt(
        { name: "AES-GCM", iv: nonce, additionalData: aad, tagLength: 128 },
        k,
        plain,
      ),
    );
    objects.set(`/o/${fileId}/${i}`, sealed);
    fragments.push({
      sequence: i,
      url: `${origin}/o/${fileId}/${i}`,
      aad_version: 1,
      key: Buffer.from(key).toString("base64"),
      nonce: Buffer.from(nonce).toString("base64"),
    });
  }
  return {
    file_id: fileId,
    size,
    sha256: whole.digest("hex"),
    fragment_count: n,
    content_type: "application/octet-stream",
    fragments,
  };
}

// ---- memory of the browser's processes

function children() {
  const parents = new Map();
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      parents.set(Number(pid), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      /* gone */
    }
  }
  const mine = new Set([process.pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of parents) {
      if (!mine.has(pid) && mine.has(ppid)) {
        mine.add(pid);
        grew = true;
      }
    }
  }
  mine.delete(process.pid);
  return [...mine];
}

// {renderer, total} in bytes.
function browserPss() {
  let total = 0;
  let renderer = 0;
  for (const pid of children()) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      if (!m) continue;
      total += Number(m[1]) * 1024;
      if (readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=renderer")) {
        renderer += Number(m[1]) * 1024;
      }
    } catch {
      /* gone */
    }
  }
  return { renderer, total };
}

// ---- one run

async function run(browser, size) {
  const objects = new Map();
  const server = http.createServer((req, res) => {
    if (req.url === "/") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end('<!doctype html><script src="/orvanta-client.js"></script>');
    } else if (req.url === "/orvanta-client.js") {
      res.writeHead(200, { "content-type": "text/javascript" });
      res.end(script);
    } else if (objects.has(req.url)) {
      const body = objects.get(req.url);
      res.writeHead(200, { "content-length": body.length });
      res.end(body);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const origin = `http://127.0.0.1:${server.address().port}`;
  const plan = await makePlan(size, origin, objects);

  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(origin + "/");
  const before = browserPss();
  const peak = { ...before };
  const sample = () => {
    const now = browserPss();
    peak.renderer = Math.max(peak.renderer, now.renderer);
    peak.total = Math.max(peak.total, now.total);
  };
  const sampler = setInterval(sample, 100);
  const result = await page.evaluate(async (plan) => {
    const marks = { start: performance.now() };
    const r = await OrvantaClient.reassemble(plan, {
      concurrency: 4,
      onStage: (stage) => {
        if (stage === "verify") marks.verify = performance.now();
      },
    });
    marks.end = performance.now();
    return { sha256: r.sha256, verified: r.verified, size: r.blob.size, marks };
  }, plan);
  clearInterval(sampler);
  sample();
  await context.close();
  server.close();
  if (result.sha256 !== plan.sha256 || result.size !== size || !result.verified) {
    throw new Error(`the reassembled file of ${size} bytes is wrong`);
  }
  const m = result.marks;
  return {
    size,
    fragments: plan.fragments.length,
    fetch: (m.verify - m.start) / 1000,
    verify: (m.end - m.verify) / 1000,
    total: (m.end - m.start) / 1000,
    rendererPeak: peak.renderer - before.renderer,
    allPeak: peak.total - before.total,
  };
}

const browser = await chromium.launch({
  executablePath: process.env.ORVANTA_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
});
const rows = [];
try {
  for (const size of sizes) rows.push(await run(browser, size));
} finally {
  await browser.close();
}

const mib = (b) => (b / MiB).toFixed(0);
console.log(
  "size MiB | fragments | fetch+decrypt s | verify s | total s | MiB/s | " +
    "renderer peak MiB | all processes peak MiB | renderer limit MiB",
);
const aims = [];
for (const r of rows) {
  const limit = 1.5 * r.size + CONCURRENCY * 2 * (FRAGMENT + 16);
  console.log(
    [
      mib(r.size),
      r.fragments,
      r.fetch.toFixed(2),
      r.verify.toFixed(3),
      r.total.toFixed(2),
      (r.size / MiB / r.total).toFixed(0),
      mib(r.rendererPeak),
      mib(r.allPeak),
      mib(limit),
    ].join(" | "),
  );
  aims.push(
    `aim renderer_peak_${mib(r.size)}MiB: ${mib(r.rendererPeak)} MiB (<= ${mib(limit)} MiB) ` +
      (r.rendererPeak <= limit ? "met" : "missed"),
  );
  aims.push(
    `aim all_processes_peak_${mib(r.size)}MiB: ${mib(r.allPeak)} MiB (<= ${mib(limit)} MiB) ` +
      (r.allPeak <= limit ? "met" : "missed"),
  );
}
for (const line of aims) console.log(line);
