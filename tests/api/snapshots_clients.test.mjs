// The snapshot API through the official Elasticsearch and OpenSearch JavaScript clients: a
// repository, a snapshot, reading it, restoring it renamed, and removing both.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';
import { Client as OsClient } from '@opensearch-project/opensearch';

import { serverWithClient } from './lib/clients.mjs';

describe('Elasticsearch 8 client', () => {
  const ctx = serverWithClient((url) => new EsClient({ node: url }), {
    config: { 'compat.flavor': 'elasticsearch' },
  });
  let repoDir;
  before(async () => {
    repoDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-repo-'));
    await ctx.client.indices.create({ index: 'books' });
    await ctx.client.index({ index: 'books', id: '1', document: { title: 'Dune' }, refresh: true });
  });
  after(async () => {
    fs.rmSync(repoDir, { recursive: true, force: true });
  });

  test('createRepository, create, get, restore, delete, deleteRepository', async () => {
    const location = path.join(repoDir, 'es');
    assert.equal((await ctx.client.snapshot.createRepository({ name: 'es', repository: { type: 'fs', settings: { location } } })).acknowledged, true);
    assert.deepEqual(await ctx.client.snapshot.getRepository({ name: 'es' }), { es: { type: 'fs', settings: { location } } });

    const created = await ctx.client.snapshot.create({ repository: 'es', snapshot: 'one', wait_for_completion: true, indices: 'books' });
    assert.equal(created.snapshot.state, 'SUCCESS');
    assert.deepEqual(created.snapshot.indices, ['books']);

    const got = await ctx.client.snapshot.get({ repository: 'es', snapshot: 'one' });
    assert.deepEqual(got.snapshots.map((s) => [s.snapshot, s.state]), [['one', 'SUCCESS']]);

    const restored = await ctx.client.snapshot.restore({
      repository: 'es', snapshot: 'one', indices: 'books', rename_pattern: '(.+)', rename_replacement: 'restored-$1',
    });
    assert.deepEqual(restored.snapshot.indices, ['restored-books']);
    assert.deepEqual((await ctx.client.get({ index: 'restored-books', id: '1' }))._source, { title: 'Dune' });

    assert.equal((await ctx.client.snapshot.delete({ repository: 'es', snapshot: 'one' })).acknowledged, true);
    await assert.rejects(ctx.client.snapshot.get({ repository: 'es', snapshot: 'one' }), (e) => {
      assert.equal(e.meta.statusCode, 404);
      assert.equal(e.meta.body.error.type, 'snapshot_missing_exception');
      return true;
    });
    assert.equal((await ctx.client.snapshot.deleteRepository({ name: 'es' })).acknowledged, true);
    await assert.rejects(ctx.client.snapshot.getRepository({ name: 'es' }), (e) => e.meta.statusCode === 404);
  });
});

describe('OpenSearch client', () => {
  const ctx = serverWithClient((url) => new OsClient({ node: url }));
  let repoDir;
  before(async () => {
    repoDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-repo-'));
    await ctx.client.indices.create({ index: 'books' });
    await ctx.client.index({ index: 'books', id: '1', body: { title: 'Dune' }, refresh: true });
  });
  after(async () => {
    fs.rmSync(repoDir, { recursive: true, force: true });
  });

  test('registration and creation need PUT; the rest of the flow works through the client', async () => {
    const location = path.join(repoDir, 'os');
    // This client registers repositories and creates snapshots with POST, which the API
    // refuses: both are PUT here.
    await assert.rejects(ctx.client.snapshot.createRepository({ repository: 'os', body: { type: 'fs', settings: { location } } }), (e) => {
      assert.equal(e.meta.statusCode, 405);
      assert.deepEqual(e.meta.body, { error: { type: 'method_not_allowed', reason: 'unsupported method for /_snapshot/<repo>' }, status: 405 });
      return true;
    });
    await assert.rejects(ctx.client.snapshot.create({ repository: 'os', snapshot: 'one', wait_for_completion: true }),
      (e) => e.meta.statusCode === 405 && e.meta.body.error.reason === 'unsupported method for a snapshot');
    const put = (p, body) => ctx.client.transport.request({ method: 'PUT', path: p, body });
    assert.equal((await put('/_snapshot/os', { type: 'fs', settings: { location } })).body.acknowledged, true);
    const created = await ctx.client.transport.request({ method: 'PUT', path: '/_snapshot/os/one', querystring: { wait_for_completion: true }, body: { indices: 'books' } });
    assert.equal(created.body.snapshot.state, 'SUCCESS');

    assert.deepEqual((await ctx.client.snapshot.getRepository({ repository: 'os' })).body, { os: { type: 'fs', settings: { location } } });
    const got = await ctx.client.snapshot.get({ repository: 'os', snapshot: '_all' });
    assert.deepEqual(got.body.snapshots.map((s) => s.snapshot), ['one']);

    const restored = await ctx.client.snapshot.restore({
      repository: 'os', snapshot: 'one', body: { indices: 'books', rename_pattern: '(.+)', rename_replacement: 'copy-$1' },
    });
    assert.deepEqual(restored.body.snapshot.indices, ['copy-books']);
    assert.deepEqual((await ctx.client.get({ index: 'copy-books', id: '1' })).body._source, { title: 'Dune' });

    assert.equal((await ctx.client.snapshot.delete({ repository: 'os', snapshot: 'one' })).body.acknowledged, true);
    assert.equal((await ctx.client.snapshot.deleteRepository({ repository: 'os' })).body.acknowledged, true);
    assert.deepEqual((await ctx.client.snapshot.getRepository()).body, {});
  });
});
