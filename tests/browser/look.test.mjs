// What a person sees of the main page at the window's own sizes, against the test host and
// orvanta-fake-service: the page's icons draw on any machine (each icon's box in a row and in
// the viewer's bar holds more than one colour), the bar above the list keeps one row from
// 1024 px up with a row selected and every menu open (nothing overlaps, a long path shortens
// from the left, "⋯" is a pop-up closed by Escape and by a click outside), and the details
// panel's storage map fits inside the panel, or says nothing without regions.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launchBrowser, signIn, startFake, waitFor, withPage as pageOf } from "./rig.mjs";

let browser;
let fake;
before(async () => {
  browser = await launchBrowser();
  fake = await startFake();
});
after(async () => {
  await browser?.close();
  await fake?.stop();
});

const withService = (body, extra) => pageOf(browser, { service: fake }, body, extra);

let people = 0;
async function person() {
  people += 1;
  const user = {
    email: `look${people}@orvanta.test`,
    password: "a-long-password-1",
    name: `Lou Look${people}`,
  };
  const { id } = await fake.control("POST", "/users", user);
  return { ...user, id };
}

// A folder path deep and long enough to need shortening, with files at its end; the ids.
async function seedDeep(owner) {
  const names = [
    "Quarterly planning and budget reviews",
    "Engineering department shared documents",
    "Archived project deliverables 2024",
    "Final versions for the board",
  ];
  const nodes = names.map((name, i) => ({
    type: "folder",
    name,
    owner: owner.id,
    ...(i > 0 ? { parent_index: i - 1 } : {}),
  }));
  const last = nodes.length - 1;
  nodes.push(
    {
      type: "file",
      name: "Board report.pdf",
      content_type: "application/pdf",
      size: 4096,
      frags: 3,
      owner: owner.id,
      parent_index: last,
    },
    {
      type: "file",
      name: "notes.txt",
      content_type: "text/plain",
      size: 10,
      frags: 3,
      owner: owner.id,
      parent_index: last,
    },
    {
      type: "file",
      name: "blob.xyz",
      content_type: "application/octet-stream",
      size: 10,
      frags: 3,
      owner: owner.id,
      parent_index: last,
    },
  );
  const { ids } = await fake.control("POST", "/nodes", { nodes });
  return { folders: ids.slice(0, names.length), files: ids.slice(names.length) };
}

async function openFolderById(page, id) {
  await page.evaluate((folder) => HOOKS.openFolder(folder), id);
  await page.locator("#grid .row:not(.head) .name", { hasText: "notes.txt" }).waitFor();
}

// How many distinct colours a PNG holds, counted in a blank page of the browser's own.
async function colours(page, png) {
  const blank = await page.context().newPage();
  try {
    return await blank.evaluate(async (b64) => {
      const img = new Image();
      img.src = "data:image/png;base64," + b64;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.width;
      canvas.height = img.height;
      const ctx = canvas.getContext("2d");
      ctx.drawImage(img, 0, 0);
      const data = ctx.getImageData(0, 0, img.width, img.height).data;
      const seen = new Set();
      for (let i = 0; i < data.length; i += 4)
        seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
      return seen.size;
    }, png.toString("base64"));
  } finally {
    await blank.close();
  }
}

// A picture of the box. The list redraws its rows now and then (its timed refresh draws the
// same listing again), and a row replaced between Playwright finding the box and measuring it
// fails that one picture; the next look finds the row drawn anew. Any other failure, or a box
// never drawn by the deadline, fails with what was last seen.
const REDRAWN = /not attached to the DOM|Node is either not visible or not an HTMLElement/;
async function shotOf(box, what) {
  const shot = await waitFor(
    `a picture of ${what}`,
    async () => {
      try {
        return { png: await box.screenshot() };
      } catch (e) {
        if (!REDRAWN.test(e.message)) throw e;
        return { error: e.message.split("\n")[0] };
      }
    },
    { done: (seen) => !!seen.png, stepMs: 100 },
  );
  return shot.png;
}

