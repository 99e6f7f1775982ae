// The server against a small model of what its one index holds and what a query means, over a
// few thousand random operations: bulk writes, partial updates and upserts of documents with
// single and list values, random bool trees of text and exact-value clauses (must, should,
// filter, must_not, minimum_should_match), searches, counts, scrolls, sorts with search_after,
// terms, histogram and range aggregations over list fields, top hits sorted by a list field, and
// calendar date histograms; date ranges whose anchors name their zone before date math.
// Queries also ask for the document's _id and _index, hold lenient words on number and date
// fields (which match nothing there), and ask a keyword with ignore_above for values past it
// (never indexed, so never found, aggregated or sorted by).
// Lists sort by their least value ascending and their greatest descending; a dotted path
// through a list of objects reads every object's value. Two fields, a text "u" and a number
// "x", are not in the index's mapping: the first documents that bring them map them, and every
// query road (match, multi_match, combined_fields, phrases, terms, ranges, sorts, aggregations)
// finds them from then on. The fields of the object "lg" (and "lp.k", which the mapping names
// with its dot, and "dy.v" and "dy.s", which documents bring) are spelt at random as nested
// objects, as member names holding dots, or mixed ({"lg.ctx": {"id": ...}}, {"lg": {"ctx.id":
// ...}}), and the list "lg.tags" sometimes both ways at once, which holds the values of both;
// partial updates merge objects, so a one-value field may end up spelt twice, which is refused.
//
// Every run prints its seed; QUERY_MODEL_SEED=<seed> replays it, QUERY_MODEL_OPS=<n> sets the
// number of operations.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';
import { prng } from './lib/prng.mjs';

const SEED = Number(process.env.QUERY_MODEL_SEED ?? Math.floor(Math.random() * 2 ** 31));
const OPS = Number(process.env.QUERY_MODEL_OPS ?? 2500);

const WORDS = ['cat', 'dog', 'fox', 'owl', 'bee', 'elk'];
const KEYS = ['a', 'b', 'c', 'd', 'e'];
// Values of a keyword with ignore_above 3: the longer two are never indexed.
const KL = ['ab', 'abc', 'abcd', 'abcde'];
const IDS = Array.from({ length: 60 }, (_, i) => `d${i}`);
const DAY = 86400000;
const JAN1 = Date.UTC(2024, 0, 1);

// ---- the model's meaning of a query ---------------------------------------------------------

// How many of n clauses (or query words) a minimum_should_match asks for, as written.
function required(spec, n) {
  const simple = (s) => {
    s = String(s).trim();
    let r;
    if (s.endsWith('%')) {
      const calc = Math.trunc((n * Number(s.slice(0, -1))) / 100);
      r = calc < 0 ? n + calc : calc;
    } else {
      const calc = Number(s);
      r = calc < 0 ? n + calc : calc;
    }
    return Math.max(r, 0);
  };
  if (typeof spec === 'number') return simple(spec);
  if (!spec.includes('<')) return simple(spec);
  let result = n;
  for (const part of spec.trim().split(/\s+/)) {
    const [upper, s] = part.split('<');
    if (n <= Number(upper)) return result;
    result = simple(s);
  }
  return result;
}

const valuesOf = (v) => (v === undefined || v === null ? [] : Array.isArray(v) ? v : [v]);
const instant = (v) => (typeof v === 'number' ? v : Date.parse(v));
// A date bound as the queries write them: a date, epoch milliseconds, or a date that names its
// zone followed by "||" and additions of hours and days or a rounding down to the day.
const UNIT = { h: 3600000, d: DAY };
function boundInstant(v) {
  if (typeof v !== 'string' || !v.includes('||')) return instant(v);
  const [anchor, ops] = v.split('||');
  let t = Date.parse(anchor);
  for (const [, op, n, unit] of ops.matchAll(/([+\-/])(\d*)([hd])/g)) {
    if (op === '/') t = Math.floor(t / UNIT[unit]) * UNIT[unit];
    else t += (op === '-' ? -1 : 1) * Number(n || 1) * UNIT[unit];
  }
  return t;
}
const wordsOf = (t) => (typeof t === 'string' ? t.split(' ').filter(Boolean) : []);
// The values at a dotted path, through every object of a list met on the way, whichever way the
// document spells the path: a member name holding dots stands for the objects it goes through.
function at(doc, path) {
  const segs = path.split('.');
  const out = [];
  let states = [[doc, 0]];
  while (states.length) {
    const next = [];
    for (const [v, i] of states) {
      if (v === null || typeof v !== 'object' || Array.isArray(v)) continue;
      for (const [k, val] of Object.entries(v)) {
        const ks = k.split('.');
        if (ks.length > segs.length - i || ks.some((seg, j) => seg !== segs[i + j])) continue;
        const j = i + ks.length;
        for (const x of valuesOf(val)) {
          if (j === segs.length) out.push(x);
          else next.push([x, j]);
        }
      }
    }
    states = next;
  }
  return out;
}
// The text of a one-text field.
const textAt = (doc, f) => at(doc, f).find((x) => typeof x === 'string');
// Fields of one value that documents may spell two ways: a merge that spells one twice gives it
// two values, which it cannot hold.
const SINGLE_DOTTED = ['lg.level', 'lg.cnt', 'lg.msg', 'lg.ctx.id', 'lp.k', 'dy.v', 'dy.s'];
const fitsOneValue = (doc) => SINGLE_DOTTED.every((f) => at(doc, f).length <= 1);
// A partial update's merge: objects merge member by member, anything else is replaced.
const plainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
function merged(base, patch) {
  if (!plainObject(base) || !plainObject(patch)) return patch;
  const out = { ...base };
  for (const [k, v] of Object.entries(patch)) out[k] = k in base ? merged(base[k], v) : v;
  return out;
}

