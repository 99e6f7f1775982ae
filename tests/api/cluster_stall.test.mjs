// A single-primary node that stood still (SIGSTOP) while the others chose another primary: the
// writes that reached it meanwhile are answered when it wakes, and must be refused rather than
// carried out on its stale view, or its log and the others' would hold different records under
// the same numbers. Once it caught up it takes writes again and every node holds the same log.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { sleep, startCluster, waitFor } from './lib/cluster.mjs';

const CATCHING_UP = 'primary is catching up on the op-log; retry shortly';

describe('a primary paused while another took over', () => {
  let cl;
  let P;
  let Q;
  let R;
  const logsEqual = () => cl.oplog(0) === cl.oplog(1) && cl.oplog(1) === cl.oplog(2);
  before(async () => {
    cl = await startCluster({ size: 3, together: true });
    await cl.waitConverged();
    // The primary is the bytewise-smallest address; the next one takes over without it.
    [P, Q, R] = [...cl.addrs].sort().map((a) => cl.indexOf(a));
    assert.equal((await cl.call(R, 'PUT', '/st', {})).status, 200);
  });
  after(async () => cl?.stop());

  const docs = async (i, ids) => {
    const r = await cl.call(i, 'POST', '/st/_mget', { ids });
    return r.json.docs.filter((d) => d.found).map((d) => [d._id, d._source]);
  };

  // On waking, the node either probes the others at once (and races its queued requests) or,
  // with its calls to them hanging, keeps its old view for seconds: both must refuse.
  const scenarios = [
    ['a plain pause', { hang: false }],
    ['a pause after which its calls to the others hang', { hang: true }],
  ];
  for (const [n, [scenario, { hang }]] of scenarios.entries()) {
    test(`${scenario}: writes that reached it are refused on waking; no node diverges`, async () => {
      const k = (name) => `${name}-${n}`;
      assert.equal((await cl.call(R, 'PUT', `/st/_doc/${k('old')}`, { v: 0 })).status, 201);
      // Replication is asynchronous: what the primary has not pushed yet is lost when another
      // node takes over. That loss is not the subject here.
      await waitFor(logsEqual, { what: 'the first records on every node' });
      const cases = [
        ['a document', 'PUT', `/st/_doc/${k('doc')}`, { v: 2 }],
        ['a bulk', 'POST', '/_bulk', `{"index":{"_index":"st","_id":"${k('bulk')}"}}\n{"v":3}\n`],
        ['a deletion', 'DELETE', `/st/_doc/${k('old')}`, undefined],
      ];
      if (hang) await cl.isolate(P, [Q, R], { hang: true });
      cl.pause(P);
      let pending;
      try {
        await waitFor(
          async () => (await cl.state(Q)).primary === cl.addrs[Q] && (await cl.state(R)).primary === cl.addrs[Q],
          { timeoutMs: 20000, what: 'the next node to take over' },
        );
        const taken = await cl.call(R, 'PUT', `/st/_doc/${k('new')}`, { v: 1 });
        assert.equal(taken.status, 201, taken.text);
        pending = cases.map(([, method, target, body]) => cl.call(P, method, target, body));
        // Let the requests reach the paused node's sockets before it wakes.
        await sleep(300);
      } finally {
        cl.resume(P);
      }
      const answers = await Promise.all(pending);
      if (hang) await cl.heal(P);
      cases.forEach(([what], i) => {
        const r = answers[i];
        assert.equal(r.status, 503, `${what}: ${r.text}`);
        assert.equal(r.json.error.type, 'cluster_block_exception', what);
        assert.equal(r.json.error.reason, CATCHING_UP, what);
      });

      // It catches up with what the other primary took and leads again; the refused writes
      // can then be sent again, through any node.
      await cl.waitConverged({ timeoutMs: 20000 });
      for (const [what, method, target, body] of cases) {
        await waitFor(async () => {
          const r = await cl.call(R, method, target, body);
          return r.status < 300 && r;
        }, { timeoutMs: 20000, what: `${what} to be taken again` });
      }
      await waitFor(async () => logsEqual() && cl.oplog(0), { timeoutMs: 20000, what: 'identical logs' });
      const ids = ['old', 'new', 'doc', 'bulk'].map(k);
      const want = [[k('new'), { v: 1 }], [k('doc'), { v: 2 }], [k('bulk'), { v: 3 }]];
      for (const i of [P, Q, R]) assert.deepEqual(await docs(i, ids), want, `node ${i}`);
      const seqs = await Promise.all([P, Q, R].map(async (i) => (await cl.state(i)).last_seq));
      assert.ok(seqs.every((s) => s === seqs[0]), `last_seq ${seqs}`);
    });
  }
});
