// Reranking over HTTP against a scripted reranking service: the request it is sent (query,
// documents cut to max_chars, top_n, model), how its answer reorders, rescores and cuts the
// hits, the window, failures, and reranking across indexes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startFakeInference } from './lib/fake_inference.mjs';
import { assertError, call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const ids = (r) => r.json.hits.hits.map((h) => h._id);
const scores = (r) => r.json.hits.hits.map((h) => h._score);

describe('rerank', () => {
  let svc;
  let srv;
  // Hits come in the order of "n" (t0, t1, ...), so the service's indexes are known.
  const rq = (rerank, { index = 'docs', size, extra = {} } = {}) =>
    call(srv, 'POST', `/${index}/_search`, { query: { match_all: {} }, sort: [{ n: 'asc' }], ...(size === undefined ? {} : { size }), rerank, ...extra });
  // Scripts one rerank answer and gives the request it was made for.
  const script = (answer) => {
    svc.rerank = () => answer;
  };
  const sent = () => {
    const got = svc.take('/v1/rerank');
    assert.equal(got.length, 1, 'one rerank call per search');
    return got[0];
  };

  async function load(index, docs) {
    const made = await call(srv, 'PUT', `/${index}`, { mappings: { properties: { n: { type: 'integer' }, title: { type: 'text' } } } });
    assert.equal(made.status, 200, made.text);
    const lines = docs.flatMap(([id, doc]) => [JSON.stringify({ index: { _index: index, _id: id } }), JSON.stringify(doc)]);
    const r = await call(srv, 'POST', '/_bulk?refresh=true', lines.join('\n') + '\n');
    assert.equal(r.json?.errors, false, r.text);
  }

  before(async () => {
    svc = await startFakeInference();
    srv = await startServer({ config: { 'server.api-key': 'none', 'inference.url': svc.url } });
    await load('docs', Array.from({ length: 6 }, (_, i) => [`t${i}`, { n: i, title: `title ${i}` }]));
    await load('more', [['m0', { n: 0, title: 'more 0' }], ['m1', { n: 1 }]]);
    await load('long', [
      ['l0', { n: 0, title: 'a'.repeat(1999) + 'é' }],
      ['l1', { n: 1, title: 'ééé' }],
      ['l2', { n: 2, title: 'x'.repeat(2000) }],
    ]);
  });
  after(async () => {
    await srv?.stop();
    await svc?.close();
  });

  test('the service\'s scores order, rescore and cut the hits', async () => {
    const R = (pairs, key = 'relevance_score') => ({ results: pairs.map(([index, s]) => ({ index, [key]: s })) });
    const cases = [
      // [name, service answer, size, ids, scores, max_score]
      ['ordered by score', R([[0, 0.2], [1, 0.9], [2, 0.5]]), 3, ['t1', 't2', 't0'], [0.9, 0.5, 0.2], 0.9],
      ['an index out of range is ignored', R([[7, 5], [2, 0.4], [0, 0.3]]), 3, ['t2', 't0'], [0.4, 0.3], 0.4],
      ['equal scores keep the service\'s order', R([[2, 0.5], [0, 0.5], [1, 0.1]]), 3, ['t2', 't0', 't1'], [0.5, 0.5, 0.1], 0.5],
      ['all negative gives max_score 0', R([[1, -0.5], [0, -2]]), 3, ['t1', 't0'], [-0.5, -2], 0],
      ['cut to the requested size', R([[5, 6], [4, 5], [3, 4], [2, 3]]), 2, ['t5', 't4'], [6, 5], 6],
      ['integer scores and a named hit twice', R([[1, 2], [1, 1]]), 3, ['t1', 't1'], [2, 1], 2],
      ['"score" when "relevance_score" is absent', R([[3, 0.7], [4, 0.8]], 'score'), 3, ['t4', 't3'], [0.8, 0.7], 0.8],
      [
        '"results" is read before "data"',
        { data: [{ index: 0, relevance_score: 9 }], results: [{ index: 1, relevance_score: 1 }] },
        3,
        ['t1'],
        [1],
        1,
      ],
      ['"data" when there is no "results"', { data: [{ index: 2, score: 1 }, { index: 0 }, 'junk', { index: 1, relevance_score: 'x' }] }, 3, ['t2', 't1'], [1, 0], 1],
    ];
    for (const [name, answer, size, wantIds, wantScores, max] of cases) {
      script(answer);
      const r = await rq({ query: 'q', field: 'title' }, { size });
      assert.equal(r.status, 200, `${name}: ${r.text}`);
      assert.deepEqual(ids(r), wantIds, name);
      assert.deepEqual(scores(r), wantScores, name);
      assert.equal(r.json.hits.max_score, max, name);
      assert.deepEqual(r.json.hits.total, { value: 6, relation: 'eq' }, name);
      assert.equal(Object.keys(r.json).at(-1), 'reranked', name);
      assert.equal(r.json.reranked, true, name);
      assert.equal(r.json.hits.hits[0]._source.title, `title ${wantIds[0].slice(1)}`, name);
      svc.take('/v1/rerank');
    }
  });

  test('the request: query, every hit of the window as text, top_n and the model', async () => {
    script({ results: [] });
    let r = await rq({ query: 'what', field: 'title', model: 'rr' }, { size: 2 });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json.hits.hits, []);
    assert.equal(r.json.hits.max_score, 0);
    const req = sent();
    // The window (50 by default) is fetched: all six documents, in hit order.
    assert.equal(req.raw, JSON.stringify({ model: 'rr', query: 'what', documents: Array.from({ length: 6 }, (_, i) => `title ${i}`), top_n: 2 }));

    for (const [section, size, docs, topN] of [
      [{ window: 4 }, 2, 4, 2],
      [{ window: 1 }, 3, 3, 3],
      [{ window: 'big' }, 1, 6, 1],
      [{ model: '' }, undefined, 6, 10],
    ]) {
      await rq({ query: 'q', field: 'title', ...section }, { size });
      const body = sent().body;
      assert.equal(body.documents.length, docs, JSON.stringify(section));
      assert.equal(body.top_n, topN, JSON.stringify(section));
      assert.equal('model' in body, false);
    }
    // A hit without the field, or whose field is not text, sends the empty text.
    await rq({ query: 'q', field: 'n' }, { index: 'more' });
    assert.deepEqual(sent().body.documents, ['', '']);
    await rq({ query: 'q', field: 'title' }, { index: 'more' });
    assert.deepEqual(sent().body.documents, ['more 0', '']);
    // No hits: nothing to send, the answer is left as it is.
    r = await rq({ query: 'q', field: 'title' }, { extra: { query: { term: { n: 99 } } } });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.reranked, undefined);
    assert.deepEqual(svc.take('/v1/rerank'), []);
  });

  test('texts are cut to max_chars bytes on a character boundary', async () => {
    script({ results: [] });
    const cut = async (max_chars) => {
      await rq({ query: 'q', field: 'title', ...(max_chars === undefined ? {} : { max_chars }) }, { index: 'long' });
      return sent().body.documents.map((d) => Buffer.byteLength(d));
    };
    // 2001 bytes ending in a two-byte character give 1999; exactly 2000 bytes stay whole.
    assert.deepEqual(await cut(undefined), [1999, 6, 2000]);
    for (const dflt of [0, -3, 'x', 2.5]) assert.deepEqual(await cut(dflt), [1999, 6, 2000], `max_chars ${dflt}`);
    assert.deepEqual(await cut(3), [3, 2, 3]);
    assert.deepEqual(await cut(1), [1, 0, 1]);
    assert.deepEqual(await cut(2001), [2001, 6, 2000]);
  });

  test('failures: a service error, a malformed section, and the ordinary search errors first', async () => {
    svc.rerankStatus = 500;
    try {
      assertError(await rq({ query: 'q', field: 'title' }), 500, 'korva_nel_engine_exception', 'engine error: rerank call failed');
      assertError(await rq({ query: 'q', field: 'title' }, { index: 'docs,more', extra: { sort: undefined } }), 500, 'korva_nel_engine_exception', 'engine error: rerank call failed');
    } finally {
      svc.rerankStatus = 200;
    }
    for (const answer of [{ results: 'x' }, { nothing: [] }, [1, 2]]) {
      script(answer);
      assertError(await rq({ query: 'q', field: 'title' }), 500, 'korva_nel_engine_exception', 'engine error: rerank call failed');
    }
    svc.take('/v1/rerank');
    for (const section of [{ field: 'title' }, { query: 'q' }, { query: 1, field: 'title' }, 'q'])
      assertError(await rq(section), 400, 'illegal_argument_exception', 'rerank needs a string "query" and a string "field"');
    // A failing search is answered as it is; the service is not called.
    assert.equal((await rq({ query: 'q', field: 'title' }, { index: 'nope' })).status, 404);
    assert.deepEqual(svc.take('/v1/rerank'), []);
  });

  test('across indexes the merged hits are reranked and cut to the size', async () => {
    script({ results: [{ index: 7, relevance_score: 3 }, { index: 1, relevance_score: 2 }, { index: 2, relevance_score: 1 }] });
    // Each index is asked for the window; the merged list (by score: sorted hits have none,
    // so index order) goes to the service whole; "from" does not apply.
    const r = await call(srv, 'POST', '/more,docs/_search', {
      query: { match_all: {} },
      sort: undefined,
      from: 1,
      size: 2,
      rerank: { query: 'q', field: 'title', window: 4 },
    });
    assert.equal(r.status, 200, r.text);
    const req = sent().body;
    assert.equal(req.documents.length, 2 + 4);
    assert.equal(req.top_n, 2);
    assert.equal(r.json.hits.hits.length, 2);
    assert.deepEqual(scores(r), [2, 1]);
    assert.equal(r.json.hits.max_score, 2);
    assert.equal(r.json.hits.total.value, 8);
    assert.equal(Object.keys(r.json).at(-1), 'reranked');
    const merged = [...req.documents];
    assert.deepEqual(r.json.hits.hits.map((h) => h._source.title ?? ''), [merged[1], merged[2]]);
  });
});
