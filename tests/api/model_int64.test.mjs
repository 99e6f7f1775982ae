// A seeded model of sorted and filtered searches over long and date values that crowd around
// 2^53, 2^62, -2^60, 1.8e18 and the ends of the 64-bit range, where neighbours share one double.
// Each generated request (a term, terms or range filter, perhaps negated; one or two sort
// clauses with random directions and "missing" options; a page; one index or two) is answered
// by the server and by a model using BigInt, and the pages, sort values and totals must agree;
// some requests also page through everything with search_after. A failing case prints its seed
// (replay with KVL_SEED=<seed>).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { exactStringify, parseExact } from './lib/exact_json.mjs';
import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';
import { prng as mulberry32 } from './lib/prng.mjs';

const SEED = Number(process.env.KVL_SEED ?? Math.floor(Math.random() * 2 ** 31));
const CASES = 220;

const P53 = 2n ** 53n;
const POOL = [
  ...[-2n, -1n, 0n, 1n, 2n].map((k) => P53 + k),
  ...[-1n, 0n, 1n].map((k) => 2n ** 62n + k),
  ...[-1n, 0n, 1n].map((k) => -(2n ** 60n) + k),
  ...[0n, 1n, 3n].map((k) => 1800000000000000000n + k),
  -1n, 0n, 7n, 2n ** 63n - 1n, -(2n ** 63n),
];
// Dates in epoch milliseconds: the same crowd near 2^53, and ordinary instants.
const DATES = [...[-1n, 0n, 1n, 2n].map((k) => P53 + k), 1700000000000n, 1700000000001n, 0n];
const WORDS = ['a', 'ab', 'b', 'ba'];
const FIELDS = { n: POOL, m: POOL, dt: DATES, k: WORDS };

const cmp = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

