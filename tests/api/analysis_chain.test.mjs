// A text field's whole analysis chain, in its order, on every road that reads text: synonym
// rules and stopwords apply when documents are indexed as when they are queried (so a document
// holding "tv" is found by "tv" and by "television"), the tokenizer alone decides where words
// end (a stop or synonym filter never cuts "x.y" or "don't"), stopwords are compared after
// lowercasing, and _analyze shows the same tokens with the character offsets clients count
// (UTF-16 code units) and refuses an analyzer the index does not have.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { call, loadDocs } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const SETTINGS = {
  analysis: {
    filter: {
      my_syn: { type: 'synonym', synonyms: ['tv => television', 'quick, fast', 'new york, nyc'] },
      my_stop: { type: 'stop', stopwords: ['über', 'the'] },
    },
    analyzer: {
      syn_an: { tokenizer: 'standard', filter: ['lowercase', 'my_syn'] },
      stop_an: { tokenizer: 'standard', filter: ['lowercase', 'my_stop'] },
      kw_an: { tokenizer: 'keyword' },
    },
  },
};

const DOCS = {
  d1: { s: 'TV repair shop', p: 'Über alles' },
  d2: { s: 'a television set', p: 'the x.y file' },
  d3: { s: 'quick brown fox', p: "don't panic" },
  d4: { s: 'fast car', p: 'x y z' },
  d5: { s: 'I love New York', p: 'über den wolken' },
  d6: { s: 'nyc subway', p: 'The end' },
  d7: { s: "x.y and don't", p: 'ÜBER ALLES' },
  d8: { s: 'don t x y', p: 'plain' },
};
const ALL = Object.keys(DOCS).sort();

