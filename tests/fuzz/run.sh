#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) in build-fuzz and runs each
# one over its committed seeds and then for a short while on new inputs, so a
# regression shows. Usage: tests/fuzz/run.sh [seconds per target] [name...]
# (names as in tests/fuzz/fuzz_<name>.cpp; default: every target, 20 s each).
# A target listed in tests/fuzz/known_failures (name, then why) still runs, but
# its failure is reported without failing the run. One input may take 30 s
# before it counts as a hang (a loaded machine stalls the sanitizers now and then).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-20}
shift || true
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCRATELENS_FUZZ=ON -DCRATELENS_TESTS=OFF >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in tests/fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    names+=("${name#fuzz_}")
  done
fi
cmake --build "$build" -j"$(nproc)" --target "${names[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
known() { grep -qs "^$1[[:space:]]" tests/fuzz/known_failures; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for name in "${names[@]}"; do
  seeds=tests/fuzz/corpus/$name
  mkdir -p "$work/$name" "$work/artifacts-$name"
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$work/artifacts-$name/" "$work/$name")
  [ -d "$seeds" ] && args+=("$seeds")
  log=$work/$name.log
  if "$build/fuzz/fuzz_$name" "${args[@]}" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    if known "$name"; then
      echo "fuzz_$name: passed ($runs runs) although listed in tests/fuzz/known_failures"
    else
      echo "fuzz_$name: ok ($runs runs in ${seconds}s)"
    fi
  else
    grep -aE 'ERROR|SUMMARY|runtime error|joins to' "$log" | head -5 || true
    grep -aE '^ +#[0-9]+ 0x' "$log" | grep -v -e libFuzzer -e 'fuzzer::' -e sanitizer | head -10 || true
    for artifact in "$work/artifacts-$name"/*; do
      [ -e "$artifact" ] && echo "  input: $(od -An -c "$artifact" | head -3 | tr -s ' ')"
    done
    if known "$name"; then
      echo "fuzz_$name: failed, known: $(grep "^$name[[:space:]]" tests/fuzz/known_failures | cut -f2- -d' ')"
    else
      echo "fuzz_$name: FAILED"
      failed+=("$name")
    fi
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}"
  exit 1
fi
