// The Algolia listener: the official algoliasearch v5 client end to end, then the raw HTTP
// routes, name mapping, filter language, paging edges, scoped keys and bounds.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import http from 'node:http';

import { algoliasearch } from 'algoliasearch';

import { freePort, startServer } from './lib/server.mjs';

function clientFor(port, key = 'any') {
  return algoliasearch('app', key, {
    hosts: [{ url: `127.0.0.1:${port}`, accept: 'readWrite', protocol: 'http' }],
  });
}

// Raw request to the listener: { status, body } with the body parsed when it is JSON.
async function call(port, method, path, body, key) {
  const headers = {};
  if (key) headers['x-algolia-api-key'] = key;
  const res = await fetch(`http://127.0.0.1:${port}${path}`, {
    method,
    headers,
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let parsed = text;
  try {
    parsed = JSON.parse(text);
  } catch {}
  return { status: res.status, body: parsed };
}

// The same on a connection of its own, closed after the answer: a stopped listener goes on
// serving the connections it already has.
function callFresh(port, method, path, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, agent: false }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(text) }));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

async function startWithAlgolia(config = {}) {
  const port = await freePort();
  const srv = await startServer({
    config: { 'server.api-key': 'none', 'dialects.algolia-port': String(port), ...config },
  });
  return { srv, port };
}

