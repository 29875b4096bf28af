#!/bin/sh
# Times the service's answer to every hostile archive in tests/fixtures/hostile:
# listing, preview, the range bytes=0-0 and extraction, each against the
# target of an answer within 2 s with the service alive. "answered" is the time
# to the reply's head, "done" to its end (a streaming preview is read for at
# most 1 MiB, then the client leaves; one that has not answered in 10 s is
# given up); every request is followed by a ping.
#
#   bench/hostile_bench.sh          # BIN=path/to/cratelens to time another build
set -eu

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
WORK=$REPO/bench/work/hostile

run_in_private_network "$0" "$@"

if [ -z "${BIN:-}" ]; then build_release; fi
rm -rf "$WORK"
mkdir -p "$WORK/content"
cp "$REPO"/tests/fixtures/hostile/*.zip "$REPO"/tests/fixtures/hostile/*.gz \
   "$REPO"/tests/fixtures/hostile/*.rar "$REPO"/tests/fixtures/hostile/*.7z "$WORK/content/"
start_service "$WORK"
# The service's helpers (unar) die with it; ending them first is a safety net.
trap 'pkill -KILL -P $PID 2>/dev/null || true; kill $PID 2>/dev/null || true; wait $PID 2>/dev/null || true' EXIT

/usr/bin/python3 - "$WORK/content" <<'PY'
import http.client, os, sys, time, urllib.parse

content = sys.argv[1]
TARGET = 2.0
CASES = [
    ("rar4-header-walk-loop.rar", "a.txt"), ("rar4-lsar-spins-stderr-flood.rar", "a.txt"),
    ("rar5-header-walk-loop.rar", "a.txt"), ("7z-lzma-dict-2g.7z", "a.txt"),
    ("7z-lzma-dict-4g.7z", "sub/b.bin"), ("lying-10k.zip", "zeros.bin"), ("lying-5g.zip", "zeros.bin"),
    ("honest-4g.zip", "zeros.bin"), ("zeros-5g.bin.gz", "zeros-5g.bin"), ("declared-1t.tar.gz", "huge.bin"),
    ("sparse-1t.tar.gz", "zeros.bin"), ("dot-entry.zip", "."), ("dotdot-entry.zip", "x/.."),
]
known = {a for a, _ in CASES}
for name in sorted(os.listdir(content)):
    if name not in known:
        print(f"note: {name} has no case here")


def timed(path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", 8888, timeout=10)
    t0 = time.monotonic()
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        answered = time.monotonic() - t0
        got = 0
        try:
            while got < (1 << 20):
                chunk = r.read1(65536)
                if not chunk:
                    break
                got += len(chunk)
        except http.client.IncompleteRead:
            pass
        return r.status, answered, time.monotonic() - t0
    except OSError as e:
        return f"{type(e).__name__}", time.monotonic() - t0, time.monotonic() - t0
    finally:
        conn.close()


def alive():
    try:
        status, _, took = timed("/api/ping")
        return status == 200 and took < TARGET
    except OSError:
        return False


worst, over, dead = 0.0, [], []
print(f"{'archive':34} {'entry':10} {'action':8} {'status':>6} {'answered':>9} {'done':>8} {'x target':>8}")
for archive, entry in CASES:
    e = urllib.parse.urlencode({"archive": archive, "file": entry})
    for action, path, headers in [
        ("list", "/api/list?" + urllib.parse.urlencode({"file": archive}), None),
        ("preview", f"/api/extract?{e}&action=preview", None),
        ("range", f"/api/extract?{e}&action=preview", {"Range": "bytes=0-0"}),
        ("extract", f"/api/extract?{e}&action=extract", None),
    ]:
        status, answered, done = timed(path, headers)
        worst = max(worst, answered)
        print(f"{archive:34} {entry:10} {action:8} {status!s:>6} {answered:9.3f} {done:8.3f} {answered / TARGET:8.2f}")
        if answered > TARGET:
            over.append(f"{archive} {action}")
        if not alive():
            dead.append(f"{archive} {action}")
        for p in os.listdir(content):
            if p not in known:
                os.unlink(os.path.join(content, p))
print(f"slowest answer {worst:.3f} s, {worst / TARGET:.2f}x the {TARGET:.0f} s target")
print("over the target: " + (", ".join(over) if over else "none"))
print("service unresponsive after: " + (", ".join(dead) if dead else "none"))
PY
