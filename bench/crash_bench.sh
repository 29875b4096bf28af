#!/usr/bin/env bash
# Crash benchmark: the service is killed with SIGKILL at random moments while
# 200 clients preview entries with byte ranges (temporary copies) and extract
# entries beside their archives. After each kill it prints what was left:
#   - bytes left behind beside the archives after the next start-up (partial
#     or hidden files; target 0), and how many hidden files of a replacing
#     extraction the kill left that the start-up removed (from its journal),
#   - temporary copies still in the temporary folder after the next start-up,
#     split into those no record lists and those the saved metadata lists
#     (start-up removes both; target 0),
#   - whether every state file (metadata.json, the error records) parses.
#
#   bench/crash_bench.sh            30 rounds
#   bench/crash_bench.sh --quick    3 rounds (all short)
#   ROUNDS=10 bench/crash_bench.sh
#
# With --jobs, the clients run whole-archive extraction jobs instead (a few
# at a time, each new folder removed once done) and the service is killed
# while they write; after the next start-up it prints, per kill, the hidden
# staging folders left beside the archives (target 0), the folders that are
# visible but incomplete (target 0), the complete ones a job had placed just
# before the kill, and how many staging folders the start-up removed.
#   bench/crash_bench.sh --jobs [--quick]
#
# Inputs are built under bench/work/crash (git-ignored); the service is the
# Release build, in development mode, in its own network namespace as root.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
WORK="$REPO/bench/work/crash"
PY=/usr/bin/python3
ROUNDS=${ROUNDS:-30}
JOBS_MODE=""
for arg in "$@"; do
    case "$arg" in
        --quick) ROUNDS=3 ;;
        --jobs) JOBS_MODE=1 ;;
    esac
done
CLIENTS=${CLIENTS:-200}
ENTRY_MB=${ENTRY_MB:-16}

run_in_private_network "$0" "$@"

build_release

start_svc() {
    (cd "$SVC" && exec "$BIN" >>service.stdout 2>>service.stderr) &
    PID=$!
    i=0
    until curl -sf -o /dev/null http://127.0.0.1:8888/api/ping; do
        i=$((i + 1))
        [ $i -lt 200 ] || { echo "service did not start" >&2; exit 1; }
        sleep 0.05
    done
}

