// One analysis of a text field on every road: the same text and the same match give one answer
// whether the clause is scored at the top level, filtered, negated, counted, wrapped in
// constant_score, or sent through the Algolia dialect; _analyze shows the terms the
// field indexes, and aggregations, term queries, highlights and minimum_should_match counts
// work on those same terms.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { algoliasearch } from 'algoliasearch';

import { call, loadDocs } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

const DOCS = {
  1: 'e-mail support',
  2: 'mail mailroom',
  3: 'wi-fi router',
  4: 'router',
  5: 'École',
  6: 'elk.bee',
  7: 'Straße café',
  8: 'ﬁsh_tank don\'t',
  9: 'Ωμέγα user@host',
  10: 'a/b 10:30 x—y',
};
const ALL = Object.keys(DOCS).sort();

const ids = (r) => r.json.hits.hits.map((h) => h._id).sort();

describe('one analysis of a text field on every road', () => {
  let srv;
  let algolia;
  before(async () => {
    const aport = await freePort();
    srv = await startServer({ config: { 'server.api-key': 'none', 'dialects.algolia-port': String(aport) } });
    algolia = algoliasearch('app', 'any', { hosts: [{ url: `127.0.0.1:${aport}`, accept: 'readWrite', protocol: 'http' }] });
    const made = await call(srv, 'PUT', '/hd', {
      mappings: { properties: { t: { type: 'text' } } },
    });
    assert.equal(made.status, 200, made.text);
    await loadDocs(srv, 'hd', Object.entries(DOCS).map(([id, t]) => [id, { t }]));
  });
  after(async () => srv?.stop());

  // Every road's answer for one match text, as sorted ids (must_not as the complement).
  async function roads(text) {
    const match = { match: { t: text } };
    const search = async (query) => ids(await call(srv, 'POST', '/hd/_search', { query, size: 50 }));
    const out = {
      top: await search(match),
      filter: await search({ bool: { filter: [match] } }),
      constant_score: await search({ constant_score: { filter: match } }),
    };
    const negated = await search({ bool: { must_not: [match] } });
    out.must_not = ALL.filter((id) => !negated.includes(id));
    const counted = await call(srv, 'POST', '/hd/_count', { query: { bool: { filter: [match] } } });
    out.count = counted.json.count;
    const found = await algolia.searchSingleIndex({ indexName: 'hd', searchParams: { query: text, hitsPerPage: 50 } });
    out.algolia = found.hits.map((h) => h.objectID).sort();
    return out;
  }

  test('a match finds the same documents on every road', async () => {
    const cases = [
      // The standard tokenizer cuts at hyphens, dashes, slashes and blanks, keeps "." and "'"
      // between letters and "_" inside a word, and folds accents and case.
      ['mail', ['1', '2']],
      ['fi', ['3']],
      ['wi-fi', ['3']],
      ['bee', []],
      ['elk.bee', ['6']],
      ['école', ['5']],
      ['ECOLE', ['5']],
      ['strasse', ['7']],
      ['CAFÉ', ['7']],
      ['fish_tank', ['8']],
      ['fish', []],
      ["don't", ['8']],
      ['ωμέγα', ['9']],
      ['x', ['10']],
      ['b', ['10']],
    ];
    for (const [text, want] of cases) {
      const got = await roads(text);
      for (const [road, answer] of Object.entries(got)) {
        if (road === 'count') assert.equal(answer, want.length, `${text}: ${road}`);
        else assert.deepEqual(answer, want, `${text}: ${road}`);
      }
    }
  });

  test('_analyze shows the terms the field indexes, with their offsets', async () => {
    const r = await call(srv, 'POST', '/hd/_analyze', { field: 't', text: 'École e-mail' });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(
      r.json.tokens.map((t) => [t.token, t.start_offset, t.end_offset, t.position]),
      [['ecole', 0, 5, 0], ['e', 6, 7, 1], ['mail', 8, 12, 2]],
    );
    // Without a field the default analysis, and a named analyzer is that analyzer.
    const plain = await call(srv, 'POST', '/hd/_analyze', { text: 'Hello, World 42' });
    assert.deepEqual(plain.json.tokens.map((t) => [t.token, t.start_offset, t.end_offset]), [['hello', 0, 5], ['world', 7, 12], ['42', 13, 15]]);
    const english = await call(srv, 'POST', '/hd/_analyze', { analyzer: 'english', text: 'Running dogs' });
    assert.deepEqual(english.json.tokens.map((t) => t.token), ['run', 'dog']);
    const inline = await call(srv, 'POST', '/hd/_analyze', { tokenizer: 'whitespace', filter: ['lowercase'], text: 'Wi-Fi École' });
    assert.deepEqual(inline.json.tokens.map((t) => t.token), ['wi-fi', 'école']);
  });

  test('a terms aggregation on the text field counts its indexed terms', async () => {
    const r = await call(srv, 'POST', '/hd/_search', { size: 0, aggs: { w: { terms: { field: 't', size: 100 } } } });
    assert.equal(r.status, 200, r.text);
    const keys = Object.fromEntries(r.json.aggregations.w.buckets.map((b) => [b.key, b.doc_count]));
    assert.equal(keys.router, 2);
    assert.equal(keys.mail, 2);
    for (const k of ['e', 'wi', 'fi', 'ecole', 'elk.bee', 'strasse', 'cafe', 'fish_tank', "don't", 'ωμέγα']) assert.equal(keys[k], 1, k);
    for (const k of ['e-mail', 'wi-fi', 'École', 'bee']) assert.equal(keys[k], undefined, k);
  });

  test('term on a text field meets the indexed terms, normalised but never cut', async () => {
    const term = async (value) => ids(await call(srv, 'POST', '/hd/_search', { query: { term: { t: value } } }));
    assert.deepEqual(await term('Router'), ['3', '4']);
    assert.deepEqual(await term('école'), ['5']);
    assert.deepEqual(await term('elk.bee'), ['6']);
    assert.deepEqual(await term('e-mail'), []);
    assert.deepEqual(await term('mail room'), []);
  });

  test('highlights mark whole indexed terms only', async () => {
    const marks = async (text) => {
      const r = await call(srv, 'POST', '/hd/_search', { query: { match: { t: text } }, highlight: { fields: { t: {} } } });
      return Object.fromEntries(r.json.hits.hits.map((h) => [h._id, h.highlight?.t[0]]));
    };
    assert.deepEqual(await marks('mail'), { 1: 'e-<em>mail</em> support', 2: '<em>mail</em> mailroom' });
    assert.deepEqual(await marks('ECOLE'), { 5: '<em>École</em>' });
  });
});

