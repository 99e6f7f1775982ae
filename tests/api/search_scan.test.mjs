// Searches that scan: field sorts, sort values in hits, paging, search_after, the scan limit
// and the bucket limit, over HTTP against one server with small limits.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { assertError, call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';


const ids = (r) => r.json.hits.hits.map((h) => h._id);

describe('scan-path searches', () => {
  let srv;
  const s = (index, body, qs = '') => call(srv, 'POST', `/${index}/_search${qs}`, body);

  // A field kept in the sources whole ("loose", of every kind: a type without a column) is read
  // from them.
  async function load(index, properties, docs) {
    const made = await call(srv, 'PUT', `/${index}`, { mappings: { dynamic: false, properties } });
    assert.equal(made.status, 200, made.text);
    const lines = docs.flatMap(([id, doc]) => [JSON.stringify({ index: { _index: index, _id: id } }), JSON.stringify(doc)]);
    const r = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n', { 'content-type': 'application/x-ndjson' });
    assert.equal(r.json?.errors, false, r.text);
    await call(srv, 'POST', `/${index}/_refresh`);
  }

  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', 'scan.max-docs': 30, 'search.max-buckets': 5 } });
    const props = { n: { type: 'integer' }, tag: { type: 'keyword' }, title: { type: 'text' }, price: { type: 'double' }, loose: { type: 'flattened' } };
    await load('items', props, [
      ['i0', { n: 5, loose: 2, title: 'beta', price: 2.5 }],
      ['i1', { title: 'alpha', loose: '10' }],
      ['i2', { n: 3, title: 'gamma', loose: true, price: 7 }],
      ['i3', { n: 3, title: 'delta' }],
    ]);
    await load('page', props, Array.from({ length: 25 }, (_, i) => [`p${String(i).padStart(2, '0')}`, { n: i, tag: `t${i % 3}`, title: `w${i % 2}` }]));
    await load('big', props, Array.from({ length: 40 }, (_, i) => [`b${i}`, { n: i, tag: `t${i % 8}`, title: `w${i % 2}` }]));
  });
  after(async () => srv?.stop());

  test('field sorts put missing values last, numbers before texts, and keep ties in collection order', async () => {
    const docOrder = ids(await s('items', { sort: ['_doc'] }));
    assert.equal(docOrder.length, 4);
    const threes = docOrder.indexOf('i2') < docOrder.indexOf('i3') ? ['i2', 'i3'] : ['i3', 'i2'];
    const cases = [
      [[{ n: 'asc' }], [...threes, 'i0', 'i1']],
      [[{ n: { order: 'desc' } }], ['i0', ...threes, 'i1']],
      [[{ n: 'asc' }, { title: 'desc' }], ['i2', 'i3', 'i0', 'i1']],
      [[{ _id: 'desc' }], ['i3', 'i2', 'i1', 'i0']],
      [[{ 'title.keyword': 'asc' }], ['i1', 'i0', 'i3', 'i2']],
      [[{ _doc: 'desc' }], docOrder],
      // A field read from sources: true is 1, then 2, then the text "10".
      [[{ loose: 'asc' }], ['i2', 'i0', 'i1', 'i3']],
      [[{ loose: 'desc' }], ['i1', 'i0', 'i2', 'i3']],
    ];
    for (const [sort, want] of cases) {
      const r = await s('items', { sort });
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(ids(r), want, JSON.stringify(sort));
    }
  });

  test('hits carry their sort values instead of scores', async () => {
    const r = await s('items', { sort: [{ price: 'desc' }, '_score', { n: 'asc' }], _source: ['n'] });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.hits.max_score, null);
    assert.deepEqual(
      r.json.hits.hits.map((h) => [h._id, h._score, h.sort]),
      [
        ['i2', null, [7, 1, 3]],
        ['i0', null, [2.5, 1, 5]],
        ['i3', null, [null, 1, 3]],
        ['i1', null, [null, 1, null]],
      ],
    );
    assert.deepEqual(r.json.hits.hits[0]._source, { n: 3 });
  });

  test('pages cut the sorted matches and keep the whole total', async () => {
    const cases = [
      [{ from: 20, size: 10 }, ['p20', 'p21', 'p22', 'p23', 'p24']],
      [{ from: 30, size: 10 }, []],
      [{ from: 3, size: 2 }, ['p03', 'p04']],
      [{ size: 0 }, []],
    ];
    for (const [paging, want] of cases) {
      const r = await s('page', { sort: ['n'], ...paging });
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(ids(r), want, JSON.stringify(paging));
      assert.deepEqual(r.json.hits.total, { value: 25, relation: 'eq' });
    }
  });

  test('search_after walks every hit once, page by page', async () => {
    const sort = [{ tag: 'desc' }, { n: 'asc' }];
    const all = ids(await s('page', { sort, size: 25 }));
    const seen = [];
    let after;
    for (let round = 0; round < 10; round++) {
      const r = await s('page', { sort, size: 4, ...(after ? { search_after: after } : {}) });
      assert.equal(r.status, 200, r.text);
      if (r.json.hits.hits.length === 0) break;
      seen.push(...ids(r));
      after = r.json.hits.hits.at(-1).sort;
    }
    assert.deepEqual(seen, all);

    // Ties with the after point are dropped; nothing sorts after a missing value.
    assert.deepEqual(ids(await s('items', { sort: [{ n: 'asc' }], search_after: [3] })), ['i0', 'i1']);
    assert.deepEqual(ids(await s('items', { sort: [{ n: 'asc' }], search_after: [null] })), []);
    assertError(
      await s('items', { sort: [{ n: 'asc' }, '_id'], search_after: [3] }),
      400,
      'illegal_argument_exception',
      'search_after must match the sort field count',
    );
  });

  test('a scan that would pass scan.max-docs is refused', async () => {
    const limit = 'query requires scanning more than scan.max-docs documents; add a more selective filter';
    assertError(await s('big', { sort: ['n'] }), 400, 'illegal_argument_exception', limit);
    // A sort on a text field keeps the search off the column cache: the store returns the 29
    // matches, under the limit.
    const under = await s('big', { query: { range: { n: { lt: 29 } } }, sort: ['title', 'n'], size: 1 });
    assert.equal(under.status, 200, under.text);
    assert.equal(under.json.hits.total.value, 29);
    // The column cache holds every row of the index, so there the index size counts.
    assertError(
      await s('big', { query: { range: { n: { lt: 29 } } }, sort: ['n'], size: 1 }),
      400,
      'illegal_argument_exception',
      limit,
    );

    // A global aggregation scans the whole index even when the query matches a few documents.
    assertError(
      await s('big', { query: { match: { title: 'w1' } }, aggs: { all: { global: {} } } }),
      400,
      'illegal_argument_exception',
      'global aggregation requires scanning more than scan.max-docs documents',
    );
  });

  test('aggregations past search.max-buckets are refused', async () => {
    const terms = { aggs: { t: { terms: { field: 'tag', size: 100 } } }, size: 0 };
    const ok = await s('page', { query: { range: { n: { lt: 5 } } }, ...terms });
    assert.equal(ok.status, 200, ok.text);
    assert.equal(ok.json.aggregations.t.buckets.length, 3);
    const tooMany =
      'Trying to create too many buckets. Must be less than or equal to: [5]. This limit can be set by changing the [search.max_buckets] setting.';
    // Six buckets: counted from documents (terms on a number) and from cached columns
    // (a histogram).
    for (const aggs of [{ t: { terms: { field: 'n', size: 100 } } }, { h: { histogram: { field: 'n', interval: 1 } } }]) {
      const r = await s('page', { query: { range: { n: { lt: 6 } } }, aggs, size: 0 });
      assertError(r, 400, 'too_many_buckets_exception', tooMany);
    }
  });
});
