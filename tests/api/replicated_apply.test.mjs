// What replicas do with what they receive, in both cluster modes: bulks whose index and delete
// items interleave over a few ids, answered item by item as a model of the documents says,
// reach every node; the receiving ends apply them in runs (the console's "replication" counters
// show far fewer engine calls than records); and after nodes are killed and started again,
// every acknowledged document is on every node as the last write left it. In raft mode the
// restart re-applies a long, delete-heavy log tail (no checkpoint shortens it).
import assert from 'node:assert/strict';
import { Client } from '@opensearch-project/opensearch';
import { after, before, describe, test } from 'node:test';

import { startCluster, waitFor } from './lib/cluster.mjs';
import { prng } from './lib/prng.mjs';
import { RAFT, leaderOf, raftInfo } from './lib/raft_cluster.mjs';

const IDS = 121;
const ids = Array.from({ length: IDS }, (_, i) => `d${i}`);

// The documents as the writes acknowledged so far left them: id -> { version, n }.
class Model {
  docs = new Map();

  // The bulk operations of `items` ({ op: 'index' | 'create' | 'delete', id, n }) for
  // `index`, and checks each answer item against the model, which it then follows.
  static operations(index, items) {
    const ops = [];
    for (const it of items) {
      ops.push({ [it.op]: { _index: index, _id: it.id } });
      if (it.op !== 'delete') ops.push({ n: it.n });
    }
    return ops;
  }

  check(items, answer) {
    assert.equal(answer.items.length, items.length);
    items.forEach((it, k) => {
      const got = answer.items[k][it.op];
      const cur = this.docs.get(it.id);
      const where = `item ${k} (${it.op} ${it.id})`;
      if (it.op === 'delete') {
        assert.deepEqual([got.status, got.result], cur ? [200, 'deleted'] : [404, 'not_found'], where);
        this.docs.delete(it.id);
      } else if (it.op === 'create' && cur) {
        assert.equal(got.status, 409, where);
      } else {
        const version = cur ? cur.version + 1 : 1;
        assert.deepEqual([got.status, got.result, got._version], cur ? [200, 'updated', version] : [201, 'created', version], where);
        this.docs.set(it.id, { version, n: it.n });
      }
    });
  }
}

// `count` items over the ids, drawn from `rand`, for a store holding `present` (the model's
// ids): a share `deletes` of deletions, of present documents when `hit` (else of any id, so
// some find nothing), the rest index and create operations.
function mixedItems(rand, count, present, { deletes = 0.4, hit = false } = {}) {
  const held = new Set(present);
  return Array.from({ length: count }, (_, k) => {
    const r = rand();
    if (r < deletes && (!hit || held.size > 0)) {
      const id = hit ? [...held][Math.floor(rand() * held.size)] : ids[Math.floor(rand() * IDS)];
      held.delete(id);
      return { op: 'delete', id };
    }
    const id = ids[Math.floor(rand() * IDS)];
    held.add(id);
    return { op: r < deletes + 0.1 ? 'create' : 'index', id, n: k };
  });
}

// Waits until node i holds exactly the model's documents of `index`, with their versions and
// sources.
async function holdsModel(cl, i, index, model) {
  await waitFor(async () => {
    const r = await cl.call(i, 'POST', `/${index}/_mget`, { ids });
    if (r.status !== 200) return false;
    for (const d of r.json.docs) {
      const want = model.docs.get(d._id);
      if (Boolean(d.found) !== Boolean(want)) return false;
      if (want && (d._version !== want.version || d._source.n !== want.n)) return false;
    }
    return true;
  }, { timeoutMs: 60000, what: `node ${i} to hold every acknowledged document of ${index}` });
}

async function replication(cl, i) {
  const r = await cl.call(i, 'GET', '/_console/stats');
  assert.equal(r.status, 200);
  return r.json.replication;
}

describe('single-primary replicas apply interleaved writes and deletions in runs', () => {
  let cl;
  before(async () => {
    cl = await startCluster({ size: 3 });
  });
  after(async () => cl?.stop());

  test('every node holds what the primary acknowledged, before and after restarts', async () => {
    const primary = cl.indexOf(await cl.waitConverged());
    const client = new Client({ node: cl.nodes[primary].url, headers: { Authorization: `Bearer ${cl.adminKey}` } });
    const model = new Model();
    const rand = prng(20261216);
    try {
      await client.indices.create({ index: 'mixed' });
      for (let b = 0; b < 6; b++) {
        const items = mixedItems(rand, 500, model.docs.keys());
        const { body } = await client.bulk({ body: Model.operations('mixed', items) });
        model.check(items, body);
      }
    } finally {
      await client.close();
    }
    const standbys = [0, 1, 2].filter((i) => i !== primary);
    for (const i of standbys) await holdsModel(cl, i, 'mixed', model);
    for (const i of standbys) {
      const { applied_records: records, apply_batches: batches } = await replication(cl, i);
      assert.ok(records >= 1000, `node ${i} applied ${records} records`);
      assert.ok(batches * 20 <= records, `node ${i} took ${records} records in ${batches} engine calls`);
    }
    // A stand-by killed and started again, then the primary: nothing acknowledged is lost.
    for (const i of [standbys[0], primary]) {
      await cl.kill(i);
      await cl.restart(i);
    }
    await cl.waitConverged({ timeoutMs: 30000 });
    for (let i = 0; i < 3; i++) await holdsModel(cl, i, 'mixed', model);
  });
});

describe('raft nodes apply a long tail of writes and deletions in runs, also at restart', () => {
  let cl;
  before(async () => {
    // No checkpoint within the test: a restart re-applies the whole log.
    cl = await startCluster({ size: 3, together: true, config: { ...RAFT, 'cluster.raft-compact-interval-s': '3600' } });
  });
  after(async () => cl?.stop());

  test('16,000 records over 121 documents, then every node killed and started again', async () => {
    const L = await leaderOf(cl);
    const client = new Client({ node: cl.nodes[L].url, headers: { Authorization: `Bearer ${cl.adminKey}` } });
    const model = new Model();
    const rand = prng(7070);
    try {
      await client.indices.create({ index: 'tail' });
      for (let b = 0; b < 32; b++) {
        const items = mixedItems(rand, 500, model.docs.keys(), { deletes: 0.5, hit: true });
        const { body } = await client.bulk({ body: Model.operations('tail', items) });
        model.check(items, body);
      }
    } finally {
      await client.close();
    }
    for (let i = 0; i < 3; i++) await holdsModel(cl, i, 'tail', model);
    const { last_seq: logged } = await raftInfo(cl, L);
    for (let i = 0; i < 3; i++) await cl.kill(i);
    for (let i = 0; i < 3; i++) await cl.restart(i, { timeoutMs: 120000 });
    await leaderOf(cl, { timeoutMs: 30000 });
    for (let i = 0; i < 3; i++) await holdsModel(cl, i, 'tail', model);
    for (let i = 0; i < 3; i++) {
      const info = await raftInfo(cl, i);
      assert.equal(info.base_index, 0, 'the log was not shortened');
      assert.ok(info.last_seq >= logged);
      // Start-up applies what "state.json" says is committed; the apply thread the rest, once
      // the new leader tells it the commit point, which a loaded machine may take a while to do.
      const { applied_records: records, apply_batches: batches } = await waitFor(async () => {
        const r = await replication(cl, i);
        return r.applied_records >= 15000 && r;
      }, { timeoutMs: 60000, what: `node ${i} re-applying the log` });
      assert.ok(batches * 50 <= records, `node ${i} took ${records} records in ${batches} engine calls`);
    }
  });
});
