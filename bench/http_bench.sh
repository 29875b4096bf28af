#!/usr/bin/env bash
# HTTP benchmark, in two parts, against a Release build of the service:
#
#  1. Abuse: 10,000 idle connections (half never send a byte, half idle after
#     one ping) and 1,000 slow-body clients (a body byte every 3 s) held open
#     while fresh pings (a new connection each) are timed: p50 and p99. Then
#     every abuser must be cut by the deadlines (first request 15 s, body 30 s,
#     keep-alive idle 60 s); the script waits for them and reports when each
#     kind was cut and how the slow bodies were answered (408).
#  2. Throughput: ping with keep-alive (wrk) against nginx's `return 200` on
#     another loopback port, taken in turns, with both request logs on; prints
#     requests per second, CPU time per request, and our ratio to nginx.
#
#   bench/http_bench.sh     (from the repository root; about 2 minutes)
#   SKIP_ABUSE=1 BIN=path/to/cratelens bench/http_bench.sh   # throughput of another build
#
# Everything is on loopback; as root the script runs in a private network
# namespace. Client loops are bounded in count and time.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
WORK="$REPO/bench/work/http"
PY=/usr/bin/python3
ROUNDS=${ROUNDS:-3}

run_in_private_network "$0" "$@"
if [ -z "${BIN:-}" ]; then build_release; fi
mkdir -p "$WORK/svc/content" "$WORK/nginx"
start_service "$WORK/svc"

if [ -z "${SKIP_ABUSE:-}" ]; then
echo "== abuse: 10,000 idle + 1,000 slow-body connections, fresh pings timed"
nice -n 10 "$PY" - <<'EOF'
import resource, selectors, socket, statistics, threading, time

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
ADDR = ("127.0.0.1", 8888)
PING = b"GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n"
IDLE_BARE, IDLE_KEPT, SLOW = 5000, 5000, 1000
DRIP_EVERY = 3.0
CAP = 100.0  # seconds: no client loop runs longer

def read_reply(s):
    data = b""
    while b"Cratelens Server is Ready." not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data

sel = selectors.DefaultSelector()
clients = {}  # socket -> [kind, opened, cut_at, first bytes]
start = time.monotonic()
for i in range(IDLE_BARE + IDLE_KEPT + SLOW):
    s = socket.create_connection(ADDR)
    kind = "bare" if i < IDLE_BARE else "kept" if i < IDLE_BARE + IDLE_KEPT else "slow"
    if kind == "kept":
        s.sendall(PING)
        read_reply(s)
    elif kind == "slow":
        s.sendall(b"POST /api/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")
    s.setblocking(False)
    clients[s] = [kind, time.monotonic(), None, b""]
    sel.register(s, selectors.EVENT_READ)
print(f"   opened {len(clients)} connections in {time.monotonic() - start:.1f} s")

samples, failures = [], 0
stop_pings = threading.Event()
def pinger():
    global failures
    while not stop_pings.is_set() and len(samples) + failures < 400:
        t0 = time.monotonic()
        try:
            with socket.create_connection(ADDR, timeout=10) as s:
                s.sendall(b"GET /api/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                if b"200 OK" in read_reply(s):
                    samples.append(time.monotonic() - t0)
                else:
                    failures += 1
        except OSError:
            failures += 1
        time.sleep(0.03)
pings = threading.Thread(target=pinger)
pings.start()

# Drip the slow bodies and watch every abuser until the server cuts it.
next_drip = {s: time.monotonic() + DRIP_EVERY * (k / SLOW) for k, s in enumerate(s for s in clients if clients[s][0] == "slow")}
open_count = len(clients)
loop_start = time.monotonic()
while open_count and time.monotonic() - loop_start < CAP:
    if time.monotonic() - loop_start > 12:
        stop_pings.set()
    for key, _ in sel.select(timeout=0.05):
        s = key.fileobj
        try:
            chunk = s.recv(4096)
        except (ConnectionResetError, BlockingIOError) as e:
            chunk = b"" if isinstance(e, ConnectionResetError) else None
        if chunk is None:
            continue
        c = clients[s]
        c[3] += chunk
        if not chunk:
            c[2] = time.monotonic()
            sel.unregister(s)
            s.close()
            open_count -= 1
            next_drip.pop(s, None)
    now = time.monotonic()
    for s, t in list(next_drip.items()):
        if t <= now:
            try:
                s.send(b"x")
            except OSError:
                pass
            next_drip[s] = now + DRIP_EVERY
pings.join()

samples.sort()
if samples:
    p50 = samples[len(samples) // 2] * 1000
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))] * 1000
    print(f"   fresh pings: {len(samples)} answered, {failures} failed; p50 {p50:.2f} ms, p99 {p99:.2f} ms"
          f" (target p99 < 50 ms: {'met' if p99 < 50 and not failures else 'NOT met'})")
