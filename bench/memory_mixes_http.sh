#!/usr/bin/env bash
# Peak memory growth under concurrent heavy searches against the budget of all requests, for two
# binaries side by side; see memory_mixes_http.mjs.
# Env: KVL_BIN (after; default build-bench, then build), KVL_BIN_BEFORE (optional: the binary to
#      compare with), BENCH_SECS (8), BENCH_MIXES, BENCH_TRANSPORTS, REQUEST_MB (256),
#      TOTAL_MB (512), HL_DOCS (20), HL_MB (5.4), HL_CLIENTS (8), COMP_KEYS (200000),
#      COMP_SIZE (the composite's page size; COMP_KEYS).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KVL_BIN=$bin exec node "$root/bench/memory_mixes_http.mjs"
