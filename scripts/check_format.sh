#!/usr/bin/env bash
# Fails on a source that isn't in the project's format: C and C++ by clang-format (.clang-format,
# Debian's version), the page scripts and the JavaScript tests and benchmarks by Prettier
# (.prettierrc.json, pinned by the lockfile), and lints the page sections (scripts/lint_sections.mjs).
# `scripts/check_format.sh --fix` rewrites the formatting.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
fix=0
[ "${1:-}" = "--fix" ] && fix=1

mapfile -t sources < <(git ls-files 'src/*' 'tests/*' 'bench/*' 'fuzz/*' 'secure_enclave/*' |
  grep -E '\.(c|cc|cpp|h|hpp)$')
if [ $fix -eq 1 ]; then
  clang-format -i "${sources[@]}"
else
  clang-format --dry-run -Werror "${sources[@]}"
fi

prettier=node_modules/.bin/prettier
if [ ! -x "$prettier" ]; then
  echo "check_format: $prettier is missing: run scripts/setup.sh (npm ci)" >&2
  exit 1
fi
scripts=('ui/**/*.js' 'tests/browser/*.mjs' 'bench/*.mjs' 'scripts/*.mjs')
if [ $fix -eq 1 ]; then
  "$prettier" --log-level warn --write "${scripts[@]}"
else
  "$prettier" --log-level warn --check "${scripts[@]}"
fi
# The page sections' shared state: who writes it, and that each uses only earlier sections.
node scripts/lint_sections.mjs
echo "check_format: ${#sources[@]} C/C++ sources and the page scripts are formatted; the sections lint clean"