describe(`model of 64-bit sorts and filters (seed ${SEED})`, () => {
  let srv;
  const rnd = mulberry32(SEED);
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const chance = (p) => rnd() < p;
  const docs = { ma: [], mb: [] };

  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    const mappings = { properties: { n: { type: 'long' }, m: { type: 'long' }, dt: { type: 'date' }, k: { type: 'keyword' } } };
    for (const [index, count] of [['ma', 40], ['mb', 25]]) {
      const made = await call(srv, 'PUT', `/${index}`, { mappings });
      assert.equal(made.status, 200, made.text);
      for (let i = 0; i < count; i++) {
        const doc = {};
        for (const [f, values] of Object.entries(FIELDS)) if (!chance(0.15)) doc[f] = pick(values);
        docs[index].push([`${index}${String(i).padStart(2, '0')}`, doc]);
      }
      const lines = docs[index].flatMap(([id, doc]) => [exactStringify({ index: { _index: index, _id: id } }), exactStringify(doc)]);
      const r = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n');
      assert.equal(JSON.parse(r.text).errors, false, r.text);
      await call(srv, 'POST', `/${index}/_refresh`);
    }
  });
  after(async () => srv?.stop());

  // A filter on a number or date field, and the model's test of a document against it.
  function genQuery() {
    const field = pick(['n', 'm', 'dt']);
    const values = FIELDS[field];
    const asText = (v) => (chance(0.2) ? String(v) : v);
    let q;
    let holds;
    const kind = pick(['term', 'terms', 'range', 'range']);
    if (kind === 'term') {
      const v = pick(values);
      q = { term: { [field]: asText(v) } };
      holds = (x) => x === v;
    } else if (kind === 'terms') {
      const vs = [pick(values), pick(values), pick(values)];
      q = { terms: { [field]: vs.map(asText) } };
      holds = (x) => vs.includes(x);
    } else {
      const bounds = {};
      const tests = [];
      // At least one bound: a range without any is refused.
      const must = pick(['gt', 'gte', 'lt', 'lte']);
      for (const op of ['gt', 'gte', 'lt', 'lte']) {
        if (op !== must && !chance(0.4)) continue;
        const v = pick(values);
        bounds[op] = v;
        tests.push((x) => ({ gt: x > v, gte: x >= v, lt: x < v, lte: x <= v })[op]);
      }
      q = { range: { [field]: bounds } };
      holds = (x) => tests.every((t) => t(x));
    }
    const match = (doc) => doc[field] !== undefined && holds(doc[field]);
    if (chance(0.3)) return { q: { bool: { must_not: [q] } }, match: (doc) => !match(doc) };
    return { q, match };
  }

  // One or two clauses with random directions and missing options, then _id for a total order.
  function genSort() {
    const clauses = [];
    const model = [];
    for (const field of [pick(Object.keys(FIELDS)), ...(chance(0.4) ? [pick(Object.keys(FIELDS))] : [])]) {
      const desc = chance(0.5);
      const opts = { order: desc ? 'desc' : 'asc' };
      let first = false;
      let stand;
      const m = pick(['none', '_first', '_last', 'value']);
      if (m === '_first' || m === '_last') {
        opts.missing = m;
        first = m === '_first';
      } else if (m === 'value') {
        stand = pick(FIELDS[field]);
        opts.missing = stand;
      }
      clauses.push({ [field]: opts });
      model.push({ field, desc, first, stand });
    }
    clauses.push({ _id: 'asc' });
    return { clauses, model };
  }

  const keyOf = (doc, c) => doc[c.field] ?? c.stand;
  function modelOrder(list, model) {
    return [...list].sort(([ia, a], [ib, b]) => {
      for (const c of model) {
        const x = keyOf(a, c);
        const y = keyOf(b, c);
        if (x === undefined || y === undefined) {
          if (x === y) continue;
          return (x === undefined) === c.first ? -1 : 1;
        }
        const r = cmp(x, y);
        if (r !== 0) return c.desc ? -r : r;
      }
      return cmp(ia, ib);
    });
  }

  const search = async (index, body) => {
    const r = await call(srv, 'POST', `/${index}/_search`, exactStringify(body));
    return { status: r.status, text: r.text, json: r.status === 200 ? parseExact(r.text) : undefined };
  };

  test('generated sorts, filters and pages agree with the model', async () => {
    for (let i = 0; i < CASES; i++) {
      const index = pick(['ma', 'mb', 'ma,mb']);
      const pool = index === 'ma,mb' ? [...docs.ma, ...docs.mb] : docs[index];
      const query = chance(0.8) ? genQuery() : null;
      const sort = genSort();
      const from = Math.floor(rnd() * 8);
      const size = Math.floor(rnd() * 9);
      const body = { sort: sort.clauses, from, size, _source: false };
      if (query) body.query = query.q;
      const what = `seed ${SEED} case ${i}: ${index} ${exactStringify(body)}`;

      const matching = pool.filter(([, doc]) => !query || query.match(doc));
      const ordered = modelOrder(matching, sort.model);
      const r = await search(index, body);
      assert.equal(r.status, 200, `${what}: ${r.text}`);
      assert.equal(r.json.hits.total.value, BigInt(matching.length), what);
      const page = ordered.slice(from, from + size);
      assert.deepEqual(r.json.hits.hits.map((h) => h._id), page.map(([id]) => id), what);
      assert.deepEqual(
        r.json.hits.hits.map((h) => h.sort.slice(0, -1)),
        page.map(([, doc]) => sort.model.map((c) => keyOf(doc, c) ?? null)),
        `${what}: sort values`,
      );

      if (chance(0.25)) {
        // Paging with search_after from each page's last sort values visits every match once.
        const seen = [];
        let afterValues;
        for (let p = 0; p <= matching.length; p++) {
          const step = { sort: sort.clauses, size: 7, _source: false, ...(query ? { query: query.q } : {}) };
          if (afterValues) step.search_after = afterValues;
          const s = await search(index, step);
          assert.equal(s.status, 200, `${what}: search_after ${s.text}`);
          if (s.json.hits.hits.length === 0) break;
          seen.push(...s.json.hits.hits.map((h) => h._id));
          afterValues = s.json.hits.hits.at(-1).sort;
        }
        assert.deepEqual(seen, ordered.map(([id]) => id), `${what}: search_after`);
      }
    }
  });
});
