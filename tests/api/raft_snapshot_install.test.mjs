// A raft follower that was down while the log was compacted past it catches up from a snapshot:
// three processes, small segments and checkpoints, the follower stopped behind 100,000 small
// documents written through _bulk plus updates and deletes of the first 1,000. Restarted while
// the leader goes on taking writes, it answers reads from its old state or the new one (or 503),
// never from an emptied index; its status endpoints answer at once throughout; its health is not
// green while it catches up; one transfer and then the log bring it up to date; the leader's
// memory stays bounded while it sends. Killed in the middle of an install and restarted, it
// still ends with every document.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { sleep, startCluster, waitFor } from './lib/cluster.mjs';
import { RAFT, leaderOf, raftInfo, settled } from './lib/raft_cluster.mjs';

const BEFORE = 1000;
const BEHIND = 100000;
const BATCH = 2000;
// Harness limits only: how fast a follower catches up belongs to bench/.
const CATCH_UP_MS = 240000;

const NDJSON = { 'content-type': 'application/x-ndjson' };
const indexLine = (id, doc) => `{"index":{"_index":"lag","_id":"${id}"}}\n${JSON.stringify(doc)}\n`;
const bulkOf = (ids, doc) => ids.map((id) => indexLine(id, doc(id))).join('');
const range = (prefix, from, n) => Array.from({ length: n }, (_, i) => `${prefix}${from + i}`);

function rssMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

