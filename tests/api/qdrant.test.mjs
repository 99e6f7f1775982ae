// The Qdrant dialect on its own port: the official client end to end on the engine's indexes,
// the wire answers a client never shows (envelopes, error bodies, scores), scoped keys, and the
// start-up of dialect listeners.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { QdrantClient } from '@qdrant/js-client-rest';

import { call } from './lib/http.mjs';
import { freePort, runToExit, startServer } from './lib/server.mjs';

const UUID = '5c56c793-69f3-4fbf-87e6-c4bf54c28c26';
const notFound = { status: { error: 'not found' }, time: 0 };

async function startWithQdrant(config = {}) {
  const qport = await freePort();
  const srv = await startServer({ config: { 'server.api-key': 'none', 'dialects.qdrant-port': String(qport), ...config } });
  return { srv, q: { host: '127.0.0.1', port: qport }, qport };
}

describe('Qdrant dialect through the official client', () => {
  let srv;
  let client;
  let qAddr;
  before(async () => {
    const s = await startWithQdrant();
    srv = s.srv;
    qAddr = s.q;
    client = new QdrantClient({ url: `http://127.0.0.1:${s.qport}`, checkCompatibility: false });
  });
  after(async () => srv?.stop());

  test('collections: create with each distance and named vectors, exists, list, info, delete', async () => {
    const cases = [
      ['c-cos', { size: 4, distance: 'Cosine' }, 'Cosine'],
      ['c-dot', { size: 3, distance: 'Dot' }, 'Dot'],
      ['c-euc', { size: 2, distance: 'Euclid' }, 'Euclid'],
    ];
    for (const [name, vectors, distance] of cases) {
      assert.equal(await client.createCollection(name, { vectors }), true);
      const info = await client.getCollection(name);
      assert.equal(info.status, 'green');
      assert.equal(info.points_count, 0);
      assert.deepEqual(info.config.params.vectors, { size: vectors.size, distance });
    }
    assert.equal(
      await client.createCollection('c-named', { vectors: { text: { size: 2, distance: 'Dot' }, image: { size: 3 } } }),
      true,
    );
    assert.deepEqual(await client.collectionExists('c-named'), { exists: true });
    assert.deepEqual(await client.collectionExists('c-none'), { exists: false });
    const names = (await client.getCollections()).collections.map((c) => c.name).sort();
    assert.deepEqual(names, ['c-cos', 'c-dot', 'c-euc', 'c-named']);

    const mapping = await call(srv, 'GET', '/c-named/_mapping');
    const props = mapping.json['c-named'].mappings.properties;
    assert.equal(props.text.space_type, 'innerproduct');
    assert.equal(props.image.space_type, 'cosinesimil');
    assert.equal(props.image.dimension, 3);

    for (const name of ['c-cos', 'c-dot', 'c-euc', 'c-named']) assert.equal(await client.deleteCollection(name), true);
    assert.deepEqual((await client.getCollections()).collections, []);
  });

  test('points: upsert, retrieve, query, filters, scroll, count and delete; _search sees them', async () => {
    await client.createCollection('pts', { vectors: { size: 3, distance: 'Cosine' } });
    for (const [field_name, field_schema] of [['city', 'keyword'], ['n', 'integer'], ['price', 'float']]) {
      const r = await client.createPayloadIndex('pts', { field_name, field_schema, wait: true });
      assert.equal(r.status, 'completed');
    }
    const points = [
      { id: 1, vector: [1, 0, 0], payload: { city: 'Paris', n: 1, price: 1.5 } },
      { id: 2, vector: [0, 1, 0], payload: { city: 'Berlin', n: 2, price: 2.5 } },
      { id: 10, vector: [0, 0, 1], payload: { city: 'Paris', n: 10, price: 10.5 } },
      { id: 20, vector: [1, 1, 0], payload: { n: 20, price: 20.5 } },
      { id: UUID, vector: [1, 0, 1], payload: { city: 'Rome', n: 30, price: 30.5 } },
    ];
    const up = await client.upsert('pts', { wait: true, points });
    assert.equal(up.status, 'completed');
    assert.equal((await client.getCollection('pts')).points_count, 5);

    const got = await client.retrieve('pts', { ids: [UUID, 2, 99] });
    assert.deepEqual(got.map((p) => p.id), [UUID, 2]);
    assert.deepEqual(got[1].payload, { city: 'Berlin', n: 2, price: 2.5 });
    assert.equal(got[1].vector, undefined);

    const nearest = await client.query('pts', { query: [1, 0, 0.1], limit: 2 });
    assert.deepEqual(nearest.points.map((p) => p.id), [1, UUID]);
    assert.deepEqual(nearest.points[0].payload, { city: 'Paris', n: 1, price: 1.5 });

    const ids = async (filter) => (await client.query('pts', { query: [1, 1, 1], limit: 10, filter })).points.map((p) => p.id).sort();
    const filters = [
      [{ must: [{ key: 'city', match: { value: 'Paris' } }] }, [1, 10]],
      [{ must: [{ key: 'city', match: { any: ['Berlin', 'Rome'] } }] }, [2, UUID]],
      [{ must_not: [{ key: 'city', match: { value: 'Paris' } }] }, [2, 20, UUID]],
      [{ should: [{ key: 'n', range: { gte: 20 } }, { key: 'city', match: { value: 'Berlin' } }] }, [2, 20, UUID]],
      [{ must: [{ key: 'price', range: { gt: 2, lt: 11 } }] }, [10, 2]],
      [{ must: [{ key: 'city', is_empty: true }] }, [20]],
      [{ must: [{ is_empty: { key: 'city' } }] }, [20]],
      // A nested filter inside a clause, and a single condition in place of a list.
      [{ must: { key: 'city', match: { value: 'Paris' } }, must_not: [{ should: [{ key: 'n', range: { lt: 5 } }] }] }, [10]],
      [{ must: [{ key: 'city', match: { value: 'Nowhere' } }] }, []],
      // Whole groups under must_not: not empty, and not (Paris and n > 5).
      [{ must_not: [{ key: 'city', is_empty: true }] }, [1, 2, 10, UUID]],
      [{ must_not: [{ must: [{ key: 'city', match: { value: 'Paris' } }, { key: 'n', range: { gt: 5 } }] }] }, [1, 2, 20, UUID]],
      [{ must_not: [{ must_not: [{ key: 'n', range: { lt: 25 } }] }] }, [1, 2, 10, 20]],
    ];
    for (const [filter, want] of filters) assert.deepEqual(await ids(filter), [...want].sort(), JSON.stringify(filter));
    // A condition the server cannot read is refused on every route, never dropped.
    for (const filter of [
      { must: [{ has_id: [1] }] },
      { must_not: [{ key: 'city', match: { except: ['Paris'] } }] },
      { should: [{ key: 'city', match: { value: 'Paris' } }, { is_null: { key: 'city' } }] },
    ]) {
      await assert.rejects(client.query('pts', { query: [1, 1, 1], filter }), (e) => e.status === 400, JSON.stringify(filter));
      await assert.rejects(client.scroll('pts', { filter }), (e) => e.status === 400, JSON.stringify(filter));
      await assert.rejects(client.count('pts', { filter }), (e) => e.status === 400, JSON.stringify(filter));
    }

    // Scroll pages in id order: numbers by value, then the text id.
    const first = await client.scroll('pts', { limit: 2, with_payload: true });
    assert.deepEqual(first.points.map((p) => p.id), [1, 2]);
    assert.equal(first.next_page_offset, 10);
    const second = await client.scroll('pts', { limit: 2, offset: first.next_page_offset });
    assert.deepEqual(second.points.map((p) => p.id), [10, 20]);
    assert.equal(second.next_page_offset, UUID);
    const last = await client.scroll('pts', { limit: 2, offset: UUID });
    assert.deepEqual(last.points.map((p) => p.id), [UUID]);
    assert.equal(last.next_page_offset, null);

    const paris = { must: [{ key: 'city', match: { value: 'Paris' } }] };
    const filtered = await client.scroll('pts', { filter: paris, limit: 1, with_vector: true });
    assert.deepEqual(filtered.points.map((p) => [p.id, p.vector]), [[1, [1, 0, 0]]]);
    assert.equal(filtered.next_page_offset, 10);
    assert.equal((await client.count('pts', { filter: paris, exact: true })).count, 2);
    assert.equal((await client.count('pts', { exact: true })).count, 5);

    // The main port serves the same index.
    const found = await call(srv, 'POST', '/pts/_search', { query: { term: { city: 'Rome' } } });
    assert.equal(found.status, 200);
    assert.deepEqual(found.json.hits.hits.map((h) => h._id), [UUID]);

    const del = await client.delete('pts', { wait: true, points: [1, UUID, 404] });
    assert.equal(del.status, 'completed');
    assert.equal((await client.count('pts')).count, 3);
    assert.deepEqual((await client.retrieve('pts', { ids: [1, UUID, 2] })).map((p) => p.id), [2]);
    assert.equal(await client.deleteCollection('pts'), true);
  });

  test('query with `using` reaches a named vector; a main-port index with "vector" is a collection', async () => {
    await client.createCollection('multi', { vectors: { text: { size: 2, distance: 'Dot' }, image: { size: 3, distance: 'Euclid' } } });
    await client.upsert('multi', {
      wait: true,
      points: [
        { id: 1, vector: { text: [1, 0], image: [0, 0, 1] }, payload: { k: 'a' } },
        { id: 2, vector: { text: [0, 1], image: [1, 0, 0] }, payload: { k: 'b' } },
      ],
    });
    const byText = await client.query('multi', { query: [0, 3], using: 'text', limit: 1 });
    assert.deepEqual(byText.points.map((p) => [p.id, p.score]), [[2, 3]]);
    const byImage = await client.query('multi', { query: [0, 0, 1], using: 'image', limit: 2 });
    assert.deepEqual(byImage.points.map((p) => p.id), [1, 2]);
    assert.equal(byImage.points[0].score, 0);
    // Named vectors are stored beside the payload, not in it.
    assert.deepEqual((await client.retrieve('multi', { ids: [1] }))[0].payload, { k: 'a' });

    const made = await call(srv, 'PUT', '/plain', { mappings: { properties: { vector: { type: 'knn_vector', dimension: 2, space_type: 'l2' } } } });
    assert.equal(made.status, 200);
    await call(srv, 'PUT', '/plain/_doc/7?refresh=true', { vector: [3, 4], tag: 'x' });
    const info = await client.getCollection('plain');
    assert.deepEqual([info.points_count, info.config.params.vectors], [1, { size: 2, distance: 'Euclid' }]);
    const hit = await client.query('plain', { query: [0, 0] });
    // Euclid scores are the distance itself, as the peer answers them.
    assert.deepEqual(hit.points.map((p) => [p.id, p.score, p.payload]), [[7, 5, { tag: 'x' }]]);

    // A vector field mapped once the index already held documents has no vector index: the
    // client's query is refused, not answered as a server failure.
    await call(srv, 'PUT', '/late', {});
    await call(srv, 'PUT', '/late/_doc/1?refresh=true', { a: 1 });
    assert.equal((await call(srv, 'PUT', '/late/_mapping', { properties: { vector: { type: 'knn_vector', dimension: 2 } } })).status, 200);
    for (const [p, body] of [['query', { query: [1, 1] }], ['search', { vector: [1, 1] }]]) {
      const r = await call(qAddr, 'POST', `/collections/late/points/${p}`, body);
      assert.deepEqual([r.status, r.json], [400, { status: { error: 'vector name has no vector index' }, time: 0 }], p);
    }
  });

  test('an id the server answers reaches its point when sent back; only integers and UUIDs are written', async () => {
    await client.createCollection('ids', { vectors: { size: 2, distance: 'Cosine' } });
    const U = '9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d';
    const UP = U.toUpperCase();
    // Every spelling of one UUID is one point, shown lower case and hyphenated.
    for (const id of [UP, U.replaceAll('-', ''), `{${U}}`, `urn:uuid:${U}`, U]) {
      await client.upsert('ids', { wait: true, points: [{ id, vector: [1, 0], payload: { spelt: id } }] });
    }
    await client.upsert('ids', { wait: true, points: [{ id: 7, vector: [0, 1], payload: { spelt: 7 } }] });
    assert.deepEqual((await client.scroll('ids', { limit: 10 })).points.map((p) => p.id), [7, U]);
    assert.deepEqual((await client.retrieve('ids', { ids: [UP, 7] })).map((p) => [p.id, p.payload.spelt]), [[U, U], [7, 7]]);
    // A string that is no UUID is refused, the decimal text of an integer too: nothing is written.
    for (const id of ['007', '7', 'abc', '', `${U}0`]) {
      await assert.rejects(
        client.upsert('ids', { wait: true, points: [{ id, vector: [1, 1] }] }),
        (e) => e.status === 400 && /is not a UUID/.test(JSON.stringify(e.data)),
        id,
      );
    }
    await assert.rejects(client.retrieve('ids', { ids: ['7'] }), (e) => e.status === 400, 'an integer written as a string');
    assert.equal((await client.count('ids', { exact: true })).count, 2);

    // Documents written on the main port under other ids are answered as strings, and each
    // string reaches its document, never the point of the number it reads as.
    const mainIds = ['007', 'abc', '-7', '0', UP];
    for (const [k, id] of mainIds.entries()) {
      const r = await call(srv, 'PUT', `/ids/_doc/${encodeURIComponent(id)}`, { vector: [1, k + 2], spelt: id });
      assert.equal(r.status, 201, r.text);
    }
    await call(srv, 'POST', '/ids/_refresh');
    const listed = (await client.scroll('ids', { limit: 10 })).points.map((p) => p.id);
    assert.deepEqual(listed, [0, 7, '-7', '007', UP, U, 'abc']);
    const got = await client.retrieve('ids', { ids: listed });
    assert.deepEqual(got.map((p) => [p.id, p.payload.spelt]), [[0, '0'], [7, 7], ['-7', '-7'], ['007', '007'], [UP, UP], [U, U], ['abc', 'abc']]);
    const page = await client.scroll('ids', { limit: 2, offset: '007' });
    assert.deepEqual([page.points.map((p) => p.id), page.next_page_offset], [['007', UP], U]);
    const hits = await client.query('ids', { query: [1, 2], limit: 1, with_payload: true });
    assert.deepEqual(hits.points.map((p) => [p.id, p.payload.spelt]), [['007', '007']]);
    // Deleting by the answered strings deletes those documents and nothing else.
    assert.equal((await client.delete('ids', { wait: true, points: ['007', UP, '-7'] })).status, 'completed');
    assert.deepEqual((await client.scroll('ids', { limit: 10 })).points.map((p) => p.id), [0, 7, U, 'abc']);
    // A UUID in another spelling deletes the point it names.
    await client.delete('ids', { wait: true, points: [U.replaceAll('-', '').toUpperCase()] });
    assert.deepEqual((await client.scroll('ids', { limit: 10 })).points.map((p) => p.id), [0, 7, 'abc']);
    assert.equal(await client.deleteCollection('ids'), true);
  });
});

