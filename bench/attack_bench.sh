#!/bin/sh
# Two attacks on the sharing of handler threads, each measured side by side
# with the idle figures in one run, against a Release build:
#
#  1. Stalled readers: 1,100 clients ask for a 100 MB preview and never read
#     (550 straight from 127.0.0.2, 550 through the local proxy path: peer
#     127.0.0.1 with "X-Forwarded-For: 203.0.113.7"). Meanwhile fresh listings
#     (a new connection each, from 127.0.0.1) are timed: p50 and p99 against
#     idle (target: p99 < 100 ms), with the service's threads and memory.
#  2. Range flooding: 4 clients (127.0.0.2 to 127.0.0.5, one process each)
#     loop "Range: bytes=0-0" on a 100 MB entry while another user's 64 KiB
#     range previews are timed: p99 against idle (target: within 2x), both
#     back to back (the other user is a flood too) and paced at one every
#     10 ms (a player fetching its next pieces).
#
# After each attack the service must answer a ping, and its descriptors
# (/proc/PID/fd) and threads come back to their idle count; its memory is
# printed beside the idle figure.
#
#   bench/attack_bench.sh                      # about 3 minutes
#   HOLD_SECONDS=10 FLOOD_SECONDS=10 bench/attack_bench.sh
#   ATTACKS=flood bench/attack_bench.sh          # only the range flood
#   BIN=path/to/cratelens bench/attack_bench.sh   # time another build
#
# Traffic stays on 127.0.0.0/8; as root the script runs in a private network
# namespace. Every client loop is bounded in count and time.
set -eu

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
WORK=$REPO/bench/work/attack
HOLD_SECONDS=${HOLD_SECONDS:-20}
FLOOD_SECONDS=${FLOOD_SECONDS:-20}
ATTACKS=${ATTACKS:-stalled flood}

run_in_private_network "$0" "$@"

if [ -z "${BIN:-}" ]; then build_release; fi
mkdir -p "$WORK/content"
if [ ! -s "$WORK/content/zeros.zip" ] || [ ! -s "$WORK/content/media.zip" ]; then
    echo "== making zeros.zip (100 MB of zeros) and media.zip (8 MB stored)"
    /usr/bin/python3 - "$WORK/content/zeros.zip" "$WORK/content/media.zip" <<'PY'
import random, sys, zipfile
with zipfile.ZipFile(sys.argv[1] + ".part", "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("zeros.bin", "w", force_zip64=True) as f:
        for _ in range(100):
            f.write(bytes(1 << 20))
rng = random.Random(3)
with zipfile.ZipFile(sys.argv[2] + ".part", "w", zipfile.ZIP_STORED) as z:
    z.writestr("clip.mp4", rng.randbytes(8 << 20))
    for i in range(50):
        z.writestr(f"notes/{i:02d}.txt", f"note {i}\n")
import os
os.replace(sys.argv[1] + ".part", sys.argv[1])
os.replace(sys.argv[2] + ".part", sys.argv[2])
PY
fi
start_service "$WORK"

/usr/bin/python3 - "$PID" "$HOLD_SECONDS" "$FLOOD_SECONDS" "$ATTACKS" <<'PY'
import http.client, multiprocessing, os, random, resource, socket, sys, time

pid, hold_seconds, flood_seconds = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
attacks = sys.argv[4].split()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
ADDR = ("127.0.0.1", 8888)
LISTING = "/api/list?file=media.zip"
BIG = "/api/extract?archive=zeros.zip&file=zeros.bin&action=preview"
MEDIA = "/api/extract?archive=media.zip&file=clip.mp4&action=preview"


def status_field(name):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(name + ":"):
            return line.split(":", 1)[1].strip()


def descriptors():
    return len(os.listdir(f"/proc/{pid}/fd"))


def state():
    return descriptors(), int(status_field("Threads")), int(status_field("VmRSS").split()[0]) // 1024


def p(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))] * 1000


def alive():
    try:
        c = http.client.HTTPConnection(*ADDR, timeout=5)
        c.request("GET", "/api/ping")
        ok = c.getresponse().status == 200
        c.close()
        return ok
    except OSError:
        return False


def listings(n, spacing=0.02, budget=60.0):
    """Fresh listings, a new connection each; gives the times and the failures."""
    times, failures, until = [], 0, time.monotonic() + budget
    for _ in range(n):
        if time.monotonic() > until:
            break
        t = time.perf_counter()
        try:
            c = http.client.HTTPConnection(*ADDR, timeout=15)
            c.request("GET", LISTING)
            r = c.getresponse()
            r.read()
            c.close()
            if r.status == 200:
                times.append(time.perf_counter() - t)
            else:
                failures += 1
        except OSError:
            failures += 1
        time.sleep(spacing)
    return times, failures


