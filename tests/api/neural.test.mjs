// Neural queries over HTTP against a scripted embedding service: what the service is asked
// (model, dimensions, input) for each form of clause, the hits the embedded query finds, the
// refusals, count and delete by query, lists of indexes, and documents embedded on write.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startFakeInference } from './lib/fake_inference.mjs';
import { assertError, call } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

const ids = (r) => r.json.hits.hits.map((h) => h._id);

const MAPPING = {
  emb: { type: 'knn_vector', dimension: 2, embed: { model: 'mini' } },
  plain: { type: 'knn_vector', dimension: 2 },
  tag: { type: 'keyword' },
};
const DOCS = {
  a: { emb: [1, 0], plain: [1, 0], tag: 'x' },
  b: { emb: [0, 1], plain: [0, 1], tag: 'y' },
  c: { emb: [0.9, 0.3], plain: [0.9, 0.3], tag: 'y' },
  d: { emb: [-1, 0], plain: [-1, 0], tag: 'x' },
};

describe('neural queries', () => {
  let svc;
  let srv;
  let bare;
  let closed;
  const search = (index, query, path = '_search', server = srv) => call(server, 'POST', `/${index}/${path}`, { query });

  async function load(index, properties, docs) {
    const made = await call(srv, 'PUT', `/${index}`, { mappings: { properties } });
    assert.equal(made.status, 200, made.text);
    for (const [id, doc] of Object.entries(docs)) {
      const r = await call(srv, 'PUT', `/${index}/_doc/${id}`, doc);
      assert.equal(r.status, 201, r.text);
    }
    await call(srv, 'POST', `/${index}/_refresh`);
  }

  before(async () => {
    svc = await startFakeInference();
    svc.vectors.set('east', [1, 0]);
    svc.vectors.set('north', [0, 1]);
    svc.vectors.set('image:img://n', [0, 1]);
    srv = await startServer({ config: { 'server.api-key': 'none', 'inference.url': `${svc.url}/ignored/path`, 'inference.api-key': 'svc-key' } });
    bare = await startServer({ config: { 'server.api-key': 'none', 'inference.url': '' } });
    // A port nobody listens on: the service is configured but down.
    closed = await startServer({ config: { 'server.api-key': 'none', 'inference.url': `http://127.0.0.1:${await freePort()}` } });
    await load('vecs', MAPPING, DOCS);
    await load('other', { ...MAPPING, emb: { type: 'knn_vector', dimension: 2, embed: { model: 'big' } } }, { o1: { emb: [0.8, 0.2], tag: 'x' } });
    svc.take('/v1/embeddings');
  });
  after(async () => {
    await srv?.stop();
    await bare?.stop();
    await closed?.stop();
    await svc?.close();
  });

  test('each clause form asks the service for the right embedding and finds its hits', async () => {
    const cases = [
      // [name, query, expected request body, expected hit ids]
      [
        'inside bool.must, model from the mapping, k given',
        { bool: { must: [{ neural: { emb: { query_text: 'east', k: 2 } } }] } },
        { model: 'mini', dimensions: 2, input: ['east'] },
        ['a', 'c'],
      ],
      ['model from the clause, k 10 by default', { neural: { emb: { query_text: 'north', model: 'big' } } }, { model: 'big', dimensions: 2, input: ['north'] }, ['b', 'c', 'a', 'd']],
      ['a field without a model sends none', { neural: { plain: { query_text: 'east', k: 1 } } }, { dimensions: 2, input: ['east'] }, ['a']],
      ['the filter is carried', { neural: { emb: { query_text: 'east', filter: { term: { tag: 'y' } } } } }, { model: 'mini', dimensions: 2, input: ['east'] }, ['c', 'b']],
      [
        'query_image when query_text is not a string',
        { neural: { emb: { query_text: 5, query_image: 'img://n', k: 1 } } },
        { model: 'mini', dimensions: 2, input: [{ image: 'img://n' }] },
        ['b'],
      ],
    ];
    for (const [name, query, wantReq, wantIds] of cases) {
      const r = await search('vecs', query);
      assert.equal(r.status, 200, `${name}: ${r.text}`);
      const sent = svc.take('/v1/embeddings');
      assert.equal(sent.length, 1, name);
      assert.deepEqual(sent[0].body, wantReq, name);
      assert.equal(sent[0].raw, JSON.stringify(wantReq), `${name}: key order`);
      assert.equal(sent[0].headers.authorization, 'Bearer svc-key');
      assert.deepEqual(ids(r), wantIds, name);
    }
    // Every clause of a tree is embedded, in order; the two k-NN clauses they become are then
    // more than the executor runs in one query.
    const two = await search('vecs', {
      bool: { must: [{ neural: { emb: { query_text: 'north', k: 1 } } }, { match_all: {} }, { neural: { plain: { query_text: 'east', k: 4 } } }] },
    });
    assertError(two, 501, 'korvanel_not_implemented', 'query construct: multiple knn clauses is not implemented by Korvanel Index Server');
    assert.deepEqual(svc.take('/v1/embeddings').map((s) => [s.body.model, s.body.input[0]]), [['mini', 'north'], [undefined, 'east']]);
    // An unmapped field: neither model nor dimensions.
    await search('vecs', { neural: { nope: { query_text: 'east' } } });
    assert.deepEqual(svc.take('/v1/embeddings')[0].body, { input: ['east'] });
  });

  test('malformed clauses are the client\'s fault, as is a missing inference.url; a failing service is 503', async () => {
    const oneField = 'neural query needs exactly one field';
    const needInput = 'neural query needs query_text or query_image';
    for (const [query, reason] of [
      [{ neural: { emb: { query_text: 'east' }, plain: { query_text: 'east' } } }, oneField],
      [{ neural: {} }, oneField],
      [{ bool: { must: [{ neural: 'east' }] } }, oneField],
      [{ neural: { emb: { k: 3 } } }, needInput],
      [{ neural: { emb: { query_text: 1, query_image: ['x'] } } }, needInput],
      [{ neural: { emb: 'east' } }, needInput],
    ]) {
      for (const path of ['_search', '_count'])
        assertError(await search('vecs', query, path), 400, 'illegal_argument_exception', reason);
    }
    assert.deepEqual(svc.take('/v1/embeddings'), [], 'nothing was sent for a malformed clause');

    const failing = 'neural query not run: the embedding service (inference.url) answered with an error or without an embedding';
    svc.embedStatus = 500;
    try {
      for (const [target, path] of [['vecs', '_search'], ['vecs,other', '_search'], ['vecs', '_count'], ['vecs,other', '_count']])
        assertError(await search(target, { neural: { emb: { query_text: 'east' } } }, path), 503, 'korva_nel_inference_exception', failing);
    } finally {
      svc.embedStatus = 200;
    }
    svc.take('/v1/embeddings');
  });

  test('with no service or a closed port, every road refuses a neural query and deletes nothing', async () => {
    const none = ['illegal_argument_exception', 400, 'neural query needs an embedding service, and none is configured (inference.url)'];
    const down = ['korva_nel_inference_exception', 503, 'neural query not run: the embedding service (inference.url) is unreachable'];
    for (const [name, server, [type, status, reason]] of [['no inference.url', bare, none], ['a closed port', closed, down]]) {
      for (const index of ['vecs', 'more']) {
        const made = await call(server, 'PUT', `/${index}`, { mappings: { properties: MAPPING } });
        assert.equal(made.status, 200, made.text);
        for (const [id, doc] of Object.entries(DOCS)) await call(server, 'PUT', `/${index}/_doc/${id}?refresh=true`, doc);
      }
      const neural = { neural: { emb: { query_text: 'east', k: 2 } } };
      const roads = [
        // [target, path, query]
        ['vecs', '_search', neural],
        ['vecs', '_count', neural],
        ['vecs', '_delete_by_query', neural],
        ['vecs,more', '_search', neural],
        ['vecs,more', '_count', neural],
        ['vecs,more', '_delete_by_query', neural],
        ['_all', '_delete_by_query', { bool: { should: [{ match_all: {} }, neural] } }],
        ['vecs', '_delete_by_query', { bool: { must_not: [neural] } }],
      ];
      for (const [target, path, query] of roads) {
        const r = await search(target, query, path, server);
        assert.equal(r.status, status, `${name} ${target}/${path}: ${r.text}`);
        assertError(r, status, type, reason);
      }
      for (const index of ['vecs', 'more'])
        assert.equal((await call(server, 'POST', `/${index}/_count`)).json.count, 4, `${name}: ${index} kept every document`);
      // Without a neural clause the service is not needed.
      assert.equal((await search('vecs', { match_all: {} }, '_search', server)).status, 200, name);
    }
  });

  test('count and delete by query embed their neural clauses too', async () => {
    const count = await search('vecs', { neural: { emb: { query_text: 'east', k: 2 } } }, '_count');
    assert.equal(count.status, 200, count.text);
    assert.equal(count.json.count, 2);
    await call(srv, 'PUT', '/scratch', { mappings: { properties: MAPPING } });
    for (const [id, doc] of Object.entries(DOCS)) await call(srv, 'PUT', `/scratch/_doc/${id}?refresh=true`, doc);
    svc.take('/v1/embeddings');
    // The clause is embedded; deleting by a k-NN query is then the executor's to refuse,
    // and nothing is deleted.
    const del = await search('scratch', { neural: { emb: { query_text: 'north', k: 1 } } }, '_delete_by_query');
    assertError(del, 501, 'korvanel_not_implemented', '_delete_by_query with knn or sparse-vector queries is not implemented by Korvanel Index Server');
    assert.deepEqual(svc.take('/v1/embeddings').map((s) => s.body), [{ model: 'mini', dimensions: 2, input: ['north'] }]);
    assert.equal((await call(srv, 'POST', '/scratch/_count')).json.count, 4);
  });

  test('a list of indexes uses the first one\'s mapping and merges the hits', async () => {
    for (const [list, model] of [['other,vecs', 'big'], ['vecs,other', 'mini']]) {
      const r = await search(list, { neural: { emb: { query_text: 'east', k: 2 } } });
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(svc.take('/v1/embeddings').map((s) => s.body.model), [model], list);
      assert.deepEqual(new Set(ids(r)), new Set(['a', 'c', 'o1']), list);
    }
    const count = await search('vecs,other', { neural: { emb: { query_text: 'east', k: 1 } } }, '_count');
    assert.equal(count.json.count, 2, count.text);
    svc.take('/v1/embeddings');
  });

  test('documents are embedded on write and then found by a neural query', async () => {
    const auto = { emb: { type: 'knn_vector', dimension: 2, embed: { model: 'mini', source_field: 'title' } }, title: { type: 'text' } };
    assert.equal((await call(srv, 'PUT', '/auto', { mappings: { properties: auto } })).status, 200);
    assert.equal((await call(srv, 'PUT', '/auto/_doc/e', { title: 'east' })).status, 201);
    const bulk = [
      JSON.stringify({ index: { _index: 'auto', _id: 'n' } }),
      JSON.stringify({ title: 'north' }),
      JSON.stringify({ index: { _index: 'auto', _id: 'v' } }),
      JSON.stringify({ title: 'east', emb: [-1, 0] }),
    ];
    const r = await call(srv, 'POST', '/_bulk?refresh=true', bulk.join('\n') + '\n');
    assert.equal(r.json?.errors, false, r.text);
    const sent = svc.take('/v1/embeddings').map((s) => s.body);
    assert.deepEqual(sent, [
      { model: 'mini', dimensions: 2, input: ['east'] },
      { model: 'mini', dimensions: 2, input: ['north'] },
    ]);
    assert.deepEqual((await call(srv, 'GET', '/auto/_source/n')).json.emb, [0, 1]);
    for (const [text, want] of [['north', 'n'], ['east', 'e']]) {
      const hit = await search('auto', { neural: { emb: { query_text: text, k: 1 } } });
      assert.deepEqual(ids(hit), [want], text);
    }
  });
});
