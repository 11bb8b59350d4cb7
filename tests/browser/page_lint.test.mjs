// The page lint over every file of ui/, and the lint's own cases.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  lintHostScript,
  lintJoinedScript,
  lintPage,
  lintScript,
  lintSectionWrites,
} from "./page_lint.mjs";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "ui");
const files = readdirSync(ui, { recursive: true, withFileTypes: true })
  .filter((e) => e.isFile())
  .map((e) => relative(ui, join(e.parentPath ?? e.path, e.name)))
  .sort();

test("ui/ has the pages, the scripts and the host texts", () => {
  for (const name of [
    "index.html",
    "mfa.html",
    "host/lock.html",
    "host/shim.js",
    "host/bridge.js",
  ]) {
    assert.ok(files.includes(name), name);
  }
});

for (const name of files) {
  test(`ui/${name}`, () => {
    const text = readFileSync(join(ui, name), "utf8");
    let problems = [];
    if (name.endsWith(".html")) problems = lintPage(text);
    else if (name.startsWith("host/")) problems = lintHostScript(text);
    else if (/\.m?js$/.test(name)) problems = lintScript(text);
    assert.deepEqual(problems, []);
  });
}

// The texts the build joins from section files (cmake/EmbedUi.cmake): linted as they are served.
const joined = process.env.ORVANTA_JOINED_DIR;

