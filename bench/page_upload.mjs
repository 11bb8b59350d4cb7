#!/usr/bin/env node
// Uploads from the main page as in the app: a folder of many small files (the folder picker)
// and one large file (the file picker), from headless Chromium through orvanta-test-host's real
// routes (encrypted on this machine by the host) into orvanta-fake-service's storage. Prints,
// per batch, the time until the page's last line says it was secured, files per second, MiB/s,
// and the page's main-thread busy time over that span (Chromium's task duration), then the aims.
//
//   node bench/page_upload.mjs [files] [MiB]   # default 2000 1024
//
// Uses the built test programs below build/ (or ORVANTA_TEST_HOST and ORVANTA_FAKE_SERVICE).
import { randomBytes } from "node:crypto";
import { closeSync, mkdirSync, mkdtempSync, openSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
process.env.ORVANTA_TEST_HOST ??= join(root, "build", "tests", "orvanta-test-host");
process.env.ORVANTA_FAKE_SERVICE ??= join(root, "build", "tests", "orvanta-fake-service");
const { launchBrowser, signIn, startFake, startHost } = await import("../tests/browser/rig.mjs");

const FILES = Number(process.argv[2] || 2000);
const MIB = Number(process.argv[3] || 1024);
const PER_FOLDER = 100;
const LIMIT_MS = 30 * 60 * 1000;
// What a person should get: the page stays responsive while it uploads (its main thread busy
// at most a quarter of each batch), and a folder of 2,000 small files is secured in about a
// minute.
const BUSY_SHARE_MAX = 0.25;
const SMALL_FILES_PER_S = 30;

const dir = mkdtempSync(join(tmpdir(), "orvanta-page-upload-"));
const fake = await startFake();
const host = await startHost({ service: fake });
const browser = await launchBrowser();
try {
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
    chunk[0] = i & 0xff;  // no two MiB alike
    writeSync(fd, chunk);
  }
  closeSync(fd);

  const user = { email: "uploads@orvanta.test", password: "a-long-password-1", name: "Ulla Uploads" };
  await fake.control("POST", "/users", user);
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
  await signIn(page, host, user);
  await page.locator("#grid .empty, #grid .row").first().waitFor();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const busy = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;

  const batch = async (name, input, path, files, bytes) => {
    const line = page.locator("#tasks .task.done, #xfer-body .task.done", { hasText: `✓ Secured ${files} files` }).first();
    const busy0 = await busy();
    const t0 = performance.now();
    await page.setInputFiles(input, path);
    await line.waitFor({ timeout: LIMIT_MS });
    const secs = (performance.now() - t0) / 1000;
    const busySecs = (await busy()) - busy0;
    await page.locator("#tasks .task.done, #xfer-body .task.done").evaluateAll((lines) => lines.forEach((l) => l.remove()));
    return { name, files, mib: bytes / (1 << 20), secs, busySecs };
  };
  const rows = [
    await batch("small files", "#folder-input", small, FILES, smallBytes),
    await batch("one large file", "#file-input", big, 1, MIB * (1 << 20)),
  ];

  console.log(`page uploads in the app: ${FILES} small files, one file of ${MIB} MiB`);
  console.log("batch             files       MiB   seconds   files/s     MiB/s   main-thread busy s (%)");
  for (const r of rows) {
    console.log(`${r.name.padEnd(15)} ${String(r.files).padStart(7)} ${r.mib.toFixed(1).padStart(9)} ${r.secs.toFixed(2).padStart(9)}` +
                ` ${(r.files / r.secs).toFixed(1).padStart(9)} ${(r.mib / r.secs).toFixed(1).padStart(9)}` +
                `   ${r.busySecs.toFixed(2).padStart(8)} (${(100 * r.busySecs / r.secs).toFixed(1)}%)`);
  }
  const aim = (name, value, op, target, decimals = 2) => {
    const met = op === ">=" ? value >= target : value <= target;
    console.log(`aim ${name}: ${value.toFixed(decimals)} (${op} ${target}) ${met ? "met" : "missed"}`);
  };
  const [smallRow, bigRow] = rows;
  aim("page_upload_small_files_per_s", smallRow.files / smallRow.secs, ">=", SMALL_FILES_PER_S, 1);
  for (const [label, r] of [["small", smallRow], ["large", bigRow]]) {
    aim(`page_upload_${label}_busy_share`, r.busySecs / r.secs, "<=", BUSY_SHARE_MAX);
  }
} finally {
  await browser.close();
  await host.stop();
  await fake.stop();
  rmSync(dir, { recursive: true, force: true });
}
