// The server's text analysis against one small model of it, over generated texts full of the
// bytes that decide where a word ends: hyphens, dots, apostrophes, "@", ":", "_", "/", em
// dashes and blanks between words with accented capitals, Greek, "ß" and ligatures. Every
// road that cuts text must agree with the model: _analyze, a match scored at the top level, in a
// filter, in constant_score, negated, counted, with minimum_should_match, a terms aggregation
// on the text field and the Algolia dialect's search; and again after a restart.
//
// Every run prints its seed; ANALYSIS_MODEL_SEED=<seed> replays it, ANALYSIS_MODEL_QUERIES=<n>
// sets the number of queries.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { algoliasearch } from 'algoliasearch';

import { call, loadDocs } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';
import { prng } from './lib/prng.mjs';

const SEED = Number(process.env.ANALYSIS_MODEL_SEED ?? Math.floor(Math.random() * 2 ** 31));
const QUERIES = Number(process.env.ANALYSIS_MODEL_QUERIES ?? 60);

const WORDS = ['mail', 'wi', 'fi', 'elk', 'bee', 'École', 'façade', 'naïve', 'Ärger', 'Straße', 'ﬁsh', 'Æther', 'λόγος', 'ωμέγα', 'cat', 'Øre'];
// Between two words: these cut them apart...
const CUTS = [' ', '-', '—', '/', ' / ', ', ', ':'];
// ...and these keep them one word (between letters).
const JOINS = ['_', '.', "'", '@'];

// ---- the model ------------------------------------------------------------------------------

const SPECIAL = { ß: 'ss', æ: 'ae', ø: 'o', œ: 'oe', ﬁ: 'fi', ﬂ: 'fl', ð: 'd', þ: 'th', đ: 'd', ł: 'l' };

// Lowercase, then fold every Latin letter to its ASCII spelling; other scripts keep their
// letters (and accents).
function normalise(word) {
  let out = '';
  for (const ch of word.toLowerCase()) {
    if (ch.charCodeAt(0) < 0x80) out += ch;
    else if (SPECIAL[ch]) out += SPECIAL[ch];
    else {
      const d = ch.normalize('NFD');
      out += d.charCodeAt(0) < 0x80 && /^.\p{Mn}+$/u.test(d) ? d[0] : ch;
    }
  }
  return out;
}

// A text is built from pieces: words and the separators between them. A cut ends a term; a
// join between two words makes them one term.
function modelTerms(pieces) {
  const terms = [];
  let cur = '';
  for (const p of pieces) {
    if (p.kind === 'word') cur += p.text;
    else if (p.kind === 'join') cur += p.text;
    else {
      if (cur) terms.push(normalise(cur));
      cur = '';
    }
  }
  if (cur) terms.push(normalise(cur));
  return terms;
}

function genPieces(rnd, nWords) {
  const pick = (xs) => xs[Math.floor(rnd() * xs.length)];
  const pieces = [];
  for (let i = 0; i < nWords; i++) {
    if (i > 0) {
      const join = rnd() < 0.25;
      pieces.push({ kind: join ? 'join' : 'cut', text: pick(join ? JOINS : CUTS) });
    }
    let w = pick(WORDS);
    const r = rnd();
    if (r < 0.2) w = w.toUpperCase();
    else if (r < 0.4) w = w[0].toUpperCase() + w.slice(1);
    pieces.push({ kind: 'word', text: w });
  }
  return pieces;
}

const textOf = (pieces) => pieces.map((p) => p.text).join('');

// ---- the server -----------------------------------------------------------------------------

