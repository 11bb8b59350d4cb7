// The secure viewer of the main page against the test host and orvanta-fake-service: where each
// kind opens from the eye of its row, its tile and its search result, a hostile HTML file shown
// as plain text (desktop and browser), the failures of a refused preview, a PDF of mixed page
// sizes drawn by the embedded PDF library with its worker, closing during a download, the size
// limit, versions and restore through the request log, the technical details (provenance and
// regions), and files uploaded through the page's own file picker opened from the bytes the fake
// verified.
import assert from "node:assert/strict";
import { test } from "node:test";

import { makePdf } from "./pdf_fixture.mjs";
import { signIn, stripBridge, suite, waitFor } from "./rig.mjs";

const { fake, withService, person } = suite({
  account: (n) => ({ email: `view${n}@orvanta.test`, name: `Ida Viewer${n}` }),
});
const inBrowser = { prepare: (page, host) => stripBridge(page.context(), host) };

// Seeds files of owner, each with its preview bytes (and any other viewer seed); the ids.
async function files(owner, list) {
  const { ids } = await fake.control("POST", "/nodes", {
    nodes: list.map(({ bytes, viewer, ...n }) => ({
      owner: owner.id,
      size: bytes ? bytes.length : 10,
      frags: 3,
      ...n,
    })),
  });
  for (const [i, f] of list.entries()) {
    const seed = { ...(f.viewer || {}) };
    if (f.bytes) seed.bytes = Buffer.from(f.bytes).toString("base64");
    if (Object.keys(seed).length) await fake.control("POST", "/viewer", { node: ids[i], ...seed });
  }
  return ids;
}

