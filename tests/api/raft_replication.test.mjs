// Raft replication among three server processes: writes through any node, reads on the leader
// once acknowledged, convergence, checkpoints, crash and restart during a write burst, a
// follower brought back by snapshot, and the refusal of a write relayed to a follower.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { sleep, startCluster, waitFor } from './lib/cluster.mjs';
import { RAFT, bulkBody, converged, leaderOf, raftInfo } from './lib/raft_cluster.mjs';

describe('raft replication among three processes', () => {
  let cl;
  let L;
  const ids = [];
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

  test('writes through every node are readable on the leader once acknowledged, then everywhere', async () => {
    assert.equal((await cl.call((L + 1) % 3, 'PUT', '/books', {})).status, 200);
    for (let k = 0; k < 12; k++) {
      const via = k % 3;
      const id = `w${k}`;
      const r = await cl.call(via, 'PUT', `/books/_doc/${id}?refresh=true`, { k });
      assert.equal(r.status, 201, `via ${via}: ${r.text}`);
      const g = await cl.call(L, 'GET', `/books/_doc/${id}`);
      assert.equal(g.status, 200, `read on the leader right after the answer (via ${via})`);
      assert.deepEqual(g.json._source, { k });
      ids.push(id);
    }
    // An update and a delete travel too.
    assert.equal((await cl.call(2, 'PUT', '/books/_doc/w0', { k: 100 })).json._version, 2);
    assert.equal((await cl.call(1, 'DELETE', '/books/_doc/w1')).status, 200);
    const m = await converged(cl, 'books', ids);
    assert.equal(m.w0, 2);
    assert.equal(m.w1, undefined);
    assert.equal(Object.keys(m).length, 11);
  });

  test('a write relayed to a node that does not lead is refused before the engine', async () => {
    const f = (L + 1) % 3;
    const r = await cl.internal(f, 'PUT', '/books/_doc/relayed', { x: 1 }, {
      headers: { 'X-KVL-Routed': '1', Authorization: `Bearer ${cl.adminKey}` },
    });
    assert.equal(r.status, 503);
    assert.equal(r.json.error.type, 'cluster_block_exception');
    assert.equal(r.json.error.reason, 'no reachable primary for writes');
    await sleep(300);
    for (let i = 0; i < 3; i++) assert.equal((await cl.call(i, 'GET', '/books/_doc/relayed')).status, 404);
  });

  test('a total-fields limit changed through any node holds on every node', async () => {
    // Were the limit the leader's alone, the followers would refuse, when applying it, the
    // mapping change the leader took under its raised limit.
    const wideProps = (from, n) => Object.fromEntries(Array.from({ length: n }, (_, i) => [`f${from + i}`, { type: 'long' }]));
    const limitOn = async (i) => (await cl.call(i, 'GET', '/wide/_settings')).json?.wide?.settings?.index?.mapping?.total_fields?.limit;
    const fieldsOn = async (i) => Object.keys((await cl.call(i, 'GET', '/wide/_mapping')).json?.wide?.mappings?.properties ?? {}).length;
    assert.equal((await cl.call(L, 'PUT', '/wide', { mappings: { properties: wideProps(0, 1) } })).status, 200);
    const steps = [
      // [node the request goes through, body, the limit it sets]
      [(L + 1) % 3, { 'index.mapping.total_fields.limit': 1200 }, 1200],
      [(L + 2) % 3, { index: { mapping: { total_fields: { limit: 1250 } } } }, 1250],
    ];
    for (const [via, body, limit] of steps) {
      const r = await cl.call(via, 'PUT', '/wide/_settings', body);
      assert.deepEqual([r.status, r.json], [200, { acknowledged: true }], r.text);
      const have = await fieldsOn(L);
      // One field over the limit is refused through any node; up to it is taken.
      const over = await cl.call(via, 'PUT', '/wide/_mapping', { properties: wideProps(have, limit - have + 1) });
      assert.equal(over.status, 400, over.text.slice(0, 200));
      assert.equal(over.json.error.reason, `Limit of total fields [${limit}] has been exceeded`);
      const grown = await cl.call(via, 'PUT', '/wide/_mapping', { properties: wideProps(have, limit - have) });
      assert.equal(grown.status, 200, grown.text.slice(0, 200));
      for (let i = 0; i < 3; i++) {
        await waitFor(async () => (await limitOn(i)) === String(limit) && (await fieldsOn(i)) === limit, { what: `node ${i} at limit ${limit}` });
      }
    }
  });

  test('a field mapped after documents hold its values finds them on every node', async () => {
    // Each node fills the new column from its own copies when it applies the change.
    assert.equal((await cl.call(L, 'PUT', '/late', { mappings: { properties: { tag: { type: 'keyword' } } } })).status, 200);
    const lines = Array.from({ length: 30 }, (_, i) => [JSON.stringify({ index: { _index: 'late', _id: `l${i}` } }), JSON.stringify({ tag: 't', n: i })]);
    const b = await cl.call(L, 'POST', '/_bulk', lines.flat().join('\n') + '\n', { 'content-type': 'application/x-ndjson' });
    assert.equal(b.json?.errors, false, b.text.slice(0, 200));
    const r = await cl.call((L + 1) % 3, 'PUT', '/late/_mapping', { properties: { n: { type: 'long' } } });
    assert.equal(r.status, 200, r.text);
    for (let i = 0; i < 3; i++) {
      await waitFor(async () => (await cl.call(i, 'GET', '/late/_mapping')).json?.late?.mappings?.properties?.n, { what: `the mapping on node ${i}` });
      const c = await cl.call(i, 'POST', '/late/_count', { query: { range: { n: { gte: 10 } } } });
      assert.equal(c.json?.count, 20, `node ${i}: ${c.text}`);
    }
  });

  test('checkpoints keep 100 records behind the applied point and drop old segments', async () => {
    for (const [from, n] of [[0, 300], [300, 200]]) {
      const r = await cl.call(L, 'POST', '/_bulk', bulkBody('bulk', from, n), { 'content-type': 'application/x-ndjson' });
      assert.equal(r.status, 200);
      assert.equal(r.json.errors, false);
      await waitFor(async () => (await raftInfo(cl, L)).base_index > 0, { what: 'a first checkpoint' });
    }
    const s = await waitFor(async () => {
      const x = await raftInfo(cl, L);
      return x.last_applied === x.last_seq && x.base_index === x.last_applied - 100 && x;
    }, { what: 'the checkpoint 100 behind the applied point' });
    const segmentStarts = (dir) =>
      fs.readdirSync(dir)
        .map((f) => (f === 'oplog.ndjson' ? 1 : Number(/^oplog\.(\d+)\.ndjson$/.exec(f)?.[1])))
        .filter((n) => n > 0)
        .sort((a, b) => a - b);
    for (let i = 0; i < 3; i++) {
      const dir = path.join(cl.dirs[i], 'cluster');
      // Every node takes its own checkpoints; the first segment goes once one passes it. The
      // checkpoint file names the base the node reports (a node may take its next checkpoint
      // between two looks, so they are read again until they agree).
      const x = await waitFor(async () => {
        const y = await raftInfo(cl, i);
        if (!(y.last_applied === s.last_applied && y.base_index > 0 && segmentStarts(dir)[0] > 1)) return false;
        const meta = JSON.parse(fs.readFileSync(path.join(dir, 'snapshot.meta'), 'utf8'));
        return meta.base_index === y.base_index && y;
      }, { what: `node ${i} applied and compacted, its checkpoint file naming its base` });
      assert.ok(x.base_index <= x.last_applied - 100, `node ${i}: base ${x.base_index}`);
      // No segment lies wholly below the base.
      const starts = segmentStarts(dir);
      assert.ok(starts.length < 2 || starts[1] > x.base_index, `node ${i}: segments ${starts}, base ${x.base_index}`);
    }
  });

  test('SIGKILL of a follower during a write burst; after restart it holds what the leader holds', async () => {
    const f = (L + 2) % 3;
    const burst = [];
    let stop = false;
    const writer = async (w) => {
      for (let k = 0; !stop; k++) {
        const id = `burst-${w}-${k}`;
        const r = await cl.call(L, 'PUT', `/burst/_doc/${id}`, { w, k }).catch(() => ({ status: 0 }));
        burst.push({ id, status: r.status });
      }
    };
    const writers = [0, 1, 2].map(writer);
    await sleep(700);
    await cl.kill(f);
    await sleep(700);
    stop = true;
    await Promise.all(writers);
    await cl.restart(f);
    const acked = burst.filter((b) => b.status === 201).map((b) => b.id);
    assert.ok(acked.length > 10, `${acked.length} acknowledged`);
    const m = await converged(cl, 'burst', burst.map((b) => b.id));
    for (const id of acked) assert.equal(m[id], 1, id);
  });

  test('a follower whose records were compacted away catches up by snapshot', async () => {
    const f = (L + 1) % 3;
    await cl.kill(f);
    const r = await cl.call(L, 'POST', '/_bulk', bulkBody('late', 0, 400), { 'content-type': 'application/x-ndjson' });
    assert.equal(r.json.errors, false);
    const lead = await waitFor(async () => {
      const x = await raftInfo(cl, L);
      return x.base_index > x.last_applied - 177 && x.last_applied === x.last_seq && x;
    }, { what: 'the leader to compact past the stopped follower' });
    await cl.restart(f);
    const ids400 = Array.from({ length: 400 }, (_, i) => `d${i}`);
    const m = await converged(cl, 'late', ids400);
    assert.equal(Object.keys(m).length, 400);
    const x = await raftInfo(cl, f);
    assert.ok(x.base_index >= lead.base_index, `installed base ${x.base_index}`);
    // Everything the earlier tests wrote came along with the snapshot.
    assert.equal(Object.keys(await converged(cl, 'books', ids)).length, 11);
  });
});
