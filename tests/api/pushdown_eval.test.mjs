// Filters pushed down to the vector store against the per-document evaluator, over HTTP: every
// query is run as it is and again beside an always-true script clause, which no store filter
// can express and so makes the server check each document itself. Both must find the same
// documents, by count and by id.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';


const ALWAYS = { script: { script: { source: '1 == 1' } } };
const forced = (query) => ({ bool: { filter: [query, ALWAYS] } });

// A deterministic corpus: values repeat across documents, some fields are missing or null,
// keywords look like numbers, dates straddle month and year ends.
function corpus() {
  const kws = ['a', 'b', 'abc', 'ab', '10', '9', '010', 'B', '', 'a c'];
  const words = ['quick brown fox', 'lazy dog', 'quick dog', 'brown owl', 'Fox and Dog', ''];
  const docs = [];
  for (let i = 0; i < 48; i++) {
    const doc = {};
    if (i % 7 !== 3) doc.kw = kws[i % kws.length];
    if (i % 11 === 5) doc.kw = null;
    if (i % 5 !== 4) doc.num = (i * 7) % 23 - 5;
    if (i % 6 !== 2) doc.when = new Date(Date.UTC(2023, 10 + (i % 5), 1 + ((i * 3) % 28))).toISOString().slice(0, 10);
    if (i % 4 !== 1) doc.body = words[i % words.length];
    docs.push([`d${i}`, doc]);
  }
  return docs;
}

const QUERIES = [
  ['term keyword', { term: { kw: 'a' } }],
  ['term keyword, numeric text', { term: { kw: '10' } }],
  ['term keyword, number', { term: { kw: 9 } }],
  ['term keyword, empty text', { term: { kw: '' } }],
  ['terms keyword', { terms: { kw: ['a', 'ab', 'B', 'none'] } }],
  ['term integer', { term: { num: 3 } }],
  ['term integer as text', { term: { num: '3' } }],
  ['terms integer', { terms: { num: [-5, 0, 17] } }],
  ['range integer', { range: { num: { gt: -2, lte: 9 } } }],
  ['range integer, fractional bound', { range: { num: { gte: 2.5 } } }],
  ['range keyword', { range: { kw: { gte: 'a', lt: 'b' } } }],
  ['range date', { range: { when: { gte: '2024-01-01', lt: '2024-03-01' } } }],
  ['range date, open end', { range: { when: { gt: '2023-12-15' } } }],
  ['exists keyword', { exists: { field: 'kw' } }],
  ['exists integer', { exists: { field: 'num' } }],
  ['exists date', { exists: { field: 'when' } }],
  ['exists text', { exists: { field: 'body' } }],
  ['prefix keyword', { prefix: { kw: 'a' } }],
  ['wildcard keyword', { wildcard: { kw: 'a*c' } }],
  ['wildcard keyword, one byte', { wildcard: { kw: '?b' } }],
  ['match text', { match: { body: 'quick' } }],
  ['match text, all words', { match: { body: { query: 'quick dog', operator: 'and' } } }],
  ['match keyword', { match: { kw: 'a c' } }],
  ['match keyword, numeric text', { match: { kw: '10' } }],
  ['bool must_not term', { bool: { must_not: [{ term: { kw: 'a' } }] } }],
  ['bool must_not exists', { bool: { must_not: [{ exists: { field: 'kw' } }] } }],
  ['bool must_not range', { bool: { must_not: [{ range: { num: { gte: 0 } } }] } }],
  ['bool filter term and range', { bool: { filter: [{ term: { kw: 'b' } }, { range: { num: { lt: 10 } } }] } }],
  ['bool should, one of two', { bool: { should: [{ term: { kw: 'a' } }, { range: { num: { gte: 15 } } }], minimum_should_match: 1 } }],
  ['bool should, both of two', { bool: { should: [{ prefix: { kw: 'a' } }, { range: { num: { lt: 0 } } }], minimum_should_match: 2 } }],
  ['nested bool', { bool: { filter: [{ bool: { should: [{ term: { num: 1 } }, { exists: { field: 'when' } }] } }], must_not: [{ terms: { kw: ['9', '10'] } }] } }],
];

