// The search family over HTTP: _search, _count and _delete_by_query on one index and across
// several, the query parameters, scores, totals, paging, source shaping, traces and errors.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { assertError, call, loadDocs } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';


const search = (srv, index, body, qs = '') => call(srv, 'POST', `/${index}/_search${qs}`, body);
const ids = (r) => r.json.hits.hits.map((h) => h._id);
const scores = (r) => r.json.hits.hits.map((h) => h._score);
const near = (a, b, msg) => assert.ok(Math.abs(a - b) < 1e-6, `${msg}: ${a} != ${b}`);

async function createIndex(srv, name, properties) {
  const r = await call(srv, 'PUT', `/${name}`, { mappings: { properties } });
  assert.equal(r.status, 200, r.text);
}

const DOCS = [
  ['1', { title: 'quick brown fox', body: 'the fox jumps over the lazy dog', status: 'open', price: 10, vec: [1, 0], feat: { a: 1, b: 2 } }],
  ['2', { title: 'lazy dog sleeps', body: 'a brown dog sleeps all day', status: 'closed', price: 20, vec: [0, 2], feat: { a: 3 } }],
  ['3', { title: 'brown bear', body: 'bears like honey and fish', status: 'open', price: 30, vec: [3, 4], feat: { b: 1 } }],
  ['4', { title: 'red fox', body: 'a quick red fox runs', status: 'closed', price: 15, vec: [0, 1] }],
  ['5', { title: 'honey badger', body: 'the badger digs for honey', status: 'open', price: 5, vec: [-1, 0] }],
  ['6', { title: 'sleepy cat', body: 'cats sleep', status: 'pending', price: 50, vec: [2, 2] }],
];

const DOCS_PROPS = {
  title: { type: 'text', fields: { keyword: { type: 'keyword' } } },
  body: { type: 'text' },
  status: { type: 'keyword' },
  price: { type: 'long' },
  vec: { type: 'knn_vector', dimension: 2, method: { name: 'hnsw', space_type: 'l2' } },
  feat: { type: 'rank_features' },
};

