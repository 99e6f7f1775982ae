#!/usr/bin/env bash
# Good clients beside hostile ones (stalled bodies and heads, a connection flood, one key's slow
# uploads and heavy searches), on both transports; see limits_hostile_http.mjs.
# Env: KVL_BIN (server binary; default build-bench, then build), BENCH_SECS (10),
#      BENCH_HEADS (2000), BENCH_FLOOD_RATE (200), BENCH_SCENARIOS, BENCH_TRANSPORTS.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
# Thousands of sockets on the driver's side.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
KVL_BIN=$bin exec node "$root/bench/limits_hostile_http.mjs"
