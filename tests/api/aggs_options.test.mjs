// The options of histogram, date_histogram and terms aggregations: order (either direction, by
// key, count or a sub-metric), minimum counts, extended and hard bounds, excluded keys, missing
// values, time zones and formats; numeric keys as JSON numbers; and the refusal of what a
// request may not ask. Each answer is the same on the typed column road and the per-document
// road, and a search over two indexes answers what one index holding all their documents does:
// the options apply to the sums, never to one index's part.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { assertError, call, loadDocs } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const MAPPING = {
  ts: { type: 'date' },
  n: { type: 'long' },
  f: { type: 'double' },
  k: { type: 'keyword' },
  b: { type: 'boolean' },
};
const BIG = '9007199254740993'; // 2^53 + 1: no double holds it
// Split between two indexes so that no key's documents all sit in one of them.
const PART1 = [
  ['1', { ts: '2024-01-15', n: 1, f: 1.5, k: 'red', b: true }],
  ['2', { ts: '2024-03-20', n: 2, f: 2.5, k: 'blue', b: false }],
  ['3', { ts: '2024-03-02T23:30:00Z', n: 7, k: 'red' }],
  ['4', { ts: '2024-06-30', n: 12, f: -1, k: 'green', b: true }],
];
const PART2 = [
  ['5', { ts: '2024-03-05', n: 2, f: 1.5, k: 'blue', b: true }],
  ['6', { ts: '2024-01-31T23:59:59Z', n: 1, k: 'green' }],
  ['7', { ts: '2024-04-10', n: 20, f: 2.5, k: 'blue' }],
  ['8', { k: 'red' }],
];

// The two roads: at the top level the typed column road serves keyword terms and numeric
// histograms; below a filter aggregation every document is read from its source.
const ROADS = {
  top: (agg) => ({ body: { x: agg }, pick: (a) => a.x }),
  'below filter': (agg) => ({ body: { f: { filter: { match_all: {} }, aggs: { x: agg } } }, pick: (a) => a.f.x }),
};

// What a case reads of a result.
const pairs = (o) => o.buckets.map((b) => [b.key, b.doc_count]);
const days = (o) => o.buckets.map((b) => [b.key_as_string.slice(0, 10), b.doc_count]);
const buckets = (f) => (o) => o.buckets.map(f);

