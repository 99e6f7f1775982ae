// A document deleted with a version of the client's own keeps that version for the index's
// gc_deletes window: a late write of an older version is a conflict on every write road
// (_doc, _create, _bulk index and create, and deletes), through the official client, also
// after the server was killed and started again, and on every node of a single-primary and of
// a raft cluster, also once the node that took the deletion is gone. A newer version goes
// through, and so does any version once the window has passed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';

import { ADMIN, startCluster, waitFor } from './lib/cluster.mjs';
import { call } from './lib/http.mjs';
import { RAFT, converged, leaderOf, raftInfo, settled } from './lib/raft_cluster.mjs';
import { startServer } from './lib/server.mjs';

const FLAVOR = { 'compat.flavor': 'elasticsearch' };
const conflictReason = (id, held, given) =>
  `[${id}]: version conflict, current version [${held}] is higher or equal to the one provided [${given}]`;

// One write of `id` with the client's version `v` on each road, through the client; each
// resolves { status, type, reason, version }.
function roads(client, index) {
  const failed = (e) => {
    if (!e.meta?.statusCode) throw e;
    return { status: e.meta.statusCode, type: e.body?.error?.type, reason: e.body?.error?.reason };
  };
  const single = (fn) => (id, v) =>
    fn({ index, id, document: { v }, version: v, version_type: 'external' })
      .then((r) => ({ status: r.result === 'created' ? 201 : 200, version: r._version }), failed);
  const bulk = (action) => async (id, v) => {
    const r = await client.bulk({
      operations: [{ [action]: { _index: index, _id: id, version: v, version_type: 'external' } }, { v }],
    });
    const item = r.items[0][action];
    return { status: item.status, type: item.error?.type, reason: item.error?.reason, version: item._version };
  };
  return {
    _doc: single((p) => client.index(p)),
    _create: single((p) => client.create(p)),
    'bulk index': bulk('index'),
    'bulk create': bulk('create'),
  };
}

// Every road refuses versions up to `held` of the deleted `id`, which stays deleted.
async function expectRefused(client, index, id, held) {
  for (const [name, write] of Object.entries(roads(client, index))) {
    for (const v of [held - 1, held]) {
      const r = await write(id, v);
      assert.deepEqual([r.status, r.type], [409, 'version_conflict_engine_exception'], `${name} v${v} of ${id}: ${r.reason}`);
      assert.equal(r.reason, conflictReason(id, held, v), name);
    }
  }
  const deleted = await client.delete({ index, id, version: held, version_type: 'external' }).catch((e) => e.meta);
  assert.equal(deleted.statusCode, 409, `a delete of version ${held} of ${id}`);
  assert.equal(await client.exists({ index, id }), false, `${id} stays deleted`);
}

