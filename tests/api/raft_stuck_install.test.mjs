// A raft follower whose disk is full while it stages the snapshot it needs: it keeps answering
// from what it held, its log and /_console/stats name the cause, and the cluster's health stays
// yellow, asked of the leader and of the follower, until the install is done; once there is
// room again the install completes with every document.
//
// The full disk is a small tmpfs under the follower's data directory (root only; skipped with
// the reason otherwise), filled with a filler file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { sleep, startCluster, waitFor } from './lib/cluster.mjs';
import { canMount, fill, mountTmpfs } from './lib/disk.mjs';
import { RAFT, leaderOf, raftInfo, settled } from './lib/raft_cluster.mjs';

const NDJSON = { 'content-type': 'application/x-ndjson' };
// About 20 MiB of sources: far more than the room left on the follower's disk.
const DOCS = 10000;
const PAD = 'x'.repeat(2000);
const bigBulk = (from, n) =>
  Array.from({ length: n }, (_, i) => `{"index":{"_index":"big","_id":"d${from + i}"}}\n{"n":${from + i},"pad":"${PAD}"}\n`).join('');
const NO_SPACE = 'no space left on device';

if (canMount) console.log(`# stuck-install tests skipped: ${canMount}`);

describe('a follower whose disk is full while it stages its snapshot', { skip: canMount }, () => {
  const S = 2;
  let disk;
  let cl;
  let L;
  before(async () => {
    disk = mountTmpfs(64);
    const dataDir = path.join(disk.dir, 'data');
    fs.mkdirSync(dataDir);
    cl = await startCluster({
      size: 3,
      together: true,
      config: {
        ...RAFT,
        'cluster.raft-compact-retain': '100',
        'cluster.raft-compact-interval-s': '1',
        'cluster.oplog-segment-bytes': '65536',
      },
      dirFor: (i) => (i === S ? dataDir : undefined),
    });
    L = await leaderOf(cl);
    if (L === S) {
      // The follower of this suite: another node leads.
      await cl.kill(S);
      L = await leaderOf(cl, { among: [0, 1] });
      await cl.restart(S);
    }
  });
  after(async () => {
    await cl?.stop();
    disk?.unmount();
  });

  const health = async (i) => (await cl.call(i, 'GET', '/_cluster/health')).json?.status;

  test('says why, stays yellow, keeps its old data, and installs once there is room', async () => {
    assert.equal((await settled(cl, L, 'PUT', '/kept/_doc/k1', { k: 1 })).status, 201);
    await waitFor(async () => (await cl.call(S, 'GET', '/kept/_doc/k1')).status === 200, { what: 'k1 on the follower' });
    const slept = (await raftInfo(cl, S)).last_applied;
    await cl.kill(S);
    for (let from = 0; from < DOCS; from += 2000) {
      const r = await settled(cl, L, 'POST', '/_bulk', bigBulk(from, 2000), NDJSON);
      assert.equal(r.json?.errors, false, r.text.slice(0, 200));
    }
    await waitFor(async () => (await raftInfo(cl, L)).base_index > slept, { what: 'the log compacted past the follower' });

    const filler = fill(disk.dir, 512 * 1024);
    await cl.restart(S);
    await waitFor(async () => (await raftInfo(cl, S)).install?.error === NO_SPACE, {
      timeoutMs: 60000,
      what: 'the follower to report its full disk',
    });
    // While it stays stuck, over more than one try of the leader: yellow everywhere, and the
    // follower answers from what it had.
    for (let k = 0; k < 12; k++) {
      assert.deepEqual([await health(L), await health(S)], ['yellow', 'yellow'], `check ${k}`);
      assert.equal((await cl.call(S, 'GET', '/kept/_doc/k1')).status, 200);
      await sleep(250);
    }
    assert.match(cl.nodes[S].stderr(), /raft: snapshot chunk at \d+ not staged: no space left on device; the leader sends it again/);
    assert.doesNotMatch(cl.nodes[S].stderr(), /not staged: Engine/);

    fs.rmSync(filler);
    await waitFor(async () => (await cl.call(S, 'GET', '/big/_count')).json?.count === DOCS, {
      timeoutMs: 120000,
      what: 'the install to complete',
    });
    await waitFor(async () => (await health(L)) === 'green' && (await health(S)) === 'green', { what: 'green' });
    assert.equal((await raftInfo(cl, S)).install, undefined);
    assert.equal((await cl.call(S, 'GET', '/kept/_doc/k1')).status, 200);
  });
});