describe('Algolia client', () => {
  let srv;
  let port;
  let client;
  before(async () => {
    ({ srv, port } = await startWithAlgolia());
    client = clientFor(port);
  });
  after(async () => srv?.stop());

  const products = [
    { objectID: 'p1', name: 'Red running shoe', brand: 'Acme Sport', price: 50, year: 2020, tags: ['shoe', 'red'] },
    { objectID: 'p2', name: 'Blue running shoe', brand: 'Acme Sport', price: 80, year: 2021, tags: ['shoe', 'blue'] },
    { objectID: 'p3', name: 'Green hiking boot', brand: 'Trail', price: 120, year: 2021, tags: ['boot'] },
    { objectID: 'p4', name: 'Yellow rain boot', brand: 'Trail', price: 30, year: 2019, tags: ['boot', 'rain'] },
    { objectID: 'p5', name: 'White tennis shoe', brand: 'Court', price: 65, year: 2022, tags: ['shoe'] },
  ];

  test('saveObjects waits for its task, keeps the objectIDs and starts the task numbers at 1', async () => {
    const res = await client.saveObjects({ indexName: 'Products', objects: products, waitForTasks: true });
    assert.equal(res.length, 1);
    assert.equal(res[0].taskID, 1);
    assert.deepEqual(res[0].objectIDs, ['p1', 'p2', 'p3', 'p4', 'p5']);
    const got = await client.getObject({ indexName: 'Products', objectID: 'p3' });
    assert.deepEqual(got, products[2].objectID && { ...products[2], objectID: 'p3' });
    // The engine index answers on the main port too, under the mapped name.
    const count = await (await fetch(`${srv.url}/products/_count`)).json();
    assert.equal(count.count, 5);
  });

  test('saveObject keeps a given objectID, replaces on a second save and makes one when absent', async () => {
    const first = await client.saveObject({ indexName: 'scratch', body: { objectID: 'keep', title: 'one' } });
    assert.equal(first.objectID, 'keep');
    await client.saveObject({ indexName: 'scratch', body: { objectID: 'keep', title: 'two' } });
    assert.deepEqual(await client.getObject({ indexName: 'scratch', objectID: 'keep' }), { title: 'two', objectID: 'keep' });
    const fresh = await client.saveObject({ indexName: 'scratch', body: { title: 'three' } });
    assert.match(fresh.objectID, /^[0-9A-Za-z]{22}$/);
    assert.ok(fresh.taskID > first.taskID);
    const list = await client.listIndices();
    assert.equal(list.items.find((i) => i.name === 'scratch').entries, 2);
  });

  test('a number attribute takes whole numbers and fractions alike', async () => {
    const [res] = await client.saveObjects({ indexName: 'prices', objects: [{ objectID: 'a', price: 10 }, { objectID: 'b', price: 9.99 }], waitForTasks: true });
    assert.deepEqual(res.objectIDs, ['a', 'b']);
    await client.saveObject({ indexName: 'prices', body: { objectID: 'c', price: 12, weight: 3 } });
    await client.saveObject({ indexName: 'prices', body: { objectID: 'd', weight: 2.5 } });
    const mapping = await (await fetch(`${srv.url}/prices/_mapping`)).json();
    assert.deepEqual(mapping.prices.mappings.properties, { price: { type: 'double' }, weight: { type: 'double' } });
    const found = await client.searchSingleIndex({ indexName: 'prices', searchParams: { query: '', numericFilters: ['price < 10'] } });
    assert.deepEqual(found.hits.map((h) => h.objectID), ['b']);
    await client.deleteIndex({ indexName: 'prices' });
  });

  test('addOrUpdateObject then getObject puts objectID after the stored members', async () => {
    await client.addOrUpdateObject({ indexName: 'scratch', objectID: 'o/1 x', body: { b: 1, a: 'z', objectID: 'ignored' } });
    const got = await client.getObject({ indexName: 'scratch', objectID: 'o/1 x' });
    assert.deepEqual(Object.keys(got), ['b', 'a', 'objectID']);
    assert.equal(got.objectID, 'o/1 x');
  });

  test('partialUpdateObjects merges, creating absent objects only when asked', async () => {
    await client.partialUpdateObjects({
      indexName: 'scratch',
      objects: [{ objectID: 'keep', extra: true }, { objectID: 'absent1', title: 'new' }],
      createIfNotExists: false,
      waitForTasks: true,
    });
    assert.deepEqual(await client.getObject({ indexName: 'scratch', objectID: 'keep' }), { title: 'two', extra: true, objectID: 'keep' });
    await assert.rejects(client.getObject({ indexName: 'scratch', objectID: 'absent1' }), (e) => e.status === 404);

    const [res] = await client.partialUpdateObjects({
      indexName: 'scratch',
      objects: [{ objectID: 'absent1', title: 'new' }],
      createIfNotExists: true,
    });
    assert.deepEqual(res.objectIDs, ['absent1']);
    assert.deepEqual(await client.getObject({ indexName: 'scratch', objectID: 'absent1' }), { title: 'new', objectID: 'absent1' });
    // The single-object partial update route is not served.
    await assert.rejects(
      client.partialUpdateObject({ indexName: 'scratch', objectID: 'keep', attributesToUpdate: { x: 1 } }),
      (e) => e.status === 404,
    );
  });

  test('deleteObject, deleteObjects and a batch of mixed actions', async () => {
    await client.deleteObject({ indexName: 'scratch', objectID: 'absent1' });
    await assert.rejects(client.getObject({ indexName: 'scratch', objectID: 'absent1' }), (e) => e.status === 404);
    await client.deleteObjects({ indexName: 'scratch', objectIDs: ['keep', 'o/1 x'], waitForTasks: true });
    await assert.rejects(client.getObject({ indexName: 'scratch', objectID: 'keep' }), (e) => e.status === 404);

    const requests = [
      { action: 'addObject', body: { objectID: 'm1', v: 1 } },
      { action: 'updateObject', body: { objectID: 'm2', v: 2 } },
      { action: 'partialUpdateObject', body: { objectID: 'm1', w: 3 } },
      { action: 'partialUpdateObjectNoCreate', body: { objectID: 'nobody', v: 4 } },
      { action: 'deleteObject', body: { objectID: 'm2' } },
    ];
    // A request that cannot be carried out refuses the batch before any of it is written.
    await assert.rejects(
      client.batch({ indexName: 'scratch', batchWriteParams: { requests: [...requests, { action: 'updateObject', body: { v: 5 } }] } }),
      (e) => e.status === 400 && e.message === 'requests[5]: objectID required',
    );
    await assert.rejects(client.getObject({ indexName: 'scratch', objectID: 'm1' }), (e) => e.status === 404);

    const res = await client.batch({ indexName: 'scratch', batchWriteParams: { requests } });
    assert.deepEqual(res.objectIDs, ['m1', 'm2', 'm1', 'm2']);
    await client.waitForTask({ indexName: 'scratch', taskID: res.taskID });
    // The partial update builds on the earlier write of the same batch.
    assert.deepEqual(await client.getObject({ indexName: 'scratch', objectID: 'm1' }), { v: 1, w: 3, objectID: 'm1' });
    // A deletion after the writes of its object leaves it deleted.
    await assert.rejects(client.getObject({ indexName: 'scratch', objectID: 'm2' }), (e) => e.status === 404);
    await assert.rejects(client.getObject({ indexName: 'scratch', objectID: 'nobody' }), (e) => e.status === 404);
    // The batch runs in request order: an object deleted and then written again stays.
    const again = await client.batch({
      indexName: 'scratch',
      batchWriteParams: {
        requests: [
          { action: 'deleteObject', body: { objectID: 'm1' } },
          { action: 'addObject', body: { objectID: 'm1', v: 6 } },
          { action: 'deleteObject', body: { objectID: 'm2' } },
          { action: 'partialUpdateObject', body: { objectID: 'm2', w: 7 } },
        ],
      },
    });
    assert.deepEqual(again.objectIDs, ['m1', 'm1', 'm2', 'm2']);
    assert.deepEqual(await client.getObject({ indexName: 'scratch', objectID: 'm1' }), { v: 6, objectID: 'm1' });
    assert.deepEqual(await client.getObject({ indexName: 'scratch', objectID: 'm2' }), { w: 7, objectID: 'm2' });
  });

  test('searchSingleIndex: query, filters, facetFilters, facets and paging', async () => {
    const all = await client.searchSingleIndex({ indexName: 'Products', searchParams: { query: 'shoe' } });
    assert.equal(all.nbHits, 3);
    assert.equal(all.index, 'products');
    const hit = all.hits.find((h) => h.objectID === 'p1');
    assert.equal(hit.name, 'Red running shoe');
    assert.deepEqual(hit._highlightResult.name, { value: 'Red running shoe', matchLevel: 'none', matchedWords: [] });

    const filtered = await client.searchSingleIndex({
      indexName: 'Products',
      searchParams: { query: 'shoe', filters: 'price > 60 AND year >= 2021', facetFilters: [['tags:blue', 'tags:red'], 'brand:Acme Sport'] },
    });
    assert.deepEqual(filtered.hits.map((h) => h.objectID), ['p2']);

    // Facets count whole values as stored, on text attributes and string arrays alike.
    const faceted = await client.searchSingleIndex({
      indexName: 'Products',
      searchParams: { query: '', facets: ['brand', 'tags'], hitsPerPage: 2, page: 1 },
    });
    assert.deepEqual(faceted.facets.brand, { 'Acme Sport': 2, Trail: 2, Court: 1 });
    assert.deepEqual(faceted.facets.tags, { shoe: 3, boot: 2, blue: 1, rain: 1, red: 1 });
    assert.equal(faceted.nbHits, 5);
    assert.equal(faceted.hits.length, 2);
    assert.equal(faceted.page, 1);
    assert.equal(faceted.hitsPerPage, 2);
    assert.equal(faceted.nbPages, 3);
  });

  test('setSettings and getSettings; searchableAttributes (with a modifier) pick the searched fields', async () => {
    await client.saveObjects({
      indexName: 'docs',
      objects: [
        { objectID: 'd1', title: 'alpha', body: 'beta' },
        { objectID: 'd2', title: 'beta', body: 'alpha' },
      ],
      waitForTasks: true,
    });
    assert.deepEqual(await client.getSettings({ indexName: 'docs' }), {});
    assert.equal((await client.searchSingleIndex({ indexName: 'docs', searchParams: { query: 'alpha' } })).nbHits, 2);
    const set = await client.setSettings({ indexName: 'docs', indexSettings: { searchableAttributes: ['unordered(title)'], hitsPerPage: 7 } });
    await client.waitForTask({ indexName: 'docs', taskID: set.taskID });
    assert.deepEqual(await client.getSettings({ indexName: 'docs' }), { searchableAttributes: ['unordered(title)'], hitsPerPage: 7 });
    const res = await client.searchSingleIndex({ indexName: 'docs', searchParams: { query: 'alpha' } });
    assert.deepEqual(res.hits.map((h) => h.objectID), ['d1']);
  });

  test('search over two indexes answers each request in order; browse is the same search', async () => {
    const { results } = await client.search({
      requests: [
        { indexName: 'docs', query: 'beta' },
        { indexName: 'Products', query: 'boot', hitsPerPage: 1 },
      ],
    });
    assert.equal(results.length, 2);
    assert.deepEqual(results[0].hits.map((h) => h.objectID), ['d2']);
    assert.equal(results[1].index, 'products');
    assert.equal(results[1].nbHits, 2);
    assert.equal(results[1].hits.length, 1);

    const browsed = await client.browse({ indexName: 'Products', browseParams: { filters: 'brand:Trail' } });
    assert.deepEqual(browsed.hits.map((h) => h.objectID).sort(), ['p3', 'p4']);
  });

  test('clearObjects, listIndices and deleteIndex', async () => {
    const cleared = await client.clearObjects({ indexName: 'docs' });
    await client.waitForTask({ indexName: 'docs', taskID: cleared.taskID });
    let list = await client.listIndices();
    assert.equal(list.items.find((i) => i.name === 'docs').entries, 0);
    assert.deepEqual(list.items.map((i) => i.name).sort(), ['docs', 'products', 'scratch']);
    const del = await client.deleteIndex({ indexName: 'docs' });
    assert.ok(del.taskID > 0);
    assert.equal(typeof del.deletedAt, 'string');
    list = await client.listIndices();
    assert.ok(!list.items.some((i) => i.name === 'docs'));
    await assert.rejects(client.deleteIndex({ indexName: 'docs' }), (e) => e.status === 404);
    // The settings went with the index.
    await assert.rejects(client.getSettings({ indexName: 'docs' }), (e) => e.status === 404);
  });
});

