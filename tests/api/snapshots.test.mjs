// The snapshot API with directory repositories: routing and its error bodies, the repository
// registry, snapshots taken at once and in the background, listing, deletion and restore (plain,
// renamed, over open indexes, from a failed snapshot), and the refusals that keep snapshot names
// and repository locations away from the live data.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';
import { createIndex, errBody, waitFor } from './lib/snapshots.mjs';

const ACK = { acknowledged: true };
const RENAME_OPEN =
  'cannot restore over an existing open index; delete it or use rename_pattern/rename_replacement';
const INDEX_SETTINGS = { index: { refresh_interval: '5s' } };

function tmpDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `kvl-${tag}-`));
}

// Everything an index holds that a restore must bring back (uuid and creation names aside).
async function indexState(srv, name) {
  const mappings = (await call(srv, 'GET', `/${name}/_mapping`)).json[name].mappings;
  const settings = (await call(srv, 'GET', `/${name}/_settings`)).json[name].settings.index;
  const { uuid, provided_name: _p, ...kept } = settings;
  const hits = (await call(srv, 'POST', `/${name}/_search`, { size: 100, sort: [{ n: 'asc' }] })).json.hits.hits;
  return { uuid, mappings, settings: kept, docs: hits.map((h) => [h._id, h._source]) };
}

