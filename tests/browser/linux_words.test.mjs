// The words a person reads on Linux: every text of the pages (string literals and markup text
// of ui/) and every text the host can show or log (string literals of src/) is checked against
// the names of Mac facilities this program doesn't use here, and a few words of other desktops'
// apps and menus. Comments are not read; stored and wire values (the "macos" platform,
// ".noindex" folders, attribute names) are lower case or dotted and never match.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const top = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

// Each Mac word with what this program really has on Linux (the message says which to use).
const MAC_WORDS = [
  [/\bMac\b/, "this computer"],
  [/\bMacs\b/, "computers"],
  [/Touch ID/i, "the login password or the device key"],
  [/FileVault/i, "disk encryption"],
  [/\bFinder\b/, "your file manager"],
  [/Quick ?Look/, "Preview"],
  [/\bthe Dock\b|\bDock (bar|icon|badge)\b/i, "the launcher"],
  [/IOKit/, "logind"],
  [/\bmacOS\b/, "Linux"],
  [/Keychain/, "the secret store"],
  [/Secure Enclave/i, "the device key"],
  [/App Nap|Spotlight|LocalAuthentication/, "(nothing on Linux)"],
  // The apps that check a file in on close are those whose lock files the watcher knows.
  [/Word, Excel or PowerPoint/, "LibreOffice, Vim, Emacs or Kate"],
  [/^Zoom$/, "Maximize (GTK's word)"],
];

// The texts of a JS, C or C++ source: its string and template literals, comments skipped.
// Regular-expression literals are read as code, which is enough for these sources.
export function literals(source) {
  const out = [];
  let i = 0;
  const n = source.length;
  while (i < n) {
    const c = source[i];
    const next = source[i + 1];
    if (c === "/" && next === "/") {
      while (i < n && source[i] !== "\n") i++;
    } else if (c === "/" && next === "*") {
      const end = source.indexOf("*/", i + 2);
      i = end < 0 ? n : end + 2;
    } else if (c === "R" && next === '"' && !/[\w]/.test(source[i - 1] || "")) {
      // A C++ raw string: R"delim( ... )delim"
      const open = source.indexOf("(", i + 2);
      const delim = source.slice(i + 2, open);
      const close = source.indexOf(")" + delim + '"', open);
      out.push(source.slice(open + 1, close));
      i = close + delim.length + 2;
    } else if (c === '"' || c === "'" || c === "`") {
      let j = i + 1;
      let text = "";
      while (j < n && source[j] !== c) {
        if (source[j] === "\\") {
          text += source[j + 1];
          j += 2;
        } else {
          text += source[j];
          j++;
        }
      }
      out.push(text);
      i = j + 1;
    } else {
      i++;
    }
  }
  return out;
}

// The texts of a page: its markup's text and attributes (comments skipped), and the literals of
// its inline scripts.
export function pageTexts(html) {
  const out = [];
  const noComments = html.replace(/<!--[\s\S]*?-->/g, "");
  const scripts = [];
  const markup = noComments.replace(
    /<(script|style)\b[^>]*>([\s\S]*?)<\/\1>/gi,
    (_m, tag, body) => {
      if (tag.toLowerCase() === "script") scripts.push(body);
      return "";
    },
  );
  for (const piece of markup.split(/<[^>]*>/)) if (piece.trim() !== "") out.push(piece.trim());
  for (const m of markup.matchAll(/\b(?:title|placeholder|aria-label|alt|value)="([^"]*)"/g))
    out.push(m[1]);
  for (const body of scripts) out.push(...literals(body));
  return out;
}

export function macWordsIn(texts) {
  const found = [];
  for (const text of texts) {
    for (const [word, instead] of MAC_WORDS) {
      if (word.test(text)) found.push(`"${text}": say ${instead}`);
    }
  }
  return found;
}

const listed = (dir, pattern) =>
  readdirSync(join(top, dir), { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile() && pattern.test(e.name))
    .map((e) => relative(top, join(e.parentPath ?? e.path, e.name)))
    .sort();

test("the checks themselves: what counts as a text, and which words are caught", () => {
  const cases = [
    { source: '// Touch ID in a comment\nconst a = "fine";', texts: ["fine"] },
    {
      source: "/* the Dock */ f(\"on this Mac\", 'Quick Look', `FileVault ${x}`);",
      texts: ["on this Mac", "Quick Look", "FileVault ${x}"],
    },
    { source: 'auto s = R"({"platform":"macos"})"; // Finder', texts: ['{"platform":"macos"}'] },
    { source: 'x("say \\"Keychain\\"")', texts: ['say "Keychain"'] },
  ];
  for (const c of cases) assert.deepEqual(literals(c.source), c.texts, c.source);
  assert.deepEqual(
    pageTexts('<p title="Touch ID">Use your Mac</p><!-- Finder --><script>f("Dock")</script>'),
    ["Use your Mac", "Touch ID", "Dock"],
  );
  const words = [
    ["on this Mac", 1],
    ["macos", 0],
    ["looks.noindex", 0],
    ["com.apple.quarantine", 0],
    ["Use Touch ID", 1],
    ["FileVault is off", 1],
    ["in Finder", 1],
    ["Quick Look isn't available", 1],
    ["orvanta_desktop_lib::quicklook", 0],
    ["the Dock", 1],
    ["IOKit -13", 1],
    ["Machine", 0],
    ["this computer", 0],
    ["Preview", 0],
    ["Closing the document in Word, Excel or PowerPoint checks it in.", 1],
    ["Closing the file in LibreOffice, Vim, Emacs or Kate checks it in.", 0],
    ["Zoom", 1],
    ["Maximize", 0],
  ];
  for (const [text, hits] of words) assert.equal(macWordsIn([text]).length, hits, text);
});

for (const name of listed("ui", /\.(html|js)$/)) {
  test(`${name}: no Mac words in what the page shows`, () => {
    const text = readFileSync(join(top, name), "utf8");
    const texts = name.endsWith(".html") ? pageTexts(text) : literals(text);
    assert.deepEqual(macWordsIn(texts), []);
  });
}

test("the host's replies, notifications, dialogs and log lines: no Mac words", () => {
  const found = [];
  for (const name of [
    ...listed("src", /\.(cpp|h)$/),
    ...listed("secure_enclave", /\.(cpp|h|c)$/),
  ]) {
    for (const problem of macWordsIn(literals(readFileSync(join(top, name), "utf8"))))
      found.push(`${name}: ${problem}`);
  }
  assert.deepEqual(found, []);
});
