// The server's terms, histogram, date_histogram, composite and multi_terms aggregations against
// a small model of what they mean, over generated documents and generated options: orders in
// either direction by key or count, minimum counts (0 shows the keys of unmatched documents),
// sizes, included and excluded keys (lists and regular expressions with alternatives), missing
// values, extended and hard bounds, calendar and fixed intervals and fixed-offset time zones,
// every value of multi-valued fields, and metrics below terms buckets. Each request runs on one
// index holding every document, on two indexes that split them (the options and the metrics
// must apply to the sums; also with the number field mapped long in one and double in the
// other, whose keys meet as numbers), below a filter aggregation (the per-document road), and
// under a query (at the top level the typed column road serves keyword terms). The keyword
// "o.g" is spelt at random as a member name holding its dot or as a nested object.
//
// Every run prints its seed; MODEL_AGGS_SEED=<seed> replays it, MODEL_AGGS_CASES=<n> sets the
// number of generated requests.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { call, loadDocs } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';
import { prng } from './lib/prng.mjs';

const SEED = Number(process.env.MODEL_AGGS_SEED ?? Math.floor(Math.random() * 2 ** 31));
const CASES = Number(process.env.MODEL_AGGS_CASES ?? 150);

const KEYS = ['a', 'b', 'c', 'd', 'e', 'f'];
const DAY = 86400000;
const FROM = Date.UTC(2023, 10, 1);
const TO = Date.UTC(2024, 7, 31);
const ZONES = { '+02:00': 2 * 3600000, '-05:00': -5 * 3600000, '+05:30': 5.5 * 3600000 };

// ---- documents ------------------------------------------------------------------------------

function makeDocs(rnd) {
  const pick = (xs) => xs[Math.floor(rnd() * xs.length)];
  const docs = [];
  for (let i = 0; i < 80; i++) {
    const doc = {};
    if (rnd() < 0.9) {
      const ms = FROM + Math.floor(rnd() * (TO - FROM));
      doc.ts = rnd() < 0.5 ? new Date(ms).toISOString() : ms;
    }
    if (rnd() < 0.85) doc.n = Math.floor(rnd() * 90) - 30;
    if (rnd() < 0.85) doc.k = rnd() < 0.2 ? [pick(KEYS), pick(KEYS)] : pick(KEYS);
    if (rnd() < 0.8) {
      const g = pick(KEYS);
      if (rnd() < 0.5) doc['o.g'] = g;
      else doc.o = { g };
    }
    docs.push([`d${i}`, doc]);
  }
  return docs;
}

const valuesOf = (v) => (v === undefined || v === null ? [] : Array.isArray(v) ? v : [v]);
// The values of a field of a document, "o.g" however the document spells it.
const fieldValues = (doc, f) => valuesOf(f === 'o.g' ? doc['o.g'] ?? doc.o?.g : doc[f]);
const instant = (v) => (typeof v === 'number' ? v : Date.parse(v));

// ---- the model ------------------------------------------------------------------------------

const cmpKey = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// Orders [key, count] entries by the request's order; ties by key ascending.
function ordered(entries, order) {
  const [by, dir] = order ? Object.entries(order)[0] : ['_count', 'desc'];
  const sign = dir === 'desc' ? -1 : 1;
  return [...entries].sort((x, y) => {
    if (by === '_key') return sign * cmpKey(x[0], y[0]);
    if (x[1] !== y[1]) return sign * (x[1] - y[1]);
    return cmpKey(x[0], y[0]);
  });
}

// An include or exclude: a list of keys, or a regular expression matched whole.
const matches = (rule, k) => (Array.isArray(rule) ? rule.includes(k) : new RegExp(`^(?:${rule})$`).test(String(k)));

