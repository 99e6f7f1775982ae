// Documents a server must not store blind, and documents it must take.
//
// A value its field's type cannot hold (a text in a long, a date that does not parse, a number
// past 64 bits, an object in a keyword) used to be stored and then found by nothing; every write
// road refuses it with 400 mapper_parsing_exception naming the field and the value (_doc,
// _create, the merged result of _update, each _bulk item alone, and the dialect writes in their
// own answers), while texts of numbers are taken by number fields (an integer field keeps the
// integer part of 3.5 or "3.5", the source the value as sent) and ignore_malformed keeps the old
// way. Multi-get answers each entry it is given; an update that would create its
// document makes its missing index as a first _doc does; index names take letters of other
// scripts, and a name no index may take is refused as such.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { Client as OsClient } from '@opensearch-project/opensearch';
import { QdrantClient } from '@qdrant/js-client-rest';
import { Pinecone } from '@pinecone-database/pinecone';
import { ChromaClient } from 'chromadb';
import { algoliasearch } from 'algoliasearch';

import { assertError, call } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

const MAPPING = {
  mappings: {
    properties: {
      l: { type: 'long' },
      i: { type: 'integer' },
      u: { type: 'unsigned_long' },
      d: { type: 'date' },
      df: { type: 'date', format: 'yyyy/MM/dd' },
      b: { type: 'boolean' },
      k: { type: 'keyword' },
      x: { type: 'double' },
      la: { type: 'long', array: true },
      lm: { type: 'long', ignore_malformed: true },
    },
  },
};

// [field, value, null to take it, or a pattern its refusal's reason matches]
const VALUES = [
  ['l', 'abc', /\[l\] of type \[long\]: value \[abc\] is not an integer/],
  ['l', 3.5, null],
  ['l', 9223372036854775808, /out of range for a long/],
  ['l', '12', null],
  ['l', 7.0, null],
  ['i', 2147483648, /\[i\] of type \[integer\]: value \[2147483648\] is out of range for an integer/],
  ['u', '18446744073709551615', /\[u\] of type \[unsigned_long\].*out of range for a long/],
  ['d', 'notadate', /\[d\] of type \[date\]: value \[notadate\] is not a date/],
  ['d', '2024-01-31T10:00:00Z', null],
  ['d', 1706659200000, null],
  ['df', '2024/01/31', /format \[yyyy\/MM\/dd\] is not read/],
  ['b', 'yes', /\[b\] of type \[boolean\]: value \[yes\] is not a boolean/],
  ['b', 'true', null],
  ['k', { x: 1 }, /\[k\] of type \[keyword\]: an object is not a value/],
  ['k', 12, null],
  ['x', 'abc', /\[x\] of type \[double\]: value \[abc\] is not a number/],
  ['x', '1.5', null],
  ['la', [1, 'x'], /\[la\] of type \[long\]: value \[x\] is not an integer/],
  ['lm', 'abc', null],
];