describe('search on one index', () => {
  let srv;
  before(async () => {
    srv = await startServer({
      config: { 'server.api-key': 'admin-secret', 'security.keys': 'docsonly|dsecret|docs|read' },
    });
    // Every request goes with the admin key unless a test names another.
    srv.headers = { authorization: 'Bearer admin-secret' };
    srv.call = (m, t, b, h) => call(srv, m, t, b, h);
    await createIndex(srv, 'docs', DOCS_PROPS);
    await loadDocs(srv, 'docs', DOCS);
    await createIndex(srv, 'many', { n: { type: 'long' }, parity: { type: 'keyword' } });
    await loadDocs(srv, 'many', Array.from({ length: 30 }, (_, i) => [`m${i}`, { n: i, parity: i % 2 ? 'odd' : 'even' }]));
  });
  after(async () => srv?.stop());

  const s = (index, body, qs) => search(srv, index, body, qs ?? '');

  test('each plan kind finds its documents with the scores of its kind', async () => {
    // [query, plan kind, expected ids (in order when ordered), ordered, scores or null]
    const cases = [
      [{ match_all: {} }, 'scan_all', ['1', '2', '3', '4', '5', '6'], false, [1, 1, 1, 1, 1, 1]],
      [{ term: { status: 'open' } }, 'filter_only', ['1', '3', '5'], false, [1, 1, 1]],
      [{ match: { title: 'fox' } }, 'fts', ['1', '4'], false, null],
      [{ query_string: { query: 'honey' } }, 'fts_multi', ['3', '5'], false, null],
      [{ ids: { values: ['6', '1', 'missing'] } }, 'ids', ['1', '6'], false, [1, 1]],
      // l2 scores are 1/(1+d^2): [1,0] d^2=1, [2,2] d^2=4, [0,1] d^2=5.
      [{ knn: { vec: { vector: [2, 0], k: 3 } } }, 'knn', ['1', '6', '4'], true, [0.5, 0.2, 1 / 6]],
      // Two legs that both rank document 2 first (a:3 beats a:1); weighted fusion scales the
      // sparse leg to 1 for the best and 0 for the worst.
      [{ neural_sparse: { feat: { query_tokens: { a: 1 } } } }, 'sparse', ['2', '1'], true, [1, 0]],
      // Document 1 is first in both legs: 1/61 + 1/61; document 6 is second by vector only.
      [
        { hybrid: { queries: [{ match: { title: 'quick' } }, { knn: { vec: { vector: [2, 0], k: 6 } } }] } },
        'hybrid',
        ['1', '6'],
        'prefix',
        [2 / 61, 1 / 62],
      ],
      // One leg per vector field of the query's length, scored as a k-NN query on it.
      [
        { script_score: { query: { match_all: {} }, script: { source: 'cosineSimilarity(params.query_vector, doc[params.f]) + 1.0', params: { query_vector: [2, 0], f: 'vec' } } } },
        'knn_multi_max',
        ['1', '6', '4'],
        'prefix',
        [0.5, 0.2, 1 / 6],
      ],
      [{ match_phrase_prefix: { title: 'quick br' } }, 'scan_predicate', ['1'], true, [1]],
      // A value no column can hold matches nothing; a field without a mapping is read from
      // the sources, where no document has it.
      [{ term: { price: 'abc' } }, 'empty', [], true, []],
      [{ term: { nope: 'x' } }, 'scan_predicate', [], true, []],
    ];
    for (const [query, kind, want, ordered, want_scores] of cases) {
      const r = await s('docs', { query }, '?trace=true');
      const label = JSON.stringify(query);
      assert.equal(r.status, 200, `${label}: ${r.text}`);
      assert.equal(r.json.trace.plan, kind, label);
      const got = ids(r);
      if (ordered === 'prefix') assert.deepEqual(got.slice(0, want.length), want, label);
      else if (ordered) assert.deepEqual(got, want, label);
      else assert.deepEqual([...got].sort(), want, label);
      if (ordered !== 'prefix') assert.deepEqual(r.json.hits.total, { value: want.length, relation: 'eq' }, label);
      const sc = scores(r);
      if (want_scores) want_scores.forEach((w, i) => near(sc[i], w, `${label} score ${i}`));
      for (let i = 1; i < sc.length; i++) assert.ok(sc[i - 1] >= sc[i], `${label}: scores descend`);
      if (sc.length) assert.equal(r.json.hits.max_score, Math.max(...sc), label);
      else assert.equal(r.json.hits.max_score, null, label);
    }
  });

  test('the answer shape; no body matches everything; "_index" keeps the alias name', async () => {
    const r = await srv.call('GET', '/docs/_search');
    assert.equal(r.status, 200);
    assert.deepEqual(Object.keys(r.json), ['took', 'timed_out', '_shards', 'hits']);
    assert.deepEqual(r.json._shards, { total: 1, successful: 1, skipped: 0, failed: 0 });
    assert.deepEqual(r.json.hits.total, { value: 6, relation: 'eq' });
    assert.deepEqual(Object.keys(r.json.hits.hits[0]), ['_index', '_id', '_score', '_source']);
    assert.equal((await srv.call('PUT', '/docs/_alias/docs-alias')).status, 200);
    const viaAlias = await s('docs-alias', { query: { term: { status: 'pending' } } });
    assert.deepEqual(viaAlias.json.hits.hits.map((h) => [h._index, h._id]), [['docs-alias', '6']]);
    // A body that is not an object is no body at all.
    assert.equal((await s('docs', [1, 2])).json.hits.total.value, 6);
  });

  test('k-NN scores per space, and the k-NN script score under both compatibility versions', async () => {
    // [space, documents, query vector, {id: score}]
    const spaces = [
      ['l2', [[1, 0], [0, 2], [3, 4]], [0, 0], { a: 0.5, b: 0.2, c: 1 / 26 }],
      // cosine distance d = 1 - cos; score (2 - d) / 2
      ['cosinesimil', [[1, 0], [0, 3], [-2, 0]], [1, 0], { a: 1, b: 0.5, c: 0 }],
      // inner product p: p + 1 when p >= 0, else 1 / (1 - p)
      ['innerproduct', [[3, 0], [0, 1], [-1, 0]], [1, 0], { a: 4, b: 1, c: 0.5 }],
    ];
    for (const [space, vecs, q, want] of spaces) {
      const name = `space-${space}`;
      await createIndex(srv, name, { v: { type: 'knn_vector', dimension: 2, method: { name: 'hnsw', space_type: space } } });
      await loadDocs(srv, name, vecs.map((v, i) => ['abc'[i], { v }]));
      const r = await s(name, { query: { knn: { v: { vector: q, k: 3 } } } }, '?trace=true');
      assert.equal(r.status, 200, r.text);
      const got = Object.fromEntries(r.json.hits.hits.map((h) => [h._id, h._score]));
      for (const [id, w] of Object.entries(want)) near(got[id], w, `${space} ${id}`);
    }
    const script = { script_score: { query: { match_all: {} }, script: { lang: 'knn', source: 'knn_score', params: { field: 'v', query_value: [1, 0], space_type: 'cosinesimil' } } } };
    const r = await s('space-cosinesimil', { query: script });
    assert.equal(r.status, 200, r.text);
    // A script score in cosine space is 2 - d before version 3.
    near(r.json.hits.hits.find((h) => h._id === 'a')._score, 2, 'script cosine, 2.x');
  });

  test('totals: exact by default, capped by track_total_hits', async () => {
    const all = { query: { match_all: {} } };
    const cases = [
      [{}, { value: 30, relation: 'eq' }],
      [{ track_total_hits: true }, { value: 30, relation: 'eq' }],
      [{ track_total_hits: 5 }, { value: 5, relation: 'gte' }],
      [{ track_total_hits: false }, { value: 10, relation: 'gte' }],
      [{ track_total_hits: -1 }, { value: 10, relation: 'gte' }],
      [{ track_total_hits: 100 }, { value: 30, relation: 'eq' }],
    ];
    for (const [extra, want] of cases) {
      const r = await s('many', { ...all, ...extra });
      assert.deepEqual(r.json.hits.total, want, JSON.stringify(extra));
    }
    // A negative count other than -1 (the clients' false) means nothing.
    assertError(await s('many', { ...all, track_total_hits: -3 }), 400, 'illegal_argument_exception',
      '[track_total_hits] parameter must be positive or equals to -1, got -3');
    const filtered = await s('many', { query: { term: { parity: 'even' } }, track_total_hits: 4 });
    assert.deepEqual(filtered.json.hits.total, { value: 4, relation: 'gte' });
    const none = await s('many', { size: 0 });
    assert.deepEqual(none.json.hits, { total: { value: 30, relation: 'eq' }, max_score: null, hits: [] });
  });

  test('paging by body and by query string', async () => {
    const full = ids(await s('many', { size: 30 }));
    assert.equal(full.length, 30);
    const cases = [
      // [body, query string, expected page range]
      [{ from: 5, size: 5 }, '', [5, 10]],
      [{}, '?from=5&size=5', [5, 10]],
      [{ from: 0, size: 2 }, '?size=3', [0, 3]],
      [{ size: 2 }, '?size=abc', [0, 2]],
      [{}, '?size=1_2', [0, 12]],
      [{}, '?size=+3&from=-0', [0, 3]],
      [{ size: 2 }, '?size=_2', [0, 2]],
      [{}, '?from=28', [28, 30]],
      [{ from: 40 }, '', [30, 30]],
    ];
    for (const [body, qs, [a, b]] of cases) {
      const r = await s('many', body, qs);
      assert.equal(r.status, 200, `${JSON.stringify(body)} ${qs}: ${r.text}`);
      assert.deepEqual(ids(r), full.slice(a, b), `${JSON.stringify(body)} ${qs}`);
      assert.equal(r.json.hits.total.value, 30);
    }
    // Without a body the parameters page just the same.
    assert.deepEqual(ids(await srv.call('GET', '/many/_search?size=3&from=1')), full.slice(1, 4));
    // Limits of the result window.
    assert.equal((await s('many', {}, '?from=9990&size=10')).status, 200);
    assertError(await s('many', {}, '?from=9991&size=10'), 400, 'illegal_argument_exception', 'from + size must be less than or equal to [10000] (index.max-result-window)');
    assertError(await s('many', { size: -1 }), 400, 'illegal_argument_exception', 'from/size must be non-negative');
  });

  test('a field sort leaves the fast path: hits in field order, still highlighted', async () => {
    const r = await s('docs', { query: { match: { title: 'fox' } }, sort: [{ price: 'desc' }], highlight: { fields: { title: {} } } }, '?trace=true');
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(ids(r), ['4', '1']);
    assert.deepEqual(r.json.hits.hits.map((x) => x.highlight), [{ title: ['red <em>fox</em>'] }, { title: ['quick brown <em>fox</em>'] }]);
    assert.ok(r.json.trace.stages.some((x) => x.stage === 'sort'), JSON.stringify(r.json.trace));
    const asc = await s('docs', { sort: ['price'], size: 3, _source: ['price'] });
    assert.deepEqual(asc.json.hits.hits.map((h) => h._source.price), [5, 10, 15]);
  });

  test('_source selection and highlighting', async () => {
    const one = (extra) => s('docs', { query: { ids: { values: ['1'] } }, ...extra });
    assert.equal('_source' in (await one({ _source: false })).json.hits.hits[0], false);
    assert.deepEqual((await one({ _source: ['title', 'price'] })).json.hits.hits[0]._source, { title: 'quick brown fox', price: 10 });
    assert.deepEqual((await one({ _source: { includes: ['title', 'price'], excludes: ['price'] } })).json.hits.hits[0]._source, { title: 'quick brown fox' });
    assert.deepEqual((await one({ _source: 'stat*' })).json.hits.hits[0]._source, { status: 'open' });
    // The stored text is returned byte for byte.
    const raw = '{"title":  "spaced   out" ,"n":[1, 2]}';
    assert.equal((await srv.call('PUT', '/docs/_doc/raw', raw)).status, 201);
    const r = await s('docs', { query: { ids: { values: ['raw'] } } });
    assert.ok(r.text.includes(`"_source":${raw}`), r.text);
    assert.equal((await srv.call('DELETE', '/docs/_doc/raw')).status, 200);

    const h = await s('docs', { query: { match: { title: 'fox' } }, highlight: { fields: { title: {}, body: {} } } });
    const byId = Object.fromEntries(h.json.hits.hits.map((x) => [x._id, x.highlight]));
    assert.deepEqual(byId['1'], { title: ['quick brown <em>fox</em>'], body: ['the <em>fox</em> jumps over the lazy dog'] });
    assert.deepEqual(byId['4'], { title: ['red <em>fox</em>'], body: ['a quick red <em>fox</em> runs'] });
    // A filter has no terms to mark.
    const f = await s('docs', { query: { term: { status: 'open' } }, highlight: { fields: { title: {} } } });
    assert.ok(f.json.hits.hits.every((x) => !('highlight' in x)));
  });

  test('more_like_this finds documents sharing frequent words, and reads liked documents only where the key may', async () => {
    const r = await s('docs', { query: { more_like_this: { fields: ['body', 'title'], like: 'honey badger honey', min_term_freq: 1 } } });
    assert.equal(r.status, 200, r.text);
    assert.equal(ids(r)[0], '5');
    assert.deepEqual([...ids(r)].sort(), ['3', '5']);

    // Liked documents are read through the same fields.
    await createIndex(srv, 'private', { title: { type: 'text' } });
    await loadDocs(srv, 'private', [['p1', { title: 'sleepy kittens' }]]);
    const like = { query: { more_like_this: { fields: ['title'], like: [{ _index: 'private', _id: 'p1' }], min_term_freq: 1 } } };
    const admin = await s('docs', like);
    assert.equal(admin.status, 200, admin.text);
    assert.deepEqual(ids(admin), ['6']);
    // The same search with a key that may read only "docs" learns nothing from "private".
    const scoped = await call(srv, 'POST', '/docs/_search', like, { authorization: 'Bearer dsecret' });
    // With no words to look for, the query stays what it was, which no plan runs.
    assertError(scoped, 501, 'korvanel_not_implemented', 'query construct: more_like_this is not implemented by Korvanel Index Server');
  });

  test('trace: plan kind, pushed filter and score formula; only "true" or "1" asks for one', async () => {
    // [query, plan kind, decision key, decision value, score formula]
    const cases = [
      [{ term: { status: 'open' } }, 'filter_only', 'pushed_filter', "status = 'open'", 'constant 1.0 (filter context)'],
      [{ range: { price: { gte: 10, lt: 20 } } }, 'filter_only', 'pushed_filter', 'price >= 10 and price < 20', 'constant 1.0 (filter context)'],
      [{ exists: { field: 'price' } }, 'filter_only', 'pushed_filter', 'price is not null', 'constant 1.0 (filter context)'],
      [{ terms: { price: [5, 30] } }, 'filter_only', 'pushed_filter', 'price in (5, 30)', 'constant 1.0 (filter context)'],
      [{ term: { 'title.keyword': "it's" } }, 'filter_only', 'pushed_filter', "title_x2E_keyword = 'it\\'s'", 'constant 1.0 (filter context)'],
      [{ bool: { filter: [{ term: { status: 'open' } }, { range: { price: { gt: 5 } } }] } }, 'filter_only', 'pushed_filter', "(status = 'open') and (price > 5)", 'constant 1.0 (filter context)'],
      [{ match: { title: 'fox' } }, 'fts', 'fts_leg', 'col=title', 'bm25 raw score'],
      [{ knn: { vec: { vector: [2, 0], k: 3 } } }, 'knn', 'knn', 'col=vec k=3 ef=0 hnsw=true filter=none', 'l2: 1/(1+d^2)'],
      [{ knn: { vec: { vector: [2, 0], k: 2, filter: { term: { status: 'open' } } } } }, 'knn', 'knn', "col=vec k=2 ef=0 hnsw=true filter=status = 'open'", 'l2: 1/(1+d^2)'],
      [{ hybrid: { queries: [{ match: { title: 'fox' } }, { knn: { vec: { vector: [2, 0] } } }] } }, 'hybrid', 'hybrid_legs', '2', 'rrf/weighted fusion of leg ranks'],
    ];
    for (const [query, kind, key, value, formula] of cases) {
      const r = await s('docs', { query }, '?trace=true');
      const label = JSON.stringify(query);
      assert.equal(r.status, 200, `${label}: ${r.text}`);
      assert.deepEqual(Object.keys(r.json).slice(0, 2), ['took', 'trace'], label);
      const t = r.json.trace;
      assert.equal(t.plan, kind, label);
      assert.equal(t.decisions[key], value, label);
      assert.equal(t.score_formula, formula, label);
      assert.equal(t.stages[0].stage, 'plan', label);
      assert.equal('note' in t.stages[0], false, label);
    }
    // The fast path adds its two stages after planning.
    const k = await s('docs', { query: { knn: { vec: { vector: [2, 0], k: 3 } } } }, '?trace=1');
    assert.deepEqual(k.json.trace.stages.map((x) => x.stage), ['plan', 'execute', 'fetch_sources']);
    assert.equal(k.json.trace.stages[1].note, 'path=fast matched=3 total=3');
    assert.equal(k.json.trace.stages[2].note, '3 docs');
    for (const qs of ['?trace', '?trace=', '?trace=false', '?trace=yes', '']) {
      const r = await s('docs', { query: { match_all: {} } }, qs);
      assert.equal('trace' in r.json, false, qs);
    }
  });

  test('count, rest_total_hits_as_int and typed_keys', async () => {
    const c = await srv.call('POST', '/docs/_count', { query: { term: { status: 'open' } } });
    assert.equal(c.status, 200, c.text);
    assert.equal(c.json.count, 3);
    assert.equal((await srv.call('GET', '/docs/_count')).json.count, 6);
    for (const [qs, total] of [
      ['?rest_total_hits_as_int=true', 3],
      ['?rest_total_hits_as_int', 3],
      ['?rest_total_hits_as_int=1', 3],
      ['?rest_total_hits_as_int=false', { value: 3, relation: 'eq' }],
    ]) {
      const r = await s('docs', { query: { term: { status: 'open' } } }, qs);
      assert.deepEqual(r.json.hits.total, total, qs);
      assert.deepEqual(Object.keys(r.json.hits), ['total', 'max_score', 'hits'], qs);
    }
    // An error answer is left as it is.
    const e = await s('nope', {}, '?rest_total_hits_as_int=true');
    assert.equal(e.status, 404);
    // typed_keys prefixes aggregation names with their type.
    const aggs = { size: 0, aggs: { p: { terms: { field: 'parity' } } } };
    for (const [qs, key] of [['?typed_keys', 'sterms#p'], ['?typed_keys=1', 'sterms#p'], ['?typed_keys=false', 'p'], ['', 'p']]) {
      const r = await s('many', aggs, qs);
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(Object.keys(r.json.aggregations), [key], qs);
    }
  });

  test('error answers', async () => {
    assertError(await s('nope', {}), 404, 'index_not_found_exception', 'no such index [nope]');
    for (const path of ['/docs/_search', '/docs/_count', '/docs/_delete_by_query', '/docs,many/_search', '/_all/_count']) {
      assertError(await srv.call('POST', path, '{"query": '), 400, 'parsing_exception', 'request body is not valid JSON');
    }
    assertError(await s('docs', { query: { term: 5 } }), 400, 'parsing_exception', 'failed to parse query');
    assertError(await s('docs', { sort: [true] }), 400, 'parsing_exception', 'invalid sort');
    assertError(
      await s('docs', { query: { bool: { must: [{ knn: { vec: { vector: [1, 0] } } }, { knn: { vec: { vector: [0, 1] } } }] } } }),
      501,
      'korvanel_not_implemented',
      'query construct: multiple knn clauses is not implemented by Korvanel Index Server',
    );
    assertError(
      await s('docs', { query: { match_all: {} }, rerank: { query: 'fox', field: 'title' } }),
      500,
      'korva_nel_engine_exception',
      'engine error: rerank requires inference.url to be configured',
    );
    // Routes the search family does not take.
    for (const [m, p] of [['PUT', '/docs/_search'], ['GET', '/docs/_delete_by_query'], ['DELETE', '/_all/_search'], ['GET', '/_all/_mapping']]) {
      const r = await srv.call(m, p);
      assert.deepEqual(r.json, { error: `no handler found for uri [${p}] and method [${m}]`, status: 400 }, `${m} ${p}`);
    }
  });
});

