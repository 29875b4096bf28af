#!/usr/bin/env bash
# Builds the service with AddressSanitizer and UndefinedBehaviorSanitizer, runs
# the unit tests (CTest) and then the end-to-end tests against that binary,
# the browser tests, and a short run of every fuzz target.
# The end-to-end tests use the fixed port 8888; where the user may make network
# namespaces (root), they run in one of their own, so a service already running
# on this machine is not disturbed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCRATELENS_SANITIZE=ON -DCRATELENS_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
(cd "$build" && ctest --output-on-failure -j"$(nproc)")
export CRATELENS_BIN="$PWD/$build/cratelens"
pytest_cmd=(/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e "$@")
in_netns() {
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && exec "$@"' _ "$@"
  else
    "$@"
  fi
}
in_netns "${pytest_cmd[@]}"
# The viewer in headless Chromium against the same binary (packages from the lockfile).
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
(cd tests/browser && in_netns node --test --test-concurrency=1)
# Every fuzz target over its seeds and for 20 s on new inputs (clang, its own build directory).
if [ "${CRATELENS_SKIP_FUZZ:-0}" != 1 ]; then
  bash tests/fuzz/run.sh
fi
