// What limits a write is honoured, or refuses it before anything is written: "require_alias"
// on every document road, field types the server does not know, alias names a scoped key may
// not take (at creation, from a template its write applies, in a clone's body), and a clone's
// own aliases, made with it on one node and on every node of a cluster. Each refusal is read
// back: no index, no alias, no template, no mapping change, no document.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';

import { startCluster, waitFor } from './lib/cluster.mjs';
import { assertError, call } from './lib/http.mjs';
import { RAFT, leaderOf, settled } from './lib/raft_cluster.mjs';
import { startServer } from './lib/server.mjs';

const ES = { 'compat.flavor': 'elasticsearch' };
const ndjson = (lines) => lines.map((l) => JSON.stringify(l)).join('\n') + '\n';
const itemOf = (r, i) => Object.values(r.items[i])[0];
const notAlias = (name) => `no such index [${name}] and [require_alias] request flag is [true] and [${name}] is not an alias`;

// The status and error of a client call that is expected to fail.
async function failure(promise) {
  try {
    await promise;
  } catch (e) {
    return { status: e.meta?.statusCode, error: e.meta?.body?.error };
  }
  assert.fail('the call succeeded');
}

const indexNames = async (srv, headers) =>
  (await call(srv, 'GET', '/_cat/indices?format=json&h=index', undefined, headers)).json.map((r) => r.index).sort();

