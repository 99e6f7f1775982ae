// Single-primary clusters checked against a model of the acknowledged writes.
//
// An index deleted while writes create it anew: two clients write documents (each write makes
// the index when it is missing) while a third deletes the index in a loop. Every node must end
// up holding what the primary holds, and exactly what the answers promised: a write answered
// before the last deletion began is gone, one sent after it ended is there, a refused one is
// nowhere. The stand-bys must keep applying records afterwards, so that a SIGKILL of the
// primary loses nothing that was acknowledged once they caught up.
import assert from 'node:assert/strict';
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
async function caughtUp(cl, nodes, what) {
  return waitFor(async () => {
    const seqs = await Promise.all(nodes.map(async (i) => (await cl.state(i)).last_seq));
    return seqs.every((s) => s === seqs[0]) && seqs[0];
  }, { timeoutMs: 20000, what });
}

describe('single primary: an index deleted while writes re-create it', () => {
  let cl;
  let P;
  let S;
  before(async () => {
    cl = await startCluster({ size: 3, together: true });
    P = cl.indexOf(await cl.waitConverged());
    S = [0, 1, 2].filter((i) => i !== P);
  });
  after(async () => cl?.stop());

  test('every node holds what was acknowledged, also after a SIGKILL of the primary', async () => {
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

    await cl.kill(P);
    const Q = cl.indexOf(await waitFor(async () => {
      const [a, b] = await Promise.all(S.map(async (i) => (await cl.state(i)).primary));
      return a === b && S.includes(cl.indexOf(a)) && a;
    }, { timeoutMs: 20000, what: 'a stand-by to take over' }));
    await check(S, 'after the primary was killed');
    const w = await waitFor(async () => {
      const r = await cl.call(Q, 'PUT', '/other/_doc/2', { x: 2 });
      return ok(r.status) && r;
    }, { what: 'the new primary to take writes' });
    assert.equal(w.status, 201, w.text);
    await caughtUp(cl, S, 'the survivors to agree');
  });
});
