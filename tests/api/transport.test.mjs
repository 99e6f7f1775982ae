// The transports on the wire: connection reuse, framing, caps and the fixed
// answers they write themselves. What both transports share runs against each;
// what the event loop answers differently is in async.test.mjs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { RawClient, exchange, parseResponse, startServer } from './lib/server.mjs';

const UNAUTHORIZED =
  '{"error":{"root_cause":[{"type":"security_exception","reason":"missing or invalid credentials"}],"type":"security_exception","reason":"missing or invalid credentials"},"status":401}';
const TOO_LARGE =
  '{"error":{"root_cause":[{"type":"payload_too_large","reason":"request body too large"}],"type":"payload_too_large","reason":"request body too large"},"status":413}';
const BUDGET =
  '{"error":{"root_cause":[{"type":"circuit_breaking_exception","reason":"request exceeded the per-request memory budget (search.max-request-mb)"}],"type":"circuit_breaking_exception","reason":"request exceeded the per-request memory budget (search.max-request-mb)"},"status":429}';
const BAD_REQUEST =
  '{"error":{"root_cause":[{"type":"illegal_argument_exception","reason":"bad request"}],"type":"illegal_argument_exception","reason":"bad request"},"status":400}';
const AT_CAPACITY =
  'HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 109\r\n\r\n' +
  '{"error":{"type":"circuit_breaking_exception","reason":"server at capacity (max-conns), retry"},"status":503}';

// The transport's own refusal, byte for byte.
function ownAnswer(status, reason, body, { extra = '' } = {}) {
  return (
    `HTTP/1.1 ${status} ${reason}\r\nconnection: close\r\ncontent-length: ${body.length}\r\n` +
    `content-type: application/json; charset=utf-8\r\n${extra}\r\n${body}`
  );
}

// The event loop's head: content type first, the connection always named,
// and the compatibility header on its own answers too.
function asyncAnswer(status, reason, body, { elastic = false, extra = '' } = {}) {
  return (
    `HTTP/1.1 ${status} ${reason}\r\ncontent-type: application/json; charset=utf-8\r\n` +
    `content-length: ${body.length}\r\nconnection: close\r\n` +
    `${elastic ? 'X-Elastic-Product: Elasticsearch\r\n' : ''}${extra}\r\n${body}`
  );
}

// The challenges of every 401: how to present a key.
const CHALLENGES = 'WWW-Authenticate: Bearer realm="korvanel"\r\nWWW-Authenticate: Basic realm="korvanel", charset="UTF-8"\r\n';

// A path no route takes, so every request below gets the no-handler answer
// whatever the router serves.
const NR = '/_kvl_test_no_route';
const get = (path, extra = '') => `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n${extra}\r\n`;

