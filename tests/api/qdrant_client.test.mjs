// The Qdrant dialect as the official client and the peer's own fixtures use it: dropping before
// creating, collection info against the members the client's types require, payload indexes
// given as objects and holding lists, filters checked against a model on every road that
// filters, the options that shape returned points, and batches that are refused whole.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { QdrantClient } from '@qdrant/js-client-rest';

import { call } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

async function start() {
  const qport = await freePort();
  const srv = await startServer({ config: { 'server.api-key': 'none', 'dialects.qdrant-port': String(qport) } });
  return {
    srv,
    q: { host: '127.0.0.1', port: qport },
    client: new QdrantClient({ url: `http://127.0.0.1:${qport}`, checkCompatibility: false }),
  };
}

// The status and error text of a call the client rejects; status 200 when it went through.
async function refusal(promise) {
  try {
    await promise;
  } catch (e) {
    return { status: e.status, error: e.data?.status?.error ?? e.message };
  }
  return { status: 200 };
}

// Required members of the answers, as the client's generated types
// (dist/types/openapi/generated_schema.d.ts) declare them; wal_config and the two optimiser
// members that the types now mark optional were required at the version the port announces.
const REQUIRED = {
  CollectionInfo: ['status', 'optimizer_status', 'segments_count', 'config', 'payload_schema'],
  CollectionConfig: ['params', 'hnsw_config', 'optimizer_config', 'wal_config'],
  HnswConfig: ['m', 'ef_construct', 'full_scan_threshold'],
  OptimizersConfig: ['deleted_threshold', 'vacuum_min_vector_number', 'default_segment_number', 'flush_interval_sec'],
  WalConfig: ['wal_capacity_mb', 'wal_segments_ahead'],
  VectorParams: ['size', 'distance'],
  PayloadIndexInfo: ['data_type', 'points'],
};
const DISTANCES = ['Cosine', 'Euclid', 'Dot', 'Manhattan'];
const PAYLOAD_TYPES = ['keyword', 'integer', 'float', 'geo', 'text', 'bool', 'datetime', 'uuid'];

function assertMembers(obj, type, where) {
  assert.ok(obj && typeof obj === 'object', `${where}: ${JSON.stringify(obj)}`);
  for (const m of REQUIRED[type]) assert.ok(m in obj && obj[m] !== null, `${where} (${type}) lacks ${m}: ${JSON.stringify(obj)}`);
}
const isCount = (n) => Number.isInteger(n) && n >= 0;

// Checks a collection info answer against the schema; returns its vectors config.
function assertCollectionInfo(info, name) {
  assertMembers(info, 'CollectionInfo', name);
  assert.ok(['green', 'yellow', 'grey', 'red'].includes(info.status));
  assert.ok(info.optimizer_status === 'ok' || typeof info.optimizer_status?.error === 'string');
  assert.ok(isCount(info.segments_count) && info.segments_count >= 1);
  assertMembers(info.config, 'CollectionConfig', `${name}.config`);
  assertMembers(info.config.hnsw_config, 'HnswConfig', `${name}.hnsw_config`);
  for (const k of REQUIRED.HnswConfig) assert.ok(isCount(info.config.hnsw_config[k]), k);
  assertMembers(info.config.optimizer_config, 'OptimizersConfig', `${name}.optimizer_config`);
  for (const k of REQUIRED.OptimizersConfig) assert.ok(typeof info.config.optimizer_config[k] === 'number', k);
  assertMembers(info.config.wal_config, 'WalConfig', `${name}.wal_config`);
  const vectors = info.config.params.vectors;
  const params = 'size' in vectors ? [vectors] : Object.values(vectors);
  for (const p of params) {
    assertMembers(p, 'VectorParams', `${name}.vectors`);
    assert.ok(DISTANCES.includes(p.distance), p.distance);
  }
  for (const [field, idx] of Object.entries(info.payload_schema)) {
    assertMembers(idx, 'PayloadIndexInfo', `${name}.payload_schema.${field}`);
    assert.ok(PAYLOAD_TYPES.includes(idx.data_type), idx.data_type);
    assert.ok(isCount(idx.points));
  }
  // The bounds of the peer's schema, which its own test suite checks every answer against.
  const { hnsw_config: hnsw, optimizer_config: opt, wal_config: wal, params: cp } = info.config;
  const bounds = [
    ['hnsw_config.ef_construct', hnsw.ef_construct, 4],
    ['hnsw_config.full_scan_threshold', hnsw.full_scan_threshold, 10],
    ['optimizer_config.vacuum_min_vector_number', opt.vacuum_min_vector_number, 100],
    ['optimizer_config.default_segment_number', opt.default_segment_number, 0],
    ['optimizer_config.flush_interval_sec', opt.flush_interval_sec, 0],
    ['wal_config.wal_capacity_mb', wal.wal_capacity_mb, 1],
    ['wal_config.wal_segments_ahead', wal.wal_segments_ahead, 0],
    ['params.shard_number', cp.shard_number, 1],
    ['params.replication_factor', cp.replication_factor, 1],
    ['params.write_consistency_factor', cp.write_consistency_factor, 1],
  ];
  for (const [what, v, min] of bounds) assert.ok(Number.isInteger(v) && v >= min, `${name}.${what} is ${v}, below ${min}`);
  assert.ok(opt.deleted_threshold >= 0 && opt.deleted_threshold <= 1, `${name} deleted_threshold ${opt.deleted_threshold}`);
  for (const p of params) assert.ok(Number.isInteger(p.size) && p.size >= 1 && p.size <= 65536, `${name} size ${p.size}`);
  return vectors;
}