// Terms over the matching documents; with min_doc_count 0 the keys of every document show,
// counted 0 where no match holds them. Metrics below: the largest n and the distinct k of a
// bucket's documents.
function modelTerms(docs, all, spec, subs) {
  const allowed = (k) => !(spec.exclude && matches(spec.exclude, k)) && !(spec.include && !matches(spec.include, k));
  const counts = new Map();
  const inBucket = new Map();
  for (const doc of docs) {
    let keys = [...new Set(fieldValues(doc, spec.field))];
    if (keys.length === 0 && spec.missing !== undefined) keys = [spec.missing];
    for (const k of keys) {
      if (!allowed(k)) continue;
      counts.set(k, (counts.get(k) ?? 0) + 1);
      inBucket.set(k, [...(inBucket.get(k) ?? []), doc]);
    }
  }
  if (spec.min_doc_count === 0) {
    for (const doc of all) for (const k of fieldValues(doc, spec.field)) if (allowed(k) && !counts.has(k)) counts.set(k, 0);
  }
  const min = spec.min_doc_count ?? 1;
  const shown = ordered([...counts].filter(([, n]) => n >= min), spec.order ?? { _count: 'desc' });
  const size = spec.size ?? 10;
  const metrics = (k) => {
    const ds = inBucket.get(k) ?? [];
    const ns = ds.flatMap((d) => valuesOf(d.n));
    return [ns.length ? Math.max(...ns) : null, new Set(ds.flatMap((d) => valuesOf(d.k))).size];
  };
  return {
    buckets: shown.slice(0, size).map(([k, n]) => (subs ? [k, n, ...metrics(k)] : [k, n])),
    other: shown.slice(size).reduce((s, [, n]) => s + n, 0),
  };
}

