// Directory repositories hold things the server did not write: snapshots remove only their own
// files (after a failure, at the end of a background job, on DELETE, whatever the manifest
// says), repository locations are judged where they really lie (at registration and at every
// use, against snapshot.allowed-paths when it is set, away from home and state directories when
// not), snapshot names are judged as the client meant them, and restores answer for missing
// and bad names, and for every target, before installing anything. Each test works in a
// temporary directory.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';
import { createIndex, errBody, waitFor } from './lib/snapshots.mjs';

const ACK = { acknowledged: true };
const NO_ACCESS = 'cannot create/access repository location';
const OVER_DATA = 'repository location must lie outside the data directory';
const SYSTEM = 'repository location must not be the root directory or a system directory';
const RELATIVE = 'repository location must be an absolute path';
const OTHER_DATA = "repository location lies in a server's data directory (one that holds korvanel.lock or cluster_meta.json)";
// System directories a location names that must never be created.
const NEVER_MADE = ['/etc/kvl-never-made', '/usr/local/kvl-never-made'];
const RENAME_OPEN =
  'cannot restore over an existing open index; delete it or use rename_pattern/rename_replacement';
const NOT_SNAPSHOT = 'the repository location already holds an entry of that name that is no snapshot';

function tmpDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `kvl-${tag}-`));
}

// Every entry below `dir` as relative paths, directories ending in "/", links marked "@".
function tree(dir) {
  const out = [];
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      const child = rel ? `${rel}/${e.name}` : e.name;
      if (e.isSymbolicLink()) out.push(`${child}@`);
      else if (e.isDirectory()) {
        out.push(`${child}/`);
        walk(child);
      } else out.push(child);
    }
  };
  if (fs.existsSync(dir)) walk('');
  return out.sort();
}

function plant(root, files) {
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), text);
  }
}

function storedManifest(loc, snap) {
  return JSON.parse(fs.readFileSync(path.join(loc, snap, 'meta.json'), 'utf8'));
}

async function finished(srv, repo, snap) {
  return waitFor(async () => {
    const s = (await call(srv, 'GET', `/_snapshot/${repo}/${snap}`)).json.snapshots?.[0];
    return s && s.state !== 'IN_PROGRESS' && s;
  }, `snapshot ${snap}`);
}

const DOCS = { 1: { t: 'a', n: 1 }, 2: { t: 'b', n: 2 } };