async function assertDrawn(page, locator, what) {
  const count = await locator.count();
  assert.ok(count > 0, `${what}: no icons`);
  for (let i = 0; i < count; i++) {
    const box = locator.nth(i);
    const name = await box.evaluate(
      (n) => n.getAttribute("data-icon") || n.closest("[title]")?.title || n.textContent,
    );
    const png = await shotOf(box, `the icon box of "${name}"`);
    assert.ok((await colours(page, png)) > 1, `${what}: the icon box of "${name}" is blank`);
  }
}

test("the icons of a row and of the viewer's bar draw: none of their boxes is one colour", () =>
  withService(async (page, host) => {
    await page.setViewportSize({ width: 1280, height: 800 });
    const ann = await person();
    const { folders } = await seedDeep(ann);
    await signIn(page, host, ann);
    await page.locator("#grid .row:not(.head) .name", { hasText: "Quarterly planning" }).waitFor();
    await assertDrawn(
      page,
      page.locator("#grid .row:not(.head)").first().locator(".ico svg, .acts svg"),
      "folder row",
    );
    await assertDrawn(page, page.locator("#side .nav:not([hidden]) svg"), "sidebar");
    await openFolderById(page, folders[folders.length - 1]);
    for (const name of ["Board report.pdf", "blob.xyz"]) {
      const row = page.locator("#grid .row:not(.head)", { hasText: name });
      await row.locator(".acts .ib").first().waitFor();
      await assertDrawn(page, row.locator(".ico svg, .acts svg"), name);
    }
    // The preview button is the eye, and the viewer's bar has its Delete icon.
    const preview = page
      .locator("#grid .row:not(.head)", { hasText: "notes.txt" })
      .locator("button.preview svg");
    assert.equal(await preview.getAttribute("data-icon"), "eye");
    await page.evaluate(() => HOOKS.openViewer(LAST.find((n) => n.name === "notes.txt")));
    const bar = page.locator("#viewer .vw-acts");
    await bar.locator(".vw-act").first().waitFor();
    await assertDrawn(page, bar.locator(".vw-act .ic svg"), "viewer bar");
    assert.ok(
      (await bar.locator(".vw-act.danger svg[data-icon=trash]").count()) === 1,
      "Delete has its icon",
    );
  }));

// Every visible child of the bar and of its groups, as boxes; no two may overlap.
async function barBoxes(page) {
  return page.evaluate(() => {
    const bar = document.getElementById("crumbs").parentElement;
    const leaves = [...bar.querySelectorAll("button, .crumb, .sep, .crumb-gap, .count")].filter(
      (n) => n.getClientRects().length > 0 && !n.closest("#upset-menu"),
    );
    return leaves.map((n) => {
      const r = n.getBoundingClientRect();
      return {
        what: n.id || n.textContent.trim() || n.title,
        left: r.left,
        right: r.right,
        top: r.top,
        bottom: r.bottom,
      };
    });
  });
}

async function assertOneRow(page, label) {
  const height = await page.evaluate(
    () => document.getElementById("crumbs").parentElement.getBoundingClientRect().height,
  );
  assert.ok(height <= 44, `${label}: the bar is ${height} px high`);
  const boxes = await barBoxes(page);
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i];
      const b = boxes[j];
      const overlap =
        Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 &&
        Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
      assert.ok(!overlap, `${label}: "${a.what}" overlaps "${b.what}"`);
    }
  }
  const barRight = await page.evaluate(
    () => document.getElementById("crumbs").parentElement.getBoundingClientRect().right,
  );
  for (const b of boxes)
    assert.ok(b.right <= barRight + 1, `${label}: "${b.what}" is past the bar's edge`);
}

