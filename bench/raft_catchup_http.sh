#!/usr/bin/env bash
# What a new node's catch-up by snapshot costs by the size of the store; see
# raft_catchup_http.mjs.
# Env: KVL_BIN (server binary; default build-bench, then build),
#      BENCH_SIZES (60000,120000,200000,1000000), BENCH_ROUNDS (3).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KVL_BIN=$bin exec node "$root/bench/raft_catchup_http.mjs"
