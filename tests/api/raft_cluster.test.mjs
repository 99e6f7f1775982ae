// Raft clusters of real server processes: the first election, re-election after a paused,
// killed or cut-off leader, the deposed leader rejoining, two voters with equal time-outs, and
// at most one leader per term through seeded rounds of faults.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { sleep, startCluster, waitFor } from './lib/cluster.mjs';
import { timeoutMs } from './lib/raft.mjs';
import { freePort } from './lib/server.mjs';

const RAFT = { 'cluster.mode': 'raft' };

async function raftOf(cl, i) {
  const r = await cl.call(i, 'GET', '/_console/stats');
  if (r.status !== 200) throw new Error(`stats of node ${i}: ${r.status}`);
  return r.json.raft;
}

// The statuses of the running nodes (a node that does not answer in time is left out).
async function sample(cl, running) {
  const out = new Map();
  await Promise.all(
    running.map(async (i) => {
      try {
        out.set(i, await Promise.race([raftOf(cl, i), sleep(1500).then(() => undefined)]));
      } catch {}
    }),
  );
  return out;
}

async function waitLeader(cl, running, { minTerm = 0, timeoutMs: t = 8000 } = {}) {
  return waitFor(
    async () => {
      const s = await sample(cl, running);
      const leaders = [...s].filter(([, v]) => v && v.role === 'leader' && v.term >= minTerm);
      if (leaders.length !== 1) return false;
      const [li, lv] = leaders[0];
      // Every running node follows it in its term.
      for (const i of running) {
        const v = s.get(i);
        if (!v || v.term !== lv.term || v.leader !== cl.addrs[li]) return false;
      }
      return { index: li, term: lv.term };
    },
    { timeoutMs: t, stepMs: 100, what: 'a single leader' },
  );
}

// Free ports for three nodes whose time-outs are far apart: one short (under 1300 ms), two long
// (1700 ms and more), so the first election has a clear winner even when start-ups spread a
// little.
async function spreadPorts() {
  let short;
  const long = [];
  for (let k = 0; k < 2000 && (short === undefined || long.length < 2); k++) {
    const p = await freePort();
    const w = timeoutMs('127.0.0.1', p);
    if (w < 1300 && short === undefined) short = p;
    else if (w >= 1700 && long.length < 2 && !long.includes(p)) long.push(p);
  }
  if (short === undefined || long.length < 2) return undefined;
  return [long[0], short, long[1]];
}

// How much earlier than every other node the first node's time-out must end for it to be
// sure to win term 1: the election thread's 30 ms tick, a vote round trip and its "raft.json"
// write, with room for a loaded machine.
const FIRST_TERM_MARGIN_MS = 300;

describe('raft elections among three processes', () => {
  let cl;
  before(async () => {
    cl = await startCluster({ size: 3, config: RAFT, ports: await spreadPorts(), together: true });
  });
  after(async () => {
    await cl?.stop();
  });

  test('the node whose time-out ends first leads term 1; the status view', async (t) => {
    // A node's election clock starts between its spawn and its banner, so its first time-out
    // ends within [spawnedAt + wait, readyAt + wait].
    const waits = cl.ports.map((p) => timeoutMs('127.0.0.1', p));
    const earliest = cl.nodes.map((n, i) => n.spawnedAt + waits[i]);
    const latest = cl.nodes.map((n, i) => n.readyAt + waits[i]);
    const first = earliest.indexOf(Math.min(...earliest));
    // Term 1 surely goes to that node when every node answers before it can canvass and its
    // time-out surely ends well before anyone else's.
    const allUp = cl.nodes.every((n) => n.readyAt <= earliest[first]);
    const clear = [0, 1, 2].every(
      (j) => j === first || latest[first] + FIRST_TERM_MARGIN_MS <= earliest[j],
    );
    const l = await waitLeader(cl, [0, 1, 2]);
    if (allUp && clear) {
      assert.deepEqual(l, { index: first, term: 1 });
    } else {
      t.diagnostic(`start-up too spread to know the first leader: ${JSON.stringify({ waits, earliest, latest })}`);
      assert.ok(l.term >= 1);
    }
    const v = await raftOf(cl, l.index);
    assert.deepEqual(Object.keys(v), [
      'role', 'term', 'leader', 'commit_index', 'last_applied', 'base_index', 'last_seq',
      'earliest_seq', 'segments', 'voters', 'learners',
    ]);
    assert.equal(v.leader, cl.addrs[l.index]);
    assert.equal(v.voters, 3);
    assert.equal(v.learners, 0);
    const stats = await cl.call(l.index, 'GET', '/_console/stats');
    const keys = Object.keys(stats.json);
    assert.equal(keys.indexOf('raft'), keys.indexOf('cluster_mode') + 1);
    // Heartbeats keep it: no new term after several time-outs.
    await sleep(2500);
    assert.deepEqual(await waitLeader(cl, [0, 1, 2]), l);
  });

  // Re-election takes a heartbeat gap plus the shortest remaining time-out (about 1.2 to 2.3 s);
  // the bound only catches elections that stall, speed is measured in bench/.
  test('a paused leader is replaced and rejoins as follower', async () => {
    const old = await waitLeader(cl, [0, 1, 2]);
    const rest = [0, 1, 2].filter((i) => i !== old.index);
    cl.pause(old.index);
    const t0 = Date.now();
    let fresh;
    try {
      fresh = await waitLeader(cl, rest, { minTerm: old.term + 1, timeoutMs: 10000 });
    } finally {
      cl.resume(old.index);
    }
    assert.ok(Date.now() - t0 < 8000, `re-election took ${Date.now() - t0} ms`);
    assert.ok(fresh.term > old.term);
    const after = await waitLeader(cl, [0, 1, 2]);
    assert.notEqual(after.index, old.index);
    assert.equal((await raftOf(cl, old.index)).role, 'follower');
  });

  test('a leader cut off by the fault hook is replaced and steps down after healing', async () => {
    const old = await waitLeader(cl, [0, 1, 2]);
    const rest = [0, 1, 2].filter((i) => i !== old.index);
    // Both directions: its heartbeats fail and the others' calls to it fail.
    await cl.isolate(old.index, rest);
    for (const j of rest) await cl.isolate(j, [old.index]);
    try {
      const fresh = await waitLeader(cl, rest, { minTerm: old.term + 1, timeoutMs: 10000 });
      assert.ok(fresh.term > old.term);
    } finally {
      for (const i of [0, 1, 2]) await cl.heal(i);
    }
    const healed = await waitLeader(cl, [0, 1, 2]);
    assert.notEqual(healed.index, old.index);
    const v = await raftOf(cl, old.index);
    assert.equal(v.role, 'follower');
    assert.equal(v.leader, cl.addrs[healed.index]);
  });

  test('a killed leader is replaced; restarted, it keeps its term and follows', async () => {
    const old = await waitLeader(cl, [0, 1, 2]);
    const rest = [0, 1, 2].filter((i) => i !== old.index);
    await cl.kill(old.index);
    const fresh = await waitLeader(cl, rest, { minTerm: old.term + 1, timeoutMs: 10000 });
    await cl.restart(old.index);
    const back = await waitLeader(cl, [0, 1, 2]);
    assert.equal(back.index, fresh.index);
    assert.ok((await raftOf(cl, old.index)).term >= fresh.term);
  });
});

