// API keys as clients meet them: the admin key (configured, generated or
// switched off), scoped keys, and the paths that go without a key.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { RawClient, parseResponse, exchange, startServer } from './lib/server.mjs';

// What authentication made of one request: IN when it got past (whatever the
// route then answered, from 200 to a 404 or the no-handler 400), else the
// refusal's status. A 403 or a server error is returned as is, so it can never
// pass for either outcome.
const IN = 'in';
async function status(srv, method, path, headers = {}, body) {
  const res = await fetch(`${srv.url}${path}`, { method, headers, body });
  await res.arrayBuffer();
  return res.status === 401 || res.status === 403 || res.status >= 500 ? res.status : IN;
}

const basic = (user, pass) => `Basic ${Buffer.from(`${user}:${pass}`).toString('base64')}`;

describe('configured admin key', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': '  s3cret  ' } });
  });
  after(async () => srv?.stop());

  test('is trimmed and accepted in every credential form', async () => {
    assert.doesNotMatch(srv.stdout(), /admin API key/);
    const table = [
      [{}, 401],
      [{ Authorization: 'Bearer s3cret' }, IN],
      [{ Authorization: 'bEaReR   s3cret  ' }, IN],
      [{ Authorization: basic('anyone', 's3cret') }, IN],
      [{ 'api-key': 's3cret' }, IN],
      [{ 'x-algolia-api-key': 's3cret' }, IN],
      // Authorization wins over api-key.
      [{ Authorization: basic('u', 'wrong'), 'api-key': 's3cret' }, 401],
      [{ Authorization: 'Bearer s3cre' }, 401],
      [{ Authorization: 'Bearer' }, 401],
      [{ Authorization: `Basic ${Buffer.from('s3cret').toString('base64')}` }, 401], // no ":"
    ];
    for (const [headers, want] of table) {
      assert.equal(await status(srv, 'GET', '/idx/_search', headers), want, JSON.stringify(headers));
    }
  });

  test('only the exact exempt paths go without a key', async () => {
    const table = [
      ['GET', '/health', IN],
      ['POST', '/health', IN],
      ['GET', '/', IN],
      ['HEAD', '/', IN],
      ['GET', '/console', IN],
      ['GET', '/console/', IN],
      ['GET', '/console/korvanel-reverse.png', IN],
      ['GET', '/console/secret.txt', 401],
      ['POST', '/console', 401],
      ['GET', '/health/', 401],
      ['GET', '/_console/stats', 401],
      ['GET', '/_cat/indices', 401],
      // No cluster on this node: inter-node endpoints need a key like the rest.
      ['GET', '/cluster/state', 401],
      ['POST', '/internal/replicate', 401],
      ['POST', '/internal/anything', 401],
    ];
    for (const [method, path, want] of table) {
      assert.equal(await status(srv, method, path), want, `${method} ${path}`);
    }
  });

  test('the routed flag never stands in for a key without a cluster', async () => {
    const h = { Authorization: 'Bearer s3cret', 'X-KVL-Routed': '1', 'X-KVL-Cluster': 'x' };
    assert.equal(await status(srv, 'GET', '/idx/_search', h), 401);
    assert.equal(await status(srv, 'GET', '/health', { 'X-KVL-Routed': '1' }), IN);
  });

  test('a refused POST with Expect: 100-continue gets its 401 and no 100 Continue', async () => {
    const c = await RawClient.connect(srv.port);
    await c.write('POST /idx/_doc HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n');
    await c.until((buf) => buf.includes('\r\n\r\n'));
    await c.write('abc');
    await c.waitClosed();
    const text = c.buf.toString();
    assert.match(text, /^HTTP\/1\.1 401 Unauthorized\r\n/);
    assert.doesNotMatch(text, /100 Continue/);
    c.destroy();
    // A GET with a body is refused without reading it, and still answered.
    const raw = await exchange(srv.port, 'GET /idx/_search HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello');
    assert.equal(parseResponse(raw).status, 401);
  });
});

describe('generated admin key', () => {
  let srv;
  before(async () => {
    srv = await startServer();
  });
  after(async () => srv?.stop());

  test('is printed with its hint and opens the API', async () => {
    const lines = srv.stdout().split('\n');
    // The configuration line comes first, then the key and its hint.
    assert.equal(lines[0], 'config: conf/server.properties not found; using built-in defaults');
    assert.match(lines[1], /^admin API key \(generated\): [0-9a-f]{32}$/);
    assert.equal(
      lines[2],
      '  pin it with server.api-key=<key>, or disable auth with server.api-key=none',
    );
    assert.equal(await status(srv, 'GET', '/x', { Authorization: `Bearer ${srv.adminKey}` }), IN);
    assert.equal(await status(srv, 'GET', '/x'), 401);
  });

  test('differs between starts', async () => {
    const other = await startServer();
    try {
      assert.notEqual(other.adminKey, srv.adminKey);
    } finally {
      await other.stop();
    }
  });
});

describe('authentication off', () => {
  test('"none" admits everything and says so', async () => {
    const srv = await startServer({ config: { 'server.api-key': 'none' } });
    try {
      assert.match(srv.stdout(), /^auth DISABLED \(server\.api-key=none\)$/m);
      assert.doesNotMatch(srv.stdout(), /generated/);
      assert.equal(await status(srv, 'DELETE', '/idx'), IN);
      assert.equal(await status(srv, 'DELETE', '/idx', { Authorization: 'Bearer junk' }), IN);
      // A forwarded request cannot come from anywhere on a node without a cluster.
      assert.equal(await status(srv, 'DELETE', '/idx', { 'X-KVL-Routed': '1' }), 401);
    } finally {
      await srv.stop();
    }
  });
});

describe('scoped keys', () => {
  let srv;
  before(async () => {
    srv = await startServer({
      config: {
        'server.api-key': 'none',
        'security.keys': 'reader|rs| logs-*,metrics ;writer|ws|logs-*|write;bad|bs||write;boss|as|*|admin',
      },
    });
  });
  after(async () => srv?.stop());

  test('are counted at start-up and alone guard the API when no admin key is set', async () => {
    assert.match(srv.stdout(), /^security: 3 scoped api key\(s\)$/m);
    const table = [
      [{}, 401],
      [{ Authorization: 'Bearer rs' }, IN],
      [{ Authorization: 'Bearer ws' }, IN],
      [{ Authorization: 'Bearer as' }, IN],
      [{ Authorization: basic('x', 'rs') }, IN],
      [{ Authorization: 'Bearer bs' }, 401], // its entry had no patterns and was skipped
    ];
    for (const [headers, want] of table) {
      assert.equal(await status(srv, 'GET', '/logs-a/_search', headers), want, JSON.stringify(headers));
    }
    assert.equal(await status(srv, 'GET', '/health'), IN);
  });
});