describe('require_alias', () => {
  let srv;
  let es;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', ...ES } });
    es = new EsClient({ node: srv.url });
    await es.indices.create({ index: 'real', mappings: { properties: { n: { type: 'long' } } } });
    await es.indices.putAlias({ index: 'real', name: 'al' });
    // A template that would apply to a new index: it must not, when the write asks for an alias.
    await es.indices.putIndexTemplate({ name: 'tpl', index_patterns: ['tpl-*'], template: { aliases: { 'tpl-all': {} } } });
  });
  after(async () => {
    await es?.close();
    await srv?.stop();
  });

  test('a name that is no alias refuses every road with 404 and makes nothing', async () => {
    // A missing name, a missing name a template matches, and an index that is not an alias.
    for (const name of ['ghost', 'tpl-x', 'real']) {
      const roads = [
        ['index with id', () => es.index({ index: name, id: '1', document: { n: 1 }, require_alias: true })],
        ['index without id', () => es.index({ index: name, document: { n: 1 }, require_alias: true })],
        ['create', () => es.create({ index: name, id: '1', document: { n: 1 }, require_alias: true })],
        ['upsert', () => es.update({ index: name, id: '1', doc: { n: 1 }, doc_as_upsert: true, require_alias: true })],
      ];
      for (const [road, run] of roads) {
        const f = await failure(run());
        assert.equal(f.status, 404, `${name} ${road}`);
        assert.equal(f.error.type, 'index_not_found_exception', `${name} ${road}`);
        assert.equal(f.error.reason, notAlias(name), `${name} ${road}`);
        assert.equal(f.error.index, name, `${name} ${road}`);
      }
      // Bulk: the request's flag holds for every item; an item's own flag does the same.
      const byUrl = await es.bulk({ require_alias: true, operations: [{ index: { _index: name, _id: '1' } }, { n: 1 }, { create: { _index: name, _id: '2' } }, { n: 2 }, { update: { _index: name, _id: '3' } }, { doc: { n: 3 }, doc_as_upsert: true }] });
      const byItem = await es.bulk({ operations: [{ index: { _index: name, _id: '1', require_alias: true } }, { n: 1 }] });
      for (const r of [byUrl, byItem]) {
        assert.equal(r.errors, true);
        for (let i = 0; i < r.items.length; i++) {
          assert.equal(itemOf(r, i).status, 404, JSON.stringify(r.items[i]));
          assert.equal(itemOf(r, i).error.reason, notAlias(name));
        }
      }
    }
    assert.deepEqual(await indexNames(srv), ['real']);
    assert.equal((await call(srv, 'HEAD', '/tpl-x')).status, 404);
    assert.deepEqual((await es.indices.getAlias()), { real: { aliases: { al: {} } } });
    assert.equal((await es.count({ index: 'real' })).count, 0);
  });

  test('through an alias the write goes on; an item may lift the request flag; others go on', async () => {
    assert.equal((await es.index({ index: 'al', id: 'a', document: { n: 1 }, require_alias: true })).result, 'created');
    assert.equal((await es.create({ index: 'al', id: 'b', document: { n: 2 }, require_alias: true })).result, 'created');
    assert.equal((await es.update({ index: 'al', id: 'a', doc: { n: 5 }, require_alias: true })).result, 'updated');
    const r = await es.bulk({
      require_alias: true,
      operations: [
        { index: { _index: 'ghost', _id: 'x' } }, { n: 1 },
        { index: { _index: 'al', _id: 'c' } }, { n: 3 },
        { index: { _index: 'loose', _id: 'y', require_alias: false } }, { n: 4 },
        { index: { _index: 'ghost', _id: 'z', require_alias: 'false' } }, { n: 6 },
        // A deletion makes no index and is not held to the flag.
        { delete: { _index: 'real', _id: 'b' } },
      ],
    });
    assert.deepEqual(r.items.map((it) => Object.values(it)[0].status), [404, 201, 201, 201, 200]);
    assert.equal((await es.count({ index: 'real' })).count, 2);
    assert.deepEqual((await es.get({ index: 'real', id: 'a' }))._source, { n: 5 });
    assert.deepEqual(await indexNames(srv), ['ghost', 'loose', 'real']);
  });

  test('a value that is neither true nor false is refused before anything is written', async () => {
    const reason = 'Failed to parse value [yes] as only [true] or [false] are allowed.';
    for (const [method, path, body] of [
      ['PUT', '/bad1/_doc/1?require_alias=yes', { n: 1 }],
      ['POST', '/bad1/_doc?require_alias=yes', { n: 1 }],
      ['PUT', '/bad1/_create/1?require_alias=yes', { n: 1 }],
      ['POST', '/bad1/_update/1?require_alias=yes', { doc: { n: 1 }, doc_as_upsert: true }],
      ['POST', '/_bulk?require_alias=yes', ndjson([{ index: { _index: 'bad1', _id: '1' } }, { n: 1 }])],
    ]) {
      assertError(await call(srv, method, path, body), 400, 'illegal_argument_exception', reason);
    }
    const r = await call(srv, 'POST', '/_bulk', ndjson([{ index: { _index: 'bad1', _id: '1', require_alias: 'yes' } }, { n: 1 }, { index: { _index: 'bad1', _id: '2', require_alias: 1 } }, { n: 1 }]));
    assert.deepEqual(r.json.items.map((it) => [it.index.status, it.index.error.type]), [[400, 'illegal_argument_exception'], [400, 'illegal_argument_exception']]);
    assert.equal(r.json.items[0].index.error.reason, reason);
    // A bare flag is set.
    assertError(await call(srv, 'PUT', '/bad1/_doc/1?require_alias', { n: 1 }), 404, 'index_not_found_exception', notAlias('bad1'));
    assert.equal((await call(srv, 'HEAD', '/bad1')).status, 404);
  });
});

