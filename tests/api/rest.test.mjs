// The REST API of the main port over HTTP: the route table, the info endpoints, indexes,
// documents, bulk and index templates.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';


const ndjson = (lines) => lines.map((l) => (typeof l === 'string' ? l : JSON.stringify(l))).join('\n') + '\n';

describe('route table and info endpoints', () => {
  let srv;
  before(async () => (srv = await startServer({ config: { 'server.api-key': 'none', 'node.name': 'n1' } })));
  after(async () => srv?.stop());

  test('methods and paths that have no route answer the flat no-handler body', async () => {
    const cases = [
      ['POST', '/'],
      ['PUT', '/health'],
      ['POST', '/a/b/c/d/e'],
      ['GET', '/_mget/x'],
      ['PATCH', '/idx%2Cother'],
      ['GET', '/_unknown'],
      ['POST', '/idx/_mapping/extra'],
    ];
    for (const [m, p] of cases) {
      const r = await call(srv, m, p);
      assert.equal(r.status, 400, `${m} ${p}`);
      assert.deepEqual(r.json, { error: `no handler found for uri [${p}] and method [${m}]`, status: 400 });
    }
    // The path in the message is escaped by the JSON writer.
    const r = await call(srv, 'POST', '/"q"\\x');
    assert.equal(r.json.error, 'no handler found for uri [/"q"\\x] and method [POST]');
  });

  test('HEAD / is an empty 200; the root answer carries the version block', async () => {
    const head = await call(srv, 'HEAD', '/');
    assert.equal(head.status, 200);
    assert.equal(head.text, '');
    const r = await call(srv, 'GET', '/');
    assert.equal(r.json.name, 'n1');
    assert.equal(r.json.cluster_name, 'korvanel-index');
    assert.equal(r.json.cluster_uuid.length, 22);
    assert.deepEqual(Object.keys(r.json.version).slice(0, 2), ['distribution', 'number']);
    assert.equal(r.json.version.number, '2.19.0');
    assert.equal(r.json.version.minimum_wire_compatibility_version, '7.10.0');
    assert.match(r.json.tagline, /^The OpenSearch Project: /);
    const h = await call(srv, 'GET', '/health');
    assert.deepEqual(Object.keys(h.json), ['status', 'server', 'version', 'engine']);
    assert.equal(h.json.status, 'ok');
  });

  test('the node list follows the Host header', async () => {
    const cases = [
      ['10.0.0.5', '10.0.0.5', '10.0.0.5:9200'],
      ['10.0.0.5:8080', '10.0.0.5', '10.0.0.5:8080'],
    ];
    for (const [hostHeader, host, publish] of cases) {
      for (const p of ['/_nodes', '/_nodes/x', '/_nodes/x/y']) {
        const r = await call(srv, 'GET', p, undefined, { host: hostHeader });
        const node = r.json.nodes.n1;
        assert.equal(node.host, host);
        assert.equal(node.transport_address, `${host}:9300`);
        assert.equal(node.http.publish_address, publish);
        assert.deepEqual(node.http.bound_address, [publish]);
        assert.equal(node.version, '2.19.0');
      }
    }
  });

  test('statistics, cluster health and the cat listing', async () => {
    const empty = await call(srv, 'GET', '/_stats');
    assert.deepEqual(empty.json._all.total.docs, { count: 0, deleted: 0 });
    assert.deepEqual(empty.json.indices, {});
    const missing = await call(srv, 'GET', '/nosuch/_stats');
    assert.equal(missing.status, 404);
    assert.equal(missing.json.error.type, 'index_not_found_exception');

    await call(srv, 'PUT', '/logs');
    const bulk = [];
    for (let i = 0; i < 42; i++) bulk.push({ index: { _id: String(i) } }, { n: i });
    assert.equal((await call(srv, 'POST', '/logs/_bulk', ndjson(bulk))).json.errors, false);

    const stats = await call(srv, 'GET', '/logs/_stats');
    assert.equal(stats.json.indices.logs.primaries.docs.count, 42);
    assert.equal(stats.json._all.primaries.docs.count, 42);

    const health = await call(srv, 'GET', '/_cluster/health');
    assert.equal(health.json.status, 'green');
    assert.equal(health.json.active_primary_shards, 1);
    assert.equal(health.json.number_of_nodes, 1);
    assert.match(health.text, /"active_shards_percent_as_number":100[,}]/);
    const cstats = await call(srv, 'GET', '/_cluster/stats');
    assert.deepEqual(cstats.json.indices, { count: 1, docs: { count: 42 } });
    assert.deepEqual((await call(srv, 'GET', '/_cluster/settings')).json, { persistent: {}, transient: {}, defaults: {} });

    const text = await call(srv, 'GET', '/_cat/indices?h=index,docs.count,foo&v');
    assert.equal(text.text, 'logs 42 -\n');
    assert.match(text.headers['content-type'], /^text\/plain/);
    const js = await call(srv, 'GET', '/_cat/indices?format=json&h=index,docs.count,foo,index');
    assert.deepEqual(js.json, [{ index: 'logs', 'docs.count': '42', foo: '-' }]);
    const all = await call(srv, 'GET', '/_cat/indices?format=json');
    assert.deepEqual(Object.keys(all.json[0]), ['health', 'status', 'index', 'uuid', 'pri', 'rep', 'docs.count', 'docs.deleted', 'store.size', 'pri.store.size']);
    assert.equal((await call(srv, 'DELETE', '/logs')).status, 200);
    assert.deepEqual((await call(srv, 'GET', '/_cat/indices?format=json')).json, []);
  });
});

