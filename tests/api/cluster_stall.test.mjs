// A single-primary node that stood still (SIGSTOP) while the others chose another primary: the
// writes that reached it meanwhile are answered when it wakes, and must be refused rather than
// carried out on its stale view, or its log and the others' would hold different records under
// the same numbers. Once it caught up it takes writes again and every node holds the same log.
// Then the same under load (writers through every node across the stall), and the two writes
// that straddle the hand-over: one the old primary admitted before it stopped, and one the
// stand-in admitted before it saw the old primary back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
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

// Every record of the log in a node's data directory, in log order (the log may be cut into
// several segment files).
function logRecords(dir) {
  const d = path.join(dir, 'cluster');
  const segs = fs
    .readdirSync(d)
    .map((f) => [f, /^oplog(?:\.(\d+))?\.ndjson$/.exec(f)])
    .filter(([, m]) => m)
    .map(([f, m]) => [Number(m[1] ?? 1), f])
    .sort((a, b) => a[0] - b[0]);
  const out = [];
  for (const [, f] of segs)
    for (const line of fs.readFileSync(path.join(d, f), 'utf8').split('\n'))
      if (line) out.push(JSON.parse(line));
  return out;
}

// Four clients write distinct documents through every node while the primary stands still for
// 8 s and then wakes up. Meanwhile the next node takes over; once the old primary answers
// again, it and the stand-in must not both take writes: each would number its records after
// the same log end, and each node would then skip the other's records as already held.
describe('writers through every node while the primary is paused and resumed', () => {
  const CLEAR_REFUSALS = new Set(['primary is catching up on the op-log; retry shortly', 'no reachable primary for writes']);
  let cl;
  before(async () => {
    cl = await startCluster({ size: 3, together: true });
    await cl.waitConverged();
  });
  after(async () => cl?.stop());

  test('every write taken after the resume, and every write the stand-in took, is on every node', async () => {
    const [P] = [...cl.addrs].sort().map((a) => cl.indexOf(a));
    assert.equal((await cl.call(P, 'PUT', '/w', {})).status, 200);
    await waitFor(async () => (await Promise.all([0, 1, 2].map((i) => cl.call(i, 'HEAD', '/w')))).every((r) => r.status === 200), {
      what: 'the index on every node',
    });

    const t0 = performance.now();
    let stopAt = Infinity;
    let resumedAt = Infinity;
    const sent = [];
    // A writer whose request is held up (by the paused node, or by a relay to it) moves on
    // after half a second; the held request's answer is still recorded when it comes.
    const writer = async (k) => {
      const held = [];
      for (let n = 0; performance.now() - t0 < 20000; n++) {
        const i = Math.floor(Math.random() * 3);
        const id = `w${k}-${n}`;
        const w = { id, via: i, at: performance.now() };
        sent.push(w);
        const answered = cl.call(i, 'PUT', `/w/_doc/${id}`, { k, n }).then(
          (r) => Object.assign(w, { status: r.status, reason: r.json?.error?.reason, text: r.text }),
          (e) => Object.assign(w, { status: 0, text: String(e) }),
        );
        held.push(answered);
        await Promise.race([answered, sleep(500)]);
      }
      await Promise.all(held);
    };
    const pauser = async () => {
      await sleep(4000);
      cl.pause(P);
      stopAt = performance.now();
      // The old primary's log as it stood: what it had not pushed yet may be lost (the README's
      // failover clause), and so may the records the stand-in numbered alike.
      await sleep(200);
      const held = logRecords(cl.dirs[P]);
      await sleep(7800);
      cl.resume(P);
      resumedAt = performance.now();
      return held.length ? held[held.length - 1].seq : 0;
    };
    const [pEnd] = await Promise.all([pauser(), ...[0, 1, 2, 3].map(writer)]);

    // Settled: every node sees the others, and all logs end at the same record.
    await cl.waitConverged({ timeoutMs: 30000 });
    await waitFor(
      async () => {
        const a = await Promise.all([0, 1, 2].map(async (i) => (await cl.state(i)).last_seq));
        if (!a.every((s) => s === a[0])) return false;
        await sleep(1500);
        const b = await Promise.all([0, 1, 2].map(async (i) => (await cl.state(i)).last_seq));
        return b.every((s) => s === a[0]);
      },
      { timeoutMs: 30000, what: 'every log to end at the same record' },
    );

    const present = [];
    for (const i of [0, 1, 2]) {
      const have = new Set();
      const ids = sent.map((w) => w.id);
      for (let s = 0; s < ids.length; s += 1000) {
        const r = await cl.call(i, 'POST', '/w/_mget', { ids: ids.slice(s, s + 1000) });
        assert.equal(r.status, 200, r.text);
        for (const d of r.json.docs) if (d.found) have.add(d._id);
      }
      present.push(have);
    }
    const seqOf = new Map();
    for (const i of [0, 1, 2])
      for (const rec of logRecords(cl.dirs[i])) if (rec.op === 'upsert' && rec.index === 'w') seqOf.set(`${i}/${rec.id}`, rec.seq);

    const acked = sent.filter((w) => w.status >= 200 && w.status < 300);
    const late = acked.filter((w) => w.at > resumedAt);
    assert.ok(late.length > 0, 'the cluster takes writes again after the resume');
    const refused = sent.filter((w) => w.status === 503 && CLEAR_REFUSALS.has(w.reason));
    const lastRefused = Math.max(...refused.map((w) => w.at));
    const firstTaken = Math.min(...late.map((w) => w.at));
    console.log(
      `sent ${sent.length}, acknowledged ${acked.length} (${late.length} after the resume), refused ${refused.length} ` +
        `(the last ${Math.round(lastRefused - resumedAt)} ms after the resume; the first taken after it ${Math.round(firstTaken - resumedAt)} ms), ` +
        `old primary's log end ${pEnd}, stopped at ${Math.round(stopAt - t0)} ms`,
    );
    const where = (w) => [0, 1, 2].filter((i) => present[i].has(w.id));
    const describeW = (w) =>
      `${w.id} via ${w.via} at ${Math.round(w.at - resumedAt)} ms from the resume, on [${where(w)}] at seq ${[0, 1, 2].map((i) => seqOf.get(`${i}/${w.id}`))}`;

    // Every write sent after the resume and acknowledged is on every node.
    const lostAfter = late.filter((w) => where(w).length !== 3);
    assert.deepEqual(lostAfter.map(describeW), [], `${lostAfter.length} of ${late.length} writes acknowledged after the resume are missing`);

    // Every acknowledged write is on every node, except what the failover clause admits: records
    // numbered within the old primary's log as it stood when it stopped.
    const lost = acked.filter((w) => {
      const on = where(w);
      if (on.length === 3) return false;
      return !on.every((i) => seqOf.get(`${i}/${w.id}`) <= pEnd);
    });
    assert.deepEqual(lost.map(describeW), [], `${lost.length} of ${acked.length} acknowledged writes are missing beyond the old primary's log end ${pEnd}`);

    // A refusal that says the write was not taken: nothing of it on any node.
    const taken = refused.filter((w) => where(w).length > 0);
    assert.deepEqual(taken.map(describeW), [], 'refused writes that were taken');
    // Every answer is a success, a clear refusal, or one that says the write may have been taken.
    const odd = sent.filter((w) => !(w.status >= 200 && w.status < 300) && !(w.status === 503 && (CLEAR_REFUSALS.has(w.reason) || w.text.includes('not committed'))) && w.status !== 504);
    assert.deepEqual(odd.map((w) => `${w.id}: ${w.status} ${w.text}`), []);
  });
});