describe(`text analysis against its model (seed ${SEED})`, () => {
  const rnd = prng(SEED);
  const docs = [];
  for (let i = 0; i < 40; i++) {
    const pieces = genPieces(rnd, 1 + Math.floor(rnd() * 4));
    docs.push({ id: String(i + 1), text: textOf(pieces), terms: modelTerms(pieces) });
  }
  const queries = [];
  for (let i = 0; i < QUERIES; i++) {
    const pieces = genPieces(rnd, 1 + Math.floor(rnd() * 2));
    queries.push({ text: textOf(pieces), terms: [...new Set(modelTerms(pieces))], msm: rnd() < 0.3 ? 2 : undefined });
  }
  const allIds = docs.map((d) => d.id).sort();

  // What a match (or, with msm 2 of several terms, that many) selects in the model.
  const selects = (q) =>
    docs
      .filter((d) => {
        const found = q.terms.filter((t) => d.terms.includes(t)).length;
        const need = q.terms.length <= 1 || q.msm === undefined ? 1 : Math.min(q.msm, q.terms.length);
        return q.terms.length > 0 && found >= need;
      })
      .map((d) => d.id)
      .sort();

  let srv;
  let aport;
  const config = () => ({ 'server.api-key': 'none', 'dialects.algolia-port': String(aport) });
  before(async () => {
    console.log(`analysis model seed ${SEED} (ANALYSIS_MODEL_SEED=${SEED} replays it)`);
    aport = await freePort();
    srv = await startServer({ config: config() });
    const made = await call(srv, 'PUT', '/m', { mappings: { properties: { t: { type: 'text' } } } });
    assert.equal(made.status, 200, made.text);
    await loadDocs(srv, 'm', docs.map((d) => [d.id, { t: d.text }]));
  });
  let restartedDir;
  after(async () => {
    await srv?.stop();
    if (restartedDir) fs.rmSync(restartedDir, { recursive: true, force: true });
  });

  const ids = (r) => r.json.hits.hits.map((h) => h._id).sort();

  async function checkEveryRoad() {
    for (const d of docs) {
      const r = await call(srv, 'POST', '/m/_analyze', { field: 't', text: d.text });
      assert.deepEqual(r.json.tokens.map((t) => t.token), d.terms, `_analyze ${JSON.stringify(d.text)}`);
      const plain = await call(srv, 'POST', '/m/_analyze', { text: d.text });
      assert.deepEqual(plain.json.tokens.map((t) => t.token), d.terms, `_analyze without field ${JSON.stringify(d.text)}`);
    }

    const agg = await call(srv, 'POST', '/m/_search', { size: 0, aggs: { w: { terms: { field: 't', size: 1000 } } } });
    const want = {};
    for (const d of docs) for (const t of new Set(d.terms)) want[t] = (want[t] ?? 0) + 1;
    const got = Object.fromEntries(agg.json.aggregations.w.buckets.map((b) => [b.key, b.doc_count]));
    assert.deepEqual(got, want, 'terms aggregation');

    const algolia = algoliasearch('app', 'any', { hosts: [{ url: `127.0.0.1:${aport}`, accept: 'readWrite', protocol: 'http' }] });
    for (const q of queries) {
      const label = `${JSON.stringify(q.text)} msm ${q.msm} -> ${JSON.stringify(q.terms)}`;
      const match = { match: { t: q.msm === undefined ? q.text : { query: q.text, minimum_should_match: q.msm } } };
      const expected = selects(q);
      const search = async (query) => ids(await call(srv, 'POST', '/m/_search', { query, size: 100 }));
      assert.deepEqual(await search(match), expected, `top level ${label}`);
      assert.deepEqual(await search({ bool: { filter: [match] } }), expected, `filter ${label}`);
      assert.deepEqual(await search({ constant_score: { filter: match } }), expected, `constant_score ${label}`);
      const negated = await search({ bool: { must_not: [match] } });
      assert.deepEqual(allIds.filter((id) => !negated.includes(id)), expected, `must_not ${label}`);
      const counted = await call(srv, 'POST', '/m/_count', { query: match });
      assert.equal(counted.json.count, expected.length, `_count ${label}`);
      if (q.msm === undefined) {
        const found = await algolia.searchSingleIndex({ indexName: 'm', searchParams: { query: q.text, hitsPerPage: 100 } });
        assert.deepEqual(found.hits.map((h) => h.objectID).sort(), expected, `algolia ${label}`);
      }
    }
  }

  test('every road cuts text as the model does', async () => {
    await checkEveryRoad();
  });

  test('and so does the index after a restart', async () => {
    await srv.stop('SIGTERM', { keepData: true });
    restartedDir = srv.dataDir;
    srv = await startServer({ dataDir: restartedDir, config: config() });
    await checkEveryRoad();
  });
});

