#!/usr/bin/env bash
# Aggregations and the field-sorted scan path over HTTP: queries/s of
#   a) a terms aggregation on the keyword "source",
#   b) a weekly date_histogram on "ts" with an avg of "length" in each bucket,
#   c) a filter query (source term + length range) sorted by "length", top 10,
# over the first BENCH_DOCS rows of the text corpus (default 100,000, which keeps the
# index within the column cache's reach).
#
# Our side: a fresh server pinned to CPU 0 with one index (keyword "source", integer
# "length", date "ts" derived from the row id, full-text "text"), loaded with "_bulk";
# wrk pinned to CPU 1 posts one body over 1 and over 8 keep-alive connections.
# Peer, for orientation: the same three questions to SQLite (B-tree indexes on source,
# length and ts) through Python's sqlite3 in one process, no HTTP, on CPU 1. Each answer is
# checked once against the peer's before timing. Rounds alternate ours/peer after one
# untimed warm pass; the table gives medians.
#
# Env: KVL_BIN (server binary; default build-bench, then build), BENCH_DOCS (100000),
#      ROUNDS (3), DURATION (seconds per run, 5).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_wrk
corpus="$root/bench/data/text.tsv"
[[ -f "$corpus" ]] || { echo "aggs_http.sh: no text corpus (run scripts/bench-data-text); skipped"; exit 0; }
rounds=${ROUNDS:-3}
duration=${DURATION:-5}
docs=${BENCH_DOCS:-100000}
work="$root/bench/data/aggs_http"
mkdir -p "$work"

# The three request bodies, shared by the loader's check, wrk and the report.
cat >"$work/q_terms.json" <<'EOF'
{"size":0,"aggs":{"by_source":{"terms":{"field":"source"}}}}
EOF
cat >"$work/q_datehist.json" <<'EOF'
{"size":0,"aggs":{"per_week":{"date_histogram":{"field":"ts","fixed_interval":"7d"},"aggs":{"avg_len":{"avg":{"field":"length"}}}}}}
EOF

# Bulk bodies and the SQLite peer, built once per row count.
bodies="$work/bodies-$docs"
if [[ ! -f "$bodies/done" ]]; then
  rm -rf "$bodies" && mkdir -p "$bodies"
  python3 - "$corpus" "$docs" "$bodies" <<'EOF'
import json, sqlite3, sys, datetime
corpus, docs, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
base = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
db = sqlite3.connect(f"{out}/peer.sqlite")
db.execute("CREATE TABLE t(id TEXT PRIMARY KEY, source TEXT, length INTEGER, ts INTEGER, text TEXT)")
batch, rows, n, part = [], [], 0, 0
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
        # One row every five minutes: the rows span about a year of weekly buckets.
        ms = int(base.timestamp() * 1000) + int(cols[0]) * 300000
        ts = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        batch.append(json.dumps({"index": {"_id": cols[0]}}) + "\n")
        batch.append(json.dumps({"source": cols[1], "length": int(cols[2]), "ts": ts, "text": cols[3]}) + "\n")
        rows.append((cols[0], cols[1], int(cols[2]), ms, cols[3]))
        n += 1
        if n % 1000 == 0: flush()
flush()
db.executemany("INSERT INTO t VALUES (?,?,?,?,?)", rows)
for col in ("source", "length", "ts"):
    db.execute(f"CREATE INDEX t_{col} ON t({col})")
db.commit()
open(f"{out}/done", "w").write(str(n))
EOF
fi
rows=$(cat "$bodies/done")

