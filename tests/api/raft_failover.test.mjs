// Acknowledged writes across leader changes in a three-node raft cluster: a leader paused or
// killed right after it acknowledged a write, every node killed and a majority restarted; a
// relayed bulk whose commit takes long, answered once done; and writes relayed by a follower
// whose leader stops answering, dies, or cannot be reached.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { sleep, startCluster, waitFor } from './lib/cluster.mjs';
import { NO_PRIMARY, RAFT, leaderOf, raftInfo, settled } from './lib/raft_cluster.mjs';

const others = (cl, skip) => cl.nodes.map((_, i) => i).filter((i) => !skip.includes(i));

async function source(cl, i, index, id) {
  const r = await cl.call(i, 'GET', `/${index}/_doc/${id}`);
  return r.status === 200 ? r.json._source : r.status;
}

// Every node in `nodes` reads `want` for the document, within a while.
async function everywhere(cl, nodes, index, id, want) {
  for (const i of nodes) {
    await waitFor(async () => JSON.stringify(await source(cl, i, index, id)) === JSON.stringify(want), {
      timeoutMs: 10000,
      what: `node ${i} to read ${index}/${id} as ${JSON.stringify(want)} (has ${JSON.stringify(await source(cl, i, index, id))})`,
    });
  }
}

async function count(cl, i, index) {
  await cl.call(i, 'POST', `/${index}/_refresh`);
  const r = await cl.call(i, 'GET', `/${index}/_count`);
  return r.status === 200 ? r.json.count : -r.status;
}

describe('a leader stopped right after it acknowledged a write', () => {
  let cl;
  before(async () => {
    cl = await startCluster({ size: 3, together: true, config: RAFT });
  });
  after(async () => cl?.stop());

  // Each row: writes acknowledged by the leader, the leader paused at once, then a write on the
  // new leader that depends on what the first one inherited.
  const rows = [
    {
      name: 'an update builds on the update the old leader acknowledged',
      first: [['PUT', '/b/_doc/x', { a: 1, b: 1 }, 201], ['POST', '/b/_update/x', { doc: { a: 2 } }, 200]],
      then: ['POST', '/b/_update/x', { doc: { b: 2 } }, 200],
      read: ['b', 'x', { a: 2, b: 2 }],
    },
    {
      name: 'a create of an id the old leader created is a conflict',
      first: [['PUT', '/c/_create/k', { by: 'old' }, 201]],
      then: ['PUT', '/c/_create/k', { by: 'new' }, 409],
      read: ['c', 'k', { by: 'old' }],
    },
    {
      name: 'a delete of what the old leader wrote finds it',
      first: [['PUT', '/d/_doc/y', { v: 1 }, 201]],
      then: ['DELETE', '/d/_doc/y', undefined, 200],
      read: ['d', 'y', 404],
    },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const L = await leaderOf(cl);
      for (const [m, t, b, want] of row.first) {
        const r = await settled(cl, L, m, t, b);
        assert.equal(r.status, want, `${m} ${t}: ${r.text}`);
      }
      cl.pause(L);
      try {
        const N = await leaderOf(cl, { among: others(cl, [L]) });
        const [m, t, b, want] = row.then;
        const r = await settled(cl, N, m, t, b);
        assert.equal(r.status, want, `${m} ${t} on the new leader: ${r.text}`);
      } finally {
        cl.resume(L);
      }
      await everywhere(cl, [0, 1, 2], ...row.read);
    });
  }

  test('every node killed after an acknowledged write; the two followers restarted read it', async () => {
    const L = await leaderOf(cl);
    assert.equal((await settled(cl, L, 'PUT', '/k/_doc/z', { v: 1 })).status, 201);
    for (let i = 0; i < 3; i++) await cl.kill(i);
    const followers = others(cl, [L]);
    for (const i of followers) await cl.restart(i);
    const N = await leaderOf(cl, { among: followers });
    await everywhere(cl, followers, 'k', 'z', { v: 1 });
    assert.equal((await settled(cl, N, 'PUT', '/k/_create/z', { v: 2 })).status, 409);
    await cl.restart(L);
    await everywhere(cl, [L], 'k', 'z', { v: 1 });
  });
});

