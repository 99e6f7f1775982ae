// Snapshots in an S3-compatible store (s3rver, behind a front that checks every request's
// signature): what a snapshot stores and nothing more, background jobs, listings and deletions
// across pages, restore, hostile keys, a wrong secret, TLS, and the Host value at the default
// port.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { GetObjectCommand, ListObjectsV2Command, PutObjectCommand } from '@aws-sdk/client-s3';

import { call } from './lib/http.mjs';
import { ACCESS_KEY, SECRET_KEY, makeCert, sdkClient, startS3rver, startSigningFront } from './lib/s3.mjs';
import { freePort, startServer } from './lib/server.mjs';
import { createIndex, errBody, waitFor } from './lib/snapshots.mjs';

const ACK = { acknowledged: true };
const UPLOAD_FAILED = 'failed to upload snapshot to s3 (check bucket/credentials/endpoint)';
const DOWNLOAD_FAILED = '[_snapshot] missing snapshot or s3 download failed';

async function listAll(client, Bucket, Prefix) {
  const keys = [];
  let ContinuationToken;
  do {
    const page = await client.send(new ListObjectsV2Command({ Bucket, Prefix, ContinuationToken }));
    for (const o of page.Contents ?? []) keys.push(o.Key);
    ContinuationToken = page.IsTruncated ? page.NextContinuationToken : undefined;
  } while (ContinuationToken);
  return keys;
}

async function getText(client, Bucket, Key) {
  const r = await client.send(new GetObjectCommand({ Bucket, Key }));
  return r.Body.transformToString();
}

// Puts `n` small objects named prefix + number, a few at a time.
async function plant(client, Bucket, prefix, n) {
  for (let i = 0; i < n; i += 50) {
    const batch = [];
    for (let j = i; j < Math.min(n, i + 50); j++) {
      batch.push(client.send(new PutObjectCommand({ Bucket, Key: `${prefix}${String(j).padStart(5, '0')}`, Body: 'x' })));
    }
    await Promise.all(batch);
  }
}

async function docsOf(srv, name) {
  const r = await call(srv, 'POST', `/${name}/_search`, { size: 100, sort: [{ n: 'asc' }] });
  assert.equal(r.status, 200, r.text);
  return r.json.hits.hits.map((h) => [h._id, h._source]);
}

function stagingEntries(srv) {
  const dir = path.join(srv.dataDir, 'snapshot_staging');
  return fs.existsSync(dir) ? fs.readdirSync(dir) : [];
}