for (const [width, height] of [
  [1024, 700],
  [1280, 800],
]) {
  test(`the bar keeps one row at ${width} x ${height} with a row selected and each menu open`, () =>
    withService(async (page, host) => {
      await page.setViewportSize({ width, height });
      const ann = await person();
      const { folders } = await seedDeep(ann);
      await signIn(page, host, ann);
      await openFolderById(page, folders[folders.length - 1]);
      await page.locator("#folder-acts .btn", { hasText: "Share this folder" }).waitFor();
      await assertOneRow(page, "a folder");
      if (width === 1024) {
        assert.equal(
          await page.locator("#crumbs .crumb-gap").innerText(),
          "…",
          "the path shortens from the left",
        );
      }
      assert.equal(
        await page.locator("#crumbs .crumb.here").innerText(),
        "Final versions for the board",
      );

      await page
        .locator("#grid .row:not(.head)", { hasText: "Board report.pdf" })
        .locator("input.sel")
        .check();
      await page.locator("#selinfo .count", { hasText: "1 selected" }).waitFor();
      await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => r(true))));
      await assertOneRow(page, "a row selected");

      // "⋯": a pop-up under its button; the bar stays as it was; Escape and a click outside close it.
      for (const close of ["Escape", "outside"]) {
        if (!(await page.locator("#up-advanced").isVisible())) {
          await page.click("#bar-more");
          await page
            .locator(".ctx-menu .item", { hasText: "Upload files with options…" })
            .waitFor();
          await page.keyboard.press("Escape");
          await page.locator(".ctx-menu").waitFor({ state: "detached" });
          break;
        }
        await page.click("#up-advanced");
        const menu = page.locator("#upset-menu");
        await menu.locator(".item", { hasText: "Folder(s)…" }).waitFor();
        const button = await page.locator("#up-advanced").boundingBox();
        const box = await menu.boundingBox();
        assert.ok(box.y >= button.y + button.height - 1, "the menu opens under its button");
        await assertOneRow(page, "upload options open");
        if (close === "Escape") await page.keyboard.press("Escape");
        else await page.mouse.click(width / 2, height - 40);
        await menu.waitFor({ state: "hidden" });
      }

      // The bar's own "•••" holds what didn't fit, and each item menu opens and closes.
      if (await page.locator("#bar-more").isVisible()) {
        await page.click("#bar-more");
        assert.ok((await page.locator(".ctx-menu .item").count()) > 0);
        await assertOneRow(page, "the bar's menu open");
        await page.keyboard.press("Escape");
        await page.locator(".ctx-menu").waitFor({ state: "detached" });
      }
      await page.locator("#selinfo button", { hasText: "More actions" }).click();
      await page.locator(".ctx-menu .item", { hasText: "Rename" }).waitFor();
      await assertOneRow(page, "More actions open");
      await page.keyboard.press("Escape");
      await page.locator(".ctx-menu").waitFor({ state: "detached" });
    }));
}

test("the details panel's storage map fits the panel, and without regions nothing is said of them", () =>
  withService(async (page, host) => {
    await page.setViewportSize({ width: 1280, height: 800 });
    const ann = await person();
    const { ids } = await fake.control("POST", "/nodes", {
      nodes: [
        { name: "mapped.txt", content_type: "text/plain", size: 1, frags: 3, owner: ann.id },
        { name: "nowhere.txt", content_type: "text/plain", size: 1, frags: 3, owner: ann.id },
      ],
    });
    await fake.control("POST", "/viewer", {
      node: ids[0],
      bytes: Buffer.from("x").toString("base64"),
      regions: ["eu", "japan"],
    });
    await fake.control("POST", "/viewer", {
      node: ids[1],
      bytes: Buffer.from("x").toString("base64"),
      regions: [],
    });
    await page.addInitScript(() => {
      if (window.top === window) localStorage.setItem("orv-viewer-tech", "1");
    });
    await signIn(page, host, ann);
    await page.locator("#grid .row:not(.head) .name", { hasText: "mapped.txt" }).waitFor();
    await page.evaluate(() =>
      HOOKS.openViewer(
        LAST.find((n) => n.name === "mapped.txt"),
        { info: true },
      ),
    );
    const map = page.locator("#viewer .vw-map");
    await map.waitFor();
    const panel = await page.locator("#viewer .vw-info").boundingBox();
    const drawn = await map.boundingBox();
    assert.ok(
      drawn.x >= panel.x && drawn.x + drawn.width <= panel.x + panel.width + 0.5,
      `the map (${drawn.x}..${drawn.x + drawn.width}) lies inside the panel (${panel.x}..${panel.x + panel.width})`,
    );
    await page.keyboard.press("Escape");

    await page.evaluate(() =>
      HOOKS.openViewer(
        LAST.find((n) => n.name === "nowhere.txt"),
        { info: true },
      ),
    );
    await page.locator("#viewer .vw-proof .kv").first().waitFor();
    await page.waitForFunction(
      () => document.querySelector("#viewer .vw-regions")?.hidden === true,
    );
    const info = await page.locator("#viewer .vw-info").innerText();
    assert.ok(!info.includes("Scattered across") && !info.includes("Storage regions"), info);
  }));

