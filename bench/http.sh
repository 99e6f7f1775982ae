#!/usr/bin/env bash
# HTTP fixed cost: requests/s, median and 99th-percentile latency of tiny
# requests against our server (each transport: blocking and
# "server.async=true") and against nginx answering `return 200`, each pinned to
# CPU 0 with one worker, driven by wrk pinned to CPU 1 over keep-alive
# connections. The requests: GET /, GET /health, and a search of an empty index
# (POST /empty/_search with size 0 and match_all), each at 1 and 64
# connections. Sides are interleaved (A B A B ...) after one untimed warm-up
# pass each; the table gives the median of the rounds.
#
# Env: KVL_BIN (server binary; default build-bench, then build), ROUNDS (3),
#      DURATION (seconds per run, 5).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_wrk
rounds=${ROUNDS:-3}
duration=${DURATION:-5}
work="$root/bench/data/http"
mkdir -p "$work"

# nginx comes from its Debian package, unpacked here; nothing is installed.
nginx="$work/nginx/usr/sbin/nginx"
if [[ ! -x "$nginx" ]]; then
  (cd "$work" && rm -f nginx_*.deb && apt-get download nginx >/dev/null 2>&1 && dpkg -x nginx_*.deb nginx)
fi
[[ -x "$nginx" ]] || { echo "http.sh: could not fetch nginx" >&2; exit 1; }

# Our server, once per transport: one core, no authentication (the cost of a
# key check is part of what a real deployment pays, but nginx has none to
# compare with). Only one of the two is measured at a time.
declare -A kvl_ports
read -r kvl_ports[blocking] kvl_ports[async] ngx_port < <(free_ports 3)
for transport in blocking async; do
  kvl_dir="$work/kvl-data-$transport"
  rm -rf "$kvl_dir"
  async=false
  [[ $transport == async ]] && async=true
  start_server 0 "$work/kvl-$transport.out" "$kvl_dir" "${kvl_ports[$transport]}" \
    -Dkorvanel.config.server.async="$async"
done

ngx_dir="$work/nginx-run"
mkdir -p "$ngx_dir/logs"
cat >"$ngx_dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
pid $ngx_dir/nginx.pid;
error_log $ngx_dir/logs/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $ngx_dir/body;
  proxy_temp_path $ngx_dir/proxy;
  fastcgi_temp_path $ngx_dir/fastcgi;
  uwsgi_temp_path $ngx_dir/uwsgi;
  scgi_temp_path $ngx_dir/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$ngx_port;
    location / { return 200; }
  }
}
CONF
pin_prefix 0
"${pinned[@]}" "$nginx" -p "$ngx_dir" -c "$ngx_dir/nginx.conf" -e "$ngx_dir/logs/error.log" \
  >"$work/nginx.out" 2>&1 &
track $!
wait_port "$ngx_port"

# The empty index the search requests go to, on each of our servers.
for transport in blocking async; do
  curl -sf -XPUT "http://127.0.0.1:${kvl_ports[$transport]}/empty" >/dev/null
done
search_body="$work/empty-search.json"
search_lua="$work/empty-search.lua"
printf '%s' '{"size":0,"query":{"match_all":{}}}' >"$search_body"
post_lua "$search_body" "$search_lua"

# One wrk run: prints "requests_per_s p50_us p99_us". A fourth argument names a wrk script;
# any answer that is not 2xx makes the figures 0 (a fast failure is no figure).
measure() {
  local url=$1 conns=$2 secs=$3 script=${4:-}
  local args=()
  [[ -n $script ]] && args=(-s "$script")
  pin 1 wrk -t1 -c"$conns" -d"${secs}s" --latency "${args[@]}" "$url" 2>/dev/null | awk '
    function us(v) {
      if (v ~ /us$/) return v + 0;
      if (v ~ /ms$/) return (v + 0) * 1000;
      if (v ~ /s$/) return (v + 0) * 1000000;
      return v + 0;
    }
    /Non-2xx/ { bad = 1 }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = us($2) }
    $1 == "99%" { p99 = us($2) }
    END { if (bad) print "0 0 0"; else printf "%.0f %.1f %.1f\n", rps, p50, p99 }'
}

printf '%-46s %12s %12s %8s %8s %10s %10s  %-26s %s\n' measurement ours nginx ratio spread \
  "p99 ours" "p99 nginx" targets verdict
for transport in blocking async; do
kvl_port=${kvl_ports[$transport]}
for request in "GET /" "GET /health" "POST /empty/_search"; do
  path=${request#* }
  script=""
  [[ $request == POST* ]] && script=$search_lua
  for conns in 1 64; do
    measure "http://127.0.0.1:$kvl_port$path" "$conns" 1 "$script" >/dev/null
    measure "http://127.0.0.1:$ngx_port/" "$conns" 1 "$script" >/dev/null
    ours_rps=() ngx_rps=() ours_p50=() ngx_p50=() ours_p99=() ngx_p99=() ratios=()
    for _ in $(seq 1 "$rounds"); do
      read -r r1 l1 t1 < <(measure "http://127.0.0.1:$kvl_port$path" "$conns" "$duration" "$script")
      read -r r2 l2 t2 < <(measure "http://127.0.0.1:$ngx_port/" "$conns" "$duration" "$script")
      ours_rps+=("$r1") ngx_rps+=("$r2") ours_p50+=("$l1") ngx_p50+=("$l2")
      ours_p99+=("$t1") ngx_p99+=("$t2")
      if ((conns == 64)); then
        ratios+=("$(ratio "$r1" "$r2" 3)")
      else
        ratios+=("$(ratio "$l1" "$l2" 3)")
      fi
    done
    o_rps=$(printf '%s\n' "${ours_rps[@]}" | median)
    n_rps=$(printf '%s\n' "${ngx_rps[@]}" | median)
    o_p50=$(printf '%s\n' "${ours_p50[@]}" | median)
    n_p50=$(printf '%s\n' "${ngx_p50[@]}" | median)
    o_p99=$(printf '%s\n' "${ours_p99[@]}" | median)
    n_p99=$(printf '%s\n' "${ngx_p99[@]}" | median)
    ratio=$(printf '%s\n' "${ratios[@]}" | median)
    spread=$(printf '%s\n' "${ratios[@]}" | spread)
    if ((conns == 64)); then
      label="9 $request c=64 req/s $transport"
      ours="$o_rps" peer="$n_rps"
      targets="pass>=0.5x world>=0.8x"
      verdict=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.8) ? "world-class" : (r >= 0.5) ? "pass" : "FAIL" }')
    else
      label="9 $request c=1 p50 us $transport"
      ours="$o_p50" peer="$n_p50"
      targets="pass<=1.5x world<=1.2x"
      verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.2) ? "world-class" : (r <= 1.5) ? "pass" : "FAIL" }')
    fi
    printf '%-46s %12s %12s %8s %8s %10s %10s  %-26s %s\n' "$label" "$ours" "$peer" "${ratio}x" \
      "$spread" "$o_p99" "$n_p99" "$targets" "$verdict"
  done
done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
