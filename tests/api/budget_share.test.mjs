// Who may hold the memory of the requests in progress. One key's load holds at most its share
// of the budget of all requests while another key waits, and leaves a reserve the others start
// in at once: the heavy key's own requests are refused first, never another key's small search.
// That holds on the blocking transport, the event loop and a dialect port, which all draw from
// the one budget. And bytes that no request owns yet (heads not yet complete, from clients that
// have proven nothing) do not take the room that admitted requests need.
import assert from 'node:assert/strict';
import net from 'node:net';
import { describe, test } from 'node:test';

import { QdrantClient } from '@qdrant/js-client-rest';

import { call } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ADMIN = 'admin-secret';
const READER = 'reader-secret';
const BIG = 100_000;

// The heavy key's load: connections that each send the same large read many times over and
// never read an answer. Each then holds one request whose answer waits to be sent (its memory
// held in the budget all the while), so the key's load only grows. Connections are added until
// the key has no room left: while three new ones in a row, the server refuses a request for
// memory, instead of the new connection settling into holding an answer. A single refusal does not tell, as it may
// come from a moment when several of its answers were being made at once.
async function holdTheBudget(srv, port, request) {
  const trips = async () => {
    const r = await call(srv, 'GET', '/_metrics', undefined, { authorization: `Bearer ${ADMIN}` });
    return Number(/^korvanel_request_budget_trips_total (\d+)/m.exec(r.text)[1]);
  };
  const before = await trips();
  const socks = [];
  for (let i = 0, seen = before, refusedInARow = 0; i < 150 && refusedInARow < 3; i++) {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.write(request.repeat(60));
    socks.push(s);
    await sleep(300);
    const now = await trips();
    refusedInARow = now > seen ? refusedInARow + 1 : 0;
    seen = now;
  }
  assert.ok((await trips()) > before, "the heavy key's own requests were refused");
  return socks;
}

function rawPost(path, auth, body) {
  const b = JSON.stringify(body);
  return `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}\r\nContent-Type: application/json\r\nContent-Length: ${b.length}\r\n\r\n${b}`;
}

// Where the heavy key works, and where the admin asks: the main port's transport is the row's.
const ROWS = [
  { name: 'blocking main port', async: false, heavyOn: 'main', adminOn: 'main' },
  { name: 'Qdrant port', async: false, heavyOn: 'main', adminOn: 'qdrant' },
  { name: 'event loop', async: true, heavyOn: 'main', adminOn: 'main', size: 20 },
];

describe('one key holds at most its share of the budget while another key waits', () => {
  for (const t of ROWS) {
    test(`${t.name}: a read key's stalled large answers beside the admin's searches`, { timeout: 120000 }, async () => {
      const qport = await freePort();
      const srv = await startServer({
        config: {
          'server.api-key': ADMIN,
          'security.keys': `reader|${READER}|*|read`,
          'server.async': String(t.async),
          'dialects.qdrant-port': String(qport),
          'search.max-total-request-mb': '64',
        },
      });
      const qdrant = new QdrantClient({ url: `http://127.0.0.1:${qport}`, apiKey: ADMIN, checkCompatibility: false });
      let socks = [];
      try {
        // 40 documents (and points) of 100 KB each: an answer of two of them is 200 KB. Loaded
        // ten at a time, each batch well within the budget.
        for (let from = 0; from < 40; from += 10) {
          const lines = [];
          for (let i = from; i < from + 10; i++) lines.push(JSON.stringify({ index: { _index: 'big', _id: `b${i}` } }), JSON.stringify({ n: i, text: `${i} `.padEnd(BIG, 'w') }));
          const bulk = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n', { authorization: `Bearer ${ADMIN}` });
          assert.equal(bulk.json?.errors, false, bulk.text.slice(0, 300));
          if (from === 0) await qdrant.createCollection('pts', { vectors: { size: 4, distance: 'Cosine' } });
          const points = Array.from({ length: 10 }, (_, k) => ({ id: from + k + 1, vector: [1, k, 2, 3], payload: { n: from + k, text: `${from + k} `.padEnd(BIG, 'w') } }));
          await qdrant.upsert('pts', { wait: true, points });
        }
        await call(srv, 'POST', '/big/_refresh', undefined, { authorization: `Bearer ${ADMIN}` });

        const size = t.size ?? 2;
        socks = await holdTheBudget(
          srv,
          t.heavyOn === 'main' ? srv.port : qport,
          t.heavyOn === 'main'
            ? rawPost('/big/_search', `Authorization: Bearer ${READER}`, { size, query: { match_all: {} } })
            : rawPost('/collections/pts/points/scroll', `api-key: ${READER}`, { limit: size, with_payload: true }),
        );

        // The admin's searches, of the same size as the heavy key's, while it holds on.
        const took = [];
        const admin = [];
        for (let i = 0; i < 4; i++) {
          const t0 = Date.now();
          if (t.adminOn === 'qdrant') {
            try {
              const r = await qdrant.scroll('pts', { limit: size, with_payload: true });
              admin.push(r.points.length === size ? 200 : 'short');
            } catch (e) {
              admin.push(e.status ?? String(e));
            }
          } else {
            const r = await call(srv, 'POST', '/big/_search', { size, query: { match_all: {} } }, { authorization: `Bearer ${ADMIN}` });
            admin.push(r.status === 200 && r.json.hits.hits.length === size ? 200 : `${r.status} ${r.text.slice(0, 200)}`);
          }
          took.push(Date.now() - t0);
        }
        console.log(`# ${t.name}: ${socks.length} stalled connections; admin ${took.join(', ')} ms`);
        assert.deepEqual(admin, Array(4).fill(200), `admin ${took.join(', ')} ms`);
      } finally {
        for (const s of socks) s.destroy();
        await srv.stop();
      }
    });
  }
});

describe('bytes that no request owns yet', () => {
  test('event loop with a 4 MB buffered bound: 200 partial heads do not keep the admin out', { timeout: 60000 }, async () => {
    const srv = await startServer({ config: { 'server.api-key': ADMIN, 'server.async': 'true', 'server.max-buffered-mb': '4' } });
    const strangers = [];
    try {
      for (let i = 0; i < 200; i++) {
        const s = net.connect(srv.port, '127.0.0.1');
        s.on('error', () => {});
        s.write('GET /logs-1/_search HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Part: ');
        strangers.push(s);
      }
      await sleep(500);
      const as = { authorization: `Bearer ${ADMIN}` };
      const doc = { msg: 'x'.repeat(1024 * 1024) };
      for (let i = 0; i < 10; i++) {
        assert.equal((await call(srv, 'GET', '/_cluster/health', undefined, as)).status, 200, `round ${i}`);
        const put = await call(srv, 'PUT', `/logs-1/_doc/${i}`, doc, as);
        assert.equal(put.status, 201, put.text.slice(0, 200));
        // More strangers keep coming.
        for (let j = 0; j < 40; j++) {
          const s = net.connect(srv.port, '127.0.0.1');
          s.on('error', () => {});
          s.write('GET / HTTP/1.1\r\nX-Part: ');
          strangers.push(s);
        }
        await sleep(100);
      }
    } finally {
      for (const s of strangers) s.destroy();
      await srv.stop();
    }
  });
});
