// Fields first seen in a later document join the mapping before the document is written, typed
// as the first document's fields are, on every write road (index, create, update, upsert, bulk),
// so every query road finds them (match_phrase, multi_match, combined_fields, query_string
// without fields, terms, ranges, aggregations, sorts) and GET _mapping shows them; in both
// cluster modes the change reaches every node before the documents. A value that does not fit
// the field's type is refused, also when two writers bring the same new field at once; the
// mapping's "dynamic", at every level, keeps new fields in the source where no query finds them
// (false, runtime) or refuses them (strict), and a value that names no mode is refused; a field
// mapped as an object takes no other value, an integer field takes a fraction as its integer
// part, and the total-fields limit holds.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';

import { assertError, call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';
import { startCluster, waitFor } from './lib/cluster.mjs';
import { RAFT, leaderOf } from './lib/raft_cluster.mjs';

const TEXT = { type: 'text', fields: { keyword: { type: 'keyword' } } };

// Every road of a search that should find document "2" of the index by its later
// field "b" ("quick brown fox"), by name.
const ROADS = [
  ['match', { match: { b: 'quick' } }],
  ['match_phrase', { match_phrase: { b: 'quick brown' } }],
  ['multi_match', { multi_match: { query: 'brown', fields: ['b'] } }],
  ['combined_fields', { combined_fields: { query: 'fox', fields: ['a', 'b'] } }],
  ['query_string without fields', { query_string: { query: 'quick' } }],
  ['simple_query_string without fields', { simple_query_string: { query: '"brown fox"' } }],
  ['term on the keyword', { term: { 'b.keyword': 'quick brown fox' } }],
  ['prefix', { prefix: { 'b.keyword': 'quick' } }],
  ['exists', { exists: { field: 'b' } }],
];

// The ids each road finds on a server (a node of a cluster or a single one), by road name.
async function roadIds(send, index) {
  const out = {};
  for (const [name, query] of ROADS) {
    const r = await send('POST', `/${index}/_search`, { query, _source: false });
    assert.equal(r.status, 200, `${name}: ${r.text}`);
    out[name] = r.json.hits.hits.map((h) => h._id);
  }
  const aggs = await send('POST', `/${index}/_search`, {
    size: 0,
    aggs: { b: { terms: { field: 'b.keyword' } } },
  });
  out.aggregation = aggs.json.aggregations.b.buckets.map((x) => x.key);
  const sorted = await send('POST', `/${index}/_search`, { sort: [{ 'b.keyword': 'desc' }], _source: false, size: 1 });
  out.sort = sorted.json.hits.hits.map((h) => h._id);
  return out;
}

const ALL_FOUND = Object.fromEntries([...ROADS.map(([name]) => [name, ['2']]), ['aggregation', ['quick brown fox']], ['sort', ['2']]]);

describe('fields first seen in a later document', () => {
  let srv;
  let es;
  const send = (method, target, body) => call(srv, method, target, body);
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' } });
    es = new EsClient({ node: srv.url });
  });
  after(async () => {
    await es?.close();
    await srv?.stop();
  });

  test('every query road finds a field the second document brought, also after a restart', async () => {
    await es.index({ index: 'auto', id: '1', document: { a: 'first doc' } });
    await es.index({ index: 'auto', id: '2', document: { b: 'quick brown fox' }, refresh: true });
    const mapping = await es.indices.getMapping({ index: 'auto' });
    assert.deepEqual(mapping.auto.mappings.properties, { a: TEXT, b: TEXT });
    assert.deepEqual(await roadIds(send, 'auto'), ALL_FOUND);

    // Numbers, booleans and dates of later documents are typed as a first document's are.
    await es.index({ index: 'auto', id: '3', document: { n: 7, ok: true, score: 2.5 }, refresh: true });
    const props = (await es.indices.getMapping({ index: 'auto' })).auto.mappings.properties;
    assert.deepEqual([props.n, props.ok, props.score], [{ type: 'long' }, { type: 'boolean' }, { type: 'double' }]);
    const ranged = await es.search({ index: 'auto', query: { range: { n: { gte: 5 } } }, aggs: { s: { sum: { field: 'score' } } } });
    assert.deepEqual(ranged.hits.hits.map((h) => h._id), ['3']);
    assert.equal(ranged.aggregations.s.value, 2.5);

    const dataDir = srv.dataDir;
    await srv.stop('SIGTERM', { keepData: true });
    srv = await startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' }, dataDir });
    await es.close();
    es = new EsClient({ node: srv.url });
    assert.deepEqual((await es.indices.getMapping({ index: 'auto' })).auto.mappings.properties.b, TEXT);
    assert.deepEqual(await roadIds(send, 'auto'), ALL_FOUND);
  });

  test('every write road maps what it brings: create, update, upsert and bulk, objects and lists', async () => {
    await es.index({ index: 'roads', id: '1', document: { a: 'x' } });
    await es.create({ index: 'roads', id: '2', document: { c: 'made by create' } });
    await es.update({ index: 'roads', id: '1', doc: { d: 4, user: { name: 'ann' } } });
    await es.update({ index: 'roads', id: '3', doc: { e: 'upserted' }, doc_as_upsert: true });
    await es.update({ index: 'roads', id: '4', doc: { f: 1 }, upsert: { g: 'from upsert' } });
    const bulk = await es.bulk({
      refresh: true,
      operations: [
        { index: { _index: 'roads', _id: '5' } }, { user: { age: 41, address: { city: 'Oslo' } } },
        { index: { _index: 'roads', _id: '6' } }, { items: [{ sku: 'a1', qty: 2 }, { sku: 'b2' }] },
        { update: { _index: 'roads', _id: '2' } }, { doc: { h: 'via bulk update' } },
      ],
    });
    assert.equal(bulk.errors, false, JSON.stringify(bulk.items));
    const props = (await es.indices.getMapping({ index: 'roads' })).roads.mappings.properties;
    assert.deepEqual(Object.keys(props).sort(), ['a', 'c', 'd', 'e', 'g', 'h', 'items', 'user']);
    assert.deepEqual(props.user, {
      properties: { name: TEXT, age: { type: 'long' }, address: { properties: { city: TEXT } } },
    });
    assert.deepEqual(props.items, { properties: { sku: { type: 'keyword', array: true }, qty: { type: 'long', array: true } } });
    const found = async (query) => (await es.search({ index: 'roads', query, _source: false })).hits.hits.map((h) => h._id).sort();
    const table = [
      [{ match_phrase: { c: 'made by' } }, ['2']],
      [{ match: { h: 'bulk' } }, ['2']],
      [{ term: { 'e.keyword': 'upserted' } }, ['3']],
      [{ match: { g: 'upsert' } }, ['4']],
      [{ match: { 'user.name': 'ann' } }, ['1']],
      [{ range: { 'user.age': { gt: 40 } } }, ['5']],
      [{ term: { 'user.address.city.keyword': 'Oslo' } }, ['5']],
      [{ term: { 'items.sku': 'b2' } }, ['6']],
      [{ range: { 'items.qty': { gte: 2 } } }, ['6']],
    ];
    for (const [query, want] of table) assert.deepEqual(await found(query), want, JSON.stringify(query));
  });

  test('a later value that does not fit the field is refused and written nowhere', async () => {
    await es.index({ index: 'fit', id: '1', document: { n: 1, when: '2024-01-01' } });
    const refusal = await call(srv, 'PUT', '/fit/_doc/2', { n: 'many', s: 'new field' });
    assert.equal(refusal.status, 400, refusal.text);
    assert.equal(refusal.json.error.type, 'mapper_parsing_exception');
    assert.match(refusal.json.error.reason, /\[n\] of type \[long\]/);
    assert.equal((await call(srv, 'GET', '/fit/_doc/2')).status, 404);
    // In one bulk the first document to bring a field types it; a later one that does not fit
    // is refused alone.
    const bulk = await es.bulk({
      refresh: true,
      operations: [
        { index: { _index: 'fit', _id: '3' } }, { v: 5 },
        { index: { _index: 'fit', _id: '4' } }, { v: 'five' },
        { index: { _index: 'fit', _id: '5' } }, { v: 6, w: true },
      ],
    });
    assert.deepEqual(bulk.items.map((i) => i.index.status), [201, 400, 201]);
    assert.equal(bulk.items[1].index.error.type, 'mapper_parsing_exception');
    const props = (await es.indices.getMapping({ index: 'fit' })).fit.mappings.properties;
    assert.deepEqual([props.v, props.w], [{ type: 'long' }, { type: 'boolean' }]);
    assert.equal(props.s, undefined, 'a refused document maps none of its fields');
  });

  test('dynamic false keeps new fields in the source, strict refuses them, and a mapping change switches', async () => {
    await es.indices.create({ index: 'quiet', mappings: { dynamic: false, properties: { a: { type: 'keyword' } } } });
    await es.index({ index: 'quiet', id: '1', document: { a: 'x', b: 'hello world' }, refresh: true });
    assert.deepEqual((await es.indices.getMapping({ index: 'quiet' })).quiet.mappings, { dynamic: false, properties: { a: { type: 'keyword' } } });
    // The field stays in the stored source, where no query finds it.
    assert.equal((await es.search({ index: 'quiet', query: { match: { b: 'hello' } } })).hits.total.value, 0);
    assert.deepEqual((await es.get({ index: 'quiet', id: '1' }))._source, { a: 'x', b: 'hello world' });
    await es.indices.putMapping({ index: 'quiet', dynamic: 'strict' });
    const strict = await call(srv, 'PUT', '/quiet/_doc/2', { a: 'y', c: 1 });
    assert.equal(strict.status, 400, strict.text);
    assert.equal(strict.json.error.type, 'strict_dynamic_mapping_exception');
    assert.equal(strict.json.error.reason, 'mapping set to strict, dynamic introduction of [c] within [_doc] is not allowed');
    assert.equal((await call(srv, 'GET', '/quiet/_doc/2')).status, 404);
    // An object may say otherwise for what lies under it.
    await es.indices.putMapping({ index: 'quiet', properties: { open: { dynamic: true, properties: { k: { type: 'keyword' } } } } });
    await es.index({ index: 'quiet', id: '3', document: { open: { k: 'z', more: 3 } } });
    assert.deepEqual((await es.indices.getMapping({ index: 'quiet' })).quiet.mappings.properties.open.properties.more, { type: 'long' });
    await es.indices.putMapping({ index: 'quiet', dynamic: true });
    await es.index({ index: 'quiet', id: '4', document: { c: 2 }, refresh: true });
    assert.deepEqual((await es.indices.getMapping({ index: 'quiet' })).quiet.mappings.properties.c, { type: 'long' });
    // A bulk item a strict mapping refuses stands alone.
    await es.indices.create({ index: 'locked', mappings: { dynamic: 'strict', properties: { a: { type: 'keyword' } } } });
    const bulk = await es.bulk({ operations: [{ index: { _index: 'locked', _id: '1' } }, { a: 'x' }, { index: { _index: 'locked', _id: '2' } }, { a: 'y', z: null }] });
    assert.deepEqual(bulk.items.map((i) => i.index.status), [201, 400]);
    assert.equal(bulk.items[1].index.error.type, 'strict_dynamic_mapping_exception');
  });

  test('dynamic holds at every level and a value that names no mode is refused', async () => {
    const made = await call(srv, 'PUT', '/levels', { mappings: { dynamic: 'strict', properties: {
      o: { properties: { a: { type: 'long' } } },
      n: { type: 'nested', properties: { k: { type: 'long' } } },
      free: { dynamic: true, properties: {} },
      kept: { dynamic: false, properties: { k: { type: 'keyword' } } },
    } } });
    assert.equal(made.status, 200, made.text);
    const strict = [
      [{ o: { a: 1, b: 2 } }, 'mapping set to strict, dynamic introduction of [b] within [o] is not allowed'],
      [{ n: [{ k: 1 }, { z: 2 }] }, 'mapping set to strict, dynamic introduction of [z] within [n] is not allowed'],
      [{ _private: 1 }, 'mapping set to strict, dynamic introduction of [_private] within [_doc] is not allowed'],
      [{ '': 1 }, 'mapping set to strict, dynamic introduction of [] within [_doc] is not allowed'],
    ];
    for (const [doc, reason] of strict) {
      const roads = [
        call(srv, 'PUT', '/levels/_doc/s', doc),
        call(srv, 'PUT', '/levels/_create/s', doc),
        call(srv, 'POST', '/levels/_update/s', { doc, doc_as_upsert: true }),
      ];
      for (const r of await Promise.all(roads)) assertError(r, 400, 'strict_dynamic_mapping_exception', reason);
      const bulk = await call(srv, 'POST', '/_bulk', `{"index":{"_index":"levels","_id":"s"}}\n${JSON.stringify(doc)}\n`);
      assert.equal(bulk.json.items[0].index.error.type, 'strict_dynamic_mapping_exception', JSON.stringify(doc));
    }
    assert.equal((await call(srv, 'GET', '/levels/_doc/s')).status, 404);
    // Below an object that takes new fields they are mapped; below one that keeps them out they
    // stay in the source, found by no query, sorted and counted by none.
    assert.equal((await call(srv, 'PUT', '/levels/_doc/1?refresh=true', { free: { x: 5 }, kept: { k: 'a', hidden: 7, t: 'hello' } })).status, 201);
    const props = (await es.indices.getMapping({ index: 'levels' })).levels.mappings.properties;
    assert.deepEqual(props.free.properties, { x: { type: 'long' } });
    assert.deepEqual(props.kept.properties, { k: { type: 'keyword' } });
    const count = async (query) => (await call(srv, 'POST', '/levels/_count', { query })).json.count;
    assert.equal(await count({ range: { 'free.x': { gte: 5 } } }), 1);
    assert.equal(await count({ term: { 'kept.k': 'a' } }), 1);
    for (const query of [{ term: { 'kept.hidden': 7 } }, { range: { 'kept.hidden': { gte: 0 } } }, { exists: { field: 'kept.hidden' } },
      { match: { 'kept.t': 'hello' } }, { query_string: { query: 'kept.t:hello' } }]) {
      assert.equal(await count(query), 0, JSON.stringify(query));
    }
    const agg = await call(srv, 'POST', '/levels/_search', { size: 0, aggs: { s: { sum: { field: 'kept.hidden' } } } });
    assert.equal(agg.json.aggregations.s.value, 0);
    const dbq = await call(srv, 'POST', '/levels/_delete_by_query', { query: { term: { 'kept.hidden': 7 } } });
    assert.equal(dbq.json.deleted, 0, dbq.text);
    // A mode that names nothing is refused wherever a mapping is given; one that defers to
    // templates acts as strict, there being no dynamic templates here.
    const bad = [
      ['PUT', '/bad1', { mappings: { dynamic: 'banana' } }],
      ['PUT', '/levels/_mapping', { properties: { p: { dynamic: 'sometimes', properties: {} } } }],
      ['PUT', '/_index_template/bad', { index_patterns: ['bad-*'], template: { mappings: { dynamic: 1 } } }],
    ];
    for (const [method, target, body] of bad) {
      const r = await call(srv, method, target, body);
      assertError(r, 400, 'mapper_parsing_exception');
      assert.match(r.json.error.reason, /^unknown value \[\w+\] for \[dynamic\] of \[\w+\]: it must be true, false, strict, strict_allow_templates or runtime$/);
    }
    assert.equal((await call(srv, 'PUT', '/templated', { mappings: { dynamic: 'strict_allow_templates' } })).status, 200);
    assertError(await call(srv, 'PUT', '/templated/_doc/1', { x: 1 }), 400, 'strict_dynamic_mapping_exception');
  });

  test('a field mapped as an object takes no other value, on every write road', async () => {
    assert.equal((await call(srv, 'PUT', '/shape/_doc/1', { f: { x: 1 } })).status, 201);
    const reason = 'object mapping for [f] tried to parse field [f] as object, but found a concrete value';
    for (const [n, value] of [true, 'abc def', 5, ['x'], [{ x: 2 }, 3]].entries()) {
      const doc = { f: value };
      const roads = [
        call(srv, 'PUT', '/shape/_doc/2', doc),
        call(srv, 'PUT', '/shape/_create/3', doc),
        call(srv, 'POST', '/shape/_update/4', { doc, doc_as_upsert: true }),
      ];
      for (const r of await Promise.all(roads)) assertError(r, 400, 'mapper_parsing_exception', reason);
      const bulk = await call(srv, 'POST', '/_bulk', `{"index":{"_index":"shape","_id":"5"}}\n${JSON.stringify(doc)}\n{"index":{"_index":"shape","_id":"b${n}"}}\n{"f":{"y":1}}\n`);
      assert.deepEqual(bulk.json.items.map((i) => i.index.status), [400, 201], JSON.stringify(value));
    }
    await call(srv, 'POST', '/shape/_refresh');
    assert.equal((await call(srv, 'POST', '/shape/_count', { query: { exists: { field: 'f' } } })).json.count, 6);
    // The reverse was refused all along; a null or a list of objects is no other value.
    assertError(await call(srv, 'PUT', '/shape/_doc/7', { f: { x: { y: 1 } } }), 400, 'mapper_parsing_exception');
    assert.equal((await call(srv, 'PUT', '/shape/_doc/8', { f: [{ x: 3 }, null] })).status, 201);
  });

  test('an integer field takes a number with a fraction as its integer part', async () => {
    assert.equal((await call(srv, 'PUT', '/prices/_doc/1', { price: 1000 })).status, 201);
    assert.equal((await call(srv, 'PUT', '/prices/_doc/2', { price: 1500.5 })).status, 201);
    const bulk = await call(srv, 'POST', '/_bulk?refresh=true', '{"index":{"_index":"prices","_id":"3"}}\n{"price":"-7.9"}\n{"index":{"_index":"prices","_id":"4"}}\n{"price":1e300}\n');
    assert.deepEqual(bulk.json.items.map((i) => i.index.status), [201, 400]);
    assert.match(bulk.json.items[1].index.error.reason, /out of range for a long/);
    assert.deepEqual((await es.indices.getMapping({ index: 'prices' })).prices.mappings.properties.price, { type: 'long' });
    const ids = async (query) => (await call(srv, 'POST', '/prices/_search', { query, sort: ['_doc'] })).json.hits.hits.map((h) => h._id).sort();
    assert.deepEqual(await ids({ term: { price: 1500 } }), ['2']);
    assert.deepEqual(await ids({ term: { price: -7 } }), ['3']);
    assert.deepEqual(await ids({ range: { price: { gte: 1500, lt: 1501 } } }), ['2']);
    assert.deepEqual((await call(srv, 'GET', '/prices/_doc/2')).json._source, { price: 1500.5 });
    const sum = await call(srv, 'POST', '/prices/_search', { size: 0, aggs: { s: { sum: { field: 'price' } } } });
    assert.equal(sum.json.aggregations.s.value, 2493);
  });

  test('past the total-fields limit a document is refused and nothing of it is written', async () => {
    await es.indices.create({ index: 'few', settings: { 'index.mapping.total_fields.limit': 3 }, mappings: { properties: { a: { type: 'keyword' } } } });
    await es.index({ index: 'few', id: '1', document: { a: 'x', n: 1 } });
    const over = await call(srv, 'PUT', '/few/_doc/2', { t: 'a text and its keyword are two fields' });
    assert.equal(over.status, 400, over.text);
    assert.equal(over.json.error.type, 'illegal_argument_exception');
    assert.equal(over.json.error.reason, 'Limit of total fields [3] has been exceeded while adding new fields [2]');
    assert.equal((await call(srv, 'GET', '/few/_doc/2')).status, 404);
    assert.deepEqual(Object.keys((await es.indices.getMapping({ index: 'few' })).few.mappings.properties), ['a', 'n']);
    // In a bulk, the documents that fit are mapped and written, in order.
    const bulk = await es.bulk({ operations: [{ index: { _index: 'few', _id: '3' } }, { m: 2 }, { index: { _index: 'few', _id: '4' } }, { o: 3 }] });
    assert.deepEqual(bulk.items.map((i) => i.index.status), [201, 400]);
    assert.match(bulk.items[1].index.error.reason, /^Limit of total fields \[3\] has been exceeded/);
  });

  test('writers bringing the same new field at once end with one mapping and refuse what does not fit it', async () => {
    for (let round = 0; round < 5; round++) {
      const index = `race${round}`;
      await es.index({ index, id: 'seed', document: { a: 'x' } });
      // A boolean field refuses a number and a long field a boolean: exactly one writer fits.
      const writes = [
        call(srv, 'PUT', `/${index}/_doc/bool`, { v: true }),
        call(srv, 'PUT', `/${index}/_doc/num`, { v: 7 }),
        ...Array.from({ length: 6 }, (_, k) => call(srv, 'PUT', `/${index}/_doc/other${k}`, { [`f${k}`]: k, shared: 'text' })),
      ];
      const [b, n, ...others] = await Promise.all(writes);
      assert.deepEqual([b.status, n.status].sort(), [201, 400], `${b.text} ${n.text}`);
      for (const o of others) assert.equal(o.status, 201, o.text);
      const props = (await es.indices.getMapping({ index }))[index].mappings.properties;
      const won = b.status === 201 ? 'bool' : 'num';
      assert.deepEqual(props.v, { type: won === 'bool' ? 'boolean' : 'long' });
      for (let k = 0; k < 6; k++) assert.deepEqual(props[`f${k}`], { type: 'long' });
      assert.deepEqual(props.shared, TEXT);
      await es.indices.refresh({ index });
      const stored = (await es.search({ index, query: { exists: { field: 'v' } } })).hits.hits.map((h) => h._id);
      assert.deepEqual(stored, [won]);
      assert.equal((await es.count({ index, query: { match: { shared: 'text' } } })).count, 6);
    }
  });
});

