// The history check: clients write through different nodes of a five-node raft cluster for
// about a minute, then of a three-node one for half a minute, while a seeded schedule kills,
// pauses and cuts off nodes (leaders and followers alike), pauses the leader right after it acknowledged a write, and kills every node and
// restarts them all. Each writer (one per node, one of them through the OpenSearch client)
// mixes four kinds of write:
//   - a PUT of a new id of its own;
//   - an `_update` (upserting) of a key only it writes, setting "n" and one of four fields to
//     the number of that update;
//   - a `_create` of an id every writer tries (a race);
//   - a `_bulk` that indexes an id of its own and updates it, and adds three documents without
//     an id, tagged with the bulk.
// After healing, the checker fails on an acknowledged write that is missing or was overwritten
// by an older state, on two 201s for one create (or a create acknowledged to one writer and
// stored as another's), on more documents than were sent, on nodes that disagree, and on a term
// with two leaders. A writer's unanswered update can only land before its next one: no stall in
// the schedule outlasts the relay's time-out. RAFT_SEED replays a schedule; RAFT_HISTORY_MS
// changes the writing time.
import assert from 'node:assert/strict';
import { Client } from '@opensearch-project/opensearch';
import { after, before, describe, test } from 'node:test';

import { sleep, startCluster, waitFor } from './lib/cluster.mjs';
import { RAFT, converged, leaderOf, raftInfo } from './lib/raft_cluster.mjs';

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const withTimeout = (p, ms) => Promise.race([p, sleep(ms).then(() => ({ status: -1 }))]);
const ok = (status) => status >= 200 && status < 300;
const KEYS_PER_WRITER = 4;

// Five nodes survive two victims at once; three lose their quorum to two, and every single
// fault hits a third of the cluster.
const SIZES = [{ size: 5, ms: 60000 }, { size: 3, ms: 30000 }];

