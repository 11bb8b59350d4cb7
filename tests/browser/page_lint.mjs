import vm from "node:vm";

import { parse } from "acorn";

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

// ---- the sections' state
//
// A page's sections (`[{name, text}]`, in load order) are joined into one script, so their
// top-level names are shared. Each section is read with a JavaScript parser, its names resolved
// through its own scopes (a local of the same name is the local), and these are problems:
//   - a write into a top-level name of another section: `=`, `+=` and the other compound
//     assignments, `++`/`--`, destructuring (`[A, B] = …`, `({A} = o)`), `for (A of …)` and
//     `for (A in …)`, wherever it stands (a template's `${…}` too);
//   - a change to another section's object: a member write (`ME.name = …`, `delete ME.x`), a
//     call of a changing method (`ORGS.push(…)`, `SEL.add(…)`, `Object.assign(ME, …)`), except on
//     the tables later sections add to by design (`OPEN_TABLES`);
//   - a second filler of a `HOOKS` entry;
//   - a use of a name that a later section defines (a section uses only what earlier ones do);
//   - a top-level name defined by two sections.

// Methods that change the array, set or map they are called on.
const MUTATORS = new Set([
  "push",
  "pop",
  "shift",
  "unshift",
  "splice",
  "sort",
  "reverse",
  "fill",
  "copyWithin",
  "add",
  "set",
  "delete",
  "clear",
]);
// Functions that change their first argument.
const CHANGES_FIRST = new Set([
  "Object.assign",
  "Object.defineProperty",
  "Object.defineProperties",
]);
// Tables that later sections fill or add to by design: the hooks (each entry once) and the busy
// tests (core.js).
const OPEN_TABLES = new Set(["HOOKS", "BUSY"]);

class Scope {
  constructor(parent, isFunction) {
    this.parent = parent;
    this.isFunction = isFunction;
    this.names = new Set();
  }
  // The scope that declares name, or null (another section's or the browser's).
  find(name) {
    for (let s = this; s; s = s.parent) if (s.names.has(name)) return s;
    return null;
  }
}

function patternNames(pattern, out = []) {
  if (!pattern) return out;
  if (pattern.type === "Identifier") out.push(pattern.name);
  else if (pattern.type === "ObjectPattern")
    for (const p of pattern.properties) patternNames(p.type === "RestElement" ? p : p.value, out);
  else if (pattern.type === "ArrayPattern") for (const e of pattern.elements) patternNames(e, out);
  else if (pattern.type === "RestElement") patternNames(pattern.argument, out);
  else if (pattern.type === "AssignmentPattern") patternNames(pattern.left, out);
  return out;
}

const isFunction = (node) =>
  node.type === "FunctionDeclaration" ||
  node.type === "FunctionExpression" ||
  node.type === "ArrowFunctionExpression";

function childNodes(node) {
  const out = [];
  for (const key of Object.keys(node)) {
    if (key === "loc" || key === "start" || key === "end") continue;
    const value = node[key];
    if (Array.isArray(value)) {
      for (const v of value) if (v && typeof v.type === "string") out.push(v);
    } else if (value && typeof value.type === "string") {
      out.push(value);
    }
  }
  return out;
}

// `var`s belong to the whole function (or the top level), wherever they stand in it.
function hoistVars(node, scope) {
  for (const child of childNodes(node)) {
    if (isFunction(child) || child.type.startsWith("Class")) continue;
    if (child.type === "VariableDeclaration" && child.kind === "var")
      for (const d of child.declarations) for (const n of patternNames(d.id)) scope.names.add(n);
    hoistVars(child, scope);
  }
}

// The names a block's own statements declare (let, const, class, function).
function declareBlock(statements, scope) {
  for (const s of statements) {
    if (s.type === "VariableDeclaration" && s.kind !== "var")
      for (const d of s.declarations) for (const n of patternNames(d.id)) scope.names.add(n);
    else if ((s.type === "FunctionDeclaration" || s.type === "ClassDeclaration") && s.id)
      scope.names.add(s.id.name);
  }
}

