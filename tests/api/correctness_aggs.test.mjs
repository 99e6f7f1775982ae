// Aggregations that must compute the same below a bucket as at the top level, on the typed
// column road and on the per-document road alike; the bucket limit and memory exhaustion on
// the scan path; and the k-NN search width set on a live index through PUT _settings.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const MAPPING = {
  k: { type: 'keyword' },
  n: { type: 'double' },
  w: { type: 'integer' },
  ts: { type: 'date' },
};
const DOCS = [
  ['1', { k: 'a', n: 0.25, w: 1, ts: '2024-01-01T00:00:00Z' }],
  ['2', { k: 'a', n: 1.5, w: 3, ts: '2024-01-02T12:00:00Z' }],
  ['3', { k: 'b', n: 2.75, w: 2, ts: '2024-01-05T00:00:00Z' }],
];

async function bulkLoad(srv, index, docs) {
  const lines = docs.flatMap(([id, doc]) => [JSON.stringify({ index: { _index: index, _id: id } }), JSON.stringify(doc)]);
  const b = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n');
  assert.equal(b.status, 200, b.text);
  assert.equal(b.json.errors, false, b.text.slice(0, 500));
}

async function makeIndex(srv, index, properties, docs) {
  const c = await call(srv, 'PUT', `/${index}`, { mappings: { properties } });
  assert.equal(c.status, 200, c.text);
  if (docs.length) await bulkLoad(srv, index, docs);
  await call(srv, 'POST', `/${index}/_refresh`);
}

// The two roads: at the top level the typed column road (or the batched column rows) serves
// these aggregations; below a filter aggregation every document is read from its source.
const ROADS = {
  top: (agg) => ({ body: { x: agg }, pick: (a) => a.x }),
  'below filter': (agg) => ({ body: { f: { filter: { match_all: {} }, aggs: { x: agg } } }, pick: (a) => a.f.x }),
};

const pairs = (buckets) => buckets.map((b) => [b.key, b.doc_count]);

