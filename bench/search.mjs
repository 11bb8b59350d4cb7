#!/usr/bin/env node
// One keystroke's cached search in headless Chromium: the main page from orvanta-test-host
// against orvanta-fake-service, its view cache filled with 400 folder listings holding 20,000
// rows in all (or the counts given). Times: the name search over every cached listing for a
// term that matches nothing (a full scan), the same scoped to a folder whose subfolders are
// cached, and a keystroke in the search box with the instant cached matches drawn and laid
// out. Best and median of 21 runs.
//
//   node bench/search.mjs [listings] [rows]
//
// Uses the built test programs below build/ (or ORVANTA_TEST_HOST and ORVANTA_FAKE_SERVICE).
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
process.env.ORVANTA_TEST_HOST ??= join(root, "build", "tests", "orvanta-test-host");
process.env.ORVANTA_FAKE_SERVICE ??= join(root, "build", "tests", "orvanta-fake-service");
const { launchBrowser, signIn, startFake, startHost } = await import("../tests/browser/rig.mjs");

const LISTINGS = Number(process.argv[2] || 400);
const ROWS = Number(process.argv[3] || 20000);
const RUNS = 21;
// A keystroke answers within one frame at 60 Hz.
const AIMS = { scan_ms: 16, scoped_ms: 16, keystroke_ms: 16 };

const fake = await startFake();
const host = await startHost({ service: fake });
const browser = await launchBrowser();
try {
  const user = { email: "search@orvanta.test", password: "a-long-password-1", name: "Sean Search" };
  await fake.control("POST", "/users", user);
  const page = await (
    await browser.newContext({ viewport: { width: 1400, height: 900 } })
  ).newPage();
  await signIn(page, host, user);
  await page.locator("#grid .empty").waitFor();

  const samples = await page.evaluate(
    async ({ listings, rows, runs }) => {
      // The service is never asked: only the cached part of a keystroke is measured.
      window.searchBoth = () => Promise.resolve();
      clearTimeout(searchTimer);
      VCACHE.clear();
      const per = Math.ceil(rows / listings);
      // Folder i holds folder 2i+1 and 2i+2 (a tree), then its files.
      for (let i = 0; i < listings; i++) {
        const children = [];
        for (const sub of [2 * i + 1, 2 * i + 2])
          if (sub < listings)
            children.push({
              id: "fld_" + sub,
              type: "folder",
              name: "Folder " + sub,
              owner: ME.id,
            });
        while (children.length < per)
          children.push({
            id: "fil_" + i + "_" + children.length,
            type: "file",
            name: "Quarterly report " + i + "-" + children.length + ".pdf",
            owner: ME.id,
            size: 1000,
          });
        const data = { folder: { id: "fld_" + i }, children };
        vcPut("/api/tree?folder=fld_" + i, data, JSON.stringify(data));
      }
      const held = [...VCACHE.values()].reduce((n, e) => n + (e.lower ? e.lower.length : 0), 0);
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const out = { scan_ms: [], scoped_ms: [], keystroke_ms: [] };
      const box = document.getElementById("gs-q");
      for (let run = 0; run < runs; run++) {
        let t0 = performance.now();
        if (vcSearch("no such name " + run).length !== 0) throw new Error("a match for nothing");
        out.scan_ms.push(performance.now() - t0);
        t0 = performance.now();
        vcSearch("zz-nothing", 60, "fld_1");
        out.scoped_ms.push(performance.now() - t0);
        await frame();
        t0 = performance.now();
        box.value = "report " + (run % 10);
        box.dispatchEvent(new Event("input"));
        document.getElementById("gs-drop").getBoundingClientRect(); // style and layout done
        out.keystroke_ms.push(performance.now() - t0);
        if (document.querySelectorAll("#gs-drop .gs-row").length === 0)
          throw new Error("no cached matches drawn");
      }
      return { out, held, entries: VCACHE.size };
    },
    { listings: LISTINGS, rows: ROWS, runs: RUNS },
  );

  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`${samples.entries} cached listings, ${samples.held} rows, ${RUNS} runs`);
  console.log("step            best ms   median ms");
  for (const [k, xs] of Object.entries(samples.out)) {
    console.log(
      `${k.padEnd(15)} ${Math.min(...xs)
        .toFixed(2)
        .padStart(7)}   ${median(xs).toFixed(2).padStart(9)}`,
    );
  }
  for (const [k, target] of Object.entries(AIMS)) {
    const value = median(samples.out[k]);
    console.log(
      `aim search_${k}: ${value.toFixed(2)} (<= ${target}) ${value <= target ? "met" : "missed"}`,
    );
  }
} finally {
  await browser.close();
  await host.stop();
  await fake.stop();
}
