// The event-loop transport ("server.async=true") on the wire: the answers it
// writes itself, the framing rules where it differs from the blocking
// transport, and its connection cap. What both transports share is in
// transport.test.mjs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { RawClient, exchange, freePort, parseResponse, runToExit, startServer } from './lib/server.mjs';

function quick(status, reason, message) {
  const body = `{"error":{"type":"transport_error","reason":"${message}"},"status":${status}}`;
  return (
    `HTTP/1.1 ${status} ${reason}\r\ncontent-type: application/json; charset=utf-8\r\n` +
    `content-length: ${body.length}\r\nconnection: close\r\n\r\n${body}`
  );
}

// A path no route takes: requests to it get the no-handler answer whatever
// the router serves.
const NR = '/_kvl_test_no_route';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('event-loop transport', () => {
  let srv;
  before(async () => {
    srv = await startServer({
      config: { 'server.api-key': 'none', 'server.max-body-mb': '1', 'server.async': 'true' },
    });
    assert.match(srv.stdout(), /transport=async \(epoll event loop\)/);
  });
  after(async () => srv?.stop());

  test('malformed and unacceptable requests get a short answer and the close', async () => {
    const cases = [
      // A target with a blank makes three blanks in the request line.
      ['GET /a b HTTP/1.1\r\n\r\n', 400, 'bad request'],
      ['GET / HTTP/2.0\r\n\r\n', 400, 'bad request'],
      ['GET / HTTP/1.1\r\nContent-Length: ten\r\n\r\n', 400, 'bad request'],
      ['GET / HTTP/1.1\r\nno colon here\r\n\r\n', 400, 'bad request'],
      ['POST /idx/_doc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n', 400,
        'chunked request bodies are not supported'],
      // Refused from the head alone: no body byte is sent.
      ['POST /_bulk HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n', 413, 'request body too large'],
      ['GET /x HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n', 413, 'request body too large'],
    ];
    for (const [req, status, message] of cases) {
      const raw = await exchange(srv.port, req);
      const reason = { 400: 'Bad Request', 413: 'Payload Too Large' }[status];
      assert.equal(raw.toString(), quick(status, reason, message), JSON.stringify(req));
    }
  });

  test('a head is awaited up to 16 KiB, then refused with 431', async () => {
    const c = await RawClient.connect(srv.port);
    const start = 'GET / HTTP/1.1\r\nX-Pad: ';
    await c.write(start + 'a'.repeat(12 * 1024 - start.length));
    await sleep(100);
    assert.equal(c.buf.length, 0, 'still waiting for the end of the head');
    assert.equal(c.closed, false);
    // 16 KiB in all without the end of the head: everything sent is read, so
    // the close that follows the answer is clean.
    await c.write('a'.repeat(16 * 1024 - 12 * 1024));
    await c.waitClosed();
    assert.equal(c.buf.toString(), quick(431, 'Request Header Fields Too Large', 'request header too large'));
    c.destroy();
  });

  test('one body cap for every path; bodies arriving in pieces are awaited', async () => {
    const c = await RawClient.connect(srv.port);
    const size = 1024 * 1024; // exactly the cap: taken on any path
    await c.write(`POST ${NR}/doc HTTP/1.1\r\nContent-Length: ${size}\r\n\r\n`);
    await c.write(Buffer.alloc(size / 2, 'x'));
    await sleep(50);
    assert.equal(c.buf.length, 0);
    await c.write(Buffer.alloc(size / 2, 'x'));
    const res = await c.readResponse();
    assert.equal(res.status, 400);
    assert.match(res.body.toString(), /\[\/_kvl_test_no_route\/doc\] and method \[POST\]/);
    assert.equal(res.headers.connection, 'keep-alive');
    c.destroy();
  });

  test('Expect gets no interim answer; the body is awaited as announced', async () => {
    const c = await RawClient.connect(srv.port);
    await c.write(`PUT ${NR}/idx HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n`);
    await sleep(150);
    assert.equal(c.buf.length, 0);
    await c.write('body');
    const res = await c.readResponse();
    assert.equal(res.status, 400);
    assert.doesNotMatch(c.buf.toString() + res.raw.toString(), /100 Continue/);
    c.destroy();
  });

  test('Connection headers: both words keep, close alone closes, HTTP/1.0 closes', async () => {
    const cases = [
      [`GET ${NR}/x HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n`, 'keep-alive'],
      [`GET ${NR}/x HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n`, 'keep-alive'],
      [`GET ${NR}/x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n`, 'keep-alive'],
      [`GET ${NR}/x HTTP/1.1\r\nConnection: CLOSE\r\n\r\n`, 'close'],
      [`GET ${NR}/x HTTP/1.0\r\n\r\n`, 'close'],
    ];
    for (const [req, want] of cases) {
      const c = await RawClient.connect(srv.port);
      await c.write(req);
      const res = await c.readResponse();
      assert.equal(res.headers.connection, want, req);
      if (want === 'close') {
        await c.waitClosed();
        assert.equal(c.buf.length, 0, 'nothing after the answer');
      } else {
        await c.write(`GET ${NR}/again HTTP/1.1\r\n\r\n`);
        assert.match((await c.readResponse()).body.toString(), /\[\/_kvl_test_no_route\/again\]/);
      }
      c.destroy();
    }
  });

  test('a HEAD answer announces the length and the connection stays usable', async () => {
    const c = await RawClient.connect(srv.port);
    await c.write(`HEAD ${NR}/h HTTP/1.1\r\n\r\nGET ${NR}/h HTTP/1.1\r\n\r\n`);
    const h = await c.readResponse({ head: true });
    const g = await c.readResponse();
    assert.equal(h.body.length, 0);
    assert.equal(Number(h.headers['content-length']), g.body.length - 'GET'.length + 'HEAD'.length);
    assert.equal(parseResponse(c.buf), null, 'nothing more was sent');
    c.destroy();
  });
});