describe('snapshots remove only what the server wrote', () => {
  let srv;
  let root;
  let repo;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    root = tmpDir('safety');
    repo = path.join(root, 'repo');
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/r1', { type: 'fs', settings: { location: repo } })).json, ACK);
    await createIndex(srv, 'logs', DOCS);
    await createIndex(srv, 'metrics', { 9: { t: 'm', n: 9 } });
  });
  after(async () => {
    await srv?.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });

  test('a name held by an entry that is no snapshot is refused, whatever is asked, and the entry stays', async () => {
    plant(repo, { 'important/file.txt': 'precious', 'keep/a/b.txt': 'mine' });
    fs.writeFileSync(path.join(repo, 'loose'), 'a plain file');
    fs.symlinkSync(path.join(repo, 'important'), path.join(repo, 'alias'));
    const before = tree(repo);
    const rows = [
      ['important', '?wait_for_completion=true', { indices: 'no-such-index' }],
      ['important', '?wait_for_completion=true', { indices: 'logs' }],
      ['important', '', { indices: 'logs' }],
      ['keep', '?wait_for_completion=true', undefined],
      ['keep', '', undefined],
      ['loose', '?wait_for_completion=true', { indices: 'logs' }],
      ['alias', '', { indices: 'logs' }],
    ];
    for (const [name, query, body] of rows) {
      const r = await call(srv, 'PUT', `/_snapshot/r1/${name}${query}`, body);
      assert.deepEqual(r.json, errBody(400, 'invalid_snapshot_name_exception', NOT_SNAPSHOT), `${name}${query}`);
    }
    // Nor does a DELETE of such a name touch anything: it is no snapshot.
    for (const name of ['important', 'keep', 'loose', 'alias']) {
      assert.deepEqual((await call(srv, 'DELETE', `/_snapshot/r1/${name}`)).json,
        errBody(404, 'snapshot_missing_exception', '[_snapshot] missing snapshot'), name);
    }
    assert.deepEqual(tree(repo), before);
    assert.equal(fs.readFileSync(path.join(repo, 'important', 'file.txt'), 'utf8'), 'precious');
    for (const e of ['important', 'keep', 'loose', 'alias']) fs.rmSync(path.join(repo, e), { recursive: true });
  });

  test('a snapshot of a missing index at once is 404 and leaves nothing', async () => {
    const rows = [
      [{ indices: 'no-such-index' }, 'no-such-index'],
      [{ indices: ['logs', 'nope'] }, 'nope'],
      [{ indices: 'logs,../../escape' }, '../../escape'],
    ];
    for (const [body, missing] of rows) {
      const r = await call(srv, 'PUT', '/_snapshot/r1/fresh?wait_for_completion=true', body);
      assert.deepEqual(r.json, errBody(404, 'index_not_found_exception', `no such index [${missing}]`), JSON.stringify(body));
      assert.deepEqual(tree(repo), []);
    }
    assert.ok(!fs.existsSync(path.join(root, 'escape')));
  });

  test('the manifest lists every entry written; DELETE removes exactly those and keeps foreign files', async () => {
    const foreign = {
      'notes.txt': 'n',
      'indices/foreign.bin': 'f',
      'indices/logs/zvec/planted.txt': 'p',
      'extra/dir/f.txt': 'e',
    };
    const modes = [
      ['at once', '?wait_for_completion=true', 'logs,metrics', 'SUCCESS'],
      ['in the background', '', 'logs,metrics', 'SUCCESS'],
      ['failed in the background', '', 'logs,nope,metrics', 'FAILED'],
    ];
    let i = 0;
    for (const [mode, query, indices, state] of modes) {
      for (const planted of [false, true]) {
        const snap = `m${i++}`;
        const put = await call(srv, 'PUT', `/_snapshot/r1/${snap}${query}`, { indices });
        assert.equal(put.status, 200, `${mode}: ${put.text}`);
        assert.equal((await finished(srv, 'r1', snap)).state, state, mode);
        const stored = storedManifest(repo, snap);
        // The list is complete: what is on disk is what it names, and the manifest.
        assert.deepEqual([...stored.files].sort(), tree(path.join(repo, snap)).filter((e) => e !== 'meta.json'), mode);
        assert.equal(stored.pending, undefined, mode);
        // No answer shows it.
        const shown = (await call(srv, 'GET', `/_snapshot/r1/${snap}`)).json.snapshots[0];
        assert.equal(shown.files, undefined);
        assert.ok(!(await call(srv, 'GET', '/_snapshot/r1/_all')).text.includes('"files"'));

        if (planted) plant(path.join(repo, snap), foreign);
        assert.deepEqual((await call(srv, 'DELETE', `/_snapshot/r1/${snap}`)).json, ACK, mode);
        if (!planted) {
          assert.ok(!fs.existsSync(path.join(repo, snap)), `${mode}: the snapshot directory is gone`);
          continue;
        }
        // What was planted is all that is left, with the directories that hold it.
        assert.deepEqual(tree(path.join(repo, snap)), [
          'extra/', 'extra/dir/', 'extra/dir/f.txt', 'indices/', 'indices/foreign.bin', 'indices/logs/',
          'indices/logs/zvec/', 'indices/logs/zvec/planted.txt', 'notes.txt',
        ], mode);
        for (const [rel, text] of Object.entries(foreign)) {
          assert.equal(fs.readFileSync(path.join(repo, snap, rel), 'utf8'), text, `${mode}: ${rel}`);
        }
        assert.equal((await call(srv, 'GET', `/_snapshot/r1/${snap}`)).status, 404);
        // The name stays taken by what is left: it is no snapshot, and not the server's.
        assert.equal((await call(srv, 'PUT', `/_snapshot/r1/${snap}?wait_for_completion`, { indices: 'logs' })).status, 400);
        fs.rmSync(path.join(repo, snap), { recursive: true });
      }
    }
  });

  test('a manifest cannot lead a deletion outside its own files', async () => {
    const outside = tmpDir('outside');
    plant(outside, { 'secret.txt': 's', 'logs/meta.json': 'm' });
    plant(repo, { 'victim.txt': 'v' });
    const rows = [
      // Paths that leave the snapshot, or go through a link, in the list.
      ['evil-list', { files: ['../victim.txt', '/tmp/victim.txt', 'indices/../../victim.txt', './x', 'link/secret.txt', 'link/', 'indices/link/meta.json'] }],
      // Names in an old-style manifest that are no index names.
      ['evil-old', { indices: ['..', '../..', 'logs/../..', '.', 'link'] }],
    ];
    for (const [snap, extra] of rows) {
      fs.mkdirSync(path.join(repo, snap, 'indices'), { recursive: true });
      fs.symlinkSync(outside, path.join(repo, snap, 'link'));
      fs.symlinkSync(outside, path.join(repo, snap, 'indices', 'link'));
      fs.writeFileSync(path.join(repo, snap, 'meta.json'), JSON.stringify({ snapshot: snap, repository: 'r1', state: 'SUCCESS', ...extra }));
      assert.deepEqual((await call(srv, 'DELETE', `/_snapshot/r1/${snap}`)).json, ACK, snap);
      assert.deepEqual(tree(outside), ['logs/', 'logs/meta.json', 'secret.txt'], snap);
      assert.equal(fs.readFileSync(path.join(repo, 'victim.txt'), 'utf8'), 'v');
      // The links are no files of the snapshot: they stay, and so does what holds them.
      assert.deepEqual(tree(path.join(repo, snap)), ['indices/', 'indices/link@', 'link@'], snap);
      fs.rmSync(path.join(repo, snap), { recursive: true });
    }
    fs.rmSync(outside, { recursive: true });
    fs.rmSync(path.join(repo, 'victim.txt'));
  });

  test('old-format snapshots (no file list) restore and delete file by file; new ones restore too', async () => {
    assert.equal((await call(srv, 'PUT', '/_snapshot/r1/src?wait_for_completion', { indices: 'logs' })).status, 200);
    const src = storedManifest(repo, 'src');
    // A snapshot as servers wrote them before manifests listed their files, made by hand.
    const legacy = path.join(repo, 'legacy');
    fs.cpSync(path.join(repo, 'src', 'indices', 'logs'), path.join(legacy, 'indices', 'logs'), { recursive: true });
    const old = {
      snapshot: 'legacy', repository: 'r1', state: 'SUCCESS', indices: ['logs'], index_details: src.index_details,
      start_time_in_millis: 1, end_time_in_millis: 2,
    };
    fs.writeFileSync(path.join(legacy, 'meta.json'), JSON.stringify(old));
    plant(legacy, { README: 'kept', 'indices/other/x': 'kept too' });

    assert.deepEqual((await call(srv, 'GET', '/_snapshot/r1/legacy')).json, { snapshots: [old] });
    for (const snap of ['legacy', 'src']) {
      const r = await call(srv, 'POST', `/_snapshot/r1/${snap}/_restore`, { rename_pattern: '(.+)', rename_replacement: `${snap}-$1` });
      assert.deepEqual(r.json, { snapshot: { snapshot: snap, indices: [`${snap}-logs`], shards: { total: 1, failed: 0, successful: 1 } } });
      const got = await call(srv, 'POST', `/${snap}-logs/_search`, { sort: [{ n: 'asc' }] });
      assert.deepEqual(got.json.hits.hits.map((h) => [h._id, h._source]), Object.entries(DOCS), snap);
    }

    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/r1/legacy')).json, ACK);
    assert.deepEqual(tree(legacy), ['README', 'indices/', 'indices/other/', 'indices/other/x']);
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/r1/src')).json, ACK);
    assert.ok(!fs.existsSync(path.join(repo, 'src')));
    fs.rmSync(legacy, { recursive: true });
  });

  test('an IN_PROGRESS manifest left by a stopped job owns the copies it names as pending', async () => {
    assert.equal((await call(srv, 'PUT', '/_snapshot/r1/cut?wait_for_completion', { indices: 'logs,metrics' })).status, 200);
    // As a job cut off by the end of the process leaves it: one copy made, the manifest still
    // IN_PROGRESS with the names it was to copy.
    const m = storedManifest(repo, 'cut');
    fs.writeFileSync(path.join(repo, 'cut', 'meta.json'), JSON.stringify({
      snapshot: 'cut', repository: 'r1', state: 'IN_PROGRESS', start_time_in_millis: 1, files: ['indices/'], pending: ['logs', 'metrics'],
    }));
    assert.ok(m.files.length > 2);
    plant(path.join(repo, 'cut'), { 'indices/mine.txt': 'x' });
    assert.deepEqual((await call(srv, 'GET', '/_snapshot/r1/cut')).json.snapshots[0],
      { snapshot: 'cut', repository: 'r1', state: 'IN_PROGRESS', start_time_in_millis: 1 });
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/r1/cut')).json, ACK);
    assert.deepEqual(tree(path.join(repo, 'cut')), ['indices/', 'indices/mine.txt']);
    fs.rmSync(path.join(repo, 'cut'), { recursive: true });
  });

  test('restores answer for every target before installing anything', async () => {
    assert.equal((await call(srv, 'PUT', '/_snapshot/r1/two?wait_for_completion', { indices: 'logs,metrics' })).status, 200);
    // Targets the second index of a restore would meet: an open index, and an alias.
    await createIndex(srv, 'held-metrics', {});
    assert.equal((await call(srv, 'PUT', '/held-metrics/_alias/al-metrics')).status, 200);
    const rename = (to) => ({ rename_pattern: '(.+)', rename_replacement: to });
    const both = 'logs,metrics';
    const rows = [
      ['two', { indices: ['logs', 'nope'], ...rename('back-$1') }, errBody(404, 'index_not_found_exception', 'no such index [nope] in snapshot [two]')],
      ['two', { indices: 'logs,other', ...rename('back-$1') }, errBody(404, 'index_not_found_exception', 'no such index [other] in snapshot [two]')],
      ['two', { indices: ['logs', '../two/indices/logs'], ...rename('back-$1') }, errBody(400, 'snapshot_restore_exception', 'invalid index name [../two/indices/logs]')],
      ['two', { indices: ['logs', 'Logs'], ...rename('back-$1') }, errBody(400, 'snapshot_restore_exception', 'invalid index name [Logs]')],
      ['never', rename('back-$1'), errBody(404, 'snapshot_missing_exception', '[_snapshot] missing snapshot')],
      ['a%2Fb', rename('back-$1'), null],
      ['%2e%2e', rename('back-$1'), null],
      // Two sources renamed onto one target: refused naming both, not installed as the first.
      ['two', { indices: both, rename_pattern: '.*', rename_replacement: 'same' },
        errBody(400, 'snapshot_restore_exception', 'indices [logs] and [metrics] would both be restored as [same]; use rename_pattern/rename_replacement to give each its own name')],
      // The second target is an open index, or an alias, or no index name: the first is not
      // installed either.
      ['two', { indices: both, ...rename('held-$1') }, errBody(400, 'snapshot_restore_exception', RENAME_OPEN)],
      ['two', { indices: both, ...rename('al-$1') }, errBody(400, 'invalid_index_name_exception', 'an alias with the same name already exists')],
      ['two', { indices: ['logs', 'metrics'], rename_pattern: '.*', rename_replacement: `${'x'.repeat(250)}$1` },
        errBody(400, 'snapshot_restore_exception', 'invalid target index name')],
    ];
    const installed = () => fs.readdirSync(path.join(srv.dataDir, 'indices')).sort();
    const dirs = installed();
    const cat = async () => (await call(srv, 'GET', '/_cat/indices?format=json&h=index')).json.map((x) => x.index).sort();
    const names = await cat();
    for (const [snap, body, want] of rows) {
      const r = await call(srv, 'POST', `/_snapshot/r1/${snap}/_restore?wait_for_completion=true`, body);
      if (want) assert.deepEqual(r.json, want, `${snap} ${JSON.stringify(body)}`);
      else assert.deepEqual([r.status, r.json.error.type], [400, 'illegal_argument_exception'], snap);
      assert.deepEqual(await cat(), names, `nothing was installed: ${snap} ${JSON.stringify(body)}`);
      assert.deepEqual(installed(), dirs, 'no copy was left behind');
    }
    for (const t of ['back-logs', 'same', 'held-logs', 'al-logs']) assert.equal((await call(srv, 'HEAD', `/${t}`)).status, 404, t);
    const ok = await call(srv, 'POST', '/_snapshot/r1/two/_restore', { indices: 'metrics', ...rename('back-$1') });
    assert.deepEqual(ok.json.snapshot.indices, ['back-metrics']);
    assert.equal((await call(srv, 'DELETE', '/held-metrics')).status, 200);
  });
});

