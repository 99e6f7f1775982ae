// A raft-mode server leading fake peers: what its replication calls carry, when a write's answer
// goes out (the commit gate), how refusals move the next index, snapshots for a learner after
// compaction, and answers that arrive after a membership change.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, describe, test } from 'node:test';

import { sleep, waitFor } from './lib/cluster.mjs';
import { call } from './lib/http.mjs';
import { RAFT_SECRET, adminCall, caughtUp, fakePeer, follower, raftStatus, startRaftNode } from './lib/raft.mjs';

const UNCONFIRMED_REASON = 'the write was not confirmed by a quorum in time; it may have been applied';
const UNCONFIRMED = {
  error: {
    root_cause: [{ type: 'timeout_exception', reason: UNCONFIRMED_REASON }],
    type: 'timeout_exception',
    reason: UNCONFIRMED_REASON,
  },
  status: 504,
};

const raftCall = (n, name, body) =>
  call(n.srv, 'POST', `/internal/raft/${name}`, JSON.stringify(body), {
    'X-KVL-Cluster': RAFT_SECRET,
    'content-type': 'application/json',
  });

// Runs `fn` with a fresh node over the given fakes and cleans both up.
function withNode() {
  const st = { node: null, peers: [] };
  after(async () => {
    await st.node?.srv.stop('SIGKILL');
    for (const p of st.peers) await p.close();
    if (st.node) fs.rmSync(st.node.dir, { recursive: true, force: true });
  });
  return st;
}

async function leading(node) {
  await waitFor(async () => (await raftStatus(node)).role === 'leader', { timeoutMs: 8000, what: 'leadership' });
}

describe('the commit gate against fake followers', () => {
  const st = withNode();

  test('a write waits for a follower, however long while the commit moves; 504 after 5 s without; a 4xx passes at once', async () => {
    const a = follower({ grant: () => true });
    const b = follower();
    const pa = await fakePeer(a.answer);
    const pb = await fakePeer((c) => (c.path.endsWith('append-entries') ? { term: c.json.term, success: false, last_index: 0 } : b.answer(c)));
    st.peers.push(pa, pb);
    st.node = await startRaftNode({ peers: [pa, pb] });
    await caughtUp(st.node);
    assert.equal((await adminCall(st.node, 'PUT', '/books', {})).status, 200);

    // Held until A acknowledges: A holds its answer for 700 ms.
    let release;
    const held = new Promise((r) => (release = r));
    pa.answer = async (c) => {
      if (c.path.endsWith('append-entries') && c.json.entries.length) await held;
      return a.answer(c);
    };
    const t0 = Date.now();
    const put = adminCall(st.node, 'PUT', '/books/_doc/1', { n: 1 });
    await sleep(700);
    release();
    const r = await put;
    assert.equal(r.status, 201, r.text);
    assert.ok(Date.now() - t0 >= 650, `answered after ${Date.now() - t0} ms`);
    assert.equal((await adminCall(st.node, 'GET', '/books/_doc/1')).status, 200, 'readable once acknowledged');

    // A bulk whose commit takes longer than 5 s but keeps moving (A takes one batch of 256
    // records every 400 ms) is answered when it is done, not given up.
    pa.answer = async (c) => {
      if (c.path.endsWith('append-entries') && c.json.entries.length) await sleep(400);
      return a.answer(c);
    };
    const docs = 256 * 20;
    const body = Array.from({ length: docs }, (_, i) => `{"index":{"_index":"books","_id":"b${i}"}}\n{"n":${i}}\n`).join('');
    const tb = Date.now();
    const bulk = await adminCall(st.node, 'POST', '/_bulk', body, { 'content-type': 'application/x-ndjson' });
    const took = Date.now() - tb;
    assert.equal(bulk.status, 200, bulk.text.slice(0, 300));
    assert.equal(bulk.json.errors, false);
    assert.ok(took > 6000, `the bulk was committed after ${took} ms`);
    await adminCall(st.node, 'POST', '/books/_refresh');
    assert.equal((await adminCall(st.node, 'GET', '/books/_count')).json.count, docs + 1);

    // Both refuse: the write was logged, so after 5 s without the commit moving its 201 becomes
    // a 504 that says it may have been applied (a 503 would tell the client it was not taken);
    // this one is never applied.
    pa.answer = (c) => (c.path.endsWith('append-entries') ? { term: c.json.term, success: false, last_index: 0 } : a.answer(c));
    const t1 = Date.now();
    const refused = await adminCall(st.node, 'PUT', '/books/_doc/2', { n: 2 });
    const waited = Date.now() - t1;
    assert.deepEqual(refused.json, UNCONFIRMED);
    assert.ok(waited >= 4900 && waited < 7000, `504 after ${waited} ms`);
    // A refusal by the engine is answered at once, without waiting for any commit.
    const t2 = Date.now();
    const bad = await adminCall(st.node, 'POST', '/books/_doc', 'not json', { 'content-type': 'application/json' });
    assert.ok(bad.status >= 400 && bad.status < 500, `${bad.status}`);
    assert.ok(Date.now() - t2 < 1000, `4xx after ${Date.now() - t2} ms`);
    assert.equal((await adminCall(st.node, 'GET', '/books/_doc/2')).status, 404);
  });
});

