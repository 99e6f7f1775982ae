// A key that may read cannot lock other clients out of a port by holding every connection with
// an upload it never finishes: at the connection cap the slowest trickling body makes room, on
// the blocking and event-loop main ports and on a dialect port, while bodies that arrive at a
// normal pace are left alone. Each row failed on the server before (503 or a reset for as long
// as the bytes trickled).
import assert from 'node:assert/strict';
import net from 'node:net';
import { describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { freePort, parseResponse, startServer } from './lib/server.mjs';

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
