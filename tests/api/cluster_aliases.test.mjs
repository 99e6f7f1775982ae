// Aliases, index templates and clones on every node of a cluster, in both cluster modes, through
// the OpenSearch client: aliases and templates made through the leader (the primary) and
// through a follower are read on every node; a node that was down meanwhile gets them (in raft
// mode from a snapshot, its log having been compacted past them); after the leader is killed a
// write through an alias lands in the alias's index on every node, not in a new index of the
// alias's name, and an index made from a template gets the template's mappings and aliases; a
// node restarted after the aliases were made answers through them; a clone in raft mode copies
// every document to every node, whichever node it is asked of.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client } from '@opensearch-project/opensearch';

import { startCluster, waitFor } from './lib/cluster.mjs';
import { RAFT, bulkBody, leaderOf, raftInfo, settled } from './lib/raft_cluster.mjs';

const NDJSON = { 'content-type': 'application/x-ndjson' };
const TP = {
  index_patterns: ['tp-*'],
  template: { mappings: { properties: { kw: { type: 'keyword' } } }, aliases: { 'tp-all': {} } },
};
const TQ = { index_patterns: ['tq-*'], priority: 5 };
// The alias table every node must end with once the changes below are made.
const WANT = { ia: { aliases: { al1: {} } }, ib: { aliases: { al2: {} } } };

// An OpenSearch client on node i alone, so that each call is asked of that node.
function clientOn(cl, i) {
  return new Client({ node: cl.nodes[i].url, headers: { Authorization: `Bearer ${cl.adminKey}` } });
}

// The alias and template changes of the test, half through `a` (the leader or primary), half
// through `b` (a node that relays them), with the answers the client gets.
async function makeAliasesAndTemplates(cl, a, b) {
  const [ca, cb] = [clientOn(cl, a), clientOn(cl, b)];
  try {
    const acks = [
      await ca.indices.updateAliases({ body: { actions: [{ add: { index: 'ia', alias: 'al1' } }, { remove: { index: 'ia', alias: 'stale' } }] } }),
      await cb.indices.putAlias({ index: 'ia', name: 'al2' }),
      await cb.indices.create({ index: 'ib', body: { aliases: { alb: {} } } }),
      // A move: al2 leaves ia for ib in one change.
      await ca.indices.updateAliases({ body: { actions: [{ remove: { index: 'ia', alias: 'al2' } }, { add: { index: 'ib', alias: 'al2' } }] } }),
      await cb.indices.deleteAlias({ index: 'ib', name: 'alb' }),
      await ca.indices.putIndexTemplate({ name: 'tp', body: TP }),
      await cb.indices.putIndexTemplate({ name: 'tq', body: TQ }),
      await ca.indices.putIndexTemplate({ name: 'gone', body: TQ }),
      await cb.indices.deleteIndexTemplate({ name: 'gone' }),
    ];
    for (const [k, r] of acks.entries()) assert.equal(r.statusCode, 200, `change ${k}`);
  } finally {
    await ca.close();
    await cb.close();
  }
}

// Waits until node i holds the alias table `want` and the templates tp and tq (and not "gone"),
// and answers a search through al1 with `docs` hits.
async function holdsAliasesAndTemplates(cl, i, want, docs) {
  await waitFor(async () => {
    const aliases = (await cl.call(i, 'GET', '/_alias')).json;
    assert.deepEqual(aliases, want);
    const tpl = (await cl.call(i, 'GET', '/_index_template')).json.index_templates;
    assert.deepEqual(Object.fromEntries(tpl.map((t) => [t.name, t.index_template])), { tp: TP, tq: TQ });
    const hits = await cl.call(i, 'POST', '/al1/_search', { query: { match_all: {} } });
    assert.equal(hits.json?.hits?.total?.value, docs, hits.text);
    return true;
  }, { timeoutMs: 60000, what: `node ${i} to hold the aliases and templates` });
}

