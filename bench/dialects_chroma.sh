#!/usr/bin/env bash
# Chroma query cost: queries/s of a top-10 vector query with metadata through the Chroma port
# (collection "query", include metadatas and distances) against the same question on the main
# port (k-NN "_search" with "_source"), over BENCH_VECTORS 128-d vectors (default 50,000), 1
# and 8 keep-alive connections. Pass: the dialect reaches at least 0.9 of the main port's
# queries/s; world-class: 1.0.
#
# One fresh server pinned to CPU 0 serves both ports and one collection, loaded through the
# Chroma "add"; wrk pinned to CPU 1 rotates over 64 query vectors on both sides. The top-10 ids
# of both ports are checked equal once before timing. Rounds alternate main/dialect after one
# untimed warm pass; the table gives medians. bench/dialects_http.sh (the Pinecone half) runs
# this script after its own table.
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
work="$root/bench/data/dialects_chroma"
mkdir -p "$work"
data_dir=$(seeded_vectors "$vectors" "$dims")

read -r main_port ch_port < <(free_ports 2)
srv_data=$(mktemp -d "$work/srv.XXXX")
start_server 0 "$work/server.log" "$srv_data" "$main_port" -Dkorvanel.config.dialects.chroma-port="$ch_port"
wait_port "$ch_port"

cols=/api/v2/tenants/default_tenant/databases/default_database/collections
# Load through the dialect, then check that both ports give the same top 10.
pin 1 python3 - "$main_port" "$ch_port" "$data_dir" "$cols" <<'EOF'
import http.client, json, os, sys
main_port, ch_port, data, cols = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
def call(port, method, path, body):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request(method, path, body, {"Content-Type": "application/json"})
    r = c.getresponse(); raw = r.read()
    if r.status != 200: sys.exit(f"{method} {path}: {r.status} {raw[:300]!r}")
    return json.loads(raw)
call(ch_port, "POST", cols, json.dumps({"name": "bench"}))
for f in sorted(x for x in os.listdir(data) if x[0].isdigit()):
    part = json.load(open(os.path.join(data, f)))
    body = {"ids": part["ids"], "embeddings": part["vectors"], "metadatas": part["metadatas"]}
    call(ch_port, "POST", f"{cols}/bench/add", json.dumps(body))
call(main_port, "POST", "/bench/_refresh", b"")
for q in json.load(open(os.path.join(data, "queries.json")))[:8]:
    ch = call(ch_port, "POST", f"{cols}/bench/query",
              json.dumps({"query_embeddings": [q], "n_results": 10, "include": ["metadatas", "distances"]}))
    os_ = call(main_port, "POST", "/bench/_search",
               json.dumps({"size": 10, "_source": True, "query": {"knn": {"vector": {"vector": q, "k": 10}}}}))
    a = ch["ids"][0]
    b = [h["_id"] for h in os_["hits"]["hits"]]
    assert len(a) == 10 and a == b, (a, b)
    assert all("category" in m for m in ch["metadatas"][0])
EOF

# Request bodies, one a line: each request takes the next of the 64 query vectors.
python3 - "$data_dir/queries.json" "$work" "$cols" <<'EOF'
import json, sys
qs, work, cols = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
def bodies(name, items):
    open(f"{work}/{name}.bodies", "w").write("".join(b + "\n" for b in items))
bodies("main",
       [json.dumps({"size": 10, "_source": True, "query": {"knn": {"vector": {"vector": q, "k": 10}}}}) for q in qs])
bodies("chroma",
       [json.dumps({"query_embeddings": [q], "n_results": 10, "include": ["metadatas", "distances"]}) for q in qs])
EOF
rotating_lua "$work/rotate.lua"

# One wrk run of a side over `conns` connections for `secs`: prints queries/s (0 when any
# answer was not 2xx).
run() {
  local side=$1 secs=$2 port=$main_port path=/bench/_search
  [[ $side == chroma ]] && port=$ch_port path=$cols/bench/query
  BENCH_BODIES="$work/$side.bodies" BENCH_PATH=$path \
    wrk_rps "$conns" "$secs" "$work/rotate.lua" "http://127.0.0.1:$port"
}

echo "dialects_chroma: $vectors vectors of $dims dims, $rounds rounds of ${duration}s; $(machine)"
printf '%-44s %10s %10s %8s  %s\n' "measurement (queries/s)" "main port" "dialect" "ratio" "verdict"
for conns in 1 8; do
  read -r mm md < <(ab_medians "run main" "run chroma")
  ratio=$(ratio "$md" "$mm")
  verdict=$(awk -v r="$ratio" 'BEGIN { print (r >= 1.0) ? "world-class" : (r >= 0.9) ? "pass" : "FAIL" }')
  printf '%-44s %10s %10s %8s  %s\n' "chroma query top 10 + metadata, c=$conns" "$mm" "$md" "$ratio" "$verdict"
done
stop_server
rm -rf "$srv_data"