describe('Qdrant collections through the official client', () => {
  let srv;
  let q;
  let client;
  before(async () => ({ srv, q, client } = await start()));
  after(async () => srv?.stop());

  test('drop if it exists, then create: a missing collection deletes as false', async () => {
    for (let round = 0; round < 2; round++) {
      assert.equal(await client.deleteCollection('fresh'), round === 1);
      assert.equal(await client.createCollection('fresh', { vectors: { size: 2, distance: 'Dot' } }), true);
    }
    const raw = await call(q, 'DELETE', '/collections/never-made');
    assert.deepEqual([raw.status, raw.json], [200, { result: false, status: 'ok', time: 0 }]);
    assert.equal(await client.deleteCollection('fresh'), true);
    assert.equal((await client.collectionExists('fresh')).exists, false);
  });

  test('collection info has every member the client requires, with the payload indexes and their counts', async () => {
    await client.createCollection('single', {
      vectors: { size: 3, distance: 'Euclid' },
      hnsw_config: { m: 16, ef_construct: 64 },
      quantization_config: { scalar: { type: 'int8' } },
    });
    for (const [field_name, field_schema] of [['city', 'keyword'], ['n', { type: 'integer', range: true }], ['about', { type: 'text', tokenizer: 'word' }], ['at', 'datetime']]) {
      await client.createPayloadIndex('single', { field_name, field_schema, wait: true });
    }
    await client.upsert('single', {
      wait: true,
      points: [
        { id: 1, vector: [1, 0, 0], payload: { city: ['Berlin', 'London'], n: 1, about: 'old town' } },
        { id: 2, vector: [0, 1, 0], payload: { city: 'Rome', at: '2024-01-01T00:00:00Z' } },
        { id: 3, vector: [0, 0, 1], payload: { n: [2, 3] } },
      ],
    });
    const info = await client.getCollection('single');
    assert.deepEqual(assertCollectionInfo(info, 'single'), { size: 3, distance: 'Euclid' });
    assert.deepEqual([info.points_count, info.config.hnsw_config.m, info.config.hnsw_config.ef_construct], [3, 16, 64]);
    assert.deepEqual(info.config.quantization_config, { scalar: { type: 'int8' } });
    assert.deepEqual(info.payload_schema, {
      city: { data_type: 'keyword', points: 2 },
      n: { data_type: 'integer', points: 2 },
      about: { data_type: 'text', points: 1 },
      at: { data_type: 'datetime', points: 1 },
    });

    await client.createCollection('named', { vectors: { text: { size: 2, distance: 'Dot' }, image: { size: 4 } } });
    const named = await client.getCollection('named');
    assert.deepEqual(assertCollectionInfo(named, 'named'), { text: { size: 2, distance: 'Dot' }, image: { size: 4, distance: 'Cosine' } });
    assert.deepEqual(named.payload_schema, {});

    // An index of the main port without vectors is a collection too, and one whose graph the
    // main port made narrower than the peer builds is shown within the peer's bounds.
    assert.equal((await call(srv, 'PUT', '/plainidx', { mappings: { properties: { tag: { type: 'keyword' } } } })).status, 200);
    assertCollectionInfo(await client.getCollection('plainidx'), 'plainidx');
    const thin = { type: 'knn_vector', dimension: 2, method: { name: 'hnsw', parameters: { m: 4, ef_construction: 2 } } };
    assert.equal((await call(srv, 'PUT', '/thin', { mappings: { properties: { vector: thin } } })).status, 200);
    assertCollectionInfo(await client.getCollection('thin'), 'thin');
    // Through this port such a graph is refused, as the peer refuses it.
    const narrow = await refusal(client.createCollection('narrow', { vectors: { size: 2 }, hnsw_config: { ef_construct: 3 } }));
    assert.deepEqual([narrow.status, (await client.collectionExists('narrow')).exists], [400, false]);
  });

  test('a distance the store does not rank by is refused, not made Euclid', async () => {
    for (const distance of ['Manhattan', 'manhattan', 'Hamming', 7]) {
      const got = await refusal(client.createCollection('l1', { vectors: { size: 2, distance } }));
      assert.equal(got.status, 400, String(distance));
      assert.match(got.error, /distance must be Cosine, Dot or Euclid/);
      const named = await refusal(client.createCollection('l1', { vectors: { a: { size: 2 }, b: { size: 2, distance } } }));
      assert.equal(named.status, 400);
    }
    assert.equal((await client.collectionExists('l1')).exists, false);
  });
});

