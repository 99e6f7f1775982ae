// Aliases that stay what they claim to be. A request of several alias actions is whole or
// absent, also when the process is killed at any step of writing it down; what the server
// cannot carry out (filters, routing, an alias naming two indexes, array forms) is refused
// before anything changes; no road makes an index under an alias's name; aliases go with
// their index; and a list naming one index twice, also through an alias, reads it once.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startFake, searchRoutes } from './lib/fake_sources.mjs';
import { call, loadDocs } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

const ACK = { acknowledged: true };
const OPEN = { 'server.api-key': 'none' };
const TAKEN = 'an alias with the same name already exists';

const aliasesOf = async (srv) => (await call(srv, 'GET', '/_alias')).json;
const countOf = async (srv, name) => (await call(srv, 'GET', `/${name}/_count`)).json?.count;
const same = (a, b) => {
  try {
    assert.deepEqual(a, b);
    return true;
  } catch {
    return false;
  }
};
const indexNames = async (srv) =>
  (await call(srv, 'GET', '/_cat/indices?format=json')).json.map((r) => r.index).sort();

describe('alias requests the server cannot carry out are refused whole', () => {
  let srv;
  let before_;
  before(async () => {
    srv = await startServer({ config: OPEN });
    for (const ix of ['base', 'base2']) assert.equal((await call(srv, 'PUT', `/${ix}`)).status, 200);
    await loadDocs(srv, 'base', [['1', { genre: 'poetry' }], ['2', { genre: 'prose' }]]);
    assert.deepEqual((await call(srv, 'PUT', '/base/_alias/al')).json, ACK);
    before_ = await aliasesOf(srv);
  });
  after(async () => srv?.stop());

  test('refusals name what cannot be done and change nothing', async () => {
    const add = (extra) => ({ actions: [{ add: { index: 'base', alias: 'fresh' } }, { add: { index: 'base', alias: 'poetry', ...extra } }] });
    const I = 'illegal_argument_exception';
    const cases = [
      // [what, method, path, body, status, type, reason pattern]
      ['a filter', 'POST', '/_aliases', add({ filter: { term: { genre: 'poetry' } } }), 400, I, /\[filter\] is not supported/],
      ['routing', 'POST', '/_aliases', add({ routing: '1' }), 400, I, /\[routing\] is not supported/],
      ['index routing', 'POST', '/_aliases', add({ index_routing: '1' }), 400, I, /\[index_routing\] is not supported/],
      ['search routing', 'POST', '/_aliases', add({ search_routing: '1' }), 400, I, /\[search_routing\] is not supported/],
      ['not the write index', 'POST', '/_aliases', add({ is_write_index: false }), 400, I, /\[is_write_index\]/],
      ['an unknown property', 'POST', '/_aliases', add({ colour: 'red' }), 400, I, /\[colour\] is not supported/],
      ['one alias on two indexes', 'POST', '/_aliases',
        { actions: [{ add: { index: 'base', alias: 'both' } }, { add: { index: 'base2', alias: 'both' } }] },
        400, I, /alias \[both\] name two indexes/],
      ['an indices array', 'POST', '/_aliases', { actions: [{ add: { indices: ['base', 'base2'], alias: 'many' } }] }, 400, I, /\[indices\] is not supported/],
      ['an aliases array', 'POST', '/_aliases', { actions: [{ add: { index: 'base', aliases: ['x1', 'x2'] } }] }, 400, I, /\[aliases\] is not supported/],
      ['a removal by an indices array', 'POST', '/_aliases', { actions: [{ remove: { indices: ['base'], alias: 'al' } }] }, 400, I, /\[indices\] is not supported/],
      ['an unknown action', 'POST', '/_aliases', { actions: [{ remove_index: { index: 'base2' } }] }, 400, I, /\[remove_index\] is not supported/],
      ['a filter on the one-alias route', 'PUT', '/base/_alias/poetry', { filter: { term: { genre: 'poetry' } } }, 400, I, /\[filter\] is not supported/],
      ['routing on the one-alias route', 'POST', '/base/_aliases/poetry', { routing: '1' }, 400, I, /\[routing\] is not supported/],
      ['search routing on the one-alias route', 'PUT', '/base/_alias/poetry', { search_routing: '1' }, 400, I, /\[search_routing\] is not supported/],
      ['not the write index on the one-alias route', 'PUT', '/base/_alias/poetry', { is_write_index: false }, 400, I, /\[is_write_index\]/],
      // A later action that fails leaves none of the earlier ones.
      ['a later action on a missing index', 'POST', '/_aliases',
        { actions: [{ add: { index: 'base', alias: 'fresh' } }, { add: { index: 'nope', alias: 'other' } }] },
        404, 'index_not_found_exception', /no such index \[nope\]/],
      ['a later removal of a missing alias', 'POST', '/_aliases',
        { actions: [{ remove: { index: 'base', alias: 'al' } }, { remove: { index: 'base', alias: 'al' } }] },
        404, 'index_not_found_exception', /no such index/],
    ];
    for (const [what, method, target, body, status, type, reason] of cases) {
      const r = await call(srv, method, target, body);
      assert.equal(r.status, status, `${what}: ${r.text}`);
      assert.equal(r.json.error.type, type, what);
      assert.match(r.json.error.reason, reason, what);
      assert.deepEqual(await aliasesOf(srv), before_, `${what}: nothing changed`);
      assert.equal(await countOf(srv, 'al'), 2, `${what}: the alias shows its whole index`);
    }
  });

  test('what can be carried out is, as asked', async () => {
    // A move is one request: remove from one index, add to the other.
    const moved = await call(srv, 'POST', '/_aliases', {
      actions: [{ remove: { index: 'base', alias: 'al' } }, { add: { index: 'base2', alias: 'al', is_write_index: true } }],
    });
    assert.deepEqual(moved.json, ACK, moved.text);
    assert.deepEqual(await aliasesOf(srv), { base2: { aliases: { al: {} } } });
    assert.deepEqual((await call(srv, 'PUT', '/base/_alias/al', { is_write_index: true })).json, ACK);
    assert.deepEqual((await call(srv, 'PUT', '/base/_alias/plain', {})).json, ACK);
    assert.deepEqual(await aliasesOf(srv), { base: { aliases: { al: {}, plain: {} } } });
    assert.deepEqual((await call(srv, 'DELETE', '/base/_alias/plain')).json, ACK);
  });

  test('an alias goes with its index; a new index of that name starts without it', async () => {
    const start = await aliasesOf(srv);
    assert.equal((await call(srv, 'PUT', '/tmp1')).status, 200);
    assert.deepEqual((await call(srv, 'POST', '/_aliases', {
      actions: [{ add: { index: 'tmp1', alias: 'cur' } }, { add: { index: 'tmp1', alias: 'cur2' } }],
    })).json, ACK);
    assert.equal((await call(srv, 'DELETE', '/tmp1')).status, 200);
    assert.deepEqual(await aliasesOf(srv), start);
    assert.equal((await call(srv, 'PUT', '/tmp1')).status, 200);
    assert.equal((await call(srv, 'GET', '/cur/_count')).status, 404);
    assert.deepEqual(await aliasesOf(srv), start);
    // The alias name is free again, also for an index.
    assert.equal((await call(srv, 'PUT', '/cur')).status, 200);
  });
});