// After a leader change: a write through al1 lands in ia; an index made from the template gets
// its mappings and alias; every node of `live` agrees and none holds an index named al1.
async function writesThroughAliasAfterFailover(cl, live, via) {
  const w = await settled(cl, via, 'PUT', '/al1/_doc/d3?refresh=true', { n: 3 });
  assert.equal(w.status, 201, w.text);
  const made = await settled(cl, via, 'PUT', '/tp-1', {});
  assert.equal(made.status, 200, made.text);
  const put = await settled(cl, via, 'PUT', '/tp-all/_doc/t1', { kw: 'x' });
  assert.equal(put.status, 201, put.text);
  for (const i of live) {
    await waitFor(async () => {
      assert.equal((await cl.call(i, 'GET', '/ia/_doc/d3')).status, 200);
      assert.equal((await cl.call(i, 'GET', '/tp-1/_doc/t1')).status, 200);
      return true;
    }, { what: `node ${i} to hold the writes` });
    const names = (await cl.call(i, 'GET', '/_cat/indices?format=json&h=index')).json.map((x) => x.index).sort();
    assert.deepEqual(names.filter((n) => !['filler', 'src', 'c2', 'c3'].includes(n)), ['ia', 'ib', 'tp-1'], `node ${i}`);
    const mapping = (await cl.call(i, 'GET', '/tp-1/_mapping')).json;
    assert.deepEqual(mapping, { 'tp-1': { mappings: { properties: { kw: { type: 'keyword' } } } } }, `node ${i}`);
    assert.deepEqual((await cl.call(i, 'GET', '/_alias')).json, { ...WANT, 'tp-1': { aliases: { 'tp-all': {} } } });
    assert.equal((await cl.call(i, 'POST', '/al1/_count')).json.count, 3, `node ${i}`);
  }
}

// Node i, restarted after the aliases were made, answers through them once it caught up.
async function caughtUp(cl, i) {
  await waitFor(async () => {
    assert.equal((await cl.call(i, 'POST', '/al1/_count')).json?.count, 3);
    assert.equal((await cl.call(i, 'GET', '/tp-all/_doc/t1')).status, 200);
    assert.deepEqual((await cl.call(i, 'GET', '/_alias')).json, { ...WANT, 'tp-1': { aliases: { 'tp-all': {} } } });
    return true;
  }, { timeoutMs: 30000, what: `node ${i} to catch up` });
}

// Index ia with two documents, and an alias "stale" that the changes above take away.
async function seed(cl, via) {
  assert.equal((await settled(cl, via, 'PUT', '/ia', { mappings: { properties: { n: { type: 'long' } } } })).status, 200);
  for (const id of ['d1', 'd2']) assert.equal((await settled(cl, via, 'PUT', `/ia/_doc/${id}?refresh=true`, { n: 1 })).status, 201);
  assert.equal((await settled(cl, via, 'PUT', '/ia/_alias/stale')).status, 200);
}

