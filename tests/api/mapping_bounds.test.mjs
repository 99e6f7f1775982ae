// What a mapping takes, whichever road brings it, and what a mapping change costs.
//
// A field path may be at most "index.mapping.depth.limit" (20) names deep, each "." of a name
// counting as one more, and a name at most "index.mapping.field_name_length.limit" (32766)
// characters long: a document, a bulk item, a mapping, a template or a dialect write that goes
// past them is refused 400 naming the limit before anything is written, however many levels a
// name holds (a 400,000-level name once took the server down, and a 200,000-level one taken
// into a mapping took it down at every later write). An index that holds such a name already
// (stored by an earlier version) opens and takes writes. And a mapping change costs what it
// adds: documents that each bring one new field do not keep memory in proportion to the fields
// already mapped.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { algoliasearch } from 'algoliasearch';
import { ChromaClient } from 'chromadb';
import { Pinecone } from '@pinecone-database/pinecone';

import { assertError, call } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

// "a.a. ... .a" of `levels` names.
const dotted = (levels) => Array(levels).fill('a').join('.');
// {"a":{"a":...{"v":1}}} with `levels` objects around the value.
function nested(levels) {
  let doc = { v: 1 };
  for (let i = 0; i < levels; i++) doc = { a: doc };
  return doc;
}
const DEPTH_20 = /^Limit of mapping depth \[20\] has been exceeded due to object field \[/;

function rssMiB(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(text)[1]) / 1024;
}