// An embedding service that holds each answer until the test lets it go.
async function startHoldingEmbedder() {
  const svc = { arrived: 0, held: [] };
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      svc.arrived++;
      const out = JSON.stringify({ object: 'list', data: [{ index: 0, embedding: [1, 0] }] });
      svc.held.push(() => res.writeHead(200, { 'content-type': 'application/json', 'content-length': out.length }).end(out));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  svc.url = `http://127.0.0.1:${server.address().port}`;
  svc.release = () => svc.held.splice(0).forEach((f) => f());
  svc.close = () => new Promise((r) => server.close(r));
  return svc;
}

// A write the primary admitted just before it stopped (here, one waiting for its embedding)
// goes on when it wakes. Another node has meanwhile taken over and numbered its own records
// after the same log end: logged now, the write would take the number of one of them, and each
// node would skip the other's record as already held.
describe('a write under way on the primary when it stops', () => {
  let cl;
  let svc;
  before(async () => {
    svc = await startHoldingEmbedder();
    cl = await startCluster({ size: 3, together: true, config: { 'inference.url': svc.url } });
    await cl.waitConverged();
  });
  after(async () => {
    svc?.release();
    await cl?.stop();
    await svc?.close();
  });

  test('is not logged when the primary wakes, and every write the stand-in took reaches every node', async () => {
    const [P, Q, R] = [...cl.addrs].sort().map((a) => cl.indexOf(a));
    const mappings = { properties: { title: { type: 'text' }, emb: { type: 'knn_vector', dimension: 2, embed: { model: 'm', source_field: 'title' } } } };
    assert.equal((await cl.call(R, 'PUT', '/e', { mappings })).status, 200);
    assert.equal((await cl.call(R, 'PUT', '/e/_doc/first', { n: 0 })).status, 201);
    const seqs = async () => Promise.all([P, Q, R].map(async (i) => (await cl.state(i)).last_seq));
    await waitFor(async () => new Set(await seqs()).size === 1, { what: 'every node to hold the first records' });

    const held = cl.call(P, 'PUT', '/e/_doc/held', { title: 'waits for its embedding' }).catch((e) => ({ status: 0, text: String(e) }));
    await waitFor(() => svc.arrived === 1, { what: 'the embedding request' });
    cl.pause(P);
    const taken = [];
    try {
      await waitFor(
        async () => (await cl.state(Q)).primary === cl.addrs[Q] && (await cl.state(R)).primary === cl.addrs[Q],
        { timeoutMs: 20000, what: 'the next node to take over' },
      );
      for (const [via, id] of [[Q, 'q1'], [R, 'q2'], [Q, 'q3']]) {
        await waitFor(async () => (await cl.call(via, 'PUT', `/e/_doc/${id}`, { n: 1 })).status === 201, { what: `${id} to be taken` });
        taken.push(id);
      }
    } finally {
      cl.resume(P);
    }
    await sleep(300);
    svc.release();
    const answer = await held;
    const heldTaken = answer.status >= 200 && answer.status < 300;
    if (!heldTaken) {
      // Carried out on the old primary but not logged: it may have been applied.
      assert.equal(answer.status, 504, answer.text);
      assert.match(answer.json.error.reason, /may have been applied/, answer.text);
    }

    await cl.waitConverged({ timeoutMs: 30000 });
    await waitFor(async () => new Set(await seqs()).size === 1, { timeoutMs: 30000, what: 'every log to end at the same record' });
    const ids = ['first', ...taken, ...(heldTaken ? ['held'] : [])];
    for (const i of [P, Q, R]) {
      const r = await cl.call(i, 'POST', '/e/_mget', { ids });
      assert.deepEqual(r.json.docs.filter((d) => !d.found).map((d) => d._id), [], `missing on node ${i} (the old primary is node ${P})`);
    }
  });

  // The other side: the stand-in sees the old primary back while a write it admitted is still
  // under way. That write is logged after the stand-in last told where its log ends, so the
  // old primary takes no write until it has that record too.
  test('on the stand-in when the old primary wakes: the old primary waits for it', async () => {
    const [P, Q, R] = [...cl.addrs].sort().map((a) => cl.indexOf(a));
    const seqs = async () => Promise.all([P, Q, R].map(async (i) => (await cl.state(i)).last_seq));
    await cl.waitConverged({ timeoutMs: 30000 });
    await waitFor(async () => new Set(await seqs()).size === 1, { timeoutMs: 30000, what: 'every log to end at the same record' });
    const arrived = svc.arrived;
    cl.pause(P);
    let held;
    try {
      await waitFor(
        async () => (await cl.state(Q)).primary === cl.addrs[Q] && (await cl.state(R)).primary === cl.addrs[Q],
        { timeoutMs: 20000, what: 'the next node to take over' },
      );
      await waitFor(async () => (await cl.call(Q, 'PUT', '/e/_doc/s0', { n: 2 })).status === 201, { what: 's0 to be taken' });
      held = cl.call(Q, 'PUT', '/e/_doc/s1', { title: 'the stand-in waits for its embedding' }).catch((e) => ({ status: 0, text: String(e) }));
      await waitFor(() => svc.arrived === arrived + 1, { what: 'the embedding request' });
    } finally {
      cl.resume(P);
    }
    // While the stand-in's write is under way, the old primary takes none: each would number its
    // record after the same log end.
    const meanwhile = [];
    for (let k = 0; k < 15; k++) {
      const r = await cl.call(P, 'PUT', `/e/_doc/p${k}`, { n: 3 });
      meanwhile.push([`p${k}`, r.status, r.status === 503 ? r.json.error.reason : r.text]);
      await sleep(200);
    }
    svc.release();
    assert.equal((await held).status, 201);
    await waitFor(async () => (await cl.call(P, 'PUT', '/e/_doc/p', { n: 4 })).status === 201, { timeoutMs: 20000, what: 'the old primary to take writes again' });

    await cl.waitConverged({ timeoutMs: 30000 });
    await waitFor(async () => new Set(await seqs()).size === 1, { timeoutMs: 30000, what: 'every log to end at the same record' });
    const ids = ['s0', 's1', 'p', ...meanwhile.filter(([, status]) => status === 201).map(([id]) => id)];
    for (const i of [P, Q, R]) {
      const r = await cl.call(i, 'POST', '/e/_mget', { ids });
      assert.deepEqual(r.json.docs.filter((d) => !d.found).map((d) => d._id), [], `missing on node ${i} (the old primary is node ${P})`);
    }
    assert.deepEqual(meanwhile.filter(([, status, why]) => status !== 503 || why !== CATCHING_UP), []);
  });
});
