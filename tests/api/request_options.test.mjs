// Request options every road reads as asked: "_source" patterns on search, _msearch, scroll,
// _mget and the document reads; match's zero_terms_query; refusals of top-level search keys
// nobody reads, of dates that are no dates and of documents nested past the JSON bound; and a
// field mapped after documents already hold its values.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';
import { Client as OsClient } from '@opensearch-project/opensearch';

import { assertError, call, loadDocs } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const nd = (...objs) => objs.map((o) => JSON.stringify(o)).join('\n') + '\n';

describe('_source patterns on every road', () => {
  let srv;
  const DOC = {
    o: { x: 1, y: 2, z: { k: 3 } },
    a: 'top',
    arr: [{ x: 1, y: 2 }, { y: 3 }],
    'user.name': 'dotted',
    user: { name: 'u', age: 5 },
  };
  // [what, includes, excludes, the document shown]
  const CASES = [
    ['a dotted exclude takes only the inner field', [], ['o.y'], { o: { x: 1, z: { k: 3 } }, a: 'top', arr: DOC.arr, 'user.name': 'dotted', user: DOC.user }],
    ['a dotted include keeps only the inner field', ['o.x'], [], { o: { x: 1 } }],
    ['a wildcard before the dot', ['*.y'], [], { o: { y: 2 }, arr: [{ y: 2 }, { y: 3 }] }],
    ['a wildcard after the dot, an exclude below it', ['o.*'], ['o.z.k'], { o: { x: 1, y: 2, z: {} } }],
    ['a key holding the dots and the path alike', ['user.name'], [], { 'user.name': 'dotted', user: { name: 'u' } }],
    ['a prefix pattern', ['a*'], [], { a: 'top', arr: DOC.arr }],
    ['objects in a list, those left empty dropped', ['arr.x'], [], { arr: [{ x: 1 }] }],
    ['everything excluded', [], ['*'], {}],
  ];
  const bodySpec = (inc, exc) => ({ includes: inc, excludes: exc });
  const urlSpec = (inc, exc) =>
    [inc.length ? `_source_includes=${encodeURIComponent(inc.join(','))}` : '', exc.length ? `_source_excludes=${encodeURIComponent(exc.join(','))}` : '']
      .filter(Boolean)
      .join('&');

  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    await loadDocs(srv, 'src', [['1', DOC], ['2', DOC], ['3', DOC]]);
  });
  after(async () => srv?.stop());

  test('search, sorted search, _msearch and both scroll pages', async () => {
    for (const [what, inc, exc, want] of CASES) {
      const spec = bodySpec(inc, exc);
      const roads = {
        search: await call(srv, 'POST', '/src/_search', { _source: spec }),
        'sorted search': await call(srv, 'POST', '/src/_search', { _source: spec, sort: ['_id'] }),
        msearch: await call(srv, 'POST', '/_msearch', nd({ index: 'src' }, { _source: spec }), 'application/x-ndjson'),
        'scroll, first page': await call(srv, 'POST', '/src/_search?scroll=1m', { _source: spec, size: 2 }),
      };
      roads['scroll, next page'] = await call(srv, 'POST', '/_search/scroll', { scroll_id: roads['scroll, first page'].json?._scroll_id, scroll: '1m' });
      for (const [road, r] of Object.entries(roads)) {
        assert.equal(r.status, 200, `${what} on ${road}: ${r.text}`);
        const hits = (road === 'msearch' ? r.json.responses[0] : r.json).hits.hits;
        assert.ok(hits.length > 0, `${what} on ${road}`);
        for (const h of hits) assert.deepEqual(h._source, want, `${what} on ${road}`);
      }
    }
  });

  test('_mget, GET _doc and GET _source, from the body and the query string', async () => {
    for (const [what, inc, exc, want] of CASES) {
      const q = urlSpec(inc, exc);
      const mgetBody = await call(srv, 'POST', '/_mget', { docs: [{ _index: 'src', _id: '1', _source: bodySpec(inc, exc) }] });
      const mgetUrl = await call(srv, 'POST', `/src/_mget?${q}`, { ids: ['1'] });
      const doc = await call(srv, 'GET', `/src/_doc/1?${q}`);
      const source = await call(srv, 'GET', `/src/_source/1?${q}`);
      for (const [road, r, shown] of [
        ['_mget body', mgetBody, mgetBody.json?.docs?.[0]?._source],
        ['_mget query string', mgetUrl, mgetUrl.json?.docs?.[0]?._source],
        ['GET _doc', doc, doc.json?._source],
        ['GET _source', source, source.json],
      ]) {
        assert.equal(r.status, 200, `${what} on ${road}: ${r.text}`);
        assert.deepEqual(shown, want, `${what} on ${road}`);
      }
    }
  });

  test('the document reads: _source=false, a field list, and the stored text byte for byte', async () => {
    const stored = JSON.stringify(DOC);
    const cases = [
      // [target, status, check]
      ['/src/_doc/1?_source=false', 200, (r) => assert.equal(r.json._source, undefined)],
      ['/src/_doc/1?_source=a,o.x', 200, (r) => assert.deepEqual(r.json._source, { a: 'top', o: { x: 1 } })],
      ['/src/_doc/1?_source_includes=o&_source_excludes=o.z', 200, (r) => assert.deepEqual(r.json._source, { o: { x: 1, y: 2 } })],
      ['/src/_doc/1', 200, (r) => assert.deepEqual(r.json._source, DOC)],
      ['/src/_source/1', 200, (r) => assert.equal(r.text, stored)],
      ['/src/_source/1?_source=true', 200, (r) => assert.equal(r.text, stored)],
      ['/src/_source/1?_source=false', 404, (r) => assertError(r, 404, 'resource_not_found_exception')],
      ['/src/_source/9?_source_includes=a', 404, (r) => assertError(r, 404, 'resource_not_found_exception', 'Document not found')],
    ];
    for (const [target, status, check] of cases) {
      const r = await call(srv, 'GET', target);
      assert.equal(r.status, status, `${target}: ${r.text}`);
      check(r);
    }
  });
});

