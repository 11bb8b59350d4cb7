#!/usr/bin/env node
// Uploads from the main page as in the app: a folder of many small files (the folder picker)
// and one large file (the file picker), from headless Chromium through orvanta-test-host's real
// routes (encrypted on this machine by the host) into a real storage server (nginx on loopback
// TLS, started by build/bench/storage_server); orvanta-fake-service issues the plans and, at
// finalize, decrypts and checks what nginx stored. Prints, per batch, the time from the picker's
// change to the page's last line saying it was secured, the part of it the fake spent in its
// finalize (decrypting and checking everything stored: the service's work, not this app's), the
// rest as the page and the host's time, files per second and MiB/s over that, the page's
// main-thread busy time over the span (Chromium's task duration), and the curl tool PUTting the
// same stored objects to the same server at the same parallelism; then the aims, against the
// page and the host's time. While a batch runs nothing of the benchmark's own runs in the page:
// the page notes the start and the end itself, and the one evaluate awaiting that end polls
// nothing.
//
//   node bench/page_upload.mjs [files] [MiB]   # default 2000 1024
//
// Uses the built programs below build/ (or ORVANTA_TEST_HOST, ORVANTA_FAKE_SERVICE and
// ORVANTA_STORAGE_SERVER).
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { once } from "node:events";
import {
  closeSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
  writeSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
process.env.ORVANTA_TEST_HOST ??= join(root, "build", "tests", "orvanta-test-host");
process.env.ORVANTA_FAKE_SERVICE ??= join(root, "build", "tests", "orvanta-fake-service");
const STORAGE_SERVER =
  process.env.ORVANTA_STORAGE_SERVER ?? join(root, "build", "bench", "storage_server");
const { launchBrowser, signIn, startFake, startHost } = await import("../tests/browser/rig.mjs");

const FILES = Number(process.argv[2] || 2000);
const MIB = Number(process.argv[3] || 1024);
const PER_FOLDER = 100;
// How long each step may take before the benchmark stops and says where it stalled: a batch,
// curl's run after it, and everything else (starting, signing in, stopping).
const BATCH_LIMIT_MS = 30 * 60 * 1000;
const CURL_LIMIT_MS = 10 * 60 * 1000;
const STEP_LIMIT_MS = 2 * 60 * 1000;
// The page's lanes in the app (UPLOAD_PARALLEL_APP): small files at once.
const PAGE_LANES = 12;
// The host's fragment budget: a fragment of n MiB takes n + 1 of its permits.
const FRAGMENT_BUDGET = 256;
// What a person should get: the page stays responsive while it uploads (its main thread busy
// at most a quarter of each batch), a folder of 2,000 small files is secured in a few seconds,
// and a large file moves at most of the speed the machine and the server allow.
const BUSY_SHARE_MAX = 0.25;
const SMALL_FILES_PER_S = 300;
const LARGE_VS_CURL = 0.7;

// Resolves as `promise` does, or fails after `ms` naming what it waited for (and what `seen()`
// then gives), so a stall reports where it stalled instead of hanging; a failure of the
// promise names it too.
async function within(what, ms, promise, seen) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(async () => {
      let detail = "";
      if (seen) {
        try {
          detail = `; ${await seen()}`;
        } catch (e) {
          detail = `; could not look at it: ${e.message}`;
        }
      }
      reject(new Error(`stalled: gave up after ${ms / 1000} s waiting for ${what}${detail}`));
    }, ms);
  });
  try {
    return await Promise.race([
      promise.catch((e) => {
        throw new Error(`while waiting for ${what}: ${e.message}`, { cause: e });
      }),
      limit,
    ]);
  } finally {
    clearTimeout(timer);
  }
}

// The storage server: its CA file, connect-to entries and root folder, and curl on request.
async function startStorage() {
  const child = spawn(STORAGE_SERVER, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await lines.next();
    if (done) throw new Error(`${STORAGE_SERVER} stopped`);
    return JSON.parse(value);
  };
  let info;
  try {
    info = await within(`${STORAGE_SERVER} to start nginx`, STEP_LIMIT_MS, next());
  } catch (e) {
    child.kill();
    throw e;
  }
  return {
    ...info,
    async curlUpload(files, parallel) {
      child.stdin.write(JSON.stringify({ curl_upload: files, parallel }) + "\n");
      const got = await within(`curl to PUT ${files.length} objects`, CURL_LIMIT_MS, next());
      if (!got.ok) throw new Error(`the curl ceiling failed: ${got.error}`);
      return got;
    },
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, "exit");
    },
  };
}

// The stored fragment objects of every file uploaded since `before` (the file ids then).
const ingestDir = (storage) => join(storage.root, "ingest");
const fileIds = (storage) =>
  existsSync(ingestDir(storage)) ? readdirSync(ingestDir(storage)) : [];
function storedSince(storage, before) {
  const old = new Set(before);
  return fileIds(storage)
    .filter((id) => !old.has(id))
    .flatMap((id) =>
      readdirSync(join(ingestDir(storage), id)).map((seq) => join(ingestDir(storage), id, seq)),
    );
}