ok = True
for kind, label, limit in (("bare", "never sent a byte", 15), ("kept", "idle after one ping", 60),
                           ("slow", "slow body", 30)):
    group = [c for c in clients.values() if c[0] == kind]
    cut = [c[2] - c[1] for c in group if c[2] is not None]
    still = len(group) - len(cut)
    told408 = sum(1 for c in group if c[3].startswith(b"HTTP/1.1 408"))
    extra = f", {told408} told 408" if kind == "slow" else ""
    print(f"   {label}: {len(cut)}/{len(group)} cut, after {min(cut, default=0):.1f}..{max(cut, default=0):.1f} s"
          f" (deadline {limit} s){extra}")
    ok = ok and still == 0 and (kind != "slow" or told408 == len(group))
print(f"   every abuser cut by the deadlines: {'yes' if ok else 'NO'}")
EOF

echo "   service peak memory (VmHWM) with all of them held: $(awk '/VmHWM/ {print $2, $3}' /proc/$PID/status)"
fi

echo "== throughput: ping with keep-alive, ours vs nginx return 200 (both logging)"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log $WORK/nginx/access.log;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    server {
        listen 127.0.0.1:8899;
        location / { return 200 "Cratelens Server is Ready."; }
    }
}
CONF
/usr/sbin/nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
NGINX=$!
trap 'kill $PID $NGINX 2>/dev/null || true; wait $PID $NGINX 2>/dev/null || true' EXIT
i=0
until curl -sf -o /dev/null http://127.0.0.1:8899/; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "nginx did not start" >&2; exit 1; }
    sleep 0.1
done
NGINX_WORKERS=$(pgrep -P $NGINX | tr '\n' ' ')

# CPU clock ticks (user + system) used so far by the given processes.
ticks() {
    local t=0 p
    for p in "$@"; do
        t=$((t + $(awk '{print $14 + $15}' /proc/$p/stat)))
    done
    echo $t
}
HZ=$(getconf CLK_TCK)
# One wrk run; prints "requests/s cpu-µs-per-request".
measure() {
    local url=$1; shift
    local t0 t1 out n rps
    t0=$(ticks "$@")
    out=$(wrk -t1 -c50 -d4s "$url")
    t1=$(ticks "$@")
    n=$(echo "$out" | awk '/requests in/ {print $1}')
    rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
    echo "$rps $(echo "($t1 - $t0) * 1000000 / $HZ / $n" | bc -l)"
}
best_rps_ours=0; best_rps_nginx=0; cpu_ours=""; cpu_nginx=""
for round in $(seq "$ROUNDS"); do
    read -r r c < <(measure http://127.0.0.1:8899/api/ping $NGINX_WORKERS)
    printf '   round %d: nginx %8.0f req/s, %5.1f µs CPU/req' "$round" "$r" "$c"
    if (( $(echo "$r > $best_rps_nginx" | bc -l) )); then best_rps_nginx=$r; fi
    if [ -z "$cpu_nginx" ] || (( $(echo "$c < $cpu_nginx" | bc -l) )); then cpu_nginx=$c; fi
    read -r r c < <(measure http://127.0.0.1:8888/api/ping $PID)
    printf ';  ours %8.0f req/s, %5.1f µs CPU/req\n' "$r" "$c"
    if (( $(echo "$r > $best_rps_ours" | bc -l) )); then best_rps_ours=$r; fi
    if [ -z "$cpu_ours" ] || (( $(echo "$c < $cpu_ours" | bc -l) )); then cpu_ours=$c; fi
done
echo "   best: ours $(printf '%.0f' "$best_rps_ours") req/s, nginx $(printf '%.0f' "$best_rps_nginx") req/s:" \
     "ratio $(ratio "$best_rps_ours" "$best_rps_nginx") (target >= 0.80)"
echo "   CPU per request: ours $(printf '%.1f' "$cpu_ours") µs, nginx $(printf '%.1f' "$cpu_nginx") µs:" \
     "nginx/ours $(ratio "$cpu_nginx" "$cpu_ours") (the throughput ratio on an idle machine)"
echo "   request log lines written by the service: $(wc -l < "$WORK/svc/service.stdout")"
