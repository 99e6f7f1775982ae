// A write does what it was asked or nothing at all: the conditions of every document road
// (if_seq_no/if_primary_term, version/version_type, op_type) are honoured or refused, and a
// request answered with an error has changed nothing, read back afterwards.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as OsClient } from '@opensearch-project/opensearch';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const ndjson = (lines) => lines.map((l) => JSON.stringify(l)).join('\n') + '\n';
const itemOf = (r, i) => Object.values(r.json.items[i])[0];

describe('conditions on every document road', () => {
  let srv;
  before(async () => (srv = await startServer({ config: { 'server.api-key': 'none' } })));
  after(async () => srv?.stop());

  const getDoc = (index, id) => call(srv, 'GET', `/${index}/_doc/${id}`);

  test('a single DELETE honours if_seq_no and version, and a refused one keeps the document', async () => {
    const put = await call(srv, 'PUT', '/cas/_doc/1', { foo: 'bar' });
    assert.equal(put.status, 201, put.text);
    const s = put.json._seq_no;
    const rows = [
      // [query, status, error type]
      [`?if_seq_no=${s + 2}&if_primary_term=1`, 409, 'version_conflict_engine_exception'],
      [`?if_seq_no=${s}&if_primary_term=2`, 409, 'version_conflict_engine_exception'],
      ['?version=1&version_type=external', 409, 'version_conflict_engine_exception'],
      ['?version=0&version_type=external_gte', 409, 'version_conflict_engine_exception'],
      ['?version=99', 400, 'illegal_argument_exception'],
      ['?version=99&version_type=force', 400, 'illegal_argument_exception'],
      ['?version_type=external', 400, 'illegal_argument_exception'],
      [`?if_seq_no=${s}`, 400, 'illegal_argument_exception'],
      ['?if_seq_no=x&if_primary_term=1', 400, 'illegal_argument_exception'],
    ];
    for (const [q, status, type] of rows) {
      const r = await call(srv, 'DELETE', `/cas/_doc/1${q}`);
      assert.equal(r.status, status, `${q}: ${r.text}`);
      assert.equal(r.json.error.type, type, q);
      const kept = await getDoc('cas', '1');
      assert.equal(kept.status, 200, `${q}: the document is kept`);
      assert.deepEqual(kept.json._source, { foo: 'bar' }, q);
      assert.equal(kept.json._seq_no, s, q);
    }
    // Through the official client, as an application holding a stale sequence number does it.
    const client = new OsClient({ node: srv.url });
    try {
      await assert.rejects(client.delete({ index: 'cas', id: '1', if_seq_no: s + 5, if_primary_term: 1 }), (e) => e.meta?.statusCode === 409);
      assert.equal((await getDoc('cas', '1')).status, 200);
      const ok = await client.delete({ index: 'cas', id: '1', if_seq_no: s, if_primary_term: 1 });
      assert.equal(ok.body.result, 'deleted');
    } finally {
      await client.close();
    }
    assert.equal((await getDoc('cas', '1')).status, 404);
    // A version the client keeps: above the stored one deletes, and is the version answered.
    await call(srv, 'PUT', '/cas/_doc/2', { foo: 'baz' });
    const ext = await call(srv, 'DELETE', '/cas/_doc/2?version=99&version_type=external');
    assert.equal(ext.status, 200, ext.text);
    assert.deepEqual([ext.json.result, ext.json._version], ['deleted', 99]);
    // A condition on a document that is not there cannot hold.
    const gone = await call(srv, 'DELETE', `/cas/_doc/2?if_seq_no=${s}&if_primary_term=1`);
    assert.equal(gone.status, 409, gone.text);
  });

  test('version, version_type, if_seq_no and op_type mean the same on every road, or are refused', async () => {
    await call(srv, 'PUT', '/roads', { mappings: { properties: { n: { type: 'long' } } } });
    // Each road as a single request and as a bulk item; a bulk item carries the conditions on
    // its action line. A write that goes through leaves "n" at 1.
    const roads = [
      ['PUT _doc', (id, q) => call(srv, 'PUT', `/roads/_doc/${id}${q}`, { n: 1 })],
      ['POST _doc', (id, q) => call(srv, 'POST', `/roads/_doc/${id}${q}`, { n: 1 })],
      ['PUT _create', (id, q) => call(srv, 'PUT', `/roads/_create/${id}${q}`, { n: 1 })],
      ['POST _update', (id, q) => call(srv, 'POST', `/roads/_update/${id}${q}`, { doc: { n: 1 } })],
      ['DELETE', (id, q) => call(srv, 'DELETE', `/roads/_doc/${id}${q}`)],
      ['bulk index', (id, q) => bulkItem('index', id, q, { n: 1 })],
      ['bulk create', (id, q) => bulkItem('create', id, q, { n: 1 })],
      ['bulk update', (id, q) => bulkItem('update', id, q, { doc: { n: 1 } })],
      ['bulk delete', (id, q) => bulkItem('delete', id, q)],
    ];
    // One item beside an unconditional write that must land whatever the item does.
    async function bulkItem(action, id, q, source) {
      const meta = { _index: 'roads', _id: id };
      for (const [k, v] of new URLSearchParams(q)) meta[k] = /^-?\d+$/.test(v) ? Number(v) : v;
      const lines = [{ [action]: meta }, ...(source ? [source] : []), { index: { _index: 'roads', _id: `${id}-beside` } }, { n: 9 }];
      const r = await call(srv, 'POST', '/_bulk', ndjson(lines));
      assert.equal(r.status, 200, r.text);
      assert.equal(itemOf(r, 1).status, 201, `the item beside ${id} landed`);
      return { status: itemOf(r, 0).status, json: { error: itemOf(r, 0).error } };
    }
    const ROADS = roads.map(([name]) => name);
    // Expected status per road, in the order of ROADS: written (2xx) changes the document,
    // anything else leaves it as it was. `s` is the document's sequence number.
    const rows = (s) => [
      ['?version=5', [400, 400, 400, 400, 400, 400, 400, 400, 400]],
      ['?version=5&version_type=external', [200, 200, 409, 400, 200, 200, 409, 400, 200]],
      ['?version=1&version_type=external', [409, 409, 409, 400, 409, 409, 409, 400, 409]],
      ['?version=1&version_type=external_gte', [200, 200, 409, 400, 200, 200, 409, 400, 200]],
      ['?version=5&version_type=force', [400, 400, 400, 400, 400, 400, 400, 400, 400]],
      ['?version_type=external', [400, 400, 400, 400, 400, 400, 400, 400, 400]],
      [`?if_seq_no=${s + 7}&if_primary_term=1`, [409, 409, 400, 409, 409, 409, 400, 409, 409]],
      [`?if_seq_no=${s}&if_primary_term=1`, [200, 200, 400, 200, 200, 200, 400, 200, 200]],
      [`?if_seq_no=${s}`, [400, 400, 400, 400, 400, 400, 400, 400, 400]],
      ['?op_type=create', [409, 409, 409, null, null, 409, 409, null, null]],
      ['?op_type=upsert', [400, 400, null, null, null, 400, 400, null, null]],
    ];
    let n = 0;
    for (let k = 0; k < ROADS.length; k++) {
      for (let j = 0; j < rows(0).length; j++) {
        if (rows(0)[j][1][k] === null) continue;
        const id = `d${++n}`;
        const made = await call(srv, 'PUT', `/roads/_doc/${id}`, { n: 0 });
        assert.equal(made.status, 201, made.text);
        const s = made.json._seq_no;
        const [query, statuses] = rows(s)[j];
        const want = statuses[k];
        const what = `${ROADS[k]} ${query}`;
        const r = await roads[k][1](id, query);
        assert.equal(r.status, want, `${what}: ${JSON.stringify(r.json)}`);
        if (want === 400) assert.equal(r.json.error.type, 'illegal_argument_exception', what);
        if (want === 409) assert.equal(r.json.error.type, 'version_conflict_engine_exception', what);
        const after = await getDoc('roads', id);
        if (want >= 300) {
          assert.equal(after.status, 200, `${what}: kept`);
          assert.deepEqual([after.json._source, after.json._seq_no, after.json._version], [{ n: 0 }, s, 1], `${what}: unchanged`);
        } else if (ROADS[k].toLowerCase().includes('delete')) {
          assert.equal(after.status, 404, `${what}: deleted`);
        } else {
          assert.deepEqual(after.json._source, { n: 1 }, `${what}: written`);
          if (query.includes('external')) assert.equal(after.json._version, query.includes('version=5') ? 5 : 1, what);
        }
      }
    }
  });

  test('a bulk index action with "op_type":"create" creates only', async () => {
    await call(srv, 'PUT', '/pm/_doc/keep', { v: 'original' });
    const r = await call(srv, 'POST', '/_bulk', ndjson([
      { index: { _index: 'pm', _id: 'keep', op_type: 'create' } }, { v: 'overwritten' },
      { index: { _index: 'pm', _id: 'fresh', op_type: 'create' } }, { v: 'new' },
      { index: { _index: 'pm', _id: 'plain' } }, { v: 'plain' },
      { index: { _index: 'pm', _id: 'odd', op_type: 'replace' } }, { v: 'odd' },
    ]));
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.errors, true);
    // The item is answered under the action it was carried out as.
    assert.deepEqual(r.json.items.map((it) => [Object.keys(it)[0], Object.values(it)[0].status]), [
      ['create', 409], ['create', 201], ['index', 201], ['index', 400],
    ]);
    assert.equal(itemOf(r, 0).error.type, 'version_conflict_engine_exception');
    assert.match(itemOf(r, 3).error.reason, /op_type/);
    assert.deepEqual((await getDoc('pm', 'keep')).json._source, { v: 'original' });
    assert.equal((await getDoc('pm', 'keep')).json._version, 1);
    assert.deepEqual((await getDoc('pm', 'fresh')).json._source, { v: 'new' });
    assert.equal((await getDoc('pm', 'odd')).status, 404);

    // The same through the official client.
    const client = new OsClient({ node: srv.url });
    try {
      const res = await client.bulk({ body: [{ index: { _index: 'pm', _id: 'keep', op_type: 'create' } }, { v: 'again' }] });
      assert.equal(res.body.items[0].create.status, 409);
    } finally {
      await client.close();
    }
    assert.deepEqual((await getDoc('pm', 'keep')).json._source, { v: 'original' });
  });
});