describe('Qdrant payload indexes and filters against a model', () => {
  let srv;
  let q;
  let client;
  // Payloads in the peer's fixture style: lists of keywords and of numbers beside single values.
  const POINTS = [
    { id: 1, payload: { city: 'Berlin', n: 1, price: 11.5, flag: true } },
    { id: 2, payload: { city: ['Berlin', 'London'], n: [1, 2], price: 19.5 } },
    { id: 3, payload: { city: ['Berlin', 'Moscow'], n: [5, 10], flag: false } },
    { id: 4, payload: { city: ['London', 'Moscow'], n: 7, price: 0.5 } },
    { id: 5, payload: { city: 'Tokyo', n: [0, 100], price: [1.5, 99.5] } },
    { id: 6, payload: { n: 3, flag: true } },
    { id: 7, payload: { city: [], price: 42 } },
    { id: 8, payload: { city: 'London', n: -4, price: 7.25, flag: false } },
    // The store's pattern characters, which a substring takes as they stand.
    { id: 9, payload: { city: ['a_b', '50%'], n: 9 } },
  ].map((p, i) => ({ ...p, vector: [1 + i, 1, 0] }));

  // The peer's semantics: a condition on a list holds when one element meets all of it.
  const list = (x) => (x == null ? [] : Array.isArray(x) ? x : [x]);
  const valuesAt = (payload, key) => list(payload[key]);
  function holds(c, p) {
    if (c.must !== undefined || c.should !== undefined || c.must_not !== undefined || c.min_should !== undefined) return matches(c, p);
    if (Object.keys(c).length === 0) return true;
    if (c.is_empty) return valuesAt(p, c.is_empty.key).length === 0;
    const vals = valuesAt(p, c.key);
    if (c.match && 'value' in c.match) return vals.includes(c.match.value);
    // Without a full-text index a text match is a substring of a value.
    if (c.match && 'text' in c.match) return vals.some((v) => typeof v === 'string' && v.includes(c.match.text));
    if (c.match) return vals.some((v) => c.match.any.includes(v));
    const r = c.range;
    return vals.some((v) => (r.gt == null || v > r.gt) && (r.gte == null || v >= r.gte) && (r.lt == null || v < r.lt) && (r.lte == null || v <= r.lte));
  }
  function matches(f, p) {
    const should = list(f.should);
    return (
      list(f.must).every((c) => holds(c, p)) &&
      (should.length === 0 || should.some((c) => holds(c, p))) &&
      list(f.must_not).every((c) => !holds(c, p)) &&
      (f.min_should == null || f.min_should.conditions.filter((c) => holds(c, p)).length >= f.min_should.min_count)
    );
  }

  before(async () => {
    ({ srv, q, client } = await start());
    await client.createCollection('fx', { vectors: { size: 3, distance: 'Euclid' } });
    for (const [field_name, field_schema] of [
      ['city', { type: 'keyword', is_tenant: false }],
      ['n', { type: 'integer', range: true, lookup: true }],
      ['price', { type: 'float' }],
      ['flag', 'bool'],
    ]) {
      const r = await client.createPayloadIndex('fx', { field_name, field_schema, wait: true });
      assert.equal(r.status, 'completed', field_name);
    }
    await client.upsert('fx', { wait: true, points: POINTS });
  });
  after(async () => srv?.stop());

  test('object field schemas map by their type; lists are stored and found', async () => {
    const props = (await call(srv, 'GET', '/fx/_mapping')).json.fx.mappings.properties;
    assert.deepEqual(
      Object.fromEntries(['city', 'n', 'price', 'flag'].map((k) => [k, props[k].type])),
      { city: 'keyword', n: 'long', price: 'double', flag: 'boolean' },
    );
    const all = await client.scroll('fx', { limit: 100 });
    assert.deepEqual(all.points.map((p) => [p.id, p.payload]), POINTS.map((p) => [p.id, p.payload]));
    // The peer's own fixture: a point with a list of cities is found by each of them.
    const london = await client.query('fx', { query: [0, 0, 0], limit: 100, with_payload: false, filter: { must: [{ key: 'city', match: { value: 'London' } }] } });
    assert.deepEqual(london.points.map((p) => p.id).sort(), [2, 4, 8]);
  });

  test('every filter answers as the model on query, scroll and count', async () => {
    const C = (key, match) => ({ key, match });
    const R = (key, range) => ({ key, range });
    const filters = [
      { must: [C('city', { value: 'Moscow' })] },
      { must_not: [C('city', { value: 'Berlin' })] },
      { must_not: [C('city', { any: ['Berlin', 'Tokyo'] })] },
      { should: [C('city', { any: ['Tokyo', 'Moscow'] }), C('flag', { value: true })] },
      { must: [R('n', { gte: 2, lte: 6 })] },
      { must: [R('n', { gt: 2, lt: 5 })] },
      { must: [R('n', { gte: 6, lt: 8 })] },
      { must_not: [R('n', { gte: 1, lte: 5 })] },
      { must: [R('n', { gte: 50 })] },
      { must: [R('price', { gt: 10, lt: 50 })] },
      { must: [R('price', { gte: 90 })] },
      { must: [C('n', { value: 10 })] },
      { must: [C('n', { any: [7, 100] })] },
      { must_not: [C('n', { value: 1 })] },
      { must: [{ is_empty: { key: 'city' } }] },
      { must_not: [{ is_empty: { key: 'city' } }, { is_empty: { key: 'n' } }] },
      { must: [C('flag', { value: false })] },
      // null clauses are absent ones, as generated clients send them
      { must: null, should: null, must_not: [C('city', { value: 'London' })] },
      { must: [C('city', { value: 'Berlin' })], should: null, must_not: null, min_should: null },
      // min_should: at least min_count of its conditions, alone or beside the other clauses
      { min_should: { conditions: [C('city', { value: 'Berlin' }), R('n', { gte: 5 }), C('flag', { value: true })], min_count: 2 } },
      { min_should: { conditions: [C('city', { value: 'Berlin' }), R('n', { gte: 5 })], min_count: 1 } },
      { min_should: { conditions: [C('city', { value: 'Berlin' }), R('n', { gte: 5 })], min_count: 2 } },
      { min_should: { conditions: [C('city', { value: 'Berlin' })], min_count: 0 } },
      { min_should: { conditions: [C('city', { value: 'Berlin' })], min_count: 3 } },
      { must_not: [C('city', { value: 'Tokyo' })], min_should: { conditions: [C('city', { value: 'London' }), C('n', { any: [1, 3] }), R('price', { lt: 10 })], min_count: 2 } },
      { must_not: [{ min_should: { conditions: [C('city', { value: 'London' }), R('n', { gte: 2 })], min_count: 2 } }] },
      // nested groups, and an empty nested filter (which every point meets)
      { must: [{ should: [C('city', { value: 'Tokyo' }), { must: [C('city', { value: 'London' }), R('n', { gte: 5 })] }] }] },
      { should: [{}, C('city', { value: 'Nowhere' })] },
      { must_not: [{ must: [C('city', { value: 'Berlin' }), C('city', { value: 'London' })] }] },
      // match.text on a keyword index: a substring ("Rob" finds "Robot"), in any value of a list
      { must: [C('city', { text: 'on' })] },
      { must: [C('city', { text: 'Berlin' })] },
      { must: [C('city', { text: 'berlin' })] },
      { must_not: [C('city', { text: 'o' })] },
      { should: [C('city', { text: '_' }), C('city', { text: '%' })] },
      { must: [C('city', { text: 'er' })], must_not: [C('city', { text: 'Mos' })] },
      { must_not: [{ should: [C('city', { text: 'Lon' }), C('city', { text: 'Tok' })] }] },
    ];
    for (const filter of filters) {
      const label = JSON.stringify(filter);
      const want = POINTS.filter((p) => matches(filter, p.payload)).map((p) => p.id).sort((a, b) => a - b);
      const byQuery = await client.query('fx', { query: [0, 0, 0], limit: 100, with_payload: false, filter });
      assert.deepEqual(byQuery.points.map((p) => p.id).sort((a, b) => a - b), want, `query ${label}`);
      const byScroll = await client.scroll('fx', { limit: 100, with_payload: false, filter });
      assert.deepEqual(byScroll.points.map((p) => p.id), want, `scroll ${label}`);
      assert.equal((await client.count('fx', { filter })).count, want.length, `count ${label}`);
    }
  });

  test('filter parts the server does not read are refused on every road, never dropped', async () => {
    const table = [
      // [filter, error pattern]
      [{ must: [{ key: 'city', match: { value: 'Berlin' } }], nested_extra: 1 }, /filter member "nested_extra" is not supported/],
      [{ min_should: { conditions: [{ key: 'city', match: { value: 'x' } }], min_count: 1, extra: 2 } }, /min_should member "extra"/],
      [{ min_should: { conditions: [{ key: 'city', match: { value: 'x' } }] } }, /min_should needs/],
      [{ min_should: { conditions: Array.from({ length: 16 }, (_, i) => ({ key: 'n', match: { value: i } })), min_count: 8 } }, /min_should with 16 conditions and min_count 8 is not supported/],
      [{ must: [{ key: 'city', match: { value: 'Berlin' }, range: { gt: 1 } }] }, /takes one of match, range or is_empty/],
      [{ must: [{ key: 'n', range: { gte: 1, between: 2 } }] }, /range member "between"/],
      [{ must: [{ key: 'city', match: { value: 'Berlin', any: ['x'] } }] }, /match takes one of/],
      [{ must: [{ key: 'city', match: { except: ['Berlin'] } }] }, /match.except/],
      [{ must: [{ key: 'city' }] }, /takes one of match, range or is_empty/],
      [{ must: [{ key: 'city', must: [] }] }, /filter member "key"/],
      [{ must: [{ has_id: [1] }] }, /condition "has_id" is not supported/],
      [{ must: [{ nested: { key: 'x', filter: {} } }] }, /condition "nested" is not supported/],
      [{ must: [{ key: 'country.cities[].population', range: { gte: 1 } }] }, /paths through lists/],
      [{ must: [{ is_empty: { key: 'city[]' } }] }, /paths through lists/],
      // A substring holding a pattern character the store cannot escape.
      [{ must: [{ key: 'city', match: { text: 'Ber*' } }] }, /match.text holding "\*" or "\?"/],
    ];
    for (const [filter, error] of table) {
      const label = JSON.stringify(filter).slice(0, 100);
      for (const [road, run] of [
        ['query', () => client.query('fx', { query: [0, 0, 0], filter })],
        ['scroll', () => client.scroll('fx', { filter })],
        ['count', () => client.count('fx', { filter })],
      ]) {
        const got = await refusal(run());
        assert.equal(got.status, 400, `${road} ${label}`);
        assert.match(got.error, error, `${road} ${label}`);
      }
    }
  });

  test('payload index declarations: object and string schemas, refusals for what cannot be indexed', async () => {
    await client.createCollection('decl', { vectors: { size: 2 } });
    const table = [
      // [declaration, status, mapped type or error pattern]
      [{ field_name: 'k', field_schema: { type: 'keyword' } }, 200, 'keyword'],
      [{ field_name: 'u', field_schema: 'uuid' }, 200, 'keyword'],
      [{ field_name: 'i', field_schema: { type: 'integer', lookup: false, range: true } }, 200, 'long'],
      [{ field_name: 'f', field_schema: { type: 'float' } }, 200, 'double'],
      [{ field_name: 'b', field_schema: { type: 'bool' } }, 200, 'boolean'],
      [{ field_name: 't', field_schema: { type: 'text', tokenizer: 'word', lowercase: true } }, 200, 'text'],
      [{ field_name: 'w', field_schema: { type: 'text', tokenizer: 'whitespace' } }, 200, 'text'],
      [{ field_name: 'd', field_schema: { type: 'datetime' } }, 200, 'date'],
      [{ field_name: 'plain' }, 200, 'keyword'],
      [{ field_name: 'g', field_schema: 'geo' }, 400, /payload index type "geo" is not supported/],
      [{ field_name: 'g2', field_schema: { type: 'nope' } }, 400, /payload index type "nope" is not supported/],
      [{ field_name: 'g3', field_schema: { range: true } }, 400, /needs a string "type"/],
      [{ field_name: 'g4', field_schema: { type: 'text', tokenizer: 'prefix' } }, 400, /tokenizer "prefix" is not supported/],
      [{ field_name: 'country.cities[].population', field_schema: 'integer' }, 400, /paths through lists/],
    ];
    for (const [decl, status, want] of table) {
      const got = await refusal(client.createPayloadIndex('decl', { ...decl, wait: true }));
      assert.equal(got.status, status, JSON.stringify(decl));
      if (status !== 200) assert.match(got.error, want, JSON.stringify(decl));
    }
    const props = (await call(srv, 'GET', '/decl/_mapping')).json.decl.mappings.properties;
    for (const [decl, status, want] of table) {
      if (status === 200) assert.equal(props[decl.field_name]?.type, want, decl.field_name);
      else assert.equal(props[decl.field_name], undefined, decl.field_name);
    }
    assert.equal(props.w.analyzer, 'whitespace');
    // A text index takes words; a word match is refused in a filter rather than answered as a
    // whole-value comparison.
    await client.upsert('decl', { wait: true, points: [{ id: 1, vector: [1, 0], payload: { t: 'old town hall', k: ['a', 'b'] } }] });
    const got = await refusal(client.scroll('decl', { filter: { must: [{ key: 't', match: { text: 'town' } }] } }));
    assert.equal(got.status, 400);
    assert.match(got.error, /match.text on the text payload index "t" is not supported/);
    assert.equal((await client.count('decl', { filter: { must: [{ key: 'k', match: { value: 'b' } }] } })).count, 1);
  });
});