// The mapping a node shows for `index`, and the ids the query roads find there.
async function nodeView(cl, i, index) {
  const m = await cl.call(i, 'GET', `/${index}/_mapping`);
  return { props: m.json?.[index]?.mappings?.properties, roads: await roadIds((method, target, body) => cl.call(i, method, target, body), index) };
}

// The sequence through node `via`, then a bulk of 300 documents that each bring the same
// new field; every node shows the mapping and finds the field on every road.
async function clusterSequence(cl, via) {
  assert.equal((await cl.call(via, 'PUT', '/auto/_doc/1', { a: 'first doc' })).status, 201);
  const r = await cl.call((via + 1) % cl.size, 'PUT', '/auto/_doc/2?refresh=true', { b: 'quick brown fox' });
  assert.equal(r.status, 201, r.text);
  const lines = Array.from({ length: 300 }, (_, k) => `{"index":{"_index":"bulky","_id":"d${k}"}}\n{"n":${k},"late":"word${k}"}\n`);
  assert.equal((await cl.call(via, 'PUT', '/bulky/_doc/first', { n: -1 })).status, 201);
  const bulk = await cl.call(via, 'POST', '/_bulk', lines.join(''));
  assert.equal(bulk.json?.errors, false, bulk.text);
  for (let i = 0; i < cl.size; i++) {
    await waitFor(async () => JSON.stringify((await nodeView(cl, i, 'auto')).roads) === JSON.stringify(ALL_FOUND), { what: `the roads on node ${i}` });
    const view = await nodeView(cl, i, 'auto');
    assert.deepEqual(view.props, { a: TEXT, b: TEXT }, `mapping on node ${i}`);
    await waitFor(async () => (await cl.call(i, 'POST', '/bulky/_count', { query: { match: { late: 'word299' } } })).json?.count === 1, { what: `the bulk on node ${i}` });
    const bulky = await cl.call(i, 'GET', '/bulky/_mapping');
    assert.deepEqual(bulky.json.bulky.mappings.properties, { n: { type: 'long' }, late: TEXT }, `bulky mapping on node ${i}`);
  }
  // The bulk extended the mapping once.
  const changes = cl.oplog(via).split('\n').filter((l) => l.includes('"put_mapping"') && l.includes('"bulky"'));
  assert.equal(changes.length, 1, changes.join('\n'));
}

