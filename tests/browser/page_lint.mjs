// Checks that the built-in pages keep the shape the host's page rewriting relies on: the host
// gives its nonce only to bare "<script>" tags and puts its own script right after the one bare
// "<head>", and the content security policy blocks inline handlers and javascript: URLs.

const TAG = /<([a-zA-Z][\w-]*)((?:\s+[^\s"'>\/=]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'>]+))?)*)\s*\/?>/g;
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
    if (name.toLowerCase() === "script" && tag[0] !== "<script>" &&
        !attrs.some((a) => a.name.toLowerCase() === "src")) {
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