// On a cluster of its own: its many thousand records would slow the restarts of the suite
// below, which replay their logs.
describe('a large write relayed by a follower', () => {
  let cl;
  before(async () => {
    cl = await startCluster({ size: 3, together: true, config: RAFT });
  });
  after(async () => cl?.stop());

  test('a bulk whose commit outlasts 5 s is answered 200 once done, every document once on every node', async () => {
    const L = await leaderOf(cl);
    const F = (L + 1) % 3;
    assert.equal((await settled(cl, L, 'PUT', '/long', {})).status, 200);
    // Bulks of growing size until one takes longer than the 5 s a commit wait used to be given
    // (the time grows faster than the size, so each step stays well within the 60 s bound).
    // Every one must be answered 200; the values of "n" run on across the bulks.
    let sent = 0;
    let outlasted = false;
    for (let n = 4000; n <= 64000 && !outlasted; n = Math.round(n * 1.5)) {
      const body = Array.from({ length: n }, (_, i) => `{"index":{"_index":"long"}}\n{"n":${sent + i}}\n`).join('');
      const t0 = Date.now();
      const r = await cl.call(F, 'POST', '/_bulk', body, { 'content-type': 'application/x-ndjson' });
      const took = Date.now() - t0;
      assert.equal(r.status, 200, `${n} documents, answered after ${took} ms: ${r.text.slice(0, 300)}`);
      assert.equal(r.json.errors, false);
      assert.equal(new Set(r.json.items.map((it) => it.index._id)).size, n);
      sent += n;
      outlasted = took > 6000;
    }
    if (!outlasted) console.log(`# no bulk up to 64,000 documents took longer than 6 s`);
    // Answered once applied on the leader; the others follow. Every node holds each value of
    // "n" once: as many documents as were sent, and their sum.
    for (const i of [0, 1, 2]) {
      await waitFor(async () => (await count(cl, i, 'long')) === sent, {
        timeoutMs: 60000,
        what: `node ${i} to hold ${sent} documents (has ${await count(cl, i, 'long')})`,
      });
      const agg = await cl.call(i, 'POST', '/long/_search', { size: 0, aggs: { s: { sum: { field: 'n' } } } });
      assert.equal(agg.json.aggregations.s.value, (sent * (sent - 1)) / 2, `node ${i}`);
    }
  });
});