// The keyword whose values past IGNORE_ABOVE characters stay in the source, unindexed.
const IGNORE_ABOVE = 3;
// The values of a field an exact query finds.
const indexed = (doc, f) => at(doc, f).filter((x) => f !== 'kl' || x.length <= IGNORE_ABOVE);

// Whether `doc` (its source with its _id and _index beside) matches `q`.
function matches(doc, q) {
  const [kind, body] = Object.entries(q)[0];
  switch (kind) {
    case 'match_all':
      return true;
    case 'term': {
      const [f, v] = Object.entries(body)[0];
      return indexed(doc, f).some((x) => x === v);
    }
    case 'terms': {
      const [f, vs] = Object.entries(body)[0];
      return indexed(doc, f).some((x) => vs.includes(x));
    }
    case 'range': {
      const [f, b] = Object.entries(body)[0];
      const conv = f === 'dt' ? instant : (x) => x;
      const bound = f === 'dt' ? boundInstant : (x) => x;
      return at(doc, f).some((raw) => {
        const x = conv(raw);
        // A null bound is an open one.
        return (b.gte == null || x >= bound(b.gte)) && (b.lt == null || x < bound(b.lt));
      });
    }
    case 'exists':
      return indexed(doc, body.field).length > 0;
    case 'multi_match':
    case 'combined_fields': {
      // The default operator: any word in any of the fields.
      const qw = body.query.split(' ');
      return body.fields.some((f) => wordsOf(textAt(doc, f)).some((w) => qw.includes(w)));
    }
    case 'match': {
      const [f, raw] = Object.entries(body)[0];
      // A lenient word on a number or date field matches nothing there.
      if (f === 'n' || f === 'dt') return false;
      const spec = typeof raw === 'string' ? { query: raw } : raw;
      const qw = spec.query.split(' ');
      const have = new Set(wordsOf(textAt(doc, f)));
      const hits = qw.filter((w) => have.has(w)).length;
      if (spec.operator === 'and') return hits === qw.length;
      // One word is a term query, which has no clauses for minimum_should_match to count.
      const counted = spec.minimum_should_match !== undefined && qw.length > 1;
      const need = counted ? Math.max(required(spec.minimum_should_match, qw.length), 1) : 1;
      return hits >= need;
    }
    case 'match_phrase': {
      const [f, phrase] = Object.entries(body)[0];
      const w = wordsOf(textAt(doc, f)).join(' ');
      return (' ' + w + ' ').includes(' ' + phrase + ' ');
    }
    case 'bool': {
      const list = (x) => (x === undefined ? [] : Array.isArray(x) ? x : [x]);
      const must = list(body.must);
      const filter = list(body.filter);
      const should = list(body.should);
      if (!must.every((c) => matches(doc, c))) return false;
      if (!filter.every((c) => matches(doc, c))) return false;
      if (list(body.must_not).some((c) => matches(doc, c))) return false;
      if (should.length === 0) return true;
      const other = must.length + filter.length > 0;
      const k = body.minimum_should_match === undefined ? null : required(body.minimum_should_match, should.length);
      const need = k === null ? (other ? 0 : 1) : Math.max(k, other ? 0 : 1);
      return should.filter((c) => matches(doc, c)).length >= need;
    }
    default:
      throw new Error(`model does not know ${kind}`);
  }
}

// BM25 as the store scores one text clause (k1 1.2, b 0.75, idf ln(1 + (N - n + 0.5) / (n + 0.5))),
// over the documents holding the field: N of them, their mean length, n holding the term.
const K1 = 1.2;
const B = 0.75;
function bm25(docs, field, query) {
  const holding = docs.filter((d) => wordsOf(d[field]).length > 0);
  const avgdl = holding.reduce((s, d) => s + wordsOf(d[field]).length, 0) / holding.length;
  const terms = [...new Set(query.split(' '))];
  const df = (t) => holding.filter((d) => wordsOf(d[field]).includes(t)).length;
  const idf = Object.fromEntries(terms.map((t) => [t, Math.log(1 + (holding.length - df(t) + 0.5) / (df(t) + 0.5))]));
  return (doc) => {
    const ws = wordsOf(doc[field]);
    let s = 0;
    for (const t of terms) {
      const tf = ws.filter((w) => w === t).length;
      if (tf) s += (idf[t] * tf * (K1 + 1)) / (tf + K1 * (1 - B) + (K1 * B * ws.length) / avgdl);
    }
    return s;
  };
}

// ---- random documents and queries -----------------------------------------------------------