describe('field paths past the depth and name-length limits', () => {
  let srv;
  let ports;
  const send = (method, target, body) => call(srv, method, target, body);
  before(async () => {
    ports = { pinecone: await freePort(), chroma: await freePort(), algolia: await freePort() };
    srv = await startServer({
      config: {
        'server.api-key': 'none',
        'dialects.pinecone-port': String(ports.pinecone),
        'dialects.chroma-port': String(ports.chroma),
        'dialects.algolia-port': String(ports.algolia),
      },
    });
  });
  after(async () => srv?.stop());

  test('every main-port road refuses them before anything is written, and the server goes on', async () => {
    const hostile = `{"${dotted(400000)}":1}`;  // an 800 KB body
    const deep = nested(21);
    assert.equal((await send('PUT', '/logs', { mappings: { properties: { ok: { type: 'long' } } } })).status, 200);
    const refusals = [
      ['a document', () => send('PUT', '/logs/_doc/1', hostile)],
      ['a document that makes its index', () => send('PUT', '/logs-new/_doc/1', hostile)],
      ['a document nesting it in an object', () => send('PUT', '/logs/_doc/1', `{"o":${hostile}}`)],
      ['_create', () => send('PUT', '/logs/_create/1', hostile)],
      ['an upsert', () => send('POST', '/logs/_update/1', `{"doc":${hostile},"doc_as_upsert":true}`)],
      ['objects nested past the limit', () => send('PUT', '/logs/_doc/1', deep)],
      ['a mapping change', () => send('PUT', '/logs/_mapping', `{"properties":{"${dotted(400000)}":{"type":"long"}}}`)],
      ['an index creation', () => send('PUT', '/made', `{"mappings":{"properties":{"${dotted(400000)}":{"type":"long"}}}}`)],
      ['a template', () => send('PUT', '/_index_template/deep', { index_patterns: ['deep-*'], template: { mappings: { properties: { [dotted(21)]: { type: 'long' } } } } })],
    ];
    for (const [what, road] of refusals) {
      const r = await road();
      assertError(r, 400, 'illegal_argument_exception');
      assert.match(r.json.error.reason, DEPTH_20, what);
      assert.ok(r.json.error.reason.length < 400, `${what}: the name is quoted short`);
    }
    // A bulk refuses the item alone.
    const bulk = await send('POST', '/_bulk', `{"index":{"_index":"logs","_id":"b1"}}\n${hostile}\n{"index":{"_index":"logs","_id":"b2"}}\n{"ok":2}\n`);
    assert.deepEqual(bulk.json.items.map((i) => i.index.status), [400, 201], bulk.text.slice(0, 300));
    assert.match(bulk.json.items[0].index.error.reason, DEPTH_20);
    // A name too long, and one level under the limit, which is taken.
    const long = await send('PUT', '/logs/_doc/2', { ['x'.repeat(40000)]: 1 });
    assertError(long, 400, 'illegal_argument_exception');
    assert.match(long.json.error.reason, /^Field name \[x{256}\.\.\.\] is longer than the limit of \[32766\] characters$/);
    assert.equal((await send('PUT', '/logs/_doc/3', nested(19))).status, 201);
    assert.equal((await send('PUT', '/logs/_doc/4', { [dotted(20)]: 1 })).status, 201);

    // Nothing refused was written or mapped, and the server answers.
    for (const id of ['1', 'b1', '2']) assert.equal((await send('GET', `/logs/_doc/${id}`)).status, 404, id);
    for (const index of ['logs-new', 'made']) assert.equal((await send('HEAD', `/${index}`)).status, 404, index);
    assert.equal((await send('GET', '/_index_template/deep')).status, 404);
    const mapping = (await send('GET', '/logs/_mapping')).text;
    assert.ok(mapping.length < 2000, mapping.slice(0, 300));
    assert.ok(JSON.parse(mapping).logs.mappings.properties.ok);
    assert.equal((await send('GET', '/_cluster/health')).status, 200);
  });

  test('the limits are index settings, given at creation, by a template or later, and shown', async () => {
    assert.equal((await send('PUT', '/low', { settings: { 'index.mapping.depth.limit': 2 } })).status, 200);
    const refused = await send('PUT', '/low/_doc/1', { a: { b: { c: 1 } } });
    assertError(refused, 400, 'illegal_argument_exception', 'Limit of mapping depth [2] has been exceeded due to object field [a.b]');
    assert.equal((await send('PUT', '/low/_doc/1', { a: { b: 1 } })).status, 201);
    assert.equal((await send('PUT', '/low/_settings', { index: { mapping: { depth: { limit: 3 } } } })).status, 200);
    assert.equal((await send('PUT', '/low/_doc/2', { a: { c: { d: 1 } } })).status, 201);
    const shown = (await send('GET', '/low/_settings')).json.low.settings.index.mapping;
    assert.deepEqual(shown, { depth: { limit: '3' } });
    assertError(await send('PUT', '/low/_settings', { 'index.mapping.depth.limit': 1000 }), 400, 'illegal_argument_exception');

    const tpl = { index_patterns: ['short-*'], template: { settings: { 'index.mapping.field_name_length.limit': 5 }, mappings: { properties: { n: { type: 'long' } } } } };
    assert.equal((await send('PUT', '/_index_template/short', tpl)).status, 200);
    assert.equal((await send('PUT', '/short-1/_doc/1', { n: 1, abcde: 1 })).status, 201);
    assertError(await send('PUT', '/short-1/_doc/2', { abcdef: 1 }), 400, 'illegal_argument_exception',
      'Field name [abcdef] is longer than the limit of [5] characters');
    // A template whose own mapping is past the limits it gives is refused when stored.
    const bad = { index_patterns: ['x-*'], template: { settings: { 'index.mapping.depth.limit': 1 }, mappings: { properties: { o: { properties: { p: { type: 'long' } } } } } } };
    assertError(await send('PUT', '/_index_template/bad', bad), 400, 'illegal_argument_exception',
      'Limit of mapping depth [1] has been exceeded due to object field [o]');
  });

  test('the dialect writes are held to the same limits', async () => {
    const name = dotted(25);
    const algolia = algoliasearch('app', 'any', { hosts: [{ url: `127.0.0.1:${ports.algolia}`, accept: 'readWrite', protocol: 'http' }] });
    // The first object makes the index, a later one changes its mapping: both refused.
    await assert.rejects(algolia.saveObject({ indexName: 'adeep', body: { objectID: '1', [name]: 'x' } }), (e) => e.status === 400 && DEPTH_20.test(e.message.replace(/^.*?Limit/, 'Limit')));
    await algolia.saveObject({ indexName: 'adeep', body: { objectID: '1', ok: 'x' } });
    await assert.rejects(algolia.saveObject({ indexName: 'adeep', body: { objectID: '2', o: { [name]: 1 } } }), (e) => e.status === 400);
    const raw = await fetch(`http://127.0.0.1:${ports.algolia}/1/indexes/adeep/3`, { method: 'PUT', body: `{"${dotted(400000)}":1}` });
    assert.equal(raw.status, 400);

    const pinecone = new Pinecone({ apiKey: 'none', maxRetries: 0 }).index({ name: 'pinecone', host: `http://127.0.0.1:${ports.pinecone}` });
    await assert.rejects(pinecone.upsert({ records: [{ id: 'a', values: [1, 0], metadata: { [name]: 3 } }] }), /MappingLimit|depth/);
    await pinecone.upsert({ records: [{ id: 'a', values: [1, 0], metadata: { n: 3 } }] });
    await assert.rejects(pinecone.upsert({ records: [{ id: 'b', values: [1, 0], metadata: { [name]: 3 } }] }), /MappingLimit|depth/);

    const chroma = new ChromaClient({ host: '127.0.0.1', port: ports.chroma, ssl: false });
    const col = await chroma.getOrCreateCollection({ name: 'cdeep', embeddingFunction: null });
    await assert.rejects(col.add({ ids: ['1'], embeddings: [[1, 0]], metadatas: [{ [name]: 3 }] }), /MappingLimit|depth/);
    assert.equal(await col.count(), 0);
    assert.equal((await send('GET', '/_cluster/health')).status, 200);
  });

  test('an index that holds a name past the limits (from an earlier version) opens and takes writes', async () => {
    assert.equal((await send('PUT', '/legacy/_doc/1?refresh=true', { ok: 1 })).status, 201);
    const uuid = (await send('GET', '/legacy/_settings')).json.legacy.settings.index.uuid;
    const dataDir = srv.dataDir;
    await srv.stop('SIGTERM', { keepData: true });
    // The mapping an earlier version took from a document with a 200,000-level name.
    const metaPath = path.join(dataDir, 'indices', uuid, 'meta.json');
    const meta = JSON.parse(fs.readFileSync(metaPath, 'utf8'));
    const deep = dotted(200000);
    meta.mappings.properties[deep] = { type: 'long' };
    meta.source_only = [...(meta.source_only ?? []), deep];
    fs.writeFileSync(metaPath, JSON.stringify(meta));
    for (let round = 0; round < 2; round++) {
      srv = await startServer({ config: { 'server.api-key': 'none' }, dataDir });
      assert.equal((await send('PUT', `/legacy/_doc/new${round}`, { [`fresh${round}`]: 'x', ok: 2 })).status, 201);
      const bulk = await send('POST', '/_bulk?refresh=true', `{"index":{"_index":"legacy"}}\n{"more${round}":${round}}\n`);
      assert.equal(bulk.json.errors, false, bulk.text);
      assert.equal((await send('POST', '/legacy/_count', { query: { term: { ok: 2 } } })).json.count, round + 1);
      assert.ok((await send('GET', '/legacy/_mapping')).json.legacy.mappings.properties[deep]);
      await srv.stop('SIGTERM', { keepData: true });
    }
    srv = await startServer({ config: { 'server.api-key': 'none' }, dataDir });
  });
});