describe('Qdrant dialect on the wire', () => {
  let srv;
  let q;
  before(async () => {
    ({ srv, q } = await startWithQdrant());
    const ok = async (m, p, body) => {
      const r = await call(q, m, p, body);
      assert.equal(r.status, 200, `${m} ${p}: ${r.text}`);
    };
    await ok('PUT', '/collections/cos', { vectors: { size: 3, distance: 'Cosine' } });
    await ok('PUT', '/collections/dot', { vectors: { size: 3, distance: 'DOT' } });
    await ok('PUT', '/collections/euc', { vectors: { size: 3, distance: 'Euclid' }, hnsw_config: { m: 8, ef_construct: 64 }, quantization_config: { scalar: { type: 'int8' } } });
    for (const c of ['cos', 'dot', 'euc']) {
      await ok('PUT', `/collections/${c}/points`, { points: [{ id: 1, vector: [1, 2, 3], payload: { k: 1 } }, { id: 2, vector: [3, 2, 1] }] });
    }
  });
  after(async () => srv?.stop());

  test('routes, envelopes and errors', async () => {
    const body = (status, error) => ({ status, json: { status: { error }, time: 0 } });
    const cases = [
      // [method, path, body, expected status, expected body (exact) or null]
      ['GET', '/', undefined, 200, { title: 'qdrant - vector search engine (Korvanel Index Server dialect)', version: '1.12.0' }],
      ['PUT', '/', undefined, ...Object.values(body(404, 'not found'))],
      ['GET', '/collections/cos/points/x/y', undefined, 404, notFound],
      ['GET', '/_search', undefined, 404, notFound],
      ['POST', '/cos/_search', {}, 404, notFound],
      ['GET', '/collections/', undefined, 200, null],
      ['PUT', '/collections/new1', '{bad', ...Object.values(body(400, 'bad json'))],
      ['PUT', '/collections/new2', {}, ...Object.values(body(400, 'vectors config required'))],
      ['PUT', '/collections/new3', { vectors: { size: 3.5 } }, ...Object.values(body(400, 'bad vectors config'))],
      ['PUT', '/collections/new4', { vectors: { a: { size: 3 }, b: { size: 'x' } } }, ...Object.values(body(400, 'bad vectors config'))],
      ['PUT', '/collections/Bad-Name', { vectors: { size: 3 } }, ...Object.values(body(400, 'BadMapping'))],
      ['PUT', '/collections/new5', { vectors: { size: 0 } }, ...Object.values(body(400, 'bad vectors config'))],
      ['PUT', '/collections/new6', { vectors: { size: 65537 } }, ...Object.values(body(400, 'bad vectors config'))],
      ['PUT', '/collections/new7', { vectors: { size: 3 }, hnsw_config: { m: -5 } }, ...Object.values(body(400, 'bad vectors config'))],
      ['PUT', '/collections/new8', { vectors: { size: 3 }, hnsw_config: { ef_construct: 1e10 } }, ...Object.values(body(400, 'bad vectors config'))],
      ['POST', '/collections/cos/points/query', { query: [1e39, 2, 3] }, ...Object.values(body(400, 'bad vector'))],
      ['POST', '/collections/cos/points/search', { vector: [1, -1e39, 3] }, ...Object.values(body(400, 'bad vector'))],
      ['PUT', '/collections/cos', { vectors: { size: 3 } }, ...Object.values(body(409, 'IndexAlreadyExists'))],
      ['DELETE', '/collections/missing', undefined, 200, { result: false, status: 'ok', time: 0 }],
      ['GET', '/collections/missing', undefined, ...Object.values(body(404, 'collection not found'))],
      ['PUT', '/collections/cos/index', { schema: 'x' }, ...Object.values(body(400, 'field_name required'))],
      ['POST', '/collections/missing/points/search', { vector: [1, 2, 3] }, ...Object.values(body(404, 'collection not found'))],
      ['POST', '/collections/cos/points/search', { vector: [1, 'x'] }, ...Object.values(body(400, 'bad vector'))],
      ['POST', '/collections/cos/points/search', {}, ...Object.values(body(400, 'vector required'))],
      ['POST', '/collections/cos/points/search', { vector: { name: 'other', vector: [1, 2, 3] } }, ...Object.values(body(400, 'unknown vector name'))],
      ['POST', '/collections/cos/points/query', { query: [1, 'x'] }, ...Object.values(body(400, 'only vector (nearest) queries are supported'))],
      ['POST', '/collections/cos/points/query', { query: { recommend: {} } }, ...Object.values(body(400, 'only vector (nearest) queries are supported'))],
      ['POST', '/collections/cos/points/query', {}, ...Object.values(body(400, 'query required'))],
      ['POST', '/collections/cos/points/query', { query: [1, 2] }, ...Object.values(body(400, 'bad vector'))],
      ['POST', '/collections/cos/points/delete', { filter: { must: [] } }, ...Object.values(body(400, 'points list required (filter-based delete: use the OpenSearch dialect)'))],
      ['POST', '/collections/cos/points/query', { query: [1, 2, 3], filter: { must: [{ key: 'k', match: { value: 1 } }] } }, ...Object.values(body(400, 'filter uses payload field "k" without a payload index (declare it before inserting points)'))],
      ['POST', '/collections/cos/points/count', { filter: { must: [{ key: 'k', match: { value: 1 } }] } }, 400, null],
      ['POST', '/collections/cos/points/scroll', { filter: { must: [{ key: 'k', match: { value: 1 } }] } }, 400, null],
      ['POST', '/collections/cos/points/count', '{"filter":', ...Object.values(body(400, 'bad json'))],
      ['PUT', '/collections/cos/points', { nope: 1 }, ...Object.values(body(400, 'points required'))],
      ['PUT', '/collections/cos/points', { points: {} }, ...Object.values(body(400, 'points must be an array'))],
      ['POST', '/collections/cos/points', {}, ...Object.values(body(400, 'ids required'))],
      ['PUT', '/collections/missing/points', { points: [] }, ...Object.values(body(404, 'IndexNotFound'))],
      ['POST', '/collections/missing/points/count', undefined, ...Object.values(body(404, 'collection not found'))],
    ];
    for (const [method, p, b, status, want] of cases) {
      const r = await call(q, method, p, b);
      assert.equal(r.status, status, `${method} ${p} ${JSON.stringify(b)}: ${r.text}`);
      if (want) assert.deepEqual(r.json, want, `${method} ${p}`);
      else if (status >= 400) assert.equal(typeof r.json.status.error, 'string');
    }
    // Nothing of the refused creations exists.
    const list = await call(q, 'GET', '/collections');
    assert.deepEqual(list.json.result.collections.map((c) => c.name).sort(), ['cos', 'dot', 'euc']);
  });

  test('exact matches score 1 (cosine), the product (dot) and 0 (euclid); search answers a list', async () => {
    const want = { cos: 1, dot: 14, euc: 0 };
    for (const [c, score] of Object.entries(want)) {
      const r = await call(q, 'POST', `/collections/${c}/points/search`, { vector: [1, 2, 3], limit: 1 });
      assert.equal(r.status, 200);
      assert.equal(r.json.status, 'ok');
      assert.ok(Array.isArray(r.json.result));
      const [hit] = r.json.result;
      assert.deepEqual([hit.id, hit.version, hit.payload], [1, 0, { k: 1 }]);
      assert.ok(Math.abs(hit.score - score) < 1e-5, `${c}: ${hit.score}`);
    }
    const bare = await call(q, 'POST', '/collections/dot/points/search', { vector: [1, 0, 0], limit: 0, with_payload: false });
    assert.deepEqual(bare.json.result, [{ id: 2, version: 0, score: 3 }]);
    const info = await call(q, 'GET', '/collections/dot');
    assert.deepEqual(info.json.result.config.params.vectors, { size: 3, distance: 'Dot' });
  });

  test('hnsw and quantization settings reach the mapping', async () => {
    const m = await call(srv, 'GET', '/euc/_mapping');
    assert.deepEqual(m.json.euc.mappings.properties.vector.method, {
      name: 'hnsw',
      parameters: { m: 8, ef_construction: 64, quantization: 'int8' },
    });
    const d = await call(srv, 'GET', '/dot/_mapping');
    assert.deepEqual(d.json.dot.mappings.properties.vector.method, { name: 'hnsw', parameters: { m: 24, ef_construction: 128 } });
  });

  test('scroll pages follow one order over integer and UUID ids, and resume past a deleted offset', async () => {
    await call(q, 'PUT', '/collections/mixed', { vectors: { size: 2 } });
    const ids = [2, 10, '1a2b3c4d-0000-4000-8000-000000000000', 3, '0a2b3c4d-0000-4000-8000-000000000000'];
    const up = await call(q, 'PUT', '/collections/mixed/points', { points: ids.map((id) => ({ id, vector: [1, 1] })) });
    assert.equal(up.status, 200, up.text);
    const seen = [];
    let offset = null;
    do {
      const r = await call(q, 'POST', '/collections/mixed/points/scroll', { limit: 2, offset });
      seen.push(...r.json.result.points.map((p) => p.id));
      offset = r.json.result.next_page_offset;
    } while (offset !== null && seen.length < 10);
    assert.deepEqual(seen, [2, 3, 10, '0a2b3c4d-0000-4000-8000-000000000000', '1a2b3c4d-0000-4000-8000-000000000000']);

    const first = await call(q, 'POST', '/collections/mixed/points/scroll', { limit: 1 });
    assert.equal(first.json.result.next_page_offset, 3);
    await call(q, 'POST', '/collections/mixed/points/delete', { points: [3] });
    const next = await call(q, 'POST', '/collections/mixed/points/scroll', { limit: 1, offset: 3 });
    assert.deepEqual(next.json.result.points.map((p) => p.id), [10]);
    await call(q, 'DELETE', '/collections/mixed');
  });

  test('point ids are unsigned 64-bit integers or UUIDs: others are refused, the largest page in order', async () => {
    // Raw bodies: JavaScript numbers cannot carry these ids exactly.
    await call(q, 'PUT', '/collections/u64', { vectors: { size: 2 } });
    const idErr = (where) => `bad id at ${where}: an id must be an unsigned 64-bit integer or a UUID`;
    const pointErr = (n) => `bad point ${n}: an id must be an unsigned 64-bit integer or a UUID`;
    const rows = [
      ['PUT', '/collections/u64/points', '{"points":[{"id":1,"vector":[1,1]},{"id":-1,"vector":[1,1]}]}', pointErr(1)],
      ['PUT', '/collections/u64/points', '{"points":[{"id":18446744073709551616,"vector":[1,1]}]}', pointErr(0)],
      ['PUT', '/collections/u64/points', '{"points":[{"id":-9223372036854775808,"vector":[1,1]}]}', pointErr(0)],
      ['POST', '/collections/u64/points', '{"ids":[1,-1]}', idErr('ids[1]')],
      ['POST', '/collections/u64/points', '{"ids":[true]}', idErr('ids[0]')],
      ['POST', '/collections/u64/points/delete', '{"points":[{"x":1}]}', idErr('points[0]')],
      ['POST', '/collections/u64/points/delete', '{"points":[1,-1]}', idErr('points[1]')],
      ['POST', '/collections/u64/points/delete', '{"points":[18446744073709551616]}', idErr('points[0]')],
      ['POST', '/collections/u64/points/scroll', '{"offset":-1}', 'bad offset: an id must be an unsigned 64-bit integer or a UUID'],
    ];
    for (const [method, p, b, error] of rows) {
      const r = await call(q, method, p, b);
      assert.deepEqual([r.status, r.json], [400, { status: { error }, time: 0 }], `${method} ${p} ${b}`);
    }
    assert.equal((await call(q, 'POST', '/collections/u64/points/count', {})).json.result.count, 0);

    const up = await call(q, 'PUT', '/collections/u64/points', `{"points":[${[
      '1', '9223372036854775808', '18446744073709551615', `"${UUID}"`,
    ].map((id) => `{"id":${id},"vector":[1,1]}`).join(',')}]}`);
    assert.equal(up.status, 200, up.text);
    const idsOf = (text) => [...text.matchAll(/"id":(\d+|"[^"]*")/g)].map((m) => m[1]);
    const scroll = async (b) => (await call(q, 'POST', '/collections/u64/points/scroll', b)).text;
    assert.deepEqual(idsOf(await scroll('{"limit":10}')), ['1', '9223372036854775808', '18446744073709551615', `"${UUID}"`]);
    assert.deepEqual(idsOf(await scroll('{"limit":10,"offset":18446744073709551615}')), ['18446744073709551615', `"${UUID}"`]);
    assert.match(await scroll('{"limit":1,"offset":9223372036854775808}'), /"next_page_offset":18446744073709551615[,}]/);
    const got = await call(q, 'POST', '/collections/u64/points', '{"ids":[18446744073709551615]}');
    assert.deepEqual(idsOf(got.text), ['18446744073709551615']);
    assert.equal((await call(q, 'POST', '/collections/u64/points/delete', '{"points":[18446744073709551615]}')).status, 200);
    assert.deepEqual(idsOf(await scroll('{"limit":10}')), ['1', '9223372036854775808', `"${UUID}"`]);
    await call(q, 'DELETE', '/collections/u64');
  });

  test('an upsert with a bad vector is refused whole, naming the point', async () => {
    const bad = [
      [{ id: 5, vector: [1, 2, 3] }, { id: 6, vector: [1, 2, 1e39] }],
      [{ id: 5, vector: [1, 2, 3] }, { id: 6, vector: [1, 2] }],
      [{ id: 5, vector: [1, 2, 3] }, { id: UUID, vector: [1, 'x', 3] }],
      [{ id: 5, vector: [1, 2, 3] }, { id: 6, vector: { other: [1, 2, 3] } }],
    ];
    for (const points of bad) {
      const r = await call(q, 'PUT', '/collections/cos/points', { points });
      assert.equal(r.status, 400, r.text);
      assert.match(r.json.status.error, new RegExp(`point ${points[1].id}`));
    }
    const left = await call(q, 'POST', '/collections/cos/points', { ids: [5, 6, UUID] });
    assert.deepEqual(left.json.result, []);
    assert.equal((await call(q, 'POST', '/collections/cos/points/count')).json.result.count, 2);

    // A point the store cannot hold (no usable id, an id it refuses) refuses the whole request
    // with a 400, writing nothing.
    const good = { id: 42, vector: [1, 1, 1] };
    for (const [points, error] of [
      [[good, { id: true, vector: [1, 1, 1] }], /^bad point 1: /],
      [[good, 7], /^bad point 1: /],
      [[good, { vector: [1, 1, 1] }], /^bad point 1: /],
      [[good, { id: 1.5, vector: [1, 1, 1] }], /^bad point 1: /],
      [[good, { id: '', vector: [1, 1, 1] }], /^bad point 1: "" is not a UUID/],
      [[good, { id: 'a\u0000b', vector: [1, 1, 1] }], /^bad point 1: /],
      [[good, { id: 'x'.repeat(600), vector: [1, 1, 1] }], /^bad point 1: /],
    ]) {
      const r = await call(q, 'PUT', '/collections/cos/points', { points });
      assert.equal(r.status, 400, `${JSON.stringify(points).slice(0, 80)}: ${r.text}`);
      assert.match(r.json.status.error, error);
    }
    assert.deepEqual((await call(q, 'POST', '/collections/cos/points', { ids: [42] })).json.result, []);
    const mixed = await call(q, 'PUT', '/collections/cos/points', { points: [good] });
    assert.deepEqual(mixed.json, { result: { operation_id: 0, status: 'completed' }, status: 'ok', time: 0 });
    const stored = await call(q, 'POST', '/collections/cos/points', { ids: [42] });
    assert.deepEqual(stored.json.result, [{ id: 42, version: 0, payload: {} }]);
    await call(q, 'POST', '/collections/cos/points/delete', { points: [42] });
  });
});

describe('Qdrant requests the server does not carry out', () => {
  let srv;
  let client;
  let qAddr;
  before(async () => {
    const s = await startWithQdrant();
    srv = s.srv;
    qAddr = s.q;
    client = new QdrantClient({ url: `http://127.0.0.1:${s.qport}`, checkCompatibility: false });
    for (const [name, distance] of [['dotc', 'Dot'], ['eucc', 'Euclid'], ['cosc', 'Cosine']]) {
      await client.createCollection(name, { vectors: { size: 3, distance } });
      await client.upsert(name, { wait: true, points: [{ id: 1, vector: [1, 0, 0] }, { id: 2, vector: [0, 1, 0] }, { id: 3, vector: [0.9, 0.1, 0] }] });
    }
  });
  after(async () => srv?.stop());

  // The error text the client hands on for a refused request.
  const refusal = async (promise) => {
    try {
      await promise;
    } catch (e) {
      return { status: e.status, error: e.data?.status?.error ?? e.message };
    }
    return { status: 200 };
  };

  test('a query beside "nearest" is refused naming its member, never run as a plain nearest query', async () => {
    const table = [
      // [query, status, error pattern]
      [{ nearest: [1, 0, 0], mmr: { diversity: 1, candidates_limit: 3 } }, 400, /"mmr"/],
      [{ mmr: { diversity: 1 }, nearest: [1, 0, 0] }, 400, /"mmr"/],
      [{ nearest: [1, 0, 0], lookup: 'x' }, 400, /"lookup"/],
      [{ nearest: [1, 0, 0] }, 200, null],
    ];
    for (const [query, status, error] of table) {
      const got = await refusal(client.query('dotc', { query, limit: 2 }));
      assert.equal(got.status, status, JSON.stringify(query));
      if (error) assert.match(got.error, error, JSON.stringify(query));
    }
  });

  test('an upsert into a vector field mapped after points arrived is refused, writing nothing', async () => {
    const put = (p, body) => call(srv, 'PUT', p, body);
    assert.equal((await put('/late/_doc/1?refresh=true', { t: 'x' })).status, 201);
    assert.equal((await put('/late/_mapping', { properties: { vector: { type: 'knn_vector', dimension: 3 } } })).status, 200);
    const table = [
      { points: [{ id: 2, vector: [1, 0, 0], payload: { t: 'y' } }] },
      { points: [{ id: 3, vector: { vector: [1, 0, 0] } }] },
    ];
    for (const body of table) {
      const got = await refusal(client.upsert('late', { wait: true, ...body }));
      assert.equal(got.status, 400, JSON.stringify(body));
      assert.match(got.error, /vector "vector" has no vector index/);
    }
    assert.equal((await client.count('late')).count, 1);
    assert.deepEqual(await client.retrieve('late', { ids: [2, 3] }), []);
  });

  test('a payload index declared once points exist is refused naming the field; so is a filter on it', async () => {
    await client.createCollection('lateidx', { vectors: { size: 2, distance: 'Euclid' } });
    assert.equal((await client.createPayloadIndex('lateidx', { field_name: 'n', field_schema: 'integer', wait: true })).status, 'completed');
    const point = (id) => ({ id, vector: [id, 0], payload: { city: id % 2 ? 'Paris' : 'Rome', n: id, m: id } });
    await client.upsert('lateidx', { wait: true, points: [1, 2, 3, 4].map(point) });

    const late = (field) => new RegExp(`^payload index on "${field}" not created: the collection already holds points.*create the collection again, declare the index, then upsert the points$`);
    const table = [
      // [declaration, status, error pattern]
      [{ field_name: 'city', field_schema: 'keyword' }, 400, late('city')],
      [{ field_name: 'm', field_schema: 'integer' }, 400, late('m')],
      [{ field_name: 'city', field_schema: 'text' }, 400, late('city')],
      // Declared before the points: declaring it again changes nothing and is done.
      [{ field_name: 'n', field_schema: 'integer' }, 200, null],
    ];
    for (const [decl, status, error] of table) {
      const got = await refusal(client.createPayloadIndex('lateidx', { ...decl, wait: true }));
      assert.equal(got.status, status, JSON.stringify(decl));
      if (error) assert.match(got.error, error, JSON.stringify(decl));
    }
    // Nothing of the refused declarations was mapped.
    const props = (await call(srv, 'GET', '/lateidx/_mapping')).json.lateidx.mappings.properties;
    assert.deepEqual(Object.keys(props).sort(), ['n', 'vector']);

    // Points upserted afterwards change nothing: a filter on the field is refused, naming it,
    // on every route that filters; the field indexed in time filters every point.
    await client.upsert('lateidx', { wait: true, points: [point(5)] });
    const paris = { must: [{ key: 'city', match: { value: 'Paris' } }] };
    const undeclared = /^filter uses payload field "city" without a payload index/;
    for (const [name, run] of [
      ['query', () => client.query('lateidx', { query: [0, 0], filter: paris })],
      ['scroll', () => client.scroll('lateidx', { filter: paris })],
      ['count', () => client.count('lateidx', { filter: paris })],
    ]) {
      const got = await refusal(run());
      assert.equal(got.status, 400, name);
      assert.match(got.error, undeclared, name);
    }
    const searched = await call(qAddr, 'POST', '/collections/lateidx/points/search', { vector: [0, 0], filter: paris });
    assert.equal(searched.status, 400);
    assert.match(searched.json.status.error, undeclared);
    assert.equal((await client.count('lateidx', { filter: { must: [{ key: 'n', range: { gte: 2 } }] }, exact: true })).count, 4);

    // Declared on an empty collection, the index covers the points that follow.
    await client.createCollection('earlyidx', { vectors: { size: 2, distance: 'Euclid' } });
    assert.equal((await client.createPayloadIndex('earlyidx', { field_name: 'city', field_schema: 'keyword', wait: true })).status, 'completed');
    await client.upsert('earlyidx', { wait: true, points: [1, 2, 3].map(point) });
    assert.equal((await client.count('earlyidx', { filter: paris, exact: true })).count, 2);
  });

  test('a score of zero is 0, never -0', async () => {
    const table = [
      // [collection, query vector, id whose score is zero]
      ['dotc', [1, 0, 0], 2],
      ['dotc', [0, 0, 1], 1],
      ['eucc', [1, 0, 0], 1],
    ];
    for (const [name, vector, id] of table) {
      const raw = await call(qAddr, 'POST', `/collections/${name}/points/query`, { query: vector, limit: 3 });
      assert.equal(raw.status, 200, raw.text);
      assert.doesNotMatch(raw.text, /"score":-0[,}]/, `${name} ${vector}`);
      const { points } = await client.query(name, { query: vector, limit: 3 });
      const hit = points.find((p) => p.id === id);
      assert.ok(hit && Object.is(hit.score, 0), `${name} ${vector}: ${JSON.stringify(points)}`);
    }
  });
});