describe('s3 snapshots', () => {
  let srv;
  let store;
  let front;
  let client;
  const Bucket = 'snaps';
  const PREFIX = 'backups/';
  const docs = { 1: { t: 'a', n: 1 }, 2: { t: 'b', n: 2 } };
  const settings = (extra = {}) => ({
    bucket: Bucket, endpoint: '127.0.0.1', port: front.port, use_tls: false, region: 'us-east-1',
    access_key: ACCESS_KEY, secret_key: SECRET_KEY, prefix: PREFIX, ...extra,
  });

  before(async () => {
    store = await startS3rver({ bucket: Bucket });
    front = await startSigningFront(store.port);
    client = sdkClient(store.port);
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    await createIndex(srv, 'logs', docs);
    await createIndex(srv, 'metrics', { 7: { t: 'm', n: 7 } });
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/s3', { type: 's3', settings: settings() })).json, ACK);
  });
  after(async () => {
    await srv?.stop();
    await front?.stop();
    await store?.stop();
  });

  test('a snapshot at once stores exactly its manifest and index files, and empties staging', async () => {
    const r = await call(srv, 'PUT', '/_snapshot/s3/s1?wait_for_completion', { indices: 'logs' });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.snapshot.state, 'SUCCESS');
    const keys = await listAll(client, Bucket, '');
    assert.ok(keys.includes('backups/s1/meta.json'));
    for (const k of keys) assert.ok(k === 'backups/s1/meta.json' || k.startsWith('backups/s1/indices/logs/'), k);
    for (const f of ['meta.json']) assert.ok(keys.includes(`backups/s1/indices/logs/${f}`), f);
    assert.deepEqual(JSON.parse(await getText(client, Bucket, 'backups/s1/meta.json')), r.json.snapshot);
    assert.deepEqual(stagingEntries(srv), []);
    assert.equal(front.rejected, 0);
    // Every request carried the host it signed, with the port (not the scheme's default).
    assert.ok(front.seen.every((s) => s.host === `127.0.0.1:${front.port}`));
    // The name is taken by the manifest in the bucket.
    const again = await call(srv, 'PUT', '/_snapshot/s3/s1?wait_for_completion', { indices: 'logs' });
    assert.deepEqual(again.json, errBody(400, 'invalid_snapshot_name_exception', 'snapshot with the same name already exists'));
  });

  test('a background snapshot holds its name while it runs and is listed once uploaded', async () => {
    const body = { indices: Array(6).fill('logs').concat(['metrics']) };
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/s3/bg', body)).json, { accepted: true });
    // Its IN_PROGRESS manifest exists only in staging, yet a second creation must not clear it.
    const again = await call(srv, 'PUT', '/_snapshot/s3/bg?wait_for_completion', { indices: 'metrics' });
    assert.deepEqual(again.json, errBody(400, 'invalid_snapshot_name_exception', 'snapshot with the same name already exists'));
    // While it runs it reads IN_PROGRESS, as an fs snapshot does.
    const m = await waitFor(async () => {
      const g = await call(srv, 'GET', '/_snapshot/s3/bg');
      assert.equal(g.status, 200, g.text);
      return g.json.snapshots[0].state !== 'IN_PROGRESS' && g.json.snapshots[0];
    }, 'the background upload');
    assert.equal(m.state, 'SUCCESS');
    assert.deepEqual(m.indices, body.indices);
    await waitFor(async () => stagingEntries(srv).length === 0, 'staging to empty');
    const keys = await listAll(client, Bucket, 'backups/bg/');
    assert.ok(keys.some((k) => k.startsWith('backups/bg/indices/metrics/')));
  });

  test('GET _all lists only manifests, across pages', async () => {
    // Over a thousand other objects put the manifests on a later page.
    await plant(client, Bucket, 'backups/aaa-filler/', 1100);
    for (const all of ['_all', '*']) {
      const r = await call(srv, 'GET', `/_snapshot/s3/${all}`);
      assert.equal(r.status, 200);
      assert.deepEqual(r.json.snapshots.map((s) => s.snapshot).sort(), ['bg', 's1']);
    }
    assert.deepEqual((await call(srv, 'GET', '/_snapshot/s3/nope')).json,
      errBody(404, 'snapshot_missing_exception', '[_snapshot] missing snapshot'));
  });

  test('a restore downloads the snapshot, installs it and empties staging', async () => {
    const before = await docsOf(srv, 'logs');
    assert.equal((await call(srv, 'DELETE', '/logs')).status, 200);
    const r = await call(srv, 'POST', '/_snapshot/s3/s1/_restore');
    assert.deepEqual(r.json, { snapshot: { snapshot: 's1', indices: ['logs'], shards: { total: 1, failed: 0, successful: 1 } } });
    assert.deepEqual(await docsOf(srv, 'logs'), before);
    const renamed = await call(srv, 'POST', '/_snapshot/s3/bg/_restore', { indices: ['metrics'], rename_pattern: '.+', rename_replacement: 'from-s3-$1' });
    assert.deepEqual(renamed.json.snapshot.indices, ['from-s3-metrics']);
    assert.deepEqual(await docsOf(srv, 'from-s3-metrics'), [['7', { t: 'm', n: 7 }]]);
    assert.deepEqual(stagingEntries(srv), []);
    assert.deepEqual((await call(srv, 'POST', '/_snapshot/s3/none/_restore')).json,
      errBody(404, 'snapshot_missing_exception', DOWNLOAD_FAILED));
  });

  test('a snapshot name with "&" stores, lists, restores and deletes like any other', async () => {
    const r = await call(srv, 'PUT', '/_snapshot/s3/a&b?wait_for_completion', { indices: 'metrics' });
    assert.equal(r.status, 200, r.text);
    assert.ok((await listAll(client, Bucket, 'backups/a&b/')).includes('backups/a&b/meta.json'));
    const names = (await call(srv, 'GET', '/_snapshot/s3/_all')).json.snapshots.map((s) => s.snapshot);
    assert.ok(names.includes('a&b'));
    const restored = await call(srv, 'POST', '/_snapshot/s3/a&b/_restore', { rename_pattern: '.+', rename_replacement: 'amp-$1' });
    assert.deepEqual(restored.json.snapshot.indices, ['amp-metrics']);
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/s3/a&b')).json, ACK);
    assert.deepEqual(await listAll(client, Bucket, 'backups/a&b/'), []);
  });

  test('DELETE removes every key of the snapshot, across pages, and nothing else', async () => {
    await plant(client, Bucket, 'backups/s1/extra/', 1050);
    const others = await listAll(client, Bucket, 'backups/bg/');
    front.seen.length = 0;
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/s3/s1')).json, ACK);
    assert.deepEqual(await listAll(client, Bucket, 'backups/s1/'), []);
    assert.deepEqual(await listAll(client, Bucket, 'backups/bg/'), others);
    assert.ok(front.seen.filter((s) => s.method === 'GET').length >= 2, 'the listing crossed pages');
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/s3/s1')).json,
      errBody(404, 'snapshot_missing_exception', '[_snapshot] missing snapshot'));
    assert.equal((await call(srv, 'GET', '/_snapshot/s3/s1')).status, 404);
  });

  test('keys a hostile store lists outside the snapshot are never fetched, written or deleted', async () => {
    assert.equal((await call(srv, 'PUT', '/_snapshot/s3/h1?wait_for_completion', { indices: 'metrics' })).status, 200);
    const escape = path.join(srv.dataDir, 'escaped');
    for (const bad of [
      'backups/h1/indices/metrics/../../../../../escaped',
      'backups/h1//escaped',
      'backups/h1/./meta.json',
      'backups/h1/indices/metrics/a\u0000b',
      'elsewhere/h1/meta.json',
      'backups/h1/',
    ]) {
      front.listExtra = [bad];
      front.seen.length = 0;
      const r = await call(srv, 'POST', '/_snapshot/s3/h1/_restore', { rename_pattern: '.+', rename_replacement: 'h-$1' });
      assert.deepEqual(r.json, errBody(404, 'snapshot_missing_exception', DOWNLOAD_FAILED), bad);
      assert.ok(!front.seen.some((s) => s.method === 'GET' && !s.url.includes('list-type')), 'nothing was fetched');
      assert.ok(!fs.existsSync(escape));
      assert.equal((await call(srv, 'GET', '/h-metrics')).status, 404);
    }
    // Listing all snapshots and deleting one skip what lies outside.
    front.listExtra = ['elsewhere/zz/meta.json', 'backups/h1x/meta.json'];
    front.seen.length = 0;
    const names = (await call(srv, 'GET', '/_snapshot/s3/_all')).json.snapshots.map((s) => s.snapshot);
    assert.ok(names.includes('h1') && !names.includes('zz'));
    assert.ok(!front.seen.some((s) => s.url.includes('elsewhere')));
    front.listExtra = ['backups/h1x/meta.json', 'backups/other/meta.json'];
    front.seen.length = 0;
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/s3/h1')).json, ACK);
    const deleted = front.seen.filter((s) => s.method === 'DELETE').map((s) => s.url);
    assert.ok(deleted.length > 0 && deleted.every((u) => u.startsWith(`/${Bucket}/backups/h1/`)), deleted.join(' '));
    front.listExtra = [];
  });

  test('a wrong secret fails the upload, leaves nothing behind and is never shown', async () => {
    const bad = settings({ secret_key: 'NOT-THE-SECRET' });
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/wrong', { type: 's3', settings: bad })).json, ACK);
    const rejected = front.rejected;
    const r = await call(srv, 'PUT', '/_snapshot/wrong/w1?wait_for_completion', { indices: 'metrics' });
    assert.deepEqual(r.json, errBody(500, 'snapshot_exception', UPLOAD_FAILED));
    assert.ok(front.rejected > rejected);
    assert.deepEqual(await listAll(client, Bucket, 'backups/w1/'), []);
    assert.ok(!stagingEntries(srv).includes('w1'));
    assert.ok(!JSON.stringify((await call(srv, 'GET', '/_snapshot/wrong')).json).includes('NOT-THE-SECRET'));
    assert.ok(!srv.stdout().includes('NOT-THE-SECRET') && !srv.stderr().includes('NOT-THE-SECRET'));
    // A store that cannot be reached fails the same way.
    const closed = settings({ port: 1 });
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/closed', { type: 's3', settings: closed })).json, ACK);
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/closed/c1?wait_for_completion', { indices: 'metrics' })).json,
      errBody(500, 'snapshot_exception', UPLOAD_FAILED));
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/closed/c1')).json,
      errBody(500, 'snapshot_exception', 'failed to list s3 objects'));
  });

  test('an empty prefix keeps snapshots at the top of the bucket', async () => {
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/top', { type: 's3', settings: settings({ prefix: '' }) })).json, ACK);
    assert.equal((await call(srv, 'PUT', '/_snapshot/top/t1?wait_for_completion', { indices: 'metrics' })).status, 200);
    await getText(client, Bucket, 't1/meta.json');
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/top/t1')).json, ACK);
    assert.deepEqual(await listAll(client, Bucket, 't1/'), []);
  });
});

