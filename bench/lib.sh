# What the benchmark scripts share; sourced (POSIX sh) after REPO is set.

# Port 8888 is fixed: as root, the calling script re-runs itself in a private
# network namespace so that nothing else on this machine is disturbed.
#   run_in_private_network "$0" "$@"
run_in_private_network() {
    if [ -z "${CRATELENS_BENCH_NS:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
        export CRATELENS_BENCH_NS=1
        exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
    fi
}

# Builds the Release binary in build-release and sets BIN.
build_release() {
    echo "== building the Release binary"
    cmake -S "$REPO" -B "$REPO/build-release" -DCMAKE_BUILD_TYPE=Release -DCRATELENS_TESTS=OFF >/dev/null
    cmake --build "$REPO/build-release" -j2 --target cratelens >/dev/null
    BIN=$REPO/build-release/cratelens
}

# Starts the service in directory $1 (its archives under ./content), sets PID,
# stops it on exit and waits until it answers.
start_service() {
    cd "$1"
    "$BIN" >service.stdout 2>service.stderr &
    PID=$!
    trap 'kill $PID 2>/dev/null || true; wait $PID 2>/dev/null || true' EXIT
    i=0
    until curl -sf -o /dev/null http://127.0.0.1:8888/api/ping; do
        i=$((i + 1))
        [ $i -lt 100 ] || { echo "service did not start" >&2; exit 1; }
        sleep 0.1
    done
}

# The shortest wall time of RUNS runs of a command, in seconds.
best_of() {
    best=""
    n=0
    while [ $n -lt "${RUNS:-3}" ]; do
        t0=$(date +%s.%N)
        "$@" >/dev/null
        t1=$(date +%s.%N)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
        n=$((n + 1))
    done
    printf '%.3f' "$best"
}

ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }
