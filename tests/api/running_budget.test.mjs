// What running searches hold counts in the budget of all requests before it is taken: many
// clients at once highlighting large documents and sorting thousands of hits on many keys keep
// the process within that budget plus a fixed margin (peak resident set from /proc), each of
// them answered 200 or 429, with a client asking for one hit answered beside them, on both
// transports, and the sort answered once the load is over. The store's own copies of the documents a page reads used to lie outside the
// budget: the same load took the process several times past it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const TOTAL_MB = 64;
const MARGIN_MB = 64;
const TRANSPORTS = [
  ['blocking', {}],
  ['event loop', { 'server.async': 'true' }],
];

function memoryOf(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(text)[1]);
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}

const words = ['alpha', 'beta', 'gamma', 'error', 'delta', 'omega'];
// About 3 MB of text in which every sixth word is the one highlighted.
const bigText = Array.from({ length: 500000 }, (_, i) => words[i % words.length]).join(' ');
const FIELDS = 64;

const HIGHLIGHT = {
  size: 4,
  query: { match: { body: 'error' } },
  highlight: { fields: { body: { number_of_fragments: 100000, fragment_size: 10 } } },
};
const SORT = { size: 2000, sort: Array.from({ length: FIELDS }, (_, f) => ({ [`f${f}`]: f % 2 ? 'desc' : 'asc' })) };

for (const [transport, config] of TRANSPORTS) {
  describe(`running searches stay within the budget of all requests (${transport})`, () => {
    let srv;
    before(async () => {
      srv = await startServer({
        config: { 'server.api-key': 'none', 'search.max-request-mb': 48, 'search.max-total-request-mb': TOTAL_MB, ...config },
      });
      for (let i = 0; i < 4; i++) {
        const r = await call(srv, 'PUT', `/big/_doc/b${i}`, { body: bigText });
        assert.ok(r.status < 300, r.text.slice(0, 300));
      }
      const lines = [];
      for (let i = 0; i < 2000; i++) {
        const doc = {};
        for (let f = 0; f < FIELDS; f++) doc[`f${f}`] = (i * (f + 7)) % 997;
        lines.push(JSON.stringify({ index: { _index: 'wide', _id: `w${i}` } }), JSON.stringify(doc));
      }
      const b = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n');
      assert.equal(b.json?.errors, false, b.text.slice(0, 300));
      await call(srv, 'POST', '/big,wide/_refresh');
    });
    after(async () => srv?.stop());

    test('highlights of large documents and many-key sorts beside a small search', { timeout: 120000 }, async () => {
      const pid = srv.proc.pid;
      const before = memoryOf(pid).rss;
      fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
      const statuses = {};
      const until = Date.now() + 4000;
      const loop = async (index, body) => {
        while (Date.now() < until) {
          const r = await call(srv, 'POST', `/${index}/_search`, body);
          statuses[r.status] = (statuses[r.status] ?? 0) + 1;
          if (r.status === 429) assert.equal(r.json?.error?.type, 'circuit_breaking_exception', r.text.slice(0, 300));
          else assert.equal(r.status, 200, r.text.slice(0, 300));
        }
      };
      const small = [];
      const good = (async () => {
        while (Date.now() < until) small.push((await call(srv, 'POST', '/wide/_search', { size: 1 })).status);
      })();
      await Promise.all([
        ...Array.from({ length: 12 }, () => loop('big', HIGHLIGHT)),
        ...Array.from({ length: 12 }, () => loop('wide', SORT)),
        good,
      ]);
      const growthMb = (memoryOf(pid).peak - before) / 1024;
      console.log(`# ${transport}: answers ${JSON.stringify(statuses)}; peak growth ${growthMb.toFixed(0)} MB`);
      assert.ok(growthMb <= TOTAL_MB + MARGIN_MB, `peak growth ${growthMb.toFixed(0)} MB; answers ${JSON.stringify(statuses)}`);
      assert.ok(small.includes(200), `the small search: ${small.join(',')}`);
      // The load itself is served, not only refused: a sort, which fits the budget, is answered
      // once the load has gone. (During the load it is answered only when it finds its 24 MB
      // free, which depends on how the machine schedules the threads: a highlight never fits
      // the budget of one request, and each one holds up to that much of the budget until it is
      // refused, so a loaded machine can refuse every sort of the load.)
      const sort = await call(srv, 'POST', '/wide/_search', SORT);
      assert.equal(sort.status, 200, sort.text.slice(0, 300));
      assert.equal(sort.json.hits.hits.length, 2000);
    });
  });
}