describe('Qdrant pages of nearest points', () => {
  let srv;
  let client;
  let qAddr;
  before(async () => {
    // A small top-k cap, so a page beyond it is within reach of five points.
    const s = await startWithQdrant({ 'scan.topk-cap': '6' });
    srv = s.srv;
    qAddr = s.q;
    client = new QdrantClient({ url: `http://127.0.0.1:${s.qport}`, checkCompatibility: false });
    await client.createCollection('pg', { vectors: { size: 2, distance: 'Euclid' } });
    await client.createPayloadIndex('pg', { field_name: 'parity', field_schema: 'keyword', wait: true });
    // Point i lies at distance i from the origin, so the nearest order is 1, 2, 3, 4, 5.
    const points = [1, 2, 3, 4, 5].map((id) => ({ id, vector: [id, 0], payload: { parity: id % 2 ? 'odd' : 'even' } }));
    await client.upsert('pg', { wait: true, points });
  });
  after(async () => srv?.stop());

  // The client has no call of the search route (it is older than the query route), so that one
  // goes on the wire.
  const routes = {
    query: async (body) => (await client.query('pg', { query: [0, 0], with_payload: false, ...body })).points.map((p) => p.id),
    search: async (body) => {
      const r = await call(qAddr, 'POST', '/collections/pg/points/search', { vector: [0, 0], with_payload: false, ...body });
      assert.equal(r.status, 200, r.text);
      return r.json.result.map((p) => p.id);
    },
  };

  test('search and query walk forward with offset until an empty page', async () => {
    const odd = { must: [{ key: 'parity', match: { value: 'odd' } }] };
    const cases = [
      // [limit, filter, the pages a client walks]
      [2, undefined, [[1, 2], [3, 4], [5], []]],
      [3, undefined, [[1, 2, 3], [4, 5], []]],
      [1, odd, [[1], [3], [5], []]],
      [2, odd, [[1, 3], [5], []]],
    ];
    for (const [route, run] of Object.entries(routes)) {
      for (const [limit, filter, want] of cases) {
        const pages = [];
        for (let offset = 0; pages.length < 8; offset += limit) {
          const page = await run({ limit, offset, filter });
          pages.push(page);
          if (page.length === 0) break;
        }
        assert.deepEqual(pages, want, `${route} limit ${limit} ${JSON.stringify(filter)}`);
      }
    }
  });

  test('an offset past the end is an empty page; one that cannot be served is refused', async () => {
    const table = [
      // [body, status, ids or error pattern]
      [{ limit: 2, offset: 5 }, 200, []],
      [{ limit: 2, offset: 1e9 }, 200, []],
      [{ limit: 2, offset: null }, 200, [1, 2]],
      [{ limit: 2, offset: 4 }, 200, [5]],
      [{ limit: 2, offset: -1 }, 400, /^bad offset: offset must be a non-negative integer$/],
      [{ limit: 2, offset: 1.5 }, 400, /^bad offset/],
      [{ limit: 2, offset: '2' }, 400, /^bad offset/],
      // Four points passed over and three on the page need seven hits of a search capped at six.
      [{ limit: 3, offset: 4 }, 400, /^offset \+ limit is 7: a search returns at most 6 points \(scan\.topk-cap\)$/],
      // Past the 64-bit range an offset is still an integer: what bounds it is the same cap.
      ['{"limit":2,"offset":9223372036854775808}', 400, /^offset is 9223372036854775808: a search returns at most 6 points \(scan\.topk-cap\)$/],
      ['{"limit":2,"offset":-9223372036854775809}', 400, /^bad offset: offset must be a non-negative integer$/],
    ];
    for (const [route, base] of [['search', { vector: [0, 0] }], ['query', { query: [0, 0] }]]) {
      for (const [body, status, want] of table) {
        // A body given as text keeps numbers JSON.stringify would rewrite.
        const sent = typeof body === 'string' ? `${JSON.stringify({ ...base, with_payload: false }).slice(0, -1)},${body.slice(1)}` : { ...base, with_payload: false, ...body };
        const r = await call(qAddr, 'POST', `/collections/pg/points/${route}`, sent);
        const label = `${route} ${JSON.stringify(body)}: ${r.text}`;
        assert.equal(r.status, status, label);
        if (status === 200) {
          const points = route === 'search' ? r.json.result : r.json.result.points;
          assert.deepEqual(points.map((p) => p.id), want, label);
        } else {
          assert.match(r.json.status.error, want, label);
        }
      }
    }
  });
});

