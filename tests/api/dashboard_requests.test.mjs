// The requests log views, metrics dashboards, alerting tools and client libraries send, written
// here as they send them: each option is answered as their users expect or refused by name,
// never accepted and dropped. A keyword phrase beside a date range, sort options on every
// clause, "_source" parameters on the URL, what a hit holds, keys that change the answer,
// highlights on every road, date histogram intervals in milliseconds and knn filter lists; on
// both REST flavours, through the official clients where that is how the request is sent.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';
import { Client as OsClient } from '@opensearch-project/opensearch';

import { call, loadDocs } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const MINUTE = 60000;
// A minute boundary a little in the past: recent lines lie well inside "now-1h", old ones
// well outside it, whenever the test runs.
const BASE = Math.floor(Date.now() / MINUTE) * MINUTE - MINUTE;

// 36 recent log lines one minute apart and 4 lines three hours old; every fourth an error whose
// message tells of a timeout, on three hosts.
const LINES = Array.from({ length: 40 }, (_, i) => {
  const ts = i < 36 ? BASE - i * MINUTE : BASE - 3 * 60 * MINUTE - i * MINUTE;
  const level = i % 4 === 0 ? 'error' : i % 4 === 1 ? 'warn' : 'info';
  const message = level === 'error' ? `request ${i} failed with timeout` : `request ${i} served in ${i}ms`;
  return { id: String(i), ts, level, doc: { '@timestamp': new Date(ts).toISOString(), level, message, host: { name: `web-${i % 3}` }, bytes: i * 100, v: [i % 5, 1] } };
});
const RECENT = LINES.filter((l, i) => i < 36);
const idsOf = (lines) => lines.map((l) => l.id);

const MAPPINGS = {
  properties: {
    '@timestamp': { type: 'date' },
    level: { type: 'keyword' },
    message: { type: 'text' },
    host: { properties: { name: { type: 'keyword' } } },
    bytes: { type: 'long' },
    v: { type: 'knn_vector', dimension: 2 },
  },
};

// An index that maps none of the log fields but the message: its lines hold "@timestamp" and
// "trace.id" in the source only.
const LATE = [
  ['late-1', { '@timestamp': '2030-01-01T00:00:00Z', message: 'late timeout', trace: { id: 't-1' }, n: 1 }],
  ['late-2', { '@timestamp': '2031-01-01T00:00:00Z', message: 'late again', trace: { id: 't-2' }, n: 2 }],
];

async function seed(srv) {
  let r = await call(srv, 'PUT', '/logs', { mappings: MAPPINGS });
  assert.equal(r.status, 200, r.text);
  await loadDocs(srv, 'logs', LINES.map((l) => [l.id, l.doc]));
  // A second log index for searches across indexes.
  r = await call(srv, 'PUT', '/logs-b', { mappings: MAPPINGS });
  assert.equal(r.status, 200, r.text);
  await loadDocs(srv, 'logs-b', [
    ['b1', { level: 'error', bytes: 9000, message: 'request b1 failed with timeout' }],
    ['b2', { level: 'error', bytes: 8000, message: 'b2 served' }],
    ['b3', { level: 'debug', bytes: 100, message: 'b3 served' }],
  ]);
  r = await call(srv, 'PUT', '/late', { mappings: { dynamic: false, properties: { n: { type: 'long' }, message: { type: 'text' } } } });
  assert.equal(r.status, 200, r.text);
  await loadDocs(srv, 'late', LATE);
}

const ids = (r) => r.json.hits.hits.map((h) => h._id);
const search = (srv, index, body, query = '') => call(srv, 'POST', `/${index}/_search${query}`, body);

// Every reason a refusal gives names what is refused; none is a note to the developers.
const INTERNAL_NOTE = /residual|per-doc|per document|projection|\bbug\b|M3|not available here|scorable|pushdown/;

