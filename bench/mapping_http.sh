#!/usr/bin/env bash
# Mapping changes over HTTP, on a fresh server, for FIELDS (default "5000 20000") long fields:
#   - creating an index with that mapping;
#   - extending a filled index (BENCH_DOCS documents, default 1,000) by that many fields with
#     one "PUT /INDEX/_mapping";
#   - how many requests to another index were answered while the extension ran, and their
#     slowest answer: a change holds only its own index, so they go on meanwhile.
# The extension should cost about what the creation does: the columns are added in one batch.
#
# Env: KVL_BIN (server binary; default build-bench, then build), FIELDS ("5000 20000"),
#      BENCH_DOCS (1000), ROUNDS (3: the medians of this many runs).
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