describe('snapshot routes and registry', () => {
  let srv;
  let repoDir;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    repoDir = tmpDir('repo');
  });
  after(async () => {
    await srv?.stop();
    fs.rmSync(repoDir, { recursive: true, force: true });
  });

  test('each depth serves its methods; the others get the snapshot error body', async () => {
    const M = 'method_not_allowed';
    const cases = [
      ['POST', '/_snapshot', 405, M, 'unsupported method for /_snapshot'],
      ['DELETE', '/_snapshot', 405, M, 'unsupported method for /_snapshot'],
      ['POST', '/_snapshot/r', 405, M, 'unsupported method for /_snapshot/<repo>'],
      ['HEAD', '/_snapshot/r', 405, M, 'unsupported method for /_snapshot/<repo>'],
      ['POST', '/_snapshot/r/s', 405, M, 'unsupported method for a snapshot'],
      ['GET', '/_snapshot/r/s/_restore', 405, M, 'unsupported snapshot sub-resource'],
      ['PUT', '/_snapshot/r/s/_restore', 405, M, 'unsupported snapshot sub-resource'],
      ['POST', '/_snapshot/r/s/_other', 405, M, 'unsupported snapshot sub-resource'],
      // Names that would point a path at the repository itself or its parent, for every method.
      ...['GET', 'PUT', 'DELETE'].flatMap((m) =>
        ['.', '..'].map((n) => [m, `/_snapshot/r/${n}`, 400, 'illegal_argument_exception', null])),
      ['POST', '/_snapshot/r/../_restore', 400, 'illegal_argument_exception', null],
      ['PUT', '/_snapshot/r/_all', 400, 'illegal_argument_exception', null],
      ['PUT', '/_snapshot/r/*', 400, 'illegal_argument_exception', null],
      // Paths that are well-formed reach the repository lookup.
      ['GET', '/_snapshot/nope/s', 404, 'repository_missing_exception', '[_snapshot] missing repository'],
      ['PUT', '/_snapshot/nope/s?wait_for_completion', 404, 'repository_missing_exception', '[_snapshot] missing repository'],
      ['DELETE', '/_snapshot/nope/s', 404, 'repository_missing_exception', '[_snapshot] missing repository'],
      ['POST', '/_snapshot/nope/s/_restore', 404, 'repository_missing_exception', '[_snapshot] missing repository'],
    ];
    for (const [method, target, status, type, reason] of cases) {
      const r = await call(srv, method, target);
      assert.equal(r.status, status, `${method} ${target}`);
      if (method === 'HEAD') continue;
      assert.deepEqual(Object.keys(r.json), ['error', 'status'], `${method} ${target}`);
      assert.deepEqual(Object.keys(r.json.error), ['type', 'reason']);
      assert.equal(r.json.error.type, type, `${method} ${target}`);
      if (reason) assert.equal(r.json.error.reason, reason, `${method} ${target}`);
      assert.equal(r.json.status, status);
    }
    // Five segments are no snapshot path at all.
    const five = await call(srv, 'GET', '/_snapshot/r/s/_restore/x');
    assert.equal(five.status, 400);
    assert.match(five.json.error, /no handler found/);
  });

  test('repositories register, read, re-register in place and go, leaving their files', async () => {
    assert.deepEqual((await call(srv, 'GET', '/_snapshot')).json, {});
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/r1')).json,
      errBody(400, 'illegal_argument_exception', 'missing repository body'));

    const loc1 = path.join(repoDir, 'one');
    const loc2 = path.join(repoDir, 'two');
    const put1 = await call(srv, 'PUT', '/_snapshot/r1', { type: 'fs', settings: { location: loc1, compress: true } });
    assert.deepEqual(put1.json, ACK);
    assert.ok(fs.statSync(loc1).isDirectory());
    // No "type": a directory repository.
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/r2', { settings: { location: loc2 } })).json, ACK);
    // An existing regular file is no directory to keep snapshots in.
    const file = path.join(repoDir, 'plain-file');
    fs.writeFileSync(file, 'x');
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/r3', { type: 'fs', settings: { location: file } })).json,
      errBody(400, 'repository_exception', 'cannot create/access repository location'));
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/r3', { type: 'fs', settings: { location: path.join(repoDir, 'three') } })).json, ACK);

    const want = {
      r1: { type: 'fs', settings: { location: loc1 } },
      r2: { type: 'fs', settings: { location: loc2 } },
      r3: { type: 'fs', settings: { location: path.join(repoDir, 'three') } },
    };
    assert.deepEqual((await call(srv, 'GET', '/_snapshot')).json, want);
    for (const all of ['_all', '*']) assert.deepEqual((await call(srv, 'GET', `/_snapshot/${all}`)).json, want);
    assert.deepEqual((await call(srv, 'GET', '/_snapshot/r2')).json, { r2: want.r2 });
    assert.deepEqual((await call(srv, 'GET', '/_snapshot/r9')).json,
      errBody(404, 'repository_missing_exception', '[_snapshot] missing repository'));

    // Re-registering keeps the repository's place in the registry.
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/r1', { type: 'fs', settings: { location: loc2 } })).json, ACK);
    assert.deepEqual(Object.keys((await call(srv, 'GET', '/_snapshot')).json), ['r1', 'r2', 'r3']);

    const regFile = path.join(srv.dataDir, 'snapshot_repos.json');
    assert.equal(fs.statSync(regFile).mode & 0o777, 0o600);
    assert.deepEqual(Object.keys(JSON.parse(fs.readFileSync(regFile, 'utf8'))), ['repos']);

    fs.writeFileSync(path.join(loc1, 'kept'), 'x');
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/r1')).json, ACK);
    assert.ok(fs.existsSync(path.join(loc1, 'kept')));
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/r1')).json,
      errBody(404, 'repository_missing_exception', '[_snapshot] missing repository'));
    assert.deepEqual(Object.keys((await call(srv, 'GET', '/_snapshot')).json), ['r2', 'r3']);

    // A file that does not parse reads as an empty registry and is replaced by the next change.
    fs.writeFileSync(regFile, '{"repos": {');
    assert.deepEqual((await call(srv, 'GET', '/_snapshot')).json, {});
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/r4', { settings: { location: loc1 } })).json, ACK);
    assert.deepEqual((await call(srv, 'GET', '/_snapshot')).json, { r4: { type: 'fs', settings: { location: loc1 } } });
    for (const r of ['r4']) await call(srv, 'DELETE', `/_snapshot/${r}`);
  });

  test('overlapping registrations and removals are all kept', async () => {
    const names = Array.from({ length: 16 }, (_, i) => `c${i}`);
    const s3 = { type: 's3', settings: { bucket: 'b', access_key: 'a', secret_key: 's' } };
    const puts = await Promise.all(names.map((n) => call(srv, 'PUT', `/_snapshot/${n}`, s3)));
    assert.ok(puts.every((r) => r.status === 200));
    const listed = Object.keys((await call(srv, 'GET', '/_snapshot')).json);
    for (const n of names) assert.ok(listed.includes(n), n);
    const dels = await Promise.all(names.map((n) => call(srv, 'DELETE', `/_snapshot/${n}`)));
    assert.ok(dels.every((r) => r.status === 200));
    const left = Object.keys((await call(srv, 'GET', '/_snapshot')).json);
    assert.deepEqual(left.filter((n) => names.includes(n)), []);
  });

  test('bad registrations are refused and change nothing', async () => {
    const regFile = path.join(srv.dataDir, 'snapshot_repos.json');
    const before = fs.existsSync(regFile) ? fs.readFileSync(regFile, 'utf8') : null;
    const RE = 'repository_exception';
    const S3R = 's3 repository requires settings.bucket, access_key, secret_key';
    const s3 = { bucket: 'b', access_key: 'a', secret_key: 's', endpoint: '127.0.0.1', port: 9000 };
    const cases = [
      [{ type: 'fs' }, RE, 'fs repository requires settings.location'],
      [{ type: 'fs', settings: { location: 7 } }, RE, 'fs repository requires settings.location'],
      [{ type: 'fs', settings: { location: path.join(repoDir, 'no', 'parent') } }, RE, 'cannot create/access repository location'],
      [{ type: 'fs', settings: { location: '/' + 'x'.repeat(4096) } }, RE, 'cannot create/access repository location'],
      [{ type: 'url', settings: {} }, RE, "only 'fs' and 's3' repositories are supported"],
      [{ type: 's3', settings: { bucket: 'b', access_key: 'a' } }, RE, S3R],
      [{ type: 's3', settings: { ...s3, bucket: 5 } }, RE, S3R],
      [{ type: 's3', settings: 'x' }, RE, S3R],
      // Values that would reach a request line, a header or a host name unchecked.
      ...[
        { bucket: 'b\r\nX-Evil: 1' }, { bucket: 'a b' }, { bucket: '' }, { endpoint: 'h\n' },
        { endpoint: 'h:9000' }, { endpoint: 'http://h' }, { endpoint: 'h/x' }, { endpoint: 'a b' },
        { access_key: 'a\u0000' }, { access_key: 'a\tb' }, { region: 'eu\r\n' }, { region: 'eu 1' },
        { port: '9000' }, { port: 0 }, { port: 65536 }, { port: -1 }, { port: 1.5 },
      ].map((bad) => [{ type: 's3', settings: { ...s3, ...bad } }, RE, S3R]),
    ];
    for (const [body, type, reason] of cases) {
      const r = await call(srv, 'PUT', '/_snapshot/bad', body);
      assert.deepEqual(r.json, errBody(400, type, reason), JSON.stringify(body));
    }
    const after = fs.existsSync(regFile) ? fs.readFileSync(regFile, 'utf8') : null;
    assert.equal(after, before);
    assert.equal((await call(srv, 'GET', '/_snapshot/bad')).status, 404);
  });

  test('an fs location over the data directory is refused', async () => {
    const link = path.join(repoDir, 'link-to-data');
    fs.symlinkSync(srv.dataDir, link);
    const places = [
      srv.dataDir,
      srv.dataDir + '/',
      path.join(srv.dataDir, 'indices'),
      path.join(srv.dataDir, 'new-inside'),
      path.dirname(srv.dataDir),
      '/',
      link,
      path.join(link, 'inside'),
      path.join(repoDir, '..', path.basename(srv.dataDir)),
    ];
    for (const location of places) {
      const r = await call(srv, 'PUT', '/_snapshot/over', { type: 'fs', settings: { location } });
      assert.deepEqual(r.json, errBody(400, 'repository_exception', 'repository location must lie outside the data directory'), location);
    }
    assert.ok(!fs.existsSync(path.join(srv.dataDir, 'new-inside')));
    // A registry edited by hand does not get around it either: the location is checked on use.
    const regFile = path.join(srv.dataDir, 'snapshot_repos.json');
    const saved = fs.readFileSync(regFile, 'utf8');
    fs.writeFileSync(regFile, JSON.stringify({ repos: { hand: { type: 'fs', settings: { location: srv.dataDir } } } }));
    for (const [m, p] of [['PUT', '/_snapshot/hand/indices?wait_for_completion'], ['GET', '/_snapshot/hand/_all'],
      ['DELETE', '/_snapshot/hand/indices'], ['POST', '/_snapshot/hand/x/_restore']]) {
      assert.equal((await call(srv, m, p)).json.error.type, 'repository_exception', `${m} ${p}`);
    }
    assert.ok(fs.existsSync(path.join(srv.dataDir, 'indices')));
    fs.writeFileSync(regFile, saved);
  });

  test('s3 settings are stored whole, but no answer shows the secret key', async () => {
    const settings = { bucket: 'bk', access_key: 'AK', secret_key: 'TOPSECRET', region: 'eu-west-1', prefix: 'p/', endpoint: '127.0.0.1', port: 9000, use_tls: false };
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/s3r', { type: 's3', settings })).json, ACK);
    const { secret_key: _s, ...shown } = settings;
    for (const target of ['/_snapshot', '/_snapshot/_all', '/_snapshot/*', '/_snapshot/s3r']) {
      const r = await call(srv, 'GET', target);
      assert.ok(!r.text.includes('TOPSECRET'), target);
      assert.deepEqual(r.json.s3r, { type: 's3', settings: shown }, target);
    }
    const stored = JSON.parse(fs.readFileSync(path.join(srv.dataDir, 'snapshot_repos.json'), 'utf8'));
    assert.deepEqual(stored.repos.s3r.settings, settings);
    assert.ok(!srv.stdout().includes('TOPSECRET') && !srv.stderr().includes('TOPSECRET'));
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/s3r')).json, ACK);
  });
});