describe('a follower behind a compacted log catches up by a snapshot sent in chunks', () => {
  let cl;
  let L;
  let F;
  // id -> the document every node must end with (null: deleted).
  const want = new Map();

  before(async () => {
    cl = await startCluster({
      size: 3,
      together: true,
      config: {
        ...RAFT,
        'cluster.raft-compact-retain': '100',
        'cluster.raft-compact-interval-s': '1',
        'cluster.oplog-segment-bytes': '262144',
      },
    });
  });
  after(async () => cl?.stop());

  // A bulk of index and delete items, which may be sent again: a 503 (not taken) or a 504 (it
  // may or may not have been applied) is answered by sending it again.
  let resent = 0;
  const bulk = async (body) => {
    for (const giveUp = Date.now() + 60000; ; ) {
      const r = await settled(cl, L, 'POST', '/_bulk', body, NDJSON);
      if ((r.status === 504 || r.status === 503) && Date.now() < giveUp) {
        resent += 1;
        await sleep(100);
        continue;
      }
      assert.equal(r.status, 200, r.text.slice(0, 300));
      assert.equal(r.json.errors, false, r.text.slice(0, 300));
      return;
    }
  };

  // Writes `n` new documents "<prefix><k>" in batches while `keepGoing()`; every write is
  // answered 2xx (a 503 between leaders is sent again).
  const writeNew = async (prefix, n) => {
    for (let k = 0; k < n; k += BATCH) {
      const ids = range(prefix, k, Math.min(BATCH, n - k));
      await bulk(bulkOf(ids, (id) => ({ n: Number(id.slice(prefix.length)) })));
      for (const id of ids) want.set(id, { n: Number(id.slice(prefix.length)) });
    }
  };

  // The follower `f` holds exactly `want`, and has applied all the leader committed.
  const holdsEverything = async (f) => {
    await waitFor(
      async () => {
        const infos = await Promise.all(cl.nodes.map((_, i) => raftInfo(cl, i)));
        if (infos[f].last_applied < Math.max(...infos.map((x) => x.commit_index))) return false;
        const c = await cl.call(f, 'GET', '/lag/_count');
        const live = [...want.values()].filter((d) => d !== null).length;
        return c.status === 200 && c.json.count === live;
      },
      { timeoutMs: CATCH_UP_MS, stepMs: 500, what: `node ${f} to hold every document` },
    );
    const ids = [...want.keys()];
    for (let k = 0; k < ids.length; k += 5000) {
      const part = ids.slice(k, k + 5000);
      const r = await cl.call(f, 'POST', '/lag/_mget', { ids: part });
      assert.equal(r.status, 200, r.text.slice(0, 300));
      r.json.docs.forEach((d, i) => {
        const w = want.get(part[i]);
        if (w === null) assert.equal(d.found, false, `${part[i]} was deleted`);
        else assert.deepEqual(d._source, w, `${part[i]} on node ${f}`);
      });
    }
  };

  const stopBehind = async (f, prefix, n) => {
    const last = (await raftInfo(cl, f)).last_seq;
    await cl.kill(f, 'SIGTERM');
    await writeNew(prefix, n);
    // The leader's checkpoints move its log past everything the stopped follower holds.
    await waitFor(async () => (await raftInfo(cl, L)).earliest_seq > last + 1, {
      timeoutMs: 60000,
      what: 'the leader to compact past the stopped follower',
    });
  };

  test(`a follower stopped behind ${BEHIND} documents, with updates and deletes`, async () => {
    L = await leaderOf(cl);
    F = (L + 1) % 3;
    assert.equal((await settled(cl, L, 'PUT', '/lag', { mappings: { properties: { n: { type: 'long' } } } })).status, 200);
    await writeNew('pre-', BEFORE);
    await waitFor(async () => (await cl.call(F, 'GET', '/lag/_count')).json?.count === BEFORE, {
      what: 'the follower to hold the first documents',
    });
    const last = (await raftInfo(cl, F)).last_seq;
    await cl.kill(F, 'SIGTERM');
    await writeNew('d', BEHIND);
    // The first half of the early documents changed, the second half deleted.
    const changed = range('pre-', 0, BEFORE / 2);
    await bulk(bulkOf(changed, (id) => ({ n: -1 - Number(id.slice(4)), changed: true })));
    for (const id of changed) want.set(id, { n: -1 - Number(id.slice(4)), changed: true });
    const gone = range('pre-', BEFORE / 2, BEFORE / 2);
    await bulk(gone.map((id) => `{"delete":{"_index":"lag","_id":"${id}"}}\n`).join(''));
    for (const id of gone) want.set(id, null);
    await waitFor(async () => (await raftInfo(cl, L)).earliest_seq > last + 1, {
      timeoutMs: 60000,
      what: 'the leader to compact past the stopped follower',
    });
  });

  test('restarted, it never answers from an emptied index, answers its status at once, and catches up by one transfer', async () => {
    // The leader's store is optimised now, so that its own background work does not show in its
    // memory while it sends.
    assert.equal((await cl.call(L, 'POST', '/lag/_forcemerge')).status, 200);
    const leaderPid = cl.nodes[L].proc.pid;
    const rssBefore = rssMiB(leaderPid);
    let rssMax = rssBefore;
    await cl.restart(F);

    // The leader goes on taking writes while the follower catches up, at a steady pace (its
    // memory is watched).
    let writing = true;
    let written = 0;
    const writer = (async () => {
      while (writing) {
        const ids = range('w', written, 500);
        await bulk(bulkOf(ids, (id) => ({ n: Number(id.slice(1)) })));
        for (const id of ids) want.set(id, { n: Number(id.slice(1)) });
        written += ids.length;
        await sleep(200);
      }
    })();

    const problems = [];
    const uuids = [];
    let slowest = 0;
    let yellowSeen = false;
    const timed = async (target) => {
      const t0 = Date.now();
      const r = await cl.call(F, 'GET', target);
      slowest = Math.max(slowest, Date.now() - t0);
      return r;
    };
    const terms = new Set();
    const look = async () => {
      rssMax = Math.max(rssMax, rssMiB(leaderPid));
      terms.add((await raftInfo(cl, L)).term);
      const count = await timed('/lag/_count');
      if (count.status === 200 && count.json.count === 0) problems.push(`_count answered 0`);
      if (count.status !== 200 && count.status !== 503) problems.push(`_count answered ${count.status}`);
      const doc = await timed('/lag/_doc/pre-5');
      if (doc.status !== 200 && doc.status !== 503) problems.push(`pre-5 answered ${doc.status}: ${doc.text}`);
      const cat = await timed('/_cat/indices?format=json');
      assert.equal(cat.status, 200, cat.text);
      const row = cat.json.find((x) => x.index === 'lag');
      if (row) {
        if (row['docs.count'] === '0' && row.health === 'green') problems.push('green with 0 documents');
        if (row.health === 'yellow') yellowSeen = true;
        if (uuids.at(-1) !== row.uuid) uuids.push(row.uuid);
      }
      const health = await timed('/_cluster/health');
      assert.equal(health.status, 200, health.text);
      if (health.json.status === 'green' && row?.['docs.count'] === '0') problems.push('cluster green with 0 documents');
      const stats = await timed('/_console/stats');
      assert.equal(stats.status, 200, stats.text);
    };

    // Until the install is done (the index comes back under another uuid) and a few seconds
    // of writes after it have been taken.
    let doneAt = 0;
    try {
      for (const giveUp = Date.now() + CATCH_UP_MS; doneAt === 0 || Date.now() - doneAt < 3000; ) {
        assert.ok(Date.now() < giveUp, 'the snapshot was not installed in time');
        await look();
        if (uuids.length >= 2 && doneAt === 0) doneAt = Date.now();
        await sleep(50);
      }
    } finally {
      writing = false;
      await writer;
    }
    assert.ok(written > 0, 'writes went on during the install');
    await holdsEverything(F);
    await look();

    console.log(
      `# leader RSS ${rssBefore.toFixed(0)} -> at most ${rssMax.toFixed(0)} MiB; slowest request ${slowest} ms; ` +
        `${written} documents written during the install; ${resent} bulks sent again; terms ${[...terms]}`,
    );
    assert.deepEqual(problems, []);
    assert.ok(yellowSeen, 'the follower said it was catching up');
    // Minutes when a status request waited for the install; a second or so under load.
    assert.ok(slowest < 3000, `a status or read request took ${slowest} ms`);
    // One transfer, then the log: the index was replaced once.
    assert.equal(uuids.length, 2, `uuids seen: ${uuids}`);
    // The snapshot travels in chunks of a few MiB, not as one body of the whole store.
    // (A whole snapshot of these 100,000 documents in one body took over 100 MiB.)
    assert.ok(rssMax - rssBefore < 32, `leader RSS grew from ${rssBefore} to ${rssMax} MiB`);
  });

  test('killed in the middle of an install and restarted, it still ends with every document', async () => {
    await stopBehind(F, 'k', 30000);
    const staging = path.join(cl.dirs[F], 'cluster', 'install.staging');
    await cl.restart(F);
    // Killed once the transfer has staged a chunk or more.
    await waitFor(
      () => {
        if (!fs.existsSync(staging)) return false;
        const { uuids } = JSON.parse(fs.readFileSync(staging, 'utf8'));
        return uuids.length > 0 && fs.existsSync(path.join(cl.dirs[F], 'indices', uuids[0], 'zvec'));
      },
      { timeoutMs: 60000, stepMs: 10, what: 'the install to begin' },
    );
    await sleep(300);
    await cl.kill(F, 'SIGKILL');
    assert.ok(fs.existsSync(staging), 'killed while the install was under way');
    await cl.restart(F);
    await holdsEverything(F);
    // Nothing of the cut transfer is left behind.
    const dirs = fs.readdirSync(path.join(cl.dirs[F], 'indices'));
    assert.equal(dirs.length, 1, `index directories: ${dirs}`);
  });
});
