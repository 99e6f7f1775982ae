// What hostile or careless clients can cost the transports: memory held by
// anonymous uploads and idle connections, connections that never finish a
// head or a body, thousands of idle connections in front of a real client,
// clients that half-close after sending, pages of other sites writing to a
// server without a key, and the request memory budget on the event loop.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { RawClient, parseResponse, startServer } from './lib/server.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MiB = 1024 * 1024;
// A path no route takes: its answer is a 400 whatever the router serves.
const NR = '/_kvl_test_no_route';

function rssBytes(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) * 1024;
}

// Sends `head`, then up to `total` body bytes in 1 MiB pieces while the
// server keeps the connection; resolves with everything it answered.
function upload(port, head, total) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    const piece = Buffer.alloc(MiB, 'u');
    let got = Buffer.alloc(0);
    let sent = 0;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      sock.destroy();
      resolve(got);
    };
    sock.on('data', (d) => (got = Buffer.concat([got, d])));
    sock.on('error', finish);
    sock.on('close', finish);
    const pump = () => {
      while (!done && sent < total) {
        sent += piece.length;
        if (!sock.write(piece)) return sock.once('drain', pump);
      }
    };
    sock.on('connect', () => {
      sock.write(head);
      pump();
    });
    // A whole upload accepted (or a server that never answers) ends here.
    setTimeout(finish, 20000).unref();
  });
}

// Opens `n` connections, `batch` at a time; `first` is what each sends (or nothing).
async function openMany(port, n, first, batch = 200) {
  const socks = [];
  for (let i = 0; i < n; i += batch) {
    const part = await Promise.all(
      Array.from({ length: Math.min(batch, n - i) }, (_, j) =>
        new Promise((resolve) => {
          const s = net.connect(port, '127.0.0.1');
          s.on('error', () => {});
          s.on('connect', () => {
            const text = first(i + j);
            if (text) s.write(text);
            resolve(s);
          });
        }),
      ),
    );
    socks.push(...part);
  }
  return socks;
}

// One request on a fresh connection, answered before `timeoutMs`.
async function ask(port, bytes, timeoutMs = 5000) {
  const c = await RawClient.connect(port);
  try {
    await c.write(bytes);
    return await c.readResponse({ timeoutMs });
  } finally {
    c.destroy();
  }
}