describe('no road makes an index under an alias name', () => {
  let srv;
  let ports;
  let repo;
  let fake;
  const refused = (r, what) => {
    assert.equal(r.status, 400, `${what}: ${r.text}`);
    assert.equal(r.json.error.type, 'invalid_index_name_exception', what);
    assert.equal(r.json.error.reason, TAKEN, what);
  };
  before(async () => {
    repo = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-alias-repo-'));
    ports = { qdrant: await freePort(), chroma: await freePort(), algolia: await freePort(), pinecone: await freePort() };
    srv = await startServer({
      config: {
        ...OPEN,
        'dialects.qdrant-port': String(ports.qdrant),
        'dialects.chroma-port': String(ports.chroma),
        'dialects.algolia-port': String(ports.algolia),
        'dialects.pinecone-port': String(ports.pinecone),
        'dialects.pinecone-index': 'ghost-pc',
      },
    });
    fake = await startFake(searchRoutes({ 'mig-al': { mappings: { properties: { t: { type: 'keyword' } } }, docs: [{ _id: '1', _source: { t: 'x' } }] } }));
  });
  after(async () => {
    await fake?.stop();
    await srv?.stop();
    fs.rmSync(repo, { recursive: true, force: true });
  });

  test('while the alias names an open index', async () => {
    assert.equal((await call(srv, 'PUT', '/base')).status, 200);
    await loadDocs(srv, 'base', [['1', { t: 'x' }]]);
    assert.equal((await call(srv, 'PUT', '/_index_template/tpl', { index_patterns: ['tpl-*'], template: { mappings: { properties: { t: { type: 'keyword' } } } } })).status, 200);
    assert.equal((await call(srv, 'PUT', '/_snapshot/repo', { type: 'fs', settings: { location: repo } })).status, 200);
    assert.equal((await call(srv, 'PUT', '/_snapshot/repo/s1?wait_for_completion', { indices: 'base' })).status, 200);
    const names = ['al', 'tpl-al', 'cl-al', 'rs-al', 'mig-al', 'qd-al'];
    for (const a of names) assert.deepEqual((await call(srv, 'PUT', `/base/_alias/${a}`)).json, ACK);
    const aliases = await aliasesOf(srv);

    refused(await call(srv, 'PUT', '/al'), 'create');
    refused(await call(srv, 'PUT', '/al', { mappings: { properties: { t: { type: 'text' } } } }), 'create with mappings');
    refused(await call(srv, 'PUT', '/tpl-al'), 'create from a template');
    refused(await call(srv, 'POST', '/base/_clone/cl-al'), 'clone');
    refused(await call(srv, 'POST', '/_snapshot/repo/s1/_restore', { indices: 'base', rename_pattern: 'base', rename_replacement: 'rs-al' }), 'restore');
    const q = await fetch(`http://127.0.0.1:${ports.qdrant}/collections/qd-al`, {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ vectors: { size: 2, distance: 'Cosine' } }),
    });
    assert.equal(q.status, 400, 'qdrant collection');
    assert.match(await q.text(), /an alias with the same name already exists/);
    // A migration is refused before it starts: its target names something that exists.
    const job = await call(srv, 'POST', '/_console/migrate/start', { source_type: 'opensearch', url: fake.url, indexes: ['mig-al'] });
    assert.deepEqual([job.status, job.json], [400, { error: 'target index [mig-al] already exists; delete it first', status: 400 }]);

    assert.deepEqual(await indexNames(srv), ['base']);
    assert.deepEqual(await aliasesOf(srv), aliases);
    for (const a of names) assert.equal(await countOf(srv, a), 1, `${a} still shows base`);
  });

  test('while the alias names an index that did not open, writes reach that index and create none', async () => {
    assert.equal((await call(srv, 'PUT', '/lost')).status, 200);
    const names = ['ghost-doc', 'ghost-bulk', 'ghost-ch', 'ghost-alg', 'ghost-pc'];
    for (const a of names) assert.deepEqual((await call(srv, 'PUT', `/lost/_alias/${a}`)).json, ACK);
    await srv.stop('SIGTERM', { keepData: true });
    // The index cannot open at the next start: its metadata is gone.
    const uuid = JSON.parse(fs.readFileSync(path.join(srv.dataDir, 'cluster_meta.json'), 'utf8')).indices.lost;
    fs.rmSync(path.join(srv.dataDir, 'indices', uuid, 'meta.json'));
    srv = await startServer({ dataDir: srv.dataDir, config: { ...OPEN, 'dialects.chroma-port': String(ports.chroma), 'dialects.algolia-port': String(ports.algolia), 'dialects.pinecone-port': String(ports.pinecone), 'dialects.pinecone-index': 'ghost-pc' } });
    const aliases = await aliasesOf(srv);
    assert.deepEqual(Object.keys(aliases.lost.aliases).sort(), [...names].sort());

    // The index the alias names stays known while it cannot open: writes through the alias
    // reach it and are answered 503 with why, never by a new index under the alias name.
    const doc = await call(srv, 'PUT', '/ghost-doc/_doc/1', { t: 'x' });
    assert.equal(doc.status, 503, doc.text);
    assert.equal(doc.json.error.type, 'unavailable_shards_exception', doc.text);
    assert.match(doc.json.error.reason, /^index \[lost\] is not open: failed to open: MetaMissing/);
    const bulk = await call(srv, 'POST', '/_bulk', '{"index":{"_index":"ghost-bulk","_id":"1"}}\n{"t":"x"}\n');
    assert.equal(bulk.json.errors, true, bulk.text);
    assert.equal(bulk.json.items[0].index.status, 503, bulk.text);
    assert.equal(bulk.json.items[0].index.error.type, 'unavailable_shards_exception');
    const ch = await fetch(`http://127.0.0.1:${ports.chroma}/api/v2/tenants/default_tenant/databases/default_database/collections`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'ghost-ch' }),
    });
    // Chroma sees the name taken, as for an alias of an open index.
    assert.equal(ch.status, 409, 'chroma collection');
    const alg = await fetch(`http://127.0.0.1:${ports.algolia}/1/indexes/ghost-alg/batch`, {
      method: 'POST',
      body: JSON.stringify({ requests: [{ action: 'addObject', body: { objectID: 'a', t: 'x' } }] }),
    });
    assert.equal(alg.status, 503, 'algolia write');
    assert.match(await alg.text(), /index \[lost\] is not open: failed to open: MetaMissing/);
    const pc = await fetch(`http://127.0.0.1:${ports.pinecone}/vectors/upsert`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ vectors: [{ id: 'v1', values: [1, 2] }] }),
    });
    assert.equal(pc.status, 503, 'pinecone upsert');
    assert.match(await pc.text(), /index \[lost\] is not open: failed to open: MetaMissing/);

    assert.deepEqual(await aliasesOf(srv), aliases);
    for (const a of names) assert.ok(!(await indexNames(srv)).includes(a), a);
  });
});