describe('event-loop connection cap', () => {
  let srv;
  before(async () => {
    srv = await startServer({
      config: {
        'server.api-key': 'adm',
        'security.keys': 'boss|as|*|admin',
        'server.max-conns': '2',
        'server.async': 'true',
      },
    });
  });
  after(async () => srv?.stop());

  test('past the cap a connection is closed without an answer; freed slots are reused', async () => {
    // Both held connections are in the middle of a request, each of its own key (an idle
    // one would make room instead, and so would an upload of a key holding both places).
    const open = [];
    for (const key of ['adm', 'as']) {
      const c = await RawClient.connect(srv.port);
      await c.write(`POST ${NR}/x HTTP/1.1\r\nAuthorization: Bearer ${key}\r\nContent-Length: 10\r\n\r\n{`);
      open.push(c);
    }
    await sleep(100);
    const raw = await exchange(srv.port, `GET ${NR}/x HTTP/1.1\r\n\r\n`);
    assert.equal(raw.length, 0);
    open[0].destroy();
    await sleep(100);
    const c = await RawClient.connect(srv.port);
    await c.write(`GET ${NR}/x HTTP/1.1\r\nAuthorization: Bearer adm\r\n\r\n`);
    assert.equal((await c.readResponse()).status, 400);
    c.destroy();
    open[1].destroy();
  });
});

describe('event-loop start-up', () => {
  test('an IPv6 host is refused', async () => {
    const port = await freePort();
    const res = await runToExit({
      config: { 'server.host': '::1', 'server.port': port, 'server.api-key': 'none', 'server.async': 'true' },
    });
    assert.equal(res.code, 1);
    assert.equal(res.stderr, `async transport init failed on ::1:${port}: BadAddress\n`);
  });

  test('"localhost" listens on the IPv4 loopback address', async () => {
    const srv = await startServer({
      config: { 'server.host': 'localhost', 'server.api-key': 'none', 'server.async': 'true' },
    });
    try {
      const res = await fetch(`http://127.0.0.1:${srv.port}/health`);
      assert.ok(res.status > 0);
      await res.arrayBuffer();
    } finally {
      await srv.stop();
    }
  });
});
