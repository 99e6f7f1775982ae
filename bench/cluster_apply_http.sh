#!/usr/bin/env bash
# What replicas and checkpoints cost writers (stand-by lag, write latency around raft
# checkpoints, interleaved bulks, raft deletes, a restart behind a long log tail), this binary
# beside KVL_BASE_BIN when given; see cluster_apply_http.mjs.
# Env: KVL_BIN (server binary; default build-bench, then build), KVL_BASE_BIN (a binary to
#      compare with, e.g. a build of main), BENCH_ONLY, BENCH_LAG_DOCS (200000),
#      BENCH_CP_SIZES (100000,1000000), BENCH_CP_S (40), BENCH_ROUNDS (7),
#      BENCH_TAIL_RECORDS (16000).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KVL_BIN=$bin exec node "$root/bench/cluster_apply_http.mjs"