for (const transport of ['blocking', 'async']) {
  const isAsync = transport === 'async';

  describe(`time-outs (${transport})`, () => {
    let srv;
    before(async () => {
      srv = await startServer({
        config: {
          'server.api-key': 'sekret',
          'server.async': String(isAsync),
          'server.head-timeout-s': '1',
          'server.body-timeout-s': '1',
          'server.idle-timeout-s': '2',
        },
      });
    });
    after(async () => srv?.stop());

    const auth = 'Authorization: Bearer sekret\r\n';
    // Each row: what the client does after connecting. Every connection must
    // be closed by the server within a few seconds of going quiet.
    const rows = [
      { name: 'a connection that never sends', send: async () => {} },
      { name: 'a half-sent head', send: async (c) => c.write('GET /health HTTP/1.1\r\nHo') },
      {
        name: 'a head dripped one byte at a time',
        send: async (c) => {
          const text = `GET ${NR} HTTP/1.1\r\nHost: x\r\nX-Pad: ${'p'.repeat(60)}\r\n`;
          for (const ch of text) {
            if (c.closed || !(await c.write(ch))) break;
            await sleep(200);
          }
        },
      },
      {
        name: 'a stalled body',
        send: async (c) => c.write(`POST ${NR} HTTP/1.1\r\n${auth}Content-Length: 100\r\n\r\n0123456789`),
      },
      {
        name: 'an idle keep-alive connection',
        send: async (c) => {
          await c.write(`GET ${NR} HTTP/1.1\r\n${auth}\r\n`);
          assert.equal((await c.readResponse()).status, 400);
        },
      },
    ];
    for (const row of rows) {
      test(`${row.name} is closed`, async () => {
        const c = await RawClient.connect(srv.port);
        const start = Date.now();
        try {
          await row.send(c);
          await c.waitClosed(6000);
        } finally {
          c.destroy();
        }
        assert.ok(Date.now() - start < 8000);
      });
    }

    test('a client that keeps asking keeps its connection past the idle time', async () => {
      const c = await RawClient.connect(srv.port);
      for (let i = 0; i < 8; i++) {
        await c.write(`GET ${NR} HTTP/1.1\r\n${auth}\r\n`);
        assert.equal((await c.readResponse()).status, 400);
        await sleep(500);
      }
      assert.equal(c.closed, false);
      c.destroy();
    });
  });

  describe(`thousands of idle connections (${transport})`, () => {
    let srv;
    before(async () => {
      srv = await startServer({
        config: { 'server.api-key': 'sekret', 'server.async': String(isAsync), 'server.max-conns': '1000' },
      });
    });
    after(async () => srv?.stop());

    test('an authenticated client still gets through', async () => {
      // Half of them start a head and stop, the rest say nothing; the server
      // holds at most 1000 connections.
      const socks = await openMany(srv.port, 2500, (i) => (i % 2 ? 'GET /health HTTP/1.1\r\nHost' : ''));
      try {
        for (let i = 0; i < 3; i++) {
          const res = await ask(srv.port, `GET ${NR} HTTP/1.1\r\nAuthorization: Bearer sekret\r\n\r\n`);
          assert.equal(res.status, 400);
          assert.match(res.body.toString(), /no handler found/);
        }
      } finally {
        for (const s of socks) s.destroy();
      }
    });
  });

  describe(`half-close after sending (${transport})`, () => {
    let srv;
    before(async () => {
      srv = await startServer({ config: { 'server.api-key': 'none', 'server.async': String(isAsync) } });
    });
    after(async () => srv?.stop());

    test('what was sent is answered, then the connection closes', async () => {
      // The bulk load takes long enough for the end of the stream to arrive
      // while it runs; a request pipelined behind it is answered too.
      let bulk = '';
      for (let i = 0; i < 3000; i++) bulk += `{"index":{"_index":"hc","_id":"${i}"}}\n{"n":${i},"t":"word ${i}"}\n`;
      const c = await RawClient.connect(srv.port);
      await c.write(
        `POST /_bulk HTTP/1.1\r\nContent-Type: application/x-ndjson\r\nContent-Length: ${Buffer.byteLength(bulk)}\r\n\r\n${bulk}` +
          'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n',
      );
      c.end();
      // While the request runs the server may send the interim "100 Continue" to learn whether
      // the client is still there.
      const loaded = await c.readResponse({ timeoutMs: 20000, interim: true });
      assert.equal(loaded.status, 200, loaded.body.toString().slice(0, 300));
      assert.equal(JSON.parse(loaded.body).items.length, 3000);
      assert.equal((await c.readResponse({ interim: true })).status, 200);
      await c.waitClosed();
      c.destroy();
    });
  });

  describe(`writes from pages of other sites without a key (${transport})`, () => {
    let open;
    let keyed;
    before(async () => {
      open = await startServer({
        config: { 'server.api-key': 'none', 'server.async': String(isAsync), 'server.allowed-hosts': 'search.internal' },
      });
      keyed = await startServer({ config: { 'server.api-key': 'sekret', 'server.async': String(isAsync) } });
    });
    after(async () => {
      await open?.stop();
      await keyed?.stop();
    });

    const refused = {
      error: {
        root_cause: [{ type: 'security_exception', reason: 'writes from a web page of another origin need an API key' }],
        type: 'security_exception',
        reason: 'writes from a web page of another origin need an API key',
      },
      status: 403,
    };
    const rows = [
      { origin: 'http://evil.example', method: 'PUT', ok: false },
      { origin: 'https://evil.example:9200', method: 'POST', bulk: true, ok: false },
      { origin: 'null', method: 'PUT', ok: false },
      { origin: 'http://localhost.evil.example', method: 'PUT', ok: false },
      { origin: 'http://localhost:3000', method: 'PUT', ok: true },
      { origin: 'http://127.0.0.1:8080', method: 'PUT', ok: true },
      { origin: 'http://[::1]:9', method: 'PUT', ok: true },
      { origin: 'http://search.internal:9200', host: 'search.internal:9200', method: 'PUT', ok: true },
      { origin: undefined, method: 'PUT', ok: true },
    ];
    rows.forEach((row, i) => {
      test(`Origin ${row.origin ?? '(none)'} on ${row.bulk ? '_bulk' : 'a document write'}: ${row.ok ? 'written' : '403'}`, async () => {
        const index = `origin-${i}`;
        const headers = {};
        if (row.origin) headers.origin = row.origin;
        if (row.host) headers.host = row.host;
        const res = row.bulk
          ? await call(open, 'POST', '/_bulk', `{"index":{"_index":"${index}","_id":"1"}}\n{"a":1}\n`, {
              ...headers,
              'content-type': 'text/plain',
            })
          : await call(open, 'PUT', `/${index}/_doc/1?refresh=true`, { a: 1 }, headers);
        if (row.ok) {
          assert.ok(res.status === 200 || res.status === 201, res.text);
        } else {
          assert.equal(res.status, 403, res.text);
          assert.deepEqual(res.json, refused);
          assert.equal((await call(open, 'GET', `/${index}/_doc/1`)).status, 404, 'nothing was written');
        }
      });
    });

    test('reads from any page, and writes carrying the key, are served', async () => {
      const read = await call(open, 'GET', '/_cluster/health', undefined, { origin: 'http://evil.example' });
      assert.equal(read.status, 200);
      const write = await call(keyed, 'PUT', '/k/_doc/1', { a: 1 }, {
        origin: 'http://evil.example',
        authorization: 'Bearer sekret',
      });
      assert.equal(write.status, 201, write.text);
    });
  });
}