// Free ports for one node with a short time-out and two whose time-outs are equal: once the
// first is gone, the other two time out together after every heartbeat they miss.
async function twinPorts() {
  let short;
  const byWait = new Map();
  for (let k = 0; k < 4000; k++) {
    const p = await freePort();
    const w = timeoutMs('127.0.0.1', p);
    if (w < 1300) short ??= p;
    else if (w >= 1600) {
      const twin = byWait.get(w);
      if (twin !== undefined && twin !== p && short !== undefined) return [twin, short, p];
      byWait.set(w, p);
    }
  }
  return undefined;
}

describe('raft elections between two voters with equal time-outs', () => {
  let cl;
  before(async () => {
    cl = await startCluster({ size: 3, config: RAFT, ports: await twinPorts(), together: true });
  });
  after(async () => {
    await cl?.stop();
  });

  // Both start a candidacy in the same term, vote for themselves and refuse each other; with
  // nothing to tell them apart they would keep doing so term after term.
  test('they elect one of them after the leader is paused, again and again', async (t) => {
    const waits = cl.ports.map((p) => timeoutMs('127.0.0.1', p));
    let l = await waitLeader(cl, [0, 1, 2]);
    if (l.index !== 1) t.diagnostic(`the short time-out did not lead first: ${JSON.stringify({ waits, l })}`);
    // The short time-out usually wins whenever it is up, so every other round leaves the twins.
    for (let round = 0; round < 4; round++) {
      const rest = [0, 1, 2].filter((i) => i !== l.index);
      cl.pause(l.index);
      let fresh;
      try {
        fresh = await waitLeader(cl, rest, { minTerm: l.term + 1, timeoutMs: 12000 });
      } finally {
        cl.resume(l.index);
      }
      assert.ok(fresh.term > l.term);
      l = await waitLeader(cl, [0, 1, 2]);
      assert.equal(l.index, fresh.index);
    }
  });
});

// A small seeded generator, so a failing round can be replayed.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

describe('raft safety under seeded faults among five processes', () => {
  let cl;
  before(async () => {
    cl = await startCluster({ size: 5, config: RAFT });
  });
  after(async () => {
    await cl?.stop();
  });

  test('at most one leader per term over 20 rounds of kill, pause and partition', async () => {
    const seed = Number(process.env.RAFT_SEED ?? 20261214);
    const rand = rng(seed);
    const leaderOf = new Map(); // term -> identity
    const note = (s) => {
      for (const v of s.values()) {
        if (!v || v.role !== 'leader') continue;
        const who = leaderOf.get(v.term);
        const me = v.leader;
        assert.ok(who === undefined || who === me, `seed ${seed}: term ${v.term} led by ${who} and ${me}`);
        leaderOf.set(v.term, me);
      }
    };
    const all = [0, 1, 2, 3, 4];
    const deadline = Date.now() + 150000;
    for (let round = 0; round < 20 && Date.now() < deadline; round++) {
      const victim = Math.floor(rand() * 5);
      const kind = ['kill', 'pause', 'partition'][Math.floor(rand() * 3)];
      const others = all.filter((i) => i !== victim);
      if (kind === 'kill') await cl.kill(victim);
      else if (kind === 'pause') cl.pause(victim);
      else {
        await cl.isolate(victim, others);
        for (const j of others) await cl.isolate(j, [victim]);
      }
      const running = kind === 'partition' ? all : others;
      for (let k = 0; k < 4; k++) {
        await sleep(300 + Math.floor(rand() * 400));
        note(await sample(cl, running.filter((i) => !cl.paused.has(i))));
      }
      if (kind === 'kill') await cl.restart(victim);
      else if (kind === 'pause') cl.resume(victim);
      else for (const i of all) await cl.heal(i);
      note(await sample(cl, all));
    }
    // The cluster settles on one leader again.
    await waitLeader(cl, all, { timeoutMs: 10000 });
    assert.ok(leaderOf.size > 0);
  });
});