describe('match zero_terms_query', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    const r = await call(srv, 'PUT', '/zt', {
      settings: { analysis: { analyzer: { en: { type: 'custom', tokenizer: 'standard', filter: ['lowercase', 'stop'] } } } },
      mappings: { properties: { t: { type: 'text', analyzer: 'en' }, plain: { type: 'text' }, k: { type: 'keyword' } } },
    });
    assert.equal(r.status, 200, r.text);
    await loadDocs(srv, 'zt', [['1', { t: 'the quick fox', plain: 'quick fox', k: 'a' }], ['2', { t: 'lazy dog', plain: 'lazy dog', k: 'b' }], ['3', { k: 'c' }]]);
  });
  after(async () => srv?.stop());

  const match = (field, query, zero) => ({ match: { [field]: zero === undefined ? { query } : { query, zero_terms_query: zero } } });
  // The same clause at the top, as a filter, negated and counted.
  const roads = (clause) => ({
    top: { query: clause },
    filter: { query: { bool: { filter: [clause] } } },
    must_not: { query: { bool: { must_not: [clause] } } },
    'filter aggregation': { size: 0, aggs: { f: { filter: clause } } },
  });
  const matched = (road, r) => (road === 'filter aggregation' ? r.json.aggregations.f.doc_count : r.json.hits.total.value);

  test('a text left without terms matches every document with "all", none without it', async () => {
    const cases = [
      // [what, clause, matches at the top (the must_not road matches the rest)]
      ['stopwords only, all', match('t', 'the a', 'all'), 3],
      ['stopwords only, ALL in capitals', match('t', 'The', 'ALL'), 3],
      ['punctuation only, all', match('plain', '?!', 'all'), 3],
      ['a word beside the stopwords, all', match('t', 'the fox', 'all'), 1],
      ['an exact-value field always has its term', match('k', '!!', 'all'), 0],
    ];
    for (const [what, clause, want] of cases) {
      for (const [road, body] of Object.entries(roads(clause))) {
        const r = await call(srv, 'POST', '/zt/_search', body);
        assert.equal(r.status, 200, `${what} on ${road}: ${r.text}`);
        assert.equal(matched(road, r), road === 'must_not' ? 3 - want : want, `${what} on ${road}`);
      }
      const c = await call(srv, 'POST', '/zt/_count', { query: clause });
      assert.equal(c.json.count, want, `${what} counted`);
    }
    // Without "all" (or with "none") such a text matches nothing.
    for (const zero of [undefined, 'none', 'NONE']) {
      const r = await call(srv, 'POST', '/zt/_search', { query: match('t', 'the', zero) });
      assert.equal(r.json.hits.total.value, 0, `${zero}: ${r.text}`);
    }
  });

  test('a value it does not read is refused, naming it', async () => {
    for (const bad of ['maybe', 5]) {
      const r = await call(srv, 'POST', '/zt/_search', { query: match('t', 'the', bad) });
      assertError(r, 400, 'parsing_exception', `Unsupported zero_terms_query value [${bad}]`);
    }
  });
});