describe('Qdrant points: payloads, vectors and the options that shape them', () => {
  let srv;
  let q;
  let client;
  // Point 1 of 'nv': a nested object and a list of objects beside a plain value.
  const P1 = { k: 'a', deep: { x: 1, y: 2 }, rows: [{ a: 1, b: 2 }, { a: 3, b: 4 }] };
  before(async () => {
    ({ srv, q, client } = await start());
    await client.createCollection('nv', { vectors: { text: { size: 2, distance: 'Dot' }, image: { size: 3, distance: 'Euclid' } } });
    await client.createCollection('sv', { vectors: { size: 2, distance: 'Cosine' } });
    await client.createPayloadIndex('sv', { field_name: 'rank', field_schema: 'integer', wait: true });
    await client.createPayloadIndex('sv', { field_name: 'at', field_schema: 'datetime', wait: true });
    await client.upsert('nv', {
      wait: true,
      points: [
        { id: 1, vector: { text: [1, 0], image: [0, 0, 1] }, payload: P1 },
        { id: 2, vector: { text: [0, 1], image: [1, 0, 0] }, payload: { k: 'b', deep: { x: 3, y: 4 } } },
      ],
    });
    await client.upsert('sv', {
      wait: true,
      points: [
        { id: 1, vector: [1, 0], payload: { rank: 30, at: '2024-03-01T00:00:00Z', tag: 'a' } },
        { id: 2, vector: [0.8, 0.6], payload: { rank: [5, 50], tag: 'b' } },
        { id: 3, vector: [0, 1], payload: { rank: 10, at: '2024-01-01T00:00:00Z', tag: 'c' } },
        { id: 4, vector: [-1, 0], payload: { tag: 'd' } },
        { id: 5, vector: [0.6, 0.8], payload: { rank: 20, tag: 'e' } },
      ],
    });
  });
  after(async () => srv?.stop());

  test('named vectors are not part of the payload on any road; with_vector returns them by name', async () => {
    const payloads = {
      retrieve: (await client.retrieve('nv', { ids: [1] }))[0].payload,
      scroll: (await client.scroll('nv', { limit: 1 })).points[0].payload,
      query: (await client.query('nv', { query: [1, 0], using: 'text', limit: 1, with_payload: true })).points[0].payload,
      search: (await call(q, 'POST', '/collections/nv/points/search', { vector: { name: 'text', vector: [1, 0] }, limit: 1 })).json.result[0].payload,
    };
    for (const [road, payload] of Object.entries(payloads)) assert.deepEqual(payload, P1, road);

    const table = [
      // [with_vector, expected vector of point 1]
      [true, { text: [1, 0], image: [0, 0, 1] }],
      [['image'], { image: [0, 0, 1] }],
      [false, undefined],
    ];
    for (const [with_vector, want] of table) {
      const label = JSON.stringify(with_vector);
      assert.deepEqual((await client.retrieve('nv', { ids: [1], with_vector }))[0].vector, want, `retrieve ${label}`);
      assert.deepEqual((await client.scroll('nv', { limit: 1, with_vector })).points[0].vector, want, `scroll ${label}`);
      assert.deepEqual((await client.query('nv', { query: [1, 0], using: 'text', limit: 1, with_vector })).points[0].vector, want, `query ${label}`);
    }
    assert.deepEqual((await client.retrieve('sv', { ids: [1], with_vector: true }))[0].vector, [1, 0]);
    const unknown = await refusal(client.retrieve('nv', { ids: [1], with_vector: ['audio'] }));
    assert.deepEqual([unknown.status, unknown.error], [400, 'with_vector: unknown vector name "audio"']);
    // A payload key named like a vector would be lost to it: the point is refused.
    const clash = await refusal(client.upsert('nv', { wait: true, points: [{ id: 9, vector: { text: [1, 1] }, payload: { image: 'cat.png' } }] }));
    assert.equal(clash.status, 400);
    assert.match(clash.error, /payload key "image" is the name of a vector/);
    assert.deepEqual(await client.retrieve('nv', { ids: [9] }), []);
  });

  test('with_payload as a list, include or exclude, and false, on every road', async () => {
    const table = [
      // [with_payload, expected payload of point 1]
      [['k'], { k: 'a' }],
      [['deep.y', 'nope'], { deep: { y: 2 } }],
      [[], {}],
      [{ include: ['deep'] }, { deep: { x: 1, y: 2 } }],
      [{ exclude: ['deep', 'rows'] }, { k: 'a' }],
      [{ exclude: ['deep.x'] }, { k: 'a', deep: { y: 2 }, rows: P1.rows }],
      // "[]" steps into every element of a list
      [['rows[].a'], { rows: [{ a: 1 }, { a: 3 }] }],
      [{ include: ['rows[]', 'k'] }, { k: 'a', rows: P1.rows }],
      [{ exclude: ['rows[].a', 'deep'] }, { k: 'a', rows: [{ b: 2 }, { b: 4 }] }],
      [true, P1],
      [false, undefined],
    ];
    for (const [with_payload, want] of table) {
      const label = JSON.stringify(with_payload);
      const roads = {
        retrieve: (await client.retrieve('nv', { ids: [1], with_payload }))[0],
        scroll: (await client.scroll('nv', { limit: 1, with_payload })).points[0],
        query: (await client.query('nv', { query: [1, 0], using: 'text', limit: 1, with_payload })).points[0],
        search: (await call(q, 'POST', '/collections/nv/points/search', { vector: { name: 'text', vector: [1, 0] }, limit: 1, with_payload })).json.result[0],
      };
      for (const [road, point] of Object.entries(roads)) {
        assert.equal(point.id, 1, `${road} ${label}`);
        assert.deepEqual(point.payload, want, `${road} ${label}`);
      }
    }
    // Paths the server cannot select by are refused, never taken as keys that match nothing.
    const refused = [{ include: 'k' }, { include: ['k'], exclude: ['deep'] }, 7, [1], ['rows[0].a'], { exclude: ['rows[]a'] }, ['[].a']];
    for (const with_payload of refused) {
      const got = await refusal(client.scroll('nv', { with_payload }));
      assert.equal(got.status, 400, JSON.stringify(with_payload));
      assert.match(got.error, /with_payload/);
    }
  });

  test('Euclid scores are the distances, nearest first; a threshold read off them keeps the points up to it', async () => {
    await client.createCollection('far', { vectors: { size: 2, distance: 'Euclid' } });
    const vectors = [[6, 8], [0, 0], [-9, 12], [3, 4]];
    await client.upsert('far', { wait: true, points: vectors.map((vector, i) => ({ id: i + 1, vector })) });
    const want = [[2, 0], [4, 5], [1, 10], [3, 15]];
    const byQuery = (extra = {}) => client.query('far', { query: [0, 0], limit: 10, with_payload: false, ...extra }).then((r) => r.points.map((p) => [p.id, p.score]));
    const bySearch = (extra = {}) =>
      call(q, 'POST', '/collections/far/points/search', { vector: [0, 0], limit: 10, with_payload: false, ...extra }).then((r) => r.json.result.map((p) => [p.id, p.score]));
    assert.deepEqual(await byQuery(), want);
    assert.deepEqual(await bySearch(), want);
    for (const [i, [, score]] of want.entries()) {
      assert.deepEqual(await byQuery({ score_threshold: score }), want.slice(0, i + 1), `query, threshold ${score}`);
      assert.deepEqual(await bySearch({ score_threshold: score }), want.slice(0, i + 1), `search, threshold ${score}`);
    }
    assert.deepEqual(await byQuery({ score_threshold: 7.5 }), want.slice(0, 2));
    assert.deepEqual(await byQuery({ score_threshold: -1 }), []);
  });

  test('score_threshold keeps the points at least that similar (Euclid: at most that far)', async () => {
    // Cosine scores against [1, 0]: 1, 0.8, 0.6, 0, -1 for points 1, 2, 5, 3, 4.
    const cases = [
      [0.7, [1, 2]],
      [0.6, [1, 2, 5]],
      [-2, [1, 2, 5, 3, 4]],
      [1.5, []],
    ];
    for (const [score_threshold, want] of cases) {
      const byQuery = await client.query('sv', { query: [1, 0], limit: 10, score_threshold, with_payload: false });
      assert.deepEqual(byQuery.points.map((p) => p.id), want, `query ${score_threshold}`);
      const bySearch = await call(q, 'POST', '/collections/sv/points/search', { vector: [1, 0], limit: 10, score_threshold, with_payload: false });
      assert.deepEqual(bySearch.json.result.map((p) => p.id), want, `search ${score_threshold}`);
    }
    // Euclid ranks by distance: image [0, 0, 1] lies at 0 from point 1 and sqrt(2) from point 2.
    for (const [score_threshold, want] of [[0.5, [1]], [1.5, [1, 2]], [0, [1]]]) {
      const r = await client.query('nv', { query: [0, 0, 1], using: 'image', limit: 10, score_threshold });
      assert.deepEqual(r.points.map((p) => p.id), want, `euclid ${score_threshold}`);
    }
    const bad = await refusal(client.query('sv', { query: [1, 0], score_threshold: 'high' }));
    assert.deepEqual([bad.status, bad.error], [400, 'score_threshold must be a number']);
  });

  test('scroll order_by sorts by a number or instant, from start_from, with the value shown', async () => {
    const table = [
      // [order_by, expected [id, order_value] pairs]
      ['rank', [[2, 5], [3, 10], [5, 20], [1, 30]]],
      [{ key: 'rank', direction: 'desc' }, [[2, 50], [1, 30], [5, 20], [3, 10]]],
      [{ key: 'rank', start_from: 11 }, [[5, 20], [1, 30], [2, 50]]],
      [{ key: 'rank', direction: 'desc', start_from: 25 }, [[5, 20], [3, 10], [2, 5]]],
      [{ key: 'at', direction: 'asc' }, [[3, Date.parse('2024-01-01T00:00:00Z')], [1, Date.parse('2024-03-01T00:00:00Z')]]],
      [{ key: 'at', start_from: '2024-02-01T00:00:00Z' }, [[1, Date.parse('2024-03-01T00:00:00Z')]]],
    ];
    for (const [order_by, want] of table) {
      const r = await client.scroll('sv', { order_by, limit: 10, with_payload: false });
      assert.deepEqual(r.points.map((p) => [p.id, p.order_value]), want, JSON.stringify(order_by));
      assert.equal(r.next_page_offset, null);
    }
    const firstTwo = await client.scroll('sv', { order_by: 'rank', limit: 2, filter: { must_not: [{ key: 'rank', match: { value: 5 } }] } });
    assert.deepEqual(firstTwo.points.map((p) => [p.id, p.payload.tag]), [[3, 'c'], [5, 'e']]);
    for (const [body, error] of [
      [{ order_by: 'tag' }, /order_by needs an integer, float or datetime payload index on "tag"/],
      [{ order_by: { key: 'rank', direction: 'up' } }, /direction/],
      [{ order_by: { key: 'rank', start: 1 } }, /order_by member "start"/],
      [{ order_by: 'rank', offset: 2 }, /offset cannot be used with order_by/],
    ]) {
      const got = await refusal(client.scroll('sv', body));
      assert.equal(got.status, 400, JSON.stringify(body));
      assert.match(got.error, error);
    }
  });

  test('a delete naming points and a filter is refused before anything is deleted', async () => {
    const got = await refusal(client.delete('sv', { wait: true, points: [1, 2], filter: { must: [{ key: 'rank', match: { value: 30 } }] } }));
    assert.equal(got.status, 400);
    assert.match(got.error, /either points or filter/);
    assert.equal((await client.count('sv')).count, 5);
  });
});

