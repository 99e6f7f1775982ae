// The cluster health of a raft cluster, asked on every node: the leader counts itself and the
// members that answered its Raft calls lately, and is green only when every voter did and it
// applied all it committed; the other nodes report their leader's figures. A paused voter (a
// follower, then the leader) turns it yellow with one node less, and it is green again once the
// voter is back.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startCluster, waitFor } from './lib/cluster.mjs';
import { RAFT, leaderOf } from './lib/raft_cluster.mjs';

describe('cluster health of a raft cluster', () => {
  let cl;
  before(async () => {
    cl = await startCluster({ size: 3, together: true, config: RAFT });
    const L = await leaderOf(cl);
    assert.equal((await cl.call(L, 'PUT', '/h', {})).status, 200);
    assert.equal((await cl.call(L, 'PUT', '/h/_doc/1', { a: 1 })).status, 201);
  });
  after(async () => cl?.stop());

  const figures = async (i) => {
    const r = await cl.call(i, 'GET', '/_cluster/health');
    assert.equal(r.status, 200, r.text);
    return [r.json.status, r.json.number_of_nodes, r.json.number_of_data_nodes];
  };
  // Waits until every running node reports `want`.
  const reported = async (want, what) => {
    const up = cl.nodes.map((_, i) => i).filter((i) => !cl.paused.has(i));
    let last;
    await waitFor(async () => {
      last = await Promise.all(up.map(figures));
      return last.every((g) => JSON.stringify(g) === JSON.stringify(want));
    }, { timeoutMs: 15000, what }).catch((e) => assert.fail(`${e.message}; reported ${JSON.stringify(last)}`));
  };

  test('green with three, yellow with two while a voter is paused, green again', async () => {
    const GREEN = ['green', 3, 3];
    const YELLOW = ['yellow', 2, 2];
    await reported(GREEN, 'a healthy cluster');
    const phases = [
      ['a follower paused', async (L) => cl.pause((L + 1) % 3), YELLOW],
      ['the follower back', async () => cl.resume([...cl.paused][0]), GREEN],
      ['the leader paused', async (L) => cl.pause(L), YELLOW],
      ['the old leader back', async () => cl.resume([...cl.paused][0]), GREEN],
    ];
    for (const [what, act, want] of phases) {
      const L = await leaderOf(cl, { among: cl.nodes.map((_, i) => i).filter((i) => !cl.paused.has(i)) });
      await act(L);
      await reported(want, what);
    }
  });
});
