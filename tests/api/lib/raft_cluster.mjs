// Helpers of the multi-process raft suites, over lib/cluster.mjs.
import { waitFor } from './cluster.mjs';

export const RAFT = { 'cluster.mode': 'raft' };

export async function raftInfo(cl, i) {
  const r = await cl.call(i, 'GET', '/_console/stats');
  if (r.status !== 200) throw new Error(`stats of node ${i}: ${r.status}`);
  return r.json.raft;
}

// The index of the node that leads (among `among`), once exactly one says so and every other
// node of `among` follows it in its term (so a write sent to any of them can be relayed).
export async function leaderOf(cl, { among, timeoutMs = 15000 } = {}) {
  const up = among ?? cl.nodes.map((_, i) => i);
  return waitFor(
    async () => {
      const infos = new Map();
      for (const i of up) infos.set(i, await raftInfo(cl, i));
      const leaders = up.filter((i) => infos.get(i).role === 'leader');
      if (leaders.length !== 1) return false;
      const L = leaders[0];
      const { term } = infos.get(L);
      for (const i of up) if (infos.get(i).term !== term || infos.get(i).leader !== cl.addrs[L]) return false;
      return L + 1;
    },
    { timeoutMs, what: 'one leader followed by all' },
  ).then((x) => x - 1);
}

export const CATCHING_UP = 'primary is catching up on the op-log; retry shortly';
export const NO_PRIMARY = 'no reachable primary for writes';

// A write on node i, sent again while the cluster answers that it is between leaders (a 503
// that says the write was not taken); the first other answer.
export async function settled(cl, i, method, target, body, headers = {}) {
  let r;
  await waitFor(async () => {
    r = await cl.call(i, method, target, body, headers);
    return !(r.status === 503 && [CATCHING_UP, NO_PRIMARY].includes(r.json?.error?.reason));
  }, { timeoutMs: 15000, what: `${method} ${target} to be taken` });
  return r;
}

// id -> _version of `ids` on node i (absent ids left out).
export async function versions(cl, i, index, ids) {
  const out = {};
  for (let k = 0; k < ids.length; k += 500) {
    const r = await cl.call(i, 'POST', `/${index}/_mget`, { ids: ids.slice(k, k + 500) });
    if (r.status !== 200) throw new Error(`mget on node ${i}: ${r.status} ${r.text}`);
    for (const d of r.json.docs) if (d.found) out[d._id] = d._version;
  }
  return out;
}

// Waits until every node in `nodes` has applied as far as the leader committed and the nodes
// agree on the records of `index` for `ids`; resolves with the agreed id -> version map.
export async function converged(cl, index, ids, { nodes, timeoutMs = 30000 } = {}) {
  const up = nodes ?? cl.nodes.map((_, i) => i);
  let agreed;
  await waitFor(
    async () => {
      const infos = await Promise.all(up.map((i) => raftInfo(cl, i)));
      const commit = Math.max(...infos.map((x) => x.commit_index));
      if (!infos.every((x) => x.last_applied === commit)) return false;
      const maps = await Promise.all(up.map((i) => versions(cl, i, index, ids)));
      const first = JSON.stringify(maps[0]);
      if (!maps.every((m) => JSON.stringify(m) === first)) return false;
      agreed = maps[0];
      return true;
    },
    { timeoutMs, what: 'the nodes to converge' },
  );
  return agreed;
}

export const bulkBody = (index, from, n) =>
  Array.from({ length: n }, (_, i) => `{"index":{"_index":"${index}","_id":"d${from + i}"}}\n{"n":${from + i}}\n`).join('');