describe('Algolia raw routes', () => {
  let srv;
  let port;
  const q = (index, params) => call(port, 'POST', `/1/indexes/${index}/query`, params);
  const ids = (res) => res.body.hits.map((h) => h.objectID).sort();

  before(async () => {
    ({ srv, port } = await startWithAlgolia());
    const res = await call(port, 'POST', '/1/indexes/shop/batch', {
      requests: [
        { action: 'addObject', body: { objectID: 'a', name: 'red shoe', brand: 'acme', price: 10, year: 2020, code: '2020' } },
        { action: 'addObject', body: { objectID: 'b', name: 'blue shoe', brand: 'other', price: 20, year: 2021, code: '2021' } },
        { action: 'addObject', body: { objectID: 'c', name: 'green hat', brand: 'acme', price: 30, year: 2022, code: '2022' } },
        { action: 'addObject', body: { objectID: 'batch', name: 'odd one', brand: 'x', price: 40, year: 2023, code: '2023' } },
      ],
    });
    assert.equal(res.status, 200);
  });
  after(async () => srv?.stop());

  test('index names map onto engine names', async () => {
    const cases = [
      ['My%20Index', 'my-index'],
      ['%20x', 'a-x'],
      ['_a', 'a_a'],
      [encodeURIComponent('Café'), 'caf--'],
      ['UP.per%2Bok', 'up.per+ok'],
      ['a+b', 'a-b'],
    ];
    for (const [segment, engine] of cases) {
      const res = await call(port, 'PUT', `/1/indexes/${segment}/o1`, { v: 1 });
      assert.equal(res.status, 200, segment);
      const got = await fetch(`${srv.url}/${engine}/_doc/o1`);
      assert.equal(got.status, 200, `${segment} -> ${engine}`);
    }
    // The empty name maps to "algolia", which a search needs to exist.
    assert.equal((await fetch(`${srv.url}/algolia`, { method: 'PUT' })).status, 200);
    const multi = await call(port, 'POST', '/1/indexes/*/queries', { requests: [{ indexName: '' }, { indexName: 'My Index' }] });
    assert.equal(multi.status, 200);
    assert.deepEqual(multi.body.results.map((r) => r.index), ['algolia', 'my-index']);
  });

  test('slashes, segment counts, 405s and the fourth segment read as sent', async () => {
    for (const path of ['/1/indexes', '/1/indexes/', '//1//indexes//']) {
      const res = await call(port, 'GET', path);
      assert.equal(res.status, 200, path);
      assert.ok(Array.isArray(res.body.items));
    }
    const table = [
      ['GET', '/1/indexes/shop/a/b/c', 404, 'not found'],
      ['GET', '/2/indexes', 404, 'not found'],
      ['GET', '/1', 404, 'not found'],
      ['PUT', '/1/indexes', 405, 'method not allowed'],
      ['GET', '/1/indexes/shop', 405, 'method not allowed'],
      ['POST', '/1/indexes/shop/settings', 405, 'method not allowed'],
      ['POST', '/1/indexes/shop/a', 404, 'not found'],
      ['GET', '/1/indexes/shop/task', 404, 'objectID does not exist'],
      ['GET', '/1/indexes/nosuch/a', 404, 'index does not exist'],
      ['GET', '/1/indexes/shop/zz', 404, 'objectID does not exist'],
    ];
    for (const [method, path, status, message] of table) {
      const res = await call(port, method, path, method === 'GET' ? undefined : '{}');
      assert.deepEqual(res.body, { message, status }, `${method} ${path}`);
      assert.equal(res.status, status);
    }
    const batchObject = await call(port, 'GET', '/1/indexes/shop/batch');
    assert.equal(batchObject.body.objectID, 'batch');
    const task = await call(port, 'GET', '/1/indexes/whatever/task/99');
    assert.deepEqual(task.body, { status: 'published', pendingTask: false });
  });

  test('"*" is no index: only multiple queries take it, nothing is written or read', async () => {
    const before = (await call(port, 'GET', '/1/indexes')).body.items.length;
    const table = [
      ['POST', '/1/indexes/*/batch', { requests: [{ action: 'addObject', indexName: 'shop', body: { v: 1 } }] }],
      ['POST', '/1/indexes/*/objects', { requests: [{ indexName: 'shop', objectID: 'a' }] }],
      ['POST', '/1/indexes/%2A', { v: 1 }],
      ['PUT', '/1/indexes/*/settings', {}],
      ['GET', '/1/indexes/*/queries', undefined],
      ['POST', '/1/indexes/*/query', {}],
      ['DELETE', '/1/indexes/*', undefined],
    ];
    for (const [method, path, body] of table) {
      const res = await call(port, method, path, body);
      assert.deepEqual([res.status, res.body], [404, { message: 'not found', status: 404 }], `${method} ${path}`);
    }
    assert.equal((await call(port, 'GET', '/1/indexes')).body.items.length, before);
  });

  test('filters: conjunctions only; refusals are 400 on every search route', async () => {
    const refused = { message: 'unsupported filters syntax (conjunctive filters only)', status: 400 };
    for (const filters of ['brand:acme OR brand:other', '(brand:acme)', 'NOT brand:acme', 'price:1 TO x', 'brand', 'price > ten']) {
      const routes = [
        ['/1/indexes/shop/query', { filters }],
        ['/1/indexes/shop/browse', { filters }],
        ['/1/indexes/shop/query', { params: `filters=${encodeURIComponent(filters)}` }],
        ['/1/indexes/*/queries', { requests: [{ indexName: 'shop' }, { indexName: 'shop', filters }] }],
      ];
      for (const [path, body] of routes) {
        const res = await call(port, 'POST', path, body);
        assert.deepEqual([res.status, res.body], [400, refused], `${path} ${filters}`);
      }
    }
    // The official client sees the refusal as the error it is.
    await assert.rejects(clientFor(port).searchSingleIndex({ indexName: 'shop', searchParams: { filters: 'NOT brand:acme' } }),
      (e) => e.status === 400 && /unsupported filters syntax/.test(e.message));
    // The same unreadable text as a facet filter is refused too: skipping it would widen the search.
    assert.deepEqual(await q('shop', { facetFilters: ['brand', 'brand:acme'] }),
      { status: 400, body: { message: 'unsupported facetFilters item: brand', status: 400 } });

    const table = [
      ['brand:acme AND price > 10', ['c']],
      ['brand:acme and price<=10', ['a']],
      ['brand:-acme', ['b', 'batch']],
      ['brand:"acme"', ['a', 'c']],
      ['price:20 TO 30', ['b', 'c']],
      ['price != 20 AND price >= 20', ['batch', 'c']],
      ['year=2020', ['a']],
      ['year:2020', ['a']],
      ['code:2021', ['b']],
      ['  ', ['a', 'b', 'batch', 'c']],
    ];
    for (const [filters, want] of table) assert.deepEqual(ids(await q('shop', { filters })), want, filters);
    // One facet filter given bare, as a member or in the params string, filters too.
    assert.deepEqual(ids(await q('shop', { facetFilters: 'brand:acme' })), ['a', 'c']);
    assert.deepEqual(ids(await q('shop', { facetFilters: 'brand:nobody' })), []);
    assert.deepEqual(ids(await q('shop', { params: 'facetFilters=brand%3Aacme' })), ['a', 'c']);
    assert.deepEqual(ids(await q('shop', { params: 'facetFilters=%22brand%3Aacme%22' })), ['a', 'c']);
    // An OR group of facet filters ANDed with a plain one.
    assert.deepEqual(ids(await q('shop', { facetFilters: [['brand:acme', 'brand:other'], 'name:blue shoe'] })), ['b']);
  });

  test('filters and facet filters over search.max-clauses are refused with its message on every search route', async () => {
    const over = (n) => ({ message: `the request's queries hold ${n} clauses (bool clauses, words of text queries, filters); at most 1024 are allowed (search.max-clauses)`, status: 400 });
    const anded = (n) => Array(n).fill('brand:acme');
    const orGroup = (n) => [Array.from({ length: n }, (_, i) => `brand:b${i}`)];
    const table = [
      // [search parameters, refusal or the ids found]
      [{ filters: anded(1025).join(' AND ') }, over(1025)],
      [{ facetFilters: anded(1025) }, over(1025)],
      [{ facetFilters: orGroup(2000) }, over(2000)],
      [{ params: `facetFilters=${encodeURIComponent(JSON.stringify(orGroup(2000)))}` }, over(2000)],
      [{ filters: anded(600).join(' AND '), facetFilters: anded(425) }, over(1025)],
      // At the limit the search runs.
      [{ filters: anded(1024).join(' AND ') }, ['a', 'c']],
      [{ facetFilters: [['brand:acme', ...orGroup(1022)[0]]] }, ['a', 'c']],
    ];
    for (const [params, want] of table) {
      const label = JSON.stringify(params).slice(0, 60);
      const routes = [
        ['/1/indexes/shop/query', params],
        ['/1/indexes/shop/browse', params],
        ['/1/indexes/*/queries', { requests: [{ indexName: 'shop' }, { indexName: 'shop', ...params }] }],
      ];
      for (const [path, body] of routes) {
        const res = await call(port, 'POST', path, body);
        if (Array.isArray(want)) {
          assert.equal(res.status, 200, `${path} ${label}`);
          const answer = path.endsWith('/queries') ? res.body.results[1] : res.body;
          assert.deepEqual(answer.hits.map((h) => h.objectID).sort(), want, `${path} ${label}`);
        } else {
          assert.deepEqual([res.status, res.body], [400, want], `${path} ${label}`);
        }
      }
    }
    // The official client sees the refusal as the error it is.
    await assert.rejects(clientFor(port).searchSingleIndex({ indexName: 'shop', searchParams: { facetFilters: orGroup(2000) } }),
      (e) => e.status === 400 && /search\.max-clauses/.test(e.message));
  });

  test('params string: percent escapes decoded, members win over params keys', async () => {
    const res = await q('shop', { params: 'query=red%20shoe&hitsPerPage=5&filters=price%3E5' });
    assert.equal(res.body.query, 'red shoe');
    assert.equal(res.body.hitsPerPage, 5);
    assert.equal(res.body.params, 'query=red%20shoe&hitsPerPage=5&filters=price%3E5');
    assert.deepEqual(ids(res), ['a', 'b']);
    const won = await q('shop', { query: 'hat', params: 'query=shoe&hitsPerPage=x' });
    assert.deepEqual(ids(won), ['c']);
    assert.equal(won.body.hitsPerPage, 20);
  });

  test('paging edges: hitsPerPage at least 1, negative pages read as 0, huge pages answer empty', async () => {
    for (const hitsPerPage of [0, -4]) {
      const res = await q('shop', { hitsPerPage });
      assert.equal(res.body.hitsPerPage, 1);
      assert.equal(res.body.hits.length, 1);
      assert.equal(res.body.nbPages, 4);
    }
    const neg = await q('shop', { page: -3, hitsPerPage: 3 });
    assert.equal(neg.body.page, 0);
    assert.equal(neg.body.hits.length, 3);
    const last = await q('shop', { page: 1, hitsPerPage: 3 });
    assert.equal(last.body.hits.length, 1);
    // A first page larger than the result window still answers its hits.
    for (const hitsPerPage of [10001, 2 ** 62]) {
      const res = await q('shop', { hitsPerPage });
      assert.deepEqual([res.body.hits.length, res.body.nbHits, res.body.nbPages, res.body.hitsPerPage], [4, 4, 1, hitsPerPage]);
    }
    for (const [page, hitsPerPage] of [[2 ** 62, 20], [500, 20], [1, 2 ** 62]]) {
      const res = await q('shop', { page, hitsPerPage });
      assert.equal(res.status, 200);
      assert.deepEqual(res.body.hits, []);
      assert.equal(res.body.nbHits, 0);
      assert.equal(res.body.page, page);
    }
  });

  test('a missing index is 404 on every search route; bad input is a 4xx and writes nothing', async () => {
    const noIndex = { message: 'index does not exist', status: 404 };
    for (const [path, body] of [
      ['/1/indexes/nothere/query', { query: 'x' }],
      ['/1/indexes/nothere/browse', {}],
      ['/1/indexes/*/queries', { requests: [{ indexName: 'shop' }, { indexName: 'nothere' }] }],
    ]) {
      const res = await call(port, 'POST', path, body);
      assert.deepEqual([res.status, res.body], [404, noIndex], path);
    }
    await assert.rejects(clientFor(port).searchSingleIndex({ indexName: 'nothere', searchParams: { query: 'x' } }), (e) => e.status === 404);
    assert.equal((await fetch(`${srv.url}/nothere`, { method: 'HEAD' })).status, 404);
    const table = [
      ['POST', '/1/indexes/fresh', 'not json', 400, 'invalid json'],
      ['POST', '/1/indexes/shop/query', '{"filters":"brand:acme"', 400, 'invalid json'],
      ['POST', '/1/indexes/shop/browse', `{"filters":${'['.repeat(1200)}${']'.repeat(1200)}}`, 400, 'request body nests deeper than 1000 levels (the JSON nesting bound)'],
      ['POST', '/1/indexes/fresh', '[1]', 400, 'object body required'],
      ['PUT', '/1/indexes/fresh/a%00b', '{"v":1}', 400, 'invalid objectID: the document id must not hold a NUL byte'],
      ['POST', '/1/indexes/fresh/batch', '{}', 400, 'requests required'],
      ['POST', '/1/indexes/fresh/batch', '{"requests":{}}', 400, 'requests must be an array'],
      ['POST', '/1/indexes/fresh/batch', '{"requests":[{"action":"addObject","body":{"objectID":"ok"}},{"action":"updateObject","body":{"objectID":"a\\u0000b"}}]}', 400, 'invalid objectID: the document id must not hold a NUL byte'],
      ['POST', '/1/indexes/*/queries', '{"requests":[{"indexName":"shop"},{"query":"x"}]}', 400, 'every request needs a string indexName'],
      ['PUT', '/1/indexes/fresh/settings', '[1]', 400, 'settings must be a JSON object'],
      ['PUT', '/1/indexes/fresh/settings', '{', 400, 'invalid settings json'],
    ];
    for (const [method, path, body, status, message] of table) {
      const res = await call(port, method, path, body);
      assert.deepEqual([res.status, res.body], [status, { message, status }], `${method} ${path} ${body}`);
    }
    assert.equal((await fetch(`${srv.url}/fresh`, { method: 'HEAD' })).status, 404);
    // Deleting from or clearing a missing index has nothing to do, succeeds and creates nothing.
    const gone = await call(port, 'POST', '/1/indexes/ghost/batch', { requests: [{ action: 'deleteObject', body: { objectID: 'x' } }] });
    assert.deepEqual([gone.status, gone.body.objectIDs], [200, ['x']]);
    assert.equal((await call(port, 'POST', '/1/indexes/ghost/clear')).status, 200);
    assert.equal((await call(port, 'DELETE', '/1/indexes/ghost/x')).status, 404);
    assert.equal((await fetch(`${srv.url}/ghost`, { method: 'HEAD' })).status, 404);
    assert.deepEqual((await call(port, 'GET', '/1/indexes/fresh/settings')).body, { message: 'index does not exist', status: 404 });
  });

  test('a batch with a request it cannot carry out names it and writes nothing', async () => {
    const res = await call(port, 'POST', '/1/indexes/shop/batch', {
      requests: [
        { action: 'updateObject', body: { objectID: 'r1', name: 'kept' } },
        { action: 'addObject', body: [1, 2] },
        { action: 'deleteObject', body: { objectID: 'a' } },
      ],
    });
    assert.deepEqual(res, { status: 400, body: { message: 'requests[1]: body must be an object', status: 400 } });
    assert.equal((await call(port, 'GET', '/1/indexes/shop/r1')).status, 404);
    assert.equal((await call(port, 'GET', '/1/indexes/shop/a')).status, 200);
  });

  test('the settings table is bounded per text and in all', async () => {
    assert.equal((await call(port, 'PUT', '/1/indexes/big/settings', { keep: 1 })).status, 200);
    const tooBig = await call(port, 'PUT', '/1/indexes/big/settings', { pad: 'x'.repeat(1 << 20) });
    assert.deepEqual([tooBig.status, tooBig.body.message], [400, 'settings too large: at most 1 MiB']);
    assert.deepEqual((await call(port, 'GET', '/1/indexes/big/settings')).body, { keep: 1 });

    const text = JSON.stringify({ pad: 'y'.repeat(1000000) });
    let accepted = 0;
    let refused;
    for (let i = 0; i < 70 && !refused; i++) {
      const res = await call(port, 'PUT', `/1/indexes/fill${i}/settings`, text);
      if (res.status === 200) accepted++;
      else refused = { i, res };
    }
    assert.ok(refused, 'the table must stop growing');
    assert.equal(accepted, 67);
    assert.deepEqual([refused.res.status, refused.res.body.message], [400, 'settings table full: at most 64 MiB in all']);
    assert.equal((await call(port, 'GET', `/1/indexes/fill${refused.i}/settings`)).status, 404);
    // Replacing a stored text by a small one makes room again.
    assert.equal((await call(port, 'PUT', '/1/indexes/fill0/settings', {})).status, 200);
    assert.equal((await call(port, 'PUT', `/1/indexes/fill${refused.i}/settings`, text)).status, 200);
  });

  test('batches racing deletions of their index are written, never answered as server failures', async () => {
    const statuses = new Set();
    for (let i = 0; i < 40; i++) {
      const rs = await Promise.all([
        callFresh(port, 'POST', '/1/indexes/racy/batch', { requests: [{ action: 'addObject', body: { objectID: 'a', x: 1 } }] }),
        callFresh(port, 'POST', '/1/indexes/racy/batch', { requests: [{ action: 'updateObject', body: { objectID: 'b', x: 2 } }] }),
        callFresh(port, 'DELETE', '/1/indexes/racy'),
      ]);
      for (const r of rs.slice(0, 2)) statuses.add(`${r.status} ${JSON.stringify(r.body).slice(0, 60)}`);
    }
    assert.deepEqual([...statuses].filter((s) => !s.startsWith('200 ')), []);
  });

  test('eight concurrent first writes to a new index all succeed', async () => {
    const results = await Promise.all(
      Array.from({ length: 8 }, (_, i) => call(port, 'PUT', `/1/indexes/race/o${i}`, { i, label: `n${i}` })),
    );
    assert.deepEqual(results.map((r) => r.status), Array(8).fill(200));
    const count = await (await fetch(`${srv.url}/race/_count`)).json();
    assert.equal(count.count, 8);
  });
});

