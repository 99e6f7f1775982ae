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
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KVL_BIN:-}
if [[ -z "$bin" ]]; then
  for cand in "$root/build-bench/bin/korvanel" "$root/build/bin/korvanel"; do
    [[ -x "$cand" ]] && bin=$cand && break
  done
fi
[[ -x "${bin:-}" ]] || { echo "dialects_chroma.sh: no server binary (set KVL_BIN)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "dialects_chroma.sh: wrk is missing (scripts/install-deps --bench)" >&2; exit 1; }
rounds=${ROUNDS:-3}
duration=${DURATION:-5}
vectors=${BENCH_VECTORS:-50000}
dims=128
work="$root/bench/data/dialects_chroma"
mkdir -p "$work"
server_pid=""
trap '[[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null; true' EXIT
pin() { if command -v taskset >/dev/null && [[ $(nproc) -ge 2 ]]; then taskset -c "$1" "${@:2}"; else "${@:2}"; fi; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Add bodies and the query vectors, made once per vector count (seeded, so every run measures
# the same data).
data_dir="$work/data-$vectors"
if [[ ! -f "$data_dir/done" ]]; then
  rm -rf "$data_dir" && mkdir -p "$data_dir"
  python3 - "$vectors" "$dims" "$data_dir" <<'EOF'
import json, random, sys
n, dims, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rnd = random.Random(20261214)
vec = lambda: [round(rnd.uniform(-1, 1), 4) for _ in range(dims)]
for part in range(0, n, 1000):
    ids = [f"v{i:06d}" for i in range(part, min(n, part + 1000))]
    body = {"ids": ids, "embeddings": [vec() for _ in ids],
            "metadatas": [{"category": f"c{i % 10}", "rank": i, "title": f"item number {i}"}
                          for i in range(part, part + len(ids))]}
    open(f"{out}/{part // 1000:04d}.json", "w").write(json.dumps(body))
json.dump([vec() for _ in range(64)], open(f"{out}/queries.json", "w"))
open(f"{out}/done", "w").write(str(n))
EOF
fi

main_port=$(free_port)
ch_port=$(free_port)
srv_data=$(mktemp -d "$work/srv.XXXX")
pin 0 "$bin" -Dkorvanel.config.server.port="$main_port" -Dkorvanel.config.server.host=127.0.0.1 \
  -Dkorvanel.config.data.dir="$srv_data" -Dkorvanel.config.server.api-key=none \
  -Dkorvanel.config.dialects.chroma-port="$ch_port" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do grep -q 'listening on' "$work/server.log" && break; sleep 0.05; done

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
    call(ch_port, "POST", f"{cols}/bench/add", open(os.path.join(data, f), "rb").read())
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

# wrk scripts: each request takes the next of the 64 query vectors.
python3 - "$data_dir/queries.json" "$work" "$cols" <<'EOF'
import json, sys
qs, work, cols = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
def lua(name, path, bodies):
    items = ",\n".join("[==[" + b + "]==]" for b in bodies)
    open(f"{work}/{name}.lua", "w").write(f"""
local bodies = {{
{items}
}}
local i = 0
request = function()
  i = i % #bodies + 1
  return wrk.format("POST", "{path}", {{["Content-Type"] = "application/json"}}, bodies[i])
end
""")
lua("main", "/bench/_search",
    [json.dumps({"size": 10, "_source": True, "query": {"knn": {"vector": {"vector": q, "k": 10}}}}) for q in qs])
lua("chroma", f"{cols}/bench/query",
    [json.dumps({"query_embeddings": [q], "n_results": 10, "include": ["metadatas", "distances"]}) for q in qs])
EOF

# One wrk run: prints queries/s (0 when any answer was not 2xx).
run() {
  local side=$1 conns=$2 secs=$3 port=$main_port
  [[ $side == chroma ]] && port=$ch_port
  pin 1 wrk -t1 -c"$conns" -d"${secs}s" --timeout 60s -s "$work/$side.lua" "http://127.0.0.1:$port" 2>/dev/null |
    awk '/Non-2xx/ { bad = 1 } /Requests\/sec:/ { rps = $2 } END { if (bad) print 0; else printf "%.0f\n", rps }'
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

echo "dialects_chroma: $vectors vectors of $dims dims, $rounds rounds of ${duration}s; $(lscpu | sed -n 's/^Model name: *//p'); $(uname -r)"
printf '%-44s %10s %10s %8s  %s\n' "measurement (queries/s)" "main port" "dialect" "ratio" "verdict"
for conns in 1 8; do
  run main "$conns" 1 >/dev/null
  run chroma "$conns" 1 >/dev/null
  m=() d=()
  for _ in $(seq "$rounds"); do
    m+=("$(run main "$conns" "$duration")")
    d+=("$(run chroma "$conns" "$duration")")
  done
  mm=$(printf '%s\n' "${m[@]}" | median)
  md=$(printf '%s\n' "${d[@]}" | median)
  ratio=$(awk -v a="$md" -v b="$mm" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
  verdict=$(awk -v r="$ratio" 'BEGIN { print (r >= 1.0) ? "world-class" : (r >= 0.9) ? "pass" : "FAIL" }')
  printf '%-44s %10s %10s %8s  %s\n' "chroma query top 10 + metadata, c=$conns" "$mm" "$md" "$ratio" "$verdict"
done
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
server_pid=""
rm -rf "$srv_data"
