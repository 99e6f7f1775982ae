// Fields first seen in a later document join the mapping before the document is written, typed
// as the first document's fields are, on every write road (index, create, update, upsert, bulk),
// so every query road finds them (match_phrase, multi_match, combined_fields, query_string
// without fields, terms, ranges, aggregations, sorts) and GET _mapping shows them; in both
// cluster modes the change reaches every node before the documents. A value that does not fit
// the field's type is refused, also when two writers bring the same new field at once; the
// mapping's "dynamic" keeps new fields in the source (false) or refuses them (strict), and the
// total-fields limit holds.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';

import { call } from './lib/http.mjs';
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
    // The field is still read from the stored source.
    assert.equal((await es.search({ index: 'quiet', query: { match: { b: 'hello' } } })).hits.total.value, 1);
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