// ---- stopwords and synonyms -----------------------------------------------------------------
//
// A field whose chain is lowercase, stopwords, synonym rules (one of them two words long),
// against a model of that chain: the tokenizer cuts (x.y and don't stay whole), lowercasing
// comes before the stopwords (so Über is one), a dropped stopword keeps its position (so a
// phrase never joins the words around it), and every rule applies to documents as to queries,
// its terms at the position of the words they stand for.

const CHAIN_WORDS = ['Über', 'the', 'tv', 'television', 'quick', 'fast', 'wi', 'fi', 'wifi', 'elk', 'moose', 'cat', 'x', 'y', "don't", 'École'];
const CHAIN_CUTS = [' ', '-', ', '];
const CHAIN_JOINS = ['.', '_'];
const STOPS = ['über', 'the'];
// Each rule: the words it names (each a list of terms) and what it stands for.
const RULES = [
  { text: 'tv => television', from: [['tv']], to: [['television']] },
  { text: 'quick, fast', from: [['quick'], ['fast']], to: [['quick'], ['fast']] },
  { text: 'wi fi => wifi', from: [['wi', 'fi']], to: [['wifi']] },
  { text: 'elk, moose', from: [['elk'], ['moose']], to: [['elk'], ['moose']] },
];

// The terms of a text with their positions, as the chain leaves them.
function chainTokens(pieces) {
  const words = [];
  let cur = '';
  for (const p of pieces) {
    if (p.kind === 'cut') {
      if (cur) words.push(cur.toLowerCase());
      cur = '';
    } else cur += p.text;
  }
  if (cur) words.push(cur.toLowerCase());
  // Each kept word with its place among all the words: a stopword's place stays empty.
  const kept = words.map((w, at) => [w, at]).filter(([w]) => !STOPS.includes(w));
  const out = [];
  for (let i = 0; i < kept.length; ) {
    let rule = null;
    let len = 0;
    for (const r of RULES) {
      for (const f of r.from) {
        if (f.length > len && f.every((t, k) => kept[i + k]?.[0] === t)) {
          rule = r;
          len = f.length;
        }
      }
    }
    if (!rule) {
      out.push(kept[i]);
      i += 1;
      continue;
    }
    for (const alt of rule.to) alt.forEach((t, k) => out.push([t, kept[i][1] + k]));
    i += len;
  }
  return out.sort((a, b) => a[1] - b[1]);
}

function chainPieces(rnd, nWords) {
  const pick = (xs) => xs[Math.floor(rnd() * xs.length)];
  const pieces = [];
  for (let i = 0; i < nWords; i++) {
    if (i > 0) {
      const join = rnd() < 0.2;
      pieces.push({ kind: join ? 'join' : 'cut', text: pick(join ? CHAIN_JOINS : CHAIN_CUTS) });
    }
    let w = pick(CHAIN_WORDS);
    if (rnd() < 0.3) w = w.toUpperCase();
    pieces.push({ kind: 'word', text: w });
  }
  return pieces;
}

