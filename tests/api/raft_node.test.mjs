// One raft-mode server whose configured peers are fake peers inside the test (small HTTP
// servers that record every call and answer as scripted), plus calls to the server as a fake
// leader would make them: the canvass and the heartbeats, votes and their durability, appends,
// the commit point on disk, start-up from crafted state files, snapshot installs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { sleep, waitFor } from './lib/cluster.mjs';
import { call } from './lib/http.mjs';
import { RAFT_ADMIN as ADMIN, RAFT_SECRET as SECRET, fakePeer, startRaftNode, timeoutMs } from './lib/raft.mjs';

const startNode = startRaftNode;

const raftCall = (n, name, body) =>
  call(n.srv, 'POST', `/internal/raft/${name}`, typeof body === 'string' ? body : JSON.stringify(body), {
    'X-KVL-Cluster': SECRET,
    'content-type': 'application/json',
  });

async function status(n) {
  const r = await call(n.srv, 'GET', '/_console/stats', undefined, { Authorization: `Bearer ${ADMIN}` });
  return r.json.raft;
}

const inode = (f) => (fs.existsSync(f) ? fs.statSync(f).ino : 0);
const readJson = (f) => JSON.parse(fs.readFileSync(f, 'utf8'));

const up = (seq, term, id, n = seq) => ({
  seq, op: 'upsert', index: 'books', id, dseq: seq, version: 1, term, payload: JSON.stringify({ n }),
});
const mk = (seq, term, index = 'books') => ({
  seq, op: 'create_index', index, term, payload: JSON.stringify({ settings: {}, mappings: {} }),
});

async function count(n, index) {
  const r = await call(n.srv, 'GET', `/${index}/_count`, undefined, { Authorization: `Bearer ${ADMIN}` });
  return r.status === 200 ? r.json.count : r.status;
}

describe('raft canvass and heartbeats against fake peers', () => {
  const peers = [];
  let node;
  after(async () => {
    await node?.srv.stop('SIGKILL');
    for (const p of peers) await p.close();
    if (node) fs.rmSync(node.dir, { recursive: true, force: true });
  });

  test('first vote after the own time-out; one grant wins; heartbeats; a higher term deposes', async () => {
    let term = 0;
    // Both take every append (and, as a follower does, answer the end of their log: a taken
    // call whose entries the answer does not hold counts as refused); only the first grants its
    // vote.
    const takes = (c) => ({ term: c.json.term, success: true, last_index: c.json.prev_index + c.json.entries.length });
    peers.push(await fakePeer((c) => (c.path.endsWith('vote') ? { term: c.json.term, granted: true } : takes(c))));
    peers.push(await fakePeer((c) => (c.path.endsWith('vote') ? { term: 0, granted: false } : takes(c))));
    node = await startNode({ peers });
    const [a, b] = peers;
    const vote = await waitFor(() => a.of('request-vote')[0], { timeoutMs: 5000, what: 'a vote request' });
    const wait = timeoutMs('127.0.0.1', node.port);
    // A pre-vote for the term it would stand in comes first, after the time-out; the vote once
    // it was granted.
    const [pre] = a.of('pre-vote');
    assert.ok(pre && pre.at <= vote.at, 'a pre-vote before the vote');
    assert.ok(pre.at - node.startedAt >= wait - 50, `asked after ${pre.at - node.startedAt} ms, time-out ${wait}`);
    for (const c of [pre, vote]) {
      assert.equal(c.body, JSON.stringify({ term: 1, candidate: node.addr, last_index: 0, last_term: 0 }));
      assert.equal(c.headers['x-kvl-cluster'], SECRET);
      assert.equal(c.headers['x-kvl-routed'], '1');
    }

    // The first append opens the term: a record of term 1 that changes nothing. Then
    // heartbeats to both peers, about every 200 ms, no entries, prev = next - 1.
    await sleep(1200);
    // The second peer is asked only when the first has not answered within a moment (a loaded
    // machine), and then only in this one election: the grant ended it.
    for (const c of b.asked()) {
      assert.equal(JSON.parse(c.body).term, 1, 'the second peer is asked in the first election only');
      assert.ok(c.at <= vote.at + 1000, `the second peer asked ${c.at - vote.at} ms after the first`);
    }
    for (const p of peers) {
      const [first, ...beats] = p.of('append-entries');
      // (Committed already when the other peer took it first.)
      const { leader_commit: commit, ...opening } = first.json;
      assert.ok(commit === 0 || commit === 1, `leader_commit ${commit}`);
      assert.deepEqual(opening, {
        term: 1, leader: node.addr, prev_index: 0, prev_term: 0,
        entries: [{ seq: 1, op: 'config_change', index: '', term: 1 }],
      });
      assert.ok(beats.length >= 4 && beats.length <= 9, `${beats.length} heartbeats in 1.2 s`);
      for (const h of [first, ...beats]) assert.equal(h.headers['x-kvl-cluster'], SECRET);
      for (const h of beats) {
        assert.deepEqual(h.json, { term: 1, leader: node.addr, prev_index: 1, prev_term: 1, leader_commit: 1, entries: [] });
      }
      const gaps = beats.slice(1).map((h, i) => h.at - beats[i].at);
      for (const g of gaps) assert.ok(g >= 150 && g <= 400, `heartbeat gap ${g} ms`);
    }
    const s = await status(node);
    assert.equal(s.role, 'leader');
    assert.equal(s.leader, node.addr);
    assert.equal(s.term, 1);

    // A higher term in an answer makes it step down and keep that term on disk.
    a.answer = (c) => (c.path.endsWith('append-entries') ? { term: 7, success: false, last_index: 0 } : { term: 7, granted: false });
    await waitFor(async () => (await status(node)).role !== 'leader', { timeoutMs: 3000, what: 'step-down' });
    assert.equal(readJson(path.join(node.cluster, 'raft.json')).term >= 7, true);
    term = (await status(node)).term;
    assert.ok(term >= 7);
  });
});

