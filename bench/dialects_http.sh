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
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KVL_BIN:-}
if [[ -z "$bin" ]]; then
  for cand in "$root/build-bench/bin/korvanel" "$root/build/bin/korvanel"; do
    [[ -x "$cand" ]] && bin=$cand && break
  done
fi
[[ -x "${bin:-}" ]] || { echo "dialects_http.sh: no server binary (set KVL_BIN)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "dialects_http.sh: wrk is missing (scripts/install-deps --bench)" >&2; exit 1; }
rounds=${ROUNDS:-3}
duration=${DURATION:-5}
vectors=${BENCH_VECTORS:-50000}
dims=128
work="$root/bench/data/dialects_http"
mkdir -p "$work"
server_pid=""
trap '[[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null; true' EXIT
pin() { if command -v taskset >/dev/null && [[ $(nproc) -ge 2 ]]; then taskset -c "$1" "${@:2}"; else "${@:2}"; fi; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Upsert bodies and the query vectors, made once per vector count (seeded, so every run
# measures the same data).
data_dir="$work/data-$vectors"
if [[ ! -f "$data_dir/done" ]]; then
  rm -rf "$data_dir" && mkdir -p "$data_dir"
  python3 - "$vectors" "$dims" "$data_dir" <<'EOF'
import json, random, sys
n, dims, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rnd = random.Random(20261214)
vec = lambda: [round(rnd.uniform(-1, 1), 4) for _ in range(dims)]
for part in range(0, n, 1000):
    items = [{"id": f"v{i:06d}", "values": vec(),
              "metadata": {"category": f"c{i % 10}", "rank": i, "title": f"item number {i}"}}
             for i in range(part, min(n, part + 1000))]
    open(f"{out}/{part // 1000:04d}.json", "w").write(json.dumps({"vectors": items}))
json.dump([vec() for _ in range(64)], open(f"{out}/queries.json", "w"))
open(f"{out}/done", "w").write(str(n))
EOF
fi

main_port=$(free_port)
pc_port=$(free_port)
srv_data=$(mktemp -d "$work/srv.XXXX")
pin 0 "$bin" -Dkorvanel.config.server.port="$main_port" -Dkorvanel.config.server.host=127.0.0.1 \
  -Dkorvanel.config.data.dir="$srv_data" -Dkorvanel.config.server.api-key=none \
  -Dkorvanel.config.dialects.pinecone-port="$pc_port" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do grep -q 'listening on' "$work/server.log" && break; sleep 0.05; done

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
    call(pc_port, "POST", "/vectors/upsert", open(os.path.join(data, f), "rb").read())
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

# wrk scripts: each request takes the next of the 64 query vectors.
python3 - "$data_dir/queries.json" "$work" <<'EOF'
import json, sys
qs, work = json.load(open(sys.argv[1])), sys.argv[2]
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
lua("main", "/pinecone/_search",
    [json.dumps({"size": 10, "_source": True, "query": {"knn": {"vector": {"vector": q, "k": 10}}}}) for q in qs])
lua("pinecone", "/query", [json.dumps({"vector": q, "topK": 10, "includeMetadata": True}) for q in qs])
EOF

# One wrk run: prints queries/s (0 when any answer was not 2xx).
run() {
  local side=$1 conns=$2 secs=$3 port=$main_port
  [[ $side == pinecone ]] && port=$pc_port
  pin 1 wrk -t1 -c"$conns" -d"${secs}s" --timeout 60s -s "$work/$side.lua" "http://127.0.0.1:$port" 2>/dev/null |
    awk '/Non-2xx/ { bad = 1 } /Requests\/sec:/ { rps = $2 } END { if (bad) print 0; else printf "%.0f\n", rps }'
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

echo "dialects_http: $vectors vectors of $dims dims, $rounds rounds of ${duration}s; $(lscpu | sed -n 's/^Model name: *//p'); $(uname -r)"
printf '%-44s %10s %10s %8s\n' "measurement (queries/s)" "main port" "dialect" "ratio"
for conns in 1 8; do
  run main "$conns" 1 >/dev/null
  run pinecone "$conns" 1 >/dev/null
  m=() d=()
  for _ in $(seq "$rounds"); do
    m+=("$(run main "$conns" "$duration")")
    d+=("$(run pinecone "$conns" "$duration")")
  done
  mm=$(printf '%s\n' "${m[@]}" | median)
  md=$(printf '%s\n' "${d[@]}" | median)
  printf '%-44s %10s %10s %8s\n' "pinecone /query top 10 + metadata, c=$conns" "$mm" "$md" \
    "$(awk -v a="$md" -v b="$mm" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')"
done
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
server_pid=""
rm -rf "$srv_data"

# The Chroma half of the comparison, when it is there (scripts/bench runs it on its own).
if [[ -x "$root/bench/dialects_chroma.sh" && -z "${KVL_BENCH_ALL:-}" ]]; then
  "$root/bench/dialects_chroma.sh"
fi
