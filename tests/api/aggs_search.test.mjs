// Aggregations through _search: the bucket kinds on one index, and one merged
// "aggregations" object when a search spans several indexes (comma lists and _all), metrics
// at any depth combined over every index.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';


async function search(srv, index, body, qs = '') {
  const r = await call(srv, 'POST', `/${index}/_search${qs}`, body);
  return r;
}

async function aggsOf(srv, index, body, qs = '') {
  const r = await search(srv, index, { size: 0, ...body }, qs);
  assert.equal(r.status, 200, r.text);
  return r.json.aggregations;
}

const near = (a, b, msg) => assert.ok(Math.abs(a - b) < 1e-9, `${msg}: ${a} != ${b}`);
const pairs = (buckets) => buckets.map((b) => [b.key, b.doc_count]);
const DAY = 86400000;
const JAN1 = Date.UTC(2024, 0, 1);

const SHOP1 = [
  ['1', { k: 'red', n: 1, ts: '2024-01-01T10:00:00Z', text: 'apple pie', loc: { lat: 10, lon: 20 } }],
  ['2', { k: 'red', n: 3, ts: '2024-01-01T12:00:00Z', text: 'apple apple tart' }],
  ['3', { k: 'blue', n: 10, ts: '2024-01-03T00:00:00Z', text: 'banana', loc: { lat: 20, lon: 40 } }],
  ['4', { k: 'green', n: 7, ts: '2024-01-03T05:00:00Z', text: 'apple' }],
];
const SHOP2 = [
  ['5', { k: 'blue', n: 2, ts: '2024-01-03T01:00:00Z', text: 'apple banana', loc: { lat: 40, lon: 80 } }],
  ['6', { k: 'blue', n: 4, ts: '2024-01-05T00:00:00Z', text: 'cherry' }],
  ['7', { k: 'green', n: 20, ts: '2024-01-01T00:00:00Z', text: 'apple' }],
  ['8', { k: 'blue', n: 5, ts: '2024-01-05T01:00:00Z', text: 'cherry pie' }],
  ['9', { k: 'yellow', n: 6, ts: '2024-01-05T02:00:00Z', text: 'lemon' }],
  ['10', { k: 'yellow', n: 8, ts: '2024-01-05T03:00:00Z', text: 'lemon tart' }],
];
const MAPPING = {
  k: { type: 'keyword' },
  n: { type: 'integer' },
  ts: { type: 'date' },
  text: { type: 'text' },
  loc: { type: 'geo_point' },
};