// A field the mapping does not know has no column: the store filter reads it as missing in
// every document, while the evaluator reads the stored source, where one document has it.
const UNMAPPED = [
  ['must_not term on an unmapped field', { bool: { must_not: [{ term: { extra: 'x' } }] } }],
  ['term on an unmapped field', { term: { extra: 'x' } }],
  ['match on an unmapped field', { match: { extra: 'x' } }],
  ['exists on an unmapped field', { exists: { field: 'extra' } }],
];

// A second corpus with lists: in fields mapped as lists, and in fields mapped single-valued.
function listCorpus() {
  const kws = ['a', 'b', 'ab', '10', 'B'];
  const docs = [];
  for (let i = 0; i < 30; i++) {
    const doc = { kw: kws[i % kws.length], num: (i * 7) % 11 };
    if (i % 3 === 0) doc.tags = [kws[i % kws.length], kws[(i + 2) % kws.length]];
    if (i % 3 === 1) doc.tags = [];
    if (i % 4 === 0) doc.ns = [(i * 5) % 17 - 3, (i * 7) % 13];
    if (i % 9 === 4) doc.ns = [];
    docs.push([`l${i}`, doc]);
  }
  return docs;
}

const LIST_QUERIES = [
  ['term on a list field', { term: { tags: 'a' } }],
  ['terms on a list field', { terms: { tags: ['ab', 'B'] } }],
  ['term on an integer list', { term: { ns: 3 } }],
  ['terms on an integer list', { terms: { ns: [0, 5, 9] } }],
  ['range on an integer list', { range: { ns: { gte: 2, lte: 6 } } }],
  ['must_not term on a list field', { bool: { must_not: { term: { tags: 'a' } } } }],
  ['must_not terms on an integer list', { bool: { must_not: { terms: { ns: [0, 5] } } } }],
  ['prefix on a list field', { prefix: { tags: 'a' } }],
  ['wildcard on a list field', { wildcard: { tags: '*b*' } }],
];

// Empty lists: the columns do not hold them as the source does. (A list in a single-valued
// field is refused when written.)
const LIST_GAPS = [
  ['exists on a list field with empty lists', { exists: { field: 'tags' } }],
  ['must_not exists on an integer list with empty lists', { bool: { must_not: { exists: { field: 'ns' } } } }],
  ['term on a single-valued field holding a list', { term: { kw: 'a' } }],
  ['must_not term on a single-valued field holding a list', { bool: { must_not: { term: { kw: 'a' } } } }],
  ['range on a single-valued integer holding a list', { range: { num: { gte: 3, lte: 3 } } }],
];

// Text queries beside a never-true script among should clauses: the server cannot rank the
// script, so it checks every document itself, while the matches stay those of `query`.
const NEVER = { script: { script: { source: '1 == 2' } } };
const perDocument = (query) => ({ bool: { should: [query, NEVER] } });

