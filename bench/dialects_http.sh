#!/usr/bin/env bash
# Dialect query cost: queries/s of a top-10 vector query with metadata through the Pinecone
# port ("/query", includeMetadata) against the same question on the main port (k-NN "_search"
# with "_source"), over BENCH_VECTORS 128-d vectors (default 50,000), 1 and 8 keep-alive
# connections. Pass: the dialect reaches at least 0.9 of the main port's queries/s.
#
# One fresh server pinned to CPU 0 serves both ports and one index, loaded through the
# Pinecone upsert; wrk pinned to CPU 1 rotates over 64 query vectors on both sides. The top-10
# ids of both ports are checked equal once before timing. Rounds alternate main/dialect after
# one untimed warm pass; the table gives medians. Afterwards bench/dialects_chroma.sh runs
# when present (the Chroma half of the same comparison), unless scripts/bench runs the whole
# set, which runs it by itself.
#
# Env: KVL_BIN (server binary; default build-bench, then build), BENCH_VECTORS (50000),
#      ROUNDS (3), DURATION (seconds per run, 5).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_wrk
rounds=${ROUNDS:-3}
duration=${DURATION:-5}
vectors=${BENCH_VECTORS:-50000}
dims=128
work="$root/bench/data/dialects_http"
mkdir -p "$work"
data_dir=$(seeded_vectors "$vectors" "$dims")

read -r main_port pc_port < <(free_ports 2)
srv_data=$(mktemp -d "$work/srv.XXXX")
start_server 0 "$work/server.log" "$srv_data" "$main_port" -Dkorvanel.config.dialects.pinecone-port="$pc_port"
wait_port "$pc_port"

# Load through the dialect, then check that both ports give the same top 10.
pin 1 python3 - "$main_port" "$pc_port" "$data_dir" <<'EOF'
import http.client, json, os, sys
main_port, pc_port, data = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def call(port, method, path, body):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request(method, path, body, {"Content-Type": "application/json"})
    r = c.getresponse(); raw = r.read()
    if r.status != 200: sys.exit(f"{method} {path}: {r.status} {raw[:300]!r}")
    return json.loads(raw)
for f in sorted(x for x in os.listdir(data) if x[0].isdigit()):
    part = json.load(open(os.path.join(data, f)))
    items = [{"id": i, "values": v, "metadata": m}
             for i, v, m in zip(part["ids"], part["vectors"], part["metadatas"])]
    call(pc_port, "POST", "/vectors/upsert", json.dumps({"vectors": items}))
call(main_port, "POST", "/pinecone/_refresh", b"")
for q in json.load(open(os.path.join(data, "queries.json")))[:8]:
    pc = call(pc_port, "POST", "/query", json.dumps({"vector": q, "topK": 10, "includeMetadata": True}))
    os_ = call(main_port, "POST", "/pinecone/_search",
               json.dumps({"size": 10, "_source": True, "query": {"knn": {"vector": {"vector": q, "k": 10}}}}))
    a = [m["id"] for m in pc["matches"]]
    b = [h["_id"] for h in os_["hits"]["hits"]]
    assert len(a) == 10 and a == b, (a, b)
    assert all("category" in m["metadata"] for m in pc["matches"])
EOF

# Request bodies, one a line: each request takes the next of the 64 query vectors.
python3 - "$data_dir/queries.json" "$work" <<'EOF'
import json, sys
qs, work = json.load(open(sys.argv[1])), sys.argv[2]
def bodies(name, items):
    open(f"{work}/{name}.bodies", "w").write("".join(b + "\n" for b in items))
bodies("main",
       [json.dumps({"size": 10, "_source": True, "query": {"knn": {"vector": {"vector": q, "k": 10}}}}) for q in qs])
bodies("pinecone", [json.dumps({"vector": q, "topK": 10, "includeMetadata": True}) for q in qs])
EOF
rotating_lua "$work/rotate.lua"

# One wrk run of a side over `conns` connections for `secs`: prints queries/s (0 when any
# answer was not 2xx).
run() {
  local side=$1 secs=$2 port=$main_port path=/pinecone/_search
  [[ $side == pinecone ]] && port=$pc_port path=/query
  BENCH_BODIES="$work/$side.bodies" BENCH_PATH=$path \
    wrk_rps "$conns" "$secs" "$work/rotate.lua" "http://127.0.0.1:$port"
}

echo "dialects_http: $vectors vectors of $dims dims, $rounds rounds of ${duration}s; $(machine)"
printf '%-44s %10s %10s %8s\n' "measurement (queries/s)" "main port" "dialect" "ratio"
for conns in 1 8; do
  read -r mm md < <(ab_medians "run main" "run pinecone")
  printf '%-44s %10s %10s %8s\n' "pinecone /query top 10 + metadata, c=$conns" "$mm" "$md" \
    "$(ratio "$md" "$mm")"
done
stop_server
rm -rf "$srv_data"

# The Chroma half of the comparison, when it is there (scripts/bench runs it on its own).
if [[ -x "$root/bench/dialects_chroma.sh" && -z "${KVL_BENCH_ALL:-}" ]]; then
  "$root/bench/dialects_chroma.sh"
fi