describe('fs snapshots and restore', () => {
  let srv;
  let repoDir;
  let loc;
  const docs = { 1: { t: 'a', n: 1 }, 2: { t: 'b', n: 2 }, 3: { t: 'c', n: 3 } };
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    repoDir = tmpDir('repo');
    loc = path.join(repoDir, 'main');
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/main', { type: 'fs', settings: { location: loc } })).json, ACK);
  });
  after(async () => {
    await srv?.stop();
    fs.rmSync(repoDir, { recursive: true, force: true });
    fs.rmSync(srv.dataDir, { recursive: true, force: true });
  });

  test('a server without indexes has nothing to snapshot', async () => {
    const r = await call(srv, 'PUT', '/_snapshot/main/empty?wait_for_completion');
    assert.deepEqual(r.json, errBody(400, 'snapshot_exception', 'no indices to snapshot'));
    await createIndex(srv, 'logs', docs, INDEX_SETTINGS);
    await createIndex(srv, 'metrics', { 9: { t: 'm', n: 9 } }, INDEX_SETTINGS);
    await createIndex(srv, 'other', {}, INDEX_SETTINGS);
  });

  test('a snapshot taken at once answers its manifest', async () => {
    for (const q of ['wait_for_completion', 'wait_for_completion=', 'wait_for_completion=true']) {
      const name = `now-${q.length}`;
      const r = await call(srv, 'PUT', `/_snapshot/main/${name}?${q}`, { indices: 'logs' });
      assert.equal(r.status, 200, r.text);
      const m = r.json.snapshot;
      assert.deepEqual(Object.keys(m), ['snapshot', 'repository', 'state', 'indices', 'index_details',
        'start_time_in_millis', 'end_time_in_millis']);
      assert.equal(m.snapshot, name);
      assert.equal(m.repository, 'main');
      assert.equal(m.state, 'SUCCESS');
      assert.deepEqual(m.indices, ['logs']);
      const uuid = (await indexState(srv, 'logs')).uuid;
      assert.deepEqual(m.index_details, { logs: { uuid, docs: 3 } });
      assert.ok(m.end_time_in_millis >= m.start_time_in_millis);
      // On disk the manifest also lists what the server wrote, which no answer shows.
      const { files, ...stored } = JSON.parse(fs.readFileSync(path.join(loc, name, 'meta.json'), 'utf8'));
      assert.deepEqual(stored, m);
      assert.ok(files.includes('indices/logs/meta.json') && files.includes('indices/logs/'));
      assert.ok(fs.statSync(path.join(loc, name, 'indices', 'logs', 'meta.json')).isFile());
    }
  });

  test('"indices" picks indexes by text or array; "*", empty and absent mean every index', async () => {
    const all = ['logs', 'metrics', 'other'];
    const cases = [
      [{ indices: ' logs , metrics ,' }, ['logs', 'metrics']],
      [{ indices: ['metrics', 5, 'logs'] }, ['metrics', 'logs']],
      [{ indices: ['logs', '*'] }, all],
      [{ indices: [] }, all],
      [{ indices: '' }, all],
      [{ indices: '_all' }, all],
      [{ indices: 7 }, all],
      [undefined, all],
      [{ indices: ['logs', 'logs'] }, ['logs', 'logs']],
    ];
    let i = 0;
    for (const [body, want] of cases) {
      const r = await call(srv, 'PUT', `/_snapshot/main/pick-${i++}?wait_for_completion`, body);
      assert.equal(r.status, 200, r.text);
      assert.deepEqual([...r.json.snapshot.indices].sort(), [...want].sort(), JSON.stringify(body));
      assert.deepEqual(Object.keys(r.json.snapshot.index_details).sort(), [...new Set(want)].sort());
    }
  });

  test('a name in use, and a missing index, are refused at once', async () => {
    const taken = await call(srv, 'PUT', '/_snapshot/main/now-19?wait_for_completion');
    assert.deepEqual(taken.json, errBody(400, 'invalid_snapshot_name_exception', 'snapshot with the same name already exists'));
    const missing = await call(srv, 'PUT', '/_snapshot/main/gone?wait_for_completion', { indices: ['logs', 'nope'] });
    assert.deepEqual(missing.json, errBody(404, 'index_not_found_exception', 'no such index [nope]'));
    assert.ok(!fs.existsSync(path.join(loc, 'gone')));
    // Names that are no index names never become paths.
    const hostile = await call(srv, 'PUT', '/_snapshot/main/gone?wait_for_completion', { indices: ['../../escape'] });
    assert.equal(hostile.status, 404);
    assert.ok(!fs.existsSync(path.join(repoDir, 'escape')));
    assert.equal((await call(srv, 'GET', '/_snapshot/main/gone')).status, 404);
  });

  test('a background snapshot is IN_PROGRESS, holds its name, then ends SUCCESS', async () => {
    // Several copies keep the job busy long enough to be seen running.
    const body = { indices: Array(8).fill('logs') };
    for (const q of ['', '?wait_for_completion=false']) {
      const name = `bg${q ? '-false' : ''}`;
      assert.deepEqual((await call(srv, 'PUT', `/_snapshot/main/${name}${q}`, body)).json, { accepted: true });
      const first = (await call(srv, 'GET', `/_snapshot/main/${name}`)).json.snapshots[0];
      assert.equal(first.state, 'IN_PROGRESS');
      assert.deepEqual(Object.keys(first), ['snapshot', 'repository', 'state', 'start_time_in_millis']);
      // While the job runs, the name is taken, and a second creation must not disturb it.
      const again = await call(srv, 'PUT', `/_snapshot/main/${name}?wait_for_completion`, { indices: 'metrics' });
      assert.deepEqual(again.json, errBody(400, 'invalid_snapshot_name_exception', 'snapshot with the same name already exists'));
      const done = await waitFor(async () => {
        const m = (await call(srv, 'GET', `/_snapshot/main/${name}`)).json.snapshots[0];
        return m.state !== 'IN_PROGRESS' && m;
      }, 'the background snapshot');
      assert.equal(done.state, 'SUCCESS');
      assert.deepEqual(done.indices, body.indices);
      assert.deepEqual(Object.keys(done.index_details), ['logs']);
    }
  });

  test('a background snapshot of a missing index ends FAILED with what it copied', async () => {
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/main/bgfail', { indices: 'logs,nope,metrics' })).json, { accepted: true });
    const m = await waitFor(async () => {
      const s = (await call(srv, 'GET', '/_snapshot/main/bgfail')).json.snapshots[0];
      return s.state !== 'IN_PROGRESS' && s;
    }, 'the failed job');
    assert.equal(m.state, 'FAILED');
    assert.equal(m.reason, 'an index to snapshot no longer exists');
    assert.deepEqual(m.indices, ['logs']);
    assert.deepEqual(Object.keys(m), ['snapshot', 'repository', 'state', 'reason', 'indices', 'index_details',
      'start_time_in_millis', 'end_time_in_millis']);
    // The failed snapshot holds its name until it is deleted.
    assert.equal((await call(srv, 'PUT', '/_snapshot/main/bgfail?wait_for_completion')).status, 400);
  });

  test('GET lists one snapshot or all of them; DELETE removes one', async () => {
    const one = (await call(srv, 'GET', '/_snapshot/main/now-19')).json;
    assert.equal(one.snapshots.length, 1);
    assert.equal(one.snapshots[0].snapshot, 'now-19');
    for (const all of ['_all', '*']) {
      const names = (await call(srv, 'GET', `/_snapshot/main/${all}`)).json.snapshots.map((s) => s.snapshot).sort();
      assert.deepEqual(names, fs.readdirSync(loc).sort());
    }
    assert.deepEqual((await call(srv, 'GET', '/_snapshot/main/never')).json,
      errBody(404, 'snapshot_missing_exception', '[_snapshot] missing snapshot'));

    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/main/pick-0')).json, ACK);
    assert.ok(!fs.existsSync(path.join(loc, 'pick-0')));
    assert.equal((await call(srv, 'DELETE', '/_snapshot/main/pick-0')).status, 404);
    // A directory without a manifest is no snapshot, and stays.
    fs.mkdirSync(path.join(loc, 'bare'));
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/main/bare')).json,
      errBody(404, 'snapshot_missing_exception', '[_snapshot] missing snapshot'));
    assert.ok(fs.existsSync(path.join(loc, 'bare')));
    // A link planted as a snapshot directory is no snapshot: neither it nor what it points at
    // is read, written or removed.
    const elsewhere = tmpDir('elsewhere');
    fs.writeFileSync(path.join(elsewhere, 'meta.json'), '{}');
    fs.symlinkSync(elsewhere, path.join(loc, 'linked'));
    assert.equal((await call(srv, 'PUT', '/_snapshot/main/linked?wait_for_completion', { indices: 'logs' })).status, 400);
    fs.rmSync(path.join(elsewhere, 'meta.json'));
    assert.equal((await call(srv, 'PUT', '/_snapshot/main/linked?wait_for_completion', { indices: 'logs' })).status, 400);
    assert.deepEqual(fs.readdirSync(elsewhere), []);
    fs.writeFileSync(path.join(elsewhere, 'meta.json'), '{}');
    assert.equal((await call(srv, 'GET', '/_snapshot/main/linked')).status, 404);
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/main/linked')).json,
      errBody(404, 'snapshot_missing_exception', '[_snapshot] missing snapshot'));
    assert.ok(fs.existsSync(path.join(elsewhere, 'meta.json')));
    assert.ok(fs.lstatSync(path.join(loc, 'linked')).isSymbolicLink());
    fs.rmSync(path.join(loc, 'linked'));
    fs.rmSync(elsewhere, { recursive: true, force: true });
  });

  test('a restore brings back documents, mappings and settings under a new uuid', async () => {
    assert.equal((await call(srv, 'PUT', '/_snapshot/main/full?wait_for_completion', { indices: 'logs,metrics' })).status, 200);
    const before = { logs: await indexState(srv, 'logs'), metrics: await indexState(srv, 'metrics') };
    // Writes after the snapshot are not in it.
    await call(srv, 'PUT', '/logs/_doc/4?refresh=true', { t: 'late', n: 4 });

    // Over open indexes: the first one in the list stops the restore.
    const over = await call(srv, 'POST', '/_snapshot/main/full/_restore');
    assert.deepEqual(over.json, errBody(400, 'snapshot_restore_exception', RENAME_OPEN));

    // With logs deleted, metrics, still open, refuses the request before logs is installed.
    assert.equal((await call(srv, 'DELETE', '/logs')).status, 200);
    const refused = await call(srv, 'POST', '/_snapshot/main/full/_restore');
    assert.deepEqual(refused.json, errBody(400, 'snapshot_restore_exception', RENAME_OPEN));
    assert.equal((await call(srv, 'HEAD', '/logs')).status, 404);
    const only = await call(srv, 'POST', '/_snapshot/main/full/_restore', { indices: 'logs' });
    assert.deepEqual(only.json.snapshot.indices, ['logs']);
    const back = await indexState(srv, 'logs');
    assert.notEqual(back.uuid, before.logs.uuid);
    assert.deepEqual({ ...back, uuid: 0 }, { ...before.logs, uuid: 0 });
    const meta = JSON.parse(fs.readFileSync(path.join(srv.dataDir, 'indices', back.uuid, 'meta.json'), 'utf8'));
    assert.equal(meta.name, 'logs');
    // Both write and read work on the restored index.
    assert.equal((await call(srv, 'PUT', '/logs/_doc/5?refresh=true', { t: 'new', n: 5 })).status, 201);
    assert.equal((await call(srv, 'GET', '/logs/_doc/5')).json._source.t, 'new');

    const renamed = await call(srv, 'POST', '/_snapshot/main/full/_restore', {
      indices: ['metrics'], rename_pattern: '(.+)', rename_replacement: 'restored_$1',
    });
    assert.deepEqual(renamed.json, {
      snapshot: { snapshot: 'full', indices: ['restored_metrics'], shards: { total: 1, failed: 0, successful: 1 } },
    });
    assert.deepEqual({ ...(await indexState(srv, 'restored_metrics')), uuid: 0 }, { ...before.metrics, uuid: 0 });
  });

  test('renaming follows the replacement; bad targets are refused', async () => {
    await call(srv, 'PUT', '/metrics/_alias/metrics-alias');
    const rp = '.*';
    const cases = [
      [{ indices: 'logs', rename_pattern: rp, rename_replacement: 'copy-$0' }, 200, ['copy-logs']],
      [{ indices: 'logs', rename_pattern: rp, rename_replacement: '$1-copy' }, 200, ['logs-copy']],
      // Only one of the two members: no renaming, so the open index is met.
      [{ indices: 'logs', rename_replacement: 'solo-$1' }, 400, RENAME_OPEN],
      // Without a marker every index gets the replacement: refused before either is installed.
      [{ indices: 'logs,metrics', rename_pattern: rp, rename_replacement: 'same' }, 400,
        'indices [logs] and [metrics] would both be restored as [same]; use rename_pattern/rename_replacement to give each its own name'],
      [{ indices: 'logs', rename_pattern: rp, rename_replacement: '$1$1' }, 400, 'invalid target index name'],
      [{ indices: 'logs', rename_pattern: rp, rename_replacement: '_$1' }, 400, 'invalid target index name'],
      [{ indices: 'logs', rename_pattern: rp, rename_replacement: 'a'.repeat(256) }, 400, 'invalid target index name'],
      // An alias name is taken: the index would hide the alias.
      [{ indices: 'logs', rename_pattern: rp, rename_replacement: 'metrics-alias' }, 400,
        'an alias with the same name already exists', 'invalid_index_name_exception'],
      // A name the snapshot does not hold is missing; one no index can have is refused.
      [{ indices: 'other', rename_pattern: rp, rename_replacement: 'r-$1' }, 404, 'no such index [other] in snapshot [full]', 'index_not_found_exception'],
      [{ indices: ['../../main/now-19/indices/logs'], rename_pattern: rp, rename_replacement: 'esc' }, 400, 'invalid index name [../../main/now-19/indices/logs]'],
    ];
    for (const [body, status, want, type = 'snapshot_restore_exception'] of cases) {
      const r = await call(srv, 'POST', '/_snapshot/main/full/_restore', body);
      assert.equal(r.status, status, `${JSON.stringify(body)} ${r.text}`);
      if (status === 200) assert.deepEqual(r.json.snapshot.indices, want);
      else assert.deepEqual(r.json, errBody(status, type, want), JSON.stringify(body));
    }
    assert.equal((await call(srv, 'HEAD', '/same')).status, 404);
    assert.equal((await call(srv, 'GET', '/esc')).status, 404);
    const meta = await call(srv, 'GET', '/_snapshot/main/nothing/_restore');
    assert.equal(meta.status, 405);
    assert.deepEqual((await call(srv, 'POST', '/_snapshot/main/nothing/_restore')).json,
      errBody(404, 'snapshot_missing_exception', '[_snapshot] missing snapshot'));
  });

  test('a FAILED snapshot restores what it lists; an empty list restores nothing', async () => {
    const r = await call(srv, 'POST', '/_snapshot/main/bgfail/_restore', { rename_pattern: 'x', rename_replacement: 'from-failed-$1' });
    assert.deepEqual(r.json.snapshot.indices, ['from-failed-logs']);
    assert.equal((await call(srv, 'GET', '/from-failed-logs/_doc/2')).json._source.t, 'b');
    fs.mkdirSync(path.join(loc, 'hollow'));
    fs.writeFileSync(path.join(loc, 'hollow', 'meta.json'), JSON.stringify({ snapshot: 'hollow', indices: [] }));
    assert.deepEqual((await call(srv, 'POST', '/_snapshot/main/hollow/_restore')).json,
      errBody(400, 'snapshot_restore_exception', 'no indices to restore'));
  });

  test('restored indexes and the registry survive a restart', async () => {
    await srv.stop('SIGTERM', { keepData: true });
    srv = await startServer({ config: { 'server.api-key': 'none' }, dataDir: srv.dataDir });
    assert.equal((await call(srv, 'GET', '/restored_metrics/_doc/9')).json._source.t, 'm');
    assert.deepEqual((await call(srv, 'GET', '/_snapshot/main')).json, { main: { type: 'fs', settings: { location: loc } } });
    assert.equal((await call(srv, 'GET', '/_snapshot/main/full')).json.snapshots[0].state, 'SUCCESS');
  });
});