// Alternatives across the text field and the keyword and number fields, under AND and at the
// top, drawn from a fixed seed.
function shouldTrees(n) {
  let seed = 20261214;
  const next = (k) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % k;
  };
  const words = ['quick', 'dog', 'owl', 'fox', 'lazy', 'brown'];
  const kws = ['a', 'b', 'ab', '10', 'a c', 'none'];
  const leaf = () => {
    switch (next(6)) {
      case 0:
        return { match: { body: words[next(words.length)] } };
      case 1:
        return { match: { body: { query: `${words[next(words.length)]} ${words[next(words.length)]}`, operator: next(2) ? 'and' : 'or' } } };
      case 2:
        return { term: { kw: kws[next(kws.length)] } };
      case 3:
        return { match: { kw: kws[next(kws.length)] } };
      case 4:
        return { prefix: { kw: 'a' } };
      default:
        return { range: { num: { gte: next(20) - 5 } } };
    }
  };
  const trees = [
    ['text or keyword match', { bool: { should: [{ match: { body: 'owl' } }, { match: { kw: 'b' } }] } }],
    ['text or keyword match, under AND', {
      bool: { must: [{ range: { num: { gte: -5 } } }], should: [{ match: { body: 'owl' } }, { match: { kw: 'b' } }], minimum_should_match: 1 },
    }],
    ['multi_match over text and keyword', { multi_match: { query: 'ab', fields: ['body', 'kw'] } }],
  ];
  for (let i = 0; i < n; i++) {
    const should = [leaf(), leaf()];
    if (next(2)) should.push(leaf());
    const tree = { bool: { should } };
    // Half of them sit under a required clause: OR under AND.
    if (next(2)) tree.bool.must = [next(2) ? { match: { body: words[next(words.length)] } } : leaf()];
    if (tree.bool.must && next(2)) tree.bool.minimum_should_match = 1;
    trees.push([`should tree ${i}: ${JSON.stringify(tree)}`, tree]);
  }
  return trees;
}

// Query strings with an explicit OR under a default AND, against the bool trees they mean.
const OR_UNDER_AND = [
  ['OR of two words', { query_string: { query: 'quick OR owl', default_field: 'body', default_operator: 'AND' } },
    { bool: { should: [{ match: { body: 'quick' } }, { match: { body: 'owl' } }] } }],
  ['OR after a required word', { query_string: { query: 'lazy dog OR owl', default_field: 'body', default_operator: 'AND' } },
    { bool: { must: [{ match: { body: 'lazy' } }], should: [{ match: { body: 'dog' } }, { match: { body: 'owl' } }] } }],
  ['grouped OR under AND', { query_string: { query: '(quick OR lazy) AND dog', default_field: 'body', default_operator: 'AND' } },
    { bool: { must: [{ bool: { should: [{ match: { body: 'quick' } }, { match: { body: 'lazy' } }] } }, { match: { body: 'dog' } }] } }],
  ['simple syntax bar', { simple_query_string: { query: 'quick | owl', fields: ['body'], default_operator: 'and' } },
    { bool: { should: [{ match: { body: 'quick' } }, { match: { body: 'owl' } }] } }],
];

// Match text holding query-string operators, merged into one query string for the store (one
// field listed twice), against the same match checked per document.
const ESCAPED = [
  ['NOT as a word', { multi_match: { query: 'quick NOT dog', fields: ['body', 'body'] } }],
  ['star as a byte', { multi_match: { query: 'do* owl', fields: ['body', 'body'] } }],
  ['tilde as a byte', { multi_match: { query: 'brown~ lazy', fields: ['body', 'body'] } }],
  ['AND as a word', { multi_match: { query: 'fox AND dog', fields: ['body', 'body'], operator: 'and' } }],
  ['groups, boosts and field prefixes as bytes', { multi_match: { query: '(owl) brown^2 lazy:x', fields: ['body', 'body'] } }],
];

const sorted = (hits) => hits.map((h) => h._id).sort();