describe('top-level keys of a search body', () => {
  let srv;
  let client;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    await loadDocs(srv, 'a', [['1', { n: 1 }]]);
    await loadDocs(srv, 'b', [['2', { n: 2 }]]);
    client = new OsClient({ node: srv.url });
  });
  after(async () => {
    await client?.close();
    await srv?.stop();
  });

  const KNN = { field: 'v', query_vector: [1, 0], k: 2 };

  test('a key no search reads is refused 400 on every road, naming the key', async () => {
    const cases = [
      // [body, reason]
      [{ foo: 1 }, 'Unknown key for a VALUE_NUMBER in [foo].'],
      [{ query: { match_all: {} }, qurey: { match_all: {} } }, 'Unknown key for a START_OBJECT in [qurey].'],
      [{ size: 1, tags: ['x'] }, 'Unknown key for a START_ARRAY in [tags].'],
      [{ sourc: 'n' }, 'Unknown key for a VALUE_STRING in [sourc].'],
      // This flavour has no top-level knn section: the search it asks for would not run.
      [{ knn: KNN }, 'Unknown key for a START_OBJECT in [knn].'],
    ];
    for (const [body, reason] of cases) {
      const roads = {
        'one index': await call(srv, 'POST', '/a/_search', body),
        'several indexes': await call(srv, 'POST', '/a,b/_search', body),
        scroll: await call(srv, 'POST', '/a/_search?scroll=1m', body),
      };
      for (const [road, r] of Object.entries(roads)) assertError(r, 400, 'parsing_exception', reason);
      const m = await call(srv, 'POST', '/_msearch', nd({ index: 'a' }, body, { index: 'a,b' }, body, { index: 'a' }, {}), 'application/x-ndjson');
      assert.deepEqual(
        m.json.responses.map((x) => [x.status, x.error?.reason]),
        [[400, reason], [400, reason], [200, undefined]],
        JSON.stringify(body),
      );
    }
    // The official client hands the refusal on as a response error.
    await assert.rejects(client.search({ index: 'a', body: { foo: 1 } }), (e) => e.meta?.statusCode === 400);
  });

  test('keys the dialect defines are accepted, and a missing index still answers 404 first', async () => {
    const accepted = [{ timeout: '5s' }, { profile: false }, { version: true, seq_no_primary_term: true }, { track_scores: true, sort: ['n'] }, { explain: false, stored_fields: ['*'] }];
    for (const extra of accepted) {
      const r = await call(srv, 'POST', '/a/_search', { query: { match_all: {} }, ...extra });
      assert.equal(r.status, 200, `${JSON.stringify(extra)}: ${r.text}`);
      assert.equal(r.json.hits.total.value, 1);
    }
    assertError(await call(srv, 'POST', '/nope/_search', { foo: 1 }), 404, 'index_not_found_exception');
  });

  test('a scroll page request is refused for a key it does not read', async () => {
    const first = await call(srv, 'POST', '/a/_search?scroll=1m', { size: 1 });
    const id = first.json._scroll_id;
    assertError(await call(srv, 'POST', '/_search/scroll', { scroll_id: id, size: 5 }), 400, 'parsing_exception', 'Unknown key for a VALUE_NUMBER in [size].');
    const ok = await call(srv, 'POST', '/_search/scroll', { scroll_id: id, scroll: '1m' });
    assert.equal(ok.status, 200, ok.text);
  });
});

