#!/usr/bin/env bash
# Write throughput and latency of a three-node raft cluster against one node; see raft_http.mjs.
# Env: KVL_BIN (server binary; default build-bench, then build), BENCH_DOCS (50000),
#      BENCH_SINGLE (3000), CLIENTS (8).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KVL_BIN:-}
if [[ -z "$bin" ]]; then
  for cand in "$root/build-bench/bin/korvanel" "$root/build/bin/korvanel"; do
    [[ -x "$cand" ]] && bin=$cand && break
  done
fi
[[ -x "${bin:-}" ]] || { echo "raft_http.sh: no server binary (set KVL_BIN)" >&2; exit 1; }
KVL_BIN=$bin exec node "$root/bench/raft_http.mjs"
