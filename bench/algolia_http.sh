#!/usr/bin/env bash
# The Algolia listener's search against the main port's "_search" on the same index:
# queries/s of POST /1/indexes/bench/query with a two-word text, one numeric filter and 20 hits,
# and of POST /bench/_search with the very body the dialect hands the search executor for it.
# The ratio (algolia / _search) is the listener's whole cost: reading the search, building the
# body, the settings and field look-ups and reshaping the answer.
#
# Our side: a fresh server pinned to CPU 0 with the Algolia listener on; BENCH_DOCS synthetic
# products (name and brand texts, integer price and year) loaded through the listener's batch
# route, so the index has the mapping a first write gives it. wrk pinned to CPU 1 posts one
# body over 1 and over 8 keep-alive connections. Both answers are checked once to hold the
# same hits before timing. Rounds alternate algolia/_search after one untimed warm pass; the
# table gives medians.
#
# Env: KVL_BIN (server binary; default build-bench, then build), BENCH_DOCS (50000),
#      ROUNDS (3), DURATION (seconds per run, 5).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_wrk
rounds=${ROUNDS:-3}
duration=${DURATION:-5}
docs=${BENCH_DOCS:-50000}
work="$root/bench/data/algolia_http"
mkdir -p "$work"

# The Algolia search, and the executor body the listener builds from it: the text over the
# index's text fields in mapping order (name, brand), the filter as a range clause.
cat >"$work/q_algolia.json" <<'EOF'
{"query":"red shoe","filters":"price > 100","hitsPerPage":20}
EOF
cat >"$work/q_search.json" <<'EOF'
{"query":{"bool":{"must":[{"multi_match":{"query":"red shoe","fields":["name","brand"]}}],"filter":[{"range":{"price":{"gt":100}}}]}},"from":0,"size":20,"track_total_hits":true}
EOF

read -r port aport < <(free_ports 2)
data=$(mktemp -d "$work/data.XXXX")
start_server 0 "$work/server.log" "$data" "$port" -Dkorvanel.config.dialects.algolia-port="$aport"
wait_port "$aport"

# Load through the listener, then check that both routes give the same page.
pin 1 python3 - "$port" "$aport" "$docs" "$work" <<'EOF'
import http.client, json, random, sys
port, aport, docs, work = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def call(p, method, path, body):
    c = http.client.HTTPConnection("127.0.0.1", p)
    c.request(method, path, body, {"Content-Type": "application/json"})
    r = c.getresponse(); data = r.read()
    if r.status != 200: sys.exit(f"{method} {path}: {r.status} {data[:300]!r}")
    return json.loads(data)
rnd = random.Random(7)
colours = ["red", "blue", "green", "black", "white", "grey", "yellow", "brown"]
kinds = ["shoe", "boot", "sandal", "jacket", "hat", "sock", "shirt", "scarf"]
words = ["light", "warm", "classic", "running", "trail", "city", "soft", "waterproof", "slim", "wide"]
brands = ["acme", "northwind", "contoso", "fabrikam", "tailspin", "wingtip"]
for start in range(0, docs, 1000):
    reqs = []
    for i in range(start, min(start + 1000, docs)):
        name = " ".join([rnd.choice(words), rnd.choice(colours), rnd.choice(kinds), rnd.choice(words)])
        reqs.append({"action": "addObject", "body": {"objectID": f"p{i}", "name": name,
                     "brand": rnd.choice(brands), "price": rnd.randint(1, 400), "year": rnd.randint(2000, 2024)}})
    call(aport, "POST", "/1/indexes/bench/batch", json.dumps({"requests": reqs}))
alg = call(aport, "POST", "/1/indexes/bench/query", open(f"{work}/q_algolia.json", "rb").read())
es = call(port, "POST", "/bench/_search", open(f"{work}/q_search.json", "rb").read())
assert len(alg["hits"]) == 20 and alg["nbHits"] > 20, alg.get("nbHits")
assert alg["nbHits"] == es["hits"]["total"]["value"], (alg["nbHits"], es["hits"]["total"])
assert [h["objectID"] for h in alg["hits"]] == [h["_id"] for h in es["hits"]["hits"]], "hit order differs"
open(f"{work}/matched", "w").write(str(alg["nbHits"]))
EOF
matched=$(cat "$work/matched")

# One wrk run of side `algolia` or `search` over `conns` connections for `secs`: prints queries/s.
run() {
  local side=$1 secs=$2 url="http://127.0.0.1:$port/bench/_search"
  [[ $side == algolia ]] && url="http://127.0.0.1:$aport/1/indexes/bench/query"
  post_lua "$work/q_$side.json" "$work/$side.lua"
  wrk_rps "$conns" "$secs" "$work/$side.lua" "$url"
}

echo "algolia_http: $docs docs, $matched match, $rounds rounds of ${duration}s; $(machine)"
printf '%-44s %10s %10s %8s\n' measurement "algolia" "_search" "ratio"
for conns in 1 8; do
  read -r ma me < <(ab_medians "run algolia" "run search")
  printf '%-44s %10s %10s %8s\n' "2-word text + price filter, 20 hits, c=$conns (q/s)" "$ma" "$me" \
    "$(ratio "$ma" "$me")"
done
stop_server
rm -rf "$data"
