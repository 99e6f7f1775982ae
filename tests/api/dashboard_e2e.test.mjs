// A day's work of the tools that sit on top of a log index, end to end, with the bodies they
// send: a log view (a date range filter, a query, the time field sorted with the options such
// views add to every clause, every value in "fields", highlights in the view's own tags and a
// histogram of the hits over time), a metrics panel (a fixed interval in milliseconds with
// average and maximum per bucket) and an alerting rule run by an alerting engine on the Python
// client (an error query beside a time window). Each answer is checked against the lines the
// test wrote.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';
import { Client as OsClient } from '@opensearch-project/opensearch';

import { call, loadDocs } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const MINUTE = 60000;
const BASE = Math.floor(Date.now() / MINUTE) * MINUTE - MINUTE;
const iso = (ms) => new Date(ms).toISOString();

// 120 lines, one every 30 seconds over the last hour: every fifth an error that timed out, the
// bytes served growing with the line's number.
const LINES = Array.from({ length: 120 }, (_, i) => {
  const ts = BASE - i * 30000;
  const error = i % 5 === 0;
  return {
    id: `l${i}`,
    ts,
    error,
    bytes: 1000 + i * 10,
    doc: {
      '@timestamp': iso(ts),
      level: error ? 'error' : 'info',
      message: error ? `GET /cart ${i} failed with timeout` : `GET /cart ${i} served`,
      host: { name: `web-${i % 4}` },
      bytes: 1000 + i * 10,
    },
  };
});

const MAPPINGS = {
  properties: {
    '@timestamp': { type: 'date' },
    level: { type: 'keyword' },
    message: { type: 'text' },
    host: { properties: { name: { type: 'keyword' } } },
    bytes: { type: 'long' },
  },
};

// The view's window: the last 40 minutes.
const FROM = BASE - 40 * MINUTE;
const TO = BASE + MINUTE;
const inWindow = (l) => l.ts >= FROM && l.ts <= TO;

function python() {
  for (const p of ['/usr/bin/python3', ...(process.env.PATH ?? '').split(':').map((d) => path.join(d, 'python3'))]) {
    if (fs.existsSync(p)) return p;
  }
  return null;
}