const dir = mkdtempSync(join(tmpdir(), "orvanta-page-upload-"));
// What was started, stopped last first at the end, each within its limit.
const stops = [];
let failed = false;
try {
  const storage = await startStorage();
  stops.push(["nginx", () => storage.stop()]);
  const fake = await within(
    "the fake service to start",
    STEP_LIMIT_MS,
    startFake({ storageRoot: storage.root }),
  );
  stops.push(["the fake service", () => fake.stop()]);
  // One CA file for both servers, the fake's API entry and nginx's for storage.
  const cas = join(dir, "cas.pem");
  writeFileSync(cas, readFileSync(storage.ca, "utf8") + "\n" + readFileSync(fake.ca, "utf8"));
  const host = await within(
    "the test host to start",
    STEP_LIMIT_MS,
    startHost({
      service: { base: fake.base, ca: cas, connectTo: [fake.connectTo[0], ...storage.connect_to] },
    }),
  );
  stops.push(["the test host", () => host.stop()]);
  const browser = await within("Chromium to start", STEP_LIMIT_MS, launchBrowser());
  stops.push(["Chromium", () => browser.close()]);

  // The small files: 1 to 4 KiB each, a hundred to a folder.
  const small = join(dir, "Small");
  let smallBytes = 0;
  for (let i = 0; i < FILES; i += 1) {
    const sub = join(small, `d${Math.floor(i / PER_FOLDER)}`);
    if (i % PER_FOLDER === 0) mkdirSync(sub, { recursive: true });
    const bytes = randomBytes(1024 * (1 + (i % 4)));
    writeFileSync(join(sub, `f${i}.bin`), bytes);
    smallBytes += bytes.length;
  }
  const big = join(dir, "big.bin");
  const chunk = randomBytes(1 << 20);
  const fd = openSync(big, "w");
  for (let i = 0; i < MIB; i += 1) {
    chunk[0] = i & 0xff; // no two MiB alike
    writeSync(fd, chunk);
  }
  closeSync(fd);

  const user = {
    email: "uploads@orvanta.test",
    password: "a-long-password-1",
    name: "Ulla Uploads",
  };
  await fake.control("POST", "/users", user);
  const page = await (
    await browser.newContext({ viewport: { width: 1400, height: 900 } })
  ).newPage();
  page.setDefaultTimeout(STEP_LIMIT_MS);
  // What the page shows, for a stall's message: its address and its task lines.
  const pageState = async () => {
    const lines = await within(
      "the page to answer",
      10_000,
      page
        .locator("#tasks .task, #xfer-body .task")
        .evaluateAll((all) => all.map((t) => `[${t.className}] ${t.textContent}`)),
    );
    return `the page at ${page.url()} shows ${lines.length ? lines.join(" | ") : "no task lines"}`;
  };
  await within("the sign-in to show the app", STEP_LIMIT_MS, signIn(page, host, user), pageState);
  await within(
    "the file list to show",
    STEP_LIMIT_MS,
    page.locator("#grid .empty, #grid .row").first().waitFor(),
    pageState,
  );
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const busy = async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;

  // The page's own watch on a batch: the picker's change and the line that says it is done,
  // stamped on the page's clock by a listener and an observer, so nothing polls during it.
  // A line that ends in failure ends the wait with its text. Gives the line the page will show,
  // written as the page writes counts ("✓ Secured 2,000 files", "✓ Secured 1 file").
  const arm = (input, files) =>
    page.evaluate(
      ([input, files]) => {
        const text =
          "✓ Secured " +
          new Intl.NumberFormat().format(files) +
          (files === 1 ? " file" : " files") +
          " · ";
        window.__batch = { start: null, end: null };
        const picker = document.querySelector(input);
        picker.addEventListener(
          "change",
          () => {
            window.__batch.start = performance.now();
          },
          { capture: true, once: true },
        );
        const lines = [document.getElementById("tasks"), document.getElementById("xfer-body")];
        window.__batchDone = new Promise((resolve, reject) => {
          const seen = new MutationObserver(() => {
            const done = lines.flatMap((l) => [...l.querySelectorAll(".task.done")]);
            const failed = done.find((t) => t.classList.contains("error"));
            if (!failed && !done.some((t) => t.textContent.includes(text))) return;
            seen.disconnect();
            window.__batch.end = performance.now();
            if (failed)
              reject(
                new Error(`the batch failed: the page says ${JSON.stringify(failed.textContent)}`),
              );
            else resolve();
          });
          for (const l of lines)
            seen.observe(l, { childList: true, subtree: true, characterData: true });
        });
        return text;
      },
      [input, files],
    );
  // The spans the fake spent answering finalize requests, merged, in seconds.
  const finalizeSecs = (requests) => {
    const spans = requests
      .filter((r) => r.target.split("?")[0] === "/api/finalize-plans" && r.answer_end_ms !== null)
      .map((r) => [r.answer_start_ms, r.answer_end_ms])
      .sort((a, b) => a[0] - b[0]);
    let total = 0;
    let [from, to] = [null, null];
    for (const [a, b] of spans) {
      if (to === null || a > to) {
        if (to !== null) total += to - from;
        [from, to] = [a, b];
      } else {
        to = Math.max(to, b);
      }
    }
    if (to !== null) total += to - from;
    return total / 1000;
  };

  const batch = async (name, input, path, files, bytes, parallelOf) => {
    const before = fileIds(storage);
    await fake.control("POST", "/requests/clear");
    const text = await arm(input, files);
    const busy0 = await busy();
    await within(
      `the ${name} to be picked`,
      STEP_LIMIT_MS,
      page.setInputFiles(input, path),
      pageState,
    );
    await within(
      `the page to say "${text.trim()}"`,
      BATCH_LIMIT_MS,
      page.evaluate(() => window.__batchDone),
      pageState,
    );
    const busySecs = (await busy()) - busy0;
    const { start, end } = await page.evaluate(() => window.__batch);
    const secs = (end - start) / 1000;
    const fakeSecs = finalizeSecs(await fake.requests());
    await page
      .locator("#tasks .task.done, #xfer-body .task.done")
      .evaluateAll((lines) => lines.forEach((l) => l.remove()));
    const objects = storedSince(storage, before);
    const parallel = parallelOf(objects);
    const curl = await storage.curlUpload(objects, parallel);
    return {
      name,
      files,
      mib: bytes / (1 << 20),
      secs,
      fakeSecs,
      appSecs: secs - fakeSecs,
      busySecs,
      parallel,
      curlSecs: curl.wall_seconds,
    };
  };
  const smallParallel = (objects) => Math.min(PAGE_LANES, objects.length);
  const largeParallel = (objects) => {
    const fragment = Math.max(...objects.map((f) => statSync(f).size - 16)); // less the GCM tag
    return Math.min(
      Math.floor(FRAGMENT_BUDGET / (Math.floor(fragment / (1 << 20)) + 1)),
      objects.length,
    );
  };
  const rows = [
    await batch("small files", "#folder-input", small, FILES, smallBytes, smallParallel),
    await batch("one large file", "#file-input", big, 1, MIB * (1 << 20), largeParallel),
  ];

  console.log(
    `page uploads in the app into ${storage.version}: ${FILES} small files, one file of ${MIB} MiB`,
  );
  console.log(
    "batch             files       MiB   seconds  finalize s   app s   files/s     MiB/s" +
      "   main-thread busy s (%)   parallel   curl s   curl MiB/s   vs curl",
  );
  for (const r of rows) {
    console.log(
      `${r.name.padEnd(15)} ${String(r.files).padStart(7)} ${r.mib.toFixed(1).padStart(9)} ${r.secs.toFixed(2).padStart(9)}` +
        ` ${r.fakeSecs.toFixed(2).padStart(11)} ${r.appSecs.toFixed(2).padStart(7)}` +
        ` ${(r.files / r.appSecs).toFixed(1).padStart(9)} ${(r.mib / r.appSecs).toFixed(1).padStart(9)}` +
        `   ${r.busySecs.toFixed(2).padStart(8)} (${((100 * r.busySecs) / r.secs).toFixed(1).padStart(4)}%)` +
        `       ${String(r.parallel).padStart(4)} ${r.curlSecs.toFixed(2).padStart(8)}` +
        ` ${(r.mib / r.curlSecs).toFixed(1).padStart(12)} ${(r.curlSecs / r.appSecs).toFixed(2).padStart(9)}`,
    );
  }
  const aim = (name, value, op, target, decimals = 2) => {
    const met = op === ">=" ? value >= target : value <= target;
    console.log(
      `aim ${name}: ${value.toFixed(decimals)} (${op} ${target}) ${met ? "met" : "missed"}`,
    );
  };
  const [smallRow, bigRow] = rows;
  aim(
    "page_upload_small_files_per_s",
    smallRow.files / smallRow.appSecs,
    ">=",
    SMALL_FILES_PER_S,
    1,
  );
  aim("page_upload_large_vs_curl", bigRow.curlSecs / bigRow.appSecs, ">=", LARGE_VS_CURL);
  for (const [label, r] of [
    ["small", smallRow],
    ["large", bigRow],
  ]) {
    aim(`page_upload_${label}_busy_share`, r.busySecs / r.secs, "<=", BUSY_SHARE_MAX);
  }
} catch (e) {
  // Said before the stops, which may stall in turn.
  failed = true;
  console.error(`page_upload: ${e.stack ?? e}`);
} finally {
  for (const [what, stop] of stops.reverse()) {
    try {
      await within(`${what} to stop`, STEP_LIMIT_MS, stop());
    } catch (e) {
      failed = true;
      console.error(`page_upload: ${e.message}`);
    }
  }
  rmSync(dir, { recursive: true, force: true });
}
// Whatever did not stop would keep this process waiting.
if (failed) process.exit(1);
