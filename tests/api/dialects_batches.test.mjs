// Batch writes of the Pinecone, Chroma and Algolia ports through their official clients: a batch
// answered with an error has changed nothing (the store is read back after each refusal, the
// index or mapping a first write would make included), and what a request asks that the port
// does not serve is refused instead of dropped.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Pinecone } from '@pinecone-database/pinecone';
import { ChromaClient } from 'chromadb';
import { algoliasearch } from 'algoliasearch';

import { freePort, startServer } from './lib/server.mjs';

let srv;
const ports = {};

before(async () => {
  for (const d of ['pinecone', 'chroma', 'algolia']) ports[d] = await freePort();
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

// One raw JSON request to a dialect port: { status, json }.
async function raw(dialect, method, path, body) {
  const res = await fetch(`http://127.0.0.1:${ports[dialect]}${path}`, {
    method,
    headers: { 'content-type': 'application/json', 'api-key': 'any' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: res.status, json, text };
}

// The status and message of a client's error, whatever shape the client gives it.
const refusedWith = (status, pattern) => (e) => {
  const code = e.status ?? e.response?.status ?? e.cause?.status;
  return (code === undefined || code === status) && pattern.test(e.message);
};

describe('Pinecone', () => {
  let idx;
  const fetched = async (ids) => (await idx.fetch({ ids })).records;
  const count = async () => (await raw('pinecone', 'POST', '/describe_index_stats', {})).json;

  before(() => {
    idx = new Pinecone({ apiKey: 'any', maxRetries: 0 })
      .index({ name: 'pinecone', host: `http://127.0.0.1:${ports.pinecone}` })
      .namespace('ns');
  });

  test('a first upsert refused for its second vector makes no index', async () => {
    // The index would be made from the first vector: "genre" a single text, which the second
    // vector's list cannot be.
    await assert.rejects(
      idx.upsert({
        records: [
          { id: 'a', values: [1, 0, 0, 0], metadata: { genre: 'drama' } },
          { id: 'b', values: [0, 1, 0, 0], metadata: { genre: ['drama', 'comedy'] } },
        ],
      }),
      refusedWith(400, /vector 'b' was refused: .*nothing was written/),
    );
    const stats = await count();
    assert.equal(stats.totalVectorCount, 0);
    // No index of dimension 4 was left behind: a first upsert of another dimension is the first.
    await idx.upsert({
      records: [
        { id: 'v1', values: [1, 0, 0], metadata: { genre: 'drama', year: 2001 } },
        { id: 'v2', values: [0, 1, 0], metadata: { genre: 'comedy', year: 1999 } },
      ],
    });
    assert.equal((await count()).dimension, 3);
  });

  test('a refused upsert or update changes no vector', async () => {
    const before = await fetched(['v1', 'v2', 'v3']);
    assert.deepEqual(Object.keys(before).sort(), ['v1', 'v2']);
    const refusals = [
      // A value a mapped field cannot hold, after vectors that could be written.
      [
        [
          { id: 'v1', values: [0, 0, 1], metadata: { genre: 'changed' } },
          { id: 'v3', values: [1, 1, 0] },
          { id: 'v4', values: [1, 1, 1], metadata: { year: [1, 2] } },
        ],
        /vector 'v4' was refused/,
      ],
      // Sparse values have nowhere to go: the dense part alone would be a vector sparse
      // queries never find.
      [
        [
          { id: 'v3', values: [1, 1, 0] },
          { id: 'v5', values: [1, 0, 1], sparseValues: { indices: [1, 5], values: [0.5, 0.5] } },
        ],
        /vector 'v5': sparse values are not served/,
      ],
    ];
    for (const [records, why] of refusals) {
      await assert.rejects(idx.upsert({ records }), refusedWith(400, why), JSON.stringify(records));
    }
    // A text inside the values is no number (it was read as 0).
    const text = await raw('pinecone', 'POST', '/vectors/upsert', {
      namespace: 'ns',
      vectors: [{ id: 'v3', values: [1, 1, 0] }, { id: 'v6', values: [1, 'x', 0] }],
    });
    assert.equal(text.status, 400, text.text);
    assert.match(text.json.message, /v6/);

    // The update's merged vector is checked as an upsert's is: 400 naming it, not a 500.
    await assert.rejects(
      idx.update({ id: 'v1', metadata: { genre: ['a', 'b'] } }),
      refusedWith(400, /vector 'v1' was refused: failed to parse field \[genre\] .*"array": true; nothing was written/),
    );
    const sparse = await raw('pinecone', 'POST', '/vectors/update', {
      id: 'v1',
      namespace: 'ns',
      values: [0, 0, 1],
      sparseValues: { indices: [1], values: [1] },
    });
    assert.deepEqual([sparse.status, sparse.json.message], [400, 'sparse values are not served']);
    const byFilter = await raw('pinecone', 'POST', '/vectors/update', { filter: { genre: 'drama' }, setMetadata: { genre: 'x' }, namespace: 'ns' });
    assert.deepEqual([byFilter.status, byFilter.json.message], [400, 'update by filter is not served']);

    assert.deepEqual(await fetched(['v1', 'v2', 'v3', 'v4', 'v5', 'v6']), before);
    assert.equal((await count()).totalVectorCount, 2);
  });

  test('a query refuses what it cannot honour instead of answering without it', async () => {
    const cases = [
      [{ vector: [1, 'x', 0], topK: 2, namespace: 'ns' }, 'vector[1] must be a number'],
      [{ vector: [1, null, 0], topK: 2, namespace: 'ns' }, 'vector[1] must be a number'],
      [{ vector: [1, 0, 0], sparseVector: { indices: [1], values: [1] }, topK: 2, namespace: 'ns' }, 'sparse vectors are not served'],
    ];
    for (const [body, message] of cases) {
      const res = await raw('pinecone', 'POST', '/query', body);
      assert.deepEqual([res.status, res.json?.message], [400, message], JSON.stringify(body));
    }
    const ok = await idx.query({ vector: [1, 0, 0], topK: 1 });
    assert.deepEqual(ok.matches.map((m) => m.id), ['v1']);
  });
});

describe('Chroma', () => {
  let col;
  const all = async () => {
    const got = await col.get({ include: ['metadatas', 'documents', 'embeddings', 'uris'] });
    return got.ids.map((id, i) => [id, got.metadatas[i], got.documents[i], got.embeddings[i], got.uris[i]]);
  };

  before(async () => {
    const client = new ChromaClient({ host: '127.0.0.1', port: ports.chroma, ssl: false });
    col = await client.createCollection({ name: 'batches', embeddingFunction: null });
  });

  test('a first add refused for a later record maps nothing', async () => {
    await assert.rejects(
      col.add({
        ids: ['a', 'b'],
        embeddings: [[1, 0], [0, 1]],
        metadatas: [{ color: 'red' }, { color: ['red', 'blue'] }],
      }),
      refusedWith(400, /record b was refused: .*nothing was written/),
    );
    assert.equal(await col.count(), 0);
    // The vector field was not mapped with dimension 2: three dimensions are the first.
    await col.add({
      ids: ['a', 'b', 'c'],
      embeddings: [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
      metadatas: [{ color: 'red', n: 1 }, { color: 'blue', n: 2 }, { color: 'red', n: 3 }],
      documents: ['alpha', 'beta', 'gamma'],
    });
  });

  test('a refused add, upsert, update or delete changes no record', async () => {
    const kept = await all();
    const bad = { color: ['x', 'y'] };
    await assert.rejects(
      col.add({ ids: ['d', 'e'], embeddings: [[1, 1, 0], [1, 0, 1]], metadatas: [{ color: 'red' }, bad] }),
      refusedWith(400, /record e was refused/),
    );
    await assert.rejects(
      col.upsert({ ids: ['a', 'd'], embeddings: [[0, 1, 1], [1, 1, 1]], metadatas: [{ color: 'new' }, bad] }),
      refusedWith(400, /record d was refused/),
    );
    await assert.rejects(
      col.update({ ids: ['a', 'b'], metadatas: [{ color: 'green' }, bad], uris: ['u:a', 'u:b'] }),
      refusedWith(400, /record b was refused/),
    );
    const cols = '/api/v2/tenants/default_tenant/databases/default_database/collections';
    const id = (await raw('chroma', 'GET', `${cols}/batches`)).json.id;
    for (const [path, body, message] of [
      // Two records of one id: which would stand is no choice to make for the client.
      ['upsert', { ids: ['a', 'a'], embeddings: [[0, 1, 1], [1, 1, 1]] }, 'ids must be unique: "a" is given more than once'],
      ['delete', { ids: ['a', 5] }, 'ids[1] must be a string'],
    ]) {
      const res = await raw('chroma', 'POST', `${cols}/${id}/${path}`, body);
      assert.deepEqual([res.status, res.json?.message], [400, message], `${path} ${JSON.stringify(body)}`);
    }
    assert.deepEqual(await all(), kept);
  });

  test('ids and where narrow each other on get, delete and query', async () => {
    assert.deepEqual((await col.get({ ids: ['a', 'b'], where: { color: 'red' } })).ids, ['a']);
    // A query ranks only the records of its ids, where clause applied.
    const q = await col.query({ queryEmbeddings: [[0, 1, 0]], nResults: 5, ids: ['a', 'c'] });
    assert.deepEqual(q.ids, [['a', 'c']]);
    assert.deepEqual(q.distances[0].map((d) => Math.round(d * 1000) / 1000), [2, 2]);
    const qw = await col.query({ queryEmbeddings: [[1, 0, 0]], nResults: 5, ids: ['a', 'b', 'nope'], where: { n: { $gte: 2 } } });
    assert.deepEqual(qw.ids, [['b']]);
    const top = await col.query({ queryEmbeddings: [[0, 0, 1]], nResults: 1, ids: ['a', 'b', 'c'] });
    assert.deepEqual(top.ids, [['c']]);

    // Only the listed records that pass the where clause go.
    await col.delete({ ids: ['a', 'b'], where: { color: 'blue' } });
    assert.deepEqual((await col.get()).ids, ['a', 'c']);
  });
});

describe('Algolia', () => {
  let client;
  // The stored objects of `ids` (null for an absent one).
  const objects = (indexName, ids) =>
    Promise.all(
      ids.map((objectID) =>
        client.getObject({ indexName, objectID }).catch((e) => {
          if (e.status === 404) return null;
          throw e;
        }),
      ),
    );

  before(() => {
    client = algoliasearch('app', 'any', {
      hosts: [{ url: `127.0.0.1:${ports.algolia}`, accept: 'readWrite', protocol: 'http' }],
    });
  });

  test('a first saveObjects refused for a later object makes no index', async () => {
    await assert.rejects(
      client.saveObjects({ indexName: 'items', objects: [{ objectID: 'a', price: 10 }, { objectID: 'b', price: [1, 2] }] }),
      refusedWith(400, /objectID "b" was refused: .*nothing was written/),
    );
    assert.ok(!(await client.listIndices()).items.some((i) => i.name === 'items'));
    await client.saveObjects({
      indexName: 'items',
      objects: [
        { objectID: 'a', name: 'red shoe', price: 10, tags: ['x'] },
        { objectID: 'b', name: 'blue shoe', price: 20, tags: ['y'] },
      ],
      waitForTasks: true,
    });
  });

  test('a refused batch, saveObjects or partialUpdateObjects changes no object', async () => {
    const kept = await objects('items', ['a', 'b', 'c']);
    assert.deepEqual(kept.map((o) => o?.objectID ?? null), ['a', 'b', null]);
    const batches = [
      // An action this port does not know is refused, not skipped.
      [[{ action: 'updateObject', body: { objectID: 'c', price: 1 } }, { action: 'addObjectz', body: { objectID: 'd' } }], /requests\[1\]: unknown action "addObjectz"/],
      [[{ action: 'deleteObject', body: { objectID: 'a' } }, { action: 'clear', body: {} }], /requests\[1\]: action "clear" is not served in a batch/],
      // A value the mapped field cannot hold, after objects that could be written.
      [[{ action: 'updateObject', body: { objectID: 'a', price: 11 } }, { action: 'addObject', body: { objectID: 'c', price: [3, 4] } }], /objectID "c" was refused/],
      [[{ action: 'partialUpdateObject', body: { objectID: 'a', price: 12 } }, { action: 'partialUpdateObject', body: { objectID: 'b', name: ['x', 'y'] } }], /objectID "b" was refused/],
      [[{ action: 'deleteObject', body: { objectID: 'a' } }, { action: 'partialUpdateObject', body: { objectID: 'b', price: { _operation: 'IncrementFrom', value: 1 } } }], /operation "IncrementFrom" is not served/],
    ];
    for (const [requests, why] of batches) {
      await assert.rejects(client.batch({ indexName: 'items', batchWriteParams: { requests } }), refusedWith(400, why), JSON.stringify(requests));
    }
    await assert.rejects(
      client.saveObjects({ indexName: 'items', objects: [{ objectID: 'a', price: 13 }, { objectID: 'c', name: ['p', 'q'] }] }),
      refusedWith(400, /objectID "c" was refused/),
    );
    await assert.rejects(
      client.partialUpdateObjects({ indexName: 'items', objects: [{ objectID: 'a', name: 'new' }, { objectID: 'b', price: [5] }], createIfNotExists: false }),
      refusedWith(400, /objectID "b" was refused/),
    );
    assert.deepEqual(await objects('items', ['a', 'b', 'c']), kept);
  });

  test('partial updates apply their built-in operations', async () => {
    await client.partialUpdateObjects({
      indexName: 'items',
      objects: [
        { objectID: 'a', price: { _operation: 'Increment', value: 5 }, tags: { _operation: 'AddUnique', value: 'x' } },
        { objectID: 'b', price: { _operation: 'Decrement', value: 1 }, tags: { _operation: 'Add', value: 'z' } },
      ],
      waitForTasks: true,
    });
    await client.partialUpdateObjects({ indexName: 'items', objects: [{ objectID: 'b', tags: { _operation: 'Remove', value: 'y' } }], waitForTasks: true });
    const [a, b] = await objects('items', ['a', 'b']);
    assert.deepEqual([a.price, a.tags, b.price, b.tags], [15, ['x'], 19, ['z']]);
  });
});