describe('search across indexes', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
  });
  after(async () => srv?.stop());

  // The single-index answers of each name, merged the way the server must: stable by
  // descending score, index order first.
  async function reference(names, body) {
    const hits = [];
    let total = 0;
    for (const n of names) {
      const r = await search(srv, n, { ...body, from: 0, size: 100 });
      assert.equal(r.status, 200, r.text);
      hits.push(...r.json.hits.hits);
      total += r.json.hits.total.value;
    }
    hits.sort((a, b) => b._score - a._score);
    return { hits, total };
  }

  test('"_all" on a node without indexes is an unknown index', async () => {
    for (const p of ['/_all/_search', '/*/_search', '/_all/_count']) {
      assertError(await call(srv, 'POST', p, {}), 404, 'index_not_found_exception', p.startsWith('/*') ? 'no such index [*]' : 'no such index [_all]');
    }
  });

  test('hits of all named indexes merge by score; totals add up', async () => {
    await createIndex(srv, 'a', { title: { type: 'text' }, tag: { type: 'keyword' }, n: { type: 'long' } });
    await createIndex(srv, 'b', { title: { type: 'text' }, tag: { type: 'keyword' }, n: { type: 'long' } });
    await loadDocs(srv, 'a', [
      ['a1', { title: 'apple pie with apple', tag: 'x', n: 1 }],
      ['a2', { title: 'apple', tag: 'y', n: 2 }],
      ['a3', { title: 'pear tart', tag: 'x', n: 3 }],
    ]);
    await loadDocs(srv, 'b', [
      ['b1', { title: 'apple apple apple', tag: 'x', n: 4 }],
      ['b2', { title: 'banana', tag: 'z', n: 5 }],
      ['b3', { title: 'green apple crumble', tag: 'y', n: 6 }],
    ]);
    const body = { query: { match: { title: 'apple' } } };
    const ref = await reference(['a', 'b'], body);
    for (const index of ['a,b', '_all', '*', 'a,%20b,,', '%20a%20,b']) {
      const r = await search(srv, index, body);
      assert.equal(r.status, 200, `${index}: ${r.text}`);
      assert.deepEqual(Object.keys(r.json), ['took', 'timed_out', '_shards', 'hits'], index);
      assert.deepEqual(r.json._shards, { total: 1, successful: 1, skipped: 0, failed: 0 });
      assert.deepEqual(r.json.hits.total, { value: ref.total, relation: 'eq' }, index);
      assert.deepEqual(r.json.hits.hits.map((h) => [h._index, h._id]), ref.hits.map((h) => [h._index, h._id]), index);
      assert.equal(r.json.hits.max_score, ref.hits[0]._score, index);
    }
    // Equal scores keep index order, then each index's own order.
    const all = await search(srv, 'b,a', { query: { match_all: {} } });
    const own = [...ids(await search(srv, 'b', {})), ...ids(await search(srv, 'a', {}))];
    assert.deepEqual(ids(all), own);
    // A name given twice is searched once: its hits and total are those of the index alone.
    const twice = await search(srv, 'a,a', body);
    const refOnce = await reference(['a'], body);
    assert.equal(twice.json.hits.total.value, refOnce.total);
    assert.deepEqual(ids(twice), refOnce.hits.map((h) => h._id));
  });

  test('paging cuts the merged list; every index is asked for from + size hits', async () => {
    const body = { query: { match: { title: 'apple' } } };
    const ref = await reference(['a', 'b'], body);
    for (const [from, size] of [[0, 2], [1, 2], [2, 10], [3, 1], [20, 10]]) {
      const r = await search(srv, 'a,b', { ...body, from, size });
      assert.deepEqual(ids(r), ref.hits.slice(from, from + size).map((h) => h._id), `${from}/${size}`);
      assert.equal(r.json.hits.total.value, ref.total);
      if (ids(r).length === 0) assert.equal(r.json.hits.max_score, null);
    }
    const d = await search(srv, 'a,b', { ...body, size: 0 });
    assert.deepEqual(d.json.hits.hits, []);
    assert.equal(d.json.hits.total.value, ref.total);
    const flat = await search(srv, 'a,b', body, '?rest_total_hits_as_int=true');
    assert.equal(flat.json.hits.total, ref.total);
  });

  test('unknown names, patterns and refusals', async () => {
    assertError(await search(srv, 'a,nope', {}), 404, 'index_not_found_exception', 'no such index [nope]');
    // Patterns are not expanded.
    assertError(await search(srv, 'a*,b', {}), 404, 'index_not_found_exception', 'no such index [a*]');
    assertError(await search(srv, 'a*', {}), 404, 'index_not_found_exception', 'no such index [a*]');
    assertError(await search(srv, ',,', {}), 404, 'index_not_found_exception', 'no such index [,,]');
    assertError(
      await search(srv, 'a,b', {}, '?scroll=1m'),
      400,
      'illegal_argument_exception',
      'scroll across multiple indices is not supported; scroll one index at a time',
    );
    // Field sorts merge by their sort values; a score sort stays a score sort.
    for (const sort of [['n'], ['_score'], 'n']) {
      const r = await search(srv, 'a,b', { sort });
      assert.equal(r.status, 200, r.text);
    }
    // Metrics combine every index; only those this server does not compute are refused.
    for (const aggs of [{ m: { avg: { field: 'n' } } }, { t: { terms: { field: 'tag' }, aggs: { s: { sum: { field: 'n' } } } } }]) {
      for (const index of ['a,b', '_all']) {
        const r = await search(srv, index, { aggs });
        assert.equal(r.status, 200, `${index}: ${r.text}`);
      }
    }
    const metricRefusal = 'metric aggregations across multiple indices are not supported (results would be incorrect); query a single index or use _msearch';
    assertError(await search(srv, 'a,b', { aggs: { m: { median_absolute_deviation: { field: 'n' } } } }), 400, 'illegal_argument_exception', metricRefusal);
    assertError(
      await search(srv, 'a,b', { query: { match_all: {} }, rerank: { query: 'x', field: 'title' } }),
      500,
      'korva_nel_engine_exception',
      'engine error: rerank requires inference.url to be configured',
    );
    // A count is not a search: its body holds a query and nothing else.
    const c = await call(srv, 'POST', '/a,b/_count', { query: { match_all: {} }, sort: ['n'] });
    assertError(c, 400, 'parsing_exception', 'Unknown key for a START_ARRAY in [sort].');
  });

  test('an index that fails ends the operation with its own answer', async () => {
    // "title" holds vectors in kv and text in a: the k-NN query runs on kv and is refused by a.
    await createIndex(srv, 'kv', { title: { type: 'knn_vector', dimension: 2 } });
    await loadDocs(srv, 'kv', [['k1', { title: [1, 0] }]]);
    const body = { query: { knn: { title: { vector: [1, 0], k: 1 } } } };
    assert.deepEqual(ids(await search(srv, 'kv', body)), ['k1']);
    const own = await search(srv, 'a', body);
    assertError(own, 400, 'parsing_exception', 'knn on non-knn_vector field');
    for (const list of ['kv,a', 'a,kv']) assert.deepEqual(await search(srv, list, body).then((r) => [r.status, r.json]), [400, own.json], list);
    assert.equal((await call(srv, 'DELETE', '/kv')).status, 200);
  });

  test('bucket aggregations merge across indexes', async () => {
    const aggs = { tags: { terms: { field: 'tag' } } };
    const r = await search(srv, 'a,b', { size: 0, aggs });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(Object.keys(r.json), ['took', 'timed_out', '_shards', 'hits', 'aggregations']);
    const buckets = r.json.aggregations.tags.buckets.map((x) => [x.key, x.doc_count]);
    assert.deepEqual(buckets, [['x', 3], ['y', 2], ['z', 1]]);
    // One name followed by a comma is a cross-index search: no metric refusal, but merged.
    const one = await search(srv, 'a,', { size: 0, aggs: { ...aggs, m: { max: { field: 'n' } } } });
    assert.equal(one.status, 200, one.text);
    assert.equal(one.json.aggregations.tags.doc_count_error_upper_bound, 0);
    assert.equal(one.json.aggregations.m.value, 3);
  });

  test('counts and deletions add up across indexes', async () => {
    const c = await call(srv, 'POST', '/a,b/_count', { query: { term: { tag: 'x' } } });
    assert.deepEqual(c.json, { count: 3, _shards: { total: 1, successful: 1, skipped: 0, failed: 0 } });
    assert.equal((await call(srv, 'GET', '/_all/_count')).json.count, 6);
    const d = await call(srv, 'POST', '/a,b/_delete_by_query', { query: { term: { tag: 'y' } } });
    assert.equal(d.status, 200, d.text);
    assert.deepEqual([d.json.total, d.json.deleted, d.json.version_conflicts, d.json.failures], [2, 2, 0, []]);
    await call(srv, 'POST', '/a/_refresh');
    await call(srv, 'POST', '/b/_refresh');
    assert.equal((await call(srv, 'GET', '/_all/_count')).json.count, 4);
  });
});

