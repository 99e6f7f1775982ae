// Start-up and shutdown with indexes on disk: an index made earlier is opened again after a
// SIGTERM and a restart, and an index whose metadata is gone is reported and left out.
//
// There is no HTTP way yet to create an index, so the engine's unit test binary makes one in the
// data directory (its EngineTool helper) and checks it afterwards.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import { binaryPath, startServer } from './lib/server.mjs';

const TOOL = path.join(path.dirname(binaryPath()), 'unit_engine');

function engineTool(dataDir, check = false) {
  const env = { ...process.env, KVL_ENGINE_TOOL_DIR: dataDir };
  if (check) env.KVL_ENGINE_TOOL_CHECK = '1';
  const r = spawnSync(TOOL, ['--gtest_filter=EngineTool.MakeOrCheckIndex'], { env, encoding: 'utf8' });
  assert.equal(r.status, 0, `${r.stdout}\n${r.stderr}`);
}

describe('engine start-up', { skip: !fs.existsSync(TOOL) && 'unit_engine is not built' }, () => {
  test('an index on disk survives SIGTERM and restart', async () => {
    const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-engine-'));
    try {
      engineTool(dataDir);
      for (let run = 0; run < 2; run++) {
        const srv = await startServer({ dataDir });
        const res = await srv.stop('SIGTERM');
        assert.equal(res.code, 0);
        assert.doesNotMatch(srv.stderr(), /warning: index|failed/);
      }
      const meta = JSON.parse(fs.readFileSync(path.join(dataDir, 'cluster_meta.json'), 'utf8'));
      assert.deepEqual(Object.keys(meta.indices), ['logs']);
      // The shutdown recorded where numbering resumes, above the three numbers used.
      const seq = JSON.parse(fs.readFileSync(path.join(dataDir, 'indices', meta.indices.logs, 'seq.json'), 'utf8'));
      assert.ok(seq.next_seq >= 1024, JSON.stringify(seq));
      engineTool(dataDir, true);
    } finally {
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  });

  test('an index without metadata is reported and the server still starts', async () => {
    const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-engine-'));
    try {
      engineTool(dataDir);
      const meta = JSON.parse(fs.readFileSync(path.join(dataDir, 'cluster_meta.json'), 'utf8'));
      const uuid = meta.indices.logs;
      fs.rmSync(path.join(dataDir, 'indices', uuid, 'meta.json'));
      const srv = await startServer({ dataDir });
      const res = await srv.stop('SIGINT');
      assert.equal(res.code, 0);
      assert.match(srv.stderr(), new RegExp(`^warning: index logs \\(${uuid}\\) failed to open: MetaMissing$`, 'm'));
    } finally {
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  });

  test('a data directory that cannot be written ends start-up', async () => {
    // Below a regular file no directory can be made, whoever runs the server (root included).
    const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-ro-'));
    const file = path.join(parent, 'plain-file');
    fs.writeFileSync(file, 'not a directory');
    try {
      await assert.rejects(startServer({ dataDir: path.join(file, 'data') }), /engine init failed: WriteFailed/);
    } finally {
      fs.rmSync(parent, { recursive: true, force: true });
    }
  });
});

describe('embedding service at start-up', () => {
  test('a configured URL is announced; a key bound for plain http elsewhere is warned about', async () => {
    const srv = await startServer({
      config: { 'inference.url': 'http://10.255.255.1:9/v1', 'inference.api-key': 'k' },
    });
    await srv.stop();
    assert.match(srv.stdout(), /^inference server: http:\/\/10\.255\.255\.1:9$/m);
    assert.match(srv.stderr(), /^warning: inference\.api-key is sent unencrypted to http:\/\/10\.255\.255\.1:9/m);
    assert.doesNotMatch(srv.stderr(), /\bk\b/);
  });

  test('an invalid URL is reported and the server runs without it', async () => {
    const srv = await startServer({ config: { 'inference.url': 'http://host:abc' } });
    await srv.stop();
    assert.match(srv.stderr(), /^invalid inference\.url: http:\/\/host:abc$/m);
    assert.doesNotMatch(srv.stdout(), /inference server/);
  });

  test('a local service on port 8081 is adopted only when it looks like one', async (t) => {
    for (const [status, body, adopted] of [
      [200, '<h1>Inference Server</h1>', true],
      [200, 'something else', false],
      [404, 'POST /v1/embeddings', false],
    ]) {
      const svc = http.createServer((req, res) => {
        res.writeHead(status);
        res.end(body);
      });
      const listening = await new Promise((resolve) => {
        svc.once('error', () => resolve(false));
        svc.listen(8081, '127.0.0.1', () => resolve(true));
      });
      if (!listening) {
        t.skip('port 8081 is taken on this machine');
        return;
      }
      try {
        const srv = await startServer({ config: { 'inference.api-key': 'k' } });
        await srv.stop();
        assert.equal(
          /^inference server: auto-detected on http:\/\/127\.0\.0\.1:8081 \(pin with inference\.url\)$/m.test(srv.stdout()),
          adopted,
          `${status} ${body}`,
        );
      } finally {
        await new Promise((r) => svc.close(r));
      }
    }
  });
});
