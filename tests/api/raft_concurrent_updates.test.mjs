// Partial updates of one document from many clients at once on a raft cluster of three
// processes, sent to the leader and to a follower (which relays them): every update answered
// 2xx is in the document on every node. The leader merges each update into the document as last
// logged, also while earlier updates are logged but not yet applied.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startCluster, waitFor } from './lib/cluster.mjs';
import { RAFT, leaderOf, settled } from './lib/raft_cluster.mjs';

const BURST = 20;
const NDJSON = { 'content-type': 'application/x-ndjson' };

const roads = [
  ['_update', (id, f, v) => ['POST', `/ru/_update/${id}`, { doc: { [f]: v } }, {}]],
  [
    '_bulk update item',
    (id, f, v) => ['POST', '/_bulk', `${JSON.stringify({ update: { _index: 'ru', _id: id } })}\n${JSON.stringify({ doc: { [f]: v } })}\n`, NDJSON],
  ],
];

let cl;
before(async () => {
  cl = await startCluster({ size: 3, together: true, config: RAFT });
});
after(async () => cl?.stop());

describe('a burst of partial updates of one document on a raft cluster', () => {
  for (const [name, request] of roads) {
    for (const via of ['leader', 'follower']) {
      test(`${name} through the ${via}: every acknowledged field on every node`, async () => {
        const L = await leaderOf(cl);
        const node = via === 'leader' ? L : (L + 1) % 3;
        const id = `${name.replace(/\W/g, '')}-${via}`;
        const made = await settled(cl, L, 'PUT', `/ru/_doc/${id}`, { f0: 0 });
        assert.equal(made.status, 201, made.text);

        let go;
        const gate = new Promise((r) => (go = r));
        const answers = Array.from({ length: BURST }, (_, k) =>
          gate.then(async () => {
            const [m, target, body, headers] = request(id, `f${k + 1}`, k + 1);
            const r = await cl.call(node, m, target, body, headers);
            const item = r.json?.items?.[0]?.update;
            return item ? item.status : r.status;
          }),
        );
        go();
        assert.deepEqual(await Promise.all(answers), Array(BURST).fill(200));

        const want = Object.fromEntries(Array.from({ length: BURST + 1 }, (_, k) => [`f${k}`, k]));
        for (let i = 0; i < cl.size; i++) {
          let last;
          await waitFor(
            async () => {
              last = (await cl.call(i, 'GET', `/ru/_doc/${id}`)).json;
              return last?._version === BURST + 1;
            },
            { timeoutMs: 15000, what: `node ${i} to apply every update` },
          ).catch(() => {});
          assert.deepEqual(last?._source, want, `node ${i}: ${JSON.stringify(last)}`);
          assert.equal(last._version, BURST + 1);
        }
      });
    }
  }
});
