#!/usr/bin/env bash
# Mapping changes over HTTP, on a fresh server, for FIELDS (default "5000 20000") long fields:
#   - creating an index with that mapping;
#   - extending a filled index (BENCH_DOCS documents, default 1,000) by that many fields with
#     one "PUT /INDEX/_mapping";
#   - how many requests to another index were answered while the extension ran, and their
#     slowest answer: a change holds only its own index, so they go on meanwhile.
# The extension should cost about what the creation does: the columns are added in one batch.
# Then, for an index of MAPPED (default "1000 5000") long fields holding 100 documents, what each
# of WRITES (default 200) documents that bring one new field costs: the time per write (median)
# and the server's memory kept per write (resident size after the writes less before, over the
# writes), and what deleting the index gives back. A change should cost what it adds, so both
# should stay about flat as the mapping grows. With BASE_BIN, the same runs on that build too,
# side by side.
#
# Env: KVL_BIN (server binary; default build-bench, then build), FIELDS ("5000 20000"),
#      BENCH_DOCS (1000), ROUNDS (3: the medians of this many runs), MAPPED ("1000 5000"),
#      WRITES (200), BASE_BIN (another build to compare the one-field writes with).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
on_exit() { rm -rf "$work"; }
port=$(free_ports)
cd "$work"
fields=${FIELDS:-"5000 20000"}
most=$(tr ' ' '\n' <<<"$fields" | sort -n | tail -1)
start_server - "$work/server.log" "$work/data" "$port" \
  -Dkorvanel.config.index.max-total-fields="$(( most + 10 ))"

python3 - "$port" "${BENCH_DOCS:-1000}" "${ROUNDS:-3}" $fields <<'PY'
import http.client, json, statistics, sys, threading, time
port, docs, rounds = (int(a) for a in sys.argv[1:4])
sizes = [int(a) for a in sys.argv[4:]]

def req(method, path, body=None, ctype="application/json"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    c.request(method, path, body=data, headers={"content-type": ctype} if data else {})
    r = c.getresponse()
    out = r.read()
    c.close()
    return r.status, out

def timed(method, path, body=None):
    t = time.perf_counter()
    status, out = req(method, path, body)
    assert status == 200, out[:300]
    return time.perf_counter() - t

def fill(index, n):
    lines = []
    for i in range(n):
        lines.append(json.dumps({"index": {"_index": index, "_id": str(i)}}))
        lines.append(json.dumps({"msg": f"entry {i}"}))
    status, out = req("POST", "/_bulk?refresh=true", ("\n".join(lines) + "\n").encode(), "application/x-ndjson")
    assert status == 200, out[:300]

req("PUT", "/other", {"mappings": {"properties": {"msg": {"type": "text"}}}})
fill("other", 100)

print(f"mapping changes of long fields (median of {rounds}; extension of an index of {docs} documents)")
print(f"   {'fields':>6}  {'create':>9}  {'extend':>9}  {'other index during extension':>30}")
for n in sizes:
    props = {f"f{i}": {"type": "long"} for i in range(n)}
    limit = {"index.mapping.total_fields.limit": n + 10}
    creates, extends, answered, slowest = [], [], [], []
    for r in range(rounds):
        creates.append(timed("PUT", f"/made{n}_{r}", {"settings": limit, "mappings": {"properties": props}}))
        req("DELETE", f"/made{n}_{r}")
        idx = f"grown{n}_{r}"
        req("PUT", f"/{idx}", {"settings": limit, "mappings": {"properties": {"msg": {"type": "text"}}}})
        fill(idx, docs)
        done = threading.Event()
        seen = []
        def other():
            while not done.is_set():
                t = time.perf_counter()
                status, _ = req("GET", "/other/_count")
                assert status == 200
                if not done.is_set():
                    seen.append(time.perf_counter() - t)
        th = threading.Thread(target=other)
        th.start()
        extends.append(timed("PUT", f"/{idx}/_mapping", {"properties": props}))
        done.set()
        th.join()
        answered.append(len(seen))
        slowest.append(max(seen) if seen else float("nan"))
        req("DELETE", f"/{idx}")
    print(f"   {n:>6}  {statistics.median(creates):8.2f}s  {statistics.median(extends):8.2f}s"
          f"  {int(statistics.median(answered)):>8} answers, slowest {statistics.median(slowest) * 1000:7.1f} ms")
PY

one_field_writes() {
  local label=$1 port
  port=$(free_ports)
  start_server - "$work/one-$label.log" "$work/one-$label" "$port" \
    -Dkorvanel.config.index.max-total-fields=10010
  python3 - "$port" "$server_pid" "$label" "${WRITES:-200}" ${MAPPED:-1000 5000} <<'PY'
import http.client, json, statistics, sys, time
port, pid, label, writes = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
sizes = [int(a) for a in sys.argv[5:]]

def req(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    data = json.dumps(body).encode() if body is not None else None
    c.request(method, path, body=data, headers={"content-type": "application/json"} if data else {})
    r = c.getresponse()
    out = r.read()
    c.close()
    return r.status, out

def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")

for n in sizes:
    idx = f"one{n}"
    props = {f"f{i}": {"type": "long"} for i in range(n)}
    status, out = req("PUT", f"/{idx}", {"settings": {"index.mapping.total_fields.limit": n + writes + 10},
                                         "mappings": {"properties": props}})
    assert status == 200, out[:300]
    for i in range(100):
        req("PUT", f"/{idx}/_doc/seed{i}", {"f1": i})
    before = rss_mb()
    took = []
    for i in range(writes):
        t = time.perf_counter()
        status, out = req("PUT", f"/{idx}/_doc/w{i}", {f"new{i}": i})
        assert status in (200, 201), out[:300]
        took.append(time.perf_counter() - t)
    kept = rss_mb() - before
    req("DELETE", f"/{idx}")
    time.sleep(1)
    back = rss_mb()
    print(f"   {label:>6}  {n:>6}  {statistics.median(took) * 1000:9.1f} ms  {kept / writes * 1024:9.0f} KB"
          f"  {max(0.0, (before + kept) - back):9.1f} MB")
PY
  stop_server
}

echo
echo "one-field writes ($(machine))"
echo "   $(printf '%6s  %6s  %12s  %12s  %12s' build mapped 'per write' 'kept/write' 'freed by delete')"
one_field_writes this
if [[ -n "${BASE_BIN:-}" ]]; then
  bin=$BASE_BIN one_field_writes base
fi
