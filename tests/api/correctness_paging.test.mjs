// Paging numbers and query-string parameters of the search family: oversized numbers are
// refused like any other page past the result window (never read as the defaults), "from"
// and "size" in the query string page with or without a body, and a "q" parameter, which
// this server does not read, is refused rather than ignored (it would be a filter silently
// not applied). Every row failed on the server before.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const TOO_DEEP = 'from + size must be less than or equal to [10000] (index.max-result-window)';
const NEGATIVE = 'from/size must be non-negative';
const NO_Q = 'the q parameter is not supported; send the query in the body';

const ids = (r) => r.json.hits.hits.map((h) => h._id);

function assertError(r, reason, what) {
  assert.equal(r.status, 400, `${what}: ${r.text.slice(0, 300)}`);
  assert.equal(r.json?.error?.type, 'illegal_argument_exception', what);
  assert.equal(r.json.error.reason, reason, what);
}

describe('paging numbers and query-string parameters', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    assert.equal((await call(srv, 'PUT', '/pg', { mappings: { properties: { n: { type: 'long' }, tag: { type: 'keyword' } } } })).status, 200);
    const lines = [];
    for (let i = 0; i < 6; i++) lines.push({ index: { _index: 'pg', _id: `d${i}` } }, { n: i, tag: i % 2 ? 'odd' : 'even' });
    const bulk = await call(srv, 'POST', '/_bulk?refresh=true', lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
    assert.equal(bulk.json?.errors, false, bulk.text);
  });
  after(async () => srv?.stop());

  test('numbers beyond 64 bits are refused like 2^31, on one index and across several', async () => {
    // Bodies as raw text: these numbers do not survive a round trip through JavaScript.
    const rows = [
      ['{"size":2147483648}', TOO_DEEP],
      ['{"size":18446744073709551616}', TOO_DEEP],
      ['{"size":1e400}', TOO_DEEP],
      ['{"size":1e300}', TOO_DEEP],
      ['{"from":18446744073709551615}', TOO_DEEP],
      ['{"from":-1e400}', NEGATIVE],
      ['{"from":-18446744073709551616,"size":1}', NEGATIVE],
    ];
    for (const [body, reason] of rows) {
      assertError(await call(srv, 'POST', '/pg/_search', body), reason, body);
      if (reason === TOO_DEEP) assertError(await call(srv, 'POST', '/pg,pg/_search', body), reason, `across: ${body}`);
    }
    for (const qs of ['?size=18446744073709551616', '?from=99999999999999999999999', '?size=1_000_000_000_000_000_000_000']) {
      assertError(await call(srv, 'GET', `/pg/_search${qs}`), TOO_DEEP, qs);
      assertError(await call(srv, 'POST', `/pg/_search${qs}`, {}), TOO_DEEP, `with a body: ${qs}`);
    }
  });

  test('from and size in the query string page with or without a body', async () => {
    const all = ids(await call(srv, 'POST', '/pg/_search', { sort: [{ n: 'asc' }] }));
    assert.deepEqual(all, ['d0', 'd1', 'd2', 'd3', 'd4', 'd5']);
    const rows = [
      // [method, target, body, expected ids or a count]
      ['GET', '/pg/_search?size=0', undefined, 0],
      ['GET', '/pg/_search?size=2', undefined, 2],
      ['POST', '/pg/_search?size=3', undefined, 3],
      ['POST', '/pg/_search?from=4&size=1', { sort: [{ n: 'asc' }] }, ['d4']],
      ['POST', '/pg/_search?from=5', { sort: [{ n: 'asc' }] }, ['d5']],
      ['GET', '/pg,/_search?size=1', undefined, 1],
      ['GET', '/pg,/_search?from=5', undefined, 1],
      // A name given twice is searched once.
      ['GET', '/pg,pg/_search?from=5', undefined, 1],
      // Text that is not a number is ignored, as before.
      ['GET', '/pg/_search?size=abc', undefined, 6],
    ];
    for (const [method, target, body, want] of rows) {
      const r = await call(srv, method, target, body);
      assert.equal(r.status, 200, `${target}: ${r.text.slice(0, 200)}`);
      if (typeof want === 'number') assert.equal(r.json.hits.hits.length, want, target);
      else assert.deepEqual(ids(r), want, target);
    }
  });

  test('a q parameter is refused on search and count, and deletes nothing', async () => {
    for (const [method, target] of [
      ['GET', '/pg/_search?q=tag:none'],
      ['POST', '/pg/_search?size=1&q=tag:none'],
      ['GET', '/pg/_count?q=tag:none'],
      ['GET', '/pg,pg/_search?q=tag:none'],
      ['GET', '/_all/_count?q='],
      ['POST', '/pg/_delete_by_query?q=tag:odd'],
    ]) {
      assertError(await call(srv, method, target, method === 'POST' ? {} : undefined), NO_Q, target);
    }
    assert.equal((await call(srv, 'GET', '/pg/_count')).json.count, 6);
  });
});
