// Count and delete by query over HTTP: what each kind of query counts, the delete-by-query
// summary and its refusals, and the queries that must remove exactly the documents they match
// (text, fields kept only in the source, presence tests, anything checked per document).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';


const MAPPING = {
  mappings: {
    dynamic: false,
    properties: {
      title: { type: 'text' },
      label: { type: 'text', fields: { keyword: { type: 'keyword' } } },
      tag: { type: 'keyword' },
      n: { type: 'integer' },
      d: { type: 'date' },
      v: { type: 'knn_vector', dimension: 2 },
    },
  },
};

// Missing and null fields, numeric text in a keyword, "note", which the mapping gains only
// after documents exist (its column is filled from their sources), and "extra", which is never
// mapped (the index keeps fields its mapping does not name in the sources alone, where no query
// finds them).
const DOCS = {
  a: { title: 'red fox', tag: 'x', n: 1, d: '2024-01-01', v: [1, 0], note: 'n1' },
  b: { title: 'blue fox', tag: 'y', n: 5, d: '2024-06-01', v: [0, 1], label: 'L' },
  c: { title: 'green owl', tag: '10', n: 10, v: [1, 1], extra: 'x' },
  d: { title: 'red owl', tag: null, n: 20, d: '2023-12-31', note: 'n2' },
  e: { n: -3, label: 'M', note: 'n3' },
};

