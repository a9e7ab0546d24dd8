#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test suite, runs the
# tests that use several threads again under ThreadSanitizer, runs each fuzzer briefly and the
# front end's suites, and ends with one line totalling them all: "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/deps.sh test || exit 1
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
jobs=$(nproc)
passed=0
failed=0
pass() { passed=$((passed + $1)); }
failn() { failed=$((failed + $1)); }

echo "== style"
mapfile -t sources < <(git ls-files '*.cc' '*.h' 2>/dev/null)
if clang-format --dry-run -Werror "${sources[@]}"; then pass 1; else echo "style: files out of clang-format's style"; failn 1; fi

echo "== build (asan)"
if cmake --preset asan >/dev/null && cmake --build --preset asan -j "$jobs"; then
  echo "== tests"
  log=build/asan/ctest.log
  ctest --preset asan -j "$jobs" 2>&1 | tee "$log"
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [[ -n "$summary" ]]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
    pass $((total - bad))
    failn "$bad"
  else
    echo "tests: ctest gave no summary"
    failn 1
  fi
else
  echo "build: the asan build failed"
  failn 1
fi

echo "== concurrency tests (ThreadSanitizer)"
# The test programs whose cases share objects between threads, and those cases.
tsan_targets=(ledger_tests store_tests store_state_tests http_tests provider_tests)
tsan_filter='*Thread*:*Overlap*:*Concurren*:*Race*:*Racing*:VerifyChain.*:Approvals.*'
if cmake --preset tsan >/dev/null && cmake --build --preset tsan -j "$jobs" --target "${tsan_targets[@]}"; then
  for binary in $(find build/tsan -type f -perm -u+x -name '*_tests' | sort); do
    [[ " ${tsan_targets[*]} " == *" ${binary##*/} "* ]] || continue
    out=$(TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" "$binary" --gtest_filter="$tsan_filter" 2>&1)
    status=$?
    ok=$(grep -oE '^\[  PASSED  \] [0-9]+' <<<"$out" | grep -oE '[0-9]+$' || true)
    bad=$(grep -oE '^\[  FAILED  \] [0-9]+ tests?' <<<"$out" | grep -oE '[0-9]+' || true)
    if [[ $status -ne 0 ]]; then
      echo "tsan ${binary##*/}: FAILED"
      tail -60 <<<"$out"
      failn "${bad:-1}"
      pass "${ok:-0}"
    else
      echo "tsan ${binary##*/}: ${ok:-0} passed"
      pass "${ok:-0}"
    fi
  done
else
  echo "tsan: the ThreadSanitizer build failed"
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

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
