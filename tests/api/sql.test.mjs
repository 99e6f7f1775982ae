// The SQL endpoint over HTTP: grouped and plain counts answered in the SQL plugin's JSON shape
// or as CSV, the refused forms, body errors, both routes and the OpenSearch client.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as OsClient } from '@opensearch-project/opensearch';
import { parse as parseCsv } from 'csv-parse/sync';

import { assertError, call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const UNSUPPORTED =
  'unsupported SQL: the minimal _sql translator supports SELECT <field>, count(*) [WHERE ...] GROUP BY <field> [ORDER BY] [LIMIT] (and plain count(*)). Rewrite as a DSL aggregation for anything else.';

describe('SQL endpoint', () => {
  let srv;
  const sql = (query, { path = '/_sql', qs = '', extra = {} } = {}) => call(srv, 'POST', `${path}${qs}`, { query, ...extra });

  async function load(index, properties, docs) {
    const made = await call(srv, 'PUT', `/${index}`, { mappings: { properties } });
    assert.equal(made.status, 200, made.text);
    for (let i = 0; i < docs.length; i += 5000) {
      const lines = docs.slice(i, i + 5000).flatMap((d) => [JSON.stringify({ index: { _index: index } }), JSON.stringify(d)]);
      const r = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n');
      assert.equal(r.json?.errors, false, r.text.slice(0, 500));
    }
    await call(srv, 'POST', `/${index}/_refresh`);
  }

  // Matching documents: status s1 seven times down to s7 once; around them documents that
  // each miss one filter and would otherwise lead the table.
  const logs = [];
  for (let k = 1; k <= 7; k++)
    for (let j = 0; j < 8 - k; j++) logs.push({ status: `s${k}`, level: 'error', code: 500 + k * 10 + j });
  for (let j = 0; j < 10; j++) {
    logs.push({ status: 'miss-level', level: 'warn', code: 500 });
    logs.push({ status: 'miss-high', level: 'error', code: 600 });
    logs.push({ status: 'miss-low', level: 'error', code: 499 });
  }

  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'admin-k', 'security.keys': 'reader|rsecret|*|read;writer|wsecret|*|write' } });
    srv.headers = { authorization: 'Bearer admin-k' };
    const props = { status: { type: 'keyword' }, level: { type: 'keyword' }, code: { type: 'integer' }, tag: { type: 'keyword' } };
    await load('logs', props, logs);
    await load('odd', props, [
      { status: 'plain', code: 1, tag: 'a' },
      { status: 'plain', code: 1, tag: 'b' },
      { status: 'plain', code: 2, tag: 'c' },
      { status: 'a,b', code: 2, tag: 'd' },
      { status: 'a,b', code: 3, tag: 'a' },
      { status: 'say "hi"', code: 3, tag: 'e' },
    ]);
    await load('big', { n: { type: 'integer' } }, Array.from({ length: 10050 }, (_, n) => ({ n })));
  });
  after(async () => srv?.stop());

  test('a grouped count with filters, ordering and a limit, on both routes', async () => {
    const statement =
      "select STATUS, COUNT(*) n from db.logs where level = 'error' and code >= 500 and code < 600 group by status order by n desc limit 5";
    const want = {
      schema: [
        { name: 'STATUS', type: 'keyword' },
        { name: 'n', type: 'long' },
      ],
      datarows: [['s1', 7], ['s2', 6], ['s3', 5], ['s4', 4], ['s5', 3]],
      total: 5,
      size: 5,
      status: 200,
    };
    for (const path of ['/_sql', '/_plugins/_sql']) {
      const r = await sql(statement, { path });
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(r.json, want, path);
      assert.deepEqual(Object.keys(r.json), ['schema', 'datarows', 'total', 'size', 'status']);
    }
    // Without LIMIT every group comes back (up to the default of 100).
    const all = await sql("SELECT status, count(*) FROM logs WHERE level = 'error' AND code >= 500 AND code < 600 GROUP BY status");
    assert.deepEqual(all.json.datarows.map((r) => r[1]), [7, 6, 5, 4, 3, 2, 1]);
    // Terms keys are texts, numbers included; a field item shows the group key whatever it names.
    const codes = await sql('SELECT other, count(*) c FROM odd GROUP BY code');
    assert.deepEqual(codes.json.datarows, [['1', 2], ['2', 2], ['3', 2]]);
    assert.deepEqual(codes.json.schema.map((c) => c.name), ['other', 'c']);
  });

  test('plain counts are exact, filtered with IN and either quote, and a field column is empty', async () => {
    const big = await sql('SELECT COUNT(*) FROM big');
    assert.deepEqual(big.json, { schema: [{ name: 'count', type: 'long' }], datarows: [[10050]], total: 1, size: 1, status: 200 });
    assert.deepEqual((await sql('SELECT count(*) FROM big WHERE n >= 50')).json.datarows, [[10000]]);
    assert.deepEqual((await sql('SELECT count(*) FROM big LIMIT 3')).json.datarows, [[10050]]);
    const inList = await sql(`SELECT tag, count(*) FROM odd WHERE tag IN ('a', "b", c)`);
    assert.deepEqual(inList.json.datarows, [['', 4]]);
    const csv = await sql('SELECT count(*) FROM big', { qs: '?format=csv' });
    assert.equal(csv.status, 200);
    assert.equal(csv.headers['content-type'], 'text/plain; charset=utf-8');
    assert.equal(csv.text, 'count\n10050\n');
  });

  test('CSV quotes keys with commas and quotes, ends every line, and the parameter wins over the body', async () => {
    const statement = 'SELECT status, count(*) FROM odd GROUP BY status';
    const csv = await sql(statement, { qs: '?format=csv', extra: { format: 'json' } });
    assert.equal(csv.status, 200, csv.text);
    assert.equal(csv.text, 'status,count\nplain,3\n"a,b",2\n"say ""hi""",1\n');
    assert.deepEqual(parseCsv(csv.text), [['status', 'count'], ['plain', '3'], ['a,b', '2'], ['say "hi"', '1']]);
    assert.equal((await sql(statement, { extra: { format: 'csv' } })).text, csv.text);
    const json = await sql(statement, { qs: '?format=json', extra: { format: 'csv' } });
    assert.deepEqual(json.json.datarows, [['plain', 3], ['a,b', 2], ['say "hi"', 1]]);
    const numeric = await sql('SELECT code, count(*) FROM odd GROUP BY code', { qs: '?a=1&format=csv' });
    assert.deepEqual(parseCsv(numeric.text, { columns: true }), [
      { code: '1', count: '2' },
      { code: '2', count: '2' },
      { code: '3', count: '2' },
    ]);
  });

  test('statements outside the subset and malformed bodies are refused', async () => {
    for (const statement of [
      'SELECT status FROM logs GROUP BY status',
      'SELECT * FROM logs',
      'SELECT count(status) FROM logs',
      "SELECT count(*) FROM logs WHERE level = 'error' OR code = 500",
      'SELECT count(*) FROM logs WHERE code != 500',
      'SELECT status, count(*) AS n FROM logs GROUP BY status',
      'SELECT count(*) FROM logs;',
      'SELECT count(*) FROM logs WHERE a = 1 AND',
      "SELECT count(*) FROM logs WHERE a = 'open",
      '',
    ]) {
      for (const path of ['/_sql', '/_plugins/_sql'])
        assertError(await sql(statement, { path }), 400, 'illegal_argument_exception', UNSUPPORTED);
    }
    const notJson = 'request body is not valid JSON';
    assertError(await call(srv, 'POST', '/_sql', '{"query": '), 400, 'parsing_exception', notJson);
    assertError(await call(srv, 'POST', '/_sql'), 400, 'parsing_exception', notJson);
    for (const body of [{}, { query: 5 }, { sql: 'SELECT count(*) FROM logs' }, ['SELECT count(*) FROM logs']])
      assertError(await call(srv, 'POST', '/_plugins/_sql', body), 400, 'parsing_exception', '_sql requires a "query" string');
    // A missing index is the search's own answer.
    for (const statement of ['SELECT count(*) FROM nope', 'SELECT s, count(*) FROM nope GROUP BY s'])
      assertError(await sql(statement), 404, 'index_not_found_exception', 'no such index [nope]');
    // Only POST is routed.
    const get = await call(srv, 'GET', '/_sql');
    assert.deepEqual(get.json, { error: 'no handler found for uri [/_sql] and method [GET]', status: 400 });
    // Nothing was changed by any of it.
    assert.deepEqual((await sql('SELECT count(*) FROM logs')).json.datarows, [[logs.length]]);
  });

  test('scoped keys are refused: the statement names its index where the key check does not look', async () => {
    for (const [secret, name] of [['rsecret', 'reader'], ['wsecret', 'writer']])
      for (const path of ['/_sql', '/_plugins/_sql']) {
        const r = await call(srv, 'POST', path, { query: 'SELECT count(*) FROM logs' }, { authorization: `Bearer ${secret}` });
        assert.equal(r.status, 403, r.text);
        assert.equal(r.json.error.reason, `api key '${name}' is not authorized for administrative endpoints`);
      }
  });

  test('the OpenSearch client reaches the plugin route through its transport', async () => {
    const client = new OsClient({ node: srv.url, auth: { username: 'elastic', password: 'admin-k' } });
    const res = await client.transport.request({
      method: 'POST',
      path: '/_plugins/_sql',
      body: { query: "SELECT status, count(*) FROM odd WHERE code <= 2 GROUP BY status" },
    });
    assert.equal(res.statusCode, 200);
    assert.deepEqual(res.body.datarows, [['plain', 3], ['a,b', 1]]);
    await assert.rejects(
      client.transport.request({ method: 'POST', path: '/_plugins/_sql', body: { query: 'SELECT * FROM odd' } }),
      (e) => e.meta?.statusCode === 400 && e.meta.body.error.reason === UNSUPPORTED,
    );
  });
});