const exactly = (name) => new RegExp("^" + name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");

// The listed row of the file of that name.
const rowOf = (page, name) =>
  page
    .locator("#grid .row:not(.head)", { has: page.locator(".name", { hasText: exactly(name) }) })
    .first();

// Opens the file of that name as a person does: its row's preview button (every file's row
// has the eye), or ("info") the row's menu and its "File info".
async function open(page, name, how = "preview") {
  const row = rowOf(page, name);
  await row.waitFor();
  if (how === "info") {
    await row.locator(".c-name").click({ button: "right" });
    await page.locator(".ctx-menu button", { hasText: "File info" }).click();
  } else {
    await row.locator("button.preview").click();
  }
}

// The eye's title: a preview for a kind the viewer shows or the desktop's preview window takes,
// else the details.
const PREVIEW = "Preview";
const DETAILS = "Details (no preview for this type)";

// Signs another person in on the same page.
async function switchTo(page, host, user) {
  await page.evaluate(async () => {
    await fetch("/__forget", { method: "POST" });
    sessionStorage.clear();
  });
  await signIn(page, host, user);
}

const bodyText = (page) => page.locator("#viewer .vw-body").innerText();

test("each kind opens where it belongs: in the viewer, as details, or in the office preview", () =>
  withService(async (page, host) => {
    const ann = await person();
    const ben = await person();
    const KINDS = [
      // name, stored type, what previewKind says, where the owner's open goes, the eye's title
      ["a.png", "image/png", "img", "viewer", PREVIEW],
      ["b.svg", "image/svg+xml", "img", "viewer", PREVIEW],
      ["c.mp4", "video/mp4; codecs=avc1", "video", "viewer", PREVIEW],
      ["d.mp3", "audio/mpeg", "audio", "viewer", PREVIEW],
      ["e.pdf", "application/pdf", "pdf", "viewer", PREVIEW],
      ["f.txt", "text/plain", "text", "viewer", PREVIEW],
      ["g.csv", "text/csv", "text", "viewer", PREVIEW],
      ["h.md", "text/markdown", "text", "viewer", PREVIEW],
      ["i.json", "application/json", "text", "viewer", PREVIEW],
      ["j.html", "TEXT/HTML; charset=utf-8", "text", "viewer", PREVIEW],
      ["k.xml", "application/xml", "text", "viewer", PREVIEW],
      ["l.xml", "text/xml", "text", "viewer", PREVIEW],
      ["n.zip", "application/zip", "none", "viewer", DETAILS],
      // Last: its task line opens the Transfers panel, which then covers the list's lower rows.
      [
        "m.docx",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
        "none",
        "quicklook",
        PREVIEW,
      ],
    ];
    const DOCX = KINDS.at(-1)[1];
    await files(
      ann,
      KINDS.map(([name, type]) => ({ name, content_type: type })),
    );
    await files(ann, [
      {
        name: "shared.docx",
        content_type: DOCX,
        shared_with: [{ user: ben.id, access: "view" }],
      },
    ]);
    await signIn(page, host, ann);
    await page.locator("#grid .row:not(.head) .name", { hasText: "n.zip" }).waitFor();
    for (const [name, type, kind, goes, title] of KINDS) {
      assert.equal(await page.evaluate((t) => previewKind(t), type), kind, name);
      const eye = rowOf(page, name).locator("button.preview");
      assert.equal(await eye.count(), 1, `${name} has the eye`);
      assert.equal(await eye.getAttribute("title"), title, name);
      await open(page, name);
      if (goes === "quicklook") {
        await page.locator(".task .name", { hasText: name }).first().waitFor();
        assert.equal(await page.locator("#viewer").count(), 0, name);
        await page.click("#xfer-min"); // the panel out of the list's way
        // The row menu's File info still reaches its details.
        await open(page, name, "info");
      }
      await page.locator("#viewer .vw-name", { hasText: name }).waitFor();
      if (kind === "none")
        assert.match(await bodyText(page), /No preview here for this file type\./, name);
      assert.equal(await page.locator("#viewer iframe").count(), 0, name);
      await page.keyboard.press("Escape");
      await page.locator("#viewer").waitFor({ state: "detached" });
    }
    // The viewer's own File info button hides the details for every later preview; the row
    // menu's File info still shows them.
    const panel = page.locator("#viewer .vw-info");
    await open(page, "f.txt");
    await panel.waitFor();
    await page.click("#viewer .vw-info-btn");
    await panel.waitFor({ state: "hidden" });
    await page.keyboard.press("Escape");
    await page.locator("#viewer").waitFor({ state: "detached" });
    await open(page, "f.txt");
    await panel.waitFor({ state: "attached" });
    assert.ok(await panel.isHidden(), "a preview keeps the details hidden");
    await page.keyboard.press("Escape");
    await page.locator("#viewer").waitFor({ state: "detached" });
    await open(page, "f.txt", "info");
    await panel.waitFor();
    assert.match(await panel.innerText(), /Your access/);
    await page.keyboard.press("Escape");
    await page.locator("#viewer").waitFor({ state: "detached" });

    // Every file's tile has the eye too, with the same title, and it opens the viewer.
    await page.click("#viewtoggle");
    const tileOf = (name) =>
      page.locator("#grid .tile", { has: page.locator(".name", { hasText: exactly(name) }) });
    await tileOf("n.zip").waitFor();
    for (const [name, , , , title] of KINDS) {
      const eye = tileOf(name).locator("button.preview");
      assert.equal(await eye.count(), 1, `${name}'s tile has the eye`);
      assert.equal(await eye.getAttribute("title"), title, name);
    }
    await tileOf("h.md").locator("button.preview").click();
    await page.locator("#viewer .vw-name", { hasText: "h.md" }).waitFor();
    await page.keyboard.press("Escape");
    await page.locator("#viewer").waitFor({ state: "detached" });
    await page.click("#viewtoggle");
    await rowOf(page, "n.zip").waitFor();
    // And every file's row of the search results page, where the rows have no selection.
    for (const name of ["h.md", "n.zip"]) {
      await page.fill("#gs-q", name);
      await page.locator("#gs-q").press("Enter");
      await page.locator("#view-note", { hasText: /\d+\+? results?$/ }).waitFor();
      await page
        .locator("#grid .sr-row", { has: page.locator(".name", { hasText: exactly(name) }) })
        .locator("button.preview")
        .click();
      await page.locator("#viewer .vw-name", { hasText: name }).waitFor();
      await page.keyboard.press("Escape");
      await page.locator("#viewer").waitFor({ state: "detached" });
    }
    await page.click("#nav-mine");
    await rowOf(page, "n.zip").waitFor();

    // For a view-only person the office document opens the details screen.
    await switchTo(page, host, ben);
    await page.click("#nav-shared");
    assert.equal(
      await rowOf(page, "shared.docx").locator("button.preview").getAttribute("title"),
      DETAILS,
    );
    await open(page, "shared.docx");
    await page.locator("#viewer .vw-name", { hasText: "shared.docx" }).waitFor();
    assert.match(
      await bodyText(page),
      /No in-browser preview for this file type\.\s+Download it, or see the details alongside\./,
    );
    assert.equal(await page.locator("#viewer .vw-act", { hasText: "Download" }).count(), 0);
  }));

const HOSTILE =
  "<script>parent.__ran = 'script'</script><img src=x onerror=\"parent.__ran='img'\">" +
  '<a download href="data:text/plain,x" id=save>save</a><script src="/api/preview/OTHER"></script>';

for (const [mode, extra] of [
  ["desktop", {}],
  ["browser", inBrowser],
]) {
  test(`a hostile HTML file is shown as source, as plain text without a frame (${mode})`, () =>
    withService(async (page, host) => {
      const ann = await person();
      const [other] = await files(ann, [
        {
          name: "other.js",
          content_type: "application/javascript",
          bytes: "parent.__ran = 'shared script'",
        },
      ]);
      await files(ann, [
        { name: "evil.html", content_type: "text/html", bytes: HOSTILE.replace("OTHER", other) },
      ]);
      await fake.control("POST", "/requests/clear");
      await signIn(page, host, ann);
      await open(page, "evil.html");
      const pane = page.locator("#viewer pre.vw-text");
      await pane.waitFor();
      assert.equal(await pane.textContent(), HOSTILE.replace("OTHER", other));
      assert.equal(
        await pane.evaluate((p) => p.childNodes.length === 1 && p.firstChild.nodeType === 3),
        true,
        "one text node, nothing parsed",
      );
      assert.equal(await page.locator("#viewer iframe").count(), 0);
      assert.equal(await page.locator("#save").count(), 0, "markup is not rendered");
      assert.equal(await page.evaluate(() => window.__ran), undefined);
      assert.equal((await fake.requests(`/api/preview/${other}`)).length, 0);
    }, extra));
}

test("an image or SVG shows without a saved copy; a refused preview says why", () =>
  withService(async (page, host) => {
    const ann = await person();
    const png = Buffer.from(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
      "base64",
    );
    const svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><script>parent.__ran=1</script><rect width='10' height='10'/></svg>";
    await files(ann, [
      { name: "dot.png", content_type: "image/png", bytes: png },
      { name: "pic.svg", content_type: "image/svg+xml", bytes: svg },
      { name: "gone.png", content_type: "image/png", viewer: { refusal: "Access revoked" } },
      { name: "clip.mp4", content_type: "video/mp4", viewer: { refusal: "Access revoked" } },
      {
        name: "gone.pdf",
        content_type: "application/pdf",
        viewer: { refusal: "Your grant expired — download it instead." },
      },
      { name: "gone.txt", content_type: "text/plain", viewer: { refusal: "Blocked by policy" } },
    ]);
    await signIn(page, host, ann);
    for (const name of ["dot.png", "pic.svg"]) {
      await open(page, name);
      const img = page.locator("#viewer .vw-body img");
      await page.waitForFunction(() => {
        const i = document.querySelector("#viewer .vw-body img");
        return i && i.complete && i.naturalWidth > 0;
      });
      assert.equal(await img.getAttribute("draggable"), "false", name);
      assert.equal(
        await page
          .locator("#viewer iframe, #viewer object, #viewer embed, #viewer .vw-body svg")
          .count(),
        0,
        name,
      );
      assert.equal(await page.locator("#viewer .vw-loader").count(), 0, name);
      const prevented = await img.evaluate(
        (i) => !i.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })),
      );
      assert.ok(prevented, `${name}: no context menu`);
      await page.keyboard.press("Escape");
    }
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    const FAILS = [
      ["gone.png", "Couldn't load the preview."],
      ["clip.mp4", "Couldn't load the preview."],
      ["gone.pdf", "Your grant expired."],
      ["gone.txt", "Blocked by policy"],
    ];
    for (const [name, said] of FAILS) {
      await open(page, name);
      await page.locator("#viewer .vw-note").waitFor();
      const text = await bodyText(page);
      assert.ok(text.includes(said), `${name}: ${text}`);
      assert.ok(
        text.includes("Click Open to view it in its app, or see the details alongside."),
        `${name}: ${text}`,
      );
      assert.equal(
        await page
          .locator("#viewer .vw-loader, #viewer img, #viewer video, #viewer iframe")
          .count(),
        0,
        name,
      );
      await page.keyboard.press("Escape");
    }
  }));