describe('pushed-down filters agree with per-document evaluation', () => {
  let srv;
  const docs = corpus();
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    const mapping = {
      mappings: {
        properties: { kw: { type: 'keyword' }, num: { type: 'integer' }, when: { type: 'date' }, body: { type: 'text' } },
      },
    };
    assert.equal((await call(srv, 'PUT', '/pd', mapping)).status, 200);
    // One document carries a field the mapping does not know.
    const lines = docs.flatMap(([id, src], i) => [{ index: { _index: 'pd', _id: id } }, i === 3 ? { ...src, extra: 'x' } : src]);
    const bulk = await call(srv, 'POST', '/_bulk', lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
    assert.equal(bulk.json?.errors, false, bulk.text);

    const listMapping = {
      mappings: {
        properties: {
          kw: { type: 'keyword' }, num: { type: 'integer' },
          tags: { type: 'keyword', array: true }, ns: { type: 'integer', array: true },
        },
      },
    };
    assert.equal((await call(srv, 'PUT', '/pl', listMapping)).status, 200);
    const listLines = listCorpus().flatMap(([id, src]) => [{ index: { _index: 'pl', _id: id } }, src]);
    const lb = await call(srv, 'POST', '/_bulk', listLines.map((l) => JSON.stringify(l)).join('\n') + '\n');
    assert.equal(lb.json?.errors, false, lb.text);
  });
  after(async () => srv?.stop());

  test('the always-true script is evaluated per document and keeps everything', async () => {
    const r = await call(srv, 'POST', '/pd/_count', { query: forced({ match_all: {} }) });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.count, docs.length);
  });

  async function countsAgree(queries, index = 'pd') {
    for (const [what, query] of queries) {
      const plain = await call(srv, 'POST', `/${index}/_count`, { query });
      const checked = await call(srv, 'POST', `/${index}/_count`, { query: forced(query) });
      assert.equal(plain.status, 200, `${what}: ${plain.text}`);
      assert.equal(checked.status, 200, `${what} (per document): ${checked.text}`);
      assert.equal(plain.json.count, checked.json.count, what);
    }
  }

  test('counts agree', async () => countsAgree(QUERIES));

  test('counts agree on list fields', async () => countsAgree(LIST_QUERIES, 'pl'));

  test('counts agree on empty lists', async () => countsAgree(LIST_GAPS, 'pl'));

  test('a list in a single-valued field is refused and changes nothing', async () => {
    const r = await call(srv, 'PUT', '/pl/_doc/s1', { kw: ['a', 'zz'], num: [1, 3] });
    assert.equal(r.status, 400, r.text);
    assert.equal(r.json.error.type, 'mapper_parsing_exception');
    assert.equal((await call(srv, 'GET', '/pl/_doc/s1')).status, 404);
  });

  test('counts agree on fields without a mapping', async () => countsAgree(UNMAPPED));

  async function idsAgree(what, plainQuery, checkedQuery) {
    const plain = await call(srv, 'POST', '/pd/_search', { query: plainQuery, size: 1000 });
    const checked = await call(srv, 'POST', '/pd/_search', { query: perDocument(checkedQuery), size: 1000 });
    assert.equal(plain.status, 200, `${what}: ${plain.text}`);
    assert.equal(checked.status, 200, `${what} (per document): ${checked.text}`);
    assert.deepEqual(sorted(plain.json.hits.hits), sorted(checked.json.hits.hits), what);
    const n = (await call(srv, 'POST', '/pd/_count', { query: plainQuery })).json.count;
    assert.equal(n, plain.json.hits.hits.length, `${what}: count against hits`);
  }

  test('alternatives over text and keyword fields agree, at the top and under AND', async () => {
    for (const [what, query] of shouldTrees(60)) await idsAgree(what, query, query);
  });

  test('an explicit OR under a default AND agrees with the bool it means', async () => {
    for (const [what, qs, meaning] of OR_UNDER_AND) await idsAgree(what, qs, meaning);
  });

  test('match text with query-string operators agrees with the per-document match', async () => {
    for (const [what, query] of ESCAPED) await idsAgree(what, query, query);
  });

  test('search hits agree with each other and with the count', async () => {
    for (const [what, query] of QUERIES) {
      const plain = await call(srv, 'POST', '/pd/_search', { query, size: 1000 });
      const checked = await call(srv, 'POST', '/pd/_search', { query: forced(query), size: 1000 });
      assert.equal(plain.status, 200, `${what}: ${plain.text}`);
      assert.equal(checked.status, 200, `${what} (per document): ${checked.text}`);
      assert.deepEqual(sorted(plain.json.hits.hits), sorted(checked.json.hits.hits), what);
      const n = (await call(srv, 'POST', '/pd/_count', { query })).json.count;
      assert.equal(plain.json.hits.hits.length, n, `${what}: hits against count`);
      assert.equal(plain.json.hits.total.value, n, `${what}: total against count`);
    }
  });
});
