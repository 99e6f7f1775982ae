// A follower that was down while the leader compacted its log past it, on a machine whose
// cores the test keeps busy: a three-node raft cluster with small segments and checkpoints
// every second; one follower stopped (SIGTERM) once 1,000 documents are written, then 100,000
// more written through the leader in _bulk calls with updates and deletes of the first 1,000,
// until the leader's log starts after the follower's last record; the follower started again.
// While it catches up, a writer keeps writing through the leader and monitors read the
// follower and ask its status. Checked: it ends holding every acknowledged document (updates
// and deletes included), the term does not change, the leader answers every write 2xx, reads
// on the follower answer its old state, the new one or 503 (never an emptied index), and its
// status endpoints answer within a second. Then the follower is killed (SIGKILL) in the
// middle of a second install and started again: it still ends with every document.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { sleep, startCluster, waitFor } from './lib/cluster.mjs';
import { RAFT, leaderOf, raftInfo } from './lib/raft_cluster.mjs';

const PRE = 1000;
const BULK = 100000;
const MORE = 20000;
const ITEMS = 2000;
const UPDATED = 500; // pre-0 .. pre-499 get a partial update while the follower is down
const DELETED = [500, 600]; // pre-500 .. pre-599 are deleted meanwhile
const KEPT = 'pre-700'; // written before the stop, never changed
// The smallest number of documents the follower may report: its old state had PRE, the new
// one has more.
const FLOOR = PRE - (DELETED[1] - DELETED[0]);
// Harness limits only, far above what a catch-up needs.
const CATCH_UP_MS = 180000;
const STATUS_LIMIT_MS = 1000;

// Busy loops on every core, below the servers' priority: a loaded machine, on which the
// servers' threads still get to run but wait for the CPU. Each loop ends by itself after
// BUSY_MS should the suite die without stopping it.
const BUSY_MS = 600000;
function busyCores() {
  const procs = [];
  for (let k = 0; k < os.availableParallelism(); k++) {
    const p = spawn(process.execPath, ['-e', `const end = Date.now() + ${BUSY_MS}; while (Date.now() < end) {}`], { stdio: 'ignore' });
    try {
      os.setPriority(p.pid, 10);
    } catch {
      // no priority to change: the loop still runs
    }
    procs.push(p);
  }
  return () => {
    for (const p of procs) p.kill('SIGKILL');
  };
}

// One request with a deadline: { status, json, ms }, status 0 when no answer came in time and
// -1 when nothing listens.
function timed(srv, method, target, { headers = {}, limitMs = 5000 } = {}) {
  const t0 = Date.now();
  return new Promise((resolve) => {
    const r = http.request({ host: srv.host, port: srv.port, method, path: target, headers, timeout: limitMs }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => {
        let json;
        try {
          json = JSON.parse(text);
        } catch {}
        resolve({ status: res.statusCode, json, ms: Date.now() - t0 });
      });
    });
    r.on('timeout', () => {
      r.destroy();
      resolve({ status: 0, ms: Date.now() - t0 });
    });
    r.on('error', () => resolve({ status: r.destroyed && Date.now() - t0 >= limitMs ? 0 : -1, ms: Date.now() - t0 }));
    r.end();
  });
}

// Runs `step` again and again until stop() is called; stop() resolves once the last run ended.
function repeat(step, pauseMs) {
  let running = true;
  const done = (async () => {
    while (running) {
      await step();
      await sleep(pauseMs);
    }
  })();
  return async () => {
    running = false;
    await done;
  };
}

const bulkLines = (lines) => lines.map((l) => JSON.stringify(l)).join('\n') + '\n';
// About 150 bytes of text per document: a store the leader takes a while to export.
const WORDS = ['amber', 'river', 'stone', 'lamp', 'quiet', 'north', 'field', 'signal', 'paper', 'orbit', 'cedar'];
const text = (i) => Array.from({ length: 24 }, (_, k) => WORDS[(i * 7 + k * 3) % WORDS.length]).join(' ');

