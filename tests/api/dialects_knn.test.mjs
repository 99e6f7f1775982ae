// Nearest-neighbour searches through the Qdrant, Pinecone and Chroma ports run with the width
// the main port uses for the same index (the request's own width first, then the index's
// "knn.algo_param.ef_search", then "knn.ef-search"), so at a narrow width every port answers
// the same ids in the same order. Data and queries are seeded random vectors; the seed is
// printed, and KVL_SEED=<n> replays a run.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { ChromaClient } from 'chromadb';
import { Pinecone } from '@pinecone-database/pinecone';
import { QdrantClient } from '@qdrant/js-client-rest';

import { freePort, startServer } from './lib/server.mjs';
import { prng as mulberry32 } from './lib/prng.mjs';

const INDEX = 'vecs';
const DIMS = 24;
const DOCS = 5000;
const QUERIES = 20;
const K = 10;

const SEED = Number(process.env.KVL_SEED ?? Math.floor(Math.random() * 2 ** 31));
console.log(`dialects_knn seed ${SEED} (replay with KVL_SEED=${SEED})`);
const rand = mulberry32(SEED);
// Values of 1/64 steps: exact in 32-bit floats, so every port reads the same vector.
const vector = () => Array.from({ length: DIMS }, () => Math.round((rand() * 2 - 1) * 64) / 64);

describe('dialect k-NN width follows the index', () => {
  let srv;
  const ports = {};
  let qdrant;
  let pinecone;
  let chroma;
  const queries = Array.from({ length: QUERIES }, vector);

  const main = async (path, method, body) => {
    const res = await fetch(`${srv.url}${path}`, {
      method,
      headers: { authorization: `Bearer ${srv.adminKey}`, 'content-type': 'application/json' },
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    const json = await res.json();
    assert.ok(res.status < 300, `${method} ${path}: ${res.status} ${JSON.stringify(json)}`);
    return json;
  };
  const setWidth = (ef) => main(`/${INDEX}/_settings`, 'PUT', { index: { 'knn.algo_param.ef_search': ef } });
  // The main port's ids for one query; Pinecone searches its default namespace, so its
  // comparison carries the same filter.
  const mainIds = async (q, filter) => {
    const knn = { vector: q, k: K };
    if (filter) knn.filter = filter;
    const r = await main(`/${INDEX}/_search`, 'POST', { size: K, _source: false, query: { knn: { vector: knn } } });
    return r.hits.hits.map((h) => h._id);
  };

  const ports_ = [
    {
      name: 'qdrant',
      ids: async (q, ef) => {
        const r = await qdrant.query(INDEX, { query: q, limit: K, with_payload: false, ...(ef ? { params: { hnsw_ef: ef } } : {}) });
        return r.points.map((p) => String(p.id));
      },
    },
    {
      // The search route, which this client no longer speaks.
      name: 'qdrant search',
      ids: async (q, ef) => {
        const res = await fetch(`http://127.0.0.1:${ports.qdrant}/collections/${INDEX}/points/search`, {
          method: 'POST',
          headers: { 'api-key': srv.adminKey, 'content-type': 'application/json' },
          body: JSON.stringify({ vector: q, limit: K, with_payload: false, ...(ef ? { params: { hnsw_ef: ef } } : {}) }),
        });
        const body = await res.json();
        assert.equal(res.status, 200, JSON.stringify(body));
        return body.result.map((p) => String(p.id));
      },
    },
    {
      name: 'pinecone',
      filter: { term: { _pc_ns: '' } },
      ids: async (q) => (await pinecone.query({ vector: q, topK: K })).matches.map((m) => m.id),
    },
    {
      name: 'chroma',
      ids: async (q) => {
        const col = await chroma.getCollection({ name: INDEX, embeddingFunction: null });
        return (await col.query({ queryEmbeddings: [q], nResults: K, include: ['distances'] })).ids[0];
      },
    },
  ];

  before(async () => {
    for (const k of ['qdrant', 'pinecone', 'chroma']) ports[k] = await freePort();
    srv = await startServer({
      config: {
        'dialects.qdrant-port': String(ports.qdrant),
        'dialects.pinecone-port': String(ports.pinecone),
        'dialects.chroma-port': String(ports.chroma),
        'dialects.pinecone-index': INDEX,
      },
    });
    const key = srv.adminKey;
    qdrant = new QdrantClient({ url: `http://127.0.0.1:${ports.qdrant}`, apiKey: key, checkCompatibility: false });
    pinecone = new Pinecone({ apiKey: key, maxRetries: 0 }).index({ name: INDEX, host: `http://127.0.0.1:${ports.pinecone}` });
    chroma = new ChromaClient({ host: '127.0.0.1', port: ports.chroma, ssl: false, headers: { Authorization: `Bearer ${key}` } });

    await main(`/${INDEX}`, 'PUT', {
      mappings: {
        properties: {
          vector: { type: 'knn_vector', dimension: DIMS, space_type: 'l2' },
          _pc_ns: { type: 'keyword' },
        },
      },
    });
    for (let start = 0; start < DOCS; start += 1000) {
      const lines = [];
      for (let i = start; i < Math.min(DOCS, start + 1000); i++) {
        lines.push(JSON.stringify({ index: { _id: String(i + 1) } }), JSON.stringify({ vector: vector(), _pc_ns: '' }));
      }
      const r = await main(`/${INDEX}/_bulk`, 'POST', lines.join('\n') + '\n');
      assert.equal(r.errors, false);
    }
  });
  after(async () => srv?.stop());

  test('with the index width set to 10, every port answers the main port ids in order', async () => {
    await setWidth(10);
    for (const port of ports_) {
      for (const [i, q] of queries.entries()) {
        const want = await mainIds(q, port.filter);
        assert.equal(want.length, K);
        assert.deepEqual(await port.ids(q), want, `${port.name}, query ${i} (seed ${SEED})`);
      }
    }
  });

  test("a request's own width comes before the index's", async () => {
    await setWidth(10);
    const narrow = [];
    for (const q of queries) narrow.push(await mainIds(q));
    await setWidth(600);
    // The fixture shows the fault: at the two widths the main port ranks some query differently,
    // so a port that ignored the index's width could not pass the test above.
    let differs = 0;
    for (const [i, q] of queries.entries()) if (JSON.stringify(await mainIds(q)) !== JSON.stringify(narrow[i])) differs++;
    assert.ok(differs > 0, `widths 10 and 600 rank all ${QUERIES} queries alike (seed ${SEED})`);
    for (const port of ports_.filter((p) => p.name.startsWith('qdrant'))) {
      for (const [i, q] of queries.entries()) {
        assert.deepEqual(await port.ids(q, 10), narrow[i], `${port.name}, query ${i} (seed ${SEED})`);
      }
    }
  });
});
