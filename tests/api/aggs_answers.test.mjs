// Aggregation answers clients parse: the bucket limit counted exactly however far apart a
// histogram's values lie; sub-aggregations, metrics, top hits and pipelines of a search over
// several indexes answering what one index holding every document answers; every value of
// multi-valued fields in composite and multi_terms, keyed as terms keys are; terms zero-count
// keys and regular-expression and date include/exclude; ranges by lower bound with the peers'
// keys; calendar-week auto_date_histogram buckets; bucket options read or refused by name;
// pipelines through multi-value metrics; metric options; top hits' source patterns;
// keyword-tokenizer keys; and typed keys named by what each result is. Each runs on the typed
// column road and the per-document road where both serve it, and over two indexes. The top ten
// of a field of 20,000 values within a lower bucket limit, which bounds what terms show; terms
// over a long and a double index; top hits sorted by a list field.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as OsClient } from '@opensearch-project/opensearch';

import { assertError, call, loadDocs } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const search = (srv, index, body, qs = '') => call(srv, 'POST', `/${index}/_search${qs}`, body);

async function aggsOf(srv, index, aggs, extra = {}, qs = '') {
  const r = await search(srv, index, { size: 0, ...extra, aggs }, qs);
  assert.equal(r.status, 200, `${index}: ${r.text}`);
  return r.json.aggregations;
}

// Bulk lines written as text, so that 64-bit values reach the server exactly.
async function loadRaw(srv, index, sources) {
  const lines = sources.flatMap((s, i) => [JSON.stringify({ index: { _index: index, _id: String(i + 1) } }), s]);
  const r = await call(srv, 'POST', '/_bulk?refresh=true', lines.join('\n') + '\n');
  assert.equal(r.json?.errors, false, r.text);
}

async function makeIndex(srv, index, properties, sources, settings) {
  const c = await call(srv, 'PUT', `/${index}`, { ...(settings ? { settings } : {}), mappings: { properties } });
  assert.equal(c.status, 200, c.text);
  if (sources.length) await loadRaw(srv, index, sources);
}

describe('the bucket limit counts every bucket a histogram shows', () => {
  let srv;
  const LIMIT = 100;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', 'search.max-buckets': LIMIT } });
    const long = { n: { type: 'long' }, d: { type: 'date' } };
    const cases = {
      w31: ['{"n":0}', '{"n":2147483648}'],
      w32: ['{"n":0}', '{"n":4294967296}'],
      w63: ['{"n":-9223372036854775808}', '{"n":9223372036854775807}'],
      at: ['{"n":0}', `{"n":${LIMIT - 1}}`],
      under: ['{"n":0}', `{"n":${LIMIT - 2}}`],
      past: ['{"n":0}', `{"n":${LIMIT}}`],
      dates: ['{"d":"2000-01-01T00:00:00Z"}', '{"d":"2100-01-01T00:00:00Z"}'],
      c1: ['{"n":0}'],
      c2: ['{"n":150}'],
    };
    for (const [index, docs] of Object.entries(cases)) await makeIndex(srv, index, long, docs);
  });
  after(async () => srv?.stop());

  // At the top level the typed column road counts the buckets; below a filter the documents do.
  const roads = {
    column: (agg) => ({ body: { h: agg }, pick: (a) => a.h }),
    documents: (agg) => ({ body: { f: { filter: { match_all: {} }, aggs: { h: agg } } }, pick: (a) => a.f.h }),
  };

  test('values 2^31, 2^32 and 2^64 apart pass the limit on both roads', async () => {
    const hist = { histogram: { field: 'n', interval: 1 } };
    for (const index of ['w31', 'w32', 'w63', 'past']) {
      for (const [road, wrap] of Object.entries(roads)) {
        const r = await search(srv, index, { size: 0, aggs: wrap(hist).body });
        assertError(r, 400, 'too_many_buckets_exception', `Trying to create too many buckets. Must be less than or equal to: [${LIMIT}]. This limit can be set by changing the [search.max_buckets] setting.`);
        assert.ok(road);
      }
    }
    // Shown alone (min_doc_count 1) the two buckets stay within it.
    for (const [road, wrap] of Object.entries(roads)) {
      const { body, pick } = wrap({ histogram: { field: 'n', interval: 1, min_doc_count: 1 } });
      const a = await aggsOf(srv, 'w32', body);
      assert.deepEqual(pick(a).buckets.map((b) => [b.key, b.doc_count]), [[0, 1], [4294967296, 1]], road);
    }
  });

  test('exactly the limit answers, on the column road as on the documents', async () => {
    // Below a filter its own bucket counts too: 99 histogram buckets there make the limit.
    for (const [road, wrap, index, shown] of [['column', roads.column, 'at', LIMIT], ['documents', roads.documents, 'under', LIMIT - 1]]) {
      const { body, pick } = wrap({ histogram: { field: 'n', interval: 1 } });
      const r = await search(srv, index, { size: 0, aggs: body }, '?trace=true');
      assert.equal(r.status, 200, `${road}: ${r.text.slice(0, 300)}`);
      assert.equal(pick(r.json.aggregations).buckets.length, shown, road);
      const collect = r.json.trace.stages.find((s) => s.stage === 'collect');
      assert.equal(/^path=column-cache/.test(collect?.note ?? ''), road === 'column', `${road}: ${collect?.note}`);
    }
    assertError(await search(srv, 'at', { size: 0, aggs: roads.documents({ histogram: { field: 'n', interval: 1 } }).body }), 400, 'too_many_buckets_exception');
  });

  test('extended bounds and date histograms count exactly too', async () => {
    const refused = [
      ['at', { histogram: { field: 'n', interval: 1, extended_bounds: { min: 0, max: 4294967296 } } }],
      ['at', { histogram: { field: 'n', interval: 1, extended_bounds: { min: -2147483648, max: 0 } } }],
      ['dates', { date_histogram: { field: 'd', fixed_interval: '1s' } }],
      ['dates', { date_histogram: { field: 'd', calendar_interval: 'day' } }],
      // 2000 to 2100: 101 years.
      ['dates', { date_histogram: { field: 'd', calendar_interval: 'year' } }],
    ];
    for (const [index, agg] of refused) {
      for (const wrap of Object.values(roads)) {
        assertError(await search(srv, index, { size: 0, aggs: wrap(agg).body }), 400, 'too_many_buckets_exception');
      }
    }
    const decades = await aggsOf(srv, 'dates', { h: { date_histogram: { field: 'd', fixed_interval: '3650d' } } });
    assert.equal(decades.h.buckets.length, 11);
  });

  test('indexes within the limit each pass it together', async () => {
    const hist = { h: { histogram: { field: 'n', interval: 1 } } };
    assert.equal((await aggsOf(srv, 'c1', hist)).h.buckets.length, 1);
    assert.equal((await aggsOf(srv, 'c2', hist)).h.buckets.length, 1);
    assertError(await search(srv, 'c1,c2', { size: 0, aggs: hist }), 400, 'too_many_buckets_exception');
    const nd = `${JSON.stringify({ index: 'c1,c2' })}\n${JSON.stringify({ size: 0, aggs: hist })}\n`;
    const m = await call(srv, 'POST', '/_msearch', nd, 'application/x-ndjson');
    assert.equal(m.json.responses[0].status, 400, m.text);
    assert.equal(m.json.responses[0].error.type, 'too_many_buckets_exception');
  });
});

