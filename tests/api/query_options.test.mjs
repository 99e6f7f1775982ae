// Settings and query options that change which documents answer, through the Elasticsearch
// client: an analyzer's own stopwords and the built-in stop and english analyzers drop stopwords
// on documents and queries while a dropped word keeps its position (so a phrase does not join
// the words around it, unless its slop allows), on the store's road and on the per-document one;
// lenient text queries; _id and _index wherever a query stands (top level, filters, must_not,
// counts, aggregation filters, delete by query, several indexes), other metadata fields refused;
// terminate_after on counts and searches; a keyword's ignore_above, in queries, aggregations
// and sorts.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client } from '@elastic/elasticsearch';

import { startServer } from './lib/server.mjs';

const STOP_FIELDS = ['std_en', 'std_list', 'typed_stop', 'typed_en', 'builtin_stop', 'builtin_en'];
// The built-in analyzers; the other fields use the index's analyzer of their own name.
const ANALYZER = { builtin_stop: 'stop', builtin_en: 'english' };

describe('query options and metadata fields through the Elasticsearch client', () => {
  let srv;
  let es;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' } });
    es = new Client({ node: srv.url });
    await es.indices.create({
      index: 'words',
      settings: {
        analysis: {
          analyzer: {
            std_en: { type: 'standard', stopwords: '_english_' },
            std_list: { type: 'standard', stopwords: ['the', 'a'] },
            typed_stop: { type: 'stop' },
            typed_en: { type: 'english' },
          },
        },
      },
      mappings: {
        properties: {
          ...Object.fromEntries(STOP_FIELDS.map((f) => [f, { type: 'text', analyzer: ANALYZER[f] ?? f }])),
          plain: { type: 'text' },
          tag: { type: 'keyword', ignore_above: 5 },
          day: { type: 'date' },
          n: { type: 'integer' },
        },
      },
    });
    const text = { 1: 'quick the fox', 2: 'quick fox', 3: 'the slow dog' };
    const docs = [1, 2, 3].map((i) => ({
      ...Object.fromEntries([...STOP_FIELDS, 'plain'].map((f) => [f, text[i]])),
      tag: ['short', 'waytoolong', 'tiny'][i - 1],
      day: `2024-01-0${i}`,
      n: i,
    }));
    await es.bulk({ refresh: true, operations: docs.flatMap((d, i) => [{ index: { _index: 'words', _id: String(i + 1) } }, d]) });
    await es.indices.create({ index: 'other', mappings: { properties: { plain: { type: 'text' } } } });
    await es.index({ index: 'other', id: '1', document: { plain: 'quick fox' }, refresh: true });
  });
  after(async () => {
    await es?.close();
    await srv?.stop();
  });

  const ids = (r) => r.hits.hits.map((h) => `${h._index}/${h._id}`).sort();
  const search = (query, extra = {}) => es.search({ index: 'words', size: 50, query, ...extra });
  // The same query on the store's road and, inside a bool whose must_not no document meets on
  // an unmapped field, on the per-document road.
  const bothRoads = (query) => [query, { bool: { must: [query], must_not: [{ term: { nowhere: 'x' } }] } }];

  test('stopwords of every analyzer kind are dropped from documents and queries', async () => {
    for (const f of STOP_FIELDS) {
      const the = await search({ match: { [f]: 'the' } });
      assert.deepEqual(ids(the), [], `${f}: "the" is a stopword`);
      const dog = await search({ match: { [f]: { query: 'the dog', operator: 'and' } } });
      assert.deepEqual(ids(dog), ['words/3'], `${f}: the stopword asks nothing of the document`);
    }
    // A field without stopwords keeps them.
    assert.deepEqual(ids(await search({ match: { plain: 'the' } })), ['words/1', 'words/3']);
    const tokens = await es.indices.analyze({ index: 'words', field: 'std_en', text: 'quick the fox' });
    assert.deepEqual(tokens.tokens.map((t) => [t.token, t.position]), [['quick', 0], ['fox', 2]]);
  });

  test('a dropped stopword keeps its place: phrases do not join the words around it', async () => {
    for (const f of STOP_FIELDS) {
      for (const q of bothRoads({ match_phrase: { [f]: 'quick fox' } }))
        assert.deepEqual(ids(await search(q)), ['words/2'], `${f} ${JSON.stringify(q)}`);
      for (const q of bothRoads({ match_phrase: { [f]: { query: 'quick fox', slop: 1 } } }))
        assert.deepEqual(ids(await search(q)), ['words/1', 'words/2'], `${f} slop 1`);
      for (const q of bothRoads({ match_phrase: { [f]: 'quick the fox' } }))
        assert.deepEqual(ids(await search(q)), ['words/1'], `${f}: the phrase with its stopword`);
    }
  });

  test('stopwords and patterns the server cannot read are refused when the index is made', async () => {
    for (const [def, says] of [
      [{ type: 'standard', stopwords_path: 'stop.txt' }, /stopword/],
      [{ type: 'stop', stopwords: '_french_' }, /stopword/],
      [{ type: 'pattern', pattern: '[' }, /invalid pattern \[\[\]/],
      [{ type: 'pattern', pattern: '(?<=a)b' }, /invalid pattern/],
    ]) {
      await assert.rejects(
        es.indices.create({ index: 'refused', settings: { analysis: { analyzer: { a: def } } }, mappings: { properties: { t: { type: 'text', analyzer: 'a' } } } }),
        (e) => e.meta.statusCode === 400 && says.test(e.message),
      );
    }
    assert.equal(await es.indices.exists({ index: 'refused' }), false);
  });

  test('lenient queries match nothing on a field that cannot hold the text', async () => {
    const cases = [
      { match: { day: { query: 'fox', lenient: true } } },
      { match: { n: { query: 'fox', lenient: true } } },
      { multi_match: { query: 'fox', fields: ['plain', 'day', 'n'], lenient: true } },
      { query_string: { query: 'fox', fields: ['plain', 'day', 'n'], lenient: true } },
      { query_string: { query: 'fox', lenient: true } },
      { simple_query_string: { query: 'fox', fields: ['plain', 'day'], lenient: true } },
      { query_string: { query: 'plain:fox OR day:fox', lenient: true } },
    ];
    const want = { 0: [], 1: [] };
    for (const [i, q] of cases.entries()) {
      const expected = want[i] ?? ['words/1', 'words/2'];
      assert.deepEqual(ids(await search(q)), expected, JSON.stringify(q));
    }
    // Without lenient a word on a date is still refused.
    await assert.rejects(search({ match: { day: 'fox' } }), (e) => e.meta.statusCode === 400);
  });

  test('_id as client libraries ask for it, on every road', async () => {
    const roads = (leaf) => [
      leaf,
      { bool: { filter: [leaf] } },
      { bool: { must: [{ match: { plain: 'fox' } }], filter: [leaf] } },
      { constant_score: { filter: leaf } },
    ];
    for (const leaf of [{ term: { _id: '1' } }, { terms: { _id: ['1', '9'] } }, { match: { _id: '1' } }, { ids: { values: ['1'] } }]) {
      for (const q of roads(leaf)) assert.deepEqual(ids(await search(q)), ['words/1'], JSON.stringify(q));
      const not = await search({ bool: { must_not: [leaf] } });
      assert.deepEqual(ids(not), ['words/2', 'words/3'], `must_not ${JSON.stringify(leaf)}`);
      assert.equal((await es.count({ index: 'words', query: { bool: { filter: [leaf] } } })).count, 1);
    }
    assert.deepEqual(ids(await search({ query_string: { query: '_id:2' } })), ['words/2']);
    assert.equal((await search({ exists: { field: '_id' } })).hits.total.value, 3);
    const agg = await es.search({
      index: 'words',
      size: 0,
      aggs: { one: { filter: { terms: { _id: ['1', '3'] } } } },
    });
    assert.equal(agg.aggregations.one.doc_count, 2);
    await assert.rejects(search({ prefix: { _id: '1' } }), (e) => e.meta.statusCode === 400 && /_id/.test(e.message));
  });

  test('_index filters a search over several indexes', async () => {
    const over = (query) => es.search({ index: 'words,other', size: 50, query });
    const fox = { match: { plain: 'fox' } };
    for (const leaf of [{ term: { _index: 'other' } }, { terms: { _index: ['other', 'nothing'] } }, { match: { _index: 'other' } }, { wildcard: { _index: 'ot*' } }, { prefix: { _index: 'oth' } }]) {
      assert.deepEqual(ids(await over({ bool: { must: [fox], filter: [leaf] } })), ['other/1'], JSON.stringify(leaf));
      assert.deepEqual(ids(await over({ bool: { must: [fox], must_not: [leaf] } })), ['words/1', 'words/2']);
    }
    assert.deepEqual(ids(await over({ query_string: { query: '_index:words AND plain:fox' } })), ['words/1', 'words/2']);
    assert.equal((await es.count({ index: 'words,other', query: { term: { _index: 'words' } } })).count, 3);
  });

  test('metadata fields no query reads are refused, naming the field', async () => {
    for (const [q, field] of [
      [{ term: { _seq_no: 1 } }, '_seq_no'],
      [{ exists: { field: '_source' } }, '_source'],
      [{ bool: { filter: [{ range: { _version: { gte: 1 } } }] } }, '_version'],
    ]) {
      await assert.rejects(search(q), (e) => e.meta.statusCode === 400 && e.message.includes(`[${field}]`));
      await assert.rejects(es.count({ index: 'words', query: q }), (e) => e.meta.statusCode === 400);
    }
  });

  test('terminate_after stops counting and searching at that many matches of each index', async () => {
    const c = await es.count({ index: 'words', terminate_after: 1 });
    assert.equal(c.count, 1);
    assert.equal(c.terminated_early, true);
    assert.equal((await es.count({ index: 'words', terminate_after: 10 })).count, 3);
    // In the body, and in the URL as some clients send it.
    const inBody = await search({ match_all: {} }, { terminate_after: 1 });
    const inUrl = await es.search({ index: 'words', query: { match_all: {} } }, { querystring: { terminate_after: 1 } });
    for (const r of [inBody, inUrl])
      assert.deepEqual([r.hits.hits.length, r.hits.total, r.terminated_early], [1, { value: 1, relation: 'eq' }, true]);
    const paged = await search({ match_all: {} }, { terminate_after: 2, from: 1 });
    assert.equal(paged.hits.hits.length, 1);
    // A bound no index reaches changes nothing; over two indexes each stops at its own.
    const wide = await search({ match_all: {} }, { terminate_after: 100000 });
    assert.deepEqual([wide.hits.total.value, wide.terminated_early], [3, undefined]);
    const two = await es.search({ index: 'words,other', size: 50, terminate_after: 1, query: { match_all: {} } });
    assert.deepEqual([two.hits.total.value, two.hits.hits.length, two.terminated_early], [2, 2, true]);
    await assert.rejects(search({ match_all: {} }, { terminate_after: -1 }), (e) => e.meta.statusCode === 400);
    // A scroll's later pages would pass the bound: refused rather than run unbounded.
    await assert.rejects(search({ match_all: {} }, { terminate_after: 1, scroll: '1m' }), (e) => e.meta.statusCode === 501);
  });

  test('a keyword value past ignore_above stays in the source but is not indexed', async () => {
    for (const q of [{ term: { tag: 'waytoolong' } }, { terms: { tag: ['waytoolong'] } }, { match: { tag: 'waytoolong' } }])
      for (const road of bothRoads(q)) assert.deepEqual(ids(await search(road)), [], JSON.stringify(road));
    assert.deepEqual(ids(await search({ term: { tag: 'short' } })), ['words/1']);
    assert.deepEqual(ids(await search({ exists: { field: 'tag' } })), ['words/1', 'words/3']);
    const kept = await es.get({ index: 'words', id: '2' });
    assert.equal(kept._source.tag, 'waytoolong');
    const agg = await es.search({ index: 'words', size: 0, aggs: { t: { terms: { field: 'tag' } } } });
    assert.deepEqual(agg.aggregations.t.buckets.map((b) => b.key).sort(), ['short', 'tiny']);
  });

  test('ignore_above holds in every aggregation and sort, whatever else the request reads', async () => {
    await es.indices.create({
      index: 'kept',
      mappings: { properties: { k: { type: 'keyword', ignore_above: 5 }, tags: { type: 'keyword', array: true } } },
    });
    await es.bulk({
      refresh: true,
      operations: [{ index: { _index: 'kept', _id: '1' } }, { k: 'abc', tags: ['x'] }, { index: { _index: 'kept', _id: '2' } }, { k: 'abcdefgh', tags: ['y', 'z'] }],
    });
    // Alone (typed columns), beside an aggregation of a list field, under a query on one: the
    // last two read the stored documents.
    const beside = { t: { terms: { field: 'tags' } } };
    const roads = [
      [{}, {}, ['1', '2']],
      [beside, {}, ['1', '2']],
      [{}, { query: { term: { tags: 'y' } } }, ['2']],
      [{}, { query: { terms: { tags: ['x', 'y'] } } }, ['1', '2']],
    ];
    for (const [more, query, hits] of roads) {
      const r = await es.search({
        index: 'kept',
        size: 0,
        ...query,
        aggs: {
          ...more,
          k: { terms: { field: 'k' } },
          c: { cardinality: { field: 'k' } },
          v: { value_count: { field: 'k' } },
          m: { missing: { field: 'k' } },
          comp: { composite: { sources: [{ k: { terms: { field: 'k' } } }] } },
          mt: { multi_terms: { terms: [{ field: 'k' }, { field: 'k' }] } },
        },
      });
      const a = r.aggregations;
      const short = hits.includes('1') ? 1 : 0;
      const why = JSON.stringify({ more, query });
      assert.deepEqual(a.k.buckets.map((b) => b.key), short ? ['abc'] : [], why);
      assert.deepEqual([a.c.value, a.v.value, a.m.doc_count], [short, short, hits.length - short], why);
      assert.deepEqual(a.comp.buckets.map((b) => b.key.k), short ? ['abc'] : [], why);
      assert.deepEqual(a.mt.buckets.map((b) => b.key), short ? [['abc', 'abc']] : [], why);
      // A sort reads no value past it either: such a document sorts as one without the field.
      for (const order of ['asc', 'desc']) {
        const s = await es.search({ index: 'kept', ...query, _source: false, sort: [{ k: order }], aggs: more });
        assert.deepEqual(s.hits.hits.map((h) => [h._id, h.sort[0]]), hits.map((id) => [id, id === '1' ? 'abc' : null]), `${why} ${order}`);
      }
    }
  });

  test('delete by query takes _id and _index', async () => {
    await es.index({ index: 'other', id: '2', document: { plain: 'gone' }, refresh: true });
    await es.index({ index: 'other', id: '3', document: { plain: 'gone too' }, refresh: true });
    const byIds = await es.deleteByQuery({ index: 'other', refresh: true, query: { terms: { _id: ['2'] } } });
    assert.equal(byIds.deleted, 1);
    const inFilter = await es.deleteByQuery({
      index: 'other',
      refresh: true,
      query: { bool: { filter: [{ term: { _id: '3' } }, { term: { _index: 'other' } }] } },
    });
    assert.equal(inFilter.deleted, 1);
    const none = await es.deleteByQuery({ index: 'other', refresh: true, query: { term: { _index: 'words' } } });
    assert.equal(none.deleted, 0);
    assert.equal((await es.count({ index: 'other' })).count, 1);
  });
});
