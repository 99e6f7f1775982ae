#!/usr/bin/env bash
# Measurement 2: "_bulk" over HTTP of the text rows, 1,000 rows per request, against the
# store's own bulk upsert of the same rows (measurement 1, zvec_store_bench's load).
#
# Our side: a fresh server pinned to CPU 0, one index mapped like the store benchmark's
# collection (keyword "source", integer "length", full-text "text"); a driver pinned to CPU 1
# sends the prebuilt request bodies one after the other over one keep-alive connection.
# Peer: zvec_store_bench's bulk load of the same rows (one round per call). The sides are
# interleaved (A B A B ...) after one untimed warm pass of ours; the table gives medians.
#
# Env: KVL_BIN (server binary; default build-bench, then build), BENCH_BIN_DIR (where
#      zvec_store_bench lives; default beside the server or in its build's bench/), BENCH_DOCS (rows,
#      default 200000; "all" for the whole corpus), ROUNDS (3).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
store_bench=""
for d in ${BENCH_BIN_DIR:-} "$(dirname "$bin")" "$(dirname "$bin")/../bench"; do
  [[ -x "$d/zvec_store_bench" ]] && store_bench="$d/zvec_store_bench" && break
done
[[ -n "$store_bench" ]] || { echo "bulk_http.sh: zvec_store_bench is not built" >&2; exit 1; }
corpus="$root/bench/data/text.tsv"
[[ -f "$corpus" ]] || { echo "bulk_http.sh: no text corpus (run scripts/bench-data-text); skipped"; exit 0; }
rounds=${ROUNDS:-3}
docs=${BENCH_DOCS:-200000}
[[ "$docs" == all ]] && docs=$(wc -l <"$corpus")
work="$root/bench/data/bulk_http"
mkdir -p "$work"

# Request bodies, built once per row count.
bodies="$work/bodies-$docs"
if [[ ! -f "$bodies/done" ]]; then
  rm -rf "$bodies" && mkdir -p "$bodies"
  python3 - "$corpus" "$docs" "$bodies" <<'EOF'
import json, sys
corpus, docs, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
batch, n, part = [], 0, 0
def flush():
    global batch, part
    if batch:
        open(f"{out}/{part:06d}.ndjson", "w").write("".join(batch))
        part += 1
        batch = []
with open(corpus, encoding="utf-8", errors="replace") as f:
    for line in f:
        if n >= docs: break
        cols = line.rstrip("\n").split("\t", 3)
        if len(cols) < 4: continue
        batch.append(json.dumps({"index": {"_id": cols[0]}}) + "\n")
        batch.append(json.dumps({"source": cols[1], "length": int(cols[2]), "text": cols[3]}) + "\n")
        n += 1
        if n % 1000 == 0: flush()
flush()
open(f"{out}/done", "w").write(str(n))
EOF
fi
rows=$(cat "$bodies/done")

# One timed load over HTTP; prints docs/s.
ours() {
  local data port
  data=$(mktemp -d "$work/data.XXXX")
  port=$(free_ports)
  start_server 0 "$work/server.log" "$data" "$port"
  pin 1 python3 - "$port" "$bodies" <<'EOF'
import http.client, json, os, sys, time
port, bodies = int(sys.argv[1]), sys.argv[2]
c = http.client.HTTPConnection("127.0.0.1", port)
mapping = {"mappings": {"properties": {"source": {"type": "keyword"}, "length": {"type": "integer"}, "text": {"type": "text"}}}}
c.request("PUT", "/bench", json.dumps(mapping)); r = c.getresponse(); r.read()
assert r.status == 200, r.status
files = sorted(f for f in os.listdir(bodies) if f.endswith(".ndjson"))
payloads = [open(os.path.join(bodies, f), "rb").read() for f in files]
n = int(open(os.path.join(bodies, "done")).read())
t0 = time.perf_counter()
for p in payloads:
    c.request("POST", "/bench/_bulk", p, {"Content-Type": "application/x-ndjson"})
    r = c.getresponse(); body = r.read()
    if r.status != 200 or b'"errors":false' not in body[:64]:
        sys.exit(f"bulk failed: {r.status} {body[:300]!r}")
print(f"{n / (time.perf_counter() - t0):.0f}")
EOF
  stop_server
  rm -rf "$data"
}

# One round of the store's own load; prints docs/s.
peer() {
  (cd "$root" && BENCH_STORE_DOCS="$rows" BENCH_ROUNDS=1 pin 0 "$store_bench") |
    sed -n 's/^round 0: ours \([0-9]*\) docs\/s.*/\1/p'
}

echo "bulk_http: $rows rows, $rounds rounds; $(machine)"
ours >/dev/null  # warm pass
ours_all=() peer_all=() ratio_all=()
for r in $(seq "$rounds"); do
  o=$(ours); p=$(peer)
  ours_all+=("$o"); peer_all+=("$p")
  ratio_all+=("$(python3 -c "print(f'{$o / $p:.3f}')")")
  echo "round $r: _bulk over HTTP $o docs/s, store bulk upsert $p docs/s"
done
python3 - "${ours_all[*]}" "${peer_all[*]}" "${ratio_all[*]}" <<'EOF'
import statistics, sys
o, p, r = ([float(x) for x in a.split()] for a in sys.argv[1:4])
print(f"\n{'measurement':34} {'ours':>12} {'peer':>12} {'ratio (spread)':>22}  pass   world-class")
ratio = f"{statistics.median(r):.2f}x ({min(r):.2f}..{max(r):.2f})"
print(f"{'2 _bulk over HTTP (docs/s)':34} {statistics.median(o):12.0f} {statistics.median(p):12.0f} "
      f"{ratio:>22}  >=0.7x >=0.85x")
EOF