describe('aggregations below buckets and on both roads', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    await makeIndex(srv, 'm', MAPPING, DOCS);
  });
  after(async () => srv?.stop());

  async function runAgg(road, agg) {
    const { body, pick } = ROADS[road](agg);
    const r = await call(srv, 'POST', '/m/_search', { size: 0, aggs: body });
    assert.equal(r.status, 200, r.text);
    return { out: pick(r.json.aggregations), text: r.text };
  }

  test('histogram keys are the lower bounds of their buckets, fractions kept', async () => {
    // [label, histogram spec, expected [key, count] pairs, a fragment of the answer text]; the
    // empty buckets between are left out here (min_doc_count 1) to keep the keys in view.
    const only = { min_doc_count: 1 };
    const cases = [
      ['interval 0.5', { field: 'n', interval: 0.5, ...only }, [[0, 1], [1.5, 1], [2.5, 1]], '"key":1.5,'],
      ['interval 1.25', { field: 'n', interval: 1.25, ...only }, [[0, 1], [1.25, 1], [2.5, 1]], '"key":1.25,'],
      ['interval 1, offset 0.5', { field: 'n', interval: 1, offset: 0.5, ...only }, [[-0.5, 1], [1.5, 1], [2.5, 1]], '"key":-0.5,'],
      ['interval 1 stays whole', { field: 'n', interval: 1 }, [[0, 1], [1, 1], [2, 1]], '"key":0,'],
      ['interval 2, offset 1', { field: 'n', interval: 2, offset: 1 }, [[-1, 1], [1, 2]], '"key":-1,'],
      ['interval 0.5 with its empty buckets', { field: 'n', interval: 0.5 }, [[0, 1], [0.5, 0], [1, 0], [1.5, 1], [2, 0], [2.5, 1]], '"key":0.5,'],
    ];
    for (const road of Object.keys(ROADS)) {
      for (const [label, spec, want, fragment] of cases) {
        const { out, text } = await runAgg(road, { histogram: spec });
        assert.deepEqual(pairs(out.buckets), want, `${road}: ${label}`);
        assert.ok(text.includes(fragment), `${road}: ${label}: ${text}`);
      }
    }
  });

  test('the typed column road serves the top-level histogram', async () => {
    const r = await call(srv, 'POST', '/m/_search?trace=true', { size: 0, aggs: { x: { histogram: { field: 'n', interval: 0.5 } } } });
    assert.equal(r.status, 200, r.text);
    const collect = r.json.trace.stages.find((s) => s.stage === 'collect');
    assert.match(collect?.note ?? '', /^path=column-cache/, JSON.stringify(r.json.trace));
  });

  test('weighted_avg below terms, range and composite reads its weight', async () => {
    const wavg = { weighted_avg: { value: { field: 'n' }, weight: { field: 'w' } } };
    const a = (0.25 * 1 + 1.5 * 3) / 4;
    // [label, bucket aggregation, buckets -> [key, weighted average] pairs, expected]
    const cases = [
      ['terms', { terms: { field: 'k' }, aggs: { wa: wavg } }, (o) => o.buckets.map((b) => [b.key, b.wa.value]), [['a', a], ['b', 2.75]]],
      ['range', { range: { field: 'n', ranges: [{ to: 2 }, { from: 2 }] }, aggs: { wa: wavg } }, (o) => o.buckets.map((b) => [b.key, b.wa.value]), [['*-2.0', a], ['2.0-*', 2.75]]],
      ['composite', { composite: { sources: [{ k: { terms: { field: 'k' } } }] }, aggs: { wa: wavg } }, (o) => o.buckets.map((b) => [b.key.k, b.wa.value]), [['a', a], ['b', 2.75]]],
      ['histogram', { histogram: { field: 'w', interval: 2 }, aggs: { wa: wavg } }, (o) => o.buckets.map((b) => [b.key, b.wa.value]), [[0, 0.25], [2, (1.5 * 3 + 2.75 * 2) / 5]]],
    ];
    for (const road of Object.keys(ROADS)) {
      for (const [label, agg, read, want] of cases) {
        const { out } = await runAgg(road, agg);
        assert.deepEqual(read(out), want, `${road}: ${label}`);
      }
    }
  });

  test('date_range reads ISO date texts wherever it stands', async () => {
    const spec = { date_range: { field: 'ts', ranges: [{ to: '2024-01-03' }, { from: '2024-01-03' }, { from: '2024-01-02T00:00:00Z', to: '2024-01-06' }] } };
    // Buckets by lower bound: the open one, 2024-01-02, 2024-01-03.
    const want = [2, 2, 1];
    for (const road of Object.keys(ROADS)) {
      const { out } = await runAgg(road, spec);
      assert.deepEqual(out.buckets.map((b) => b.doc_count), want, road);
      assert.equal(out.buckets[0].to_as_string, '2024-01-03T00:00:00.000Z', road);
    }
    // Beside a filter aggregation the top level is fed whole sources as well.
    const r = await call(srv, 'POST', '/m/_search', { size: 0, aggs: { d: spec, f: { filter: { term: { k: 'a' } } } } });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json.aggregations.d.buckets.map((b) => b.doc_count), want);
    assert.equal(r.json.aggregations.f.doc_count, 2);
  });

  test('global stands only at the top level', async () => {
    const refused = [
      ['below filter', { f: { filter: { match_all: {} }, aggs: { g: { global: {} } } } }],
      ['below filters', { f: { filters: { filters: { a: { term: { k: 'a' } } } }, aggs: { g: { global: {} } } } }],
      ['below nested', { n: { nested: { path: 'items' }, aggs: { g: { global: {} } } } }],
      ['below terms', { t: { terms: { field: 'k' }, aggs: { g: { global: {} } } } }],
      ['two levels down', { f: { filter: { match_all: {} }, aggs: { f2: { filter: { match_all: {} }, aggs: { g: { global: {} } } } } } }],
    ];
    for (const [label, aggs] of refused) {
      const r = await call(srv, 'POST', '/m/_search', { size: 0, aggs });
      assert.equal(r.status, 400, `${label}: ${r.text}`);
      assert.equal(r.json.error.type, 'aggregation_execution_exception', label);
      assert.match(r.json.error.reason, /top level/, label);
    }
    const ok = await call(srv, 'POST', '/m/_search', {
      size: 0,
      query: { term: { k: 'b' } },
      aggs: { g: { global: {}, aggs: { f: { filter: { term: { k: 'a' } } } } } },
    });
    assert.equal(ok.status, 200, ok.text);
    assert.deepEqual(ok.json.aggregations.g, { doc_count: 3, f: { doc_count: 2 } });
  });
});