describe('Qdrant batches answered with an error write nothing', () => {
  let srv;
  let q;
  let client;
  const before_ = [
    { id: 1, vector: [1, 0], payload: { tags: 'keep', on: true } },
    { id: 2, vector: [0, 1], payload: { tags: ['a', 'b'], on: false } },
  ];
  before(async () => {
    ({ srv, q, client } = await start());
    await client.createCollection('c', { vectors: { size: 2, distance: 'Dot' } });
    await client.createPayloadIndex('c', { field_name: 'tags', field_schema: 'keyword', wait: true });
    await client.createPayloadIndex('c', { field_name: 'on', field_schema: 'bool', wait: true });
    await client.upsert('c', { wait: true, points: before_ });
  });
  after(async () => srv?.stop());

  const stored = async () => (await client.scroll('c', { limit: 100, with_vector: true })).points.map((p) => [p.id, p.payload, p.vector]);
  const want = before_.map((p) => [p.id, p.payload, p.vector]);

  test('an upsert with one refused point leaves the collection as it was', async () => {
    assert.deepEqual(await stored(), want);
    const batches = [
      // [the refused point, error pattern]; each goes between a new point and a change of point 1
      [{ id: 11, vector: [1, 1], payload: { on: [true, false] } }, /point 11 refused: .*\[on\]/],
      [{ id: 11, vector: [1, 1, 1], payload: {} }, /bad vector for point 11: expected dimension 2, got 3/],
      [{ id: -11, vector: [1, 1] }, /bad point 2/],
      [{ id: 11, vector: { other: [1, 1] } }, /unknown vector name "other"/],
    ];
    for (const [bad, error] of batches) {
      const points = [{ id: 10, vector: [0.5, 0.5], payload: { tags: ['x', 'y'] } }, { id: 1, vector: [1, 0], payload: { tags: 'changed' } }, bad];
      const got = await refusal(client.upsert('c', { wait: true, points }));
      assert.equal(got.status, 400, JSON.stringify(bad));
      assert.match(got.error, error);
      assert.deepEqual(await stored(), want, JSON.stringify(bad));
    }
    // The same batch without the refused point goes through whole.
    await client.upsert('c', { wait: true, points: [{ id: 10, vector: [0.5, 0.5], payload: { tags: ['x', 'y'] } }] });
    assert.equal((await client.count('c', { filter: { must: [{ key: 'tags', match: { value: 'y' } }] } })).count, 1);
    await client.delete('c', { wait: true, points: [10] });
    assert.deepEqual(await stored(), want);
  });

  test('deletes with a bad id, and the write routes not served, change nothing', async () => {
    const attempts = [
      ['delete with a bad id', () => call(q, 'POST', '/collections/c/points/delete', '{"points":[1,-1]}'), 400],
      ['batch', () => client.batchUpdate('c', { operations: [{ upsert: { points: [{ id: 20, vector: [1, 1] }] } }, { delete: { points: [1] } }] }), 404],
      ['set payload', () => client.setPayload('c', { payload: { tags: 'set' }, points: [1, 2] }), 404],
      ['overwrite payload', () => client.overwritePayload('c', { payload: { tags: 'over' }, points: [1] }), 404],
      ['delete payload', () => client.deletePayload('c', { keys: ['tags'], points: [1] }), 404],
      ['clear payload', () => client.clearPayload('c', { points: [1, 2] }), 404],
      ['update vectors', () => client.updateVectors('c', { points: [{ id: 1, vector: [9, 9] }] }), 404],
      ['delete vectors', () => client.deleteVectors('c', { points: [1], vector: ['vector'] }), 404],
    ];
    const statusOf = async (run) => {
      try {
        return (await run())?.status;
      } catch (e) {
        return e.status;
      }
    };
    for (const [what, run, status] of attempts) {
      assert.equal(await statusOf(run), status, what);
      assert.deepEqual(await stored(), want, what);
    }
  });
});
