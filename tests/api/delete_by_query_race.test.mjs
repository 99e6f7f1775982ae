// A delete by query never removes what an acknowledged write changed while it ran. Clients
// rewrite documents from tag a to tag b while a delete by query of tag a runs, and a model keeps
// every rewrite the server acknowledged: afterwards each one is there as written, everything
// the deletion reports deleted is gone and nothing else is, and each document it passed over
// is a conflict (with conflicts=abort the answer is 409 with the summary of what was done). On
// both transports, for the store-filter and the search roads, with and without max_docs, and in
// a raft and a single-primary cluster, where every node is read afterwards. The query-string
// parameters of the endpoint are checked through the official clients before anything is
// deleted.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';
import { Client as OsClient } from '@opensearch-project/opensearch';

import { startCluster, waitFor } from './lib/cluster.mjs';
import { call } from './lib/http.mjs';
import { RAFT, leaderOf } from './lib/raft_cluster.mjs';
import { startServer } from './lib/server.mjs';

// Documents tagged a (the deletion's matches) and tagged c (never touched).
const A_DOCS = 3000;
const C_DOCS = 300;
const ids = [...Array.from({ length: A_DOCS }, (_, i) => `a${i}`), ...Array.from({ length: C_DOCS }, (_, i) => `c${i}`)];
const WRITERS = 4;

const QUERIES = {
  // "tag" is mapped from the first document: analysed text with a keyword sub-field.
  term: { term: { tag: 'a' } },
  match: { match: { tag: 'a' } },
  keyword: { term: { 'tag.keyword': 'a' } },
};

// One node of a target (a single server or a cluster): `send(i, ...)` goes to node i.
const single = (srv) => ({ nodes: 1, send: (_i, method, target, body) => call(srv, method, target, body) });
const cluster = (cl) => ({ nodes: cl.size, send: (i, method, target, body) => cl.call(i, method, target, body) });

async function seed(t, index) {
  const lines = ids.map((id) => `{"index":{"_index":"${index}","_id":"${id}"}}\n${JSON.stringify({ tag: id[0], n: Number(id.slice(1)) })}\n`);
  for (let k = 0; k < lines.length; k += 1000) {
    const r = await t.send(0, 'POST', '/_bulk', lines.slice(k, k + 1000).join(''));
    assert.equal(r.json?.errors, false, r.text.slice(0, 500));
  }
}

// id -> source of every document node i holds.
async function docsOn(t, i, index) {
  const out = new Map();
  for (let k = 0; k < ids.length; k += 500) {
    const r = await t.send(i, 'POST', `/${index}/_mget`, { ids: ids.slice(k, k + 500) });
    assert.equal(r.status, 200, r.text.slice(0, 300));
    for (const d of r.json.docs) if (d.found) out.set(d._id, JSON.stringify(d._source));
  }
  return out;
}

// Rewrites documents tagged a to tag b from WRITERS clients (spread over the nodes) while
// `during` runs, once at least a few rewrites were acknowledged. Resolves with what `during`
// gave, the acknowledged rewrites (id -> source), how many of them were acknowledged while the
// deletion ran, and how many found their document gone (created it again: only the deletion
// removes documents), and how many got an answer that leaves open whether they were carried
// out (a time-out under load).
async function raceRewrites(t, index, during) {
  const pool = Array.from({ length: A_DOCS }, (_, i) => `a${i}`);
  for (let i = pool.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [pool[i], pool[j]] = [pool[j], pool[i]];
  }
  const acked = new Map();
  let started = null;
  let ended = null;
  let overlapping = 0;
  let recreated = 0;
  const unsure = new Set();
  let done = false;
  const writer = async (w) => {
    for (let k = 0; !done && pool.length > 0; k++) {
      const id = pool.pop();
      const source = JSON.stringify({ tag: 'b', n: Number(id.slice(1)), writer: w, k });
      const sentAt = performance.now();
      const r = await t.send((w + k) % t.nodes, 'PUT', `/${index}/_doc/${id}`, source);
      if (r.status !== 200 && r.status !== 201) {
        if (r.status >= 500) unsure.add(id);
        continue;
      }
      acked.set(id, source);
      if (r.status === 201) recreated++;
      if (started !== null && (ended === null || sentAt < ended)) overlapping++;
    }
  };
  const writers = Array.from({ length: WRITERS }, (_, w) => writer(w));
  await waitFor(() => acked.size >= 40 || pool.length === 0, { what: 'the first rewrites' });
  started = performance.now();
  const result = await during();
  ended = performance.now();
  done = true;
  await Promise.all(writers);
  return { result, acked, overlapping, recreated, unsure };
}

