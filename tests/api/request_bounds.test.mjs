// Every request has a bounded cost: a mapping change holds only its own index, the clauses of
// a request's queries are bounded on every road, a search stops at its deadline even inside a
// long phrase, all lines of a multi-search share one memory budget, one key cannot fill the
// scroll table (nor read another's cursors), and prefix and wildcard queries on analysed text
// match words the way a match query sees them. Each row failed on the server before.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { call, loadDocs } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

// A mapping of `n` long fields named <prefix>0, <prefix>1, ...
const longs = (n, prefix = 'f') => ({
  properties: Object.fromEntries(Array.from({ length: n }, (_, i) => [`${prefix}${i}`, { type: 'long' }])),
});
const ndjson = (lines) => lines.map((l) => JSON.stringify(l)).join('\n') + '\n';

// kB figures of /proc/PID/status.
function memoryOf(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(text)[1]);
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}

function assertRefused(r, status, type, reason, what) {
  assert.equal(r.status, status, `${what}: ${r.text.slice(0, 300)}`);
  assert.equal(r.json?.error?.type, type, what);
  if (reason instanceof RegExp) assert.match(r.json.error.reason, reason, what);
}

describe('a mapping change holds only its own index', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', 'index.max-total-fields': 25000 } });
  });
  // A clean stop would write every one of the 20,000 columns to disk first; nothing here needs it.
  after(async () => srv?.stop('SIGKILL'));

  test('a field limit above the server cap is refused; within it the index is made', async () => {
    const rows = [
      ['flat, far above', { 'index.mapping.total_fields.limit': 100000000 }, 400],
      ['nested, one above', { index: { mapping: { total_fields: { limit: 25001 } } } }, 400],
      ['as text, above', { 'index.mapping.total_fields.limit': '30000' }, 400],
      ['at the cap', { 'index.mapping.total_fields.limit': 25000 }, 200],
    ];
    for (const [what, settings, status] of rows) {
      const r = await call(srv, 'PUT', '/capped', { settings, mappings: longs(2) });
      assert.equal(r.status, status, `${what}: ${r.text.slice(0, 300)}`);
      if (status === 400) {
        assertRefused(r, 400, 'illegal_argument_exception', /above this server's maximum \[25000\] \(index\.max-total-fields\)/, what);
        assert.equal((await call(srv, 'HEAD', '/capped')).status, 404, what);
      } else {
        assert.equal((await call(srv, 'DELETE', '/capped')).status, 200);
      }
    }
  });

  test('another index answers while 20,000 fields are added to a filled one', async () => {
    assert.equal((await call(srv, 'PUT', '/other', { mappings: { properties: { n: { type: 'long' } } } })).status, 200);
    await loadDocs(srv, 'other', [['1', { n: 1 }], ['2', { n: 2 }]]);
    const made = await call(srv, 'PUT', '/logs-x', {
      settings: { 'index.mapping.total_fields.limit': 25000 },
      mappings: { properties: { msg: { type: 'text' } } },
    });
    assert.equal(made.status, 200, made.text);
    await loadDocs(srv, 'logs-x', [['1', { msg: 'first' }]]);

    let pending = true;
    const extension = call(srv, 'PUT', '/logs-x/_mapping', longs(20000)).finally(() => (pending = false));
    // Answers from the other index that arrive while the extension is still unanswered: a change
    // that held the engine-wide lock kept them all waiting until it was done.
    let during = 0;
    while (pending) {
      const r = await call(srv, 'GET', '/other/_count');
      assert.equal(r.status, 200, r.text);
      assert.equal(r.json.count, 2);
      if (pending) during++;
    }
    const r = await extension;
    assert.equal(r.status, 200, r.text.slice(0, 300));
    assert.ok(during >= 3, `only ${during} answers of the other index came during the extension`);

    // The change took: the last new field is a column the store filters on.
    assert.equal((await call(srv, 'PUT', '/logs-x/_doc/2?refresh=true', { msg: 'second', f19999: 7 })).status, 201);
    const counted = await call(srv, 'POST', '/logs-x/_count', { query: { term: { f19999: 7 } } });
    assert.equal(counted.json?.count, 1, counted.text);
    const props = (await call(srv, 'GET', '/logs-x/_mapping')).json['logs-x'].mappings.properties;
    assert.equal(Object.keys(props).length, 20001);
  });
});
