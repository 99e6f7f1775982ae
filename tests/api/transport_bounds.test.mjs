// What a client learns from the head of its request alone, on both transports and on a dialect
// port: refusals that come at once (no key, a key that may not make the request, an expectation
// we cannot meet, a head too large) and cost no thread while the client stalls; requests that
// name a host we were not told to answer for while no key is configured, or more than one host;
// and the run-time and mapping inputs whose bad values used to stop a listener or fail inside
// the store.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { RawClient, exchange, freePort, parseResponse, startServer } from './lib/server.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MiB = 1024 * 1024;

function threadCount(pid) {
  return Number(/Threads:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

// Polls `probe` until it returns a truthy value or the time is up; resolves with the last value.
async function waitFor(probe, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let v = await probe();
  while (!v && Date.now() < deadline) {
    await sleep(100);
    v = await probe();
  }
  return v;
}

// Opens `n` connections (100 at a time), each sending `first` and then nothing more. Each
// record keeps what the server sent and when the connection closed.
async function stalled(port, n, first) {
  const conns = [];
  for (let i = 0; i < n; i += 100) {
    const part = await Promise.all(
      Array.from({ length: Math.min(100, n - i) }, () =>
        new Promise((resolve) => {
          const c = { got: Buffer.alloc(0), closed: false, sock: net.connect(port, '127.0.0.1') };
          c.sock.on('data', (d) => (c.got = Buffer.concat([c.got, d])));
          c.sock.on('close', () => (c.closed = true));
          c.sock.on('error', () => {});
          c.sock.on('connect', () => {
            c.sock.write(first);
            resolve(c);
          });
        }),
      ),
    );
    conns.push(...part);
  }
  return conns;
}

// The first answer a raw client got, or null.
const firstAnswer = (c) => parseResponse(c.got);

describe('anonymous bodies that stall', () => {
  // A long body time-out: only the refusal itself can end these connections in time.
  const transports = [
    { name: 'blocking main port', async: false, dialect: false },
    { name: 'event-loop main port', async: true, dialect: false },
    { name: 'dialect port', async: false, dialect: true },
  ];
  for (const t of transports) {
    test(`${t.name}: 500 stalled uploads get 401 at once, and no thread stays held`, async () => {
      const qport = await freePort();
      const srv = await startServer({
        config: {
          'server.api-key': 'sekret',
          'server.async': String(t.async),
          'server.body-timeout-s': '120',
          'dialects.qdrant-port': String(qport),
        },
      });
      try {
        const port = t.dialect ? qport : srv.port;
        const path = t.dialect ? '/collections/c/points' : '/idx/_doc';
        // Settle the idle thread count with a served request first.
        assert.equal((await call(srv, 'GET', '/health')).status, 200);
        await sleep(500);
        const idle = threadCount(srv.proc.pid);
        const head = `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n`;
        const conns = await stalled(port, 500, head + 'x'.repeat(1000));
        try {
          const all = await waitFor(() => conns.every((c) => firstAnswer(c) !== null), 20000);
          const unanswered = conns.filter((c) => firstAnswer(c) === null).length;
          assert.ok(all, `${unanswered} of 500 stalled uploads got no answer in 20 s`);
          for (const c of conns) assert.equal(firstAnswer(c).status, 401, c.got.toString().slice(0, 200));
          // After the answer the server drops what still comes for a moment, then closes.
          const closed = await waitFor(() => conns.every((c) => c.closed), 10000);
          assert.ok(closed, `${conns.filter((c) => !c.closed).length} connections still open`);
          // Connection threads that served nothing more end after their idle wait.
          const back = await waitFor(() => threadCount(srv.proc.pid) <= idle + 2, 30000);
          assert.ok(back, `threads: idle ${idle}, now ${threadCount(srv.proc.pid)}`);
        } finally {
          for (const c of conns) c.sock.destroy();
        }
      } finally {
        await srv.stop();
      }
    });
  }
});

for (const transport of ['blocking', 'async']) {
  const isAsync = transport === 'async';

  describe(`refusals from the head (${transport})`, () => {
    let srv;
    before(async () => {
      srv = await startServer({
        config: {
          'server.api-key': 'sekret',
          'server.async': String(isAsync),
          'server.body-timeout-s': '120',
          'security.keys': 'reader|rk|secret*|read;writer|wk|secret*|write',
        },
      });
      assert.equal((await call(srv, 'PUT', '/secret', {}, { authorization: 'Bearer sekret' })).status, 200);
    });
    after(async () => srv?.stop());

    // Each row: the request head (no body follows unless `body` is given), the status, and for
    // 100 Continue whether the interim answer may come first.
    const rows = [
      {
        name: 'no key, waiting for 100 Continue: 401 without an interim answer',
        head: 'POST /idx/_doc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n',
        status: 401,
      },
      {
        name: 'no key, an unknown expectation: 401',
        head: 'POST /idx/_doc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: 200-ok\r\n\r\n',
        status: 401,
      },
      {
        name: 'admin key, an unknown expectation: 417',
        head: 'PUT /idx/_doc/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sekret\r\nContent-Length: 7\r\nExpect: 200-ok\r\n\r\n',
        status: 417,
      },
      {
        name: "a read key's 200 MiB bulk to an index it may only read: 403",
        head: `POST /secret/_bulk HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer rk\r\nContent-Type: application/x-ndjson\r\nContent-Length: ${200 * MiB}\r\n\r\n`,
        status: 403,
      },
      {
        name: "a read key's document write: 403",
        head: 'PUT /secret/_doc/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer rk\r\nContent-Length: 100000\r\n\r\n',
        status: 403,
      },
      {
        name: "a read key's post to the admin console API: 403",
        head: 'POST /_console/eval/run HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer rk\r\nContent-Length: 100000\r\n\r\n',
        status: 403,
      },
      // Paths that answer without a key take no body: one sent without a key, however slowly,
      // is refused before any of it is held.
      {
        name: 'no key, a 16 MiB body to POST /: 413',
        head: `POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ${16 * MiB}\r\n\r\nxxxx`,
        status: 413,
      },
      {
        name: 'a wrong key, a body to POST /health: 413',
        head: 'POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer nope\r\nContent-Length: 1000\r\n\r\n',
        status: 413,
      },
      {
        name: 'a head over 16 KiB: 431',
        head: `GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ${'p'.repeat(16 * 1024)}\r\n\r\n`,
        status: 431,
      },
    ];
    for (const row of rows) {
      test(row.name, async () => {
        const c = await RawClient.connect(srv.port);
        try {
          await c.write(row.head);
          const res = await c.readResponse({ timeoutMs: 5000 });
          assert.equal(res.status, row.status, res.raw.toString().slice(0, 300));
          assert.equal(res.headers.connection, 'close');
          assert.equal(JSON.parse(res.body).status, row.status);
          await c.waitClosed(5000);
        } finally {
          c.destroy();
        }
      });
    }

    test('the paths that need no key still answer without one, and take a body with a key', async () => {
      const rows = [['GET', '/', '', ''], ['GET', '/health', '', ''], ['GET', '/health', 'Authorization: Bearer sekret\r\n', '{}']];
      for (const [method, path, auth, body] of rows) {
        const res = parseResponse(
          await exchange(srv.port, `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}Connection: close\r\nContent-Length: ${body.length}\r\n\r\n${body}`),
        );
        assert.equal(res?.status, 200, `${method} ${path} ${auth}: ${res?.raw.toString().slice(0, 200)}`);
      }
    });

    test('a head just within 16 KiB is served', async () => {
      const start = 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Pad: ';
      const head = start + 'p'.repeat(16 * 1024 - start.length - 4) + '\r\n\r\n';
      assert.equal(head.length, 16 * 1024);
      const res = parseResponse(await exchange(srv.port, head));
      assert.equal(res?.status, 200);
    });

    test('keys that may make the request send their bodies in pieces and are served', async () => {
      // The body arrives after the head has been judged: the request goes on.
      const cases = [
        ['wk', 'POST /secret/_bulk', '{"index":{"_id":"1"}}\n{"a":1}\n', 200],
        ['rk', 'POST /secret/_search', '{"query":{"match_all":{}}}', 200],
        ['sekret', 'PUT /secret/_doc/2', '{"b":2}', 201],
      ];
      for (const [key, line, body, status] of cases) {
        const type = line.endsWith('_bulk') ? 'application/x-ndjson' : 'application/json';
        const c = await RawClient.connect(srv.port);
        try {
          await c.write(
            `${line} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${key}\r\nContent-Type: ${type}\r\nContent-Length: ${body.length}\r\n\r\n`,
          );
          await sleep(100);
          assert.equal(c.buf.length, 0, `${line}: answered before its body`);
          await c.write(body.slice(0, 5));
          await sleep(50);
          await c.write(body.slice(5));
          const res = await c.readResponse();
          assert.equal(res.status, status, `${line}: ${res.body}`);
          assert.notEqual(res.headers.connection, 'close', 'the connection stays');
        } finally {
          c.destroy();
        }
      }
    });

    test('100 Continue, in any letter case, goes to an authenticated client', { skip: isAsync && 'the event loop sends no interim answer' }, async () => {
      const c = await RawClient.connect(srv.port);
      try {
        await c.write('PUT /idx/_doc/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sekret\r\nContent-Length: 7\r\nExpect: 100-Continue\r\n\r\n');
        await c.until((buf) => buf.includes('\r\n\r\n'));
        assert.equal(c.buf.toString(), 'HTTP/1.1 100 Continue\r\n\r\n');
        c.buf = c.buf.subarray(c.buf.length);
        await c.write('{"a":1}');
        assert.equal((await c.readResponse()).status, 201);
      } finally {
        c.destroy();
      }
    });
  });

  describe(`host names without a key (${transport})`, () => {
    let open;
    let keyed;
    let qport;
    before(async () => {
      qport = await freePort();
      open = await startServer({
        config: {
          'server.api-key': 'none',
          'server.async': String(isAsync),
          'server.allowed-hosts': ' search.internal , other.example',
          'dialects.qdrant-port': String(qport),
        },
      });
      keyed = await startServer({ config: { 'server.api-key': 'sekret', 'server.async': String(isAsync) } });
    });
    after(async () => {
      await open?.stop();
      await keyed?.stop();
    });

    const refused = {
      error: {
        root_cause: [{ type: 'security_exception', reason: 'this host name needs an API key or server.allowed-hosts' }],
        type: 'security_exception',
        reason: 'this host name needs an API key or server.allowed-hosts',
      },
      status: 403,
    };
    // [Host header, served]
    const hosts = [
      ['evil.example', false],
      ['evil.example:9200', false],
      ['127.0.0.1.evil.example', false],
      ['localhost.evil.example', false],
      ['search.internal.evil.example', false],
      ['127.0.0.1', true],
      ['127.0.0.1:9200', true],
      ['localhost:9200', true],
      ['LocalHost', true],
      ['[::1]:9200', true],
      ['search.internal', true],
      ['SEARCH.Internal:443', true],
      ['other.example', true],
    ];
    for (const [host, served] of hosts) {
      test(`Host ${host}: ${served ? 'served' : '403'} on reads, writes and dialect control`, async () => {
        const h = { host, origin: `http://${host}` };
        const index = `h-${host.replace(/[^a-z0-9]/gi, '').toLowerCase()}`;
        const answers = [
          await call(open, 'GET', '/', undefined, h),
          await call(open, 'GET', '/_cat/indices', undefined, h),
          await call(open, 'PUT', `/${index}/_doc/1`, { a: 1 }, h),
          await call({ host: '127.0.0.1', port: qport }, 'GET', '/collections', undefined, h),
          await call(open, 'POST', '/_console/dialects', { qdrant: 0 }, h),
        ];
        for (const r of answers) {
          if (served) {
            assert.ok(r.status < 300, `${r.status} ${r.text}`);
          } else {
            assert.equal(r.status, 403, r.text);
            assert.deepEqual(r.json, refused);
          }
        }
        if (served) {
          // Put the dialect back for the next row.
          assert.equal((await call(open, 'POST', '/_console/dialects', { qdrant: qport })).status, 200);
        } else {
          assert.equal((await call(open, 'GET', `/${index}/_doc/1`)).status, 404, 'nothing was written');
          assert.equal((await call({ host: '127.0.0.1', port: qport }, 'GET', '/collections')).status, 200, 'the dialect still runs');
        }
      });
    }

    test('two Host headers, a folded Host line or a blank before its colon are 400 on the main port and a dialect port', async () => {
      // [host lines, what the refusal says]
      const heads = [
        [['Host: evil.example', 'Host: localhost'], /more than one Host header/],
        [['Host: localhost', 'Host: evil.example'], /more than one Host header/],
        [['host: 127.0.0.1', 'HOST: 127.0.0.1'], /more than one Host header/],
        [['Host:', 'Host: localhost'], /more than one Host header/],
        [['Host: localhost', ' evil.example'], /malformed Host header/],
        [['Host: localhost', '\tevil.example'], /malformed Host header/],
        [['Host : evil.example'], /malformed Host header/],
        [['Host :'], /malformed Host header/],
      ];
      const requests = [
        [open.port, 'PUT /two-hosts/_doc/1', '{"a":1}'],
        [open.port, 'GET /_cat/indices', ''],
        [qport, 'GET /collections', ''],
      ];
      for (const [lines, reason] of heads) {
        for (const [port, line, body] of requests) {
          const what = `${line} on ${port === qport ? 'the Qdrant port' : 'the main port'} with ${JSON.stringify(lines)}`;
          const bytes = `${line} HTTP/1.1\r\n${lines.join('\r\n')}\r\ncontent-type: application/json\r\ncontent-length: ${body.length}\r\n\r\n${body}`;
          const got = parseResponse(await exchange(port, bytes));
          assert.equal(got?.status, 400, `${what}: ${got?.raw?.toString('latin1')}`);
          assert.match(got.body.toString(), reason, what);
        }
      }
      assert.equal((await call(open, 'GET', '/two-hosts/_doc/1')).status, 404, 'nothing was written');
      // One Host header is served as before.
      const one = parseResponse(await exchange(open.port, 'GET /_cat/indices HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n'));
      assert.equal(one?.status, 200);
    });

    test('with a key configured the key decides, whatever the host', async () => {
      const h = { host: 'evil.example' };
      assert.equal((await call(keyed, 'GET', '/_cat/indices', undefined, { ...h, authorization: 'Bearer sekret' })).status, 200);
      assert.equal((await call(keyed, 'GET', '/_cat/indices', undefined, h)).status, 401);
    });
  });
}

describe('mapping, console and capture inputs', () => {
  let srv;
  let aport;
  const A = { authorization: 'Bearer sekret' };
  before(async () => {
    aport = await freePort();
    srv = await startServer({ config: { 'server.api-key': 'sekret', 'dialects.algolia-port': String(aport) } });
  });
  after(async () => srv?.stop());

  test('a vector dimension outside 1..65536 is a bad mapping, not a failure', async () => {
    const cases = [
      [3, 200],
      [-1, 400],
      [0, 400],
      [65537, 400],
      [100000000, 400],
      [2 ** 32 + 3, 400],
    ];
    for (const [dimension, status] of cases) {
      const index = `dims-${String(dimension).replace('-', 'm')}`;
      const body = { mappings: { properties: { v: { type: 'knn_vector', dimension } } } };
      const r = await call(srv, 'PUT', `/${index}`, body, A);
      assert.equal(r.status, status, `${dimension}: ${r.text}`);
      // A mapping change says the same.
      const m = await call(srv, 'PUT', '/dims-3/_mapping', { properties: { [`w${index}`]: { type: 'knn_vector', dimension } } }, A);
      assert.equal(m.status, status, `mapping change ${dimension}: ${m.text}`);
    }
  });

  test('a port that is not an integer 1..65535 is refused and the listener is kept', async () => {
    const running = async () => (await fetch(`http://127.0.0.1:${aport}/1/indexes`, { headers: { 'x-algolia-api-key': 'sekret' } })).status;
    assert.equal(await running(), 200);
    for (const value of ['9300', -5, 1.5, 70000, true, [aport], { port: aport }]) {
      const r = await call(srv, 'POST', '/_console/dialects', { qdrant: 0, algolia: value }, A);
      assert.equal(r.status, 400, `${JSON.stringify(value)}: ${r.text}`);
      assert.equal(r.json.error, 'algolia: a port is an integer from 1 to 65535; 0, false or null stops the listener');
      assert.equal(await running(), 200, `${JSON.stringify(value)} stopped the listener`);
    }
    // Nothing is half done: a bad value beside a good one changes neither.
    const q = await freePort();
    assert.equal((await call(srv, 'POST', '/_console/dialects', { qdrant: q, algolia: 'x' }, A)).status, 400);
    const stats = (await call(srv, 'GET', '/_console/stats', undefined, A)).json;
    assert.equal(stats.dialects.qdrant_port, undefined);
  });

  test('requests the router takes for the snapshot API are never recorded', async () => {
    const secret = 'TOPSECRET-' + Date.now();
    const settings = { bucket: 'b', endpoint: 'http://127.0.0.1:1', access_key: 'a', secret_key: secret };
    for (const path of ['//_snapshot/repo_doc', '///_snapshot/repo_doc', '/_snapshot/repo_doc']) {
      await call(srv, 'PUT', path, { type: 's3', settings }, A);
    }
    const got = (await call(srv, 'GET', '/_console/captures', undefined, A)).json.captures;
    assert.ok(!JSON.stringify(got).includes(secret), JSON.stringify(got));
    // Other requests still are.
    await call(srv, 'POST', '//plain/_doc', { n: 1 }, A);
    const after = (await call(srv, 'GET', '/_console/captures', undefined, A)).json.captures;
    assert.equal(after[0].path, 'POST //plain/_doc');
  });
});

describe('connection cap by default (blocking)', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'sekret', 'server.head-timeout-s': '120' } });
  });
  after(async () => srv?.stop());

  test('beyond 4096 connections the oldest waiting ones make room', async () => {
    const conns = await stalled(srv.port, 4300, '');
    try {
      const shed = await waitFor(() => conns.filter((c) => c.closed).length >= 200, 15000);
      const closed = conns.filter((c) => c.closed).length;
      assert.ok(shed, `${closed} of 4300 silent connections closed`);
      assert.ok(closed <= 4300 - 4096 + 20, `${closed} closed`);
      // A real client still gets through.
      assert.equal((await call(srv, 'GET', '/health')).status, 200);
    } finally {
      for (const c of conns) c.sock.destroy();
    }
  });
});
