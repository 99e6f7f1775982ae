// A server killed and started again listens at once while its indexes' stores open in the
// background. An index still opening is known by name, listed red as recovering, and every
// request that needs its store is answered 503 saying it is recovering, on the main port and
// on every dialect port, while the other indexes serve as usual; once it is open, every
// acknowledged document is there. A stop while it recovers is clean, and a recovering index
// can be deleted and its name used again. The same for a raft cluster killed whole: it elects
// and heartbeats while its stores open, its apply waits for them, and afterwards writes resume
// with every acknowledged write on every node.
//
// The recovering window is held open by the test hook "recovery.test-hold-file": an index's
// open at start waits while that file lists its name.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client as McpClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Client as OsClient } from '@opensearch-project/opensearch';

import { startCluster, waitFor } from './lib/cluster.mjs';
import { call } from './lib/http.mjs';
import { RAFT, converged, leaderOf, settled } from './lib/raft_cluster.mjs';
import { freePort, startServer } from './lib/server.mjs';

const NO_AUTH = { 'server.api-key': 'none' };
const RECOVERING = /^index \[vec\] is recovering: it is being opened after a restart; retry later$/;

function holdFile() {
  return path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-hold-')), 'hold');
}

describe('a single server started again after a kill', () => {
  const hold = holdFile();
  let ports;
  let config;
  let srv;
  const vectors = []; // ids acknowledged by the Pinecone port, in "vec"
  const logs = []; // ids acknowledged by _bulk, in "logs"
  let vecId; // the Chroma collection id of "vec"

  before(async () => {
    ports = { qdrant: await freePort(), chroma: await freePort(), pinecone: await freePort(), algolia: await freePort(), mcp: await freePort() };
    config = {
      ...NO_AUTH,
      'dialects.qdrant-port': String(ports.qdrant),
      'dialects.chroma-port': String(ports.chroma),
      'dialects.pinecone-port': String(ports.pinecone),
      'dialects.algolia-port': String(ports.algolia),
      'dialects.mcp-port': String(ports.mcp),
      'dialects.pinecone-index': 'vec',
      'recovery.test-hold-file': hold,
    };
    srv = await startServer({ config });
    for (let b = 0; b < 3; b++) {
      const batch = Array.from({ length: 20 }, (_, i) => ({ id: `v${b * 20 + i}`, values: [1, (b * 20 + i) / 60], metadata: { k: `m${i % 4}` } }));
      const up = await fetch(`http://127.0.0.1:${ports.pinecone}/vectors/upsert`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ vectors: batch }),
      });
      assert.equal(up.status, 200, await up.text());
      vectors.push(...batch.map((v) => v.id));
    }
    const lines = [];
    for (let i = 0; i < 200; i++) {
      lines.push(JSON.stringify({ index: { _index: 'logs', _id: `l${i}` } }), JSON.stringify({ msg: `line ${i}`, n: i }));
      logs.push(`l${i}`);
    }
    const bulk = await call(srv, 'POST', '/_bulk', `${lines.join('\n')}\n`);
    assert.equal(bulk.json.errors, false, bulk.text.slice(0, 300));
    assert.equal((await call(srv, 'PUT', '/gone', {})).status, 200);
    assert.equal((await call(srv, 'PUT', '/gone/_doc/old', { v: 'old' })).status, 201);
    const cols = await fetch(`http://127.0.0.1:${ports.chroma}/api/v2/tenants/default_tenant/databases/default_database/collections`);
    vecId = (await cols.json()).find((c) => c.name === 'vec').id;
    // Killed with everything acknowledged: no clean close.
    await srv.stop('SIGKILL', { keepData: true });
    fs.writeFileSync(hold, 'vec\ngone\n');
    srv = await startServer({ config, dataDir: srv.dataDir, waitOpen: false });
  });
  after(async () => {
    await srv?.stop();
    fs.rmSync(path.dirname(hold), { recursive: true, force: true });
  });

  test('while an index recovers: the server answers, lists it, refuses what needs it with why, and serves the others', async () => {
    // The server answers at once; the index that is not held opens beside the held ones.
    assert.equal((await call(srv, 'GET', '/')).status, 200);
    assert.equal((await call(srv, 'GET', '/health')).status, 200);
    await waitFor(() => /^index logs: open, 200 documents in /m.test(srv.stdout()), { what: 'logs to open' });
    const health = await call(srv, 'GET', '/health');
    assert.equal(health.json.status, 'ok');
    assert.equal(health.json.indices_recovering, 2, health.text);
    const cluster = (await call(srv, 'GET', '/_cluster/health')).json;
    assert.equal(cluster.status, 'red');
    assert.deepEqual([cluster.active_primary_shards, cluster.initializing_shards, cluster.unassigned_shards], [1, 2, 0]);
    // A client waiting for the node to serve is told it did not get there in time.
    const waited = await call(srv, 'GET', '/_cluster/health?wait_for_status=yellow&timeout=1s');
    assert.equal(waited.status, 408, waited.text);
    assert.deepEqual([waited.json.status, waited.json.timed_out], ['red', true]);
    const rows = (await call(srv, 'GET', '/_cat/indices?format=json&h=index,health,status,docs.count')).json;
    assert.deepEqual(rows.find((r) => r.index === 'vec'), { index: 'vec', health: 'red', status: 'recovering', 'docs.count': '-' });
    assert.deepEqual(rows.find((r) => r.index === 'logs'), { index: 'logs', health: 'green', status: 'open', 'docs.count': '200' });
    assert.equal((await call(srv, 'GET', '/logs/_count')).json.count, 200);
    await waitFor(() => /^index vec: opening \(/m.test(srv.stdout()), { what: 'vec to start opening' });

    const client = new OsClient({ node: srv.url, maxRetries: 0 });
    const refusal = async (run) => {
      try {
        const r = await run();
        return { status: r.statusCode, body: r.body };
      } catch (e) {
        return { status: e.meta?.statusCode, body: e.meta?.body };
      }
    };
    const main = [
      ['search', () => client.search({ index: 'vec', body: { query: { match_all: {} } } })],
      ['count', () => client.count({ index: 'vec' })],
      ['get', () => client.get({ index: 'vec', id: 'v1' })],
      ['index', () => client.index({ index: 'vec', id: 'new', body: { a: 1 } })],
      ['delete', () => client.delete({ index: 'vec', id: 'v1' })],
      ['update', () => client.update({ index: 'vec', id: 'v1', body: { doc: { a: 2 } } })],
      ['delete by query', () => client.deleteByQuery({ index: 'vec', body: { query: { match_all: {} } } })],
      ['mapping', () => client.indices.getMapping({ index: 'vec' })],
      ['put mapping', () => client.indices.putMapping({ index: 'vec', body: { properties: { z: { type: 'keyword' } } } })],
      ['refresh', () => client.indices.refresh({ index: 'vec' })],
      ['search over every index', () => client.search({ index: '*', body: { query: { match_all: {} } } })],
      ['search by list', () => client.search({ index: 'logs,vec', body: { query: { match_all: {} } } })],
      ['scroll', () => client.search({ index: 'vec', scroll: '1m', body: { query: { match_all: {} } } })],
    ];
    for (const [what, run] of main) {
      const r = await refusal(run);
      assert.equal(r.status, 503, `${what}: ${JSON.stringify(r.body)}`);
      assert.equal(r.body.error.type, 'unavailable_shards_exception', what);
      assert.match(r.body.error.reason, RECOVERING, what);
    }
    // A multi-get answers for each document, a bulk fails the item on the recovering index:
    // the others are served.
    const mget = await client.mget({ body: { docs: [{ _index: 'vec', _id: 'v1' }, { _index: 'logs', _id: 'l1' }] } });
    assert.equal(mget.body.docs[0].error.type, 'unavailable_shards_exception');
    assert.match(mget.body.docs[0].error.reason, RECOVERING);
    assert.equal(mget.body.docs[1].found, true);
    const bulk = await client.bulk({ body: [{ index: { _index: 'vec', _id: 'b1' } }, { a: 1 }, { index: { _index: 'logs', _id: 'b2' } }, { a: 2 }] });
    assert.equal(bulk.body.errors, true);
    assert.equal(bulk.body.items[0].index.status, 503);
    assert.match(bulk.body.items[0].index.error.reason, RECOVERING);
    assert.equal(bulk.body.items[1].index.status, 201);
    logs.push('b2');
    // Its name stays taken; a snapshot of everything waits for it rather than leave it out.
    const create = await refusal(() => client.indices.create({ index: 'vec' }));
    assert.equal(create.status, 400);
    assert.equal(create.body.error.type, 'resource_already_exists_exception');
    const repo = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-repo-'));
    try {
      assert.equal((await call(srv, 'PUT', '/_snapshot/r', { type: 'fs', settings: { location: repo } })).status, 200);
      const snap = await call(srv, 'PUT', '/_snapshot/r/s1?wait_for_completion=true', {});
      assert.equal(snap.status, 503, snap.text);
      assert.match(snap.json.error.reason, RECOVERING);
    } finally {
      fs.rmSync(repo, { recursive: true, force: true });
    }

    await client.close();

    // Every dialect port, in its own error shape.
    const at = (port, method, target, body, headers = {}) =>
      fetch(`http://127.0.0.1:${port}${target}`, {
        method,
        headers: { 'content-type': 'application/json', ...headers },
        body: body === undefined ? undefined : JSON.stringify(body),
      }).then(async (r) => ({ status: r.status, text: await r.text() }));
    // A Chroma collection is reached by name or by id; either way it is recovering, not gone.
    const chroma = (tail, c = 'vec') => `/api/v2/tenants/default_tenant/databases/default_database/collections/${c}${tail}`;
    const dialects = [
      ['qdrant search', ports.qdrant, 'POST', '/collections/vec/points/search', { vector: [1, 0], limit: 2 }],
      ['qdrant upsert', ports.qdrant, 'PUT', '/collections/vec/points', { points: [{ id: 1, vector: [1, 0] }] }],
      ['chroma get', ports.chroma, 'POST', chroma('/get'), { ids: ['v1'] }],
      ['chroma query', ports.chroma, 'POST', chroma('/query'), { query_embeddings: [[1, 0]], n_results: 1 }],
      ['chroma add', ports.chroma, 'POST', chroma('/add'), { ids: ['c1'], embeddings: [[1, 0]] }],
      ['chroma collection', ports.chroma, 'GET', chroma('')],
      ...[
        ['add', 'POST', { ids: ['c1'], embeddings: [[1, 0]] }],
        ['upsert', 'POST', { ids: ['c1'], embeddings: [[1, 0]] }],
        ['update', 'POST', { ids: ['v1'], documents: ['x'] }],
        ['count', 'GET'],
        ['get', 'POST', { ids: ['v1'] }],
        ['get where', 'POST', { where: { k: 'm1' } }],
        ['query', 'POST', { query_embeddings: [[1, 0]], n_results: 1 }],
        ['delete', 'POST', { ids: ['v1'] }],
      ].map(([op, method, body]) => [`chroma ${op} by id`, ports.chroma, method, chroma(`/${op.split(' ')[0]}`, vecId), body]),
      ['chroma collection by id', ports.chroma, 'GET', chroma('', vecId)],
      ['chroma collection by-id route', ports.chroma, 'GET', `/api/v2/tenants/default_tenant/databases/default_database/collections/by-id/${vecId}`],
      ['pinecone query', ports.pinecone, 'POST', '/query', { vector: [1, 0], topK: 1 }],
      ['pinecone upsert', ports.pinecone, 'POST', '/vectors/upsert', { vectors: [{ id: 'x', values: [1, 0] }] }],
      ['algolia search', ports.algolia, 'POST', '/1/indexes/vec/query', { query: '' }],
    ];
    for (const [what, port, method, target, body] of dialects) {
      const r = await at(port, method, target, body);
      assert.equal(r.status, 503, `${what}: ${r.text}`);
      assert.match(r.text, /index \[vec\] is recovering/, what);
    }
    const mcp = new McpClient({ name: 'kvl-api-test', version: '1.0.0' });
    await mcp.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${ports.mcp}/mcp`)));
    try {
      const r = await mcp.callTool({ name: 'search', arguments: { index: 'vec', query: { match_all: {} } } });
      assert.equal(r.isError, true);
      const body = JSON.parse(r.content[0].text);
      assert.equal(body.status, 503, r.content[0].text);
      assert.match(body.error.reason, RECOVERING);
    } finally {
      await mcp.close();
    }
  });

  test('a recovering index can be deleted and its name used again; nothing of it comes back', async () => {
    const uuid = JSON.parse(fs.readFileSync(path.join(srv.dataDir, 'cluster_meta.json'), 'utf8')).indices.gone;
    assert.equal((await call(srv, 'DELETE', '/gone')).status, 200);
    assert.equal((await call(srv, 'PUT', '/gone/_doc/new', { v: 'new' })).status, 201);
    assert.equal((await call(srv, 'GET', '/gone/_doc/old')).status, 404);
    // Its open, released now, finds it gone and removes what it opened.
    fs.writeFileSync(hold, 'vec\n');
    await waitFor(() => !fs.existsSync(path.join(srv.dataDir, 'indices', uuid)), { what: 'the deleted index directory to go' });
    assert.equal((await call(srv, 'GET', '/gone/_doc/old')).status, 404);
    assert.equal((await call(srv, 'GET', '/gone/_count')).json.count, 1);
  });

  test('once released, every acknowledged document is there and writes resume', async () => {
    fs.rmSync(hold);
    const waited = await call(srv, 'GET', '/_cluster/health?wait_for_status=green&timeout=20s');
    assert.equal(waited.status, 200, waited.text);
    assert.deepEqual([waited.json.status, waited.json.timed_out, waited.json.active_primary_shards], ['green', false, 3]);
    await waitFor(() => /^indexes: all \d+ open in /m.test(srv.stdout()), { what: 'the indexes to open' });
    assert.match(srv.stdout(), /^index vec: open, 60 documents in [0-9.]+ s$/m);
    assert.equal((await call(srv, 'GET', '/health')).json.indices_recovering, undefined);
    assert.equal((await call(srv, 'GET', '/_cluster/health')).json.status, 'green');
    const mget = await call(srv, 'POST', '/vec/_mget', { ids: vectors });
    assert.deepEqual(mget.json.docs.filter((d) => !d.found).map((d) => d._id), []);
    assert.equal((await call(srv, 'GET', '/vec/_count')).json.count, vectors.length);
    const logged = await call(srv, 'POST', '/logs/_mget', { ids: logs });
    assert.deepEqual(logged.json.docs.filter((d) => !d.found).map((d) => d._id), []);
    assert.equal((await call(srv, 'GET', '/logs/_count')).json.count, logs.length);
    const q = await call(srv, 'POST', '/*/_search', { size: 0, track_total_hits: true });
    assert.equal(q.json.hits.total.value, vectors.length + logs.length + 1);
    assert.equal((await call(srv, 'PUT', '/vec/_doc/after', { a: 1 })).status, 201);
  });

  test('a stop while an index recovers is clean, and the next start has everything', async () => {
    await srv.stop('SIGKILL', { keepData: true });
    fs.writeFileSync(hold, 'vec\n');
    srv = await startServer({ config, dataDir: srv.dataDir, waitOpen: false });
    // Stopped once vec's open has begun (and waits) and the others are open.
    await waitFor(() => /^index logs: open/m.test(srv.stdout()) && /^index vec: opening/m.test(srv.stdout()), {
      what: 'logs to open and vec to start opening',
    });
    const stopped = await srv.stop('SIGTERM', { keepData: true });
    assert.deepEqual(stopped, { code: 0, signal: null });
    fs.rmSync(hold);
    srv = await startServer({ config, dataDir: srv.dataDir });
    assert.equal((await call(srv, 'GET', '/vec/_count')).json.count, vectors.length + 1);
    assert.equal((await call(srv, 'GET', '/logs/_count')).json.count, logs.length);
  });
});

describe('a raft cluster killed whole', () => {
  const hold = holdFile();
  let cl;
  before(async () => {
    cl = await startCluster({ size: 3, together: true, config: { ...RAFT, 'recovery.test-hold-file': hold } });
  });
  after(async () => {
    await cl?.stop();
    fs.rmSync(path.dirname(hold), { recursive: true, force: true });
  });

  test('elects while its stores open, refuses the recovering index, then has every acknowledged write on every node', async () => {
    const L = await leaderOf(cl);
    assert.equal((await settled(cl, L, 'PUT', '/vec', {})).status, 200);
    // Each id written several times: the last write must win everywhere (nothing applied out
    // of order or twice).
    const want = {};
    for (let round = 1; round <= 3; round++) {
      const lines = [];
      for (let i = 0; i < 50; i++) {
        lines.push(JSON.stringify({ index: { _index: 'vec', _id: `d${i}` } }), JSON.stringify({ n: i, round }));
        want[`d${i}`] = round;
      }
      const r = await settled(cl, L, 'POST', '/_bulk', `${lines.join('\n')}\n`);
      assert.equal(r.status, 200, r.text);
      assert.equal(r.json.errors, false, r.text.slice(0, 300));
    }
    // Every node holds the index before the kill, so every node has it to recover.
    await converged(cl, 'vec', Object.keys(want));
    for (let i = 0; i < 3; i++) await cl.kill(i);
    fs.writeFileSync(hold, 'vec\n');
    await Promise.all([0, 1, 2].map((i) => cl.restart(i, { waitOpen: false })));

    // Votes and heartbeats do not wait for the store: a leader is followed by all.
    const N = await leaderOf(cl, { timeoutMs: 20000 });
    for (const i of [0, 1, 2]) {
      const r = await cl.call(i, 'GET', '/vec/_count');
      assert.equal(r.status, 503, `node ${i}: ${r.text}`);
      assert.match(r.json.error.reason, RECOVERING);
    }
    const refused = await cl.call(N, 'PUT', '/vec/_doc/late', { n: -1 });
    assert.equal(refused.status, 503, refused.text);

    fs.rmSync(hold);
    // Writes resume once the leader has applied what its log holds.
    await waitFor(async () => (await cl.call(N, 'PUT', '/vec/_doc/late', { n: -1 })).status === 201, {
      timeoutMs: 30000,
      what: 'a write to be taken after the stores opened',
    });
    want.late = undefined;
    for (const i of [0, 1, 2]) {
      await waitFor(async () => (await cl.call(i, 'GET', '/vec/_count')).json?.count === 51, {
        timeoutMs: 20000,
        what: `node ${i} to hold every acknowledged document`,
      });
      const got = await cl.call(i, 'POST', '/vec/_mget', { ids: Object.keys(want) });
      for (const d of got.json.docs) {
        assert.equal(d.found, true, `node ${i}: ${d._id}`);
        if (d._id !== 'late') {
          assert.equal(d._source.round, 3, `node ${i}: ${d._id}`);
          assert.equal(d._version, 3, `node ${i}: ${d._id}`);
        }
      }
    }
  });
});