describe('field types the server does not know', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    assert.equal((await call(srv, 'PUT', '/base', { mappings: { properties: { t: { type: 'text' } } } })).status, 200);
  });
  after(async () => srv?.stop());

  const tpl = (properties) => ({ index_patterns: ['tt-*'], template: { mappings: { properties } } });

  test('are refused at creation, in PUT _mapping and in templates, and nothing is stored', async () => {
    const cases = [
      // [where the type is declared, properties, type, field]
      ['a field', { f: { type: 'nonsense_type' } }, 'nonsense_type', 'f'],
      ['a field beside known ones', { a: { type: 'keyword' }, f: { type: 'Text' } }, 'Text', 'f'],
      ['an object member', { o: { properties: { f: { type: 'nonsense_type' } } } }, 'nonsense_type', 'o.f'],
      ['a nested member', { n: { type: 'nested', properties: { f: { type: 'nonsense_type' } } } }, 'nonsense_type', 'n.f'],
      ['a multi-field', { t: { type: 'text', fields: { raw: { type: 'nonsense_type' } } } }, 'nonsense_type', 't.raw'],
      ['a type that is no string', { f: { type: 7 } }, '7', 'f'],
    ];
    for (const [where, properties, type, field] of cases) {
      const reason = `No handler for type [${type}] declared on field [${field}]`;
      const roads = [
        ['create', () => call(srv, 'PUT', '/t1', { mappings: { properties } })],
        ['put mapping', () => call(srv, 'PUT', '/base/_mapping', { properties })],
        ['template', () => call(srv, 'PUT', '/_index_template/bad', tpl(properties))],
      ];
      for (const [road, run] of roads) {
        const r = await run();
        assert.equal(r.status, 400, `${where}, ${road}: ${r.text}`);
        assertError(r, 400, 'mapper_parsing_exception', reason);
      }
    }
    assert.equal((await call(srv, 'HEAD', '/t1')).status, 404);
    assert.deepEqual((await call(srv, 'GET', '/base/_mapping')).json, { base: { mappings: { properties: { t: { type: 'text' } } } } });
    assert.equal((await call(srv, 'GET', '/_index_template/bad')).status, 404);
  });

  test('types other servers define are taken and kept in the source', async () => {
    const properties = { g: { type: 'geo_point' }, o: { type: 'object', properties: { k: { type: 'keyword' } } }, r: { type: 'rank_feature' } };
    assert.equal((await call(srv, 'PUT', '/peer', { mappings: { properties } })).status, 200);
    assert.equal((await call(srv, 'PUT', '/_index_template/peer', tpl(properties))).status, 200);
    assert.equal((await call(srv, 'PUT', '/base/_mapping', { properties: { g: { type: 'geo_point' } } })).status, 200);
    assert.equal((await call(srv, 'PUT', '/peer/_doc/1?refresh=true', { g: { lat: 1, lon: 2 }, r: 3 })).status, 201);
    assert.deepEqual((await call(srv, 'GET', '/peer/_doc/1')).json._source, { g: { lat: 1, lon: 2 }, r: 3 });
  });
});