describe('compatibility settings', () => {
  test('version 3 scores k-NN script scores in cosine space on the 0..1 scale', async () => {
    const srv = await startServer({ config: { 'server.api-key': 'none', 'compat.version': '3.0.0' } });
    try {
      await createIndex(srv, 'v', { v: { type: 'knn_vector', dimension: 2, method: { name: 'hnsw', space_type: 'cosinesimil' } } });
      await loadDocs(srv, 'v', [['a', { v: [1, 0] }], ['b', { v: [0, 1] }]]);
      const q = { script_score: { query: { match_all: {} }, script: { lang: 'knn', source: 'knn_score', params: { field: 'v', query_value: [1, 0], space_type: 'cosinesimil' } } } };
      const r = await search(srv, 'v', { query: q });
      assert.equal(r.status, 200, r.text);
      const got = Object.fromEntries(r.json.hits.hits.map((h) => [h._id, h._score]));
      near(got.a, 1, 'a');
      near(got.b, 0.5, 'b');
    } finally {
      await srv.stop();
    }
  });

  test('the Elasticsearch flavour turns a top-level knn section into a query', async () => {
    const srv = await startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' } });
    try {
      await createIndex(srv, 'docs', DOCS_PROPS);
      await loadDocs(srv, 'docs', DOCS);
      const knn = { field: 'vec', query_vector: [2, 0], k: 2, num_candidates: 50 };
      const cases = [
        // [body, plan kind, ids or null]
        [{ knn }, 'knn', ['1', '6']],
        [{ knn: [knn] }, 'knn', ['1', '6']],
        [{ knn, query: { match: { title: 'quick' } } }, 'hybrid', null],
        [{ knn: [knn, { ...knn, k: 1 }], query: { match: { title: 'quick' } } }, 'hybrid', null],
        // Entries without a vector or with a field that is not a text are dropped.
        [{ knn: { field: 'vec' }, query: { term: { status: 'open' } } }, 'filter_only', null],
        [{ knn: [{ field: 1, query_vector: [1, 0] }] }, '', null],
      ];
      for (const [body, kind, want] of cases) {
        const r = await search(srv, 'docs', body, '?trace=true');
        assert.equal(r.status, 200, `${JSON.stringify(body)}: ${r.text}`);
        assert.equal(r.json.trace.plan, kind, JSON.stringify(body));
        if (want) assert.deepEqual(ids(r), want);
      }
      const legs = await search(srv, 'docs', cases[3][0], '?trace=true');
      assert.equal(legs.json.trace.decisions.hybrid_legs, '3');
      // Counts are not rewritten: a knn section is refused rather than ignored (which would
      // count every document).
      const c = await call(srv, 'POST', '/docs/_count', { knn });
      assertError(c, 400, 'parsing_exception', 'Unknown key for a START_OBJECT in [knn].');
    } finally {
      await srv.stop();
    }
  });
});