// Every combination of each document's distinct values of the fields, counted once per
// document; a field without a value leaves the document out.
function combos(docs, fields) {
  const counts = new Map();
  for (const doc of docs) {
    const lists = fields.map((f) => [...new Set(fieldValues(doc, f))]);
    if (lists.some((l) => l.length === 0)) continue;
    let all = [[]];
    for (const l of lists) all = all.flatMap((c) => l.map((v) => [...c, v]));
    for (const c of all) {
      const key = JSON.stringify(c);
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  }
  return [...counts].map(([k, n]) => [JSON.parse(k), n]);
}

// Keys compared value by value, each field in its direction (1 or -1).
const cmpParts = (dirs) => (a, b) => {
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return dirs[i] * (a[i] < b[i] ? -1 : 1);
  return 0;
};

function modelComposite(docs, spec) {
  const fields = spec.sources.map((s) => Object.values(s)[0].terms.field);
  const dirs = spec.sources.map((s) => (Object.values(s)[0].terms.order === 'desc' ? -1 : 1));
  const cmp = cmpParts(dirs);
  return { buckets: combos(docs, fields).sort((a, b) => cmp(a[0], b[0])).slice(0, spec.size) };
}

function modelMultiTerms(docs, spec) {
  const cmp = cmpParts(spec.terms.map(() => 1));
  const [by, dir] = spec.order ? Object.entries(spec.order)[0] : ['_count', 'desc'];
  const sign = dir === 'desc' ? -1 : 1;
  const all = combos(docs, spec.terms.map((t) => t.field))
    .filter(([, n]) => n >= (spec.min_doc_count ?? 1))
    .sort((a, b) => (by === '_key' ? sign * cmp(a[0], b[0]) : sign * (a[1] - b[1]) || cmp(a[0], b[0])));
  return { buckets: all.slice(0, spec.size), other: all.slice(spec.size).reduce((s, [, n]) => s + n, 0) };
}

// A histogram's bucket rule: index of a value, key (lower bound) of an index.
function numberRule(interval) {
  return { index: (v) => Math.floor(v / interval), key: (k) => k * interval, value: (v) => v };
}

function dateRule(spec) {
  const off = spec.time_zone ? ZONES[spec.time_zone] : 0;
  const local = (t) => t + off;
  // A date without a time names the zone's midnight; documents' dates carry their offset.
  const value = (v) => (typeof v === 'string' && v.length === 10 ? Date.parse(v) - off : instant(v));
  if (spec.calendar_interval === 'month') {
    return {
      index: (t) => {
        const d = new Date(local(t));
        return (d.getUTCFullYear() - 1970) * 12 + d.getUTCMonth();
      },
      key: (k) => Date.UTC(1970 + Math.floor(k / 12), ((k % 12) + 12) % 12, 1) - off,
      value,
    };
  }
  // A week starts on Monday, 1970-01-05.
  const [interval, shift] = spec.calendar_interval === 'week' ? [7 * DAY, 4 * DAY] : [Number(spec.fixed_interval.slice(0, -1)) * DAY, 0];
  return {
    index: (t) => Math.floor((local(t) - shift) / interval),
    key: (k) => k * interval + shift - off,
    value,
  };
}

function modelHistogram(docs, spec, rule) {
  const inHard = (k) => {
    const key = rule.key(k);
    const h = spec.hard_bounds;
    return !h || ((h.min === undefined || key >= rule.value(h.min)) && (h.max === undefined || key <= rule.value(h.max)));
  };
  const counts = new Map();
  for (const doc of docs) {
    let values = fieldValues(doc, spec.field);
    if (values.length === 0 && spec.missing !== undefined) values = [spec.missing];
    const idx = new Set(values.map((v) => rule.index(rule.value(v))).filter(inHard));
    for (const k of idx) counts.set(k, (counts.get(k) ?? 0) + 1);
  }
  let shown;
  const min = spec.min_doc_count ?? 0;
  if (min === 0) {
    let lo = counts.size ? Math.min(...counts.keys()) : undefined;
    let hi = counts.size ? Math.max(...counts.keys()) : undefined;
    const e = spec.extended_bounds;
    if (e?.min !== undefined) lo = Math.min(lo ?? Infinity, rule.index(rule.value(e.min)));
    if (e?.max !== undefined) hi = Math.max(hi ?? -Infinity, rule.index(rule.value(e.max)));
    lo ??= hi;
    hi ??= lo;
    shown = [];
    if (lo !== undefined) {
      // Cut to the buckets whose keys lie within the hard bounds.
      while (lo <= hi && !inHard(lo)) lo++;
      while (hi >= lo && !inHard(hi)) hi--;
      for (let k = lo; k <= hi; k++) shown.push([k, counts.get(k) ?? 0]);
    }
  } else {
    shown = [...counts].filter(([, n]) => n >= min).sort((x, y) => x[0] - y[0]);
  }
  return ordered(shown, spec.order ?? { _key: 'asc' }).map(([k, n]) => [rule.key(k), n]);
}

// ---- requests -------------------------------------------------------------------------------

function makeRequest(rnd, docs) {
  const pick = (xs) => xs[Math.floor(rnd() * xs.length)];
  const maybe = (p, f) => (rnd() < p ? f() : undefined);
  const order = () => pick([undefined, { _count: 'desc' }, { _count: 'asc' }, { _key: 'asc' }, { _key: 'desc' }]);
  const spec = (o) => Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined));
  const kind = pick(['terms_k', 'terms_n', 'terms_g', 'histogram', 'date_histogram', 'composite', 'multi_terms']);
  if (kind.startsWith('terms_')) {
    const field = { k: 'k', n: 'n', g: 'o.g' }[kind.slice(6)];
    const present = [...new Set(docs.flatMap(([, d]) => fieldValues(d, field)))];
    const some = () => present.filter(() => rnd() < 0.3);
    // Keyword keys may also be picked by a regular expression with alternatives.
    const rule = () => (field !== 'n' && rnd() < 0.5 ? [...some(), 'z.*', '[b-c]'].filter(() => rnd() < 0.5).join('|') || 'a' : some());
    return {
      kind: 'terms',
      subs: rnd() < 0.3,
      spec: spec({
        field,
        size: maybe(0.7, () => 1 + Math.floor(rnd() * 6)),
        order: order(),
        min_doc_count: maybe(0.5, () => Math.floor(rnd() * 4)),
        exclude: maybe(0.3, rule),
        include: maybe(0.15, rule),
        missing: maybe(0.2, () => (field === 'n' ? pick([0, 99]) : 'zz')),
      }),
    };
  }
  const fields = () => {
    const n = 1 + Math.floor(rnd() * 2);
    return ['k', 'n', 'o.g'].sort(() => rnd() - 0.5).slice(0, n);
  };
  if (kind === 'composite') {
    const sources = fields().map((f) => ({ [f.replace('.', '_')]: { terms: spec({ field: f, order: maybe(0.4, () => pick(['asc', 'desc'])) }) } }));
    return { kind, spec: { sources, size: 1 + Math.floor(rnd() * 40) } };
  }
  if (kind === 'multi_terms') {
    const terms = [...fields(), pick(['k', 'n', 'o.g'])].slice(0, 2).map((field) => ({ field }));
    const order = maybe(0.4, () => ({ [pick(['_key', '_count'])]: pick(['asc', 'desc']) }));
    return { kind, spec: spec({ terms, size: 1 + Math.floor(rnd() * 8), order, min_doc_count: maybe(0.4, () => 1 + Math.floor(rnd() * 3)) }) };
  }
  const bounds = (lo, hi, gen) =>
    maybe(0.4, () => {
      const a = gen(lo, hi);
      const b = gen(lo, hi);
      const [min, max] = a <= b ? [a, b] : [b, a];
      return spec({ min: maybe(0.85, () => min), max: maybe(0.85, () => max) });
    });
  if (kind === 'histogram') {
    const num = (lo, hi) => lo + Math.floor(rnd() * (hi - lo));
    return {
      kind,
      spec: spec({
        field: 'n',
        interval: pick([1, 2, 5, 7, 10]),
        order: order(),
        min_doc_count: maybe(0.4, () => Math.floor(rnd() * 3)),
        extended_bounds: bounds(-70, 110, num),
        hard_bounds: bounds(-40, 70, num),
        missing: maybe(0.2, () => num(-50, 80)),
      }),
    };
  }
  const date = (lo, hi) => new Date(lo + Math.floor(rnd() * (hi - lo) / DAY) * DAY).toISOString().slice(0, 10);
  return {
    kind,
    spec: spec({
      field: 'ts',
      ...pick([{ calendar_interval: 'month' }, { calendar_interval: 'week' }, { fixed_interval: '1d' }, { fixed_interval: '10d' }]),
      time_zone: maybe(0.3, () => pick(Object.keys(ZONES))),
      order: order(),
      min_doc_count: maybe(0.4, () => Math.floor(rnd() * 3)),
      extended_bounds: bounds(FROM - 60 * DAY, TO + 60 * DAY, date),
      hard_bounds: bounds(FROM, TO, date),
      missing: maybe(0.2, () => date(FROM, TO)),
    }),
  };
}

