// Data safety on one node, as clients see it: what a write acknowledged stays, and what a
// delete removed never comes back, on the main port and on the dialect ports.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { algoliasearch } from 'algoliasearch';
import { ChromaClient } from 'chromadb';
import { Pinecone } from '@pinecone-database/pinecone';

import { call } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';
import { prng as rng } from './lib/prng.mjs';

const ids = (r) => r.json.hits.hits.map((h) => h._id).sort();

// Documents deleted by a filter must be gone from every later answer: searches that repeat the
// deleting filter (the store keeps answers of recent filters), counts, reads by id, the dialect
// reads, and the same after a restart.
describe('deletes by filter stay deleted', () => {
  let srv;
  const ports = {};
  before(async () => {
    for (const d of ['chroma', 'pinecone', 'algolia']) ports[d] = await freePort();
    srv = await startServer({
      config: {
        'server.api-key': 'none',
        'dialects.chroma-port': String(ports.chroma),
        'dialects.pinecone-port': String(ports.pinecone),
        'dialects.algolia-port': String(ports.algolia),
      },
    });
  });
  after(() => srv?.stop());

  test('main port: a search repeating the deleting query finds nothing, also after _refresh', async () => {
    assert.equal((await call(srv, 'PUT', '/g', { mappings: { properties: { g: { type: 'keyword' }, n: { type: 'integer' } } } })).status, 200);
    for (const [id, doc] of [['a', { g: 'x', n: 7 }], ['b', { g: 'x', n: 1 }], ['c', { g: 'y', n: 9 }]]) {
      assert.equal((await call(srv, 'PUT', `/g/_doc/${id}`, doc)).status, 201);
    }
    // Each row: the deleting query, what it deletes, and what is left.
    const rows = [
      [{ term: { g: 'x' } }, 2, ['c']],
      [{ range: { n: { gte: 5 } } }, 1, []],
    ];
    for (const [query, deleted, left] of rows) {
      const what = JSON.stringify(query);
      await call(srv, 'POST', '/g/_search', { query }); // a search before the delete, as clients do
      const dbq = await call(srv, 'POST', '/g/_delete_by_query?refresh=true', { query });
      assert.equal(dbq.json?.deleted, deleted, `${what}: ${dbq.text}`);
      for (let round = 0; round < 2; round++) {
        const again = await call(srv, 'POST', '/g/_search', { query });
        assert.equal(again.json.hits.total.value, 0, `${what}: ${again.text}`);
        assert.deepEqual(again.json.hits.hits, [], what);
        assert.equal((await call(srv, 'POST', '/g/_count', { query })).json.count, 0, what);
        assert.deepEqual(ids(await call(srv, 'POST', '/g/_search', { query: { match_all: {} } })), left, what);
        assert.equal((await call(srv, 'POST', '/g/_refresh')).status, 200);
      }
      const second = await call(srv, 'POST', '/g/_delete_by_query', { query });
      assert.equal(second.json?.deleted, 0, `${what}: a second delete finds nothing: ${second.text}`);
    }
    assert.equal((await call(srv, 'GET', '/g/_doc/a')).status, 404);
  });

  test('Chroma: a get with the deleting where lists nothing, and a second delete deletes nothing', async () => {
    const client = new ChromaClient({ host: '127.0.0.1', port: ports.chroma, ssl: false });
    const col = await client.createCollection({ name: 'ghosts', embeddingFunction: null });
    await col.add({
      ids: ['a', 'b', 'c'],
      embeddings: [[1, 0], [0, 1], [1, 1]],
      metadatas: [{ g: 'x' }, { g: 'x' }, { g: 'y' }],
    });
    assert.deepEqual((await col.get({ where: { g: 'x' } })).ids.sort(), ['a', 'b']);
    await col.delete({ where: { g: 'x' } });
    assert.deepEqual((await col.get({ where: { g: 'x' } })).ids, []);
    assert.deepEqual((await col.get()).ids, ['c']);
    const q = await col.query({ queryEmbeddings: [[1, 0]], nResults: 5, where: { g: 'x' } });
    assert.deepEqual(q.ids[0], []);
    const path = '/api/v2/tenants/default_tenant/databases/default_database/collections/ghosts/delete';
    const res = await fetch(`http://127.0.0.1:${ports.chroma}${path}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ where: { g: 'x' } }),
    });
    assert.deepEqual(await res.json(), { deleted: 0 });
  });

  test('Pinecone: deleteAll and delete by filter leave nothing to list, fetch or query', async () => {
    const base = `http://127.0.0.1:${ports.pinecone}`;
    const idx = new Pinecone({ apiKey: 'none', maxRetries: 0 }).index({ name: 'pinecone', host: base });
    const records = [
      { id: 'a', values: [1, 0, 0, 0], metadata: { g: 'x' } },
      { id: 'b', values: [0, 1, 0, 0], metadata: { g: 'x' } },
      { id: 'c', values: [0, 0, 1, 0], metadata: { g: 'y' } },
    ];
    const ns = idx.namespace('gone');
    await ns.upsert({ records });
    assert.deepEqual((await ns.listPaginated()).vectors.map((v) => v.id), ['a', 'b', 'c']);
    await ns.deleteAll();
    for (let round = 0; round < 2; round++) {
      assert.deepEqual((await ns.listPaginated()).vectors, []);
      assert.deepEqual(Object.keys((await ns.fetch({ ids: ['a', 'b', 'c'] })).records), []);
    }
    const kept = idx.namespace('kept');
    await kept.upsert({ records });
    await kept.query({ vector: [1, 0, 0, 0], topK: 5, filter: { g: { $eq: 'x' } } });
    await kept.deleteMany({ filter: { g: { $eq: 'x' } } });
    assert.deepEqual((await kept.listPaginated()).vectors.map((v) => v.id), ['c']);
    const q = await kept.query({ vector: [1, 0, 0, 0], topK: 5, filter: { g: { $eq: 'x' } } });
    assert.deepEqual(q.matches, []);
    assert.deepEqual((await kept.describeIndexStats()).namespaces.kept, { recordCount: 1 });
  });

  test('Algolia: after clearObjects every search answers no hits', async () => {
    const client = algoliasearch('app', 'any', {
      hosts: [{ url: `127.0.0.1:${ports.algolia}`, accept: 'readWrite', protocol: 'http' }],
    });
    const objects = [
      { objectID: 'o1', name: 'red shoe' },
      { objectID: 'o2', name: 'blue shoe' },
    ];
    await client.saveObjects({ indexName: 'cleared', objects, waitForTasks: true });
    assert.equal((await client.searchSingleIndex({ indexName: 'cleared', searchParams: { query: '' } })).nbHits, 2);
    const cleared = await client.clearObjects({ indexName: 'cleared' });
    await client.waitForTask({ indexName: 'cleared', taskID: cleared.taskID });
    for (const query of ['', 'shoe', 'red']) {
      const res = await client.searchSingleIndex({ indexName: 'cleared', searchParams: { query } });
      assert.equal(res.nbHits, 0, `query "${query}"`);
      assert.deepEqual(res.hits, [], `query "${query}"`);
    }
    const browsed = await client.browse({ indexName: 'cleared', browseParams: {} });
    assert.deepEqual(browsed.hits, []);
  });

  test('main port: random writes and deletes against a model, repeated reads, a restart', async () => {
    const seed = Number(process.env.KVL_SEED ?? Date.now() % 1000000);
    console.log(`data safety model: seed ${seed} (replay with KVL_SEED=${seed})`);
    const rand = rng(seed);
    const pick = (a) => a[Math.floor(rand() * a.length)];
    const tags = ['red', 'blue', 'green'];
    // Each query with the model's reading of it.
    const queries = [
      [{ term: { tag: 'red' } }, (d) => d.tag === 'red'],
      [{ range: { n: { gte: 5 } } }, (d) => d.n >= 5],
      [{ terms: { tag: ['green', 'blue'] } }, (d) => d.tag === 'green' || d.tag === 'blue'],
      [{ bool: { must: [{ term: { tag: 'blue' } }, { range: { n: { lt: 3 } } }] } }, (d) => d.tag === 'blue' && d.n < 3],
      [{ bool: { must_not: [{ term: { tag: 'red' } }] } }, (d) => d.tag !== 'red'],
      [{ match_all: {} }, () => true],
    ];
    const pool = Array.from({ length: 16 }, (_, i) => `d${i}`);
    const model = new Map();
    let node = await startServer({ config: { 'server.api-key': 'none' } });
    try {
      const mapping = { mappings: { properties: { tag: { type: 'keyword' }, n: { type: 'integer' } } } };
      assert.equal((await call(node, 'PUT', '/m', mapping)).status, 200);
      const check = async (step) => {
        for (const [query, holds] of queries) {
          const what = `seed ${seed} step ${step} ${JSON.stringify(query)}`;
          const want = [...model.entries()].filter(([, d]) => holds(d)).map(([id]) => id).sort();
          const r = await call(node, 'POST', '/m/_search', { query, size: 100 });
          assert.deepEqual(ids(r), want, what);
          for (const h of r.json.hits.hits) assert.deepEqual(h._source, model.get(h._id), what);
          assert.equal(r.json.hits.total.value, want.length, what);
          assert.equal((await call(node, 'POST', '/m/_count', { query })).json.count, want.length, what);
        }
        const got = await call(node, 'POST', '/m/_mget', { ids: pool });
        for (const d of got.json.docs) {
          assert.equal(d.found, model.has(d._id), `seed ${seed} step ${step} mget ${d._id}`);
          if (d.found) assert.deepEqual(d._source, model.get(d._id));
        }
      };
      const steps = 50;
      for (let step = 0; step < steps; step++) {
        const p = rand();
        if (p < 0.4) {
          const id = pick(pool);
          const doc = { tag: pick(tags), n: Math.floor(rand() * 10) };
          assert.ok([200, 201].includes((await call(node, 'PUT', `/m/_doc/${id}`, doc)).status));
          model.set(id, doc);
        } else if (p < 0.55) {
          const lines = [];
          for (let k = 0; k < 3; k++) {
            const id = pick(pool);
            if (rand() < 0.5) {
              lines.push(JSON.stringify({ delete: { _id: id } }));
              model.delete(id);
            } else {
              const doc = { tag: pick(tags), n: Math.floor(rand() * 10) };
              lines.push(JSON.stringify({ index: { _id: id } }), JSON.stringify(doc));
              model.set(id, doc);
            }
          }
          const r = await call(node, 'POST', '/m/_bulk', lines.join('\n') + '\n');
          assert.equal(r.json?.errors, false, r.text);
        } else if (p < 0.7) {
          const id = pick(pool);
          await call(node, 'DELETE', `/m/_doc/${id}`);
          model.delete(id);
        } else {
          const [query, holds] = pick(queries.slice(0, -1));
          const gone = [...model.entries()].filter(([, d]) => holds(d)).map(([id]) => id);
          const r = await call(node, 'POST', '/m/_delete_by_query', { query });
          assert.equal(r.json?.deleted, gone.length, `seed ${seed} step ${step}: ${r.text}`);
          for (const id of gone) model.delete(id);
        }
        await check(step);
        if (step === steps / 2) {
          const dir = node.dataDir;
          await node.stop('SIGTERM', { keepData: true });
          node = await startServer({ config: { 'server.api-key': 'none' }, dataDir: dir });
          await check(`${step} after a restart`);
        }
      }
    } finally {
      const dir = node.dataDir;
      await node.stop();
      (await import('node:fs')).rmSync(dir, { recursive: true, force: true });
    }
  });
});

// Every single-document delete answers the sequence number it took, as writes do.
describe('deletes answer their sequence numbers', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
  });
  after(() => srv?.stop());

  test('DELETE, bulk deletes and later writes number on from each other', async () => {
    const seqOf = (r) => r.json._seq_no;
    let last = -1;
    // Each row: the request, the sequence numbers it must answer (relative to the last one),
    // in order; null for an item that takes none.
    const rows = [
      ['PUT', '/s/_doc/a', { n: 1 }],
      ['PUT', '/s/_doc/b', { n: 2 }],
      ['DELETE', '/s/_doc/a'],
      ['POST', '/s/_update/b', { doc: { n: 3 } }],
      ['POST', '/s/_bulk', [{ index: { _id: 'c' } }, { n: 4 }, { delete: { _id: 'b' } }, { delete: { _id: 'nope' } }, { delete: { _id: 'c' } }]],
      ['PUT', '/s/_doc/a', { n: 5 }],
      ['DELETE', '/s/_doc/a'],
    ];
    for (const [method, target, body] of rows) {
      const payload = Array.isArray(body) ? body.map((l) => JSON.stringify(l)).join('\n') + '\n' : body;
      const r = await call(srv, method, target, payload);
      assert.ok(r.status < 300, `${method} ${target}: ${r.text}`);
      const answers = Array.isArray(body) ? r.json.items.map((it) => Object.values(it)[0]) : [r.json];
      for (const a of answers) {
        if (a.result === 'not_found') continue;
        assert.equal(a._seq_no, last + 1, `${method} ${target}: ${JSON.stringify(a)}`);
        last = a._seq_no;
      }
    }
    assert.equal(last, 8);
    // A second delete of a gone document finds nothing, and writes go on above the deletes.
    const missing = await call(srv, 'DELETE', '/s/_doc/a');
    assert.equal(missing.status, 404);
    assert.equal(missing.json.result, 'not_found');
    assert.equal(seqOf(await call(srv, 'PUT', '/s/_doc/z', { n: 6 })), last + 1);
  });

  test('the numbers go on above the deletes after a restart', async () => {
    const node = await startServer({ config: { 'server.api-key': 'none' } });
    const dir = node.dataDir;
    let again;
    try {
      await call(node, 'PUT', '/r/_doc/a', { n: 1 });
      const del = await call(node, 'DELETE', '/r/_doc/a');
      assert.equal(del.json._seq_no, 1, del.text);
      await node.stop('SIGTERM', { keepData: true });
      again = await startServer({ config: { 'server.api-key': 'none' }, dataDir: dir });
      const put = await call(again, 'PUT', '/r/_doc/b', { n: 2 });
      assert.ok(put.json._seq_no > 1, put.text);
    } finally {
      await node.stop();
      await again?.stop();
      (await import('node:fs')).rmSync(dir, { recursive: true, force: true });
    }
  });
});