async function seed(srv, name) {
  await call(srv, 'DELETE', `/${name}`);
  assert.equal((await call(srv, 'PUT', `/${name}`, MAPPING)).status, 200);
  const lines = Object.entries(DOCS).flatMap(([id, src]) => [{ index: { _index: name, _id: id } }, src]);
  const bulk = await call(srv, 'POST', '/_bulk', lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
  assert.equal(bulk.json?.errors, false, bulk.text);
  const m = await call(srv, 'PUT', `/${name}/_mapping`, { properties: { note: { type: 'keyword' } } });
  assert.equal(m.status, 200, m.text);
}

async function ids(srv, name) {
  const out = [];
  for (const id of Object.keys(DOCS)) if ((await call(srv, 'GET', `/${name}/_doc/${id}`)).json?.found) out.push(id);
  return out;
}

const count = async (srv, index, query) =>
  call(srv, 'POST', `/${index}/_count`, query === undefined ? {} : { query });

describe('count and delete by query', () => {
  let srv;
  before(async () => (srv = await startServer({ config: { 'server.api-key': 'none' } })));
  after(async () => srv?.stop());

  test('a count answers the matches of each kind of query', async () => {
    await seed(srv, 'cnt');
    const bare = await call(srv, 'GET', '/cnt/_count');
    assert.equal(bare.status, 200);
    assert.equal(bare.text, '{"count":5,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0}}');
    const cases = [
      ['body without a query', undefined, 5],
      ['match_all', { match_all: {} }, 5],
      ['keyword term', { term: { tag: 'x' } }, 1],
      ['integer range', { range: { n: { gte: 1, lte: 10 } } }, 3],
      ['date range', { range: { d: { gte: '2024-01-01' } } }, 2],
      ['source-only field', { term: { note: 'n2' } }, 1],
      ['exists on a source-only field', { exists: { field: 'note' } }, 3],
      ['exists on a keyword (null and missing do not count)', { exists: { field: 'tag' } }, 3],
      ['must_not exists', { bool: { must_not: { exists: { field: 'tag' } } } }, 2],
      ['full text', { match: { title: 'fox' } }, 2],
      ['full text with a per-document filter', { bool: { must: { match: { title: 'red' } }, filter: { term: { note: 'n2' } } } }, 1],
      ['knn', { knn: { v: { vector: [1, 0], k: 2 } } }, 2],
      ['ids', { ids: { values: ['a', 'c', 'zz'] } }, 2],
    ];
    for (const [what, query, want] of cases) {
      const r = await count(srv, 'cnt', query);
      assert.equal(r.status, 200, `${what}: ${r.text}`);
      assert.equal(r.json.count, want, what);
    }
  });

  test('a count refuses what it cannot run', async () => {
    await seed(srv, 'cntbad');
    const cases = [
      ['unknown index', 'nope', { match_all: {} }, 404, 'index_not_found_exception'],
      ['malformed query', 'cntbad', { term: 'x' }, 400, 'parsing_exception'],
      ['query kind not served', 'cntbad', { no_such_query: {} }, 501, 'korvanel_not_implemented'],
    ];
    for (const [what, index, query, status, type] of cases) {
      const r = await count(srv, index, query);
      assert.equal(r.status, status, `${what}: ${r.text}`);
      assert.equal(r.json.error.type, type, what);
    }
  });

  test('delete by query needs a query, then an index', async () => {
    for (const body of [undefined, {}, { size: 1 }]) {
      const r = await call(srv, 'POST', '/nope/_delete_by_query', body);
      assert.equal(r.status, 400, r.text);
      assert.equal(r.json.error.reason, '_delete_by_query requires a query');
    }
    const r = await call(srv, 'POST', '/nope/_delete_by_query', { query: { match_all: {} } });
    assert.equal(r.status, 404);
  });

  test('delete by query answers the summary in its fixed shape', async () => {
    await seed(srv, 'sum');
    const none = await call(srv, 'POST', '/sum/_delete_by_query', { query: { term: { tag: 'zzz' } } });
    assert.equal(none.status, 200, none.text);
    assert.equal(none.json.deleted, 0);
    assert.equal(none.json.batches, 1);
    const r = await call(srv, 'POST', '/sum/_delete_by_query', { query: { range: { n: { gte: 5 } } } });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(Object.keys(r.json), [
      'took', 'timed_out', 'total', 'deleted', 'batches', 'version_conflicts', 'noops', 'retries',
      'throttled_millis', 'requests_per_second', 'throttled_until_millis', 'failures',
    ]);
    const { took, ...rest } = r.json;
    assert.equal(Number.isInteger(took), true);
    assert.deepEqual(rest, {
      timed_out: false, total: 3, deleted: 3, batches: 1, version_conflicts: 0, noops: 0,
      retries: { bulk: 0, search: 0 }, throttled_millis: 0, requests_per_second: -1,
      throttled_until_millis: 0, failures: [],
    });
    assert.deepEqual(await ids(srv, 'sum'), ['a', 'e']);
    assert.equal((await count(srv, 'sum')).json.count, 2);
  });

  test('delete by query refuses nearest-neighbour and unserved queries and removes nothing', async () => {
    await seed(srv, 'keep');
    const cases = [
      ['knn', { knn: { v: { vector: [1, 0], k: 1 } } }],
      ['query kind not served', { no_such_query: {} }],
      ['knn beside text', { bool: { must: [{ match: { title: 'fox' } }, { knn: { v: { vector: [1, 0], k: 1 } } }] } }],
    ];
    for (const [what, query] of cases) {
      const r = await call(srv, 'POST', '/keep/_delete_by_query', { query });
      assert.equal(r.status, 501, `${what}: ${r.text}`);
    }
    assert.deepEqual(await ids(srv, 'keep'), Object.keys(DOCS));
  });

  // What the store cannot select by a filter alone (text, fields kept only in the source,
  // presence tests on text, date ranges, values a column reads otherwise, unmapped fields) is
  // found by the search road and its per-document check, and exactly that is deleted.
  test('delete by query removes what the search road finds, text and per-document checks alike', async () => {
    const cases = [
      ['full text', { match: { title: 'fox' } }, ['a', 'b']],
      ['a phrase', { match_phrase: { title: 'red owl' } }, ['d']],
      ['text inside a filter', { bool: { filter: { match: { title: 'owl' } } } }, ['c', 'd']],
      ['text under must_not', { bool: { must_not: { match_phrase: { title: 'red fox' } } } }, ['b', 'c', 'd', 'e']],
      ['a query string', { query_string: { query: 'title:owl AND n:>15' } }, ['d']],
      ['a query string in a filter', { bool: { filter: { query_string: { query: 'tag:x OR title:blue' } } } }, ['a', 'b']],
      ['text and a range', { bool: { must: { match: { title: 'red' } }, filter: { range: { n: { gte: 5 } } } } }, ['d']],
      ['source-only term', { term: { note: 'n1' } }, ['a']],
      ['must_not on a source-only field', { bool: { must_not: { term: { note: 'n1' } } } }, ['b', 'c', 'd', 'e']],
      ['exists on a source-only field', { exists: { field: 'note' } }, ['a', 'd', 'e']],
      ['exists on text without a keyword column', { exists: { field: 'title' } }, ['a', 'b', 'c', 'd']],
      ['date range checked per document', { range: { d: { lt: '2024-03-01' } } }, ['a', 'd']],
      ['numeric text on a keyword', { term: { tag: 10 } }, ['c']],
      ['a store filter beside a per-document one', { bool: { filter: [{ term: { tag: 'x' } }, { term: { note: 'n1' } }] } }, ['a']],
      ['must_not on an unmapped field', { bool: { must_not: { term: { extra: 'x' } } } }, ['a', 'b', 'c', 'd', 'e']],
      ['ids', { ids: { values: ['a', 'zz'] } }, ['a']],
      ['_id terms in a filter, as clients send them', { bool: { filter: { terms: { _id: ['b', 'c'] } } } }, ['b', 'c']],
      ['_id under must_not beside a store filter', { bool: { filter: { term: { tag: 'x' } }, must_not: { term: { _id: 'a' } } } }, []],
      ['a store filter beside must_not exists on an unmapped field', { bool: { filter: { range: { n: { gte: 10 } } }, must_not: { exists: { field: 'extra' } } } }, ['c', 'd']],
    ];
    for (const [what, query, gone] of cases) {
      await seed(srv, 'road');
      const counted = await count(srv, 'road', query);
      assert.equal(counted.json?.count, gone.length, `${what} (count): ${counted.text}`);
      const r = await call(srv, 'POST', '/road/_delete_by_query?refresh=true', { query });
      assert.equal(r.status, 200, `${what}: ${r.text}`);
      assert.equal(r.json.deleted, gone.length, what);
      assert.deepEqual(await ids(srv, 'road'), Object.keys(DOCS).filter((id) => !gone.includes(id)), what);
    }
  });

  test('presence tests on columns remove only documents that have (or lack) the field', async () => {
    await seed(srv, 'ex');
    const r = await call(srv, 'POST', '/ex/_delete_by_query', { query: { exists: { field: 'tag' } } });
    assert.equal(r.json.deleted, 3, r.text);
    assert.deepEqual(await ids(srv, 'ex'), ['d', 'e']);
    await seed(srv, 'ex');
    const neg = await call(srv, 'POST', '/ex/_delete_by_query', { query: { bool: { must_not: { exists: { field: 'label.keyword' } } } } });
    assert.equal(neg.json.deleted, 3, neg.text);
    assert.deepEqual(await ids(srv, 'ex'), ['b', 'e']);
  });

  test('lists the columns do not hold are read alike by the store filter and the per-document check', async () => {
    const mapping = { mappings: { properties: { tag: { type: 'keyword' }, tags: { type: 'keyword', array: true } } } };
    // An empty "tags" list leaves that column empty; a deletion reads it so and never refuses
    // or overreaches. (A list in the single-valued "tag" is refused when written.)
    const docs = { p: { tag: 'b', tags: ['a'] }, q: { tag: 'a', tags: [] }, r: { tag: 'c' } };
    const cases = [
      [{ bool: { must_not: { term: { tag: 'a' } } } }, ['q']],
      [{ bool: { must_not: { exists: { field: 'tags' } } } }, ['p']],
      [{ term: { tags: 'a' } }, ['q', 'r']],
    ];
    let n = 0;
    for (const [query, left] of cases) {
      const index = `lists${n++}`;
      assert.equal((await call(srv, 'PUT', `/${index}`, mapping)).status, 200);
      const lines = Object.entries(docs).flatMap(([id, src]) => [{ index: { _index: index, _id: id } }, src]);
      assert.equal((await call(srv, 'POST', '/_bulk', lines.map((l) => JSON.stringify(l)).join('\n') + '\n')).json?.errors, false);
      const label = JSON.stringify(query);
      const counted = await count(srv, index, query);
      const forced = await count(srv, index, { bool: { filter: [query, { script: { script: { source: '1 == 1' } } }] } });
      assert.equal(counted.json?.count, forced.json?.count, `${label}: ${counted.text} / ${forced.text}`);
      const r = await call(srv, 'POST', `/${index}/_delete_by_query`, { query });
      assert.equal(r.status, 200, `${label}: ${r.text}`);
      assert.equal(r.json.deleted, 3 - left.length, label);
      assert.equal(counted.json.count, 3 - left.length, label);
      const present = [];
      for (const id of Object.keys(docs)) if ((await call(srv, 'GET', `/${index}/_doc/${id}`)).json?.found) present.push(id);
      assert.deepEqual(present, left, label);
    }
  });

  test('aliases and index lists', async () => {
    await seed(srv, 'l1');
    await seed(srv, 'l2');
    assert.equal((await call(srv, 'PUT', '/l1/_alias/l1a')).status, 200);
    assert.equal((await count(srv, 'l1a', { term: { tag: 'x' } })).json.count, 1);
    const sum = await count(srv, 'l1,l2', { range: { n: { gte: 5 } } });
    assert.equal(sum.status, 200, sum.text);
    assert.deepEqual(sum.json, { count: 6, _shards: { total: 1, successful: 1, skipped: 0, failed: 0 } });

    const viaAlias = await call(srv, 'POST', '/l1a/_delete_by_query', { query: { term: { tag: 'x' } } });
    assert.equal(viaAlias.json.deleted, 1, viaAlias.text);
    assert.deepEqual(await ids(srv, 'l1'), ['b', 'c', 'd', 'e']);

    const both = await call(srv, 'POST', '/l1,l2/_delete_by_query', { query: { range: { n: { gte: 10 } } } });
    assert.equal(both.status, 200, both.text);
    assert.deepEqual([both.json.total, both.json.deleted], [4, 4]);
    assert.deepEqual(await ids(srv, 'l1'), ['b', 'e']);
    assert.deepEqual(await ids(srv, 'l2'), ['a', 'b', 'e']);

    // A refused query on a list leaves every index whole.
    const refused = await call(srv, 'POST', '/l2,l1/_delete_by_query', { query: { knn: { v: { vector: [1, 0], k: 1 } } } });
    assert.equal(refused.status, 501, refused.text);
    assert.deepEqual(await ids(srv, 'l2'), ['a', 'b', 'e']);
  });
});