describe('deleted versions on one node', () => {
  let srv;
  let client;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', ...FLAVOR } });
    client = new EsClient({ node: srv.url });
  });
  after(async () => {
    await client?.close();
    await srv?.stop();
  });

  test('every road refuses an older version of a deleted document and takes a newer one', async () => {
    await client.indices.create({ index: 'ev' });
    let n = 0;
    for (const [name, write] of Object.entries(roads(client, 'ev'))) {
      const id = `d${++n}`;
      assert.equal((await write(id, 5)).status, 201, name);
      // Deleted alone or in a bulk request: the answer gives the version the deletion leaves.
      if (n % 2) {
        const d = await client.delete({ index: 'ev', id, version: 6, version_type: 'external' });
        assert.deepEqual([d.result, d._version], ['deleted', 6]);
      } else {
        const b = await client.bulk({ operations: [{ delete: { _index: 'ev', _id: id, version: 6, version_type: 'external' } }] });
        assert.deepEqual([b.items[0].delete.status, b.items[0].delete._version], [200, 6], JSON.stringify(b.items));
      }
      await expectRefused(client, 'ev', id, 6);
      const newer = await write(id, 7);
      assert.deepEqual([newer.status, newer.version], [201, 7], `${name}: ${newer.reason}`);
      assert.equal((await client.get({ index: 'ev', id }))._version, 7);
    }
    // A deletion with the client's version that finds no document is remembered too: the write
    // it overtook is refused when it comes.
    const early = await client.delete({ index: 'ev', id: 'late', version: 10, version_type: 'external' }).catch((e) => e.meta);
    assert.deepEqual([early.statusCode, early.body.result, early.body._version], [404, 'not_found', 10]);
    await expectRefused(client, 'ev', 'late', 10);
    // An internal deletion leaves the stored version + 1, which its answer gives.
    await client.index({ index: 'ev', id: 'plain', document: {} });
    await client.index({ index: 'ev', id: 'plain', document: {} });
    const plain = await client.delete({ index: 'ev', id: 'plain' });
    assert.equal(plain._version, 3);
    await expectRefused(client, 'ev', 'plain', 3);
  });

  test('the window: gc_deletes is an index setting, and once it has passed any version goes', async () => {
    await client.indices.create({ index: 'gc', settings: { index: { gc_deletes: '1s' } } });
    const write = roads(client, 'gc')._doc;
    await write('a', 5);
    await client.delete({ index: 'gc', id: 'a', version: 6, version_type: 'external' });
    assert.equal((await write('a', 5)).status, 409);
    await new Promise((r) => setTimeout(r, 1200));
    assert.equal((await write('a', 5)).status, 201, 'the window has passed');
    // Bad values are refused naming the setting; "0" keeps nothing.
    for (const bad of ['-1', 'soon', 60]) {
      const r = await call(srv, 'PUT', '/gc/_settings', { index: { gc_deletes: bad } });
      assert.equal(r.status, 400, `${bad}: ${r.text}`);
      assert.match(r.json.error.reason, /\[index\.gc_deletes\]/);
    }
    const made = await call(srv, 'PUT', '/gc2', { settings: { 'index.gc_deletes': 'later' } });
    assert.equal(made.status, 400, made.text);
    await client.indices.putSettings({ index: 'gc', settings: { index: { gc_deletes: '0' } } });
    await client.delete({ index: 'gc', id: 'a', version: 9, version_type: 'external' });
    assert.equal((await write('a', 8)).status, 201, 'nothing kept with a window of 0');
    const shown = await client.indices.getSettings({ index: 'gc' });
    assert.equal(shown.gc.settings.index.gc_deletes, '0');
  });

  test('a server killed right after the deletion still refuses the older version', async () => {
    const own = await startServer({ config: { 'server.api-key': 'none', ...FLAVOR } });
    let again;
    try {
      const c1 = new EsClient({ node: own.url });
      await roads(c1, 'k')._doc('x', 5);
      await c1.delete({ index: 'k', id: 'x', version: 6, version_type: 'external' });
      const b = await c1.bulk({ operations: [{ delete: { _index: 'k', _id: 'y', version: 4, version_type: 'external' } }] });
      assert.equal(b.items[0].delete.status, 404);
      await c1.close();
      await own.stop('SIGKILL', { keepData: true });
      again = await startServer({ config: { 'server.api-key': 'none', ...FLAVOR }, dataDir: own.dataDir });
      const c2 = new EsClient({ node: again.url });
      await expectRefused(c2, 'k', 'x', 6);
      await expectRefused(c2, 'k', 'y', 4);
      await c2.close();
    } finally {
      await again?.stop();
      fs.rmSync(own.dataDir, { recursive: true, force: true });
    }
  });
});

// The versions node i remembers for `index` (from its file; every node keeps its own).
function remembered(cl, i, index) {
  const out = {};
  const dir = path.join(cl.dirs[i], 'indices');
  for (const uuid of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
    const meta = path.join(dir, uuid, 'meta.json');
    if (!fs.existsSync(meta) || JSON.parse(fs.readFileSync(meta, 'utf8')).name !== index) continue;
    const file = path.join(dir, uuid, 'tombstones.log');
    if (!fs.existsSync(file)) continue;
    for (const line of fs.readFileSync(file, 'utf8').split('\n').filter(Boolean)) {
      const t = JSON.parse(line);
      out[t.id] = t.version;
    }
  }
  return out;
}

const clientOf = (cl, i) => new EsClient({ node: cl.nodes[i].url, auth: { bearer: ADMIN } });

// Through every node in `nodes` (a write relayed to the primary or leader where it is not one).
async function refusedThroughEvery(cl, nodes, index, id, held) {
  for (const i of nodes) {
    const c = clientOf(cl, i);
    try {
      await expectRefused(c, index, id, held);
    } finally {
      await c.close();
    }
  }
}

