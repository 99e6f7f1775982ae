// A delete by query removes at most what it was asked to: max_docs in the body or the query
// string (and the older "size") bounds it, through every official client; options it does not
// carry out and unknown keys of the _delete_by_query and _count bodies are refused before
// anything is deleted; and in a raft cluster every node ends with the same documents.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';
import { Client as OsClient } from '@opensearch-project/opensearch';
import { Client as Es7Client } from 'es7';

import { startCluster } from './lib/cluster.mjs';
import { call } from './lib/http.mjs';
import { RAFT, converged, leaderOf, settled } from './lib/raft_cluster.mjs';
import { startServer } from './lib/server.mjs';

const N = 20;
const MATCHING = { range: { n: { lte: 10 } } }; // 10 of the 20 documents
const bulkBody = (index) =>
  Array.from({ length: N }, (_, i) => `{"index":{"_index":"${index}","_id":"d${i + 1}"}}\n{"n":${i + 1}}\n`).join('');

// Debian's interpreter, which sees Debian's python3-* packages; else whatever python3 is first.
function python() {
  for (const p of ['/usr/bin/python3', ...(process.env.PATH ?? '').split(':').map((d) => path.join(d, 'python3'))]) {
    if (fs.existsSync(p)) return p;
  }
  return null;
}

