// What a query means, answered the same on every road: optional should clauses beside required
// ones, empty bools, minimum_should_match, facets over list fields, lists in single-valued
// fields, date sorts, histogram gaps, aggregations across indexes, bulk updates and upserts,
// refusals across indexes, and bools nested in query context.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { assertError, call, loadDocs } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const ids = (r) => r.json.hits.hits.map((h) => h._id).sort();

describe('query semantics', () => {
  let srv;
  const FIELDS = { k: { type: 'keyword' }, t: { type: 'text' }, n: { type: 'long' }, dt: { type: 'date' } };
  const create = (index, properties = FIELDS) => call(srv, 'PUT', `/${index}`, { mappings: { properties } });

  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    assert.equal((await create('one')).status, 200);
    await loadDocs(srv, 'one', [['1', { k: 'apple', t: 'the cat', n: 4 }]]);
    assert.equal((await create('words')).status, 200);
    await loadDocs(srv, 'words', [
      ['c', { t: 'the cat' }],
      ['cd', { t: 'cat and dog' }],
      ['cdf', { t: 'cat dog fox' }],
      ['f', { t: 'a fox' }],
    ]);
  });
  after(async () => srv?.stop());

  // The ids a query selects on each road: the fast path, a count, a field sort (scan path), a
  // scroll and an aggregation's count.
  async function everyRoad(index, query) {
    const out = {};
    const plain = await call(srv, 'POST', `/${index}/_search`, { query, size: 100 });
    assert.equal(plain.status, 200, plain.text);
    out.search = ids(plain);
    const count = await call(srv, 'POST', `/${index}/_count`, { query });
    assert.equal(count.status, 200, count.text);
    out.count = count.json.count;
    const sorted = await call(srv, 'POST', `/${index}/_search`, { query, size: 100, sort: [{ n: 'asc' }] });
    assert.equal(sorted.status, 200, sorted.text);
    out.sorted = ids(sorted);
    const scroll = await call(srv, 'POST', `/${index}/_search?scroll=1m`, { query, size: 100 });
    assert.equal(scroll.status, 200, scroll.text);
    out.scroll = ids(scroll);
    const agg = await call(srv, 'POST', `/${index}/_search`, { query, size: 0, aggs: { all: { filter: { match_all: {} } } } });
    assert.equal(agg.status, 200, agg.text);
    out.aggs = agg.json.aggregations.all.doc_count;
    return out;
  }

  test('optional should clauses and empty bools leave the match set to must and filter', async () => {
    const table = [
      ['filter plus an optional text should', { bool: { filter: [{ term: { k: 'apple' } }], should: [{ match: { t: 'dog' } }] } }, ['1']],
      ['text must plus an optional term should', { bool: { must: [{ match: { t: 'cat' } }], should: [{ term: { k: 'zzz' } }] } }, ['1']],
      ['match_all must plus optional ids and phrase', { bool: { must: [{ match_all: {} }], should: [{ ids: { values: ['1'] } }, { match_phrase: { t: 'lazy dog' } }] } }, ['1']],
      ['an empty bool in filter beside a should', { bool: { filter: [{ bool: {} }], should: [{ term: { k: 'zzz' } }] } }, ['1']],
      ['an empty bool in must beside a text should', { bool: { must: [{ bool: {} }], should: [{ match: { t: 'zzz' } }] } }, ['1']],
      ['a filter phrase beside a should term', { bool: { filter: [{ match_phrase: { t: 'the cat' } }], should: [{ term: { k: 'zzz' } }] } }, ['1']],
      // A should group with nothing else required still is required.
      ['should alone is required', { bool: { should: [{ term: { k: 'zzz' } }, { match: { t: 'dog' } }] } }, []],
    ];
    for (const [what, query, want] of table) {
      const got = await everyRoad('one', query);
      assert.deepEqual(got, { search: want, count: want.length, sorted: want, scroll: want, aggs: want.length }, what);
    }
  });

  test('an optional text should still ranks the documents it matches first', async () => {
    const r = await call(srv, 'POST', '/words/_search', {
      query: { bool: { filter: [{ exists: { field: 't' } }], should: [{ match: { t: 'fox' } }] } },
    });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.hits.total.value, 4);
    assert.deepEqual(r.json.hits.hits.slice(0, 2).map((h) => h._id).sort(), ['cdf', 'f']);
    assert.ok(r.json.hits.hits[0]._score > r.json.hits.hits[3]._score, r.text);
  });

  test('every text clause of a bool scores: the sum of the clauses a document matches', async () => {
    assert.equal((await call(srv, 'PUT', '/two', { mappings: { properties: { a: { type: 'text' }, b: { type: 'text' }, k: { type: 'keyword' } } } })).status, 200);
    await loadDocs(srv, 'two', [
      ['1', { a: 'x', b: 'y filler filler filler filler filler', k: 'p' }],
      ['2', { a: 'x', b: 'y', k: 'p' }],
      ['3', { a: 'x z', b: 'w', k: 'q' }],
    ]);
    const scored = async (query, extra = {}) => {
      const r = await call(srv, 'POST', '/two/_search', { query, _source: false, ...extra });
      assert.equal(r.status, 200, r.text);
      return r.json.hits.hits.map((h) => [h._id, h._score]);
    };
    const alone = {};
    for (const [f, w] of [['a', 'x'], ['b', 'y'], ['a', 'z']]) alone[`${f}:${w}`] = Object.fromEntries(await scored({ match: { [f]: w } }));
    // b:y scores document 2 above document 1 (a shorter b); a:x scores them alike.
    assert.ok(alone['b:y']['2'] > alone['b:y']['1']);
    const ax = { match: { a: 'x' } };
    const by = { match: { b: 'y' } };
    const sum = (id, ...keys) => keys.reduce((s, k) => s + (alone[k][id] ?? 0), 0);
    const table = [
      ['two required text clauses', { bool: { must: [ax, by] } }, [['2', sum('2', 'a:x', 'b:y')], ['1', sum('1', 'a:x', 'b:y')]]],
      ['should clauses that must all match', { bool: { should: [ax, by], minimum_should_match: 2 } }, [['2', sum('2', 'a:x', 'b:y')], ['1', sum('1', 'a:x', 'b:y')]]],
      ['a should beside a must adds to what it matches', { bool: { must: [ax], should: [by] } }, [['2', sum('2', 'a:x', 'b:y')], ['1', sum('1', 'a:x', 'b:y')], ['3', sum('3', 'a:x')]]],
      ['on one field too', { bool: { must: [ax], should: [{ match: { a: 'z' } }] } }, [['3', sum('3', 'a:x', 'a:z')], ['1', sum('1', 'a:x')], ['2', sum('2', 'a:x')]]],
      ['alternatives alone', { bool: { should: [ax, by] } }, [['2', sum('2', 'a:x', 'b:y')], ['1', sum('1', 'a:x', 'b:y')], ['3', sum('3', 'a:x')]]],
      // Filters and must_not narrow without scoring; nested bools count as their clauses.
      ['a should that is a bool of text adds where all of it matches', { bool: { must: [ax], should: [{ bool: { must: [by, ax] } }] } }, [['2', sum('2', 'a:x', 'b:y', 'a:x')], ['1', sum('1', 'a:x', 'b:y', 'a:x')], ['3', sum('3', 'a:x')]]],
      ['alternatives that are bools of text', { bool: { should: [{ bool: { must: [ax, by] } }, { match: { a: 'z' } }] } }, [['3', sum('3', 'a:z')], ['2', sum('2', 'a:x', 'b:y')], ['1', sum('1', 'a:x', 'b:y')]]],
      ['text in a filter selects without scoring', { bool: { must: [by], filter: [{ match_phrase: { a: 'x' } }] } }, [['2', sum('2', 'b:y')], ['1', sum('1', 'b:y')]]],
      ['with a filter and a must_not', { bool: { must: [ax, by], filter: [{ term: { k: 'p' } }], must_not: [{ term: { k: 'q' } }] } }, [['2', sum('2', 'a:x', 'b:y')], ['1', sum('1', 'a:x', 'b:y')]]],
      ['nested', { bool: { must: [{ bool: { must: [ax] } }, { bool: { should: [by, { match: { b: 'nowhere' } }] } }] } }, [['2', sum('2', 'a:x', 'b:y')], ['1', sum('1', 'a:x', 'b:y')]]],
    ];
    const near = (got, want, what) => {
      assert.deepEqual(got.map(([id]) => id), want.map(([id]) => id), what);
      got.forEach(([, s], i) => assert.ok(Math.abs(s - want[i][1]) < 1e-5, `${what}: ${JSON.stringify(got)} ${JSON.stringify(want)}`));
    };
    for (const [what, query, want] of table) {
      near(await scored(query), want, what);
      // The scored road of the scan path ranks alike.
      near(await scored(query, { aggs: { k: { terms: { field: 'k' } } } }), want, `${what}, with aggregations`);
      const counted = await call(srv, 'POST', '/two/_count', { query });
      assert.equal(counted.json.count, want.length, what);
    }
  });

  test('a phrase keeps the bytes its field\'s analyzer keeps, alone and beside other text', async () => {
    assert.equal((await call(srv, 'PUT', '/ws', { mappings: { properties: { a: { type: 'text' }, b: { type: 'text', analyzer: 'whitespace' } } } })).status, 200);
    await loadDocs(srv, 'ws', [['1', { a: 'x', b: 'rock-n-roll music' }], ['2', { a: 'x', b: 'rock n roll' }]]);
    const phrase = { match_phrase: { b: 'rock-n-roll' } };
    for (const query of [phrase, { bool: { must: [{ match: { a: 'x' } }, phrase] } }, { bool: { should: [{ match: { a: 'x' } }, phrase], minimum_should_match: 2 } }]) {
      const r = await call(srv, 'POST', '/ws/_search', { query });
      assert.deepEqual(ids(r), ['1'], JSON.stringify(query));
    }
  });

  test('minimum_should_match on bool should clauses and on match', async () => {
    const should = (msm) => ({ bool: { should: [{ match: { t: 'cat' } }, { match: { t: 'dog' } }, { match: { t: 'fox' } }], minimum_should_match: msm } });
    const match = (msm, query = 'cat dog fox') => ({ match: { t: { query, minimum_should_match: msm } } });
    const table = [
      ['bool 2 of 3', should(2), ['cd', 'cdf']],
      ['bool 3 of 3', should(3), ['cdf']],
      ['bool "100%"', should('100%'), ['cdf']],
      ['bool -1 (two of three)', should(-1), ['cd', 'cdf']],
      ['bool "67%" (two of three)', should('67%'), ['cd', 'cdf']],
      ['bool "-34%" (two of three)', should('-34%'), ['cd', 'cdf']],
      ['bool "2<-1" (three clauses: two)', should('2<-1'), ['cd', 'cdf']],
      ['bool "3<-1" (three clauses: all)', should('3<-1'), ['cdf']],
      ['bool 1', should(1), ['c', 'cd', 'cdf', 'f']],
      ['bool 4 of 3', should(4), []],
      ['two text clauses, 2', { bool: { should: [{ match: { t: 'cat' } }, { match: { t: 'dog' } }], minimum_should_match: 2 } }, ['cd', 'cdf']],
      ['mixed text and term, 2', { bool: { should: [{ match: { t: 'fox' } }, { exists: { field: 't' } }, { match: { t: 'dog' } }], minimum_should_match: 2 } }, ['cd', 'cdf', 'f']],
      ['beside required text, 1', { bool: { must: { match: { t: 'cat' } }, should: [{ match: { t: 'dog' } }, { match: { t: 'fox' } }], minimum_should_match: 1 } }, ['cd', 'cdf']],
      ['beside a filter, 2', { bool: { filter: [{ exists: { field: 't' } }], should: [{ match: { t: 'cat' } }, { match: { t: 'dog' } }], minimum_should_match: 2 } }, ['cd', 'cdf']],
      ['match 2', match(2), ['cd', 'cdf']],
      ['match "100%"', match('100%'), ['cdf']],
      ['match -1', match(-1), ['cd', 'cdf']],
      ['match "50%"', match('50%'), ['c', 'cd', 'cdf', 'f']],
      ['match "2<75%"', match('2<75%'), ['cd', 'cdf']],
      ['match 2 of two words', match(2, 'cat fox'), ['cdf']],
      ['phrases counted per document, 2', { bool: { should: [{ match_phrase: { t: 'cat dog' } }, { match_phrase: { t: 'dog fox' } }, { match_phrase: { t: 'a fox' } }], minimum_should_match: 2 } }, ['cdf']],
    ];
    for (const [what, query, want] of table) {
      const r = await call(srv, 'POST', '/words/_search', { query, size: 100 });
      assert.equal(r.status, 200, `${what}: ${r.text}`);
      assert.deepEqual(ids(r), want, what);
      const c = await call(srv, 'POST', '/words/_count', { query });
      assert.equal(c.json?.count, want.length, `${what} (count): ${c.text}`);
    }
  });

  test('a match of one word is a term query: minimum_should_match does not apply', async () => {
    const match = (query, msm) => ({ match: { t: { query, minimum_should_match: msm } } });
    const all = ['c', 'cd', 'cdf', 'f'];
    const table = [
      ['one word, 2', match('cat', 2), ['c', 'cd', 'cdf']],
      ['one word, 3', match('fox', 3), ['cdf', 'f']],
      ['one word, "2<-1"', match('dog', '2<-1'), ['cd', 'cdf']],
      ['one word, -1', match('dog', -1), ['cd', 'cdf']],
      ['one word in must_not, 2', { bool: { must_not: [match('cat', 2)] } }, ['f']],
      ['one word in constant_score, 2', { constant_score: { filter: match('fox', 2) } }, ['cdf', 'f']],
      ['one word as a filter beside a should, 4', { bool: { filter: [match('dog', 4)], should: [match('fox', 1)] } }, ['cd', 'cdf']],
      ['one word among should clauses, 2', { bool: { should: [match('cat', 2), match('fox', 2)], minimum_should_match: 2 } }, ['cdf']],
      // Two words, and the same word twice, are two clauses.
      ['two words, 2', match('cat fox', 2), ['cdf']],
      ['two words, 3', match('cat fox', 3), []],
      ['two words in must_not, 2', { bool: { must_not: [match('cat fox', 2)] } }, ['c', 'cd', 'f']],
      ['a repeated word, 2', match('cat cat', 2), ['c', 'cd', 'cdf']],
      ['a repeated word, 3', match('cat cat', 3), []],
      ['a repeated word in must_not, 3', { bool: { must_not: [match('cat cat', 3)] } }, all],
    ];
    for (const [what, query, want] of table) {
      const got = await everyRoad('words', query);
      assert.deepEqual(got, { search: want, count: want.length, sorted: want, scroll: want, aggs: want.length }, what);
      // The same query counted inside a filter aggregation, read per document.
      const agg = await call(srv, 'POST', '/words/_search', { size: 0, aggs: { q: { filter: query } } });
      assert.equal(agg.status, 200, `${what}: ${agg.text}`);
      assert.equal(agg.json.aggregations.q.doc_count, want.length, `${what} (filter aggregation)`);
    }
  });

  test('a malformed minimum_should_match is refused, never widened', async () => {
    for (const [what, query] of [
      ['a malformed value', { match: { t: { query: 'cat dog', minimum_should_match: 'lots' } } }],
      ['a malformed bool value', { bool: { should: [{ match: { t: 'cat' } }], minimum_should_match: '2<' } }],
    ]) {
      const r = await call(srv, 'POST', '/words/_search', { query });
      assert.equal(r.status, 400, `${what}: ${r.text}`);
    }
  });

  test('aggregations count documents, not values, on list fields', async () => {
    const props = { ka: { type: 'keyword', array: true }, na: { type: 'long', array: true }, t: { type: 'text' } };
    assert.equal((await create('lists', props)).status, 200);
    await loadDocs(srv, 'lists', [['1', { ka: ['figs', 'figs'], na: [1, 1, 9], t: 'the cat the cat' }]]);
    const aggs = {
      terms: { terms: { field: 'ka' } },
      range: { range: { field: 'na', ranges: [{ to: 5 }] } },
      hist: { histogram: { field: 'na', interval: 5 } },
      words: { terms: { field: 't' } },
    };
    for (const query of [undefined, { match: { t: 'cat' } }, { term: { ka: 'figs' } }]) {
      const r = await call(srv, 'POST', '/lists/_search', { size: 0, aggs, ...(query ? { query } : {}) });
      assert.equal(r.status, 200, r.text);
      const a = r.json.aggregations;
      assert.deepEqual(a.terms.buckets, [{ key: 'figs', doc_count: 1 }], JSON.stringify(query));
      assert.equal(a.range.buckets[0].doc_count, 1);
      assert.deepEqual(a.hist.buckets.map((b) => [b.key, b.doc_count]), [[0, 1], [5, 1]]);
      assert.deepEqual(a.words.buckets.map((b) => [b.key, b.doc_count]), [['cat', 1], ['the', 1]]);
    }
  });

  test('a list given to a field mapped without "array": true is refused, naming the field', async () => {
    assert.equal((await create('single')).status, 200);
    for (const [what, doc, field] of [
      ['keyword', { k: ['red', 'blue'] }, 'k'],
      ['long', { n: [3, 1] }, 'n'],
      ['text', { t: ['a', 'b'] }, 't'],
      ['date', { dt: ['2024-01-01'] }, 'dt'],
    ]) {
      const r = await call(srv, 'PUT', '/single/_doc/x', doc);
      assertError(r, 400, 'mapper_parsing_exception');
      assert.match(r.json.error.reason, new RegExp(`\\[${field}\\]`), what);
      assert.match(r.json.error.reason, /"array": true/, what);
      const b = await call(srv, 'POST', '/_bulk', `${JSON.stringify({ index: { _index: 'single', _id: 'y' } })}\n${JSON.stringify(doc)}\n`);
      assert.equal(b.json.items[0].index.status, 400, what);
      assert.equal(b.json.items[0].index.error.type, 'mapper_parsing_exception', what);
    }
    // A list of objects under an object mapping gives each field one value per object: the
    // refusal names both cures, and the nested mapping it names takes the document.
    const order = { items: [{ price: 1 }, { price: 3 }] };
    assert.equal((await create('objlist', { items: { properties: { price: { type: 'long' } } } })).status, 200);
    const r = await call(srv, 'PUT', '/objlist/_doc/1', order);
    assertError(r, 400, 'mapper_parsing_exception');
    assert.match(r.json.error.reason, /\[items\.price\].*"array": true.*\[items\] mapped with "type": "nested"/, r.text);
    assert.equal((await create('objnested', { items: { type: 'nested', properties: { price: { type: 'long' } } } })).status, 200);
    assert.equal((await call(srv, 'PUT', '/objnested/_doc/1', order)).status, 201);
    // Nothing was written; empty lists and lists of nulls hold no value and are taken.
    assert.equal((await call(srv, 'GET', '/single/_doc/x')).status, 404);
    assert.equal((await call(srv, 'PUT', '/single/_doc/z', { k: [], n: [null] })).status, 201);
    // A first write that creates its index infers list fields as lists.
    const auto = await call(srv, 'PUT', '/inferred/_doc/1', { tags: ['red', 'blue'], nums: [3, 1] });
    assert.equal(auto.status, 201, auto.text);
    await call(srv, 'POST', '/inferred/_refresh');
    const found = await call(srv, 'POST', '/inferred/_search', { query: { bool: { filter: [{ term: { tags: 'blue' } }, { term: { nums: 1 } }] } } });
    assert.deepEqual(ids(found), ['1'], found.text);
  });

  test('date sorts compare instants on every road, search_after included', async () => {
    assert.equal((await create('dates')).status, 200);
    await loadDocs(srv, 'dates', [
      ['a', { dt: '2024-01-06', n: 1 }],
      ['b', { dt: 1704758400000, n: 2 }],
      ['c', { dt: '2024-01-07T12:00:00Z', n: 3 }],
    ]);
    const order = ['a', 'c', 'b'];
    for (const query of [undefined, { range: { dt: { gte: '2024-01-01' } } }, { match_all: {} }, { exists: { field: 'dt' } }]) {
      const r = await call(srv, 'POST', '/dates/_search', { sort: [{ dt: 'asc' }], ...(query ? { query } : {}) });
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(r.json.hits.hits.map((h) => h._id), order, JSON.stringify(query));
      assert.deepEqual(r.json.hits.hits.map((h) => h.sort[0]), [1704499200000, 1704628800000, 1704758400000]);
      const rest = await call(srv, 'POST', '/dates/_search', { sort: [{ dt: 'asc' }], search_after: [r.json.hits.hits[0].sort[0]], ...(query ? { query } : {}) });
      assert.deepEqual(rest.json.hits.hits.map((h) => h._id), ['c', 'b'], rest.text);
      const byText = await call(srv, 'POST', '/dates/_search', { sort: [{ dt: 'desc' }], search_after: ['2024-01-08'], ...(query ? { query } : {}) });
      assert.deepEqual(byText.json.hits.hits.map((h) => h._id), ['c', 'a'], byText.text);
    }
  });

  test('date math in range bounds works on the calendar, each bound rounding to its own end', async () => {
    assert.equal((await create('mathdates')).status, 200);
    await loadDocs(srv, 'mathdates', [
      ['may31', { dt: '2003-05-31T23:59:59.999Z' }],
      ['jun1', { dt: '2003-06-01T00:00:00Z' }],
      ['jun15', { dt: 1055635200000 }], // a Sunday
      ['jun30', { dt: '2003-06-30T23:59:59.999Z' }],
      ['jul1', { dt: '2003-07-01' }],
      ['none', { k: 'no date' }],
    ]);
    const range = (bounds) => ({ range: { dt: bounds } });
    const table = [
      ['gte rounds down', range({ gte: '2003-06-17||/M' }), ['jul1', 'jun1', 'jun15', 'jun30']],
      ['gt rounds up', range({ gt: '2003-06-17||/M' }), ['jul1']],
      ['lt rounds down', range({ lt: '2003-06-17||/M' }), ['may31']],
      ['lte rounds up', range({ lte: '2003-06-17||/M' }), ['jun1', 'jun15', 'jun30', 'may31']],
      ['the whole month', range({ gte: '2003-06-01||/M', lte: '2003-06-01||/M' }), ['jun1', 'jun15', 'jun30']],
      ['a calendar month back', range({ gte: '2003-07-31||-1M' }), ['jul1', 'jun30']],
      ['weeks start on Monday', range({ gte: '2003-06-18||/w', lt: '2003-06-18||+1w/w' }), []],
      ['the week of a Sunday', range({ gte: '2003-06-15||/w', lte: '2003-06-15||/w' }), ['jun15']],
      ['arithmetic then rounding', range({ gt: '2003-05-15||+1M/d', lt: '2003-06-30||+1d/d' }), ['jun30']],
      ['lte without rounding is exact', range({ lte: '2003-06-30T23:59:59.998Z' }), ['jun1', 'jun15', 'may31']],
      // An anchor that names its zone keeps its arithmetic on every road, field sorts included.
      ['a zoned anchor, then arithmetic', range({ gte: '2003-05-31T12:00:00Z||+1d' }), ['jul1', 'jun15', 'jun30']],
      ['an offset anchor, then arithmetic', range({ lt: '2003-06-01T02:00:00+02:00||+1M' }), ['jun1', 'jun15', 'jun30', 'may31']],
      ['a zoned anchor, then rounding', range({ gt: '2003-06-30T08:00:00Z||/d' }), ['jul1']],
      // Bounds in the range's own format, date math included.
      ['a pattern format', range({ gte: '01/06/2003', lt: '01/07/2003', format: 'dd/MM/yyyy' }), ['jun1', 'jun15', 'jun30']],
      ['a named format with date math', range({ gte: '2003-152||+14d', format: 'ordinal_date' }), ['jul1', 'jun15', 'jun30']],
      ['epoch seconds', range({ lt: 1054425600, format: 'epoch_second' }), ['may31']],
    ];
    for (const [what, query, want] of table) {
      const got = await everyRoad('mathdates', query);
      assert.deepEqual(got, { search: want, count: want.length, sorted: want, scroll: want, aggs: want.length }, what);
      // The complement, which the store answers by the same bounds.
      const not = await call(srv, 'POST', '/mathdates/_search', { query: { bool: { must_not: [query] } }, size: 100 });
      const all = ['jul1', 'jun1', 'jun15', 'jun30', 'may31', 'none'];
      assert.deepEqual(ids(not), all.filter((id) => !want.includes(id)), `${what} (must_not)`);
    }
  });

  test('date math past the supported years is refused, naming the bound, on every road', async () => {
    assert.equal((await create('fardates')).status, 200);
    await loadDocs(srv, 'fardates', [['old', { dt: '0001-01-01' }], ['new', { dt: '2024-05-01' }], ['none', { k: 'x' }]]);
    const years = 'outside the supported years -30000 to 30000';
    const epoch = 'outside the 64-bit range of epoch milliseconds';
    // [label, query, words the reason holds]
    const refused = [
      ['gte far back', { range: { dt: { gte: 'now-100000y' } } }, ['[gte]', '[dt]', '[now-100000y]', years]],
      ['lt far ahead', { range: { dt: { lt: 'now+100000y' } } }, ['[lt]', '[now+100000y]', years]],
      ['under must_not', { bool: { must_not: [{ range: { dt: { gte: 'now-100000y' } } }] } }, ['[gte]', '[now-100000y]', years]],
      ['in a filter beside text', { bool: { must: [{ match_all: {} }], filter: [{ range: { dt: { lte: '2024-01-01||-40000y/d' } } }] } }, ['[lte]', '[2024-01-01||-40000y/d]', years]],
      ['in fixed units', { range: { dt: { gt: 'now-40000000d' } } }, ['[gt]', years]],
      ['a term', { term: { dt: 'now+50000y' } }, ['[term]', '[now+50000y]', years]],
      ['terms under must_not', { bool: { must_not: [{ terms: { dt: ['2024-05-01', 'now-99999y'] } }] } }, ['[terms]', '[now-99999y]', years]],
      ['epoch milliseconds past 64 bits', { range: { dt: { gte: '99999999999999999999' } } }, ['[gte]', epoch]],
      ['a number past 64 bits', { range: { dt: { lte: 1e30 } } }, ['[lte]', epoch]],
    ];
    const check = (r, what, words) => {
      assert.equal(r.status, 400, `${what}: ${r.text}`);
      for (const w of words) assert.ok(r.json.error.reason.includes(w), `${what}: ${r.json.error.reason} lacks ${w}`);
    };
    for (const [what, query, words] of refused) {
      check(await call(srv, 'POST', '/fardates/_search', { query }), what, words);
      check(await call(srv, 'POST', '/fardates/_count', { query }), `${what} (count)`, words);
      check(await call(srv, 'POST', '/fardates/_search', { query, sort: [{ dt: 'asc' }] }), `${what} (sorted)`, words);
      check(await call(srv, 'POST', '/fardates/_search', { size: 0, aggs: { q: { filter: query } } }), `${what} (filter aggregation)`, words);
      check(await call(srv, 'POST', '/fardates/_delete_by_query?refresh=true', { query }), `${what} (delete by query)`, words);
    }
    // Nothing was deleted; dates within the supported years still compare.
    assert.equal((await call(srv, 'POST', '/fardates/_count', {})).json.count, 3);
    for (const [what, query, want] of [
      ['29,000 years back', { range: { dt: { gte: 'now-29000y' } } }, ['new', 'old']],
      ['29,000 years back, negated', { bool: { must_not: [{ range: { dt: { gte: 'now-29000y' } } }] } }, ['none']],
      ['before year 2', { range: { dt: { lt: '0002-01-01' } } }, ['old']],
      ['25,000 years ahead', { range: { dt: { lte: 'now+25000y/y' } } }, ['new', 'old']],
    ]) {
      const got = await everyRoad('fardates', query);
      assert.deepEqual(got, { search: want, count: want.length, sorted: want, scroll: want, aggs: want.length }, what);
    }
  });

  test('histograms show the empty buckets between their first and last key', async () => {
    assert.equal((await create('gaps')).status, 200);
    await loadDocs(srv, 'gaps', [['1', { n: -2, dt: '2024-01-01' }], ['2', { n: 7, dt: '2024-01-04' }]]);
    const r = await call(srv, 'POST', '/gaps/_search', {
      size: 0,
      aggs: {
        h: { histogram: { field: 'n', interval: 5 } },
        strict: { histogram: { field: 'n', interval: 5, min_doc_count: 1 } },
        d: { date_histogram: { field: 'dt', calendar_interval: '1d' } },
      },
    });
    assert.equal(r.status, 200, r.text);
    const a = r.json.aggregations;
    assert.deepEqual(a.h.buckets.map((b) => [b.key, b.doc_count]), [[-5, 1], [0, 0], [5, 1]]);
    assert.deepEqual(a.strict.buckets.map((b) => [b.key, b.doc_count]), [[-5, 1], [5, 1]]);
    assert.deepEqual(a.d.buckets.map((b) => b.doc_count), [1, 0, 0, 1]);
    // The bucket limit counts the empty buckets too.
    const wide = await call(srv, 'POST', '/gaps/_search', { size: 0, aggs: { h: { histogram: { field: 'n', interval: 0.0001 } } } });
    assertError(wide, 400, 'too_many_buckets_exception');
  });

  test('aggregations merged across indexes keep their kind order and shape', async () => {
    for (const [index, values] of [['ha', [0, 10, 10]], ['hb', [5, 25]]]) {
      assert.equal((await create(index)).status, 200);
      await loadDocs(srv, index, values.map((n, i) => [`${index}${i}`, { n, k: `k${n}` }]));
    }
    const r = await call(srv, 'POST', '/ha,hb/_search', {
      size: 0,
      aggs: {
        h: { histogram: { field: 'n', interval: 5 } },
        r: { range: { field: 'n', ranges: [{ to: 6 }, { from: 6 }] } },
        t: { terms: { field: 'k' } },
      },
    });
    assert.equal(r.status, 200, r.text);
    const a = r.json.aggregations;
    assert.deepEqual(Object.keys(a.h), ['buckets']);
    assert.deepEqual(a.h.buckets.map((b) => [b.key, b.doc_count]), [[0, 1], [5, 1], [10, 2], [15, 0], [20, 0], [25, 1]]);
    assert.deepEqual(Object.keys(a.r), ['buckets']);
    assert.deepEqual(a.r.buckets.map((b) => [b.key, b.doc_count]), [['*-6.0', 2], ['6.0-*', 3]]);
    assert.deepEqual(Object.keys(a.t), ['doc_count_error_upper_bound', 'sum_other_doc_count', 'buckets']);
    assert.deepEqual(a.t.buckets[0], { key: 'k10', doc_count: 2 });
  });

  test('ranges merged across indexes keep each requested range, equal ones apart', async () => {
    const props = { n: { type: 'long' }, dt: { type: 'date' }, g: { type: 'geo_point' } };
    await create('n2a', props);
    await create('n2b', props);
    await loadDocs(srv, 'n2a', [['a', { n: -3, dt: '2023-06-01', g: { lat: 0, lon: 0 } }]]);
    await loadDocs(srv, 'n2b', [['b', { n: 7, dt: '2024-06-01', g: { lat: 0, lon: 10 } }]]);
    const geo = (ranges) => ({ geo_distance: { field: 'g', origin: { lat: 0, lon: 0 }, unit: 'km', ranges } });
    // [label, aggregation, [key, count] per bucket by lower bound (request order among equals)]
    const table = [
      ['range, two equal', { range: { field: 'n', ranges: [{ from: 6 }, { to: 0 }, { to: 0 }] } }, [['*-0.0', 1], ['*-0.0', 1], ['6.0-*', 1]]],
      ['range, one key for two ranges', { range: { field: 'n', ranges: [{ key: 'low', to: 0 }, { key: 'low', from: -10, to: 10 }] } }, [['low', 1], ['low', 2]]],
      ['date_range, two equal', { date_range: { field: 'dt', ranges: [{ to: '2024-01-01' }, { to: '2024-01-01' }, { from: '2024-01-01' }] } }, [['*-2024-01-01T00:00:00.000Z', 1], ['*-2024-01-01T00:00:00.000Z', 1], ['2024-01-01T00:00:00.000Z-*', 1]]],
      ['geo_distance, two equal rings', geo([{ to: 100 }, { to: 100 }, { from: 100 }]), [['*-100.0', 1], ['*-100.0', 1], ['100.0-*', 1]]],
    ];
    const pairs = (o) => o.buckets.map((b) => [b.key, b.doc_count]);
    for (const [what, agg, want] of table) {
      const r = await call(srv, 'POST', '/n2a,n2b/_search', { size: 0, aggs: { r: agg, f: { filter: { match_all: {} }, aggs: { r: agg } } } });
      assert.equal(r.status, 200, `${what}: ${r.text}`);
      assert.deepEqual(pairs(r.json.aggregations.r), want, what);
      assert.deepEqual(pairs(r.json.aggregations.f.r), want, `${what} (below a filter)`);
      const m = await call(srv, 'POST', '/_msearch', `${JSON.stringify({ index: 'n2a,n2b' })}\n${JSON.stringify({ size: 0, aggs: { r: agg } })}\n`, { 'content-type': 'application/x-ndjson' });
      assert.equal(m.status, 200, m.text);
      assert.deepEqual(pairs(m.json.responses[0].aggregations.r), want, `${what} (msearch)`);
    }
  });

  test('bulk update items follow the single update rules', async () => {
    assert.equal((await create('upd')).status, 200);
    const lines = [
      { update: { _index: 'upd', _id: 'missing' } }, { doc: { n: 1 } },
      { update: { _index: 'upd', _id: 'up' } }, { doc: { n: 1 }, upsert: { n: 7 } },
      { update: { _index: 'upd', _id: 'dau' } }, { doc: { n: 2 }, doc_as_upsert: true },
      { update: { _index: 'upd', _id: 'up' } }, { doc: { k: 'x' }, upsert: { n: 99 } },
      { update: { _index: 'upd', _id: 'nodoc' } }, { upsert: { n: 3 } },
    ];
    const r = await call(srv, 'POST', '/_bulk', lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
    assert.equal(r.status, 200, r.text);
    const items = r.json.items.map((i) => i.update);
    assert.equal(r.json.errors, true);
    assert.equal(items[0].status, 404);
    assert.equal(items[0].error.type, 'document_missing_exception');
    assert.equal(items[0].error.reason, '[missing]: document missing');
    assert.deepEqual([items[1].status, items[1].result], [201, 'created']);
    assert.deepEqual([items[2].status, items[2].result], [201, 'created']);
    assert.deepEqual([items[3].status, items[3].result], [200, 'updated']);
    // The same body on the single route is refused the same way.
    const single = await call(srv, 'POST', '/upd/_update/nodoc2', { upsert: { n: 3 } });
    assert.equal(items[4].status, single.status);
    assert.equal(items[4].error.type, single.json.error.type);
    const got = async (id) => (await call(srv, 'GET', `/upd/_doc/${id}`)).json;
    assert.equal((await got('missing')).found, false);
    assert.deepEqual((await got('up'))._source, { n: 7, k: 'x' });
    assert.deepEqual((await got('dau'))._source, { n: 2 });
  });

  test('scrolls over a comma list are refused as the client\'s; field sorts merge', async () => {
    const sort = await call(srv, 'POST', '/ha,hb/_search', { sort: [{ n: 'asc' }] });
    assert.equal(sort.status, 200, sort.text);
    const values = sort.json.hits.hits.map((h) => h.sort[0]).filter((v) => v !== null);
    assert.deepEqual(values, [...values].sort((x, y) => x - y));
    const scroll = await call(srv, 'POST', '/ha,hb/_search?scroll=1m', {});
    assertError(scroll, 400, 'illegal_argument_exception');
    assert.match(scroll.json.error.reason, /scroll across multiple indices is not supported/);
  });

  test('a bool nested in query context is scored as its flat form', async () => {
    const pairs = [
      [{ bool: { must: { bool: { should: [{ match: { t: 'cat' } }] } } } }, { match: { t: 'cat' } }],
      [
        { bool: { must: [{ bool: { should: [{ match: { t: 'cat' } }, { match: { t: 'fox' } }] } }], filter: [{ exists: { field: 't' } }] } },
        { bool: { should: [{ match: { t: 'cat' } }, { match: { t: 'fox' } }], minimum_should_match: 1, filter: [{ exists: { field: 't' } }] } },
      ],
      [{ bool: { should: [{ bool: { should: [{ match: { t: 'dog' } }, { match: { t: 'fox' } }] } }] } }, { bool: { should: [{ match: { t: 'dog' } }, { match: { t: 'fox' } }] } }],
    ];
    for (const [nested, flat] of pairs) {
      const a = await call(srv, 'POST', '/words/_search?trace=true', { query: nested });
      const b = await call(srv, 'POST', '/words/_search?trace=true', { query: flat });
      assert.equal(a.status, 200, a.text);
      assert.equal(a.json.trace.plan, b.json.trace.plan, JSON.stringify(nested));
      assert.notEqual(a.json.trace.plan, 'scan_predicate');
      const scored = (r) => r.json.hits.hits.map((h) => [h._id, h._score]);
      assert.deepEqual(scored(a), scored(b), JSON.stringify(nested));
      assert.ok(a.json.hits.hits.some((h) => h._score !== 1), a.text);
    }
  });

  test('a recorded search-UI query body is ranked by relevance', async () => {
    assert.equal((await create('movies', { title: { type: 'text' }, genre: { type: 'keyword' }, year: { type: 'long' } })).status, 200);
    await loadDocs(srv, 'movies', [
      ['1', { title: 'The Matrix', genre: 'scifi', year: 1999 }],
      ['2', { title: 'The Matrix Reloaded', genre: 'scifi', year: 2003 }],
      ['3', { title: 'The Matrix Revolutions matrix', genre: 'scifi', year: 2003 }],
      ['4', { title: 'Toy Story', genre: 'family', year: 1995 }],
    ]);
    const body = JSON.parse(fs.readFileSync(new URL('./fixtures/search_ui_query.json', import.meta.url), 'utf8'));
    const r = await call(srv, 'POST', '/movies/_search?trace=true', body);
    assert.equal(r.status, 200, r.text);
    assert.notEqual(r.json.trace.plan, 'scan_predicate');
    assert.deepEqual(ids(r), ['1', '2', '3']);
    const scores = r.json.hits.hits.map((h) => h._score);
    assert.ok(new Set(scores).size > 1, r.text);
    assert.deepEqual(scores, [...scores].sort((x, y) => y - x));
    assert.ok(r.json.aggregations.genre.buckets.length > 0);
  });
});