for (const mode of ['single-primary', 'raft']) {
  describe(`deleted versions in a ${mode} cluster`, () => {
    let cl;
    before(async () => {
      // Raft: a short log behind each checkpoint, so a node that was down catches up from a
      // snapshot.
      const raft = { ...RAFT, 'cluster.raft-compact-retain': '100', 'cluster.raft-compact-interval-s': '1' };
      cl = await startCluster({ size: 3, together: true, config: { ...FLAVOR, ...(mode === 'raft' ? raft : {}) } });
    });
    after(async () => cl?.stop());

    // The node that takes writes now, among `among`.
    const writer = async (among) => {
      if (mode === 'raft') return leaderOf(cl, { among });
      return cl.indexOf(await cl.waitConverged({ running: among }));
    };
    // Every node of `among` has applied everything taken so far.
    const applied = async (among, ids) => {
      if (mode === 'raft') return converged(cl, 'docs', ids, { nodes: among });
      for (const i of among) {
        for (const id of ids) {
          await waitFor(async () => (await cl.call(i, 'GET', `/docs/_doc/${id}`)).status === 404, { what: `${id} gone on node ${i}` });
        }
      }
      return {};
    };

    test('every node remembers the deletion, and refuses the older version also after the writer is killed', async () => {
      const all = [0, 1, 2];
      const W = await writer(all);
      const via = (W + 1) % 3;
      assert.equal((await settled(cl, via, 'PUT', '/docs', { settings: { index: { gc_deletes: '5m' } } })).status, 200);
      assert.equal((await settled(cl, via, 'PUT', '/docs/_doc/x?version=5&version_type=external', { v: 5 })).status, 201);
      const del = await settled(cl, via, 'DELETE', '/docs/_doc/x?version=6&version_type=external');
      assert.deepEqual([del.status, del.json._version], [200, 6], del.text);
      const early = await settled(cl, via, 'POST', '/_bulk', '{"delete":{"_index":"docs","_id":"y","version":4,"version_type":"external"}}\n');
      assert.equal(early.json.items[0].delete.status, 404, early.text);
      await applied(all, ['x', 'y']);
      for (const i of all) {
        await waitFor(async () => remembered(cl, i, 'docs').y === 4, { what: `node ${i} to remember the deletions` });
        assert.deepEqual(remembered(cl, i, 'docs'), { x: 6, y: 4 }, `node ${i}`);
      }
      await refusedThroughEvery(cl, all, 'docs', 'x', 6);

      // The writer goes; another node takes the writes and refuses as it did.
      await cl.kill(W);
      const rest = all.filter((i) => i !== W);
      await writer(rest);
      for (const i of rest) {
        await waitFor(async () => (await settled(cl, i, 'PUT', '/docs/_doc/probe', {})).status < 300, { what: `writes through node ${i}` });
      }
      await refusedThroughEvery(cl, rest, 'docs', 'x', 6);
      await refusedThroughEvery(cl, rest, 'docs', 'y', 4);

      // The killed node comes back with what it remembered; a newer version goes through
      // and reaches every node.
      await cl.restart(W);
      const r = await settled(cl, rest[0], 'PUT', '/docs/_doc/x?version=7&version_type=external', { v: 7 });
      assert.deepEqual([r.status, r.json._version], [201, 7], r.text);
      for (const i of all) {
        await waitFor(async () => (await cl.call(i, 'GET', '/docs/_doc/x')).json?._version === 7, { what: `version 7 on node ${i}` });
        assert.equal(remembered(cl, i, 'docs').y, 4, `node ${i} after the restart`);
      }
    });

    if (mode === 'raft') {
      test('a node that catches up from a snapshot remembers the deletions it carried', async () => {
        const all = [0, 1, 2];
        const L = await leaderOf(cl);
        const F = (L + 1) % 3;
        assert.equal((await settled(cl, L, 'PUT', '/snap', { settings: { index: { gc_deletes: '5m' } } })).status, 200);
        assert.equal((await settled(cl, L, 'PUT', '/snap/_doc/x?version=5&version_type=external', {})).status, 201);
        assert.equal((await settled(cl, L, 'DELETE', '/snap/_doc/x?version=6&version_type=external')).status, 200);
        await converged(cl, 'snap', ['x']);
        const uuidOn = (i) =>
          fs.readdirSync(path.join(cl.dirs[i], 'indices')).find((u) => {
            const meta = path.join(cl.dirs[i], 'indices', u, 'meta.json');
            return fs.existsSync(meta) && JSON.parse(fs.readFileSync(meta, 'utf8')).name === 'snap';
          });
        const before = uuidOn(F);
        await cl.kill(F);
        // The log moves on past the stopped node and is cut behind a checkpoint.
        const stoppedAt = (await raftInfo(cl, L)).last_applied;
        const ids = Array.from({ length: 300 }, (_, k) => `f${k}`);
        const body = ids.map((id) => `{"index":{"_index":"snap","_id":"${id}"}}\n{}\n`).join('');
        assert.equal((await settled(cl, L, 'POST', '/_bulk', body)).json.errors, false);
        await waitFor(async () => (await raftInfo(cl, L)).base_index > stoppedAt, { timeoutMs: 30000, what: 'a checkpoint past the stopped node' });
        await cl.restart(F);
        await converged(cl, 'snap', ids, { timeoutMs: 60000 });
        assert.notEqual(uuidOn(F), before, 'the node installed a snapshot');
        assert.equal(remembered(cl, F, 'snap').x, 6);
        // Through it, as through the others.
        await refusedThroughEvery(cl, all, 'snap', 'x', 6);
      });
    }
  });
}