describe('the analysis chain of a field', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    const made = await call(srv, 'PUT', '/chain', {
      settings: SETTINGS,
      mappings: {
        properties: {
          s: { type: 'text', analyzer: 'syn_an' },
          p: { type: 'text', analyzer: 'stop_an' },
          k: { type: 'text', analyzer: 'kw_an' },
        },
      },
    });
    assert.equal(made.status, 200, made.text);
    await loadDocs(srv, 'chain', Object.entries(DOCS));
  });
  after(async () => srv?.stop());

  const ids = (r) => r.json.hits.hits.map((h) => h._id).sort();
  async function search(query, extra = {}) {
    const r = await call(srv, 'POST', '/chain/_search', { query, size: 100, ...extra });
    assert.equal(r.status, 200, r.text);
    return r;
  }

  // Every road a match takes, against the documents it must select.
  async function everyRoad(field, text, want, label) {
    const m = { match: { [field]: text } };
    assert.deepEqual(ids(await search(m)), want, `top level: ${label}`);
    assert.deepEqual(ids(await search({ bool: { filter: m } })), want, `filter: ${label}`);
    assert.deepEqual(ids(await search({ bool: { must_not: m } })), ALL.filter((id) => !want.includes(id)), `must_not: ${label}`);
    const counted = await call(srv, 'POST', '/chain/_count', { query: m });
    assert.equal(counted.json.count, want.length, `_count: ${label}`);
    const qs = { query_string: { query: text.includes(' ') ? `"${text}"` : text, default_field: field } };
    if (!text.includes(' ')) assert.deepEqual(ids(await search(qs)), want, `query_string: ${label}`);
  }

  test('synonyms apply to documents and queries alike, on every road', async () => {
    const cases = [
      ['tv', ['d1', 'd2']],
      ['television', ['d1', 'd2']],
      ['TV', ['d1', 'd2']],
      ['fast', ['d3', 'd4']],
      ['quick', ['d3', 'd4']],
      ['nyc', ['d5', 'd6']],
      ['new york', ['d5', 'd6']],
      // The tokenizer keeps "x.y" and "don't" whole; a synonym field does not cut them again.
      ['x.y', ['d7']],
      ["don't", ['d7']],
      ['x', ['d8']],
    ];
    for (const [text, want] of cases) await everyRoad('s', text, want, `s ${text}`);
    // Phrases see a synonym where its words stand.
    assert.deepEqual(ids(await search({ match_phrase: { s: 'new york' } })), ['d5', 'd6']);
    assert.deepEqual(ids(await search({ match_phrase: { s: 'television repair' } })), ['d1']);
    assert.deepEqual(ids(await search({ bool: { must_not: { match_phrase: { s: 'tv repair' } } } })), ALL.filter((id) => id !== 'd1'));
    // Highlights mark the words that matched, synonyms included.
    const hl = await search({ match: { s: 'television' } }, { highlight: { fields: { s: {} } } });
    const marks = Object.fromEntries(hl.json.hits.hits.map((h) => [h._id, h.highlight?.s?.[0]]));
    assert.deepEqual(marks, { d1: '<em>TV</em> repair shop', d2: 'a <em>television</em> set' });
    // A terms aggregation shows the terms the field indexes.
    const agg = await search({ match_all: {} }, { size: 0, aggs: { w: { terms: { field: 's', size: 100 } } } });
    const keys = Object.fromEntries(agg.json.aggregations.w.buckets.map((b) => [b.key, b.doc_count]));
    assert.equal(keys.television, 2);
    assert.equal(keys.tv, undefined);
    assert.equal(keys.quick, 2);
    assert.equal(keys.fast, 2);
    assert.equal(keys.nyc, 2);
    assert.equal(keys['x.y'], 1);
  });

  test('stopwords are dropped after lowercasing, and never cut a word', async () => {
    const cases = [
      ['alles', ['d1', 'd7']],
      ['über', []],
      ['Über alles', ['d1', 'd7']],
      ['x.y', ['d2']],
      ['x', ['d4']],
      ["don't", ['d3']],
      ['end', ['d6']],
      ['the', []],
    ];
    for (const [text, want] of cases) await everyRoad('p', text, want, `p ${text}`);
  });

  test('_analyze shows the chain, with character offsets', async () => {
    const analyze = async (body) => {
      const r = await call(srv, 'POST', '/chain/_analyze', body);
      assert.equal(r.status, 200, r.text);
      return r.json.tokens;
    };
    const brief = (tokens) => tokens.map((t) => [t.token, t.position]);
    assert.deepEqual(brief(await analyze({ field: 's', text: 'TV fast' })), [['television', 0], ['quick', 1], ['fast', 1]]);
    assert.deepEqual(brief(await analyze({ analyzer: 'syn_an', text: 'nyc' })), [['new', 0], ['nyc', 0], ['york', 1]]);
    // A dropped stopword keeps its place.
    assert.deepEqual(brief(await analyze({ field: 'p', text: "Über x.y don't THE end" })), [['x.y', 1], ["don't", 2], ['end', 4]]);

    // Offsets count UTF-16 code units: each token's offsets cut its own word out of the text.
    const text = '😀 Café Über 𝔘nicode naïve';
    const tokens = await analyze({ text });
    assert.deepEqual(tokens.map((t) => text.slice(t.start_offset, t.end_offset)), ['Café', 'Über', '𝔘nicode', 'naïve']);
    const viaField = await analyze({ field: 'p', text: '😀 the café' });
    assert.deepEqual(viaField.map((t) => [t.token, t.start_offset, t.end_offset]), [['café', 7, 11]]);
    // A keyword tokenizer's one token spans the whole value.
    const kw = await analyze({ field: 'k', text: '  New York ' });
    assert.deepEqual(kw.map((t) => [t.start_offset, t.end_offset]), [[2, 10]]);
    const builtin = await analyze({ analyzer: 'keyword', text: 'Ünïcode value' });
    assert.deepEqual(builtin.map((t) => [t.start_offset, t.end_offset]), [[0, 13]]);
  });

  test('_analyze refuses an analyzer the index does not have', async () => {
    const r = await call(srv, 'POST', '/chain/_analyze', { analyzer: 'nonexistent_an', text: 'a b' });
    assert.equal(r.status, 400, r.text);
    assert.equal(r.json.error.type, 'illegal_argument_exception');
    assert.equal(r.json.error.reason, 'failed to find analyzer [nonexistent_an]');
    for (const analyzer of ['standard', 'english', 'whitespace', 'syn_an']) {
      const ok = await call(srv, 'POST', '/chain/_analyze', { analyzer, text: 'a b' });
      assert.equal(ok.status, 200, `${analyzer}: ${ok.text}`);
    }
  });

  test('after a restart the index answers the same', async () => {
    const dir = srv.dataDir;
    await srv.stop('SIGTERM', { keepData: true });
    srv = await startServer({ dataDir: dir, config: { 'server.api-key': 'none' } });
    await everyRoad('s', 'tv', ['d1', 'd2'], 'tv after a restart');
    await everyRoad('p', 'alles', ['d1', 'd7'], 'alles after a restart');
  });
});
