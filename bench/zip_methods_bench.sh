#!/usr/bin/env bash
# ZIP methods benchmark: one large entry (500 MB of mixed data by default:
# text, logs, a little noise and repeated blocks) compressed with each method
# beyond stored and deflate, streamed through the service against
# `7zz e -so` of the same entry, with the service's peak resident memory
# above idle while it streams (a fresh service for each method).
#
#   bench/zip_methods_bench.sh             (from the repository root)
#   SIZE_MB=100 METHODS="Deflate64 BZip2" bench/zip_methods_bench.sh
#
# Inputs are built once under bench/work/zipm-<size>/ (git-ignored); making the
# slow methods' archives of 500 MB takes some minutes. Port 8888 is fixed, so
# as root the script re-runs itself in a private network namespace.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
PY=/usr/bin/python3
RUNS=${RUNS:-3}
SIZE_MB=${SIZE_MB:-500}
METHODS=${METHODS:-"Deflate64 BZip2 LZMA XZ Zstd PPMd"}
WORK="$REPO/bench/work/zipm-$SIZE_MB"

run_in_private_network "$0" "$@"

build_release

mkdir -p "$WORK/svc/content"
DATA="$WORK/data.bin"
if [[ ! -s "$DATA" ]]; then
    echo "== making $DATA ($SIZE_MB MB of mixed data)"
    "$PY" - "$DATA" "$SIZE_MB" <<'PYEOF'
import os, random, sys
# Blocks of text with numbers, log lines, CSV rows, some noise and some
# repetition far back, varied block by block as real files are.
rng = random.Random(1)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(3000)]
def text(n):
    out, size = [], 0
    while size < n:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 14))) + " %d\n" % rng.randint(0, 10**6)
        out.append(line); size += len(line)
    return "".join(out).encode()[:n]
def log(n):
    out, size = [], 0
    while size < n:
        line = "2024-%02d-%02d %02d:%02d:%02d host%d %s[%d]: %s\n" % (
            rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59),
            rng.randint(1, 9), rng.choice(words), rng.randint(100, 9999), " ".join(rng.choice(words) for _ in range(6)))
        out.append(line); size += len(line)
    return "".join(out).encode()[:n]
def csv(n):
    out, size = [], 0
    while size < n:
        line = "%d,%s,%.3f,%d\n" % (rng.randint(0, 10**7), rng.choice(words), rng.random() * 1000, rng.randint(0, 99))
        out.append(line); size += len(line)
    return "".join(out).encode()[:n]
pieces = [text(4 << 20), log(4 << 20), csv(4 << 20), rng.randbytes(1 << 20), text(2 << 20)]
total = int(sys.argv[2]) << 20
with open(sys.argv[1] + ".part", "wb") as f:
    written, i = 0, 0
    while written < total:
        p = pieces[i % len(pieces)]
        # Each pass shifts and salts the pieces, so the data does not repeat whole.
        cut = rng.randrange(len(p))
        chunk = p[cut:] + p[:cut] + rng.randbytes(4096)
        chunk = chunk[: total - written]
        f.write(chunk); written += len(chunk); i += 1
os.rename(sys.argv[1] + ".part", sys.argv[1])
PYEOF
fi

archive_of() { echo "$WORK/svc/content/$1.zip"; }
for m in $METHODS; do
    zip=$(archive_of "$m")
    [[ -s "$zip" ]] && continue
    echo "== making $zip"
    case "$m" in
        Zstd) "$PY" "$REPO/tests/support/zip_with_method.py" "$zip.part" data.bin zstd "$DATA" ;;
        *) (cd "$WORK" && 7zz a -bso0 -bsp0 -tzip -mm="$m" "$zip.part" data.bin) ;;
    esac
    mv "$zip.part" "$zip"
done

kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$PID/status"; }
restart_service() {
    if [[ -n "${PID:-}" ]]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
    start_service "$WORK/svc"
}

uptime
printf '%-10s %10s %10s %10s %8s %14s\n' method compressed service 7zz ratio "peak above idle"
for m in $METHODS; do
    zip=$(archive_of "$m")
    restart_service
    idle=$(kb VmRSS)
    stream_service() { curl -sf -o /dev/null "http://127.0.0.1:8888/api/extract?archive=$m.zip&file=data.bin&action=preview"; }
    stream_7zz() { 7zz e -so "$zip" data.bin; }
    # A check first: the service's bytes are the original's.
    if ! cmp -s <(curl -sf "http://127.0.0.1:8888/api/extract?archive=$m.zip&file=data.bin&action=preview") "$DATA"; then
        echo "$m: the service's bytes differ from the original" >&2
        exit 1
    fi
    t_svc=$(best_of stream_service)
    peak=$(kb VmHWM)
    t_7zz=$(best_of stream_7zz)
    printf '%-10s %9sM %9ss %9ss %7sx %12s MB\n' "$m" "$(( $(stat -c %s "$zip") >> 20 ))" "$t_svc" "$t_7zz" \
        "$(ratio "$t_7zz" "$t_svc")" "$(( (peak - idle) / 1024 ))"
done
echo "(ratio above 1: the service is faster than 7zz e -so; targets: >= 1.0x, memory above idle < 64 MB)"