# The load's clients (LOAD) and the service are stopped however the run ends.
LOAD=""
cleanup() {
    [ -n "$LOAD" ] && kill -CONT "$LOAD" 2>/dev/null && kill "$LOAD" 2>/dev/null || true
    [ -n "${PID:-}" ] && kill -9 "$PID" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT

if [ -n "$JOBS_MODE" ]; then
    . "$REPO/bench/crash_jobs.sh"
    exit 0
fi

rm -rf "$WORK/svc" "$WORK/seen-listed"
mkdir -p "$WORK/svc/content"
SVC="$WORK/svc"
ln -s "$REPO/content/static" "$SVC/content/static"

echo "== making archives: 4 folders, each a ZIP and a tar.gz with a ${ENTRY_MB} MiB entry"
"$PY" - "$SVC/content" "$ENTRY_MB" <<'EOF'
import io, os, random, sys, tarfile, zipfile
root, mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
# Compressible but not trivial: random words.
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(500)]
chunk = b" ".join(rng.choice(words) for _ in range(200000))[: 1 << 20]
data = chunk * mb
for d in ("a", "b", "c", "d"):
    os.makedirs(os.path.join(root, d), exist_ok=True)
    with zipfile.ZipFile(os.path.join(root, d, "x.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("big.bin", data)
        z.writestr("small.txt", b"small\n" * 100)
    with tarfile.open(os.path.join(root, d, "y.tar.gz"), "w:gz", compresslevel=1) as t:
        info = tarfile.TarInfo("movie.mp4")
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
EOF

cat >"$WORK/load.py" <<'EOF'
# CLIENTS threads loop until killed: range previews, extractions, error records.
import http.client, random, sys, threading, time
clients = int(sys.argv[1])
folders = ["a", "b", "c", "d"]
def one(rng):
    d = rng.choice(folders)
    kind = rng.random()
    headers = {}
    if kind < 0.45:
        a = rng.randrange(1 << 20)
        path = f"/api/extract?archive={d}/y.tar.gz&file=movie.mp4&action=preview"
        headers["Range"] = f"bytes={a}-{a + 65535}"
    elif kind < 0.9:
        over = "&overwrite=true" if rng.random() < 0.8 else ""
        path = f"/api/extract?archive={d}/x.zip&file=big.bin&action=extract{over}"
    elif kind < 0.95:
        path = f"/api/extract?archive={d}/x.zip&file=small.txt&action=extract&overwrite=true"
    else:
        path = "/api/fast-err-test"
    c = http.client.HTTPConnection("127.0.0.1", 8888, timeout=30)
    try:
        c.request("GET", path, headers=headers)
        r = c.getresponse()
        r.read()
    finally:
        c.close()
def loop(seed):
    rng = random.Random(seed)
    while True:
        try:
            one(rng)
        except Exception:
            time.sleep(0.05)
for i in range(clients):
    threading.Thread(target=loop, args=(i,), daemon=True).start()
while True:
    time.sleep(3600)
EOF

# Files beside the archives that are neither an archive nor a complete
# extraction: partial or hidden files. Prints "count bytes".
left_beside() {
    "$PY" - "$SVC/content" "$ENTRY_MB" <<'EOF'
import os, sys
root, mb = sys.argv[1], int(sys.argv[2])
complete = {"big.bin": mb << 20, "small.txt": 600}
count = size = 0
for d in ("a", "b", "c", "d"):
    for name in os.listdir(os.path.join(root, d)):
        p = os.path.join(root, d, name)
        st = os.lstat(p)
        if name in ("x.zip", "y.tar.gz"):
            continue
        if complete.get(name) == st.st_size:
            continue
        count += 1
        size += st.st_size
# Anything written above the folders (the root itself or the working directory).
for name in os.listdir(root):
    if name not in ("a", "b", "c", "d", "static"):
        count += 1
        size += os.lstat(os.path.join(root, name)).st_size
print(count, size)
EOF
}

# Temporary copies after a start-up: "unlisted listed" by the saved metadata,
# and "ok"/"BAD" for the state files.
temp_and_state() {
    "$PY" - "$SVC" "$WORK/seen-listed" <<'EOF'
import json, os, re, sys
svc, seen_path = sys.argv[1], sys.argv[2]
seen = set(open(seen_path).read().split()) if os.path.exists(seen_path) else set()
tdir = os.path.join(svc, "temp", "temp_files")
listed = set()
state_ok = True
try:
    with open(os.path.join(tdir, "metadata.json")) as f:
        listed = set(os.path.basename(k) for k in (json.load(f) or {}))
except FileNotFoundError:
    pass
except Exception:
    state_ok = False
unl = lst = lst_bytes = 0
new = []
for name in os.listdir(tdir):
    if re.fullmatch(r"[A-Za-z0-9_-]+-[0-9]+\.tmp", name):
        if name in listed:
            if name not in seen:  # listed copies stay for a day: each is counted once
                lst += 1
                lst_bytes += os.path.getsize(os.path.join(tdir, name))
                new.append(name)
        else:
            unl += 1
with open(seen_path, "a") as f:
    f.writelines(n + "\n" for n in new)
es = os.path.join(svc, "error_store")
records = 0
if os.path.isdir(es):
    for name in os.listdir(es):
        if os.path.isfile(os.path.join(es, name)):
            records += 1
            try:
                with open(os.path.join(es, name)) as f:
                    json.load(f)
            except Exception:
                state_ok = False
print(unl, lst, lst_bytes, "ok" if state_ok else "BAD", records)
EOF
}

echo "== $ROUNDS rounds, $CLIENTS clients, kill -9 at a random moment 0.5-8 s into each (31-40 s every fifth)"
printf '%5s %7s %12s %14s %12s %12s %10s %8s\n' round killat left-files left-bytes hidden-gone temp-unlisted new-listed state
start_svc
"$PY" "$WORK/load.py" "$CLIENTS" &
LOAD=$!
total_files=0 total_bytes=0 total_hidden=0 total_unlisted=0 total_listed=0 total_listed_bytes=0 bad=0
for round in $(seq 1 "$ROUNDS"); do
    # Every fifth round outlasts the 30 s bound of the metadata save, so the
    # saved table lists copies that were in flight at the kill.
    if [ $((round % 5)) = 0 ]; then lo=31 hi=40; else lo=0.5 hi=8; fi
    wait_s=$("$PY" -c "import random; print(round(random.uniform($lo, $hi), 2))")
    sleep "$wait_s"
    kill -9 "$PID"
    wait "$PID" 2>/dev/null || true
    # The clients are held while the next start-up is looked at, so that what
    # is counted is what the killed run left, not the new run's own copies.
    kill -STOP "$LOAD"
    removed_before=$(grep -c "清理中断的解压文件" "$SVC/service.stderr" || true)
    start_svc
    read -r files bytes < <(left_beside)
    hidden=$(( $(grep -c "清理中断的解压文件" "$SVC/service.stderr" || true) - removed_before ))
    read -r unlisted listed listed_b state records < <(temp_and_state)
    # What a round left beside the archives is cleared (the clients are still
    # held), so each round counts its own.
    "$PY" - "$SVC/content" <<'EOF'
import os, sys
root = sys.argv[1]
for d in ("a", "b", "c", "d"):
    for name in os.listdir(os.path.join(root, d)):
        if name not in ("x.zip", "y.tar.gz"):
            try:
                os.unlink(os.path.join(root, d, name))
            except FileNotFoundError:
                pass
EOF
    kill -CONT "$LOAD"
    printf '%5d %7s %12d %14d %12d %12d %10d %8s\n' "$round" "$wait_s" "$files" "$bytes" "$hidden" "$unlisted" "$listed" "$state"
    total_hidden=$((total_hidden + hidden))
    total_files=$((total_files + files))
    total_bytes=$((total_bytes + bytes))
    total_unlisted=$((total_unlisted + unlisted))
    total_listed=$((total_listed + listed))
    total_listed_bytes=$((total_listed_bytes + listed_b))
    [ "$state" = ok ] || bad=$((bad + 1))
done
kill -CONT "$LOAD" 2>/dev/null || true
kill "$LOAD" 2>/dev/null || true
LOAD=""
echo
echo "== totals over $ROUNDS kills"
echo "bytes left behind beside archives:        $total_bytes in $total_files files after the next start-up (target 0)"
echo "hidden files a kill left, removed at start: $total_hidden"
echo "temporary copies after the next start-up: $total_unlisted unlisted, $total_listed listed in the saved metadata ($total_listed_bytes bytes) (target 0 for both)"
echo "state files unparseable after a kill:     $bad of $ROUNDS rounds (target 0); error records at the end: $records"
