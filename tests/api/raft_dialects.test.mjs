// Dialect listeners on the nodes of a three-node raft cluster. Dialect requests are served by
// the node that receives them: a write on the leader answers once the cluster committed it and
// reaches every node; a write on a follower cannot be logged there and answers 503 in the
// dialect's own error shape, with nothing written anywhere; reads answer on every node.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Pinecone } from '@pinecone-database/pinecone';
import { QdrantClient } from '@qdrant/js-client-rest';
import { algoliasearch } from 'algoliasearch';

import { sleep, startCluster, waitFor } from './lib/cluster.mjs';
import { RAFT, leaderOf, raftInfo } from './lib/raft_cluster.mjs';
import { freePort } from './lib/server.mjs';

const KINDS = ['qdrant', 'pinecone', 'algolia', 'chroma'];
const COLS = '/api/v2/tenants/default_tenant/databases/default_database/collections';
const NOT_COMMITTED = 'write not committed to a quorum';

// One raw request to a dialect port: { status, type, json, text }.
async function dial(port, method, path, body) {
  const res = await fetch(`http://127.0.0.1:${port}${path}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: res.status, type: res.headers.get('content-type'), json, text };
}

describe('dialect writes on a raft cluster', () => {
  let cl;
  let L;
  let F;
  const ports = [];
  const qdrant = (i) => new QdrantClient({ url: `http://127.0.0.1:${ports[i].qdrant}`, checkCompatibility: false });
  const pinecone = (i) =>
    new Pinecone({ apiKey: 'unused', maxRetries: 0 }).index({ name: 'pinecone', host: `http://127.0.0.1:${ports[i].pinecone}` });
  const algolia = (i) =>
    algoliasearch('app', 'unused', { hosts: [{ url: `127.0.0.1:${ports[i].algolia}`, accept: 'readWrite', protocol: 'http' }] });

  before(async () => {
    for (let i = 0; i < 3; i++) {
      const p = {};
      for (const k of KINDS) p[k] = await freePort();
      ports.push(p);
    }
    cl = await startCluster({
      size: 3,
      together: true,
      adminKey: null,
      config: RAFT,
      configFor: (i) => Object.fromEntries(KINDS.map((k) => [`dialects.${k}-port`, String(ports[i][k])])),
    });
    L = await leaderOf(cl);
    F = (L + 1) % 3;
  });
  after(async () => cl?.stop());

  test('writes on the leader answer once committed and reach every node', async () => {
    const q = qdrant(L);
    assert.equal(await q.createCollection('pts', { vectors: { size: 2, distance: 'Dot' } }), true);
    const up = await q.upsert('pts', { wait: true, points: [{ id: 1, vector: [1, 0], payload: { k: 'a' } }, { id: 2, vector: [0, 1] }] });
    assert.equal(up.status, 'completed');
    // Answered only once applied: the leader serves the points at once.
    assert.equal((await q.retrieve('pts', { ids: [1, 2] })).length, 2);
    // The first upsert creates the served index, then writes into it.
    await pinecone(L).upsert({ records: [{ id: 'v1', values: [1, 2] }, { id: 'v2', values: [2, 1] }] });
    assert.equal(Object.keys((await pinecone(L).fetch({ ids: ['v1', 'v2'] })).records).length, 2);
    await algolia(L).saveObjects({ indexName: 'shop', objects: [{ objectID: 's1', title: 'red shoe' }], waitForTasks: true });
    assert.equal((await dial(ports[L].chroma, 'POST', COLS, { name: 'notes' })).status, 200);
    const add = await dial(ports[L].chroma, 'POST', `${COLS}/notes/add`, { ids: ['n1'], embeddings: [[1, 0]], documents: ['kept'] });
    assert.equal(add.status, 200, add.text);

    for (let i = 0; i < 3; i++) {
      await waitFor(
        async () => {
          const pts = await qdrant(i).retrieve('pts', { ids: [1, 2], with_payload: true });
          const vec = await pinecone(i).fetch({ ids: ['v1', 'v2'] });
          return pts.length === 2 && Object.keys(vec.records).length === 2;
        },
        { what: `node ${i} to hold the leader's writes` },
      );
    }
  });

  test('writes on a follower answer 503 in each dialect shape and write nothing anywhere', async () => {
    const p = ports[F];
    const before = await raftInfo(cl, L);
    const cases = [
      [p.qdrant, 'PUT', '/collections/pts/points?wait=true', { points: [{ id: 9, vector: [1, 1] }] },
        { status: { error: NOT_COMMITTED }, time: 0 }],
      [p.pinecone, 'POST', '/vectors/upsert', { vectors: [{ id: 'f9', values: [1, 1] }] },
        { code: 503, message: NOT_COMMITTED }],
      [p.algolia, 'PUT', '/1/indexes/shop/f9', { title: 'follower' },
        { message: NOT_COMMITTED, status: 503 }],
      [p.chroma, 'POST', `${COLS}/notes/add`, { ids: ['f9'], embeddings: [[1, 1]], documents: ['lost'] },
        { error: 'InternalError', message: NOT_COMMITTED }],
      // Writes that first create what they write into stop at the creation.
      [p.algolia, 'PUT', '/1/indexes/fresh/f9', { title: 'follower' },
        { message: NOT_COMMITTED, status: 503 }],
      [p.chroma, 'POST', COLS, { name: 'fresh' }, { error: 'InternalError', message: NOT_COMMITTED }],
    ];
    for (const [port, method, path, body, want] of cases) {
      const r = await dial(port, method, path, body);
      assert.equal(r.status, 503, `${method} ${path}: ${r.text}`);
      assert.deepEqual(r.json, want, path);
    }
    await sleep(300);
    assert.equal((await raftInfo(cl, L)).last_seq, before.last_seq, 'nothing reached the log');
    for (let i = 0; i < 3; i++) {
      assert.deepEqual(await qdrant(i).retrieve('pts', { ids: [9] }), [], `node ${i}`);
      assert.deepEqual((await pinecone(i).fetch({ ids: ['f9'] })).records, {}, `node ${i}`);
      assert.equal((await dial(ports[i].algolia, 'GET', '/1/indexes/shop/f9')).status, 404, `node ${i}`);
      const got = await dial(ports[i].chroma, 'POST', `${COLS}/notes/get`, { ids: ['f9'] });
      assert.deepEqual(got.json.ids, [], `node ${i}`);
      assert.equal((await dial(ports[i].algolia, 'GET', '/1/indexes/fresh/f9')).status, 404, `node ${i}`);
      assert.equal((await dial(ports[i].chroma, 'GET', `${COLS}/fresh`)).status, 404, `node ${i}`);
    }
  });

  test('reads on a follower answer at once with what the cluster holds', async () => {
    const q = qdrant(F);
    const hits = await q.query('pts', { query: [1, 0], limit: 1 });
    assert.deepEqual(hits.points.map((h) => h.id), [1]);
    const pts = await q.retrieve('pts', { ids: [1], with_payload: true });
    assert.deepEqual(pts[0].payload, { k: 'a' });
    const found = await algolia(F).searchSingleIndex({ indexName: 'shop', searchParams: { query: 'shoe' } });
    assert.deepEqual(found.hits.map((h) => h.objectID), ['s1']);
    // The raw answer keeps the router's own content type.
    const raw = await dial(ports[F].chroma, 'GET', `${COLS}/notes/count`);
    assert.equal(raw.status, 200, raw.text);
    assert.equal(raw.text, '1');
    assert.match(raw.type, /json/);
  });
});