describe('Elasticsearch flavour', () => {
  let srv;
  before(async () => (srv = await startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' } })));
  after(async () => srv?.stop());

  test('root reports 8.15.0 and the product header; the node list keeps the compat version', async () => {
    const r = await call(srv, 'GET', '/');
    assert.equal(r.headers['x-elastic-product'], 'Elasticsearch');
    assert.deepEqual(Object.keys(r.json.version).slice(0, 2), ['number', 'build_flavor']);
    assert.equal(r.json.version.number, '8.15.0');
    assert.equal(r.json.version.minimum_wire_compatibility_version, '7.17.0');
    assert.equal(r.json.tagline, 'You Know, for Search');
    const n = await call(srv, 'GET', '/_nodes');
    assert.equal(Object.values(n.json.nodes)[0].version, '2.19.0');
  });
});

describe('indexes and documents', () => {
  let srv;
  before(async () => (srv = await startServer({ config: { 'server.api-key': 'none' } })));
  after(async () => srv?.stop());

  test('create, describe, mappings, settings and delete', async () => {
    const c = await call(srv, 'PUT', '/idx', { mappings: { properties: { k: { type: 'keyword' } } } });
    assert.deepEqual(c.json, { acknowledged: true, shards_acknowledged: true, index: 'idx' });
    const again = await call(srv, 'PUT', '/idx');
    assert.equal(again.status, 400);
    assert.equal(again.json.error.type, 'resource_already_exists_exception');
    assert.equal(again.json.error.reason, 'index [idx] already exists');
    const bad = await call(srv, 'PUT', '/idx2', '{nope');
    assert.equal(bad.status, 400);
    assert.equal(bad.json.error.reason, 'request body is not valid JSON');
    const badName = await call(srv, 'PUT', '/Upper');
    assert.equal(badName.json.error.reason, 'invalid mappings or index name');

    const g = await call(srv, 'GET', '/idx');
    assert.deepEqual(Object.keys(g.json.idx), ['aliases', 'mappings', 'settings']);
    assert.deepEqual(g.json.idx.mappings, { properties: { k: { type: 'keyword' } } });
    const s = g.json.idx.settings.index;
    assert.deepEqual(Object.keys(s), ['number_of_shards', 'number_of_replicas', 'uuid', 'creation_date', 'provided_name']);
    assert.equal(s.provided_name, 'idx');
    assert.equal(s.number_of_shards, '1');
    assert.deepEqual((await call(srv, 'GET', '/idx/_mapping')).json, { idx: { mappings: g.json.idx.mappings } });
    assert.deepEqual((await call(srv, 'GET', '/idx/_settings')).json, { idx: { settings: g.json.idx.settings } });
    assert.deepEqual((await call(srv, 'PUT', '/idx/_settings', { index: { refresh_interval: '1s' } })).json, { acknowledged: true });
    assert.equal((await call(srv, 'PUT', '/nosuch/_settings', {})).status, 404);
    for (const p of ['/nosuch', '/nosuch/_mapping', '/nosuch/_settings']) {
      const r = await call(srv, 'GET', p);
      assert.equal(r.status, 404, p);
      assert.equal(r.json.error.reason, 'no such index [nosuch]');
    }
    assert.equal((await call(srv, 'HEAD', '/idx')).status, 200);
    assert.equal((await call(srv, 'HEAD', '/nosuch')).status, 404);
    for (const [p, body] of [['/idx/_refresh', { _shards: { total: 1, successful: 1, failed: 0 } }], ['/idx/_flush', { _shards: { total: 1, successful: 1, failed: 0 } }], ['/idx/_forcemerge', { _shards: { total: 1, successful: 1, failed: 0 } }], ['/idx/_close', { acknowledged: true, shards_acknowledged: true }], ['/idx/_open', { acknowledged: true, shards_acknowledged: true }]]) {
      assert.deepEqual((await call(srv, 'POST', p)).json, body, p);
      const miss = await call(srv, 'POST', p.replace('idx', 'nosuch'));
      assert.equal(miss.status, 404, p);
    }
    assert.deepEqual((await call(srv, 'DELETE', '/idx')).json, { acknowledged: true });
    assert.equal((await call(srv, 'DELETE', '/idx')).status, 404);
  });

  test('index, versions, preconditions and create-only', async () => {
    const gen = await call(srv, 'POST', '/docs/_doc', { a: 1 });
    assert.equal(gen.status, 201);
    assert.equal(gen.json._id.length, 22);
    const first = await call(srv, 'PUT', '/docs/_doc/1', { a: 1 });
    assert.equal(first.status, 201);
    assert.deepEqual(Object.keys(first.json), ['_index', '_id', '_version', 'result', '_shards', '_seq_no', '_primary_term']);
    assert.equal(first.json.result, 'created');
    assert.equal(first.json._version, 1);
    const second = await call(srv, 'PUT', '/docs/_doc/1', { a: 2 });
    assert.equal(second.status, 200);
    assert.equal(second.json.result, 'updated');
    assert.equal(second.json._version, 2);
    assert.ok(second.json._seq_no > first.json._seq_no);

    const conflict = await call(srv, 'PUT', '/docs/_doc/1?op_type=create', { a: 3 });
    assert.equal(conflict.status, 409);
    assert.equal(conflict.json.error.reason, '[1]: version conflict, document already exists');
    const created = await call(srv, 'PUT', '/docs/_create/1', { a: 3 });
    assert.equal(created.status, 409);
    assert.equal((await call(srv, 'POST', '/docs/_create/2', { a: 3 })).status, 201);

    const seq = second.json._seq_no;
    const pre = [
      [`if_seq_no=${seq}`, 400, 'if_seq_no and if_primary_term must be used together'],
      [`if_seq_no=x&if_primary_term=1`, 400, 'if_seq_no must be an integer'],
      [`if_seq_no=${seq}&if_primary_term=y`, 400, 'if_primary_term must be an integer'],
      [`if_seq_no=${seq}&if_primary_term=2`, 409, '[1]: version conflict, required seqNo/primaryTerm does not match the current document'],
      [`if_seq_no=${seq + 100}&if_primary_term=1`, 409, null],
    ];
    for (const [q, status, reason] of pre) {
      const r = await call(srv, 'PUT', `/docs/_doc/1?${q}`, { a: 9 });
      assert.equal(r.status, status, q);
      if (reason) assert.equal(r.json.error.reason, reason, q);
    }
    const ok = await call(srv, 'PUT', `/docs/_doc/1?if_seq_no=${seq}&if_primary_term=1`, { a: 4 });
    assert.equal(ok.status, 200);
  });

  test('get, source, delete', async () => {
    await call(srv, 'PUT', '/g/_doc/a%2Fb', { x: { y: 1 } });
    const got = await call(srv, 'GET', '/g/_doc/a%2Fb');
    assert.deepEqual(got.json, { _index: 'g', _id: 'a/b', _version: 1, _seq_no: got.json._seq_no, _primary_term: 1, found: true, _source: { x: { y: 1 } } });
    const src = await call(srv, 'GET', '/g/_source/a%2Fb');
    assert.equal(src.text, '{"x":{"y":1}}');
    const miss = await call(srv, 'GET', '/g/_doc/zz');
    assert.equal(miss.status, 404);
    assert.deepEqual(miss.json, { _index: 'g', _id: 'zz', found: false });
    const msrc = await call(srv, 'GET', '/g/_source/zz');
    assert.equal(msrc.status, 404);
    assert.equal(msrc.json.error.type, 'resource_not_found_exception');
    assert.equal(msrc.json.error.reason, 'Document not found');
    assert.equal((await call(srv, 'GET', '/nosuch/_doc/1')).json.error.type, 'index_not_found_exception');

    const del = await call(srv, 'DELETE', '/g/_doc/a%2Fb');
    assert.equal(del.status, 200);
    assert.equal(del.json.result, 'deleted');
    assert.equal(del.json._version, 2);
    const gone = await call(srv, 'DELETE', '/g/_doc/a%2Fb');
    assert.equal(gone.status, 404);
    assert.equal(gone.json.result, 'not_found');
    assert.equal(gone.json._version, 1);
  });

  test('partial updates', async () => {
    await call(srv, 'PUT', '/u/_doc/1', { a: { c: 2 }, d: 3 });
    const up = await call(srv, 'POST', '/u/_update/1', { doc: { a: { b: 1 } } });
    assert.equal(up.status, 200);
    assert.equal(up.json.result, 'updated');
    assert.deepEqual((await call(srv, 'GET', '/u/_doc/1')).json._source, { a: { c: 2, b: 1 }, d: 3 });

    const cases = [
      ['{bad', 400, 'request body is not valid JSON'],
      ['[1]', 400, '_update requires a [doc] field'],
      [{ upsert: {} }, 400, '_update requires a [doc] field'],
      [{ doc: {}, script: 'x' }, 501, null],
    ];
    for (const [body, status, reason] of cases) {
      const r = await call(srv, 'POST', '/u/_update/1', body);
      assert.equal(r.status, status, JSON.stringify(body));
      if (reason) assert.equal(r.json.error.reason, reason);
    }
    const missing = await call(srv, 'POST', '/u/_update/2', { doc: { a: 1 } });
    assert.equal(missing.status, 404);
    assert.equal(missing.json.error.reason, '[2]: document missing');
    const viaUpsert = await call(srv, 'POST', '/u/_update/3', { doc: { a: 1 }, upsert: { z: 1 } });
    assert.equal(viaUpsert.status, 201);
    assert.deepEqual((await call(srv, 'GET', '/u/_source/3')).json, { z: 1 });
    // ("a" is mapped as an object: a number there is refused.)
    const docAsUpsert = await call(srv, 'POST', '/u/_update/4', { doc: { e: 1 }, doc_as_upsert: true });
    assert.equal(docAsUpsert.status, 201);
    assert.deepEqual((await call(srv, 'GET', '/u/_source/4')).json, { e: 1 });
    assert.equal((await call(srv, 'POST', '/nou/_update/1', { doc: {} })).status, 404);
    assert.equal((await call(srv, 'HEAD', '/nou')).status, 404, 'an update creates no index');
  });

  test('clone copies mappings, settings and every document', async () => {
    await call(srv, 'PUT', '/src', { settings: { index: { number_of_shards: 2 } }, mappings: { properties: { k: { type: 'keyword' } } } });
    const lines = [];
    for (let i = 0; i < 2500; i++) lines.push({ index: { _id: `d${i}` } }, { k: `v${i}` });
    assert.equal((await call(srv, 'POST', '/src/_bulk', ndjson(lines))).json.errors, false);
    const c = await call(srv, 'POST', '/src/_clone/dst');
    assert.deepEqual(c.json, { acknowledged: true, shards_acknowledged: true, index: 'dst' });
    const dst = (await call(srv, 'GET', '/dst')).json.dst;
    assert.deepEqual(dst.mappings, { properties: { k: { type: 'keyword' } } });
    assert.equal(dst.settings.index.number_of_shards, 2);
    assert.equal((await call(srv, 'GET', '/dst/_stats')).json.indices.dst.primaries.docs.count, 2500);
    assert.deepEqual((await call(srv, 'GET', '/dst/_source/d2499')).json, { k: 'v2499' });
    const missing = await call(srv, 'PUT', '/nosuch/_clone/dst2');
    assert.equal(missing.status, 404);
    assert.equal(missing.json.error.reason, 'no such index [dst2]');
    const exists = await call(srv, 'POST', '/src/_clone/dst');
    assert.equal(exists.status, 400);
    assert.equal(exists.json.error.type, 'resource_already_exists_exception');
  });

  test('analyze splits ASCII letter and digit runs', async () => {
    const r = await call(srv, 'POST', '/any/_analyze', { text: 'Hello, World 42' });
    assert.deepEqual(r.json.tokens, [
      { token: 'hello', start_offset: 0, end_offset: 5, type: '<ALPHANUM>', position: 0 },
      { token: 'world', start_offset: 7, end_offset: 12, type: '<ALPHANUM>', position: 1 },
      { token: '42', start_offset: 13, end_offset: 15, type: '<ALPHANUM>', position: 2 },
    ]);
    const arr = await call(srv, 'GET', '/any/_analyze', { text: ['a', 1, 'b'] });
    assert.deepEqual(arr.json.tokens.map((t) => [t.token, t.start_offset]), [['a', 0], ['b', 3]]);
    assert.deepEqual((await call(srv, 'POST', '/any/_analyze', 'x')).json, { tokens: [] });
  });
});

describe('bulk', () => {
  let srv;
  before(async () => (srv = await startServer({ config: { 'server.api-key': 'none' } })));
  after(async () => srv?.stop());

  test('parse errors answer 400 and write nothing', async () => {
    const cases = [
      ['{"index":{"_index":"p"}}\n{"a":1}\n{"index":{"_index":"p"}}', 'Validation Failed: action [index] on line [3] is missing its source line'],
      ['{"index":{"_index":"p"}}\n{"a":1}\n{"index":{"_index":"p"}}\n', 'Validation Failed: empty source line [4]'],
      ['{"index":{"_index":"p"}}\n{"a":1}\n{"bogus":{}}\n{}\n', 'Malformed action/metadata line [3], invalid action [bogus]'],
      ['{"index":{}}\n{"a":1}\n', 'action/metadata line [1] missing _index'],
    ];
    for (const [body, reason] of cases) {
      const r = await call(srv, 'POST', '/_bulk', body);
      assert.equal(r.status, 400);
      assert.equal(r.json.error.type, 'illegal_argument_exception');
      assert.equal(r.json.error.reason, reason);
    }
    assert.equal((await call(srv, 'HEAD', '/p')).status, 404);
    const empty = await call(srv, 'POST', '/_bulk', '\n\n');
    assert.deepEqual([empty.status, empty.json.errors, empty.json.items], [200, false, []]);
  });

  test('items of every action, runs and auto-created mappings', async () => {
    const body = ndjson([
      { index: { _index: 'b', _id: '1' } }, { t: 'x', n: 1, f: 1.5, o: { k: true } },
      { create: { _index: 'b', _id: '1' } }, { t: 'y' },
      { create: { _index: 'b' } }, { t: 'z' },
      { update: { _index: 'b', _id: '1' } }, { doc: { n: 2 } },
      { update: { _index: 'b', _id: '1' } }, { doc: { m: 3 } },
      { update: { _index: 'b', _id: 'new' } }, { doc: { u: 1 }, doc_as_upsert: true },
      { update: { _index: 'b', _id: 'nope' } }, { doc: { u: 1 } },
      { delete: { _index: 'b', _id: 'new' } },
      { delete: { _index: 'b', _id: 'missing' } },
      { delete: { _index: 'nosuch-del', _id: '1' } },
    ]);
    const r = await call(srv, 'POST', '/_bulk', body);
    assert.equal(r.status, 200);
    assert.deepEqual(Object.keys(r.json), ['took', 'errors', 'items']);
    assert.equal(r.json.errors, true);
    const it = r.json.items;
    assert.deepEqual(it.map((i) => Object.keys(i)[0]), ['index', 'create', 'create', 'update', 'update', 'update', 'update', 'delete', 'delete', 'delete']);
    assert.deepEqual(it[0].index, { _index: 'b', _id: '1', _version: 1, result: 'created', _seq_no: it[0].index._seq_no, _primary_term: 1, status: 201 });
    assert.equal(it[1].create.status, 409);
    assert.equal(it[1].create.error.type, 'version_conflict_engine_exception');
    assert.equal(it[2].create.status, 201);
    assert.equal(it[2].create._id.length, 22);
    assert.deepEqual(it[3].update, { _index: 'b', _id: '1', _version: 2, result: 'updated', status: 200 });
    assert.equal(it[4].update._version, 3, 'the second update of one id sees the first');
    // An upsert creates the document; a missing one is refused as the _update route refuses it.
    assert.deepEqual(it[5].update, { _index: 'b', _id: 'new', _version: 1, result: 'created', status: 201 });
    assert.equal(it[6].update.status, 404);
    assert.equal(it[6].update.error.type, 'document_missing_exception');
    assert.equal(it[6].update.error.reason, '[nope]: document missing');
    // The deletion numbers on from the five writes before it (the refused create takes none),
    // and answers the version it leaves: the document's + 1.
    const seq = it[0].index._seq_no + 5;
    assert.deepEqual(it[7].delete, { _index: 'b', _id: 'new', _version: 2, _seq_no: seq, _primary_term: 1, result: 'deleted', status: 200 });
    assert.deepEqual(it[8].delete, { _index: 'b', _id: 'missing', _version: 1, _seq_no: 0, _primary_term: 1, result: 'not_found', status: 404 });
    assert.equal(it[9].delete.status, 404);
    assert.equal(it[9].delete.error.type, 'index_not_found_exception');
    assert.deepEqual((await call(srv, 'GET', '/b/_source/1')).json, { t: 'x', n: 2, f: 1.5, o: { k: true }, m: 3 });
    // The first document makes the mapping; fields later writes bring (updates and upserts
    // included) join it.
    assert.deepEqual((await call(srv, 'GET', '/b/_mapping')).json.b.mappings.properties, {
      t: { type: 'text', fields: { keyword: { type: 'keyword' } } },
      n: { type: 'long' },
      f: { type: 'double' },
      o: { properties: { k: { type: 'boolean' } } },
      m: { type: 'long' },
      u: { type: 'long' },
    });
  });

  test('a default index from the path; escaped and numeric ids go through the JSON path', async () => {
    const r = await call(srv, 'PUT', '/dflt/_bulk', '{"index":{"_id":"a\\"b"}}\n{"x":1}\n{"index":{"_id":5}}\n{"x":2}\n');
    assert.equal(r.json.errors, false);
    assert.equal(r.json.items[0].index._id, 'a"b');
    assert.equal(r.json.items[1].index._id, '5', 'a numeric id is its decimal text');
    assert.equal(r.json.items[0].index._index, 'dflt');
  });
});

describe('bulk without auto-creation', () => {
  let srv;
  before(async () => (srv = await startServer({ config: { 'server.api-key': 'none', 'index.auto-create': 'false' } })));
  after(async () => srv?.stop());

  test('writes to a missing index fail per item; single writes too', async () => {
    const r = await call(srv, 'POST', '/_bulk', ndjson([{ index: { _index: 'm' } }, { a: 1 }, { index: { _index: 'm' } }, { a: 2 }]));
    assert.equal(r.json.errors, true);
    for (const item of r.json.items) {
      assert.equal(item.index.status, 404);
      assert.equal(item.index.error.type, 'index_not_found_exception');
      assert.ok(!('_id' in item.index));
    }
    assert.equal((await call(srv, 'PUT', '/m/_doc/1', { a: 1 })).status, 404);
  });
});

describe('index templates', () => {
  test('store order decides, bodies are kept as sent, and the file survives a restart', async () => {
    let srv = await startServer({ config: { 'server.api-key': 'none' } });
    try {
      const t1 = { index_patterns: ['logs-*'], priority: 1, template: { settings: { index: { number_of_shards: 3 } }, mappings: { properties: { a: { type: 'keyword' } } } } };
      const t2 = { index_patterns: ['logs-a*'], priority: 99, template: { mappings: { properties: { b: { type: 'keyword' } } } } };
      assert.deepEqual((await call(srv, 'PUT', '/_index_template/t1', t1)).json, { acknowledged: true });
      assert.deepEqual((await call(srv, 'PUT', '/_index_template/t2', t2)).json, { acknowledged: true });
      assert.equal((await call(srv, 'PUT', '/_index_template/single', { index_patterns: 'logs-*', template: { mappings: { properties: { z: { type: 'long' } } } } })).status, 200);
      // Storing t1 again keeps its place.
      await call(srv, 'PUT', '/_index_template/t1', t1);
      assert.deepEqual((await call(srv, 'GET', '/_index_template')).json.index_templates.map((t) => t.name), ['t1', 't2', 'single']);

      // Explicit creation without mappings takes the first template's mappings and settings.
      await call(srv, 'PUT', '/logs-a1');
      const g = (await call(srv, 'GET', '/logs-a1')).json['logs-a1'];
      assert.deepEqual(g.mappings, t1.template.mappings);
      assert.equal(g.settings.index.number_of_shards, 3);
      // Own mappings: no template at all.
      await call(srv, 'PUT', '/logs-a2', { mappings: { properties: { own: { type: 'long' } } } });
      assert.deepEqual((await call(srv, 'GET', '/logs-a2/_mapping')).json['logs-a2'].mappings, { properties: { own: { type: 'long' } } });
      // Settings but no mappings: the template's mappings, the body's settings.
      await call(srv, 'PUT', '/logs-a3', { settings: { index: { number_of_replicas: 2 } } });
      const g3 = (await call(srv, 'GET', '/logs-a3')).json['logs-a3'];
      assert.deepEqual(g3.mappings, t1.template.mappings);
      assert.equal(g3.settings.index.number_of_replicas, 2);
      assert.equal(g3.settings.index.number_of_shards, '1');
      // A bulk write to a missing index uses the template instead of inferring; the document's
      // fields the template does not name then join the mapping.
      await call(srv, 'POST', '/_bulk', ndjson([{ index: { _index: 'logs-b' } }, { other: 1 }]));
      assert.deepEqual((await call(srv, 'GET', '/logs-b/_mapping')).json['logs-b'].mappings, {
        properties: { ...t1.template.mappings.properties, other: { type: 'long' } },
      });
      // A single-string pattern never matches.
      await call(srv, 'POST', '/_bulk', ndjson([{ index: { _index: 'other' } }, { q: 'x' }]));
      assert.deepEqual(Object.keys((await call(srv, 'GET', '/other/_mapping')).json.other.mappings.properties), ['q']);

      const one = await call(srv, 'GET', '/_index_template/t2');
      assert.deepEqual(one.json, { index_templates: [{ name: 't2', index_template: t2 }] });
      assert.equal((await call(srv, 'HEAD', '/_index_template/t2')).status, 200);
      const headMissing = await call(srv, 'HEAD', '/_index_template/none');
      assert.deepEqual([headMissing.status, headMissing.text], [404, '']);
      const getMissing = await call(srv, 'GET', '/_index_template/none');
      assert.equal(getMissing.status, 404);
      assert.equal(getMissing.json.error.reason, 'index template missing');
      assert.equal((await call(srv, 'DELETE', '/_index_template/none')).status, 404);
      assert.equal((await call(srv, 'PUT', '/_index_template/x', '{bad')).json.error.reason, 'request body is not valid JSON');
      assert.equal((await call(srv, 'PUT', '/_index_template/x', { template: {} })).json.error.reason, 'index template requires index_patterns');
      await call(srv, 'PUT', '/_index_template/star%2A', { index_patterns: ['s*'] });
      assert.equal((await call(srv, 'GET', '/_index_template/star*')).status, 200);
      assert.deepEqual((await call(srv, 'DELETE', '/_index_template/single')).json, { acknowledged: true });

      const dataDir = srv.dataDir;
      const file = JSON.parse(fs.readFileSync(path.join(dataDir, 'index_templates.json'), 'utf8'));
      assert.deepEqual(Object.keys(file), ['t1', 't2', 'star*']);
      assert.equal(fs.statSync(path.join(dataDir, 'index_templates.json')).mode & 0o777, 0o600);
      await srv.stop('SIGTERM', { keepData: true });
      srv = await startServer({ config: { 'server.api-key': 'none' }, dataDir });
      assert.deepEqual((await call(srv, 'GET', '/_index_template')).json.index_templates.map((t) => t.name), ['t1', 't2', 'star*']);
      await srv.stop();
      fs.rmSync(dataDir, { recursive: true, force: true });
    } finally {
      await srv.stop();
    }
  });
});