describe('date histograms on the calendar', () => {
  const DAY = 86400000;
  // Month ends, a leap day (a Thursday) and a year end (a Tuesday); the second index holds a
  // month in between and one that leaves two months empty that neither index knows of.
  const CAL1 = [
    ['jan31', { ts: '2024-01-31T23:59:59.999Z' }],
    ['feb1', { ts: '2024-02-01T00:00:00Z' }],
    ['feb29', { ts: '2024-02-29T12:00:00Z' }],
    ['dec31', { ts: '2024-12-31T23:00:00Z' }],
  ];
  const CAL2 = [
    ['may15', { ts: '2024-05-15' }],
    ['mar10', { ts: '2025-03-10T08:00:00Z' }],
  ];
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    await makeIndex(srv, 'cal1', MAPPING, CAL1);
    await makeIndex(srv, 'cal2', MAPPING, CAL2);
  });
  after(async () => srv?.stop());

  // [first day, count] per bucket as the answer shows it, key and key_as_string agreeing.
  const days = (buckets) =>
    buckets.map((b) => {
      assert.equal(b.key_as_string, new Date(b.key).toISOString(), JSON.stringify(b));
      return [b.key_as_string.slice(0, 10), b.doc_count];
    });
  const months = (from, counts) =>
    counts.map((n, i) => {
      const [y, m] = from.split('-').map(Number);
      const d = new Date(Date.UTC(y, m - 1 + i, 1));
      return [d.toISOString().slice(0, 10), n];
    });

  // The buckets of CAL1 at a fixed step: [first day, count].
  const fixedDays = (step) => {
    const want = new Map();
    for (const [, d] of CAL1) {
      const k = new Date(Math.floor(Date.parse(d.ts) / step) * step).toISOString().slice(0, 10);
      want.set(k, (want.get(k) ?? 0) + 1);
    }
    return [...want];
  };

  test('months, quarters, years and weeks start on the calendar, empty units between', async () => {
    const cases = [
      ['calendar month', { calendar_interval: 'month' }, months('2024-01', [1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1])],
      ['1M', { calendar_interval: '1M' }, months('2024-01', [1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1])],
      ['legacy interval 1M', { interval: '1M' }, months('2024-01', [1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1])],
      ['quarter', { calendar_interval: 'quarter' }, [['2024-01-01', 3], ['2024-04-01', 0], ['2024-07-01', 0], ['2024-10-01', 1]]],
      ['1q', { calendar_interval: '1q' }, [['2024-01-01', 3], ['2024-04-01', 0], ['2024-07-01', 0], ['2024-10-01', 1]]],
      ['year', { calendar_interval: '1y' }, [['2024-01-01', 4]]],
      ['weeks from Monday', { calendar_interval: 'week', min_doc_count: 1 }, [['2024-01-29', 2], ['2024-02-26', 1], ['2024-12-30', 1]]],
      ['1w', { calendar_interval: '1w', min_doc_count: 1 }, [['2024-01-29', 2], ['2024-02-26', 1], ['2024-12-30', 1]]],
      ['days stay days', { calendar_interval: 'day', min_doc_count: 1 }, [['2024-01-31', 1], ['2024-02-01', 1], ['2024-02-29', 1], ['2024-12-31', 1]]],
      // Fixed intervals stay multiples of their length from the epoch.
      ['fixed 30d', { fixed_interval: '30d', min_doc_count: 1 }, fixedDays(30 * DAY)],
      ['legacy interval 60d', { interval: '60d', min_doc_count: 1 }, fixedDays(60 * DAY)],
    ];
    for (const road of Object.keys(ROADS)) {
      for (const [label, spec, want] of cases) {
        const { body, pick } = ROADS[road]({ date_histogram: { field: 'ts', ...spec } });
        const r = await call(srv, 'POST', '/cal1/_search', { size: 0, aggs: body });
        assert.equal(r.status, 200, `${road}: ${label}: ${r.text}`);
        assert.deepEqual(days(pick(r.json.aggregations).buckets), want, `${road}: ${label}`);
      }
    }
  });

  test('a composite date_histogram source keys by the calendar too', async () => {
    // Paged two buckets at a time: the after key is a month's first day.
    const m = await call(srv, 'POST', '/cal1/_search', {
      size: 0,
      aggs: { c: { composite: { size: 2, sources: [{ m: { date_histogram: { field: 'ts', calendar_interval: '1M' } } }] } } },
    });
    assert.equal(m.status, 200, m.text);
    const c = m.json.aggregations.c;
    assert.deepEqual(c.buckets.map((b) => [new Date(b.key.m).toISOString().slice(0, 10), b.doc_count]), [['2024-01-01', 1], ['2024-02-01', 2]]);
    const next = await call(srv, 'POST', '/cal1/_search', {
      size: 0,
      aggs: { c: { composite: { size: 2, after: c.after_key, sources: [{ m: { date_histogram: { field: 'ts', calendar_interval: '1M' } } }] } } },
    });
    assert.deepEqual(next.json.aggregations.c.buckets.map((b) => [new Date(b.key.m).toISOString().slice(0, 10), b.doc_count]), [['2024-12-01', 1]]);
    const weeks = await call(srv, 'POST', '/cal1/_search', {
      size: 0,
      aggs: { c: { composite: { sources: [{ w: { date_histogram: { field: 'ts', calendar_interval: 'week' } } }] } } },
    });
    assert.deepEqual(weeks.json.aggregations.c.buckets.map((b) => new Date(b.key.w).toISOString().slice(0, 10)), ['2024-01-29', '2024-02-26', '2024-12-30']);
  });

  test('across indexes the months between are filled on the calendar', async () => {
    const r = await call(srv, 'POST', '/cal1,cal2/_search', { size: 0, aggs: { m: { date_histogram: { field: 'ts', calendar_interval: 'month' } } } });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(days(r.json.aggregations.m.buckets), months('2024-01', [1, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1]));
    const q = await call(srv, 'POST', '/cal1,cal2/_search', { size: 0, aggs: { q: { date_histogram: { field: 'ts', calendar_interval: 'quarter' } } } });
    assert.deepEqual(days(q.json.aggregations.q.buckets), [['2024-01-01', 3], ['2024-04-01', 1], ['2024-07-01', 0], ['2024-10-01', 1], ['2025-01-01', 1]]);
  });

  test('a multiple of a calendar unit, or a month as a fixed length, is refused, naming it', async () => {
    for (const [label, named, aggs] of [
      ['2M', '[2M]', { x: { date_histogram: { field: 'ts', calendar_interval: '2M' } } }],
      ['fixed 1M', '[1M]', { x: { date_histogram: { field: 'ts', fixed_interval: '1M' } } }],
      ['fixed year', '[year]', { x: { date_histogram: { field: 'ts', fixed_interval: 'year' } } }],
      ['legacy 2M', '[2M]', { x: { date_histogram: { field: 'ts', interval: '2M' } } }],
      ['3d', '[3d]', { x: { date_histogram: { field: 'ts', calendar_interval: '3d' } } }],
      ['composite 2w', '[2w]', { x: { composite: { sources: [{ w: { date_histogram: { field: 'ts', calendar_interval: '2w' } } }] } } }],
      ['below a filter', '[2M]', { f: { filter: { match_all: {} }, aggs: { x: { date_histogram: { field: 'ts', calendar_interval: '2M' } } } } }],
    ]) {
      const r = await call(srv, 'POST', '/cal1/_search', { size: 0, aggs });
      assert.equal(r.status, 400, `${label}: ${r.text}`);
      assert.equal(r.json.error.type, 'illegal_argument_exception', label);
      assert.ok(r.json.error.reason.includes(named), `${label}: ${r.json.error.reason}`);
    }
  });
});

