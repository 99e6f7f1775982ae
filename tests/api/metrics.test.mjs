// GET /_metrics: the Prometheus exposition read by a real parser and by a strict line check,
// the values of a fresh server, per-index samples, the guard counters moving, and access.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import parsePrometheus from 'parse-prometheus-text-format';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

// [name, type, has HELP] in exposition order.
const FAMILIES = [
  ['korvanel_up', 'gauge', true],
  ['korvanel_uptime_seconds', 'gauge', false],
  ['korvanel_rss_bytes', 'gauge', false],
  ['korvanel_cpu_cores', 'gauge', false],
  ['korvanel_cpu_seconds_total', 'counter', true],
  ['korvanel_load1', 'gauge', true],
  ['korvanel_cluster_mode', 'gauge', false],
  ['korvanel_fts_max_cols', 'gauge', false],
  ['korvanel_connections_active', 'gauge', true],
  ['korvanel_connections_rejected_total', 'counter', true],
  ['korvanel_request_timeouts_total', 'counter', true],
  ['korvanel_request_budget_trips_total', 'counter', true],
  ['korvanel_too_many_buckets_total', 'counter', true],
  ['korvanel_fallback_iterator_scans_total', 'counter', true],
  ['korvanel_indices', 'gauge', false],
  ['korvanel_docs_total', 'gauge', false],
  ['korvanel_index_docs', 'gauge', true],
  ['korvanel_index_segments', 'gauge', true],
  ['korvanel_index_fts_materialized_columns', 'gauge', true],
];
const PER_INDEX = new Set(['korvanel_index_docs', 'korvanel_index_segments', 'korvanel_index_fts_materialized_columns']);
const DECIMALS = { korvanel_cpu_seconds_total: 3, korvanel_load1: 2 };
const SIGNED = new Set(['korvanel_uptime_seconds', 'korvanel_rss_bytes', 'korvanel_connections_active']);

// Checks every line against the exposition grammar and the family table; gives the samples
// as { name: value } and { name: { index: value } }.
function strictRead(text) {
  assert.ok(text.endsWith('\n'), 'every line ends with a line feed');
  const lines = text.slice(0, -1).split('\n');
  const samples = {};
  let i = 0;
  for (const [name, type, help] of FAMILIES) {
    if (help) assert.match(lines[i++], new RegExp(`^# HELP ${name} \\S.*$`), name);
    assert.equal(lines[i++], `# TYPE ${name} ${type}`);
    const decimals = DECIMALS[name];
    const value = decimals ? `\\d+\\.\\d{${decimals}}` : SIGNED.has(name) ? '-?\\d+' : '\\d+';
    if (PER_INDEX.has(name)) {
      samples[name] = {};
      for (let m; i < lines.length && (m = new RegExp(`^${name}\\{index="([^"\\\\\\n]+)"\\} (${value})$`).exec(lines[i])); i++)
        samples[name][m[1]] = Number(m[2]);
    } else {
      const m = new RegExp(`^${name} (${value})$`).exec(lines[i++]);
      assert.ok(m, `sample of ${name}: ${lines[i - 1]}`);
      samples[name] = Number(m[1]);
    }
  }
  assert.equal(i, lines.length, `unexpected lines: ${lines.slice(i).join(' | ')}`);
  return samples;
}

