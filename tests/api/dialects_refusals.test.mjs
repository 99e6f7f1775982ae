// Writes the engine refuses, through each dialect's official client: an index whose settings
// block writes ("index.blocks.write", set on the main port) is refused on every dialect port
// with a 4xx naming the block (a 5xx would be retried, and Algolia's client would report its
// hosts unreachable), and nothing of it changes; once the block is lifted the same writes go
// through. An MCP tool call that did only part of what it was asked says so.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { QdrantClient } from '@qdrant/js-client-rest';
import { Pinecone } from '@pinecone-database/pinecone';
import { ChromaClient } from 'chromadb';
import { algoliasearch } from 'algoliasearch';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { call } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

const DIALECTS = ['qdrant', 'pinecone', 'chroma', 'algolia', 'mcp'];
const blockedBy = (index) => `index [${index}] blocked by: [FORBIDDEN/8/index write (api)];`;

let srv;
const ports = {};
let qdrant;
let pinecone;
let chroma;
let algolia;
let mcp;

before(async () => {
  for (const d of DIALECTS) ports[d] = await freePort();
  const config = { 'server.api-key': 'none', 'dialects.pinecone-index': 'pc' };
  for (const d of DIALECTS) config[`dialects.${d}-port`] = String(ports[d]);
  srv = await startServer({ config });
  qdrant = new QdrantClient({ url: `http://127.0.0.1:${ports.qdrant}`, checkCompatibility: false });
  pinecone = new Pinecone({ apiKey: 'any', maxRetries: 0 }).index({ name: 'pc', host: `http://127.0.0.1:${ports.pinecone}` });
  chroma = new ChromaClient({ host: '127.0.0.1', port: ports.chroma, ssl: false });
  algolia = algoliasearch('app', 'any', { hosts: [{ url: `127.0.0.1:${ports.algolia}`, accept: 'readWrite', protocol: 'http' }] });
  mcp = new Client({ name: 'kvl-refusals', version: '1.0.0' });
  await mcp.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${ports.mcp}/mcp`)));
});
after(async () => {
  await mcp?.close();
  await srv?.stop();
});

// Every document of an index as the main port reads it: [id, source] in id order.
async function contents(index) {
  const r = await call(srv, 'POST', `/${index}/_search`, { size: 100, sort: [{ _id: 'asc' }] });
  assert.equal(r.status, 200, r.text);
  return r.json.hits.hits.map((h) => [h._id, h._source]);
}

async function block(index, on) {
  const r = await call(srv, 'PUT', `/${index}/_settings`, { index: { blocks: { write: on } } });
  assert.equal(r.status, 200, r.text);
}

// The status and message of a client's rejection, whatever shape the client gives them.
async function rejection(promise) {
  try {
    await promise;
  } catch (e) {
    const status = e.status ?? e.response?.status ?? e.cause?.status;
    return { status, message: e.data?.status?.error ?? e.message, name: e.name };
  }
  return { status: 200 };
}

// The writes of each dialect, on indexes made through that dialect and filled before the block.
const WRITES = {
  qdrant: {
    index: 'qb',
    async setup() {
      await qdrant.createCollection('qb', { vectors: { size: 2, distance: 'Cosine' } });
      await qdrant.upsert('qb', { wait: true, points: [{ id: 1, vector: [1, 0], payload: { k: 'a' } }, { id: 2, vector: [0, 1], payload: { k: 'b' } }] });
    },
    writes: {
      upsert: () => qdrant.upsert('qb', { wait: true, points: [{ id: 3, vector: [1, 1], payload: { k: 'c' } }] }),
      'upsert, wait=false': () => qdrant.upsert('qb', { wait: false, points: [{ id: 1, vector: [1, 1], payload: { k: 'changed' } }] }),
      delete: () => qdrant.delete('qb', { wait: true, points: [1] }),
      'delete, wait=false': () => qdrant.delete('qb', { wait: false, points: [2] }),
    },
  },
  pinecone: {
    index: 'pc',
    async setup() {
      await pinecone.upsert({ records: [{ id: 'v1', values: [1, 0], metadata: { k: 'a' } }, { id: 'v2', values: [0, 1], metadata: { k: 'b' } }] });
    },
    writes: {
      upsert: () => pinecone.upsert({ records: [{ id: 'v3', values: [1, 1] }] }),
      update: () => pinecone.update({ id: 'v1', metadata: { k: 'changed' } }),
      'delete by id': () => pinecone.deleteOne({ id: 'v1' }),
      'delete by ids': () => pinecone.deleteMany({ ids: ['v1', 'v2'] }),
      'delete by filter': () => pinecone.deleteMany({ filter: { k: { $eq: 'a' } } }),
      'delete all': () => pinecone.deleteAll(),
    },
  },
  chroma: {
    index: 'cb',
    col: undefined,
    async setup() {
      this.col = await chroma.createCollection({ name: 'cb', embeddingFunction: null });
      await this.col.add({ ids: ['a', 'b'], embeddings: [[1, 0], [0, 1]], metadatas: [{ k: 'a' }, { k: 'b' }], documents: ['one', 'two'] });
    },
    writes: {
      add: function () {
        return WRITES.chroma.col.add({ ids: ['c'], embeddings: [[1, 1]] });
      },
      upsert: () => WRITES.chroma.col.upsert({ ids: ['a'], embeddings: [[1, 1]], metadatas: [{ k: 'changed' }] }),
      update: () => WRITES.chroma.col.update({ ids: ['b'], metadatas: [{ k: 'changed' }] }),
      'delete by id': () => WRITES.chroma.col.delete({ ids: ['a'] }),
      'delete by where': () => WRITES.chroma.col.delete({ where: { k: 'b' } }),
    },
  },
  algolia: {
    index: 'ab',
    async setup() {
      await algolia.saveObjects({ indexName: 'ab', objects: [{ objectID: 'o1', k: 'a' }, { objectID: 'o2', k: 'b' }], waitForTasks: true });
    },
    writes: {
      save: () => algolia.saveObject({ indexName: 'ab', body: { objectID: 'o3', k: 'c' } }),
      'save under an objectID': () => algolia.addOrUpdateObject({ indexName: 'ab', objectID: 'o1', body: { k: 'changed' } }),
      delete: () => algolia.deleteObject({ indexName: 'ab', objectID: 'o1' }),
      clear: () => algolia.clearObjects({ indexName: 'ab' }),
      'batch of writes': () =>
        algolia.batch({ indexName: 'ab', batchWriteParams: { requests: [{ action: 'partialUpdateObject', body: { objectID: 'o2', k: 'changed' } }] } }),
      'batch of deletions': () => algolia.batch({ indexName: 'ab', batchWriteParams: { requests: [{ action: 'deleteObject', body: { objectID: 'o2' } }] } }),
    },
  },
  mcp: {
    index: 'mb',
    async setup() {
      const r = await mcp.callTool({ name: 'bulk_index', arguments: { index: 'mb', documents: [{ id: 'd1', doc: { k: 'a' } }, { id: 'd2', doc: { k: 'b' } }] } });
      assert.equal(r.isError, false, r.content[0].text);
    },
    // A tool's failure is a result, not a rejection: turned into one here.
    writes: Object.fromEntries(
      [
        ['index_document', { index: 'mb', id: 'd3', document: { k: 'c' } }],
        ['delete_document', { index: 'mb', id: 'd1' }],
        ['bulk_index', { index: 'mb', documents: [{ id: 'd1', doc: { k: 'changed' } }, { id: 'd4', doc: { k: 'd' } }] }],
      ].map(([name, args]) => [
        name,
        async () => {
          const r = await mcp.callTool({ name, arguments: args });
          const text = r.content.map((c) => c.text).join('\n');
          if (!r.isError) return r;
          const status = JSON.parse(r.content[0].text).status ?? JSON.parse(r.content[0].text).items?.[0]?.index?.status;
          throw Object.assign(new Error(text), { status });
        },
      ]),
    ),
  },
};

describe('a write-blocked index on every dialect port', () => {
  before(async () => {
    for (const d of DIALECTS) await WRITES[d].setup();
  });

  for (const d of DIALECTS) {
    test(`${d}: every write is refused naming the block, and nothing changes until it is lifted`, async () => {
      const { index, writes } = WRITES[d];
      const before = await contents(index);
      assert.equal(before.length, 2);
      await block(index, true);
      for (const [what, write] of Object.entries(writes)) {
        const got = await rejection(write());
        const label = `${d} ${what}: ${JSON.stringify(got)}`;
        // The Pinecone and Chroma clients keep no status: their error classes tell a 403 (the
        // bodies are checked below). Chroma's client shows its own words for a 403.
        if (d === 'pinecone') assert.equal(got.name, 'PineconeBadRequestError', label);
        else if (d === 'chroma') assert.equal(got.name, 'ChromaForbiddenError', label);
        else assert.equal(got.status, 403, label);
        if (d !== 'chroma') assert.ok(got.message.includes(blockedBy(index)), label);
      }
      assert.deepEqual(await contents(index), before, `${d}: the blocked index changed`);

      await block(index, false);
      for (const [what, write] of Object.entries(writes)) {
        const got = await rejection(write());
        assert.equal(got.status, 200, `${d} ${what} once unblocked: ${JSON.stringify(got)}`);
      }
      assert.notDeepEqual(await contents(index), before, `${d}: the writes did nothing once unblocked`);
    });
  }

  test('each dialect words the refusal in its own error shape', async () => {
    for (const d of DIALECTS) await block(WRITES[d].index, true);
    const raw = async (port, method, path, body) => {
      const res = await fetch(`http://127.0.0.1:${port}${path}`, { method, headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
      return { status: res.status, json: await res.json() };
    };
    const chromaPath = '/api/v2/tenants/default_tenant/databases/default_database/collections/cb/delete';
    const cases = [
      [ports.qdrant, 'POST', '/collections/qb/points/delete', { points: [1] }, { status: { error: blockedBy('qb') }, time: 0 }],
      [ports.pinecone, 'POST', '/vectors/upsert', { vectors: [{ id: 'v9', values: [1, 1] }] }, { code: 403, message: blockedBy('pc') }],
      [ports.chroma, 'POST', chromaPath, { ids: ['a'] }, { error: 'AuthorizationError', message: blockedBy('cb') }],
      [ports.algolia, 'DELETE', '/1/indexes/ab/o1', undefined, { message: blockedBy('ab'), status: 403 }],
    ];
    for (const [port, method, path, body, want] of cases) {
      const got = await raw(port, method, path, body);
      assert.deepEqual([got.status, got.json], [403, want], path);
    }
    for (const d of DIALECTS) await block(WRITES[d].index, false);
  });
});

