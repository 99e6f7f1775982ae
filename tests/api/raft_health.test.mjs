// The cluster health of a raft cluster, asked on every node: the leader counts itself and the
// members that answered its Raft calls lately, and is green only when every voter did and it
// applied all it committed; the other nodes report their leader's figures. A paused voter (a
// follower, then the leader) turns it yellow with one node less, and it is green again once the
// voter is back; a follower that cannot reach its leader reports itself alone, yellow.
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
  // Waits until every running node i reports want(i).
  const reported = async (want, what) => {
    const up = cl.nodes.map((_, i) => i).filter((i) => !cl.paused.has(i));
    let last;
    await waitFor(async () => {
      last = await Promise.all(up.map(figures));
      return last.every((g, k) => JSON.stringify(g) === JSON.stringify(want(up[k])));
    }, { timeoutMs: 15000, what }).catch((e) => assert.fail(`${e.message}; reported ${JSON.stringify(last)}`));
  };

  test('green with three, yellow with two while a voter is paused, green again; alone when its leader is out of reach', async () => {
    const GREEN = () => ['green', 3, 3];
    const YELLOW = () => ['yellow', 2, 2];
    await reported(GREEN, 'a healthy cluster');
    let cut;
    const phases = [
      ['a follower paused', async (L) => cl.pause((L + 1) % 3), YELLOW],
      ['the follower back', async () => cl.resume([...cl.paused][0]), GREEN],
      ['the leader paused', async (L) => cl.pause(L), YELLOW],
      ['the old leader back', async () => cl.resume([...cl.paused][0]), GREEN],
      // Its leader still reaches it, but it cannot ask the leader: it reports itself alone.
      [
        'a follower that cannot call out',
        async (L) => {
          cut = (L + 1) % 3;
          await cl.isolate(cut, [0, 1, 2].filter((i) => i !== cut));
        },
        (i) => (i === cut ? ['yellow', 1, 1] : ['green', 3, 3]),
      ],
      ['healed', async () => cl.heal(cut), GREEN],
    ];
    for (const [what, act, want] of phases) {
      const L = await leaderOf(cl, { among: cl.nodes.map((_, i) => i).filter((i) => !cl.paused.has(i)) });
      await act(L);
      await reported(want, what);
    }
  });
});