describe('top-level knn in the Elasticsearch flavour', () => {
  let srv;
  let client;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' } });
    for (const index of ['a', 'b']) {
      const r = await call(srv, 'PUT', `/${index}`, { mappings: { properties: { v: { type: 'knn_vector', dimension: 2 } } } });
      assert.equal(r.status, 200, r.text);
    }
    await loadDocs(srv, 'a', [['1', { v: [1, 0] }], ['2', { v: [0, 1] }]]);
    await loadDocs(srv, 'b', [['3', { v: [0.9, 0.1] }]]);
    client = new EsClient({ node: srv.url });
  });
  after(async () => {
    await client?.close();
    await srv?.stop();
  });

  test('the section is read on one index, across indexes, in _msearch and through the official client', async () => {
    const knn = (vector) => ({ knn: { field: 'v', query_vector: vector, k: 1 }, _source: false });
    const ids = (r) => r.hits.hits.map((h) => h._id);
    const one = await call(srv, 'POST', '/a/_search', knn([0, 1]));
    assert.deepEqual(ids(one.json), ['2'], one.text);
    const both = await call(srv, 'POST', '/a,b/_search', knn([1, 0]));
    assert.deepEqual(ids(both.json), ['1', '3'], both.text);
    const m = await call(srv, 'POST', '/_msearch', nd({ index: 'a' }, knn([0, 1]), { index: 'a,b' }, knn([1, 0])), 'application/x-ndjson');
    assert.deepEqual(m.json.responses.map(ids), [['2'], ['1', '3']], m.text);
    const viaClient = await client.search({ index: 'a', knn: { field: 'v', query_vector: [0, 1], k: 1, num_candidates: 10 } });
    assert.deepEqual(ids(viaClient), ['2']);
    // Keys neither flavour defines are refused here too.
    assertError(await call(srv, 'POST', '/a/_search', { knnn: {} }), 400, 'parsing_exception', 'Unknown key for a START_OBJECT in [knnn].');
  });
});

describe('dates that are no dates', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    assert.equal((await call(srv, 'PUT', '/ev', { mappings: { properties: { dt: { type: 'date' } } } })).status, 200);
    await loadDocs(srv, 'ev', [['1', { dt: '2020-01-01' }], ['2', { dt: '2024-06-30T12:00:00Z' }]]);
  });
  after(async () => srv?.stop());

  test('a bound or value that is no date is refused, naming the field and the text', async () => {
    const cases = [
      // [query, reason]
      [{ range: { dt: { lt: '10000-01-01' } } }, '[range] bound [lt] of field [dt]: [10000-01-01] is not a date'],
      [{ range: { dt: { gte: 'yesterday' } } }, '[range] bound [gte] of field [dt]: [yesterday] is not a date'],
      [{ bool: { must_not: [{ range: { dt: { lte: '2020-13-45' } } }] } }, '[range] bound [lte] of field [dt]: [2020-13-45] is not a date'],
      [{ term: { dt: 'soon' } }, '[term] value of field [dt]: [soon] is not a date'],
    ];
    for (const [query, reason] of cases) {
      for (const r of [await call(srv, 'POST', '/ev/_search', { query }), await call(srv, 'POST', '/ev/_count', { query })]) {
        assert.equal(r.status, 400, r.text);
        assert.equal(r.json.error.type, 'parsing_exception');
        assert.ok(r.json.error.reason.startsWith(reason), r.json.error.reason);
      }
    }
  });

  test('dates, epoch milliseconds and date math still compare', async () => {
    const cases = [
      [{ range: { dt: { lt: '2021-01-01' } } }, 1],
      [{ range: { dt: { gte: '2020-01-01||+1y' } } }, 1],
      [{ range: { dt: { lt: 'now' } } }, 2],
      [{ range: { dt: { gte: String(Date.UTC(2024, 0, 1)) } } }, 1],
      [{ range: { dt: { gte: Date.UTC(2024, 0, 1) } } }, 1],
      [{ term: { dt: '2020-01-01' } }, 1],
    ];
    for (const [query, want] of cases) {
      const r = await call(srv, 'POST', '/ev/_count', { query });
      assert.equal(r.json?.count, want, `${JSON.stringify(query)}: ${r.text}`);
    }
  });
});