describe('a log view, a metrics panel and an alerting rule', () => {
  let os;
  let es;
  before(async () => {
    [os, es] = await Promise.all([
      startServer({ config: { 'server.api-key': 'none' } }),
      startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' } }),
    ]);
    for (const srv of [os, es]) {
      const r = await call(srv, 'PUT', '/web-logs', { mappings: MAPPINGS });
      assert.equal(r.status, 200, r.text);
      await loadDocs(srv, 'web-logs', LINES.map((l) => [l.id, l.doc]));
    }
  });
  after(async () => Promise.all([os?.stop(), es?.stop()]));

  test('the log view lists the timeouts of its window, newest first, marked and counted over time', async () => {
    const want = LINES.filter((l) => l.error && inWindow(l)).sort((a, b) => b.ts - a.ts);
    // Per 30-second bucket, as the view's histogram draws it.
    const buckets = {};
    for (const l of want) buckets[Math.floor(l.ts / 30000) * 30000] = (buckets[Math.floor(l.ts / 30000) * 30000] ?? 0) + 1;

    // The Elasticsearch-flavoured view, with a query in the query-string language.
    const kibana = {
      track_total_hits: true,
      sort: [
        { '@timestamp': { order: 'desc', format: 'strict_date_optional_time', unmapped_type: 'boolean' } },
        { _doc: { order: 'desc', unmapped_type: 'boolean' } },
      ],
      fields: [{ field: '*', include_unmapped: 'true' }, { field: '@timestamp', format: 'strict_date_optional_time' }],
      size: 500,
      version: true,
      script_fields: {},
      stored_fields: ['*'],
      runtime_mappings: {},
      _source: false,
      query: {
        bool: {
          must: [],
          filter: [
            { query_string: { query: 'message:timeout', analyze_wildcard: true, time_zone: 'Europe/Berlin' } },
            { range: { '@timestamp': { format: 'strict_date_optional_time', gte: iso(FROM), lte: iso(TO) } } },
          ],
          should: [],
          must_not: [],
        },
      },
      highlight: { pre_tags: ['@kibana-highlighted-field@'], post_tags: ['@/kibana-highlighted-field@'], fields: { '*': {} }, fragment_size: 2147483647 },
      aggs: { 2: { date_histogram: { field: '@timestamp', fixed_interval: '30s', time_zone: 'Europe/Berlin', min_doc_count: 1 } } },
    };
    const client = new EsClient({ node: es.url });
    try {
      const r = await client.search({ index: 'web-logs', ...kibana });
      assert.equal(r.hits.total.value, want.length);
      assert.deepEqual(r.hits.hits.map((h) => h._id), want.map((l) => l.id));
      for (const [h, l] of r.hits.hits.map((h, k) => [h, want[k]])) {
        assert.equal(h._version, 1);
        assert.equal('_source' in h, false);
        assert.deepEqual(h.sort, [iso(l.ts), h.sort[1]]);
        assert.deepEqual(h.fields, {
          '@timestamp': [iso(l.ts)],
          level: ['error'],
          message: [l.doc.message],
          'host.name': [l.doc.host.name],
          bytes: [l.bytes],
        });
        assert.deepEqual(h.highlight, { message: [l.doc.message.replace('timeout', '@kibana-highlighted-field@timeout@/kibana-highlighted-field@')] });
      }
      const drawn = Object.fromEntries(r.aggregations['2'].buckets.map((b) => [b.key, b.doc_count]));
      assert.deepEqual(drawn, buckets);
    } finally {
      await client.close();
    }

    // The OpenSearch-flavoured view: its query language writes a match, its dates come as
    // docvalue fields, and its highlights carry its own tags.
    const dashboards = {
      version: true,
      size: 500,
      sort: [{ '@timestamp': { order: 'desc', unmapped_type: 'boolean' } }],
      aggs: { 2: { date_histogram: { field: '@timestamp', fixed_interval: '30s', time_zone: 'UTC', min_doc_count: 1 } } },
      stored_fields: ['*'],
      script_fields: {},
      docvalue_fields: [{ field: '@timestamp', format: 'date_time' }],
      _source: { excludes: [] },
      query: {
        bool: {
          must: [],
          filter: [
            { bool: { should: [{ match: { message: 'timeout' } }], minimum_should_match: 1 } },
            { range: { '@timestamp': { gte: iso(FROM), lte: iso(TO), format: 'strict_date_optional_time' } } },
          ],
          should: [],
          must_not: [],
        },
      },
      highlight: { pre_tags: ['@opensearch-dashboards-highlighted-field@'], post_tags: ['@/opensearch-dashboards-highlighted-field@'], fields: { '*': {} }, fragment_size: 2147483647 },
    };
    const osClient = new OsClient({ node: os.url });
    try {
      const { body } = await osClient.search({ index: 'web-logs', body: dashboards });
      assert.deepEqual(body.hits.hits.map((h) => h._id), want.map((l) => l.id));
      for (const [h, l] of body.hits.hits.map((h, k) => [h, want[k]])) {
        assert.deepEqual(h.sort, [l.ts]);
        assert.deepEqual(h.fields, { '@timestamp': [iso(l.ts)] });
        assert.deepEqual(h._source, l.doc);
        assert.match(h.highlight.message[0], /@opensearch-dashboards-highlighted-field@timeout@\/opensearch-dashboards-highlighted-field@/);
      }
      assert.deepEqual(Object.fromEntries(body.aggregations['2'].buckets.map((b) => [b.key, b.doc_count])), buckets);
    } finally {
      await osClient.close();
    }
  });

  test('the metrics panel draws a minute per bucket with the average and the largest response', async () => {
    const from = BASE - 30 * MINUTE;
    const to = BASE;
    const lines = LINES.filter((l) => l.ts >= from && l.ts <= to);
    const want = {};
    for (let t = Math.floor(from / MINUTE) * MINUTE; t <= to; t += MINUTE) want[t] = [];
    for (const l of lines) want[Math.floor(l.ts / MINUTE) * MINUTE].push(l.bytes);
    // The panel's data source sends one header and body pair per query.
    const header = { search_type: 'query_then_fetch', ignore_unavailable: true, index: 'web-logs' };
    const panel = {
      size: 0,
      query: {
        bool: {
          filter: [
            { range: { '@timestamp': { gte: from, lte: to, format: 'epoch_millis' } } },
            { query_string: { analyze_wildcard: true, query: 'message:GET' } },
          ],
        },
      },
      aggs: {
        2: {
          date_histogram: { fixed_interval: '60000ms', field: '@timestamp', min_doc_count: 0, extended_bounds: { min: from, max: to }, format: 'epoch_millis' },
          aggs: { 1: { avg: { field: 'bytes' } }, 3: { max: { field: 'bytes' } } },
        },
      },
    };
    for (const srv of [os, es]) {
      const r = await call(srv, 'POST', '/_msearch', `${JSON.stringify(header)}\n${JSON.stringify(panel)}\n`, 'application/x-ndjson');
      assert.equal(r.status, 200, r.text);
      const [answer] = r.json.responses;
      assert.equal(answer.status, 200, JSON.stringify(answer));
      assert.equal(answer.hits.total.value, lines.length);
      const drawn = answer.aggregations['2'].buckets;
      assert.deepEqual(drawn.map((b) => b.key), Object.keys(want).map(Number));
      for (const b of drawn) {
        const bytes = want[b.key];
        assert.equal(b.key_as_string, String(b.key));
        assert.equal(b.doc_count, bytes.length, JSON.stringify(b));
        assert.equal(b['1'].value, bytes.length ? bytes.reduce((a, x) => a + x, 0) / bytes.length : null);
        assert.equal(b['3'].value, bytes.length ? Math.max(...bytes) : null);
      }
    }
  });

  test('the alerting rule fires on the errors of its window', async (t) => {
    const py = python();
    if (!py) {
      t.skip('python3 is not installed');
      return;
    }
    // The rule looks at the last ten minutes, as its engine writes the window: absolute bounds
    // beside the rule's query, sorted by time, with the hits counted exactly.
    const start = BASE - 10 * MINUTE + 15000;
    const end = BASE + 15000;
    const want = LINES.filter((l) => l.error && l.ts > start && l.ts <= end).map((l) => l.id).reverse();
    const script = [
      'import json, sys',
      'from elasticsearch import Elasticsearch',
      'es = Elasticsearch([sys.argv[1]])',
      'query = {"bool": {"filter": [{"query_string": {"query": "level:error"}},',
      '                             {"range": {"@timestamp": {"gt": sys.argv[2], "lte": sys.argv[3]}}}]}}',
      'res = es.search(index="web-logs", body={"query": query, "sort": [{"@timestamp": {"order": "asc"}}],',
      '                                         "size": 100, "track_total_hits": True})',
      'count = es.count(index="web-logs", body={"query": query})',
      'print(json.dumps({"ids": [h["_id"] for h in res["hits"]["hits"]],',
      '                  "total": res["hits"]["total"]["value"], "count": count["count"]}))',
    ].join('\n');
    const out = await new Promise((resolve, reject) =>
      execFile(py, ['-c', script, es.url, iso(start), iso(end)], (err, stdout, stderr) =>
        err ? reject(new Error(`${err.message}\n${stderr.slice(-2000)}`)) : resolve(stdout),
      ),
    );
    const got = JSON.parse(out);
    assert.ok(want.length >= 3);
    assert.deepEqual(got, { ids: want, total: want.length, count: want.length });
  });
});