describe('raft: aliases, templates and clones on every node', () => {
  let cl;
  let L;
  before(async () => {
    cl = await startCluster({
      size: 3,
      together: true,
      config: {
        ...RAFT,
        'cluster.raft-compact-retain': '100',
        'cluster.raft-compact-interval-s': '1',
        'cluster.oplog-segment-bytes': '4096',
      },
    });
    L = await leaderOf(cl);
  });
  after(async () => cl?.stop());

  test('made through the leader and a follower, read on every node, installed by a node that was down', async () => {
    const [F, S] = [0, 1, 2].filter((i) => i !== L);
    await seed(cl, F);
    for (const i of [0, 1, 2]) {
      await waitFor(async () => (await cl.call(i, 'GET', '/_alias')).json?.ia?.aliases?.stale, { what: `stale alias on ${i}` });
    }
    const slept = (await raftInfo(cl, S)).last_applied;
    await cl.kill(S);
    await makeAliasesAndTemplates(cl, L, F);
    // Enough records for the leader to compact its log past the stopped node.
    const filled = await settled(cl, L, 'POST', '/_bulk', bulkBody('filler', 0, 400), NDJSON);
    assert.equal(filled.json?.errors, false, filled.text.slice(0, 200));
    await waitFor(async () => (await raftInfo(cl, L)).base_index > slept, { what: 'the log compacted past the stopped node' });
    await cl.restart(S);
    for (const i of [L, F, S]) await holdsAliasesAndTemplates(cl, i, WANT, 2);
    // The swap comes before the node's raft state moves to the snapshot's point.
    await waitFor(async () => (await raftInfo(cl, S)).base_index > slept, { what: 'the node that was down to take a snapshot' });
  });

  test('after the leader is killed a write through an alias lands in its index on every node', async () => {
    const old = L;
    await cl.kill(old);
    const live = [0, 1, 2].filter((i) => i !== old);
    L = await leaderOf(cl, { among: live });
    // Through the follower (relayed) and so to the new leader.
    await writesThroughAliasAfterFailover(cl, live, live.find((i) => i !== L));
    // The old leader comes back, a restart after the aliases were made: it answers through them.
    await cl.restart(old);
    await caughtUp(cl, old);
  });

  test('a clone through a follower and through the leader copies every document to every node', async () => {
    L = await leaderOf(cl);
    const F = [0, 1, 2].find((i) => i !== L);
    for (let from = 0; from < 2500; from += 500) {
      const r = await settled(cl, L, 'POST', '/_bulk', bulkBody('src', from, 500), NDJSON);
      assert.equal(r.json?.errors, false, r.text.slice(0, 200));
    }
    const client = clientOn(cl, F);
    const leader = clientOn(cl, L);
    try {
      const viaFollower = await client.indices.clone({ index: 'src', target: 'c2' });
      assert.equal(viaFollower.statusCode, 200);
      assert.deepEqual(viaFollower.body, { acknowledged: true, shards_acknowledged: true, index: 'c2' });
      assert.equal((await leader.indices.clone({ index: 'src', target: 'c3' })).statusCode, 200);
    } finally {
      await client.close();
      await leader.close();
    }
    for (const i of [0, 1, 2]) {
      for (const index of ['c2', 'c3']) {
        await waitFor(async () => (await cl.call(i, 'GET', `/${index}/_count`)).json?.count === 2500, {
          what: `${index} whole on node ${i}`,
        });
      }
      const mapping = (await cl.call(i, 'GET', '/c2/_mapping')).json;
      assert.deepEqual(mapping, { c2: (await cl.call(i, 'GET', '/src/_mapping')).json.src });
    }
  });
});

describe('single primary: aliases and templates on every node', () => {
  let cl;
  let P;
  before(async () => {
    cl = await startCluster({ size: 3 });
    P = cl.indexOf(await cl.waitConverged());
  });
  after(async () => cl?.stop());

  test('made through the primary and a follower, read on every node', async () => {
    const F = [0, 1, 2].find((i) => i !== P);
    await seed(cl, F);
    await makeAliasesAndTemplates(cl, P, F);
    for (const i of [0, 1, 2]) await holdsAliasesAndTemplates(cl, i, WANT, 2);
  });

  test('after the primary is killed a write through an alias lands in its index on every node', async () => {
    const old = P;
    await cl.kill(old);
    const live = [0, 1, 2].filter((i) => i !== old);
    const next = await waitFor(async () => {
      const seen = await Promise.all(live.map(async (i) => (await cl.state(i)).primary));
      return seen.every((p) => p === seen[0]) && seen[0] !== cl.addrs[old] && seen[0];
    }, { what: 'a new primary' });
    P = cl.indexOf(next);
    await writesThroughAliasAfterFailover(cl, live, live.find((i) => i !== P));
    await cl.restart(old);
    await caughtUp(cl, old);
  });
});
