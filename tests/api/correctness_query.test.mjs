// Query-language answers a user can check by hand: alternatives across text and keyword
// fields, query strings on keyword fields, OR under a default AND, regular expressions, match
// text that looks like query-string syntax, NUL bytes in query values, two field names that
// share one column name, and span queries over long documents.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const ids = (r) => r.json.hits.hits.map((h) => h._id).sort();

async function bulk(srv, index, docs) {
  const lines = docs.flatMap(([id, src]) => [{ index: { _index: index, _id: id } }, src]);
  const r = await call(srv, 'POST', '/_bulk?refresh=true', lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
  assert.equal(r.json?.errors, false, r.text);
}

describe('query-language correctness', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    const created = await call(srv, 'PUT', '/q', {
      settings: { analysis: { analyzer: { whole: { type: 'custom', tokenizer: 'keyword', filter: ['lowercase'] } } } },
      mappings: {
        properties: {
          title: { type: 'text' },
          tag: { type: 'keyword' },
          k: { type: 'text', analyzer: 'whole' },
          code: { type: 'keyword' },
        },
      },
    });
    assert.equal(created.status, 200, created.text);
    await bulk(srv, 'q', [
      ['1', { title: 'the quick brown fox', tag: 'a', k: 'foo', code: 'abc' }],
      ['2', { title: 'the lazy dog', tag: 'b', k: '-foo', code: 'abbbc' }],
      ['3', { title: 'apple pie', tag: 'c', k: 'ba*', code: 'b12' }],
      ['4', { title: 'red car', tag: 'quick', k: 'bar', code: 'a.c' }],
      ['5', { title: 'apple car', tag: 't1', k: 'quack~', code: 'xyz' }],
      ['6', { title: 'green tree', tag: 'c', k: 'quack', code: 'ac' }],
    ]);
  });
  after(async () => srv?.stop());

  const search = (query, index = 'q') => call(srv, 'POST', `/${index}/_search`, { query, size: 100 });
  const count = (query, index = 'q') => call(srv, 'POST', `/${index}/_count`, { query });

  async function rows(table, index = 'q') {
    for (const [what, query, want] of table) {
      const r = await search(query, index);
      assert.equal(r.status, 200, `${what}: ${r.text}`);
      assert.deepEqual(ids(r), want, what);
      const c = await count(query, index);
      assert.equal(c.status, 200, `${what} (count): ${c.text}`);
      assert.equal(c.json.count, want.length, `${what} (count)`);
    }
  }

  test('an OR across a text field and a keyword field keeps both sides', () =>
    rows([
      ['query_string field prefixes', { query_string: { query: 'title:lazy OR tag:c' } }, ['2', '3', '6']],
      ['query_string default or', { query_string: { query: 'title:lazy tag:c' } }, ['2', '3', '6']],
      ['multi_match over text and keyword', { multi_match: { query: 'quick', fields: ['title', 'tag'] } }, ['1', '4']],
      ['bool should of match and term', { bool: { should: [{ match: { title: 'lazy' } }, { term: { tag: 'c' } }] } }, ['2', '3', '6']],
      ['bool should of two matches', { bool: { should: [{ match: { title: 'lazy' } }, { match: { tag: 'c' } }] } }, ['2', '3', '6']],
      // The AND form keeps working: the keyword side filters the text side.
      ['query_string AND', { query_string: { query: 'title:apple AND tag:c' } }, ['3']],
    ]));

  test('text matches beside exact-value alternatives keep their text scores', async () => {
    const r = await call(srv, 'POST', '/q/_search', { query: { multi_match: { query: 'quick', fields: ['title', 'tag'] } } });
    assert.equal(r.status, 200, r.text);
    const byId = Object.fromEntries(r.json.hits.hits.map((h) => [h._id, h._score]));
    // The keyword's exact match has a constant score; the text match is ranked by its words.
    assert.equal(byId['4'], 1);
    assert.ok(byId['1'] > 0 && byId['1'] !== 1, JSON.stringify(byId));
    // Paging walks the one ranking.
    const pages = [];
    for (const from of [0, 1, 2]) {
      const p = await call(srv, 'POST', '/q/_search', { query: { query_string: { query: 'title:lazy OR tag:c' } }, from, size: 1 });
      assert.equal(p.json.hits.total.value, 3);
      pages.push(...p.json.hits.hits.map((h) => h._id));
    }
    assert.deepEqual(pages.sort(), ['2', '3', '6']);
  });

  test('a query_string on a keyword field is a filter on that field', () =>
    rows([
      ['default_field keyword', { query_string: { query: 't1', default_field: 'tag' } }, ['5']],
      ['fields keyword, OR', { query_string: { query: 't1 OR b', fields: ['tag'] } }, ['2', '5']],
      ['simple syntax bar under AND', { simple_query_string: { query: 't1 | b', fields: ['tag'], default_operator: 'and' } }, ['2', '5']],
      ['inside bool.must beside a text match', {
        bool: { must: [{ match: { title: 'apple' } }, { query_string: { query: 't1', default_field: 'tag' } }] },
      }, ['5']],
      ['over a text and a keyword field', { query_string: { query: 'quick', fields: ['title', 'tag'] } }, ['1', '4']],
    ]));

  test('an explicit OR wins over a default AND', () =>
    rows([
      ['query_string OR', { query_string: { query: 'apple OR car', default_field: 'title', default_operator: 'AND' } }, ['3', '4', '5']],
      ['query_string without fields', { query_string: { query: 'apple OR car', default_operator: 'and' } }, ['3', '4', '5']],
      ['simple_query_string |', { simple_query_string: { query: 'apple | car', fields: ['title'], default_operator: 'and' } }, ['3', '4', '5']],
      ['default AND still requires both', { query_string: { query: 'apple car', default_field: 'title', default_operator: 'AND' } }, ['5']],
    ]));

  test('match text is never query-string syntax', () =>
    rows([
      ['leading minus on a keyword-tokenizer field', { match: { k: '-foo' } }, ['2']],
      ['trailing star', { match: { k: 'ba*' } }, ['3']],
      ['trailing tilde', { match: { k: 'quack~' } }, ['5']],
      // Two match clauses on one field are merged into one query string: a star or a tilde
      // there is part of a word, never a prefix or a fuzzy term.
      ['merged clauses, star', { bool: { must: [{ match: { title: 'car' } }, { match: { title: 'app*' } }] } }, []],
      ['merged clauses, tilde', { bool: { must: [{ match: { title: 'car' } }, { match: { title: 'aple~' } }] } }, []],
      ['merged clauses, operator word', {
        bool: { must: [{ match: { title: 'car' } }, { match: { title: { query: 'red AND apple', operator: 'and' } } }] },
      }, []],
    ]));

  test('regular expressions that are not plain globs match exactly', async () => {
    await rows([
      ['class with repetition', { regexp: { code: '[a-c]+' } }, ['1', '2', '6']],
      ['one or more', { regexp: { code: 'ab+c' } }, ['1', '2']],
      ['alternation', { regexp: { code: '(ab|x)[a-z]*' } }, ['1', '2', '5']],
      ['negated class', { regexp: { code: 'a[^b]*' } }, ['4', '6']],
      ['digits class', { regexp: { code: 'b\\d+' } }, ['3']],
      ['escaped dot is a glob', { regexp: { code: 'a\\.c' } }, ['4']],
      ['dot run is a glob', { regexp: { code: 'a.*c' } }, ['1', '2', '4', '6']],
      ['beside a scored query', { bool: { must: [{ match: { title: 'the' } }], filter: [{ regexp: { code: 'ab+c' } }] } }, ['1', '2']],
      ['under must_not', { bool: { must_not: [{ regexp: { code: '[a-c]+' } }] } }, ['3', '4', '5']],
    ]);
    const bad = await search({ regexp: { code: 'a(b' } });
    assert.equal(bad.status, 400, bad.text);
    assert.match(bad.json.error.reason, /a\(b/);
    const badCount = await count({ bool: { filter: { regexp: { code: '[z' } } } });
    assert.equal(badCount.status, 400, badCount.text);
    assert.match(badCount.json.error.reason, /\[z/);
    for (const kind of ['regexp', 'wildcard', 'prefix']) {
      const long = await search({ [kind]: { code: 'a'.repeat(5000) } });
      assert.equal(long.status, 400, `${kind}: ${long.text}`);
      assert.match(long.json.error.reason, /4096/);
    }
    // Just under the limit with like wildcards that the filter escapes: answered, not a 500.
    const near = await search({ wildcard: { code: '%_'.repeat(2047) + '*' } });
    assert.equal(near.status, 200, near.text);
    assert.equal(near.json.hits.total.value, 0);
  });

  test('NUL bytes in query values never fail the search', async () => {
    await rows([
      ['term', { term: { tag: 'a\u0000b' } }, []],
      ['terms, one with NUL', { terms: { tag: ['a\u0000', 'b'] } }, ['2']],
      ['prefix', { prefix: { tag: 'a\u0000' } }, []],
      ['wildcard', { wildcard: { tag: 'a\u0000*' } }, []],
      ['match on keyword', { match: { tag: 'a\u0000' } }, []],
      ['must_not term', { bool: { must_not: [{ term: { tag: 'a\u0000' } }] } }, ['1', '2', '3', '4', '5', '6']],
      ['must_not prefix', { bool: { must_not: [{ prefix: { tag: 'a\u0000' } }] } }, ['1', '2', '3', '4', '5', '6']],
      ['full text reads NUL as a blank', { match: { title: 'lazy\u0000apple' } }, ['2', '3', '5']],
      ['phrase reads NUL as a blank', { match_phrase: { title: 'lazy\u0000dog' } }, ['2']],
      ['query_string reads NUL as a blank', { query_string: { query: 'red\u0000OR\u0000green', default_field: 'title' } }, ['4', '6']],
    ]);
  });

  test('two field names that share one column name are told apart', async () => {
    const created = await call(srv, 'PUT', '/dup', {
      mappings: { properties: { a: { properties: { b: { type: 'keyword' } } }, a_x2E_b: { type: 'keyword' } } },
    });
    assert.equal(created.status, 200, created.text);
    await bulk(srv, 'dup', [
      ['1', { a: { b: 'x' }, a_x2E_b: 'y' }],
      ['2', { a: { b: 'y' }, a_x2E_b: 'x' }],
    ]);
    await rows([
      ['term on the dotted path', { term: { 'a.b': 'x' } }, ['1']],
      ['term on the escaped-looking name', { term: { a_x2E_b: 'x' } }, ['2']],
      ['must_not on the escaped-looking name', { bool: { must_not: { term: { a_x2E_b: 'x' } } } }, ['1']],
      ['prefix on the escaped-looking name', { prefix: { a_x2E_b: 'y' } }, ['1']],
      ['exists on the escaped-looking name', { exists: { field: 'a_x2E_b' } }, ['1', '2']],
    ], 'dup');
  });

  test('an in-order span_near over a long document answers', async () => {
    assert.equal((await call(srv, 'PUT', '/sp', { mappings: { properties: { body: { type: 'text' } } } })).status, 200);
    // 64 KiB of "a b": tens of thousands of positions per clause.
    const r = await call(srv, 'PUT', '/sp/_doc/1?refresh=true', { body: 'a b '.repeat(16 * 1024) + 'c' });
    assert.equal(r.status, 201, r.text);
    const near = (clauses, slop) => ({
      span_near: { clauses: clauses.map((w) => ({ span_term: { body: w } })), slop, in_order: true },
    });
    await rows([
      ['adjacent pair', near(['a', 'b'], 0), ['1']],
      ['reversed pair needs no gap', near(['b', 'a'], 0), ['1']],
      ['last word after the run', near(['b', 'c'], 0), ['1']],
      ['nothing after the last word', near(['c', 'a'], 100), []],
      ['span_not over the run', { span_not: { include: { span_term: { body: 'c' } }, exclude: near(['b', 'c'], 0) } }, []],
    ], 'sp');
  });
});