// A sanitizer build keeps freed memory in quarantine, so resident sizes say
// nothing there.
const sanitized = /build-san/.test(process.env.KVL_BIN ?? '');

describe('event-loop memory under anonymous and finished uploads', { skip: sanitized && 'sanitizer build' }, () => {
  // A fresh server per test: each measures from its own idle state.
  let srv;
  beforeEach(async () => {
    srv = await startServer({ config: { 'server.api-key': 'sekret', 'server.async': 'true' } });
  });
  afterEach(async () => srv?.stop());

  test('twelve anonymous 200 MB uploads are refused without being buffered', async () => {
    const pid = srv.proc.pid;
    await call(srv, 'GET', '/health');
    const idle = rssBytes(pid);
    let peak = idle;
    const sampler = setInterval(() => (peak = Math.max(peak, rssBytes(pid))), 20);
    const total = 200 * 1000 * 1000;
    const answers = await Promise.all(
      Array.from({ length: 12 }, () => upload(srv.port, `POST /idx/_doc HTTP/1.1\r\nContent-Length: ${total}\r\n\r\n`, total)),
    );
    clearInterval(sampler);
    for (const a of answers) assert.equal(parseResponse(a)?.status, 401, a.toString().slice(0, 200));
    assert.ok(peak - idle < 300 * MiB, `peak ${peak - idle} bytes above idle`);
    await sleep(300);
    assert.ok(rssBytes(pid) - idle < 64 * MiB, `${rssBytes(pid) - idle} bytes above idle after the clients left`);
  });

  test('buffers of answered uploads are freed while their connections stay open', async () => {
    const pid = srv.proc.pid;
    await call(srv, 'GET', '/health');
    const idle = rssBytes(pid);
    const size = 40 * MiB;
    const conns = await Promise.all(Array.from({ length: 12 }, () => RawClient.connect(srv.port)));
    const body = Buffer.alloc(size, 'b');
    await Promise.all(
      conns.map(async (c) => {
        await c.write(`POST ${NR} HTTP/1.1\r\nAuthorization: Bearer sekret\r\nContent-Length: ${size}\r\n\r\n`);
        await c.write(body);
        assert.equal((await c.readResponse({ timeoutMs: 20000 })).status, 400);
      }),
    );
    await sleep(300);
    const held = rssBytes(pid) - idle;
    for (const c of conns) assert.equal(c.closed, false);
    for (const c of conns) c.destroy();
    assert.ok(held < 100 * MiB, `${held} bytes above idle with ${conns.length} idle connections`);
  });
});