describe('raft receiving calls', () => {
  const peers = [];
  let node;
  let beat;
  const LEADER_TERM = 50;
  before(async () => {
    peers.push(await fakePeer(() => ({ term: 0, granted: false })));
    peers.push(await fakePeer(() => ({ term: 0, granted: false })));
    node = await startNode({ peers });
  });
  after(async () => {
    clearInterval(beat);
    await node?.srv.stop('SIGKILL');
    for (const p of peers) await p.close();
    if (node) fs.rmSync(node.dir, { recursive: true, force: true });
  });

  test('the vote table, and raft.json rewritten only when term or vote change', async () => {
    const [a, b] = peers;
    const raftJson = path.join(node.cluster, 'raft.json');
    const st = await status(node);
    const base = st.term + 10;
    const vote = (term, candidate, last_index = 0, last_term = 0) =>
      raftCall(node, 'request-vote', { term, candidate, last_index, last_term });
    const cases = [
      ['unknown candidate', () => vote(base + 100, '127.0.0.1:1'), { term: st.term, granted: false }, false],
      ['fresh term', () => vote(base, a.addr), { term: base, granted: true }, true],
      ['same candidate again', () => vote(base, a.addr), { term: base, granted: true }, false],
      ['second candidate', () => vote(base, b.addr), { term: base, granted: false }, false],
      ['stale term', () => vote(base - 1, b.addr), { term: base, granted: false }, false],
      ['term 3.0', () => raftCall(node, 'request-vote', `{"term":${base + 1}.0,"candidate":"${a.addr}"}`), {}, false],
    ];
    for (const [what, send, want, rewrites] of cases) {
      const before = inode(raftJson);
      const r = await send();
      assert.equal(r.status, 200, what);
      assert.deepEqual(r.json, want, what);
      assert.equal(inode(raftJson) !== before, rewrites, `${what}: raft.json rewritten`);
    }
    assert.deepEqual(readJson(raftJson), { term: base, voted_for: a.addr });
  });

  test('a granted vote survives SIGKILL', async () => {
    const [a, b] = peers;
    const t = (await status(node)).term + 5;
    assert.equal((await raftCall(node, 'request-vote', { term: t, candidate: a.addr, last_index: 0, last_term: 0 })).json.granted, true);
    await node.srv.stop('SIGKILL', { keepData: true });
    node = await startNode({ peers, dataDir: node.dir, config: { 'server.port': node.port } });
    const r = await raftCall(node, 'request-vote', { term: t, candidate: b.addr, last_index: 0, last_term: 0 });
    // Unless the restarted node already moved on by its own time-out, the vote stands.
    if (r.json.term === t) assert.equal(r.json.granted, false);
    assert.equal((await raftCall(node, 'request-vote', { term: t, candidate: a.addr, last_index: 0, last_term: 0 })).json.granted, r.json.term === t);
  });

  test('appends: the table over HTTP, the commit point on disk, re-application at start-up', async () => {
    const [a] = peers;
    const L = a.addr;
    const T = LEADER_TERM;
    const append = (prev_index, prev_term, entries, leader_commit = 0, term = T) =>
      raftCall(node, 'append-entries', { term, leader: L, prev_index, prev_term, leader_commit, entries });
    // Every answer also says what the node applied (nothing is committed yet) and that it could
    // take writes.
    const said = { applied: 0, ready: true };
    let r = await append(0, 0, [mk(1, T), up(2, T, 'a'), up(3, T, 'b'), up(4, T, 'c')]);
    assert.deepEqual(r.json, { term: T, success: true, last_index: 4, ...said });
    const UNREADABLE = (n) => `entry ${n} could not be read (a kind of record this version does not know?)`;
    const cases = [
      ['previous-record mismatch', [4, T - 1, []], { success: false, last_index: 4 }],
      ['beyond the end', [9, T, []], { success: false, last_index: 4 }],
      // Entries that do not follow on after a prev that matches: one was passed over as
      // unreadable, and the refusal says which, so that the leader tells rather than backs off.
      ['gap', [4, T, [up(6, T, 'x')]], { success: false, last_index: 4, reason: UNREADABLE(5) }],
      ['non-consecutive entries', [4, T, [up(5, T, 'x'), up(7, T, 'y')]], { success: false, last_index: 4, reason: UNREADABLE(6) }],
    ];
    for (const [what, args, want] of cases) {
      r = await append(...args);
      assert.deepEqual(r.json, { term: T, ...want, ...said }, what);
    }
    // A conflict cuts the log file at the first differing entry.
    r = await append(2, T, [up(3, T + 1, 'b2')], 0, T + 1);
    assert.deepEqual(r.json, { term: T + 1, success: true, last_index: 3, ...said });
    const lines = fs.readFileSync(path.join(node.cluster, 'oplog.ndjson'), 'utf8').trim().split('\n');
    assert.equal(lines.length, 3);
    assert.equal(JSON.parse(lines[2]).id, 'b2');
    // The commit point follows what the call stored, and "state.json" follows it.
    r = await append(3, T + 1, [up(4, T + 1, 'd')], 99, T + 1);
    assert.equal(r.json.success, true);
    assert.equal((await status(node)).commit_index, 4);
    const stateJson = path.join(node.cluster, 'state.json');
    await waitFor(() => fs.existsSync(stateJson) && readJson(stateJson).commit_index === 4, { timeoutMs: 3000, what: 'state.json' });
    // Committed records are applied again at start-up, as soon as the stores they need are open.
    // The server listens while its indexes open, so the records may land a moment after it
    // answers: read once they are.
    await node.srv.stop('SIGKILL', { keepData: true });
    node = await startNode({ peers, dataDir: node.dir, config: { 'server.port': node.port } });
    const s = await waitFor(async () => {
      const now = await status(node);
      return now.last_applied === 4 && now;
    }, { timeoutMs: 10000, what: 'the committed records to be applied again' });
    assert.equal(s.commit_index, 4);
    assert.equal(await count(node, 'books'), 3);
  });

  test('a stale append still pushes the election deadline', async () => {
    const [a, b] = peers;
    const t = (await status(node)).term;
    const votesBefore = a.asked().length + b.asked().length;
    const stale = () => raftCall(node, 'append-entries', { term: 0, leader: a.addr, prev_index: 0, prev_term: 0, leader_commit: 0, entries: [] });
    const r = await stale();
    const s = await status(node);
    assert.deepEqual(r.json, { term: t, success: false, last_index: s.last_seq, applied: s.last_applied, ready: true });
    beat = setInterval(() => stale().catch(() => {}), 300);
    await sleep(2500);
    clearInterval(beat);
    assert.equal(a.asked().length + b.asked().length, votesBefore);
    assert.equal((await status(node)).term, t);
  });

  test('install-snapshot rebuilds the indexes and the log base; an interrupted one starts over', async () => {
    const [a] = peers;
    const T = (await status(node)).term + 1;
    const snap = (last_included_index, records) =>
      raftCall(node, 'install-snapshot', { term: T, leader: a.addr, last_included_index, last_included_term: T, records, members: [] });
    let r = await snap(20, [mk(0, 0, 'films'), { ...up(0, 0, 'f1'), index: 'films' }, { ...up(0, 0, 'f2'), index: 'films' }]);
    assert.deepEqual(r.json, { term: T, success: true, last_index: 0 });
    assert.equal(await count(node, 'films'), 2);
    assert.equal(await count(node, 'books'), 404);
    assert.deepEqual(readJson(path.join(node.cluster, 'snapshot.meta')), { base_index: 20, base_term: T });
    const segs = fs.readdirSync(node.cluster).filter((f) => f.startsWith('oplog'));
    assert.deepEqual(segs, ['oplog.21.ndjson']);
    assert.equal(fs.readFileSync(path.join(node.cluster, segs[0]), 'utf8'), '');
    const s = await status(node);
    assert.equal(s.commit_index, 20);
    assert.equal(s.base_index, 20);
    // The next append continues after the base.
    r = await raftCall(node, 'append-entries', { term: T, leader: a.addr, prev_index: 20, prev_term: T, leader_commit: 20, entries: [{ ...up(21, T, 'f3'), index: 'films' }] });
    assert.deepEqual(r.json, { term: T, success: true, last_index: 21, applied: 20, ready: true });
    // At or below the commit point: nothing changes.
    r = await snap(20, []);
    assert.equal(r.json.success, true);
    assert.equal(await count(node, 'films'), 2);
    // A node that starts with the marker comes back empty at base 0.
    await node.srv.stop('SIGKILL', { keepData: true });
    fs.writeFileSync(path.join(node.cluster, 'install.pending'), '{}');
    node = await startNode({ peers, dataDir: node.dir, config: { 'server.port': node.port } });
    assert.equal(await count(node, 'films'), 404);
    const back = await status(node);
    assert.equal(back.base_index, 0);
    assert.equal(back.last_seq, 0);
    assert.equal(fs.existsSync(path.join(node.cluster, 'install.pending')), false);
    // ... and is refilled by the leader.
    r = await snap(5, [mk(0, 0, 'films'), { ...up(0, 0, 'f1'), index: 'films' }]);
    assert.equal(r.json.success, true);
    assert.equal(await count(node, 'films'), 1);
    assert.equal((await status(node)).voters, 3, 'an empty member list leaves the voters');
    // A member list replaces the voters; texts that are not host:port with a dialable host are
    // skipped.
    r = await raftCall(node, 'install-snapshot', {
      term: T, leader: a.addr, last_included_index: 9, last_included_term: T, records: [],
      members: [a.addr, 'bad host!:1', 'nocolon', 42, node.addr],
    });
    assert.equal(r.json.success, true);
    assert.equal((await status(node)).voters, 2);
    assert.deepEqual(readJson(path.join(node.cluster, 'members.json')), { base: 9, voters: [a.addr, node.addr] });
    // Left out of the voters, it starts no elections.
    r = await raftCall(node, 'install-snapshot', {
      term: T, leader: a.addr, last_included_index: 12, last_included_term: T, records: [], members: [a.addr],
    });
    assert.equal(r.json.success, true);
    const asked = peers[0].asked().length + peers[1].asked().length;
    await sleep(2500);
    assert.equal(peers[0].asked().length + peers[1].asked().length, asked);
    assert.equal((await status(node)).term, T);
  });
});

