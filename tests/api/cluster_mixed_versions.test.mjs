// A node of an older version in a cluster, in both cluster modes: it does not know the alias and
// template records, so it refuses the first one it is sent and everything after it (the test
// hook has a node read those kinds as an older version does). The node that sends them says so
// on standard error, once and then once a minute while it lasts, and under "replication" in
// /_console/stats, instead of retrying silently; once the node is upgraded (the hook cleared)
// it takes the records, and the sender says that too. Meanwhile no write is lost without a
// word: in single-primary mode the older node, primary after a failover, refuses writes while a
// live peer holds records it lacks; in raft mode the records it refuses do not count for it,
// so a write the other nodes cannot commit without it is not acknowledged.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client } from '@opensearch-project/opensearch';

import { startCluster, waitFor } from './lib/cluster.mjs';
import { CATCHING_UP, RAFT, leaderOf, raftInfo, settled } from './lib/raft_cluster.mjs';

const NEWER_KINDS = ['alias_change', 'template_change'];
// What a leader says of a follower that passes over the entries it cannot read: it takes a call
// whose only entry is such a one as a heartbeat, and refuses the entries after it as not
// following on; either way it gives no reason.
const OLDER_FOLLOWER =
  /^(answered the entries as taken but kept none from record \d+ on|refused the entries after record \d+, which it holds, and gave no reason) \(a node of an older version passes over/;

// Node i reads the alias and template records as an older version would, or (none) heals.
async function older(cl, i, ops = NEWER_KINDS) {
  const r = await cl.internal(i, 'POST', '/internal/faults', { drop: [], unknown_ops: ops }, {
    headers: { Authorization: `Bearer ${cl.adminKey}` },
  });
  assert.equal(r.status, 200, r.text);
  assert.deepEqual(r.json.unknown_ops, ops);
}

// The log position of the first record of `kind` in node i's log.
function firstOf(cl, i, kind) {
  const line = cl.oplog(i).split('\n').find((l) => l.includes(`"op":"${kind}"`));
  assert.ok(line, `node ${i} logged a ${kind} record`);
  return JSON.parse(line).seq;
}

async function refusalsOn(cl, i) {
  const r = await cl.call(i, 'GET', '/_console/stats');
  assert.equal(r.status, 200, r.text);
  return r.json.replication.refusals;
}

const lines = (cl, i, re) => cl.nodes[i].stderr().split('\n').filter((l) => re.test(l));

// Waits until node `by` says that `peer` refuses record `seq` of `kind`, on standard error and in
// its statistics (with `reason` matching); returns the statistics entry.
async function saysRefused(cl, by, peer, seq, kind, reason) {
  const line = new RegExp(`^replication: peer ${cl.addrs[peer]} refuses record ${seq} \\(${kind}\\): `);
  return waitFor(async () => {
    if (lines(cl, by, line).length === 0) return false;
    const e = (await refusalsOn(cl, by)).find((x) => x.peer === cl.addrs[peer]);
    if (!e?.refusing) return false;
    assert.equal(e.record, seq);
    assert.equal(e.kind, kind);
    assert.match(e.reason, reason);
    assert.ok(e.count >= 1 && e.since_ms <= e.last_ms, JSON.stringify(e));
    return e;
  }, { timeoutMs: 20000, what: `node ${by} to say that node ${peer} refuses record ${seq}: ${cl.nodes[by].stderr().slice(-2000)}` });
}

async function saysTaken(cl, by, peer, seq, kind) {
  const line = new RegExp(`^replication: peer ${cl.addrs[peer]} took record ${seq} \\(${kind}\\) after \\d+ refusals`);
  await waitFor(async () => {
    if (lines(cl, by, line).length !== 1) return false;
    const e = (await refusalsOn(cl, by)).find((x) => x.peer === cl.addrs[peer]);
    return e && !e.refusing && e.record === seq;
  }, { timeoutMs: 20000, what: `node ${by} to say that node ${peer} took record ${seq}` });
}

// Node i holds the alias "shelf" on "books" and exactly the documents `ids`.
async function holds(cl, i, ids) {
  await waitFor(async () => {
    assert.deepEqual((await cl.call(i, 'GET', '/_alias')).json, { books: { aliases: { shelf: {} } } });
    const r = await cl.call(i, 'POST', '/shelf/_search', { size: 100, query: { match_all: {} } });
    assert.deepEqual(r.json?.hits?.hits?.map((h) => h._id).sort(), [...ids].sort(), r.text.slice(0, 200));
    return true;
  }, { timeoutMs: 30000, what: `node ${i} to hold the alias and ${ids.join(',')}` });
}

// Node i holds exactly the documents `ids` of "books" and no alias.
async function holdsBefore(cl, i, ids) {
  await waitFor(async () => {
    const r = await cl.call(i, 'POST', '/books/_search', { size: 100, query: { match_all: {} } });
    assert.deepEqual(r.json?.hits?.hits?.map((h) => h._id).sort(), [...ids].sort(), r.text.slice(0, 200));
    return true;
  }, { what: `node ${i} to hold ${ids.join(',')}` });
  assert.deepEqual((await cl.call(i, 'GET', '/_alias')).json, {});
}

// Through node `via` with the OpenSearch client: the index, two documents, the alias, two more.
async function writeAcrossTheAlias(cl, via) {
  const client = new Client({ node: cl.nodes[via].url, headers: { Authorization: `Bearer ${cl.adminKey}` } });
  try {
    assert.equal((await client.indices.create({ index: 'books' })).statusCode, 200);
    for (const id of ['b1', 'b2']) assert.equal((await client.index({ index: 'books', id, body: { t: id } })).statusCode, 201);
    assert.equal((await client.indices.putAlias({ index: 'books', name: 'shelf' })).statusCode, 200);
    for (const id of ['b3', 'b4']) assert.equal((await client.index({ index: 'shelf', id, body: { t: id } })).statusCode, 201);
  } finally {
    await client.close();
  }
}

describe('single primary: a stand-by of an older version', () => {
  let cl;
  // P the primary, O the older node (next in address order: primary once P is gone), N another.
  let P, O, N;
  before(async () => {
    cl = await startCluster({ size: 3 });
    await cl.waitConverged();
    [P, O, N] = [0, 1, 2].sort((a, b) => (cl.addrs[a] < cl.addrs[b] ? -1 : 1));
  });
  after(async () => cl?.stop());

  test('the primary says it refuses the alias record; writes go on; upgraded, it takes them', async () => {
    await older(cl, O);
    await writeAcrossTheAlias(cl, P);
    const X = firstOf(cl, P, 'alias_change');
    await saysRefused(cl, P, O, X, 'alias_change', /^answered 400 \{"have":\d+\} \(no reason given: a node of an older version/);
    await holds(cl, N, ['b1', 'b2', 'b3', 'b4']);
    await holdsBefore(cl, O, ['b1', 'b2']);
    // Tried again every second, said once.
    const e = await waitFor(async () => {
      const x = (await refusalsOn(cl, P)).find((r) => r.peer === cl.addrs[O]);
      return x.count >= 3 && x;
    }, { what: 'three refusals' });
    assert.equal(e.record, X);
    assert.equal(lines(cl, P, new RegExp(`^replication: peer ${cl.addrs[O]} (still )?refuses`)).length, 1);
    assert.deepEqual(lines(cl, P, /^replication: /).filter((l) => !l.includes(cl.addrs[O])), []);
  });

  test('after a failover to it, writes are refused while a peer holds what it lacks; upgraded, none is lost', async () => {
    const X = firstOf(cl, P, 'alias_change');
    await cl.kill(P);
    await waitFor(async () => (await cl.state(N)).primary === cl.addrs[O] && (await cl.state(O)).primary === cl.addrs[O], {
      what: 'the older node to be the primary',
    });
    // N pushes it the same records, and says the same.
    await saysRefused(cl, N, O, X, 'alias_change', /^answered 400 /);
    for (const via of [N, O]) {
      const r = await cl.call(via, 'PUT', '/books/_doc/b5', { t: 'b5' });
      assert.equal(r.status, 503, r.text);
      assert.equal(r.json.error.reason, CATCHING_UP);
    }
    await older(cl, O, []);
    await saysTaken(cl, N, O, X, 'alias_change');
    const w = await settled(cl, N, 'PUT', '/shelf/_doc/b5', { t: 'b5' });
    assert.equal(w.status, 201, w.text);
    await cl.restart(P);
    for (const i of [P, O, N]) await holds(cl, i, ['b1', 'b2', 'b3', 'b4', 'b5']);
  });
});

describe('raft: a follower of an older version', () => {
  let cl;
  let L, F, G;
  before(async () => {
    cl = await startCluster({ size: 3, together: true, config: RAFT });
    L = await leaderOf(cl);
    [F, G] = [0, 1, 2].filter((i) => i !== L);
  });
  after(async () => cl?.stop());

  test('the leader says it refuses the alias record; a majority without it commits; upgraded, it takes them', async () => {
    await older(cl, F);
    await writeAcrossTheAlias(cl, L);
    const X = firstOf(cl, L, 'alias_change');
    await saysRefused(cl, L, F, X, 'alias_change', OLDER_FOLLOWER);
    await holds(cl, G, ['b1', 'b2', 'b3', 'b4']);
    await holdsBefore(cl, F, ['b1', 'b2']);
    assert.equal((await raftInfo(cl, F)).last_seq, X - 1);
    await waitFor(async () => (await refusalsOn(cl, L)).find((r) => r.peer === cl.addrs[F]).count >= 3, { what: 'three refusals' });
    assert.equal(lines(cl, L, new RegExp(`^replication: peer ${cl.addrs[F]} (still )?refuses`)).length, 1);
    await older(cl, F, []);
    await saysTaken(cl, L, F, X, 'alias_change');
    for (const i of [L, F, G]) await holds(cl, i, ['b1', 'b2', 'b3', 'b4']);
  });

  test('with the leader gone, a write that needs the older follower for a majority is not taken', async () => {
    await older(cl, F);
    const put = await settled(cl, L, 'PUT', '/_index_template/t1', { index_patterns: ['t1-*'] });
    assert.equal(put.status, 200, put.text);
    const Y = firstOf(cl, L, 'template_change');
    await saysRefused(cl, L, F, Y, 'template_change', OLDER_FOLLOWER);
    await cl.kill(L);
    // G holds more than F: only G can lead, and it cannot commit without F.
    const newLeader = await leaderOf(cl, { among: [F, G] });
    assert.equal(newLeader, G);
    const r = await cl.call(G, 'PUT', '/books/_doc/b6', { t: 'b6' });
    assert.equal(r.status, 503, r.text);
    assert.equal(r.json.error.reason, CATCHING_UP);
    await older(cl, F, []);
    const w = await settled(cl, G, 'PUT', '/shelf/_doc/b6', { t: 'b6' });
    assert.equal(w.status, 201, w.text);
    await cl.restart(L);
    for (const i of [L, F, G]) {
      await holds(cl, i, ['b1', 'b2', 'b3', 'b4', 'b6']);
      await waitFor(async () => (await cl.call(i, 'GET', '/_index_template/t1')).status === 200, { what: `t1 on node ${i}` });
    }
  });
});