def previews(n, budget=60.0, pace=0.0):
    """64 KiB range previews of the 8 MB entry on one kept-alive connection, one every `pace` seconds."""
    conn = http.client.HTTPConnection(*ADDR, timeout=15)
    rnd, out, until = random.Random(5), [], time.monotonic() + budget
    for _ in range(n):
        if time.monotonic() > until:
            break
        if pace:
            time.sleep(pace)
        start = rnd.randrange(0, (8 << 20) - 65536)
        t = time.perf_counter()
        conn.request("GET", MEDIA, headers={"Range": f"bytes={start}-{start + 65535}"})
        r = conn.getresponse()
        r.read()
        assert r.status == 206, r.status
        out.append(time.perf_counter() - t)
    conn.close()
    return out


def settle(idle, budget=90.0):
    """Waits until descriptors and threads are back to idle (idle threads end after 30 s)."""
    until = time.monotonic() + budget
    while time.monotonic() < until:
        now = state()
        if now[0] <= idle[0] and now[1] <= idle[1]:
            return now, True
        time.sleep(1)
    return state(), False


def report_after(label, idle):
    now, settled = settle(idle)
    print(f"after {label}: alive {'yes' if alive() else 'NO'}; descriptors {now[0]} (idle {idle[0]}), "
          f"threads {now[1]} (idle {idle[1]}), RSS {now[2]} MiB (idle {idle[2]} MiB): "
          f"{'back to idle' if settled else 'NOT back to idle'}")


# --- idle figures
listings(20)
previews(30)
idle_listings, _ = listings(200)
idle_previews = previews(300)
PACE = 0.010
idle_paced = previews(300, pace=PACE)
idle = state()
print(f"idle: descriptors {idle[0]}, threads {idle[1]}, RSS {idle[2]} MiB")

if "stalled" in attacks:
    # --- 1. stalled readers
    print(f"== 1. 1,100 clients ask for a 100 MB preview and never read ({hold_seconds:.0f} s)")
    stalled = []
    for i in range(1100):
        s = socket.socket()
        if i % 2 == 0:
            s.bind(("127.0.0.2", 0))
            extra = ""
        else:
            extra = "X-Forwarded-For: 203.0.113.7\r\n"
        s.connect(ADDR)
        s.sendall(f"GET {BIG} HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode())
        stalled.append(s)
    time.sleep(1.0)
    attack_start = time.monotonic()
    under, failed = listings(400, spacing=0.03, budget=hold_seconds)
    during = state()
    print(f"   service during the attack: threads {during[1]}, RSS {during[2]} MiB, descriptors {during[0]}")
    for s in stalled:
        s.close()
    print(f"fresh listings idle:          p50 {p(idle_listings, .5):7.2f} ms, p99 {p(idle_listings, .99):7.2f} ms ({len(idle_listings)})")
    if under:
        print(f"fresh listings under attack:  p50 {p(under, .5):7.2f} ms, p99 {p(under, .99):7.2f} ms ({len(under)}, {failed} failed)"
              f": {'met' if p(under, .99) < 100 and not failed else 'NOT met'} (target p99 < 100 ms)")
    else:
        print(f"fresh listings under attack: none answered ({failed} failed): NOT met")
    report_after("the stalled readers", idle)

if "flood" in attacks:
    # --- 2. range flooding
    print(f"== 2. 4 clients loop bytes=0-0 on 100 MB of zeros ({flood_seconds:.0f} s)")


    def flood(source, seconds, counter):
        conn = http.client.HTTPConnection(*ADDR, timeout=30, source_address=(source, 0))
        stop, n = time.monotonic() + seconds, 0
        while time.monotonic() < stop and n < 1_000_000:
            conn.request("GET", BIG, headers={"Range": "bytes=0-0"})
            r = conn.getresponse()
            r.read()
            n += 1
        counter.value = n


    counters = [multiprocessing.Value("l", 0) for _ in range(4)]
    floods = [multiprocessing.Process(target=flood, args=(f"127.0.0.{2 + i}", flood_seconds, counters[i])) for i in range(4)]
    for f in floods:
        f.start()
    time.sleep(1.0)
    loaded, loaded_paced = [], []
    stop = time.monotonic() + flood_seconds - 2
    while time.monotonic() < stop:
        loaded += previews(20, budget=10)
        loaded_paced += previews(20, budget=10, pace=PACE)
    for f in floods:
        f.join(timeout=flood_seconds + 30)
    requests = sum(c.value for c in counters)
    print(f"bytes=0-0 requests: {requests} in {flood_seconds:.0f} s ({requests / flood_seconds:.0f}/s)")
    for label, idle_times, times in (("back to back", idle_previews, loaded),
                                      (f"one per {PACE * 1000:.0f} ms", idle_paced, loaded_paced)):
        print(f"other user's range previews, {label}:")
        print(f"   idle:        p50 {p(idle_times, .5):6.2f} ms, p99 {p(idle_times, .99):6.2f} ms ({len(idle_times)})")
        print(f"   under flood: p50 {p(times, .5):6.2f} ms, p99 {p(times, .99):6.2f} ms ({len(times)})")
        ratio = p(times, .99) / p(idle_times, .99)
        print(f"   p99 under flood / idle p99: {ratio:.2f} ({'met' if ratio <= 2 else 'NOT met'}; target <= 2.00)")
    report_after("the range flood", idle)
PY