test("the joined bridge compiles as one script and keeps the host-text rules", () => {
  assert.ok(joined, "ORVANTA_JOINED_DIR names the build's joined files");
  const text = readFileSync(join(joined, "host", "bridge.js"), "utf8");
  assert.doesNotMatch(text, /\/\* @sections \*\//);
  assert.deepEqual(lintHostScript(text), []);
  assert.deepEqual(lintJoinedScript(text, { allowHtml: [] }), []);
});

// The main page's one inline script, joined from ui/main/: the lines that may parse HTML.
// Keep this list short; building elements with textContent is the rule.
const MAIN_SCRIPT_HTML_ALLOWED = [];

test("the joined main page keeps the page rules, and its script compiles once", () => {
  const text = readFileSync(join(joined, "index.html"), "utf8");
  assert.doesNotMatch(text, /\/\* @sections \*\//);
  assert.deepEqual(lintPage(text), []);
  const scripts = [...text.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.equal(scripts.length, 2, "the head script and the one main script");
  const main = scripts[1];
  for (const section of ["core", "net", "dialogs", "tasks", "viewcache", "shell"]) {
    assert.ok(main.includes(`// ---- section ${section}.js`), section);
  }
  assert.deepEqual(
    lintJoinedScript(main, { allowHtml: MAIN_SCRIPT_HTML_ALLOWED, block: true }),
    [],
  );
  // The global names other sections and tests reach stay top-level.
  for (const name of [
    "api",
    "_fetch",
    "askConfirm",
    "askText",
    "tell",
    "boot",
    "newTask",
    "toast",
    "undoToast",
    "loadCached",
    "vcSearch",
    "vcGet",
    "setLoc",
    "restoreLoc",
    "navBack",
    "refreshView",
  ]) {
    assert.match(main, new RegExp(`^(?:async )?function ${name}\\(`, "m"), name);
  }
  for (const name of [
    "HOOKS",
    "BUSY",
    "Transfers",
    "VC_EPOCH",
    "VCACHE_MAX",
    "HIST",
    "ME",
    "ORGS",
  ]) {
    assert.match(main, new RegExp(`^(?:const|let) ${name}\\b`, "m"), name);
  }
});

// The main page's sections in load order, as cmake/EmbedUi.cmake joins them.
const mainSections = () => {
  const cmake = readFileSync(join(ui, "..", "cmake", "EmbedUi.cmake"), "utf8");
  const order = cmake
    .match(/set\(ORVANTA_MAIN_SECTIONS ([^)]*)\)/)[1]
    .trim()
    .split(/\s+/);
  const file = (name) =>
    name.includes("/") ? join(ui, `${name}.js`) : join(ui, "main", `${name}.js`);
  return order.map((name) => ({ name, text: readFileSync(file(name), "utf8") }));
};

test("each main-page section's state is written only by that section", () => {
  assert.deepEqual(lintSectionWrites(mainSections()), []);
});

test("the section-write lint catches writes to another section's state", () => {
  const a = {
    name: "a",
    text: "let COUNT = 0;\nlet SEL = new Set();\nfunction reset() { COUNT = 0; }\n",
  };
  const bad = [
    "COUNT = 1;",
    "  COUNT += 2;",
    "COUNT++;",
    "--COUNT;",
    "if (x) COUNT = y;",
    "SEL ??= new Set();",
  ];
  for (const line of bad) {
    assert.notDeepEqual(
      lintSectionWrites([a, { name: "b", text: `function f() {\n${line}\n}\n` }]),
      [],
      line,
    );
  }
  const good = [
    "if (COUNT === 1) go();",
    "SEL.add(1);",
    "obj.COUNT = 1;",
    "reset();",
    "// COUNT = 1",
    'const t = "COUNT = 1";',
    "x = COUNT;",
    "ACCOUNT = 1;",
    "COUNT => 1;",
  ];
  for (const line of good) {
    assert.deepEqual(
      lintSectionWrites([a, { name: "b", text: `let ACCOUNT;\nfunction f() {\n${line}\n}\n` }]),
      [],
      line,
    );
  }
  // A name the section declares itself is its own.
  assert.deepEqual(
    lintSectionWrites([
      a,
      { name: "b", text: "function f() {\n  let COUNT = 1;\n  COUNT = 2;\n}\n" },
    ]),
    [],
  );
});

// The account pages: a head script and one page script each, which never parse HTML (service
// text only ever goes in as text).
for (const name of ["mfa.html", "recover.html", "security.html"]) {
  test(`ui/${name}: its scripts compile and never parse HTML`, () => {
    // The two-factor page is served as joined with the shared helpers it takes.
    const text = readFileSync(name === "mfa.html" ? join(joined, name) : join(ui, name), "utf8");
    assert.doesNotMatch(text, /\/\* @sections \*\//);
    const scripts = [...text.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
    assert.equal(scripts.length, 2, "the head script and the page script");
    for (const script of scripts)
      assert.deepEqual(lintJoinedScript(script, { allowHtml: [], block: true }), []);
  });
}

const page = (head, body = "") =>
  `<!doctype html><html>${head}<title>t</title></head><body>${body}</body></html>`;

test("the lint passes what the host's rewriting expects", () => {
  const good = [
    page("<head>"),
    page("<head>", '<script>go()</script><script src="/x.js" type="module"></script>'),
    page("<head>", "<script>if (a > b && c.onclick) x = '<a onclick=1>';</script>"),
    page("<head>", "<!-- <head> <a onclick=x> -->"),
    page("<head>", '<a href="/mfa" data-on="1" title=\'a > b\'>x</a>'),
  ];
  for (const text of good) assert.deepEqual(lintPage(text), [], text);
});

test("the lint catches what would break under the policy", () => {
  const bad = [
    page(""),
    page("<head><head>"),
    page('<head lang="en">'),
    page("<HEAD>"),
    page("<head>", '<button onclick="go()">x</button>'),
    page("<head>", "<img src=x ONERROR=go()>"),
    page("<head>", "<div title='a > b' onmouseover=go()>x</div>"),
    page("<head>", '<a href="javascript:go()">x</a>'),
    page("<head>", '<a href=" JavaScript :go()">x</a>'),
    page("<head>", '<script type="module">go()</script>'),
    page("<head>", '<script nonce="x">go()</script>'),
    page("<head>", "<SCRIPT>go()</SCRIPT>"),
  ];
  for (const text of bad) assert.notDeepEqual(lintPage(text), [], text);
  assert.notDeepEqual(lintHostScript("x = '</script>';"), []);
  assert.notDeepEqual(lintHostScript("x = '<!--';"), []);
  assert.deepEqual(lintHostScript("x = a < b;"), []);
  assert.notDeepEqual(lintScript("location = 'javascript:1'"), []);
});

test("the joined-script lint catches duplicates, HTML parsing and broken joins", () => {
  const ok = "function a() {}\nasync function b() {}\nconst c = () => a();\n";
  assert.deepEqual(lintJoinedScript(ok, { block: true }), []);
  const cases = [
    ["function a() {}\nfunction a() {}\n", {}],
    ["function a() {}\nasync function a() {}\n", {}],
    ["if (x) {\n  function a() {}\n  function a() {}\n}\n", { block: true }],
    ["function a() {\n", {}],
    ["node.innerHTML = text;\n", {}],
    ["node.insertAdjacentHTML('beforeend', text);\n", {}],
    ["x.outerHTML = y;\n", { allowHtml: ["x.innerHTML = y;"] }],
  ];
  for (const [text, opts] of cases) assert.notDeepEqual(lintJoinedScript(text, opts), [], text);
  assert.deepEqual(
    lintJoinedScript("x.innerHTML = ICON;\n// innerHTML is never used\n", {
      allowHtml: ["x.innerHTML = ICON;"],
    }),
    [],
  );
});