describe(`stopwords and synonyms against their model (seed ${SEED})`, () => {
  const rnd = prng(SEED ^ 0x5eed);
  const docs = [];
  for (let i = 0; i < 40; i++) {
    const pieces = chainPieces(rnd, 1 + Math.floor(rnd() * 5));
    const toks = chainTokens(pieces);
    docs.push({ id: String(i + 1), text: textOf(pieces), toks, terms: new Set(toks.map(([t]) => t)) });
  }
  const queries = [];
  for (let i = 0; i < QUERIES; i++) {
    const pieces = chainPieces(rnd, 1 + Math.floor(rnd() * 3));
    // One clause per position: any of its terms satisfies it.
    const groups = new Map();
    for (const [t, p] of chainTokens(pieces)) groups.set(p, [...(groups.get(p) ?? []), t]);
    const op = rnd() < 0.3 ? 'and' : 'or';
    queries.push({ text: textOf(pieces), clauses: [...groups.values()], op });
  }
  const allIds = docs.map((d) => d.id).sort();
  const selects = (q) =>
    docs
      .filter((d) => {
        const found = q.clauses.filter((alts) => alts.some((t) => d.terms.has(t))).length;
        return q.clauses.length > 0 && (q.op === 'and' ? found === q.clauses.length : found >= 1);
      })
      .map((d) => d.id)
      .sort();

  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    const made = await call(srv, 'PUT', '/chain', {
      settings: {
        analysis: {
          filter: {
            st: { type: 'stop', stopwords: STOPS },
            syn: { type: 'synonym', synonyms: RULES.map((r) => r.text) },
          },
          analyzer: { an: { tokenizer: 'standard', filter: ['lowercase', 'st', 'syn'] } },
        },
      },
      mappings: { properties: { t: { type: 'text', analyzer: 'an' } } },
    });
    assert.equal(made.status, 200, made.text);
    await loadDocs(srv, 'chain', docs.map((d) => [d.id, { t: d.text }]));
  });
  after(async () => srv?.stop());

  const ids = (r) => r.json.hits.hits.map((h) => h._id).sort();

  test('_analyze, every match road and a terms aggregation agree with the model', async () => {
    for (const d of docs) {
      const r = await call(srv, 'POST', '/chain/_analyze', { field: 't', text: d.text });
      const got = r.json.tokens.map((t) => [t.token, t.position]).sort((a, b) => a[1] - b[1] || a[0].localeCompare(b[0]));
      const want = [...d.toks].sort((a, b) => a[1] - b[1] || a[0].localeCompare(b[0]));
      assert.deepEqual(got, want, `_analyze ${JSON.stringify(d.text)}`);
    }
    const agg = await call(srv, 'POST', '/chain/_search', { size: 0, aggs: { w: { terms: { field: 't', size: 1000 } } } });
    const want = {};
    for (const d of docs) for (const t of d.terms) want[t] = (want[t] ?? 0) + 1;
    const got = Object.fromEntries(agg.json.aggregations.w.buckets.map((b) => [b.key, b.doc_count]));
    assert.deepEqual(got, want, 'terms aggregation');

    for (const q of queries) {
      const label = `${JSON.stringify(q.text)} ${q.op} -> ${JSON.stringify(q.clauses)}`;
      const match = { match: { t: { query: q.text, operator: q.op } } };
      const expected = selects(q);
      const search = async (query) => ids(await call(srv, 'POST', '/chain/_search', { query, size: 100 }));
      assert.deepEqual(await search(match), expected, `top level ${label}`);
      assert.deepEqual(await search({ bool: { filter: [match] } }), expected, `filter ${label}`);
      const negated = await search({ bool: { must_not: [match] } });
      assert.deepEqual(allIds.filter((id) => !negated.includes(id)), expected, `must_not ${label}`);
      const counted = await call(srv, 'POST', '/chain/_count', { query: match });
      assert.equal(counted.json.count, expected.length, `_count ${label}`);
    }
  });

  test('phrases find their terms at the places the model gives, stopwords keeping theirs', async () => {
    // Phrases of words no rule names, so each place holds one term; stopwords among them.
    const plain = ['the', 'cat', 'x', 'y', 'Über', 'École', "don't"];
    const prnd = prng(SEED ^ 0xf00d);
    const search = async (query) => ids(await call(srv, 'POST', '/chain/_search', { query, size: 100 }));
    for (let i = 0; i < QUERIES / 2; i++) {
      const words = Array.from({ length: 2 + Math.floor(prnd() * 2) }, () => plain[Math.floor(prnd() * plain.length)]);
      const text = words.join(' ');
      const q = chainTokens(words.flatMap((w, k) => (k ? [{ kind: 'cut', text: ' ' }] : []).concat([{ kind: 'word', text: w }])));
      // Every term at its place from the first one's, as the document holds them.
      const holds = (d) =>
        q.length > 0 &&
        d.toks.some(([t0, p0]) => t0 === q[0][0] && q.every(([t, qp]) => d.toks.some(([dt, dp]) => dt === t && dp - p0 === qp - q[0][1])));
      const expected = docs.filter(holds).map((d) => d.id).sort();
      const phrase = { match_phrase: { t: text } };
      assert.deepEqual(await search(phrase), expected, `phrase ${JSON.stringify(text)}`);
      // The per-document road: a must_not on a field no document has sends it there.
      const perDoc = { bool: { must: [phrase], must_not: [{ term: { nowhere: 'x' } }] } };
      assert.deepEqual(await search(perDoc), expected, `phrase per document ${JSON.stringify(text)}`);
    }
  });
});

