// Writes a raft leader takes while earlier ones are logged but not yet applied: a document
// write racing the deletion of its index is never acknowledged and then passed over, and bulk
// requests (and updates) that name one id several times build on the document as last
// written, exactly as a single node does.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startCluster } from './lib/cluster.mjs';
import { call } from './lib/http.mjs';
import { RAFT, leaderOf, settled } from './lib/raft_cluster.mjs';
import { startServer } from './lib/server.mjs';

const NDJSON = { 'content-type': 'application/x-ndjson' };
const ndjson = (lines) => lines.map((l) => JSON.stringify(l)).join('\n') + '\n';

let cl;
before(async () => {
  cl = await startCluster({ size: 3, together: true, config: RAFT });
});
after(async () => cl?.stop());

describe('a document write racing the deletion of its index', () => {
  test('no 2xx for a write the apply passes over; a write behind the deletion creates the index anew', async () => {
    const L = await leaderOf(cl);
    const rounds = [];
    for (let i = 0; i < 20; i++) {
      const made = await cl.call(L, 'PUT', '/ri', {});
      assert.ok(made.status === 200 || made.status === 400, made.text);
      // Both at once, or one of them a millisecond or two behind the other. Every write brings a
      // field the index has not mapped: where the index is still there, its mapping change is
      // logged and applied before the document, and the deletion may land in between.
      const gap = (i % 5) - 2;
      const later = (ms, send) => (async () => {
        if (ms > 0) await new Promise((r) => setTimeout(r, ms));
        return send();
      })();
      const put = later(-gap, () => cl.call(L, 'PUT', `/ri/_doc/x${i}`, { [`f${i}`]: i }));
      const del = later(gap, () => cl.call(L, 'DELETE', '/ri'));
      const [d, p] = await Promise.all([del, put]);
      assert.ok([200, 404].includes(d.status), `round ${i}: DELETE ${d.status} ${d.text}`);
      assert.ok([201, 404].includes(p.status), `round ${i}: PUT ${p.status} ${p.text}`);
      rounds.push({ i, put: p.status });
      // An acknowledged write is readable, unless the deletion came after it (the index is gone).
      const got = await cl.call(L, 'GET', `/ri/_doc/x${i}`);
      if (p.status === 201) {
        const gone = got.status === 404 && got.json?.error?.type === 'index_not_found_exception';
        assert.ok(got.status === 200 || gone, `round ${i}: acknowledged, then ${got.status} ${got.text}`);
      }
    }
    assert.ok(rounds.some((r) => r.put === 201), JSON.stringify(rounds));
    for (const [i, n] of cl.nodes.entries()) {
      assert.doesNotMatch(n.stderr(), /not applied/, `node ${i} passed a committed record over`);
    }
  });
});

// Each case: the requests in order, then the documents to read. Run on a single node (the
// reference), on the leader, and through a follower; statuses, results and sources must agree.
const cases = [
  {
    name: 'index then update of one id in one bulk',
    setup: [['PUT', 'b', { k: 'b' }]],
    bulk: [{ index: { _id: 'b' } }, { k: 'b2', n: 10 }, { update: { _id: 'b' } }, { doc: { n: 11 } }],
    read: ['b'],
  },
  {
    name: 'two updates of one id in one bulk',
    setup: [['PUT', 'c', { k: 'c' }]],
    bulk: [{ update: { _id: 'c' } }, { doc: { x: 1 } }, { update: { _id: 'c' } }, { doc: { y: 2 } }],
    read: ['c'],
  },
  {
    name: 'index of a new id then its update',
    setup: [],
    bulk: [{ index: { _id: 'd' } }, { v: 1 }, { update: { _id: 'd' } }, { doc: { w: 2 } }],
    read: ['d'],
  },
  {
    name: 'delete then update of one id',
    setup: [['PUT', 'e', { k: 'e' }]],
    bulk: [{ delete: { _id: 'e' } }, { update: { _id: 'e' } }, { doc: { z: 1 } }],
    read: ['e'],
  },
  {
    name: 'create twice, then upsert, in one bulk',
    setup: [],
    bulk: [
      { create: { _id: 'f' } }, { v: 1 },
      { create: { _id: 'f' } }, { v: 2 },
      { update: { _id: 'f' } }, { doc: { u: 3 }, doc_as_upsert: true },
    ],
    read: ['f'],
  },
  {
    name: 'update of an id an id-less write in the same bulk did not make, and a later index',
    setup: [['PUT', 'g', { k: 'g' }]],
    bulk: [{ index: {} }, { free: 1 }, { update: { _id: 'g' } }, { doc: { m: 1 } }, { index: { _id: 'g' } }, { k: 'g2' }, { update: { _id: 'g' } }, { doc: { m: 2 } }],
    read: ['g'],
  },
];

// The outcome of one case on one target: item action, status and result, then the sources read
// back. `send` makes the writes; `read` the reads (a follower's own reads may lag behind what its
// leader acknowledged, so they go to the leader).
async function runCase(send, read, index, c) {
  const made = await send('PUT', `/${index}`, {});
  assert.equal(made.status, 200, made.text);
  for (const [m, id, body] of c.setup) {
    const w = await send(m, `/${index}/_doc/${id}`, body);
    assert.equal(w.status, 201, w.text);
  }
  const r = await send('POST', `/${index}/_bulk`, ndjson(c.bulk), NDJSON);
  assert.equal(r.status, 200, r.text);
  const items = r.json.items.map((it) => {
    const [action, v] = Object.entries(it)[0];
    return [action, v.status, v.result ?? v.error?.type];
  });
  const docs = [];
  for (const id of c.read) {
    const g = await read('GET', `/${index}/_doc/${id}`);
    docs.push(g.status === 200 ? g.json._source : g.status);
  }
  // _update on top of the bulk's last write, twice.
  const u1 = await send('POST', `/${index}/_update/${c.read[0]}`, { doc: { after: 1 }, doc_as_upsert: true });
  const u2 = await send('POST', `/${index}/_update/${c.read[0]}`, { doc: { after: 2, again: true } });
  const g = await read('GET', `/${index}/_doc/${c.read[0]}`);
  return { items, docs, updates: [u1.status, u2.status], last: g.json?._source };
}

describe('bulk requests naming one id more than once', () => {
  let single;
  before(async () => {
    single = await startServer({ config: { 'server.api-key': 'single-admin' } });
  });
  after(async () => single?.stop());

  for (const [k, c] of cases.entries()) {
    test(c.name, async () => {
      const one = (m, t, b, h = {}) => call(single, m, t, b, { Authorization: 'Bearer single-admin', ...h });
      const want = await runCase(one, one, `one${k}`, c);
      const L = await leaderOf(cl);
      const F = (L + 1) % 3;
      // A leader change under load answers 503 before taking a write; it is sent again.
      const on = (i) => (m, t, b, h = {}) => settled(cl, i, m, t, b, h);
      for (const [via, i] of [['leader', L], ['follower', F]]) {
        const got = await runCase(on(i), on(L), `${via}${k}`, c);
        assert.deepEqual(got, want, `through the ${via}`);
      }
    });
  }
});
