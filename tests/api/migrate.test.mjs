// The console's migration API: status, methods and bad input, source descriptions, the
// credentials each kind of source receives, discovery per kind, job control and the guard
// against copying an index into itself.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client as OsClient } from '@opensearch-project/opensearch';
import { Client as EsClient } from '@elastic/elasticsearch';
import { startServer, freePort } from './lib/server.mjs';
import { call } from './lib/http.mjs';
import {
  startFake, searchRoutes, qdrantRoutes, chromaRoutes, pineconeRoutes, weaviateRoutes, solrRoutes, CHROMA_BASE,
} from './lib/fake_sources.mjs';
import { migrate, waitJob, runJob } from './lib/migrate_helpers.mjs';
import { startCluster } from './lib/cluster.mjs';

const BAD_SOURCE = {
  error: 'bad source: need source_type and an http:// or https:// url',
  status: 400,
};

describe('migration API', () => {
  let B;
  const fakes = {};
  before(async () => {
    B = await startServer({ config: { 'server.api-key': 'none' } });
    fakes.search = await startFake(searchRoutes({
      logs: { docs: [{ _id: '1', _source: { a: 1 } }] },
      '.kibana': { docs: [] },
      nulls: { docs: [], docsCount: null },
    }));
    fakes.qdrant = await startFake(qdrantRoutes({
      a: { vectors: { size: 2, distance: 'Cosine' }, points: [{ id: 1, vector: [1, 0], payload: {} }] },
      b: { vectors: { size: 2, distance: 'Cosine' }, points: [] },
    }));
    fakes.chroma = await startFake(chromaRoutes([
      { name: 'c1', id: 'id-1', dimension: 2, records: [{ id: 'x', embedding: [1, 2] }, { id: 'y', embedding: [3, 4] }] },
    ]));
    fakes.pinecone = await startFake(pineconeRoutes({ dimension: 2, vectors: [{ id: 'v', values: [1, 2] }] }));
    fakes.weaviate = await startFake(weaviateRoutes({
      Article: { properties: [], objects: [{ id: 'a', properties: {} }, { id: 'b', properties: {} }] },
      'Bad-Name': { properties: [], objects: [] },
    }));
    fakes.solrCloud = await startFake(solrRoutes({ collections: { books: [{ id: 1 }, { id: 2 }, { id: 3 }] } }));
    fakes.solrCores = await startFake(solrRoutes({ cores: { core1: [{ id: 'a' }], core2: [] } }));
    fakes.solrEmpty = await startFake(solrRoutes({ cores: {} }));
  });
  after(async () => {
    for (const f of Object.values(fakes)) await f.stop();
    await B?.stop();
  });

  test('status before any job, both methods; other operations need POST and JSON', async () => {
    for (const method of ['GET', 'POST']) {
      const res = await migrate(B, 'status', undefined, method);
      assert.equal(res.status, 200);
      assert.deepEqual(res.json, { state: 'idle' });
    }
    const cases = [
      // [method, op, body, status, answer]
      ['GET', 'start', undefined, 405, { error: 'POST required', status: 405 }],
      ['GET', 'discover', undefined, 405, { error: 'POST required', status: 405 }],
      ['POST', 'discover', '{"source_type":', 400, { error: 'invalid JSON', status: 400 }],
      ['POST', 'start', 'not json', 400, { error: 'invalid JSON', status: 400 }],
      ['POST', 'discover', [], 400, BAD_SOURCE],
      ['POST', 'start', { source_type: 'qdrant', url: fakes.qdrant.url }, 400, { error: 'indexes array required', status: 400 }],
      ['POST', 'start', { source_type: 'qdrant', url: fakes.qdrant.url, indexes: [] }, 400, { error: 'indexes array required', status: 400 }],
      ['POST', 'start', { source_type: 'qdrant', url: fakes.qdrant.url, indexes: 'a' }, 400, { error: 'indexes array required', status: 400 }],
      ['POST', 'other', { source_type: 'qdrant', url: fakes.qdrant.url }, 404, { error: 'unknown migrate op', status: 404 }],
    ];
    for (const [method, op, body, status, answer] of cases) {
      const res = await migrate(B, op, body, method);
      assert.equal(res.status, status, `${method} ${op} ${JSON.stringify(body)}`);
      assert.deepEqual(res.json, answer, `${method} ${op} ${JSON.stringify(body)}`);
    }
    // Bad input started nothing.
    assert.deepEqual((await migrate(B, 'status', undefined, 'GET')).json, { state: 'idle' });
  });

  test('source descriptions: schemes, paths, ports, type texts and hosts', async () => {
    const port = fakes.qdrant.port;
    const good = [
      `http://127.0.0.1:${port}`,
      `http://127.0.0.1:${port}/some/path?x=1`,
      `127.0.0.1:${port}`,
      `localhost:${port}/`,
    ];
    for (const url of good) {
      const res = await migrate(B, 'discover', { source_type: 'qdrant', url });
      assert.equal(res.status, 200, url);
      assert.deepEqual(res.json.indexes.map((i) => i.name), ['a', 'b'], url);
    }
    const bad = [
      { source_type: 'qdrant', url: 'http://127.0.0.1:' },
      { source_type: 'qdrant', url: 'http://127.0.0.1:99999' },
      { source_type: 'qdrant', url: 'http://127.0.0.1:65536' },
      { source_type: 'qdrant', url: 'http://127.0.0.1:abc' },
      { source_type: 'qdrant', url: `http://:${port}` },
      { source_type: 'qdrant', url: 'http://' },
      { source_type: 'qdrant', url: '' },
      { source_type: 'qdrant', url: 7 },
      { source_type: 'qdrant' },
      { source_type: 'Qdrant', url: `127.0.0.1:${port}` },
      { source_type: 'QDRANT', url: `127.0.0.1:${port}` },
      { source_type: 'mongodb', url: `127.0.0.1:${port}` },
      { url: `127.0.0.1:${port}` },
      // hosts that would reach somewhere else than they read, or change the request head
      { source_type: 'qdrant', url: `http://user@127.0.0.1:${port}` },
      { source_type: 'qdrant', url: `http://[::1]:${port}` },
      { source_type: 'qdrant', url: `http://127.0.0.1 :${port}` },
      { source_type: 'qdrant', url: `http://127.0.0.1\r\nX-A: b:${port}` },
      { source_type: 'qdrant', url: `http://127.0.0.1\u0000:${port}` },
      // keys that would end their header line
      { source_type: 'qdrant', url: `127.0.0.1:${port}`, api_key: 'k\r\nX-Injected: 1' },
      { source_type: 'opensearch', url: `127.0.0.1:${port}`, api_key: 'k\n' },
      { source_type: 'pinecone', url: `127.0.0.1:${port}`, api_key: 'k\u0000' },
    ];
    for (const body of bad) {
      for (const op of ['discover', 'start']) {
        const res = await migrate(B, op, { ...body, indexes: ['a'] });
        assert.equal(res.status, 400, `${op} ${JSON.stringify(body)}`);
        assert.deepEqual(res.json, BAD_SOURCE, `${op} ${JSON.stringify(body)}`);
      }
    }
    // Port 443 is the default of https://, 80 of a bare host: nothing listens there in the test
    // box, so both are unreachable rather than refused as bad input.
    for (const url of ['https://127.0.0.1', '127.0.0.1']) {
      const res = await migrate(B, 'discover', { source_type: 'qdrant', url });
      assert.equal(res.status, 502, url);
    }
    assert.equal(fakes.qdrant.requests.some((r) => r.headers['x-injected']), false);
    assert.deepEqual((await migrate(B, 'status', undefined, 'GET')).json, { state: 'idle' });
  });

  test('each kind of source receives its own credential header, and only that', async () => {
    const cases = [
      // [fake, type, key, header, value]
      [fakes.search, 'opensearch', 'user:pa:ss', 'authorization', `Basic ${Buffer.from('user:pa:ss').toString('base64')}`],
      [fakes.search, 'elasticsearch', 'tok123', 'authorization', 'Bearer tok123'],
      [fakes.qdrant, 'qdrant', 'user:pw', 'api-key', 'user:pw'],
      [fakes.chroma, 'chroma', 'ck', 'authorization', 'Bearer ck'],
      [fakes.pinecone, 'pinecone', 'pk-1', 'api-key', 'pk-1'],
      [fakes.weaviate, 'weaviate', 'wk', 'authorization', 'Bearer wk'],
      [fakes.solrCloud, 'solr', 'solr:Rocks', 'authorization', `Basic ${Buffer.from('solr:Rocks').toString('base64')}`],
    ];
    for (const [fake, type, key, header, value] of cases) {
      fake.reset();
      const res = await migrate(B, 'discover', { source_type: type, url: fake.url, api_key: key });
      assert.equal(res.status, 200, type);
      assert.ok(fake.requests.length > 0, type);
      for (const r of fake.requests) {
        assert.equal(r.headers[header], value, `${type} ${r.target}`);
        const other = header === 'authorization' ? 'api-key' : 'authorization';
        assert.equal(r.headers[other], undefined, `${type} ${r.target}`);
      }
      if (type === 'pinecone') assert.ok(fake.requests[0].rawHeaders.includes('Api-Key'));
      assert.equal(JSON.stringify(res.json).includes(key), false);
    }
    for (const key of [undefined, '', 5]) {
      fakes.qdrant.reset();
      await migrate(B, 'discover', { source_type: 'qdrant', url: fakes.qdrant.url, api_key: key });
      for (const r of fakes.qdrant.requests) {
        assert.equal(r.headers['api-key'], undefined);
        assert.equal(r.headers.authorization, undefined);
      }
    }
  });

  test('discovery per kind', async () => {
    const d = async (type, fake) => migrate(B, 'discover', { source_type: type, url: fake.url });
    // Hidden indexes are left out; a null count is 0.
    for (const type of ['opensearch', 'elasticsearch']) {
      assert.deepEqual((await d(type, fakes.search)).json, { indexes: [{ name: 'logs', docs: 1 }, { name: 'nulls', docs: 0 }] });
    }
    // A collection whose info request fails is still listed, with 0.
    fakes.qdrant.reset();
    fakes.qdrant.rules.push({ match: /^\/collections\/b$/, reply: 'close' });
    assert.deepEqual((await d('qdrant', fakes.qdrant)).json, { indexes: [{ name: 'a', docs: 1 }, { name: 'b', docs: 0 }] });
    fakes.qdrant.reset();
    assert.deepEqual((await d('chroma', fakes.chroma)).json, { indexes: [{ name: 'c1', docs: 2 }] });
    assert.ok(fakes.chroma.requests.some((r) => r.target === `${CHROMA_BASE}/id-1/count`));
    // Without "/indexes" a Pinecone host is one index named pinecone.
    assert.deepEqual((await d('pinecone', fakes.pinecone)).json, { indexes: [{ name: 'pinecone', docs: 1 }] });
    const named = await startFake(pineconeRoutes({ dimension: 2, indexName: 'prod', vectors: [] }));
    assert.deepEqual((await d('pinecone', named)).json, { indexes: [{ name: 'prod', docs: 0 }] });
    await named.stop();
    // A class name that is not a GraphQL name is never put into a query: its count is 0.
    fakes.weaviate.reset();
    assert.deepEqual((await d('weaviate', fakes.weaviate)).json, { indexes: [{ name: 'Article', docs: 2 }, { name: 'Bad-Name', docs: 0 }] });
    const queries = fakes.weaviate.requests.filter((r) => r.target === '/v1/graphql').map((r) => JSON.parse(r.body).query);
    assert.deepEqual(queries, ['{ Aggregate { Article { meta { count } } } }']);
    // SolrCloud lists collections; a stand-alone Solr falls back to its cores.
    assert.deepEqual((await d('solr', fakes.solrCloud)).json, { indexes: [{ name: 'books', docs: 3 }] });
    assert.deepEqual((await d('solr', fakes.solrCores)).json, { indexes: [{ name: 'core1', docs: 1 }, { name: 'core2', docs: 0 }] });
    assert.deepEqual((await d('solr', fakes.solrEmpty)).json, { indexes: [] });
  });

  test('discovery failures: no answer, and an answer of the wrong kind', async () => {
    const closed = await freePort();
    for (const type of ['opensearch', 'qdrant', 'chroma', 'pinecone', 'weaviate', 'solr']) {
      const res = await migrate(B, 'discover', { source_type: type, url: `http://127.0.0.1:${closed}` });
      assert.equal(res.status, 502, type);
      assert.deepEqual(res.json, { error: 'source unreachable', status: 502 }, type);
    }
    const unexpected = { error: 'source returned an unexpected response', status: 502 };
    const cases = [
      // [type, fake, rule]
      ['opensearch', fakes.search, { match: /_cat\/indices/, reply: { status: 500, body: { error: 'boom' } } }],
      ['opensearch', fakes.search, { match: /_cat\/indices/, reply: 'notjson' }],
      ['opensearch', fakes.search, { match: /_cat\/indices/, reply: { status: 200, body: { not: 'an array' } } }],
      ['opensearch', fakes.search, { match: /_cat\/indices/, reply: 'close' }],
      ['qdrant', fakes.qdrant, { match: /^\/collections$/, reply: { status: 200, body: { result: {} } } }],
      ['chroma', fakes.chroma, { match: /collections$/, reply: { status: 401, body: { error: 'Unauthorized' } } }],
      ['pinecone', fakes.pinecone, { match: /describe_index_stats/, reply: { status: 403, body: {} } }],
      ['weaviate', fakes.weaviate, { match: /v1\/schema/, reply: { status: 200, body: { classes: {} } } }],
      ['solr', fakes.solrCores, { match: /admin\/cores/, reply: 'notjson' }],
    ];
    for (const [type, fake, rule] of cases) {
      fake.reset();
      fake.rules.push(rule);
      const res = await migrate(B, 'discover', { source_type: type, url: fake.url });
      assert.equal(res.status, 502, `${type} ${rule.match}`);
      assert.deepEqual(res.json, rule.reply === 'close' ? { error: 'source unreachable', status: 502 } : unexpected, `${type} ${rule.match}`);
      fake.reset();
    }
  });

  test('job control: busy, a start after a failed job, names and labels, no credentials shown', async () => {
    const slow = await startFake(qdrantRoutes({
      Slow: { vectors: { size: 2, distance: 'Cosine' }, points: [{ id: 1, vector: [1, 0], payload: { k: 'v' } }] },
    }));
    slow.rules.push({ match: /points\/scroll/, times: 1, delayMs: 1500 });
    const started = await migrate(B, 'start', { source_type: 'qdrant', url: slow.url, api_key: 'secret-key-1', indexes: ['Slow', 'Missing'] });
    assert.deepEqual(started.json, { started: true });
    const running = (await migrate(B, 'status', undefined, 'GET')).json;
    assert.equal(running.state, 'running');
    assert.equal(running.source, `qdrant 127.0.0.1:${slow.port}`);
    const busy = await migrate(B, 'start', { source_type: 'qdrant', url: slow.url, indexes: ['Other'] });
    assert.equal(busy.status, 409);
    assert.deepEqual(busy.json, { error: 'a migration is already running', status: 409 });
    const still = (await migrate(B, 'status', undefined, 'GET')).json;
    assert.deepEqual(still.indexes.map((i) => i.name), ['Slow', 'Missing']);
    const failed = await waitJob(B);
    assert.equal(failed.state, 'failed');
    assert.equal(JSON.stringify(failed).includes('secret-key-1'), false);
    assert.deepEqual(failed.indexes.map((i) => [i.name, i.target, i.state]), [['Slow', 'slow', 'done'], ['Missing', 'missing', 'failed']]);
    assert.equal(failed.indexes[0].target_count, 1);
    assert.equal(failed.indexes[1].error, 'bad collection info');
    assert.equal(typeof failed.started_ms, 'number');

    // A new start replaces the failed job; names are neither checked nor deduplicated. (The
    // first job's index goes first: a copy never lands in an index that is there already.)
    assert.equal((await call(B, 'DELETE', '/slow')).status, 200);
    const again = await runJob(B, { source_type: 'qdrant', url: slow.url }, ['Slow', 7, 'Slow']);
    assert.equal(again.state, 'done');
    assert.deepEqual(again.indexes.map((i) => [i.name, i.state, i.copied]), [['Slow', 'done', 1], ['Slow', 'done', 1]]);
    assert.equal((await call(B, 'GET', '/slow/_count')).json.count, 1);
    // Only text elements are names: a list without any gives a job with nothing to do.
    const none = await runJob(B, { source_type: 'qdrant', url: slow.url }, [1, null, {}]);
    assert.deepEqual([none.state, none.indexes], ['done', []]);
    await slow.stop();
  });

  test('an index is never migrated into itself, however this server is named', async () => {
    await call(B, 'PUT', '/selfie/_doc/1?refresh=true', { a: 1 });
    for (const url of [B.url, `127.0.0.1:${B.port}`, `localhost:${B.port}`, `http://localhost:${B.port}/x`]) {
      for (const type of ['opensearch', 'elasticsearch', 'qdrant']) {
        const res = await migrate(B, 'start', { source_type: type, url, indexes: ['selfie'] });
        assert.equal(res.status, 400, url);
        assert.deepEqual(res.json, { error: 'the source is this server; an index cannot be migrated into itself', status: 400 });
      }
    }
    // Discovery of this server is harmless and allowed.
    const res = await migrate(B, 'discover', { source_type: 'opensearch', url: B.url });
    assert.ok(res.json.indexes.some((i) => i.name === 'selfie'));
  });
});

