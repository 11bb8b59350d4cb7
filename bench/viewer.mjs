#!/usr/bin/env node
// The viewer on a 100-page PDF (or the count given) in headless Chromium: the main page from
// orvanta-test-host against orvanta-fake-service. Times from the open to the first page drawn,
// then scrolls through every page and reads what the pages hold afterwards: the canvases still
// alive with their pixel bytes, and the page's JavaScript heap. Best and median of five runs.
//
//   node bench/viewer.mjs [pages]
//
// Uses the built test programs below build/ (or ORVANTA_TEST_HOST and ORVANTA_FAKE_SERVICE).
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
process.env.ORVANTA_TEST_HOST ??= join(root, "build", "tests", "orvanta-test-host");
process.env.ORVANTA_FAKE_SERVICE ??= join(root, "build", "tests", "orvanta-fake-service");
const { launchBrowser, signIn, startFake, startHost } = await import("../tests/browser/rig.mjs");
const { makePdf } = await import("../tests/browser/pdf_fixture.mjs");

const PAGES = Number(process.argv[2] || 100);
const RUNS = 5;
// The first page within a second of the open; after a scroll to the end only the pages near the
// view keep their canvases (a handful of A4 pages at the device pixel ratio).
const AIMS = {
  first_page_ms: [1000, "<="],
  canvases_after_scroll: [12, "<="],
  canvas_mib_after_scroll: [64, "<="],
};

const fake = await startFake();
const host = await startHost({ service: fake });
const browser = await launchBrowser();
try {
  const user = { email: "pdf@orvanta.test", password: "a-long-password-1", name: "Paige Pages" };
  const { id } = await fake.control("POST", "/users", user);
  const bytes = makePdf(Array.from({ length: PAGES }, (_, i) => (i % 2 ? [842, 595] : [595, 842])));
  const [node] = (
    await fake.control("POST", "/nodes", {
      nodes: [{ name: "long.pdf", content_type: "application/pdf", size: bytes.length, owner: id }],
    })
  ).ids;
  await fake.control("POST", "/viewer", { node, bytes: bytes.toString("base64") });

  const page = await (
    await browser.newContext({ viewport: { width: 1400, height: 900 } })
  ).newPage();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  await signIn(page, host, user);
  await page.locator("#grid .row:not(.head) .name", { hasText: "long.pdf" }).waitFor();
  const samples = {
    first_page_ms: [],
    canvases_after_scroll: [],
    canvas_mib_after_scroll: [],
    heap_mib_after_scroll: [],
  };
  for (let run = 0; run < RUNS; run++) {
    const first = await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const t0 = performance.now();
          HOOKS.openViewer(LAST.find((n) => n.name === "long.pdf"));
          const watch = setInterval(() => {
            if (document.querySelector("#viewer canvas[data-drawn='1']")) {
              clearInterval(watch);
              resolve(performance.now() - t0);
            }
            if (performance.now() - t0 > 30000) {
              clearInterval(watch);
              reject(new Error("no page drawn"));
            }
          }, 5);
        }),
    );
    const held = await page.evaluate(async () => {
      const box = document.querySelector("#viewer .vw-body");
      const pause = () => new Promise((r) => setTimeout(r, 30));
      for (let y = 0; y <= box.scrollHeight; y += box.clientHeight / 2) {
        box.scrollTop = y;
        await pause();
      }
      await new Promise((r) => setTimeout(r, 500));
      const canvases = [...document.querySelectorAll("#viewer canvas")];
      return {
        canvases: canvases.length,
        bytes: canvases.reduce((n, c) => n + c.width * c.height * 4, 0),
      };
    });
    const { metrics } = await cdp.send("Performance.getMetrics");
    const heap = metrics.find((m) => m.name === "JSHeapUsedSize").value;
    samples.first_page_ms.push(first);
    samples.canvases_after_scroll.push(held.canvases);
    samples.canvas_mib_after_scroll.push(held.bytes / 1048576);
    samples.heap_mib_after_scroll.push(heap / 1048576);
    await page.keyboard.press("Escape");
    await page.waitForTimeout(1200); // the viewer's check frees the document
  }

  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(
    `${PAGES}-page PDF (${(bytes.length / 1024).toFixed(0)} KiB), ${RUNS} runs, 1400 x 900 window`,
  );
  console.log("figure                    best      median");
  for (const [k, xs] of Object.entries(samples)) {
    console.log(
      `${k.padEnd(24)} ${Math.min(...xs)
        .toFixed(1)
        .padStart(7)}   ${median(xs).toFixed(1).padStart(9)}`,
    );
  }
  for (const [k, [target, how]] of Object.entries(AIMS)) {
    const value = median(samples[k]);
    const met = how === "<=" ? value <= target : value >= target;
    console.log(
      `aim viewer_${k}: ${value.toFixed(1)} (${how} ${target}) ${met ? "met" : "missed"}`,
    );
  }
} finally {
  await browser.close();
  await host.stop();
  await fake.stop();
}
