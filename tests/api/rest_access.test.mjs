// Scoped API keys on the REST API: which requests a read or write key may make, how names
// in the path and in bulk bodies are checked, and the refusal bodies.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startServer } from './lib/server.mjs';
import { call } from './lib/http.mjs';

const ADMIN = 'admin-secret';
const keys = [
  'reader|rsecret|logs-*|read',
  'writer|wsecret|logs-*,other|write',
  // A name with a quote and a backslash, which the refusal body must escape.
  'q"k\\|qsecret|x|read',
].join(';');

const as = (secret) => ({ authorization: `Bearer ${secret}` });

describe('scoped keys', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': ADMIN, 'security.keys': keys } });
    for (const idx of ['logs-1', 'secret', 'other'])
      assert.equal((await call(srv, 'PUT', `/${idx}/_doc/1`, { a: 1 }, as(ADMIN))).status, 201);
  });
  after(async () => srv?.stop());

  test('the route decides read or write; every decoded name of a list is checked', async () => {
    const R = as('rsecret');
    const refusal = (what, res) => `api key 'reader' is not authorized for ${what} on index '${res}'`;
    const cases = [
      // [method, path, passes, refusal reason]
      ['GET', '/logs-1/_doc/1', true],
      ['HEAD', '/logs-1', true],
      ['POST', '/logs-1/_refresh', true],
      ['GET', '/logs%2D1/_doc/1', true],
      ['PUT', '/logs-1/_doc/1', false, refusal('writes', 'logs-1')],
      ['DELETE', '/logs-1', false, refusal('writes', 'logs-1')],
      // An id spelled like a read action does not make a write a read.
      ['PUT', '/logs-1/_doc/_count', false, refusal('writes', 'logs-1')],
      ['POST', '/logs-1/_update/_search', false, refusal('writes', 'logs-1')],
      ['GET', '/secret/_doc/1', false, refusal('reads', 'secret')],
      // The raw segment matches logs-*, the decoded list names an index outside it.
      ['GET', '/logs-1%2Csecret/_doc/1', false, refusal('reads', 'logs-1%2Csecret')],
      ['GET', '/logs-1,secret/_doc/1', false, refusal('reads', 'logs-1,secret')],
      // A wildcard is judged by every index it matches.
      ['GET', '/*/_doc/1', false, refusal('reads', '*')],
      ['GET', '/logs-*,secret/_search', false, refusal('reads', 'logs-*,secret')],
      ['GET', '/logs-*/_search', true],
      ['POST', '/_search', false, "api key 'reader' is not authorized for cross-index search (name an index in the path)"],
      ['GET', '/_all/_search', false, "api key 'reader' is not authorized for cross-index search (name an index in the path)"],
      ['POST', '/_aliases', false, "api key 'reader' is not authorized for alias administration"],
      ['GET', '/_snapshot', false, "api key 'reader' is not authorized for the snapshot API"],
      ['GET', '/_snapshot/repo/snap', false, "api key 'reader' is not authorized for the snapshot API"],
      ['PUT', '/_cluster/settings', false, "api key 'reader' is not authorized for cluster administration"],
      ['PUT', '/_index_template/t', false, "api key 'reader' is not authorized for administrative endpoints"],
      ['GET', '/_cluster/health', true],
      ['GET', '/_nodes', true],
      ['GET', '/_index_template', true],
      ['GET', '/', true],
    ];
    for (const [m, p, passes, reason] of cases) {
      const r = await call(srv, m, p, undefined, R);
      if (passes) {
        assert.notEqual(r.status, 403, `${m} ${p}`);
        continue;
      }
      assert.equal(r.status, 403, `${m} ${p}`);
      const cause = { type: 'security_exception', reason };
      assert.deepEqual(r.json, { error: { root_cause: [cause], ...cause }, status: 403 }, `${m} ${p}`);
    }
    // _analyze reads, whichever method carries its body.
    for (const m of ['GET', 'POST']) {
      const r = await call(srv, m, '/logs-1/_analyze', { text: 'Quick fox' }, R);
      assert.equal(r.status, 200, `${m} _analyze: ${r.text}`);
      assert.deepEqual(r.json.tokens.map((t) => t.token), ['quick', 'fox']);
    }
    assert.equal((await call(srv, 'POST', '/secret/_analyze', { text: 'x' }, R)).status, 403);
    // Nothing was written by the refused requests.
    assert.deepEqual((await call(srv, 'GET', '/logs-1/_source/1', undefined, R)).json, { a: 1 });
    assert.equal((await call(srv, 'GET', '/logs-1/_doc/_count', undefined, R)).status, 404);
  });

  test('a write key writes where its patterns allow', async () => {
    const W = as('wsecret');
    assert.equal((await call(srv, 'PUT', '/logs-1/_doc/2', { a: 2 }, W)).status, 201);
    assert.equal((await call(srv, 'PUT', '/other/_doc/2', { a: 2 }, W)).status, 201);
    const r = await call(srv, 'PUT', '/secret/_doc/2', { a: 2 }, W);
    assert.equal(r.json.error.reason, "api key 'writer' is not authorized for writes on index 'secret'");
  });

  test('refusals embed the key name through the JSON writer', async () => {
    const r = await call(srv, 'GET', '/logs-1/_doc/1', undefined, as('qsecret'));
    assert.equal(r.status, 403);
    assert.equal(r.json.error.reason, `api key 'q"k\\' is not authorized for reads on index 'logs-1'`);
  });

  test('bulk checks every operation against the key', async () => {
    const body =
      '{"index":{"_index":"logs-2","_id":"1"}}\n{"a":1}\n' +
      '{"delete":{"_index":"secret","_id":"1"}}\n' +
      '{"update":{"_index":"other","_id":"1"}}\n{"doc":{"b":1}}\n';
    const read = await call(srv, 'POST', '/_bulk', body, as('rsecret'));
    assert.equal(read.status, 200);
    assert.equal(read.json.errors, true);
    for (const item of read.json.items) {
      const v = Object.values(item)[0];
      assert.equal(v.status, 403);
      assert.deepEqual(v.error, { type: 'security_exception', reason: 'api key is not authorized to write this index' });
    }
    assert.equal((await call(srv, 'HEAD', '/logs-2', undefined, as(ADMIN))).status, 404);

    const write = await call(srv, 'POST', '/_bulk', body, as('wsecret'));
    assert.deepEqual(write.json.items.map((i) => Object.values(i)[0].status), [201, 403, 200]);
    assert.deepEqual(write.json.items[1].delete, { _index: 'secret', _id: '1', status: 403, error: { type: 'security_exception', reason: 'api key is not authorized to write this index' } });
    assert.equal((await call(srv, 'GET', '/secret/_doc/1', undefined, as(ADMIN))).json.found, true);
  });

  test('the cat listing shows a scoped key only its indexes', async () => {
    const r = await call(srv, 'GET', '/_cat/indices?h=index&format=json', undefined, as('rsecret'));
    // logs-2 was made by the write key's bulk request above.
    assert.deepEqual(r.json.map((x) => x.index).sort(), ['logs-1', 'logs-2']);
    const all = await call(srv, 'GET', '/_cat/indices?h=index&format=json', undefined, as(ADMIN));
    assert.ok(all.json.some((x) => x.index === 'secret'));
  });
});
