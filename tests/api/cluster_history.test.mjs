// Single-primary clusters checked against a model of the acknowledged writes.
//
// An index deleted while writes create it anew: two clients write documents (each write makes
// the index when it is missing) while a third deletes the index in a loop. Every node must end
// up holding what the primary holds, and exactly what the answers promised: a write answered
// before the last deletion began is gone, one sent after it ended is there, a refused one is
// nowhere. The stand-bys must keep applying records afterwards, so that a SIGKILL of the
// primary loses nothing that was acknowledged once they caught up.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { sleep, startCluster, waitFor } from './lib/cluster.mjs';

const ok = (status) => status >= 200 && status < 300;

// The documents of `index` on node i as {id: source}; empty when the index does not exist.
async function docsOn(cl, i, index) {
  const r = await cl.call(i, 'POST', `/${index}/_search`, { size: 10000, query: { match_all: {} } });
  if (r.status === 404) return {};
  assert.equal(r.status, 200, r.text.slice(0, 300));
  return Object.fromEntries(r.json.hits.hits.map((h) => [h._id, h._source]));
}

// Waits until the running nodes report the same last_seq.
async function caughtUp(cl, nodes, what, timeoutMs = 20000) {
  return waitFor(async () => {
    const seqs = await Promise.all(nodes.map(async (i) => (await cl.state(i)).last_seq));
    return seqs.every((s) => s === seqs[0]) && seqs[0];
  }, { timeoutMs, what });
}

// A three-node cluster for the tests of one describe block: `cl`, its primary `P` and the
// stand-bys `S`.
function threeNodes() {
  const ctx = {};
  before(async () => {
    ctx.cl = await startCluster({ size: 3, together: true });
    ctx.P = ctx.cl.indexOf(await ctx.cl.waitConverged());
    ctx.S = [0, 1, 2].filter((i) => i !== ctx.P);
  });
  after(async () => ctx.cl?.stop());
  return ctx;
}

// Once the primary is gone: the stand-by both stand-bys name the primary.
async function standIn(cl, S) {
  return cl.indexOf(await waitFor(async () => {
    const [a, b] = await Promise.all(S.map(async (i) => (await cl.state(i)).primary));
    return a === b && S.includes(cl.indexOf(a)) && a;
  }, { timeoutMs: 20000, what: 'a stand-by to take over' }));
}