describe('next index and answers after membership changes', () => {
  const st = withNode();

  test('a refusal with last_index 4 while next is 10 makes the next prev_index 4', async () => {
    const a = follower();
    const pa = await fakePeer(a.answer);
    const pb = await fakePeer(() => ({ term: 0, granted: false }));
    st.peers.push(pa, pb);
    st.node = await startRaftNode({ peers: [pa, pb] });
    // A fake leader fills the log with 9 records of term 1, then goes quiet.
    const T = (await raftStatus(st.node)).term + 1;
    const up = (seq) => ({ seq, op: 'upsert', index: 'books', id: `d${seq}`, dseq: seq, version: 1, term: T, payload: '{}' });
    const entries = [{ seq: 1, op: 'create_index', index: 'books', term: T, payload: '{"settings":{},"mappings":{}}' }];
    for (let s = 2; s <= 9; s++) entries.push(up(s));
    const r = await raftCall(st.node, 'append-entries', { term: T, leader: pa.addr, prev_index: 0, prev_term: 0, leader_commit: 0, entries });
    assert.equal(r.json.success, true);
    // A grants the next vote, and refuses the first append saying it holds 4 records.
    pa.answer = (c) =>
      c.path.endsWith('vote') ? { term: c.json.term, granted: true } : { term: c.json.term, success: false, last_index: 4 };
    await leading(st.node);
    const calls = await waitFor(() => {
      const appends = pa.of('append-entries').filter((c) => c.json.term > T);
      return appends.length >= 2 && appends;
    }, { what: 'two appends from the new leader' });
    // The first carries the record that opens the new term (10), after the inherited 9.
    assert.equal(calls[0].json.prev_index, 9);
    assert.deepEqual(calls[0].json.entries, [{ seq: 10, op: 'config_change', index: '', term: calls[0].json.term }]);
    assert.equal(calls[1].json.prev_index, 4);
    assert.deepEqual(calls[1].json.entries.map((e) => e.seq), [5, 6, 7, 8, 9, 10]);
  });
});

describe('a stale answer after a voter was removed', () => {
  const st = withNode();

  test('moves no other slot: the record only the removed voter held stays uncommitted', async () => {
    // Voters: the node, A (fast), B (slow), C. Majority of four: three.
    const fa = follower({ grant: () => true });
    const fb = follower();
    const fc = follower({ grant: () => true });
    // A and C refuse appends at first: the record that opens the leader's term stays
    // uncommitted (B alone makes 2 of 4).
    let down = true;
    let slowMs = 0;
    const refuse = (c) => ({ term: c.json.term, success: false, last_index: 0 });
    const pa = await fakePeer((c) => (down && c.path.endsWith('append-entries') ? refuse(c) : fa.answer(c)));
    const pb = await fakePeer(async (c) => {
      if (c.path.endsWith('append-entries') && c.json.entries.length && slowMs) await sleep(slowMs);
      return fb.answer(c);
    });
    const pc = await fakePeer((c) => (down && c.path.endsWith('append-entries') ? refuse(c) : fc.answer(c)));
    st.peers.push(pa, pb, pc);
    st.node = await startRaftNode({ peers: [pa, pb, pc] });
    await leading(st.node);
    // Until a record of its own term is committed, a new leader changes no voters and takes
    // no write.
    const early = await adminCall(st.node, 'POST', '/_cluster/raft/remove', { host: '127.0.0.1', port: pb.port });
    assert.equal(early.status, 409);
    const refused = await adminCall(st.node, 'PUT', '/books', {});
    assert.equal(refused.status, 503);
    assert.equal(refused.json.error.reason, 'primary is catching up on the op-log; retry shortly');
    down = false;
    await caughtUp(st.node);
    assert.equal((await adminCall(st.node, 'PUT', '/books', {})).status, 200);
    assert.equal((await adminCall(st.node, 'PUT', '/books/_doc/1', { n: 1 })).status, 201);

    // Now only B (slowly) takes records: a write reaches it but cannot commit (2 of 4).
    down = true;
    slowMs = 1500;
    const before = await raftStatus(st.node);
    const put = adminCall(st.node, 'PUT', '/books/_doc/2', { n: 2 });
    await waitFor(() => pb.of('append-entries').some((c) => c.json.entries.some((e) => e.id === '2')), { what: 'B to receive the write' });
    // While B's answer is on its way, B leaves; C moves into B's slot.
    const rm = await adminCall(st.node, 'POST', '/_cluster/raft/remove', { host: '127.0.0.1', port: pb.port });
    assert.equal(rm.status, 200, rm.text);
    await sleep(2500);
    const after = await raftStatus(st.node);
    assert.equal(after.commit_index, before.commit_index, 'B\'s late answer counted for nobody');
    assert.equal(after.voters, 3);
    // It was logged: whether it is ever applied is open, and the answer says so.
    assert.deepEqual((await put).json, UNCONFIRMED);
    down = false;
  });
});

