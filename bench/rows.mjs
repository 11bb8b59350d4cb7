#!/usr/bin/env node
// Drawing a listing of 20,000 rows (or the count given) in headless Chromium: the main page
// from orvanta-test-host against orvanta-fake-service, one folder seeded in bulk. Times, each
// until the next frame has been drawn: the first draw of the rows, a re-sort (by size, then
// back by name) and Select all. The list draws the rows near the view, so the times are what a
// person waits for, whatever the folder's size. Best and median of five runs.
//
//   node bench/rows.mjs [rows]
//
// Uses the built test programs below build/ (or ORVANTA_TEST_HOST and ORVANTA_FAKE_SERVICE).
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
process.env.ORVANTA_TEST_HOST ??= join(root, "build", "tests", "orvanta-test-host");
process.env.ORVANTA_FAKE_SERVICE ??= join(root, "build", "tests", "orvanta-fake-service");
const { launchBrowser, signIn, startFake, startHost } = await import("../tests/browser/rig.mjs");

const ROWS = Number(process.argv[2] || 20000);
const RUNS = 5;
// Each step within a few frames, so the page stays usable whatever the folder holds.
const AIMS = { draw_ms: 200, resort_ms: 200, select_all_ms: 100 };

const fake = await startFake();
const host = await startHost({ service: fake });
const browser = await launchBrowser();
try {
  const user = { email: "rows@orvanta.test", password: "a-long-password-1", name: "Rowan Rows" };
  const { id } = await fake.control("POST", "/users", user);
  const [folder] = (
    await fake.control("POST", "/nodes", { nodes: [{ type: "folder", name: "Many", owner: id }] })
  ).ids;
  await fake.control("POST", "/nodes/bulk", {
    owner: id,
    parent: folder,
    count: ROWS,
    prefix: "row-",
  });

  const page = await (
    await browser.newContext({ viewport: { width: 1400, height: 900 } })
  ).newPage();
  await signIn(page, host, user);
  await page.evaluate((f) => HOOKS.openFolder(f), folder);
  const listed = await page.evaluate(() => LAST.length);
  if (listed !== ROWS) throw new Error(`the folder lists ${listed} rows, not ${ROWS}`);
  const drawn = await page.locator("#grid .row:not(.head)").count();

  // The minute's automatic refresh would redraw the rows from the service mid-measure.
  await page.evaluate(() => {
    window.refreshView = () => {};
  });
  const samples = { draw_ms: [], resort_ms: [], select_all_ms: [] };
  for (let run = 0; run < RUNS; run++) {
    const got = await page.evaluate(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const timed = async (step) => {
        await frame();
        const t0 = performance.now();
        step();
        await frame();
        return performance.now() - t0;
      };
      const rows = LAST.slice();
      const draw = await timed(() => renderGrid(rows, true));
      const bySize = await timed(() => setSort("size"));
      await timed(() => setSort("name"));
      const box = document.getElementById("sel-all");
      const all = await timed(() => box.click());
      if (SEL.size !== rows.length)
        throw new Error(
          `Select all picked ${SEL.size} of ${rows.length}, LAST ${LAST.length}, same ${LAST === rows}, box ${box.isConnected} ${box.checked}`,
        );
      await timed(() => box.click());
      return { draw_ms: draw, resort_ms: bySize, select_all_ms: all };
    });
    for (const k of Object.keys(samples)) samples[k].push(got[k]);
  }

  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`${ROWS} rows (${drawn} drawn near the view), ${RUNS} runs, until the next frame`);
  console.log("step            best ms   median ms");
  for (const [k, xs] of Object.entries(samples)) {
    console.log(
      `${k.padEnd(15)} ${Math.min(...xs)
        .toFixed(1)
        .padStart(7)}   ${median(xs).toFixed(1).padStart(9)}`,
    );
  }
  for (const [k, target] of Object.entries(AIMS)) {
    const value = median(samples[k]);
    console.log(
      `aim rows_${k}: ${value.toFixed(1)} (<= ${target}) ${value <= target ? "met" : "missed"}`,
    );
  }
} finally {
  await browser.close();
  await host.stop();
  await fake.stop();
}