describe('minimum_should_match counts the terms of the analysis', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    await call(srv, 'PUT', '/msm', { mappings: { properties: { t: { type: 'text' } } } });
    await loadDocs(srv, 'msm', [['q', { t: 'quick lazy jumps the fox' }], ['c', { t: 'cat-dog' }]]);
  });
  after(async () => srv?.stop());

  test('a hyphenated word is several clauses on every road', async () => {
    const cases = [
      ['cat-fox', 2, []],
      ['cat-fox', 1, ['c', 'q']],
      ['lazy jumps-cat', 2, ['q']],
      ['lazy jumps-cat', 3, []],
      ['cat-dog', 2, ['c']],
    ];
    for (const [query, msm, want] of cases) {
      const match = { match: { t: { query, minimum_should_match: msm } } };
      for (const q of [match, { bool: { filter: [match] } }]) {
        const r = await call(srv, 'POST', '/msm/_search', { query: q });
        assert.deepEqual(ids(r), want, `${query} msm ${msm} ${JSON.stringify(q)}`);
      }
      const c = await call(srv, 'POST', '/msm/_count', { query: match });
      assert.equal(c.json.count, want.length, `${query} msm ${msm} count`);
    }
  });
});

describe('a field with stopwords, synonyms and a stemmer answers alike on every road', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    const made = await call(srv, 'PUT', '/syn', {
      settings: {
        analysis: {
          filter: { syn: { type: 'synonym', synonyms: ['quick, fast', 'tv => television', 'ny => new york'] } },
          analyzer: { my: { tokenizer: 'standard', filter: ['lowercase', 'asciifolding', 'stop', 'syn', 'stemmer'] } },
        },
      },
      mappings: { properties: { t: { type: 'text', analyzer: 'my' } } },
    });
    assert.equal(made.status, 200, made.text);
    await loadDocs(srv, 'syn', [
      ['a', { t: 'The fast runs' }],
      ['b', { t: 'a television set' }],
      ['c', { t: 'quick e-mail' }],
      ['d', { t: 'new house' }],
    ]);
  });
  after(async () => srv?.stop());

  test('top level and filter agree', async () => {
    const cases = [
      ['quick', ['a', 'c']],
      ['TV', ['b']],
      ['running', ['a']],
      ['the', []],
      ['mail', ['c']],
      // A synonym of several words is read like a word that analyses into several terms.
      ['NY', ['d']],
      [{ query: 'NY', operator: 'and' }, []],
    ];
    for (const [text, want] of cases) {
      for (const q of [{ match: { t: text } }, { bool: { filter: [{ match: { t: text } }] } }]) {
        const r = await call(srv, 'POST', '/syn/_search', { query: q });
        assert.deepEqual(ids(r), want, `${JSON.stringify(q)}`);
      }
    }
    const r = await call(srv, 'POST', '/syn/_analyze', { field: 't', text: 'The Running' });
    assert.deepEqual(r.json.tokens.map((t) => t.token), ['run']);
  });
});