for (const transport of ['blocking', 'async']) {
const isAsync = transport === 'async';
// The event loop names a kept connection; the blocking transport only a closing one.
const KEPT = isAsync ? 'keep-alive' : undefined;
const blockingOnly = { skip: isAsync && 'answered by the event loop itself (async.test.mjs)' };

describe(`${transport} transport`, () => {
  let srv;
  before(async () => {
    srv = await startServer({
      config: {
        'server.api-key': 'none',
        'server.max-body-mb': '1',
        'search.max-request-mb': '1',
        'server.async': String(isAsync),
      },
    });
  });
  after(async () => srv?.stop());

  test('keep-alive and pipelining answer every request in order on one connection', async () => {
    const c = await RawClient.connect(srv.port);
    await c.write(get(`${NR}/a`));
    const first = await c.readResponse();
    assert.equal(first.status, 400);
    assert.equal(first.headers.connection, KEPT);
    assert.match(first.body.toString(), /uri \[\/_kvl_test_no_route\/a\] and method \[GET\]/);
    // Three requests in one packet, one of them HEAD: its answer announces the
    // length but carries no body, so the next answer must follow directly.
    await c.write(get(`${NR}/b`) + `HEAD ${NR}/c HTTP/1.1\r\n\r\n` + get(`${NR}/d?x=1`));
    const b = await c.readResponse();
    const h = await c.readResponse({ head: true });
    const d = await c.readResponse();
    assert.match(b.body.toString(), /\[\/_kvl_test_no_route\/b\]/);
    assert.equal(h.body.length, 0);
    assert.equal(Number(h.headers['content-length']), `{"error":"no handler found for uri [${NR}/c] and method [HEAD]","status":400}`.length);
    assert.match(d.body.toString(), /\[\/_kvl_test_no_route\/d\] and method \[GET\]/);
    assert.equal(d.headers['content-type'], 'application/json; charset=utf-8');
    assert.equal(c.closed, false);
    c.destroy();
  });

  test('a stalled request does not hold up other connections', async () => {
    // One client stops halfway through its head, another halfway through its
    // body; a third must still be answered at once.
    const halfHead = await RawClient.connect(srv.port);
    await halfHead.write(`GET ${NR}/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n`);
    const halfBody = await RawClient.connect(srv.port);
    await halfBody.write(`POST ${NR}/slow HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345`);
    await new Promise((r) => setTimeout(r, 100));
    const c = await RawClient.connect(srv.port);
    await c.write(get(`${NR}/quick`));
    assert.match((await c.readResponse({ timeoutMs: 2000 })).body.toString(), /\[\/_kvl_test_no_route\/quick\]/);
    // The stalled ones finish when their bytes arrive.
    await halfHead.write('\r\n');
    await halfBody.write('67890');
    assert.match((await halfHead.readResponse()).body.toString(), /\[\/_kvl_test_no_route\/slow\] and method \[GET\]/);
    assert.match((await halfBody.readResponse()).body.toString(), /\[\/_kvl_test_no_route\/slow\] and method \[POST\]/);
    for (const x of [halfHead, halfBody, c]) x.destroy();
  });

  test('closing requests: HTTP/1.0 and "Connection: close" in any case', async () => {
    for (const req of [
      `GET ${NR}/x HTTP/1.0\r\n\r\n`,
      `GET ${NR}/x HTTP/1.1\r\nConnection: ClOsE\r\n\r\n`,
    ]) {
      const raw = await exchange(srv.port, req);
      const res = parseResponse(raw);
      assert.equal(res.status, 400, req);
      assert.equal(res.headers.connection, 'close', req);
      assert.equal(res.size, raw.length, 'nothing after the answer');
    }
    // HTTP/1.0 asking to stay open does stay open.
    const c = await RawClient.connect(srv.port);
    await c.write(`GET ${NR}/x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n`);
    const r = await c.readResponse();
    assert.equal(r.headers.connection, KEPT);
    await c.write(get(`${NR}/y`));
    assert.equal((await c.readResponse()).status, 400);
    c.destroy();
  });

  test('chunked bodies are decoded and framed so the next request follows', blockingOnly, async () => {
    const c = await RawClient.connect(srv.port);
    await c.write(`POST ${NR}/doc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel`);
    await new Promise((r) => setTimeout(r, 50));
    await c.write('lo\r\n3;ext=1\r\n, w\r\n0\r\nX-Trailer: t\r\n\r\n' + get(`${NR}/after`));
    assert.equal((await c.readResponse()).status, 400);
    assert.match((await c.readResponse()).body.toString(), /\[\/_kvl_test_no_route\/after\]/);
    c.destroy();
    // Broken framing closes the connection without an answer.
    const raw = await exchange(srv.port, 'POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n');
    assert.equal(raw.length, 0);
  });

  test('Expect: 100-continue gets the interim answer before the body is sent', blockingOnly, async () => {
    const c = await RawClient.connect(srv.port);
    await c.write(`PUT ${NR}/idx HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n`);
    await c.until((buf) => buf.includes('\r\n\r\n'));
    assert.equal(c.buf.toString(), 'HTTP/1.1 100 Continue\r\n\r\n');
    c.buf = c.buf.subarray(c.buf.length);
    await c.write('body');
    assert.equal((await c.readResponse()).status, 400);
    c.destroy();
    const raw = await exchange(srv.port, 'PUT /idx HTTP/1.1\r\nContent-Length: 4\r\nExpect: something\r\n\r\nbody');
    assert.equal(parseResponse(raw)?.status, 417, 'an unmet expectation is answered 417');
  });

  test('requests the parser refuses are answered 400 and closed', async () => {
    const cases = [
      'BREW /pot HTTP/1.1\r\n\r\n',
      'GET /a\x01b HTTP/1.1\r\n\r\n',
      'GET\x7f/ HTTP/1.1\r\n\r\n',
      'GET / HTTP/2.0\r\n\r\n',
      'GET / HTTP/1.1\r\n folded: yes\r\n\r\n',
      'GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx',
      'GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n',
    ];
    for (const req of cases) {
      const raw = await exchange(srv.port, Buffer.from(req, 'latin1'));
      const r = parseResponse(raw);
      assert.equal(r?.status, 400, JSON.stringify(req.slice(0, 40)));
      assert.equal(r.headers.connection, 'close');
      if (!isAsync) assert.equal(raw.toString(), ownAnswer(400, 'Bad Request', BAD_REQUEST));
    }
  });

  test('a TLS handshake on the plain port is closed without an answer', blockingOnly, async () => {
    const raw = await exchange(srv.port, Buffer.from('\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03', 'latin1'));
    assert.equal(raw.length, 0);
  });

  test('a head over 16 KiB is answered 431', blockingOnly, async () => {
    const raw = await exchange(srv.port, `GET /${'a'.repeat(16400)} HTTP/1.1\r\n\r\n`);
    assert.equal(parseResponse(raw)?.status, 431);
  });

  test('a body over the cap is refused with 413 from its head, the client still sending', blockingOnly, async () => {
    // max-body-mb is 1 here; the answer goes out before any of the body is read.
    const c = await RawClient.connect(srv.port);
    const total = 10 * 1024 * 1024;
    await c.write(`POST /_bulk HTTP/1.1\r\nContent-Length: ${total}\r\n\r\n`);
    const piece = Buffer.alloc(64 * 1024, 'a');
    for (let sent = 0; sent < total && !c.closed; sent += piece.length) {
      if (!(await c.write(piece))) break;
    }
    await c.waitClosed();
    assert.equal(c.buf.toString(), ownAnswer(413, 'Payload Too Large', TOO_LARGE));
    c.destroy();
  });

  test('a body over the request budget gets 429, never a reset', blockingOnly, async () => {
    const body = 'x'.repeat(1024 * 1024 - 10); // under the 1 MiB cap, over the budget with the arena
    const raw = await exchange(srv.port, `POST /idx/_doc HTTP/1.1\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
    assert.equal(raw.toString(), ownAnswer(429, 'Too Many Requests', BUDGET));
    const chunked = await exchange(
      srv.port,
      `POST /idx/_doc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nff000\r\n${'y'.repeat(0xff000)}\r\n0\r\n\r\n`,
    );
    assert.equal(chunked.toString(), ownAnswer(429, 'Too Many Requests', BUDGET));
    // A small body fits and is served as usual.
    const ok = parseResponse(await exchange(srv.port, `POST ${NR}/doc HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}`));
    assert.equal(ok.status, 400);
  });
});

// Some tools close their sending side once the request is out, and read the answer: the end of
// the client's stream is not a request given up. A client that closes its socket for good is
// still told apart (the scan stops, counted as a time-out).
describe(`half-closed clients (${transport})`, () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', 'server.async': String(isAsync) } });
    const lines = [];
    for (let i = 0; i < 3000; i++) lines.push('{"index":{"_index":"hc"}}', JSON.stringify({ n: i, tag: i % 2 ? 'odd' : 'even' }));
    const r = await exchange(srv.port, `POST /_bulk?refresh=true HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\nContent-Length: ${Buffer.byteLength(lines.join('\n') + '\n')}\r\n\r\n${lines.join('\n')}\n`, { timeoutMs: 30000 });
    assert.equal(parseResponse(r)?.status, 200, r.toString().slice(0, 300));
  });
  after(async () => srv?.stop());

  // Sends the request, closes the sending side, and reads its answer.
  async function halfClosed(method, path, body) {
    const c = await RawClient.connect(srv.port, '127.0.0.1', { allowHalfOpen: true });
    await c.write(`${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    c.end();
    // Interim answers (100) may come before it.
    const r = await c.readResponse({ timeoutMs: 20000, interim: true });
    await c.waitClosed(20000);
    c.destroy();
    return { status: r.status, json: JSON.parse(r.body.toString()) };
  }

  test('scanning searches and _delete_by_query are answered, and the deletion is done', async () => {
    for (const query of [{ match_all: {} }, { range: { n: { gte: 10 } } }, { bool: { must_not: { term: { tag: 'odd' } } } }]) {
      const r = await halfClosed('POST', '/hc/_search', JSON.stringify({ query, size: 1, track_total_hits: true }));
      assert.equal(r.status, 200, JSON.stringify(r.json).slice(0, 300));
      assert.ok(r.json.hits.total.value >= 1500, JSON.stringify(query));
    }
    const d = await halfClosed('POST', '/hc/_delete_by_query?refresh=true', JSON.stringify({ query: { range: { n: { gte: 1500 } } } }));
    assert.equal(d.status, 200, JSON.stringify(d.json).slice(0, 300));
    assert.equal(d.json.deleted, 1500);
    const left = parseResponse(await exchange(srv.port, 'GET /hc/_count HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n'));
    assert.equal(JSON.parse(left.body.toString()).count, 1500);
  });
});
}

describe('body caps with the default settings', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
  });
  after(async () => srv?.stop());

  test('/_bulk takes the configured cap, every other path at most 16 MiB', async () => {
    const size = 20 * 1024 * 1024;
    const body = Buffer.alloc(size, 'x');
    const bulk = await RawClient.connect(srv.port);
    await bulk.write(`POST /_bulk HTTP/1.1\r\nContent-Length: ${size}\r\n\r\n`);
    await bulk.write(body);
    assert.equal((await bulk.readResponse({ timeoutMs: 20000 })).status, 400); // read and handled
    bulk.destroy();

    const doc = await exchange(srv.port, Buffer.concat([Buffer.from(`POST /idx/_doc HTTP/1.1\r\nContent-Length: ${size}\r\n\r\n`), body]), { timeoutMs: 20000 });
    assert.equal(doc.toString(), ownAnswer(413, 'Payload Too Large', TOO_LARGE));

    const over = 16 * 1024 * 1024 + 1;
    const chunked = await exchange(
      srv.port,
      Buffer.concat([
        Buffer.from(`POST /idx/_doc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n${over.toString(16)}\r\n`),
        Buffer.alloc(over, 'c'),
        Buffer.from('\r\n0\r\n\r\n'),
      ]),
      { timeoutMs: 20000 },
    );
    assert.equal(chunked.toString(), ownAnswer(413, 'Payload Too Large', TOO_LARGE));
  });
});

