// The Chroma listener: the official chromadb client against the server's Chroma port, and raw
// requests for the routes, error answers and refusals the client does not reach.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { ChromaClient } from 'chromadb';
import { freePort, startServer } from './lib/server.mjs';

const ADMIN = 'chroma-admin-key';
const READER = 'chroma-reader-key';
const WRITER = 'chroma-writer-key';

async function startChroma(extra = {}) {
  const port = await freePort();
  const srv = await startServer({
    config: {
      'server.api-key': ADMIN,
      'dialects.chroma-port': String(port),
      'security.keys': `reader|${READER}|*|read;writer|${WRITER}|w-*|write`,
      ...extra,
    },
  });
  srv.chromaPort = port;
  srv.chromaUrl = `http://127.0.0.1:${port}`;
  return srv;
}

function clientFor(srv, key = ADMIN) {
  return new ChromaClient({
    host: '127.0.0.1',
    port: srv.chromaPort,
    ssl: false,
    headers: { Authorization: `Bearer ${key}` },
  });
}

// One raw request to the Chroma port: { status, json, text }.
async function raw(srv, method, path, body, key = ADMIN) {
  const headers = key ? { authorization: `Bearer ${key}` } : {};
  const init = { method, headers };
  if (body !== undefined) {
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
    headers['content-type'] = 'application/json';
  }
  const res = await fetch(`${srv.chromaUrl}${path}`, init);
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: res.status, json, text };
}

const COLS = '/api/v2/tenants/default_tenant/databases/default_database/collections';

function assertChromaError(r, status, error, message) {
  assert.equal(r.status, status, r.text);
  assert.equal(r.json?.error, error, r.text);
  if (message instanceof RegExp) assert.match(r.json.message, message);
  else if (message !== undefined) assert.equal(r.json.message, message);
}

// Distances are computed by the store in 32-bit floats.
function assertClose(actual, expected, what) {
  assert.equal(actual.length, expected.length, what);
  actual.forEach((a, i) => assert.ok(Math.abs(a - expected[i]) < 1e-5, `${what}: ${actual} vs ${expected}`));
}