describe('Algolia whole values and settings that follow their index', () => {
  let srv;
  let port;
  let client;
  const movies = [
    { objectID: 'a', actor: 'Keanu Reeves', year: 1999, genres: ['action', 'sci-fi'] },
    { objectID: 'b', actor: 'Keanu Jones', year: 2001, genres: ['drama'] },
  ];
  before(async () => {
    ({ srv, port } = await startWithAlgolia());
    client = clientFor(port);
    await client.saveObjects({ indexName: 'movies', objects: movies, waitForTasks: true });
    // An index mapped on the main port, its text attribute without a keyword sub-field.
    const made = await fetch(`${srv.url}/films`, {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ mappings: { properties: { actor: { type: 'text' } } } }),
    });
    assert.equal(made.status, 200);
    for (const m of movies) {
      const put = await fetch(`${srv.url}/films/_doc/${m.objectID}?refresh=true`, {
        method: 'PUT',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ actor: m.actor }),
      });
      assert.equal(put.status, 201);
    }
  });
  after(async () => srv?.stop());

  test('filters and facet filters on text attributes compare whole values', async () => {
    const table = [
      // [searchParams, objectIDs]
      [{ facetFilters: ['actor:Keanu Reeves'] }, ['a']],
      [{ filters: 'actor:"Keanu Reeves"' }, ['a']],
      [{ filters: 'actor:Keanu' }, []],
      [{ facetFilters: ['actor:Keanu'] }, []],
      [{ filters: 'actor:-Keanu Reeves' }, ['b']],
      [{ facetFilters: ['actor:-Keanu Reeves'] }, ['b']],
      [{ facetFilters: [['actor:Keanu Reeves', 'actor:Keanu Jones']] }, ['a', 'b']],
      [{ filters: 'actor:"Keanu Jones" AND year > 2000' }, ['b']],
      [{ filters: 'actor:"Keanu Reeves" AND year > 2000' }, []],
      // Values compare as stored, letter case included.
      [{ facetFilters: ['actor:keanu reeves'] }, []],
      // The text query still finds the words.
      [{ query: 'keanu' }, ['a', 'b']],
      [{ query: 'reeves', facetFilters: ['actor:Keanu Reeves'] }, ['a']],
      // String arrays were whole values already.
      [{ facetFilters: ['genres:sci-fi'] }, ['a']],
    ];
    for (const index of ['movies', 'films']) {
      for (const [searchParams, want] of table) {
        if (index === 'films' && (searchParams.filters?.includes('year') || JSON.stringify(searchParams).includes('genres'))) continue;
        const res = await client.searchSingleIndex({ indexName: index, searchParams });
        assert.deepEqual(res.hits.map((h) => h.objectID).sort(), want, `${index} ${JSON.stringify(searchParams)}`);
      }
    }
  });

  test('facets count whole values as stored', async () => {
    const table = [
      ['movies', ['actor', 'genres'], { actor: { 'Keanu Reeves': 1, 'Keanu Jones': 1 }, genres: { action: 1, 'sci-fi': 1, drama: 1 } }],
      ['films', ['actor'], { actor: { 'Keanu Reeves': 1, 'Keanu Jones': 1 } }],
    ];
    for (const [indexName, facets, want] of table) {
      const res = await client.searchSingleIndex({ indexName, searchParams: { facets } });
      assert.deepEqual(res.facets, want, indexName);
    }
    const raw = await call(port, 'POST', '/1/indexes/movies/query', { facets: 'actor', facetFilters: ['actor:Keanu Jones'] });
    assert.deepEqual(raw.body.facets, { actor: { 'Keanu Jones': 1 } });
  });

  test('indexExists and settings: after delete, never made, made again, settings before objects', async () => {
    const exists = (indexName) => client.indexExists({ indexName });
    const hitsFor = async (indexName, query) =>
      (await client.searchSingleIndex({ indexName, searchParams: { query } })).hits.map((h) => h.objectID);
    const title = { searchableAttributes: ['title'] };

    await client.waitForTask({ indexName: 's1', taskID: (await client.setSettings({ indexName: 's1', indexSettings: title })).taskID });
    await client.saveObjects({ indexName: 's1', objects: [{ objectID: 'o1', title: 'alpha', body: 'beta' }], waitForTasks: true });
    assert.deepEqual(await hitsFor('s1', 'beta'), []);
    await client.deleteIndex({ indexName: 's1' });

    const table = [
      // [index, exists, settings answer]
      ['s1', false, { message: 'index does not exist', status: 404 }],
      ['never_made', false, { message: 'index does not exist', status: 404 }],
      ['movies', true, {}],
    ];
    for (const [index, want, settings] of table) {
      assert.equal(await exists(index), want, index);
      assert.deepEqual((await call(port, 'GET', `/1/indexes/${index}/settings`)).body, settings, index);
    }

    // Made again, the index starts without the old settings: every text attribute is searched.
    await client.saveObjects({ indexName: 's1', objects: [{ objectID: 'o2', title: 'gamma', body: 'beta' }], waitForTasks: true });
    assert.equal(await exists('s1'), true);
    assert.deepEqual(await client.getSettings({ indexName: 's1' }), {});
    assert.deepEqual(await hitsFor('s1', 'beta'), ['o2']);

    // Settings stored before the first object make the index exist and apply to its objects.
    await client.setSettings({ indexName: 's2', indexSettings: title });
    assert.equal(await exists('s2'), true);
    assert.deepEqual(await client.getSettings({ indexName: 's2' }), title);
    await client.saveObjects({ indexName: 's2', objects: [{ objectID: 'o3', title: 'delta', body: 'beta' }], waitForTasks: true });
    assert.deepEqual(await client.getSettings({ indexName: 's2' }), title);
    assert.deepEqual(await hitsFor('s2', 'beta'), []);
    assert.deepEqual(await hitsFor('s2', 'delta'), ['o3']);

    // Deleted on the main port and made again, the index has lost its settings too.
    assert.equal((await fetch(`${srv.url}/s2`, { method: 'DELETE' })).status, 200);
    await client.saveObjects({ indexName: 's2', objects: [{ objectID: 'o4', title: 'eps', body: 'beta' }], waitForTasks: true });
    assert.deepEqual(await client.getSettings({ indexName: 's2' }), {});
    assert.deepEqual(await hitsFor('s2', 'beta'), ['o4']);
  });
});