describe('a write relayed by a follower', () => {
  let cl;
  before(async () => {
    cl = await startCluster({ size: 3, together: true, config: RAFT });
  });
  after(async () => cl?.stop());

  // Large enough that the leader is still committing it when a follower's log first shows part
  // of it, so the stop lands before the answer.
  const N_DOCS = 30000;
  const idless = (index) => Array.from({ length: N_DOCS }, (_, i) => `{"index":{"_index":"${index}"}}\n{"n":${i}}\n`).join('');

  // Sends the bulk through follower F and, as soon as a follower's log holds part of it, stops
  // the leader (`stop`) before it can answer; resolves with whether it stopped the leader and the
  // relay's answer, which is left out when the leader answered first (it refused or finished the
  // write before it stopped).
  async function relayThenStop(L, F, index, stop) {
    const infos = await Promise.all([0, 1, 2].map((i) => raftInfo(cl, i)));
    const start = Math.max(...infos.map((x) => x.last_seq));
    let answered = false;
    const relay = cl.call(F, 'POST', '/_bulk', idless(index), { 'content-type': 'application/x-ndjson' })
      .finally(() => { answered = true; });
    await waitFor(async () => {
      if (answered) return true;
      const seqs = await Promise.all(others(cl, [L]).map(async (i) => (await raftInfo(cl, i)).last_seq));
      return Math.max(...seqs) > start + 1;
    }, { timeoutMs: 30000, stepMs: 10, what: 'the bulk to reach a follower' });
    if (answered) return { stopped: false };
    await stop();
    // The leader may have answered in the moment before it stopped: that attempt proves nothing.
    const r = await relay;
    return { stopped: true, r: r.status >= 200 && r.status <= 299 ? undefined : r };
  }

  // How many documents node i holds in `index`, and the most of them that share one value of
  // "n" (1 when none is stored twice).
  async function held(i, index) {
    await cl.call(i, 'POST', `/${index}/_refresh`);
    const r = await cl.call(i, 'POST', `/${index}/_search`, {
      size: 0,
      track_total_hits: true,
      aggs: { n: { terms: { field: 'n', size: 1, order: { _count: 'desc' } } } },
    });
    if (r.status !== 200) return { count: 0, most: 0 };
    return { count: r.json.hits.total.value, most: r.json.aggregations.n.buckets[0]?.doc_count ?? 0 };
  }

  const stops = [
    {
      name: 'the leader paused before it answers: 504, and no document is stored twice',
      stop: (L) => cl.pause(L),
      restore: (L) => cl.resume(L),
    },
    {
      name: 'the leader killed before it answers: 504, and no document is stored twice',
      stop: (L) => cl.kill(L),
      restore: (L) => cl.restart(L),
    },
  ];
  for (const [k, s] of stops.entries()) {
    test(s.name, async () => {
      let r;
      let index;
      // A leader that refuses or finishes the write before it is stopped proves nothing; the
      // attempt is made again on a fresh index.
      for (let attempt = 0; attempt < 5 && !r; attempt++) {
        const L = await leaderOf(cl);
        index = `bulk${k}x${attempt}`;
        // A leader still catching up after the last stop refuses at once: wait until it takes
        // writes, so that the attempt is one of a leader stopped mid-write.
        assert.equal((await settled(cl, L, 'PUT', `/${index}`, {})).status, 200);
        const got = await relayThenStop(L, (L + 1) % 3, index, () => s.stop(L));
        r = got.r;
        if (got.stopped) await s.restore(L);
      }
      assert.ok(r, 'the leader answered before it could be stopped, five times');
      assert.equal(r.status, 504, r.text);
      assert.equal(r.json.error.type, 'timeout_exception');
      assert.match(r.json.error.reason, /may have been applied/);
      // What the stopped leader's followers held is committed under the next leader (its term's
      // opening record commits it), once: all nodes agree, and no value of "n" is there twice.
      await leaderOf(cl);
      let first;
      await waitFor(async () => {
        const infos = await Promise.all([0, 1, 2].map((i) => raftInfo(cl, i)));
        const commit = Math.max(...infos.map((x) => x.commit_index));
        if (!infos.every((x) => x.last_applied === commit)) return false;
        const all = await Promise.all([0, 1, 2].map((i) => held(i, index)));
        first = all[0];
        return all.every((v) => v.count === first.count && v.most === first.most && v.count > 0);
      }, { timeoutMs: 30000, what: 'the nodes to agree' });
      assert.equal(first.most, 1, `${first.count} documents, some value of n stored ${first.most} times`);
      assert.ok(first.count <= N_DOCS, `${first.count} documents for ${N_DOCS} sent`);
    });
  }

  test('no leader reachable: 503, and nothing is written anywhere', async () => {
    const L = await leaderOf(cl);
    assert.equal((await settled(cl, L, 'PUT', '/cut', {})).status, 200);
    const F = (L + 1) % 3;
    await cl.isolate(F, others(cl, [F]));
    try {
      const r = await cl.call(F, 'POST', '/_bulk', idless('cut').slice(0, 4000), { 'content-type': 'application/x-ndjson' });
      assert.equal(r.status, 503, r.text);
      assert.equal(r.json.error.reason, NO_PRIMARY);
    } finally {
      await cl.heal(F);
    }
    await sleep(1000);
    for (const i of [0, 1, 2]) assert.equal(await count(cl, i, 'cut'), 0, `node ${i}`);
  });
});