describe('metrics endpoint', () => {
  let srv;
  const scrape = () => call(srv, 'GET', '/_metrics');

  before(async () => {
    srv = await startServer({
      config: { 'server.api-key': 'admin-k', 'security.keys': 'reader|rsecret|*|read', 'search.max-buckets': 3 },
    });
    srv.headers = { authorization: 'Bearer admin-k' };
  });
  after(async () => srv?.stop());

  test('a fresh server: every family in order, parsed by a Prometheus parser, initial values', async () => {
    const r = await scrape();
    assert.equal(r.status, 200, r.text);
    assert.equal(r.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8');
    const s = strictRead(r.text);
    const parsed = parsePrometheus(r.text);
    assert.deepEqual(
      parsed.map((f) => [f.name, f.type.toLowerCase()]),
      FAMILIES.map(([n, t]) => [n, t]),
    );
    assert.equal(parsed.find((f) => f.name === 'korvanel_up').help, '1 when the server is serving.');
    assert.equal(s.korvanel_up, 1);
    assert.ok(s.korvanel_uptime_seconds >= 0 && s.korvanel_uptime_seconds < 600);
    assert.ok(s.korvanel_rss_bytes > 1 << 20 && s.korvanel_rss_bytes % 4096 === 0, `rss ${s.korvanel_rss_bytes}`);
    assert.ok(s.korvanel_cpu_cores >= 1);
    assert.ok(s.korvanel_cpu_seconds_total > 0);
    assert.equal(s.korvanel_cluster_mode, 0);
    assert.equal(s.korvanel_fts_max_cols, 0);
    // The scrape's own connection is the one open connection.
    assert.equal(s.korvanel_connections_active, 1);
    for (const n of ['connections_rejected', 'request_timeouts', 'request_budget_trips', 'too_many_buckets', 'fallback_iterator_scans'])
      assert.equal(s[`korvanel_${n}_total`], 0, n);
    assert.equal(s.korvanel_indices, 0);
    assert.equal(s.korvanel_docs_total, 0);
    for (const f of PER_INDEX) assert.deepEqual(s[f], {}, f);
  });

  test('per-index samples and counters that move with refusals and document scans', async () => {
    const props = { tag: { type: 'keyword' }, title: { type: 'text' } };
    assert.equal((await call(srv, 'PUT', '/logs', { mappings: { properties: props } })).status, 200);
    const lines = Array.from({ length: 42 }, (_, i) => [
      JSON.stringify({ index: { _index: 'logs', _id: `d${i}` } }),
      JSON.stringify({ tag: `t${i % 6}`, title: `word${i % 2}` }),
    ]).flat();
    const bulk = await call(srv, 'POST', '/_bulk?refresh=true', lines.join('\n') + '\n');
    assert.equal(bulk.json?.errors, false, bulk.text);
    assert.equal((await call(srv, 'PUT', '/empty', {})).status, 200);

    const before = strictRead((await scrape()).text);
    assert.match((await scrape()).text, /^korvanel_index_docs\{index="logs"\} 42$/m);
    assert.equal(before.korvanel_indices, 2);
    assert.equal(before.korvanel_docs_total, 42);
    assert.deepEqual(before.korvanel_index_docs, { logs: 42, empty: 0 });
    assert.deepEqual(new Set(Object.keys(before.korvanel_index_segments)), new Set(['logs', 'empty']));

    const tooMany = await call(srv, 'POST', '/logs/_search', { size: 0, aggs: { t: { terms: { field: 'tag', size: 100 } } } });
    assert.equal(tooMany.status, 400, tooMany.text);
    assert.equal(tooMany.json.error.type, 'too_many_buckets_exception');
    // A script clause no store filter can express is checked document by document.
    const scan = await call(srv, 'POST', '/logs/_search', {
      query: { bool: { filter: [{ script: { script: { source: '1 == 1' } } }] } },
    });
    assert.equal(scan.status, 200, scan.text);

    const after = strictRead((await scrape()).text);
    assert.equal(after.korvanel_too_many_buckets_total, before.korvanel_too_many_buckets_total + 1);
    assert.ok(after.korvanel_fallback_iterator_scans_total > before.korvanel_fallback_iterator_scans_total);
  });

  test('a scoped key is refused; the admin key passes', async () => {
    const r = await call(srv, 'GET', '/_metrics', undefined, { authorization: 'Bearer rsecret' });
    assert.equal(r.status, 403, r.text);
    assert.deepEqual(r.json, {
      error: {
        root_cause: [{ type: 'security_exception', reason: "api key 'reader' is not authorized for the metrics endpoint" }],
        type: 'security_exception',
        reason: "api key 'reader' is not authorized for the metrics endpoint",
      },
      status: 403,
    });
    assert.equal((await call(srv, 'GET', '/_metrics', undefined, { authorization: 'Bearer nope' })).status, 401);
    assert.equal((await scrape()).status, 200);
  });
});