describe('a list naming one index twice reads it once', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: OPEN });
    assert.equal((await call(srv, 'PUT', '/logs', { mappings: { properties: { t: { type: 'text' }, k: { type: 'keyword' } } } })).status, 200);
    await loadDocs(srv, 'logs', [['1', { t: 'disk full', k: 'a' }], ['2', { t: 'disk ok', k: 'b' }], ['3', { t: 'net down', k: 'a' }]]);
    assert.deepEqual((await call(srv, 'PUT', '/logs/_alias/la')).json, ACK);
    assert.deepEqual((await call(srv, 'PUT', '/logs/_alias/lb')).json, ACK);
  });
  after(async () => srv?.stop());

  const body = { query: { match: { t: 'disk' } }, aggs: { by_k: { terms: { field: 'k' } } } };
  const shape = (r) => ({
    total: r.hits.total.value,
    ids: r.hits.hits.map((h) => h._id).sort(),
    buckets: r.aggregations.by_k.buckets.map((b) => [b.key, b.doc_count]),
  });

  test('search, count and multi-search', async () => {
    const one = shape((await call(srv, 'POST', '/logs,/_search', body)).json);
    assert.deepEqual(one, { total: 2, ids: ['1', '2'], buckets: [['a', 1], ['b', 1]] });
    for (const list of ['logs,logs', 'logs,la', 'la,logs', 'la,lb', 'la, la ,logs']) {
      const s = await call(srv, 'POST', `/${list.replaceAll(' ', '%20')}/_search`, body);
      assert.equal(s.status, 200, `${list}: ${s.text}`);
      assert.deepEqual(shape(s.json), one, `${list} search`);
      const c = await call(srv, 'POST', `/${list.replaceAll(' ', '%20')}/_count`, { query: body.query });
      assert.equal(c.json.count, 2, `${list} count`);
    }
    for (const index of ['logs,la', ['logs', 'la'], ['la', 'la']]) {
      const nd = `${JSON.stringify({ index })}\n${JSON.stringify(body)}\n`;
      const r = await call(srv, 'POST', '/_msearch', nd, 'application/x-ndjson');
      assert.equal(r.json.responses[0].status, 200, r.text);
      assert.deepEqual(shape(r.json.responses[0]), one, `msearch ${JSON.stringify(index)}`);
    }
    // A name that is neither index nor alias still refuses the list.
    assert.equal((await call(srv, 'POST', '/logs,nope/_search', body)).status, 404);
  });
});