test("a text file, a PNG and a PDF uploaded through the file picker open in the viewer", () =>
  withService(async (page, host) => {
    const ann = await person();
    await signIn(page, host, ann);
    await page.locator("#grid .empty, #grid .row").first().waitFor();
    const png = Buffer.from(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
      "base64",
    );
    const uploads = [
      {
        name: "notes.txt",
        mimeType: "text/plain",
        buffer: Buffer.from("Quarterly notes\nsecond line\n"),
      },
      { name: "dot.png", mimeType: "image/png", buffer: png },
      { name: "memo.pdf", mimeType: "application/pdf", buffer: Buffer.from(makePdf([[300, 300]])) },
    ];
    await page.setInputFiles("#file-input", uploads);
    await page
      .locator("#tasks .task.done, #xfer-body .task.done", { hasText: "✓ Secured 3 files" })
      .first()
      .waitFor();
    assert.equal((await fake.requests("/api/upload-url")).length, 0, "encrypted on this machine");

    // The listing keeps each file's type and its fragments.
    const listed = await page.evaluate(
      async () => (await (await fetch("/api/tree?folder=")).json()).children,
    );
    for (const u of uploads) {
      const node = listed.find((n) => n.name === u.name);
      assert.ok(node, u.name);
      assert.equal(node.content_type, u.mimeType, u.name);
      assert.equal(node.frags, 1, u.name);
    }

    const row = (name) => page.locator("#grid .row", { hasText: name });
    const preview = async (name) => {
      await row(name).locator("button.preview").click();
      await page.locator("#viewer .vw-name", { hasText: name }).waitFor();
    };
    await preview("notes.txt");
    await page.locator("#viewer pre.vw-text", { hasText: "Quarterly notes" }).waitFor();
    // The details panel counts the fragments the file was stored as.
    const storage = page.locator("#viewer .vw-tech .kv", { hasText: "Storage" }).locator(".v");
    await storage.waitFor({ state: "attached" });
    assert.equal(await storage.textContent(), "1 encrypted fragment");
    await page.keyboard.press("Escape");
    await page.locator("#viewer").waitFor({ state: "detached" });

    await preview("dot.png");
    await page.waitForFunction(() => {
      const i = document.querySelector("#viewer .vw-body img");
      return i && i.complete && i.naturalWidth === 1;
    });
    await page.keyboard.press("Escape");
    await page.locator("#viewer").waitFor({ state: "detached" });

    await preview("memo.pdf");
    await page.locator("#viewer canvas[data-drawn='1']").first().waitFor();
    await page.keyboard.press("Escape");

    for (const u of uploads) {
      const node = listed.find((n) => n.name === u.name);
      assert.ok(
        (await fake.requests(`/api/preview/${node.id}`)).length >= 1,
        `${u.name} came from /api/preview`,
      );
    }
  }));

