// Query forms whose meaning depends on the index's fields, on every road a query can take:
// query_string and simple_query_string (field:value, ranges, wildcards, "*", "*:*", field:*)
// at the top, in each bool slot, in constant_score, behind an alerting rule's time range, in
// _count, in filter aggregations and in _delete_by_query; match_bool_prefix and
// match_phrase_prefix; boosts and field patterns in multi_match and the query strings' field
// lists; phrases and query strings under must_not and in _delete_by_query. Bodies are sent
// through the OpenSearch client, as the dashboards and alerting tools that send them do.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { Client } from '@opensearch-project/opensearch';

import { serverWithClient } from './lib/clients.mjs';

const DAY = 86400000;
const T0 = Date.UTC(2024, 0, 1);
const WORDS = ['disk full', 'timeout reached', 'user login', 'disk timeout', 'cache miss'];

// Thirty log lines; every 4th is an error, two have no message and two no number.
const LOGS = Array.from({ length: 30 }, (_, i) => {
  const doc = {
    level: i % 4 === 0 ? 'error' : i % 4 === 1 ? 'warn' : 'info',
    '@timestamp': new Date(T0 + i * DAY).toISOString(),
  };
  if (i !== 13 && i !== 17) doc.n = i;
  if (i !== 7 && i !== 11) doc.message = `request ${WORDS[i % WORDS.length]} on node${i % 3}`;
  return [`l${i}`, doc];
});

const has = (d, w) => d.message !== undefined && d.message.split(/[^a-z0-9]+/).includes(w);
const day = (d) => Math.floor((Date.parse(d['@timestamp']) - T0) / DAY) + 1;

// [query string, what it selects]
const FORMS = [
  ['level:error', (d) => d.level === 'error'],
  ['level:err*', (d) => d.level === 'error'],
  ['lev*:warn', (d) => d.level === 'warn'],
  ['level:e?ror', (d) => d.level === 'error'],
  ['message:timeout', (d) => has(d, 'timeout')],
  ['message:tim*', (d) => has(d, 'timeout')],
  ['message:"disk timeout"', (d) => d.message?.includes('disk timeout')],
  ['n:[1 TO 5]', (d) => d.n >= 1 && d.n <= 5],
  ['n:{1 TO 5}', (d) => d.n > 1 && d.n < 5],
  ['n:[25 TO *]', (d) => d.n >= 25],
  ['n:>20', (d) => d.n > 20],
  ['n:<=3', (d) => d.n <= 3],
  ['@timestamp:[2024-01-05 TO 2024-01-10]', (d) => day(d) >= 5 && day(d) <= 10],
  ['@timestamp:<2024-01-03', (d) => day(d) < 3],
  ['*', () => true],
  ['*:*', () => true],
  ['message:*', (d) => d.message !== undefined],
  ['n:*', (d) => d.n !== undefined],
  ['level:*', () => true],
  ['@timestamp:*', () => true],
  ['_exists_:message', (d) => d.message !== undefined],
  ['level:error AND n:>10', (d) => d.level === 'error' && d.n > 10],
  ['level:error OR message:login', (d) => d.level === 'error' || has(d, 'login')],
  ['level:(error OR warn) AND NOT message:disk', (d) => d.level !== 'info' && !has(d, 'disk')],
  ['-level:error', (d) => d.level !== 'error'],
  ['disk', (d) => has(d, 'disk')],
];

const ALL = LOGS.map(([id]) => id).sort();
const idsOf = (body) => body.hits.hits.map((h) => h._id).sort();

