# The --jobs rounds of crash_bench.sh (sourced by it, after the Release build):
# whole-archive extraction jobs killed while they write.
JOB_FILES=${JOB_FILES:-400}
JOB_CLIENTS=${JOB_CLIENTS:-3}
SVC="$WORK/jobs-svc"
rm -rf "$SVC"
mkdir -p "$SVC/content"

echo "== making archives: 4 folders, each a tar.gz and a ZIP of $JOB_FILES files (64 KiB each)"
"$PY" - "$SVC/content" "$JOB_FILES" <<'PY'
import io, os, random, sys, tarfile, zipfile
root, files = sys.argv[1], int(sys.argv[2])
rng = random.Random(11)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(500)]
pool = b" ".join(rng.choice(words) for _ in range(200000))
for d in ("a", "b", "c", "d"):
    os.makedirs(os.path.join(root, d), exist_ok=True)
    with tarfile.open(os.path.join(root, d, "t.tar.gz"), "w:gz", compresslevel=1) as t, \
         zipfile.ZipFile(os.path.join(root, d, "z.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for i in range(files):
            at = rng.randrange(len(pool) - 65536)
            data = pool[at:at + 65536]
            name = "dir%02d/f%05d.txt" % (i % 20, i)
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
            z.writestr(name, data)
PY

cat >"$WORK/jobs-load.py" <<'PY'
# Clients loop until killed: a whole-archive job, polled to its end; the new
# folder is removed once the job is done.
import http.client, json, os, random, shutil, sys, threading, time
content, clients = sys.argv[1], int(sys.argv[2])
def call(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", 8888, timeout=30)
    try:
        c.request(method, path, body=body, headers={"Content-Type": "application/json"} if body else {})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()
def loop(seed):
    rng = random.Random(seed)
    while True:
        try:
            archive = "%s/%s" % (rng.choice("abcd"), rng.choice(["t.tar.gz", "z.zip"]))
            status, body = call("POST", "/api/jobs", json.dumps({"archive": archive}))
            if status != 202:
                time.sleep(0.05)
                continue
            job = json.loads(body)["id"]
            while True:
                status, body = call("GET", "/api/jobs/" + job)
                state = json.loads(body)
                if state["state"] != "running":
                    break
                time.sleep(0.02)
            if state["state"] == "done" and state["folder"]:
                # Renamed first, so that a kill in the middle of the removal is not taken for a half-made tree.
                p = os.path.join(content, state["folder"])
                os.rename(p, p + ".client-removing")
                shutil.rmtree(p + ".client-removing", ignore_errors=True)
        except Exception:
            time.sleep(0.05)
for i in range(clients):
    threading.Thread(target=loop, args=(i,), daemon=True).start()
while True:
    time.sleep(3600)
PY

# What a kill left beside the archives after the next start-up, then cleared:
# "hidden incomplete complete".
left_after_jobs() {
    "$PY" - "$SVC/content" "$JOB_FILES" <<'PY'
import os, shutil, sys
root, files = sys.argv[1], int(sys.argv[2])
hidden = incomplete = complete = 0
for d in ("a", "b", "c", "d"):
    for name in os.listdir(os.path.join(root, d)):
        if name in ("t.tar.gz", "z.zip"):
            continue
        p = os.path.join(root, d, name)
        if name.endswith(".client-removing"):
            pass  # a client was removing a finished folder
        elif name.startswith("."):
            hidden += 1
        else:
            n = sum(1 for top, _, fs in os.walk(p) for f in fs
                    if os.path.getsize(os.path.join(top, f)) == 65536)
            if n == files:
                complete += 1
            else:
                incomplete += 1
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        else:
            os.unlink(p)
print(hidden, incomplete, complete)
PY
}

echo "== $ROUNDS rounds, $JOB_CLIENTS clients running whole-archive jobs, kill -9 at a random moment 0.3-4 s into each"
printf '%5s %7s %8s %11s %9s %15s\n' round killat hidden incomplete complete staging-removed
start_svc
"$PY" "$WORK/jobs-load.py" "$SVC/content" "$JOB_CLIENTS" &
LOAD=$!
total_hidden=0 total_incomplete=0 total_complete=0 total_removed=0
for round in $(seq 1 "$ROUNDS"); do
    wait_s=$("$PY" -c "import random; print(round(random.uniform(0.3, 4), 2))")
    sleep "$wait_s"
    kill -9 "$PID"
    wait "$PID" 2>/dev/null || true
    kill -STOP "$LOAD"
    before=$(grep -c "清理中断的解压任务" "$SVC/service.stderr" || true)
    start_svc
    removed=$(( $(grep -c "清理中断的解压任务" "$SVC/service.stderr" || true) - before ))
    read -r hidden incomplete complete < <(left_after_jobs)
    kill -CONT "$LOAD"
    printf '%5d %7s %8d %11d %9d %15d\n' "$round" "$wait_s" "$hidden" "$incomplete" "$complete" "$removed"
    total_hidden=$((total_hidden + hidden))
    total_incomplete=$((total_incomplete + incomplete))
    total_complete=$((total_complete + complete))
    total_removed=$((total_removed + removed))
done
kill -CONT "$LOAD" 2>/dev/null || true
kill "$LOAD" 2>/dev/null || true
LOAD=""
echo
echo "== totals over $ROUNDS kills during whole-archive jobs"
echo "hidden staging folders left after the next start-up: $total_hidden (target 0)"
echo "visible but incomplete folders:                      $total_incomplete (target 0)"
echo "complete folders placed before a kill:               $total_complete"
echo "staging folders the start-up removed:                $total_removed"