test("a double-click on a name opens the file once: the second click points at the first open", () =>
  withService(async (page, host) => {
    await page.setViewportSize({ width: 1280, height: 800 });
    const ann = await person();
    await fake.control("POST", "/nodes", {
      nodes: [{ name: "twice.txt", content_type: "text/plain", size: 5, frags: 3, owner: ann.id }],
    });
    const starts = [];
    page.on("request", (r) => {
      if (r.method() === "POST" && new URL(r.url()).pathname === "/__download")
        starts.push(r.url());
    });
    await signIn(page, host, ann);
    const name = page.locator("#grid .row:not(.head) button.name", { hasText: "twice.txt" });
    await name.dblclick();
    const lines = page.locator(".task", { hasText: "twice.txt" });
    await lines.filter({ hasText: "✗" }).first().waitFor(); // the test host has no default app
    assert.equal(await lines.count(), 1, "one line for one open");
    assert.equal(starts.length, 1, "one start of the download behind the open");
  }));

test("the list keeps its columns when the person signs out and in again", () =>
  withService(async (page, host) => {
    await page.setViewportSize({ width: 1280, height: 800 });
    const ann = await person();
    await fake.control("POST", "/nodes", {
      nodes: [{ name: "cols.txt", content_type: "text/plain", size: 5, frags: 3, owner: ann.id }],
    });
    await signIn(page, host, ann);
    const columns = async () => {
      await page.locator("#grid .row:not(.head) .name", { hasText: "cols.txt" }).waitFor();
      return page.evaluate(() =>
        ["cols-mid", "cols-narrow"]
          .filter((c) => document.getElementById("grid").classList.contains(c))
          .concat(
            [...document.querySelectorAll("#grid .row.head > span")]
              .filter((s) => s.getClientRects().length > 0)
              .map((s) => [...s.classList].find((c) => c.startsWith("c-")) || s.className),
          ),
      );
    };
    const first = await columns();
    assert.ok(first.includes("c-date") && first.includes("c-type"), first.join(" "));
    await page.click("#user-btn");
    await page.click("#logout");
    await page.locator("#login-form").waitFor({ state: "visible" });
    await page.fill("#u", ann.email);
    await page.fill("#p", ann.password);
    await page.click("#login-form button[type=submit]");
    await page.locator("#app").waitFor({ state: "visible" });
    assert.deepEqual(await columns(), first);
  }));

test("the Transfers header speaks for the newest line: a later success after an older failure", () =>
  withService(async (page, host) => {
    const ann = await person();
    await signIn(page, host, ann);
    await page.evaluate(() => {
      newTask("old.bin").set("Fetching…", { indet: true }).done("✗ broke", { error: true });
      newTask("new.bin").set("Fetching…", { indet: true }).done("✓ fine", { error: false });
    });
    assert.equal(await page.locator("#xfer-sum").innerText(), "new.bin: ✓ fine");
  }));