describe('raft start-up from crafted state files', () => {
  const peers = [];
  before(async () => {
    peers.push(await fakePeer(() => ({ term: 0, granted: false })));
    peers.push(await fakePeer(() => ({ term: 0, granted: false })));
  });
  after(async () => {
    for (const p of peers) await p.close();
  });

  async function bootWith(files, log = []) {
    const dir = fs.mkdtempSync('/tmp/kvl-raftnode-');
    const cdir = path.join(dir, 'cluster');
    fs.mkdirSync(cdir);
    if (log.length) fs.writeFileSync(path.join(cdir, 'oplog.ndjson'), log.map((r) => JSON.stringify(r) + '\n').join(''));
    for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(cdir, name), text);
    return startNode({ peers, dataDir: dir });
  }

  test('state.json, raft.json and members.json at start-up', async () => {
    const log = [mk(1, 1), up(2, 1, 'a'), up(3, 1, 'b')];
    const cases = [
      ['nothing', {}, { term: 0, commit_index: 0, last_applied: 0, voters: 3 }, 0],
      ['commit above the log end', { 'state.json': '{"last_applied":0,"commit_index":99}' }, { commit_index: 3, last_applied: 3 }, 2],
      ['negative commit', { 'state.json': '{"last_applied":0,"commit_index":-2}' }, { commit_index: 0 }, 404],
      ['corrupt state', { 'state.json': '{oops' }, { commit_index: 0 }, 404],
      ['raft.json', { 'raft.json': '{"term":-4,"voted_for":""}' }, { term: 0 }, 404],
      ['raft.json term', { 'raft.json': '{"term":12,"voted_for":"x:1"}' }, { term: 12 }, 404],
    ];
    for (const [what, files, want, docs] of cases) {
      const n = await bootWith(files, what === 'nothing' ? [] : log);
      try {
        const s = await status(n);
        for (const [k, v] of Object.entries(want)) assert.equal(s[k], v, `${what}: ${k}`);
        if (what !== 'nothing') assert.equal(await count(n, 'books'), docs, `${what}: documents`);
        else assert.deepEqual(readJson(path.join(n.cluster, 'members.json')), { base: 0, voters: [...peers.map((p) => p.addr), n.addr] });
      } finally {
        await n.srv.stop('SIGKILL');
        fs.rmSync(n.dir, { recursive: true, force: true });
      }
    }
  });

  test('a corrupt members.json, or one without this node, sends no vote requests', async () => {
    for (const text of ['{corrupt', `{"base":0,"voters":["${peers[0].addr}"]}`]) {
      const before = peers[0].calls.length + peers[1].calls.length;
      const n = await bootWith({ 'members.json': text });
      try {
        await sleep(2500);
        assert.equal(peers[0].calls.length + peers[1].calls.length, before, text);
        assert.equal((await status(n)).term, 0);
      } finally {
        await n.srv.stop('SIGKILL');
        fs.rmSync(n.dir, { recursive: true, force: true });
      }
    }
  });
});