describe('values a field cannot hold', () => {
  let srv;
  let client;
  let ports;
  before(async () => {
    ports = { qdrant: await freePort(), pinecone: await freePort(), chroma: await freePort(), algolia: await freePort() };
    srv = await startServer({
      config: {
        'server.api-key': 'none',
        'dialects.qdrant-port': String(ports.qdrant),
        'dialects.pinecone-port': String(ports.pinecone),
        'dialects.chroma-port': String(ports.chroma),
        'dialects.algolia-port': String(ports.algolia),
      },
    });
    client = new OsClient({ node: srv.url });
    assert.equal((await call(srv, 'PUT', '/v', MAPPING)).status, 200);
  });
  after(async () => {
    await client?.close();
    await srv?.stop();
  });

  const refusedWith = (r, pattern, what) => {
    assert.equal(r.status, 400, `${what}: ${r.text}`);
    assert.equal(r.json.error.type, 'mapper_parsing_exception', what);
    assert.match(r.json.error.reason, pattern, what);
  };

  test('_doc, _create, _update and each _bulk item refuse them by name; the rest is written', async () => {
    let n = 0;
    for (const [field, value, refused] of VALUES) {
      const what = `${field} = ${JSON.stringify(value)}`;
      const id = `v${n++}`;
      const doc = { [field]: value };
      const put = await call(srv, 'PUT', `/v/_doc/${id}`, doc);
      const create = await call(srv, 'PUT', `/v/_create/${id}c`, doc);
      const upsert = await call(srv, 'POST', `/v/_update/${id}u`, { doc, doc_as_upsert: true });
      if (refused) {
        for (const r of [put, create, upsert]) refusedWith(r, refused, what);
        assert.equal((await call(srv, 'GET', `/v/_doc/${id}`)).status, 404, what);
      } else {
        for (const r of [put, create, upsert]) assert.equal(r.status, 201, `${what}: ${r.text}`);
      }
    }
    // The merged result of an update is held to the mapping: the stored document stays as it was.
    assert.equal((await call(srv, 'PUT', '/v/_doc/m?refresh=true', { l: 1, k: 'a' })).status, 201);
    refusedWith(await call(srv, 'POST', '/v/_update/m', { doc: { l: 'abc' } }), /\[l\]/, 'merged update');
    assert.deepEqual((await call(srv, 'GET', '/v/_doc/m')).json._source, { l: 1, k: 'a' });

    // A bulk refuses the item alone and writes the others, on every kind of action.
    const lines = [
      { index: { _index: 'v', _id: 'b1' } }, { l: 1 },
      { index: { _index: 'v', _id: 'b2' } }, { l: 'abc' },
      { create: { _index: 'v', _id: 'b3' } }, { d: 'notadate' },
      { update: { _index: 'v', _id: 'm' } }, { doc: { b: 'yes' } },
      { update: { _index: 'v', _id: 'b4' } }, { doc: { l: '42' }, doc_as_upsert: true },
    ];
    const bulk = await client.bulk({ body: lines, refresh: true });
    assert.equal(bulk.body.errors, true);
    const items = bulk.body.items.map((it) => Object.values(it)[0]);
    assert.deepEqual(items.map((it) => it.status), [201, 400, 400, 400, 201]);
    for (const it of items.filter((x) => x.status === 400)) assert.equal(it.error.type, 'mapper_parsing_exception');
    // What was taken is found by its value; the texts of whole numbers as the numbers.
    const found = await client.search({ index: 'v', body: { query: { terms: { l: [1, 12, 42] } }, size: 100 } });
    const hit = found.body.hits.hits.map((h) => h._id).sort();
    assert.ok(['b1', 'b4', 'm', 'v3', 'v3c', 'v3u'].every((id) => hit.includes(id)), JSON.stringify(hit));
    // ignore_malformed keeps a value the field cannot hold in the source only.
    const lm = await call(srv, 'GET', `/v/_doc/v${VALUES.length - 1}`);
    assert.deepEqual(lm.json._source, { lm: 'abc' });
    const none = await call(srv, 'POST', '/v/_count', { query: { exists: { field: 'lm' } } });
    assert.equal(none.json.count, 0);
  });

  test('an index-wide ignore_malformed, a dynamic mapping and a mapping change', async () => {
    await call(srv, 'PUT', '/im', { settings: { index: { mapping: { ignore_malformed: true } } }, mappings: { properties: { l: { type: 'long' } } } });
    assert.equal((await call(srv, 'PUT', '/im/_doc/1', { l: 'abc' })).status, 201);
    // An index mapped from its first document holds later ones to that mapping.
    assert.equal((await call(srv, 'PUT', '/dyn/_doc/1', { n: 5, s: 'text' })).status, 201);
    refusedWith(await call(srv, 'PUT', '/dyn/_doc/2', { n: 'abc' }), /\[n\] of type \[long\]/, 'dynamic long');
    assert.equal((await call(srv, 'PUT', '/dyn/_doc/3?refresh=true', { n: '7', s: 5 })).status, 201);
    assert.deepEqual((await call(srv, 'POST', '/dyn/_search', { query: { term: { n: 7 } } })).json.hits.hits.map((h) => h._id), ['3']);
    // Documents stored before a field is mapped (here: an index that keeps new fields in the
    // sources) stay readable when their value does not fit it.
    await call(srv, 'PUT', '/late', { mappings: { dynamic: false, properties: { k: { type: 'keyword' } } } });
    assert.equal((await call(srv, 'PUT', '/late/_doc/1?refresh=true', { m: 'abc', k: 'a' })).status, 201);
    assert.equal((await call(srv, 'PUT', '/late/_mapping', { properties: { m: { type: 'long' } } })).status, 200);
    assert.deepEqual((await call(srv, 'GET', '/late/_doc/1')).json._source, { m: 'abc', k: 'a' });
    assert.deepEqual((await call(srv, 'POST', '/late/_search', { query: { term: { k: 'a' } } })).json.hits.hits.map((h) => h._id), ['1']);
    assert.equal((await call(srv, 'POST', '/late/_count', { query: { exists: { field: 'm' } } })).json.count, 0);
  });

  test('the dialect writes refuse them in their own answers', async () => {
    const qdrant = new QdrantClient({ url: `http://127.0.0.1:${ports.qdrant}`, checkCompatibility: false });
    await qdrant.createCollection('qv', { vectors: { size: 2, distance: 'Dot' } });
    await call(srv, 'PUT', '/qv/_mapping', { properties: { n: { type: 'long' } } });
    await assert.rejects(
      qdrant.upsert('qv', { wait: true, points: [{ id: 1, vector: [1, 0], payload: { n: 'abc' } }] }),
      (e) => e.status === 400 && /\[n\] of type \[long\]: value \[abc\]/.test(JSON.stringify(e.data ?? e.message)),
    );

    const pinecone = new Pinecone({ apiKey: 'none', maxRetries: 0 }).index({ name: 'pinecone', host: `http://127.0.0.1:${ports.pinecone}` });
    await pinecone.upsert({ records: [{ id: 'a', values: [1, 0], metadata: { n: 3 } }] });
    await assert.rejects(pinecone.upsert({ records: [{ id: 'b', values: [1, 0], metadata: { n: 'abc' } }] }), (e) => /\[n\] of type \[double\]/.test(e.message));

    const chroma = new ChromaClient({ host: '127.0.0.1', port: ports.chroma, ssl: false });
    const col = await chroma.getOrCreateCollection({ name: 'cv', embeddingFunction: null });
    await col.add({ ids: ['1'], embeddings: [[1, 0]], metadatas: [{ n: 3 }] });
    await assert.rejects(col.add({ ids: ['2'], embeddings: [[1, 0]], metadatas: [{ n: 'x' }] }), (e) => /\[n\] of type \[double\]/.test(e.message));

    const algolia = algoliasearch('app', 'any', { hosts: [{ url: `127.0.0.1:${ports.algolia}`, accept: 'readWrite', protocol: 'http' }] });
    await algolia.saveObject({ indexName: 'av', body: { objectID: '1', n: 3 } });
    await assert.rejects(algolia.saveObject({ indexName: 'av', body: { objectID: '2', n: 'abc' } }), (e) => e.status === 400 && /\[n\] of type \[double\]/.test(e.message));
  });
});

