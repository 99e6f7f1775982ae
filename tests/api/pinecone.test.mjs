// The Pinecone listener: the official client against one served index (namespaces, metadata
// filters, fetch, update, statistics, deletes, id listing), scores per configured metric, and a
// table of raw requests for routes, errors, scoped keys and hostile input.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { Pinecone } from '@pinecone-database/pinecone';

import { call } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

const ADMIN = 'pc-admin';
const KEYS = ['writer|pw|pinecone|write', 'reader|pr|pinecone|read', 'elsewhere|pe|other-*|write'].join(';');

// A server with the Pinecone port, with scoped keys unless `open`; resolves with the server, the
// port's base URL, a raw request helper and a client factory.
async function pineconeServer(extra = {}, { open = false } = {}) {
  const port = await freePort();
  const keys = open ? { 'server.api-key': 'none' } : { 'server.api-key': ADMIN, 'security.keys': KEYS };
  const srv = await startServer({ config: { ...keys, 'dialects.pinecone-port': String(port), ...extra } });
  const base = `http://127.0.0.1:${port}`;
  // One raw request; a body object goes as JSON, a string as it stands.
  const raw = async (method, path, body, key = ADMIN) => {
    const headers = { 'content-type': 'application/json' };
    if (key) headers['api-key'] = key;
    const res = await fetch(base + path, {
      method,
      headers,
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {}
    return { status: res.status, text, json };
  };
  const index = (apiKey = ADMIN) => new Pinecone({ apiKey, maxRetries: 0 }).index({ name: 'pinecone', host: base });
  return { srv, base, raw, index };
}

const stats = async (s) => (await s.raw('POST', '/describe_index_stats')).json;

describe('Pinecone client', () => {
  let s;
  before(async () => {
    s = await pineconeServer();
  });
  after(async () => s?.srv.stop());

  test('namespaces, filtered queries, fetch, update, statistics and deleteAll', async () => {
    const idx = s.index('pw');
    await idx.namespace('books').upsert({
      records: [
        { id: 'b1', values: [1, 0, 0, 0], metadata: { genre: 'drama', year: 2001, tags: ['x'] } },
        { id: 'b2', values: [0.9, 0.1, 0, 0], metadata: { genre: 'comedy', year: 1999 } },
        { id: 'b3', values: [0, 1, 0, 0], metadata: { genre: 'drama', year: 2015 } },
      ],
    });
    await idx.namespace('films').upsert({
      records: [
        { id: 'f1', values: [1, 0, 0, 0], metadata: { genre: 'drama', year: 2001 } },
        { id: 'f2', values: [0, 0, 1, 0], metadata: { genre: 'noir', year: 1950 } },
      ],
    });

    const books = idx.namespace('books');
    const q = await books.query({
      vector: [1, 0, 0, 0],
      topK: 10,
      filter: { genre: { $eq: 'drama' }, year: { $lt: 2010 } },
      includeMetadata: true,
    });
    assert.deepEqual(q.matches.map((m) => m.id), ['b1']);
    assert.deepEqual(q.matches[0].metadata, { genre: 'drama', year: 2001, tags: ['x'] });
    assert.equal(q.matches[0].values?.length ?? 0, 0);
    assert.ok(Math.abs(q.matches[0].score - 1) < 1e-5);

    const both = await books.query({ vector: [1, 0, 0, 0], topK: 10, filter: { $or: [{ genre: 'comedy' }, { year: { $gte: 2010 } }] }, includeValues: true });
    assert.deepEqual(both.matches.map((m) => m.id), ['b2', 'b3']);
    assert.deepEqual(both.matches[1].values, [0, 1, 0, 0]);
    const notIn = await books.query({ vector: [1, 0, 0, 0], topK: 10, filter: { genre: { $nin: ['comedy'] }, year: { $ne: 2015 } } });
    assert.deepEqual(notIn.matches.map((m) => m.id), ['b1']);
    // The default namespace is a namespace of its own, empty here.
    assert.deepEqual((await idx.query({ vector: [1, 0, 0, 0], topK: 10 })).matches, []);

    // Fetch returns only what lives in the namespace asked.
    const fb = await books.fetch({ ids: ['b1', 'f1', 'missing'] });
    assert.deepEqual(Object.keys(fb.records), ['b1']);
    assert.deepEqual(fb.records.b1.values, [1, 0, 0, 0]);
    const ff = await idx.namespace('films').fetch({ ids: ['b1', 'f1', 'f2'] });
    assert.deepEqual(Object.keys(ff.records).sort(), ['f1', 'f2']);

    await books.update({ id: 'b2', values: [0, 0, 0, 1], metadata: { genre: 'drama', rating: 5 } });
    const b2 = (await books.fetch({ ids: ['b2'] })).records.b2;
    assert.deepEqual(b2.values, [0, 0, 0, 1]);
    assert.deepEqual(b2.metadata, { genre: 'drama', year: 1999, rating: 5 });

    let st = await idx.describeIndexStats();
    assert.equal(st.dimension, 4);
    assert.equal(st.totalRecordCount, 5);
    assert.deepEqual(st.namespaces, { books: { recordCount: 3 }, films: { recordCount: 2 } });

    await idx.namespace('films').deleteAll();
    st = await idx.describeIndexStats();
    assert.equal(st.totalRecordCount, 3);
    assert.deepEqual(st.namespaces, { books: { recordCount: 3 } });

    await books.deleteMany({ filter: { genre: { $eq: 'drama' }, year: { $gt: 2010 } } });
    await books.deleteOne({ id: 'b1' });
    assert.deepEqual(Object.keys((await books.fetch({ ids: ['b1', 'b2', 'b3'] })).records), ['b2']);
  });

  test('metadata keys holding dots (LangChain loc.lines.*) are one key: filtered, deleted by and fetched as written', async () => {
    const ns = s.index('pw').namespace('chunks');
    const meta = (from, to, source) => ({ 'loc.lines.from': from, 'loc.lines.to': to, source, text: `lines ${from}-${to}` });
    await ns.upsert({
      records: [
        { id: 'c1', values: [1, 0, 0, 0], metadata: meta(1, 10, 'a.txt') },
        { id: 'c2', values: [0, 1, 0, 0], metadata: meta(11, 20, 'a.txt') },
        { id: 'c3', values: [0, 0, 1, 0], metadata: meta(21, 30, 'b.txt') },
      ],
    });
    const found = async (filter) => (await ns.query({ vector: [1, 1, 1, 0], topK: 10, filter })).matches.map((m) => m.id).sort();
    for (const [filter, want] of [
      [{ 'loc.lines.from': { $gte: 11 } }, ['c2', 'c3']],
      [{ 'loc.lines.to': { $lte: 20 }, source: 'a.txt' }, ['c1', 'c2']],
      [{ 'loc.lines.from': { $in: [1, 21] } }, ['c1', 'c3']],
      [{ 'loc.lines.from': 11 }, ['c2']],
      [{ $or: [{ 'loc.lines.to': { $lt: 5 } }, { 'loc.lines.from': { $eq: 21 } }] }, ['c3']],
      [{ 'loc.lines.from': { $ne: 11 } }, ['c1', 'c3']],
    ])
      assert.deepEqual(await found(filter), want, JSON.stringify(filter));
    const got = await ns.fetch({ ids: ['c2'] });
    assert.deepEqual(got.records.c2.metadata, meta(11, 20, 'a.txt'));
    const q = await ns.query({ vector: [1, 0, 0, 0], topK: 1, includeMetadata: true, filter: { 'loc.lines.from': { $lt: 5 } } });
    assert.deepEqual(q.matches[0].metadata, meta(1, 10, 'a.txt'));

    await ns.deleteMany({ filter: { 'loc.lines.from': { $gte: 11 } } });
    assert.deepEqual(Object.keys((await ns.fetch({ ids: ['c1', 'c2', 'c3'] })).records), ['c1']);
  });

  test('listPaginated pages through 250 ids of a namespace, honouring prefix', async () => {
    const ns = s.index('pw').namespace('many');
    const ids = Array.from({ length: 250 }, (_, i) => `id-${String(i).padStart(3, '0')}`);
    for (let i = 0; i < ids.length; i += 100) {
      await ns.upsert({ records: ids.slice(i, i + 100).map((id, j) => ({ id, values: [1, j % 7, 0, 1] })) });
    }
    const seen = [];
    let token;
    let pages = 0;
    do {
      const page = await ns.listPaginated(token ? { paginationToken: token } : {});
      pages += 1;
      seen.push(...page.vectors.map((v) => v.id));
      token = page.pagination?.next;
      if (token) assert.equal(token, seen.at(-1));
    } while (token);
    assert.equal(pages, 3);
    assert.deepEqual(seen, ids);

    const pre = await ns.listPaginated({ prefix: 'id-24', limit: 5 });
    assert.deepEqual(pre.vectors.map((v) => v.id), ['id-240', 'id-241', 'id-242', 'id-243', 'id-244']);
    assert.equal(pre.pagination.next, 'id-244');
    const rest = await ns.listPaginated({ prefix: 'id-24', limit: 5, paginationToken: 'id-244' });
    assert.deepEqual(rest.vectors.map((v) => v.id), ['id-245', 'id-246', 'id-247', 'id-248', 'id-249']);
    assert.equal(rest.pagination, undefined);
    // Another namespace lists nothing of these.
    assert.deepEqual((await s.index('pw').namespace('other').listPaginated()).vectors, []);
  });

  test('the default namespace of the client is the one raw requests reach without a namespace', async () => {
    const idx = s.index('pw');
    await idx.upsert({ records: [{ id: 'd1', values: [0, 1, 1, 0], metadata: { kind: 'default' } }] });
    const raw = await s.raw('POST', '/query', { vector: [0, 1, 1, 0], topK: 1, includeMetadata: true });
    assert.deepEqual(raw.json.matches.map((m) => [m.id, m.metadata]), [['d1', { kind: 'default' }]]);
    assert.deepEqual(Object.keys((await idx.fetch({ ids: ['d1'] })).records), ['d1']);
    assert.deepEqual((await idx.listPaginated()).vectors, [{ id: 'd1' }]);
    await s.raw('POST', '/vectors/delete', { deleteAll: true });
    assert.deepEqual((await idx.fetch({ ids: ['d1'] })).records, {});
  });

  test('ids with reserved characters travel through fetch and list', async () => {
    const ns = s.index('pw').namespace('odd ns/ü');
    const id = 'a b/c?d&e=%41+ü';
    await ns.upsert({ records: [{ id, values: [0, 0, 1, 1], metadata: { k: 'v' } }] });
    const got = await ns.fetch({ ids: [id] });
    assert.deepEqual(Object.keys(got.records), [id]);
    assert.deepEqual((await ns.listPaginated()).vectors, [{ id }]);
  });
});

// Exact scores on a fixture small enough for the graph search to be exact; servers without keys.
describe('Pinecone filters on what the first upsert mapped', () => {
  let s;
  let idx;
  before(async () => {
    s = await pineconeServer({}, { open: true });
    idx = s.index().namespace('shop');
    await idx.upsert({
      records: [
        { id: 'r1', values: [1, 0], metadata: { color: 'red', size: 3, sale: true, tags: ['red', 'big'], dims: { w: 1 } } },
        { id: 'r2', values: [0, 1], metadata: { color: 'blue', size: 5, sale: false, tags: ['blue'] } },
        { id: 'r3', values: [1, 1], metadata: { color: 'green', size: 7, sale: true, tags: [], extra: 'x' } },
      ],
    });
  });
  after(async () => s?.srv.stop());

  const refused = (field) =>
    new RegExp(`filter on metadata field "${field}" is not supported: only string, number and boolean metadata members of upserted vectors are filterable \\(not lists or objects\\)`);

  test('list and object members are refused naming the field, on query and delete', async () => {
    const table = [
      // [filter, field]
      [{ tags: { $in: ['red'] } }, 'tags'],
      [{ tags: 'red' }, 'tags'],
      [{ color: 'red', tags: { $nin: ['big'] } }, 'tags'],
      [{ $or: [{ color: 'blue' }, { 'dims.w': 1 }] }, 'dims.w'],
      [{ dims: { $eq: 1 } }, 'dims'],
    ];
    for (const [filter, field] of table) {
      await assert.rejects(idx.query({ vector: [1, 0], topK: 3, filter }), (e) => refused(field).test(e.message), JSON.stringify(filter));
      await assert.rejects(idx.deleteMany({ filter }), (e) => refused(field).test(e.message), JSON.stringify(filter));
    }
    assert.equal((await idx.describeIndexStats()).namespaces.shop.recordCount, 3);
  });

  test('scalar members filter, $in and $nin included', async () => {
    const table = [
      // [filter, ids]
      [{ color: { $in: ['red', 'blue'] } }, ['r1', 'r2']],
      [{ color: { $in: ['red'] } }, ['r1']],
      [{ color: { $nin: ['red', 'blue'] } }, ['r3']],
      [{ size: { $in: [3, 7] } }, ['r1', 'r3']],
      [{ size: { $gte: 5 }, sale: true }, ['r3']],
      [{ $or: [{ color: 'blue' }, { size: { $lt: 4 } }] }, ['r1', 'r2']],
      // A member only a later vector of the first upsert holds.
      [{ extra: 'x' }, ['r3']],
    ];
    for (const [filter, want] of table) {
      const res = await idx.query({ vector: [1, 0], topK: 10, filter });
      assert.deepEqual(res.matches.map((m) => m.id).sort(), want, JSON.stringify(filter));
    }
  });

  test('metadata members first seen in a later upsert or update are filterable', async () => {
    const ns = s.index().namespace('later');
    await ns.upsert({ records: [{ id: 'l1', values: [1, 0], metadata: { color: 'red', rank: 2 } }] });
    await ns.upsert({ records: [{ id: 'l2', values: [0, 1], metadata: { color: 'blue', rank: 3.5, brand: 'acme', fresh: true } }] });
    await ns.update({ id: 'l1', metadata: { brand: 'other', weight: 7 } });
    const table = [
      [{ brand: 'acme' }, ['l2']],
      [{ brand: { $in: ['acme', 'other'] } }, ['l1', 'l2']],
      [{ fresh: true }, ['l2']],
      [{ weight: { $gte: 7 } }, ['l1']],
      // The first upsert's whole number made a field that takes fractions.
      [{ rank: { $gt: 3 } }, ['l2']],
    ];
    for (const [filter, want] of table) {
      const res = await ns.query({ vector: [1, 0], topK: 10, filter });
      assert.deepEqual(res.matches.map((m) => m.id).sort(), want, JSON.stringify(filter));
    }
    // A later value of another kind than the field's is refused, and nothing of its upsert is written.
    await assert.rejects(
      ns.upsert({ records: [{ id: 'l3', values: [1, 1], metadata: { color: 'green' } }, { id: 'l4', values: [1, 1], metadata: { weight: 'heavy' } }] }),
      (e) => /vector 'l4' was refused: .*weight/.test(e.message),
    );
    assert.equal((await ns.fetch({ ids: ['l3'] })).records.l3, undefined);
  });
});

// A namespace is a partition: clients give each tenant its own, with the same ids.
describe('one id in several namespaces is several vectors', () => {
  let s;
  before(async () => {
    s = await pineconeServer({}, { open: true });
    // The index, made as the first upsert makes it.
    await s.index().upsert({ records: [{ id: 'seed', values: [1, 0, 0] }] });
    await s.index().deleteOne({ id: 'seed' });
  });
  after(async () => s?.srv.stop());
  const at = (ns) => (ns ? s.index().namespace(ns) : s.index());
  const ids = async (ns) => (await at(ns).listPaginated()).vectors.map((v) => v.id);
  const counts = async () => {
    const st = await at('').describeIndexStats();
    return { total: st.totalRecordCount, ...Object.fromEntries(Object.entries(st.namespaces).map(([k, v]) => [k, v.recordCount])) };
  };

  test('through the client: every road of one namespace leaves the same ids of the others', async () => {
    const own = { '': [1, 0, 0], 'tenant-a': [0, 1, 0], 'tenant-b': [0, 0, 1] };
    for (const [ns, values] of Object.entries(own)) {
      await at(ns).upsert({
        records: [
          { id: 'doc1', values, metadata: { owner: ns || 'default' } },
          { id: 'doc2', values: [1, 1, 1], metadata: { owner: ns || 'default' } },
        ],
      });
    }
    assert.deepEqual(await counts(), { total: 6, '': 2, 'tenant-a': 2, 'tenant-b': 2 });
    for (const [ns, values] of Object.entries(own)) {
      const got = (await at(ns).fetch({ ids: ['doc1', 'doc2'] })).records;
      assert.deepEqual([got.doc1.id, got.doc1.values, got.doc1.metadata], ['doc1', values, { owner: ns || 'default' }], ns);
      const q = await at(ns).query({ vector: values, topK: 1, includeMetadata: true });
      assert.deepEqual(q.matches.map((m) => [m.id, m.metadata.owner]), [['doc1', ns || 'default']], ns);
      assert.deepEqual(await ids(ns), ['doc1', 'doc2'], ns);
    }

    await at('tenant-a').update({ id: 'doc1', metadata: { owner: 'changed' } });
    await at('tenant-b').deleteOne({ id: 'doc2' });
    await at('').deleteMany({ filter: { owner: 'default' } });
    assert.deepEqual(await counts(), { total: 3, 'tenant-a': 2, 'tenant-b': 1 });
    assert.equal((await at('tenant-a').fetch({ ids: ['doc1'] })).records.doc1.metadata.owner, 'changed');
    assert.equal((await at('tenant-b').fetch({ ids: ['doc1'] })).records.doc1.metadata.owner, 'tenant-b');
    assert.deepEqual(await ids('tenant-a'), ['doc1', 'doc2']);
    assert.deepEqual(await ids(''), []);
    // An update or delete that names a namespace without the id touches nothing.
    await assert.rejects(at('').update({ id: 'doc1', metadata: { owner: 'x' } }), /vector not found|404/);
    await at('').deleteMany({ ids: ['doc1', 'doc2'] });
    await at('tenant-a').deleteAll();
    assert.deepEqual(await counts(), { total: 1, 'tenant-b': 1 });
    assert.deepEqual(Object.keys((await at('tenant-b').fetch({ ids: ['doc1', 'doc2'] })).records), ['doc1']);
    await at('tenant-b').deleteAll();
  });

  test('vectors stored under their own ids before are found in their namespace and never lost', async () => {
    // What the server wrote before a namespace's vectors had document ids of their own: the
    // vector's id, with its namespace in the source.
    const legacy = [['old1', 'tenant-a'], ['old2', 'tenant-a'], ['old3', 'tenant-a'], ['old4', 'tenant-c']];
    for (const [id, ns] of legacy) {
      const r = await call(s.srv, 'PUT', `/pinecone/_doc/${id}`, { owner: `was-${ns}`, vector: [1, 1, 0], _pc_ns: ns });
      assert.equal(r.status, 201, r.text);
    }
    await call(s.srv, 'POST', '/pinecone/_refresh');
    assert.deepEqual(await counts(), { total: 4, 'tenant-a': 3, 'tenant-c': 1 });
    assert.deepEqual(Object.keys((await at('tenant-a').fetch({ ids: ['old1', 'old4'] })).records), ['old1']);
    assert.deepEqual(Object.keys((await at('').fetch({ ids: ['old1'] })).records), []);
    assert.deepEqual(await ids('tenant-a'), ['old1', 'old2', 'old3']);
    const q = await at('tenant-a').query({ vector: [1, 1, 0], topK: 5 });
    assert.deepEqual(q.matches.map((m) => m.id).sort(), ['old1', 'old2', 'old3']);
    await at('tenant-a').update({ id: 'old1', metadata: { owner: 'updated' } });

    // Replaced in its own namespace: one vector, not two.
    await at('tenant-a').upsert({ records: [{ id: 'old2', values: [0, 1, 0], metadata: { owner: 'new-a' } }] });
    // The same ids written elsewhere, the default namespace included, leave them where they are.
    await at('tenant-b').upsert({ records: [{ id: 'old3', values: [0, 0, 1], metadata: { owner: 'b' } }] });
    await at('').upsert({
      records: [
        { id: 'old1', values: [1, 0, 0], metadata: { owner: 'default' } },
        { id: 'old4', values: [1, 0, 1], metadata: { owner: 'default' } },
      ],
    });
    assert.deepEqual(await counts(), { total: 7, '': 2, 'tenant-a': 3, 'tenant-b': 1, 'tenant-c': 1 });
    const owners = async (ns, list) =>
      Object.fromEntries(Object.entries((await at(ns).fetch({ ids: list })).records).map(([id, r]) => [id, r.metadata.owner]));
    assert.deepEqual(await owners('tenant-a', ['old1', 'old2', 'old3']), { old1: 'updated', old2: 'new-a', old3: 'was-tenant-a' });
    assert.deepEqual(await owners('', ['old1', 'old4']), { old1: 'default', old4: 'default' });
    assert.deepEqual(await owners('tenant-b', ['old3']), { old3: 'b' });
    assert.deepEqual(await owners('tenant-c', ['old4']), { old4: 'was-tenant-c' });
    assert.deepEqual(await ids('tenant-a'), ['old1', 'old2', 'old3']);

    await at('tenant-a').deleteOne({ id: 'old3' });
    assert.deepEqual(await owners('tenant-b', ['old3']), { old3: 'b' });
    assert.deepEqual(await counts(), { total: 6, '': 2, 'tenant-a': 2, 'tenant-b': 1, 'tenant-c': 1 });

    // The id and the namespace together must fit a document id.
    const long = await s.raw('POST', '/vectors/upsert', { namespace: 'n'.repeat(300), vectors: [{ id: 'x'.repeat(300), values: [1, 0, 0] }] });
    assert.equal(long.status, 400, long.text);
    assert.match(long.json.message, /^vectors\[0\]: the id and the namespace take \d+ bytes together, more than the 512/);
  });
});

describe('scores follow dialects.pinecone-metric', () => {
  const docs = [
    ['p', [1, 2, 0]],
    ['q', [-1, 0.5, 2]],
    ['r', [3, -1, 1]],
    ['s', [0.2, 0.2, 0.2]],
  ];
  const query = [1, 1, 0.5];
  const dot = (a, b) => a.reduce((t, x, i) => t + x * b[i], 0);
  const norm = (a) => Math.sqrt(dot(a, a));
  const metrics = {
    cosine: (v) => dot(v, query) / (norm(v) * norm(query)),
    euclidean: (v) => v.reduce((t, x, i) => t + (x - query[i]) ** 2, 0),
    dotproduct: (v) => dot(v, query),
  };
  for (const [metric, score] of Object.entries(metrics)) {
    test(metric, async () => {
      const s = await pineconeServer({ 'dialects.pinecone-metric': metric }, { open: true });
      try {
        const idx = s.index();
        await idx.upsert({ records: docs.map(([id, values]) => ({ id, values })) });
        const res = await idx.query({ vector: query, topK: 4 });
        const want = docs.map(([id, v]) => ({ id, score: score(v) }));
        // Euclidean ranks the nearest first; the similarities rank the largest first.
        want.sort((a, b) => (metric === 'euclidean' ? a.score - b.score : b.score - a.score));
        assert.deepEqual(res.matches.map((m) => m.id), want.map((w) => w.id));
        for (const [i, m] of res.matches.entries()) assert.ok(Math.abs(m.score - want[i].score) < 1e-4, `${m.id}: ${m.score} vs ${want[i].score}`);
      } finally {
        await s.srv.stop();
      }
    });
  }
});

describe('Pinecone raw requests', () => {
  let s;
  before(async () => {
    s = await pineconeServer();
    const r = await s.raw('POST', '/vectors/upsert', {
      namespace: 'n',
      vectors: [
        { id: 'v1', values: [1, 0], metadata: { color: 'red', size: 3 } },
        { id: 'v2', values: [0, 1], metadata: { color: 'blue', size: 5 } },
      ],
    });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json, { upsertedCount: 2 });
    // A key that appears only in later vectors is mapped by the upsert that brings it.
    await s.raw('POST', '/vectors/upsert', { namespace: 'n', vectors: [{ id: 'v3', values: [1, 1], metadata: { late: 'x' } }] });
  });
  after(async () => s?.srv.stop());

  const total = async () => (await stats(s)).totalVectorCount;
  const count = async (ns) => (await stats(s)).namespaces[ns]?.vectorCount ?? 0;

  test('routes, methods and the error shape', async () => {
    const cases = [
      // [method, path, body, status, message]
      ['DELETE', '/query', undefined, 404, 'not found'],
      ['PUT', '/vectors/upsert', { vectors: [] }, 404, 'not found'],
      ['GET', '/nope', undefined, 404, 'not found'],
      ['POST', '/query', { id: 'v1', topK: 1 }, 400, 'vector required'],
      ['POST', '/query', { vector: 'x' }, 400, 'vector must be an array'],
      ['POST', '/query', '{"vector":[1,', 400, 'bad json'],
      ['POST', '/vectors/upsert', 'nope', 400, 'bad json'],
      ['POST', '/vectors/delete', '[', 400, 'bad json'],
      ['POST', '/vectors/update', '{', 400, 'bad json'],
      ['POST', '/vectors/upsert', {}, 400, 'vectors required'],
      ['POST', '/vectors/upsert', { vectors: [] }, 400, 'vectors must be a non-empty array'],
      ['POST', '/vectors/upsert', { vectors: [{ id: 'x' }] }, 400, 'values required'],
      ['POST', '/vectors/upsert', { vectors: [{ id: 'x', values: 3 }] }, 400, 'values must be an array'],
      ['POST', '/vectors/delete', {}, 400, 'ids, deleteAll or filter required'],
      ['POST', '/vectors/delete', [1], 400, 'ids, deleteAll or filter required'],
      ['POST', '/vectors/update', { values: [1, 1] }, 400, 'id required'],
      ['POST', '/vectors/update', { id: 'absent', values: [1, 1] }, 404, 'vector not found'],
    ];
    for (const [method, path, body, status, message] of cases) {
      const r = await s.raw(method, path, body);
      assert.equal(r.status, status, `${method} ${path}: ${r.text}`);
      assert.deepEqual(r.json, { code: status, message }, `${method} ${path}`);
    }
    assert.deepEqual((await s.raw('GET', '/indexes')).json, { indexes: ['pinecone'] });
    assert.equal((await s.raw('GET', '/describe_index_stats')).json.dimension, 2);
    // Statistics count whole namespaces: a filter is refused, not answered with more.
    assert.equal((await s.raw('POST', '/describe_index_stats', { filter: {} })).status, 200);
    assert.deepEqual((await s.raw('POST', '/describe_index_stats', { filter: { color: 'red' } })).json, {
      code: 400,
      message: 'describe_index_stats does not take a filter',
    });
  });

  test('scoped keys: read keys query, write keys write, other indexes are refused', async () => {
    const upsert = { namespace: 'k', vectors: [{ id: 'k1', values: [1, 0] }] };
    const query = { vector: [1, 0], topK: 1, namespace: 'n' };
    const cases = [
      // [key, method, path, body, status]
      ['pr', 'POST', '/query', query, 200],
      ['pr', 'POST', '/describe_index_stats', undefined, 200],
      ['pr', 'GET', '/vectors/list?namespace=n', undefined, 200],
      ['pr', 'POST', '/vectors/upsert', upsert, 403],
      ['pr', 'POST', '/vectors/delete', { deleteAll: true, namespace: 'n' }, 403],
      ['pr', 'POST', '/vectors/update', { id: 'v1', setMetadata: { a: 1 } }, 403],
      ['pe', 'POST', '/query', query, 403],
      ['pe', 'GET', '/vectors/fetch?ids=v1&namespace=n', undefined, 403],
      ['pw', 'POST', '/vectors/upsert', upsert, 200],
      [null, 'POST', '/query', query, 401],
      ['wrong', 'POST', '/query', query, 401],
    ];
    for (const [key, method, path, body, status] of cases) {
      const r = await s.raw(method, path, body, key);
      assert.equal(r.status, status, `${key} ${method} ${path}: ${r.text}`);
      if (status === 403) assert.deepEqual(r.json, { code: 403, message: 'api key is not authorized for this index' });
    }
    assert.equal(await count('n'), 3, 'refused writes changed nothing');
    // The client's own header reaches the same gate.
    await assert.rejects(s.index('pr').upsert({ records: [{ id: 'z', values: [1, 1] }] }), (e) => e.name === 'PineconeAuthorizationError' || /403|not authorized/.test(e.message));
  });

  test('a hostile namespace is a namespace, never filter syntax', async () => {
    const before = await total();
    for (const ns of ["x' or _pc_ns != '", "n' or '1'='1", "\\' or 1=1 --"]) {
      const q = await s.raw('POST', '/query', { vector: [1, 0], topK: 10, namespace: ns });
      assert.deepEqual(q.json, { matches: [], namespace: ns }, ns);
      const f = await s.raw('GET', `/vectors/fetch?ids=v1&namespace=${encodeURIComponent(ns)}`);
      assert.deepEqual(f.json.vectors, {}, ns);
      assert.deepEqual((await s.raw('GET', `/vectors/list?namespace=${encodeURIComponent(ns)}`)).json.vectors, [], ns);
      assert.equal((await s.raw('POST', '/vectors/delete', { deleteAll: true, namespace: ns })).status, 200);
    }
    assert.equal(await total(), before, 'deleteAll of a hostile namespace deleted nothing');
    // Such a namespace works as an ordinary one.
    const ns = "it's \\ here";
    await s.raw('POST', '/vectors/upsert', { namespace: ns, vectors: [{ id: 'h1', values: [0.5, 0.5] }] });
    const q = await s.raw('POST', '/query', { vector: [1, 0], topK: 10, namespace: ns });
    assert.deepEqual(q.json.matches.map((m) => m.id), ['h1']);
    await s.raw('POST', '/vectors/delete', { deleteAll: true, namespace: ns });
    assert.equal(await count(ns), 0);
    assert.equal(await total(), before);
  });

  test('unreadable filters are refused on every path and delete nothing', async () => {
    const before = await count('n');
    const unreadable = [
      [{ color: { $exists: true } }, 'unsupported operator $exists (field color)'],
      [{ color: { $in: 'red' } }, '$in needs an array (field color)'],
      [{ $and: [] }, '$and needs a non-empty array'],
      [{ $or: { color: 'red' } }, '$or needs a non-empty array'],
      [{ $and: [{ color: 'red' }, {}] }, '$and item 2 adds no condition'],
      [{ size: {} }, 'no operator for field size'],
    ];
    for (const [filter, why] of unreadable) {
      for (const [path, body] of [
        ['/query', { vector: [1, 0], topK: 5, namespace: 'n', filter }],
        ['/vectors/delete', { namespace: 'n', filter }],
      ]) {
        const r = await s.raw('POST', path, body);
        assert.equal(r.status, 400, `${path} ${JSON.stringify(filter)}: ${r.text}`);
        assert.equal(r.json.message, `filter not understood: ${why}`);
      }
    }
    // A delete filter must name what goes.
    for (const filter of [null, {}, 'red', [{ color: 'red' }]]) {
      const r = await s.raw('POST', '/vectors/delete', { namespace: 'n', filter });
      assert.equal(r.status, 400, `${JSON.stringify(filter)}: ${r.text}`);
    }
    // Metadata no vector has held has no field to filter on.
    const neverMessage =
      'filter on metadata field "never" is not supported: only string, number and boolean metadata members of ' +
      'upserted vectors are filterable (not lists or objects)';
    const never = await s.raw('POST', '/query', { vector: [1, 0], topK: 5, namespace: 'n', filter: { never: 'x' } });
    assert.deepEqual(never.json, { code: 400, message: neverMessage });
    const neverDel = await s.raw('POST', '/vectors/delete', { namespace: 'n', filter: { never: 'x' } });
    assert.deepEqual(neverDel.json, { code: 400, message: neverMessage });
    // One that only a later upsert brought filters like the first upsert's.
    const late = await s.raw('POST', '/query', { vector: [1, 0], topK: 5, namespace: 'n', filter: { late: 'x' } });
    assert.deepEqual(late.json.matches.map((m) => m.id), ['v3']);
    assert.equal(await count('n'), before);
    // Deletes by ids and deleteAll stay available.
    assert.equal((await s.raw('POST', '/vectors/delete', { ids: ['nothing-here'], namespace: 'n' })).status, 200);
  });

  test('a namespace holding a NUL byte is refused by every route that names one, and nothing is written', async () => {
    const before = await total();
    const refused = { code: 400, message: 'namespace must not hold a NUL byte' };
    for (const ns of ['x\u0000y', '\u0000', 'n\u0000']) {
      const enc = encodeURIComponent(ns);
      const rows = [
        ['POST', '/vectors/upsert', { namespace: ns, vectors: [{ id: 'z1', values: [1, 0] }] }],
        ['POST', '/query', { vector: [1, 0], topK: 3, namespace: ns }],
        ['POST', '/vectors/delete', { deleteAll: true, namespace: ns }],
        ['POST', '/vectors/delete', { filter: { color: 'red' }, namespace: ns }],
        ['GET', `/vectors/fetch?ids=v1&namespace=${enc}`],
        ['GET', `/vectors/list?namespace=${enc}`],
      ];
      for (const [method, path, body] of rows) {
        const r = await s.raw(method, path, body);
        assert.deepEqual([r.status, r.json], [400, refused], `${method} ${path} ${JSON.stringify(ns)}`);
      }
    }
    assert.equal(await total(), before);
    const stored = await fetch(`${s.srv.url}/pinecone/_doc/z1`, { headers: { authorization: `Bearer ${ADMIN}` } });
    assert.equal(stored.status, 404);
  });

  test('writes are checked whole before anything is written', async () => {
    const before = await total();
    const cases = [
      // [vectors, message]
      [[{ id: 'w1', values: [1, 0] }, { id: 'w2', values: [1, 0, 0] }], "vector 'w2' has 3 dimensions, the index has 2"],
      [[{ id: 'w1', values: [1, 0, 0] }], "vector 'w1' has 3 dimensions, the index has 2"],
      [[{ id: 'w1', values: [1, 0] }, { id: 'nul\u0000id', values: [0, 1] }], 'vectors[1]: the document id must not hold a NUL byte'],
      [[{ id: 'w1', values: [1, 0] }, { values: [0, 1] }], 'vectors[1]: id required'],
      [[{ id: 'w1', values: [1, 0] }, { id: 'w3', values: [1, 'x'] }], "vector 'w3': values must be numbers within the 32-bit float range"],
      [[{ id: 'w1', values: [1, 0] }, { id: 'w3', values: [1, 1e39] }], "vector 'w3': values must be numbers within the 32-bit float range"],
      [[{ id: 'w1', values: [1, 0] }, 'w3'], 'vectors[1]: id required'],
    ];
    for (const [vectors, message] of cases) {
      const r = await s.raw('POST', '/vectors/upsert', { namespace: 'w', vectors });
      assert.equal(r.status, 400, r.text);
      assert.equal(r.json.message, message);
    }
    const upd = await s.raw('POST', '/vectors/update', { id: 'v1', values: [1, 2, 3] });
    assert.deepEqual(upd.json, { code: 400, message: "vector 'v1' has 3 dimensions, the index has 2" });
    const q = await s.raw('POST', '/query', { vector: [1, 0, 0], topK: 1, namespace: 'n' });
    assert.deepEqual(q.json, { code: 400, message: 'query vector has 3 dimensions, the index has 2' });
    const big = await s.raw('POST', '/query', { vector: [1e300, 0], topK: 1, namespace: 'n' });
    assert.deepEqual(big.json, { code: 400, message: 'vector values must be within the 32-bit float range' });
    assert.equal(await total(), before);
    assert.deepEqual((await s.raw('GET', '/vectors/fetch?ids=w1&ids=v1&namespace=n')).json.vectors.v1.values, [1, 0]);
  });

  test('query options: topK bounds, namespace echo and empty pages', async () => {
    const hits = async (topK) => (await s.raw('POST', '/query', { vector: [1, 0], topK, namespace: 'n' })).json.matches.length;
    assert.equal(await hits(0), 1);
    assert.equal(await hits(-5), 1);
    assert.equal(await hits(2), 2);
    assert.equal(await hits(1e15), 3);
    assert.equal(await hits(2.5), 3, 'a fractional topK is not read: the default 10');
    // A query whose filter can match nothing answers an empty list.
    const none = await s.raw('POST', '/query', { vector: [1, 0], topK: 5, namespace: 'n', filter: { color: { $in: [] } } });
    assert.equal(none.status, 200, none.text);
    assert.deepEqual(none.json.matches, []);
    const zero = await s.raw('GET', '/vectors/list?namespace=n&limit=0');
    assert.deepEqual(zero.json, { vectors: [], namespace: 'n' });
    const one = await s.raw('GET', '/vectors/list?namespace=n&limit=1&paginationToken=v1');
    assert.deepEqual(one.json, { vectors: [{ id: 'v2' }], pagination: { next: 'v2' }, namespace: 'n' });
    // Percent escapes in ids are decoded.
    assert.deepEqual(Object.keys((await s.raw('GET', '/vectors/fetch?ids=%76%31&namespace=n')).json.vectors), ['v1']);
  });
});

test('before the first upsert the index does not exist', async () => {
  const s = await pineconeServer();
  try {
    assert.deepEqual((await s.raw('POST', '/query', { vector: [1], topK: 1 })).json, { code: 404, message: 'index not found (upsert first)' });
    assert.deepEqual((await s.raw('GET', '/vectors/list')).json, { code: 404, message: 'index not found' });
    assert.deepEqual((await s.raw('GET', '/vectors/fetch?ids=a')).json, { vectors: {}, namespace: '' });
    assert.deepEqual((await s.raw('GET', '/indexes')).json, { indexes: [] });
    assert.deepEqual(await stats(s), { namespaces: {}, dimension: 0, indexFullness: 0, totalVectorCount: 0 });
    assert.deepEqual((await s.raw('POST', '/vectors/delete', { deleteAll: true })).json, {});
  } finally {
    await s.srv.stop();
  }
});

test('upserts racing deletions of the index are written, never answered as server failures', async () => {
  const s = await pineconeServer({}, { open: true });
  const port = Number(new URL(s.base).port);
  // Each request on a connection of its own, so that the three really run side by side.
  const fresh = (p, method, path, body) =>
    new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: p, method, path, agent: false, headers: { 'content-type': 'application/json' } }, (res) => {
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
      const rs = await Promise.all([
        fresh(port, 'POST', '/vectors/upsert', { vectors: [{ id: 'a', values: [1, 0] }] }),
        fresh(port, 'POST', '/vectors/upsert', { namespace: 'n', vectors: [{ id: 'b', values: [0, 1] }] }),
        fresh(s.srv.port, 'DELETE', '/pinecone'),
      ]);
      for (const r of rs.slice(0, 2)) answers.add(r);
    }
    assert.deepEqual([...answers].filter((a) => !a.startsWith('200 ')), []);
  } finally {
    await s.srv.stop();
  }
});
