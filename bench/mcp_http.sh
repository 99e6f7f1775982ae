#!/usr/bin/env bash
# MCP envelope cost: the same operation as an MCP tool call and as the REST request that the
# tool makes, each driven by wrk over keep-alive connections against one server pinned to
# CPU 0 (wrk on CPU 1). Operations: fetch one document by id, and a match search with size 10
# over 2,000 small documents. Sides are interleaved (REST MCP REST MCP ...) after an untimed
# warm-up; the table gives the median of the rounds.
#
# Env: KVL_BIN (server binary; default build-bench, then build), ROUNDS (3),
#      DURATION (seconds per run, 5), CONNS (keep-alive connections, 4).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_wrk
rounds=${ROUNDS:-3}
duration=${DURATION:-5}
conns=${CONNS:-4}
work="$root/bench/data/mcp"
rm -rf "$work"
mkdir -p "$work"

read -r port mcp_port < <(free_ports 2)
start_server 0 "$work/server.out" "$work/data" "$port" -Dkorvanel.config.dialects.mcp-port="$mcp_port"
wait_port "$mcp_port"

# 2,000 documents in one bulk request.
{
  for i in $(seq 1 2000); do
    printf '{"index":{"_id":"d%d"}}\n{"title":"word%d common text","n":%d}\n' "$i" $((i % 50)) "$i"
  done
} >"$work/bulk.ndjson"
curl -sf -XPUT "http://127.0.0.1:$port/bench" -H 'content-type: application/json' \
  -d '{"mappings":{"properties":{"title":{"type":"text"},"n":{"type":"long"}}}}' >/dev/null
curl -sf -XPOST "http://127.0.0.1:$port/bench/_bulk?refresh=true" \
  -H 'content-type: application/x-ndjson' --data-binary "@$work/bulk.ndjson" >/dev/null

# One wrk script per side: method, path and body fixed.
script() {  # name method body
  local body=${3//\\/\\\\}
  body=${body//\"/\\\"}
  cat >"$work/$1.lua" <<LUA
wrk.method = "$2"
wrk.headers["Content-Type"] = "application/json"
wrk.body = "$body"
LUA
}
script rest_get GET ''
script mcp_get POST '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_document","arguments":{"index":"bench","id":"d777"}}}'
script rest_search POST '{"query":{"match":{"title":"word7"}},"size":10}'
script mcp_search POST '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search","arguments":{"index":"bench","query":{"match":{"title":"word7"}},"size":10}}}'

declare -A url=(
  [rest_get]="http://127.0.0.1:$port/bench/_doc/d777"
  [mcp_get]="http://127.0.0.1:$mcp_port/mcp"
  [rest_search]="http://127.0.0.1:$port/bench/_search"
  [mcp_search]="http://127.0.0.1:$mcp_port/mcp"
)

# Each MCP side must answer a successful tool result, or the figures measure failures.
for side in mcp_get mcp_search; do
  body=$(sed -n 's/^wrk.body = "\(.*\)"$/\1/p' "$work/$side.lua" | sed 's/\\"/"/g')
  curl -sf "${url[$side]}" -H 'content-type: application/json' -d "$body" | grep -q '"isError":false' ||
    { echo "mcp_http.sh: $side does not answer a successful tool result" >&2; exit 1; }
done

# Prints "requests/s p50_ms" of one run.
run() {  # side seconds
  pin 1 wrk -t1 -c"$conns" -d"$2s" --latency -s "$work/$1.lua" "${url[$1]}" >"$work/$1.wrk"
  local rps p50
  rps=$(awk '/^Requests\/sec/ {print $2}' "$work/$1.wrk")
  p50=$(awk '$1 == "50%" {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else if (v ~ /s$/) {sub(/s/, "", v); v *= 1000}; print v}' "$work/$1.wrk")
  if grep -q 'Non-2xx' "$work/$1.wrk"; then echo "mcp_http.sh: $1 got non-2xx answers" >&2; exit 1; fi
  echo "$rps $p50"
}

printf '%-8s %-6s %12s %10s\n' operation side 'requests/s' 'p50 ms'
for op in get search; do
  declare -A rps_list=() p50_list=()
  for side in rest mcp; do run "${side}_$op" 1 >/dev/null; done
  for _ in $(seq 1 "$rounds"); do
    for side in rest mcp; do
      read -r r p < <(run "${side}_$op" "$duration")
      rps_list[$side]+="$r"$'\n'
      p50_list[$side]+="$p"$'\n'
    done
  done
  for side in rest mcp; do
    printf '%-8s %-6s %12.0f %10.3f\n' "$op" "$side" \
      "$(printf '%s' "${rps_list[$side]}" | median)" "$(printf '%s' "${p50_list[$side]}" | median)"
  done
  unset rps_list p50_list
done
