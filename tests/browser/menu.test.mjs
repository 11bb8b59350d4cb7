// The app menu's scripts, as the host hands them to the window, run in the main page: each
// clicks its own button of the page, only while that button shows (but Sign out, whose entry
// sits in the closed account menu), Find focuses the search box with its text selected, About
// opens the bridge's box; while locked only About runs anything, and it works on the lock page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";

import { openStart, signIn, suite } from "./rig.mjs";

const { withPage, withService, person } = suite({
  account: (n) => ({ email: `menu${n}@orvanta.test`, name: `Meg Menu${n}` }),
});
const scripts = JSON.parse(
  execFileSync(process.env.ORVANTA_TEST_HOST, ["--menu-scripts"], { encoding: "utf8" }),
);

// Menu item, the page element its script must click.
const CLICKS = [
  ["upload-files", "up-file"],
  ["upload-folder", "up-folder"],
  ["new-folder", "new-folder"],
  ["go-mine", "nav-mine"],
  ["go-shared", "nav-shared"],
  ["go-sharedby", "nav-sharedby"],
  ["go-trash", "nav-trash"],
  ["toggle-sidebar", "side-toggle"],
  ["sign-out", "logout"],
];
const ALWAYS_CLICKED = new Set(["logout"]);

// Runs a menu script as the window does: through the debugger protocol, outside the page's
// content-security policy. Clicks are recorded and stopped before any handler of the page runs.
async function run(page, script) {
  return page.evaluate(`(() => {
    window.__clicked = [];
    ${script};
    return window.__clicked;
  })()`);
}
const recordClicks = (page) =>
  page.evaluate(() => {
    window.addEventListener(
      "click",
      (e) => {
        window.__clicked?.push(e.target.id || e.target.tagName);
        e.preventDefault();
        e.stopImmediatePropagation();
      },
      true,
    );
  });
const shows = (page, id) =>
  page.evaluate((i) => {
    const e = document.getElementById(i);
    return e.offsetParent !== null && getComputedStyle(e).visibility !== "hidden";
  }, id);

test("every own menu item has a script unlocked, and only About one while locked", () => {
  const ids = [...CLICKS.map(([id]) => id), "find", "about", "lock-now"].sort();
  assert.deepEqual(Object.keys(scripts.unlocked).sort(), ids);
  assert.deepEqual(Object.keys(scripts.locked).sort(), ids);
  for (const id of ids) {
    assert.equal(scripts.unlocked[id] === null, id === "lock-now", id);
    assert.equal(scripts.locked[id], id === "about" ? scripts.unlocked.about : null, id);
  }
});

test("each item clicks its own button, and none that is hidden or gone", () =>
  withService(async (page, host) => {
    await signIn(page, host, await person());
    await page.locator("#up-file").waitFor();
    await recordClicks(page);
    for (const [item, element] of CLICKS) {
      const script = scripts.unlocked[item];
      // Shown (Sign out: in the closed account menu, so not shown, and clicked all the same).
      assert.equal(await shows(page, element), !ALWAYS_CLICKED.has(element), `${element} shows`);
      assert.deepEqual(await run(page, script), [element], item);
      for (const hide of ["visibility: hidden", "display: none"]) {
        await page.evaluate(
          ([i, style]) => document.getElementById(i).setAttribute("style", style),
          [element, hide],
        );
        assert.deepEqual(
          await run(page, script),
          ALWAYS_CLICKED.has(element) ? [element] : [],
          `${item} with ${hide}`,
        );
        await page.evaluate((i) => document.getElementById(i).removeAttribute("style"), element);
      }
      await page.evaluate((i) => document.getElementById(i).remove(), element);
      assert.deepEqual(await run(page, script), [], `${item} without its button`);
      await page.reload();
      await page.locator("#up-file").waitFor();
      await recordClicks(page);
    }
  }));

test("Find focuses the search box with its text selected; About opens the About box", () =>
  withService(async (page, host) => {
    await signIn(page, host, await person());
    await page.fill("#gs-q", "quarterly");
    await page.evaluate(() => document.getElementById("gs-q").blur());
    await run(page, scripts.unlocked.find);
    assert.deepEqual(
      await page.evaluate(() => {
        const e = document.activeElement;
        return { id: e.id, start: e.selectionStart, end: e.selectionEnd };
      }),
      { id: "gs-q", start: 0, end: "quarterly".length },
    );
    await run(page, scripts.unlocked.about);
    await page.getByRole("dialog", { name: "About Orvanta" }).waitFor();
  }));

test("About opens the About box on the lock page", () =>
  withPage({ locked: true }, async (page, host) => {
    await openStart(page, host, "/locked");
    await page.getByRole("button", { name: "Unlock" }).waitFor();
    await run(page, scripts.locked.about);
    await page.getByRole("dialog", { name: "About Orvanta" }).waitFor();
    // Nothing else of the menu runs while locked, so nothing else can click the lock page.
    assert.equal(Object.entries(scripts.locked).filter(([, s]) => s !== null).length, 1);
  }));
