// The options of a sort clause: where documents without a value go ("missing": "_first",
// "_last" or a value to sort them as), how a list of values reads ("mode"), the direction in
// any case; on numbers, keywords and dates, in both directions, on one index and across two.
// Options a clause does not take, values it cannot take, and more clauses than
// "search.max-sort-clauses" are refused with 400 before anything runs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { assertError, call, loadDocs } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const ids = (r) => r.json.hits.hits.map((h) => h._id);

describe('sort clause options', () => {
  let srv;
  const search = (index, body) => call(srv, 'POST', `/${index}/_search`, body);

  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    const mappings = {
      properties: { n: { type: 'long' }, k: { type: 'keyword' }, dt: { type: 'date' }, ns: { type: 'long', array: true } },
    };
    for (const index of ['so', 'so2']) {
      const r = await call(srv, 'PUT', `/${index}`, { mappings });
      assert.equal(r.status, 200, r.text);
    }
    await loadDocs(srv, 'so', [
      ['1', { n: 5, k: 'm', dt: '2024-01-05', arr: [3, 9], ns: [3, 9] }],
      ['2', {}],
      ['3', { n: -2, k: 'c', dt: '2023-06-01', arr: [7, 1], ns: [7, 1] }],
    ]);
    await loadDocs(srv, 'so2', [
      ['4', { n: 3, k: 'q', dt: '2024-03-01' }],
      ['5', {}],
    ]);
  });
  after(async () => srv?.stop());

  test('missing values go first, last or sort as the value given', async () => {
    const dec31 = Date.parse('2023-12-31T00:00:00Z');
    const cases = [
      // [index, sort, ids, sort values of the first clause (when checked)]
      ['so', [{ n: { order: 'asc', missing: '_first' } }], ['2', '3', '1'], [null, -2, 5]],
      ['so', [{ n: { order: 'asc', missing: '_last' } }], ['3', '1', '2'], [-2, 5, null]],
      ['so', [{ n: { order: 'asc' } }], ['3', '1', '2']],
      ['so', [{ n: { order: 'desc', missing: '_first' } }], ['2', '1', '3']],
      ['so', [{ n: { order: 'desc', missing: '_last' } }], ['1', '3', '2']],
      ['so', [{ n: { order: 'asc', missing: 3 } }], ['3', '2', '1'], [-2, 3, 5]],
      ['so', [{ n: { order: 'desc', missing: 3 } }], ['1', '2', '3'], [5, 3, -2]],
      // A text that spells a number stands for that number on a number field.
      ['so', [{ n: { order: 'asc', missing: '4' } }], ['3', '2', '1'], [-2, 4, 5]],
      ['so', [{ n: { order: 'asc', missing: 9007199254740993 } }], ['3', '1', '2']],
      ['so', [{ k: { order: 'asc', missing: '_first' } }], ['2', '3', '1'], [null, 'c', 'm']],
      ['so', [{ k: { order: 'desc', missing: 'd' } }], ['1', '2', '3'], ['m', 'd', 'c']],
      ['so', [{ k: { order: 'desc', missing: '_last' } }], ['1', '3', '2']],
      ['so', [{ dt: { order: 'asc', missing: '_first' } }], ['2', '3', '1']],
      ['so', [{ dt: { order: 'desc', missing: '2023-12-31' } }], ['1', '2', '3'], [Date.parse('2024-01-05T00:00:00Z'), dec31, Date.parse('2023-06-01T00:00:00Z')]],
      ['so', [{ dt: { order: 'asc', missing: dec31 } }], ['3', '2', '1']],
      // The direction reads in any case.
      ['so', [{ n: 'DESC' }], ['1', '3', '2']],
      ['so', [{ n: { order: 'Desc', missing: '_first' } }], ['2', '1', '3']],
      // Across two indexes: the same order as one index holding all of them.
      ['so,so2', [{ n: { order: 'asc', missing: '_first' } }, '_id'], ['2', '5', '3', '4', '1']],
      ['so,so2', [{ n: { order: 'desc', missing: '_last' } }, '_id'], ['1', '4', '3', '2', '5']],
      ['so,so2', [{ n: { order: 'asc', missing: 3 } }, '_id'], ['3', '2', '4', '5', '1'], [-2, 3, 3, 3, 5]],
      ['so,so2', [{ k: { order: 'asc', missing: '_first' } }, '_id'], ['2', '5', '3', '1', '4']],
      ['so,so2', [{ dt: { order: 'desc', missing: '2023-12-31' } }, '_id'], ['4', '1', '2', '5', '3']],
    ];
    for (const [index, sort, want, values] of cases) {
      const r = await search(index, { sort, _source: false });
      const what = `${index} ${JSON.stringify(sort)}`;
      assert.equal(r.status, 200, `${what}: ${r.text}`);
      assert.deepEqual(ids(r), want, what);
      if (values) assert.deepEqual(r.json.hits.hits.map((h) => h.sort[0]), values, what);
    }
  });

  test('search_after resumes after a missing value that sorts first', async () => {
    const sort = [{ n: { order: 'asc', missing: '_first' } }, '_id'];
    const first = await search('so,so2', { sort, size: 2 });
    assert.deepEqual(ids(first), ['2', '5']);
    const rest = await search('so,so2', { sort, size: 10, search_after: first.json.hits.hits.at(-1).sort });
    assert.deepEqual(ids(rest), ['3', '4', '1']);
  });

  test('mode reads a list of values as its least, greatest, sum, mean or median', async () => {
    const cases = [
      [{ arr: { order: 'asc', mode: 'min' } }, ['3', '1', '2'], [1, 3, null]],
      [{ arr: { order: 'desc', mode: 'max' } }, ['1', '3', '2'], [9, 7, null]],
      [{ arr: { order: 'asc', mode: 'sum' } }, ['3', '1', '2'], [8, 12, null]],
      [{ arr: { order: 'desc', mode: 'avg' } }, ['1', '3', '2'], [6, 4, null]],
      [{ arr: { order: 'asc', mode: 'median' } }, ['3', '1', '2'], [4, 6, null]],
      [{ ns: { order: 'asc', mode: 'min' } }, ['3', '1', '2'], [1, 3, null]],
      // Without a mode a list reads by the value that brings it first: least ascending,
      // greatest descending.
      [{ arr: 'asc' }, ['3', '1', '2'], [1, 3, null]],
      [{ arr: 'desc' }, ['1', '3', '2'], [9, 7, null]],
      [{ arr: { order: 'desc' } }, ['1', '3', '2'], [9, 7, null]],
      // The same read from the list column.
      [{ ns: 'asc' }, ['3', '1', '2'], [1, 3, null]],
      [{ ns: 'desc' }, ['1', '3', '2'], [9, 7, null]],
    ];
    for (const [clause, want, values] of cases) {
      const r = await search('so', { sort: [clause], _source: false });
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(ids(r), want, JSON.stringify(clause));
      assert.deepEqual(r.json.hits.hits.map((h) => h.sort[0]), values, JSON.stringify(clause));
    }
    // Across indexes the merged order compares the values each index read.
    const merged = await search('so,so2', { sort: [{ ns: 'desc' }, { n: 'asc' }, '_id'], _source: false });
    assert.deepEqual(ids(merged), ['1', '3', '4', '2', '5']);
    assert.deepEqual(merged.json.hits.hits.map((h) => h.sort[0]), [9, 7, null, null, null]);
  });

  test('unknown options, bad values and too many clauses are refused with 400', async () => {
    const cases = [
      [[{ n: { order: 'asc', missing: '_first', foo: 1 } }], 'sort: unknown option [foo] in the clause of [n]'],
      [[{ n: { nested: { path: 'x' } } }], 'sort: unknown option [nested] in the clause of [n]'],
      [[{ _score: { order: 'asc', missing: '_first' } }], 'sort: unknown option [missing] in the clause of [_score]'],
      [[{ n: { order: 'up' } }], 'sort: [order] of [n] must be asc or desc'],
      [[{ n: 'sideways' }], 'sort: the order of [n] must be asc or desc'],
      [[{ n: { missing: [1] } }], 'sort: [missing] of [n] must be _first, _last or a value'],
      [[{ n: { mode: 'mean' } }], 'sort: [mode] of [n] must be min, max, sum, avg or median'],
      [[{ dt: { missing: 'not a date' } }], 'sort: the missing value of [dt] is no value of the field'],
      [[{ n: { missing: 'many' } }], 'sort: the missing value of [n] is no value of the field'],
    ];
    for (const [sort, reason] of cases) {
      for (const index of ['so', 'so,so2']) {
        assertError(await search(index, { sort }), 400, 'parsing_exception', reason);
      }
    }
    // A multi-search line is refused on its own.
    const lines = [{ index: 'so' }, { sort: [{ n: { foo: 1 } }] }, { index: 'so' }, {}].map((l) => JSON.stringify(l)).join('\n') + '\n';
    const m = await call(srv, 'POST', '/_msearch', lines, 'application/x-ndjson');
    assert.equal(m.status, 200, m.text);
    assert.equal(m.json.responses[0].status, 400);
    assert.equal(m.json.responses[0].error.reason, 'sort: unknown option [foo] in the clause of [n]');
    assert.equal(m.json.responses[1].status, 200);

    // Every match keeps a key per clause, so the clause count is bounded before collection.
    const clauses = (n) => Array.from({ length: n }, (_, i) => ({ [`f${i}`]: 'asc' }));
    assert.equal((await search('so', { sort: clauses(64) })).status, 200);
    for (const n of [65, 10000]) {
      assertError(
        await search('so', { sort: clauses(n) }),
        400,
        'illegal_argument_exception',
        `the sort holds ${n} clauses; at most 64 are allowed (search.max-sort-clauses)`,
      );
    }
  });

  test('search.max-sort-clauses sets the bound, and 0 lifts it', async () => {
    for (const [limit, ok, refused] of [[2, 2, 3], [0, 200, null]]) {
      const own = await startServer({ config: { 'server.api-key': 'none', 'search.max-sort-clauses': limit } });
      try {
        await loadDocs(own, 'x', [['1', { a: 1 }]]);
        const sort = (n) => Array.from({ length: n }, (_, i) => ({ [`f${i}`]: 'asc' }));
        assert.equal((await call(own, 'POST', '/x/_search', { sort: sort(ok) })).status, 200);
        if (refused) {
          assertError(
            await call(own, 'POST', '/x/_search', { sort: sort(refused) }),
            400,
            'illegal_argument_exception',
            `the sort holds ${refused} clauses; at most ${limit} are allowed (search.max-sort-clauses)`,
          );
        }
      } finally {
        await own.stop();
      }
    }
  });
});