// Runs one race and checks what every node holds against the model; resolves with the answer.
async function race(t, { index, query, qs = '', proceed, via = 0 }) {
  await seed(t, index);
  const params = [qs, proceed ? 'conflicts=proceed' : ''].filter(Boolean).join('&');
  const target = `/${index}/_delete_by_query${params ? `?${params}` : ''}`;
  const { result: r, acked, overlapping, recreated, unsure } = await raceRewrites(t, index, () => t.send(via, 'POST', target, { query: QUERIES[query] }));
  const what = `${target} ${query}`;
  assert.ok([200, 409].includes(r.status), `${what}: ${r.status} ${r.text.slice(0, 500)}`);
  const a = r.json;
  // Every node, once it has what the others have.
  let held;
  await waitFor(async () => {
    const all = [];
    for (let i = 0; i < t.nodes; i++) all.push(await docsOn(t, i, index));
    const first = JSON.stringify([...all[0]]);
    if (!all.every((m) => JSON.stringify([...m]) === first)) return false;
    held = all[0];
    return true;
  }, { timeoutMs: 30000, what: `${what}: every node to hold the same documents` });
  for (const [id, source] of acked) assert.equal(held.get(id), source, `${what}: the acknowledged rewrite of ${id}`);
  const gone = ids.filter((id) => !held.has(id));
  for (const id of gone) assert.ok(id.startsWith('a') && !acked.has(id), `${what}: ${id} went`);
  // Each deletion either left its document gone or was followed by a rewrite that created it
  // again.
  if (unsure.size === 0) {
    assert.equal(a.deleted, gone.length + recreated, `${what}: what the summary says went`);
  } else {
    assert.ok(a.deleted >= gone.length + recreated && a.deleted <= gone.length + recreated + unsure.size, what);
  }
  assert.equal(a.total, a.deleted + a.version_conflicts, what);
  // A conflict is a document an acknowledged write changed while the deletion ran.
  assert.ok(a.version_conflicts <= overlapping + unsure.size, `${what}: ${a.version_conflicts} conflicts, ${overlapping} rewrites during it`);
  if (proceed) {
    assert.equal(r.status, 200, what);
    assert.deepEqual(a.failures, [], what);
  } else {
    assert.equal(r.status, a.version_conflicts > 0 ? 409 : 200, what);
    assert.equal(a.failures.length, a.version_conflicts, what);
    for (const f of a.failures) {
      assert.ok(acked.has(f.id) || unsure.has(f.id), `${what}: the conflict ${f.id} was rewritten`);
      assert.equal(f.status, 409);
      assert.equal(f.index, index);
      assert.equal(f.cause.type, 'version_conflict_engine_exception');
    }
  }
  const max = /max_docs=(\d+)/.exec(qs)?.[1];
  if (max) assert.ok(a.total <= Number(max), what);
  if (proceed && !max) {
    for (const [id, source] of held) assert.ok(!source.includes('"tag":"a"'), `${what}: ${id} still matches`);
  }
  return a;
}

// The races of one target: each road, both ways of treating a conflict. A deletion that aborts
// is run again (on a fresh index) until one met a conflict, so the 409 is seen.
async function raceTable(t, name, rows) {
  let conflicted = false;
  let n = 0;
  for (const row of rows) {
    for (let attempt = 0; attempt < 3; attempt++) {
      const a = await race(t, { ...row, index: `${name}${n++}` });
      if (a.version_conflicts > 0) conflicted = true;
      if (row.proceed || a.version_conflicts > 0) break;
    }
  }
  assert.ok(conflicted, 'some race met a conflict');
}

for (const async of [false, true]) {
  describe(`delete by query racing acknowledged rewrites (${async ? 'event-loop' : 'blocking'} transport)`, () => {
    let srv;
    before(async () => (srv = await startServer({ config: { 'server.api-key': 'none', 'server.async': String(async) } })));
    after(async () => srv?.stop());

    test('every acknowledged rewrite survives; what went and what conflicted add up', async () => {
      await raceTable(single(srv), 'race', [
        { query: 'term', proceed: true },
        { query: 'match', proceed: false },
        { query: 'keyword', proceed: true, qs: 'max_docs=2000' },
        { query: 'match', proceed: true, qs: 'max_docs=2500' },
        { query: 'keyword', proceed: false },
      ]);
    });
  });
}