// Where each section's code meets the top level: `refs` (a top-level or unresolved name read,
// written or both) and `changes` (a member write or changing call on such a name).
function readSection(program) {
  const refs = [];
  const changes = [];
  const top = new Scope(null, true);
  hoistVars(program, top);
  declareBlock(program.body, top);
  const isShared = (name, scope) => {
    const home = scope.find(name);
    return home === null || home === top;
  };
  const ref = (id, mode, scope) => {
    if (isShared(id.name, scope)) refs.push({ name: id.name, mode, line: id.loc.start.line });
  };
  // The name a member chain starts from, when it is a top-level one.
  const rootOf = (node, scope) => {
    while (node.type === "MemberExpression" || node.type === "ChainExpression")
      node = node.type === "ChainExpression" ? node.expression : node.object;
    return node.type === "Identifier" && isShared(node.name, scope) ? node.name : null;
  };
  const change = (target, how, scope, line) => {
    const root = rootOf(target, scope);
    if (root) changes.push({ name: root, how, line, target });
  };

  function pattern(node, scope, mode) {
    if (!node) return;
    switch (node.type) {
      case "Identifier":
        if (mode !== "bind") ref(node, mode, scope);
        return;
      case "MemberExpression":
        change(node, "member write", scope, node.loc.start.line);
        expression(node, scope);
        return;
      case "ObjectPattern":
        for (const p of node.properties) {
          if (p.type === "RestElement") pattern(p.argument, scope, mode);
          else {
            if (p.computed) expression(p.key, scope);
            pattern(p.value, scope, mode);
          }
        }
        return;
      case "ArrayPattern":
        for (const e of node.elements) pattern(e, scope, mode);
        return;
      case "AssignmentPattern":
        pattern(node.left, scope, mode);
        expression(node.right, scope);
        return;
      case "RestElement":
        pattern(node.argument, scope, mode);
        return;
      default:
        expression(node, scope);
    }
  }

  function fn(node, scope) {
    const inner = new Scope(scope, true);
    if (node.type === "FunctionExpression" && node.id) inner.names.add(node.id.name);
    for (const p of node.params) for (const n of patternNames(p)) inner.names.add(n);
    hoistVars(node.body, inner);
    for (const p of node.params) pattern(p, inner, "bind");
    if (node.body.type === "BlockStatement") {
      declareBlock(node.body.body, inner);
      for (const s of node.body.body) expression(s, inner);
    } else {
      expression(node.body, inner);
    }
  }

  function expression(node, scope) {
    if (!node) return;
    switch (node.type) {
      case "Identifier":
        ref(node, "read", scope);
        return;
      case "FunctionDeclaration":
      case "FunctionExpression":
      case "ArrowFunctionExpression":
        fn(node, scope);
        return;
      case "ClassDeclaration":
      case "ClassExpression": {
        expression(node.superClass, scope);
        const inner = new Scope(scope, false);
        if (node.id) inner.names.add(node.id.name);
        for (const m of node.body.body) {
          if (m.computed) expression(m.key, inner);
          if (m.type === "StaticBlock") {
            const block = new Scope(inner, true);
            declareBlock(m.body, block);
            for (const s of m.body) expression(s, block);
          } else {
            expression(m.value, inner);
          }
        }
        return;
      }
      case "BlockStatement":
      case "StaticBlock": {
        const inner = new Scope(scope, false);
        declareBlock(node.body, inner);
        for (const s of node.body) expression(s, inner);
        return;
      }
      case "SwitchStatement": {
        expression(node.discriminant, scope);
        const inner = new Scope(scope, false);
        for (const c of node.cases) declareBlock(c.consequent, inner);
        for (const c of node.cases) {
          expression(c.test, inner);
          for (const s of c.consequent) expression(s, inner);
        }
        return;
      }
      case "ForStatement":
      case "ForInStatement":
      case "ForOfStatement": {
        const inner = new Scope(scope, false);
        const head = node.type === "ForStatement" ? node.init : node.left;
        if (head && head.type === "VariableDeclaration" && head.kind !== "var")
          for (const d of head.declarations) for (const n of patternNames(d.id)) inner.names.add(n);
        if (node.type === "ForStatement") {
          expression(node.init, inner);
          expression(node.test, inner);
          expression(node.update, inner);
        } else {
          if (head.type === "VariableDeclaration") expression(head, inner);
          else pattern(head, inner, "write");
          expression(node.right, inner);
        }
        expression(node.body, inner);
        return;
      }
      case "CatchClause": {
        const inner = new Scope(scope, false);
        for (const n of patternNames(node.param)) inner.names.add(n);
        pattern(node.param, inner, "bind");
        expression(node.body, inner);
        return;
      }
      case "VariableDeclaration":
        for (const d of node.declarations) {
          pattern(d.id, scope, "bind");
          expression(d.init, scope);
        }
        return;
      case "AssignmentExpression":
        pattern(node.left, scope, node.operator === "=" ? "write" : "read-write");
        expression(node.right, scope);
        return;
      case "UpdateExpression":
        pattern(node.argument, scope, "read-write");
        return;
      case "UnaryExpression":
        if (node.operator === "delete" && node.argument.type === "MemberExpression")
          change(node.argument, "delete", scope, node.loc.start.line);
        expression(node.argument, scope);
        return;
      case "CallExpression":
      case "NewExpression": {
        const callee =
          node.callee.type === "ChainExpression" ? node.callee.expression : node.callee;
        if (callee.type === "MemberExpression" && !callee.computed) {
          const method = callee.property.name;
          if (MUTATORS.has(method))
            change(callee.object, `.${method}()`, scope, node.loc.start.line);
          if (
            callee.object.type === "Identifier" &&
            CHANGES_FIRST.has(`${callee.object.name}.${method}`) &&
            node.arguments[0]
          )
            change(
              node.arguments[0],
              `${callee.object.name}.${method}()`,
              scope,
              node.loc.start.line,
            );
        }
        expression(node.callee, scope);
        for (const a of node.arguments) expression(a, scope);
        return;
      }
      case "MemberExpression":
        expression(node.object, scope);
        if (node.computed) expression(node.property, scope);
        return;
      case "Property":
      case "PropertyDefinition":
      case "MethodDefinition":
        if (node.computed) expression(node.key, scope);
        expression(node.value, scope);
        return;
      case "LabeledStatement":
        expression(node.body, scope);
        return;
      case "BreakStatement":
      case "ContinueStatement":
      case "MetaProperty":
      case "Literal":
      case "Super":
      case "ThisExpression":
      case "TemplateElement":
      case "EmptyStatement":
      case "DebuggerStatement":
        return;
      default:
        for (const child of childNodes(node)) expression(child, scope);
    }
  }

  for (const s of program.body) expression(s, top);
  // A top-level const bound to an object of functions only is an interface (store.set), not
  // state: calling its methods changes nothing of the section's.
  const interfaces = new Set();
  for (const s of program.body) {
    if (s.type !== "VariableDeclaration" || s.kind !== "const") continue;
    for (const d of s.declarations) {
      const members = d.init?.type === "ObjectExpression" ? d.init.properties : null;
      if (
        d.id.type === "Identifier" &&
        members?.length &&
        members.every((m) => m.type === "Property" && m.value && isFunction(m.value))
      )
        interfaces.add(d.id.name);
    }
  }
  return { top: top.names, refs, changes, interfaces };
}

