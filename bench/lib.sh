# Shared by the bench/*.sh drivers, which source it right after `set -euo pipefail`:
#   source "$(dirname "$0")/lib.sh"
# On sourcing it sets `root` (the checkout), `bench_name` (the driver's name, for messages) and
# `bin` (the server binary: KVL_BIN, else build-bench's, else build's; the driver stops without
# one), and ends every process started with start_server or track when the driver exits. A
# driver that has more to clear at exit defines `on_exit`. Not executable itself, so
# scripts/bench skips it.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_name=$(basename "$0")

bin=${KVL_BIN:-}
if [[ -z "$bin" ]]; then
  for cand in "$root/build-bench/bin/korvanel" "$root/build/bin/korvanel"; do
    [[ -x "$cand" ]] && bin=$cand && break
  done
fi
[[ -x "${bin:-}" ]] || { echo "$bench_name: no server binary (set KVL_BIN)" >&2; exit 1; }

need_wrk() {
  command -v wrk >/dev/null || { echo "$bench_name: wrk is missing (scripts/install-deps --bench)" >&2; exit 1; }
}

# pin_prefix CPUS: sets `pinned` to the command words that run a program on CPUS (a taskset
# list) where taskset is there and the machine has more than one core; none for "-".
pin_prefix() {
  pinned=()
  if [[ $1 != - ]] && command -v taskset >/dev/null && [[ $(nproc) -ge 2 ]]; then
    pinned=(taskset -c "$1")
  fi
}

# pin CPUS COMMAND...: runs COMMAND on CPUS (see pin_prefix).
pin() {
  pin_prefix "$1"
  shift
  "${pinned[@]}" "$@"
}

# free_ports [N]: N (default 1) distinct loopback ports nothing is bound to, on one line.
free_ports() {
  python3 - "${1:-1}" <<'EOF'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

# wait_port PORT: returns once something listens on PORT (10 s at most, then the driver stops).
wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "$bench_name: nothing listens on port $1" >&2
  exit 1
}

# seeded_vectors N DIMS: prints the folder of N seeded random vectors of DIMS dimensions, made
# once per size (so every run, and every dialect, measures the same data): files of 1,000
# ({"ids", "vectors", "metadatas"}) named by their first row / 1000, "queries.json" (64 query
# vectors) and "done".
seeded_vectors() {
  local dir="$root/bench/data/vectors-$1-$2"
  if [[ ! -f "$dir/done" ]]; then
    rm -rf "$dir" && mkdir -p "$dir"
    python3 - "$1" "$2" "$dir" <<'EOF'
import json, random, sys
n, dims, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rnd = random.Random(20261214)
vec = lambda: [round(rnd.uniform(-1, 1), 4) for _ in range(dims)]
for part in range(0, n, 1000):
    rows = range(part, min(n, part + 1000))
    body = {"ids": [f"v{i:06d}" for i in rows], "vectors": [vec() for _ in rows],
            "metadatas": [{"category": f"c{i % 10}", "rank": i, "title": f"item number {i}"} for i in rows]}
    open(f"{out}/{part // 1000:04d}.json", "w").write(json.dumps(body))
json.dump([vec() for _ in range(64)], open(f"{out}/queries.json", "w"))
open(f"{out}/done", "w").write(str(n))
EOF
  fi
  echo "$dir"
}

bench_pids=()
server_pid=""

# track PID: a background process to end when the driver exits.
track() { bench_pids+=("$1"); }

# start_server CPUS LOG DATA_DIR PORT [-Dkorvanel.config.key=value ...]: the server on
# 127.0.0.1:PORT without an API key, in the background with its output in LOG, pinned to CPUS;
# sets server_pid and returns once PORT answers. Other listeners it opens are waited for with
# wait_port.
start_server() {
  local cpus=$1 log=$2 data=$3 port=$4
  shift 4
  # Started directly (taskset execs the server), so that server_pid is the server itself
  # and stopping it cannot leave the server running.
  pin_prefix "$cpus"
  "${pinned[@]}" "$bin" -Dkorvanel.config.server.host=127.0.0.1 -Dkorvanel.config.server.port="$port" \
    -Dkorvanel.config.data.dir="$data" -Dkorvanel.config.server.api-key=none "$@" >"$log" 2>&1 &
  server_pid=$!
  track "$server_pid"
  wait_port "$port"
}

# stop_server [PID]: ends the server (default server_pid) and waits for it.
stop_server() {
  local pid=${1:-$server_pid} kept=() p
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for p in "${bench_pids[@]}"; do [[ $p == "$pid" ]] || kept+=("$p"); done
  bench_pids=("${kept[@]}")
  [[ $pid == "$server_pid" ]] && server_pid=""
  return 0
}

bench_exit() {
  local p
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if declare -F on_exit >/dev/null; then on_exit; fi
  return 0
}
trap bench_exit EXIT

# median: the median of the numbers on stdin, one a line (the mean of the middle two when even).
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# ab_medians A B: the figures of two sides measured in turn. A and B are commands (words split on
# blanks) that take the seconds to run as their last argument and print one figure. Each runs once
# for 1 s untimed, then A and B alternate `rounds` times for `duration` seconds each; prints the
# median of A's figures and of B's.
ab_medians() {
  local a=() b=()
  $1 1 >/dev/null
  $2 1 >/dev/null
  for _ in $(seq "$rounds"); do
    a+=("$($1 "$duration")")
    b+=("$($2 "$duration")")
  done
  echo "$(printf '%s\n' "${a[@]}" | median) $(printf '%s\n' "${b[@]}" | median)"
}

# spread: the lowest and highest of the numbers on stdin, as "lo-hi".
spread() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }'; }

# ratio A B [DIGITS]: A / B with DIGITS decimals (default 2); 0 when B is not above 0.
ratio() { awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN { printf "%.*f", d, (b > 0) ? a / b : 0 }'; }

# machine: the processor model and kernel, for a table's heading.
machine() { echo "$(lscpu | sed -n 's/^Model name: *//p'); $(uname -r)"; }

# post_lua BODY_FILE LUA_FILE: a wrk script that posts BODY_FILE's JSON on every request.
post_lua() {
  cat >"$2" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local f = io.open("$1", "rb"); wrk.body = f:read("*a"); f:close()
EOF
}

# rotating_lua LUA_FILE: a wrk script whose requests post the lines of the file named by
# BENCH_BODIES (one JSON body a line) in turn to the path BENCH_PATH.
rotating_lua() {
  cat >"$1" <<'EOF'
local bodies = {}
for line in io.lines(os.getenv("BENCH_BODIES")) do bodies[#bodies + 1] = line end
local path = os.getenv("BENCH_PATH")
local i = 0
request = function()
  i = i % #bodies + 1
  return wrk.format("POST", path, { ["Content-Type"] = "application/json" }, bodies[i])
end
EOF
}

# wrk_rps CONNS SECS LUA_FILE URL: one wrk run on CPU 1 with one thread; prints requests/s, or
# 0 when any answer was not 2xx (a fast failure is no figure).
wrk_rps() {
  pin 1 wrk -t1 -c"$1" -d"$2s" --timeout 60s -s "$3" "$4" 2>/dev/null |
    awk '/Non-2xx/ { bad = 1 } /Requests\/sec:/ { rps = $2 } END { if (bad) print 0; else printf "%.0f\n", rps }'
}
