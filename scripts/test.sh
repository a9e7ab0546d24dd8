#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test suite, runs the
# tests that use several threads again under ThreadSanitizer and those that start and kill real
# processes again on an optimised build, runs each fuzzer briefly and the
# front end's suites, and ends with one line totalling them all: "N passed, N failed, N skipped".
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# A package that cannot be installed here is not fatal by itself: whatever needs it fails below.
scripts/deps.sh test || echo "deps: some packages could not be installed; going on with what is here"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
jobs=$(nproc)
passed=0
failed=0
skipped=0
pass() { passed=$((passed + $1)); }
failn() { failed=$((failed + $1)); }
skip() { skipped=$((skipped + $1)); }

echo "== MCP test server"
# The reference MCP server that the MCP client's tests talk to, pinned by its lock file.
mcp_tests=core/mcp/tests
if [[ -d $mcp_tests/node_modules ]] &&
   cmp -s $mcp_tests/package-lock.json $mcp_tests/node_modules/.package-lock.json.installed; then
  echo "up to date"
elif (cd $mcp_tests && npm ci --no-audit --no-fund --loglevel=error &&
      cp package-lock.json node_modules/.package-lock.json.installed); then
  echo "installed"
else
  echo "npm ci failed in $mcp_tests"
  failn 1
fi

echo "== build packages"
if scripts/check-build-packages.sh; then pass 1; else failn 1; fi

echo "== window fonts"
if scripts/check-window-fonts.sh; then pass 1; else failn 1; fi

echo "== style"
mapfile -t sources < <(git ls-files '*.cc' '*.h' 2>/dev/null)
if clang-format --dry-run -Werror "${sources[@]}"; then pass 1; else echo "style: files out of clang-format's style"; failn 1; fi

# The lines of ctest's list of the tests that did not run, as "  N - name (Reason)".
did_not_run() {
  sed -n '/^The following tests did not run:$/,/^$/p' "$1" | grep -E '^[[:space:]]+[0-9]+ - '
}

# Adds up a ctest run from its log: the summary line ("N% tests passed, N tests failed out of N"),
# whose passed tests include the skipped ones, and the list of the tests that did not run
# ("Skipped", counted apart from the passed). "Disabled" ones are the bodies that other tests run
# in a child process, never tests of their own, and ctest counts them nowhere.
tally_ctest() {
  local summary total bad skips
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1)
  if [[ -n "$summary" ]]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
    skips=$(did_not_run "$1" | grep -cE ' \(Skipped\)$')
    pass $((total - bad - skips))
    failn "$bad"
    skip "$skips"
  else
    echo "$2: ctest gave no summary"
    failn 1
  fi
}

echo "== build (asan)"
if cmake --preset asan >/dev/null && cmake --build --preset asan -j "$jobs"; then
  echo "== tests"
  ctest --preset asan -j "$jobs" 2>&1 | tee build/asan/ctest.log
  tally_ctest build/asan/ctest.log tests
else
  echo "build: the asan build failed"
  failn 1
fi

echo "== concurrency tests (ThreadSanitizer)"
# Every test program registered with the label "concurrency" (brenvik_test's CONCURRENCY).
if cmake --preset tsan >/dev/null && cmake --build --preset tsan -j "$jobs" --target concurrency_tests; then
  ctest --preset tsan -j "$jobs" 2>&1 | tee build/tsan/ctest.log
  tally_ctest build/tsan/ctest.log tsan
else
  echo "tsan: the ThreadSanitizer build failed"
  failn 1
fi

echo "== process tests (optimised)"
# The tests that start and kill real processes again without the sanitizers, whose slowness hides
# races.
if cmake --preset optimized >/dev/null &&
   cmake --build --preset optimized -j "$jobs" --target brenvik-harness api_tests server_command_tests; then
  ctest --preset optimized -j "$jobs" 2>&1 | tee build/optimized/ctest.log
  tally_ctest build/optimized/ctest.log optimized
else
  echo "optimized: the optimised build failed"
  failn 1
fi

echo "== fuzzers"
seconds="${BRENVIK_FUZZ_SECONDS:-8}"
if cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$jobs"; then
  for fuzzer in build/fuzz/fuzz/fuzz_*; do
    name=${fuzzer##*/fuzz_}
    corpus=$(mktemp -d)
    cp fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null
    if "$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=0 "$corpus" >"build/fuzz/$name.log" 2>&1; then
      echo "fuzz $name: ok"
      pass 1
    else
      echo "fuzz $name: FAILED"
      tail -40 "build/fuzz/$name.log"
      failn 1
    fi
    rm -rf "$corpus"
  done
else
  echo "fuzz: the fuzz build failed"
  failn 1
fi

if [[ -x scripts/test-ui.sh && -f ui/package.json ]]; then
  echo "== front end"
  uilog=$(mktemp)
  scripts/test-ui.sh 2>&1 | tee "$uilog"
  line=$(grep -E '^ui: [0-9]+ passed, [0-9]+ failed$' "$uilog" | tail -1)
  if [[ -n "$line" ]]; then
    pass "$(sed -E 's/^ui: ([0-9]+) passed.*/\1/' <<<"$line")"
    failn "$(sed -E 's/.*, ([0-9]+) failed$/\1/' <<<"$line")"
  else
    echo "ui: no summary line"
    failn 1
  fi
  rm -f "$uilog"
fi

echo "$passed passed, $failed failed, $skipped skipped"
[[ $failed -eq 0 ]]
