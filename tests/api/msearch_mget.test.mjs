// Multi-search and multi-get over HTTP: line handling, merged lines, per-line errors, scoped
// keys, and the official clients' msearch and mget.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';
import { Client as OsClient } from '@opensearch-project/opensearch';

import { call, loadDocs } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const ADMIN = 'admin-secret';
const as = (secret) => ({ authorization: `Bearer ${secret}` });
const nd = (...objs) => objs.map((o) => (typeof o === 'string' ? o : JSON.stringify(o))).join('\n');
const REFUSED = { error: { type: 'security_exception', reason: 'api key is not authorized for this index' }, status: 403 };

describe('multi-search and multi-get', () => {
  let srv;
  const msearch = (path, body, qs = '', key = ADMIN) =>
    call(srv, 'POST', `${path}${qs}`, body, { ...as(key), 'content-type': 'application/x-ndjson' });
  const ids = (item) => item.hits.hits.map((h) => h._id);

  before(async () => {
    srv = await startServer({
      config: { 'server.api-key': ADMIN, 'security.keys': ['reader|rsecret|logs-*|read', 'aonly|asecret|a|read'].join(';') },
    });
    await loadDocs(srv, 'a', [['1', { t: 'red fox', n: 1 }], ['2', { t: 'red red fox', n: 2 }]], as(ADMIN));
    await loadDocs(srv, 'b', [['3', { t: 'red', n: 3 }]], as(ADMIN));
    await loadDocs(srv, 'logs-1', [['l1', { t: 'log line', n: 9 }]], as(ADMIN));
  });
  after(async () => srv?.stop());

  test('line pairs: trailing newline optional, a header-only tail and a malformed line end the run', async () => {
    const q = { query: { match_all: {} } };
    const cases = [
      { name: 'no trailing newline', body: nd({ index: 'a' }, q, { index: 'b' }, q), statuses: [200, 200] },
      { name: 'trailing newline', body: nd({ index: 'a' }, q) + '\n', statuses: [200] },
      { name: 'header without a body line', body: nd({ index: 'a' }, q, { index: 'b' }), statuses: [200] },
      { name: 'malformed header stops', body: nd({ index: 'a' }, q, '{nope', q, { index: 'b' }, q), statuses: [200] },
      { name: 'malformed body stops', body: nd({ index: 'a' }, '{"query":', { index: 'b' }, q), statuses: [] },
      { name: 'empty body line stops', body: nd({ index: 'a' }, '', { index: 'b' }, q), statuses: [] },
      { name: 'blank header lines are skipped', body: nd('', '  \r', { index: 'b' }, q), statuses: [200] },
      { name: 'empty body', body: '', statuses: [] },
    ];
    for (const c of cases) {
      const r = await msearch('/_msearch', c.body);
      assert.equal(r.status, 200, `${c.name}: ${r.text}`);
      assert.equal(r.json.took, 1, c.name);
      assert.deepEqual(r.json.responses.map((x) => x.status), c.statuses, c.name);
    }
  });

  test('index names: path default, comma lists, _all, missing indexes, sorted and metric merges', async () => {
    const q = { query: { match: { t: 'red' } } };
    const r = await msearch(
      '/a/_msearch',
      nd({}, q, { index: 'a, b' }, q, { index: ['b', '', 'a'] }, q, { index: '_all' }, { size: 0 }, { index: ['_all', 'a'] }, {}, { index: 'nope' }, {},
        { index: 'a,nope' }, {}, { index: 'a,b' }, { sort: [{ n: 'desc' }] }, { index: 'a,b' }, { aggs: { m: { max: { field: 'n' } } } },
        { index: 'a,b' }, { size: 1, from: 1, aggs: { k: { terms: { field: 'n' } } } }),
    );
    assert.equal(r.status, 200, r.text);
    const [onPath, merged, listed, all, allPlus, missing, missingMerged, sorted, metric, paged] = r.json.responses;
    assert.deepEqual(ids(onPath), ['2', '1']);
    assert.equal(onPath.status, 200);
    // "a, b" searches both and merges by score.
    assert.deepEqual(new Set(ids(merged)), new Set(['1', '2', '3']));
    assert.equal(merged.hits.total.value, 3);
    assert.deepEqual(merged._shards, { total: 1, successful: 1, skipped: 0, failed: 0 });
    assert.equal(merged.status, 200);
    assert.equal(listed.hits.total.value, 3);
    assert.equal(all.hits.total.value, 4);
    const noIndex = { error: { type: 'index_not_found_exception', reason: 'no such index' }, status: 404 };
    assert.deepEqual(allPlus, noIndex);
    // One missing name is the search's own answer; in a list it is the short item.
    assert.equal(missing.status, 404);
    assert.equal(missing.error.type, 'index_not_found_exception');
    assert.deepEqual(missingMerged, noIndex);
    // A field sort over a list merges by the sort values.
    assert.equal(sorted.status, 200, JSON.stringify(sorted));
    assert.deepEqual(ids(sorted), ['3', '2', '1']);
    assert.deepEqual(sorted.hits.hits.map((h) => h.sort), [[3], [2], [1]]);
    // A metric over several indexes sees every one of them.
    assert.equal(metric.status, 200, JSON.stringify(metric));
    assert.deepEqual(metric.aggregations.m, { value: 3 });
    assert.equal(paged.hits.hits.length, 1);
    assert.equal(paged.hits.total.value, 3);
    assert.deepEqual(paged.aggregations.k.buckets.map((b) => b.doc_count), [1, 1, 1]);

    // "{}" on "/_msearch" names no index: the refusal item, although no key is involved.
    const bare = await msearch('/_msearch', nd({}, {}));
    assert.deepEqual(bare.json.responses, [REFUSED]);
  });

  test('rest_total_hits_as_int flattens only 200 items; typed_keys reaches every line', async () => {
    const r = await msearch(
      '/_msearch',
      nd({ index: 'a' }, { aggs: { k: { terms: { field: 'n' } } } }, { index: 'nope' }, {}, { index: 'a,b' }, {}),
      '?rest_total_hits_as_int=true&typed_keys',
    );
    const [one, missing, merged] = r.json.responses;
    assert.equal(one.hits.total, 2);
    assert.ok(one.aggregations['lterms#k'] || one.aggregations['sterms#k'], JSON.stringify(one.aggregations));
    assert.equal(missing.status, 404);
    assert.equal(merged.hits.total, 3);
  });

  test('scoped keys: refused lines and documents, and a read key passes on its own index', async () => {
    const r = await msearch('/_msearch', nd({ index: 'logs-1' }, {}, { index: 'a' }, {}, { index: 'logs-1,a' }, {}, { index: '_all' }, {}), '', 'rsecret');
    assert.equal(r.status, 200, r.text);
    const [ok, other, mixed, all] = r.json.responses;
    assert.deepEqual(ok.hits.hits.map((h) => h._id), ['l1']);
    for (const item of [other, mixed, all]) assert.deepEqual(item, REFUSED);

    const onIndex = await msearch('/logs-1/_msearch', nd({}, {}), '', 'rsecret');
    assert.equal(onIndex.status, 200, onIndex.text);
    assert.equal(onIndex.json.responses[0].hits.total.value, 1);
    // The path index is still checked by the router.
    assert.equal((await msearch('/a/_msearch', nd({}, {}), '', 'rsecret')).status, 403);

    const got = await call(srv, 'POST', '/logs-1/_mget', { docs: [{ _id: 'l1' }, { _index: 'a', _id: '1' }] }, as('rsecret'));
    assert.equal(got.status, 200, got.text);
    assert.equal(got.json.docs[0].found, true);
    assert.deepEqual(got.json.docs[1], { _index: 'a', _id: '1', error: { type: 'security_exception', reason: 'api key is not authorized for this index' } });
    const bare = await call(srv, 'GET', '/_mget', { docs: [{ _index: 'logs-1', _id: 'l1' }] }, as('rsecret'));
    assert.equal(bare.json.docs[0]._source.t, 'log line');
  });

  test('multi-get: docs and ids forms, numeric ids, missing documents and bad bodies', async () => {
    const mget = (path, body) => call(srv, 'POST', path, body, as(ADMIN));
    // One answer per entry, in order; a numeric id names the document it spells.
    const docs = await mget('/_mget', {
      docs: [{ _index: 'a', _id: '1' }, { _index: 'b', _id: 3 }, { _index: 'b', _id: 'zz' }, { _index: 'nope', _id: '1' }],
    });
    assert.equal(docs.status, 200, docs.text);
    assert.deepEqual(docs.json.docs, [
      { _index: 'a', _id: '1', _version: 1, found: true, _source: { t: 'red fox', n: 1 } },
      { _index: 'b', _id: '3', _version: 1, found: true, _source: { t: 'red', n: 3 } },
      { _index: 'b', _id: 'zz', found: false },
      { _index: 'nope', _id: '1', found: false },
    ]);
    const onPath = await mget('/a/_mget', { docs: [{ _id: '2' }, { _id: 1 }] });
    assert.deepEqual(onPath.json.docs.map((d) => [d._index, d._id, d.found]), [['a', '2', true], ['a', '1', true]]);
    const byIds = await mget('/a/_mget', { ids: ['1', 2, '9'] });
    assert.deepEqual(byIds.json.docs.map((d) => [d._id, d.found, d._version]), [['1', true, 1], ['2', true, 1], ['9', false, undefined]]);
    assert.deepEqual((await mget('/_mget', {})).json, { docs: [] });

    // An entry that names no document refuses the request, each fault listed by position.
    const refusals = [
      ['/_mget', { docs: [{ _index: 'a' }] }, 'Validation Failed: 1: id is missing for doc 0;'],
      ['/_mget', { docs: [{ _index: 'a', _id: '1' }, { _id: '2' }, 'x'] },
        'Validation Failed: 1: index is missing for doc 1;2: an object is expected for doc 2;'],
      ['/a/_mget', { docs: [{ _id: null }, { _id: true }] }, 'Validation Failed: 1: id is missing for doc 0;2: id is missing for doc 1;'],
      ['/a/_mget', { ids: ['1', null, {}] }, 'Validation Failed: 1: id is missing for doc 1;2: id is missing for doc 2;'],
    ];
    for (const [path, body, reason] of refusals) {
      const r = await mget(path, body);
      assert.equal(r.status, 400, r.text);
      assert.equal(r.json.error.type, 'action_request_validation_exception', r.text);
      assert.equal(r.json.error.reason, reason);
    }

    const noIndex = await mget('/_mget', { ids: ['1'] });
    assert.equal(noIndex.status, 400);
    assert.equal(noIndex.json.error.type, 'illegal_argument_exception');
    assert.equal(noIndex.json.error.reason, '_mget with ids requires an index in the URL');
    for (const bad of ['', '{"docs":']) {
      const r = await call(srv, 'POST', '/_mget', bad, { ...as(ADMIN), 'content-type': 'application/json' });
      assert.equal(r.status, 400, r.text);
      assert.equal(r.json.error.type, 'parsing_exception');
      assert.equal(r.json.error.reason, 'request body is not valid JSON');
    }
  });

  test('multi-get: the URL source parameters apply to every document without its own _source', async () => {
    const DOC = { a: 1, b: { c: 2 }, e: 'x' };
    await loadDocs(srv, 'mg', [['1', DOC], ['2', { a: 2, e: 'y' }]], as(ADMIN));
    const sources = (r) => {
      assert.equal(r.status, 200, r.text);
      return r.json.docs.map((d) => {
        assert.equal(d.found, true, JSON.stringify(d));
        return d._source;
      });
    };
    const ids = { ids: ['1'] };
    const docs = { docs: [{ _index: 'mg', _id: '1' }] };
    // [query string, body, the _source of each document shown (undefined: none)]
    const cases = [
      ['?_source=false', ids, [undefined]],
      ['?_source=false', docs, [undefined]],
      ['?_source=true', ids, [DOC]],
      ['?_source=a', ids, [{ a: 1 }]],
      ['?_source=a,e', docs, [{ a: 1, e: 'x' }]],
      ['?_source_includes=a,e', ids, [{ a: 1, e: 'x' }]],
      ['?_source_includes=a%2Ce', ids, [{ a: 1, e: 'x' }]],
      ['?_source_includes=b.c', ids, [{ b: { c: 2 } }]],
      ['?_source_excludes=b', docs, [{ a: 1, e: 'x' }]],
      ['?_source_includes=a,b&_source_excludes=b', ids, [{ a: 1 }]],
      ['?_source=false&_source_includes=a', ids, [undefined]],
      // A document's own _source wins over the parameters, whichever way.
      ['?_source=false', { docs: [{ _id: '1', _source: ['e'] }, { _id: '2' }, { _id: '1', _source: true }] }, [{ e: 'x' }, undefined, DOC]],
      ['?_source_includes=a', { docs: [{ _id: '1', _source: false }, { _id: '2' }] }, [undefined, { a: 2 }]],
      // The parameters win over the body's own default for every document.
      ['?_source=a', { _source: false, ids: ['1', '2'] }, [{ a: 1 }, { a: 2 }]],
      // Without parameters the body's default still holds.
      ['', { _source: ['e'], ids: ['1', '2'] }, [{ e: 'x' }, { e: 'y' }]],
    ];
    for (const [qs, body, want] of cases) {
      const r = await call(srv, 'POST', `/mg/_mget${qs}`, body, as(ADMIN));
      assert.deepEqual(sources(r), want, `${qs} ${JSON.stringify(body)}`);
    }
    // As the official client sends them.
    const os = new OsClient({ node: srv.url, headers: as(ADMIN) });
    try {
      const inc = await os.mget({ index: 'mg', _source_includes: ['a', 'e'], body: { ids: ['1'] } });
      assert.deepEqual(inc.body.docs.map((d) => d._source), [{ a: 1, e: 'x' }]);
      const off = await os.mget({ index: 'mg', _source: false, body: { ids: ['1', '2'] } });
      assert.deepEqual(off.body.docs.map((d) => [d._id, d.found, d._source]), [['1', true, undefined], ['2', true, undefined]]);
    } finally {
      await os.close();
    }
  });

  test('the official clients: OpenSearch msearch and mget, Elasticsearch 8 msearch', async () => {
    const os = new OsClient({ node: srv.url, headers: as(ADMIN) });
    const ms = await os.msearch({ body: [{ index: 'a' }, { query: { match: { t: 'fox' } } }, { index: 'b' }, { query: { match_all: {} } }] });
    assert.deepEqual(ms.body.responses.map((x) => x.hits.total.value), [2, 1]);
    const mg = await os.mget({ body: { docs: [{ _index: 'a', _id: '1' }, { _index: 'b', _id: '3' }] } });
    assert.deepEqual(mg.body.docs.map((d) => d._source.n), [1, 3]);
    await os.close();

    const es = await startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' } });
    try {
      await call(es, 'PUT', '/e/_doc/1?refresh=true', { t: 'hello' });
      await call(es, 'POST', '/e/_refresh');
      const client = new EsClient({ node: es.url });
      const r = await client.msearch({ searches: [{ index: 'e' }, { query: { match_all: {} } }] });
      assert.equal(r.responses[0].hits.total.value, 1);
      const m = client.helpers.msearch();
      const one = await m.search({ index: 'e' }, { query: { match: { t: 'hello' } } });
      assert.equal(one.body.hits.hits[0]._id, '1');
      m.stop();
      await client.close();
    } finally {
      await es.stop();
    }
  });
});