describe('Algolia scoped keys', () => {
  let srv;
  let port;
  before(async () => {
    ({ srv, port } = await startWithAlgolia({
      'server.api-key': 'admin-secret',
      'security.keys': 'reader|rsecret|shop*|read;writer|wsecret|shop*|write',
    }));
    for (const index of ['shop1', 'other']) {
      const res = await call(port, 'PUT', `/1/indexes/${index}/o1`, { name: 'thing' }, 'admin-secret');
      assert.equal(res.status, 200);
    }
    assert.equal((await call(port, 'PUT', '/1/indexes/other/settings', { a: 1 }, 'admin-secret')).status, 200);
  });
  after(async () => srv?.stop());

  test('a request without a key is refused', async () => {
    assert.equal((await call(port, 'GET', '/1/indexes')).status, 401);
    assert.equal((await call(port, 'GET', '/')).status, 401);
  });

  test('a read key searches and reads but cannot write; it lists only its indexes', async () => {
    const reader = clientFor(port, 'rsecret');
    const res = await reader.searchSingleIndex({ indexName: 'shop1', searchParams: { query: 'thing' } });
    assert.equal(res.nbHits, 1);
    assert.deepEqual(await reader.getObject({ indexName: 'shop1', objectID: 'o1' }), { name: 'thing', objectID: 'o1' });
    await assert.rejects(reader.saveObjects({ indexName: 'shop1', objects: [{ objectID: 'x' }] }), (e) => e.status === 403);
    assert.deepEqual((await reader.listIndices()).items.map((i) => i.name), ['shop1']);
    assert.deepEqual(await reader.getSettings({ indexName: 'shop1' }), {});

    const table = [
      ['POST', '/1/indexes/shop1/batch', { requests: [] }],
      ['PUT', '/1/indexes/shop1/settings', {}],
      ['GET', '/1/indexes/other/settings', undefined],
      ['POST', '/1/indexes/other/query', {}],
      ['GET', '/1/indexes/other/o1', undefined],
      ['POST', '/1/indexes/*/queries', { requests: [{ indexName: 'shop1' }, { indexName: 'other' }] }],
    ];
    for (const [method, path, body] of table) {
      const r = await call(port, method, path, body, 'rsecret');
      assert.deepEqual([r.status, r.body], [403, { message: 'forbidden', status: 403 }], `${method} ${path}`);
    }
    const multi = await call(port, 'POST', '/1/indexes/*/queries', { requests: [{ indexName: 'shop1' }, { indexName: 'shop1' }] }, 'rsecret');
    assert.equal(multi.body.results.length, 2);
    // An index the key may read but that is not there is no empty answer.
    const gone = await call(port, 'POST', '/1/indexes/*/queries', { requests: [{ indexName: 'shop1' }, { indexName: 'shop2' }] }, 'rsecret');
    assert.deepEqual([gone.status, gone.body], [404, { message: 'index does not exist', status: 404 }]);
  });

  test('an alias is judged by the index behind it, as on the main port', async () => {
    const made = await fetch(`${srv.url}/_aliases`, {
      method: 'POST',
      headers: { authorization: 'Bearer admin-secret', 'content-type': 'application/json' },
      body: JSON.stringify({ actions: [{ add: { index: 'other', alias: 'shop-alias' } }] }),
    });
    assert.equal(made.status, 200);
    const table = [
      ['rsecret', 'POST', '/1/indexes/shop-alias/query', {}],
      ['rsecret', 'GET', '/1/indexes/shop-alias/o1', undefined],
      ['rsecret', 'POST', '/1/indexes/*/queries', { requests: [{ indexName: 'shop-alias' }] }],
      ['wsecret', 'PUT', '/1/indexes/shop-alias/o2', { name: 'planted' }],
      ['wsecret', 'POST', '/1/indexes/shop-alias/batch', { requests: [{ action: 'deleteObject', body: { objectID: 'o1' } }] }],
    ];
    for (const [key, method, path, body] of table) {
      const r = await call(port, method, path, body, key);
      assert.deepEqual([r.status, r.body], [403, { message: 'forbidden', status: 403 }], `${key} ${method} ${path}`);
    }
    const all = await call(port, 'POST', '/1/indexes/other/query', {}, 'admin-secret');
    assert.deepEqual(all.body.hits.map((h) => h.objectID), ['o1']);
  });

  test('a write key writes its indexes only; the admin key reaches everything', async () => {
    const writer = clientFor(port, 'wsecret');
    const [res] = await writer.saveObjects({ indexName: 'shop2', objects: [{ objectID: 'w1', name: 'new' }], waitForTasks: true });
    assert.deepEqual(res.objectIDs, ['w1']);
    await assert.rejects(writer.saveObject({ indexName: 'other', body: { v: 1 } }), (e) => e.status === 403);
    const admin = clientFor(port, 'admin-secret');
    assert.deepEqual((await admin.listIndices()).items.map((i) => i.name).sort(), ['other', 'shop1', 'shop2']);
    assert.deepEqual(await admin.getSettings({ indexName: 'other' }), { a: 1 });
  });
});