describe('event-loop refusals', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'sekret', 'server.async': 'true' } });
  });
  after(async () => srv?.stop());

  test('a refused client waiting for "100 Continue" is answered at once', async () => {
    const res = await ask(srv.port, 'POST /idx/_doc HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n', 2000);
    assert.equal(res.status, 401);
  });
});

describe('bound on the bytes the event loop buffers', () => {
  let srv;
  before(async () => {
    srv = await startServer({
      config: { 'server.api-key': 'none', 'server.async': 'true', 'server.max-buffered-mb': '1' },
    });
  });
  after(async () => srv?.stop());

  test('a body that can never fit gets 413, one that does not fit beside the others 503; one within it is served', async () => {
    const big = 'x'.repeat(2 * MiB);
    const c = await RawClient.connect(srv.port);
    await c.write(`POST ${NR} HTTP/1.1\r\nContent-Length: ${big.length}\r\n\r\n`);
    const res = await c.readResponse();
    assert.equal(res.status, 413);
    assert.equal(res.body.toString(), '{"error":{"type":"transport_error","reason":"request body too large"},"status":413}');
    c.destroy();
    // Another upload holds most of the bound while it arrives.
    const holder = await RawClient.connect(srv.port);
    await holder.write(`POST ${NR} HTTP/1.1\r\nContent-Length: ${800 * 1024}\r\n\r\n${'h'.repeat(700 * 1024)}`);
    await new Promise((r) => setTimeout(r, 300));
    const d = await RawClient.connect(srv.port);
    await d.write(`POST ${NR} HTTP/1.1\r\nContent-Length: ${400 * 1024}\r\n\r\n`);
    const busy = await d.readResponse();
    assert.equal(busy.status, 503);
    assert.equal(busy.body.toString(), '{"error":{"type":"transport_error","reason":"server busy"},"status":503}');
    d.destroy();
    holder.destroy();
    await new Promise((r) => setTimeout(r, 300));
    const small = 'y'.repeat(256 * 1024);
    assert.equal((await ask(srv.port, `POST ${NR} HTTP/1.1\r\nContent-Length: ${small.length}\r\n\r\n${small}`)).status, 400);
  });
});

describe('request memory budget on the event loop', () => {
  let srv;
  before(async () => {
    srv = await startServer({
      config: { 'server.api-key': 'none', 'server.async': 'true', 'search.max-request-mb': '1' },
    });
  });
  after(async () => srv?.stop());

  const BUDGET =
    '{"error":{"root_cause":[{"type":"circuit_breaking_exception","reason":"request exceeded the per-request memory budget (search.max-request-mb)"}],"type":"circuit_breaking_exception","reason":"request exceeded the per-request memory budget (search.max-request-mb)"},"status":429}';

  test('a body over the budget gets the 429 budget answer and the connection closes', async () => {
    const body = 'x'.repeat(MiB - 10);
    const c = await RawClient.connect(srv.port);
    await c.write(`POST /idx/_doc HTTP/1.1\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
    const res = await c.readResponse();
    assert.equal(res.status, 429);
    assert.equal(res.body.toString(), BUDGET);
    assert.equal(res.headers.connection, 'close');
    await c.waitClosed();
    c.destroy();
    // A small one is served as usual.
    assert.equal((await ask(srv.port, `POST ${NR} HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}`)).status, 400);
  });
});