# The sorted filter asks for the second most common source, so that it matches a good share
# of the rows (tens of thousands at the default size) without matching them all.
sorted_source=$(python3 -c 'import sqlite3, sys
rows = sqlite3.connect(sys.argv[1]).execute(
    "SELECT source FROM t GROUP BY source ORDER BY count(*) DESC LIMIT 2").fetchall()
print(rows[-1][0])' "$bodies/peer.sqlite")
cat >"$work/q_sorted.json" <<EOF
{"query":{"bool":{"filter":[{"term":{"source":"$sorted_source"}},{"range":{"length":{"gte":100}}}]}},"sort":[{"length":{"order":"desc"}}],"size":10}
EOF

port=$(free_ports)
data=$(mktemp -d "$work/data.XXXX")
start_server 0 "$work/server.log" "$data" "$port"

# Load, then check every answer against the peer once (a fast wrong answer is no figure).
pin 1 python3 - "$port" "$bodies" "$work" <<'EOF'
import http.client, json, os, sqlite3, sys
port, bodies, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
c = http.client.HTTPConnection("127.0.0.1", port)
def call(method, path, body, ctype="application/json"):
    c.request(method, path, body, {"Content-Type": ctype})
    r = c.getresponse(); data = r.read()
    if r.status != 200: sys.exit(f"{method} {path}: {r.status} {data[:300]!r}")
    return json.loads(data)
mapping = {"mappings": {"properties": {"source": {"type": "keyword"}, "length": {"type": "integer"},
                                       "ts": {"type": "date"}, "text": {"type": "text"}}}}
call("PUT", "/bench", json.dumps(mapping))
for f in sorted(x for x in os.listdir(bodies) if x.endswith(".ndjson")):
    res = call("POST", "/bench/_bulk", open(os.path.join(bodies, f), "rb").read(), "application/x-ndjson")
    if res.get("errors"): sys.exit(f"bulk errors in {f}")
call("POST", "/bench/_refresh", b"")
db = sqlite3.connect(os.path.join(bodies, "peer.sqlite"))
q = lambda name: open(os.path.join(work, f"q_{name}.json"), "rb").read()
terms = call("POST", "/bench/_search", q("terms"))["aggregations"]["by_source"]["buckets"]
want = dict(db.execute("SELECT source, count(*) FROM t GROUP BY source ORDER BY 2 DESC LIMIT 10"))
assert {b["key"]: b["doc_count"] for b in terms} == want, (terms, want)
hist = call("POST", "/bench/_search", q("datehist"))["aggregations"]["per_week"]["buckets"]
week = 604800000
want = {k: (n, a) for k, n, a in db.execute(
    f"SELECT (ts - ((ts % {week}) + {week}) % {week}) k, count(*), avg(length) FROM t GROUP BY k")}
got = {b["key"]: (b["doc_count"], b["avg_len"]["value"]) for b in hist}
assert got.keys() == want.keys() and all(
    got[k][0] == want[k][0] and abs(got[k][1] - want[k][1]) < 1e-6 for k in got), "date_histogram"
hits = call("POST", "/bench/_search", q("sorted"))["hits"]["hits"]
source = json.loads(q("sorted"))["query"]["bool"]["filter"][0]["term"]["source"]
want = [r[0] for r in db.execute(
    "SELECT length FROM t WHERE source = ? AND length >= 100 ORDER BY length DESC LIMIT 10", (source,))]
assert len(want) == 10 and [h["sort"][0] for h in hits] == want, ([h.get("sort") for h in hits], want)
EOF

# One wrk run over `conns` connections: prints queries/s.
ours() {
  local body=$1 conns=$2 secs=$3
  post_lua "$body" "$work/post.lua"
  wrk_rps "$conns" "$secs" "$work/post.lua" "http://127.0.0.1:$port/bench/_search"
}

# The same question to SQLite for `secs` seconds: prints queries/s.
peer() {
  pin 1 python3 - "$bodies/peer.sqlite" "$1" "$2" "$sorted_source" <<'EOF'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
week = 604800000
sql = {
    "terms": "SELECT source, count(*) FROM t GROUP BY source ORDER BY 2 DESC LIMIT 10",
    "datehist": f"SELECT (ts - ((ts % {week}) + {week}) % {week}) k, count(*), avg(length) FROM t GROUP BY k ORDER BY k",
    "sorted": "SELECT id, length FROM t WHERE source = ? AND length >= 100 ORDER BY length DESC LIMIT 10",
}[sys.argv[2]]
args = (sys.argv[4],) if sys.argv[2] == "sorted" else ()
secs, n, t0 = float(sys.argv[3]), 0, time.perf_counter()
while time.perf_counter() - t0 < secs:
    db.execute(sql, args).fetchall(); n += 1
print(f"{n / (time.perf_counter() - t0):.0f}")
EOF
}

echo "aggs_http: $rows rows, $rounds rounds of ${duration}s; $(machine)"
printf '%-46s %10s %10s %10s %14s\n' measurement "ours c=1" "ours c=8" "sqlite" "c=1/sqlite"
for name in terms datehist sorted; do
  body="$work/q_$name.json"
  ours "$body" 1 1 >/dev/null
  peer "$name" 1 >/dev/null
  o1=() o8=() p=()
  for _ in $(seq "$rounds"); do
    o1+=("$(ours "$body" 1 "$duration")")
    o8+=("$(ours "$body" 8 "$duration")")
    p+=("$(peer "$name" "$duration")")
  done
  m1=$(printf '%s\n' "${o1[@]}" | median)
  m8=$(printf '%s\n' "${o8[@]}" | median)
  mp=$(printf '%s\n' "${p[@]}" | median)
  case $name in
    terms) label="terms on keyword source (queries/s)" ;;
    datehist) label="date_histogram 7d + avg sub-agg (queries/s)" ;;
    sorted) label="term+range filter sorted by length (q/s)" ;;
  esac
  printf '%-46s %10s %10s %10s %13sx\n' "$label" "$m1" "$m8" "$mp" \
    "$(ratio "$m1" "$mp")"
done
stop_server
rm -rf "$data"