// ---- one set of documents on one index and split over two ------------------------------------

const MAPPING = {
  k: { type: 'keyword', array: true },
  n: { type: 'long', array: true },
  g: { type: 'keyword' },
  b: { type: 'boolean' },
  d: { type: 'date' },
  y: { type: 'double' },
  w: { type: 'long' },
  t: { type: 'text', analyzer: 'whole' },
  items: { type: 'nested' },
};
const SETTINGS = { analysis: { analyzer: { whole: { type: 'custom', tokenizer: 'keyword' } } } };
const DOCS = [
  { k: ['foo', 'bar'], n: [1, 2], g: 'x', b: true, d: '2022-03-23', y: 1.5, w: 1, t: 'foo_bar baz' },
  { k: ['bar', 'baz'], n: [2], g: 'x', b: false, d: '2022-03-24', y: 2.5, w: 3, t: 'foo_bar  baz' },
  { k: ['bar'], n: [3, 1], g: 'y', b: true, d: '2022-03-23', y: 4, w: 2, t: 'a b' },
  { k: ['qux'], n: [7], g: 'y', b: false, d: '2022-03-28', y: 10, w: 1, t: 'a_b' },
  { k: ['zed'], n: [100], g: 'z', d: '2022-04-05', y: -1, w: 5 },
  { k: ['bar', 'qux'], n: [2, 7], g: 'z', b: true, d: '2022-03-27', y: 3, w: 1 },
];
const SPLIT = 3; // p1 holds the first three documents, p2 the rest

