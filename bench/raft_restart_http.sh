#!/usr/bin/env bash
# What a restart of a whole raft cluster costs writers: time to the first acknowledged write,
# with one node slow to open its indexes; see raft_restart_http.mjs.
# Env: KVL_BIN (server binary; default build-bench, then build), KVL_BIN_BEFORE (the binary to
#      compare with; without it only KVL_BIN runs), BENCH_DOCS (120000), BENCH_SLOW_S (30; 0:
#      the nodes open as they do), ROUNDS (1).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KVL_BIN=$bin exec node "$root/bench/raft_restart_http.mjs"
