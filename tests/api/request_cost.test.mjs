// What one request may cost: the words of a suggest text are bounded, and correcting them stops
// at the request's deadline or as soon as its client has gone. Each word is compared with the
// whole dictionary (up to 200,000 words), so an unbounded text held a CPU for as long as it
// liked, also for nobody. Every row failed on the server before.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { call, loadDocs } from './lib/http.mjs';
import { RawClient, startServer } from './lib/server.mjs';

const MAX_WORDS = 512;

// A seeded generator (printed, so a failure can be replayed) of random eight-letter words.
function words(seed) {
  let s = seed | 0;
  const rnd = () => {
    s = (s + 0x6d2b79f5) | 0;
    let t = Math.imul(s ^ (s >>> 15), 1 | s);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return (n) => Array.from({ length: n }, () => Array.from({ length: 8 }, () => String.fromCharCode(97 + Math.floor(rnd() * 26))).join('')).join(' ');
}

// 2,000 documents of 100 random words: a dictionary of 200,000 words, the cap.
async function loadDictionary(srv, seed) {
  const gen = words(seed);
  const docs = Array.from({ length: 2000 }, (_, i) => [String(i), { body: gen(100) }]);
  for (let i = 0; i < docs.length; i += 500) await loadDocs(srv, 'dict', docs.slice(i, i + 500));
}

const suggestBody = (text, kind = 'term') => ({ size: 0, suggest: { s: { text, [kind]: { field: 'body', prefix_length: 0 } } } });

async function timeouts(srv) {
  const r = await call(srv, 'GET', '/_metrics');
  return Number(/^korvanel_request_timeouts_total (\d+)$/m.exec(r.text)[1]);
}

describe('suggest texts are bounded', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    await loadDocs(srv, 'small', [['1', { body: 'hello world' }]]);
  });
  after(async () => srv?.stop());

  test(`more than ${MAX_WORDS} words are refused before any work`, async () => {
    const text = (n) => Array.from({ length: n }, (_, i) => (i % 2 ? 'helo' : 'wrld')).join(', ');
    const rows = [
      ['term', MAX_WORDS, 200],
      ['phrase', MAX_WORDS, 200],
      ['term', MAX_WORDS + 1, 400],
      ['phrase', MAX_WORDS + 1, 400],
      ['term', 20000, 400],
    ];
    for (const [kind, n, status] of rows) {
      const r = await call(srv, 'POST', '/small/_search', { size: 0, suggest: { s: { text: text(n), [kind]: { field: 'body' } } } });
      assert.equal(r.status, status, `${kind} ${n}: ${r.text.slice(0, 300)}`);
      if (status === 400) {
        assert.equal(r.json.error.type, 'illegal_argument_exception');
        assert.equal(r.json.error.reason, `suggest: a text holds more than ${MAX_WORDS} words`);
      } else {
        assert.equal(r.json.suggest.s[0].options.length > 0, true, `${kind} ${n}`);
      }
    }
    // A text given beside the suggester counts alike.
    const shared = await call(srv, 'POST', '/small/_search', { size: 0, suggest: { s: { text: text(MAX_WORDS + 1), term: { field: 'body' } } } });
    assert.equal(shared.status, 400);
  });
});

describe('suggestions stop at the deadline and when the client leaves', () => {
  const seed = Number(process.env.SUGGEST_SEED ?? Date.now() % 100000);
  let timed;
  let open;
  before(async () => {
    console.log(`# suggest cost seed ${seed} (SUGGEST_SEED=${seed} replays it)`);
    [timed, open] = await Promise.all([
      startServer({ config: { 'server.api-key': 'none', 'search.request-timeout-s': 1 } }),
      startServer({ config: { 'server.api-key': 'none' } }),
    ]);
    await Promise.all([loadDictionary(timed, seed), loadDictionary(open, seed)]);
    // The dictionaries are built by a first small request, so what follows is word work only.
    for (const srv of [timed, open]) assert.equal((await call(srv, 'POST', '/dict/_search', suggestBody('abcdefgh'))).status, 200);
  });
  after(async () => Promise.all([timed?.stop(), open?.stop()]));

  test('a passed deadline ends the corrections with 504', async () => {
    const gen = words(seed + 1);
    for (const kind of ['term', 'phrase']) {
      const before = await timeouts(timed);
      const r = await call(timed, 'POST', '/dict/_search', suggestBody(gen(MAX_WORDS), kind));
      assert.equal(r.status, 504, `${kind}: ${r.text.slice(0, 300)}`);
      assert.equal(r.json.error.type, 'timeout_exception', kind);
      assert.equal(await timeouts(timed), before + 1, kind);
    }
  });

  test('a client that has gone stops its corrections', async () => {
    const before = await timeouts(open);
    const body = JSON.stringify(suggestBody(words(seed + 2)(MAX_WORDS)));
    const c = await RawClient.connect(open.port);
    await c.write(`POST /dict/_search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    await new Promise((r) => setTimeout(r, 300));
    c.destroy();
    // The server notices between two words and counts the request as stopped; the whole text
    // would take many seconds.
    let now = before;
    for (let i = 0; i < 300 && now === before; i++) {
      await new Promise((r) => setTimeout(r, 50));
      now = await timeouts(open);
    }
    assert.equal(now, before + 1);
    // And it is free for the next request at once.
    assert.equal((await call(open, 'POST', '/dict/_search', suggestBody('abcdefgh'))).status, 200);
  });
});