describe('documents nested past the JSON bound', () => {
  let srv;
  before(async () => (srv = await startServer({ config: { 'server.api-key': 'none' } })));
  after(async () => srv?.stop());

  const nested = (levels) => '{"a":'.repeat(levels) + '1' + '}'.repeat(levels);
  const REASON = 'document nests deeper than 1000 levels (the JSON nesting bound)';

  test('every write road refuses 1001 levels naming the bound and takes 999', async () => {
    // Kept in the source only: mapped, 999 levels would pass the mapping's depth limit.
    assert.equal((await call(srv, 'PUT', '/deep', { mappings: { dynamic: false } })).status, 200);
    for (const [levels, ok] of [[1001, false], [999, true]]) {
      const text = nested(levels);
      const roads = {
        'PUT _doc': await call(srv, 'PUT', `/deep/_doc/p${levels}`, text),
        'POST _doc': await call(srv, 'POST', '/deep/_doc', text),
        _create: await call(srv, 'PUT', `/deep/_create/c${levels}`, text),
      };
      for (const [road, r] of Object.entries(roads)) {
        if (ok) assert.ok(r.status === 200 || r.status === 201, `${road}: ${r.text}`);
        else assertError(r, 400, 'mapper_parsing_exception', REASON);
      }
      // A missing index would be made from the document's inferred mapping: past the mapping's
      // depth limit, it is refused for that, and made of nothing.
      const made = await call(srv, 'PUT', `/deep-new${levels}/_doc/1`, text);
      if (ok) assertError(made, 400, 'illegal_argument_exception');
      else assertError(made, 400, 'mapper_parsing_exception', REASON);
      assert.equal((await call(srv, 'HEAD', `/deep-new${levels}`)).status, 404);
      const bulk = await call(srv, 'POST', '/_bulk', `{"index":{"_index":"deep","_id":"b${levels}"}}\n${text}\n`);
      assert.equal(bulk.status, 200, bulk.text);
      const item = bulk.json.items[0].index;
      if (ok) assert.equal(item.status, 201, bulk.text);
      else assert.deepEqual([item.status, item.error.reason], [400, REASON]);
    }
  });
});

describe('a field mapped after documents hold its values', () => {
  test('term, range, sort and aggregations find the documents stored before, also after a restart', async () => {
    let srv = await startServer({ config: { 'server.api-key': 'none' } });
    try {
      // The index keeps the fields its mapping does not name in the sources, where no query finds
      // them, until they are mapped.
      assert.equal((await call(srv, 'PUT', '/late', { mappings: { dynamic: false, properties: { tag: { type: 'keyword' } } } })).status, 200);
      await loadDocs(srv, 'late', [
        ['1', { tag: 'a', n: 5, on: true, at: '2020-01-01' }],
        ['2', { tag: 'b', n: 7, on: false, at: '2021-01-01' }],
        ['3', { tag: 'c', n: 'many' }],
        ['4', { tag: 'd' }],
      ]);
      const count = async (query) => (await call(srv, 'POST', '/late/_count', { query })).json.count;
      const before = await count({ term: { n: 5 } });
      const r = await call(srv, 'PUT', '/late/_mapping', { properties: { n: { type: 'long' }, on: { type: 'boolean' }, at: { type: 'date' } } });
      assert.equal(r.status, 200, r.text);
      await loadDocs(srv, 'late', [['5', { tag: 'e', n: 9, on: true, at: '2022-01-01' }]]);

      for (let round = 0; round < 2; round++) {
        const cases = [
          [{ term: { n: 5 } }, 1],
          [{ range: { n: { gte: 5 } } }, 3],
          [{ term: { on: true } }, 2],
          [{ range: { at: { lt: '2021-06-01' } } }, 2],
          [{ bool: { must_not: [{ range: { n: { gte: 6 } } }] } }, 3],
        ];
        for (const [query, want] of cases) assert.equal(await count(query), want, `${JSON.stringify(query)} (round ${round})`);
        const s = await call(srv, 'POST', '/late/_search', { size: 3, sort: [{ n: 'desc' }], _source: false, aggs: { sum: { sum: { field: 'n' } } } });
        assert.deepEqual(s.json.hits.hits.map((h) => h._id), ['5', '2', '1'], `sorted (round ${round})`);
        assert.equal(s.json.aggregations.sum.value, 21, `summed (round ${round})`);
        if (round === 0) {
          // The fill says what it did, in the log.
          assert.match(srv.stderr(), /^\[mapping\] index late: column\(s\) n, on, at filled for 3 document\(s\)$/m);
          await srv.stop('SIGTERM', { keepData: true });
          srv = await startServer({ config: { 'server.api-key': 'none' }, dataDir: srv.dataDir });
        }
      }
      assert.equal(before, 0, 'no query found the field while the mapping kept it out');
    } finally {
      await srv.stop();
      fs.rmSync(srv.dataDir, { recursive: true, force: true });
    }
  });
});