describe('chroma client', () => {
  let srv;
  let client;
  before(async () => {
    srv = await startChroma();
    client = clientFor(srv);
  });
  after(() => srv?.stop());

  test('heartbeat and version', async () => {
    const beat = await client.heartbeat();
    assert.ok(Number.isInteger(beat) && beat > 1.6e18, String(beat));
    // Whole milliseconds: checked on the text, which a double would round.
    const r = await raw(srv, 'GET', '/api/v2/heartbeat');
    assert.match(r.text, /^\{"nanosecond heartbeat":\d{13}000000\}$/);
    assert.equal(await client.version(), '1.0.0');
  });

  test('collections: create, duplicate, getOrCreate, get by name and id, list, count, delete', async () => {
    const main = await client.createCollection({ name: 'main', metadata: { owner: 'ann' }, embeddingFunction: null });
    assert.equal(main.id, '0d6e4079-e367-43eb-937c-00722f5891d2');
    assert.deepEqual(main.metadata, { owner: 'ann' });

    await assert.rejects(client.createCollection({ name: 'main', embeddingFunction: null }), { name: 'ChromaUniqueError' });
    const again = await client.getOrCreateCollection({ name: 'main', metadata: { owner: 'bob' }, embeddingFunction: null });
    assert.equal(again.id, main.id);
    assert.deepEqual(again.metadata, { owner: 'ann' }, 'getOrCreate keeps the first metadata');

    const byName = await client.getCollection({ name: 'main' });
    assert.equal(byName.id, main.id);
    const byId = await client.getCollectionById(main.id.toUpperCase());
    assert.equal(byId.name, 'main');

    await client.createCollection({ name: 'other', embeddingFunction: null });
    const names = (await client.listCollections()).map((c) => c.name).sort();
    assert.deepEqual(names, ['main', 'other']);
    assert.equal(await client.countCollections(), 2);

    await client.deleteCollection({ name: 'other' });
    await assert.rejects(client.getCollection({ name: 'other' }), { name: 'ChromaNotFoundError' });
    assert.equal(await client.countCollections(), 1);
    // Created again with other metadata, it shows the new metadata.
    const fresh = await client.createCollection({ name: 'other', metadata: { v: 2 }, embeddingFunction: null });
    assert.deepEqual(fresh.metadata, { v: 2 });
    await client.deleteCollection({ name: 'other' });
  });

  test('metadata keys holding dots (LangChain loc.lines.*) are one key: where, query and delete find them', async () => {
    const col = await client.createCollection({ name: 'chunks', embeddingFunction: null });
    const meta = (from, to, source) => ({ 'loc.lines.from': from, 'loc.lines.to': to, source });
    await col.add({
      ids: ['c1', 'c2', 'c3'],
      embeddings: [[1, 0], [0, 1], [1, 1]],
      metadatas: [meta(1, 10, 'a.txt'), meta(11, 20, 'a.txt'), meta(21, 30, 'b.txt')],
      documents: ['one', 'two', 'three'],
    });
    for (const [where, want] of [
      [{ 'loc.lines.from': { $gte: 11 } }, ['c2', 'c3']],
      [{ $and: [{ 'loc.lines.to': { $lte: 20 } }, { source: 'a.txt' }] }, ['c1', 'c2']],
      [{ 'loc.lines.from': { $in: [1, 21] } }, ['c1', 'c3']],
      [{ 'loc.lines.from': 11 }, ['c2']],
      [{ 'loc.lines.from': { $ne: 11 } }, ['c1', 'c3']],
    ])
      assert.deepEqual((await col.get({ where })).ids, want, JSON.stringify(where));
    assert.deepEqual((await col.get({ ids: ['c2'] })).metadatas, [meta(11, 20, 'a.txt')]);
    const q = await col.query({ queryEmbeddings: [[1, 0]], nResults: 3, where: { 'loc.lines.to': { $gt: 10 } } });
    assert.deepEqual(q.ids[0].sort(), ['c2', 'c3']);
    assert.deepEqual(q.metadatas[0].map((m) => m['loc.lines.from']).sort((a, b) => a - b), [11, 21]);

    await col.delete({ where: { 'loc.lines.from': { $gte: 11 } } });
    assert.deepEqual((await col.get()).ids, ['c1']);
    await client.deleteCollection({ name: 'chunks' });
  });

  test('records: add, count, get by ids, where, whereDocument, include, paging, id order', async () => {
    const col = await client.createCollection({ name: 'recs', embeddingFunction: null });
    assert.equal(await col.count(), 0);
    await col.add({
      ids: ['b', 'B', 'ab', 'a'],
      embeddings: [[0, 1], [1, 0], [1, 1], [2, 0]],
      metadatas: [{ color: 'red', n: 2, ok: true }, { color: 'blue', n: 1, ok: false }, { color: 'red', n: 3, ok: true }, { color: 'green', n: 4, ok: false }],
      documents: ['lazy dog', 'quick fox', 'fox and dog', 'Fox alone'],
    });
    assert.equal(await col.count(), 4);
    assert.equal((await client.getCollection({ name: 'recs' })).id.length, 36);

    const all = await col.get();
    assert.deepEqual(all.ids, ['B', 'a', 'ab', 'b'], 'unsigned byte order, a prefix first');
    assert.deepEqual(all.include.sort(), ['documents', 'metadatas']);
    assert.deepEqual(all.metadatas[0], { color: 'blue', n: 1, ok: false });
    assert.equal(all.documents[3], 'lazy dog');

    const byIds = await col.get({ ids: ['b', 'nope', 'B'] });
    assert.deepEqual(byIds.ids, ['b', 'B'], 'the order of ids; missing ids left out');

    const cases = [
      [{ where: { color: 'red' } }, ['ab', 'b']],
      [{ where: { $and: [{ n: { $gte: 2 } }, { ok: true }] } }, ['ab', 'b']],
      [{ where: { $or: [{ color: 'blue' }, { n: { $gt: 3 } }] } }, ['B', 'a']],
      [{ where: { color: { $in: ['green', 'blue'] } } }, ['B', 'a']],
      [{ where: { color: { $nin: ['green', 'blue'] } } }, ['ab', 'b']],
      [{ where: { color: { $ne: 'red' } } }, ['B', 'a']],
      [{ where: { color: 'purple' } }, []],
      [{ whereDocument: { $contains: 'fox' } }, ['B', 'ab']],
      [{ whereDocument: { $contains: 'Fox' } }, ['a']],
      [{ whereDocument: { $not_contains: 'fox' } }, ['a', 'b']],
      [{ where: { color: 'red' }, whereDocument: { $contains: 'dog' } }, ['ab', 'b']],
      [{ ids: ['a', 'b'], where: { color: 'red' } }, ['b']],
      [{ limit: 2 }, ['B', 'a']],
      [{ offset: 1, limit: 2 }, ['a', 'ab']],
      [{ offset: 3 }, ['b']],
      [{ offset: 10 }, []],
    ];
    for (const [args, ids] of cases) {
      assert.deepEqual((await col.get(args)).ids, ids, JSON.stringify(args));
    }

    const only = await col.get({ ids: ['a'], include: ['embeddings', 'uris'] });
    assert.deepEqual(only.embeddings, [[2, 0]]);
    assert.deepEqual(only.include, ['embeddings', 'uris']);
    const bare = await raw(srv, 'POST', `${COLS}/recs/get`, { ids: ['a'], include: [] });
    assert.deepEqual(bare.json, { ids: ['a'], include: [] });
  });

  test('records: upsert replaces whole records, update keeps what it does not name', async () => {
    const col = await client.createCollection({ name: 'writes', embeddingFunction: null });
    await col.add({ ids: ['x', 'y'], embeddings: [[1, 0], [0, 1]], metadatas: [{ a: 1, b: 'keep' }, { a: 2 }], documents: ['one', 'two'] });
    await col.add({ ids: ['x'], embeddings: [[1, 1]], metadatas: [{ a: 5 }] });
    let got = await col.get({ ids: ['x'], include: ['metadatas', 'documents', 'embeddings'] });
    assert.deepEqual(got.metadatas, [{ a: 5 }], 'add of an existing id replaces the record');
    assert.deepEqual(got.documents, [null]);

    await col.upsert({ ids: ['y', 'z'], embeddings: [[0, 2], [3, 3]], metadatas: [{ c: 'new' }, { a: 9 }], documents: ['two again', 'three'] });
    got = await col.get({ ids: ['y', 'z'], include: ['metadatas', 'documents'] });
    assert.deepEqual(got.metadatas, [{ c: 'new' }, { a: 9 }]);
    assert.deepEqual(got.documents, ['two again', 'three']);

    // The client embeds documents it is given without embeddings, so the document goes raw.
    await col.update({ ids: ['z', 'missing'], metadatas: [{ b: 'added' }, { b: 'x' }] });
    const upd = await raw(srv, 'POST', `${COLS}/writes/update`, { ids: ['z'], documents: ['three bis'], uris: ['u:new'] });
    assert.equal(upd.text, 'true');
    got = await col.get({ ids: ['z'], include: ['metadatas', 'documents', 'embeddings'] });
    assert.deepEqual(got.metadatas, [{ a: 9, b: 'added' }]);
    assert.deepEqual(got.documents, ['three bis']);
    assert.deepEqual(got.embeddings, [[3, 3]]);
    assert.deepEqual((await col.get({ ids: ['z'], include: ['uris'] })).uris, ['u:new'], 'update sets the uri it is given');
    assert.equal(await col.count(), 3, 'update of a missing id writes nothing');
  });

  test('query: exact distances for cosine, l2 and ip, filters, includes', async () => {
    const fixtures = [
      ['qcos', { hnsw: { space: 'cosine' } }, [1, 0], { a: 0, b: 1, c: 1 - Math.SQRT1_2 }],
      ['ql2', undefined, [1, 0], { a: 0, b: 2, c: 1 }],
      ['qip', { hnsw: { space: 'ip' } }, [1, 2], { a: 0, b: -1, c: -2 }],
    ];
    for (const [name, configuration, q, want] of fixtures) {
      const col = await client.createCollection({ name, configuration, embeddingFunction: null });
      await col.add({
        ids: ['a', 'b', 'c'],
        embeddings: [[1, 0], [0, 1], [1, 1]],
        metadatas: [{ tag: 'x' }, { tag: 'y' }, { tag: 'x' }],
        documents: ['alpha', 'beta', 'gamma'],
      });
      const res = await col.query({ queryEmbeddings: [q], nResults: 3 });
      const order = Object.keys(want).sort((i, j) => want[i] - want[j]);
      assert.deepEqual(res.ids, [order], name);
      assertClose(res.distances[0], order.map((id) => want[id]), name);
      assert.deepEqual(res.include, ['distances', 'metadatas', 'documents']);
      assert.equal(res.documents[0][0], { a: 'alpha', b: 'beta', c: 'gamma' }[order[0]]);
    }
    const col = await client.getCollection({ name: 'ql2' });
    const two = await col.query({ queryEmbeddings: [[1, 0], [0, 1]], nResults: 1, where: { tag: 'x' }, include: ['metadatas'] });
    assert.deepEqual(two.ids, [['a'], ['c']]);
    assert.deepEqual(two.metadatas, [[{ tag: 'x' }], [{ tag: 'x' }]]);
    const doc = await col.query({ queryEmbeddings: [[0, 1]], nResults: 2, whereDocument: { $contains: 'a' }, include: ['documents', 'embeddings'] });
    assert.deepEqual(doc.ids, [['b', 'c']]);
    assert.deepEqual(doc.embeddings, [[[0, 1], [1, 1]]]);
    const none = await col.query({ queryEmbeddings: [[0, 1]], where: { tag: 'zzz' } });
    assert.deepEqual(none.ids, [[]]);
  });

  test('first adds racing each other and readers all land, and the vectors get a real column', async () => {
    const col = await client.createCollection({ name: 'race', configuration: { hnsw: { space: 'cosine' } }, embeddingFunction: null });
    const reader = clientFor(srv).getCollection({ name: 'race' });
    const adds = Array.from({ length: 6 }, (_, b) =>
      col.add({ ids: [`r${b}`], embeddings: [[1, b]], metadatas: [{ batch: b }] }),
    );
    // Readers pin the index while the first adds map the vector field.
    const reads = Array.from({ length: 6 }, () => reader.then((c) => c.get({ include: [] })));
    await Promise.all([...adds, ...reads]);
    assert.equal(await col.count(), 6);
    const res = await col.query({ queryEmbeddings: [[1, 0]], nResults: 2, where: { batch: { $lte: 1 } }, include: ['distances'] });
    assert.deepEqual(res.ids, [['r0', 'r1']]);
    assert.equal((await raw(srv, 'GET', `${COLS}/race`)).json.dimension, 2);
  });

  test('delete: by ids, by where, by where with a limit (first ids in order)', async () => {
    const col = await client.createCollection({ name: 'dels', embeddingFunction: null });
    const ids = ['d1', 'd2', 'd3', 'd4', 'd5', 'd6'];
    await col.add({ ids, embeddings: ids.map((_, i) => [i, 1]), metadatas: ids.map((_, i) => ({ g: i % 2 === 0 ? 'even' : 'odd' })) });
    await col.delete({ ids: ['d1', 'nope'] });
    assert.equal(await col.count(), 5);
    await col.delete({ where: { g: 'odd' }, limit: 2 });
    assert.deepEqual((await col.get()).ids, ['d3', 'd5', 'd6']);
    await col.delete({ where: { g: 'even' } });
    assert.deepEqual((await col.get()).ids, ['d6']);
    const r = await raw(srv, 'POST', `${COLS}/dels/delete`, { ids: ['d6', 'd6'] });
    assert.deepEqual(r.json, { deleted: 1 });
  });
});