// `docs` are the documents the search matches; `all` every document of the index.
function expected(req, docs, all) {
  const sources = docs.map(([, d]) => d);
  if (req.kind === 'terms') {
    const m = modelTerms(sources, all.map(([, d]) => d), req.spec, req.subs);
    return { buckets: m.buckets, other: m.other };
  }
  if (req.kind === 'composite') return modelComposite(sources, req.spec);
  if (req.kind === 'multi_terms') return modelMultiTerms(sources, req.spec);
  const rule = req.kind === 'histogram' ? numberRule(req.spec.interval) : dateRule(req.spec);
  return { buckets: modelHistogram(sources, req.spec, rule) };
}

// What the answer says, in the model's terms; date keys' texts are checked on the way.
function observed(req, out) {
  if (req.kind === 'terms') {
    const bucket = (b) => (req.subs ? [b.key, b.doc_count, b.mx.value, b.c.value] : [b.key, b.doc_count]);
    return { buckets: out.buckets.map(bucket), other: out.sum_other_doc_count };
  }
  if (req.kind === 'composite') {
    const fields = req.spec.sources.map((s) => Object.keys(s)[0]);
    return { buckets: out.buckets.map((b) => [fields.map((f) => b.key[f]), b.doc_count]) };
  }
  if (req.kind === 'multi_terms') {
    for (const b of out.buckets) assert.equal(b.key_as_string, b.key.join('|'), JSON.stringify(b));
    return { buckets: out.buckets.map((b) => [b.key, b.doc_count]), other: out.sum_other_doc_count };
  }
  if (req.kind === 'date_histogram') {
    const off = req.spec.time_zone ? ZONES[req.spec.time_zone] : 0;
    for (const b of out.buckets) {
      const local = new Date(b.key + off).toISOString().slice(0, 23);
      const want = req.spec.time_zone ? local + req.spec.time_zone : local + 'Z';
      assert.equal(b.key_as_string, want, JSON.stringify(b));
    }
  }
  return { buckets: out.buckets.map((b) => [b.key, b.doc_count]) };
}