describe('single primary: an index deleted while writes re-create it', () => {
  const ctx = threeNodes();

  test('every node holds what was acknowledged, also after a SIGKILL of the primary', async () => {
    const { cl, P, S } = ctx;
    const writes = []; // {id, start, end, status}
    const deletions = []; // {start, end} of the deletions answered 200
    let stop = false;
    let n = 0;
    // One writer through the primary, one through a stand-by (relayed); the deleter through the
    // other stand-by.
    const writer = async (w, via) => {
      while (!stop) {
        const id = `${w}${n++}`;
        const start = Date.now();
        const r = await cl.call(via, 'PUT', `/r/_doc/${id}`, { w, id });
        writes.push({ id, start, end: Date.now(), status: r.status });
      }
    };
    const deleter = async (via) => {
      while (!stop) {
        const start = Date.now();
        const r = await cl.call(via, 'DELETE', '/r');
        if (r.status === 200) deletions.push({ start, end: Date.now() });
        else assert.equal(r.status, 404, r.text);
        await sleep(40);
      }
    };
    const load = [writer('a', P), writer('b', S[0]), deleter(S[1])];
    await sleep(4000);
    stop = true;
    await Promise.all(load);
    assert.ok(deletions.length >= 5, `${deletions.length} deletions`);
    assert.ok(writes.filter((w) => ok(w.status)).length >= 10, `${writes.length} writes`);

    const other = await cl.call(S[0], 'PUT', '/other/_doc/1', { x: 1 });
    assert.equal(other.status, 201, other.text);
    await caughtUp(cl, [0, 1, 2], 'the stand-bys to apply every record');

    const last = deletions.at(-1);
    const check = async (nodes, when) => {
      const held = await docsOn(cl, nodes[0], 'r');
      for (const i of nodes.slice(1)) assert.deepEqual(await docsOn(cl, i, 'r'), held, `${when}: node ${i} as node ${nodes[0]}`);
      for (const w of writes) {
        const has = w.id in held;
        if (ok(w.status) && w.start > last.end) assert.ok(has, `${when}: ${w.id} written after the last deletion is missing`);
        if (ok(w.status) && w.end < last.start) assert.ok(!has, `${when}: ${w.id} written before the last deletion is there`);
        // A refused write changed nothing (504 alone leaves it open).
        if (!ok(w.status) && w.status !== 504) assert.ok(!has, `${when}: ${w.id} answered ${w.status} is there`);
        if (has) assert.deepEqual(held[w.id], { w: w.id[0], id: w.id });
      }
      const sent = new Set(writes.map((w) => w.id));
      for (const id of Object.keys(held)) assert.ok(sent.has(id), `${when}: ${id} was never written`);
      for (const i of nodes) assert.deepEqual(await docsOn(cl, i, 'other'), { 1: { x: 1 } }, `${when}: node ${i}`);
    };
    await check([P, ...S], 'after the load');
    // Every record applied on the stand-bys as it did on the primary: none was refused, and no
    // stand-by needed a full copy to catch up.
    for (const node of cl.nodes) assert.doesNotMatch(node.stderr(), /refuses record|full copy/);

    await cl.kill(P);
    const Q = await standIn(cl, S);
    await check(S, 'after the primary was killed');
    const w = await waitFor(async () => {
      const r = await cl.call(Q, 'PUT', '/other/_doc/2', { x: 2 });
      return ok(r.status) && r;
    }, { what: 'the new primary to take writes' });
    assert.equal(w.status, 201, w.text);
    await caughtUp(cl, S, 'the survivors to agree');
  });
});

// An old primary that comes back after a failover with records it never pushed: the stand-in's
// writes stand, and the old primary's unpushed tail is discarded on every node.
describe('single primary: the old primary comes back with a longer tail', () => {
  // KVL_TAIL_DOCS=100000 runs it at full size (by hand: the waits grow with it).
  const DOCS = Number(process.env.KVL_TAIL_DOCS ?? 10000);
  const slow = 10000 + DOCS;
  const ctx = threeNodes();

  const count = async (i) => {
    const { cl } = ctx;
    const r = await cl.call(i, 'GET', '/d/_count');
    assert.equal(r.status, 200, r.text);
    return r.json.count;
  };

  test("every write the stand-in acknowledged is on every node; the unpushed tail is gone", async () => {
    const { cl, P, S } = ctx;
    for (let from = 0; from < DOCS; from += 2500) {
      let body = '';
      for (let i = from; i < from + 2500; i++) body += `{"index":{"_index":"d","_id":"${i}"}}\n{"n":${i}}\n`;
      const r = await cl.call(P, 'POST', '/_bulk', body);
      assert.equal(r.json?.errors, false, r.text.slice(0, 300));
    }
    await caughtUp(cl, [0, 1, 2], 'the load on every node', slow);

    // The primary's records no longer reach the stand-bys: whatever it takes now stays unpushed.
    await cl.isolate(P, S);
    const dbq = await waitFor(async () => {
      const r = await cl.call(P, 'POST', '/d/_delete_by_query', { query: { match_all: {} } });
      return r.status === 200 && r;
    }, { what: 'the primary to delete by query' });
    assert.equal(dbq.json.deleted, DOCS);
    await cl.kill(P);

    const Q = await standIn(cl, S);
    // The stand-in rewrites documents the old primary had deleted, and adds new ones.
    const acked = new Map();
    for (let i = DOCS - 100; i < DOCS + 100; i++) {
      const r = await waitFor(async () => {
        const a = await cl.call(Q, 'PUT', `/d/_doc/${i}`, { n: i, by: 'stand-in' });
        return ok(a.status) && a;
      }, { what: `the stand-in to take document ${i}` });
      assert.equal(r.status, i < DOCS ? 200 : 201, r.text);
      acked.set(String(i), { n: i, by: 'stand-in' });
    }

    await cl.restart(P, { timeoutMs: slow });
    await cl.waitConverged({ timeoutMs: 30000 });
    await caughtUp(cl, [0, 1, 2], 'every node to hold the same records', slow);
    const ids = [...acked.keys()];
    for (const i of [0, 1, 2]) {
      await waitFor(async () => (await count(i)) === DOCS + 100, { timeoutMs: slow, what: `node ${i} to hold every document but the tail's deletions` });
      const r = await cl.call(i, 'POST', '/d/_mget', { ids });
      assert.deepEqual(r.json.docs.map((d) => d._source), [...acked.values()], `node ${i}`);
    }
    // The cluster goes on taking writes, through the node that came back too.
    const w = await waitFor(async () => {
      const r = await cl.call(P, 'PUT', '/d/_doc/after', { n: -1 });
      return ok(r.status) && r;
    }, { what: 'a write after the return' });
    assert.equal(w.status, 201, w.text);
    await caughtUp(cl, [0, 1, 2], 'the last write on every node');
    for (const i of [0, 1, 2]) assert.equal(await count(i), DOCS + 101, `node ${i}`);
  });
});