describe('delete by query racing acknowledged rewrites in a raft cluster', () => {
  let cl;
  before(async () => (cl = await startCluster({ size: 3, together: true, config: RAFT })));
  after(async () => cl?.stop());

  test('every node holds every acknowledged rewrite and loses what the leader deleted', async () => {
    const L = await leaderOf(cl);
    await raceTable(cluster(cl), 'raft', [
      { query: 'match', proceed: true, via: (L + 1) % 3 },
      { query: 'keyword', proceed: false, qs: 'max_docs=2500', via: L },
    ]);
  });
});

describe('delete by query racing acknowledged rewrites in a single-primary cluster', () => {
  let cl;
  before(async () => {
    cl = await startCluster({ size: 3, together: true });
    await cl.waitConverged();
  });
  after(async () => cl?.stop());

  test('every node holds every acknowledged rewrite and loses what the primary deleted', async () => {
    const primary = cl.indexOf(await cl.waitConverged());
    await raceTable(cluster(cl), 'primary', [
      { query: 'term', proceed: true, via: (primary + 1) % 3 },
      { query: 'keyword', proceed: false, via: primary },
    ]);
  });
});

describe('delete by query query-string parameters', () => {
  let srv;
  before(async () => (srv = await startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' } })));
  after(async () => srv?.stop());

  const N = 20;
  let seq = 0;
  async function fresh() {
    const index = `p${++seq}`;
    const lines = Array.from({ length: N }, (_, i) => `{"index":{"_index":"${index}","_id":"d${i}"}}\n{"n":${i}}\n`);
    const r = await call(srv, 'POST', '/_bulk', lines.join(''));
    assert.equal(r.json.errors, false, r.text);
    return index;
  }
  const count = async (index) => (await call(srv, 'POST', `/${index}/_count`)).json.count;

  test('malformed, unknown and unhonourable parameters are refused naming them; the others are taken', async () => {
    const es = new EsClient({ node: srv.url });
    const os = new OsClient({ node: srv.url });
    after(async () => Promise.all([es.close(), os.close()]));
    const clients = [
      ['Elasticsearch 8', (params) => es.deleteByQuery(params)],
      ['OpenSearch 3', async ({ query, ...params }) => (await os.deleteByQuery({ ...params, body: { query } })).body],
    ];
    const rows = [
      // [parameters, refused with a reason that holds this, or null when taken]
      [{ scroll_size: 'asdf' }, '[scroll_size]'],
      [{ scroll_size: 0 }, '[scroll_size]'],
      [{ requests_per_second: 0 }, '[requests_per_second]'],
      [{ requests_per_second: 'fast' }, '[requests_per_second]'],
      [{ requests_per_second: 50 }, '[requests_per_second=50]'],
      [{ slices: 'junk' }, '[slices]'],
      [{ slices: 2 }, '[slices=2]'],
      [{ wait_for_completion: false }, '[wait_for_completion=false]'],
      [{ refresh: 'soon' }, '[refresh]'],
      [{ timeout: 'soon' }, '[timeout]'],
      [{ wait_for_active_shards: 'all' }, '[wait_for_active_shards=all]'],
      [{ search_timeout: '1s' }, '[search_timeout]'],
      [{ expand_wildcards: 'all' }, '[expand_wildcards]'],
      [{ frobnicate: 1 }, 'unrecognized parameter: [frobnicate]'],
      [{ scroll_size: 500 }, null],
      [{ requests_per_second: -1 }, null],
      [{ slices: 1 }, null],
      [{ slices: 'auto' }, null],
      [{ refresh: true, wait_for_completion: true, timeout: '1m', scroll: '5m' }, null],
      [{ conflicts: 'proceed', wait_for_active_shards: 1, routing: 'r1' }, null],
    ];
    for (const [name, run] of clients) {
      for (const [params, refused] of rows) {
        const what = `${name} ${JSON.stringify(params)}`;
        const index = await fresh();
        let answer;
        let error;
        try {
          answer = await run({ index, query: { term: { n: 3 } }, ...params });
        } catch (e) {
          error = e;
        }
        if (refused) {
          assert.equal(error?.meta?.statusCode, 400, `${what}: ${error ?? JSON.stringify(answer)}`);
          const body = error.meta.body;
          assert.equal(body.error.type, 'illegal_argument_exception', what);
          assert.ok(body.error.reason.includes(refused), `${what}: ${body.error.reason}`);
          assert.equal(await count(index), N, `${what}: nothing deleted`);
        } else {
          assert.equal(error, undefined, `${what}: ${error?.meta?.body ? JSON.stringify(error.meta.body) : error}`);
          assert.equal(answer.deleted, 1, what);
          assert.equal(await count(index), N - 1, what);
        }
      }
    }
  });
});