function generator(rand) {
  const pick = (xs) => xs[Math.floor(rand() * xs.length)];
  const int = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));
  const chance = (p) => rand() < p;
  const some = (gen, max) => Array.from({ length: int(0, max) }, gen);
  const text = () => {
    const n = int(1, 4);
    const ws = [];
    while (ws.length < n) ws.push(pick(WORDS));
    return ws.join(' ');
  };
  const date = () => {
    const ms = JAN1 + int(0, 6) * DAY + int(0, 3) * 6 * 3600000;
    return chance(0.5) ? ms : new Date(ms).toISOString().replace('.000Z', 'Z');
  };
  // Over two years around a leap day, so calendar units of every length and empty ones occur.
  const wideDate = () => {
    const ms = JAN1 - 400 * DAY + int(0, 800) * DAY + int(0, 23) * 3600000;
    return chance(0.5) ? ms : new Date(ms).toISOString().replace('.000Z', 'Z');
  };
  const doc = () => {
    const d = {};
    if (chance(0.85)) d.k = pick(KEYS);
    if (chance(0.7)) d.kl = pick(KL);
    if (chance(0.85)) d.t = text();
    if (chance(0.8)) d.n = int(-10, 20);
    if (chance(0.7)) d.dt = date();
    if (chance(0.6)) d.dw = wideDate();
    if (chance(0.8)) d.ka = some(() => pick(KEYS), 3);
    if (chance(0.8)) d.na = some(() => int(-7, 23), 3);
    // Fields the mapping does not name: the first writes that bring them map them.
    if (chance(0.5)) d.u = text();
    if (chance(0.5)) d.x = int(-5, 15);
    // The object "lg" and its fields, spelt as nested objects, dotted names or both.
    const spell = (path, v) => {
      const segs = path.split('.');
      // The first segments as nested objects, then one dotted name, then maybe one more object.
      const cut = int(0, segs.length - 1);
      let o = d;
      for (const seg of segs.slice(0, cut)) {
        if (!plainObject(o[seg])) o[seg] = {};
        o = o[seg];
      }
      const rest = segs.slice(cut);
      const split = rest.length > 1 && chance(0.5) ? int(1, rest.length - 1) : rest.length;
      const name = rest.slice(0, split).join('.');
      if (split === rest.length) {
        o[name] = v;
      } else {
        if (!plainObject(o[name])) o[name] = {};
        o[name][rest.slice(split).join('.')] = v;
      }
    };
    if (chance(0.6)) spell('lg.level', pick(KEYS));
    if (chance(0.6)) spell('lg.cnt', int(-5, 15));
    if (chance(0.5)) spell('lg.msg', text());
    if (chance(0.5)) spell('lg.ctx.id', pick(KEYS));
    if (chance(0.5)) spell('lp.k', pick(KEYS));
    if (chance(0.4)) spell('dy.v', int(-5, 15));
    if (chance(0.4)) spell('dy.s', text());
    if (chance(0.5)) {
      spell('lg.tags', some(() => pick(KEYS), 2));
      // Both spellings of a list at once: the field holds the values of both.
      if (chance(0.4)) {
        const more = some(() => pick(KEYS), 2);
        if (d['lg.tags'] === undefined) {
          d['lg.tags'] = more;
        } else {
          if (!plainObject(d.lg)) d.lg = {};
          if (d.lg.tags === undefined) d.lg.tags = more;
        }
      }
    }
    // A list of objects, some of them without one field or the other.
    if (chance(0.6)) {
      d.ob = some(() => {
        const o = {};
        if (chance(0.8)) o.p = int(-5, 12);
        if (chance(0.7)) o.q = pick(KEYS);
        return o;
      }, 3);
    }
    return d;
  };
  const distinctWords = (n) => {
    const ws = [...WORDS].sort(() => rand() - 0.5);
    return ws.slice(0, n).join(' ');
  };
  const msm = (n) => pick([1, 2, -1, '50%', '-34%', '100%', `${Math.max(n - 1, 1)}<-1`, 2, 3]);

  // Phrases are only ranked by the store, never checked per document: they stand where the
  // store alone answers them (`phrase`: a must or filter clause of the top bool, or the query).
  function leaf({ phrase = false } = {}) {
    const kinds = ['term_k', 'term_ka', 'terms', 'range_n', 'range_na', 'range_dt', 'exists', 'match', 'match', 'path', 'later', 'later', 'meta', 'lenient', 'long_kw', 'dotted', 'dotted'];
    if (phrase) kinds.push('phrase', 'phrase_u');
    switch (pick(kinds)) {
      case 'term_k':
        return { term: { k: pick(KEYS) } };
      case 'term_ka':
        return { term: { ka: pick(KEYS) } };
      case 'terms':
        return { terms: { [pick(['k', 'ka'])]: [pick(KEYS), pick(KEYS)] } };
      case 'range_n': {
        const lo = int(-10, 15);
        const bound = (v) => (chance(0.15) ? null : v);
        return { range: { n: { gte: bound(lo), lt: bound(lo + int(1, 10)) } } };
      }
      case 'range_na': {
        const lo = int(-7, 20);
        return { range: { na: { gte: lo, lt: lo + int(1, 8) } } };
      }
      case 'range_dt': {
        const lo = JAN1 + int(0, 5) * DAY;
        const iso = (t) => new Date(t).toISOString().replace('.000Z', 'Z');
        // The lower bound as a date, or as date math after an anchor that names its zone (UTC
        // or an offset), each naming the same instant.
        const gte = pick([
          () => iso(lo).slice(0, 10),
          () => `${iso(lo - DAY)}||+1d`,
          () => `${iso(lo + 2 * 3600000).slice(0, 19)}+02:00||+1d-1d`,
          () => `${iso(lo + int(1, 23) * 3600000)}||/d`,
          () => `${iso(lo - 6 * 3600000)}||+6h`,
        ])();
        return { range: { dt: { gte, lt: lo + int(1, 3) * DAY } } };
      }
      case 'exists':
        return { exists: { field: pick(['k', 'n', 'dt', 'ka', 'na', 'ob.p', 'ob.q', 'u', 'x', 'kl', 'lg.level', 'lg.cnt', 'lg.ctx.id', 'lg.tags', 'lp.k', 'dy.v', 'dy.s']) } };
      case 'later': {
        const words = distinctWords(int(1, 2));
        const lo = int(-5, 12);
        return pick([
          { match: { u: words } },
          { multi_match: { query: words, fields: ['u'] } },
          { multi_match: { query: words, fields: ['t', 'u'] } },
          { combined_fields: { query: words, fields: ['t', 'u'] } },
          { term: { x: int(-5, 15) } },
          { range: { x: { gte: lo, lt: lo + int(1, 6) } } },
        ]);
      }
      case 'phrase_u':
        return { match_phrase: { u: distinctWords(int(1, 2)) } };
      case 'dotted': {
        const lo = int(-5, 12);
        return pick([
          { term: { 'lg.level': pick(KEYS) } },
          { term: { 'lg.ctx.id': pick(KEYS) } },
          { term: { 'lp.k': pick(KEYS) } },
          { term: { 'lg.tags': pick(KEYS) } },
          { terms: { 'lg.tags': [pick(KEYS), pick(KEYS)] } },
          { terms: { 'lg.level': [pick(KEYS), pick(KEYS)] } },
          { term: { 'dy.v': int(-5, 15) } },
          { range: { 'lg.cnt': { gte: lo, lt: lo + int(1, 6) } } },
          { range: { 'dy.v': { gte: lo, lt: lo + int(1, 6) } } },
          { match: { 'lg.msg': distinctWords(int(1, 2)) } },
          { match: { 'dy.s': distinctWords(int(1, 2)) } },
          { multi_match: { query: distinctWords(int(1, 2)), fields: ['lg.msg', 'dy.s'] } },
        ]);
      }
      case 'meta':
        return pick([
          { term: { _id: pick(IDS) } },
          { terms: { _id: [pick(IDS), pick(IDS), 'nowhere'] } },
          { term: { _index: pick(['m', 'other']) } },
          { terms: { _index: ['x', pick(['m', 'zz'])] } },
          { exists: { field: '_id' } },
        ]);
      case 'lenient':
        return { match: { [pick(['n', 'dt'])]: { query: pick(WORDS), lenient: true } } };
      case 'long_kw':
        return pick([{ term: { kl: pick(KL) } }, { terms: { kl: [pick(KL), pick(KL)] } }]);
      case 'path': {
        const lo = int(-5, 10);
        return pick([
          { term: { 'ob.p': int(-5, 12) } },
          { term: { 'ob.q': pick(KEYS) } },
          { terms: { 'ob.q': [pick(KEYS), pick(KEYS)] } },
          { range: { 'ob.p': { gte: lo, lt: lo + int(1, 6) } } },
        ]);
      }
      case 'match': {
        const n = int(1, 3);
        const q = distinctWords(n);
        if (chance(0.3)) return { match: { t: q } };
        const spec = { query: q };
        if (chance(0.3)) spec.operator = 'and';
        else if (chance(0.6)) spec.minimum_should_match = msm(n);
        return { match: { t: spec } };
      }
      default:
        return { match_phrase: { t: distinctWords(int(1, 2)) } };
    }
  }

  function bool(depth) {
    const clauses = (max, phrase) => some(() => node(depth + 1, { phrase }), max);
    const b = {};
    const must = clauses(2, depth === 0);
    const filter = clauses(2, depth === 0);
    const mustNot = clauses(1, false);
    const useMsm = chance(0.3);
    const should = clauses(3, false);
    if (must.length) b.must = must.length === 1 && chance(0.5) ? must[0] : must;
    if (filter.length) b.filter = filter;
    if (mustNot.length) b.must_not = mustNot;
    if (should.length) b.should = should;
    if (useMsm && should.length) b.minimum_should_match = msm(should.length);
    if (chance(0.1)) b.filter = [...(b.filter ?? []), { bool: {} }];
    return { bool: b };
  }

  function node(depth, ctx = {}) {
    if (depth >= 3 || chance(0.55)) return leaf(ctx);
    return bool(depth);
  }

  // A bool whose text clauses (single-field matches on the two text fields) all score: required
  // text with optional text beside it, text alternatives alone, or a group of alternatives that
  // must meet a count; exact-value clauses and text in a filter select without scoring.
  function scoringBool() {
    const textMatch = () => {
      const words = distinctWords(int(1, 2));
      const f = pick(['t', 'u']);
      return chance(0.3) ? { match: { [f]: { query: words, operator: 'and' } } } : { match: { [f]: words } };
    };
    const exact = () => pick([{ term: { k: pick(KEYS) } }, { range: { n: { gte: int(-10, 5), lt: int(6, 20) } } }]);
    const b = {};
    const shape = pick(['required', 'required', 'alternatives', 'counted']);
    if (shape === 'required') b.must = Array.from({ length: int(1, 3) }, textMatch);
    b.should = Array.from({ length: shape === 'required' ? int(0, 2) : int(2, 3) }, textMatch);
    if (shape === 'counted') b.minimum_should_match = int(1, 2);
    // A should that is a bool of required text adds where all of it matches.
    else if (chance(0.3)) b.should.push({ bool: { must: [textMatch(), textMatch()] } });
    // Text in a filter (a phrase) selects without scoring.
    const phrase = () => ({ match_phrase: { [pick(['t', 'u'])]: distinctWords(int(1, 2)) } });
    if (shape !== 'alternatives' && chance(0.4)) b.filter = [chance(0.6) ? exact() : phrase()];
    if (chance(0.3)) b.must_not = [exact()];
    if (shape === 'counted' && !b.filter) b.must = [...(b.must ?? []), exact()];
    return { bool: b };
  }

  return { pick, int, chance, doc, query: () => (chance(0.85) ? bool(0) : leaf({ phrase: true })), scoringBool, text };
}