describe('repository locations', () => {
  let srv;
  let root;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    root = tmpDir('locs');
    await createIndex(srv, 'logs', DOCS);
  });
  after(async () => {
    await srv?.stop();
    // A server that wrongly made them leaves empty directories only; rmdir takes nothing else.
    for (const made of NEVER_MADE) {
      try {
        fs.rmdirSync(made);
      } catch {
        // Not made: as it should be.
      }
    }
    fs.rmSync(root, { recursive: true, force: true });
  });

  test('registration accepts writable directories outside the data and the system, however written', async () => {
    fs.mkdirSync(path.join(root, 'a'));
    fs.mkdirSync(path.join(root, 'good'));
    fs.writeFileSync(path.join(root, 'file'), 'x');
    fs.symlinkSync('/etc', path.join(root, 'etc-link'));
    fs.symlinkSync(path.join(root, 'good'), path.join(root, 'good-link'));
    fs.symlinkSync(srv.dataDir, path.join(root, 'data-link'));
    // Another server's data directory, marked by its lock file or by its metadata alone.
    fs.mkdirSync(path.join(root, 'b1', 'data', 'indices'), { recursive: true });
    fs.writeFileSync(path.join(root, 'b1', 'data', 'korvanel.lock'), '');
    fs.mkdirSync(path.join(root, 'b2'));
    fs.writeFileSync(path.join(root, 'b2', 'cluster_meta.json'), '{}');
    const up = '../'.repeat(root.split('/').length + 2);
    const rows = [
      ['snaps', RELATIVE],
      ['../b1/data', RELATIVE],
      ['./', RELATIVE],
      [path.join(root, 'b1', 'data'), OTHER_DATA],
      [path.join(root, 'b1', 'data', 'indices'), OTHER_DATA],
      [path.join(root, 'b1', 'data', 'indices', 'kvl-never-made'), OTHER_DATA],
      [path.join(root, 'b1', 'data', 'logs'), OTHER_DATA],
      [`${root}/a/../b1/data`, OTHER_DATA],
      [path.join(root, 'b2'), OTHER_DATA],
      // Beside a data directory, or in a directory made there by hand, is the operator's place.
      [path.join(root, 'b1', 'snaps'), null],
      [path.join(root, 'b2', 'snaps'), null],
      ['/proc/self', SYSTEM],
      ['/proc', SYSTEM],
      ['/dev/null', SYSTEM],
      ['/dev/shm', SYSTEM],
      ['/etc', SYSTEM],
      ['/etc/kvl-never-made', SYSTEM],
      ['/sys', SYSTEM],
      ['/boot', SYSTEM],
      ['/usr/share', SYSTEM],
      ['/usr/local/kvl-never-made', SYSTEM],
      ['/bin', SYSTEM],
      ['/sbin', SYSTEM],
      ['/lib', SYSTEM],
      ['/lib64', SYSTEM],
      ['/run', SYSTEM],
      // Only where it leads to /run: elsewhere it would be an ordinary directory.
      ...(fs.existsSync('/var/run') && fs.realpathSync('/var/run') === '/run' ? [['/var/run', SYSTEM]] : []),
      ['/', OVER_DATA],
      [`${root}/${up}etc`, SYSTEM],
      [`${root}/a/../${up}usr`, SYSTEM],
      [path.join(root, 'etc-link'), SYSTEM],
      [path.join(root, 'etc-link', 'kvl-never-made'), SYSTEM],
      [path.join(root, 'data-link', 'x'), OVER_DATA],
      [path.join(root, 'file'), NO_ACCESS],
      [path.join(root, 'missing', 'parent'), NO_ACCESS],
      [`${root}/missing/..`, NO_ACCESS],
      [path.join(root, 'plain'), null],
      [`${root}/a/../dotdot`, null],
      [`${root}/a/./`, null],
      [path.join(root, 'good-link'), null],
    ];
    for (const [location, reason] of rows) {
      const r = await call(srv, 'PUT', '/_snapshot/loc', { type: 'fs', settings: { location } });
      assert.deepEqual(r.json, reason ? errBody(400, 'repository_exception', reason) : ACK, location);
      if (reason) continue;
      // Accepted locations work: a snapshot goes where the location really lies.
      const snap = await call(srv, 'PUT', '/_snapshot/loc/s?wait_for_completion', { indices: 'logs' });
      assert.equal(snap.status, 200, `${location}: ${snap.text}`);
      assert.ok(fs.existsSync(path.join(fs.realpathSync(location), 's', 'meta.json')), location);
      assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/loc/s')).json, ACK);
    }
    for (const made of NEVER_MADE) assert.ok(!fs.existsSync(made), made);
    assert.ok(!fs.existsSync(path.join(srv.dataDir, 'x')));
    for (const b of ['b1/data/indices/kvl-never-made', 'b1/data/logs']) assert.ok(!fs.existsSync(path.join(root, b)), b);
  });

  test('a location that has become unusable is refused at every use, and nothing is written there', async () => {
    const loc = path.join(root, 'usable');
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/u', { type: 'fs', settings: { location: loc } })).json, ACK);
    assert.equal((await call(srv, 'PUT', '/_snapshot/u/s1?wait_for_completion', { indices: 'logs' })).status, 200);
    const regFile = path.join(srv.dataDir, 'snapshot_repos.json');
    const saved = fs.readFileSync(regFile, 'utf8');
    const swap = (make) => () => {
      fs.renameSync(loc, `${loc}.bak`);
      make();
    };
    const unswap = () => {
      fs.rmSync(loc, { force: true, recursive: true });
      fs.renameSync(`${loc}.bak`, loc);
    };
    const edit = (location) => () => {
      fs.writeFileSync(regFile, JSON.stringify({ repos: { u: { type: 'fs', settings: { location } } } }));
    };
    const rows = [
      // System places where nothing can be made, so that a server that fails this writes nowhere.
      ['a link to /proc', swap(() => fs.symlinkSync('/proc/self', loc)), unswap, SYSTEM],
      ['a link to the data directory', swap(() => fs.symlinkSync(srv.dataDir, loc)), unswap, OVER_DATA],
      ['a regular file', swap(() => fs.writeFileSync(loc, 'x')), unswap, NO_ACCESS],
      ['gone', swap(() => {}), unswap, NO_ACCESS],
      ['/proc/self in the registry', edit('/proc/self'), () => fs.writeFileSync(regFile, saved), SYSTEM],
      ['a server\'s data directory now', () => fs.writeFileSync(path.join(loc, 'korvanel.lock'), ''), () => fs.rmSync(path.join(loc, 'korvanel.lock')), OTHER_DATA],
      ['another server\'s data directory in the registry', edit(path.join(root, 'b1', 'data')), () => fs.writeFileSync(regFile, saved), OTHER_DATA],
      ['a ".." path to /sys in the registry', edit(`${loc}/${'../'.repeat(loc.split('/').length + 1)}sys`), () => fs.writeFileSync(regFile, saved), SYSTEM],
    ];
    const uses = [
      ['PUT', '/_snapshot/u/s2?wait_for_completion', { indices: 'logs' }],
      ['PUT', '/_snapshot/u/s3', { indices: 'logs' }],
      ['GET', '/_snapshot/u/s1'],
      ['GET', '/_snapshot/u/_all'],
      ['DELETE', '/_snapshot/u/s1'],
      ['POST', '/_snapshot/u/s1/_restore', { rename_pattern: '(.+)', rename_replacement: 'r-$1' }],
    ];
    for (const [what, change, undo, reason] of rows) {
      change();
      for (const [method, target, body] of uses) {
        const r = await call(srv, method, target, body);
        assert.deepEqual(r.json, errBody(400, 'repository_exception', reason), `${what}: ${method} ${target}`);
      }
      undo();
    }
    for (const s of ['s2', 's3']) assert.ok(!fs.existsSync(path.join(srv.dataDir, s)), s);
    // Back in place, the repository and its snapshot are as they were.
    assert.equal((await call(srv, 'GET', '/_snapshot/u/s1')).json.snapshots[0].state, 'SUCCESS');
    assert.equal((await call(srv, 'HEAD', '/r-logs')).status, 404);
  });
});

