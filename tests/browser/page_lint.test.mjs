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
  lintSections,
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
  assert.doesNotMatch(text, /\/\* @(sections|include) /);
  assert.deepEqual(lintPage(text), []);
  const scripts = [...text.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.equal(scripts.length, 2, "the head script and the one main script");
  const main = scripts[1];
  for (const section of ["core", "net", "dialogs", "tasks", "viewcache", "shell"]) {
    assert.ok(main.includes(`// ---- section ${section}.js`), section);
  }
  // The head script's names (the shared theme code) and the main script's share one scope.
  assert.deepEqual(
    lintJoinedScript(scripts[0] + "\n" + main, {
      allowHtml: MAIN_SCRIPT_HTML_ALLOWED,
      block: true,
    }),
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

// The bridge's sections in load order.
const bridgeSections = () => {
  const cmake = readFileSync(join(ui, "..", "cmake", "EmbedUi.cmake"), "utf8");
  const order = cmake
    .match(/set\(ORVANTA_BRIDGE_SECTIONS ([^)]*)\)/)[1]
    .trim()
    .split(/\s+/);
  return order.map((name) => ({
    name,
    text: readFileSync(join(ui, "host", "bridge", `${name}.js`), "utf8"),
  }));
};

test("each section writes only its own state and uses only what earlier sections define", () => {
  assert.deepEqual(lintSections(mainSections()), []);
  assert.deepEqual(lintSections(bridgeSections()), []);
});

// Section a owns COUNT, SEL, ME, ORGS and the hooks; section b comes after it, c after b.
const OWNER = {
  name: "a",
  text: [
    "let COUNT = 0;",
    "let SEL = new Set();",
    "let ME = null;",
    "const ORGS = [];",
    "const HOOKS = { show: () => {}, hide: () => {} };",
    "const BUSY = [];",
    "const store = { get() {}, set() {} };",
    "function reset() { COUNT = 0; }",
    "",
  ].join("\n"),
};
const LATER = { name: "c", text: "let LATE = 1;\nfunction lateFn() {}\n" };
const lintOf = (body) =>
  lintSections([OWNER, { name: "b", text: `function f(o, list) {\n${body}\n}\n` }, LATER]);

test("the section lint catches every form of write into another section's state", () => {
  const bad = [
    // plain and compound assignments, updates
    ["assignment", "COUNT = 1;"],
    ["compound", "  COUNT += 2;"],
    ["logical", "SEL ??= new Set();"],
    ["postfix", "COUNT++;"],
    ["prefix", "--COUNT;"],
    ["in a condition", "if (o) COUNT = o;"],
    // destructuring and loops
    ["array destructuring", "[COUNT, SEL] = list;"],
    ["object destructuring", "({ COUNT } = o);"],
    ["renamed destructuring", "({ n: COUNT } = o);"],
    ["nested destructuring", "({ a: [COUNT] } = o);"],
    ["destructuring default", "[COUNT = 1] = list;"],
    ["for of", "for (COUNT of list) {}"],
    ["for in", "for (COUNT in o) {}"],
    // writes hidden in expressions
    ["in a template", "return `${(COUNT = 2)}`;"],
    ["in an arrow", "list.forEach(() => { COUNT = 3; });"],
    ["in a default parameter", "const g = (x = (COUNT = 4)) => x;"],
    // changes to another section's objects
    ["member write", "ME.name = 'x';"],
    ["computed member write", "ME['name'] = 'x';"],
    ["deep member write", "ME.org.name = 'x';"],
    ["member update", "ME.count++;"],
    ["delete", "delete ME.name;"],
    ["mutating call", "ORGS.push(o);"],
    ["set add", "SEL.add(o);"],
    ["optional mutating call", "ORGS?.splice(0, 1);"],
    ["Object.assign", "Object.assign(ME, o);"],
    ["member destructuring", "({ a: ME.name } = o);"],
    // a same-named local elsewhere does not exempt the section's real write
    ["local elsewhere", "{ let COUNT = 1; COUNT = 2; }\nCOUNT = 5;"],
    ["shadowing parameter elsewhere", "const g = (COUNT) => COUNT;\nCOUNT = 5;"],
    // a later section's names
    ["later name read", "return LATE;"],
    ["later function called", "lateFn();"],
    ["later name in a template", "return `${LATE}`;"],
  ];
  for (const [what, body] of bad) assert.notDeepEqual(lintOf(body), [], `${what}: ${body}`);
});

test("the section lint lets reads, locals, own writes and the open tables through", () => {
  const good = [
    "if (COUNT === 1) reset();",
    "const n = COUNT + SEL.size;",
    "o.COUNT = 1;",
    "o.push(COUNT);",
    "reset();",
    "// COUNT = 1",
    'const t = "COUNT = 1";',
    "const t = `COUNT = ${COUNT}`;",
    "let COUNT = 1; COUNT = 2;",
    "const g = (COUNT) => { COUNT = 2; };",
    "for (const COUNT of list) {}",
    "for (let i = 0; i < COUNT; i++) {}",
    "const [x, y] = list;",
    "({ x: o.y } = o);",
    "try {} catch (COUNT) { COUNT = 1; }",
    "var COUNT; COUNT = 3;",
    "function g() { var ME = {}; ME.name = 1; }",
    "BUSY.push(() => false);",
    "store.set('k', 'v');",
    "HOOKS.show = () => {};",
    "const view = ME && ME.org;",
    "ACCOUNT = 1;",
  ];
  for (const body of good) assert.deepEqual(lintOf(body), [], body);
});

test("the section lint catches a second filler of a hook and a name defined twice", () => {
  const fill = (name, text) => ({ name, text });
  assert.notDeepEqual(
    lintSections([
      OWNER,
      fill("b", "HOOKS.show = () => 1;\n"),
      fill("c", "HOOKS.show = () => 2;\n"),
    ]),
    [],
  );
  assert.notDeepEqual(
    lintSections([OWNER, fill("b", "HOOKS.show = () => 1;\nHOOKS.show = () => 2;\n")]),
    [],
  );
  assert.deepEqual(
    lintSections([
      OWNER,
      fill("b", "HOOKS.show = () => 1;\n"),
      fill("c", "HOOKS.hide = () => 2;\n"),
    ]),
    [],
  );
  assert.notDeepEqual(lintSections([OWNER, fill("b", "function reset() {}\n")]), []);
  assert.notDeepEqual(lintSections([OWNER, fill("b", "function (\n")]), [], "a parse error");
});

// The account pages: a head script and one page script each, which never parse HTML (service
// text only ever goes in as text).
for (const name of ["mfa.html", "recover.html", "security.html"]) {
  test(`ui/${name}: its scripts compile and never parse HTML`, () => {
    // Served as joined with the shared theme, colour tokens and helpers they take.
    const text = readFileSync(join(joined, name), "utf8");
    assert.doesNotMatch(text, /\/\* @(sections|include) /);
    const scripts = [...text.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
    assert.equal(scripts.length, 2, "the head script and the page script");
    for (const script of [...scripts, scripts.join("\n")])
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