describe('Qdrant dialect with keys', () => {
  const ADMIN = 'admin-secret';
  const KEYS = ['reader|rsecret|*|read', 'writer|wsecret|*|write', 'narrow|nsecret|c|read', 'pub|psecret|pub*|write'].join(';');
  let srv;
  let q;
  const as = (secret, header = 'api-key') => ({ [header]: secret });
  before(async () => {
    ({ srv, q } = await startWithQdrant({ 'server.api-key': ADMIN, 'security.keys': KEYS }));
    for (const c of ['c', 'scrollable']) {
      assert.equal((await call(q, 'PUT', `/collections/${c}`, { vectors: { size: 2 } }, as(ADMIN))).status, 200);
      const up = await call(q, 'PUT', `/collections/${c}/points`, { points: [{ id: 1, vector: [1, 0] }] }, as(ADMIN));
      assert.equal(up.status, 200);
    }
  });
  after(async () => srv?.stop());

  test('every path needs a key; a read key reads and never writes', async () => {
    const R = as('rsecret');
    const cases = [
      // [headers, method, path, body, status]
      [{}, 'GET', '/', undefined, 401],
      [{}, 'GET', '/collections', undefined, 401],
      [as('wrong'), 'GET', '/', undefined, 401],
      [R, 'GET', '/', undefined, 200],
      [as('rsecret', 'authorization'), 'GET', '/', undefined, 401],
      [{ authorization: 'Bearer rsecret' }, 'GET', '/collections/c', undefined, 200],
      [R, 'POST', '/collections/c/points/query', { query: [1, 0] }, 200],
      [R, 'POST', '/collections/c/points/search', { vector: [1, 0] }, 200],
      [R, 'POST', '/collections/c/points', { ids: [1] }, 200],
      [R, 'POST', '/collections/c/points/scroll', {}, 200],
      [R, 'POST', '/collections/c/points/count', {}, 200],
      [R, 'GET', '/collections/c/exists', undefined, 200],
      [R, 'PUT', '/collections/c/points', { points: [{ id: 9, vector: [0, 1] }] }, 403],
      [R, 'POST', '/collections/c/points/delete', { points: [1] }, 403],
      [R, 'DELETE', '/collections/c', undefined, 403],
      [R, 'DELETE', '//collections/c', undefined, 403],
      [R, 'DELETE', '/collections//c/', undefined, 403],
      [R, 'PUT', '/collections/c/index', { field_name: 'x' }, 403],
      [R, 'PUT', '/collections/new', { vectors: { size: 2 } }, 403],
      [R, 'PUT', '/collections/scrollable/points', { points: [{ id: 9, vector: [0, 1] }] }, 403],
      [R, 'POST', '/collections/scrollable/points/delete', { points: [1] }, 403],
      [R, 'DELETE', '/collections/scrollable', undefined, 403],
      [as('wsecret'), 'PUT', '/collections/c/points', { points: [{ id: 3, vector: [0, 1] }] }, 200],
    ];
    for (const [headers, method, p, body, status] of cases) {
      const r = await call(q, method, p, body, headers);
      assert.equal(r.status, status, `${JSON.stringify(headers)} ${method} ${p}: ${r.text}`);
      if (status === 403) assert.deepEqual(r.json, { status: { error: 'api key is not authorized for this collection' }, time: 0 });
    }
    // Nothing the read key tried changed anything.
    for (const c of ['c', 'scrollable']) {
      const ids = await call(q, 'POST', `/collections/${c}/points/scroll`, {}, as(ADMIN));
      assert.deepEqual(ids.json.result.points.map((p) => p.id), c === 'c' ? [1, 3] : [1]);
    }
    assert.equal((await call(q, 'GET', '/collections/new/exists', undefined, as(ADMIN))).json.result.exists, false);
  });

  test('a narrow key lists and reaches only its collections', async () => {
    const N = as('nsecret');
    const list = await call(q, 'GET', '/collections', undefined, N);
    assert.deepEqual(list.json.result.collections, [{ name: 'c' }]);
    assert.equal((await call(q, 'POST', '/collections/c/points/count', {}, N)).status, 200);
    assert.equal((await call(q, 'POST', '/collections/scrollable/points/count', {}, N)).status, 403);
    assert.equal((await call(q, 'GET', '/collections/scrollable', undefined, N)).status, 403);
  });

  test('an alias is judged by the collection behind it, as on the main port', async () => {
    const main = { host: '127.0.0.1', port: srv.port };
    const admin = { authorization: `Bearer ${ADMIN}` };
    const made = await call(main, 'POST', '/_aliases', { actions: [{ add: { index: 'scrollable', alias: 'pub-c' } }] }, admin);
    assert.equal(made.status, 200, made.text);
    assert.equal((await call(main, 'GET', '/pub-c/_search', undefined, { authorization: 'Bearer psecret' })).status, 403);
    const P = as('psecret');
    for (const [method, p, body] of [
      ['POST', '/collections/pub-c/points', { ids: [1] }],
      ['POST', '/collections/pub-c/points/query', { query: [1, 0] }],
      ['POST', '/collections/pub-c/points/scroll', {}],
      ['GET', '/collections/pub-c', undefined],
      ['PUT', '/collections/pub-c/points', { points: [{ id: 7, vector: [0, 1] }] }],
      ['POST', '/collections/pub-c/points/delete', { points: [1] }],
    ]) {
      const r = await call(q, method, p, body, P);
      assert.equal(r.status, 403, `${method} ${p}: ${r.text}`);
    }
    const ids = await call(q, 'POST', '/collections/scrollable/points/scroll', {}, as(ADMIN));
    assert.deepEqual(ids.json.result.points.map((p) => p.id), [1]);
  });

  test('the official client sends its key', async () => {
    const client = new QdrantClient({ url: `http://127.0.0.1:${q.port}`, apiKey: 'rsecret', checkCompatibility: false });
    assert.equal((await client.count('c')).count, 2);
    await assert.rejects(client.upsert('c', { points: [{ id: 4, vector: [1, 1] }] }), (e) => e.status === 403);
  });
});

