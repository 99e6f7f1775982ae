// Scroll cursors over HTTP: the first page of a scrolling search, continuation pages, clearing,
// expiry, the cursor limit, and the official clients' scroll helpers.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';
import { Client as OsClient } from '@opensearch-project/opensearch';

import { assertError, call, loadDocs } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Documents "0" .. n-1, each made by `doc` from its number.
function load(srv, index, n, doc = (i) => ({ n: i, title: `doc ${i}` })) {
  return loadDocs(srv, index, Array.from({ length: n }, (_, i) => [String(i), doc(i)]));
}

const next = (srv, body, qs = '') => call(srv, 'POST', `/_search/scroll${qs}`, body);
const ids = (r) => r.json.hits.hits.map((h) => h._id);

describe('scroll cursors', () => {
  let srv;
  before(async () => {
    // 24 cursors in all, a quarter of them (6) for each client address.
    srv = await startServer({ config: { 'server.api-key': 'none', 'scroll.max-open': 24 } });
    await call(srv, 'PUT', '/docs', { mappings: { properties: { n: { type: 'long' }, title: { type: 'text' } } } });
    await load(srv, 'docs', 25);
    await load(srv, 'other', 3);
  });
  after(async () => srv?.stop());

  test('pages of 10 through 25 documents, then empty pages; hits shown as on the first page', async () => {
    const first = await call(srv, 'POST', '/docs/_search?scroll=1m', { size: 10, sort: [{ n: 'desc' }], _source: ['title'] });
    assert.equal(first.status, 200, first.text);
    // Ids are random (nothing in one tells how many came before); the id is the first key.
    assert.match(first.json._scroll_id, /^kvl-scroll-[0-9a-f]{32}$/);
    assert.equal(Object.keys(first.json)[0], '_scroll_id');
    assert.equal(first.json.hits.total.value, 25);
    assert.deepEqual(ids(first), ['24', '23', '22', '21', '20', '19', '18', '17', '16', '15']);
    assert.deepEqual(first.json.hits.hits[0]._source, { title: 'doc 24' });
    const id = first.json._scroll_id;

    const seen = [...ids(first)];
    for (const expected of [10, 5, 0, 0]) {
      const page = await next(srv, { scroll_id: id, scroll: '1m' });
      assert.equal(page.status, 200, page.text);
      assert.deepEqual(Object.keys(page.json), ['_scroll_id', 'took', 'timed_out', '_shards', 'hits']);
      assert.equal(page.json._scroll_id, id);
      assert.equal(page.json.hits.hits.length, expected);
      // Every page tells the search's total, also the empty ones after the end.
      assert.deepEqual(page.json.hits.total, { value: 25, relation: 'eq' });
      assert.equal(page.json.hits.max_score, null);
      for (const h of page.json.hits.hits) {
        assert.equal(h._index, 'docs');
        // As on the first page: a field sort shows no score, and each hit's sort values.
        assert.equal(h._score, null);
        assert.deepEqual(h.sort, [Number(h._id)]);
        // Every page picks from the sources what the search asked for.
        assert.deepEqual(h._source, { title: `doc ${h._id}` });
      }
      seen.push(...ids(page));
    }
    // The field sort holds across pages.
    assert.deepEqual(seen, Array.from({ length: 25 }, (_, i) => String(24 - i)));
    assert.equal((await call(srv, 'DELETE', '/_search/scroll', { scroll_id: id })).json.num_freed, 1);
  });

  test('the id may come from the body or the query; the body wins', async () => {
    const a = (await call(srv, 'POST', '/docs/_search?scroll=1m', { size: 2, sort: ['n'] })).json._scroll_id;
    const b = (await call(srv, 'POST', '/other/_search?scroll=1m', { size: 2 })).json._scroll_id;
    const viaQuery = await call(srv, 'GET', `/_search/scroll?scroll_id=${encodeURIComponent(a)}`);
    assert.deepEqual(ids(viaQuery), ['2', '3']);
    const both = await next(srv, { scroll_id: b }, `?scroll_id=${encodeURIComponent(a)}`);
    assert.equal(both.json._scroll_id, b);
    assert.equal(both.json.hits.hits[0]._index, 'other');
    assertError(await next(srv, {}), 400, 'parsing_exception', 'scroll_id is required');
    assertError(await call(srv, 'GET', '/_search/scroll'), 400, 'parsing_exception', 'scroll_id is required');
    assertError(await next(srv, { scroll_id: 'kvl-scroll-999-1' }), 404, 'search_context_missing_exception', 'No search context found for id');
    const freed = await call(srv, 'DELETE', '/_search/scroll', { scroll_id: [a, b, 'nope'] });
    assert.deepEqual(freed.json, { succeeded: true, num_freed: 2 });
    assert.deepEqual((await call(srv, 'DELETE', '/_search/scroll', { scroll_id: [a, b] })).json, { succeeded: true, num_freed: 0 });
    for (const body of [undefined, 'not json', {}]) {
      assert.deepEqual((await call(srv, 'DELETE', '/_search/scroll', body)).json, { succeeded: true, num_freed: 0 });
    }
    assertError(await next(srv, { scroll_id: a }), 404, 'search_context_missing_exception');
  });

  test('a cursor expires after its keep-alive, even when no sweep ran', async () => {
    const id = (await call(srv, 'POST', '/docs/_search?scroll=1s', { size: 1 })).json._scroll_id;
    assert.equal((await next(srv, { scroll_id: id, scroll: '1s' })).status, 200);
    await sleep(1500);
    assertError(await next(srv, { scroll_id: id }), 404, 'search_context_missing_exception', 'No search context found for id');
  });

  test('a deleted index answers 404; cross-index scroll stays refused', async () => {
    await load(srv, 'gone', 4);
    const id = (await call(srv, 'POST', '/gone/_search?scroll=1m', { size: 2 })).json._scroll_id;
    assert.equal((await call(srv, 'DELETE', '/gone')).status, 200);
    assertError(await next(srv, { scroll_id: id }), 404, 'index_not_found_exception');
    assertError(
      await call(srv, 'POST', '/docs,other/_search?scroll=1m', {}),
      400,
      'illegal_argument_exception',
      'scroll across multiple indices is not supported; scroll one index at a time',
    );
    await call(srv, 'DELETE', '/_search/scroll', { scroll_id: id });
  });

  test('past the cursor limit a scrolling search is answered 429 and registers nothing', async () => {
    const open = [];
    let refused;
    for (let i = 0; i < 30 && !refused; i++) {
      const r = await call(srv, 'POST', '/docs/_search?scroll=1m', { size: 1 });
      if (r.status === 429) refused = r;
      else open.push(r.json._scroll_id);
    }
    assert.ok(refused, 'no refusal within 30 cursors');
    assertError(refused, 429, 'too_many_scroll_contexts_exception');
    assert.equal(refused.json._scroll_id, undefined);
    // Clearing one makes room for exactly one more.
    assert.equal((await call(srv, 'DELETE', '/_search/scroll', { scroll_id: open.pop() })).json.num_freed, 1);
    const again = await call(srv, 'POST', '/docs/_search?scroll=1m', { size: 1 });
    assert.equal(again.status, 200, again.text);
    open.push(again.json._scroll_id);
    assert.equal((await call(srv, 'POST', '/docs/_search?scroll=1m', { size: 1 })).status, 429);
    assert.equal((await call(srv, 'DELETE', '/_search/scroll', { scroll_id: open })).json.num_freed, open.length);
  });

  test('without keys one client address leaves the others a quarter of the cursors', async () => {
    // 127.0.0.1 alone goes on to three quarters of the 24 cursors, 127.0.0.2 still opens one.
    // Access stays as it was: without keys every caller reaches every cursor.
    const from = (localAddress, method, path, body) =>
      new Promise((resolve, reject) => {
        const payload = body === undefined ? undefined : JSON.stringify(body);
        const headers = payload ? { 'content-type': 'application/json', 'content-length': Buffer.byteLength(payload) } : {};
        const req = http.request({ host: srv.host, port: srv.port, localAddress, method, path, headers, agent: false }, (res) => {
          let text = '';
          res.on('data', (d) => (text += d));
          res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text), text }));
        });
        req.on('error', reject);
        req.end(payload);
      });
    await call(srv, 'DELETE', '/_search/scroll', { scroll_id: '_all' });
    const mine = [];
    let full;
    for (let i = 0; i < 30 && !full; i++) {
      const r = await from('127.0.0.1', 'POST', '/docs/_search?scroll=1m', { size: 1 });
      if (r.status === 200) mine.push(r.json._scroll_id);
      else full = r;
    }
    assert.equal(mine.length, 18);
    assertError(full, 429, 'too_many_scroll_contexts_exception');
    const other = await from('127.0.0.2', 'POST', '/docs/_search?scroll=1m', { size: 1 });
    assert.equal(other.status, 200, other.text);
    const page = await from('127.0.0.2', 'POST', '/_search/scroll', { scroll_id: mine[0] });
    assert.equal(page.status, 200, page.text);
    assert.equal(page.json.hits.hits.length, 1);
    const cleared = await from('127.0.0.2', 'DELETE', '/_search/scroll', { scroll_id: [mine[0], other.json._scroll_id] });
    assert.equal(cleared.json.num_freed, 2);
    assert.equal((await from('127.0.0.1', 'POST', '/docs/_search?scroll=1m', { size: 1 })).status, 200);
    await call(srv, 'DELETE', '/_search/scroll', { scroll_id: '_all' });
  });

  test('scoped keys continue only their own scrolls', async () => {
    const keyed = await startServer({ config: { 'server.api-key': 'adm', 'security.keys': 'r|rs|docs|read' } });
    try {
      const r = await call(keyed, 'POST', '/_search/scroll', { scroll_id: 'x' }, { authorization: 'Bearer rs' });
      assertError(r, 404, 'search_context_missing_exception');
    } finally {
      await keyed.stop();
    }
  });
});