test("a PDF of mixed page sizes draws each page at its own shape, with the library's worker", () =>
  withService(async (page, host) => {
    const ann = await person();
    await files(ann, [
      {
        name: "mixed.pdf",
        content_type: "application/pdf",
        bytes: makePdf([
          [612, 792],
          [792, 400],
        ]),
      },
    ]);
    await signIn(page, host, ann);
    await open(page, "mixed.pdf");
    await page.locator("#viewer canvas[data-drawn='1']").nth(1).waitFor();
    const shapes = await page.$$eval("#viewer .vw-page", (slots) =>
      slots.map((s) => {
        const r = s.getBoundingClientRect();
        const c = s.querySelector("canvas");
        return { ratio: r.height / r.width, canvas: c.height / c.width };
      }),
    );
    assert.equal(shapes.length, 2);
    for (const [i, want] of [792 / 612, 400 / 792].entries()) {
      assert.ok(
        Math.abs(shapes[i].ratio - want) < 0.02,
        `page ${i + 1}: ${shapes[i].ratio} for ${want}`,
      );
      assert.ok(
        Math.abs(shapes[i].canvas - want) < 0.02,
        `canvas ${i + 1}: ${shapes[i].canvas} for ${want}`,
      );
    }
    assert.ok(
      await page.evaluate(async () => (await PDFJS).worker.port instanceof Worker),
      "a real worker",
    );
    assert.equal(await page.locator("#viewer .textLayer, #viewer [class*=text-layer]").count(), 0);
  }));