describe('Algolia request budget', () => {
  test('a request that runs out of its memory budget is refused 429 in the Algolia shape, nothing written', async () => {
    const { srv, port } = await startWithAlgolia({ 'search.max-request-mb': '1' });
    try {
      const requests = Array.from({ length: 6000 }, (_, i) => ({ action: 'addObject', body: { objectID: `o${i}`, a: i, b: 'x' } }));
      const res = await call(port, 'POST', '/1/indexes/big/batch', { requests });
      assert.deepEqual([res.status, res.body], [
        429,
        { message: 'request exceeded the per-request memory budget (search.max-request-mb)', status: 429 },
      ]);
      assert.equal((await call(port, 'GET', '/1/indexes/big/o0')).status, 404);
      assert.equal((await call(port, 'GET', '/1/indexes')).status, 200);
    } finally {
      await srv.stop();
    }
  });
});

describe('Algolia listener restart', () => {
  test('a stopped and restarted listener starts its task numbers and settings afresh', async () => {
    const { srv, port } = await startWithAlgolia();
    try {
      assert.equal((await call(port, 'PUT', '/1/indexes/s/o', { v: 1 })).body.taskID, 1);
      assert.equal((await call(port, 'PUT', '/1/indexes/s/settings', { a: 1 })).body.taskID, 2);
      const console = (body) =>
        fetch(`${srv.url}/_console/dialects`, { method: 'POST', body: JSON.stringify(body) }).then((r) => r.status);
      assert.equal(await console({ algolia: false }), 200);
      assert.equal(await console({ algolia: port }), 200);
      assert.deepEqual((await callFresh(port, 'GET', '/1/indexes/s/settings')).body, {});
      assert.equal((await callFresh(port, 'PUT', '/1/indexes/s/o', { v: 2 })).body.taskID, 1);
      assert.equal((await callFresh(port, 'GET', '/1/indexes/s/o')).body.v, 2);
    } finally {
      await srv.stop();
    }
  });
});