describe('fields first seen in a later document, on a single-primary cluster', () => {
  let cl;
  before(async () => {
    cl = await startCluster({ size: 2, together: true });
    await cl.waitConverged();
  });
  after(async () => cl?.stop());

  test('every node shows the mapping and finds the field on every road, after a restart too', async () => {
    const primary = cl.indexOf(await cl.waitConverged());
    await clusterSequence(cl, primary);
    const follower = (primary + 1) % 2;
    await cl.restart(follower);
    await cl.waitConverged();
    assert.deepEqual((await nodeView(cl, follower, 'auto')).roads, ALL_FOUND);
  });
});

describe('fields first seen in a later document, on a raft cluster', () => {
  let cl;
  let L;
  before(async () => {
    cl = await startCluster({ size: 3, together: true, config: RAFT });
    L = await leaderOf(cl);
  });
  after(async () => cl?.stop());

  test('every node shows the mapping and finds the field on every road', async () => {
    await clusterSequence(cl, L);
  });

  test('writers bringing the same new field at once through several nodes end with one mapping', async () => {
    for (let round = 0; round < 3; round++) {
      const index = `race${round}`;
      assert.equal((await cl.call(L, 'PUT', `/${index}/_doc/seed`, { a: 'x' })).status, 201);
      const [b, n] = await Promise.all([
        cl.call((L + 1) % 3, 'PUT', `/${index}/_doc/bool`, { v: true }),
        cl.call((L + 2) % 3, 'PUT', `/${index}/_doc/num`, { v: 7 }),
      ]);
      assert.deepEqual([b.status, n.status].sort(), [201, 400], `${b.text} ${n.text}`);
      const want = b.status === 201 ? { type: 'boolean' } : { type: 'long' };
      for (let i = 0; i < 3; i++) {
        await waitFor(async () => (await cl.call(i, 'GET', `/${index}/_doc/${b.status === 201 ? 'bool' : 'num'}`)).status === 200, { what: `the winner on node ${i}` });
        assert.deepEqual((await cl.call(i, 'GET', `/${index}/_mapping`)).json[index].mappings.properties.v, want, `node ${i}`);
        assert.equal((await cl.call(i, 'GET', `/${index}/_doc/${b.status === 201 ? 'num' : 'bool'}`)).status, 404, `node ${i}`);
      }
    }
  });
});