test("closing the viewer during a PDF download draws nothing afterwards", () =>
  withService(async (page, host) => {
    const ann = await person();
    const [slow] = await files(ann, [
      { name: "slow.pdf", content_type: "application/pdf", bytes: makePdf([[300, 300]]) },
    ]);
    // The fake holds the preview's reply until the viewer is closed.
    await fake.control("POST", "/faults", {
      path: `/api/preview/${slow}`,
      method: "GET",
      hold: "slow-pdf",
      times: 1,
    });
    try {
      await signIn(page, host, ann);
      // What the page's preview read came to, once it has come to anything.
      await page.evaluate(() => {
        const read = fetchPreview;
        window.__previewRead = null;
        fetchPreview = (...args) =>
          read(...args).then(
            (bytes) => {
              window.__previewRead = bytes === null ? "dropped" : "bytes";
              return bytes;
            },
            (e) => {
              window.__previewRead = "failed: " + e.message;
              throw e;
            },
          );
      });
      await open(page, "slow.pdf");
      await page.locator("#viewer .vw-loader").waitFor();
      await waitFor(
        "the preview's reply to be held",
        async () => (await fake.control("GET", "/latches")).latches,
        { done: (all) => all.some((l) => l.name === "slow-pdf" && l.held === 1) },
      );
      await page.keyboard.press("Escape");
      await page.locator("#viewer").waitFor({ state: "detached" });
      await fake.control("POST", "/latches/open", { name: "slow-pdf" });
      assert.equal(
        await waitFor("the page to read the late preview", () =>
          page.evaluate(() => window.__previewRead),
        ),
        "dropped",
      );
      assert.equal(
        await page
          .evaluate(() => ({
            lib: PDFJS,
            viewer: VIEWER,
            pages: document.querySelectorAll(".vw-page").length,
          }))
          .then(JSON.stringify),
        JSON.stringify({ lib: null, viewer: null, pages: 0 }),
      );
    } finally {
      await fake.control("POST", "/faults/clear");
    }
  }));

test("a file above the reassembly limit shows the size message without a preview request", () =>
  withService(async (page, host) => {
    const ann = await person();
    const [big] = await files(ann, [{ name: "big.mp4", content_type: "video/mp4", size: 5000 }]);
    await fake.control("POST", "/viewer", { limit: 1000 });
    try {
      await signIn(page, host, ann);
      await open(page, "big.mp4");
      await page.locator("#viewer .vw-note").waitFor();
      assert.match(
        await bodyText(page),
        /Too large to preview here\.\s+Click Open to view it in its app, or see the details alongside\./,
      );
      assert.ok(
        await page.locator("#viewer .vw-info").isVisible(),
        "the info panel shows with a size error",
      );
      assert.equal((await fake.requests(`/api/preview/${big}`)).length, 0);
    } finally {
      await fake.control("POST", "/viewer", { limit: 0 });
    }
  }));

test("versions: a restore goes through the service; a refused one says why and stays usable", () =>
  withService(async (page, host) => {
    const ann = await person();
    const versions = [
      { version: 1, by: "Ann", at: 1700000000 },
      { version: 2, by: "Ben", at: 1700100000 },
      { version: 3, by: "Ann", at: 1700200000, restored_from: 1 },
    ];
    const [doc, locked] = await files(ann, [
      {
        name: "plan.txt",
        content_type: "text/plain",
        bytes: "v3",
        viewer: { versions, can_restore: true },
      },
      {
        name: "held.txt",
        content_type: "text/plain",
        bytes: "v2",
        viewer: {
          versions: versions.slice(0, 2),
          can_restore: true,
          restore_error: "Checked out by Ben — try again later",
          editing: { mine: false, by: "Ben", device: "Ben's Mac" },
        },
      },
    ]);
    await signIn(page, host, ann);
    await open(page, "plan.txt");
    const items = page.locator("#viewer .vw-versions li");
    await items.nth(2).waitFor();
    assert.match(
      await items.nth(2).innerText(),
      /Version 3\s*current[\s\S]*restored from version 1/,
    );
    assert.equal(await items.nth(2).locator("button", { hasText: "Restore" }).count(), 0);
    await fake.control("POST", "/requests/clear");
    await items.nth(0).locator("button", { hasText: "Restore" }).click();
    const box = page.locator("[role=alertdialog]");
    assert.match(await box.innerText(), /Make version 1 the current version\? Nothing is lost/);
    await box.locator("button", { hasText: "Restore" }).click();
    await page
      .locator("#viewer .vw-flash", { hasText: "Version 1 restored as version 4" })
      .waitFor();
    await items.nth(3).waitFor();
    const posts = (await fake.requests()).filter(
      (r) => r.method === "POST" && r.target.startsWith("/api/files/"),
    );
    assert.deepEqual(
      posts.map((r) => r.target),
      [`/api/files/${doc}/versions/1/restore`],
    );
    await page.keyboard.press("Escape");

    await open(page, "held.txt");
    await page
      .locator("#viewer .vw-editing", { hasText: "Checked out by Ben on Ben's Mac." })
      .waitFor();
    const restore = page
      .locator("#viewer .vw-versions li")
      .nth(0)
      .locator("button", { hasText: "Restore" });
    await restore.click();
    await box.locator("button", { hasText: "Restore" }).click();
    await page
      .locator("[role=alertdialog]", { hasText: "Checked out by Ben — try again later" })
      .waitFor();
    await box.locator("button", { hasText: "OK" }).click();
    await page.waitForFunction(
      () => !document.querySelector("#viewer .vw-versions li button").disabled,
    );
    assert.equal((await fake.requests(`/api/files/${locked}/versions/1/restore`)).length, 1);
  }));