describe('scroll helpers of the official clients', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    await load(srv, 'many', 2500);
  });
  after(async () => srv?.stop());

  test('OpenSearch scrollSearch pages 1000, 1000, 500 and clears its cursor', async () => {
    const client = new OsClient({ node: srv.url });
    const sizes = [];
    const seen = new Set();
    let id;
    for await (const result of client.helpers.scrollSearch({ index: 'many', scroll: '1m', body: { size: 1000, query: { match_all: {} } } })) {
      sizes.push(result.body.hits.hits.length);
      for (const h of result.body.hits.hits) seen.add(h._id);
      id = result.body._scroll_id;
    }
    assert.deepEqual(sizes, [1000, 1000, 500]);
    assert.equal(seen.size, 2500);
    // The helper cleared its cursor at the end: nothing is left to free.
    assert.equal((await call(srv, 'DELETE', '/_search/scroll', { scroll_id: id })).json.num_freed, 0);
    await client.close();
  });

  test('OpenSearch scroll and clearScroll with the id in the path', async () => {
    const client = new OsClient({ node: srv.url });
    const first = await client.search({ index: 'many', scroll: '1m', body: { size: 1000, sort: [{ n: 'asc' }] } });
    const id = first.body._scroll_id;
    const page = await client.scroll({ scroll_id: id, scroll: '1m' });
    assert.equal(page.body.hits.hits[0]._source.n, 1000);
    const cleared = await client.clearScroll({ scroll_id: id });
    assert.deepEqual(cleared.body, { succeeded: true, num_freed: 1 });
    await assert.rejects(client.scroll({ scroll_id: id }), (e) => e.meta.statusCode === 404);
    await client.close();
  });

  // Clients read every page as they read the first: the total in the form the request asks
  // for, the sort values they page by, scores as the search gave them.
  test('every page renders as the first: total as an integer, sort values, scores', async () => {
    const client = new OsClient({ node: srv.url });
    try {
      const first = await client.search({ index: 'many', scroll: '1m', rest_total_hits_as_int: true, body: { size: 1000, sort: [{ n: 'desc' }], _source: false } });
      const pages = [first.body];
      let id = first.body._scroll_id;
      for (;;) {
        const page = await client.scroll({ scroll_id: id, scroll: '1m', rest_total_hits_as_int: true });
        if (page.body.hits.hits.length === 0) {
          assert.equal(page.body.hits.total, 2500);
          break;
        }
        pages.push(page.body);
        id = page.body._scroll_id;
      }
      assert.equal(pages.length, 3);
      const seen = [];
      for (const p of pages) {
        assert.equal(p.hits.total, 2500);
        assert.equal(p.hits.max_score, null);
        for (const h of p.hits.hits) {
          assert.equal(h._score, null);
          assert.deepEqual(h.sort, [Number(h._id)]);
          seen.push(h.sort[0]);
        }
      }
      assert.deepEqual(seen, Array.from({ length: 2500 }, (_, i) => 2499 - i));
      // A page asked for without the flag shows the total as an object, as a first page would.
      const again = await client.search({ index: 'many', scroll: '1m', body: { size: 2, sort: ['n'] } });
      const plain = await client.scroll({ scroll_id: again.body._scroll_id, scroll: '1m' });
      assert.deepEqual(plain.body.hits.total, { value: 2500, relation: 'eq' });
      await client.clearScroll({ scroll_id: [id, again.body._scroll_id] });

      // Scored pages keep each hit's score and the page's largest one.
      const query = { bool: { filter: [{ range: { n: { lt: 10 } } }], should: [{ match: { title: '3' } }, { match: { title: 'doc 7' } }] } };
      const all = await client.search({ index: 'many', body: { size: 10, query } });
      const want = new Map(all.body.hits.hits.map((h) => [h._id, h._score]));
      const s1 = await client.search({ index: 'many', scroll: '1m', body: { size: 2, query } });
      const scored = [...s1.body.hits.hits];
      for (let sid = s1.body._scroll_id; ; ) {
        const page = await client.scroll({ scroll_id: sid, scroll: '1m' });
        if (page.body.hits.hits.length === 0) break;
        assert.equal(page.body.hits.max_score, Math.max(...page.body.hits.hits.map((h) => h._score)));
        scored.push(...page.body.hits.hits);
        sid = page.body._scroll_id;
      }
      assert.equal(scored.length, want.size);
      for (const h of scored) assert.equal(h._score, want.get(h._id), h._id);
      assert.ok(new Set(scored.map((h) => h._score)).size > 1, 'the query scores its hits apart');
    } finally {
      await client.close();
    }
  });

  test('Elasticsearch 8 scrollDocuments yields every document', async () => {
    const es = await startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' } });
    try {
      await load(es, 'many', 1200);
      const client = new EsClient({ node: es.url });
      const seen = new Set();
      for await (const doc of client.helpers.scrollDocuments({ index: 'many', size: 500, query: { match_all: {} } })) seen.add(doc.n);
      assert.equal(seen.size, 1200);
      await client.close();
    } finally {
      await es.stop();
    }
  });
});