// ---- crashes in the middle of an alias request -------------------------------------------------

// strace stops the server at the n-th call of one system call that touches the cluster metadata
// (or its directory), so that the request's own writes are cut at every step. Nothing in the
// server is changed for it.
function straceWorks() {
  const r = spawnSync('strace', ['-V']);
  return r.status === 0;
}

async function killAt(srv, syscall, nth) {
  const meta = path.join(srv.dataDir, 'cluster_meta.json');
  const args = [
    '-f', '-p', String(srv.proc.pid), '-o', '/dev/null',
    '-P', meta, '-P', `${meta}.tmp`, '-P', srv.dataDir,
    '-e', 'trace=openat,write,fsync,rename',
    '-e', `inject=${syscall}:error=EIO:signal=KILL:when=${nth}`,
  ];
  const tracer = spawn('strace', args);
  let err = '';
  tracer.stderr.on('data', (d) => (err += d));
  const deadline = Date.now() + 10000;
  while (!/attached/.test(err)) {
    if (tracer.exitCode !== null || Date.now() > deadline) return { attached: false, why: err };
    await new Promise((r) => setTimeout(r, 20));
  }
  const gone = new Promise((r) => tracer.on('exit', r));
  return {
    attached: true,
    async detach() {
      if (tracer.exitCode === null) tracer.kill('SIGINT');
      await gone;
    },
  };
}