describe('connection cap', () => {
  let srv;
  before(async () => {
    srv = await startServer({
      config: { 'server.api-key': 'adm', 'security.keys': 'boss|as|*|admin', 'server.max-conns': '2' },
    });
  });
  after(async () => srv?.stop());

  test('a third connection gets the fixed 503 and is closed; freed slots are reused', async () => {
    // Both held connections are in the middle of a request, each of its own key (an idle
    // one would make room instead, and so would an upload of a key holding both places).
    const open = [];
    for (const key of ['adm', 'as']) {
      const c = await RawClient.connect(srv.port);
      await c.write(`POST ${NR}/x HTTP/1.1\r\nAuthorization: Bearer ${key}\r\nContent-Length: 10\r\n\r\n{`);
      open.push(c);
    }
    await new Promise((r) => setTimeout(r, 100));
    const raw = await exchange(srv.port, get(`${NR}/x`));
    assert.equal(raw.toString(), AT_CAPACITY);
    assert.equal(raw.length, 233);
    open[0].destroy();
    await new Promise((r) => setTimeout(r, 100));
    const c = await RawClient.connect(srv.port);
    await c.write(get(`${NR}/x`, 'Authorization: Bearer adm\r\n'));
    assert.equal((await c.readResponse()).status, 400);
    c.destroy();
    open[1].destroy();
  });
});