for (const { size, ms } of SIZES) describe(`raft history check, ${size} nodes`, () => {
  let cl;
  before(async () => {
    cl = await startCluster({ size, together: true, config: RAFT });
  });
  after(async () => cl?.stop());

  test('acknowledged writes survive kills, pauses, partitions and full restarts; all nodes agree', async () => {
    const seed = Number(process.env.RAFT_SEED ?? Date.now() % 1000000);
    const writeMs = Number(process.env.RAFT_HISTORY_MS ?? ms);
    console.log(`raft history check, ${size} nodes: seed ${seed} (replay with RAFT_SEED=${seed})`);
    const rand = rng(seed);
    const all = Array.from({ length: size }, (_, i) => i);
    const L0 = await leaderOf(cl);
    for (const index of ['hist', 'upd', 'crt', 'blk']) {
      assert.equal((await cl.call(L0, 'PUT', `/${index}`, {})).status, 200, index);
    }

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

    // What the writers sent and what was acknowledged.
    const puts = []; // {id, ok}
    const updates = new Map(); // key -> {sent: [n], acked: [n]}
    const creates = new Map(); // shared id -> [{by, status}]
    const bulks = []; // {id, tag, ok}
    let acks = [];
    const acknowledged = () => {
      for (const f of acks) f();
      acks = [];
    };
    const nextAck = () => new Promise((r) => acks.push(r));

    // One writer's requests; `send(via, method, target, body)` resolves with {status, json}.
    let writing = true;
    const writer = async (c, send) => {
      const wr = rng(seed * 31 + c);
      const counters = { put: 0, upd: 0, crt: 0, blk: 0 };
      for (let k = 0; writing; k++) {
        const via = (c + Math.floor(k / 20)) % size;
        const pick = wr();
        let status = 0;
        if (pick < 0.4) {
          const id = `c${c}-${counters.put++}`;
          const r = await send(via, 'PUT', `/hist/_doc/${id}`, { c, k });
          status = r.status;
          puts.push({ id, ok: ok(status) });
        } else if (pick < 0.7) {
          const key = `u${c}-${Math.floor(wr() * KEYS_PER_WRITER)}`;
          const n = ++counters.upd;
          const u = updates.get(key) ?? { sent: [], acked: [] };
          updates.set(key, u);
          u.sent.push(n);
          const r = await send(via, 'POST', `/upd/_update/${key}`, { doc: { n, [`f${n % 4}`]: n }, doc_as_upsert: true });
          status = r.status;
          if (ok(status)) u.acked.push(n);
        } else if (pick < 0.85) {
          const id = `s${counters.crt++}`;
          const r = await send(via, 'PUT', `/crt/_create/${id}`, { by: c });
          status = r.status;
          const list = creates.get(id) ?? [];
          creates.set(id, list);
          list.push({ by: c, status });
        } else {
          const j = counters.blk++;
          const id = `b${c}-${j}`;
          const tag = `t${c}-${j}`;
          const lines = [
            { index: { _index: 'blk', _id: id } }, { v: 1, c },
            { update: { _index: 'blk', _id: id } }, { doc: { w: 2 } },
            { index: { _index: 'blk' } }, { tag },
            { index: { _index: 'blk' } }, { tag },
            { index: { _index: 'blk' } }, { tag },
          ];
          const r = await send(via, 'POST', '/_bulk', lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
          status = r.status === 200 && r.json?.errors === false ? 200 : r.status === 200 ? 207 : r.status;
          bulks.push({ id, tag, ok: status === 200 });
        }
        if (ok(status)) acknowledged();
        else await sleep(status <= 0 ? 50 : 20);
      }
    };
    const raw = (via, method, target, body) =>
      cl.call(via, method, target, body).catch(() => ({ status: 0 }));
    // The OpenSearch client: its answers (and errors) carry the status the server gave.
    const client = (via, method, target, body) => {
      const c = new Client({ node: cl.nodes[via].url, headers: { Authorization: `Bearer ${cl.adminKey}` }, maxRetries: 0, requestTimeout: 20000 });
      const bulk = typeof body === 'string';
      return c.transport.request({ method, path: target, body: bulk ? undefined : body, bulkBody: bulk ? body.trim().split('\n').map((l) => JSON.parse(l)) : undefined })
        .then((r) => ({ status: r.statusCode, json: r.body }))
        .catch((e) => ({ status: e.meta?.statusCode ?? 0, json: e.meta?.body }));
    };
    const writers = all.slice(0, -1).map((c) => writer(c, raw)).concat([writer(size - 1, client)]);

    // The fault schedule: one or two victims at a time, leader or follower; the second action
    // pauses the leader right after an acknowledged write, the fourth kills and restarts all.
    const actions = [];
    const end = Date.now() + writeMs;
    // A failing step must not leave the writers and the sampler running, or the file never ends.
    try {
      for (let step = 0; Date.now() < end; step++) {
        const leader = await leaderOf(cl, { timeoutMs: 20000 }).catch(() => undefined);
        const kind = step === 1 ? 'pause-after-ack' : step === 3 ? 'kill-all'
          : ['kill', 'pause', 'partition', 'pause-after-ack', 'kill-all'][Math.floor(rand() * 4.4)];
        if (kind === 'kill-all') {
          actions.push('kill all, restart');
          for (const i of all) await cl.kill(i);
          await sleep(Math.floor(rand() * 1000));
          // All of them re-apply their logs at once on a machine that may be busy.
          await Promise.all(all.map((i) => cl.restart(i, { timeoutMs: 60000 })));
          await sleep(1000 + Math.floor(rand() * 1000));
          continue;
        }
        if (kind === 'pause-after-ack') {
          if (leader === undefined) continue;
          await withTimeout(nextAck(), 10000);
          cl.pause(leader);
          actions.push(`pause ${leader} (leader) after an acknowledged write`);
          await sleep(1500 + Math.floor(rand() * 2500));
          cl.resume(leader);
          await sleep(500 + Math.floor(rand() * 1000));
          continue;
        }
        const victims = [];
        const n = rand() < 0.3 ? 2 : 1;
        while (victims.length < n) {
          const v = victims.length === 0 && leader !== undefined && rand() < 0.5 ? leader : Math.floor(rand() * size);
          if (!victims.includes(v)) victims.push(v);
        }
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
          if (kind === 'kill') await cl.restart(v, { timeoutMs: 60000 }); // start-up re-applies its log first
          else if (kind === 'pause') cl.resume(v);
        }
        if (kind === 'partition') for (const i of all) await cl.heal(i);
        await sleep(500 + Math.floor(rand() * 1000));
      }
    } catch (e) {
      writing = false;
      sampling = false;
      throw e;
    }
    writing = false;
    await Promise.all(writers);
    sampling = false;
    await sampler;

    // One last write under the final leader; a leader just elected refuses writes until its
    // term's opening record is committed, so it is sent again until it is taken.
    let final;
    await waitFor(async () => {
      const L = await leaderOf(cl, { timeoutMs: 20000 });
      final = await cl.call(L, 'PUT', '/hist/_doc/final', { done: true }).catch(() => ({ status: 0 }));
      return final.status !== 503 && final.status !== 0;
    }, { timeoutMs: 30000, stepMs: 200, what: `seed ${seed}: the last write to be taken` });
    assert.equal(final.status, 201, `seed ${seed}: ${final.text}`);
    const ids = puts.map((o) => o.id).concat(['final']);
    const agreed = await converged(cl, 'hist', ids, { timeoutMs: 60000 });
    const summary = `${size} nodes, seed ${seed}: ${puts.length} puts, ${[...updates.values()].reduce((a, u) => a + u.sent.length, 0)} updates, ` +
      `${creates.size} creates, ${bulks.length} bulks, ${leaders.size} terms with a leader; ${actions.join(', ')}`;
    console.log(summary);

    // Unique PUTs: every acknowledged one is there, once.
    const lost = puts.filter((o) => o.ok && agreed[o.id] !== 1).map((o) => o.id);
    assert.deepEqual(lost, [], `${summary}: acknowledged writes missing`);
    assert.ok(puts.filter((o) => o.ok).length > 100, `${summary}: too few writes acknowledged`);
    for (const [id, v] of Object.entries(agreed)) assert.equal(v, 1, `${id} has version ${v}`);

    // The other indexes, read on every node: the nodes agree.
    const updKeys = [...updates.keys()];
    const crtIds = [...creates.keys()];
    const blkIds = bulks.map((b) => b.id);
    const snapshot = async (i) => {
      const docs = {};
      for (const [index, list] of [['upd', updKeys], ['crt', crtIds], ['blk', blkIds]]) {
        for (let k = 0; k < list.length; k += 500) {
          const r = await cl.call(i, 'POST', `/${index}/_mget`, { ids: list.slice(k, k + 500) });
          assert.equal(r.status, 200, r.text);
          for (const d of r.json.docs) if (d.found) docs[`${index}/${d._id}`] = d._source;
        }
      }
      await cl.call(i, 'POST', '/blk/_refresh');
      const tagged = await cl.call(i, 'POST', '/blk/_search', { size: 10000, _source: ['tag'], query: { exists: { field: 'tag' } } });
      assert.equal(tagged.status, 200, tagged.text);
      const counted = await cl.call(i, 'POST', '/blk/_count', { query: { exists: { field: 'tag' } } });
      assert.equal(counted.json?.count, tagged.json.hits.hits.length, 'every tagged document read');
      const tags = {};
      for (const h of tagged.json.hits.hits) tags[h._source.tag] = (tags[h._source.tag] ?? 0) + 1;
      return { docs, tags };
    };
    const views = [];
    for (const i of all) views.push(await snapshot(i));
    for (const i of all.slice(1)) assert.deepEqual(views[i], views[0], `${summary}: node ${i} disagrees with node 0`);
    const { docs, tags } = views[0];

    // Updates: every acknowledged one is reflected, none undone by an older state, and nothing
    // stored that was not sent.
    for (const [key, u] of updates) {
      const d = docs[`upd/${key}`];
      if (u.acked.length === 0) continue;
      assert.ok(d, `${summary}: ${key} missing after ${u.acked.length} acknowledged updates`);
      const top = Math.max(...u.acked);
      assert.ok(d.n >= top, `${summary}: ${key} holds n ${d.n}, update ${top} was acknowledged`);
      for (const a of u.acked) {
        assert.ok(d[`f${a % 4}`] >= a, `${summary}: ${key} lost acknowledged update ${a}: ${JSON.stringify(d)}`);
      }
      for (const [f, v] of Object.entries(d)) assert.ok(u.sent.includes(v), `${summary}: ${key}.${f} = ${v} was never sent`);
    }
    // Creates: one 201 at most per id, and the stored document is the acknowledged one.
    for (const [id, tries] of creates) {
      const won = tries.filter((t) => t.status === 201);
      assert.ok(won.length <= 1, `${summary}: ${id} created ${won.length} times: ${JSON.stringify(tries)}`);
      if (won.length === 1) assert.deepEqual(docs[`crt/${id}`], { by: won[0].by }, `${summary}: ${id}`);
    }
    // Bulks: an acknowledged one is whole; no bulk added more documents than it sent.
    for (const b of bulks) {
      assert.ok((tags[b.tag] ?? 0) <= 3, `${summary}: ${tags[b.tag]} documents tagged ${b.tag}, 3 sent`);
      if (!b.ok) continue;
      assert.equal(tags[b.tag], 3, `${summary}: acknowledged bulk ${b.tag}`);
      assert.deepEqual(docs[`blk/${b.id}`], { v: 1, c: Number(b.id.slice(1).split('-')[0]), w: 2 }, `${summary}: ${b.id}`);
    }
    assert.deepEqual(Object.keys(tags).filter((t) => !bulks.some((b) => b.tag === t)), [], 'tags never sent');
  });
});