describe('aggregation answers', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    const docs = DOCS.map((d, i) => [`d${i + 1}`, d]);
    for (const [index, list] of [['all', docs], ['p1', docs.slice(0, SPLIT)], ['p2', docs.slice(SPLIT)]]) {
      const c = await call(srv, 'PUT', `/${index}`, { settings: SETTINGS, mappings: { properties: MAPPING } });
      assert.equal(c.status, 200, c.text);
      await loadDocs(srv, index, list);
    }
  });
  after(async () => srv?.stop());

  // One index, two indexes, and below a filter (the per-document road).
  const ROADS = [
    ['one index', 'all', (aggs) => aggs, (a) => a],
    ['two indexes', 'p1,p2', (aggs) => aggs, (a) => a],
    ['below a filter', 'all', (aggs) => ({ f: { filter: { match_all: {} }, aggs } }), (a) => a.f],
  ];

  async function onEveryRoad(aggs, check, extra = {}) {
    for (const [road, index, wrap, pick] of ROADS) check(pick(await aggsOf(srv, index, wrap(aggs), extra)), road);
  }

  test('sub-aggregations over two indexes answer as over one: metrics, top hits, pipelines', async () => {
    const aggs = {
      t: {
        terms: { field: 'g' },
        aggs: {
          top: { top_hits: { size: 2, sort: [{ y: 'desc' }], _source: ['y'] } },
          avg: { avg: { field: 'y' } },
          mx: { max: { field: 'n' } },
          card: { cardinality: { field: 'k' } },
          pct: { percentiles: { field: 'y', percents: [25, 50] } },
          ex: { extended_stats: { field: 'y' } },
          wa: { weighted_avg: { value: { field: 'y' }, weight: { field: 'w' } } },
        },
      },
      avg_of: { avg_bucket: { buckets_path: 't>avg' } },
      max_of: { max_bucket: { buckets_path: 't>ex.max' } },
      sum_all: { sum: { field: 'y' } },
      card_all: { cardinality: { field: 'k' } },
      h: { histogram: { field: 'y', interval: 5 }, aggs: { s: { sum: { field: 'w' } }, p: { percentiles: { field: 'w', percents: [50] } } } },
      everything: { filter: { match_all: {} }, aggs: { top: { top_hits: { size: 10, sort: ['w', { y: 'asc' }], _source: false } } } },
    };
    // A hit names its own index; everything else must be the same.
    const strip = (v) => JSON.parse(JSON.stringify(v, (k, x) => (k === '_index' ? undefined : x)));
    for (const qs of ['', '?typed_keys']) {
      const one = await aggsOf(srv, 'all', aggs, {}, qs);
      const two = await aggsOf(srv, 'p1,p2', aggs, {}, qs);
      assert.deepEqual(strip(two), strip(one), qs);
    }
    const two = await aggsOf(srv, 'p1,p2', aggs);
    const x = two.t.buckets.find((b) => b.key === 'x');
    // Bucket x holds d1 (in p1) and d2 (in p1); z holds d5 and d6 (both in p2); y spans both.
    const y = two.t.buckets.find((b) => b.key === 'y');
    assert.deepEqual([y.doc_count, y.avg.value, y.mx.value, y.card.value], [2, 7, 7, 2]);
    assert.deepEqual(y.top.hits.hits.map((h) => [h._index, h._id, h.sort]), [['p2', 'd4', [10]], ['p1', 'd3', [4]]]);
    assert.equal(y.top.hits.total.value, 2);
    assert.equal(x.top.hits.hits.length, 2);
    assert.deepEqual(two.max_of, { value: 10, keys: ['y'] });
    // By w, ties in index order: d1 before d4 and d6 whichever index holds them.
    assert.deepEqual(two.everything.top.hits.hits.map((h) => h._id), ['d1', 'd4', 'd6', 'd3', 'd2', 'd5']);
    // The same line through _msearch.
    const nd = `${JSON.stringify({ index: 'p1,p2' })}\n${JSON.stringify({ size: 0, aggs })}\n`;
    const m = await call(srv, 'POST', '/_msearch', nd, 'application/x-ndjson');
    assert.equal(m.json.responses[0].status, 200, m.text);
    assert.deepEqual(strip(m.json.responses[0].aggregations), strip(await aggsOf(srv, 'all', aggs)));
  });

  // Every combination of the sources' distinct values of each document, counted once per
  // document, as the model computes it.
  function combinations(fields) {
    const counts = new Map();
    for (const d of DOCS) {
      const lists = fields.map((f) => [...new Set([d[f]].flat().filter((v) => v !== undefined && v !== null))]);
      if (lists.some((l) => l.length === 0)) continue;
      let combos = [[]];
      for (const l of lists) combos = combos.flatMap((c) => l.map((v) => [...c, v]));
      for (const c of combos) {
        const key = JSON.stringify(c);
        counts.set(key, (counts.get(key) ?? 0) + 1);
      }
    }
    return [...counts].map(([k, n]) => [JSON.parse(k), n]);
  }
  const cmp = (a, b) => {
    for (let i = 0; i < a.length; i++) {
      if (a[i] !== b[i]) return typeof a[i] === 'number' ? a[i] - b[i] : a[i] < b[i] ? -1 : 1;
    }
    return 0;
  };

  test('composite takes every value of multi-valued fields, every combination of its sources', async () => {
    for (const fields of [['k'], ['n'], ['k', 'n'], ['g', 'k', 'n']]) {
      const sources = fields.map((f) => ({ [f]: { terms: { field: f } } }));
      const want = combinations(fields).sort((a, b) => cmp(a[0], b[0]));
      await onEveryRoad({ c: { composite: { size: 100, sources } } }, (a, road) => {
        assert.deepEqual(a.c.buckets.map((b) => [fields.map((f) => b.key[f]), b.doc_count]), want, `${road}: ${fields}`);
      });
      // Paged by two through after_key, the pages join up to the same list.
      const pages = [];
      let after;
      for (;;) {
        const a = await aggsOf(srv, 'p1,p2', { c: { composite: { size: 2, sources, ...(after ? { after } : {}) } } });
        if (a.c.buckets.length === 0) break;
        pages.push(...a.c.buckets.map((b) => [fields.map((f) => b.key[f]), b.doc_count]));
        after = a.c.after_key;
      }
      assert.deepEqual(pages, want, `pages of ${fields}`);
    }
    // Fields mapped as booleans and dates key as terms keys them: true and false, instants.
    const day = (d) => Date.parse(`${d}T00:00:00Z`);
    await onEveryRoad({ c: { composite: { sources: [{ b: { terms: { field: 'b', order: 'desc' } } }, { d: { terms: { field: 'd' } } }] } } }, (a, road) => {
      assert.deepEqual(
        a.c.buckets.map((b) => [b.key.b, b.key.d, b.doc_count]),
        [[true, day('2022-03-23'), 2], [true, day('2022-03-27'), 1], [false, day('2022-03-24'), 1], [false, day('2022-03-28'), 1]],
        road,
      );
    });
    const paged = await aggsOf(srv, 'p1,p2', { c: { composite: { size: 1, after: { b: true }, sources: [{ b: { terms: { field: 'b', order: 'desc' } } }] } } });
    assert.deepEqual(paged.c, { buckets: [{ key: { b: false }, doc_count: 2 }], after_key: { b: false } });
    // k bar: d1, d2, d3 and d6, as terms counts it.
    const t = await aggsOf(srv, 'all', { t: { terms: { field: 'k', size: 1 } }, c: { composite: { size: 1, sources: [{ k: { terms: { field: 'k' } } }] } } });
    assert.deepEqual([t.t.buckets[0], t.c.buckets[0].doc_count], [{ key: 'bar', doc_count: 4 }, 4]);
  });

  test('multi_terms takes every combination, keyed as terms: numbers, booleans and dates with their texts', async () => {
    const want = combinations(['k', 'n'])
      .sort((a, b) => b[1] - a[1] || cmp(a[0], b[0]))
      .slice(0, 5);
    await onEveryRoad({ m: { multi_terms: { terms: [{ field: 'k' }, { field: 'n' }], size: 5 } } }, (a, road) => {
      assert.deepEqual(a.m.buckets.map((b) => [b.key, b.doc_count]), want, road);
      for (const b of a.m.buckets) assert.equal(b.key_as_string, `${b.key[0]}|${b.key[1]}`, road);
    });
    const day = Date.UTC(2022, 2, 23);
    await onEveryRoad({ m: { multi_terms: { terms: [{ field: 'b' }, { field: 'd' }], size: 1 } } }, (a, road) => {
      assert.deepEqual(a.m.buckets, [{ key: [1, day], key_as_string: 'true|2022-03-23T00:00:00.000Z', doc_count: 2 }], road);
      assert.equal(a.m.sum_other_doc_count, 3, road);
    });
  });

  test('bucket options are read: multi_terms order and minimum, the other bucket of filters, auto_date_histogram format and shortest interval', async () => {
    await onEveryRoad(
      {
        m: { multi_terms: { terms: [{ field: 'k' }], order: { _key: 'desc' }, min_doc_count: 2 } },
        a: { multi_terms: { terms: [{ field: 'k' }], order: [{ _count: 'asc' }, { _key: 'desc' }], size: 3 } },
        f: { filters: { other_bucket_key: 'rest', filters: { x: { term: { g: 'x' } }, y: { term: { g: 'y' } } } }, aggs: { v: { avg: { field: 'y' } } } },
        l: { filters: { other_bucket: true, filters: [{ term: { g: 'x' } }] } },
        d: { auto_date_histogram: { field: 'd', buckets: 100, format: 'yyyy-MM-dd', minimum_interval: 'day' } },
      },
      (a, road) => {
        assert.deepEqual(a.m.buckets.map((b) => [b.key, b.doc_count]), [[['qux'], 2], [['bar'], 4]], road);
        assert.deepEqual(a.a.buckets.map((b) => [b.key[0], b.doc_count]), [['zed', 1], ['foo', 1], ['baz', 1]], road);
        assert.equal(a.a.sum_other_doc_count, 6, road);
        assert.deepEqual(a.f.buckets, {
          x: { doc_count: 2, v: { value: 2 } },
          y: { doc_count: 2, v: { value: 7 } },
          rest: { doc_count: 2, v: { value: 1 } },
        }, road);
        assert.deepEqual(a.l.buckets, [{ doc_count: 2 }, { doc_count: 4 }], road);
        assert.equal(a.d.interval, '1d', road);
        assert.deepEqual(
          a.d.buckets.map((b) => [b.key_as_string, b.doc_count]),
          [['2022-03-23', 2], ['2022-03-24', 1], ['2022-03-27', 1], ['2022-03-28', 1], ['2022-04-05', 1]],
          road,
        );
      },
    );
    // What is not computed is refused by name; a key no kind knows is a malformed request.
    const nyi = (kind, option) => [501, 'korvanel_not_implemented', `[${kind}] option [${option}] is not implemented by Korvanel Index Server`];
    const unknown = (kind, key) => [400, 'parsing_exception', `[${kind}] unknown field [${key}]`];
    const cases = [
      [{ multi_terms: { terms: [{ field: 'k', missing: 'none' }] } }, nyi('multi_terms', 'missing')],
      [{ multi_terms: { terms: [{ field: 'k' }], min_doc_count: 0 } }, nyi('multi_terms', 'min_doc_count 0')],
      [{ multi_terms: { terms: [{ field: 'k' }], include: 'b.*' } }, unknown('multi_terms', 'include')],
      [{ auto_date_histogram: { field: 'd', time_zone: 'Europe/Paris' } }, nyi('auto_date_histogram', 'time_zone')],
      [{ top_hits: { size: 1, highlight: { fields: { t: {} } } } }, nyi('top_hits', 'highlight')],
      [{ top_hits: { size: 1, sorts: ['y'] } }, unknown('top_hits', 'sorts')],
      [{ filters: { filters: [], other_bucket_keys: 'x' } }, unknown('filters', 'other_bucket_keys')],
      [{ geo_distance: { field: 'p', origin: '0,0', ranges: [{ to: 1 }], keyed: true } }, nyi('geo_distance', 'keyed')],
      [{ nested: { path: 'items' }, aggs: { r: { reverse_nested: { path: 'items' } } } }, nyi('reverse_nested', 'path')],
      [{ composite: { sources: [{ g: { terms: { field: 'g' } } }], after_key: { g: 'x' } } }, unknown('composite', 'after_key')],
      [{ global: { size: 1 } }, unknown('global', 'size')],
    ];
    for (const [body, [status, type, reason]] of cases) {
      for (const index of ['all', 'p1,p2']) assertError(await search(srv, index, { size: 0, aggs: { x: body } }), status, type, reason);
    }
    // A dashboard's top hit asks for doc values beside the source it reads; a false other
    // bucket asks for nothing.
    const a = await aggsOf(srv, 'all', {
      h: { top_hits: { size: 1, sort: [{ y: { order: 'desc' } }], _source: 'g', docvalue_fields: [{ field: 'g' }] } },
      f: { filters: { other_bucket: false, filters: [] } },
    });
    assert.deepEqual([a.h.hits.hits[0]._source, a.f.buckets], [{ g: 'y' }, []]);
  });

  test('terms with min_doc_count 0 show the keys of unmatched documents, with include', async () => {
    const query = { range: { y: { gte: 2, lte: 4 } } }; // d2, d3, d6
    const cases = [
      ['keyword', { field: 'g' }, [['y', 1], ['z', 1], ['x', 1]].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1))],
      ['keyword array', { field: 'k' }, [['bar', 3], ['baz', 1], ['qux', 1], ['foo', 0], ['zed', 0]]],
      ['long array', { field: 'n' }, [[2, 2], [1, 1], [3, 1], [7, 1], [100, 0]]],
      ['with include', { field: 'k', include: ['zed', 'qux', 'nope'] }, [['qux', 1], ['zed', 0]]],
      ['with a regular expression', { field: 'k', include: 'f.*|z.*', size: 1 }, [['foo', 0]]],
    ];
    for (const [what, spec, want] of cases) {
      await onEveryRoad(
        { t: { terms: { ...spec, min_doc_count: 0 } } },
        (a, road) => assert.deepEqual(a.t.buckets.map((b) => [b.key, b.doc_count]), want, `${road}: ${what}`),
        { query },
      );
    }
    // The keyword field takes the column road at the top level, with the same answer.
    const r = await search(srv, 'all', { size: 0, query, aggs: { t: { terms: { field: 'g', min_doc_count: 0 } } } }, '?trace=true');
    assert.match(r.json.trace.stages.find((s) => s.stage === 'collect').note, /^path=column-cache/);
    const none = await aggsOf(srv, 'all', { t: { terms: { field: 'g', min_doc_count: 0 } } }, { query: { term: { g: 'nope' } } });
    assert.deepEqual(none.t.buckets, [{ key: 'x', doc_count: 0 }, { key: 'y', doc_count: 0 }, { key: 'z', doc_count: 0 }]);
  });

  test('include and exclude: regular expressions with alternatives, and date texts', async () => {
    await onEveryRoad(
      {
        r: { terms: { field: 'k', include: 'ba.*|qux', exclude: 'baz' } },
        e: { terms: { field: 'k', exclude: 'b.*|q.*' } },
        d: { terms: { field: 'd', include: ['2022-03-23', '2022-03-28T00:00:00Z'] } },
        x: { terms: { field: 'd', exclude: ['2022-03-23'], size: 1 } },
      },
      (a, road) => {
        assert.deepEqual(a.r.buckets.map((b) => [b.key, b.doc_count]), [['bar', 4], ['qux', 2]], road);
        assert.deepEqual(a.e.buckets.map((b) => b.key), ['foo', 'zed'], road);
        assert.deepEqual(a.d.buckets, [
          { key: Date.UTC(2022, 2, 23), key_as_string: '2022-03-23T00:00:00.000Z', doc_count: 2 },
          { key: Date.UTC(2022, 2, 28), key_as_string: '2022-03-28T00:00:00.000Z', doc_count: 1 },
        ], road);
        assert.equal(a.x.buckets[0].key_as_string, '2022-03-24T00:00:00.000Z', road);
      },
    );
    assertError(await search(srv, 'all', { aggs: { t: { terms: { field: 'k', include: 'a(' } } } }), 400, 'parsing_exception', '[terms] [include] is not a valid regular expression: [a(]');
  });

  test('ranges by lower bound, keyed as the peers write numbers and dates', async () => {
    await onEveryRoad(
      {
        r: { range: { field: 'y', ranges: [{ from: 2 }, { to: 2 }, { from: 0.5, to: 50 }, { from: 2, to: 3 }] } },
        k: { range: { field: 'y', keyed: true, ranges: [{ to: 1e7 }, { key: 'low', to: 0 }] } },
        d: { date_range: { field: 'd', ranges: [{ from: '2022-03-25' }, { to: '2022-03-25' }] } },
        f: { date_range: { field: 'd', format: 'yyyy-MM-dd', ranges: [{ from: 'now-100y/y', to: '2022-03-25' }] } },
      },
      (a, road) => {
        assert.deepEqual(a.r.buckets.map((b) => [b.key, b.doc_count]), [['*-2.0', 2], ['0.5-50.0', 5], ['2.0-3.0', 1], ['2.0-*', 4]], road);
        assert.deepEqual(a.k.buckets, { low: { to: 0, doc_count: 1 }, '*-1.0E7': { to: 1e7, doc_count: 6 } }, road);
        assert.deepEqual(a.d.buckets.map((b) => [b.key, b.doc_count]), [['*-2022-03-25T00:00:00.000Z', 3], ['2022-03-25T00:00:00.000Z-*', 3]], road);
        assert.equal(a.d.buckets[1].from_as_string, '2022-03-25T00:00:00.000Z', road);
        assert.match(a.f.buckets[0].key, /^\d{4}-01-01-2022-03-25$/, road);
        assert.equal(a.f.buckets[0].to_as_string, '2022-03-25', road);
        assert.equal(a.f.buckets[0].doc_count, 3, road);
      },
    );
    // At the top level the typed column road counts them, in the same order and keys.
    const r = await search(srv, 'all', { size: 0, aggs: { r: { range: { field: 'y', ranges: [{ from: 2 }, { to: 2 }] } } } }, '?trace=true');
    assert.match(r.json.trace.stages.find((s) => s.stage === 'collect').note, /^path=column-cache/);
    assert.deepEqual(r.json.aggregations.r.buckets.map((b) => [b.key, b.doc_count]), [['*-2.0', 2], ['2.0-*', 4]]);
  });

  test('auto_date_histogram weeks start on Mondays', async () => {
    await onEveryRoad({ a: { auto_date_histogram: { field: 'd', buckets: 3 } } }, (a, road) => {
      assert.equal(a.a.interval, '7d', road);
      assert.deepEqual(a.a.buckets.map((b) => [b.key_as_string.slice(0, 10), b.doc_count]), [['2022-03-21', 4], ['2022-03-28', 1], ['2022-04-04', 1]], road);
      for (const b of a.a.buckets) assert.equal(new Date(b.key).getUTCDay(), 1, road);
    });
  });

  test('pipelines read members of multi-value metrics; a path that names nothing is refused', async () => {
    const sub = { terms: { field: 'g' }, aggs: { s: { stats: { field: 'y' } }, p: { percentiles: { field: 'y', percents: [50] } } } };
    await onEveryRoad(
      {
        t: sub,
        mx: { max_bucket: { buckets_path: 't>s.max' } },
        mn: { min_bucket: { buckets_path: 't>s.min' } },
        med: { avg_bucket: { buckets_path: 't>p.50' } },
        st: { stats_bucket: { buckets_path: 't>s.avg' } },
        cnt: { sum_bucket: { buckets_path: 't>_count' } },
      },
      (a, road) => {
        assert.deepEqual(a.mx, { value: 10, keys: ['y'] }, road);
        assert.deepEqual(a.mn, { value: -1, keys: ['z'] }, road);
        assert.deepEqual(a.med, { value: (2 + 7 + 1) / 3 }, road);
        assert.deepEqual(a.st, { count: 3, min: 1, max: 7, avg: 10 / 3, sum: 10 }, road);
        assert.deepEqual(a.cnt, { value: 6 }, road);
      },
    );
    const refusals = [
      ['t>s', 'Invalid buckets_path [t>s] of [x]: [s] has several values; name one, as in [s.max] or [s.99]'],
      ['t>nope', 'Invalid buckets_path [t>nope] of [x]: [t] has no metric sub-aggregation [nope] (use [_count] or the name of a metric sub-aggregation)'],
      ['t>s.median', 'Invalid buckets_path [t>s.median] of [x]: [s] has no value [median]'],
      ['nope>_count', 'Invalid buckets_path [nope>_count] of [x]: no sibling aggregation is named [nope]'],
    ];
    for (const [path, reason] of refusals) {
      for (const index of ['all', 'p1,p2']) {
        assertError(await search(srv, index, { aggs: { t: sub, x: { max_bucket: { buckets_path: path } } } }), 400, 'illegal_argument_exception', reason);
      }
    }
  });

  test('metric options: missing values count, a number format and unknown keys are refused', async () => {
    await onEveryRoad(
      // d5 has no b: it counts as the missing value.
      { c: { value_count: { field: 'b', missing: true } }, a: { avg: { field: 'b', missing: 1 } }, m: { max: { field: 'w', missing: 9 } } },
      (a, road) => assert.deepEqual([a.c, a.a, a.m], [{ value: 6 }, { value: 1 }, { value: 5 }], road),
    );
    for (const index of ['all', 'p1,p2']) {
      assertError(await search(srv, index, { aggs: { a: { avg: { field: 'y', format: '0.0' } } } }), 501, 'korvanel_not_implemented', '[avg] option [format] is not implemented by Korvanel Index Server');
      assertError(await search(srv, index, { aggs: { a: { avg: { field: 'y', bogus: 1 } } } }), 400, 'parsing_exception', '[avg] unknown field [bogus]');
      assertError(await search(srv, index, { aggs: { t: { terms: { field: 'g' }, aggs: { s: { stats: { field: 'y', bogus: 1 } } } } } }), 400, 'parsing_exception', '[stats] unknown field [bogus]');
    }
  });

  test('top hits show their sources as the patterns ask; keyword-tokenizer terms keep their bytes', async () => {
    await onEveryRoad(
      {
        h: { top_hits: { size: 1, sort: [{ y: 'desc' }], _source: { includes: ['k', 'g'], excludes: ['g'] } } },
        s: { top_hits: { size: 1, sort: [{ y: 'desc' }], _source: 'y' } },
        t: { terms: { field: 't' } },
      },
      (a, road) => {
        assert.deepEqual(a.h.hits.hits[0]._source, { k: ['qux'] }, road);
        assert.deepEqual(a.s.hits.hits[0]._source, { y: 10 }, road);
        assert.deepEqual(a.t.buckets.map((b) => [b.key, b.doc_count]), [['a b', 1], ['a_b', 1], ['foo_bar  baz', 1], ['foo_bar baz', 1]], road);
      },
    );
  });

  test('typed keys name every result as clients read them', async () => {
    const client = new OsClient({ node: srv.url });
    try {
      const aggs = {
        s: { terms: { field: 'g' }, aggs: { a: { avg: { field: 'y' } }, p: { percentiles: { field: 'y' } }, h: { top_hits: { size: 1 } } } },
        l: { terms: { field: 'n' } },
        dt: { terms: { field: 'd' } },
        bt: { terms: { field: 'b' } },
        db: { terms: { field: 'y' } },
        hi: { histogram: { field: 'y', interval: 5 } },
        dh: { date_histogram: { field: 'd', calendar_interval: 'month' } },
        ad: { auto_date_histogram: { field: 'd' } },
        r: { range: { field: 'y', ranges: [{ to: 1 }] } },
        dr: { date_range: { field: 'd', ranges: [{ to: 'now' }] } },
        f: { filter: { term: { g: 'x' } }, aggs: { c: { value_count: { field: 'y' } } } },
        fs: { filters: { filters: { a: { term: { g: 'x' } } } } },
        mi: { missing: { field: 'b' } },
        gl: { global: {}, aggs: { mn: { min: { field: 'y' } } } },
        ne: { nested: { path: 'items' } },
        c: { composite: { sources: [{ g: { terms: { field: 'g' } } }] } },
        m: { multi_terms: { terms: [{ field: 'g' }, { field: 'b' }] } },
        st: { stats: { field: 'y' } },
        ex: { extended_stats: { field: 'y' } },
        su: { sum: { field: 'y' } },
        mx: { max: { field: 'y' } },
        ca: { cardinality: { field: 'g' } },
        wa: { weighted_avg: { value: { field: 'y' }, weight: { field: 'w' } } },
        pr: { percentile_ranks: { field: 'y', values: [2] } },
        ab: { avg_bucket: { buckets_path: 's>a' } },
        sb: { sum_bucket: { buckets_path: 's' } },
        xb: { max_bucket: { buckets_path: 's>a' } },
        nb: { min_bucket: { buckets_path: 's' } },
        tb: { stats_bucket: { buckets_path: 's' } },
      };
      const want = [
        'sterms#s', 'lterms#l', 'lterms#dt', 'lterms#bt', 'dterms#db', 'histogram#hi', 'date_histogram#dh',
        'auto_date_histogram#ad', 'range#r', 'date_range#dr', 'filter#f', 'filters#fs', 'missing#mi', 'global#gl',
        'nested#ne', 'composite#c', 'multi_terms#m', 'stats#st', 'extended_stats#ex', 'sum#su', 'max#mx',
        'cardinality#ca', 'weighted_avg#wa', 'tdigest_percentile_ranks#pr', 'simple_value#ab', 'simple_value#sb',
        'bucket_metric_value#xb', 'bucket_metric_value#nb', 'stats_bucket#tb',
      ];
      for (const index of ['all', 'p1,p2']) {
        const r = await client.search({ index, typed_keys: true, body: { size: 0, aggs } });
        const got = r.body.aggregations;
        assert.deepEqual(Object.keys(got), want, index);
        assert.deepEqual(Object.keys(got['sterms#s'].buckets[0]).slice(2), ['avg#a', 'tdigest_percentiles#p', 'top_hits#h'], index);
        assert.deepEqual(Object.keys(got['filter#f']), ['doc_count', 'value_count#c'], index);
        assert.deepEqual(Object.keys(got['global#gl']), ['doc_count', 'min#mn'], index);
        assert.deepEqual(got['bucket_metric_value#nb'], { value: 2, keys: ['x', 'y', 'z'] }, index);
        assert.deepEqual(got['lterms#bt'].buckets[0], { key: 1, key_as_string: 'true', doc_count: 3 }, index);
      }
      // A field without documents is still named by its mapping.
      const empty = await client.search({ index: 'all', typed_keys: true, body: { size: 0, query: { term: { g: 'nope' } }, aggs: { l: { terms: { field: 'n' } }, d: { terms: { field: 'y' } } } } });
      assert.deepEqual(Object.keys(empty.body.aggregations), ['lterms#l', 'dterms#d']);
    } finally {
      await client.close();
    }
  });
});

