#!/usr/bin/env bash
# What a long raft log costs the leader when idle and the cluster at a restart, short log beside
# long; see raft_log_http.mjs.
# Env: KVL_BIN (server binary; default build-bench, then build), BENCH_RECORDS (200000),
#      BENCH_SMALL (1000), BENCH_IDLE_S (10).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KVL_BIN=$bin exec node "$root/bench/raft_log_http.mjs"
