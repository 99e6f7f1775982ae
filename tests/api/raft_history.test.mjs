// The history check: clients write unique ids through different nodes of a five-node raft
// cluster for about a minute while a seeded schedule kills, pauses and cuts off nodes (leaders
// and followers alike). After healing, every acknowledged write is on every node, the nodes
// hold the same ids and versions (so a failed write is on all of them or on none), and no term
// ever had two leaders. Partitions use the nodes' fault hook. RAFT_SEED replays a schedule;
// RAFT_HISTORY_MS changes the writing time.
import assert from 'node:assert/strict';
import { Client } from '@opensearch-project/opensearch';
import { after, before, describe, test } from 'node:test';

import { sleep, startCluster } from './lib/cluster.mjs';
import { RAFT, converged, leaderOf, raftInfo } from './lib/raft_cluster.mjs';

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const withTimeout = (p, ms) => Promise.race([p, sleep(ms).then(() => ({ status: -1 }))]);

describe('raft history check', () => {
  let cl;
  before(async () => {
    cl = await startCluster({ size: 5, together: true, config: RAFT });
  });
  after(async () => cl?.stop());

  test('acknowledged writes survive kills, pauses and partitions; all nodes agree', async () => {
    const seed = Number(process.env.RAFT_SEED ?? Date.now() % 1000000);
    const writeMs = Number(process.env.RAFT_HISTORY_MS ?? 60000);
    console.log(`raft history check: seed ${seed} (replay with RAFT_SEED=${seed})`);
    const rand = rng(seed);
    const all = [0, 1, 2, 3, 4];
    const L0 = await leaderOf(cl);
    assert.equal((await cl.call(L0, 'PUT', '/hist', {})).status, 200);

    // At most one leader per term, sampled all along.
    const leaders = new Map();
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        await Promise.all(all.filter((i) => !cl.paused.has(i)).map(async (i) => {
          const v = await withTimeout(raftInfo(cl, i).catch(() => undefined), 1000);
          if (!v || v.role !== 'leader') return;
          const who = leaders.get(v.term);
          assert.ok(who === undefined || who === v.leader, `seed ${seed}: term ${v.term} led by ${who} and ${v.leader}`);
          leaders.set(v.term, v.leader);
        }));
        await sleep(150);
      }
    })();

    // Writers: four over raw HTTP, one through the OpenSearch client; each through its own node.
    const outcomes = []; // {id, ok}
    let writing = true;
    const rawWriter = async (c) => {
      for (let k = 0; writing; k++) {
        const id = `c${c}-${k}`;
        const via = (c + Math.floor(k / 20)) % 5;
        const r = await cl.call(via, 'PUT', `/hist/_doc/${id}`, { c, k }).catch(() => ({ status: 0 }));
        const ok = r.status >= 200 && r.status < 300;
        outcomes.push({ id, ok });
        if (!ok) await sleep(r.status === 0 ? 50 : 20);
      }
    };
    const clientWriter = async () => {
      for (let k = 0; writing; k++) {
        const id = `os-${k}`;
        const via = Math.floor(k / 20) % 5;
        const client = new Client({ node: cl.nodes[via].url, headers: { Authorization: `Bearer ${cl.adminKey}` }, maxRetries: 0, requestTimeout: 20000 });
        let ok = false;
        try {
          const r = await client.index({ index: 'hist', id, body: { os: k } });
          ok = r.statusCode >= 200 && r.statusCode < 300;
        } catch {
          await sleep(50);
        }
        outcomes.push({ id, ok });
      }
    };
    const writers = [0, 1, 2, 3].map(rawWriter).concat([clientWriter()]);

    // The fault schedule: one or two victims at a time, leader or follower.
    const actions = [];
    const end = Date.now() + writeMs;
    while (Date.now() < end) {
      const leader = await leaderOf(cl, { timeoutMs: 20000 }).catch(() => undefined);
      const victims = [];
      const n = rand() < 0.3 ? 2 : 1;
      while (victims.length < n) {
        const v = victims.length === 0 && leader !== undefined && rand() < 0.5 ? leader : Math.floor(rand() * 5);
        if (!victims.includes(v)) victims.push(v);
      }
      const kind = ['kill', 'pause', 'partition'][Math.floor(rand() * 3)];
      actions.push(`${kind} ${victims.join('+')}${victims.includes(leader) ? ' (leader)' : ''}`);
      for (const v of victims) {
        if (kind === 'kill') await cl.kill(v);
        else if (kind === 'pause') cl.pause(v);
        else {
          const others = all.filter((i) => i !== v);
          await cl.isolate(v, others);
          for (const j of others) if (!victims.includes(j)) await cl.isolate(j, victims);
        }
      }
      await sleep(1500 + Math.floor(rand() * 2500));
      for (const v of victims) {
        if (kind === 'kill') await cl.restart(v);
        else if (kind === 'pause') cl.resume(v);
      }
      if (kind === 'partition') for (const i of all) await cl.heal(i);
      await sleep(500 + Math.floor(rand() * 1000));
    }
    writing = false;
    await Promise.all(writers);
    sampling = false;
    await sampler;

    // One last write under the final leader settles the records of earlier terms everywhere.
    const L = await leaderOf(cl, { timeoutMs: 20000 });
    assert.equal((await cl.call(L, 'PUT', '/hist/_doc/final', { done: true })).status, 201);
    const ids = outcomes.map((o) => o.id).concat(['final']);
    const agreed = await converged(cl, 'hist', ids, { timeoutMs: 60000 });
    const acked = outcomes.filter((o) => o.ok);
    const lost = acked.filter((o) => agreed[o.id] !== 1).map((o) => o.id);
    console.log(`seed ${seed}: ${outcomes.length} writes, ${acked.length} acknowledged, ` +
      `${Object.keys(agreed).length - 1} stored, ${leaders.size} terms with a leader; ${actions.join(', ')}`);
    assert.deepEqual(lost, [], `seed ${seed}: acknowledged writes missing`);
    assert.ok(acked.length > 100, `seed ${seed}: only ${acked.length} writes acknowledged`);
    for (const [id, v] of Object.entries(agreed)) assert.equal(v, 1, `${id} has version ${v}`);
  });
});