// ---- the run --------------------------------------------------------------------------------

describe('query model', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    const r = await call(srv, 'PUT', '/m', {
      mappings: {
        properties: {
          k: { type: 'keyword' },
          kl: { type: 'keyword', ignore_above: 3 },
          t: { type: 'text' },
          n: { type: 'long' },
          dt: { type: 'date' },
          dw: { type: 'date' },
          ka: { type: 'keyword', array: true },
          na: { type: 'long', array: true },
          ob: { properties: { p: { type: 'long', array: true }, q: { type: 'keyword', array: true } } },
          lg: {
            properties: {
              level: { type: 'keyword' },
              cnt: { type: 'long' },
              msg: { type: 'text' },
              ctx: { properties: { id: { type: 'keyword' } } },
              tags: { type: 'keyword', array: true },
            },
          },
          'lp.k': { type: 'keyword' },
        },
      },
    });
    assert.equal(r.status, 200, r.text);
  });
  after(async () => srv?.stop());

  test(`random writes and queries agree with the model (seed ${SEED})`, async (t) => {
    t.diagnostic(`seed ${SEED} (replay with QUERY_MODEL_SEED=${SEED})`);
    console.log(`query_model seed ${SEED}`);
    const rand = prng(SEED);
    const g = generator(rand);
    const model = new Map();
    const matched = (q) => [...model].filter(([id, d]) => matches({ ...d, _id: id, _index: 'm' }, q)).map(([id]) => id).sort();
    const fail = (step, what, detail) => assert.fail(`seed ${SEED}, step ${step}: ${what}\n${detail}`);

    const bulk = async (step, ops) => {
      const lines = ops.flatMap((o) => [JSON.stringify(o.action), ...(o.body ? [JSON.stringify(o.body)] : [])]);
      const r = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n');
      if (r.status !== 200) fail(step, 'bulk', r.text);
      r.json.items.forEach((item, i) => {
        const [, got] = Object.entries(item)[0];
        const want = ops[i].expect;
        if (got.status !== want.status || (want.result && got.result !== want.result))
          fail(step, `bulk item ${JSON.stringify(ops[i])}`, JSON.stringify(got));
      });
    };

    // One write run of one to five operations, applied to the model as the server must.
    const write = async (step) => {
      const ops = [];
      const touched = new Set();
      for (let i = g.int(1, 5); i > 0; --i) {
        const id = g.pick(IDS);
        if (touched.has(id)) continue;
        touched.add(id);
        const have = model.get(id);
        const roll = rand();
        if (roll < 0.45) {
          const doc = g.doc();
          if (g.chance(0.05)) {
            // A list in a single-valued field is refused and changes nothing.
            ops.push({ action: { index: { _index: 'm', _id: id } }, body: { ...doc, k: ['a', 'b'] }, expect: { status: 400 } });
            continue;
          }
          ops.push({ action: { index: { _index: 'm', _id: id } }, body: doc, expect: { status: have ? 200 : 201, result: have ? 'updated' : 'created' } });
          model.set(id, doc);
        } else if (roll < 0.75) {
          const patch = g.doc();
          const mode = g.pick(['plain', 'doc_as_upsert', 'upsert']);
          const upsert = g.doc();
          const body = { doc: patch, ...(mode === 'doc_as_upsert' ? { doc_as_upsert: true } : {}), ...(mode === 'upsert' ? { upsert } : {}) };
          if (have && !fitsOneValue(merged(have, patch))) {
            // Objects merge: a field spelt one way in the document and the other in the patch
            // would hold two values.
            ops.push({ action: { update: { _index: 'm', _id: id } }, body, expect: { status: 400 } });
          } else if (have) {
            ops.push({ action: { update: { _index: 'm', _id: id } }, body, expect: { status: 200, result: 'updated' } });
            model.set(id, merged(have, patch));
          } else if (mode === 'plain') {
            ops.push({ action: { update: { _index: 'm', _id: id } }, body, expect: { status: 404 } });
          } else {
            ops.push({ action: { update: { _index: 'm', _id: id } }, body, expect: { status: 201, result: 'created' } });
            model.set(id, mode === 'upsert' ? upsert : patch);
          }
        } else {
          ops.push({ action: { delete: { _index: 'm', _id: id } }, expect: { status: have ? 200 : 404 } });
          model.delete(id);
        }
      }
      if (ops.length) await bulk(step, ops);
    };

    const search = async (step, body, qs = '') => {
      const r = await call(srv, 'POST', `/m/_search${qs}`, body);
      if (r.status !== 200) fail(step, `search ${JSON.stringify(body)}`, r.text);
      return r.json;
    };

    // The ids a query selects, through a plain search, a count and (now and then) a scroll.
    // The documents only one side selects, and the server's plan, for a failure's report.
    const difference = async (q, got, want) => {
      const only = (a, b) => a.filter((id) => !b.includes(id)).map((id) => `  ${id} ${JSON.stringify(model.get(id))}`);
      const traced = await call(srv, 'POST', '/m/_search?trace=true', { query: q, size: 0 });
      return [
        `server only:\n${only(got, want).join('\n')}`,
        `model only:\n${only(want, got).join('\n')}`,
        `plan: ${JSON.stringify(traced.json?.trace?.plan)}`,
      ].join('\n');
    };

    const checkQuery = async (step, q) => {
      const want = matched(q);
      const got = (await search(step, { query: q, size: 1000, _source: false })).hits.hits.map((h) => h._id).sort();
      if (JSON.stringify(got) !== JSON.stringify(want))
        fail(step, `ids of ${JSON.stringify(q)}`, await difference(q, got, want));
      const c = await call(srv, 'POST', '/m/_count', { query: q });
      if (c.json?.count !== want.length) fail(step, `count of ${JSON.stringify(q)}`, `${c.text} model ${want.length}`);
      if (g.chance(0.2)) {
        // The same query wrapped in bools of one clause is the same query: same hits, same
        // scores.
        const scored = async (query) =>
          (await search(step, { query, size: 1000, _source: false })).hits.hits.map((h) => [h._id, h._score]).sort();
        const flat = JSON.stringify(await scored(q));
        for (const wrapped of [{ bool: { must: [q] } }, { bool: { must: { bool: { should: [q] } } } }, { bool: { should: [{ bool: { must: q } }] } }]) {
          const got = JSON.stringify(await scored(wrapped));
          if (got !== flat) fail(step, `nested ${JSON.stringify(wrapped)}`, `nested ${got}\nflat   ${flat}`);
        }
      }
      if (g.chance(0.1)) {
        let page = await search(step, { query: q, size: 7, _source: false }, '?scroll=1m');
        const seen = [];
        while (page.hits.hits.length) {
          seen.push(...page.hits.hits.map((h) => h._id));
          const next = await call(srv, 'POST', '/_search/scroll', { scroll: '1m', scroll_id: page._scroll_id });
          if (next.status !== 200) fail(step, 'scroll page', next.text);
          page = next.json;
        }
        if (JSON.stringify(seen.sort()) !== JSON.stringify(want)) fail(step, `scroll of ${JSON.stringify(q)}`, JSON.stringify(seen));
      }
    };

    // The score of each hit is the sum of what every text clause that matches it scores alone
    // (required text, optional text beside it, alternatives); exact-value clauses add nothing.
    const checkScores = async (step, q) => {
      const want = matched(q);
      const docs = [...model.values()];
      // Each scoring clause with the matches it adds: a bool of text adds all of them, and only
      // where every one matches.
      const clauses = [...(q.bool.must ?? []), ...(q.bool.should ?? [])].filter((c) => c.match || c.bool);
      const scorers = clauses.map((c) => {
        const parts = (c.bool ? c.bool.must : [c]).map((m) => {
          const [f, spec] = Object.entries(m.match)[0];
          return bm25(docs, f, typeof spec === 'string' ? spec : spec.query);
        });
        return { c, score: (d) => parts.reduce((s, part) => s + part(d), 0) };
      });
      const r = await search(step, { query: q, size: 1000, _source: false });
      const got = r.hits.hits.map((h) => [h._id, h._score]);
      const expect = want.map((id) => {
        const d = { ...model.get(id), _id: id, _index: 'm' };
        return [id, scorers.filter(({ c }) => matches(d, c)).reduce((s, { score }) => s + score(d), 0)];
      });
      const sorted = (xs) => [...xs].sort((a, b) => (a[0] < b[0] ? -1 : 1));
      const near = (a, b) => Math.abs(a - b) <= 1e-4 * Math.max(1, Math.abs(b));
      const ok =
        got.length === expect.length &&
        sorted(got).every(([id, s], i) => id === sorted(expect)[i][0] && near(s, sorted(expect)[i][1])) &&
        got.every(([, s], i) => i === 0 || got[i - 1][1] >= s);
      if (!ok) fail(step, `scores of ${JSON.stringify(q)}`, `server ${JSON.stringify(got)}\nmodel  ${JSON.stringify(sorted(expect))}`);
    };

    // Field sorts (missing values last) and a page after the first through search_after.
    const checkSort = async (step, q) => {
      const want = matched(q);
      const order = g.pick(['asc', 'desc']);
      const key = (id) => {
        const v = model.get(id).dt;
        return v === undefined ? null : instant(v);
      };
      const byDt = [...want].sort((a, b) => {
        const ka = key(a);
        const kb = key(b);
        if (ka === null || kb === null) return ka === kb ? (a < b ? -1 : 1) : ka === null ? 1 : -1;
        if (ka !== kb) return order === 'asc' ? ka - kb : kb - ka;
        return a < b ? -1 : 1;
      });
      const sort = [{ dt: order }, { _id: 'asc' }];
      const first = await search(step, { query: q, size: 4, sort, _source: false });
      const ids = first.hits.hits.map((h) => h._id);
      if (JSON.stringify(ids) !== JSON.stringify(byDt.slice(0, 4)))
        fail(step, `dt ${order} of ${JSON.stringify(q)}`, `server ${JSON.stringify(first.hits.hits.map((h) => [h._id, h.sort]))}\nmodel  ${JSON.stringify(byDt.slice(0, 4))}`);
      if (ids.length === 4) {
        const last = first.hits.hits[3].sort;
        const rest = await search(step, { query: q, size: 4, sort, search_after: last, _source: false });
        const got = rest.hits.hits.map((h) => h._id);
        if (JSON.stringify(got) !== JSON.stringify(byDt.slice(4, 8)))
          fail(step, `search_after ${JSON.stringify(last)} of ${JSON.stringify(q)}`, `server ${JSON.stringify(got)}\nmodel  ${JSON.stringify(byDt.slice(4, 8))}`);
      }
      // A field of one value, a list (its least value ascending, its greatest descending, the
      // same in the sort values shown), a path through a list of objects, dotted member names,
      // and a keyword whose values past ignore_above are no values.
      const cmp = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
      for (const field of ['n', 'na', 'ob.p', 'x', 'lg.cnt', 'dy.v', 'kl']) {
        const r = await search(step, { query: q, size: 1000, sort: [{ [field]: order }], _source: false });
        const keys = r.hits.hits.map((h) => h.sort[0]);
        const wantKeys = want
          .map((id) => {
            const vs = indexed(model.get(id), field).sort(cmp);
            if (vs.length === 0) return null;
            return order === 'asc' ? vs[0] : vs[vs.length - 1];
          })
          .sort((a, b) => {
            if (a === null || b === null) return a === b ? 0 : a === null ? 1 : -1;
            return order === 'asc' ? cmp(a, b) : cmp(b, a);
          });
        if (JSON.stringify(keys) !== JSON.stringify(wantKeys))
          fail(step, `${field} ${order} of ${JSON.stringify(q)}`, `server ${JSON.stringify(keys)}\nmodel  ${JSON.stringify(wantKeys)}`);
      }
    };

    // Buckets count documents with at least one value in them; histograms show their gaps.
    const checkAggs = async (step, q) => {
      const docs = matched(q).map((id) => model.get(id));
      const topOrder = g.pick(['asc', 'desc']);
      const body = {
        size: 0,
        query: q,
        aggs: {
          ka: { terms: { field: 'ka', size: 100 } },
          obq: { terms: { field: 'ob.q', size: 100 } },
          obp: { terms: { field: 'ob.p', size: 100 } },
          k: { terms: { field: 'k', size: 100 } },
          kl: { terms: { field: 'kl', size: 100 } },
          klc: { cardinality: { field: 'kl' } },
          klm: { missing: { field: 'kl' } },
          words: { terms: { field: 't', size: 100 } },
          u: { terms: { field: 'u.keyword', size: 100 } },
          hx: { histogram: { field: 'x', interval: 4 } },
          hist: { histogram: { field: 'na', interval: 5 } },
          hn: { histogram: { field: 'n', interval: 3 } },
          hcnt: { histogram: { field: 'lg.cnt', interval: 4 } },
          lvl: { terms: { field: 'lg.level', size: 100 } },
          tags: { terms: { field: 'lg.tags', size: 100 } },
          ctx: { terms: { field: 'lg.ctx.id', size: 100 } },
          lpk: { terms: { field: 'lp.k', size: 100 } },
          dys: { terms: { field: 'dy.s.keyword', size: 100 } },
          r: { range: { field: 'na', ranges: [{ to: 0 }, { from: 0, to: 10 }, { from: 5 }] } },
          week: { date_histogram: { field: 'dw', calendar_interval: 'week' } },
          month: { date_histogram: { field: 'dw', calendar_interval: '1M' } },
          quarter: { date_histogram: { field: 'dw', calendar_interval: 'quarter' } },
          year: { date_histogram: { field: 'dw', calendar_interval: '1y' } },
          top: { top_hits: { size: 100, _source: false, sort: [{ na: topOrder }] } },
        },
      };
      const a = (await search(step, body)).aggregations;
      const terms = (values) => {
        const count = new Map();
        for (const d of docs) for (const v of new Set(values(d))) count.set(v, (count.get(v) ?? 0) + 1);
        return [...count].sort((x, y) => y[1] - x[1] || (x[0] < y[0] ? -1 : 1)).map(([key, doc_count]) => ({ key, doc_count }));
      };
      const hist = (field, interval) => {
        const count = new Map();
        for (const d of docs) for (const key of new Set(at(d, field).map((v) => Math.floor(v / interval) * interval))) count.set(key, (count.get(key) ?? 0) + 1);
        if (count.size === 0) return [];
        const keys = [...count.keys()];
        const out = [];
        for (let k = Math.min(...keys); k <= Math.max(...keys); k += interval) out.push({ key: k, doc_count: count.get(k) ?? 0 });
        return out;
      };
      // Calendar units in UTC: weeks start on Monday, the others on their first day; the units
      // between the first and the last one that hold a document are shown empty.
      const calendar = (start, next) => {
        const count = new Map();
        for (const d of docs) if (d.dw !== undefined) {
          const key = start(new Date(instant(d.dw)));
          count.set(key, (count.get(key) ?? 0) + 1);
        }
        if (count.size === 0) return [];
        const out = [];
        for (let k = Math.min(...count.keys()); k <= Math.max(...count.keys()); k = next(new Date(k)))
          out.push({ key: k, doc_count: count.get(k) ?? 0 });
        return out;
      };
      const monthsOn = (t, n) => Date.UTC(t.getUTCFullYear(), t.getUTCMonth() + n, 1);
      const range = (lo, hi) => docs.filter((d) => valuesOf(d.na).some((v) => (lo === undefined || v >= lo) && (hi === undefined || v < hi))).length;
      const want = {
        ka: terms((d) => valuesOf(d.ka)),
        obq: terms((d) => at(d, 'ob.q')),
        obp: terms((d) => at(d, 'ob.p')),
        k: terms((d) => valuesOf(d.k)),
        // Values past ignore_above are in no aggregation: not keys, not counted, missing.
        kl: terms((d) => indexed(d, 'kl')),
        klc: new Set(docs.flatMap((d) => indexed(d, 'kl'))).size,
        klm: docs.filter((d) => indexed(d, 'kl').length === 0).length,
        words: terms((d) => wordsOf(d.t)),
        u: terms((d) => valuesOf(d.u)),
        hx: hist('x', 4),
        hist: hist('na', 5),
        hn: hist('n', 3),
        hcnt: hist('lg.cnt', 4),
        lvl: terms((d) => at(d, 'lg.level')),
        tags: terms((d) => at(d, 'lg.tags')),
        ctx: terms((d) => at(d, 'lg.ctx.id')),
        lpk: terms((d) => at(d, 'lp.k')),
        dys: terms((d) => at(d, 'dy.s')),
        r: [range(undefined, 0), range(0, 10), range(5, undefined)],
        week: calendar(
          (t) => Date.UTC(t.getUTCFullYear(), t.getUTCMonth(), t.getUTCDate()) - ((t.getUTCDay() + 6) % 7) * DAY,
          (t) => t.getTime() + 7 * DAY,
        ),
        month: calendar((t) => monthsOn(t, 0), (t) => monthsOn(t, 1)),
        quarter: calendar((t) => Date.UTC(t.getUTCFullYear(), t.getUTCMonth() - (t.getUTCMonth() % 3), 1), (t) => monthsOn(t, 3)),
        year: calendar((t) => Date.UTC(t.getUTCFullYear(), 0, 1), (t) => Date.UTC(t.getUTCFullYear() + 1, 0, 1)),
        // Top hits by a list: its least value ascending, its greatest descending, none last.
        top: docs
          .map((d) => (valuesOf(d.na).length === 0 ? null : topOrder === 'asc' ? Math.min(...d.na) : Math.max(...d.na)))
          .sort((a, b) => (a === null || b === null ? (a === b ? 0 : a === null ? 1 : -1) : topOrder === 'asc' ? a - b : b - a)),
      };
      const got = {
        ka: a.ka.buckets,
        obq: a.obq.buckets,
        obp: a.obp.buckets,
        k: a.k.buckets,
        kl: a.kl.buckets,
        klc: a.klc.value,
        klm: a.klm.doc_count,
        words: a.words.buckets,
        u: a.u.buckets,
        hx: a.hx.buckets,
        hist: a.hist.buckets,
        hn: a.hn.buckets,
        hcnt: a.hcnt.buckets,
        lvl: a.lvl.buckets,
        tags: a.tags.buckets,
        ctx: a.ctx.buckets,
        lpk: a.lpk.buckets,
        dys: a.dys.buckets,
        r: a.r.buckets.map((b) => b.doc_count),
        top: a.top.hits.hits.map((h) => h.sort[0]),
        ...Object.fromEntries(
          ['week', 'month', 'quarter', 'year'].map((u) => [u, a[u].buckets.map(({ key, doc_count }) => ({ key, doc_count }))]),
        ),
      };
      for (const name of Object.keys(want))
        if (JSON.stringify(got[name]) !== JSON.stringify(want[name]))
          fail(step, `aggregation ${name} of ${JSON.stringify(q)}`, `server ${JSON.stringify(got[name])}\nmodel  ${JSON.stringify(want[name])}`);
    };

    for (let step = 0; step < OPS; ++step) {
      const roll = rand();
      if (roll < 0.25 || model.size < 10) {
        await write(step);
      } else if (roll < 0.68) {
        await checkQuery(step, g.query());
      } else if (roll < 0.75) {
        await checkScores(step, g.scoringBool());
      } else if (roll < 0.87) {
        await checkSort(step, g.query());
      } else if (roll < 0.97) {
        await checkAggs(step, g.query());
      } else {
        // A stored document reads back as the model holds it.
        const id = g.pick(IDS);
        const r = await call(srv, 'GET', `/m/_doc/${id}`);
        if (model.has(id)) assert.deepEqual(r.json?._source, model.get(id), `seed ${SEED}, step ${step}: get ${id}`);
        else assert.equal(r.status, 404, `seed ${SEED}, step ${step}: get ${id}`);
      }
    }
  });
});
