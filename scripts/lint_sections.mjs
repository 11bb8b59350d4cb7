// The section lint (tests/browser/page_lint.mjs, lintSections) over the main page's and the
// bridge's sections in the order cmake/EmbedUi.cmake joins them; scripts/check_format.sh runs it.
// Prints each problem and exits 1 when there is one.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { lintSections } from "../tests/browser/page_lint.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const cmake = readFileSync(join(root, "cmake", "EmbedUi.cmake"), "utf8");
const pages = [
  ["ORVANTA_MAIN_SECTIONS", join(root, "ui", "main")],
  ["ORVANTA_BRIDGE_SECTIONS", join(root, "ui", "host", "bridge")],
];
let failed = false;
for (const [variable, folder] of pages) {
  const order = cmake.match(new RegExp(`set\\(${variable} ([^)]*)\\)`));
  if (!order) throw new Error(`cmake/EmbedUi.cmake sets no ${variable}`);
  const sections = order[1]
    .trim()
    .split(/\s+/)
    .map((name) => ({
      name,
      text: readFileSync(
        name.includes("/") ? join(root, "ui", `${name}.js`) : join(folder, `${name}.js`),
        "utf8",
      ),
    }));
  for (const problem of lintSections(sections)) {
    console.error(`lint_sections: ${problem}`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