describe('a refused document write changes nothing', () => {
  let srv;
  before(async () => (srv = await startServer({ config: { 'server.api-key': 'none' } })));
  after(async () => srv?.stop());

  const exists = async (index) => (await call(srv, 'HEAD', `/${index}`)).status === 200;

  test('no index is made for a write that is refused', async () => {
    const tpl = { index_patterns: ['vec-*'], template: { mappings: { properties: { v: { type: 'knn_vector', dimension: 3 } } } } };
    assert.equal((await call(srv, 'PUT', '/_index_template/vec', tpl)).status, 200);
    const rows = [
      // [method, path, body, status]
      ['PUT', '/m1/_doc/1?if_seq_no=x&if_primary_term=1', { n: 1 }, 400],
      ['PUT', '/m2/_doc/1?version=3', { n: 1 }, 400],
      ['PUT', '/m3/_doc/1?op_type=upsert', { n: 1 }, 400],
      ['PUT', '/m4/_doc/1', [1, 2], 400],
      ['POST', '/m5/_doc', '"text"', 400],
      ['PUT', '/m6/_create/1?version=2', { n: 1 }, 400],
      // A sequence-number condition cannot hold in an index that is not there.
      ['PUT', '/m7/_doc/1?if_seq_no=0&if_primary_term=1', { n: 1 }, 404],
      // A document that does not fit the mapping the index would take from its template.
      ['PUT', '/vec-a/_doc/1', { v: [1, 2] }, 400],
    ];
    for (const [method, path, body, status] of rows) {
      const r = await call(srv, method, path, body);
      assert.equal(r.status, status, `${method} ${path}: ${r.text}`);
      const index = path.split('/')[1];
      assert.equal(await exists(index), false, `${method} ${path}: no index made`);
    }
    // A fitting document makes the index.
    assert.equal((await call(srv, 'PUT', '/vec-a/_doc/1', { v: [1, 2, 3] })).status, 201);
    // In a bulk request the refused document fails alone and the next one makes the index.
    const r = await call(srv, 'POST', '/_bulk', ndjson([
      { index: { _index: 'vec-b', _id: '1' } }, { v: [1] },
      { index: { _index: 'vec-b', _id: '2' } }, { v: [1, 2, 3] },
    ]));
    assert.deepEqual([itemOf(r, 0).status, itemOf(r, 1).status], [400, 201], r.text);
    assert.equal(itemOf(r, 0).error.type, 'mapper_parsing_exception');
    assert.equal((await call(srv, 'GET', '/vec-b/_count')).json.count, 1);
  });

  test('a refused partial update leaves the document as it was', async () => {
    await call(srv, 'PUT', '/upd', { mappings: { properties: { v: { type: 'knn_vector', dimension: 2 }, n: { type: 'long' } } } });
    const put = await call(srv, 'PUT', '/upd/_doc/1', { v: [1, 2], n: 1 });
    const s = put.json._seq_no;
    const rows = [
      [{ doc: { v: [1, 2, 3] } }, '', 400],
      [{ doc: { n: 2 } }, `?if_seq_no=${s + 1}&if_primary_term=1`, 409],
      [{ doc: { n: 2 } }, '?version=2&version_type=external', 400],
      [{ doc: { n: 2 } }, '?version=1', 400],
      [{ script: { source: 'ctx._source.n++' } }, '', 501],
    ];
    for (const [body, q, status] of rows) {
      const r = await call(srv, 'POST', `/upd/_update/1${q}`, body);
      assert.equal(r.status, status, `${JSON.stringify(body)} ${q}: ${r.text}`);
      const now = await call(srv, 'GET', '/upd/_doc/1');
      assert.deepEqual([now.json._source, now.json._seq_no, now.json._version], [{ v: [1, 2], n: 1 }, s, 1], `${JSON.stringify(body)} ${q}`);
    }
  });
});
