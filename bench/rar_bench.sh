#!/usr/bin/env bash
# RAR benchmark, side by side in one run:
#  - listing two archives of 100,500 stored entries (500 folders of 200 small
#    files; RAR 4 and RAR 5, made with the tests' own writers) through
#    /api/list against lsar -j, with the service's peak memory;
#  - listing each RAR sample kept by the tests, against lsar -j;
#  - previewing the 240 MB PPMd sample entry against unar -o -;
#  - the first byte of a preview of a non-solid entry (a 256 MiB stored entry
#    and the PPMd entry).
#
#   bench/rar_bench.sh            (from the repository root)
#
# Inputs are made under bench/work/ (git-ignored). The service is a Release
# build in build-release, started in development mode with the archives under
# its ./content. Port 8888 is fixed, so when run as root the script re-runs
# itself in a private network namespace. RUNS (default 3) sets how many runs
# the best is taken of; lsar on the big archives runs once (it takes half a
# minute each). On a shared machine the CPU times printed beside the wall
# times are the fairer comparison. The service's listing and preview times are
# curl's own (connection to last byte), without curl's start.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
WORK="$REPO/bench/work"
RUNS=${RUNS:-3}
SAMPLES="$REPO/tests/fixtures/rar"

run_in_private_network "$0" "$@"

build_release