describe('dashboard and client requests', () => {
  const servers = {};
  const clients = {};
  before(async () => {
    [servers.os, servers.es] = await Promise.all([
      startServer({ config: { 'server.api-key': 'none' } }),
      startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' } }),
    ]);
    await Promise.all([seed(servers.os), seed(servers.es)]);
    clients.os = new OsClient({ node: servers.os.url });
    clients.es = new EsClient({ node: servers.es.url });
  });
  after(async () => {
    await clients.os?.close();
    await clients.es?.close();
    await Promise.all([servers.os?.stop(), servers.es?.stop()]);
  });
  const both = () => [
    ['os', servers.os],
    ['es', servers.es],
  ];

  test('a keyword phrase beside a date range answers as the same pair with term', async () => {
    const errors = idsOf(RECENT.filter((l) => l.level === 'error')).sort();
    const pair = (leaf) => ({ size: 50, query: { bool: { filter: [{ range: { '@timestamp': { gte: 'now-1h' } } }, leaf] } } });
    // A filter pill with absolute bounds, as a log view writes it.
    const pill = {
      size: 50,
      query: {
        bool: {
          must: [],
          filter: [
            { match_phrase: { level: 'error' } },
            { range: { '@timestamp': { gte: new Date(BASE - 50 * MINUTE).toISOString(), lte: new Date(BASE + 10 * MINUTE).toISOString(), format: 'strict_date_optional_time' } } },
          ],
          should: [],
          must_not: [],
        },
      },
    };
    for (const [flavour, srv] of both()) {
      for (const [what, body] of [
        ['match_phrase', pair({ match_phrase: { level: 'error' } })],
        ['term', pair({ term: { level: 'error' } })],
        ['the filter pill', pill],
      ]) {
        const r = await search(srv, 'logs', body);
        assert.equal(r.status, 200, `${flavour} ${what}: ${r.text}`);
        assert.deepEqual(ids(r).sort(), errors, `${flavour} ${what}`);
      }
      const counted = await call(srv, 'POST', '/logs/_count', { query: pair({ match_phrase: { level: 'error' } }).query });
      assert.equal(counted.json?.count, errors.length, `${flavour}: ${counted.text}`);
    }
    const viaOs = await clients.os.search({ index: 'logs', body: pill });
    assert.deepEqual(viaOs.body.hits.hits.map((h) => h._id).sort(), errors);
    const viaEs = await clients.es.search({ index: 'logs', ...pill });
    assert.deepEqual(viaEs.hits.hits.map((h) => h._id).sort(), errors);
  });

  test('refusals name their cause, never an internal note', async () => {
    const rows = [
      // [what, body, the reason names]
      ['a bucket aggregation below terms', { size: 0, aggs: { by: { terms: { field: 'level' }, aggs: { per: { date_histogram: { field: '@timestamp', fixed_interval: '1m' } } } } } }, /\[date_histogram\].*\[terms\]/],
      ['a bucket aggregation below histogram', { size: 0, aggs: { h: { histogram: { field: 'bytes', interval: 100 }, aggs: { t: { terms: { field: 'level' } } } } } }, /\[terms\].*\[histogram\]/],
      ['meta', { size: 0, aggs: { t: { terms: { field: 'level' }, meta: { color: 'red' } } } }, /\[meta\]/],
      ['an unknown aggregation type', { size: 0, aggs: { t: { rare_terms: { field: 'level' } } } }, /\[rare_terms\]/],
      ['a text term as a knn filter', { query: { knn: { v: { vector: [1, 1], k: 3, filter: { term: { message: 'timeout' } } } } } }, /term on an analyzed text field/],
      ['a geo query as a knn filter', { query: { knn: { v: { vector: [1, 1], k: 3, filter: { geo_distance: { distance: '1km', pin: [0, 0] } } } } } }, /geo query/],
    ];
    for (const [flavour, srv] of both()) {
      for (const [what, body, names] of rows) {
        const r = await search(srv, 'logs', body);
        assert.equal(r.status, 501, `${flavour} ${what}: ${r.text}`);
        assert.match(r.json.error.reason, names, `${flavour} ${what}`);
        assert.doesNotMatch(r.json.error.reason, INTERNAL_NOTE, `${flavour} ${what}`);
      }
    }
  });

  test('sort clauses take unmapped_type on every clause and a format on dates', async () => {
    const newest = RECENT.slice(0, 5);
    // Sent on every log view request: a format on the time field, unmapped_type on every clause.
    const view = {
      size: 5,
      _source: false,
      sort: [{ '@timestamp': { order: 'desc', format: 'strict_date_optional_time', unmapped_type: 'boolean' } }, { _doc: { order: 'desc', unmapped_type: 'boolean' } }],
    };
    for (const [flavour, srv] of both()) {
      const r = await search(srv, 'logs', view);
      assert.equal(r.status, 200, `${flavour}: ${r.text}`);
      assert.deepEqual(ids(r), idsOf(newest), flavour);
      assert.deepEqual(r.json.hits.hits.map((h) => h.sort[0]), newest.map((l) => new Date(l.ts).toISOString()), flavour);
      const plain = await search(srv, 'logs', { size: 2, sort: [{ '@timestamp': { order: 'desc', unmapped_type: 'boolean' } }, { _score: { order: 'desc', unmapped_type: 'boolean' } }] });
      assert.equal(plain.status, 200, `${flavour}: ${plain.text}`);
      assert.deepEqual(plain.json.hits.hits.map((h) => h.sort[0]), newest.slice(0, 2).map((l) => l.ts), flavour);
    }

    // A client pages with the formatted values it was given: every line once, newest first.
    const seen = [];
    let after;
    for (;;) {
      const page = await clients.es.search({
        index: 'logs',
        size: 7,
        _source: false,
        sort: [{ '@timestamp': { order: 'desc', format: 'strict_date_optional_time' } }],
        ...(after ? { search_after: after } : {}),
      });
      if (page.hits.hits.length === 0) break;
      seen.push(...page.hits.hits.map((h) => h._id));
      after = page.hits.hits.at(-1).sort;
    }
    assert.deepEqual(seen, idsOf([...LINES].sort((a, b) => b.ts - a.ts)));
    const seconds = await search(servers.os, 'logs', { size: 1, sort: [{ '@timestamp': { order: 'desc', format: 'epoch_second' } }], search_after: [String((RECENT[3].ts + 1) / 1000)] });
    assert.deepEqual(ids(seconds), ['3']);
    assert.equal(seconds.json.hits.hits[0].sort[0], String(RECENT[3].ts / 1000));

    // An index that does not map the field sorts its documents as missing, last, although its
    // sources hold a text there.
    for (const order of ['desc', 'asc']) {
      const r = await search(servers.os, 'logs,late', { size: 50, _source: false, sort: [{ '@timestamp': { order, unmapped_type: 'date' } }] });
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(ids(r).slice(-2).sort(), ['late-1', 'late-2'], order);
      assert.deepEqual(r.json.hits.hits.at(-1).sort, [null], order);
    }
    const bad = await search(servers.os, 'logs', { sort: [{ '@timestamp': { format: 'yyyy-MM-dd QQQ' } }] });
    assert.equal(bad.status, 400, bad.text);
  });

  test('_source parameters on the URL of _search and of a scroll', async () => {
    const first = (r) => r.json.hits.hits[0]._source;
    const q = { size: 1, sort: ['bytes'] };
    const rows = [
      // [query, body, the first hit's source]
      ['?_source_excludes=bytes,v,message', q, { '@timestamp': LINES[0].doc['@timestamp'], level: 'error', host: { name: 'web-0' } }],
      ['?_source_includes=host.name', q, { host: { name: 'web-0' } }],
      ['?_source=level,bytes', q, { level: 'error', bytes: 0 }],
      ['?_source_includes=level&_source_excludes=level', q, {}],
      // The body's own "_source" wins.
      ['?_source_excludes=bytes', { ...q, _source: ['bytes'] }, { bytes: 0 }],
    ];
    for (const [flavour, srv] of both()) {
      for (const [query, body, want] of rows) {
        const r = await search(srv, 'logs', body, query);
        assert.equal(r.status, 200, `${flavour} ${query}: ${r.text}`);
        assert.deepEqual(first(r), want, `${flavour} ${query}`);
      }
      const none = await search(srv, 'logs', q, '?_source=false');
      assert.equal('_source' in none.json.hits.hits[0], false, flavour);
    }
    const viaOs = await clients.os.search({ index: 'logs', _source_excludes: ['bytes', 'v', 'message', '@timestamp'], body: q });
    assert.deepEqual(viaOs.body.hits.hits[0]._source, { level: 'error', host: { name: 'web-0' } });
    const viaEs = await clients.es.search({ index: 'logs', _source_includes: ['level'], ...q });
    assert.deepEqual(viaEs.hits.hits[0]._source, { level: 'error' });

    // Every page of a scroll shows what its start asked for.
    let page = await search(servers.os, 'logs', { size: 15 }, '?scroll=1m&_source_includes=level');
    let pages = 0;
    while (page.json.hits.hits.length > 0) {
      pages++;
      for (const h of page.json.hits.hits) assert.deepEqual(Object.keys(h._source), ['level'], page.text);
      page = await call(servers.os, 'POST', '/_search/scroll', { scroll: '1m', scroll_id: page.json._scroll_id });
      assert.equal(page.status, 200, page.text);
    }
    assert.equal(pages, 3);
  });

  test('hits hold versions, sequence numbers and the fields they are asked for', async () => {
    const body = {
      size: 2,
      sort: ['bytes'],
      version: true,
      seq_no_primary_term: true,
      _source: false,
      fields: ['level', 'host.*', { field: '@timestamp', format: 'epoch_millis' }],
      docvalue_fields: [{ field: '@timestamp', format: 'date' }, 'bytes', 'nope'],
    };
    const want = (l) => ({ level: [l.level], 'host.name': [l.doc.host.name], '@timestamp': [String(l.ts)], bytes: [l.doc.bytes] });
    for (const [flavour, srv] of both()) {
      const r = await search(srv, 'logs', body);
      assert.equal(r.status, 200, `${flavour}: ${r.text}`);
      const [h0, h1] = r.json.hits.hits;
      assert.deepEqual(Object.keys(h0), ['_index', '_id', '_version', '_seq_no', '_primary_term', '_score', 'fields', 'sort'], flavour);
      assert.equal(h0._version, 1);
      assert.equal(h0._primary_term, 1);
      assert.ok(Number.isInteger(h0._seq_no) && h0._seq_no !== h1._seq_no, r.text);
      assert.deepEqual(h0.fields, want(LINES[0]), flavour);
      assert.deepEqual(h1.fields, want(LINES[1]), flavour);

      // The log view's own body: no source, every value in "fields", unmapped ones included;
      // dates in the default format.
      const view = await search(srv, 'logs,late', { size: 50, _source: false, fields: [{ field: '*', include_unmapped: 'true' }], query: { ids: { values: ['2', 'late-1'] } } });
      assert.equal(view.status, 200, `${flavour}: ${view.text}`);
      const byId = Object.fromEntries(view.json.hits.hits.map((h) => [h._id, h]));
      assert.deepEqual(byId['2'].fields, {
        '@timestamp': [LINES[2].doc['@timestamp']],
        level: ['info'],
        message: [LINES[2].doc.message],
        'host.name': ['web-2'],
        bytes: [200],
      }, flavour);
      assert.deepEqual(byId['late-1'].fields, { n: [1], '@timestamp': ['2030-01-01T00:00:00Z'], message: ['late timeout'], 'trace.id': ['t-1'] }, flavour);
      assert.ok(view.json.hits.hits.every((h) => !('_source' in h)));

      const none = await search(srv, 'logs', { size: 1, stored_fields: '_none_' });
      assert.equal('_source' in none.json.hits.hits[0], false, flavour);
      const all = await search(srv, 'logs', { size: 1, stored_fields: ['*'] });
      assert.ok('_source' in all.json.hits.hits[0], flavour);
    }

    // An optimistic-concurrency caller sends back what the hit told it.
    const [hit] = (await clients.es.search({ index: 'logs', seq_no_primary_term: true, query: { ids: { values: ['5'] } } })).hits.hits;
    const write = { index: 'logs', id: '5', document: { ...LINES[5].doc, level: 'warn' }, if_seq_no: hit._seq_no, if_primary_term: hit._primary_term, refresh: true };
    assert.equal((await clients.es.index(write)).result, 'updated');
    await assert.rejects(clients.es.index(write), (e) => e.meta.statusCode === 409);

    // The same through a multi-search and on every scroll page.
    const lines = [{ index: 'logs' }, { ...body, size: 1 }, { index: 'logs' }, { ...body, size: 1, from: 1 }];
    const m = await call(servers.os, 'POST', '/_msearch', lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
    assert.equal(m.status, 200, m.text);
    assert.deepEqual(m.json.responses.map((x) => x.hits.hits[0].fields), [want(LINES[0]), want(LINES[1])]);
    assert.ok(m.json.responses.every((x) => x.hits.hits[0]._version >= 1));
    let page = await search(servers.os, 'logs', { ...body, size: 20 }, '?scroll=1m');
    const shown = [];
    while (page.json.hits.hits.length > 0) {
      for (const h of page.json.hits.hits) {
        assert.ok(Number.isInteger(h._seq_no) && h._version >= 1, JSON.stringify(h));
        shown.push(h.fields.bytes[0]);
      }
      page = await call(servers.os, 'POST', '/_search/scroll', { scroll: '1m', scroll_id: page.json._scroll_id });
    }
    assert.deepEqual(shown, LINES.map((l) => l.doc.bytes));
  });

  test('keys that change the answer are built or refused by name', async () => {
    // collapse: one hit per host, the newest of each.
    for (const [flavour, srv] of both()) {
      const r = await search(srv, 'logs', { size: 10, _source: false, collapse: { field: 'host.name' }, sort: [{ '@timestamp': 'desc' }] });
      assert.equal(r.status, 200, `${flavour}: ${r.text}`);
      assert.deepEqual(ids(r), ['0', '1', '2'], flavour);
      assert.deepEqual(r.json.hits.hits.map((h) => h.fields['host.name']), [['web-0'], ['web-1'], ['web-2']]);
      assert.equal(r.json.hits.total.value, 40);
      const paged = await search(srv, 'logs', { from: 1, size: 1, collapse: { field: 'level' }, query: { range: { bytes: { gte: 1000 } } }, sort: ['bytes'] });
      // Groups by level from bytes 1000 on: info (10), error (12), warn (13).
      assert.deepEqual(ids(paged), ['12'], flavour);
    }
    // Across indexes each value is shown once, by its first hit of all: bytes descending, b2
    // and every log line after the first of its level are collapsed.
    const across = await search(servers.os, 'logs,logs-b', { size: 10, collapse: { field: 'level' }, sort: [{ bytes: 'desc' }] });
    assert.equal(across.status, 200, across.text);
    assert.deepEqual(ids(across), ['b1', '39', '37', 'b3']);

    // track_scores keeps the scores of hits in a field's order.
    const tracked = await search(servers.os, 'logs', { size: 3, sort: ['bytes'], track_scores: true, query: { match: { message: 'timeout' } } });
    assert.ok(tracked.json.hits.hits.every((h) => h._score > 0), tracked.text);
    assert.ok(tracked.json.hits.max_score > 0, tracked.text);

    // indices_boost weighs each index's scores.
    const boosted = await search(servers.os, 'logs,late', { size: 3, indices_boost: [{ late: 3 }, { 'log*': 0.5 }], query: { match: { message: 'timeout' } } });
    assert.equal(boosted.status, 200, boosted.text);
    assert.deepEqual(boosted.json.hits.hits.map((h) => h._index), ['late', 'logs', 'logs']);

    // A sliced scroll: the slices are disjoint and together hold every document.
    const sliced = [];
    for (const id of [0, 1]) {
      let page = await clients.es.search({ index: 'logs', scroll: '1m', size: 7, slice: { id, max: 2 }, _source: false });
      const mine = [];
      const total = page.hits.total.value;
      while (page.hits.hits.length > 0) {
        mine.push(...page.hits.hits.map((h) => h._id));
        page = await clients.es.scroll({ scroll_id: page._scroll_id, scroll: '1m' });
      }
      assert.equal(mine.length, total);
      assert.ok(mine.length > 0 && mine.length < 40, `slice ${id}: ${mine.length}`);
      sliced.push(...mine);
    }
    assert.deepEqual(sliced.sort(), idsOf(LINES).sort());
    const unscrolled = await search(servers.os, 'logs', { slice: { id: 0, max: 2 } });
    assert.equal(unscrolled.status, 400, unscrolled.text);

    const refused = [
      // [key, body, both flavours or the Elasticsearch flavour only]
      ['collapse', { collapse: { field: 'level', inner_hits: { name: 'last', size: 1 } } }, 'both'],
      ['rescore', { rescore: { window_size: 10, query: { rescore_query: { match: { message: 'timeout' } } } } }, 'both'],
      ['explain', { explain: true }, 'both'],
      ['script_fields', { script_fields: { kb: { script: { source: "doc['bytes'].value / 1024" } } } }, 'both'],
      ['search_pipeline', { search_pipeline: { request_processors: [{ filter_query: { query: { term: { level: 'error' } } } }] } }, 'both'],
      ['derived', { derived: { kb: { type: 'long', script: 'emit(1)' } }, query: { range: { kb: { gte: 1 } } } }, 'both'],
      ['pit', { pit: { id: 'x', keep_alive: '1m' } }, 'both'],
      ['retriever', { retriever: { standard: { query: { term: { level: 'error' } } } } }, 'es'],
      ['rank', { rank: { rrf: {} }, sub_searches: [{ query: { match_all: {} } }] }, 'es'],
      ['sub_searches', { sub_searches: [{ query: { match_all: {} } }] }, 'es'],
      ['runtime_mappings', { runtime_mappings: { kb: { type: 'long', script: 'emit(1)' } } }, 'es'],
    ];
    for (const [key, body, where] of refused) {
      const r = await search(servers.es, 'logs', body);
      assert.equal(r.status, 501, `${key}: ${r.text}`);
      assert.match(r.json.error.reason, new RegExp(`\\[${key === 'collapse' ? 'inner_hits' : key}\\]`), key);
      const os = await search(servers.os, 'logs', body);
      // The OpenSearch flavour knows no such key at all.
      assert.equal(os.status, where === 'both' ? 501 : 400, `${key}: ${os.text}`);
    }

    // Options that change nothing here stay accepted.
    const plain = ids(await search(servers.es, 'logs', { size: 40, sort: ['bytes'] }));
    const accepted = [
      { timeout: '30s' },
      { terminate_after: 100000 },
      { profile: true },
      { stats: ['dashboard'] },
      { ext: {} },
      { stored_fields: '*' },
      { script_fields: {} },
      { runtime_mappings: {} },
      { explain: false },
      { version: false },
    ];
    for (const extra of accepted) {
      const r = await search(servers.es, 'logs', { size: 40, sort: ['bytes'], ...extra });
      assert.equal(r.status, 200, `${JSON.stringify(extra)}: ${r.text}`);
      assert.deepEqual(ids(r), plain, JSON.stringify(extra));
    }
  });

  test('highlights honour tags and field patterns on every road', async () => {
    const query = { bool: { must: [{ match: { message: 'timeout' } }], filter: [{ term: { level: 'error' } }] } };
    const tagged = { pre_tags: ['<b>'], post_tags: ['</b>'], fields: { message: {}, level: { pre_tags: ['['], post_tags: [']'] } } };
    const marked = (id) => ({ message: [`request ${id} failed with <b>timeout</b>`], level: ['[error]'] });
    const check = (r, what) => {
      assert.equal(r.status, 200, `${what}: ${r.text}`);
      assert.ok(r.json.hits.hits.length > 0, what);
      for (const h of r.json.hits.hits) assert.deepEqual(h.highlight, marked(h._id), `${what}: ${h._id}`);
    };
    for (const [flavour, srv] of both()) {
      const roads = [
        ['ranked', 'logs', { query, highlight: tagged }],
        ['sorted by a field', 'logs', { query, highlight: tagged, sort: [{ '@timestamp': 'desc' }] }],
        ['with aggregations', 'logs', { query, highlight: tagged, aggs: { h: { terms: { field: 'host.name' } } } }],
        ['filters only', 'logs', { query: { bool: { filter: [{ match_phrase: { message: 'timeout' } }, { term: { level: 'error' } }, { range: { '@timestamp': { gte: 'now-1d' } } }] } }, highlight: tagged }],
        ['checked per document', 'logs', { query: { bool: { must: query.bool.must, filter: [{ wildcard: { message: 'time*' } }, { term: { level: 'error' } }] } }, highlight: tagged }],
        ['across indexes', 'logs,logs-b', { query, highlight: tagged }],
      ];
      for (const [what, index, body] of roads) check(await search(srv, index, body), `${flavour} ${what}`);
      let page = await search(srv, 'logs', { query, highlight: tagged, size: 4 }, '?scroll=1m');
      let pages = 0;
      while (page.json.hits.hits.length > 0) {
        check(page, `${flavour} scroll page ${++pages}`);
        page = await call(srv, 'POST', '/_search/scroll', { scroll: '1m', scroll_id: page.json._scroll_id });
      }
      assert.equal(pages, 3, flavour);
    }

    // Field patterns stand for the text and keyword fields the index maps.
    const one = { query: { bool: { must: [{ match: { message: 'timeout' } }], filter: [{ term: { level: 'error' } }, { term: { bytes: 0 } }] } } };
    const star = await search(servers.os, 'logs', { ...one, highlight: { fields: { '*': {} } } });
    assert.deepEqual(star.json.hits.hits[0].highlight, { level: ['<em>error</em>'], message: ['request 0 failed with <em>timeout</em>'] });
    const m = await search(servers.os, 'logs', { ...one, highlight: { fields: { 'm*': {} } } });
    assert.deepEqual(m.json.hits.hits[0].highlight, { message: ['request 0 failed with <em>timeout</em>'] });
    // The dashboards' own tags, through their clients.
    const os = await clients.os.search({ index: 'logs', body: { ...one, highlight: { pre_tags: ['@opensearch-dashboards-highlighted-field@'], post_tags: ['@/opensearch-dashboards-highlighted-field@'], fields: { '*': {} }, fragment_size: 2147483647 } } });
    assert.deepEqual(os.body.hits.hits[0].highlight.message, ['request 0 failed with @opensearch-dashboards-highlighted-field@timeout@/opensearch-dashboards-highlighted-field@']);
    const es = await clients.es.search({ index: 'logs', ...one, highlight: { pre_tags: ['@kibana-highlighted-field@'], post_tags: ['@/kibana-highlighted-field@'], fields: { '*': {} }, fragment_size: 2147483647 } });
    assert.deepEqual(es.hits.hits[0].highlight.level, ['@kibana-highlighted-field@error@/kibana-highlighted-field@']);
  });

  test('date histograms take fixed intervals in every unit with any count', async () => {
    const recent = { range: { '@timestamp': { gte: 'now-1h' } } };
    for (const [interval, ms] of [['60000ms', 60000], ['1000ms', 1000], ['90s', 90000], ['7m', 420000], ['2h', 7200000], ['1d', 86400000]]) {
      const want = {};
      for (const l of RECENT) {
        const key = Math.floor(l.ts / ms) * ms;
        want[key] = (want[key] ?? 0) + 1;
      }
      for (const [flavour, srv] of both()) {
        const r = await search(srv, 'logs', { size: 0, query: recent, aggs: { h: { date_histogram: { field: '@timestamp', fixed_interval: interval, min_doc_count: 1 } } } });
        assert.equal(r.status, 200, `${flavour} ${interval}: ${r.text}`);
        const got = Object.fromEntries(r.json.aggregations.h.buckets.map((b) => [b.key, b.doc_count]));
        assert.deepEqual(got, want, `${flavour} ${interval}`);
      }
    }
    const bad = await search(servers.os, 'logs', { size: 0, aggs: { h: { date_histogram: { field: '@timestamp', fixed_interval: '1.5ms' } } } });
    assert.equal(bad.status, 400, bad.text);
  });

  test('a raw-data panel asks for its time field in the nanosecond format', async () => {
    // As a metrics dashboard's raw-data query sends it through the multi-search endpoint.
    const header = { search_type: 'query_then_fetch', ignore_unavailable: true, index: 'logs' };
    const body = {
      size: 500,
      query: {
        bool: {
          filter: [
            { range: { '@timestamp': { gte: BASE - 4 * 60 * MINUTE, lte: BASE + MINUTE, format: 'epoch_millis' } } },
            { query_string: { analyze_wildcard: true, query: '*' } },
          ],
        },
      },
      sort: [{ '@timestamp': { order: 'desc', format: 'strict_date_optional_time_nanos', unmapped_type: 'boolean' } }, { _doc: { order: 'desc' } }],
      script_fields: {},
      docvalue_fields: [{ field: '@timestamp', format: 'strict_date_optional_time_nanos' }],
    };
    const newest = [...LINES].sort((a, b) => b.ts - a.ts);
    const iso = (l) => new Date(l.ts).toISOString();
    for (const [flavour, srv] of both()) {
      const m = await call(srv, 'POST', '/_msearch?max_concurrent_shard_requests=5', `${JSON.stringify(header)}\n${JSON.stringify(body)}\n`);
      assert.equal(m.status, 200, `${flavour}: ${m.text}`);
      const [r] = m.json.responses;
      assert.equal(r.status ?? 200, 200, `${flavour}: ${JSON.stringify(r)}`);
      assert.deepEqual(r.hits.hits.map((h) => h._id), idsOf(newest), flavour);
      assert.deepEqual(r.hits.hits.map((h) => h.fields['@timestamp']), newest.map((l) => [iso(l)]), flavour);
      assert.deepEqual(r.hits.hits.map((h) => h.sort[0]), newest.map(iso), flavour);
      const direct = await search(srv, 'logs', body);
      assert.equal(direct.status, 200, `${flavour}: ${direct.text}`);
      assert.deepEqual(direct.json.hits.hits.map((h) => h.fields['@timestamp']), newest.map((l) => [iso(l)]), flavour);
    }
  });

  test('named date formats are read wherever a date format is', async () => {
    // 2024-01-07T03:04:05.678Z: a Sunday, day 7 of ISO week 1 of 2024; and two days before.
    const AT = Date.UTC(2024, 0, 7, 3, 4, 5, 678);
    const DAY = 86400000;
    const day = Date.UTC(2024, 0, 7);
    const time = AT - day;
    const srv = servers.os;
    assert.equal((await call(srv, 'PUT', '/fmt', { mappings: { properties: { ts: { type: 'date' } } } })).status, 200);
    await loadDocs(srv, 'fmt', [['at', { ts: new Date(AT).toISOString() }], ['before', { ts: AT - 2 * DAY }]]);
    const docs = { at: AT, before: AT - 2 * DAY };
    // [format, how it writes the instant, the instant that text reads back as]
    const table = [
      ['epoch_millis', String(AT), AT],
      ['epoch_second', String(AT / 1000), AT],
      ['date_optional_time', '2024-01-07T03:04:05.678Z', AT],
      ['strict_date_optional_time', '2024-01-07T03:04:05.678Z', AT],
      ['strict_date_optional_time_nanos', '2024-01-07T03:04:05.678Z', AT],
      ['strict_date_optional_time||epoch_millis', '2024-01-07T03:04:05.678Z', AT],
      ['epoch_millis||strict_date_optional_time', String(AT), AT],
      ['basic_date', '20240107', day],
      ['basic_date_time', '20240107T030405.678Z', AT],
      ['basic_date_time_no_millis', '20240107T030405Z', AT - 678],
      ['basic_ordinal_date', '2024007', day],
      ['basic_ordinal_date_time', '2024007T030405.678Z', AT],
      ['basic_ordinal_date_time_no_millis', '2024007T030405Z', AT - 678],
      ['basic_time', '030405.678Z', time],
      ['basic_time_no_millis', '030405Z', time - 678],
      ['basic_t_time', 'T030405.678Z', time],
      ['basic_t_time_no_millis', 'T030405Z', time - 678],
      ['basic_week_date', '2024W017', day],
      ['strict_basic_week_date', '2024W017', day],
      ['basic_week_date_time', '2024W017T030405.678Z', AT],
      ['basic_week_date_time_no_millis', '2024W017T030405Z', AT - 678],
      ['date', '2024-01-07', day],
      ['strict_date', '2024-01-07', day],
      ['date_hour', '2024-01-07T03', day + 3 * 3600000],
      ['date_hour_minute', '2024-01-07T03:04', AT - 5678],
      ['date_hour_minute_second', '2024-01-07T03:04:05', AT - 678],
      ['date_hour_minute_second_fraction', '2024-01-07T03:04:05.678', AT],
      ['date_hour_minute_second_millis', '2024-01-07T03:04:05.678', AT],
      ['strict_date_hour_minute_second_millis', '2024-01-07T03:04:05.678', AT],
      ['date_time', '2024-01-07T03:04:05.678Z', AT],
      ['date_time_no_millis', '2024-01-07T03:04:05Z', AT - 678],
      ['hour', '03', 3 * 3600000],
      ['hour_minute', '03:04', time - 5678],
      ['hour_minute_second', '03:04:05', time - 678],
      ['hour_minute_second_fraction', '03:04:05.678', time],
      ['hour_minute_second_millis', '03:04:05.678', time],
      ['ordinal_date', '2024-007', day],
      ['ordinal_date_time', '2024-007T03:04:05.678Z', AT],
      ['ordinal_date_time_no_millis', '2024-007T03:04:05Z', AT - 678],
      ['time', '03:04:05.678Z', time],
      ['time_no_millis', '03:04:05Z', time - 678],
      ['t_time', 'T03:04:05.678Z', time],
      ['t_time_no_millis', 'T03:04:05Z', time - 678],
      ['week_date', '2024-W01-7', day],
      ['week_date_time', '2024-W01-7T03:04:05.678Z', AT],
      ['week_date_time_no_millis', '2024-W01-7T03:04:05Z', AT - 678],
      ['weekyear', '2024', Date.UTC(2024, 0, 1)],
      ['weekyear_week', '2024-W01', Date.UTC(2024, 0, 1)],
      ['weekyear_week_day', '2024-W01-7', day],
      ['year', '2024', Date.UTC(2024, 0, 1)],
      ['year_month', '2024-01', Date.UTC(2024, 0, 1)],
      ['year_month_day', '2024-01-07', day],
      ['strict_year_month_day', '2024-01-07', day],
    ];
    const only = (want) => Object.keys(docs).filter((id) => want(docs[id])).sort();
    const atHit = (r) => r.json.hits.hits.find((h) => h._id === 'at');
    for (const [format, text, back] of table) {
      const ok = (r, road) => assert.equal(r.status, 200, `${format}, ${road}: ${r.text}`);
      // Hit fields.
      let r;
      for (const list of ['docvalue_fields', 'fields']) {
        r = await search(srv, 'fmt', { _source: false, [list]: [{ field: 'ts', format }] });
        ok(r, list);
        assert.deepEqual(atHit(r).fields.ts, [text], `${format}: ${list}`);
      }
      // A sort's values, and search_after given one back.
      r = await search(srv, 'fmt', { _source: false, sort: [{ ts: { order: 'desc', format } }] });
      ok(r, 'sort');
      assert.equal(atHit(r).sort[0], text, `${format}: sort value`);
      r = await search(srv, 'fmt', { _source: false, sort: [{ ts: { order: 'desc', format } }], search_after: [text] });
      ok(r, 'search_after');
      assert.deepEqual(ids(r).sort(), only((t) => t < back), `${format}: search_after`);
      // Keys of terms, date histograms and composite date sources.
      r = await search(srv, 'fmt', {
        size: 0,
        aggs: {
          t: { terms: { field: 'ts', format } },
          h: { date_histogram: { field: 'ts', fixed_interval: '1ms', min_doc_count: 1, format } },
          c: { composite: { sources: [{ d: { date_histogram: { field: 'ts', fixed_interval: '1ms', format } } }] } },
        },
      });
      ok(r, 'aggregations');
      const a = r.json.aggregations;
      assert.equal(a.t.buckets.find((b) => b.key === AT).key_as_string, text, `${format}: terms`);
      assert.equal(a.h.buckets.find((b) => b.key === AT).key_as_string, text, `${format}: date_histogram`);
      assert.equal(a.c.buckets[1].key.d, text, `${format}: composite`);
      // A range query reads its bounds in the format.
      r = await search(srv, 'fmt', { _source: false, query: { range: { ts: { gte: text, format } } } });
      ok(r, 'range');
      assert.deepEqual(ids(r).sort(), only((t) => t >= back), `${format}: range`);
    }
    // A format the server cannot read is refused wherever it is given.
    for (const body of [
      { docvalue_fields: [{ field: 'ts', format: 'strict_date_optional_timez' }] },
      { sort: [{ ts: { format: 'yyyy-QQ' } }] },
      { query: { range: { ts: { gte: '2024', format: 'date||' } } } },
      { size: 0, aggs: { c: { composite: { sources: [{ d: { date_histogram: { field: 'ts', fixed_interval: '1d', format: 'nope' } } }] } } } },
    ]) {
      const r = await search(srv, 'fmt', body);
      assert.equal(r.status, 400, `${JSON.stringify(body)}: ${r.text}`);
      assert.match(r.json.error.reason, /Invalid format/, r.text);
    }
  });

  test('a top-level knn takes its filter as a list of queries', async () => {
    const near = (filter) => ({ size: 40, _source: false, knn: { field: 'v', query_vector: [0, 1], k: 40, num_candidates: 100, ...(filter === undefined ? {} : { filter }) } });
    const all = await search(servers.es, 'logs', near());
    assert.equal(all.status, 200, all.text);
    assert.equal(all.json.hits.hits.length, 40);
    const rows = [
      // [filter, the ids kept]
      [[], idsOf(LINES)],
      [[{ term: { level: 'error' } }], idsOf(LINES.filter((l) => l.level === 'error'))],
      [[{ term: { level: 'error' } }, { range: { bytes: { lt: 1000 } } }], ['0', '4', '8']],
      [{ term: { level: 'warn' } }, idsOf(LINES.filter((l) => l.level === 'warn'))],
    ];
    for (const [filter, want] of rows) {
      const r = await search(servers.es, 'logs', near(filter));
      assert.equal(r.status, 200, `${JSON.stringify(filter)}: ${r.text}`);
      assert.deepEqual(ids(r).sort(), [...want].sort(), JSON.stringify(filter));
    }
    // As the client library sends it by default.
    const viaClient = await clients.es.search({ index: 'logs', knn: { field: 'v', query_vector: [0, 1], k: 3, num_candidates: 10, filter: [] } });
    assert.equal(viaClient.hits.hits.length, 3);
  });
});