describe('s3 stores that fail', () => {
  let srv;
  let store;
  let front;
  let deadPort;
  const Bucket = 'fails';
  const settings = (port, extra = {}) => ({
    bucket: Bucket, endpoint: '127.0.0.1', port, use_tls: false, region: 'us-east-1',
    access_key: ACCESS_KEY, secret_key: SECRET_KEY, prefix: 'p/', ...extra,
  });
  const get = (repo, snap) => call(srv, 'GET', `/_snapshot/${repo}/${snap}`);
  const stateOf = async (repo, snap) => {
    const g = await get(repo, snap);
    return g.status === 200 ? g.json.snapshots[0] : null;
  };

  before(async () => {
    store = await startS3rver({ bucket: Bucket });
    front = await startSigningFront(store.port);
    deadPort = await freePort();
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    await createIndex(srv, 'logs', { 1: { t: 'a', n: 1 }, 2: { t: 'b', n: 2 } });
    for (const [repo, s] of [
      ['live', settings(front.port)],
      ['dead', settings(deadPort)],
      ['denied', settings(front.port, { secret_key: 'NOT-THE-SECRET' })],
    ]) {
      assert.deepEqual((await call(srv, 'PUT', `/_snapshot/${repo}`, { type: 's3', settings: s })).json, ACK);
    }
    const made = await call(srv, 'PUT', '/_snapshot/live/ok1?wait_for_completion', { indices: 'logs' });
    assert.equal(made.status, 200, made.text);
  });
  after(async () => {
    await srv?.stop();
    await front?.stop();
    await store?.stop();
  });

  test('listing and reading through a store that fails answer 500 naming the failure; its 404 stays 404', async () => {
    front.failAll = true;
    const table = [
      // [repository, snapshot, reason]
      ['dead', '_all', 'failed to list s3 objects: no answer from the store'],
      ['dead', 's1', 'failed to read the snapshot manifest from s3: no answer from the store'],
      ['live', '_all', 'failed to list s3 objects: the store answered HTTP 500'],
      ['live', 'ok1', 'failed to read the snapshot manifest from s3: the store answered HTTP 500'],
      ['denied', '*', 'failed to list s3 objects: the store answered HTTP 403'],
      ['denied', 'ok1', 'failed to read the snapshot manifest from s3: the store answered HTTP 403'],
    ];
    try {
      for (const [repo, snap, reason] of table) {
        if (repo === 'denied') front.failAll = false;
        assert.deepEqual((await get(repo, snap)).json, errBody(500, 'snapshot_exception', reason), `${repo} ${snap}`);
      }
    } finally {
      front.failAll = false;
    }
    assert.deepEqual((await get('live', 'nope')).json, errBody(404, 'snapshot_missing_exception', '[_snapshot] missing snapshot'));
    assert.deepEqual((await get('live', '_all')).json.snapshots.map((s) => s.snapshot), ['ok1']);
  });

  test('a background snapshot the store fails reads FAILED with its reason and is logged, until deleted or reused', async () => {
    for (const repo of ['dead', 'live']) {
      front.failAll = repo === 'live';
      assert.deepEqual((await call(srv, 'PUT', `/_snapshot/${repo}/bg1`, { indices: 'logs' })).json, { accepted: true });
      const m = await waitFor(async () => {
        const s = await stateOf(repo, 'bg1');
        return s && s.state !== 'IN_PROGRESS' && s;
      }, `${repo}: the background job to end`);
      assert.deepEqual([m.snapshot, m.repository, m.state, m.reason, m.indices], ['bg1', repo, 'FAILED', UPLOAD_FAILED, ['logs']], repo);
      await waitFor(() => srv.stderr().includes(`background snapshot "bg1" in repository "${repo}" failed: ${UPLOAD_FAILED}`), `${repo}: the log line`);
      assert.deepEqual(stagingEntries(srv), []);
    }
    // The failure stays readable while the store is down; deleting it needs the store.
    assert.equal((await stateOf('live', 'bg1')).state, 'FAILED');
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/live/bg1')).json,
      errBody(500, 'snapshot_exception', 'failed to list s3 objects'));
    front.failAll = false;
    assert.equal((await stateOf('live', 'bg1')).state, 'FAILED');
    const listed = (await get('live', '_all')).json.snapshots.map((s) => [s.snapshot, s.state]);
    assert.deepEqual(listed, [['ok1', 'SUCCESS'], ['bg1', 'FAILED']]);
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/live/bg1')).json, ACK);
    assert.equal((await get('live', 'bg1')).status, 404);

    // A failed name is free to be used again.
    front.failAll = true;
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/live/bg2', { indices: 'logs' })).json, { accepted: true });
    await waitFor(async () => (await stateOf('live', 'bg2'))?.state === 'FAILED', 'bg2 to fail');
    front.failAll = false;
    const again = await call(srv, 'PUT', '/_snapshot/live/bg2?wait_for_completion', { indices: 'logs' });
    assert.equal(again.status, 200, again.text);
    assert.equal((await stateOf('live', 'bg2')).state, 'SUCCESS');
  });

  test('a restore whose download breaks fails as a store failure and leaves no staging; unbroken, it restores', async () => {
    const restore = () => call(srv, 'POST', '/_snapshot/live/ok1/_restore', { rename_pattern: '.+', rename_replacement: 'back-$1' });
    const table = [
      // [how the store fails, reason pattern]
      [() => { front.cut = (m, url) => m === 'GET' && url.includes('/p/ok1/indices/'); },
        /^s3 download failed: failed to fetch indices\/logs\/\S+ from s3: no answer from the store$/],
      [() => { front.failAll = true; }, /^s3 download failed: failed to list s3 objects: the store answered HTTP 500$/],
    ];
    for (const [fail, reason] of table) {
      fail();
      const r = await restore();
      front.cut = null;
      front.failAll = false;
      assert.equal(r.status, 500, r.text);
      assert.equal(r.json.error.type, 'snapshot_restore_exception');
      assert.match(r.json.error.reason, reason);
      assert.deepEqual(stagingEntries(srv), []);
      assert.equal((await call(srv, 'HEAD', '/back-logs')).status, 404);
    }
    const ok = await restore();
    assert.deepEqual(ok.json.snapshot.indices, ['back-logs']);
    assert.deepEqual(await docsOf(srv, 'back-logs'), await docsOf(srv, 'logs'));
    assert.deepEqual(stagingEntries(srv), []);
  });
});