describe('writes that did not do all they were asked', () => {
  test('an MCP bulk_index with a refused document is an error naming it; the others are written', async () => {
    const made = await call(srv, 'PUT', '/typed', { mappings: { properties: { n: { type: 'long' } } } });
    assert.equal(made.status, 200, made.text);
    const r = await mcp.callTool({
      name: 'bulk_index',
      arguments: { index: 'typed', documents: [{ id: 'ok', doc: { n: 1 } }, { id: 'bad', doc: { n: 'many' } }, { doc: { n: 'more' } }] },
    });
    assert.equal(r.isError, true);
    // The REST answer as always, then what failed.
    assert.equal(JSON.parse(r.content[0].text).errors, true);
    const failed = r.content[1].text.split('\n');
    assert.match(failed[0], /^bulk_index: 2 of 3 documents failed/);
    assert.match(failed[1], /^documents\[1\] \(id "bad"\): mapper_parsing_exception: /);
    // A refused document without an id was given none.
    assert.match(failed[2], /^documents\[2\]: mapper_parsing_exception: failed to parse field \[n\]/);
    assert.equal(failed.length, 3);
    assert.deepEqual(await contents('typed'), [['ok', { n: 1 }]]);

    const clean = await mcp.callTool({ name: 'bulk_index', arguments: { index: 'typed', documents: [{ id: 'two', doc: { n: 2 } }] } });
    assert.deepEqual([clean.isError, clean.content.length], [false, 1]);
  });

  test('a Qdrant delete on a collection that is gone is not completed', async () => {
    const got = await rejection(qdrant.delete('never-made', { wait: true, points: [1] }));
    assert.deepEqual([got.status, got.message], [404, 'collection not found']);
  });
});