describe('query forms on every road', () => {
  const ctx = serverWithClient((url) => new Client({ node: url }));
  const os = () => ctx.client;

  async function load(index) {
    await os().indices.delete({ index }, { ignore: [404] });
    await os().indices.create({
      index,
      body: {
        mappings: {
          properties: {
            level: { type: 'keyword' },
            message: { type: 'text' },
            n: { type: 'long' },
            '@timestamp': { type: 'date' },
          },
        },
      },
    });
    const body = LOGS.flatMap(([id, doc]) => [{ index: { _index: index, _id: id } }, doc]);
    const r = await os().bulk({ body, refresh: true });
    assert.equal(r.body.errors, false);
  }

  const search = async (index, query) =>
    idsOf((await os().search({ index, body: { query, size: 100, _source: false } })).body);

  test('query_string means the same at the top, in every bool slot, in constant_score, _count and filter aggregations', async () => {
    await load('logs');
    for (const [text, pred] of FORMS) {
      const want = LOGS.filter(([, d]) => pred(d)).map(([id]) => id).sort();
      const rest = ALL.filter((id) => !want.includes(id));
      {
        const q = { query_string: { query: text } };
        const label = text;
        assert.deepEqual(await search('logs', q), want, `top level: ${label}`);
        assert.deepEqual(await search('logs', { bool: { must: [q] } }), want, `must: ${label}`);
        assert.deepEqual(await search('logs', { bool: { filter: [q] } }), want, `filter: ${label}`);
        assert.deepEqual(await search('logs', { bool: { should: [q] } }), want, `should: ${label}`);
        assert.deepEqual(await search('logs', { bool: { must_not: [q] } }), rest, `must_not: ${label}`);
        assert.deepEqual(await search('logs', { constant_score: { filter: q } }), want, `constant_score: ${label}`);
        const counted = await os().count({ index: 'logs', body: { query: q } });
        assert.equal(counted.body.count, want.length, `_count: ${label}`);
        const agg = await os().search({ index: 'logs', body: { size: 0, aggs: { f: { filter: q }, m: { filters: { filters: { a: q } } } } } });
        assert.equal(agg.body.aggregations.f.doc_count, want.length, `filter aggregation: ${label}`);
        assert.equal(agg.body.aggregations.m.buckets.a.doc_count, want.length, `filters aggregation: ${label}`);
        // An alerting rule: the clause beside the time range of its window.
        const rule = { bool: { filter: [{ range: { '@timestamp': { gte: '2024-01-01T00:00:00Z', lte: 'now' } } }, q] } };
        assert.deepEqual(await search('logs', rule), want, `alerting rule: ${label}`);
      }
    }
  });

  test('query_string and simple_query_string delete exactly what they select', async () => {
    const cases = [
      ['level:error', { query_string: { query: 'level:error' } }, (d) => d.level === 'error'],
      ['in a filter', { bool: { filter: { query_string: { query: 'message:disk AND n:<15' } } } }, (d) => has(d, 'disk') && d.n < 15],
      ['a range', { query_string: { query: 'n:[10 TO 12]' } }, (d) => d.n >= 10 && d.n <= 12],
      ['simple', { simple_query_string: { query: 'timeout | login', fields: ['message'] } }, (d) => has(d, 'timeout') || has(d, 'login')],
      ['a phrase under must_not', { bool: { must: { term: { level: 'info' } }, must_not: { match_phrase: { message: 'cache miss' } } } }, (d) => d.level === 'info' && !d.message?.includes('cache miss')],
      ['full text', { match: { message: 'node1' } }, (d) => has(d, 'node1')],
    ];
    for (const [what, query, pred] of cases) {
      await load('dbq');
      const want = LOGS.filter(([, d]) => pred(d)).map(([id]) => id);
      const r = await os().deleteByQuery({ index: 'dbq', body: { query }, refresh: true });
      assert.equal(r.body.deleted, want.length, what);
      assert.deepEqual(await search('dbq', { match_all: {} }), ALL.filter((id) => !want.includes(id)), what);
    }
  });

  test('simple_query_string: its operators, and a colon is part of a word', async () => {
    await load('simple');
    const cases = [
      [{ query: 'error', fields: ['level'] }, (d) => d.level === 'error'],
      [{ query: 'disk | login', fields: ['message'] }, (d) => has(d, 'disk') || has(d, 'login')],
      [{ query: 'disk + timeout', fields: ['message'] }, (d) => has(d, 'disk') && has(d, 'timeout')],
      [{ query: 'disk -timeout', fields: ['message'], default_operator: 'and' }, (d) => has(d, 'disk') && !has(d, 'timeout')],
      [{ query: '"timeout reached"', fields: ['message'] }, (d) => d.message?.includes('timeout reached')],
      [{ query: 'tim*', fields: ['message'] }, (d) => has(d, 'timeout')],
      [{ query: 'err* | node2', fields: ['level', 'message'] }, (d) => d.level === 'error' || has(d, 'node2')],
      [{ query: '*' }, () => true],
    ];
    for (const [body, pred] of cases) {
      const want = LOGS.filter(([, d]) => pred(d)).map(([id]) => id).sort();
      const q = { simple_query_string: body };
      assert.deepEqual(await search('simple', q), want, JSON.stringify(body));
      assert.deepEqual(await search('simple', { bool: { filter: [q] } }), want, `filter ${JSON.stringify(body)}`);
    }

    await os().indices.create({ index: 'words', body: { mappings: { properties: { t: { type: 'text' } } } } });
    const docs = ['Æther:istanbul', 'istanbul by night', 'the aether', 'ankara'];
    const body = docs.flatMap((t, i) => [{ index: { _index: 'words', _id: String(i) } }, { t }]);
    await os().bulk({ body, refresh: true });
    const ask = async (query) =>
      (await os().search({ index: 'words', body: { query, highlight: { fields: { t: {} } } } })).body.hits.hits;
    const asMatch = await ask({ match: { t: 'Æther:istanbul' } });
    const asSimple = await ask({ simple_query_string: { query: 'Æther:istanbul', fields: ['t'] } });
    assert.deepEqual(asSimple.map((h) => h._id).sort(), ['0', '1', '2']);
    assert.deepEqual(asSimple.map((h) => [h._id, h._score]), asMatch.map((h) => [h._id, h._score]));
    for (const h of asSimple) assert.ok(h.highlight?.t?.[0]?.includes('<em>'), JSON.stringify(h));
    // Every text field when the query names none.
    const bare = await ask({ simple_query_string: { query: 'Æther:istanbul' } });
    assert.deepEqual(bare.map((h) => h._id).sort(), ['0', '1', '2']);
  });

  test('match_bool_prefix counts its words; match_phrase_prefix keeps their order', async () => {
    const docs = ['the quick brown fox jumps', 'brown foxes jumping', 'a fox named brown', 'jump bro', 'bro jump', 'nothing here'];
    await os().indices.create({ index: 'pre', body: { mappings: { properties: { t: { type: 'text' } } } } });
    const body = docs.flatMap((t, i) => [{ index: { _index: 'pre', _id: String(i) } }, { t }]);
    await os().bulk({ body, refresh: true });
    const cases = [
      [{ match_bool_prefix: { t: 'brown fox jump' } }, ['0', '1', '2', '3', '4']],
      [{ match_bool_prefix: { t: { query: 'brown fox jump', operator: 'and' } } }, ['0']],
      [{ match_bool_prefix: { t: { query: 'brown fox jump', minimum_should_match: 2 } } }, ['0', '1', '2']],
      [{ match_bool_prefix: { t: 'fox' } }, ['0', '1', '2']],
      [{ match_phrase_prefix: { t: 'jump bro' } }, ['3']],
      [{ match_phrase_prefix: { t: 'quick brown f' } }, ['0']],
      [{ match_phrase_prefix: { t: 'brown fox' } }, ['0', '1']],
    ];
    for (const [query, want] of cases) {
      assert.deepEqual(await search('pre', query), want, JSON.stringify(query));
      assert.deepEqual(await search('pre', { bool: { filter: query } }), want, `filter ${JSON.stringify(query)}`);
      const rest = docs.map((_, i) => String(i)).filter((id) => !want.includes(id));
      assert.deepEqual(await search('pre', { bool: { must_not: query } }), rest, `must_not ${JSON.stringify(query)}`);
      assert.equal((await os().count({ index: 'pre', body: { query } })).body.count, want.length, `_count ${JSON.stringify(query)}`);
    }
  });

  test('multi_match weighs boosted fields, and field patterns expand to the index fields', async () => {
    await os().indices.create({
      index: 'shapes',
      body: {
        mappings: {
          properties: {
            color: { type: 'text' }, shape: { type: 'text' },
            text1: { type: 'text' }, text2: { type: 'text' }, textkw: { type: 'keyword' }, other: { type: 'text' },
          },
        },
      },
    });
    const docs = {
      a: { color: 'red red red', shape: 'square' },
      b: { color: 'blue', shape: 'red' },
      c: { color: 'red', shape: 'circle' },
      p: { text1: 'alpha beta' },
      q: { text2: 'alpha' },
      r: { textkw: 'alpha' },
      s: { other: 'alpha' },
    };
    const body = Object.entries(docs).flatMap(([id, d]) => [{ index: { _index: 'shapes', _id: id } }, d]);
    await os().bulk({ body, refresh: true });
    const ranked = async (query) =>
      (await os().search({ index: 'shapes', body: { query } })).body.hits.hits.map((h) => h._id);
    assert.equal((await ranked({ multi_match: { query: 'red', fields: ['color', 'shape^100'] } }))[0], 'b');
    assert.notEqual((await ranked({ multi_match: { query: 'red', fields: ['color^100', 'shape'] } }))[0], 'b');
    assert.equal((await ranked({ query_string: { query: 'red', fields: ['color', 'shape^100'] } }))[0], 'b');

    const sorted = async (query) => (await ranked(query)).sort();
    const cases = [
      [{ multi_match: { query: 'alpha', fields: ['text*'] } }, ['p', 'q', 'r']],
      [{ multi_match: { query: 'alpha', fields: ['*'] } }, ['p', 'q', 'r', 's']],
      [{ multi_match: { query: 'alpha', fields: ['text?', 'nomatch*'] } }, []],
      [{ query_string: { query: 'alpha', fields: ['text*'] } }, ['p', 'q', 'r']],
      [{ query_string: { query: 'alpha', default_field: '*' } }, ['p', 'q', 'r', 's']],
      [{ query_string: { query: 'text*:alpha' } }, ['p', 'q', 'r']],
      [{ simple_query_string: { query: 'alpha', fields: ['text*^2'] } }, ['p', 'q', 'r']],
      [{ simple_query_string: { query: 'beta', fields: ['*'] } }, ['p']],
    ];
    for (const [query, want] of cases) {
      assert.deepEqual(await sorted(query), want, JSON.stringify(query));
      assert.deepEqual(await sorted({ bool: { filter: [query] } }), want, `filter ${JSON.stringify(query)}`);
    }
  });

  test('phrases and query strings under must_not are checked per document', async () => {
    await load('neg');
    const cases = [
      [{ match_phrase: { message: 'disk full' } }, (d) => !d.message?.includes('disk full')],
      [{ query_string: { query: 'message:"user login"' } }, (d) => !d.message?.includes('user login')],
      [{ query_string: { query: 'timeout OR cache', default_field: 'message' } }, (d) => !has(d, 'timeout') && !has(d, 'cache')],
      [{ simple_query_string: { query: '"cache miss"', fields: ['message'] } }, (d) => !d.message?.includes('cache miss')],
    ];
    for (const [clause, pred] of cases) {
      const want = LOGS.filter(([, d]) => pred(d)).map(([id]) => id).sort();
      assert.deepEqual(await search('neg', { bool: { must_not: clause } }), want, JSON.stringify(clause));
      const beside = await search('neg', { bool: { must: { match: { message: 'request' } }, must_not: clause } });
      assert.deepEqual(beside, want.filter((id) => LOGS.find(([i]) => i === id)[1].message !== undefined), `beside text ${JSON.stringify(clause)}`);
    }
  });
});
