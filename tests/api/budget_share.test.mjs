// Who may hold the memory of the requests in progress. A key alone on the server (the admin of
// a single-user deployment) may use all of the budget of all requests but a sixteenth: three
// searches at once that fit the budget are all answered. Beside another key that holds some of
// it, a key holds at most its share; and one key's load leaves a reserve the others start in at
// once: the heavy key's own requests are refused first, never another key's small search. That
// holds on the blocking transport, the event loop and a dialect port, which all draw from the
// one budget. And bytes that no request owns yet (heads not yet complete, from clients that have
// proven nothing) do not take the room that admitted requests need.
import assert from 'node:assert/strict';
import net from 'node:net';
import { describe, test } from 'node:test';

import { Client } from '@opensearch-project/opensearch';
import { QdrantClient } from '@qdrant/js-client-rest';

import { call } from './lib/http.mjs';
import { waitFor } from './lib/cluster.mjs';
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
// `size`: the hits of the heavy key's searches (each 100 KB). The admin asks for two: a request
// that fits the reserve the heavy key left (a sixteenth of the budget, 4 MB), which is all it
// finds at once while the heavy key's answers are never read.
const ROWS = [
  { name: 'blocking main port', async: false, heavyOn: 'main', adminOn: 'main' },
  { name: 'Qdrant port', async: false, heavyOn: 'main', adminOn: 'qdrant' },
  { name: 'event loop', async: true, heavyOn: 'main', adminOn: 'main', size: 20 },
];

describe("one key's load leaves a reserve that another key starts in at once", () => {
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

        const heavySize = t.size ?? 2;
        socks = await holdTheBudget(
          srv,
          t.heavyOn === 'main' ? srv.port : qport,
          t.heavyOn === 'main'
            ? rawPost('/big/_search', `Authorization: Bearer ${READER}`, { size: heavySize, query: { match_all: {} } })
            : rawPost('/collections/pts/points/scroll', `api-key: ${READER}`, { limit: heavySize, with_payload: true }),
        );

        // The admin's searches while the heavy key holds on.
        const size = 2;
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

// 24 documents of 500 KB. A search for four of them holds about 16 MB while it runs, one for
// ten about 40 MB (measured against search.max-request-mb).
const DOC_BYTES = 500_000;
const TRANSPORTS = [
  ['blocking', {}],
  ['event loop', { 'server.async': 'true' }],
];

// A bulk upload of `declared` bytes of which only `sent` are sent: the body, held in the budget
// as it arrives, stays there until the connection closes.
function stalledUpload(port, auth, declared, sent) {
  const s = net.connect(port, '127.0.0.1');
  s.on('error', () => {});
  s.write(`POST /_bulk HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}\r\nContent-Type: application/x-ndjson\r\nContent-Length: ${declared}\r\n\r\n`);
  s.write(Buffer.alloc(sent, 0x20));
  return s;
}

describe('a key alone may use all of the budget but a sixteenth; beside another key, its share', () => {
  for (const [transport, config] of TRANSPORTS) {
    test(`${transport}: three searches at once that fit the budget, then the share beside a reader's upload`, { timeout: 120000 }, async () => {
      // 64 MB: a key alone may hold 60; beside another, its share (32) and beyond that only
      // while 20 MB stay free.
      const srv = await startServer({
        config: {
          'server.api-key': ADMIN,
          'security.keys': `reader|${READER}|*|read`,
          'search.max-total-request-mb': '64',
          ...config,
        },
      });
      const admin = new Client({ node: srv.url, headers: { authorization: `Bearer ${ADMIN}` } });
      const search = (size) =>
        admin.search({ index: 'big', body: { size, query: { match_all: {} } } }).then(
          (r) => (r.body.hits.hits.length === size ? 200 : `short ${r.body.hits.hits.length}`),
          (e) => e.meta?.statusCode ?? String(e),
        );
      let upload;
      try {
        for (let from = 0; from < 24; from += 4) {
          const lines = [];
          for (let i = from; i < from + 4; i++) lines.push({ index: { _index: 'big', _id: `d${i}` } }, { n: i, text: `${i} `.padEnd(DOC_BYTES, 'w') });
          const bulk = await admin.bulk({ body: lines, refresh: from === 20 });
          assert.equal(bulk.body.errors, false);
        }

        // Alone: three searches of 16 MB at once, four times over, hold 48 MB together.
        const answers = [];
        for (let round = 0; round < 4; round++) answers.push(...(await Promise.all([4, 4, 4].map(search))));
        assert.deepEqual(answers, Array(12).fill(200), 'a key alone, within the budget');

        // Beside the reader's upload (16 MB held for the reader), a 40 MB search goes past the
        // admin's share and past what the budget keeps free for the others: refused, though the
        // budget has room for it. The reader's own small searches pass meanwhile.
        upload = stalledUpload(srv.port, `Authorization: Bearer ${READER}`, 16 << 20, 12 << 20);
        const reader = new Client({ node: srv.url, headers: { authorization: `Bearer ${READER}` } });
        try {
          await waitFor(async () => (await search(10)) === 429, { what: 'the share to hold beside the upload' });
          for (let i = 0; i < 3; i++) {
            const r = await reader.search({ index: 'big', body: { size: 1, query: { match_all: {} } } });
            assert.equal(r.body.hits.hits.length, 1);
          }
        } finally {
          await reader.close();
        }
        // The upload gone, the admin is alone again and may hold it all.
        upload.destroy();
        await waitFor(async () => (await search(10)) === 200, { what: 'the 40 MB search once alone' });
      } finally {
        upload?.destroy();
        await admin.close();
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
