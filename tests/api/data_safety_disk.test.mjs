// Data safety of one node against its disk and its data directory: a second server process
// cannot share the directory; a full disk refuses writes with its cause, on every port, while
// reads keep answering exactly what was acknowledged, and writes resume once there is room,
// without a restart; an index that cannot open at start stays known (listed red with why, 503
// to its requests on every port, never created over, kept in the cluster metadata) and opens
// once it can.
//
// The full disk is a small tmpfs mounted by the test (root only; skipped with the reason
// otherwise) and filled with a filler file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { canMount, fill, mountTmpfs } from './lib/disk.mjs';
import { call } from './lib/http.mjs';
import { freePort, runToExit, startServer } from './lib/server.mjs';

const NO_AUTH = { 'server.api-key': 'none' };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

if (canMount) console.log(`# full-disk tests skipped: ${canMount}`);

const doc = (i) => ({ n: i, tag: `t${i % 3}`, pad: 'x'.repeat(2000) });
const put = (srv, index, id, body) => call(srv, 'PUT', `/${index}/_doc/${id}`, body);
const NO_SPACE = 'engine error: no space left on device';

// What the index answers about the acknowledged documents `ids`: its count, a search total,
// every id by _mget and the listing's count; all must agree with `ids`.
async function assertHolds(srv, index, ids) {
  const count = await call(srv, 'GET', `/${index}/_count`);
  assert.equal(count.status, 200, count.text);
  assert.equal(count.json.count, ids.length, count.text);
  const search = await call(srv, 'POST', `/${index}/_search`, { query: { match_all: {} }, size: 0, track_total_hits: true });
  assert.equal(search.status, 200, search.text);
  assert.equal(search.json.hits.total.value, ids.length, search.text);
  const mget = await call(srv, 'POST', `/${index}/_mget`, { ids });
  assert.equal(mget.status, 200, mget.text);
  const missing = mget.json.docs.filter((d) => d.found !== true).map((d) => d._id);
  assert.deepEqual(missing, [], `acknowledged documents not found: ${mget.text.slice(0, 500)}`);
  const cat = await call(srv, 'GET', '/_cat/indices?format=json');
  const row = cat.json.find((r) => r.index === index);
  assert.equal(row?.health, 'green', cat.text);
  assert.equal(row['docs.count'], String(ids.length), cat.text);
}

// Writes documents until the disk refuses one; every refusal must say why. Returns the ids
// acknowledged.
async function writeUntilRefused(srv, index, from, limit) {
  const acked = [];
  for (let i = from; i < from + limit; i++) {
    const r = await put(srv, index, `d${i}`, doc(i));
    if (r.status === 201) {
      acked.push(`d${i}`);
      continue;
    }
    assert.equal(r.status, 500, r.text);
    assert.equal(r.json.error.reason, NO_SPACE, r.text);
    return acked;
  }
  assert.fail(`the disk never filled up after ${limit} writes`);
}

describe('one server process per data directory', () => {
  test('a second server on the same data directory exits at start and names the holder', async () => {
    const first = await startServer({ config: NO_AUTH });
    try {
      assert.equal((await call(first, 'PUT', '/t1')).status, 200);
      assert.equal((await put(first, 't1', '1', { a: 1 })).status, 201);
      const uuid = JSON.parse(fs.readFileSync(path.join(first.dataDir, 'cluster_meta.json'), 'utf8')).indices.t1;
      const second = await runToExit({
        config: { ...NO_AUTH, 'server.host': '127.0.0.1', 'server.port': await freePort(), 'data.dir': first.dataDir },
      });
      assert.equal(second.code, 1, second.stderr);
      assert.match(second.stderr, new RegExp(`^data directory ${first.dataDir} is in use by another server process \\(pid ${first.proc.pid}\\)$`, 'm'));
      assert.doesNotMatch(second.stdout, /listening on/);
      // The first server and its files are untouched.
      const got = await call(first, 'GET', '/t1/_doc/1');
      assert.deepEqual(got.json._source, { a: 1 });
      assert.equal(JSON.parse(fs.readFileSync(path.join(first.dataDir, 'cluster_meta.json'), 'utf8')).indices.t1, uuid);

      // The lock goes with its process, also one that is killed: the directory serves again.
      await first.stop('SIGKILL', { keepData: true });
      const next = await startServer({ config: NO_AUTH, dataDir: first.dataDir });
      try {
        assert.deepEqual((await call(next, 'GET', '/t1/_doc/1')).json._source, { a: 1 });
      } finally {
        await next.stop();
      }
    } finally {
      await first.stop();
      fs.rmSync(first.dataDir, { recursive: true, force: true });
    }
  });
});

