#!/usr/bin/env bash
# Migration copy throughput against "_bulk" of the same documents; see migrate_http.mjs.
# Env: KVL_BIN (server binary; default build-bench, then build), BENCH_DOCS (200000), ROUNDS (1).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KVL_BIN=$bin exec node "$root/bench/migrate_http.mjs"