describe(`aggregation options against a model (seed ${SEED})`, () => {
  let srv;
  const rnd = prng(SEED);
  const docs = makeDocs(rnd);
  const parts = [[], []];
  for (const d of docs) parts[rnd() < 0.5 ? 0 : 1].push(d);
  const mapping = { properties: { ts: { type: 'date' }, n: { type: 'long' }, k: { type: 'keyword', array: true }, o: { properties: { g: { type: 'keyword' } } } } };

  before(async () => {
    console.log(`model_aggs seed ${SEED}: MODEL_AGGS_SEED=${SEED} replays it`);
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    // The second half once more in an index that maps n as a double.
    const doubles = { properties: { ...mapping.properties, n: { type: 'double' } } };
    for (const [index, list, m] of [['all', docs, mapping], ['m1', parts[0], mapping], ['m2', parts[1], mapping], ['m2d', parts[1], doubles]]) {
      const c = await call(srv, 'PUT', `/${index}`, { mappings: m });
      assert.equal(c.status, 200, c.text);
      if (list.length) await loadDocs(srv, index, list);
    }
  });
  after(async () => srv?.stop());

  test('every generated request answers as the model says, on every road', async () => {
    // [road, indexes, whether a query picks the documents, how the aggregation is wrapped and read]
    const roads = [
      ['one index', 'all', false, (agg) => ({ x: agg }), (a) => a.x],
      ['two indexes', 'm1,m2', false, (agg) => ({ x: agg }), (a) => a.x],
      ['a long and a double index', 'm1,m2d', false, (agg) => ({ x: agg }), (a) => a.x],
      ['below a filter', 'all', false, (agg) => ({ f: { filter: { match_all: {} }, aggs: { x: agg } } }), (a) => a.f.x],
      ['under a query', 'all', true, (agg) => ({ x: agg }), (a) => a.x],
      ['under a query, two indexes', 'm1,m2', true, (agg) => ({ x: agg }), (a) => a.x],
    ];
    const SUBS = { mx: { max: { field: 'n' } }, c: { cardinality: { field: 'k' } } };
    for (let i = 0; i < CASES; i++) {
      const req = makeRequest(rnd, docs);
      const from = Math.floor(rnd() * 60) - 30;
      const matching = docs.filter(([, d]) => valuesOf(d.n).some((n) => n >= from));
      for (const [road, index, queried, wrap, pick] of roads) {
        const want = expected(req, queried ? matching : docs, docs);
        const agg = { [req.kind]: req.spec, ...(req.subs ? { aggs: SUBS } : {}) };
        const body = { size: 0, aggs: wrap(agg), ...(queried ? { query: { range: { n: { gte: from } } } } : {}) };
        const r = await call(srv, 'POST', `/${index}/_search`, body);
        const where = `seed ${SEED}, case ${i}, ${road}: ${JSON.stringify(body.aggs)}${queried ? ` n >= ${from}` : ''}`;
        assert.equal(r.status, 200, `${where}: ${r.text}`);
        assert.deepEqual(observed(req, pick(r.json.aggregations)), want, where);
      }
    }
  });
});
