#!/usr/bin/env bash
# k-NN queries per second through the Qdrant query route against the same queries through
# "_search" on the main (blocking) listener: one server, one collection of random vectors
# (cosine, HNSW), the same ef ("knn.ef-search", which both routes use), top ten, the same
# keep-alive concurrency. Recall of each route against exact neighbours is measured first
# (qdrant_knn_http.mjs); the sides are then interleaved (A B A B ...) after a warm-up and the
# table gives the median of the rounds and the ratio Qdrant / _search.
#
# Env: KVL_BIN (server binary; default build-bench, then build), ROUNDS (5), DURATION (5 s),
#      CONNS (8), EF (160), BENCH_VECTORS (20000), BENCH_DIM (64), BENCH_QUERIES (500).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KVL_BIN:-}
if [[ -z "$bin" ]]; then
  for cand in "$root/build-bench/bin/korvanel" "$root/build/bin/korvanel"; do
    [[ -x "$cand" ]] && bin=$cand && break
  done
fi
[[ -x "${bin:-}" ]] || { echo "qdrant_knn_http.sh: no server binary (set KVL_BIN)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "qdrant_knn_http.sh: wrk is missing (scripts/install-deps --bench)" >&2; exit 1; }
rounds=${ROUNDS:-5}
duration=${DURATION:-5}
conns=${CONNS:-8}
ef=${EF:-160}
work="$root/bench/data/qdrant_knn"
rm -rf "$work"
mkdir -p "$work"

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}
wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "qdrant_knn_http.sh: nothing listens on port $1" >&2
  return 1
}

main_port=$(free_port)
q_port=$(free_port)
while [[ $q_port == "$main_port" ]]; do q_port=$(free_port); done
taskset -c 0-3 "$bin" -Dkorvanel.config.server.host=127.0.0.1 \
  -Dkorvanel.config.server.port="$main_port" -Dkorvanel.config.data.dir="$work/data" \
  -Dkorvanel.config.server.api-key=none -Dkorvanel.config.knn.ef-search="$ef" \
  -Dkorvanel.config.dialects.qdrant-port="$q_port" >"$work/server.out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true' EXIT
wait_port "$main_port"
wait_port "$q_port"

read -r recall_q recall_s < <(node "$root/bench/qdrant_knn_http.mjs" "$main_port" "$q_port" "$work")

cat >"$work/post.lua" <<'LUA'
local bodies = {}
for line in io.lines(os.getenv("KNN_BODIES")) do bodies[#bodies + 1] = line end
local path = os.getenv("KNN_PATH")
local i = 0
request = function()
  i = i % #bodies + 1
  return wrk.format("POST", path, { ["Content-Type"] = "application/json" }, bodies[i])
end
LUA

# One wrk run: prints requests per second.
measure() {
  local port=$1 target=$2 bodies=$3 secs=$4
  KNN_BODIES="$bodies" KNN_PATH="$target" taskset -c 4-5 wrk -t2 -c"$conns" -d"${secs}s" \
    -s "$work/post.lua" "http://127.0.0.1:$port" 2>/dev/null |
    awk '/Requests\/sec:/ { printf "%.0f\n", $2 }'
}
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

qd() { measure "$q_port" /collections/knn/points/query "$work/qdrant.bodies" "$1"; }
os() { measure "$main_port" /knn/_search "$work/search.bodies" "$1"; }
qd 1 >/dev/null
os 1 >/dev/null
qs=() ss=() ratios=()
for _ in $(seq 1 "$rounds"); do
  a=$(qd "$duration")
  b=$(os "$duration")
  qs+=("$a") ss+=("$b")
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')")
done
q_med=$(printf '%s\n' "${qs[@]}" | median)
s_med=$(printf '%s\n' "${ss[@]}" | median)
ratio=$(printf '%s\n' "${ratios[@]}" | median)
spread=$(printf '%s\n' "${ratios[@]}" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }')
verdict=$(awk -v r="$ratio" -v a="$recall_q" -v b="$recall_s" 'BEGIN {
  if (a < 0.95 || b < 0.95) { print "FAIL (recall)"; exit }
  print (r >= 1.1) ? "world-class" : (r >= 0.9) ? "pass" : "FAIL" }')
printf '%-44s %10s %10s %8s %10s %8s  %-24s %s\n' measurement qdrant _search ratio recall spread targets verdict
printf '%-44s %10s %10s %8s %10s %8s  %-24s %s\n' \
  "k-NN top10 ef=$ef c=$conns n=${BENCH_VECTORS:-20000} d=${BENCH_DIM:-64} q/s" \
  "$q_med" "$s_med" "${ratio}x" "$recall_q/$recall_s" "$spread" "pass>=0.9x world>=1.1x" "$verdict"
