// Bodies still arriving are memory the process holds: their bytes are held in the budget of all
// requests as they come, on both transports and on a dialect port, so uploads that stop just
// short of their end cannot together grow the process past that budget (those that find no room
// are answered 429 after a short wait). And a body that stalls costs no thread: after a burst of
// thousands of stalled uploads a fresh request is still answered at once, on every port.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { describe, test } from 'node:test';

import { algoliasearch } from 'algoliasearch';

import { call } from './lib/http.mjs';
import { freePort, parseResponse, startServer } from './lib/server.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MiB = 1024 * 1024;
const AUTH = 'Authorization: Bearer sekret\r\n';

const PORTS = [
  { name: 'blocking main port', async: false, dialect: false },
  { name: 'event-loop main port', async: true, dialect: false },
  { name: 'dialect port', async: false, dialect: true },
];

function memoryOf(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(text)[1]);
  return { rss: kb('VmRSS') * 1024, peak: kb('VmHWM') * 1024 };
}

async function waitFor(probe, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let v = await probe();
  while (!v && Date.now() < deadline) {
    await sleep(50);
    v = await probe();
  }
  return v;
}

// A raw connection that keeps what the server sends.
function open(port) {
  return new Promise((resolve) => {
    const c = { got: Buffer.alloc(0), closed: false, sock: net.connect(port, '127.0.0.1') };
    c.sock.on('data', (d) => (c.got = Buffer.concat([c.got, d])));
    c.sock.on('close', () => (c.closed = true));
    c.sock.on('error', () => {});
    c.sock.on('connect', () => resolve(c));
  });
}

const write = (c, bytes) => new Promise((resolve) => c.sock.write(bytes, () => resolve()));

async function startWithDialect(config) {
  const qport = await freePort();
  const srv = await startServer({ config: { 'server.api-key': 'sekret', 'dialects.qdrant-port': String(qport), ...config } });
  return { srv, qport };
}

describe('bodies still arriving are held in the budget of all requests', () => {
  const BODIES = 24;
  const BODY = 8 * MiB; // 192 MiB sent in all, three times the budget
  const TOTAL_MB = 64;
  for (const t of PORTS) {
    test(`${t.name}: ${BODIES} bodies sent all but 100 bytes stay within the budget; those without room get 429`, { timeout: 90000 }, async () => {
      const { srv, qport } = await startWithDialect({
        'server.async': String(t.async),
        'search.max-total-request-mb': String(TOTAL_MB),
      });
      const conns = [];
      try {
        const port = t.dialect ? qport : srv.port;
        const path = t.dialect ? '/collections/c/points/search' : '/logs-1/_search';
        assert.equal((await call(srv, 'GET', '/health')).status, 200);
        await sleep(300);
        const before = memoryOf(srv.proc.pid).rss;
        fs.writeFileSync(`/proc/${srv.proc.pid}/clear_refs`, '5');
        const head = `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n${AUTH}Content-Type: application/json\r\nContent-Length: ${BODY}\r\n\r\n`;
        const piece = Buffer.alloc(BODY - 100, ' ');
        for (let i = 0; i < BODIES; i++) conns.push(await open(port));
        // Not waited for: a body the server stops reading never finishes its write.
        for (const c of conns) c.sock.write(Buffer.concat([Buffer.from(head), piece]));
        // Bodies that found no room wait briefly, then are refused.
        const needed = BODIES - TOTAL_MB / (BODY / MiB);
        // (Each refusal waits its 2 s for room, and bodies half-held can take turns: on a busy
        // machine the refusals may take a while to settle.)
        await waitFor(() => conns.filter((c) => parseResponse(c.got)?.status === 429).length >= needed, 40000);
        await sleep(500);
        const { peak } = memoryOf(srv.proc.pid);
        const grown = peak - before;
        const refused = conns.filter((c) => parseResponse(c.got)?.status === 429);
        const other = conns.filter((c) => c.got.length > 0 && parseResponse(c.got)?.status !== 429);
        assert.deepEqual(other.map((c) => c.got.toString().slice(0, 200)), [], 'only 429s before the bodies end');
        const state = `${refused.length} of ${BODIES} refused, the process grew ${(grown / MiB).toFixed(0)} MiB`;
        assert.ok(refused.length >= needed, state);
        for (const c of refused) assert.match(c.got.toString(), /search\.max-total-request-mb/);
        assert.ok(grown <= (TOTAL_MB + 48) * MiB, `${state} for a ${TOTAL_MB} MiB budget`);
        // The bodies that were held are answered once their last bytes come: those whose work
        // finds no room beside the others' bodies are refused for the budget too, never 5xx.
        const held = conns.filter((c) => c.got.length === 0);
        assert.ok(held.length > 0, 'some bodies found room');
        await Promise.all(held.map((c) => write(c, ' '.repeat(100))));
        assert.ok(await waitFor(() => held.every((c) => parseResponse(c.got) !== null), 10000), 'every held body answered');
        for (const c of held) assert.ok(parseResponse(c.got).status < 500, c.got.toString().slice(0, 200));
      } finally {
        for (const c of conns) c.sock.destroy();
        await srv.stop();
      }
    });
  }
});