describe('a learner after compaction', () => {
  const st = withNode();

  test('an empty learner gets install-snapshot first, never entries from the first remaining segment', async () => {
    const fa = follower({ grant: () => true });
    const pa = await fakePeer(fa.answer);
    const pb = await fakePeer(follower().answer);
    st.peers.push(pa, pb);
    st.node = await startRaftNode({
      peers: [pa, pb],
      config: { 'cluster.raft-compact-retain': '100', 'cluster.raft-compact-interval-s': '1', 'cluster.oplog-segment-bytes': '4096' },
    });
    await caughtUp(st.node);
    // The documents' one field is mapped with the index, so the log holds no mapping change.
    assert.equal((await adminCall(st.node, 'PUT', '/books', { mappings: { properties: { n: { type: 'long' } } } })).status, 200);
    const bulk = (from, n) => Array.from({ length: n }, (_, i) => `{"index":{"_index":"books","_id":"d${from + i}"}}\n{"n":${i}}\n`).join('');
    for (const [from, n] of [[0, 300], [300, 200]]) {
      const r = await adminCall(st.node, 'POST', '/_bulk', bulk(from, n), { 'content-type': 'application/x-ndjson' });
      assert.equal(r.status, 200);
      assert.equal(r.json.errors, false);
      // The first checkpoint lands between apply batches; the second once all 502 (the term's
      // opening record, the creation, 500 documents) are applied.
      await waitFor(async () => (await raftStatus(st.node)).base_index > 0, { what: 'a checkpoint' });
    }
    const s = await waitFor(async () => {
      const x = await raftStatus(st.node);
      return x.last_applied === 502 && x.base_index === 402 && x;
    }, { what: 'the checkpoint 100 behind the applied point' });
    const meta = JSON.parse(fs.readFileSync(`${st.node.cluster}/snapshot.meta`, 'utf8'));
    assert.equal(meta.base_index, 402);
    assert.ok(s.earliest_seq > 1 && s.earliest_seq <= 403, `earliest ${s.earliest_seq}`);
    assert.ok(!fs.existsSync(`${st.node.cluster}/oplog.ndjson`), 'the first segment is gone');

    const fl = follower();
    const pl = await fakePeer(fl.answer);
    st.peers.push(pl);
    const add = await adminCall(st.node, 'POST', '/_cluster/raft/add-learner', { host: '127.0.0.1', port: pl.port });
    assert.equal(add.status, 200, add.text);
    await waitFor(() => pl.of('install-snapshot').length > 0 && fl.state.last >= s.last_applied, { what: 'the snapshot' });
    const firstSnap = pl.calls.findIndex((c) => c.path.endsWith('install-snapshot'));
    const before = pl.calls.slice(0, firstSnap).filter((c) => c.path.endsWith('append-entries'));
    assert.ok(before.every((c) => c.json.entries.length === 0), 'no entries before the snapshot');
    const snap = pl.calls[firstSnap].json;
    assert.equal(snap.last_included_index, (await raftStatus(st.node)).last_applied);
    assert.equal(snap.records.filter((x) => x.op === 'upsert').length, 500);
    assert.deepEqual(snap.members.sort(), [pa.addr, pb.addr, st.node.addr].sort());
    assert.equal((await raftStatus(st.node)).learners, 1);
  });
});

describe('a committed record the engine refuses', () => {
  const st = withNode();

  test('is passed over with a line on standard error, and the records after it are applied', async () => {
    const pa = await fakePeer(() => ({ term: 0, granted: false }));
    const pb = await fakePeer(() => ({ term: 0, granted: false }));
    st.peers.push(pa, pb);
    st.node = await startRaftNode({ peers: [pa, pb] });
    const T = (await raftStatus(st.node)).term + 1;
    const up = (seq, id, payload) => ({ seq, op: 'upsert', index: 'books', id, dseq: seq, version: 1, term: T, payload });
    const r = await raftCall(st.node, 'append-entries', {
      term: T, leader: pa.addr, prev_index: 0, prev_term: 0, leader_commit: 4,
      entries: [
        { seq: 1, op: 'create_index', index: 'books', term: T, payload: '{"settings":{},"mappings":{}}' },
        up(2, 'bad', 'not json'),
        up(3, 'a', '{"n":1}'),
        up(4, 'b', '{"n":2}'),
      ],
    });
    assert.equal(r.json.success, true);
    await waitFor(async () => (await raftStatus(st.node)).last_applied === 4, { what: 'the records to be applied' });
    assert.equal((await adminCall(st.node, 'GET', '/books/_doc/a')).status, 200);
    assert.equal((await adminCall(st.node, 'GET', '/books/_doc/b')).status, 200);
    assert.equal((await adminCall(st.node, 'GET', '/books/_doc/bad')).status, 404);
    assert.match(st.node.srv.stderr(), /raft: committed record 2 \(upsert on 'books'\) not applied: BadDocument/);
  });
});