export function lintSections(sections) {
  const problems = [];
  const read = [];
  for (const { name, text } of sections) {
    try {
      read.push(
        readSection(parse(text, { ecmaVersion: "latest", sourceType: "script", locations: true })),
      );
    } catch (e) {
      problems.push(`${name}.js does not parse: ${e.message}`);
      read.push({ top: new Set(), refs: [], changes: [] });
    }
  }
  const interfaces = new Set(read.flatMap((r) => [...(r.interfaces ?? [])]));
  const owner = new Map(); // top-level name -> index of the section that defines it
  read.forEach(({ top }, i) => {
    for (const n of top) {
      if (owner.has(n))
        problems.push(
          `${n} is defined by ${sections[owner.get(n)].name}.js and ${sections[i].name}.js`,
        );
      else owner.set(n, i);
    }
  });
  const fillers = new Map(); // hook -> where it is filled
  read.forEach(({ refs, changes }, i) => {
    const here = sections[i].name;
    const at = (line) => `${here}.js:${line}`;
    for (const r of refs) {
      const home = owner.get(r.name);
      if (home === undefined) continue;
      if (home > i)
        problems.push(`${at(r.line)} uses ${r.name} of the later ${sections[home].name}.js`);
      if (r.mode !== "read" && home !== i)
        problems.push(`${at(r.line)} writes ${r.name} of ${sections[home].name}.js`);
    }
    for (const c of changes) {
      const home = owner.get(c.name);
      if (home === undefined) continue;
      if (
        c.name === "HOOKS" &&
        c.how === "member write" &&
        !c.target.computed &&
        c.target.object.type === "Identifier"
      ) {
        const hook = c.target.property.name;
        if (fillers.has(hook))
          problems.push(`${at(c.line)} fills HOOKS.${hook} again (first at ${fillers.get(hook)})`);
        else fillers.set(hook, at(c.line));
        continue;
      }
      if (home === i || OPEN_TABLES.has(c.name)) continue;
      if (interfaces.has(c.name) && c.how.startsWith(".")) continue;
      problems.push(`${at(c.line)} changes ${c.name} of ${sections[home].name}.js (${c.how})`);
    }
  });
  return problems;
}
