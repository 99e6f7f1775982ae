#!/usr/bin/env bash
# Costs of the request limits over HTTP, on a fresh server:
#   a) a terms query of 1,000 and of 65,536 values on a text field over BENCH_DOCS documents
#      (default 20,000), checked per document through the query's hash sets: median of
#      ROUNDS runs each;
#   b) how long a 1,000,000-value terms body takes to be refused (it never reaches a document);
#   c) wide mappings: creating an index of 1,000, 2,000, 4,000 and WIDE_FIELDS (default 20,000)
#      long fields (the limit raised in its settings), and the median time of a later write of
#      a document that fills every field: both should grow linearly with the field count.
#
# Env: KVL_BIN (server binary; default build-bench, then build), BENCH_DOCS (20000),
#      ROUNDS (5), WIDE_FIELDS (20000).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
on_exit() { rm -rf "$work"; }
port=$(free_ports)
cd "$work"
# The wide mappings go past the server's default cap of fields per index.
start_server - "$work/server.log" "$work/data" "$port" \
  -Dkorvanel.config.index.max-total-fields="$(( ${WIDE_FIELDS:-20000} > 10000 ? ${WIDE_FIELDS:-20000} : 10000 ))"

python3 - "$port" "${BENCH_DOCS:-20000}" "${ROUNDS:-5}" "${WIDE_FIELDS:-20000}" <<'EOF'
import http.client, json, random, statistics, sys, time
port, docs, rounds, wide = (int(a) for a in sys.argv[1:5])

def req(method, path, body=None, ctype="application/json"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    c.request(method, path, body=data, headers={"content-type": ctype} if data else {})
    r = c.getresponse()
    out = r.read()
    c.close()
    return r.status, out

def timed(method, path, body=None, ctype="application/json"):
    t = time.perf_counter()
    status, out = req(method, path, body, ctype)
    return time.perf_counter() - t, status, out

rng = random.Random(7)
vocab = [f"word{i}" for i in range(50000)]
req("PUT", "/t", {"mappings": {"properties": {"body": {"type": "text"}}}})
for start in range(0, docs, 2000):
    lines = []
    for i in range(start, min(docs, start + 2000)):
        lines.append(json.dumps({"index": {"_index": "t", "_id": str(i)}}))
        lines.append(json.dumps({"body": " ".join(rng.choice(vocab) for _ in range(20))}))
    status, _ = req("POST", "/_bulk", ("\n".join(lines) + "\n").encode(), "application/x-ndjson")
    assert status == 200
req("POST", "/t/_refresh")

print(f"a) terms on a text field over {docs} documents (median of {rounds})")
for n in (1000, 65536):
    values = rng.sample(vocab, min(n, len(vocab))) + [f"absent{i}" for i in range(max(0, n - len(vocab)))]
    body = {"query": {"terms": {"body": values}}, "size": 0, "track_total_hits": True}
    times, total = [], None
    for _ in range(rounds):
        dt, status, out = timed("POST", "/t/_search", body)
        assert status == 200, out[:200]
        times.append(dt)
        total = json.loads(out)["hits"]["total"]["value"]
    print(f"   {n:>6} values: {statistics.median(times) * 1000:8.1f} ms   ({total} hits)")

print("b) refusal of a 1,000,000-value terms body")
big = json.dumps({"query": {"terms": {"body": [f"v{i}" for i in range(1_000_000)]}}}).encode()
dt, status, out = timed("POST", "/t/_search", big)
print(f"   status {status} after {dt * 1000:.0f} ms ({len(big) / 1e6:.1f} MB body): {json.loads(out)['error']['reason']}")

print("c) wide mappings (creation, then median of later full writes)")
for n in sorted({1000, 2000, 4000, wide}):
    props = {f"f{i}": {"type": "long"} for i in range(n)}
    body = {"settings": {"index.mapping.total_fields.limit": n}, "mappings": {"properties": props}}
    dt, status, out = timed("PUT", f"/wide{n}", body)
    assert status == 200, out[:200]
    doc = {f"f{i}": i for i in range(n)}
    writes = []
    for k in range(rounds):
        w, status, out = timed("PUT", f"/wide{n}/_doc/{k}", doc)
        assert status in (200, 201), out[:200]
        writes.append(w)
    print(f"   {n:>6} fields: create {dt:7.2f} s, write {statistics.median(writes) * 1000:8.1f} ms")
    req("DELETE", f"/wide{n}")
EOF