// Kills while writes stream in: one during a load (its store has a long journal to replay), one
// right after the restart (while the store writes back what it replayed). After each restart
// every acknowledged write is there as it was last acknowledged; a write the kill cut off may
// or may not be.
describe('kills under a steady load', () => {
  test('every acknowledged write survives a kill during a load and one right after the restart', async () => {
    const config = { 'server.api-key': 'none' };
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const acked = new Map(); // id -> the source last acknowledged
    const cut = new Map(); // id -> the source of an update the kill left without an answer
    const updated = (i) => ({ text: `updated ${i % 7}`, n: -i });
    let node = await startServer({ config });
    const dir = node.dataDir;
    try {
      const mapping = { mappings: { properties: { text: { type: 'text' }, n: { type: 'integer' } } } };
      assert.equal((await call(node, 'PUT', '/load', mapping)).status, 200);
      // Two writers until the kill: bulks of new documents, and updates of written ones.
      let stopped = false;
      const bulks = (async () => {
        for (let from = 0; !stopped; from += 500) {
          const docs = [];
          const lines = [];
          for (let i = from; i < from + 500; i++) {
            const doc = { text: `word${i % 97} other${i % 13} load`, n: i };
            docs.push([`d${i}`, doc]);
            lines.push(JSON.stringify({ index: { _id: `d${i}` } }), JSON.stringify(doc));
          }
          const r = await call(node, 'POST', '/load/_bulk', `${lines.join('\n')}\n`).catch(() => null);
          if (r?.status !== 200) return; // killed
          r.json.items.forEach((it, k) => {
            if (it.index.status < 300) acked.set(...docs[k]);
          });
        }
      })();
      const updates = (async () => {
        for (let k = 0; !stopped; k++) {
          const i = (k * 7919) % Math.max(1, acked.size);
          if (!acked.has(`d${i}`)) {
            await sleep(5);
            continue;
          }
          cut.set(`d${i}`, updated(i));
          const r = await call(node, 'PUT', `/load/_doc/d${i}`, updated(i)).catch(() => null);
          if (!r || r.status >= 300) return; // killed
          cut.delete(`d${i}`);
          acked.set(`d${i}`, updated(i));
        }
      })();
      let ended = false;
      bulks.finally(() => (ended = true));
      while (acked.size < 15000 && !ended) await sleep(20);
      assert.ok(acked.size >= 15000, 'the load went on until the kill');
      await node.stop('SIGKILL', { keepData: true });
      stopped = true;
      await Promise.all([bulks, updates]);

      const check = async (what) => {
        const ids = [...acked.keys()];
        for (let at = 0; at < ids.length; at += 1000) {
          const r = await call(node, 'POST', '/load/_mget', { ids: ids.slice(at, at + 1000) });
          assert.equal(r.status, 200, `${what}: ${r.text.slice(0, 300)}`);
          for (const d of r.json.docs) {
            assert.ok(d.found, `${what}: ${d._id} was acknowledged`);
            const sources = [acked.get(d._id), cut.get(d._id)].map((s) => JSON.stringify(s));
            assert.ok(sources.includes(JSON.stringify(d._source)), `${what}: ${d._id} holds ${JSON.stringify(d._source)}`);
          }
        }
        const count = (await call(node, 'GET', '/load/_count')).json.count;
        assert.ok(count >= acked.size, `${what}: ${count} documents, ${acked.size} acknowledged`);
        const hits = await call(node, 'POST', '/load/_search', { query: { match: { text: 'word5' } }, size: 0 });
        assert.equal(hits.status, 200, what);
        assert.ok(hits.json.hits.total.value > 0, what);
      };
      node = await startServer({ config, dataDir: dir });
      await check('after a kill during the load');
      // The restart replayed the load; the next kill falls while it is being written back.
      await node.stop('SIGKILL', { keepData: true });
      node = await startServer({ config, dataDir: dir });
      await check('after a kill right after the restart');
      await node.stop('SIGTERM', { keepData: true });
      node = await startServer({ config, dataDir: dir });
      await check('after a clean stop');
    } finally {
      await node.stop();
      (await import('node:fs')).rmSync(dir, { recursive: true, force: true });
    }
  });
});
