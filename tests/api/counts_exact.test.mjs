// Counts past ten thousand matches: _count and "track_total_hits": true are exact on every road
// (a filter, a full-text query on the store's text index, several text fields, a query checked
// per document, a field sort, two indexes at once), an integer "track_total_hits" counts exactly
// up to it and no further, and a negative one other than -1 is refused. Past the server's own
// cap ("index.track-total-hits") a search without "track_total_hits" counts as far as the cap.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as OsClient } from '@opensearch-project/opensearch';

import { assertError, call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const N = 10050;
// Every third document holds "rare"; every document holds "common" in t and in u.
const RARE = Math.ceil(N / 3);

async function loadBig(srv, index) {
  const r = await call(srv, 'PUT', `/${index}`, {
    mappings: { properties: { t: { type: 'text' }, u: { type: 'text' }, n: { type: 'long' }, k: { type: 'keyword' } } },
  });
  assert.equal(r.status, 200, r.text);
  const BATCH = 3400;
  for (let from = 0; from < N; from += BATCH) {
    const lines = [];
    for (let i = from; i < Math.min(N, from + BATCH); i++) {
      lines.push(JSON.stringify({ index: { _index: index, _id: String(i) } }));
      lines.push(JSON.stringify({ t: i % 3 === 0 ? 'common rare' : 'common', u: 'common', n: i, k: `k${i % 5}` }));
    }
    const b = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n');
    assert.equal(b.json?.errors, false, b.text.slice(0, 500));
  }
  await call(srv, 'POST', `/${index}/_refresh`);
}

// Queries over all N documents, each down another road.
const ROADS = [
  ['text query', { match: { t: 'common' } }, N],
  ['range filter', { range: { n: { gte: 0 } } }, N],
  ['text query with a filter', { bool: { must: { match: { t: 'common' } }, filter: { range: { n: { gte: 0 } } } } }, N],
  ['two text fields', { multi_match: { query: 'common', fields: ['t', 'u'] } }, N],
  ['text query with a per-document check', { bool: { must: { match: { t: 'common' } }, must_not: { wildcard: { k: '*x*' } } } }, N],
  ['text query, fewer matches', { match: { t: 'rare' } }, RARE],
];

describe('exact counts past ten thousand matches', () => {
  let srv;
  let client;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    client = new OsClient({ node: srv.url });
    await loadBig(srv, 'big');
    await call(srv, 'PUT', '/small', { mappings: { properties: { t: { type: 'text' }, n: { type: 'long' } } } });
    await call(srv, 'PUT', '/small/_doc/1?refresh=true', { t: 'common', n: 1 });
  });
  after(async () => {
    await client?.close();
    await srv?.stop();
  });

  test('_count and track_total_hits: true count every match on every road', async () => {
    for (const [road, query, want] of ROADS) {
      const c = await client.count({ index: 'big', body: { query } });
      assert.equal(c.body.count, want, `_count, ${road}`);
      const s = await call(srv, 'POST', '/big/_search', { query, size: 0, track_total_hits: true });
      assert.deepEqual(s.json.hits.total, { value: want, relation: 'eq' }, `search, ${road}`);
      // The scan path (a field sort) counts the same.
      const sorted = await call(srv, 'POST', '/big/_search', { query, size: 1, sort: [{ n: 'desc' }], track_total_hits: true });
      assert.deepEqual(sorted.json.hits.total, { value: want, relation: 'eq' }, `sorted search, ${road}`);
      assert.equal(sorted.json.hits.hits[0]?._id, want === N ? String(N - 1) : '10047', road);
    }
    // Two indexes: each counted exactly, the sum exact.
    const both = await call(srv, 'POST', '/big,small/_search', { query: { match: { t: 'common' } }, size: 0, track_total_hits: true });
    assert.deepEqual(both.json.hits.total, { value: N + 1, relation: 'eq' });
    const counted = await call(srv, 'POST', '/big,small/_count', { query: { match: { t: 'common' } } });
    assert.equal(counted.json.count, N + 1);
  });

  test('an integer track_total_hits counts exactly up to it; a negative one is refused', async () => {
    const q = { match: { t: 'common' } };
    const cases = [
      // [track_total_hits, sort, total]
      [10049, undefined, { value: 10049, relation: 'gte' }],
      [10050, undefined, { value: N, relation: 'eq' }],
      [20000, undefined, { value: N, relation: 'eq' }],
      [5, [{ n: 'asc' }], { value: 5, relation: 'gte' }],
      [20000, [{ n: 'asc' }], { value: N, relation: 'eq' }],
      [-1, undefined, { value: 10, relation: 'gte' }],
      [false, undefined, { value: 10, relation: 'gte' }],
    ];
    for (const [tth, sort, want] of cases) {
      const r = await call(srv, 'POST', '/big/_search', { query: q, track_total_hits: tth, ...(sort ? { sort } : {}), _source: false });
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(r.json.hits.total, want, JSON.stringify([tth, sort]));
    }
    // Across indexes the merged total keeps the cap too.
    const both = await call(srv, 'POST', '/big,small/_search', { query: q, track_total_hits: 10050, size: 0 });
    assert.deepEqual(both.json.hits.total, { value: 10050, relation: 'gte' });
    for (const tth of [-2, -10050]) {
      assertError(await call(srv, 'POST', '/big/_search', { query: q, track_total_hits: tth }), 400, 'illegal_argument_exception',
        `[track_total_hits] parameter must be positive or equals to -1, got ${tth}`);
    }
    // Without track_total_hits the server's cap holds.
    const capped = await call(srv, 'POST', '/big/_search', { query: q, size: 0 });
    assert.deepEqual(capped.json.hits.total, { value: 10000, relation: 'gte' });
  });
});

describe('a raised index.track-total-hits', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', 'index.track-total-hits': 20000 } });
    await loadBig(srv, 'big');
  });
  after(async () => srv?.stop());

  test('counts every match of a text query without track_total_hits', async () => {
    for (const [road, query, want] of ROADS.slice(0, 4)) {
      const r = await call(srv, 'POST', '/big/_search', { query, size: 0 });
      assert.deepEqual(r.json.hits.total, { value: want, relation: 'eq' }, road);
    }
  });
});
