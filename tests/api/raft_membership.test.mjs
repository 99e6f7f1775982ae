// Raft membership among server processes: the administrator's answers, a learner promoted to
// voter, the cluster working on with the new majority, voters rebuilt after a restart, an
// uncommitted removal undone when a new leader's log cuts it off, and promotion of an address
// that is no learner: refused unless it answers as a member of this cluster.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { SECRET, startCluster, waitFor } from './lib/cluster.mjs';
import { call } from './lib/http.mjs';
import { RAFT, converged, leaderOf, raftInfo } from './lib/raft_cluster.mjs';
import { fakePeer } from './lib/raft.mjs';
import { freePort, startServer } from './lib/server.mjs';

const refusal = (reason) => ({ error: { type: 'illegal_state', reason }, status: 409 });
const ADD = refusal('not the leader or learner already known');
const PROMOTE = refusal('not the leader, already a voter, or a membership change is in flight');
const REMOVE = refusal('not the leader, unknown member, removing the leader, or a membership change is in flight');

const hp = (addr) => {
  const [host, port] = addr.split(':');
  return { host, port: Number(port) };
};

describe('the membership API without a cluster', () => {
  let srv;
  after(async () => srv?.stop());
  test('answers "not a cluster"', async () => {
    srv = await startServer();
    const r = await call(srv, 'POST', '/_cluster/raft/add-learner', { host: '127.0.0.1', port: 1 }, {
      Authorization: `Bearer ${srv.adminKey}`,
    });
    assert.equal(r.status, 400);
    assert.deepEqual(r.json, { error: 'not a cluster', status: 400 });
  });
});