describe('where fs repositories may lie: snapshot.allowed-paths', () => {
  const PRIVATE =
    'repository location lies in a home or system state directory (/root, /home, /var/lib, /opt, /srv); name the place for snapshots in snapshot.allowed-paths';
  const NOT_ALLOWED = 'repository location must lie under one of the paths of snapshot.allowed-paths';
  // Places in home and state directories a location names, which must never be created.
  const NEVER = ['/root', '/home', '/var/lib', '/opt', '/srv'].map((d) => `${d}/kvl-never-made`);
  let open, listed, root, allowed, other, outside;
  before(async () => {
    root = tmpDir('allowed');
    allowed = path.join(root, 'allowed');
    other = path.join(root, 'other-allowed');
    outside = path.join(root, 'outside');
    for (const d of [allowed, other, outside]) fs.mkdirSync(d);
    fs.symlinkSync(other, path.join(root, 'other-link'));
    fs.symlinkSync(outside, path.join(allowed, 'escape-link'));
    fs.symlinkSync('/var/lib', path.join(root, 'var-lib-link'));
    open = await startServer({ config: { 'server.api-key': 'none' } });
    // Listed with blanks around, the second through a link.
    listed = await startServer({
      config: { 'server.api-key': 'none', 'snapshot.allowed-paths': ` ${allowed} , ${path.join(root, 'other-link')} ` },
    });
    for (const srv of [open, listed]) await createIndex(srv, 'logs', DOCS);
  });
  after(async () => {
    await open?.stop();
    await listed?.stop();
    for (const made of NEVER) {
      try {
        fs.rmdirSync(made);
      } catch {
        // Not made: as it should be.
      }
    }
    fs.rmSync(root, { recursive: true, force: true });
  });

  // Registers `location` as repository "loc" and, when accepted, takes a snapshot there.
  async function register(srv, location, reason) {
    const r = await call(srv, 'PUT', '/_snapshot/loc', { type: 'fs', settings: { location } });
    assert.deepEqual(r.json, reason ? errBody(400, 'repository_exception', reason) : ACK, location);
    if (reason) return;
    const snap = await call(srv, 'PUT', '/_snapshot/loc/s?wait_for_completion', { indices: 'logs' });
    assert.equal(snap.status, 200, `${location}: ${snap.text}`);
    assert.ok(fs.existsSync(path.join(fs.realpathSync(location), 's', 'meta.json')), location);
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/loc/s')).json, ACK);
  }

  test('unset: home and state directories are refused however written; elsewhere works as before', async () => {
    const up = '../'.repeat(root.split('/').length + 2);
    const rows = [
      ...['/root', '/home', '/var/lib', '/opt', '/srv'].filter((d) => fs.existsSync(d)).map((d) => [d, PRIVATE]),
      ...NEVER.map((d) => [d, PRIVATE]),
      [path.join(root, 'var-lib-link'), PRIVATE],
      [path.join(root, 'var-lib-link', 'kvl-never-made'), PRIVATE],
      [`${root}/${up}home/kvl-never-made`, PRIVATE],
      ['/etc', SYSTEM],
      [path.join(root, 'anywhere'), null],
      [outside, null],
    ];
    for (const [location, reason] of rows) await register(open, location, reason);
    for (const made of NEVER) assert.ok(!fs.existsSync(made), made);
  });

  test('set: a location must resolve under a listed path, at registration and at every use', async () => {
    const rows = [
      [allowed, null],
      [path.join(allowed, 'repo'), null],
      [path.join(root, 'other-link', 'repo'), null],
      [path.join(other, 'repo2'), null],
      [`${allowed}/repo/../again`, null],
      [`${allowed}/../outside/made-not`, NOT_ALLOWED],
      [path.join(root, 'made-not'), NOT_ALLOWED],
      [`${allowed}x`, NOT_ALLOWED],
      [path.join(allowed, 'escape-link'), NOT_ALLOWED],
      [path.join(allowed, 'escape-link', 'made-not'), NOT_ALLOWED],
      [outside, NOT_ALLOWED],
      ['/etc', SYSTEM],
      [listed.dataDir, OVER_DATA],
    ];
    for (const [location, reason] of rows) await register(listed, location, reason);
    for (const p of [path.join(outside, 'made-not'), path.join(root, 'made-not'), `${allowed}x`]) assert.ok(!fs.existsSync(p), p);
    assert.deepEqual(fs.readdirSync(outside), []);

    // At use: a registry edited by hand to a place outside, and a link swapped in, are refused
    // by every operation, and nothing is written there.
    const loc = path.join(allowed, 'used');
    assert.deepEqual((await call(listed, 'PUT', '/_snapshot/u', { type: 'fs', settings: { location: loc } })).json, ACK);
    assert.equal((await call(listed, 'PUT', '/_snapshot/u/s1?wait_for_completion', { indices: 'logs' })).status, 200);
    const regFile = path.join(listed.dataDir, 'snapshot_repos.json');
    const saved = fs.readFileSync(regFile, 'utf8');
    const changes = [
      ['the registry names a place outside', () => fs.writeFileSync(regFile, JSON.stringify({ repos: { u: { type: 'fs', settings: { location: outside } } } })),
        () => fs.writeFileSync(regFile, saved)],
      ['a link to a place outside', () => {
        fs.renameSync(loc, `${loc}.bak`);
        fs.symlinkSync(outside, loc);
      }, () => {
        fs.rmSync(loc);
        fs.renameSync(`${loc}.bak`, loc);
      }],
    ];
    const uses = [
      ['PUT', '/_snapshot/u/s2?wait_for_completion', { indices: 'logs' }],
      ['PUT', '/_snapshot/u/s3', { indices: 'logs' }],
      ['GET', '/_snapshot/u/s1'],
      ['DELETE', '/_snapshot/u/s1'],
      ['POST', '/_snapshot/u/s1/_restore', { rename_pattern: '(.+)', rename_replacement: 'r-$1' }],
    ];
    for (const [what, change, undo] of changes) {
      change();
      for (const [method, target, body] of uses) {
        const r = await call(listed, method, target, body);
        assert.deepEqual(r.json, errBody(400, 'repository_exception', NOT_ALLOWED), `${what}: ${method} ${target}`);
      }
      undo();
    }
    assert.deepEqual(fs.readdirSync(outside), []);
    assert.equal((await call(listed, 'GET', '/_snapshot/u/s1')).json.snapshots[0].state, 'SUCCESS');
    assert.equal((await call(listed, 'HEAD', '/r-logs')).status, 404);
  });
});

