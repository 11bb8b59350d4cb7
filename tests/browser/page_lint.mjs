import vm from "node:vm";

// Checks that the built-in pages keep the shape the host's page rewriting relies on: the host
// gives its nonce only to bare "<script>" tags and puts its own script right after the one bare
// "<head>", and the content security policy blocks inline handlers and javascript: URLs.

const TAG =
  /<([a-zA-Z][\w-]*)((?:\s+[^\s"'>\/=]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'>]+))?)*)\s*\/?>/g;
const ATTR = /([^\s"'>\/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))?/g;

// The markup without comments and without the contents of script and style elements, whose
// text is not markup.
function markupOf(text) {
  return text
    .replace(/<!--[\s\S]*?-->/g, "")
    .replace(/(<script\b[^>]*>)[\s\S]*?(<\/script\s*>)/gi, "$1$2")
    .replace(/(<style\b[^>]*>)[\s\S]*?(<\/style\s*>)/gi, "$1$2");
}

function attributesOf(text) {
  const out = [];
  for (const m of text.matchAll(ATTR)) out.push({ name: m[1], value: m[2] ?? m[3] ?? m[4] ?? "" });
  return out;
}

// Problems of one page (.html); none means the page is fine.
export function lintPage(text) {
  const problems = [];
  const markup = markupOf(text);
  const heads = [...markup.matchAll(/<head\b[^>]*>/gi)].map((m) => m[0]);
  if (heads.length !== 1 || heads[0] !== "<head>") {
    problems.push(`needs exactly one bare <head>, has ${JSON.stringify(heads)}`);
  }
  for (const tag of markup.matchAll(TAG)) {
    const name = tag[1];
    const attrs = attributesOf(tag[2]);
    for (const attr of attrs) {
      if (/^on/i.test(attr.name)) problems.push(`inline handler ${attr.name} on <${name}>`);
    }
    if (
      name.toLowerCase() === "script" &&
      tag[0] !== "<script>" &&
      !attrs.some((a) => a.name.toLowerCase() === "src")
    ) {
      problems.push(`inline script with attributes gets no nonce: ${tag[0]}`);
    }
  }
  if (/javascript\s*:/i.test(text)) problems.push("javascript: URL");
  return problems;
}

// Problems of a script that the host puts inside its own script element.
export function lintHostScript(text) {
  const problems = [];
  if (/<\/script/i.test(text)) problems.push("</script would end the injected element");
  if (/<!--/.test(text)) problems.push("<!-- changes how the injected element is parsed");
  if (/javascript\s*:/i.test(text)) problems.push("javascript: URL");
  return problems;
}

// Problems of a script file served from the table.
export function lintScript(text) {
  return /javascript\s*:/i.test(text) ? ["javascript: URL"] : [];
}

// Problems of a script joined from section files (cmake/EmbedUi.cmake): it must compile as one
// script, define each top-level function once (a second one would silently replace the first),
// and use HTML parsing only on the lines of `allowHtml` (trimmed texts). Top-level functions are
// the ones written at the start of a line, as the sections are. With `block`, the text is also
// compiled as a strict block, where a duplicate function of any layout is a syntax error.
export function lintJoinedScript(text, { allowHtml = [], block = false } = {}) {
  const problems = [];
  for (const source of block ? [text, `"use strict";{\n${text}\n}`] : [text]) {
    try {
      new vm.Script(source, { filename: "joined.js" });
    } catch (e) {
      problems.push(`does not compile: ${e.message}`);
      break;
    }
  }
  const seen = new Map();
  const lines = text.split("\n");
  lines.forEach((line, i) => {
    const m = line.match(/^(?:async\s+)?function\s*\*?\s*([\w$]+)/);
    if (!m) return;
    if (seen.has(m[1])) {
      problems.push(`function ${m[1]} defined twice (lines ${seen.get(m[1])} and ${i + 1})`);
    } else {
      seen.set(m[1], i + 1);
    }
  });
  const allowed = new Set(allowHtml);
  lines.forEach((line, i) => {
    const code = line.replace(/\/\/.*$/, "");
    if (/\b(innerHTML|outerHTML|insertAdjacentHTML)\b/.test(code) && !allowed.has(line.trim())) {
      problems.push(`HTML parsing outside the allow-list at line ${i + 1}: ${line.trim()}`);
    }
  });
  return problems;
}

// Comments and the contents of string literals blanked, so names in texts are not code.
function codeOf(text) {
  return text
    .replace(/\/\*[\s\S]*?\*\//g, (m) => m.replace(/[^\n]/g, " "))
    .replace(/"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|`(?:[^`\\]|\\.)*`/g, '""')
    .replace(/\/\/.*$/gm, "");
}

// Problems of a page's sections (`[{name, text}]`, in load order): a top-level `let` is written
// only by the section that declares it; the others call a function of that section. A section
// that declares a name of its own (a local `let`, `const` or `var`) writes its own.
export function lintSectionWrites(sections) {
  const owner = new Map();
  for (const { name, text } of sections) {
    for (const m of codeOf(text).matchAll(/^let\s+([A-Za-z_$][\w$]*)/gm)) owner.set(m[1], name);
  }
  const problems = [];
  for (const { name, text } of sections) {
    const code = codeOf(text);
    for (const [variable, home] of owner) {
      if (home === name) continue;
      const v = variable.replace(/\$/g, "\\$");
      if (new RegExp(`\\b(?:let|const|var)\\s+${v}\\b`).test(code)) continue;
      const write = new RegExp(
        `(?<![\\w$.])${v}\\s*(?:[-+*/%|&^]|\\*\\*|<<|>>>?|\\?\\?|\\|\\||&&)?=(?![=>])|(?:\\+\\+|--)\\s*${v}\\b|(?<![\\w$.])${v}\\s*(?:\\+\\+|--)`,
      );
      code.split("\n").forEach((line, i) => {
        if (write.test(line))
          problems.push(`${name}.js:${i + 1} writes ${variable} of ${home}.js: ${line.trim()}`);
      });
    }
  }
  return problems;
}
