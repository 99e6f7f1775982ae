#!/usr/bin/env bash
# Migration copy throughput against "_bulk" of the same documents; see migrate_http.mjs.
# Env: KVL_BIN (server binary; default build-bench, then build), BENCH_DOCS (200000), ROUNDS (1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KVL_BIN:-}
if [[ -z "$bin" ]]; then
  for cand in "$root/build-bench/bin/korvanel" "$root/build/bin/korvanel"; do
    [[ -x "$cand" ]] && bin=$cand && break
  done
fi
[[ -x "${bin:-}" ]] || { echo "migrate_http.sh: no server binary (set KVL_BIN)" >&2; exit 1; }
KVL_BIN=$bin exec node "$root/bench/migrate_http.mjs"
