// A raft cluster with a long log, on default settings, for 3 and for 5 nodes: 200,000 records
// written through _bulk (1,000 index items a call over 200 ids, so the log grows and the index
// does not), then a minute of quiet in which the leader stays leader in its term and a write
// through a follower every few seconds is taken; checkpoints drop the log behind them; every
// node stopped and started again, and the leader killed and started again, comes back with
// every document.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { sleep, startCluster, waitFor } from './lib/cluster.mjs';
import { RAFT, leaderOf, raftInfo, settled, versions } from './lib/raft_cluster.mjs';

const CALLS = 200;
const ITEMS = 1000;
const IDS = 200;
const WRITERS = 4;
const IDLE_MS = 60000;
const WRITE_EVERY_MS = 3000;
// Harness limits only: how fast a node starts belongs to bench/raft_log_http.mjs.
const START_MS = 120000;

const bulkCall = (call) =>
  Array.from({ length: ITEMS }, (_, k) => `{"index":{"_id":"d${k % IDS}"}}\n{"n":${call * ITEMS + k}}\n`).join('');

async function everyInfo(cl) {
  return Promise.all(cl.nodes.map((_, i) => raftInfo(cl, i)));
}

// Every node has applied all its leader committed and holds exactly `want` (id -> version).
async function everyDocEverywhere(cl, want) {
  const ids = Object.keys(want);
  await waitFor(
    async () => {
      const infos = await everyInfo(cl);
      const commit = Math.max(...infos.map((x) => x.commit_index));
      if (!infos.every((x) => x.last_applied === commit)) return false;
      for (let i = 0; i < cl.size; i++) {
        const got = await versions(cl, i, 'big', ids);
        assert.deepEqual(got, want, `documents on node ${i}`);
      }
      return true;
    },
    { timeoutMs: START_MS, what: 'every document on every node' },
  );
}

for (const size of [3, 5]) {
  describe(`${size} raft nodes over a log of 200,000 records`, () => {
    let cl;
    const want = {};
    before(async () => {
      cl = await startCluster({ size, together: true, config: RAFT });
    });
    after(async () => cl?.stop());

    test('200,000 records written through _bulk', async () => {
      const L = await leaderOf(cl);
      assert.equal((await settled(cl, L, 'PUT', '/big', { mappings: { properties: { n: { type: 'long' } } } })).status, 200);
      // Four clients at a time; every item is one more version of its id, in whatever order.
      let next = 0;
      await Promise.all(
        Array.from({ length: WRITERS }, async () => {
          for (let c = next++; c < CALLS; c = next++) {
            const r = await settled(cl, L, 'POST', '/big/_bulk', bulkCall(c));
            assert.equal(r.status, 200, r.text.slice(0, 300));
            assert.equal(r.json.errors, false, r.text.slice(0, 300));
          }
        }),
      );
      for (let d = 0; d < IDS; d++) want[`d${d}`] = (CALLS * ITEMS) / IDS;
      const info = await raftInfo(cl, L);
      assert.ok(info.last_seq > CALLS * ITEMS, JSON.stringify(info));
    });

    test('a quiet minute: one leader in one term, writes through followers taken, the log dropped behind its checkpoint', async () => {
      const L = await leaderOf(cl);
      const first = await everyInfo(cl);
      const { term } = first[L];
      const followers = cl.nodes.map((_, i) => i).filter((i) => i !== L);
      const moved = new Set();
      let written = 0;
      const t0 = Date.now();
      let nextWrite = t0 + WRITE_EVERY_MS;
      while (Date.now() - t0 < IDLE_MS) {
        const infos = await everyInfo(cl);
        infos.forEach((x, i) => {
          assert.equal(x.term, term, `node ${i} moved to a new term after ${Date.now() - t0} ms: ${JSON.stringify(x)}`);
          assert.equal(i === L ? x.role : x.leader, i === L ? 'leader' : cl.addrs[L], `node ${i}: ${JSON.stringify(x)}`);
          if (x.earliest_seq > 1) moved.add(i);
        });
        if (Date.now() >= nextWrite) {
          const f = followers[written % followers.length];
          const id = `w${written}`;
          const r = await cl.call(f, 'PUT', `/big/_doc/${id}`, { n: written });
          assert.ok(r.status >= 200 && r.status < 300, `write through node ${f}: ${r.status} ${r.text}`);
          want[id] = 1;
          written += 1;
          nextWrite += WRITE_EVERY_MS;
        }
        await sleep(500);
      }
      assert.ok(written >= IDLE_MS / WRITE_EVERY_MS - 2, `${written} writes`);
      assert.deepEqual([...moved].sort(), cl.nodes.map((_, i) => i), 'every node dropped the log behind its checkpoint');
    });

    test('every node stopped and started again: one leader, every document on every node', async () => {
      for (let i = 0; i < cl.size; i++) await cl.kill(i, 'SIGTERM');
      await Promise.all(cl.nodes.map((_, i) => cl.restart(i, { timeoutMs: START_MS })));
      await leaderOf(cl, { timeoutMs: START_MS });
      await everyDocEverywhere(cl, want);
    });

    test('the leader killed and started again on the long log: the same', async () => {
      const L = await leaderOf(cl);
      await cl.kill(L);
      await cl.restart(L, { timeoutMs: START_MS });
      await leaderOf(cl, { timeoutMs: START_MS });
      await everyDocEverywhere(cl, want);
    });
  });
}