// ---- pattern analyzers ----------------------------------------------------------------------
//
// Two fields cut by pattern analyzers, against a model of them: one by the default pattern
// (\W+, ASCII classes as the peers read them, so an accented letter cuts too), lowercased, with
// English stopwords; one by a pattern of its own (commas and semicolons with the blanks after
// them), its case kept, with a stopword written in capitals. Stopwords keep their positions.
// _analyze (terms, offsets, positions), matches on every road, phrases, a terms aggregation and
// highlights must agree with the model, and again after a restart.

const PAT_WORDS = ['Quick', 'the', 'fox', 'Jumps', 'over', 'École', 'naïve', 'x_y', 'The', 'dog', 'a1'];
const PAT_SEPS = [' ', ', ', '-', '; ', '.', ',', ' — ', ' the '];
const PATTERNS = {
  // RE2's \W, like the peers' default one, is every byte but an ASCII letter, digit or "_".
  pw: { re: /[^0-9A-Za-z_]+/g, lower: true, stops: ['the', 'a', 'over'] },
  pc: { re: /[,;] */g, lower: false, stops: ['The'] },
};

// [term, start, end, position] of each piece between the pattern's matches; empty pieces are
// dropped, stopwords too, keeping their places. Offsets count UTF-16 units, as _analyze does.
function patternTokens(text, { re, lower, stops }) {
  const out = [];
  let start = 0;
  let pos = 0;
  const piece = (end) => {
    if (end <= start) return;
    const term = lower ? text.slice(start, end).toLowerCase() : text.slice(start, end);
    if (!stops.includes(term)) out.push([term, start, end, pos]);
    pos += 1;
  };
  for (const m of text.matchAll(re)) {
    piece(m.index);
    start = m.index + m[0].length;
  }
  piece(text.length);
  return out;
}