describe('an index that could not open, on the dialect ports', () => {
  test('its requests are answered 503 with why, never as an empty or missing collection, until it opens', async () => {
    const ports = { qdrant: await freePort(), chroma: await freePort(), pinecone: await freePort() };
    const config = {
      ...NO_AUTH,
      'dialects.qdrant-port': String(ports.qdrant),
      'dialects.chroma-port': String(ports.chroma),
      'dialects.pinecone-port': String(ports.pinecone),
      'dialects.pinecone-index': 'vec',
    };
    const at = (port, method, target, body) =>
      fetch(`http://127.0.0.1:${port}${target}`, {
        method,
        headers: { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      }).then(async (r) => ({ status: r.status, text: await r.text() }));
    const chroma = (tail) => `/api/v2/tenants/default_tenant/databases/default_database/collections/vec${tail}`;
    const requests = [
      // [what, port, method, path, body, what an open index answers in the text]
      ['qdrant collection', 'qdrant', 'GET', '/collections/vec', undefined, /"points_count":2/],
      ['qdrant retrieve', 'qdrant', 'POST', '/collections/vec/points', { ids: [1, 2] }, /"id":1/],
      ['qdrant search', 'qdrant', 'POST', '/collections/vec/points/search', { vector: [1, 0], limit: 2 }, /"id":1/],
      ['qdrant scroll', 'qdrant', 'POST', '/collections/vec/points/scroll', {}, /"id":1/],
      ['qdrant count', 'qdrant', 'POST', '/collections/vec/points/count', {}, /"count":2/],
      ['chroma count', 'chroma', 'GET', chroma('/count'), undefined, /^2$/],
      ['chroma get', 'chroma', 'POST', chroma('/get'), {}, /"ids":\["1","2"\]/],
      ['chroma get by id', 'chroma', 'POST', chroma('/get'), { ids: ['1'] }, /"ids":\["1"\]/],
      ['chroma query', 'chroma', 'POST', chroma('/query'), { query_embeddings: [[1, 0]], n_results: 1 }, /"ids":\[\["1"\]\]/],
      ['pinecone stats', 'pinecone', 'POST', '/describe_index_stats', {}, /"totalVectorCount":2/],
      ['pinecone query', 'pinecone', 'POST', '/query', { vector: [1, 0], topK: 1 }, /"id":"1"/],
    ];

    let srv = await startServer({ config });
    try {
      const up = await at(ports.pinecone, 'POST', '/vectors/upsert', { vectors: [{ id: '1', values: [1, 0] }, { id: '2', values: [0, 1] }] });
      assert.equal(up.status, 200, up.text);
      for (const [what, port, method, target, body, open] of requests) {
        const r = await at(ports[port], method, target, body);
        assert.equal(r.status, 200, `${what} (open): ${r.text}`);
        assert.match(r.text, open, `${what} (open)`);
      }
      await srv.stop('SIGTERM', { keepData: true });

      // The index cannot open at the next start: its metadata file is gone.
      const uuid = JSON.parse(fs.readFileSync(path.join(srv.dataDir, 'cluster_meta.json'), 'utf8')).indices.vec;
      const metaFile = path.join(srv.dataDir, 'indices', uuid, 'meta.json');
      const saved = fs.readFileSync(metaFile);
      fs.rmSync(metaFile);
      srv = await startServer({ config, dataDir: srv.dataDir });
      for (const [what, port, method, target, body] of requests) {
        const r = await at(ports[port], method, target, body);
        assert.equal(r.status, 503, `${what}: ${r.text}`);
        assert.match(r.text, /index \[vec\] is not open: failed to open: MetaMissing/, what);
      }

      // Back in place: it opens on request and every port answers from it again.
      fs.writeFileSync(metaFile, saved);
      assert.equal((await call(srv, 'POST', '/vec/_open')).status, 200);
      for (const [what, port, method, target, body, open] of requests) {
        const r = await at(ports[port], method, target, body);
        assert.equal(r.status, 200, `${what} (reopened): ${r.text}`);
        assert.match(r.text, open, `${what} (reopened)`);
      }
    } finally {
      await srv.stop();
    }
  });
});

describe('a full disk', { skip: canMount }, () => {
  let disk;
  before(() => {
    disk = mountTmpfs(64);
  });
  after(() => disk?.unmount());

  test('refuses writes with its cause, keeps reads right, and takes writes again once there is room', async () => {
    const dataDir = path.join(disk.dir, 'data');
    const srv = await startServer({ config: NO_AUTH, dataDir });
    try {
      assert.equal((await call(srv, 'PUT', '/t1')).status, 200);
      const acked = [];
      for (let i = 0; i < 20; i++) {
        assert.equal((await put(srv, 't1', `d${i}`, doc(i))).status, 201);
        acked.push(`d${i}`);
      }
      const filler = fill(disk.dir);
      acked.push(...(await writeUntilRefused(srv, 't1', 20, 5000)));
      await assertHolds(srv, 't1', acked);

      // Every other kind of write is refused alike while the disk is full, and reads stay
      // right after each refusal. (A refusal makes the store reopen its database, which may
      // give back room its log held, so the disk is filled up again before each.)
      const refusals = [
        ['index', () => put(srv, 't1', 'late', doc(1))],
        ['update', () => call(srv, 'POST', '/t1/_update/d0', { doc: { n: 99 } })],
        ['delete', () => call(srv, 'DELETE', '/t1/_doc/d1')],
        ['create index', () => call(srv, 'PUT', '/t2')],
        ['auto-created index', () => put(srv, 'fresh', '1', doc(1))],
      ];
      for (const [what, run] of refusals) {
        fill(disk.dir);
        const r = await run();
        assert.equal(r.status, 500, `${what}: ${r.text}`);
        assert.equal(r.json.error.reason, NO_SPACE, `${what}: ${r.text}`);
        await assertHolds(srv, 't1', acked);
      }
      fill(disk.dir);
      const bulk = await call(srv, 'POST', '/_bulk', `${JSON.stringify({ index: { _index: 't1', _id: 'b1' } })}\n${JSON.stringify(doc(1))}\n`);
      assert.equal(bulk.json.items[0].index.status, 500, bulk.text);
      assert.equal(bulk.json.items[0].index.error.reason, NO_SPACE, bulk.text);
      assert.equal((await call(srv, 'HEAD', '/fresh')).status, 404);
      await assertHolds(srv, 't1', acked);

      // Room again: writes go through on the running server (a refused one may be answered
      // once more while the store waits to reopen its database).
      fs.rmSync(filler);
      let r;
      for (let tries = 0; tries < 40; tries++) {
        r = await put(srv, 't1', 'after', doc(7));
        if (r.status === 201) break;
        await sleep(100);
      }
      assert.equal(r.status, 201, r.text);
      acked.push('after');
      assert.equal((await call(srv, 'DELETE', '/t1/_doc/d1')).status, 200);
      acked.splice(acked.indexOf('d1'), 1);
      assert.equal((await call(srv, 'PUT', '/t2')).status, 200);
      assert.equal((await put(srv, 't2', '1', doc(1))).status, 201);
      await assertHolds(srv, 't1', acked);

      // And all of it survives a restart.
      await srv.stop('SIGTERM', { keepData: true });
      const again = await startServer({ config: NO_AUTH, dataDir });
      try {
        await assertHolds(again, 't1', acked);
        await assertHolds(again, 't2', ['1']);
      } finally {
        await again.stop();
      }
    } finally {
      await srv.stop();
      fs.rmSync(dataDir, { recursive: true, force: true });
      fs.rmSync(path.join(disk.dir, 'filler'), { force: true });
    }
  });

  test('the dialect ports refuse writes alike, with the cause, and take them again once there is room', async () => {
    const dataDir = path.join(disk.dir, 'data');
    const ports = { qdrant: await freePort(), chroma: await freePort(), pinecone: await freePort(), algolia: await freePort() };
    const srv = await startServer({
      dataDir,
      config: {
        ...NO_AUTH,
        'dialects.qdrant-port': String(ports.qdrant),
        'dialects.chroma-port': String(ports.chroma),
        'dialects.pinecone-port': String(ports.pinecone),
        'dialects.algolia-port': String(ports.algolia),
        'dialects.pinecone-index': 'pc',
      },
    });
    const at = (port, method, target, body) =>
      fetch(`http://127.0.0.1:${ports[port]}${target}`, {
        method,
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(body),
      }).then(async (r) => ({ status: r.status, text: await r.text() }));
    const pad = 'x'.repeat(3000);
    const chroma = '/api/v2/tenants/default_tenant/databases/default_database/collections';
    // [what, index, write of document i]
    const writes = [
      ['pinecone upsert', 'pc', (i) => at('pinecone', 'POST', '/vectors/upsert', { vectors: [{ id: `p${i}`, values: [1, 0], metadata: { pad } }] })],
      ['chroma add', 'ch', (i) => at('chroma', 'POST', `${chroma}/ch/add`, { ids: [`c${i}`], embeddings: [[1, 0]], documents: [pad] })],
      ['qdrant upsert', 'qd', (i) => at('qdrant', 'PUT', '/collections/qd/points', { points: [{ id: i + 1, vector: [1, 0], payload: { pad } }] })],
      ['algolia batch', 'alg', (i) => at('algolia', 'POST', '/1/indexes/alg/batch', { requests: [{ action: 'addObject', body: { objectID: `a${i}`, pad } }] })],
      ['algolia save', 'alg', (i) => at('algolia', 'PUT', `/1/indexes/alg/s${i}`, { pad })],
    ];
    try {
      assert.equal((await at('chroma', 'POST', chroma, { name: 'ch' })).status, 200);
      assert.equal((await at('qdrant', 'PUT', '/collections/qd', { vectors: { size: 2, distance: 'Cosine' } })).status, 200);
      const acked = { pc: 0, ch: 0, qd: 0, alg: 0 };
      for (const [what, index, write] of writes) {
        assert.equal((await write(10000)).status, 200, what);
        acked[index] += 1;
      }
      // Writes go on until the disk refuses one (the store's log keeps some room of its own).
      for (const [what, index, write] of writes) {
        fill(disk.dir);
        let r;
        for (let i = 0; i < 3000; i++) {
          r = await write(i);
          if (r.status !== 200) break;
          acked[index] += 1;
        }
        assert.equal(r.status, 500, `${what}: ${r.text}`);
        assert.match(r.text, /no space left on device/, what);
      }
      const counts = async () => Object.fromEntries(await Promise.all(Object.keys(acked).map(async (ix) => [ix, (await call(srv, 'GET', `/${ix}/_count`)).json?.count])));
      assert.deepEqual(await counts(), acked);

      // Room again: every port writes on the running server.
      fs.rmSync(path.join(disk.dir, 'filler'));
      for (const [what, index, write] of writes) {
        let r;
        for (let tries = 0; tries < 40; tries++) {
          r = await write(20000);
          if (r.status === 200) break;
          await sleep(100);
        }
        assert.equal(r.status, 200, `${what} once there is room: ${r.text}`);
        acked[index] += 1;
      }
      assert.deepEqual(await counts(), acked);
    } finally {
      await srv.stop();
      fs.rmSync(dataDir, { recursive: true, force: true });
      fs.rmSync(path.join(disk.dir, 'filler'), { force: true });
    }
  });

  // Restarts with one page free: the server starts, the index cannot open its store, and
  // `reopen` is how the test brings it back once the filler is gone.
  async function restartWithLittleRoom(dataDir, { config = {}, reopen, aliasChange = true }) {
    let srv = await startServer({ config: NO_AUTH, dataDir });
    const acked = [];
    try {
      assert.equal((await call(srv, 'PUT', '/t1')).status, 200);
      for (let i = 0; i < 300; i++) {
        assert.equal((await put(srv, 't1', `d${i}`, doc(i))).status, 201);
        acked.push(`d${i}`);
      }
      const uuid = JSON.parse(fs.readFileSync(path.join(dataDir, 'cluster_meta.json'), 'utf8')).indices.t1;
      await srv.stop('SIGTERM', { keepData: true });
      const filler = fill(disk.dir, 4096);
      srv = await startServer({ config: { ...NO_AUTH, ...config }, dataDir });
      assert.match(srv.stderr(), new RegExp(`^warning: index t1 \\(${uuid}\\) failed to open: ResourceExhausted$`, 'm'));

      // Listed red, saying why.
      const cat = await call(srv, 'GET', '/_cat/indices?format=json');
      const row = cat.json.find((x) => x.index === 't1');
      assert.equal(row?.health, 'red', cat.text);
      assert.equal(row.status, 'failed_to_open:ResourceExhausted', cat.text);
      assert.equal(row.uuid, uuid);
      assert.equal((await call(srv, 'GET', '/_cluster/health')).json.status, 'red');

      // Its requests are answered 503 with the cause; nothing creates a new index over it.
      const why = /^index \[t1\] is not open: failed to open: ResourceExhausted \(no space left on device\)$/;
      const asked = [
        ['get', () => call(srv, 'GET', '/t1/_doc/d0')],
        ['count', () => call(srv, 'GET', '/t1/_count')],
        ['search', () => call(srv, 'POST', '/t1/_search', { query: { match_all: {} } })],
        ['index', () => put(srv, 't1', 'new', doc(1))],
        ['index without id', () => call(srv, 'POST', '/t1/_doc', doc(1))],
        ['refresh', () => call(srv, 'POST', '/t1/_refresh')],
        ['open', () => call(srv, 'POST', '/t1/_open')],
      ];
      for (const [what, run] of asked) {
        const r = await run();
        assert.equal(r.status, 503, `${what}: ${r.text}`);
        assert.equal(r.json.error.type, 'unavailable_shards_exception', `${what}: ${r.text}`);
        assert.match(r.json.error.reason, why, `${what}: ${r.text}`);
      }
      const bulk = await call(srv, 'POST', '/_bulk', `${JSON.stringify({ index: { _index: 't1', _id: 'b' } })}\n{"a":1}\n`);
      assert.equal(bulk.json.items[0].index.status, 503, bulk.text);
      const mget = await call(srv, 'POST', '/_mget', { docs: [{ _index: 't1', _id: 'd0' }] });
      assert.equal(mget.json.docs[0].found, undefined, mget.text);
      assert.match(mget.json.docs[0].error.reason, why, mget.text);
      const create = await call(srv, 'PUT', '/t1');
      assert.equal(create.status, 400, create.text);
      assert.equal(create.json.error.type, 'resource_already_exists_exception');

      // Another metadata change (an alias, which fits in the page left: tries to open the
      // index give back what they began) keeps it listed.
      if (aliasChange) {
        const alias = await call(srv, 'POST', '/_aliases', { actions: [{ add: { index: 't1', alias: 'a1' } }] });
        assert.equal(alias.status, 200, alias.text);
        const meta = JSON.parse(fs.readFileSync(path.join(dataDir, 'cluster_meta.json'), 'utf8'));
        assert.equal(meta.indices.t1, uuid, JSON.stringify(meta));
        assert.equal(meta.aliases.a1, 't1', JSON.stringify(meta));
      }
      // A new index needs room too: refused for the disk, not created half-way.
      const t2 = await call(srv, 'PUT', '/t2');
      assert.equal(t2.status, 500, t2.text);
      assert.equal(t2.json.error.reason, NO_SPACE);

      // Room again: the index opens with every acknowledged document.
      fs.rmSync(filler);
      await reopen(srv);
      await assertHolds(srv, 't1', acked);
      if (aliasChange) assert.equal((await call(srv, 'GET', '/a1/_count')).json.count, acked.length);
      assert.equal((await put(srv, 't1', 'after', doc(1))).status, 201);
      assert.equal((await call(srv, 'PUT', '/t2')).status, 200);
      assert.equal((await call(srv, 'GET', '/_cluster/health')).json.status, 'green');
    } finally {
      await srv.stop();
      fs.rmSync(dataDir, { recursive: true, force: true });
      fs.rmSync(path.join(disk.dir, 'filler'), { force: true });
    }
  }

  test('an index that cannot open at start is kept, answers 503 with why, and opens on _open', async () => {
    await restartWithLittleRoom(path.join(disk.dir, 'data'), {
      reopen: async (srv) => {
        const r = await call(srv, 'POST', '/t1/_open');
        assert.equal(r.status, 200, r.text);
        assert.match(srv.stdout(), /^index t1 \(\w+\) opened$/m);
      },
    });
  });

  test('an index that cannot open at start opens by itself once there is room', async () => {
    // The retries run every second here, so the page left is not always free for an alias.
    await restartWithLittleRoom(path.join(disk.dir, 'data'), {
      config: { 'zvec.optimize-interval-s': 1 },
      aliasChange: false,
      reopen: async (srv) => {
        for (let tries = 0; tries < 100 && !/^index t1 \(\w+\) opened$/m.test(srv.stdout()); tries++) await sleep(100);
        assert.match(srv.stdout(), /^index t1 \(\w+\) opened$/m);
      },
    });
  });
});