describe('migration sources over TLS and from real servers', () => {
  let dir;
  let cert;
  let B;
  let tlsFake;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-mig-tls-'));
    cert = { cert: path.join(dir, 'src.crt'), key: path.join(dir, 'src.key') };
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=localhost',
      '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1', '-keyout', cert.key, '-out', cert.cert,
    ], { stdio: 'ignore' });
    B = await startServer({ config: { 'server.api-key': 'none', 'tls.ca-file': cert.cert } });
    tlsFake = await startFake(weaviateRoutes({
      Doc: { properties: [{ name: 'title', dataType: ['text'] }], objects: [{ id: 'a1', properties: { title: 'hello' }, vector: [0.5, 0.5] }] },
    }), { tls: { cert: fs.readFileSync(cert.cert), key: fs.readFileSync(cert.key) } });
  });
  after(async () => {
    await tlsFake?.stop();
    await B?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('an https source whose certificate the configured CA file trusts', async () => {
    const res = await migrate(B, 'discover', { source_type: 'weaviate', url: `https://localhost:${tlsFake.port}`, api_key: 'wk' });
    assert.deepEqual(res.json, { indexes: [{ name: 'Doc', docs: 1 }] });
    const st = await runJob(B, { source_type: 'weaviate', url: `https://127.0.0.1:${tlsFake.port}/v1` }, ['Doc']);
    assert.equal(st.state, 'done', JSON.stringify(st));
    assert.deepEqual((await call(B, 'GET', '/doc/_doc/a1')).json._source, { title: 'hello', vector: [0.5, 0.5] });
    // Plain http to the TLS port gets no answer it can read.
    const plain = await migrate(B, 'discover', { source_type: 'weaviate', url: `http://127.0.0.1:${tlsFake.port}` });
    assert.equal(plain.status, 502);
  });

  test('another server process seeded with the OpenSearch and Elasticsearch clients', async () => {
    const A = await startServer({ config: { 'server.api-key': 'akey' } });
    const E = await startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' } });
    try {
      const os = new OsClient({ node: A.url, headers: { authorization: 'Bearer akey' } });
      await os.indices.create({ index: 'products', body: { mappings: { properties: { name: { type: 'text' } } } } });
      await os.bulk({ refresh: true, body: [{ index: { _index: 'products', _id: 'p1' } }, { name: 'lamp' }, { index: { _index: 'products', _id: 'p2' } }, { name: 'desk' }] });
      const found = await migrate(B, 'discover', { source_type: 'opensearch', url: A.url, api_key: 'akey' });
      assert.deepEqual(found.json, { indexes: [{ name: 'products', docs: 2 }] });
      const denied = await migrate(B, 'discover', { source_type: 'opensearch', url: A.url, api_key: 'wrong' });
      assert.deepEqual(denied.json, { error: 'source returned an unexpected response', status: 502 });

      // The copy reads A through its own scroll, 500 hits a page, and keeps mapping and ids.
      const more = [];
      for (let i = 0; i < 1200; i++) more.push({ index: { _index: 'products', _id: `m${i}` } }, { name: `item ${i}`, n: i });
      await os.bulk({ refresh: true, body: more });
      const st = await runJob(B, { source_type: 'opensearch', url: A.url, api_key: 'akey' }, ['products']);
      assert.equal(st.state, 'done', JSON.stringify(st));
      assert.deepEqual([st.indexes[0].source_count, st.indexes[0].copied, st.indexes[0].target_count], [1202, 1202, 1202]);
      assert.equal((await call(B, 'GET', '/products/_mapping')).json.products.mappings.properties.name.type, 'text');
      assert.deepEqual((await call(B, 'GET', '/products/_doc/m1199')).json._source, { name: 'item 1199', n: 1199 });
      assert.deepEqual((await call(B, 'GET', '/products/_doc/p1')).json._source, { name: 'lamp' });

      const es = new EsClient({ node: E.url });
      await es.indices.create({ index: 'orders', mappings: { properties: { total: { type: 'integer' } } } });
      await es.bulk({ refresh: true, operations: [{ index: { _index: 'orders', _id: 'o1' } }, { total: 3 }] });
      const esFound = await migrate(B, 'discover', { source_type: 'elasticsearch', url: E.url });
      assert.deepEqual(esFound.json, { indexes: [{ name: 'orders', docs: 1 }] });
      const est = await runJob(B, { source_type: 'elasticsearch', url: E.url }, ['orders']);
      assert.equal(est.state, 'done', JSON.stringify(est));
      assert.deepEqual((await call(B, 'GET', '/orders/_doc/o1')).json._source, { total: 3 });
      assert.equal((await call(B, 'GET', '/orders/_mapping')).json.orders.mappings.properties.total.type, 'integer');
      await es.close();
      await os.close();
    } finally {
      await A.stop();
      await E.stop();
    }
  });
});

describe('migration in a cluster', () => {
  test('only the node that takes writes starts a copy', async () => {
    const cluster = await startCluster({ size: 2 });
    const fake = await startFake(qdrantRoutes({ c: { vectors: { size: 2 }, points: [{ id: 1, vector: [1, 2] }] } }));
    try {
      const primary = cluster.indexOf(await cluster.waitConverged());
      const other = 1 - primary;
      const body = { source_type: 'qdrant', url: fake.url, indexes: ['c'] };
      const refused = await cluster.call(other, 'POST', '/_console/migrate/start', body);
      assert.equal(refused.status, 503);
      assert.deepEqual(refused.json, { error: 'migration must run on the node that takes writes', status: 503 });
      assert.deepEqual((await cluster.call(other, 'GET', '/_console/migrate/status')).json, { state: 'idle' });
      const accepted = await cluster.call(primary, 'POST', '/_console/migrate/start', body);
      assert.deepEqual(accepted.json, { started: true });
    } finally {
      await fake.stop();
      await cluster.stop();
    }
  });
});