test("technical details: provenance by source and level, a checked contract link, regions by label", () =>
  withService(async (page, host) => {
    const ann = await person();
    const ben = await person();
    const [mine, theirs, odd] = await files(ann, [
      {
        name: "own.txt",
        content_type: "text/plain",
        bytes: "x",
        viewer: { regions: ["eu", "constructor", "japan"] },
      },
      {
        name: "lent.txt",
        content_type: "text/plain",
        bytes: "x",
        shared_with: [{ user: ben.id, access: "view" }],
      },
      {
        name: "odd.txt",
        content_type: "text/plain",
        bytes: "x",
        shared_with: [{ user: ben.id, access: "co-owner" }],
      },
    ]);
    const good = "0x" + "ab".repeat(20);
    await fake.control("POST", "/replies", {
      method: "GET",
      path: `/api/verify/${theirs}`,
      json: {
        allowed: true,
        can_download: false,
        source: "amoy-batch",
        level: "view",
        contract: good,
      },
    });
    await fake.control("POST", "/replies", {
      method: "GET",
      path: `/api/verify/${odd}`,
      json: {
        allowed: true,
        can_download: true,
        source: "amoy-contract",
        level: "co-owner",
        contract: "javascript:alert(1)//0x00",
      },
    });
    try {
      await page.addInitScript(() => {
        if (window.top === window) localStorage.setItem("orv-viewer-tech", "1");
      });
      await signIn(page, host, ann);
      await open(page, "own.txt");
      const proof = page.locator("#viewer .vw-proof");
      await proof.locator(".kv").first().waitFor();
      assert.match(
        await proof.innerText(),
        /Access\s+owner — view, download & share\s+Verified\s+owner of record — grant not yet anchored/,
      );
      const note = page.locator("#viewer .vw-map-note");
      await note.waitFor();
      assert.equal(
        await note.innerText(),
        "Scattered across European Union · constructor · Japan. Encrypted fragments only — no storage location holds a readable file.",
      );
      assert.equal(await page.locator("#viewer .vw-map .dot").count(), 2);
      await page.keyboard.press("Escape");

      await switchTo(page, host, ben);
      await page.click("#nav-shared");
      for (const [name, access, verified, link] of [
        ["lent.txt", "view only", "on-chain · Merkle batch proof", `/address/${good}`],
        ["odd.txt", "view, download, edit & share (co-owner)", "on-chain · per-file grant", null],
      ]) {
        await open(page, name);
        await proof.locator(".kv").first().waitFor();
        const text = await proof.innerText();
        assert.ok(text.includes(access) && text.includes(verified), `${name}: ${text}`);
        const links = await proof
          .locator("a")
          .evaluateAll((as) => as.map((a) => new URL(a.href).pathname));
        assert.deepEqual(links, link ? [link] : [], name);
        await page.keyboard.press("Escape");
      }
      assert.ok(mine);
    } finally {
      for (const id of [theirs, odd])
        await fake.control("POST", "/replies/clear", { method: "GET", path: `/api/verify/${id}` });
    }
  }));