describe('field paths past the limits on the event-loop transport', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', 'server.async': 'true' } });
  });
  after(async () => srv?.stop());

  test('a 1,000,000-level name is refused and the server goes on', async () => {
    const r = await call(srv, 'PUT', '/logs/_doc/1', `{"${dotted(1000000)}":1}`);
    assertError(r, 400, 'illegal_argument_exception');
    assert.match(r.json.error.reason, DEPTH_20);
    assert.equal((await call(srv, 'PUT', '/logs/_doc/1', { ok: 1 })).status, 201);
  });
});

describe('mapping changes cost what they add', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
  });
  after(async () => srv?.stop());

  test('documents that each bring one new field keep no memory in proportion to the mapping', async () => {
    const props = Object.fromEntries(Array.from({ length: 1000 }, (_, i) => [`f${i}`, { type: 'long' }]));
    const made = await call(srv, 'PUT', '/wide', { settings: { 'index.mapping.total_fields.limit': 2000 }, mappings: { properties: props } });
    assert.equal(made.status, 200, made.text);
    assert.equal((await call(srv, 'PUT', '/wide/_doc/seed', { f1: 1 })).status, 201);
    const before = rssMiB(srv.proc.pid);
    const writes = 200;
    for (let i = 0; i < writes; i++) {
      const r = await call(srv, 'PUT', `/wide/_doc/${i}`, { [`new${i}`]: 'some text' });
      assert.equal(r.status, 201, r.text);
    }
    const kept = rssMiB(srv.proc.pid) - before;
    // Each change used to keep every mapping it replaced: about 300 MB here.
    assert.ok(kept < 120, `${kept.toFixed(1)} MiB kept after ${writes} one-field writes`);
    const mapped = (await call(srv, 'GET', '/wide/_mapping')).json.wide.mappings.properties;
    assert.equal(Object.keys(mapped).length, 1000 + writes);
    assert.equal((await call(srv, 'POST', '/wide/_count', { query: { match: { new199: 'text' } } })).json.count, 1);
  });
});