describe('alias names a scoped key may not take', () => {
  const ADMIN = 'admin-secret';
  const as = (secret) => ({ authorization: `Bearer ${secret}` });
  const A = as(ADMIN);
  const W = as('wsecret');
  const denied = (alias) => `api key 'writer' is not authorized for writes on alias '${alias}'`;
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': ADMIN, 'security.keys': 'writer|wsecret|logs-*|write' } });
    assert.equal((await call(srv, 'PUT', '/logs-src', undefined, A)).status, 200);
    assert.equal((await call(srv, 'PUT', '/logs-src/_doc/1?refresh=true', { n: 1 }, A)).status, 201);
    // The administrator's template gives every logs-t index an alias outside the key's names.
    const tpl = { index_patterns: ['logs-t*'], template: { aliases: { 'victim-tpl': {} } } };
    assert.equal((await call(srv, 'PUT', '/_index_template/lt', tpl, A)).status, 200);
  });
  after(async () => srv?.stop());

  test('refused 403 on every road before anything is created', async () => {
    const cases = [
      // [what, method, path, body, the alias refused]
      ['creation', 'PUT', '/logs-a', { aliases: { 'logs-a-cur': {}, 'victim-al7': {} } }, 'victim-al7'],
      ['creation from a template', 'PUT', '/logs-t1', undefined, 'victim-tpl'],
      ['a first write from a template', 'PUT', '/logs-t2/_doc/1', { n: 1 }, 'victim-tpl'],
      ['a first create from a template', 'PUT', '/logs-t2/_create/1', { n: 1 }, 'victim-tpl'],
      ['an upsert from a template', 'POST', '/logs-t2/_update/1', { doc: { n: 1 }, doc_as_upsert: true }, 'victim-tpl'],
      ['a clone', 'POST', '/logs-src/_clone/logs-c', { aliases: { 'victim-cl': {} } }, 'victim-cl'],
      ['the one-alias route', 'PUT', '/logs-src/_alias/victim-one', undefined, 'victim-one'],
    ];
    for (const [what, method, path, body, alias] of cases) {
      const r = await call(srv, method, path, body, W);
      assert.equal(r.status, 403, `${what}: ${r.text}`);
      assertError(r, 403, 'security_exception', denied(alias));
    }
    const bulk = await call(srv, 'POST', '/_bulk', ndjson([{ index: { _index: 'logs-t3', _id: '1' } }, { n: 1 }, { update: { _index: 'logs-t4', _id: '1' } }, { doc: { n: 1 }, doc_as_upsert: true }]), W);
    assert.deepEqual(bulk.json.items.map((it) => [Object.values(it)[0].status, Object.values(it)[0].error.type]), [[403, 'security_exception'], [403, 'security_exception']]);
    assert.match(bulk.json.items[0].index.error.reason, /alias \[victim-tpl\]/);
    // Alias administration stays the administrator's.
    assertError(await call(srv, 'POST', '/_aliases', { actions: [{ add: { index: 'logs-src', alias: 'victim-x' } }] }, W), 403, 'security_exception');

    assert.deepEqual(await indexNames(srv, A), ['logs-src']);
    assert.deepEqual((await call(srv, 'GET', '/_alias', undefined, A)).json, {});
    // The names stay the administrator's to take.
    for (const name of ['victim-al7', 'victim-tpl']) assert.equal((await call(srv, 'PUT', `/${name}`, undefined, A)).status, 200, name);
  });

  test('names inside the key\'s patterns are its to give', async () => {
    assert.equal((await call(srv, 'PUT', '/logs-b', { aliases: { 'logs-b-cur': {} } }, W)).status, 200);
    assert.equal((await call(srv, 'PUT', '/logs-b/_alias/logs-b2', undefined, W)).status, 200);
    assert.equal((await call(srv, 'POST', '/logs-src/_clone/logs-c', { aliases: { 'logs-c-cur': {} } }, W)).status, 200);
    const aliases = (await call(srv, 'GET', '/_alias', undefined, A)).json;
    assert.deepEqual(aliases['logs-b'], { aliases: { 'logs-b-cur': {}, 'logs-b2': {} } });
    assert.deepEqual(aliases['logs-c'], { aliases: { 'logs-c-cur': {} } });
    assert.equal((await call(srv, 'GET', '/logs-c-cur/_count', undefined, W)).json.count, 1);
  });
});

