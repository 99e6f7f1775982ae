// The process frame: start-up output, fatal start-up errors and shutdown.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import { freePort, runToExit, startServer } from './lib/server.mjs';

// Waits until the server's standard output holds a line matching `re`.
async function waitForLine(srv, re, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!re.test(srv.stdout())) {
    if (Date.now() > deadline) throw new Error(`no line ${re} in:\n${srv.stdout()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

describe('start-up', () => {
  test('prints the banner and prepares the data directory', async () => {
    const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-parent-'));
    const dataDir = path.join(parent, 'data');
    const srv = await startServer({ dataDir, config: { 'cluster.name': 'c1', 'node.name': 'n1' } });
    try {
      await waitForLine(srv, /^console: /m);
      const lines = srv.stdout().trimEnd().split('\n');
      const banner = lines.slice(-5);
      assert.match(banner[0], /^Korvanel Index Server 1\.3\.1 \(zvec .*\)$/);
      assert.equal(banner[1], `node=n1 cluster=c1 data=${dataDir}`);
      assert.equal(banner[2], 'transport=blocking (thread-per-connection)');
      assert.equal(banner[3], `listening on http://127.0.0.1:${srv.port}`);
      assert.equal(banner[4], `console: http://127.0.0.1:${srv.port}/console`);
      for (const d of [dataDir, path.join(dataDir, 'logs')]) {
        assert.equal(fs.statSync(d).mode & 0o777, 0o700 & ~process.umask(), d);
      }
    } finally {
      await srv.stop();
      fs.rmSync(parent, { recursive: true, force: true });
    }
  });

  test('the console line is an address a browser opens', async () => {
    // [server.host, the host the line names]
    const rows = [
      ['0.0.0.0', 'localhost'],
      ['127.0.0.1', '127.0.0.1'],
      ['::1', '[::1]'],
    ];
    for (const [host, shown] of rows) {
      const srv = await startServer({ config: { 'server.host': host } });
      try {
        await waitForLine(srv, /^console: /m);
        const line = /^console: (.*)$/m.exec(srv.stdout())[1];
        assert.equal(line, `http://${shown}:${srv.port}/console`, host);
        const page = await fetch(line.replace('localhost', '127.0.0.1'));
        assert.equal(page.status, 200, host);
        assert.match(await page.text(), /<html/i, host);
      } finally {
        await srv.stop();
      }
    }
  });

  test('defaults: host name as node, default cluster name', async () => {
    const srv = await startServer();
    try {
      assert.match(srv.stdout(), new RegExp(`^node=${os.hostname()} cluster=korvanel-index data=`, 'm'));
    } finally {
      await srv.stop();
    }
  });

  test('optional notices', async () => {
    const srv = await startServer({
      config: {
        'server.api-key': 'k',
        'tls.verify': 'false',
        'compat.flavor': 'elasticsearch',
        'compat.version': '2.11.0',
        'server.ssl-key': '/nonexistent/key.pem', // a key alone is ignored
      },
    });
    try {
      const out = srv.stdout();
      assert.match(out, /^outbound TLS: certificate verification DISABLED \(tls\.verify=false\)$/m);
      assert.match(out, /^compat flavor: elasticsearch 8\.15\.0$/m);
      assert.match(out, /^compat version: opensearch 2\.11\.0$/m);
      assert.match(out, /^listening on http:\/\//m);
    } finally {
      await srv.stop();
    }
  });

  test('fatal configurations end with status 1 and one message', async () => {
    const port = await freePort();
    const cases = [
      [{ 'server.port': '65536' }, /^Failed to load config conf\/server\.properties: InvalidPort\n$/],
      [{ 'server.port': String(port), 'server.ssl-cert': '/x/cert.pem' }, /^server\.ssl-cert set but server\.ssl-key missing\n$/],
      [{ 'server.port': String(port), 'cluster.tls': 'true' }, /^cluster\.tls=true requires server\.ssl-cert\/ssl-key\n$/],
      [{ 'server.port': String(port), 'server.host': 'not-an-address' }, /^Failed to listen on not-an-address:\d+: ListenFailed \(not an IP address\)\n$/],
    ];
    for (const [config, message] of cases) {
      const r = await runToExit({ config: { 'server.api-key': 'none', 'data.dir': os.tmpdir(), ...config } });
      assert.equal(r.code, 1, JSON.stringify(config));
      assert.match(r.stderr, message, JSON.stringify(config));
    }
  });

  test('a port already in use is fatal', async () => {
    const blocker = net.createServer();
    await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
    const { port } = blocker.address();
    try {
      const r = await runToExit({
        config: { 'server.api-key': 'none', 'server.host': '127.0.0.1', 'server.port': String(port), 'data.dir': os.tmpdir() },
      });
      assert.equal(r.code, 1);
      assert.equal(r.stderr, `Failed to listen on 127.0.0.1:${port}: ListenFailed (Address already in use)\n`);
    } finally {
      blocker.close();
    }
  });
});

describe('shutdown', () => {
  for (const sig of ['SIGTERM', 'SIGINT']) {
    test(`${sig} ends the process with status 0, also with connections open`, async () => {
      const srv = await startServer({ config: { 'server.api-key': 'none' } });
      const sock = net.createConnection({ port: srv.port, host: '127.0.0.1' });
      await new Promise((r) => sock.once('connect', r));
      sock.on('error', () => {});
      const res = await srv.stop(sig);
      sock.destroy();
      assert.deepEqual(res, { code: 0, signal: null });
    });
  }

  test('two signals in quick succession end the process once, with status 0', async () => {
    const srv = await startServer({ config: { 'server.api-key': 'none' } });
    srv.proc.kill('SIGTERM');
    srv.proc.kill('SIGINT');
    assert.deepEqual(await srv.stop(), { code: 0, signal: null });
  });
});