describe('aggregations through _search', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    for (const [name, docs] of [
      ['shop1', SHOP1],
      ['shop2', SHOP2],
    ]) {
      const c = await call(srv, 'PUT', `/${name}`, { mappings: { properties: MAPPING } });
      assert.equal(c.status, 200, c.text);
      const lines = docs.flatMap(([id, doc]) => [JSON.stringify({ index: { _index: name, _id: id } }), JSON.stringify(doc)]);
      const b = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n', 'application/x-ndjson');
      assert.equal(b.json?.errors, false, b.text);
      await call(srv, 'POST', `/${name}/_refresh`);
    }
  });
  after(async () => srv?.stop());

  describe('one index', () => {
    test('terms order by count, ties by key; date_histogram carries its avg sub-aggregation', async () => {
      const a = await aggsOf(srv, 'shop1', {
        aggs: {
          kinds: { terms: { field: 'k' } },
          days: { date_histogram: { field: 'ts', fixed_interval: '1d' }, aggs: { mean: { avg: { field: 'n' } } } },
        },
      });
      assert.deepEqual(a.kinds, {
        doc_count_error_upper_bound: 0,
        sum_other_doc_count: 0,
        buckets: [
          { key: 'red', doc_count: 2 },
          { key: 'blue', doc_count: 1 },
          { key: 'green', doc_count: 1 },
        ],
      });
      // Days in key order, the empty ones between the first and the last included.
      assert.deepEqual(a.days, {
        buckets: [
          { key: JAN1, key_as_string: '2024-01-01T00:00:00.000Z', doc_count: 2, mean: { value: 2 } },
          { key: JAN1 + DAY, key_as_string: '2024-01-02T00:00:00.000Z', doc_count: 0, mean: { value: null } },
          { key: JAN1 + 2 * DAY, key_as_string: '2024-01-03T00:00:00.000Z', doc_count: 2, mean: { value: 8.5 } },
        ],
      });
    });

    test('range, filters (keyed and anonymous) and global', async () => {
      const r = await search(srv, 'shop1', {
        size: 0,
        query: { term: { k: 'red' } },
        aggs: {
          sizes: { range: { field: 'n', ranges: [{ to: 3 }, { from: 3, to: 10 }, { from: 10 }] } },
          named: { filters: { filters: { apple: { match: { text: 'apple' } }, pie: { match: { text: 'pie' } } } } },
          anon: { filters: { filters: [{ term: { n: 1 } }, { term: { n: 3 } }] } },
          everything: { global: {}, aggs: { kinds: { terms: { field: 'k' } } } },
        },
      });
      assert.equal(r.status, 200, r.text);
      assert.equal(r.json.hits.total.value, 2);
      const a = r.json.aggregations;
      assert.deepEqual(a.sizes.buckets, [
        { key: '*-3.0', to: 3, doc_count: 1 },
        { key: '3.0-10.0', from: 3, to: 10, doc_count: 1 },
        { key: '10.0-*', from: 10, doc_count: 0 },
      ]);
      assert.deepEqual(a.named, { buckets: { apple: { doc_count: 2 }, pie: { doc_count: 1 } } });
      assert.deepEqual(a.anon, { buckets: [{ doc_count: 1 }, { doc_count: 1 }] });
      // global ignores the query: every document of the index.
      assert.equal(a.everything.doc_count, 4);
      assert.deepEqual(pairs(a.everything.kinds.buckets), [
        ['red', 2],
        ['blue', 1],
        ['green', 1],
      ]);
    });

    test('top_hits ranks by score and counts every match; typed_keys names every level', async () => {
      const r = await search(
        srv,
        'shop1',
        {
          size: 0,
          query: { match: { text: 'apple' } },
          aggs: { best: { top_hits: { size: 2, _source: false } }, kinds: { terms: { field: 'k' }, aggs: { hi: { max: { field: 'n' } } } } },
        },
        '?typed_keys',
      );
      assert.equal(r.status, 200, r.text);
      const th = r.json.aggregations['top_hits#best'].hits;
      assert.deepEqual(th.total, { value: 3, relation: 'eq' });
      assert.equal(th.hits.length, 2);
      assert.ok(th.hits[0]._score >= th.hits[1]._score);
      assert.equal(th.max_score, th.hits[0]._score);
      for (const h of th.hits) assert.equal(h._index, 'shop1');
      const kinds = r.json.aggregations['sterms#kinds'].buckets;
      assert.deepEqual(kinds[0], { key: 'red', doc_count: 2, 'max#hi': { value: 3 } });
    });
  });

  describe('across indexes', () => {
    test('bucket lists recombine by key: terms by count, histograms by key, ranges in request order', async () => {
      const body = {
        aggs: {
          kinds: { terms: { field: 'k' } },
          days: { date_histogram: { field: 'ts', fixed_interval: '1d' } },
          sizes: { range: { field: 'n', ranges: [{ to: 3 }, { from: 3, to: 10 }, { from: 10 }] } },
        },
      };
      const a = await aggsOf(srv, 'shop1,shop2', body);
      assert.deepEqual(a.kinds, {
        doc_count_error_upper_bound: 0,
        sum_other_doc_count: 0,
        buckets: [
          { key: 'blue', doc_count: 4 },
          { key: 'green', doc_count: 2 },
          { key: 'red', doc_count: 2 },
          { key: 'yellow', doc_count: 2 },
        ],
      });
      // Merged histograms keep their own order and shape: by key, gaps shown, no terms header.
      assert.deepEqual(Object.keys(a.days), ['buckets']);
      assert.deepEqual(pairs(a.days.buckets), [
        [JAN1, 3],
        [JAN1 + DAY, 0],
        [JAN1 + 2 * DAY, 3],
        [JAN1 + 3 * DAY, 0],
        [JAN1 + 4 * DAY, 4],
      ]);
      assert.equal(a.days.buckets[4].key_as_string, '2024-01-05T00:00:00.000Z');
      assert.deepEqual(Object.keys(a.sizes), ['buckets']);
      assert.deepEqual(pairs(a.sizes.buckets), [
        ['*-3.0', 2],
        ['3.0-10.0', 6],
        ['10.0-*', 2],
      ]);
      // _all names the same two indexes, in the same order.
      assert.deepEqual(await aggsOf(srv, '_all', body), a);
    });

    test('single-bucket views sum their counts and merge what they hold', async () => {
      const r = await search(srv, 'shop1,shop2', {
        size: 0,
        query: { term: { k: 'red' } },
        aggs: {
          named: { filters: { filters: { apple: { match: { text: 'apple' } }, blue: { term: { k: 'blue' } } } } },
          anon: { filters: { filters: [{ term: { k: 'red' } }, { match: { text: 'pie' } }] } },
          everything: { global: {}, aggs: { kinds: { terms: { field: 'k' } } } },
        },
      });
      assert.equal(r.status, 200, r.text);
      assert.equal(r.json.hits.total.value, 2);
      const a = r.json.aggregations;
      // Only shop1 holds red documents: its view decides, shop2 adds zeros.
      assert.deepEqual(a.named, { buckets: { apple: { doc_count: 2 }, blue: { doc_count: 0 } } });
      assert.deepEqual(a.anon, { buckets: [{ doc_count: 2 }, { doc_count: 1 }] });
      assert.equal(a.everything.doc_count, 10);
      assert.deepEqual(pairs(a.everything.kinds.buckets), [
        ['blue', 4],
        ['green', 2],
        ['red', 2],
        ['yellow', 2],
      ]);
    });

    test('top hits re-rank by score and keep the requested number', async () => {
      const body = { size: 0, query: { match: { text: 'apple' } }, aggs: { best: { top_hits: { size: 2 } } } };
      const per = [];
      for (const index of ['shop1', 'shop2']) per.push((await aggsOf(srv, index, body)).best.hits);
      const merged = (await aggsOf(srv, 'shop1,shop2', body)).best.hits;
      assert.deepEqual(merged.total, { value: 5, relation: 'eq' });
      const all = per.flatMap((h) => h.hits).sort((x, y) => y._score - x._score);
      assert.deepEqual(
        merged.hits.map((h) => [h._index, h._id, h._score]),
        all.slice(0, 2).map((h) => [h._index, h._id, h._score]),
      );
      assert.equal(merged.max_score, Math.max(...per.map((h) => h.max_score)));
      assert.ok(merged.hits[0]._source, 'hits keep their sources');
    });

    test('geo centroids combine weighted by their counts', async () => {
      const a = await aggsOf(srv, 'shop1,shop2', { aggs: { c: { geo_centroid: { field: 'loc' } } } });
      assert.equal(a.c.count, 3);
      near(a.c.location.lat, 70 / 3, 'lat');
      near(a.c.location.lon, 140 / 3, 'lon');
    });

    test('metrics at any depth combine every index', async () => {
      const docs = [...SHOP1, ...SHOP2].map(([, d]) => d);
      const ns = docs.map((d) => d.n);
      const sum = ns.reduce((x, y) => x + y, 0);
      const day = (d) => Math.floor(Date.parse(d.ts) / DAY) * DAY;
      const days = [...new Set(docs.map(day))].sort((x, y) => x - y);
      for (const index of ['shop1,shop2', '_all']) {
        const a = await aggsOf(srv, index, {
          aggs: {
            s: { stats: { field: 'n' } },
            days: { date_histogram: { field: 'ts', fixed_interval: '1d', min_doc_count: 1 }, aggs: { mean: { avg: { field: 'n' } } } },
          },
        });
        assert.deepEqual(a.s, { count: 10, min: 1, max: 20, avg: sum / 10, sum });
        assert.deepEqual(
          a.days.buckets.map((b) => [b.key, b.doc_count, b.mean.value]),
          days.map((k) => {
            const in_day = docs.filter((d) => day(d) === k).map((d) => d.n);
            return [k, in_day.length, in_day.reduce((x, y) => x + y, 0) / in_day.length];
          }),
          index,
        );
        const b = await aggsOf(srv, index, {
          aggregations: { blue: { filter: { term: { k: 'blue' } }, aggregations: { c: { cardinality: { field: 'n' } }, p: { percentiles: { field: 'n', percents: [50] } } } } },
        });
        // Blue n: 10 in shop1; 2, 4 and 5 in shop2.
        assert.deepEqual(b.blue, { doc_count: 4, c: { value: 4 }, p: { values: { '50.0': 4.5 } } }, index);
      }
    });

    test('a list that reduces to one index keeps its metrics and still merges its buckets', async () => {
      const body = {
        aggs: {
          s: { stats: { field: 'n' } },
          e: { extended_stats: { field: 'n' } },
          days: { date_histogram: { field: 'ts', fixed_interval: '1d' }, aggs: { mean: { avg: { field: 'n' } } } },
        },
      };
      const single = await aggsOf(srv, 'shop2', body);
      const listed = await aggsOf(srv, 'shop2,', body);
      // A name given twice is one index too.
      assert.deepEqual(await aggsOf(srv, 'shop2,shop2', body), listed);
      assert.deepEqual(listed.s, { count: 6, min: 2, max: 20, avg: 45 / 6, sum: 45 });
      assert.deepEqual(listed.s, single.s);
      assert.deepEqual(listed.e, single.e);
      // The bucket list goes through the merge and comes out as it went in: by key, each bucket
      // with its sub-aggregation.
      assert.deepEqual(single.days.buckets.map((b) => b.key), [JAN1, JAN1 + DAY, JAN1 + 2 * DAY, JAN1 + 3 * DAY, JAN1 + 4 * DAY]);
      assert.deepEqual(listed.days, single.days);
    });
  });
});
