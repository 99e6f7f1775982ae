// What a dotted path reads, what a null range bound means and how scores sort ascending, down
// every road a query takes: a query, a filter, a must_not, a count, aggregations and sorts, on
// typed columns (mapped fields) and on stored sources (fields kept there whole, without a
// column), and through the Qdrant, Pinecone and Chroma filters.
//
// A path holds only what lies at it: {"a":"x"} holds nothing at a.b. A path through a list of
// objects reaches every object's value: {"items":[{"price":1},{"price":3}]} holds 1 and 3 at
// items.price. A null bound is an open one: {"gte":2,"lt":null} is "at least 2".
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as OsClient } from '@opensearch-project/opensearch';
import { QdrantClient } from '@qdrant/js-client-rest';

import { call } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

const DOCS = [
  ['1', { a: 'x', n: 1, items: [{ price: 1 }, { price: 3 }], o: [{ v: 'p' }, { v: 'q' }] }],
  ['2', { a: { b: 'x' }, n: 2, items: [{ price: 5 }], o: { v: 'q' } }],
  ['3', { n: 3, items: [] }],
  ['4', { a: 'y', items: [{ other: 1 }] }],
];

describe('paths, null bounds and ascending scores', () => {
  let srv;
  let client;
  let qdrant;
  let ports;
  const search = (index, body) => call(srv, 'POST', `/${index}/_search`, body);
  const ids = (r) => {
    assert.equal(r.status, 200, r.text);
    return r.json.hits.hits.map((h) => h._id);
  };
  // The documents a query selects on every road: alone, as a filter, negated twice, and
  // counted; `all` are the ids of the index.
  async function selects(index, query, want, all = ['1', '2', '3', '4']) {
    const what = JSON.stringify(query);
    const sorted = (xs) => [...xs].sort();
    assert.deepEqual(sorted(ids(await search(index, { query, size: 100 }))), want, `query ${what}`);
    assert.deepEqual(sorted(ids(await search(index, { query: { bool: { filter: [query] } }, size: 100 }))), want, `filter ${what}`);
    const not = all.filter((id) => !want.includes(id));
    assert.deepEqual(sorted(ids(await search(index, { query: { bool: { must_not: [query] } }, size: 100 }))), not, `must_not ${what}`);
    const c = await client.count({ index, body: { query } });
    assert.equal(c.body.count, want.length, `_count ${what}`);
  }

  before(async () => {
    ports = { qdrant: await freePort(), pinecone: await freePort(), chroma: await freePort() };
    srv = await startServer({
      config: {
        'server.api-key': 'none',
        'dialects.qdrant-port': String(ports.qdrant),
        'dialects.pinecone-port': String(ports.pinecone),
        'dialects.chroma-port': String(ports.chroma),
      },
    });
    client = new OsClient({ node: srv.url });
    qdrant = new QdrantClient({ url: `http://127.0.0.1:${ports.qdrant}`, checkCompatibility: false });
    // Mapped: n and items.price (a list field); a and o are read from the sources (kept there
    // whole, as fields of a type without a column: "a" is a text in one document and an object
    // in another).
    const whole = { type: 'flattened' };
    const r = await call(srv, 'PUT', '/pm', {
      mappings: { dynamic: false, properties: { n: { type: 'long' }, items: { properties: { price: { type: 'long', array: true } } }, a: whole, o: whole } },
    });
    assert.equal(r.status, 200, r.text);
    // Every field read from the sources.
    const pu = { dynamic: false, properties: { z: { type: 'keyword' }, a: whole, o: whole, n: whole, items: whole } };
    assert.equal((await call(srv, 'PUT', '/pu', { mappings: pu })).status, 200);
    for (const index of ['pm', 'pu']) {
      const lines = DOCS.flatMap(([id, doc]) => [JSON.stringify({ index: { _index: index, _id: id } }), JSON.stringify(doc)]);
      const b = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n');
      assert.equal(b.json?.errors, false, b.text);
      await call(srv, 'POST', `/${index}/_refresh`);
    }
  });
  after(async () => {
    await client?.close();
    await srv?.stop();
  });

  test('a path reads only what lies at it, and through lists of objects', async () => {
    for (const index of ['pm', 'pu']) {
      await selects(index, { term: { 'a.b': 'x' } }, ['2']);
      await selects(index, { exists: { field: 'a.b' } }, ['2']);
      await selects(index, { term: { 'items.price': 3 } }, ['1']);
      await selects(index, { terms: { 'items.price': [3, 5] } }, ['1', '2']);
      await selects(index, { range: { 'items.price': { gte: 2, lt: 4 } } }, ['1']);
      await selects(index, { exists: { field: 'items.price' } }, ['1', '2']);
      await selects(index, { term: { 'o.v': 'q' } }, ['1', '2']);
      // An unmapped text reads as the keyword sub-field the clients' dynamic mapping gives it.
      await selects(index, { term: { 'a.keyword': 'x' } }, ['1']);
    }
    // The mapping a first document infers takes the fields of a list of objects as list fields.
    const made = await call(srv, 'PUT', '/pd/_doc/1?refresh=true', { items: [{ price: 1, tag: 'a' }, { price: 3, tag: 'b', note: true }] });
    assert.equal(made.status, 201, made.text);
    const mapping = (await call(srv, 'GET', '/pd/_mapping')).json.pd.mappings.properties.items.properties;
    assert.deepEqual(mapping, { price: { type: 'long', array: true }, tag: { type: 'keyword', array: true } });
    await call(srv, 'PUT', '/pd/_doc/2?refresh=true', { items: [{ price: 7, tag: 'a' }] });
    await selects('pd', { term: { 'items.price': 3 } }, ['1'], ['1', '2']);
    await selects('pd', { term: { 'items.tag': 'a' } }, ['1', '2'], ['1', '2']);
  });

  test('aggregations, sorts and _source picking read every object of a list', async () => {
    for (const index of ['pm', 'pu']) {
      const r = await search(index, {
        size: 0,
        aggs: {
          avg: { avg: { field: 'items.price' } },
          prices: { terms: { field: 'items.price', order: { _key: 'asc' } } },
          ab: { value_count: { field: 'a.b' } },
        },
      });
      assert.equal(r.status, 200, r.text);
      assert.equal(r.json.aggregations.avg.value, 3, index);
      assert.deepEqual(r.json.aggregations.prices.buckets.map((b) => [Number(b.key), b.doc_count]), [[1, 1], [3, 1], [5, 1]], index);
      assert.equal(r.json.aggregations.ab.value, 1, index);

      // A list sorts by its least value ascending and its greatest descending.
      const asc = await search(index, { sort: [{ 'items.price': 'asc' }, '_id'], _source: false });
      assert.deepEqual(ids(asc), ['1', '2', '3', '4'], index);
      assert.deepEqual(asc.json.hits.hits.map((h) => h.sort[0]), [1, 5, null, null], index);
      const desc = await search(index, { sort: [{ 'items.price': 'desc' }, '_id'], _source: false });
      assert.deepEqual(ids(desc), ['2', '1', '3', '4'], index);
      assert.deepEqual(desc.json.hits.hits.map((h) => h.sort[0]), [5, 3, null, null], index);
    }
    const picked = await search('pm', { query: { ids: { values: ['1'] } }, _source: ['items.price', 'a.b'] });
    assert.deepEqual(picked.json.hits.hits[0]._source, { items: [{ price: 1 }, { price: 3 }] });
  });

  test('a null range bound is an open one, on the main port and in the dialect filters', async () => {
    await selects('pm', { range: { n: { gte: 2, lt: null } } }, ['2', '3']);
    await selects('pm', { range: { n: { gt: null, lte: 2 } } }, ['1', '2']);
    await selects('pm', { range: { n: { from: 2, to: null } } }, ['2', '3']);
    // With no bound left, any value.
    await selects('pm', { range: { n: { gte: null, lt: null } } }, ['1', '2', '3']);
    await selects('pu', { range: { n: { gte: 2, lt: null } } }, ['2', '3']);

    // Qdrant: a collection with a payload field.
    assert.equal(await qdrant.createCollection('qb', { vectors: { size: 2, distance: 'Dot' } }), true);
    await qdrant.createPayloadIndex('qb', { field_name: 'n', field_schema: 'integer', wait: true });
    await qdrant.upsert('qb', {
      wait: true,
      points: [1, 2, 3].map((n) => ({ id: n, vector: [1, n], payload: { n } })),
    });
    const scrolled = await qdrant.scroll('qb', { filter: { must: [{ key: 'n', range: { gte: 2, lt: null } }] }, with_payload: true });
    assert.deepEqual(scrolled.points.map((p) => p.id).sort(), [2, 3]);
    const none = await qdrant.scroll('qb', { filter: { must_not: [{ key: 'n', range: { gt: null, lte: 1 } }] } });
    assert.deepEqual(none.points.map((p) => p.id).sort(), [2, 3]);

    // Pinecone and Chroma: operator filters with a null bound.
    const pc = async (path, body) => {
      const res = await fetch(`http://127.0.0.1:${ports.pinecone}${path}`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(body),
      });
      return { status: res.status, json: await res.json() };
    };
    const up = await pc('/vectors/upsert', { vectors: [1, 2, 3].map((n) => ({ id: `v${n}`, values: [1, n], metadata: { n } })) });
    assert.equal(up.status, 200, JSON.stringify(up.json));
    const q = await pc('/query', { vector: [1, 0], topK: 10, filter: { n: { $gte: 2, $lt: null } } });
    assert.equal(q.status, 200, JSON.stringify(q.json));
    assert.deepEqual(q.json.matches.map((m) => m.id).sort(), ['v2', 'v3']);

    const chroma = `http://127.0.0.1:${ports.chroma}/api/v2/tenants/default_tenant/databases/default_database`;
    const ch = async (path, body) => {
      const res = await fetch(`${chroma}${path}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
      return { status: res.status, json: await res.json() };
    };
    const col = await ch('/collections', { name: 'cb' });
    assert.equal(col.status, 200, JSON.stringify(col.json));
    const added = await ch(`/collections/${col.json.id}/add`, { ids: ['1', '2', '3'], embeddings: [[1, 1], [1, 2], [1, 3]], metadatas: [{ n: 1 }, { n: 2 }, { n: 3 }] });
    assert.ok(added.status === 200 || added.status === 201, JSON.stringify(added.json));
    const got = await ch(`/collections/${col.json.id}/get`, { where: { $and: [{ n: { $gte: 2 } }, { n: { $lt: null } }] } });
    assert.equal(got.status, 200, JSON.stringify(got.json));
    assert.deepEqual([...got.json.ids].sort(), ['2', '3']);
  });

  test('_score ascending sorts worst first, whatever follows it', async () => {
    await call(srv, 'PUT', '/sc/_doc/1', { t: 'fox' });
    await call(srv, 'PUT', '/sc/_doc/2', { t: 'fox fox dog' });
    await call(srv, 'PUT', '/sc/_doc/3?refresh=true', { t: 'fox dog cat' });
    const query = { match: { t: 'fox dog cat' } };
    const best = await search('sc', { query, _source: false });
    const ranked = best.json.hits.hits.map((h) => [h._id, h._score]);
    const worstFirst = [...ranked].reverse();
    for (const sort of [[{ _score: 'asc' }], [{ _score: { order: 'asc' } }, '_id'], [{ _score: 'asc' }, { _id: 'desc' }]]) {
      const r = await search('sc', { query, sort, _source: false });
      assert.deepEqual(ids(r), worstFirst.map(([id]) => id), JSON.stringify(sort));
      assert.deepEqual(r.json.hits.hits.map((h) => h.sort[0]), worstFirst.map(([, s]) => s), JSON.stringify(sort));
    }
    // Descending score alone is the ranking itself.
    const desc = await client.search({ index: 'sc', body: { query, sort: [{ _score: 'desc' }] } });
    assert.deepEqual(desc.body.hits.hits.map((h) => h._id), ranked.map(([id]) => id));
  });
});
