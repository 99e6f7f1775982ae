// long and date values past 2^53 stay exact 64-bit integers on every road a search can take:
// sorted and unsorted, served from the column cache, a batched store query, a document scan or
// a scored query; term, terms and range filters beside a sort; search_after, scroll, a search
// over two indexes, composite "after", _count and delete by query. Answers are read with a
// parser that keeps integers exact, so a value rounded through a double shows.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { exactStringify, parseExact } from './lib/exact_json.mjs';
import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const P53 = 2n ** 53n;
const P62 = 2n ** 62n;
const M60 = -(2n ** 60n);
const E18 = 1800000000000000000n;
const MAX = 2n ** 63n - 1n;

// id -> source; `n` is a long, `dt` a date in epoch milliseconds, `d` a double.
const DOCS = {
  ia: [
    ['a1', { n: P53 - 1n, dt: P53, d: 1, k: 'k1', t: 'x' }],
    ['a2', { n: P53, dt: P53 + 1n, d: 2, k: 'k2', t: 'x' }],
    ['a3', { n: P53 + 1n, dt: P53 - 1n, d: 3, k: 'k3', t: 'x' }],
    ['a4', { n: P62, dt: 1700000000004n, d: 4, k: 'k4', t: 'x' }],
    ['a5', { n: M60, dt: 1700000000005n, d: 5, k: 'k5', t: 'x' }],
    ['a6', { n: M60 - 1n, dt: 1700000000006n, d: 6, k: 'k6', t: 'x' }],
    ['a7', { n: E18 + 1n, dt: 1700000000007n, d: 7, k: 'k7', t: 'x' }],
    ['a8', { n: E18 + 6n, d: 8, k: 'k8', t: 'x' }],
    ['a9', { d: 9, k: 'k9', t: 'x' }],
    ['a10', { n: MAX, dt: 1700000000010n, d: 10, k: 'k10', t: 'x' }],
  ],
  ib: [
    ['b1', { n: P53 + 2n, dt: P53 + 2n, d: 11, k: 'k11', t: 'x' }],
    ['b2', { n: E18 + 3n, dt: 1700000000012n, d: 12, k: 'k12', t: 'x' }],
    ['b3', { n: P62 + 1n, d: 13, k: 'k13', t: 'x' }],
    ['b4', { n: M60 + 1n, dt: 1700000000014n, d: 14, k: 'k14', t: 'x' }],
    ['b5', { d: 15, k: 'k15', t: 'x' }],
  ],
};

// `u`, an unsigned_long, holds the same values as `n` (within the signed range).
for (const docs of Object.values(DOCS)) for (const [, doc] of docs) if (doc.n !== undefined) doc.u = doc.n;

const cmp = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// The model's order of [id, source] pairs by one field (missing values last), then by id.
function modelSort(docs, field, desc) {
  return [...docs].sort(([ia, a], [ib, b]) => {
    const x = a[field];
    const y = b[field];
    if (x === undefined || y === undefined) {
      if (x !== y) return x === undefined ? 1 : -1;
    } else if (x !== y) {
      return desc ? cmp(y, x) : cmp(x, y);
    }
    return cmp(ia, ib);
  });
}

// Wraps a query so the search takes a given road (the trace tells which one it took).
const ROADS = {
  // Every field is a cached column and the query a cached predicate.
  cache: { wrap: (q) => q, trace: 'path=column-cache' },
  // A should clause keeps the search off the cache; the store filters and hands typed columns.
  batched: { wrap: (q) => ({ bool: { should: [q, { term: { k: 'zz-none' } }], minimum_should_match: 1 } }), trace: 'path=batched-query' },
  // An unmapped field is read from sources: every document is parsed and checked.
  scan: { wrap: (q) => ({ bool: { must: [q], must_not: [{ exists: { field: 'zz_unmapped' } }] } }), trace: 'iterator_scan' },
  // A text query ranks on the store; sort keys come from the cache or fetched documents.
  scored: { wrap: (q) => ({ bool: { must: [{ match: { t: 'x' } }], filter: [q] } }), trace: 'scored' },
};