describe('snapshot names are judged as the client meant them', () => {
  let srv;
  let root;
  let repo;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    root = tmpDir('names');
    repo = path.join(root, 'repo');
    assert.deepEqual((await call(srv, 'PUT', '/_snapshot/r', { type: 'fs', settings: { location: repo } })).json, ACK);
    await createIndex(srv, 'logs', DOCS);
  });
  after(async () => {
    await srv?.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });

  test('escaped dots, slashes and NUL bytes are refused for every operation and make nothing', async () => {
    const names = ['%2e%2e', '%2E%2E', '%2e', 'a%2Fb', '%2F', '..%2F..%2Fescape', 'x%00y', '%00'];
    const ops = [
      ['PUT', '?wait_for_completion', { indices: 'logs' }],
      ['PUT', '', { indices: 'logs' }],
      ['GET', ''],
      ['DELETE', ''],
      ['POST', '/_restore', { rename_pattern: '(.+)', rename_replacement: 'r-$1' }],
    ];
    for (const name of names) {
      for (const [method, rest, body] of ops) {
        const r = await call(srv, method, `/_snapshot/r/${name}${rest}`, body);
        assert.deepEqual([r.status, r.json?.error?.type], [400, 'illegal_argument_exception'], `${method} ${name}`);
      }
    }
    assert.deepEqual(tree(root), ['repo/']);
  });

  test('an escaped name that is fine is used decoded', async () => {
    assert.equal((await call(srv, 'PUT', '/_snapshot/r/my%20snap?wait_for_completion', { indices: 'logs' })).status, 200);
    assert.ok(fs.existsSync(path.join(repo, 'my snap', 'meta.json')));
    assert.equal((await call(srv, 'GET', '/_snapshot/r/my%20snap')).json.snapshots[0].snapshot, 'my snap');
    assert.deepEqual((await call(srv, 'DELETE', '/_snapshot/r/my%20snap')).json, ACK);
    assert.deepEqual(tree(repo), []);
  });
});