mkdir -p "$WORK/rarsvc/content/samples"
BIG_RAR="$WORK/rarsvc/content/ppmd.rar"
BIG_ENTRY=ppmd_lzss_conversion_test.txt
cp -f "$SAMPLES/rar_ppmd_lzss_conversion.rar" "$BIG_RAR"
cp -f "$SAMPLES"/*.rar "$WORK/rarsvc/content/samples/"

# No digits in these names: lsar takes files whose names differ only in a
# number for the volumes of one set.
listing_name() { if [ "$1" = 4 ]; then echo listing-old.rar; else echo listing-new.rar; fi; }
MAKER="$WORK/make_rar_listing"
if [[ ! -x "$MAKER" || "$REPO/bench/make_rar_listing.cpp" -nt "$MAKER" ]]; then
    echo "== building the archive maker"
    g++ -std=c++20 -O2 -I"$REPO/tests" -o "$MAKER" "$REPO/bench/make_rar_listing.cpp" \
        "$REPO/tests/support/rar4_writer.cpp" "$REPO/tests/support/rar5_writer.cpp" -lisal
fi
for v in 4 5; do
    out="$WORK/rarsvc/content/$(listing_name $v)"
    if [[ ! -s "$out" ]]; then
        echo "== making $out (100,500 stored entries, RAR $v)"
        "$MAKER" "$v" "$out"
    fi
done

if [[ ! -s "$WORK/rarsvc/content/big.rar" ]]; then
    echo "== making big.rar (one stored entry of 256 MiB)"
    "$MAKER" big "$WORK/rarsvc/content/big.rar"
fi

start_service "$WORK/rarsvc"

TICKS=$(getconf CLK_TCK)
service_ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
# CPU seconds the service spent on one run of a request function.
service_cpu() {
    local a b
    a=$(service_ticks)
    "$@" >/dev/null
    b=$(service_ticks)
    printf '%.3f' "$(echo "($b - $a) / $TICKS" | bc -l)"
}
# CPU seconds (user + system) of one run of a reference tool.
tool_cpu() {
    local out
    out=$( { /usr/bin/time -f '%U %S' "$@" >/dev/null; } 2>&1 | tail -1)
    echo "$out" | awk '{printf "%.3f", $1 + $2}'
}
peak_rss_mb() { awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$PID/status"; }
list_service() { curl -sf -o /dev/null "http://127.0.0.1:8888/api/list?file=$1"; }
# The smaller of two times (the first may be empty).
better() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
# The best of RUNS requests of a URL as curl times them: `time_total` from the
# connection to the last byte, or `time_starttransfer` to the first. curl's own
# start (some 30 ms of loading its libraries) is not the service's time, and a
# browser has none.
curl_best() {
    local best="" n=0
    while [ $n -lt "$RUNS" ]; do
        best=$(better "$best" "$(curl -sf -o /dev/null -w "%{$1}" "http://127.0.0.1:8888$2")")
        n=$((n + 1))
    done
    printf '%.3f' "$best"
}
list_lsar() { lsar -j "$1" </dev/null; }
preview_url="/api/extract?archive=ppmd.rar&file=$BIG_ENTRY&action=preview"
preview_unar() { unar -q -o - "$BIG_RAR" "$BIG_ENTRY" </dev/null; }
# unar's output read through a pipe, as any consumer of it must.
preview_unar_piped() { unar -q -o - "$BIG_RAR" "$BIG_ENTRY" </dev/null | cat; }

echo "== listing 100,500 entries (service best of $RUNS, lsar one run)"
declare -A L_SVC L_LSAR C_SVC C_LSAR
for v in 4 5; do
    name=$(listing_name $v)
    L_SVC[$v]=$(curl_best time_total "/api/list?file=$name")
    C_SVC[$v]=$(service_cpu list_service "$name")
    # One run gives both lsar's wall and CPU time.
    read -r L_LSAR[$v] C_LSAR[$v] < <( { /usr/bin/time -f '%e %U %S' lsar -j "$WORK/rarsvc/content/$name" \
        </dev/null >/dev/null; } 2>&1 | tail -1 | awk '{printf "%.3f %.3f\n", $1, $2 + $3}')
    echo "RAR $v: service /api/list ${L_SVC[$v]}s (CPU ${C_SVC[$v]}s)   lsar -j ${L_LSAR[$v]}s (CPU ${C_LSAR[$v]}s)"
done
RSS_LIST=$(peak_rss_mb)

echo "== listing each sample (best of $RUNS)"
s_svc_total=0
s_lsar_total=0
for f in "$SAMPLES"/*.rar; do
    name=$(basename "$f")
    # Samples that cannot be listed (encrypted headers) are timed all the same.
    t_svc=$(best_of sh -c "curl -s -o /dev/null 'http://127.0.0.1:8888/api/list?file=samples/$name'")
    t_lsar=$(best_of list_lsar "$f")
    printf '%-32s service %ss   lsar -j %ss\n' "$name" "$t_svc" "$t_lsar"
    s_svc_total=$(echo "$s_svc_total + $t_svc" | bc -l)
    s_lsar_total=$(echo "$s_lsar_total + $t_lsar" | bc -l)
done

# The three are taken in turn, so that a machine that slows down or speeds up
# meanwhile weighs on all of them alike.
echo "== previewing the 240 MB PPMd entry (best of $RUNS rounds, taken in turn)"
p_svc="" p_unar="" p_piped=""
for _ in $(seq "$RUNS"); do
    p_svc=$(better "$p_svc" "$(RUNS=1 curl_best time_total "$preview_url")")
    p_unar=$(better "$p_unar" "$(RUNS=1 best_of preview_unar)")
    p_piped=$(better "$p_piped" "$(RUNS=1 best_of preview_unar_piped)")
done
echo "service preview ${p_svc}s   unar -o - ${p_unar}s   unar -o - | cat ${p_piped}s"

# Seconds until the first byte of a preview's body, best of RUNS.
first_byte() { curl_best time_starttransfer "/api/extract?archive=$1&file=$2&action=preview"; }
echo "== first byte of a preview of a non-solid entry (best of $RUNS)"
fb_stored=$(first_byte big.rar big.bin)
fb_ppmd=$(first_byte ppmd.rar "$BIG_ENTRY")
echo "256 MiB stored entry ${fb_stored}s   240 MB PPMd entry ${fb_ppmd}s"

echo "== results"
for v in 4 5; do
    echo "RAR $v listing: ${L_SVC[$v]}s (target <= 0.5 s); lsar -j / service: $(ratio "${L_LSAR[$v]}" "${L_SVC[$v]}")x wall, $(ratio "${C_LSAR[$v]}" "${C_SVC[$v]}")x CPU (target >= 50)"
done
echo "peak RSS of the service after both listings: ${RSS_LIST} MB (target < 60)"
echo "samples, summed: service ${s_svc_total}s, lsar -j ${s_lsar_total}s; lsar -j / service: $(ratio "$s_lsar_total" "$s_svc_total")x (the service ran lsar for each listing before, so >= 1 means no slower)"
echo "preview throughput vs unar  : $(ratio "$p_unar" "$p_svc")x   (target >= 0.95); vs unar read through a pipe: $(ratio "$p_piped" "$p_svc")x"
echo "first byte of a preview      : stored ${fb_stored}s, PPMd ${fb_ppmd}s   (target <= 0.100)"