describe('exact 64-bit integers', () => {
  let srv;
  const req = async (method, path, body) => {
    const r = await call(srv, method, path, body === undefined ? undefined : exactStringify(body));
    let json;
    try {
      json = parseExact(r.text);
    } catch {}
    return { status: r.status, text: r.text, json };
  };
  const search = (index, body, qs = '') => req('POST', `/${index}/_search${qs}`, body);
  const ids = (r) => r.json.hits.hits.map((h) => h._id);

  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    const mappings = {
      properties: {
        n: { type: 'long' },
        dt: { type: 'date' },
        d: { type: 'double' },
        k: { type: 'keyword' },
        t: { type: 'text' },
        u: { type: 'unsigned_long' },
      },
    };
    for (const [index, docs] of Object.entries({ ...DOCS, iz: DOCS.ia })) {
      const made = await req('PUT', `/${index}`, { mappings });
      assert.equal(made.status, 200, made.text);
      const lines = docs.flatMap(([id, doc]) => [exactStringify({ index: { _index: index, _id: id } }), exactStringify(doc)]);
      const r = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n');
      assert.equal(JSON.parse(r.text).errors, false, r.text);
      await call(srv, 'POST', `/${index}/_refresh`);
    }
  });
  after(async () => srv?.stop());

  test('sort values and sources keep every digit on every road, in both directions', async () => {
    // Every document holds d; a match_all would let the planner drop the wrappers.
    const all = { exists: { field: 'd' } };
    for (const [road, { wrap, trace }] of Object.entries(ROADS)) {
      for (const field of ['n', 'dt', 'u']) {
        for (const desc of [false, true]) {
          const body = { query: wrap(all), sort: [{ [field]: desc ? 'desc' : 'asc' }, '_id'], size: 20 };
          const r = await search('ia', body, '?trace=true');
          const what = `${road} ${field} ${desc ? 'desc' : 'asc'}`;
          assert.equal(r.status, 200, `${what}: ${r.text}`);
          assert.ok(JSON.stringify(r.json.trace, (k, v) => (typeof v === 'bigint' ? String(v) : v)).includes(trace), `${what}: ${JSON.stringify(r.json.trace, (k, v) => (typeof v === 'bigint' ? String(v) : v))}`);
          const want = modelSort(DOCS.ia, field, desc);
          assert.deepEqual(ids(r), want.map(([id]) => id), what);
          assert.deepEqual(
            r.json.hits.hits.map((h) => h.sort[0]),
            want.map(([, doc]) => doc[field] ?? null),
            what,
          );
          for (const h of r.json.hits.hits) {
            const doc = Object.fromEntries(DOCS.ia)[h._id];
            assert.equal(h._source.n, doc.n, `${what}: _source of ${h._id}`);
          }
        }
      }
    }
  });

  test('term, terms and range beside a sort, without one, negated and counted', async () => {
    const byId = Object.fromEntries(DOCS.ia);
    const cases = [
      [{ term: { n: P53 } }, (n) => n === P53],
      [{ term: { n: E18 + 100n } }, () => false],
      [{ term: { n: String(P53 + 1n) } }, (n) => n === P53 + 1n],
      [{ terms: { n: [P53 + 1n, E18 + 6n, E18] } }, (n) => n === P53 + 1n || n === E18 + 6n],
      [{ range: { n: { gt: P53 } } }, (n) => n > P53],
      [{ range: { n: { gte: M60, lt: P53 + 1n } } }, (n) => n >= M60 && n < P53 + 1n],
      [{ range: { n: { lte: M60 - 1n } } }, (n) => n <= M60 - 1n],
      [{ range: { n: { gt: E18, lt: P62 } } }, (n) => n > E18 && n < P62],
      [{ range: { dt: { gte: P53, lte: P53 + 1n } } }, (n, doc) => doc.dt !== undefined && doc.dt >= P53 && doc.dt <= P53 + 1n],
      [{ term: { dt: P53 + 1n } }, (n, doc) => doc.dt === P53 + 1n],
    ];
    for (const [q, holds] of cases) {
      const match = DOCS.ia.filter(([, doc]) => doc.n !== undefined && holds(doc.n, doc)).map(([id]) => id);
      // The negation also keeps the documents without a value.
      const rest = DOCS.ia.map(([id]) => id).filter((id) => !match.includes(id));
      for (const [what, query, want] of [
        ['query', q, match],
        ['must_not', { bool: { must_not: [q] } }, rest],
      ]) {
        for (const [road, { wrap }] of Object.entries(ROADS)) {
          const label = `${road} ${what} ${exactStringify(q)}`;
          const sorted = await search('ia', { query: wrap(query), sort: [{ d: 'desc' }], size: 20 });
          assert.equal(sorted.status, 200, `${label}: ${sorted.text}`);
          assert.deepEqual(ids(sorted), [...want].sort((x, y) => byId[y].d - byId[x].d), label);
          assert.equal(sorted.json.hits.total.value, BigInt(want.length), label);
          const plain = await search('ia', { query: wrap(query), size: 20 });
          assert.deepEqual(new Set(ids(plain)), new Set(want), `${label} without a sort`);
          const counted = await req('POST', '/ia/_count', { query: wrap(query) });
          assert.equal(counted.json.count, BigInt(want.length), `${label} counted`);
        }
      }
    }
  });

  test('search_after pages through every document by exact values', async () => {
    for (const index of ['ia', 'ia,ib']) {
      const docs = index === 'ia' ? DOCS.ia : [...DOCS.ia, ...DOCS.ib];
      for (const [field, desc] of [['n', false], ['n', true], ['dt', false], ['u', true]]) {
        const seen = [];
        let afterValues;
        for (let page = 0; page < 20; page++) {
          const body = { sort: [{ [field]: desc ? 'desc' : 'asc' }, { _id: 'asc' }], size: 2, _source: false };
          if (afterValues) body.search_after = afterValues;
          const r = await search(index, body);
          assert.equal(r.status, 200, r.text);
          if (r.json.hits.hits.length === 0) break;
          seen.push(...ids(r));
          afterValues = r.json.hits.hits.at(-1).sort;
        }
        assert.deepEqual(seen, modelSort(docs, field, desc).map(([id]) => id), `${index} ${field} ${desc}`);
      }
    }
    // Values given as texts read as the numbers they spell on a number field.
    const r = await search('ia', { sort: [{ n: 'asc' }], search_after: [String(P53)], _source: false });
    assert.deepEqual(ids(r), ['a3', 'a7', 'a8', 'a4', 'a10', 'a9']);
  });

  test('a scroll hands out every hit in exact order', async () => {
    const first = await search('ia', { sort: [{ n: 'desc' }], size: 3 }, '?scroll=1m');
    assert.equal(first.status, 200, first.text);
    const want = modelSort(DOCS.ia, 'n', true);
    assert.deepEqual(first.json.hits.hits.map((h) => h.sort[0]), want.slice(0, 3).map(([, d]) => d.n));
    const seen = ids(first);
    for (let i = 0; i < 10; i++) {
      const page = await req('POST', '/_search/scroll', { scroll_id: first.json._scroll_id, scroll: '1m' });
      assert.equal(page.status, 200, page.text);
      if (page.json.hits.hits.length === 0) break;
      seen.push(...ids(page));
      for (const h of page.json.hits.hits) assert.equal(h._source.n, Object.fromEntries(DOCS.ia)[h._id].n);
    }
    assert.deepEqual(seen, want.map(([id]) => id));
  });

  test('a search over two indexes merges by exact sort values, and keeps sources exact unsorted', async () => {
    const both = [...DOCS.ia, ...DOCS.ib];
    for (const desc of [false, true]) {
      for (const [from, size] of [[0, 20], [3, 4]]) {
        const r = await search('ia,ib', { sort: [{ n: desc ? 'desc' : 'asc' }], from, size });
        assert.equal(r.status, 200, r.text);
        const want = modelSort(both, 'n', desc).slice(from, from + size);
        assert.deepEqual(ids(r), want.map(([id]) => id), `desc ${desc} from ${from}`);
        assert.deepEqual(r.json.hits.hits.map((h) => h.sort[0]), want.map(([, d]) => d.n ?? null));
        assert.equal(r.json.hits.total.value, 15n);
      }
    }
    const plain = await search('ia,ib', { query: { term: { n: P62 + 1n } } });
    assert.deepEqual(plain.json.hits.hits.map((h) => [h._id, h._source.n]), [['b3', P62 + 1n]]);
  });

  test('composite keys and "after" stay exact, on one index and across two', async () => {
    for (const index of ['ia', 'ia,ib']) {
      const docs = index === 'ia' ? DOCS.ia : [...DOCS.ia, ...DOCS.ib];
      const want = [...new Set(docs.map(([, d]) => d.n).filter((n) => n !== undefined))].sort(cmp);
      const seen = [];
      let afterKey;
      for (let page = 0; page < 10; page++) {
        const composite = { size: 3, sources: [{ n: { terms: { field: 'n' } } }] };
        if (afterKey) composite.after = afterKey;
        const r = await search(index, { size: 0, aggs: { c: { composite } } });
        assert.equal(r.status, 200, r.text);
        const buckets = r.json.aggregations.c.buckets;
        if (buckets.length === 0) break;
        for (const b of buckets) assert.equal(b.doc_count, 1n, `${index} ${b.key.n}`);
        seen.push(...buckets.map((b) => b.key.n));
        afterKey = r.json.aggregations.c.after_key;
        assert.equal(afterKey.n, buckets.at(-1).key.n);
      }
      assert.deepEqual(seen, want, index);
    }
  });

  test('delete by query removes exactly the value it names', async () => {
    const r = await req('POST', '/iz/_delete_by_query?refresh=true', { query: { term: { n: P53 + 1n } } });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.deleted, 1n);
    await call(srv, 'POST', '/iz/_refresh');
    const left = await search('iz', { sort: [{ n: 'asc' }, '_id'], size: 20, _source: false });
    assert.deepEqual(ids(left), modelSort(DOCS.ia, 'n', false).map(([id]) => id).filter((id) => id !== 'a3'));
    const none = await req('POST', '/iz/_delete_by_query', { query: { range: { n: { gt: P53 + 1n, lt: P53 + 2n } } } });
    assert.equal(none.json.deleted, 0n, none.text);
  });
});