describe('stalled bodies cost no thread', () => {
  const STALLED = 2000;
  for (const t of [...PORTS, { name: 'dialect port beside the event loop', async: true, dialect: true }]) {
    test(`${t.name}: after ${STALLED} stalled uploads a fresh request is answered within a second`, { timeout: 60000 }, async () => {
      const { srv, qport } = await startWithDialect({ 'server.async': String(t.async), 'server.body-timeout-s': '120' });
      const conns = [];
      try {
        const port = t.dialect ? qport : srv.port;
        const path = t.dialect ? '/collections/c/points' : '/_bulk';
        const probe = t.dialect ? '/collections' : '/';
        // Each under its path's body cap, so that it is read rather than refused from its head.
        const length = t.dialect ? 16000000 : 200000000;
        assert.equal((await call(srv, 'GET', '/health')).status, 200);
        const head = `PUT ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n${AUTH}Content-Type: application/json\r\nContent-Length: ${length}\r\n\r\nx`;
        for (let i = 0; i < STALLED; i += 200) {
          const part = await Promise.all(Array.from({ length: Math.min(200, STALLED - i) }, () => open(port)));
          for (const c of part) c.sock.write(head);
          conns.push(...part);
        }
        // Fresh clients right after the burst and for a few seconds after it.
        const slowest = [];
        for (let round = 0; round < 6; round++) {
          const t0 = Date.now();
          const r = parseResponse(
            await (async () => {
              const c = await open(port);
              await write(c, `GET ${probe} HTTP/1.1\r\nHost: 127.0.0.1\r\n${AUTH}Connection: close\r\n\r\n`);
              await waitFor(() => c.closed || parseResponse(c.got) !== null, 5000);
              c.sock.destroy();
              return c.got;
            })(),
          );
          const ms = Date.now() - t0;
          assert.equal(r?.status, 200, `round ${round}: no answer in ${ms} ms`);
          slowest.push(ms);
          await sleep(500);
        }
        assert.ok(Math.max(...slowest) < 1000, `fresh requests took ${slowest.join(', ')} ms`);
        // The stalled uploads are still open and unanswered: they were not cut off to make room.
        assert.equal(conns.filter((c) => c.closed || c.got.length > 0).length, 0);
      } finally {
        for (const c of conns) c.sock.destroy();
        await srv.stop();
      }
    });
  }
});

// A body already past what its request may hold is refused as soon as its bytes say so, chunked
// or not: never after the wait for room in the budget of all requests, which only a body that
// fits its own budget may use (the official Algolia client sends chunked bodies and gives up
// after 2 s).
describe('a chunked body past its request budget is refused at once', () => {
  const CONFIG = { 'search.max-request-mb': '8', 'search.max-total-request-mb': '16' };
  for (const t of PORTS.filter((p) => !p.dialect)) {
    test(`${t.name}: 12 MiB chunked against an 8 MiB request budget`, async () => {
      const { srv } = await startWithDialect({ 'server.async': String(t.async), ...CONFIG });
      const c = await open(srv.port);
      try {
        const t0 = Date.now();
        c.sock.write(`POST /logs-1/_doc HTTP/1.1\r\nHost: 127.0.0.1\r\n${AUTH}Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n`);
        // Not waited for: the server stops reading once it has refused the body.
        const piece = `${MiB.toString(16)}\r\n${'x'.repeat(MiB)}\r\n`;
        for (let i = 0; i < 12; i++) c.sock.write(piece);
        assert.ok(await waitFor(() => parseResponse(c.got) !== null, 10000), 'answered');
        const ms = Date.now() - t0;
        const r = parseResponse(c.got);
        if (t.async) {
          // The event loop takes no chunked bodies at all, and says so from the head.
          assert.equal(r.status, 400);
          assert.match(r.body.toString(), /chunked request bodies are not supported/);
        } else {
          assert.equal(r.status, 429, r.body.toString());
          assert.match(r.body.toString(), /search\.max-request-mb/);
        }
        assert.ok(ms < 1500, `answered after ${ms} ms`);
      } finally {
        c.sock.destroy();
        await srv.stop();
      }
    });
  }

  test('Algolia port: the official client is told 429 for an over-budget batch', async () => {
    const port = await freePort();
    const srv = await startServer({ config: { 'server.api-key': 'sekret', 'dialects.algolia-port': String(port), ...CONFIG } });
    try {
      const client = algoliasearch('app', 'sekret', { hosts: [{ url: `127.0.0.1:${port}`, accept: 'readWrite', protocol: 'http' }] });
      // One batch of a thousand 9 KB records: 9 MB, sent chunked by the client.
      const objects = Array.from({ length: 1000 }, (_, i) => ({ objectID: `o${i}`, text: 'y'.repeat(9000) }));
      // (The client tries a refused batch a few times over before it gives up; each try gets its
      // 429 well within the client's 2 s, so what it reports is the refusal, not a time-out.)
      await assert.rejects(client.saveObjects({ indexName: 'big', objects }), (e) => {
        assert.equal(e.status, 429, `${e.name}: ${e.message}`);
        assert.match(e.message, /search\.max-request-mb/);
        return true;
      });
      // Nothing of the batch was written, and the listener serves on.
      const small = await client.saveObjects({ indexName: 'big', objects: [{ objectID: 'ok', v: 1 }], waitForTasks: true });
      assert.deepEqual(small[0].objectIDs, ['ok']);
      assert.equal((await client.searchSingleIndex({ indexName: 'big', searchParams: { query: '' } })).nbHits, 1);
    } finally {
      await srv.stop();
    }
  });
});