describe('a clone\'s aliases', () => {
  let srv;
  let es;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', ...ES } });
    es = new EsClient({ node: srv.url });
    await es.index({ index: 'src', id: '1', document: { n: 1 }, refresh: true });
  });
  after(async () => {
    await es?.close();
    await srv?.stop();
  });

  test('are made with the clone, or refused as at creation with nothing made', async () => {
    const made = await es.indices.clone({ index: 'src', target: 'c1', aliases: { 'c1-cur': {}, 'c1-w': { is_write_index: true } } });
    assert.deepEqual(made, { acknowledged: true, shards_acknowledged: true, index: 'c1' });
    assert.deepEqual(await es.indices.getAlias(), { c1: { aliases: { 'c1-cur': {}, 'c1-w': {} } } });
    assert.equal((await es.count({ index: 'c1-cur' })).count, 1);

    const I = 'illegal_argument_exception';
    const cases = [
      // [aliases, status, type, reason pattern]
      [{ x: { filter: { term: { n: 1 } } } }, 400, I, /\[filter\] is not supported/],
      [{ x: { routing: '1' } }, 400, I, /\[routing\] is not supported/],
      [{ _x: {} }, 400, I, /invalid alias name \[_x\]/],
      [{ c2: {} }, 400, I, /cannot have the name of its index/],
      [['c2-al'], 400, I, /\[aliases\] must be an object/],
      [{ src: {} }, 400, 'resource_already_exists_exception', /index \[src\] already exists/],
    ];
    for (const [aliases, status, type, reason] of cases) {
      const f = await failure(es.indices.clone({ index: 'src', target: 'c2', aliases }));
      assert.equal(f.status, status, JSON.stringify(aliases));
      assert.equal(f.error.type, type, JSON.stringify(aliases));
      assert.match(f.error.reason, reason);
    }
    assert.deepEqual(await indexNames(srv), ['c1', 'src']);
    assert.deepEqual(await es.indices.getAlias(), { c1: { aliases: { 'c1-cur': {}, 'c1-w': {} } } });
  });
});

for (const mode of ['raft', 'single primary']) {
  describe(`${mode}: require_alias and clone aliases decided where writes are, read on every node`, () => {
    let cl;
    let L;
    let F;
    before(async () => {
      cl = await startCluster({ size: 3, together: true, config: { ...(mode === 'raft' ? RAFT : {}), ...ES } });
      L = mode === 'raft' ? await leaderOf(cl) : cl.indexOf(await cl.waitConverged());
      F = [0, 1, 2].find((i) => i !== L);
      assert.equal((await settled(cl, L, 'PUT', '/real', { mappings: { properties: { n: { type: 'long' } } } })).status, 200);
      assert.equal((await settled(cl, L, 'PUT', '/real/_alias/al')).status, 200);
    });
    after(async () => cl?.stop());

    const clientOn = (i) => new EsClient({ node: cl.nodes[i].url, headers: { Authorization: `Bearer ${cl.adminKey}` } });

    test('a write relayed from a follower keeps its flag', async () => {
      const es = clientOn(F);
      try {
        const f = await failure(es.index({ index: 'ghost', id: '1', document: { n: 1 }, require_alias: true }));
        assert.deepEqual([f.status, f.error.reason], [404, notAlias('ghost')]);
        const b = await es.bulk({ require_alias: true, operations: [{ index: { _index: 'ghost', _id: '2' } }, { n: 2 }, { index: { _index: 'al', _id: '3' } }, { n: 3 }] });
        assert.deepEqual(b.items.map((it) => it.index.status), [404, 201]);
        assert.equal((await es.index({ index: 'al', id: '4', document: { n: 4 }, require_alias: true })).result, 'created');
        const made = await es.indices.clone({ index: 'real', target: 'copy', aliases: { 'copy-cur': {} } });
        assert.equal(made.acknowledged, true);
        const refused = await failure(es.indices.clone({ index: 'real', target: 'copy2', aliases: { x: { filter: { term: { n: 3 } } } } }));
        assert.equal(refused.status, 400);
      } finally {
        await es.close();
      }
      for (const i of [0, 1, 2]) {
        await waitFor(async () => (await cl.call(i, 'GET', '/copy-cur/_count')).json?.count === 2, { what: `the clone and its alias on node ${i}` });
        assert.equal((await cl.call(i, 'GET', '/real/_count')).json.count, 2, `node ${i}`);
        assert.deepEqual((await cl.call(i, 'GET', '/_alias')).json, { real: { aliases: { al: {} } }, copy: { aliases: { 'copy-cur': {} } } }, `node ${i}`);
        assert.deepEqual((await cl.call(i, 'GET', '/_cat/indices?format=json&h=index')).json.map((r) => r.index).sort(), ['copy', 'real'], `node ${i}`);
      }
    });
  });
}