describe(`pattern analyzers against their model (seed ${SEED})`, () => {
  const rnd = prng(SEED ^ 0xa11e);
  const pick = (xs) => xs[Math.floor(rnd() * xs.length)];
  const gen = (n) => Array.from({ length: n }, (_, i) => (i ? pick(PAT_SEPS) : '') + pick(PAT_WORDS)).join('');
  const docs = Array.from({ length: 40 }, (_, i) => {
    const text = gen(1 + Math.floor(rnd() * 5));
    return { id: String(i + 1), text, toks: Object.fromEntries(Object.entries(PATTERNS).map(([f, p]) => [f, patternTokens(text, p)])) };
  });
  const allIds = docs.map((d) => d.id).sort();

  let srv;
  let restartedDir;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    const made = await call(srv, 'PUT', '/pat', {
      settings: {
        analysis: {
          analyzer: {
            pw: { type: 'pattern', stopwords: PATTERNS.pw.stops },
            pc: { type: 'pattern', pattern: '[,;] *', lowercase: false, stopwords: PATTERNS.pc.stops },
          },
        },
      },
      mappings: { properties: { pw: { type: 'text', analyzer: 'pw' }, pc: { type: 'text', analyzer: 'pc' } } },
    });
    assert.equal(made.status, 200, made.text);
    await loadDocs(srv, 'pat', docs.map((d) => [d.id, { pw: d.text, pc: d.text }]));
  });
  after(async () => {
    await srv?.stop();
    if (restartedDir) fs.rmSync(restartedDir, { recursive: true, force: true });
  });

  const ids = (r) => r.json.hits.hits.map((h) => h._id).sort();
  const search = async (query) => ids(await call(srv, 'POST', '/pat/_search', { query, size: 100 }));
  // The documents holding the query's terms one after the other from some place on (a phrase),
  // or any of them (a match).
  const phraseHolds = (d, f, q) =>
    q.length > 0 && d.toks[f].some(([t0, , , p0]) => t0 === q[0][0] && q.every(([t, , , qp]) => d.toks[f].some(([dt, , , dp]) => dt === t && dp - p0 === qp - q[0][3])));
  const matchHolds = (d, f, q) => q.some(([t]) => d.toks[f].some(([dt]) => dt === t));

  async function checkEveryRoad() {
    for (const f of Object.keys(PATTERNS)) {
      for (const d of docs) {
        const r = await call(srv, 'POST', '/pat/_analyze', { field: f, text: d.text });
        assert.deepEqual(r.json.tokens.map((t) => [t.token, t.start_offset, t.end_offset, t.position]), d.toks[f], `_analyze ${f} ${JSON.stringify(d.text)}`);
      }
      const agg = await call(srv, 'POST', '/pat/_search', { size: 0, aggs: { w: { terms: { field: f, size: 1000 } } } });
      const want = {};
      for (const d of docs) for (const t of new Set(d.toks[f].map(([t]) => t))) want[t] = (want[t] ?? 0) + 1;
      assert.deepEqual(Object.fromEntries(agg.json.aggregations.w.buckets.map((b) => [b.key, b.doc_count])), want, `terms aggregation ${f}`);

      for (let i = 0; i < QUERIES / 2; i++) {
        const text = gen(1 + Math.floor(rnd() * 2));
        const q = patternTokens(text, PATTERNS[f]);
        const label = `${f} ${JSON.stringify(text)} -> ${JSON.stringify(q.map(([t, , , p]) => [t, p]))}`;
        const match = { match: { [f]: text } };
        const matched = docs.filter((d) => matchHolds(d, f, q)).map((d) => d.id).sort();
        assert.deepEqual(await search(match), matched, `match ${label}`);
        assert.deepEqual(await search({ bool: { filter: [match] } }), matched, `filter ${label}`);
        const negated = await search({ bool: { must_not: [match] } });
        assert.deepEqual(allIds.filter((id) => !negated.includes(id)), matched, `must_not ${label}`);
        const counted = await call(srv, 'POST', '/pat/_count', { query: match });
        assert.equal(counted.json.count, matched.length, `_count ${label}`);
        const phrase = { match_phrase: { [f]: text } };
        const phrased = docs.filter((d) => phraseHolds(d, f, q)).map((d) => d.id).sort();
        assert.deepEqual(await search(phrase), phrased, `phrase ${label}`);
        // The per-document road: a must_not on a field no document has sends it there.
        const perDoc = { bool: { must: [phrase], must_not: [{ term: { nowhere: 'x' } }] } };
        assert.deepEqual(await search(perDoc), phrased, `phrase per document ${label}`);
        // Highlights mark exactly the pieces whose terms the query holds.
        const hl = await call(srv, 'POST', '/pat/_search', { query: match, size: 100, _source: false, highlight: { fields: { [f]: { number_of_fragments: 0 } } } });
        for (const h of hl.json.hits.hits) {
          const d = docs[Number(h._id) - 1];
          let marked = '';
          let at = 0;
          for (const [t, s, e] of d.toks[f]) {
            if (!q.some(([qt]) => qt === t)) continue;
            marked += d.text.slice(at, s) + '<em>' + d.text.slice(s, e) + '</em>';
            at = e;
          }
          assert.deepEqual(h.highlight?.[f], [marked + d.text.slice(at)], `highlight ${label} in ${JSON.stringify(d.text)}`);
        }
      }
    }
  }

  test('every road cuts text between the matches as the model does', async () => {
    await checkEveryRoad();
  });

  test('and so does the index after a restart', async () => {
    await srv.stop('SIGTERM', { keepData: true });
    restartedDir = srv.dataDir;
    srv = await startServer({ dataDir: restartedDir, config: { 'server.api-key': 'none' } });
    await checkEveryRoad();
  });
});