describe('a follower behind the compacted log of a busy cluster catches up', () => {
  let cl;
  let L;
  let F;
  let stopBusy = () => {};
  // id -> the source every node must end with (null: deleted).
  const want = new Map();
  // What the monitors saw while the follower caught up.
  const seen = { terms: new Set(), writes: [], reads: [], status: [], caughtUp: false, error: undefined };

  const auth = () => ({ Authorization: `Bearer ${cl.adminKey}` });
  // Loading is not what is checked: a bulk the leader could not confirm in time (504, or a
  // 503 between leaders) is sent again, and a delete sent again finds nothing.
  const bulk = async (lines) => {
    for (let tries = 0; ; tries++) {
      const r = await cl.call(L, 'POST', '/_bulk', bulkLines(lines));
      if ((r.status === 503 || r.status === 504) && tries < 5) continue;
      assert.equal(r.status, 200, r.text.slice(0, 300));
      const failed = r.json.items.filter((it) => (it.index ?? it.update ?? it.delete).status >= 300 && !(tries > 0 && it.delete?.status === 404));
      assert.deepEqual(failed, [], r.text.slice(0, 300));
      return;
    }
  };
  const writeDocs = async (prefix, n) => {
    for (let from = 0; from < n; from += ITEMS) {
      const lines = [];
      for (let i = from; i < Math.min(n, from + ITEMS); i++) {
        const doc = { n: i, t: text(i) };
        lines.push({ index: { _index: 'lag', _id: `${prefix}-${i}` } }, doc);
        want.set(`${prefix}-${i}`, doc);
      }
      await bulk(lines);
    }
  };
  // Waits until the leader's log starts after the follower's last record.
  const compactedPast = async (last) =>
    waitFor(async () => (await raftInfo(cl, L)).earliest_seq > last + 1, { timeoutMs: 60000, what: 'the log compacted past the follower' });

  // Every document of `want` on node i as it should be (absent when deleted).
  const holdsEverything = async (i) => {
    const ids = [...want.keys()];
    for (let k = 0; k < ids.length; k += 1000) {
      const chunk = ids.slice(k, k + 1000);
      const r = await cl.call(i, 'POST', '/lag/_mget', { ids: chunk });
      if (r.status !== 200) return `mget ${r.status}`;
      for (const d of r.json.docs) {
        const w = want.get(d._id);
        if (w === null ? d.found : !d.found || JSON.stringify(d._source) !== JSON.stringify(w)) {
          return `${d._id}: ${JSON.stringify(d.found ? d._source : 'missing')}, want ${JSON.stringify(w)}`;
        }
      }
    }
    return true;
  };
  const caughtUp = async (i, timeoutMs = CATCH_UP_MS) => {
    let last;
    await waitFor(
      async () => {
        const [l, f] = [await raftInfo(cl, L), await raftInfo(cl, i)];
        if (f.last_applied < l.commit_index) return false;
        last = await holdsEverything(i);
        return last === true;
      },
      { timeoutMs, stepMs: 500, what: 'the follower to hold every document' },
    ).catch((e) => assert.fail(`${e.message}; last difference: ${last}`));
  };

  // The writer: single-document writes through the leader, with an update and a delete now
  // and then; every answer is kept, every acknowledged write goes into `want`.
  const writer = () => {
    let k = 0;
    return repeat(async () => {
      const id = `live-${k}`;
      let r = await cl.call(L, 'PUT', `/lag/_doc/${id}`, { n: k });
      seen.writes.push(r.status);
      if (r.status < 300) want.set(id, { n: k });
      if (k % 5 === 4) {
        r = await cl.call(L, 'POST', `/lag/_update/live-${k - 1}`, { doc: { u: k } });
        seen.writes.push(r.status);
        if (r.status < 300) want.set(`live-${k - 1}`, { n: k - 1, u: k });
      }
      if (k % 7 === 6) {
        r = await cl.call(L, 'DELETE', `/lag/_doc/live-${k - 2}`);
        seen.writes.push(r.status);
        if (r.status < 300) want.set(`live-${k - 2}`, null);
      }
      k++;
      seen.terms.add((await raftInfo(cl, L)).term);
    }, 20);
  };

  // The follower's reads and status while it catches up (nothing is recorded while nothing
  // listens on its port).
  const monitors = () => {
    const srv = () => cl.nodes[F];
    const reads = repeat(async () => {
      const c = await timed(srv(), 'GET', '/lag/_count', { headers: auth() });
      if (c.status !== -1) seen.reads.push({ what: '_count', status: c.status, count: c.json?.count });
      const d = await timed(srv(), 'GET', `/lag/_doc/${KEPT}`, { headers: auth() });
      if (d.status !== -1) seen.reads.push({ what: KEPT, status: d.status, found: d.json?.found });
    }, 50);
    const status = repeat(async () => {
      for (const target of ['/_console/stats', '/_cluster/health']) {
        const r = await timed(srv(), 'GET', target, { headers: auth(), limitMs: 10000 });
        if (r.status !== -1) seen.status.push({ target, status: r.status, ms: r.ms });
      }
    }, 100);
    return async () => {
      await reads();
      await status();
    };
  };

  before(async () => {
    cl = await startCluster({
      size: 3,
      together: true,
      config: {
        ...RAFT,
        'cluster.raft-compact-retain': '200',
        'cluster.raft-compact-interval-s': '1',
        'cluster.oplog-segment-bytes': '262144',
      },
    });
    L = await leaderOf(cl);
    F = (L + 1) % 3;
    assert.equal((await cl.call(L, 'PUT', '/lag', { mappings: { properties: { n: { type: 'long' }, u: { type: 'long' }, t: { type: 'text' } } } })).status, 200);
    await writeDocs('pre', PRE);
    await caughtUp(F, 30000);
    const stoppedAt = (await raftInfo(cl, F)).last_seq;
    await cl.kill(F, 'SIGTERM');

    await writeDocs('bulk', BULK);
    const changes = [];
    for (let k = 0; k < UPDATED; k++) {
      changes.push({ update: { _index: 'lag', _id: `pre-${k}` } }, { doc: { u: k } });
      want.set(`pre-${k}`, { ...want.get(`pre-${k}`), u: k });
    }
    for (let k = DELETED[0]; k < DELETED[1]; k++) {
      changes.push({ delete: { _index: 'lag', _id: `pre-${k}` } });
      want.set(`pre-${k}`, null);
    }
    await bulk(changes);
    await compactedPast(stoppedAt);

    const { term } = await raftInfo(cl, L);
    seen.terms.add(term);
    stopBusy = busyCores();
    const stopWriter = writer();
    const stopMonitors = monitors();
    try {
      await cl.restart(F, { timeoutMs: 60000 });
      await caughtUp(F);
      seen.caughtUp = true;
    } catch (e) {
      seen.error = e;
    } finally {
      await stopWriter();
      await stopMonitors();
    }
  });
  after(async () => {
    stopBusy();
    await cl?.stop();
  });

  test('it catches up holding every acknowledged document, updates and deletes included', () => {
    if (seen.error) throw seen.error;
    assert.ok(seen.caughtUp);
  });

  test('the term does not change while it catches up', () => {
    assert.equal(seen.terms.size, 1, `terms seen: ${[...seen.terms]}`);
  });

  test('the leader answers every write 2xx throughout', () => {
    assert.ok(seen.writes.length > 0);
    const refused = seen.writes.filter((s) => s < 200 || s >= 300);
    assert.deepEqual(refused, [], `${refused.length} of ${seen.writes.length} writes refused`);
  });

  test('reads on the follower answer its old state, the new one or 503, never an emptied index', () => {
    assert.ok(seen.reads.length > 0);
    const bad = seen.reads.filter((r) =>
      r.what === '_count' ? !(r.status === 503 || (r.status === 200 && r.count >= FLOOR)) : !(r.status === 503 || (r.status === 200 && r.found)),
    );
    assert.deepEqual(bad.slice(0, 10), [], `${bad.length} of ${seen.reads.length} reads`);
  });

  test('its status endpoints answer within a second throughout', () => {
    assert.ok(seen.status.length > 0);
    const slow = seen.status.filter((r) => r.status !== 200 || r.ms > STATUS_LIMIT_MS);
    assert.deepEqual(slow.slice(0, 10), [], `${slow.length} of ${seen.status.length} status calls`);
  });

  test('a follower killed in the middle of an install and started again still ends with every document', async () => {
    const stoppedAt = (await raftInfo(cl, F)).last_seq;
    await cl.kill(F, 'SIGKILL');
    await writeDocs('more', MORE);
    await compactedPast(stoppedAt);
    const { term } = await raftInfo(cl, L);
    seen.terms = new Set([term]);
    seen.writes = [];
    const stopWriter = writer();
    try {
      // The staging record lies in the follower's cluster folder while an install takes its
      // chunks in: the kill comes then.
      const marker = path.join(cl.dirs[F], 'cluster', 'install.staging');
      await cl.restart(F, { timeoutMs: 60000 });
      await waitFor(() => fs.existsSync(marker), { timeoutMs: 60000, stepMs: 5, what: 'an install under way' });
      await cl.kill(F, 'SIGKILL');
      await cl.restart(F, { timeoutMs: 60000 });
      await caughtUp(F);
    } finally {
      await stopWriter();
    }
    const refused = seen.writes.filter((s) => s < 200 || s >= 300);
    assert.deepEqual(refused, [], `${refused.length} of ${seen.writes.length} writes refused`);
    assert.equal(seen.terms.size, 1, `terms seen: ${[...seen.terms]}`);
    assert.equal(await holdsEverything(L), true);
  });
});