describe('delete by query with a limit', () => {
  let srv;
  before(async () => (srv = await startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' } })));
  after(async () => srv?.stop());

  let seq = 0;
  async function fresh() {
    const index = `d${++seq}`;
    assert.equal((await call(srv, 'PUT', `/${index}`, { mappings: { properties: { n: { type: 'long' } } } })).status, 200);
    const r = await call(srv, 'POST', '/_bulk', bulkBody(index));
    assert.equal(r.json.errors, false, r.text);
    return index;
  }
  const count = async (index, query) => (await call(srv, 'POST', `/${index}/_count`, query ? { query } : undefined)).json.count;
  // What is left of the 20: how many, and how many of them still match.
  const left = async (index) => [await count(index), await count(index, MATCHING)];

  test('max_docs, in the body or the query string, and size bound the deletion', async () => {
    const rows = [
      // [what, query string, body extras, deleted]
      ['max_docs in the query string', '?max_docs=3', {}, 3],
      ['max_docs in the body', '', { max_docs: 3 }, 3],
      ['size in the query string', '?size=3', {}, 3],
      ['size in the body', '', { size: 3 }, 3],
      ['the same limit twice', '?max_docs=3', { max_docs: 3 }, 3],
      ['a limit above the matches', '?max_docs=50', {}, 10],
      ['conflicts=proceed', '?max_docs=4&conflicts=proceed', {}, 4],
      ['no limit', '', {}, 10],
    ];
    for (const [what, qs, extra, deleted] of rows) {
      const index = await fresh();
      const r = await call(srv, 'POST', `/${index}/_delete_by_query${qs}`, { query: MATCHING, ...extra });
      assert.equal(r.status, 200, `${what}: ${r.text}`);
      assert.deepEqual([r.json.total, r.json.deleted, r.json.version_conflicts, r.json.failures], [deleted, deleted, 0, []], what);
      assert.deepEqual(await left(index), [N - deleted, 10 - deleted], `${what}: only matches went`);
    }
  });

  test('what is not carried out is refused and nothing is deleted', async () => {
    const index = await fresh();
    const rows = [
      // [query string, body, status, error type, part of the reason]
      ['', { query: MATCHING, slice: { id: 0, max: 2 } }, 400, 'illegal_argument_exception', '[slice]'],
      ['', { query: MATCHING, sort: [{ n: 'desc' }], max_docs: 2 }, 400, 'illegal_argument_exception', '[sort]'],
      ['?sort=n:desc&max_docs=2', { query: MATCHING }, 400, 'illegal_argument_exception', '[sort]'],
      ['?from=5', { query: MATCHING }, 400, 'illegal_argument_exception', '[from]'],
      ['', { query: MATCHING, foo: 1 }, 400, 'parsing_exception', '[foo]'],
      ['', { query: MATCHING, max_docs: 0 }, 400, 'illegal_argument_exception', '[max_docs]'],
      ['?max_docs=-2', { query: MATCHING }, 400, 'illegal_argument_exception', '[max_docs]'],
      ['?max_docs=abc', { query: MATCHING }, 400, 'illegal_argument_exception', '[max_docs]'],
      ['?max_docs=2', { query: MATCHING, max_docs: 3 }, 400, 'illegal_argument_exception', 'two different values'],
      ['?conflicts=ignore', { query: MATCHING }, 400, 'illegal_argument_exception', 'conflicts'],
    ];
    for (const [qs, body, status, type, says] of rows) {
      const what = `${qs} ${JSON.stringify(body)}`;
      const r = await call(srv, 'POST', `/${index}/_delete_by_query${qs}`, body);
      assert.equal(r.status, status, `${what}: ${r.text}`);
      assert.equal(r.json.error.type, type, what);
      assert.ok(r.json.error.reason.includes(says), `${what}: ${r.json.error.reason}`);
    }
    // Across indexes too, before the first index is touched.
    const other = await fresh();
    const r = await call(srv, 'POST', `/${other},${index}/_delete_by_query`, { query: MATCHING, slice: { id: 0, max: 2 } });
    assert.equal(r.status, 400, r.text);
    assert.deepEqual([await left(index), await left(other)], [[N, 10], [N, 10]]);
    // A count's body holds its query and nothing else, as a search's holds only what it reads.
    for (const body of [{ query: MATCHING, foo: 1 }, { query: MATCHING, min_score: 2 }, { query: MATCHING, size: 0 }]) {
      const c = await call(srv, 'POST', `/${index}/_count`, body);
      assert.equal(c.status, 400, c.text);
      assert.equal(c.json.error.type, 'parsing_exception');
      assert.ok(c.json.error.reason.includes(`[${Object.keys(body)[1]}]`), c.text);
    }
  });

  test('across indexes the limit is the request\'s', async () => {
    const a = await fresh();
    const b = await fresh();
    const r = await call(srv, 'POST', `/${a},${b}/_delete_by_query?max_docs=13`, { query: MATCHING });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual([r.json.total, r.json.deleted], [13, 13]);
    const [la, lb] = [await left(a), await left(b)];
    assert.equal(la[0] + lb[0], 2 * N - 13);
    assert.equal(la[1] + lb[1], 20 - 13);
  });

  test('through the official clients', async () => {
    const clients = [
      // [name, delete at most three of the matches]
      ['Elasticsearch 8 (max_docs in the body)', async (index) => {
        const c = new EsClient({ node: srv.url });
        try {
          return await c.deleteByQuery({ index, max_docs: 3, query: MATCHING });
        } finally {
          await c.close();
        }
      }],
      ['Elasticsearch 7', async (index) => {
        const c = new Es7Client({ node: srv.url });
        try {
          return (await c.deleteByQuery({ index, max_docs: 3, body: { query: MATCHING } })).body;
        } finally {
          await c.close();
        }
      }],
      ['OpenSearch 3', async (index) => {
        const c = new OsClient({ node: srv.url });
        try {
          return (await c.deleteByQuery({ index, max_docs: 3, body: { query: MATCHING } })).body;
        } finally {
          await c.close();
        }
      }],
    ];
    for (const [name, run] of clients) {
      const index = await fresh();
      const r = await run(index);
      assert.deepEqual([r.total, r.deleted], [3, 3], name);
      assert.deepEqual(await left(index), [N - 3, 7], name);
    }
  });

  test("Debian's Python client: max_docs and size", async (t) => {
    const py = python();
    if (!py) {
      t.skip('python3 is not installed');
      return;
    }
    for (const param of ['max_docs', 'size']) {
      const index = await fresh();
      const script = [
        'import json, sys',
        'from elasticsearch import Elasticsearch',
        'es = Elasticsearch([sys.argv[1]])',
        `r = es.delete_by_query(index=sys.argv[2], body={"query": ${JSON.stringify(MATCHING)}}, ${param}=3)`,
        'print(json.dumps([r["total"], r["deleted"]]))',
      ].join('\n');
      const out = await new Promise((resolve, reject) =>
        execFile(py, ['-W', 'ignore', '-c', script, srv.url, index], (err, stdout, stderr) =>
          err ? reject(new Error(`${err.message}\n${stderr.slice(-2000)}`)) : resolve(stdout),
        ),
      );
      assert.deepEqual(JSON.parse(out), [3, 3], param);
      assert.deepEqual(await left(index), [N - 3, 7], param);
    }
  });
});

describe('delete by query with a limit in a raft cluster', () => {
  let cl;
  before(async () => {
    cl = await startCluster({ size: 3, together: true, config: RAFT });
  });
  after(async () => cl?.stop());

  test('every node holds the same documents afterwards', async () => {
    const L = await leaderOf(cl);
    const via = (L + 1) % 3; // relayed to the leader
    assert.equal((await settled(cl, via, 'PUT', '/rdq', { mappings: { properties: { n: { type: 'long' } } } })).status, 200);
    const b = await settled(cl, via, 'POST', '/_bulk', bulkBody('rdq'));
    assert.equal(b.json.errors, false, b.text);
    const r = await settled(cl, via, 'POST', '/rdq/_delete_by_query?max_docs=4', { query: MATCHING });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual([r.json.total, r.json.deleted], [4, 4]);
    const ids = Array.from({ length: N }, (_, i) => `d${i + 1}`);
    const agreed = await converged(cl, 'rdq', ids);
    assert.equal(Object.keys(agreed).length, N - 4);
    for (const id of ids.filter((x) => !(x in agreed))) assert.ok(Number(id.slice(1)) <= 10, `${id} matched`);
  });
});
