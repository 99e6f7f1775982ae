// A raft cluster killed whole and started again, one of whose nodes is slow to open its indexes
// (as a node whose store takes long to open after a kill is): however the first election goes,
// writes are acknowledged as soon as the other nodes are ready, without waiting for the slow
// one. The node that wins while it cannot take writes hands its leadership to a node that can;
// it says so on standard error, and never leads again meanwhile. Once it has opened, every
// node holds every acknowledged write.
//
// Slowness is the test hook "recovery.test-hold-file" (one file per node): an index's open at
// start waits while that node's file lists its name. Every node is held until the first leader
// is elected, so that the slow node (the one released last) is the one that leads first.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startCluster, waitFor } from './lib/cluster.mjs';
import { CATCHING_UP, RAFT, bulkBody, converged, leaderOf, raftInfo, settled } from './lib/raft_cluster.mjs';

const RECOVERING = /^index \[logs\] is recovering/;

describe('a raft cluster killed whole, one node slow to open its indexes', () => {
  const holdDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-hold-'));
  const holds = [0, 1, 2].map((i) => path.join(holdDir, `hold${i}`));
  let cl;
  before(async () => {
    cl = await startCluster({
      size: 3,
      together: true,
      config: RAFT,
      configFor: (i) => ({ 'recovery.test-hold-file': holds[i] }),
    });
  });
  after(async () => {
    await cl?.stop();
    fs.rmSync(holdDir, { recursive: true, force: true });
  });

  test('the slow node gives its leadership to a ready one, and writes resume without it', async () => {
    const L = await leaderOf(cl);
    assert.equal((await settled(cl, L, 'PUT', '/logs', {})).status, 200);
    const bulk = await settled(cl, L, 'POST', '/_bulk', bulkBody('logs', 0, 200));
    assert.equal(bulk.json?.errors, false, bulk.text.slice(0, 300));
    const ids = Array.from({ length: 200 }, (_, i) => `d${i}`);
    await converged(cl, 'logs', ids);

    for (let i = 0; i < 3; i++) await cl.kill(i);
    for (const h of holds) fs.writeFileSync(h, 'logs\n');
    await Promise.all([0, 1, 2].map((i) => cl.restart(i, { waitOpen: false })));
    // Nobody can take writes yet; a leader is elected all the same.
    const slow = await leaderOf(cl, { timeoutMs: 20000 });
    const refused = await cl.call(slow, 'PUT', '/logs/_doc/early', { n: -1 });
    assert.equal(refused.status, 503, refused.text);
    assert.equal(refused.json.error.reason, CATCHING_UP);

    // The other two open and apply their logs: the leadership passes to one of them, and writes
    // sent to any node (the slow one relays) are acknowledged while the slow node still opens.
    for (let i = 0; i < 3; i++) if (i !== slow) fs.rmSync(holds[i]);
    const late = await settled(cl, slow, 'POST', '/_bulk', bulkBody('logs', 200, 50));
    assert.equal(late.status, 200, late.text);
    assert.equal(late.json.errors, false, late.text.slice(0, 300));
    const fresh = await settled(cl, slow, 'PUT', '/fresh', {});
    assert.equal(fresh.status, 200, fresh.text);
    const N = await leaderOf(cl, { timeoutMs: 5000 });
    assert.notEqual(N, slow);
    const still = await cl.call(slow, 'GET', '/logs/_count');
    assert.equal(still.status, 503, `node ${slow} still opens: ${still.text}`);
    assert.match(still.json.error.reason, RECOVERING);
    assert.match(cl.nodes[slow].stderr(), /^raft: handing the leadership of term \d+ to 127\.0\.0\.1:\d+: this node is still opening its indexes$/m);
    assert.notEqual((await raftInfo(cl, slow)).role, 'leader');

    // Once the slow node has opened, every node holds every acknowledged write.
    fs.rmSync(holds[slow]);
    const all = Array.from({ length: 250 }, (_, i) => `d${i}`);
    const agreed = await converged(cl, 'logs', all);
    assert.equal(Object.keys(agreed).length, 250);
    for (let i = 0; i < 3; i++) {
      const r = await cl.call(i, 'HEAD', '/fresh');
      assert.equal(r.status, 200, `node ${i} has the new index`);
    }
  });
});