for (const transport of ['blocking', 'async']) {
const isAsync = transport === 'async';
// The blocking transport's refusals never carry the compatibility header;
// every answer of the event loop does while the flavour is on.
const refusal = isAsync
  ? (status, reason, body) => asyncAnswer(status, reason, body, { elastic: true, extra: CHALLENGES })
  : (status, reason, body) => ownAnswer(status, reason, body, { extra: CHALLENGES });

describe(`authentication refusals on the wire (${transport})`, () => {
  let srv;
  before(async () => {
    srv = await startServer({
      config: { 'server.api-key': 'sekret', 'compat.flavor': 'elasticsearch', 'server.async': String(isAsync) },
    });
  });
  after(async () => srv?.stop());

  test('401 is the fixed body and closes', async () => {
    const raw = await exchange(srv.port, get('/idx/_search'));
    assert.equal(raw.toString(), refusal(401, 'Unauthorized', UNAUTHORIZED));
    assert.equal(raw.length - raw.indexOf('\r\n\r\n') - 4, 181);
  });

  test('a refused upload is partly read so the client sees the answer', async () => {
    const body = 'z'.repeat(32 * 1024);
    const raw = await exchange(srv.port, `POST /idx/_doc HTTP/1.1\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
    assert.equal(raw.toString(), refusal(401, 'Unauthorized', UNAUTHORIZED));
  });

  test('handler answers carry the compatibility header', async () => {
    const c = await RawClient.connect(srv.port);
    await c.write(get(`${NR}/x`, 'Authorization: Bearer sekret\r\n'));
    const res = await c.readResponse();
    assert.equal(res.status, 400);
    assert.equal(res.headers['x-elastic-product'], 'Elasticsearch');
    c.destroy();
  });
});
}
