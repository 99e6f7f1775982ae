// Searches through the official OpenSearch JavaScript client: full-text, k-NN and hybrid
// queries, counts, delete by query and multi-index searches as the client sends them.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { Client } from '@opensearch-project/opensearch';

import { serverWithClient } from './lib/clients.mjs';

describe('OpenSearch client: search family', () => {
  const ctx = serverWithClient((url) => new Client({ node: url }));
  before(async () => {
    for (const index of ['films', 'shows']) {
      await ctx.client.indices.create({
        index,
        body: {
          mappings: {
            properties: {
              title: { type: 'text' },
              genre: { type: 'keyword' },
              year: { type: 'integer' },
              emb: { type: 'knn_vector', dimension: 3, method: { name: 'hnsw', space_type: 'l2' } },
            },
          },
        },
      });
    }
    const rows = [
      ['films', 'f1', { title: 'space odyssey', genre: 'scifi', year: 1968, emb: [1, 0, 0] }],
      ['films', 'f2', { title: 'space cowboys', genre: 'western', year: 2000, emb: [0, 1, 0] }],
      ['films', 'f3', { title: 'the quiet earth', genre: 'scifi', year: 1985, emb: [0, 0, 2] }],
      ['shows', 's1', { title: 'lost in space', genre: 'scifi', year: 1965, emb: [0.9, 0.1, 0] }],
      ['shows', 's2', { title: 'deadwood', genre: 'western', year: 2004, emb: [0, 0.8, 0.2] }],
    ];
    const body = rows.flatMap(([index, id, doc]) => [{ index: { _index: index, _id: id } }, doc]);
    const res = await ctx.client.bulk({ body, refresh: true });
    assert.equal(res.body.errors, false);
  });

  test('full-text and filtered searches', async () => {
    const r = await ctx.client.search({ index: 'films', body: { query: { match: { title: 'space' } } } });
    assert.equal(r.statusCode, 200);
    assert.deepEqual(r.body.hits.hits.map((h) => h._id).sort(), ['f1', 'f2']);
    assert.deepEqual(r.body.hits.total, { value: 2, relation: 'eq' });
    const f = await ctx.client.search({
      index: 'films',
      body: { _source: ['title'], query: { bool: { filter: [{ term: { genre: 'scifi' } }, { range: { year: { lt: 1980 } } }] } } },
    });
    assert.deepEqual(f.body.hits.hits.map((h) => [h._id, h._source]), [['f1', { title: 'space odyssey' }]]);
    // The client's own paging parameters travel in the query string.
    const paged = await ctx.client.search({ index: 'films', from: 1, size: 1, body: { query: { match_all: {} } } });
    assert.equal(paged.body.hits.hits.length, 1);
    assert.equal(paged.body.hits.total.value, 3);
  });

  test('k-NN and hybrid queries', async () => {
    const knn = await ctx.client.search({ index: 'films', body: { size: 2, query: { knn: { emb: { vector: [1, 0.1, 0], k: 2 } } } } });
    assert.deepEqual(knn.body.hits.hits.map((h) => h._id), ['f1', 'f2']);
    // l2: 1 / (1 + squared distance)
    assert.ok(Math.abs(knn.body.hits.hits[0]._score - 1 / 1.01) < 1e-6);
    const hybrid = await ctx.client.search({
      index: 'films',
      body: { query: { hybrid: { queries: [{ match: { title: 'earth' } }, { knn: { emb: { vector: [0, 0, 1], k: 3 } } }] } } },
    });
    assert.equal(hybrid.statusCode, 200);
    assert.equal(hybrid.body.hits.hits[0]._id, 'f3');
    assert.ok(Math.abs(hybrid.body.hits.hits[0]._score - 2 / 61) < 1e-6);
  });

  test('searches and counts over several indexes', async () => {
    const r = await ctx.client.search({ index: ['films', 'shows'], body: { query: { knn: { emb: { vector: [1, 0, 0], k: 2 } } } } });
    assert.deepEqual(r.body.hits.hits.map((h) => [h._index, h._id]), [['films', 'f1'], ['shows', 's1'], ['shows', 's2'], ['films', 'f2']]);
    assert.equal(r.body.hits.total.value, 4);
    const c = await ctx.client.count({ index: 'films,shows', body: { query: { term: { genre: 'western' } } } });
    assert.equal(c.body.count, 2);
    const all = await ctx.client.count({ index: '_all' });
    assert.equal(all.body.count, 5);
    const flat = await ctx.client.search({ index: 'films,shows', rest_total_hits_as_int: true, body: { query: { match: { title: 'space' } } } });
    assert.equal(flat.body.hits.total, 3);
    // A field sort over both interleaves their hits by the sort values.
    const byYear = await ctx.client.search({ index: 'films,shows', body: { sort: [{ year: 'desc' }], size: 4 } });
    assert.deepEqual(byYear.body.hits.hits.map((h) => [h._id, h.sort[0]]), [['s2', 2004], ['f2', 2000], ['f3', 1985], ['f1', 1968]]);
  });

  test('errors reach the client as response errors', async () => {
    await assert.rejects(ctx.client.search({ index: 'missing', body: { query: { match_all: {} } } }), (e) => {
      assert.equal(e.meta.statusCode, 404);
      assert.equal(e.meta.body.error.type, 'index_not_found_exception');
      return true;
    });
    await assert.rejects(ctx.client.search({ index: 'films', body: { sort: [{ year: { order: 'asc', foo: 1 } }] } }), (e) => {
      assert.equal(e.meta.statusCode, 400);
      assert.equal(e.meta.body.error.reason, 'sort: unknown option [foo] in the clause of [year]');
      return true;
    });
  });

  test('delete by query removes what it matched', async () => {
    const d = await ctx.client.deleteByQuery({ index: 'shows', body: { query: { term: { genre: 'western' } } }, refresh: true });
    assert.equal(d.statusCode, 200);
    assert.equal(d.body.deleted, 1);
    const left = await ctx.client.count({ index: 'shows' });
    assert.equal(left.body.count, 1);
  });
});
