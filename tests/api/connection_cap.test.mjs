// Who keeps a place at the connection cap, on the blocking and event-loop main ports and on a
// dialect port. A key that may read cannot lock other clients out by holding every connection
// with an upload it never finishes: the slowest trickling body makes room, while bodies that
// arrive at a normal pace are left alone; nor by holding them with uploads at a normal pace:
// past its share of the cap its slowest upload makes room. And a flood of connections that
// never send a whole head cannot push out the served clients: the strangers make room for
// each other. Each row failed on the server before (503 or a reset, or the good client's
// connection closed under it).
import assert from 'node:assert/strict';
import net from 'node:net';
import { describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { freePort, parseResponse, RawClient, startServer } from './lib/server.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const CAP = 16;

// Opens a connection, sends `head` and the first byte of its body, and then one more byte a
// second until stopped. Resolves once connected.
function trickler(port, head) {
  return new Promise((resolve) => {
    const c = { got: Buffer.alloc(0), closed: false, sock: net.connect(port, '127.0.0.1') };
    c.sock.on('data', (d) => (c.got = Buffer.concat([c.got, d])));
    c.sock.on('close', () => (c.closed = true));
    c.sock.on('error', () => {});
    c.sock.on('connect', () => {
      c.sock.write(head + '{');
      c.timer = setInterval(() => {
        if (!c.closed) c.sock.write(' ');
      }, 1000);
      resolve(c);
    });
  });
}

// A request on a new connection; the answer's status, or the error's code when the server
// refused the connection (a reset) or answered nothing.
async function fresh(target, method, path) {
  try {
    return (await call(target, method, path, undefined, { connection: 'close' })).status;
  } catch (e) {
    return e.code ?? e.message;
  }
}

describe('stalled keyed bodies at the connection cap', () => {
  const rows = [
    { name: 'blocking main port', async: false, dialect: false },
    { name: 'event-loop main port', async: true, dialect: false },
    { name: 'dialect port (Qdrant)', async: false, dialect: true },
  ];
  for (const row of rows) {
    test(`${row.name}: fresh clients are served while ${CAP} read-key uploads trickle`, { timeout: 90000 }, async () => {
      const qport = await freePort();
      const srv = await startServer({
        config: {
          'server.api-key': 'adm',
          'security.keys': 'reader|rs|*|read',
          'server.max-conns': String(CAP),
          'server.async': String(row.async),
          'dialects.qdrant-port': String(qport),
        },
      });
      srv.headers = { authorization: 'Bearer adm' };
      const stallers = [];
      try {
        // One-shot connections throughout, so that only the uploads hold places.
        assert.equal((await call(srv, 'PUT', '/logs-1', {}, { connection: 'close' })).status, 200);
        const port = row.dialect ? qport : srv.port;
        const path = row.dialect ? '/collections/logs-1/points/search' : '/logs-1/_search';
        const head =
          `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer rs\r\n` +
          'Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n';
        for (let i = 0; i < CAP; i++) stallers.push(await trickler(port, head));
        // Every upload is under way and past its first second.
        await sleep(2500);
        assert.equal(stallers.filter((c) => c.closed).length, 0, 'no upload is ended before the cap is reached');

        // A body that arrives at a normal pace (40 KB/s) is not the one to go: it is served.
        const steady = await trickler(port, head);
        clearInterval(steady.timer);
        let sent = 1;
        steady.timer = setInterval(() => {
          const n = Math.min(4000, 100000 - sent);
          if (n <= 0) return;
          sent += n;
          steady.sock.write(sent === 100000 ? ' '.repeat(n - 1) + '}' : ' '.repeat(n));
        }, 100);
        await sleep(1500);

        const target = row.dialect ? { host: '127.0.0.1', port: qport, headers: { 'api-key': 'adm' } } : srv;
        const probe = row.dialect ? ['GET', '/collections'] : ['GET', '/logs-1/_count'];
        const statuses = await Promise.all([1, 2, 3].map(() => fresh(target, ...probe)));
        assert.deepEqual(statuses, [200, 200, 200], `fresh clients at the cap: ${statuses.join(', ')}`);
        // Newcomers took the places of trickling uploads (the steady one's, and at least one
        // probe's: a probe that has gone gives its place to the next).
        // The server closes an evicted upload on its own time: wait for the count to settle.
        await waitUntil(() => stallers.filter((c) => c.closed).length >= 2, 1000);
        const ended = stallers.filter((c) => c.closed).length;
        assert.ok(ended >= 2 && ended <= 4, `${ended} trickling uploads ended`);

        await waitUntil(() => steady.closed || parseResponse(steady.got) !== null, 20000);
        const answer = parseResponse(steady.got);
        assert.ok(answer !== null, `the steady upload got no answer: ${steady.got.toString().slice(0, 200)}`);
        assert.notEqual(answer.status, 503);
        clearInterval(steady.timer);
        steady.sock.destroy();
      } finally {
        for (const c of stallers) {
          clearInterval(c.timer);
          c.sock.destroy();
        }
        await srv.stop();
      }
    });
  }
});

async function waitUntil(pred, ms) {
  const end = Date.now() + ms;
  while (!pred() && Date.now() < end) await sleep(50);
}

// The ports a test speaks to: the main port (blocking or event loop) or the Qdrant port, with
// each one's way of naming a key and its paths for a write and a search.
const PORTS = [
  { name: 'blocking main port', async: false, dialect: false },
  { name: 'event-loop main port', async: true, dialect: false },
  { name: 'dialect port (Qdrant)', async: false, dialect: true },
];

async function capServer(row, extra = {}) {
  const qport = await freePort();
  const srv = await startServer({
    config: {
      'server.api-key': 'adm',
      'security.keys': 'reader|rs|*|read;writer|ws|*|write',
      'server.max-conns': String(CAP),
      'server.async': String(row.async),
      'dialects.qdrant-port': String(qport),
      ...extra,
    },
  });
  const keyHeader = (key) => (row.dialect ? `api-key: ${key}\r\n` : `Authorization: Bearer ${key}\r\n`);
  return {
    srv,
    port: row.dialect ? qport : srv.port,
    keyHeader,
    // A whole request as bytes: `body` a string, or a length announced for a body sent later.
    request(method, path, key, body, extraHeaders = '') {
      const len = typeof body === 'number' ? body : Buffer.byteLength(body ?? '');
      const head =
        `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n${key ? keyHeader(key) : ''}` +
        `Content-Type: application/json\r\nContent-Length: ${len}\r\n${extraHeaders}\r\n`;
      return typeof body === 'string' ? head + body : head;
    },
    async setUp() {
      // One-shot connections, so that only the test's own clients hold places.
      const at = row.dialect
        ? { host: '127.0.0.1', port: qport, headers: { 'api-key': 'adm' } }
        : { ...srv, headers: { authorization: 'Bearer adm' } };
      const r = row.dialect
        ? await call(at, 'PUT', '/collections/logs-1', { vectors: { size: 2, distance: 'Cosine' } }, { connection: 'close' })
        : await call(at, 'PUT', '/logs-1', {}, { connection: 'close' });
      assert.equal(r.status, 200, r.text);
    },
    write: (i, pad = '') =>
      row.dialect
        ? ['PUT', '/collections/logs-1/points', `{"points":[{"id":${i + 1},"vector":[1,0],"payload":{"pad":"${pad}"}}]}`]
        : ['PUT', `/logs-1/_doc/w${i}`, `{"n":${i},"pad":"${pad}"}`],
    search: row.dialect ? '/collections/logs-1/points/search' : '/logs-1/_search',
    probe: row.dialect ? '/collections' : '/logs-1/_count',
  };
}

// Connections without a key opened at `perSecond`, each sending nothing or part of a head and
// closing after 0.5 to 3 s. Returns a stop function that resolves with how many of them the
// server closed first (evicted at the cap).
function flood(port, perSecond) {
  const open = new Set();
  let evicted = 0;
  const tick = setInterval(() => {
    for (let k = 0; k < perSecond / 20; k++) {
      const s = net.connect(port, '127.0.0.1');
      open.add(s);
      s.on('error', () => {});
      s.on('end', () => evicted++);
      s.on('close', () => open.delete(s));
      s.on('connect', () => {
        if (Math.random() < 0.5) s.write('GET /_cat/indices HTTP/1.1\r\nHost: 127.0');
      });
      setTimeout(() => s.destroy(), 500 + Math.random() * 2500);
    }
  }, 50);
  return () => {
    clearInterval(tick);
    for (const s of open) s.destroy();
    return evicted;
  };
}

// Sends `head`, then `body` at `bytesPerS` in slices of a twentieth of a second, then reads the
// answer: its status, or why there was none.
async function upload(port, head, body, bytesPerS) {
  let c;
  try {
    c = await RawClient.connect(port);
    await c.write(head);
    const slice = Math.max(1, Math.round(bytesPerS / 20));
    for (let off = 0; off < body.length; off += slice) {
      if (c.closed || !(await c.write(body.slice(off, off + slice)))) return 'closed while sending';
      await sleep(50);
    }
    return (await c.readResponse({ timeoutMs: 10000 })).status;
  } catch (e) {
    return e.message.slice(0, 120);
  } finally {
    c?.destroy();
  }
}

describe('a flood of keyless connections at the connection cap', () => {
  for (const row of PORTS) {
    test(`${row.name}: a keep-alive writer idling between writes and an 8 KiB/s upload complete`, { timeout: 90000 }, async () => {
      const t = await capServer(row);
      let stopFlood = () => 0;
      let writer;
      try {
        await t.setUp();
        writer = await RawClient.connect(t.port);
        const statuses = [];
        const write = async (i) => {
          try {
            const [method, path, body] = t.write(i);
            if (!(await writer.write(t.request(method, path, 'ws', body)))) throw new Error('the connection was closed');
            statuses.push((await writer.readResponse()).status);
          } catch (e) {
            statuses.push(e.message.slice(0, 80));
          }
        };
        await write(0);
        // Five times the cap a second: no stranger lives a second before the next one takes
        // its place, so every place beyond the good clients' is taken all the time.
        stopFlood = flood(t.port, 5 * CAP);
        await sleep(1000);
        const [method, path, body] = t.write(100, 'x'.repeat(40 * 1024));
        const uploading = upload(t.port, t.request(method, path, 'ws', body.length, 'Connection: close\r\n'), body, 8 * 1024);
        for (let i = 1; i <= 3; i++) {
          await sleep(3000);
          await write(i);
        }
        const uploaded = await uploading;
        const evicted = stopFlood();
        assert.ok(evicted > 0, 'the flood never reached the cap');
        assert.deepEqual(statuses.map((s) => s === 200 || s === 201), [true, true, true, true], `writes: ${statuses.join(', ')}`);
        assert.ok(uploaded === 200 || uploaded === 201, `the upload: ${uploaded}`);
      } finally {
        stopFlood();
        writer?.destroy();
        await t.srv.stop();
      }
    });
  }
});

describe("one key's uploads at the connection cap", () => {
  // The share is the default half on some rows and a quarter (server.upload-share-percent) on
  // the others.
  const rows = [
    ...PORTS.map((p) => ({ ...p, keys: true, share: p.async || p.dialect ? 25 : 50 })),
    // Without keys the client's address is who uploads: one address is held to the share too.
    { name: 'blocking main port without keys', async: false, dialect: false, keys: false, share: 50 },
  ];
  for (const row of rows) {
    const kept = (CAP * row.share) / 100;
    test(`${row.name}: steady uploads of one key keep ${kept} of ${CAP} places and fresh clients are served`, { timeout: 90000 }, async () => {
      const t = await capServer(row, {
        ...(row.keys ? {} : { 'server.api-key': 'none', 'security.keys': '' }),
        ...(row.share === 50 ? {} : { 'server.upload-share-percent': String(row.share) }),
      });
      const key = (k) => (row.keys ? k : undefined);
      const uploads = [];
      const clients = [];
      try {
        await t.setUp();
        await sleep(200); // the set-up's connection is gone
        const head = t.request('POST', t.search, key('rs'), 4_000_000);
        for (let i = 0; i < CAP; i++) {
          const c = await RawClient.connect(t.port);
          await c.write(head + '{');
          // 24 KiB/s on average however late the timer fires: faster than an upload that
          // trickles, so only the share rule ends one.
          const start = Date.now();
          let sent = 0;
          c.timer = setInterval(() => {
            const due = Math.round(((Date.now() - start) / 1000) * 24 * 1024);
            if (due > sent) void c.write(' '.repeat(due - sent));
            sent = Math.max(sent, due);
          }, 50);
          uploads.push(c);
        }
        // Every upload is under way and past its first second.
        await sleep(2500);
        assert.equal(uploads.filter((c) => c.closed).length, 0, 'no upload is ended before the cap is reached');

        // Clients that stay connected: the first ones take the uploads' places until the key
        // is down to its share, the later ones the places of the earlier (idle) ones.
        const statuses = [];
        for (let i = 0; i < CAP; i++) {
          try {
            const c = await RawClient.connect(t.port);
            clients.push(c);
            await c.write(`GET ${t.probe} HTTP/1.1\r\nHost: 127.0.0.1\r\n${row.keys ? t.keyHeader('adm') : ''}\r\n`);
            statuses.push((await c.readResponse()).status);
          } catch (e) {
            statuses.push(e.message.slice(0, 80));
          }
        }
        assert.deepEqual(statuses, Array(CAP).fill(200), `fresh clients at the cap: ${statuses.join(', ')}`);
        await sleep(300);
        assert.equal(uploads.filter((c) => !c.closed).length, kept, 'the uploads left running');
      } finally {
        for (const c of uploads) {
          clearInterval(c.timer);
          c.destroy();
        }
        for (const c of clients) c.destroy();
        await t.srv.stop();
      }
    });
  }
});
