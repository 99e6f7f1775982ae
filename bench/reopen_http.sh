#!/usr/bin/env bash
# What a stop costs: time to the first answered search after a kill during a steady load, after a
# second kill soon after that restart, after a clean stop, after a kill and after a kill that
# followed a minute without writes, and the clean stop itself, against the size of the store; a
# "before" binary beside the one under test. See reopen_http.mjs.
# Env: KVL_BIN (server binary; default build-bench, then build), KVL_BIN_BEFORE (the binary to
#      compare with, e.g. built from main; without it only KVL_BIN runs), BENCH_SIZES
#      (50000,200000), BENCH_FULL=1 (adds 1000000), BENCH_INDEXES (1), ROUNDS (1), BENCH_IDLE_S
#      (60), BENCH_SECOND_KILL_S (5), BENCH_CPUS (taskset list).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KVL_BIN=$bin exec node "$root/bench/reopen_http.mjs"