describe('a new leader before its term is settled', () => {
  const peers = [];
  let node;
  after(async () => {
    await node?.srv.stop('SIGKILL');
    for (const p of peers) await p.close();
    if (node) fs.rmSync(node.dir, { recursive: true, force: true });
  });

  test('refuses writes with the catching-up 503 until its opening record is committed', async () => {
    // Both grant; neither takes an append until told to.
    let taking = false;
    const answer = (c) => {
      if (c.path.endsWith('vote')) return { term: c.json.term, granted: true };
      if (!taking) return undefined;
      return { term: c.json.term, success: true, last_index: c.json.entries.at(-1)?.seq ?? c.json.prev_index };
    };
    peers.push(await fakePeer(answer), await fakePeer(answer));
    node = await startNode({ peers });
    await waitFor(async () => (await status(node)).role === 'leader', { timeoutMs: 8000, what: 'leadership' });
    const admin = { Authorization: `Bearer ${ADMIN}` };
    const cases = [
      ['PUT', '/books', {}],
      ['PUT', '/books/_doc/1', { n: 1 }],
      ['POST', '/_bulk', '{"index":{"_index":"books","_id":"2"}}\n{"n":2}\n'],
    ];
    for (const [method, target, body] of cases) {
      const r = await call(node.srv, method, target, body, { ...admin, 'content-type': typeof body === 'string' ? 'application/x-ndjson' : 'application/json' });
      assert.equal(r.status, 503, `${method} ${target}: ${r.text}`);
      assert.equal(r.json.error.type, 'cluster_block_exception');
      assert.equal(r.json.error.reason, 'primary is catching up on the op-log; retry shortly');
    }
    const s = await status(node);
    assert.equal(s.last_seq, 1, 'nothing logged but the opening record');
    assert.equal(s.commit_index, 0);
    // The first append each follower gets carries that record: of the leader's term, a
    // configuration change that names no member.
    for (const p of peers) {
      const first = await waitFor(() => p.of('append-entries').find((c) => c.json.entries.length > 0), { timeoutMs: 5000, what: 'an append with entries' });
      assert.equal(first.json.term, s.term);
      assert.equal(first.json.prev_index, 0);
      assert.equal(first.json.entries.length, 1, JSON.stringify(first.json.entries));
      const [e] = first.json.entries;
      assert.deepEqual([e.seq, e.op, e.term, e.payload ?? ''], [1, 'config_change', s.term, '']);
    }

    taking = true;
    await waitFor(async () => (await call(node.srv, 'PUT', '/books', {}, admin)).status === 200, { timeoutMs: 5000, what: 'the first write' });
    assert.equal((await call(node.srv, 'PUT', '/books/_doc/1', { n: 1 }, admin)).status, 201);
  });
});