describe('dialect listeners at start-up', () => {
  test('two dialects on one port end start-up naming the second', async () => {
    const port = await freePort();
    const main = await freePort();
    const r = await runToExit({
      config: {
        'server.host': '127.0.0.1',
        'server.port': String(main),
        'server.api-key': 'none',
        'data.dir': fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-qd-')),
        'dialects.qdrant-port': String(port),
        'dialects.pinecone-port': ` ${port} `,
      },
    });
    assert.equal(r.code, 1, r.stderr);
    assert.match(r.stdout, new RegExp(`^qdrant dialect on http://127\\.0\\.0\\.1:${port}$`, 'm'));
    assert.match(r.stderr, new RegExp(`^pinecone dialect listen failed on port ${port}: ListenFailed \\(Address already in use\\)$`, 'm'));
  });

  test('with TLS the Qdrant port speaks HTTPS and says so', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-qdtls-'));
    const cert = path.join(dir, 'c.crt');
    const key = path.join(dir, 'c.key');
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=localhost',
      '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert,
    ], { stdio: 'ignore' });
    const { srv, qport } = await startWithQdrant({ 'server.ssl-cert': cert, 'server.ssl-key': key });
    try {
      assert.match(srv.stdout(), new RegExp(`^qdrant dialect on https://127\\.0\\.0\\.1:${qport}$`, 'm'));
      const ca = fs.readFileSync(cert);
      const r = await new Promise((resolve, reject) => {
        https.get({ host: '127.0.0.1', port: qport, path: '/collections', ca, agent: false }, (res) => {
          let text = '';
          res.on('data', (d) => (text += d));
          res.on('end', () => resolve({ status: res.statusCode, text }));
        }).on('error', reject);
      });
      assert.equal(r.status, 200);
      assert.deepEqual(JSON.parse(r.text), { result: { collections: [] }, status: 'ok', time: 0 });
    } finally {
      await srv.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