describe('chroma raw routes and refusals', () => {
  let srv;
  before(async () => {
    srv = await startChroma();
    const r = await raw(srv, 'POST', COLS, { name: 'docs', metadata: { 'hnsw:space': 'cosine' } });
    assert.equal(r.status, 200, r.text);
    const add = await raw(srv, 'POST', `${COLS}/docs/add`, {
      ids: ['p', 'q', 'r'],
      embeddings: [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
      metadatas: [{ kind: 'a', n: 1 }, { kind: 'b', n: 2 }, { kind: 'a', n: 3 }],
      documents: ['red fox', 'blue dog', 'red dog'],
    });
    assert.equal(add.text, 'true');
    await raw(srv, 'POST', COLS, { name: 'w-open' });
  });
  after(() => srv?.stop());

  test('system, tenant and database routes', async () => {
    const cases = [
      ['GET', '/api/v1/heartbeat', 404, { error: 'NotFoundError', message: 'not found (v2 API only)' }],
      ['GET', '/heartbeat', 404, { error: 'NotFoundError', message: 'not found (v2 API only)' }],
      ['POST', '/api/v2/heartbeat', 404, { error: 'NotFoundError', message: 'not found' }],
      ['GET', '/api/v2/version/', 404, { error: 'NotFoundError', message: 'not found' }],
      ['GET', '/api/v2/pre-flight-checks', 200, { max_batch_size: 10000, supports_base64_encoding: false }],
      ['GET', '/api/v2/auth/identity', 200, { user_id: '', tenant: '*', databases: ['*'] }],
      ['POST', '/api/v2/reset', 501, { error: 'NotImplementedError', message: 'reset is disabled' }],
      ['GET', '/api/v2/tenants', 404, { error: 'NotFoundError', message: 'not found' }],
      ['POST', '/api/v2/tenants', 200, {}],
      ['GET', '/api/v2/tenants/acme', 200, { name: 'acme' }],
      ['GET', '/api/v2/tenantsfoo/acme', 200, { name: 'acme' }],
      ['GET', '/api/v2/tenants/acme/dbs', 404, { error: 'NotFoundError', message: 'not found' }],
      ['GET', '/api/v2/tenants/acme/databases', 200, []],
      ['POST', '/api/v2/tenants/acme/databases', 200, {}],
      ['GET', '/api/v2/tenants/acme/databases/main', 200, { id: '0d6e4079-e367-43eb-937c-00722f5891d2', name: 'main', tenant: 'acme' }],
      ['DELETE', '/api/v2/tenants/acme/databases/main', 200, {}],
      ['GET', '/api/v2/tenants/acme/databases/main/other', 404, { error: 'NotFoundError', message: 'not found' }],
      ['POST', '/api/v2/tenants/acme/databases/main/collections_count', 404, { error: 'NotFoundError', message: 'not found' }],
      ['PUT', '/api/v2/tenants/acme/databases/main/collections', 404, { error: 'NotFoundError', message: 'not found' }],
      ['GET', '/api/v2/tenants/acme/databases/main/collections/by-id', 404, { error: 'NotFoundError', message: 'not found' }],
      ['GET', '/api/v2/tenants/acme/databases/main/collections/by-id/nope', 404, { error: 'NotFoundError', message: 'collection not found' }],
      ['PUT', `${COLS}/docs`, 405, { error: 'MethodNotAllowed', message: 'unsupported method' }],
      ['PUT', `${COLS}/nope`, 404, { error: 'NotFoundError', message: 'collection not found' }],
      ['POST', `${COLS}/docs/count`, 404, { error: 'NotFoundError', message: 'not found' }],
      ['GET', `${COLS}/docs/count`, 200, 3],
      ['POST', `${COLS}/docs/nosuchop`, 404, { error: 'NotFoundError', message: 'not found' }],
    ];
    for (const [method, path, status, body] of cases) {
      const r = await raw(srv, method, path);
      assert.equal(r.status, status, `${method} ${path}: ${r.text}`);
      assert.deepEqual(r.json, body, `${method} ${path}`);
    }
    const v = await raw(srv, 'GET', '/api/v2/version');
    assert.equal(v.text, '"1.0.0"');
  });

  test('collection records echo tenant and database; ids resolve in either case; ?limit is ignored', async () => {
    const byId = await raw(srv, 'GET', '/api/v2/tenants/t1/databases/d1/collections/by-id/0D6E4079-E367-43EB-937C-00722F5891D2');
    assert.equal(byId.status, 404, 'no collection main yet');
    const r = await raw(srv, 'GET', '/api/v2/tenants/t1/databases/d1/collections/docs');
    assert.equal(r.json.tenant, 't1');
    assert.equal(r.json.database, 'd1');
    assert.equal(r.json.dimension, 3);
    assert.deepEqual(r.json.metadata, { 'hnsw:space': 'cosine' });
    assert.deepEqual(r.json.configuration_json, {});
    const viaId = await raw(srv, 'POST', `/api/v2/tenants/x/databases/y/collections/${r.json.id.toUpperCase()}/get`, { ids: ['p'] });
    assert.deepEqual(viaId.json.ids, ['p']);
    const list = await raw(srv, 'GET', `${COLS}?limit=1`);
    assert.equal(list.json.length, 2);
  });

  test('bad bodies answer 400 in the Chroma shape', async () => {
    const cases = [
      [COLS, 'nope{', 'bad json'],
      [COLS, [1], 'name required'],
      [COLS, { name: 7 }, 'name required'],
      [COLS, { name: 'Upper' }, /collection names are/],
      [`${COLS}/docs/add`, 'nope{', 'bad json'],
      [`${COLS}/docs/add`, {}, 'ids required'],
      [`${COLS}/docs/upsert`, { ids: 'p' }, 'ids must be an array'],
      [`${COLS}/docs/update`, '[', 'bad json'],
      [`${COLS}/docs/query`, '{', 'bad json'],
      [`${COLS}/docs/query`, {}, 'query_embeddings required'],
      [`${COLS}/docs/query`, { query_embeddings: 3 }, 'query_embeddings must be an array'],
      [`${COLS}/docs/delete`, 'x', 'bad json'],
    ];
    for (const [path, body, message] of cases) {
      assertChromaError(await raw(srv, 'POST', path, body), 400, 'InvalidArgumentError', message);
    }
    // A get body that does not parse is refused rather than read as {}, which would drop its
    // filter; only an absent body reads as {}. One nested past the bound says so.
    const deep = `{"where":${'{"$and":['.repeat(1200)}{"kind":"a"}${']}'.repeat(1200)}}`;
    for (const body of ['not json', '{"where":{"kind":"a"}']) {
      assertChromaError(await raw(srv, 'POST', `${COLS}/docs/get`, body), 400, 'InvalidArgumentError', 'bad json');
    }
    assertChromaError(await raw(srv, 'POST', `${COLS}/docs/get`, deep), 400, 'InvalidArgumentError',
      'request body nests deeper than 1000 levels (the JSON nesting bound)');
    const get = await raw(srv, 'POST', `${COLS}/docs/get`, ' ');
    assert.deepEqual(get.json.ids, ['p', 'q', 'r'], 'an empty get body reads as {}');
  });

  test('writes check every id and embedding first and write nothing when one is bad', async () => {
    const cases = [
      [{ ids: ['new1', 'new2'], embeddings: [[1, 0, 0], [1, 0]] }, /embeddings\[1\] has 2 dimensions/],
      [{ ids: ['new1'], embeddings: [[1, 0, 0, 0]] }, /embeddings\[0\] has 4 dimensions; the collection's embeddings have 3/],
      [{ ids: ['new1', 'bad\u0000id'], embeddings: [[1, 0, 0], [0, 1, 0]] }, /ids\[1\]: .*NUL/],
      [{ ids: ['new1'], embeddings: [[1, 'x', 0]] }, /embeddings\[0\] must be a non-empty array of numbers/],
      [{ ids: ['new1'], embeddings: [[1, 1e39, 0]] }, /embeddings\[0\] must be .* 32-bit float range/],
      [{ ids: ['new1'], embeddings: [[]] }, /embeddings\[0\] must be a non-empty array/],
      [{ ids: ['new1', 5], embeddings: [[1, 0, 0], [0, 1, 0]] }, /ids\[1\] must be a string/],
      [{ ids: [null, 'new1'], embeddings: [null, [0, 1, 0]] }, /ids\[0\] must be a string/],
    ];
    for (const op of ['add', 'upsert', 'update']) {
      for (const [body, message] of cases) {
        assertChromaError(await raw(srv, 'POST', `${COLS}/docs/${op}`, body), 400, 'InvalidArgumentError', message);
      }
    }
    const count = await raw(srv, 'GET', `${COLS}/docs/count`);
    assert.equal(count.json, 3);

    // The first embeddings of a fresh collection set its dimension; the rest must agree.
    await raw(srv, 'POST', COLS, { name: 'dimless' });
    const mixed = await raw(srv, 'POST', `${COLS}/dimless/add`, { ids: ['a', 'b'], embeddings: [[1, 2], [1, 2, 3]] });
    assertChromaError(mixed, 400, 'InvalidArgumentError', /embeddings\[1\] has 3 dimensions; the collection's embeddings have 2/);
    assert.equal((await raw(srv, 'GET', `${COLS}/dimless/count`)).json, 0);


    const wrongQuery = await raw(srv, 'POST', `${COLS}/docs/query`, { query_embeddings: [[1, 0]] });
    assertChromaError(wrongQuery, 400, 'InvalidArgumentError', /query_embeddings\[0\] has 2 dimensions/);
    const hugeQuery = await raw(srv, 'POST', `${COLS}/docs/query`, { query_embeddings: [[1, 0, 1e39]] });
    assertChromaError(hugeQuery, 400, 'InvalidArgumentError', /32-bit float range/);
    // Results answer queries by position, so a query that is not an array refuses the request.
    const notArray = await raw(srv, 'POST', `${COLS}/docs/query`, { query_embeddings: [[1, 0, 0], 'x', [0, 1, 0]] });
    assertChromaError(notArray, 400, 'InvalidArgumentError', 'query_embeddings[1] must be an array of numbers');
  });

  test('lists of another length than ids are refused, writing nothing', async () => {
    const before = await raw(srv, 'POST', `${COLS}/docs/get`, { include: ['documents', 'metadatas', 'embeddings'] });
    for (const op of ['add', 'upsert', 'update']) {
      // Update names records that exist, so that a write that went through would show.
      const [a, b] = op === 'update' ? ['p', 'q'] : ['x', 'y'];
      const rows = [
        [{ ids: [a, b], embeddings: [[1, 0, 0]] }, 'unequal lengths: ids has 2 items, embeddings has 1'],
        [{ ids: [a], embeddings: [[1, 0, 0], [0, 1, 0]] }, 'unequal lengths: ids has 1 items, embeddings has 2'],
        [{ ids: [a, b], embeddings: [[1, 0, 0], [0, 1, 0]], metadatas: [{ kind: 'z' }] }, 'unequal lengths: ids has 2 items, metadatas has 1'],
        [{ ids: [a, b], documents: ['one', 'two', 'three'] }, 'unequal lengths: ids has 2 items, documents has 3'],
        [{ ids: [a, b], embeddings: [], documents: [] }, 'unequal lengths: ids has 2 items, embeddings has 0'],
        ...(op === 'update' ? [] : [[{ ids: [a, b], uris: ['u'] }, 'unequal lengths: ids has 2 items, uris has 1']]),
      ];
      for (const [body, message] of rows) {
        assertChromaError(await raw(srv, 'POST', `${COLS}/docs/${op}`, body), 400, 'InvalidArgumentError', message);
      }
    }
    assert.deepEqual(await raw(srv, 'POST', `${COLS}/docs/get`, { include: ['documents', 'metadatas', 'embeddings'] }), before);
    // A fresh collection gets no vector field from a refused first write either.
    await raw(srv, 'POST', COLS, { name: 'uneven' });
    assertChromaError(await raw(srv, 'POST', `${COLS}/uneven/add`, { ids: ['x', 'y'], embeddings: [[1, 2]] }), 400, 'InvalidArgumentError',
      'unequal lengths: ids has 2 items, embeddings has 1');
    assert.equal((await raw(srv, 'GET', `${COLS}/uneven/count`)).json, 0);
    assert.deepEqual(await raw(srv, 'POST', `${COLS}/uneven/add`, { ids: ['x', 'y'], embeddings: [[1, 2, 3], [3, 2, 1]] }).then((r) => r.text), 'true');
  });

  test('a collection holding records without embeddings refuses embeddings, writing nothing', async () => {
    await raw(srv, 'POST', COLS, { name: 'plain' });
    assert.equal((await raw(srv, 'POST', `${COLS}/plain/add`, { ids: ['a'], documents: ['text only'] })).text, 'true');
    const r = await raw(srv, 'POST', `${COLS}/plain/add`, { ids: ['b'], embeddings: [[1, 2]] });
    assertChromaError(r, 400, 'InvalidArgumentError', /holds records without embeddings/);
    assert.equal((await raw(srv, 'GET', `${COLS}/plain/count`)).json, 1);
    const q = await raw(srv, 'POST', `${COLS}/plain/query`, { query_embeddings: [[1, 2]] });
    assertChromaError(q, 400, 'InvalidArgumentError', 'collection has no embeddings yet');
  });

  test('filters never widen: unreadable where clauses are refused by get, query and delete', async () => {
    const where = [
      [{ kind: { $exists: true } }, /\$exists/],
      [{ kind: { $in: 'a' } }, /\$in/],
      [{ $and: [] }, /\$and/],
      [{ $or: { kind: 'a' } }, /\$or/],
      [{ unmapped: 'x' }, /unsupported where filter/],
    ];
    for (const [w, message] of where) {
      for (const op of ['get', 'delete']) {
        assertChromaError(await raw(srv, 'POST', `${COLS}/docs/${op}`, { where: w }), 400, 'InvalidArgumentError', message);
      }
      assertChromaError(
        await raw(srv, 'POST', `${COLS}/docs/query`, { query_embeddings: [[1, 0, 0]], where: w }),
        400,
        'InvalidArgumentError',
        message,
      );
    }
    assertChromaError(await raw(srv, 'POST', `${COLS}/docs/get`, { where_document: { $and: [] } }), 400, 'InvalidArgumentError', /^unsupported where filter \(no record has a string, number or boolean in this field\?\)/);
    // Delete clauses that add no condition delete nothing.
    for (const body of [{ where: {} }, { where: null }, { where: 'kind' }, { where_document: 'red' }, { where_document: null }, { where: {}, where_document: { $contains: 'red' } }]) {
      assertChromaError(await raw(srv, 'POST', `${COLS}/docs/delete`, body), 400, 'InvalidArgumentError', undefined);
    }
    assert.equal((await raw(srv, 'GET', `${COLS}/docs/count`)).json, 3);
    assert.deepEqual((await raw(srv, 'POST', `${COLS}/docs/delete`, {})).json, { deleted: 0 });
    assert.deepEqual((await raw(srv, 'POST', `${COLS}/docs/delete`, { where: { kind: 'zzz' } })).json, { deleted: 0 });
  });

  test('client numbers are clamped: n_results, limit and offset', async () => {
    const q = await raw(srv, 'POST', `${COLS}/docs/query`, { query_embeddings: [[1, 0, 0]], n_results: 1e15, include: [] });
    assert.equal(q.status, 200, q.text);
    assert.equal(q.json.ids[0].length, 3);
    const small = await raw(srv, 'POST', `${COLS}/docs/query`, { query_embeddings: [[1, 0, 0], [0, 1, 0]], n_results: -5, include: ['distances'] });
    assert.deepEqual(small.json.ids, [['p'], ['q']]);
    const g = await raw(srv, 'POST', `${COLS}/docs/get`, { offset: 2, limit: Number.MAX_SAFE_INTEGER, include: [] });
    assert.deepEqual(g.json.ids, ['r']);
    const big = await raw(srv, 'POST', `${COLS}/docs/get`, '{"offset":1,"limit":9223372036854775807,"include":[]}');
    assert.deepEqual(big.json.ids, ['q', 'r']);
  });

  test('scoped keys: reads for a read key, writes only where a write key may write', async () => {
    const reader = (m, p, b) => raw(srv, m, p, b, READER);
    const writer = (m, p, b) => raw(srv, m, p, b, WRITER);
    assert.equal((await reader('POST', `${COLS}/docs/get`, {})).status, 200);
    assert.equal((await reader('POST', `${COLS}/docs/query`, { query_embeddings: [[1, 0, 0]] })).status, 200);
    assert.equal((await reader('GET', `${COLS}/docs/count`)).status, 200);
    assert.equal((await reader('GET', `${COLS}/docs`)).status, 200);
    assert.equal((await reader('POST', COLS, { name: 'docs', get_or_create: true })).status, 200);
    for (const [method, path, body] of [
      ['POST', `${COLS}/docs/add`, { ids: ['z'] }],
      ['POST', `${COLS}/docs/upsert`, { ids: ['z'] }],
      ['POST', `${COLS}/docs/update`, { ids: ['p'] }],
      ['POST', `${COLS}/docs/delete`, { ids: ['p'] }],
      ['POST', `${COLS}/docs/nosuchop`, {}],
      ['DELETE', `${COLS}/docs`],
      ['POST', COLS, { name: 'made-by-reader' }],
      ['POST', COLS, { name: 'docs' }],
    ]) {
      assertChromaError(await reader(method, path, body), 403, 'AuthorizationError', 'api key is not authorized for this collection');
    }
    // The writer reaches only w-*: other collections are hidden from its listing and count.
    const list = await writer('GET', COLS);
    assert.deepEqual(list.json.map((c) => c.name), ['w-open']);
    assert.equal((await writer('GET', '/api/v2/tenants/a/databases/b/collections_count')).json, 1);
    assertChromaError(await writer('GET', `${COLS}/docs`), 403, 'AuthorizationError');
    const id = (await raw(srv, 'GET', `${COLS}/docs`)).json.id;
    assertChromaError(await writer('GET', `${COLS}/by-id/${id}`), 403, 'AuthorizationError');
    assert.equal((await writer('POST', COLS, { name: 'w-new' })).status, 200);
    assert.equal((await writer('POST', `${COLS}/w-new/add`, { ids: ['a'], embeddings: [[1]] })).text, 'true');
    assert.equal((await writer('DELETE', `${COLS}/w-new`)).status, 200);
    // An alias the writer's pattern matches still leads to a collection it may not reach.
    const alias = await fetch(`${srv.url}/_aliases`, {
      method: 'POST',
      headers: { authorization: `Bearer ${ADMIN}`, 'content-type': 'application/json' },
      body: JSON.stringify({ actions: [{ add: { index: 'docs', alias: 'w-alias' } }] }),
    });
    assert.equal(alias.status, 200);
    for (const [method, path, body] of [
      ['POST', `${COLS}/w-alias/get`, {}],
      ['POST', `${COLS}/w-alias/query`, { query_embeddings: [[1, 0, 0]] }],
      ['GET', `${COLS}/w-alias`],
      ['POST', `${COLS}/w-alias/add`, { ids: ['zz'], embeddings: [[1, 1, 1]] }],
      ['POST', `${COLS}/w-alias/delete`, { ids: ['p'] }],
    ]) {
      assertChromaError(await writer(method, path, body), 403, 'AuthorizationError');
    }
    assert.deepEqual((await raw(srv, 'POST', `${COLS}/docs/get`, {})).json.ids, ['p', 'q', 'r']);
    assert.equal((await raw(srv, 'GET', COLS, undefined, null)).status, 401, 'no key, no access');
    assert.equal((await raw(srv, 'GET', '/', undefined, null)).status, 401);
  });
});

test('chroma adds racing the deletion of their collection answer 200 or 404, never a server failure', async () => {
  const srv = await startChroma();
  const fresh = (method, path, body) =>
    new Promise((resolve, reject) => {
      const headers = { authorization: `Bearer ${ADMIN}`, 'content-type': 'application/json' };
      const req = http.request({ host: '127.0.0.1', port: srv.chromaPort, method, path, agent: false, headers }, (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve(`${res.statusCode} ${text.slice(0, 80)}`));
      });
      req.on('error', reject);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  try {
    const answers = new Set();
    for (let i = 0; i < 40; i++) {
      await fresh('POST', COLS, { name: 'racy', get_or_create: true });
      const rs = await Promise.all([
        fresh('POST', `${COLS}/racy/add`, { ids: [`a${i}`], embeddings: [[1, 0]] }),
        fresh('POST', `${COLS}/racy/upsert`, { ids: [`b${i}`], embeddings: [[0, 1]] }),
        fresh('DELETE', `${COLS}/racy`),
      ]);
      for (const r of rs.slice(0, 2)) answers.add(r.startsWith('404 ') ? '404' : r);
    }
    assert.deepEqual([...answers].filter((a) => a !== '200 true' && a !== '404'), []);
  } finally {
    await srv.stop();
  }
});

describe('chroma without keys, under a small request budget', () => {
  let srv;
  before(async () => {
    srv = await startChroma({ 'server.api-key': 'none', 'security.keys': '', 'search.max-request-mb': '1' });
  });
  after(() => srv?.stop());

  test('an answer too big for the budget is refused 429 in the Chroma shape; smaller requests go on', async () => {
    const client = new ChromaClient({ host: '127.0.0.1', port: srv.chromaPort, ssl: false });
    const col = await client.createCollection({ name: 'big', embeddingFunction: null });
    const text = 'y'.repeat(4000);
    // A request's memory is given back just after its answer is written, so on a loaded machine
    // the next request can find the previous one still counted in the 2 MB of all requests;
    // that refusal says "retry", and a sequential client does.
    const busy = 'requests in progress hold the memory budget of all requests (search.max-total-request-mb), retry';
    const retried = async (attempt) => {
      for (let n = 0; ; n++) {
        try {
          const r = await attempt();
          if (r?.json?.message !== busy || n === 20) return r;
        } catch (e) {
          if (e.name !== 'ChromaRateLimitError' || n === 20) throw e;
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    };
    for (let b = 0; b < 8; b++) {
      const ids = Array.from({ length: 50 }, (_, i) => `r${b}-${i}`);
      await retried(() => col.add({ ids, embeddings: ids.map(() => [1, 0]), documents: ids.map(() => text) }));
    }
    const r = await retried(() => raw(srv, 'POST', `${COLS}/big/get`, {}, null));
    assert.equal(r.status, 429, r.text.slice(0, 200));
    assert.deepEqual(r.json, {
      error: 'InvalidArgumentError',
      message: 'request exceeded the per-request memory budget (search.max-request-mb)',
    });
    assert.equal(await col.count(), 400);
    assert.deepEqual((await col.get({ ids: ['r0-0'], include: [] })).ids, ['r0-0']);
  });
});
