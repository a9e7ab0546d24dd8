#!/usr/bin/env bash
# Builds the web front end and runs its unit and browser tests.
# Last line: "ui: N passed, N failed".
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ui="$root/ui"
shots="${BRENVIK_SCREENSHOTS:-$root/build/screenshots}"
case "$shots" in /*) ;; *) shots="$root/$shots" ;; esac
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The browser tests drive Debian's chromium (or the one CHROMIUM names), which
# "scripts/deps.sh test" installs with the other packages of the tests.
browser="${CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$browser" ]; then
  echo "no browser at $browser: install chromium with 'scripts/deps.sh test'"
fi

cd "$ui"
# Reinstall when the lock file changed since the last install.
if [ ! -d node_modules ] || ! cmp -s package-lock.json node_modules/.package-lock.json.installed; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.package-lock.json.installed
fi

# Formatting is part of the check: a file Prettier would change counts as one failure.
format_failed=0
if ! npx prettier --check . >/dev/null 2>&1; then
  echo "formatting: these files need 'npm run format':"
  npx prettier --list-different . || true
  format_failed=1
fi

npm run --silent build

unit_passed=0
unit_failed=0
set +e
npx vitest run --reporter=default --reporter=json --outputFile.json="$work/vitest.json"
unit_status=$?
set -e
if [ -s "$work/vitest.json" ]; then
  read -r unit_passed unit_failed < <(node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    // A suite that fails to load has no failed test of its own: count it once.
    const broken = r.numFailedTestSuites > 0 && r.numFailedTests === 0 ? 1 : 0;
    console.log(r.numPassedTests, r.numFailedTests + broken);
  ' "$work/vitest.json")
elif [ "$unit_status" -ne 0 ]; then
  unit_failed=1
fi

mkdir -p "$shots"
e2e_passed=0
e2e_failed=0
set +e
BRENVIK_SCREENSHOTS="$shots" E2E_SUMMARY="$work/e2e.json" node e2e/run.mjs
e2e_status=$?
set -e
if [ -s "$work/e2e.json" ]; then
  read -r e2e_passed e2e_failed < <(node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    console.log(r.passed, r.failed);
  ' "$work/e2e.json")
elif [ "$e2e_status" -ne 0 ]; then
  e2e_failed=1
fi

passed=$((unit_passed + e2e_passed))
failed=$((unit_failed + e2e_failed + format_failed))
echo "screenshots: $shots"
echo "ui: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$unit_status" -eq 0 ] && [ "$e2e_status" -eq 0 ]
