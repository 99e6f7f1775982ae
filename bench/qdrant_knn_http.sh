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
source "$(dirname "$0")/lib.sh"
need_wrk
rounds=${ROUNDS:-5}
duration=${DURATION:-5}
conns=${CONNS:-8}
ef=${EF:-160}
work="$root/bench/data/qdrant_knn"
rm -rf "$work"
mkdir -p "$work"

read -r main_port q_port < <(free_ports 2)
start_server 0-3 "$work/server.out" "$work/data" "$main_port" -Dkorvanel.config.knn.ef-search="$ef" \
  -Dkorvanel.config.dialects.qdrant-port="$q_port"
wait_port "$q_port"

read -r recall_q recall_s < <(node "$root/bench/qdrant_knn_http.mjs" "$main_port" "$q_port" "$work")

rotating_lua "$work/post.lua"

# One wrk run: prints requests per second.
measure() {
  local port=$1 target=$2 bodies=$3 secs=$4
  BENCH_BODIES="$bodies" BENCH_PATH="$target" pin 4-5 wrk -t2 -c"$conns" -d"${secs}s" \
    -s "$work/post.lua" "http://127.0.0.1:$port" 2>/dev/null |
    awk '/Requests\/sec:/ { printf "%.0f\n", $2 }'
}

qd() { measure "$q_port" /collections/knn/points/query "$work/qdrant.bodies" "$1"; }
os() { measure "$main_port" /knn/_search "$work/search.bodies" "$1"; }
qd 1 >/dev/null
os 1 >/dev/null
qs=() ss=() ratios=()
for _ in $(seq 1 "$rounds"); do
  a=$(qd "$duration")
  b=$(os "$duration")
  qs+=("$a") ss+=("$b")
  ratios+=("$(ratio "$a" "$b" 3)")
done
q_med=$(printf '%s\n' "${qs[@]}" | median)
s_med=$(printf '%s\n' "${ss[@]}" | median)
ratio=$(printf '%s\n' "${ratios[@]}" | median)
spread=$(printf '%s\n' "${ratios[@]}" | spread)
verdict=$(awk -v r="$ratio" -v a="$recall_q" -v b="$recall_s" 'BEGIN {
  if (a < 0.95 || b < 0.95) { print "FAIL (recall)"; exit }
  print (r >= 1.1) ? "world-class" : (r >= 0.9) ? "pass" : "FAIL" }')
printf '%-44s %10s %10s %8s %10s %8s  %-24s %s\n' measurement qdrant _search ratio recall spread targets verdict
printf '%-44s %10s %10s %8s %10s %8s  %-24s %s\n' \
  "k-NN top10 ef=$ef c=$conns n=${BENCH_VECTORS:-20000} d=${BENCH_DIM:-64} q/s" \
  "$q_med" "$s_med" "${ratio}x" "$recall_q/$recall_s" "$spread" "pass>=0.9x world>=1.1x" "$verdict"
