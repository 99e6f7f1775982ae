// Partial updates of one document from many clients at once, on every road that merges into a
// stored document: the main port's _update and _bulk update items (OpenSearch client), Pinecone
// update, Chroma update and Algolia partial updates (their official clients), on both
// transports. Every update answered 2xx must be in the document afterwards; and _update honours
// its if_seq_no/if_primary_term precondition as indexing does.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as OsClient } from '@opensearch-project/opensearch';
import { Pinecone } from '@pinecone-database/pinecone';
import { ChromaClient } from 'chromadb';
import { algoliasearch } from 'algoliasearch';

import { call } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

const BURST = 20;
const SERIAL = 150;

// The status of a client call: 200 for a resolved call, else what the client's error says.
async function statusOf(p) {
  try {
    await p;
    return 200;
  } catch (e) {
    return e.statusCode ?? e.status ?? e.meta?.statusCode ?? `${e.name}: ${e.message}`;
  }
}

// Each road: `setup(id)` stores the document with the field f0, `update(id, field, value)` adds
// one field, `fields(id)` reads the stored fields back. The clients in `s` are made later, in the
// suite's before hook.
function roads(s) {
  return [
    {
      name: '_update',
      setup: async (id) => assert.equal((await call(s.srv, 'PUT', `/cu-update/_doc/${id}`, { f0: 0 })).status, 201),
      // Clients send retry_on_conflict; the server settles conflicts itself.
      update: (id, f, v) => s.os.update({ index: 'cu-update', id, retry_on_conflict: 3, body: { doc: { [f]: v } } }),
      fields: async (id) => (await call(s.srv, 'GET', `/cu-update/_doc/${id}`)).json._source,
    },
    {
      name: '_bulk update item',
      setup: async (id) => assert.equal((await call(s.srv, 'PUT', `/cu-bulk/_doc/${id}`, { f0: 0 })).status, 201),
      update: async (id, f, v) => {
        const r = await s.os.bulk({ body: [{ update: { _index: 'cu-bulk', _id: id } }, { doc: { [f]: v } }] });
        const item = r.body.items[0].update;
        if (item.status >= 300) throw Object.assign(new Error(JSON.stringify(item.error)), { status: item.status });
      },
      fields: async (id) => (await call(s.srv, 'GET', `/cu-bulk/_doc/${id}`)).json._source,
    },
    {
      name: 'Pinecone update',
      setup: (id) => s.pinecone.upsert({ records: [{ id, values: [1, 0, 0, 0], metadata: { f0: 0 } }] }),
      update: (id, f, v) => s.pinecone.update({ id, metadata: { [f]: v } }),
      fields: async (id) => (await s.pinecone.fetch({ ids: [id] })).records[id].metadata,
    },
    {
      name: 'Chroma update',
      setup: (id) => s.chromaCol.add({ ids: [id], embeddings: [[1, 0]], metadatas: [{ f0: 0 }] }),
      update: (id, f, v) => s.chromaCol.update({ ids: [id], metadatas: [{ [f]: v }] }),
      fields: async (id) => (await s.chromaCol.get({ ids: [id], include: ['metadatas'] })).metadatas[0],
    },
    {
      name: 'Algolia partialUpdateObject',
      setup: (id) => s.algolia.addOrUpdateObject({ indexName: 'cu-al', objectID: id, body: { f0: 0 } }),
      update: (id, f, v) =>
        s.algolia.partialUpdateObjects({ indexName: 'cu-al', objects: [{ objectID: id, [f]: v }], createIfNotExists: true }),
      fields: (id) => s.algolia.getObject({ indexName: 'cu-al', objectID: id }),
    },
  ];
}