describe('documents by id, upserts into missing indexes and index names', () => {
  let srv;
  let client;
  let restartedDir;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    client = new OsClient({ node: srv.url });
  });
  after(async () => {
    await client?.close();
    await srv?.stop();
    if (restartedDir) fs.rmSync(restartedDir, { recursive: true, force: true });
  });

  test('_mget reads numeric ids and answers one document per entry, in order', async () => {
    await call(srv, 'PUT', '/t/_doc/1', { a: 1 });
    await call(srv, 'PUT', '/t/_doc/3?refresh=true', { a: 3 });
    const byIds = await client.mget({ index: 't', body: { ids: [3, 1, 2] } });
    assert.deepEqual(byIds.body.docs.map((d) => [d._id, d.found]), [['3', true], ['1', true], ['2', false]]);
    const docs = await call(srv, 'POST', '/_mget', { docs: [{ _index: 't', _id: 1 }, { _index: 't', _id: '9' }] });
    assert.deepEqual(docs.json.docs.map((d) => [d._id, d.found, d._source]), [['1', true, { a: 1 }], ['9', false, undefined]]);
    assertError(await call(srv, 'POST', '/_mget', { docs: [{ _index: 't' }] }), 400, 'action_request_validation_exception',
      'Validation Failed: 1: id is missing for doc 0;');
  });

  test('_update with an upsert creates a missing index as a first _doc does', async () => {
    const r = await client.update({ index: 'up1', id: '1', body: { doc: { n: 5, s: 'x' }, doc_as_upsert: true } });
    assert.equal(r.statusCode, 201);
    assert.equal(r.body.result, 'created');
    assert.deepEqual((await call(srv, 'GET', '/up1/_mapping')).json.up1.mappings.properties.n, { type: 'long' });
    const withUpsert = await call(srv, 'POST', '/up2/_update/1', { doc: { a: 1 }, upsert: { b: 'y' } });
    assert.equal(withUpsert.status, 201, withUpsert.text);
    assert.deepEqual((await call(srv, 'GET', '/up2/_doc/1')).json._source, { b: 'y' });
    // A template's mappings apply, as to any auto-created index.
    await call(srv, 'PUT', '/_index_template/upt', { index_patterns: ['upt-*'], template: { mappings: { properties: { n: { type: 'keyword' } } } } });
    assert.equal((await call(srv, 'POST', '/upt-1/_update/1', { doc: { n: 5 }, doc_as_upsert: true })).status, 201);
    assert.deepEqual((await call(srv, 'GET', '/upt-1/_mapping')).json['upt-1'].mappings.properties.n, { type: 'keyword' });
    // An update that cannot create its document leaves the index missing.
    assertError(await call(srv, 'POST', '/up3/_update/1', { doc: { a: 1 } }), 404, 'index_not_found_exception');
    assert.equal((await call(srv, 'HEAD', '/up3')).status, 404);
    // In a bulk, the first update that can create the document makes the index.
    const bulk = await client.bulk({
      body: [{ update: { _index: 'up4', _id: '1' } }, { doc: { a: 1 } }, { update: { _index: 'up4', _id: '2' } }, { doc: { a: 2 }, doc_as_upsert: true }],
    });
    assert.deepEqual(bulk.body.items.map((it) => it.update.status), [404, 201]);
    assert.equal(bulk.body.items[0].update.error.type, 'document_missing_exception');
  });

  test('index names take letters of other scripts; a name no index may take is refused as such', async () => {
    const name = 'test-weird-index-中文';
    const put = await client.index({ index: name, id: '1', body: { t: 'hello' }, refresh: true });
    assert.equal(put.statusCode, 201);
    assert.equal(put.body._index, name);
    assert.deepEqual((await client.get({ index: name, id: '1' })).body._source, { t: 'hello' });
    assert.equal((await client.count({ index: name })).body.count, 1);
    assert.equal((await call(srv, 'PUT', `/${encodeURIComponent('índice-ß')}`)).status, 200);
    const listed = (await call(srv, 'GET', '/_cat/indices?format=json')).json.map((i) => i.index);
    assert.ok(listed.includes(name) && listed.includes('índice-ß'), JSON.stringify(listed));

    for (const bad of ['Upper', 'Ärger', 'with space', 'a\u200bb']) {
      const r = await call(srv, 'PUT', `/${encodeURIComponent(bad)}/_doc/1`, { a: 1 });
      assert.equal(r.status, 400, `${bad}: ${r.text}`);
      assert.equal(r.json.error.type, 'invalid_index_name_exception', bad);
      assert.match(r.json.error.reason, /^Invalid index name \[.*\], must be lowercase/, bad);
    }

    // The names are kept across a restart.
    restartedDir = srv.dataDir;
    await srv.stop('SIGTERM', { keepData: true });
    srv = await startServer({ config: { 'server.api-key': 'none' }, dataDir: restartedDir });
    await client.close();
    client = new OsClient({ node: srv.url });
    assert.deepEqual((await client.get({ index: name, id: '1' })).body._source, { t: 'hello' });
    assert.equal((await call(srv, 'DELETE', `/${encodeURIComponent(name)}`)).status, 200);
  });
});