describe('s3 snapshots over TLS', () => {
  let srv;
  let store;
  let cert;
  const Bucket = 'tls-snaps';
  before(async () => {
    cert = makeCert();
    store = await startS3rver({ bucket: Bucket, tls: cert });
    srv = await startServer({ config: { 'server.api-key': 'none', 'tls.ca-file': cert.cert } });
    await createIndex(srv, 'logs', { 1: { t: 'a', n: 1 } });
  });
  after(async () => {
    await srv?.stop();
    await store?.stop();
    if (cert) fs.rmSync(cert.dir, { recursive: true, force: true });
  });

  test('snapshot, list, restore and delete over https with the configured CA', async () => {
    const settings = { bucket: Bucket, endpoint: '127.0.0.1', port: store.port, access_key: ACCESS_KEY, secret_key: SECRET_KEY };
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/tls', { type: 's3', settings })).json, ACK);
    const r = await call(srv, 'PUT', '/_snapshot/tls/t1?wait_for_completion');
    assert.equal(r.status, 200, r.text);
    assert.deepEqual((await call(srv, 'GET', '/_snapshot/tls/_all')).json.snapshots.map((s) => s.snapshot), ['t1']);
    const restored = await call(srv, 'POST', '/_snapshot/tls/t1/_restore', { rename_pattern: '.+', rename_replacement: 'tls-$1' });
    assert.deepEqual(restored.json.snapshot.indices, ['tls-logs']);
    assert.equal((await call(srv, 'GET', '/tls-logs/_doc/1')).json._source.t, 'a');
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/tls/t1')).json, ACK);
    assert.deepEqual((await call(srv, 'GET', '/_snapshot/tls/_all')).json, { snapshots: [] });
  });

  test('a certificate the server does not trust fails the upload', async () => {
    const other = await startServer({ config: { 'server.api-key': 'none' } });
    try {
      await createIndex(other, 'logs', {});
      const settings = { bucket: Bucket, endpoint: '127.0.0.1', port: store.port, access_key: ACCESS_KEY, secret_key: SECRET_KEY };
      assert.deepEqual((await call(other, 'PUT', '/_snapshot/tls', { type: 's3', settings })).json, ACK);
      assert.deepEqual((await call(other, 'PUT', '/_snapshot/tls/u1?wait_for_completion')).json,
        errBody(500, 'snapshot_exception', UPLOAD_FAILED));
    } finally {
      await other.stop();
    }
  });
});

describe('s3 at the scheme default port', () => {
  let srv;
  let store;
  let front;
  before(async () => {
    store = await startS3rver({ bucket: 'dflt' });
    try {
      front = await startSigningFront(store.port, { port: 80 });
    } catch {
      front = null;  // port 80 is taken or may not be bound here
    }
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    await createIndex(srv, 'logs', { 1: { t: 'a', n: 1 } });
  });
  after(async () => {
    await srv?.stop();
    await front?.stop();
    await store?.stop();
  });

  test('the Host header is the endpoint alone, as signed', async (t) => {
    if (!front) return t.skip('cannot listen on 127.0.0.1:80 here');
    const settings = { bucket: 'dflt', endpoint: '127.0.0.1', use_tls: false, access_key: ACCESS_KEY, secret_key: SECRET_KEY };
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/d', { type: 's3', settings })).json, ACK);
    const r = await call(srv, 'PUT', '/_snapshot/d/p1?wait_for_completion');
    assert.equal(r.status, 200, r.text);
    assert.equal(front.rejected, 0);
    assert.ok(front.seen.length > 0);
    assert.ok(front.seen.every((s) => s.host === '127.0.0.1'), front.seen.map((s) => s.host).join(' '));
  });
});