describe('histogram and terms options', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    for (const [index, docs] of [['all', [...PART1, ...PART2]], ['p1', PART1], ['p2', PART2]]) {
      const c = await call(srv, 'PUT', `/${index}`, { mappings: { properties: MAPPING } });
      assert.equal(c.status, 200, c.text);
      await loadDocs(srv, index, docs);
    }
    const big = await call(srv, 'PUT', '/big', { mappings: { properties: { n: { type: 'long' } } } });
    assert.equal(big.status, 200, big.text);
    const lines = [`{"index":{"_index":"big","_id":"1"}}`, `{"n":${BIG}}`, `{"index":{"_index":"big","_id":"2"}}`, `{"n":${BIG}}`, `{"index":{"_index":"big","_id":"3"}}`, `{"n":9007199254740992}`];
    const r = await call(srv, 'POST', '/_bulk?refresh=true', lines.join('\n') + '\n');
    assert.equal(r.json?.errors, false, r.text);
  });
  after(async () => srv?.stop());

  async function aggsOf(index, aggs) {
    const r = await call(srv, 'POST', `/${index}/_search`, { size: 0, aggs });
    assert.equal(r.status, 200, `${index} ${JSON.stringify(aggs)}: ${r.text}`);
    return r.json.aggregations;
  }

  // [label, aggregation, what to read of its result, expected]
  const CASES = [
    ['months by count, most first', { date_histogram: { field: 'ts', calendar_interval: 'month', order: { _count: 'desc' } } }, days,
      [['2024-03-01', 3], ['2024-01-01', 2], ['2024-04-01', 1], ['2024-06-01', 1], ['2024-02-01', 0], ['2024-05-01', 0]]],
    ['months by key, latest first, none empty', { date_histogram: { field: 'ts', calendar_interval: 'month', order: { _key: 'desc' }, min_doc_count: 1 } }, days,
      [['2024-06-01', 1], ['2024-04-01', 1], ['2024-03-01', 3], ['2024-01-01', 2]]],
    ['months out to the extended bounds', { date_histogram: { field: 'ts', calendar_interval: 'month', extended_bounds: { min: '2023-12-01', max: '2024-07-31' } } }, days,
      [['2023-12-01', 0], ['2024-01-01', 2], ['2024-02-01', 0], ['2024-03-01', 3], ['2024-04-01', 1], ['2024-05-01', 0], ['2024-06-01', 1], ['2024-07-01', 0]]],
    ['months within the hard bounds', { date_histogram: { field: 'ts', calendar_interval: 'month', hard_bounds: { min: '2024-02-01', max: '2024-04-30' } } }, days,
      [['2024-03-01', 3], ['2024-04-01', 1]]],
    ['days in a time zone with a format', { date_histogram: { field: 'ts', calendar_interval: 'day', time_zone: '+01:00', format: 'yyyy-MM-dd', min_doc_count: 1 } },
      buckets((b) => [b.key_as_string, b.doc_count, b.key]),
      [['2024-01-15', 1, Date.UTC(2024, 0, 14, 23)], ['2024-02-01', 1, Date.UTC(2024, 0, 31, 23)], ['2024-03-03', 1, Date.UTC(2024, 2, 2, 23)],
        ['2024-03-05', 1, Date.UTC(2024, 2, 4, 23)], ['2024-03-20', 1, Date.UTC(2024, 2, 19, 23)], ['2024-04-10', 1, Date.UTC(2024, 3, 9, 23)],
        ['2024-06-30', 1, Date.UTC(2024, 5, 29, 23)]]],
    ['numbers by count, fewest first', { histogram: { field: 'n', interval: 5, order: { _count: 'asc' }, min_doc_count: 1 } }, pairs,
      [[5, 1], [10, 1], [20, 1], [0, 4]]],
    ['numbers out to the extended bounds, cut by the hard bounds', { histogram: { field: 'n', interval: 5, extended_bounds: { min: -10, max: 40 }, hard_bounds: { min: 0, max: 25 } } }, pairs,
      [[0, 4], [5, 1], [10, 1], [15, 0], [20, 1], [25, 0]]],
    ['at least two documents', { histogram: { field: 'n', interval: 1, min_doc_count: 2 } }, pairs, [[1, 2], [2, 2]]],
    ['documents without a value counted at missing', { histogram: { field: 'f', interval: 1, missing: 9, min_doc_count: 1 } }, pairs,
      [[-1, 1], [1, 2], [2, 2], [9, 3]]],
    ['terms of a long: numbers, by count then value', { terms: { field: 'n' } }, pairs, [[1, 2], [2, 2], [7, 1], [12, 1], [20, 1]]],
    ['terms at least twice', { terms: { field: 'n', min_doc_count: 2 } }, pairs, [[1, 2], [2, 2]]],
    ['terms fewest first', { terms: { field: 'k', order: { _count: 'asc' } } }, pairs, [['green', 2], ['blue', 3], ['red', 3]]],
    ['terms by key descending, cut to two', { terms: { field: 'n', order: { _key: 'desc' }, size: 2 } },
      (o) => [pairs(o), o.sum_other_doc_count], [[[20, 1], [12, 1]], 5]],
    ['terms without the excluded keys', { terms: { field: 'k', exclude: ['red', 'none'] } }, pairs, [['blue', 3], ['green', 2]]],
    ['terms with the excluded numbers', { terms: { field: 'n', include: [1, 2, 7], exclude: [7] } }, pairs, [[1, 2], [2, 2]]],
    ['terms of doubles', { terms: { field: 'f', order: { _key: 'asc' } } }, pairs, [[-1, 1], [1.5, 2], [2.5, 2]]],
    ['terms of booleans', { terms: { field: 'b' } }, buckets((b) => [b.key, b.key_as_string, b.doc_count]),
      [[1, 'true', 3], [0, 'false', 1]]],
    ['terms of dates', { terms: { field: 'ts', size: 1, order: { _key: 'asc' } } }, buckets((b) => [b.key, b.key_as_string]),
      [[Date.UTC(2024, 0, 15), '2024-01-15T00:00:00.000Z']]],
    ['terms with missing', { terms: { field: 'b', missing: false } }, pairs, [[0, 5], [1, 3]]],
  ];
  test('one index: every option on both roads', async () => {
    for (const road of Object.keys(ROADS)) {
      for (const [label, agg, pick, want] of CASES) {
        const { body, pick: at } = ROADS[road](agg);
        assert.deepEqual(pick(at(await aggsOf('all', body))), want, `${road}: ${label}`);
      }
    }
  });

  test('two indexes answer what one index with all their documents answers', async () => {
    for (const road of Object.keys(ROADS)) {
      for (const [label, agg] of CASES) {
        const { body } = ROADS[road](agg);
        assert.deepEqual(await aggsOf('p1,p2', body), await aggsOf('all', body), `${road}: ${label}`);
      }
    }
    // A key that neither index alone ranks first, and one that neither holds twice.
    const first = await aggsOf('p1,p2', { t: { terms: { field: 'k', size: 1, order: { _key: 'asc' } } }, u: { terms: { field: 'n', size: 1, order: { _count: 'asc' }, min_doc_count: 2 } } });
    assert.deepEqual(first.t, { doc_count_error_upper_bound: 0, sum_other_doc_count: 5, buckets: [{ key: 'blue', doc_count: 3 }] });
    assert.deepEqual(first.u, { doc_count_error_upper_bound: 0, sum_other_doc_count: 2, buckets: [{ key: 1, doc_count: 2 }] });
  });

  test('keys of long fields are exact JSON numbers past 2^53', async () => {
    for (const road of Object.keys(ROADS)) {
      for (const order of [{ _count: 'desc' }, { _key: 'desc' }]) {
        const { body } = ROADS[road]({ terms: { field: 'n', order } });
        const r = await call(srv, 'POST', '/big/_search', { size: 0, aggs: body });
        assert.equal(r.status, 200, r.text);
        assert.ok(r.text.includes(`[{"key":${BIG},"doc_count":2},{"key":9007199254740992,"doc_count":1}]`), `${road}: ${r.text}`);
      }
    }
    const r = await call(srv, 'POST', '/big/_search', { size: 0, aggs: { t: { terms: { field: 'n', include: [9007199254740992] } } } });
    assert.ok(r.text.includes('[{"key":9007199254740992,"doc_count":1}]'), r.text);
  });

  test('sub-metrics order buckets; buckets without a value come last', async () => {
    const a = await aggsOf('all', {
      t: { terms: { field: 'k', order: { lo: 'asc' } }, aggs: { lo: { min: { field: 'f' } } } },
      h: { histogram: { field: 'n', interval: 10, order: { s: 'desc' } }, aggs: { s: { sum: { field: 'f' } } } },
    });
    assert.deepEqual(a.t.buckets.map((b) => [b.key, b.lo.value]), [['green', -1], ['blue', 1.5], ['red', 1.5]]);
    assert.deepEqual(a.h.buckets.map((b) => [b.key, b.s.value]), [[0, 5.5], [20, 2.5], [10, -1]]);
  });

  test('histogram buckets keyed by their keys', async () => {
    const a = await aggsOf('p1,p2', { m: { date_histogram: { field: 'ts', calendar_interval: 'quarter', keyed: true, format: 'yyyy-MM' } } });
    assert.deepEqual(Object.entries(a.m.buckets).map(([k, b]) => [k, b.doc_count]), [['2024-01', 5], ['2024-04', 2]]);
  });

  test('what a request may not ask is refused, naming it', async () => {
    const refusals = [
      ['fixed month', { date_histogram: { field: 'ts', fixed_interval: '1M' } }, 400, 'illegal_argument_exception', /\[1M\].*fixed/],
      ['legacy multiple of a month', { date_histogram: { field: 'ts', interval: '3M' } }, 400, 'illegal_argument_exception', /\[3M\]/],
      ['unknown histogram key', { histogram: { field: 'n', interval: 1, extended_bound: { min: 0 } } }, 400, 'parsing_exception', /\[histogram\] unknown field \[extended_bound\]/],
      ['unknown date_histogram key', { date_histogram: { field: 'ts', calendar_interval: 'day', timezone: 'UTC' } }, 400, 'parsing_exception', /\[date_histogram\] unknown field \[timezone\]/],
      ['unknown terms key', { terms: { field: 'k', minimum_doc_count: 2 } }, 400, 'parsing_exception', /\[terms\] unknown field \[minimum_doc_count\]/],
      ['unknown bounds key', { histogram: { field: 'n', interval: 1, hard_bounds: { from: 0 } } }, 400, 'parsing_exception', /\[hard_bounds\] unknown field \[from\]/],
      ['order direction', { terms: { field: 'k', order: { _count: 'descending' } } }, 400, 'parsing_exception', /\[descending\]/],
      ['order by no sub-aggregation', { terms: { field: 'k', order: { avg_price: 'desc' } } }, 400, 'illegal_argument_exception', /\[avg_price\]/],
      ['bounds the wrong way round', { histogram: { field: 'n', interval: 1, extended_bounds: { min: 5, max: 1 } } }, 400, 'illegal_argument_exception', /\[extended_bounds\.min\]\[5\] cannot be greater than \[extended_bounds\.max\]\[1\]/],
      ['negative minimum', { terms: { field: 'k', min_doc_count: -1 } }, 400, 'parsing_exception', /min_doc_count/],
      ['unknown zone', { date_histogram: { field: 'ts', calendar_interval: 'day', time_zone: 'Mars/Olympus' } }, 400, 'illegal_argument_exception', /\[Mars\/Olympus\]/],
      ['unknown format letter', { date_histogram: { field: 'ts', calendar_interval: 'day', format: 'yyyy-Qq' } }, 400, 'illegal_argument_exception', /pattern letter \[Q\]/],
      ['a script', { histogram: { field: 'n', interval: 1, script: { source: "doc['n'].value" } } }, 501, 'korvanel_not_implemented', /\[histogram\] option \[script\]/],
      ['a number format', { histogram: { field: 'n', interval: 1, format: '0.00' } }, 501, 'korvanel_not_implemented', /\[histogram\] option \[format\]/],
      ['unknown composite source key', { composite: { sources: [{ d: { date_histogram: { field: 'ts', calendar_interval: 'day', extended_bounds: {} } } }] } }, 400, 'parsing_exception', /\[date_histogram\] unknown field \[extended_bounds\]/],
    ];
    for (const index of ['all', 'p1,p2']) {
      for (const [label, agg, status, type, reason] of refusals) {
        for (const road of Object.keys(ROADS)) {
          const r = await call(srv, 'POST', `/${index}/_search`, { size: 0, aggs: ROADS[road](agg).body });
          assertError(r, status, type);
          assert.match(r.json.error.reason, reason, `${index} ${road}: ${label}`);
        }
      }
    }
  });
});