// A stand-by that can never apply a record (here it lost an index from its metadata while it
// was down) must not leave the primary acknowledging writes that no stand-by holds: it takes a
// full copy from the sender instead, and replication goes on after it.
describe('single primary: a stand-by that refuses a record for good', () => {
  const ctx = threeNodes();
  const ids = async (i) => Object.keys(await docsOn(ctx.cl, i, 'kept')).sort();

  test('takes a full copy, holds every acknowledged write, and goes on replicating', async () => {
    const { cl, P, S: [R] } = ctx;
    assert.equal((await cl.call(P, 'PUT', '/kept/_doc/a', { v: 1 })).status, 201);
    await caughtUp(cl, [0, 1, 2], 'the first write on every node');
    await cl.kill(R);
    const metaPath = path.join(cl.dirs[R], 'cluster_meta.json');
    const meta = JSON.parse(fs.readFileSync(metaPath, 'utf8'));
    delete meta.indices.kept;
    fs.writeFileSync(metaPath, JSON.stringify(meta));
    await cl.restart(R);
    await cl.waitConverged({ timeoutMs: 20000 });
    assert.deepEqual(await ids(R), []);

    for (const id of ['b', 'c']) assert.equal((await cl.call(P, 'PUT', `/kept/_doc/${id}`, { v: 1 })).status, 201);
    await caughtUp(cl, [0, 1, 2], 'the stand-by to take a copy');
    for (const i of [0, 1, 2]) assert.deepEqual(await ids(i), ['a', 'b', 'c'], `node ${i}`);
    assert.match(cl.nodes[R].stderr(), /replication: took a full copy up to record \d+/);
    const said = cl.nodes.filter((n) => /replication: peer \S+ takes a full copy up to record \d+: record \d+ \(upsert on 'kept'\) could not be applied: IndexNotFound/.test(n.stderr()));
    assert.equal(said.length >= 1, true, 'the sender says why');

    const d = await waitFor(async () => {
      const r = await cl.call(R, 'PUT', '/kept/_doc/d', { v: 1 });
      return ok(r.status) && r;
    }, { what: 'a write through the stand-by after its copy' });
    assert.equal(d.status, 201, d.text);
    await caughtUp(cl, [0, 1, 2], 'a write after the copy');
    for (const i of [0, 1, 2]) assert.deepEqual(await ids(i), ['a', 'b', 'c', 'd'], `node ${i}`);
  });
});