describe('raft membership among four processes', () => {
  let cl;
  let L;
  const N = 3; // starts as a learner
  const change = (i, op, body) => cl.call(i, 'POST', `/_cluster/raft/${op}`, body);
  before(async () => {
    const ports = [];
    for (let i = 0; i < 4; i++) ports.push(await freePort());
    const voters = ports.slice(0, 3).map((p) => `127.0.0.1:${p}`).join(',');
    cl = await startCluster({
      size: 4,
      ports,
      together: true,
      config: { ...RAFT, 'cluster.peers': voters },
      configFor: (i) => (i === N ? { 'cluster.raft-learner': 'true' } : {}),
    });
    L = await leaderOf(cl, { among: [0, 1, 2] });
    assert.equal((await cl.call(L, 'PUT', '/m', {})).status, 200);
    assert.equal((await cl.call(L, 'PUT', '/m/_doc/first', { a: 1 })).status, 201);
  });
  after(async () => cl?.stop());

  test('the answers of add-learner, promote and remove', async (t) => {
    const f = (L + 1) % 3;
    // Addresses that are no member: nothing listens on the first; the second answers like a
    // node of another cluster (the token is refused).
    const nobody = await freePort();
    const stranger = http.createServer((req, res) => {
      res.writeHead(403, { 'content-type': 'application/json' });
      res.end('{"error":"invalid cluster token","status":403}');
    });
    const strangerPort = await new Promise((r) => stranger.listen(0, '127.0.0.1', () => r(stranger.address().port)));
    t.after(() => stranger.close());
    const noMember = (port) => refusal(`127.0.0.1:${port} is not a learner and does not answer GET /cluster/state with the cluster token`);
    const cases = [
      ['bad body', L, 'add-learner', '{not json', 400, { error: 'bad body', status: 400 }],
      ['host not a text', L, 'promote', { host: 5, port: 1 }, 400, { error: 'host required', status: 400 }],
      ['no host', L, 'remove', {}, 400, { error: 'host required', status: 400 }],
      ['add-learner on a follower', f, 'add-learner', hp(cl.addrs[N]), 409, ADD],
      ['add-learner of the leader itself', L, 'add-learner', hp(cl.addrs[L]), 409, ADD],
      ['add-learner of a voter', L, 'add-learner', hp(cl.addrs[f]), 409, ADD],
      ['add-learner', L, 'add-learner', hp(cl.addrs[N]), 200, { acknowledged: true }],
      ['add-learner twice', L, 'add-learner', hp(cl.addrs[N]), 409, ADD],
      ['remove of the leader itself', L, 'remove', hp(cl.addrs[L]), 409, REMOVE],
      ['remove of a learner', L, 'remove', hp(cl.addrs[N]), 409, REMOVE],
      ['remove with no port', L, 'remove', { host: '127.0.0.1' }, 409, REMOVE],
      ['promote of a voter', L, 'promote', hp(cl.addrs[f]), 409, PROMOTE],
      ['promote on a follower', f, 'promote', hp(cl.addrs[N]), 409, PROMOTE],
      ['promote of an address where nothing runs', L, 'promote', { host: '127.0.0.1', port: nobody }, 409, noMember(nobody)],
      ['promote of a node of another cluster', L, 'promote', { host: '127.0.0.1', port: strangerPort }, 409, noMember(strangerPort)],
    ];
    for (const [what, node, op, body, status, want] of cases) {
      const r = await change(node, op, body);
      assert.equal(r.status, status, `${what}: ${r.text}`);
      assert.deepEqual(r.json, want, what);
    }
    assert.equal((await raftInfo(cl, L)).learners, 1);
    assert.equal((await raftInfo(cl, L)).voters, 3, 'no refused promotion added a voter');
    // The learner is fed but does not vote.
    await converged(cl, 'm', ['first']);
    const n = await raftInfo(cl, N);
    assert.equal(n.role, 'follower');
  });

  test('promote while a change is in flight is refused; the promotion then commits', async () => {
    const others = [0, 1, 2, 3].filter((i) => i !== L);
    await cl.isolate(L, others);
    try {
      const r = await change(L, 'promote', hp(cl.addrs[N]));
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(await change(L, 'promote', { host: '127.0.0.1', port: 1 }).then((x) => x.json), PROMOTE);
      assert.deepEqual(await change(L, 'remove', hp(cl.addrs[others[0]])).then((x) => x.json), REMOVE);
    } finally {
      await cl.heal(L);
    }
    assert.equal((await raftInfo(cl, L)).voters, 4);
    await waitFor(async () => (await raftInfo(cl, N)).voters === 4, { what: 'the new voter to learn it votes' });
    await waitFor(async () => {
      const x = await raftInfo(cl, L);
      return x.commit_index === x.last_seq;
    }, { what: 'the change to commit' });
  });

  test('with an old voter down the new majority of four still commits', async () => {
    L = await leaderOf(cl);
    const old = [0, 1, 2].find((i) => i !== L);
    await cl.kill(old);
    const r = await cl.call(L, 'PUT', '/m/_doc/second', { a: 2 });
    assert.equal(r.status, 201, r.text);
    await cl.restart(old);
  });

  test('after a restart the voters come from members.json and the log', async () => {
    await cl.restart(N);
    const x = await waitFor(async () => {
      const y = await raftInfo(cl, N);
      return y.voters === 4 && y;
    }, { what: 'the restarted voter' });
    assert.equal(x.learners, 0);
    const members = JSON.parse(fs.readFileSync(path.join(cl.dirs[N], 'cluster', 'members.json'), 'utf8'));
    assert.deepEqual([...members.voters].sort(), [...cl.addrs].sort());
    await converged(cl, 'm', ['first', 'second']);
  });

  test('an uncommitted removal cut off by a new leader puts the member back', async () => {
    L = await leaderOf(cl);
    const others = [0, 1, 2, 3].filter((i) => i !== L);
    const X = others[0];
    await cl.isolate(L, others);
    try {
      const r = await change(L, 'remove', hp(cl.addrs[X]));
      assert.equal(r.status, 200, r.text);
      assert.equal((await raftInfo(cl, L)).voters, 3);
      // The others elect a leader of their own and write under it.
      const L2 = await leaderOf(cl, { among: others });
      const w = await cl.call(L2, 'PUT', '/m/_doc/third', { a: 3 });
      assert.equal(w.status, 201, w.text);
      const back = await waitFor(async () => {
        const y = await raftInfo(cl, L);
        return y.role === 'follower' && y.voters === 4 && y;
      }, { what: 'the old leader to lose its removal' });
      assert.ok(back.term > 0);
      const members = JSON.parse(fs.readFileSync(path.join(cl.dirs[L], 'cluster', 'members.json'), 'utf8'));
      assert.ok(members.voters.includes(cl.addrs[X]), JSON.stringify(members));
    } finally {
      await cl.heal(L);
    }
    await converged(cl, 'm', ['first', 'second', 'third']);
  });

  test('a node that is no learner but answers the state call with the token may be promoted', async (t) => {
    L = await leaderOf(cl);
    const peer = await fakePeer();
    t.after(() => peer.close());
    const voters = (await raftInfo(cl, L)).voters;
    const r = await change(L, 'promote', { host: '127.0.0.1', port: peer.port });
    assert.equal(r.status, 200, r.text);
    const asked = peer.calls.find((c) => c.path === '/cluster/state');
    assert.ok(asked, 'the leader asked the node for its state');
    assert.equal(asked.headers['x-kvl-cluster'], SECRET);
    assert.equal((await raftInfo(cl, L)).voters, voters + 1);
  });
});