for (const async of [false, true]) {
  describe(`partial updates of one document from many clients (server.async ${async})`, () => {
    const s = {};
    before(async () => {
      const [pinecone, chroma, algolia] = [await freePort(), await freePort(), await freePort()];
      s.srv = await startServer({
        config: {
          'server.api-key': 'none',
          'server.async': String(async),
          'dialects.pinecone-port': String(pinecone),
          'dialects.chroma-port': String(chroma),
          'dialects.algolia-port': String(algolia),
        },
      });
      s.os = new OsClient({ node: s.srv.url });
      s.pinecone = new Pinecone({ apiKey: 'none', maxRetries: 0 }).index({
        name: 'pinecone',
        host: `http://127.0.0.1:${pinecone}`,
      });
      const chromaClient = new ChromaClient({ host: '127.0.0.1', port: chroma, ssl: false });
      s.chromaCol = await chromaClient.createCollection({ name: 'cu-chroma', embeddingFunction: null });
      s.algolia = algoliasearch('app', 'none', {
        hosts: [{ url: `127.0.0.1:${algolia}`, accept: 'readWrite', protocol: 'http' }],
      });
    });
    after(async () => {
      await s.os?.close();
      await s.srv?.stop();
    });

    for (const road of roads(s)) {
      test(`${road.name}: ${BURST} clients released together each keep their field`, async () => {
        const id = 'burst';
        await road.setup(id);
        let go;
        const gate = new Promise((r) => (go = r));
        const answers = Array.from({ length: BURST }, (_, k) =>
          gate.then(() => statusOf(road.update(id, `f${k + 1}`, k + 1))),
        );
        go();
        const statuses = await Promise.all(answers);
        assert.deepEqual(statuses, Array(BURST).fill(200));
        const got = await road.fields(id);
        const lost = Array.from({ length: BURST }, (_, k) => `f${k + 1}`).filter((f) => got[f] === undefined);
        assert.deepEqual(lost, [], `acknowledged fields missing from ${JSON.stringify(got)}`);
        for (let k = 0; k <= BURST; k++) assert.equal(got[`f${k}`], k);
      });

      test(`${road.name}: two clients updating one after another lose nothing`, async () => {
        const id = 'serial';
        await road.setup(id);
        const client = async (tag) => {
          const statuses = [];
          for (let k = 0; k < SERIAL; k++) statuses.push(await statusOf(road.update(id, `${tag}${k}`, k)));
          return statuses;
        };
        const [a, b] = await Promise.all([client('a'), client('b')]);
        assert.deepEqual([...a, ...b].filter((x) => x !== 200), []);
        const got = await road.fields(id);
        const lost = [];
        for (const tag of ['a', 'b'])
          for (let k = 0; k < SERIAL; k++) if (got[`${tag}${k}`] !== k) lost.push(`${tag}${k}`);
        assert.deepEqual(lost, []);
      });
    }

    test('_update honours if_seq_no and if_primary_term: a stale one is 409 and writes nothing', async () => {
      const first = await call(s.srv, 'PUT', '/pre/_doc/a', { x: 1 });
      const second = await call(s.srv, 'PUT', '/pre/_doc/a', { x: 2 });
      assert.equal(second.status, 200, second.text);
      const stale = first.json._seq_no;
      const now = second.json._seq_no;
      assert.ok(now > stale);
      const cases = [
        [`if_seq_no=${stale}&if_primary_term=1`, 409],
        [`if_seq_no=${now}&if_primary_term=2`, 409],
        [`if_seq_no=${now}&if_primary_term=1&retry_on_conflict=5`, 200],
      ];
      for (const [query, status] of cases) {
        const before = (await call(s.srv, 'GET', '/pre/_doc/a')).json;
        const field = `z${status}${before._version}`;
        const r = await call(s.srv, 'POST', `/pre/_update/a?${query}`, { doc: { [field]: 1 } });
        assert.equal(r.status, status, `${query}: ${r.text}`);
        const after = (await call(s.srv, 'GET', '/pre/_doc/a')).json;
        if (status === 409) {
          assert.equal(r.json.error.type, 'version_conflict_engine_exception', r.text);
          assert.deepEqual(after, before, `${query} wrote`);
        } else {
          assert.equal(after._source[field], 1);
          assert.equal(after._version, before._version + 1);
        }
      }
      // The same precondition on a document's upsert: a missing document has no sequence number.
      const up = await call(s.srv, 'POST', '/pre/_update/none?if_seq_no=0&if_primary_term=1', {
        doc: { y: 1 },
        doc_as_upsert: true,
      });
      assert.equal(up.status, 409, up.text);
      assert.equal((await call(s.srv, 'GET', '/pre/_doc/none')).status, 404);
      // Half a precondition is refused before anything happens.
      const half = await call(s.srv, 'POST', `/pre/_update/a?if_seq_no=${now}`, { doc: { h: 1 } });
      assert.equal(half.status, 400, half.text);
    });
  });
}