describe('the bucket limit and memory on the scan path', () => {
  // 2,400 keys of 800 bytes: close to 2 MB of bucket keys, and as much again in the store's
  // copies while they are read, against a 2 MB request budget.
  const KEYS = 2400;
  const keyOf = (i) => String(i).padStart(6, '0') + 'x'.repeat(794);
  let srv;
  before(async () => {
    srv = await startServer({
      config: { 'server.api-key': 'none', 'search.max-buckets': 100, 'search.max-request-mb': 2 },
    });
    const c = await call(srv, 'PUT', '/wide', { mappings: { properties: { u: { type: 'keyword' }, n: { type: 'integer' } } } });
    assert.equal(c.status, 200, c.text);
    for (let start = 0; start < KEYS; start += 200) {
      const docs = [];
      for (let i = start; i < Math.min(KEYS, start + 200); i++) docs.push([`d${i}`, { u: keyOf(i), n: i }]);
      await bulkLoad(srv, 'wide', docs);
    }
    await call(srv, 'POST', '/wide/_refresh');
  });
  after(async () => srv?.stop());

  test('buckets an answer would hold past the limit are refused, keys past the memory budget as such', async () => {
    const tooMany =
      'Trying to create too many buckets. Must be less than or equal to: [100]. This limit can be set by changing the [search.max_buckets] setting.';
    const cases = [
      ['terms showing more than the limit, typed road', { t: { terms: { field: 'n', size: 101 } } }],
      ['terms showing more than the limit below filter', { f: { filter: { match_all: {} }, aggs: { t: { terms: { field: 'n', size: 101 } } } } }],
      ['multi_terms showing more than the limit', { t: { multi_terms: { terms: [{ field: 'n' }, { field: 'n' }], size: 101 } } }],
      ['histogram', { h: { histogram: { field: 'n', interval: 1 } } }],
      ['histogram below filter', { f: { filter: { match_all: {} }, aggs: { h: { histogram: { field: 'n', interval: 1 } } } } }],
      ['fixed ranges alone', { r: { range: { field: 'n', ranges: Array.from({ length: 101 }, (_, i) => ({ from: i })) } } }],
      ['a composite page', { c: { composite: { size: 101, sources: [{ u: { terms: { field: 'u' } } }] } } }],
      ['a composite page below filter', { f: { filter: { match_all: {} }, aggs: { c: { composite: { size: 500, sources: [{ u: { terms: { field: 'u' } } }] } } } } }],
    ];
    for (const [label, aggs] of cases) {
      const r = await call(srv, 'POST', '/wide/_search', { size: 0, aggs });
      assert.equal(r.status, 400, `${label}: ${r.text.slice(0, 300)}`);
      assert.equal(r.json.error.type, 'too_many_buckets_exception', label);
      assert.equal(r.json.error.reason, tooMany, label);
    }
    // Terms and multi_terms hold every key they meet while they count, whatever they show: the
    // request's memory budget bounds that (2,400 keys of 800 bytes do not fit in 2 MB).
    for (const [label, aggs] of [
      ['terms of five, typed road', { t: { terms: { field: 'u', size: 5 } } }],
      ['terms of five below filter', { f: { filter: { match_all: {} }, aggs: { t: { terms: { field: 'u', size: 5 } } } } }],
      ['multi_terms of ten', { t: { multi_terms: { terms: [{ field: 'u' }, { field: 'n' }] } } }],
    ]) {
      const r = await call(srv, 'POST', '/wide/_search', { size: 0, aggs });
      assert.equal(r.status, 429, `${label}: ${r.text.slice(0, 300)}`);
      assert.equal(r.json.error.type, 'circuit_breaking_exception', label);
    }
    // Under the limit the same kinds answer: the top 100 of 2,400 keys.
    const top = await call(srv, 'POST', '/wide/_search', { size: 0, aggs: { t: { terms: { field: 'n', size: 100, order: { _key: 'asc' } } } } });
    assert.equal(top.status, 200, top.text.slice(0, 300));
    assert.deepEqual(top.json.aggregations.t.buckets.map((b) => b.key), Array.from({ length: 100 }, (_, i) => i));
    assert.equal(top.json.aggregations.t.sum_other_doc_count, KEYS - 100);
    const small = await call(srv, 'POST', '/wide/_search', { size: 0, query: { range: { n: { lt: 50 } } }, aggs: { h: { histogram: { field: 'n', interval: 1 } } } });
    assert.equal(small.status, 200, small.text.slice(0, 300));
    assert.equal(small.json.aggregations.h.buckets.length, 50);
    // A composite pages through more keys than the limit, a page within it at a time.
    let after;
    const seen = [];
    for (let i = 0; i < 3; i++) {
      const composite = { size: 50, sources: [{ u: { terms: { field: 'u' } } }], ...(after ? { after } : {}) };
      const page = await call(srv, 'POST', '/wide/_search', { size: 0, query: { range: { n: { lt: 120 } } }, aggs: { c: { composite } } });
      assert.equal(page.status, 200, page.text.slice(0, 300));
      seen.push(...page.json.aggregations.c.buckets.map((b) => b.key.u));
      after = page.json.aggregations.c.after_key;
    }
    assert.deepEqual(seen, Array.from({ length: 120 }, (_, i) => keyOf(i)));
  });

  test('a scan that runs out of memory is refused as over the budget, not as a store failure', async () => {
    // The typed terms table of five sub-metrics per key is one allocation past the budget.
    const metrics = Object.fromEntries(['a', 'b', 'c', 'd', 'e'].map((m) => [m, { avg: { field: 'n' } }]));
    const r = await call(srv, 'POST', '/wide/_search', { size: 0, aggs: { t: { terms: { field: 'u' }, aggs: metrics } } });
    assert.equal(r.status, 429, r.text.slice(0, 300));
    assert.equal(r.json?.error?.type, 'circuit_breaking_exception');
    assert.equal(r.json.error.reason, 'request exceeded the per-request memory budget (search.max-request-mb)');
    // A composite page of ten holds the buckets of its page only, not every key, so the same
    // keys that fill the budget as terms buckets page within it.
    const composite = { size: 10, sources: [{ u: { terms: { field: 'u' } } }] };
    for (const [aggs, pick] of [
      [{ c: { composite } }, (a) => a.c],
      [{ f: { filter: { match_all: {} }, aggs: { c: { composite } } } }, (a) => a.f.c],
    ]) {
      const page = await call(srv, 'POST', '/wide/_search', { size: 0, aggs });
      assert.equal(page.status, 200, page.text.slice(0, 300));
      const c = pick(page.json.aggregations);
      assert.deepEqual(c.buckets.map((b) => [b.key.u, b.doc_count]), Array.from({ length: 10 }, (_, i) => [keyOf(i), 1]));
      assert.deepEqual(c.after_key, { u: keyOf(9) });
    }
    // The server goes on answering.
    const h = await call(srv, 'GET', '/wide/_count');
    assert.equal(h.json.count, KEYS);
  });
});

