// A composite aggregation pages through far more keys than a small request budget could hold
// at once, `size` keys at a time with "after": each page is exact (keys in the composite's
// order, counts, metrics below), on one index and merged over two, as a client walking every
// key with after_key sees it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client } from '@opensearch-project/opensearch';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

// 120,000 documents over 49,999 keys, two or three documents a key, the documents of one key
// spread over both indexes (p1 takes the even ones, p2 the odd ones). Keys arrive in a
// scrambled order, so a page is found among keys that come before, after and between its own.
const DOCS = 120000;
const KEYS = 49999;
const docOf = (i) => {
  const k = (i * 7919) % KEYS;
  return { k: `k${String(k).padStart(5, '0')}`, g: Math.floor(k / 10000) % 3, n: i };
};

// Every key of the documents in the composite's order (g descending, then k ascending) with
// its count and the metrics below it.
function model(indexes) {
  const byKey = new Map();
  for (let i = 0; i < DOCS; i++) {
    if (!indexes.includes(i % 2 === 0 ? 'p1' : 'p2')) continue;
    const d = docOf(i);
    const id = `${d.g}|${d.k}`;
    const b = byKey.get(id) ?? { key: { g: d.g, k: d.k }, doc_count: 0, mx: -Infinity };
    b.doc_count++;
    b.mx = Math.max(b.mx, d.n);
    byKey.set(id, b);
  }
  return [...byKey.values()].sort((a, b) => b.key.g - a.key.g || (a.key.k < b.key.k ? -1 : a.key.k > b.key.k ? 1 : 0));
}

describe('composite pages within a small request budget', () => {
  let srv;
  let client;
  before(async () => {
    // 16 MB: every key's bucket held at once takes several times that.
    srv = await startServer({ config: { 'server.api-key': 'none', 'search.max-request-mb': 16 } });
    client = new Client({ node: srv.url });
    const properties = { k: { type: 'keyword' }, g: { type: 'integer' }, n: { type: 'long' } };
    for (const index of ['p1', 'p2']) {
      const c = await call(srv, 'PUT', `/${index}`, { mappings: { properties } });
      assert.equal(c.status, 200, c.text);
    }
    for (let start = 0; start < DOCS; start += 4000) {
      // Each index's documents together: a bulk request writes a run of one index at once.
      const lines = { p1: [], p2: [] };
      for (let i = start; i < start + 4000; i++) {
        const index = i % 2 === 0 ? 'p1' : 'p2';
        lines[index].push(JSON.stringify({ index: { _index: index, _id: String(i) } }), JSON.stringify(docOf(i)));
      }
      const r = await call(srv, 'POST', '/_bulk', [...lines.p1, ...lines.p2].join('\n') + '\n');
      assert.equal(r.status, 200, r.text.slice(0, 300));
      assert.equal(r.json.errors, false, r.text.slice(0, 300));
    }
    await call(srv, 'POST', '/p1,p2/_refresh');
  });
  after(async () => {
    await client?.close();
    await srv?.stop();
  });

  for (const indexes of [['p1'], ['p1', 'p2']]) {
    test(`every key of ${indexes.join(',')}, a page at a time`, async () => {
      const want = model(indexes);
      assert.ok(want.length > 45000, `${want.length} keys`);
      const size = 3000;
      let afterKey;
      let seen = 0;
      for (let page = 0; ; page++) {
        const composite = {
          size,
          sources: [{ g: { terms: { field: 'g', order: 'desc' } } }, { k: { terms: { field: 'k' } } }],
          ...(afterKey ? { after: afterKey } : {}),
        };
        const { body } = await client.search({
          index: indexes.join(','),
          body: { size: 0, aggs: { c: { composite, aggs: { mx: { max: { field: 'n' } }, cd: { cardinality: { field: 'n' } } } } } },
        });
        const got = body.aggregations.c;
        const expected = want.slice(seen, seen + size);
        assert.deepEqual(
          got.buckets.map((b) => [b.key, b.doc_count, b.mx.value, b.cd.value]),
          expected.map((b) => [b.key, b.doc_count, b.mx, b.doc_count]),
          `page ${page} after ${JSON.stringify(afterKey)}`,
        );
        if (expected.length === 0) {
          assert.equal(got.after_key, undefined);
          break;
        }
        assert.deepEqual(got.after_key, expected.at(-1).key);
        afterKey = got.after_key;
        seen += expected.length;
      }
      assert.equal(seen, want.length);
    });
  }
});
