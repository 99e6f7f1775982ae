#!/usr/bin/env bash
# What deletions cost over HTTP (a _bulk of deletes, single DELETEs, external versions) beside
# the _bulk index road, and the memory and file of a million remembered deletions; see
# delete_http.mjs.
# Env: KVL_BIN (server binary; default build-bench, then build), BASE_BIN (another build to
#      compare with), DOCS (100000), SINGLE (1000), ROUNDS (3), CHURN (1000000).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KVL_BIN=$bin exec node "$root/bench/delete_http.mjs"