// ---- many keys, fields mapped differently, top hits over lists ----------------------------

describe('terms of a busy field, terms over differently mapped indexes, top hits over lists', () => {
  let srv;
  let client;
  const LIMIT = 1000;
  const KEYS = 20000;
  const key = (i) => `u${String(i).padStart(5, '0')}`;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', 'search.max-buckets': LIMIT } });
    client = new OsClient({ node: srv.url });
    const busy = { u: { type: 'keyword' }, n: { type: 'long' } };
    await makeIndex(srv, 'busy', busy, Array.from({ length: KEYS }, (_, i) => JSON.stringify({ u: key(i), n: i })));
    await makeIndex(srv, 'busy2', busy, Array.from({ length: 2000 }, (_, i) => JSON.stringify({ u: `v${i}`, n: -1 - i })));
    await makeIndex(srv, 'tl', { n: { type: 'long' } }, ['{"n":10}', '{"n":100}']);
    await makeIndex(srv, 'td', { n: { type: 'double' } }, ['{"n":14.6}']);
    await makeIndex(srv, 'tk', { n: { type: 'keyword' } }, ['{"n":"14.6"}', '{"n":"x"}']);
    const lists = { v: { type: 'long', array: true }, g: { type: 'keyword' } };
    await makeIndex(srv, 'lists1', lists, ['{"v":[5,1],"g":"a"}', '{"v":3,"g":"a"}', '{"g":"a"}']);
    await makeIndex(srv, 'lists2', lists, ['{"v":[4,9],"g":"a"}', '{"v":[2,6],"g":"a"}']);
  });
  after(async () => {
    await client?.close();
    await srv?.stop();
  });

  test('the top ten of 20,000 distinct values answers on every road; the limit bounds what is shown', async () => {
    const roads = [
      ['column', 'busy', (t) => ({ t }), (a) => a.t, {}],
      ['documents', 'busy', (t) => ({ f: { filter: { match_all: {} }, aggs: { t } } }), (a) => a.f.t, {}],
      ['under a query', 'busy', (t) => ({ t }), (a) => a.t, { query: { range: { n: { gte: 0 } } } }],
      ['two indexes', 'busy,busy2', (t) => ({ t }), (a) => a.t, {}],
    ];
    for (const [road, index, wrap, pick, extra] of roads) {
      const all = index === 'busy' ? KEYS : KEYS + 2000;
      const top = pick(await aggsOf(srv, index, wrap({ terms: { field: 'u', size: 10 } }), extra));
      // Every key once: ties go by key.
      assert.deepEqual(top.buckets.map((b) => [b.key, b.doc_count]), Array.from({ length: 10 }, (_, i) => [key(i), 1]), road);
      assert.equal(top.sum_other_doc_count, all - 10, road);
      const numbers = pick(await aggsOf(srv, index, wrap({ terms: { field: 'n', size: 3, order: { _key: 'desc' } } }), extra));
      assert.deepEqual(numbers.buckets.map((b) => b.key), [KEYS - 1, KEYS - 2, KEYS - 3], road);
      // As many buckets as the limit answer; one more is refused.
      const most = pick(await aggsOf(srv, index, wrap({ terms: { field: 'u', size: road === 'documents' ? LIMIT - 1 : LIMIT } }), extra));
      assert.equal(most.buckets.length, road === 'documents' ? LIMIT - 1 : LIMIT, road);
      const r = await search(srv, index, { size: 0, ...extra, aggs: wrap({ terms: { field: 'u', size: LIMIT + 1 } }) });
      assertError(r, 400, 'too_many_buckets_exception');
    }
    // As a client sends it.
    const viaClient = await client.search({ index: 'busy', body: { size: 0, aggs: { t: { terms: { field: 'u' } } } } });
    assert.equal(viaClient.body.aggregations.t.buckets.length, 10);
  });

  test('terms over a long and a double index answer numbers in numeric order', async () => {
    const body = { size: 0, aggs: { t: { terms: { field: 'n' } }, k: { terms: { field: 'n', order: { _key: 'desc' } } } } };
    for (const index of ['tl,td', 'td,tl']) {
      const r = await client.search({ index, typed_keys: true, body });
      const a = r.body.aggregations;
      assert.deepEqual(Object.keys(a), ['dterms#t', 'dterms#k'], index);
      assert.deepEqual(a['dterms#t'].buckets, [{ key: 10, doc_count: 1 }, { key: 14.6, doc_count: 1 }, { key: 100, doc_count: 1 }], index);
      assert.deepEqual(a['dterms#k'].buckets.map((b) => b.key), [100, 14.6, 10], index);
    }
    // Two long indexes stay whole numbers; a keyword index beside a number meets it as text.
    const longs = await client.search({ index: 'tl,busy', typed_keys: true, body: { size: 0, query: { range: { n: { lte: 100 } } }, aggs: { t: { terms: { field: 'n', size: 2, order: { _key: 'desc' } } } } } });
    assert.deepEqual(longs.body.aggregations['lterms#t'].buckets, [{ key: 100, doc_count: 2 }, { key: 99, doc_count: 1 }]);
    const mixed = await client.search({ index: 'td,tk', typed_keys: true, body: { size: 0, aggs: { t: { terms: { field: 'n' } } } } });
    assert.deepEqual(mixed.body.aggregations['sterms#t'].buckets, [{ key: '14.6', doc_count: 2 }, { key: 'x', doc_count: 1 }]);
  });

  test('top hits sort a list by its least value ascending and its greatest descending', async () => {
    // [order, the sort values in order]: v of lists1 is [5,1], 3 and none; of lists2 [4,9] and
    // [2,6]. A document without a value comes last either way.
    const rows = [
      ['asc', [1, 2, 3, 4, null]],
      ['desc', [9, 6, 5, 3, null]],
    ];
    for (const [order, values] of rows) {
      const top = { top_hits: { size: 5, sort: [{ v: order }], _source: ['v'] } };
      for (const [road, aggs, pick] of [
        ['alone', { h: top }, (a) => a.h],
        ['below terms', { t: { terms: { field: 'g' }, aggs: { h: top } } }, (a) => a.t.buckets[0].h],
        ['below a filter', { f: { filter: { match_all: {} }, aggs: { h: top } } }, (a) => a.f.h],
      ]) {
        const hits = pick(await aggsOf(srv, 'lists1,lists2', aggs)).hits.hits;
        assert.deepEqual(hits.map((h) => h.sort[0]), values, `${order} ${road}`);
        // Each hit shows the list it was sorted by.
        for (const h of hits) {
          const v = h._source.v === undefined ? [] : [h._source.v].flat();
          const want = v.length === 0 ? null : order === 'asc' ? Math.min(...v) : Math.max(...v);
          assert.equal(h.sort[0], want, `${order} ${road}: ${JSON.stringify(h)}`);
        }
      }
    }
  });
});
