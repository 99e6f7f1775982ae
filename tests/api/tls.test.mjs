// HTTPS on the main port: start-up with a certificate and key, clients that
// trust the certificate, clients that do not, and clients that speak plain
// HTTP to it. The certificates are made fresh for each run.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { exchange, freePort, runToExit, startServer } from './lib/server.mjs';

// A self-signed certificate for localhost and 127.0.0.1; returns its paths.
function makeCert(dir, name) {
  const cert = path.join(dir, `${name}.crt`);
  const key = path.join(dir, `${name}.key`);
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
    '-keyout', key, '-out', cert,
  ], { stdio: 'ignore' });
  return { cert, key };
}

// One GET over HTTPS; resolves with { status, body, protocol } or rejects with
// the client's TLS error.
function httpsGet(port, urlPath, ca) {
  return new Promise((resolve, reject) => {
    const req = https.get({ host: '127.0.0.1', port, path: urlPath, ca, agent: false }, (res) => {
      const protocol = res.socket.getProtocol();
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body, protocol }));
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error('timed out')));
  });
}

// curl's exit code and the status it printed (curl exits 60 when it cannot
// verify the peer).
function curl(args) {
  return new Promise((resolve) => {
    execFile('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '5', ...args],
      (err, stdout) => resolve({ code: err ? err.code : 0, status: stdout }));
  });
}

let dir;
let good;
let other;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-tls-'));
  good = makeCert(dir, 'server');
  other = makeCert(dir, 'other');
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

describe('HTTPS listener', () => {
  let srv;
  before(async () => {
    srv = await startServer({
      config: {
        'server.api-key': 'none',
        'server.ssl-cert': good.cert,
        'server.ssl-key': good.key,
        // TLS runs on the blocking transport only: asking for the event loop
        // falls back with a notice.
        'server.async': 'true',
      },
    });
  });
  after(async () => srv?.stop());

  test('start-up announces TLS, the fallback transport and the https scheme', () => {
    const out = srv.stdout();
    assert.match(out, /^TLS enabled \(https listeners\)$/m);
    assert.match(
      out,
      /^server\.async requested but unavailable here \(needs Linux \+ plaintext\); using the blocking transport$/m,
    );
    assert.match(out, /^transport=blocking \(thread-per-connection\)$/m);
    assert.match(out, new RegExp(`^listening on https://127\\.0\\.0\\.1:${srv.port}$`, 'm'));
  });

  test('clients trusting the certificate are served over TLS 1.3', async () => {
    const ca = fs.readFileSync(good.cert);
    const health = await httpsGet(srv.port, '/health', ca);
    assert.equal(health.status, 200);
    assert.equal(health.protocol, 'TLSv1.3');
    // Handler answers travel the same way, the no-handler one included.
    const none = await httpsGet(srv.port, '/_kvl_test_no_route/x/y', ca);
    assert.equal(none.status, 400);
    assert.match(none.body, /no handler found for uri \[\/_kvl_test_no_route\/x\/y\] and method \[GET\]/);

    for (const host of ['localhost', '127.0.0.1']) {
      const r = await curl(['--cacert', good.cert, `https://${host}:${srv.port}/health`]);
      assert.deepEqual(r, { code: 0, status: '200' }, host);
    }
  });

  test('a client trusting another certificate refuses the server', async () => {
    await assert.rejects(httpsGet(srv.port, '/health', fs.readFileSync(other.cert)), (e) => {
      assert.match(e.code ?? '', /SELF_SIGNED|UNABLE_TO_VERIFY|CERT/, String(e));
      return true;
    });
    assert.equal((await curl(['--cacert', other.cert, `https://localhost:${srv.port}/health`])).code, 60);
    // The refused handshakes cost the server nothing: it still serves.
    assert.equal((await httpsGet(srv.port, '/health', fs.readFileSync(good.cert))).status, 200);
  });

  test('a plain HTTP client gets no HTTP answer', async () => {
    const raw = await exchange(srv.port, 'GET /health HTTP/1.1\r\nHost: x\r\n\r\n');
    assert.doesNotMatch(raw.toString('latin1'), /^HTTP\//);
    assert.equal((await curl([`http://127.0.0.1:${srv.port}/health`])).status, '000');
    assert.equal((await httpsGet(srv.port, '/health', fs.readFileSync(good.cert))).status, 200);
  });
});

describe('TLS start-up failures', () => {
  test('a certificate the server cannot use is fatal', async () => {
    const port = String(await freePort());
    const junk = path.join(dir, 'junk.pem');
    fs.writeFileSync(junk, 'not a certificate\n');
    const cases = [
      [{ 'server.ssl-cert': good.cert, 'server.ssl-key': path.join(dir, 'missing.key') }, 'missing key file'],
      [{ 'server.ssl-cert': path.join(dir, 'missing.crt'), 'server.ssl-key': good.key }, 'missing certificate file'],
      [{ 'server.ssl-cert': junk, 'server.ssl-key': good.key }, 'certificate not PEM'],
      [{ 'server.ssl-cert': good.cert, 'server.ssl-key': junk }, 'key not PEM'],
      [{ 'server.ssl-cert': good.cert, 'server.ssl-key': other.key }, 'key of another certificate'],
    ];
    for (const [tls, what] of cases) {
      const r = await runToExit({
        config: { 'server.api-key': 'none', 'data.dir': os.tmpdir(), 'server.port': port, ...tls },
      });
      assert.equal(r.code, 1, what);
      assert.match(r.stderr, /^TLS init failed: \S.*\n$/, what);
      assert.doesNotMatch(r.stdout, /TLS enabled|listening on/, what);
    }
  });

  test('a certificate without a key is fatal, a key without a certificate is ignored', async () => {
    const port = String(await freePort());
    const r = await runToExit({
      config: { 'server.api-key': 'none', 'data.dir': os.tmpdir(), 'server.port': port, 'server.ssl-cert': good.cert },
    });
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'server.ssl-cert set but server.ssl-key missing\n');

    const srv = await startServer({ config: { 'server.api-key': 'none', 'server.ssl-key': good.key } });
    try {
      assert.doesNotMatch(srv.stdout(), /TLS enabled/);
      assert.match(srv.stdout(), /^listening on http:\/\//m);
      const res = await fetch(`${srv.url}/health`);
      assert.equal(res.status, 200);
      await res.arrayBuffer();
    } finally {
      await srv.stop();
    }
  });
});