describe('an alias request killed at any step is whole or absent after a restart', () => {
  let seed;
  let skip = !straceWorks() && 'strace is not installed';
  before(async () => {
    const srv = await startServer({ config: OPEN });
    for (const ix of ['base', 'base2']) assert.equal((await call(srv, 'PUT', `/${ix}`)).status, 200);
    assert.deepEqual((await call(srv, 'PUT', '/base/_alias/al')).json, ACK);
    assert.deepEqual((await call(srv, 'PUT', '/base/_alias/old')).json, ACK);
    seed = srv.dataDir;
    await srv.stop('SIGTERM', { keepData: true });
  });
  after(() => seed && fs.rmSync(seed, { recursive: true, force: true }));

  const BEFORE = { base: { aliases: { al: {}, old: {} } } };
  const AFTER = { base2: { aliases: { al: {}, extra: {} } } };
  const REQUEST = {
    actions: [
      { remove: { index: 'base', alias: 'al' } },
      { add: { index: 'base2', alias: 'al' } },
      { add: { index: 'base2', alias: 'extra' } },
      { remove: { index: 'base', alias: 'old' } },
    ],
  };

  const rows = ['openat', 'write', 'fsync', 'rename'].flatMap((sc) => [1, 2, 3].map((n) => [sc, n]));
  for (const [syscall, nth] of rows) {
    test(`killed at ${syscall} #${nth}`, async (t) => {
      if (skip) return t.skip(skip);
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-alias-crash-'));
      fs.cpSync(seed, dir, { recursive: true });
      try {
        let srv = await startServer({ dataDir: dir, config: OPEN });
        const tracer = await killAt(srv, syscall, nth);
        if (!tracer.attached) {
          await srv.stop();
          skip = `strace cannot attach here: ${tracer.why.trim()}`;
          return t.skip(skip);
        }
        const answer = await call(srv, 'POST', '/_aliases', REQUEST).catch(() => null);
        const killed = answer === null;
        if (killed) assert.equal((await srv.exited).signal, 'SIGKILL');
        else assert.deepEqual(answer.json, ACK, answer.text);
        await tracer.detach();
        await srv.stop('SIGKILL');
        srv = await startServer({ dataDir: dir, config: OPEN });
        try {
          const now = await aliasesOf(srv);
          if (killed) assert.ok(same(now, BEFORE) || same(now, AFTER), JSON.stringify(now));
          else assert.deepEqual(now, AFTER);
          // The first write of the request is always cut: the harness does reach the server.
          if (nth === 1) assert.ok(killed, 'the first call was cut');
        } finally {
          await srv.stop();
        }
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});
