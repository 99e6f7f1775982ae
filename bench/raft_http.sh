#!/usr/bin/env bash
# Write throughput and latency of a three-node raft cluster against one node; see raft_http.mjs.
# Env: KVL_BIN (server binary; default build-bench, then build), BENCH_DOCS (50000),
#      BENCH_SINGLE (3000), CLIENTS (8).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KVL_BIN=$bin exec node "$root/bench/raft_http.mjs"