describe('PUT _settings: the k-NN search width', () => {
  let srv;
  let dataDir;
  const knnTrace = async (index) => {
    const r = await call(srv, 'POST', `/${index}/_search?trace=true`, { query: { knn: { vec: { vector: [1, 0], k: 2 } } } });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.hits.hits.length, 2, r.text);
    return r.json.trace.decisions.knn_ef;
  };
  const efSetting = async (index) => {
    const r = await call(srv, 'GET', `/${index}/_settings`);
    assert.equal(r.status, 200, r.text);
    return r.json[index].settings.index['knn.algo_param.ef_search'];
  };

  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    dataDir = srv.dataDir;
    const props = { vec: { type: 'knn_vector', dimension: 2, method: { name: 'hnsw', space_type: 'l2' } } };
    await makeIndex(srv, 'v', props, [
      ['1', { vec: [1, 0] }],
      ['2', { vec: [0, 1] }],
      ['3', { vec: [2, 2] }],
    ]);
    await makeIndex(srv, 'w', props, [['1', { vec: [1, 0] }], ['2', { vec: [3, 3] }]]);
  });
  after(async () => {
    await srv?.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test('accepted forms are stored, shown and used by the next search', async () => {
    assert.equal(await knnTrace('v'), '600 (server default)');
    // [body, value then in force]
    const cases = [
      [{ index: { 'knn.algo_param.ef_search': 48 } }, 48],
      [{ index: { knn: { algo_param: { ef_search: 32 } } } }, 32],
      [{ 'index.knn.algo_param.ef_search': 16 }, 16],
      [{ 'knn.algo_param.ef_search': '24' }, 24],
      [{ settings: { index: { 'knn.algo_param.ef_search': 1 } } }, 1],
      [{ index: { 'knn.algo_param.ef_search': 500, refresh_interval: '1s' } }, 500],
    ];
    for (const [body, ef] of cases) {
      const r = await call(srv, 'PUT', '/v/_settings', body);
      assert.equal(r.status, 200, `${JSON.stringify(body)}: ${r.text}`);
      assert.deepEqual(r.json, { acknowledged: true });
      assert.equal(await knnTrace('v'), `${ef} (index setting)`, JSON.stringify(body));
      assert.equal(await efSetting('v'), ef, JSON.stringify(body));
    }
    // The other index is untouched.
    assert.equal(await knnTrace('w'), '600 (server default)');
  });

  test('bad values are refused and change nothing; other settings leave the width alone', async () => {
    const put = await call(srv, 'PUT', '/w/_settings', { index: { 'knn.algo_param.ef_search': 64 } });
    assert.equal(put.status, 200, put.text);
    for (const bad of [0, -3, 1.5, 'abc', '', true, [5], 2147483648]) {
      for (const body of [{ index: { 'knn.algo_param.ef_search': bad } }, { index: { knn: { algo_param: { ef_search: bad } } } }]) {
        const r = await call(srv, 'PUT', '/w/_settings', body);
        assert.equal(r.status, 400, `${JSON.stringify(body)}: ${r.text}`);
        assert.equal(r.json.error.type, 'illegal_argument_exception');
        assert.match(r.json.error.reason, /index\.knn\.algo_param\.ef_search/);
      }
    }
    assert.equal(await knnTrace('w'), '64 (index setting)');
    const other = await call(srv, 'PUT', '/w/_settings', { index: { number_of_replicas: 2 } });
    assert.equal(other.status, 200, other.text);
    const got = await call(srv, 'GET', '/w/_settings');
    assert.equal(got.json.w.settings.index.number_of_replicas, 2);
    assert.equal(await knnTrace('w'), '64 (index setting)');
    // null takes the index back to the server's default.
    const reset = await call(srv, 'PUT', '/w/_settings', { index: { 'knn.algo_param.ef_search': null } });
    assert.equal(reset.status, 200, reset.text);
    assert.equal(await efSetting('w'), undefined);
    assert.equal(await knnTrace('w'), '600 (server default)');
    const missing = await call(srv, 'PUT', '/nope/_settings', { index: { 'knn.algo_param.ef_search': 8 } });
    assert.equal(missing.status, 404, missing.text);
  });

  test('the stored value survives a restart', async () => {
    const r = await call(srv, 'PUT', '/v/_settings', { index: { 'knn.algo_param.ef_search': 77 } });
    assert.equal(r.status, 200, r.text);
    await srv.stop('SIGTERM', { keepData: true });
    srv = await startServer({ config: { 'server.api-key': 'none' }, dataDir });
    assert.equal(await efSetting('v'), 77);
    assert.equal(await knnTrace('v'), '77 (index setting)');
  });
});
