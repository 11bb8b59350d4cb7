// The world outline script and the licence page, as the test host serves them: the outline's
// path grammar and box, that its script defines nothing but ORV_WORLD_PATH, and that the
// licence page lists every package whose files the build embeds and the Debian package of
// every library `ldd` finds in the program, under the page's policy.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { readFileSync, realpathSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import { after, before, test } from "node:test";

import { launchBrowser, startHost, withPage as pageOf } from "./rig.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

let browser;
let host;
before(async () => {
  browser = await launchBrowser();
  host = await startHost();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const served = async (path) => {
  const res = await fetch(host.url(path));
  assert.equal(res.status, 200, path);
  return res.text();
};

test("world-map.js defines only ORV_WORLD_PATH: closed outlines of integer steps inside 360 x 180", async () => {
  const text = await served("/world-map.js");
  const context = vm.createContext({});
  const before = new Set(Object.getOwnPropertyNames(context));
  vm.runInContext(text, context);
  const added = Object.getOwnPropertyNames(context).filter((k) => !before.has(k));
  assert.deepEqual(added, ["ORV_WORLD_PATH"]);
  const path = context.ORV_WORLD_PATH;
  assert.equal(typeof path, "string");

  const outline = /M(-?\d+) (-?\d+)l((?:-?\d+ -?\d+)(?: -?\d+ -?\d+)*)z/y;
  let outlines = 0;
  let at = 0;
  while (at < path.length) {
    outline.lastIndex = at;
    const m = outline.exec(path);
    assert.ok(m, `an outline at character ${at}: ${path.slice(at, at + 40)}`);
    let x = Number(m[1]);
    let y = Number(m[2]);
    const steps = m[3].split(" ").map(Number);
    assert.ok(steps.length >= 4, "an outline has at least three points");
    for (let i = 0; i <= steps.length; i += 2) {
      assert.ok(x >= 0 && x <= 360 && y >= 0 && y <= 180, `point ${x},${y} lies in the box`);
      // No step jumps across the map, as an outline crossing the antimeridian would.
      assert.ok(Math.abs(steps[i] ?? 0) < 90, `a step of ${steps[i]} in x`);
      x += steps[i] ?? 0;
      y += steps[i + 1] ?? 0;
    }
    outlines += 1;
    at = outline.lastIndex;
  }
  // Every continent is there, and the small islands are not.
  assert.ok(outlines >= 20 && outlines <= 200, `${outlines} outlines`);
  // The script is ASCII, so it reads the same whatever encoding a page assumes; so is the
  // reassembly script.
  for (const script of [text, await served("/orvanta-client.js")]) {
    assert.ok(/^[\x09\x0a\x0d\x20-\x7e]*$/.test(script));
  }
  // It is what the generator makes from the pinned package.
  assert.equal(text, readFileSync(join(root, "ui", "world-map.js"), "utf8"));
});

test("the land is where the region dots are", () =>
  pageOf(browser, {}, async (page, h) => {
    await page.goto(h.url("/"));
    const inside = await page.evaluate(() => {
      const ns = "http://www.w3.org/2000/svg";
      const svg = document.createElementNS(ns, "svg");
      svg.setAttribute("viewBox", "0 0 360 180");
      const land = document.createElementNS(ns, "path");
      land.setAttribute("d", ORV_WORLD_PATH);
      svg.append(land);
      document.body.append(svg);
      const at = (x, y) => {
        const p = svg.createSVGPoint();
        p.x = x;
        p.y = y;
        return land.isPointInFill(p);
      };
      // canada, us-east, eu, india, australia on land; mid-Atlantic and mid-Pacific at sea.
      return [
        at(106, 45),
        at(100, 51),
        at(189, 40),
        at(253, 71),
        at(331, 124),
        at(150, 60),
        at(30, 100),
      ];
    });
    assert.deepEqual(inside, [true, true, true, true, true, false, false]);
  }));

// The Debian packages of the libraries the program loads, as ldd resolves them and dpkg knows
// them (a path may be known with or without /usr, or as the file a link points to).
function linkedPackages(program) {
  const paths = execFileSync("ldd", [program], { encoding: "utf8" })
    .split("\n")
    .map((line) => /(?:=> )?(\/\S+) \(0x[0-9a-f]+\)/.exec(line)?.[1])
    .filter(Boolean);
  const spellings = (p) => [
    ...new Set(
      [p, realpathSync(p)].flatMap((q) => [q, q.startsWith("/usr/") ? q.slice(4) : "/usr" + q]),
    ),
  ];
  const owners = new Map();
  const run = spawnSync("dpkg", ["-S", ...new Set(paths.flatMap(spellings))], { encoding: "utf8" });
  for (const line of run.stdout.split("\n")) {
    const at = line.indexOf(": ");
    if (at < 0 || line.startsWith("diversion ")) continue;
    owners.set(line.slice(at + 2).trim(), line.slice(0, at).split(",")[0].trim().split(":")[0]);
  }
  return new Map(
    paths.map((p) => [
      p,
      spellings(p)
        .map((q) => owners.get(q))
        .find(Boolean) ?? null,
    ]),
  );
}

test(
  "the licence page lists every embedded package and every library the program links, with " +
    "their licence texts, and runs no script",
  () =>
    pageOf(browser, {}, async (page, h) => {
      await page.goto(h.url("/licenses"));
      assert.equal(await page.title(), "Open-Source Licenses — Orvanta");
      assert.equal(await page.locator("a.back").getAttribute("href"), "/");
      assert.equal(await page.locator("a.back").textContent(), "← Back to Orvanta");
      assert.equal(await page.locator("h1").textContent(), "Open-Source Licenses");
      const packages = [
        JSON.parse(readFileSync(join(root, "node_modules", "pdfjs-dist", "package.json"), "utf8")),
        JSON.parse(readFileSync(join(root, "node_modules", "world-atlas", "package.json"), "utf8")),
        JSON.parse(readFileSync(join(root, "cmake", "licences", "natural-earth.json"), "utf8")),
      ];
      const rows = await page.locator("tbody tr").evaluateAll((trs) =>
        trs.map((tr) => {
          const cells = [...tr.cells];
          const link = cells[2].querySelector("a");
          return {
            name: cells[0].firstChild.textContent.trim(),
            kind: cells[0].querySelector(".kind").textContent,
            version: cells[1].textContent,
            licence: cells[2].textContent,
            anchor: link.hash.slice(1),
            text:
              document.getElementById(link.hash.slice(1))?.nextElementSibling?.textContent ?? null,
            source: cells[3].querySelector("a")?.href ?? null,
          };
        }),
      );
      assert.equal(
        await page.locator("p.lead").textContent(),
        `Orvanta Desktop includes the following open-source software. ${rows.length} ` +
          "packages; the licence texts follow the list.",
      );
      assert.deepEqual(
        rows.slice(0, 3).map((r) => [r.name, r.version, r.licence]),
        packages.map((p) => [p.name, p.version, `${p.license} (text)`]),
      );
      assert.equal(
        rows[0].text,
        readFileSync(join(root, "node_modules", "pdfjs-dist", "LICENSE"), "utf8"),
      );
      assert.equal(
        rows[1].text,
        readFileSync(join(root, "node_modules", "world-atlas", "LICENSE"), "utf8"),
      );
      assert.equal(
        rows[2].text,
        readFileSync(join(root, "cmake", "licences", "natural-earth.txt"), "utf8"),
      );
      for (const r of rows) if (r.source !== null) assert.match(r.source, /^https:\/\//);

      // Every library the program loads is there under its Debian package, with that package's
      // own copyright file as its text, and so are the libraries compiled in from headers.
      const debian = new Map(
        rows.filter((r) => r.kind === "Debian package").map((r) => [r.name, r]),
      );
      const linked = linkedPackages(process.env.ORVANTA_DESKTOP);
      assert.ok(linked.size > 20, `${linked.size} libraries`);
      const missing = [...linked]
        .filter(([, pkg]) => pkg === null || !debian.has(pkg))
        .map(([p, pkg]) => `${p} (${pkg})`);
      assert.deepEqual(missing, [], "every linked library is listed");
      for (const pkg of ["libboost1.81-dev", "nlohmann-json3-dev"]) assert.ok(debian.has(pkg), pkg);
      for (const [name, r] of debian) {
        assert.equal(r.text, readFileSync(`/usr/share/doc/${name}/copyright`, "utf8"), name);
        assert.match(r.version, /\d/, name);
        assert.notEqual(r.licence.trim(), "(text)", name);
      }
      // A text shared by several packages is written once.
      const texts = await page.locator("h3 + pre").allTextContents();
      assert.equal(new Set(texts).size, texts.length, "no text twice");
      assert.equal(texts.length, new Set(rows.map((r) => r.anchor)).size);

      assert.equal(await page.locator("h2").textContent(), "Licence texts");
      assert.equal(await page.locator("script").count(), 1, "only the host's injected element");
    }),
);
