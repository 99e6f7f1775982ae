// Writes recording.json: the request sequence the replay driver sends to both servers.
//
//   node tests/replay/gen.mjs            (rewrites tests/replay/recording.json)
//
// Documents and vectors come from a seeded generator, so running this again writes the same
// file; edit the sections below and regenerate rather than editing the JSON by hand. Each
// request names the port it goes to (main or a dialect), the key it carries (see KEYS in
// replay.mjs) and an area, which the driver counts and reports by.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// mulberry32: small, seeded, the same sequence on every machine.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rand = rng(45);
const pick = (xs) => xs[Math.floor(rand() * xs.length)];
const int = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));
// Two decimals keep the vectors readable and their JSON exact.
const vec = (dim = 4) => Array.from({ length: dim }, () => Math.round((rand() * 2 - 1) * 100) / 100);

const out = [];
let area = '';
const req = (method, path, { port = 'main', key = 'admin', body, text, ndjson, headers } = {}) => {
  const r = { area, port, key, method, path };
  if (body !== undefined) r.body = body;
  if (text !== undefined) r.text = text;
  if (ndjson !== undefined) r.ndjson = ndjson;
  if (headers !== undefined) r.headers = headers;
  out.push(r);
};

const WORDS = ['river', 'stone', 'lamp', 'harbor', 'winter', 'garden', 'signal', 'copper', 'orbit', 'meadow', 'ember', 'quiet'];
const GENRES = ['poetry', 'history', 'science', 'travel', 'fiction'];
const title = () => Array.from({ length: int(2, 4) }, () => pick(WORDS)).join(' ');
const date = () => `20${String(int(15, 24)).padStart(2, '0')}-${String(int(1, 12)).padStart(2, '0')}-${String(int(1, 28)).padStart(2, '0')}`;
const doc = () => ({
  title: title(),
  genre: pick(GENRES),
  year: int(1990, 2024),
  price: Math.round(rand() * 5000) / 100,
  published: date(),
  loc: { lat: Math.round((rand() * 20 + 40) * 1000) / 1000, lon: Math.round((rand() * 20 - 5) * 1000) / 1000 },
  tags: [pick(WORDS), pick(WORDS)],
  vec: vec(),
});

// ---- main port: indexes and data ------------------------------------------------------
area = 'main/setup';
const MAPPING = {
  properties: {
    title: { type: 'text', fields: { keyword: { type: 'keyword' } } },
    genre: { type: 'keyword' },
    year: { type: 'integer' },
    price: { type: 'float' },
    published: { type: 'date' },
    loc: { type: 'geo_point' },
    tags: { type: 'keyword', array: true },
    vec: { type: 'knn_vector', dimension: 4, method: { space_type: 'cosinesimil' } },
    emb: { type: 'knn_vector', dimension: 4, embed: { model: 'mini', source_field: 'title' } },
  },
};
for (const name of ['lib-a', 'lib-b', 'films']) req('PUT', `/${name}`, { body: { mappings: MAPPING } });
req('PUT', '/lib-a', { body: { mappings: MAPPING } }); // exists already
const counts = { 'lib-a': 24, 'lib-b': 18, films: 12 };
for (const [name, n] of Object.entries(counts)) {
  const lines = [];
  for (let i = 0; i < n; i++) lines.push({ index: { _index: name, _id: `${name}-${i}` } }, doc());
  req('POST', '/_bulk?refresh=true', { ndjson: lines });
}
req('POST', '/_aliases', {
  body: {
    actions: [
      { add: { index: 'lib-a', alias: 'lib' } },
      { add: { index: 'films', alias: 'cinema' } },
    ],
  },
});
req('POST', '/_aliases', { body: { actions: [{ add: { index: 'films', alias: 'recent-films', filter: { range: { year: { gte: 2010 } } } } }] } });
req('POST', '/_aliases', { body: { actions: [{ add: { index: 'lib-b', alias: 'lib' } }] } });
req('GET', '/_aliases');
req('GET', '/lib/_alias');
req('GET', '/_alias/lib');
req('GET', '/lib-a/_mapping');
req('GET', '/lib-a,films/_mapping');
req('GET', '/lib-a/_settings');
req('PUT', '/lib-b/_settings', { body: { index: { 'knn.algo_param.ef_search': 50 } } });
req('GET', '/_cat/indices?format=json&s=index');

// ---- main port: documents ---------------------------------------------------------------
area = 'main/documents';
req('PUT', '/lib-a/_doc/extra-1?refresh=true', { body: { ...doc(), title: 'copper lamp extra' } });
req('GET', '/lib-a/_doc/extra-1');
req('GET', '/lib-a/_doc/lib-a-3');
req('GET', '/lib-a/_doc/nope');
req('HEAD', '/lib-a/_doc/lib-a-3');
req('POST', '/lib-a/_update/extra-1?refresh=true', { body: { doc: { price: 1.5 } } });
req('GET', '/lib-a/_source/extra-1');
req('PUT', '/lib-a/_create/extra-1', { body: { title: 'again' } });
req('DELETE', '/lib-a/_doc/extra-1?refresh=true');
req('DELETE', '/lib-a/_doc/extra-1');
req('POST', '/_mget', { body: { docs: [{ _index: 'lib-a', _id: 'lib-a-1' }, { _index: 'lib-b', _id: 'lib-b-2' }, { _index: 'films', _id: 'zz' }] } });
req('POST', '/lib-a/_count', { body: { query: { term: { genre: 'poetry' } } } });
req('POST', '/lib-a,lib-b/_count', { body: { query: { range: { year: { gte: 2000 } } } } });
req('GET', '/lib-*/_count');

// ---- main port: searches over one and many indexes ----------------------------------------
area = 'main/search';
const TARGETS = ['lib-a', 'lib-a,lib-b', 'lib,lib-b', '_all', '*', 'lib-a,films', 'cinema', 'cinema,lib-b'];
const QUERIES = [
  { match_all: {} },
  { match: { title: 'river stone' } },
  { term: { genre: 'science' } },
  { bool: { must: [{ match: { title: 'lamp' } }], filter: [{ range: { year: { gte: 2000 } } }], must_not: [{ term: { genre: 'poetry' } }] } },
  { range: { published: { gte: '2019-01-01', lt: '2022-06-01' } } },
  { multi_match: { query: 'harbor winter', fields: ['title', 'tags'] } },
  { prefix: { 'title.keyword': 'r' } },
];
for (const t of ['lib-*', 'lib-a,nope', 'lib-a,nope*']) req('POST', `/${t}/_search`, { body: { query: QUERIES[1], size: 5 } });
for (const t of TARGETS) {
  for (const q of QUERIES) req('POST', `/${t}/_search`, { body: { query: q, size: 5 } });
}
for (const t of ['lib-a', 'lib-a,lib-b', 'lib,films']) {
  req('POST', `/${t}/_search`, { body: { query: { match_all: {} }, sort: [{ year: 'desc' }, { price: 'asc' }], size: 4, _source: ['title', 'year'] } });
  req('POST', `/${t}/_search`, { body: { query: { match: { title: 'garden' } }, from: 2, size: 3, track_total_hits: true } });
  req('POST', `/${t}/_search`, { body: { query: { match: { title: 'orbit' } }, highlight: { fields: { title: {} } }, size: 3 } });
  req('POST', `/${t}/_search`, { body: { query: { match_all: {} }, sort: [{ price: 'asc' }], search_after: [10], size: 3 } });
  req('POST', `/${t}/_search`, { body: { query: { match: { title: 'ember' } }, min_score: 0.5, size: 3 } });
  req('GET', `/${t}/_search?size=2`);
}
req('GET', '/_search?size=3');
req('POST', '/lib-a/_search?typed_keys=true', { body: { size: 0, aggs: { g: { terms: { field: 'genre' } } } } });
req('POST', '/lib-a,lib-b/_search?typed_keys=true', { body: { size: 0, aggs: { g: { terms: { field: 'genre' } }, h: { histogram: { field: 'year', interval: 10 } } } } });

// ---- main port: aggregations, each kind on one index and across indexes -------------------
area = 'main/aggs';
const AGGS = {
  terms: { terms: { field: 'genre' } },
  terms_ordered: { terms: { field: 'genre', order: { _key: 'asc' }, size: 3 } },
  terms_sub: { terms: { field: 'genre' }, aggs: { by_decade: { histogram: { field: 'year', interval: 10 } } } },
  terms_top: { terms: { field: 'genre', size: 3 }, aggs: { top: { top_hits: { size: 1, sort: [{ price: 'asc' }], _source: ['title', 'price'] } } } },
  date_histogram_max: { date_histogram: { field: 'published', calendar_interval: 'year' }, aggs: { m: { max: { field: 'price' } } } },
  filters_hits: { filters: { filters: { a: { term: { genre: 'travel' } }, b: { term: { genre: 'poetry' } } } }, aggs: { top: { top_hits: { size: 1, _source: ['title'] } } } },
  significant_terms: { significant_terms: { field: 'genre' } },
  rare_terms: { rare_terms: { field: 'genre' } },
  histogram: { histogram: { field: 'price', interval: 10 } },
  date_histogram: { date_histogram: { field: 'published', calendar_interval: 'year' } },
  auto_date_histogram: { auto_date_histogram: { field: 'published', buckets: 4 } },
  range: { range: { field: 'price', ranges: [{ to: 10 }, { from: 10, to: 30 }, { from: 30 }] } },
  date_range: { date_range: { field: 'published', ranges: [{ to: '2020-01-01' }, { from: '2020-01-01' }] } },
  filter: { filter: { term: { genre: 'travel' } } },
  filters: { filters: { filters: { old: { range: { year: { lt: 2005 } } }, new: { range: { year: { gte: 2005 } } } } } },
  missing: { missing: { field: 'nothing' } },
  global: { global: {}, aggs: { g: { terms: { field: 'genre' } } } },
  geo_distance: { geo_distance: { field: 'loc', origin: { lat: 50, lon: 5 }, unit: 'km', ranges: [{ to: 500 }, { from: 500, to: 1000 }, { from: 1000 }] } },
  geo_centroid: { geo_centroid: { field: 'loc' } },
  top_hits: { top_hits: { size: 2, sort: [{ year: 'desc' }], _source: ['title', 'year'] } },
  multi_terms: { multi_terms: { terms: [{ field: 'genre' }, { field: 'year' }], size: 5 } },
  composite: { composite: { size: 5, sources: [{ g: { terms: { field: 'genre' } } }] } },
  avg_bucket: { avg_bucket: { buckets_path: 'tb>_count' } },
  stats_bucket: { stats_bucket: { buckets_path: 'tb>_count' } },
};
const METRICS = {
  avg: { avg: { field: 'price' } },
  sum: { sum: { field: 'price' } },
  min: { min: { field: 'year' } },
  max: { max: { field: 'year' } },
  value_count: { value_count: { field: 'genre' } },
  cardinality: { cardinality: { field: 'genre' } },
  stats: { stats: { field: 'price' } },
  extended_stats: { extended_stats: { field: 'price' } },
  percentiles: { percentiles: { field: 'price', percents: [50, 90] } },
  weighted_avg: { weighted_avg: { value: { field: 'price' }, weight: { field: 'year' } } },
  terms_with_avg: { terms: { field: 'genre' }, aggs: { p: { avg: { field: 'price' } } } },
};
const aggBody = (name, spec) => {
  const aggs = { [name]: spec };
  if (name.endsWith('_bucket')) aggs.tb = { terms: { field: 'genre' } };
  return { size: 0, aggs };
};
for (const t of ['lib-a', 'lib-a,lib-b', '_all', 'lib,lib-b,cinema']) {
  for (const [name, spec] of Object.entries(AGGS)) req('POST', `/${t}/_search`, { body: aggBody(name, spec) });
}
for (const t of ['lib-a', 'lib-a,lib-b', '*']) {
  for (const [name, spec] of Object.entries(METRICS)) req('POST', `/${t}/_search`, { body: aggBody(name, spec) });
}
// Typed keys put each kind's prefix before the name, on one index and merged.
for (const t of ['lib-a', 'lib-a,lib-b']) {
  for (const [name, spec] of Object.entries({ ...AGGS, ...METRICS })) req('POST', `/${t}/_search?typed_keys=true`, { body: aggBody(name, spec) });
}
req('POST', '/lib-a,lib-b/_search', { body: { size: 2, query: { match: { title: 'river' } }, aggs: { g: { terms: { field: 'genre', size: 2 } }, r: AGGS.range } } });
req('POST', '/lib-a,lib-b/_search', { body: { size: 0, aggs: { nope: { bogus_agg: { field: 'x' } } } } });
req('POST', '/lib-a,lib-b/_search', { body: { size: 0, aggs: { g: { terms: { field: 'genre' } } } }, key: 'reader' });

// ---- main port: top-level knn and neural ------------------------------------------------
area = 'main/knn';
for (const t of ['lib-a', 'lib-a,lib-b', 'lib,cinema', '_all']) {
  req('POST', `/${t}/_search`, { body: { knn: { field: 'vec', query_vector: vec(), k: 5, num_candidates: 20 }, size: 5, _source: ['title'] } });
  req('POST', `/${t}/_search`, {
    body: { knn: { field: 'vec', query_vector: vec(), k: 4, num_candidates: 20, filter: { term: { genre: 'history' } } }, size: 4, _source: false },
  });
  req('POST', `/${t}/_search`, { body: { query: { knn: { vec: { vector: vec(), k: 3 } } }, size: 3, _source: ['year'] } });
}
req('POST', '/lib-a/_search', { body: { knn: [{ field: 'vec', query_vector: vec(), k: 3, num_candidates: 10 }], size: 3 } });
req('POST', '/lib-a/_search', { body: { knn: { field: 'vec', query_vector: [1, 2], k: 3, num_candidates: 10 } } });
req('POST', '/lib-a/_search', { body: { knn: { field: 'nofield', query_vector: vec(), k: 3, num_candidates: 10 } } });
req('POST', '/lib-a/_search', { body: { knn: { field: 'vec', k: 3 } } });
req('POST', '/lib-a,lib-b/_search', { body: { knn: { field: 'vec', query_vector: vec(), k: 3, num_candidates: 10 }, aggs: { g: { terms: { field: 'genre' } } }, size: 3 } });

area = 'main/neural';
for (const t of ['lib-a', 'lib-a,lib-b', 'lib', 'lib,films', '*']) {
  req('POST', `/${t}/_search`, { body: { query: { neural: { emb: { query_text: 'river lamp', k: 4 } } }, size: 4, _source: ['title'] } });
  req('POST', `/${t}/_search`, {
    body: { query: { bool: { must: [{ neural: { emb: { query_text: 'winter garden', k: 5, filter: { term: { genre: 'science' } } } } }] } }, size: 5, _source: false },
  });
}
req('POST', '/lib-a/_search', { body: { query: { neural: { emb: { query_image: 'img://lamp', k: 2 } } }, size: 2, _source: false } });
req('POST', '/lib-a/_count', { body: { query: { neural: { emb: { query_text: 'stone', k: 3 } } } } });
req('POST', '/lib-a/_search', { body: { query: { neural: { emb: { k: 3 } } } } });
req('POST', '/lib-a/_search', { body: { query: { neural: {} } } });
req('POST', '/lib-a/_search', { body: { query: { match: { title: 'river' } }, size: 4, rerank: { query_text: 'river', field: 'title' }, _source: false } });
req('POST', '/lib-a,lib-b/_search', { body: { query: { match: { title: 'river' } }, size: 4, rerank: { query: 'river', field: 'title' }, _source: false } });
req('POST', '/lib-a/_search', { body: { query: { match: { title: 'stone' } }, size: 4, rerank: { query: 'stone', field: 'title' }, _source: ['title'] } });
for (const t of ['lib-a', 'lib-a,lib-b']) {
  req('POST', `/${t}/_search`, {
    body: { query: { hybrid: { queries: [{ match: { title: 'harbor' } }, { neural: { emb: { query_text: 'harbor', k: 5 } } }] } }, size: 5, _source: ['title'] },
  });
  req('POST', `/${t}/_search`, {
    body: { query: { hybrid: { queries: [{ match: { title: 'garden' } }, { knn: { vec: { vector: vec(), k: 5 } } }] } }, size: 5, _source: false },
  });
}
req('PUT', '/lib-a/_doc/embedded-1?refresh=true', { body: { title: 'quiet harbor', genre: 'travel', year: 2001 } });
req('GET', '/lib-a/_doc/embedded-1');

// ---- main port: multi-search ----------------------------------------------------------------
area = 'main/msearch';
req('POST', '/_msearch', {
  ndjson: [
    { index: 'lib-a' }, { query: { match: { title: 'river' } }, size: 2 },
    { index: 'lib-a,lib-b' }, { size: 0, aggs: { g: { terms: { field: 'genre' } } } },
    { index: 'lib' }, { knn: { field: 'vec', query_vector: vec(), k: 2, num_candidates: 10 }, size: 2, _source: false },
    { index: 'nope' }, { query: { match_all: {} } },
    { index: 'lib-b' }, { query: { bogus: {} } },
    { index: 'lib-a,lib-b' }, { size: 0, aggs: { a: { avg: { field: 'price' } } } },
    { index: 'lib-a' }, { query: { neural: { emb: { query_text: 'copper', k: 2 } } }, size: 2, _source: false },
  ],
});
req('POST', '/lib-a/_msearch', { ndjson: [{}, { query: { term: { genre: 'travel' } }, size: 1 }, { index: 'lib-b' }, { size: 1 }] });
req('POST', '/_msearch', { text: '{"index":"lib-a"}\n{"query":\n' });
req('POST', '/_msearch', { text: '' });

// ---- main port: errors ----------------------------------------------------------------------
area = 'main/errors';
req('POST', '/lib-a/_search', { body: { query: { bogus: { x: 1 } } } });
req('POST', '/lib-a,lib-b/_search', { body: { query: { bogus: { x: 1 } } } });
req('POST', '/lib-a/_search', { body: { query: { match: {} } } });
req('POST', '/lib-a/_search', { body: { size: -1 } });
req('POST', '/lib-a/_search', { body: { from: 20000, size: 10 } });
req('POST', '/lib-a/_search', { body: { sort: [{ nofield: 'sideways' }] } });
req('GET', '/lib-a/_search?q=title:river');
req('POST', '/nope/_search', { body: { query: { match_all: {} } } });
req('POST', '/lib-a,nope/_search', { body: { query: { match_all: {} } } });
req('POST', '/nope*/_search', { body: { query: { match_all: {} } } });
req('POST', '/lib-a/_search', { text: '{"query": {"match_all": {}' });
req('POST', '/lib-a,lib-b/_search', { text: 'not json' });
req('PUT', '/lib-a/_doc/bad', { text: '{"title": ' });
req('POST', '/_bulk', { text: '{"index":{"_index":"lib-a"}}\n{"title":\n' });
req('GET', '/nope');
req('DELETE', '/nope');
req('PUT', '/Bad_Name', { body: {} });
req('GET', '/lib-a/_nothing_here');
req('POST', '/lib-a/_search', { body: { query: { terms: { genre: 'notalist' } } } });
req('POST', '/lib-a/_search', { body: { aggs: { h: { histogram: { field: 'year' } } } } });

// ---- main port: scoped keys -------------------------------------------------------------------
area = 'main/keys';
for (const key of ['none', 'wrong', 'reader', 'writer', 'narrow']) {
  req('GET', '/lib-a/_search?size=1', { key });
  req('POST', '/lib-a,lib-b/_search', { key, body: { size: 1, query: { match_all: {} } } });
  req('POST', '/films/_search', { key, body: { size: 1 } });
  req('POST', '/_all/_search', { key, body: { size: 0, aggs: { g: { terms: { field: 'genre' } } } } });
  req('POST', '/lib/_search', { key, body: { size: 1 } });
  req('GET', '/_cat/indices?format=json&s=index&h=index,docs.count', { key });
  req('PUT', `/lib-a/_doc/by-${key}?refresh=true`, { key, body: { title: `written by ${key}` } });
  req('PUT', `/films/_doc/by-${key}`, { key, body: { title: `written by ${key}` } });
  req('POST', '/_msearch', { key, ndjson: [{ index: 'lib-a' }, { size: 1 }, { index: 'films' }, { size: 1 }] });
  req('DELETE', '/films', { key });
}
req('GET', '/', { key: 'none' });
req('GET', '/health', { key: 'none' });

// ---- main port: after writes ------------------------------------------------------------------
area = 'main/writes';
req('POST', '/lib-b/_delete_by_query?refresh=true', { body: { query: { term: { genre: 'poetry' } } } });
req('POST', '/lib-a,lib-b/_count');
req('POST', '/lib-a,lib-b/_search', { body: { size: 0, aggs: { g: { terms: { field: 'genre' } } } } });
req('POST', '/lib-a,lib-b/_delete_by_query?refresh=true', { body: { query: { range: { year: { lt: 1995 } } } } });
req('POST', '/lib-a,lib-b/_search', { body: { size: 3, query: { match: { title: 'river' } } } });
req('POST', '/lib-a/_refresh');
req('POST', '/lib-a/_flush');
req('DELETE', '/films');
req('POST', '/cinema/_search', { body: { size: 1 } });
req('GET', '/_cat/indices?format=json&s=index&h=index,docs.count');

// ---- Qdrant -------------------------------------------------------------------------------------
area = 'qdrant';
const Q = { port: 'qdrant' };
req('GET', '/', Q);
req('GET', '/collections', Q);
req('PUT', '/collections/q-main', { ...Q, body: { vectors: { size: 4, distance: 'Cosine' } } });
req('PUT', '/collections/q-named', { ...Q, body: { vectors: { text: { size: 4, distance: 'Dot' }, image: { size: 2, distance: 'Euclid' } } } });
req('PUT', '/collections/q-main', { ...Q, body: { vectors: { size: 4, distance: 'Cosine' } } });
req('PUT', '/collections/q-bad', { ...Q, body: { vectors: { size: 0, distance: 'Cosine' } } });
req('PUT', '/collections/q-main/index', { ...Q, body: { field_name: 'color', field_schema: 'keyword' } });
req('PUT', '/collections/q-main/index', { ...Q, body: { field_name: 'n', field_schema: 'integer' } });
req('PUT', '/collections/q-main/index', { ...Q, body: { field_name: 'w', field_schema: 'float' } });
req('GET', '/collections/q-main', Q);
req('GET', '/collections/q-main/exists', Q);
req('GET', '/collections/q-none/exists', Q);
const COLORS = ['red', 'green', 'blue'];
const points = Array.from({ length: 30 }, (_, i) => ({ id: i + 1, vector: vec(), payload: { color: pick(COLORS), n: i, w: Math.round(rand() * 100) / 10 } }));
req('PUT', '/collections/q-main/points?wait=true', { ...Q, body: { points: points.slice(0, 20) } });
req('PUT', '/collections/q-main/points?wait=true', { ...Q, body: { batch: { ids: points.slice(20).map((p) => p.id), vectors: points.slice(20).map((p) => p.vector), payloads: points.slice(20).map((p) => p.payload) } } });
req('PUT', '/collections/q-main/points', { ...Q, body: { points: [{ id: '5c56c793-69f3-4fbf-87e6-c4bf54c28c26', vector: vec(), payload: { color: 'red', n: 99 } }] } });
req('PUT', '/collections/q-named/points', { ...Q, body: { points: [1, 2, 3].map((id) => ({ id, vector: { text: vec(), image: vec(2) }, payload: { k: id } })) } });
req('POST', '/collections/q-main/points', { ...Q, body: { ids: [1, 2, 999], with_payload: true } });
req('GET', '/collections/q-main/points/3', Q);
req('GET', '/collections/q-main/points/12345', Q);
const QF = [
  undefined,
  { must: [{ key: 'color', match: { value: 'red' } }] },
  { should: [{ key: 'color', match: { any: ['green', 'blue'] } }], must_not: [{ key: 'n', range: { lt: 5 } }] },
  { must: [{ key: 'w', range: { gte: 2.5, lte: 7.5 } }] },
];
for (const filter of QF) {
  req('POST', '/collections/q-main/points/search', { ...Q, body: { vector: vec(), limit: 5, with_payload: true, ...(filter ? { filter } : {}) } });
  req('POST', '/collections/q-main/points/query', { ...Q, body: { query: vec(), limit: 4, params: { hnsw_ef: 64 }, ...(filter ? { filter } : {}) } });
  req('POST', '/collections/q-main/points/scroll', { ...Q, body: { limit: 6, with_payload: true, ...(filter ? { filter } : {}) } });
  req('POST', '/collections/q-main/points/count', { ...Q, body: { exact: true, ...(filter ? { filter } : {}) } });
}
req('POST', '/collections/q-main/points/scroll', { ...Q, body: { limit: 3, offset: 10, with_vector: true } });
req('POST', '/collections/q-main/points/query', { ...Q, body: { query: { nearest: vec() }, limit: 3, with_payload: ['n'] } });
req('POST', '/collections/q-named/points/query', { ...Q, body: { query: vec(), using: 'text', limit: 2 } });
req('POST', '/collections/q-named/points/search', { ...Q, body: { vector: { name: 'image', vector: vec(2) }, limit: 2 } });
// errors
req('POST', '/collections/q-main/points/query', { ...Q, body: { query: { nearest: vec(), mmr: { diversity: 0.5 } }, limit: 3 } });
req('POST', '/collections/q-main/points/search', { ...Q, body: { vector: vec(), limit: 3, filter: { must: [{ key: 'unindexed', match: { value: 1 } }] } } });
req('POST', '/collections/q-main/points/search', { ...Q, body: { vector: vec(), limit: 3, filter: { must: [{ has_id: [1, 2] }] } } });
req('POST', '/collections/q-main/points/search', { ...Q, body: { vector: [1, 2], limit: 3 } });
req('POST', '/collections/q-main/points/search', { ...Q, text: '{"vector": [1,2,3,4], "limit": ' });
req('POST', '/collections/q-none/points/search', { ...Q, body: { vector: vec(), limit: 3 } });
req('PUT', '/collections/q-main/points', { ...Q, body: { points: [{ id: 'not-a-uuid', vector: vec() }] } });
req('GET', '/collections/q-main/nothing', Q);
req('PATCH', '/collections/q-main', { ...Q, body: {} });
req('POST', '/collections/q-main/points/delete?wait=true', { ...Q, body: { points: [1, 2, 3] } });
req('POST', '/collections/q-main/points/delete', { ...Q, body: { filter: { must: [{ key: 'color', match: { value: 'red' } }] } } });
req('POST', '/collections/q-main/points/count', { ...Q, body: { exact: true } });
// keys: the reader reaches q-* for reads only, the writer q-w* for writes
for (const key of ['none', 'reader', 'writer']) {
  req('GET', '/collections', { ...Q, key });
  req('POST', '/collections/q-main/points/search', { ...Q, key, body: { vector: vec(), limit: 2 } });
  req('PUT', '/collections/q-main/points', { ...Q, key, body: { points: [{ id: 77, vector: vec(), payload: { color: 'red', n: 77 } }] } });
  req('PUT', `/collections/q-w-${key}`, { ...Q, key, body: { vectors: { size: 2, distance: 'Dot' } } });
}
req('DELETE', '/collections/q-named', Q);
req('DELETE', '/collections/q-named', Q);
req('GET', '/collections', Q);

// ---- Pinecone -----------------------------------------------------------------------------------
area = 'pinecone';
const P = { port: 'pinecone' };
req('GET', '/indexes', P);
req('POST', '/describe_index_stats', { ...P, body: {} });
const pvecs = Array.from({ length: 24 }, (_, i) => ({ id: `v${String(i).padStart(2, '0')}`, values: vec(), metadata: { genre: pick(GENRES), year: int(1990, 2024), ok: rand() < 0.5 } }));
req('POST', '/vectors/upsert', { ...P, body: { vectors: pvecs.slice(0, 16) } });
req('POST', '/vectors/upsert', { ...P, body: { vectors: pvecs.slice(16), namespace: 'ns1' } });
req('GET', '/describe_index_stats', P);
req('POST', '/describe_index_stats', { ...P, body: { filter: { genre: { $eq: 'poetry' } } } });
req('GET', '/vectors/fetch?ids=v01&ids=v02&ids=zz', P);
req('GET', '/vectors/fetch?ids=v17&namespace=ns1', P);
const PF = [
  undefined,
  { genre: { $eq: 'history' } },
  { year: { $gte: 2000, $lt: 2015 } },
  { $or: [{ genre: { $in: ['travel', 'fiction'] } }, { ok: { $eq: true } }] },
  { $and: [{ genre: { $ne: 'science' } }, { year: { $nin: [2001, 2002] } }] },
];
for (const filter of PF) {
  req('POST', '/query', { ...P, body: { vector: vec(), topK: 5, includeMetadata: true, ...(filter ? { filter } : {}) } });
}
req('POST', '/query', { ...P, body: { vector: vec(), topK: 3, includeValues: true, namespace: 'ns1' } });
req('POST', '/vectors/update', { ...P, body: { id: 'v03', setMetadata: { genre: 'travel' } } });
req('POST', '/vectors/update', { ...P, body: { id: 'v04', values: vec() } });
req('GET', '/vectors/fetch?ids=v03&ids=v04', P);
req('GET', '/vectors/list', P);
req('GET', '/vectors/list?prefix=v1&limit=3', P);
req('GET', '/vectors/list?limit=5&namespace=ns1', P);
// errors
req('POST', '/query', { ...P, body: { vector: vec(), topK: 3, filter: { genre: { $regex: 'p.*' } } } });
req('POST', '/query', { ...P, body: { vector: vec(), topK: 3, filter: { later: { $eq: 1 } } } });
req('POST', '/query', { ...P, body: { id: 'v01', topK: 3 } });
req('POST', '/query', { ...P, body: { vector: [1, 2], topK: 3 } });
req('POST', '/query', { ...P, text: '{"vector": [' });
req('POST', '/vectors/delete', { ...P, body: { filter: {} } });
req('POST', '/vectors/upsert', { ...P, body: { vectors: [{ id: 'bad', values: [1] }] } });
req('GET', '/nowhere', P);
req('POST', '/vectors/delete', { ...P, body: { ids: ['v00', 'v01'] } });
req('POST', '/vectors/delete', { ...P, body: { filter: { genre: { $eq: 'poetry' } } } });
req('POST', '/vectors/delete', { ...P, body: { deleteAll: true, namespace: 'ns1' } });
req('GET', '/describe_index_stats', P);
for (const key of ['none', 'reader', 'writer']) {
  req('POST', '/query', { ...P, key, body: { vector: vec(), topK: 2 } });
  req('POST', '/vectors/upsert', { ...P, key, body: { vectors: [{ id: `k-${key}`, values: vec(), metadata: { genre: 'poetry', year: 2000, ok: true } }] } });
}

// ---- Chroma -------------------------------------------------------------------------------------
area = 'chroma';
const C = { port: 'chroma' };
const COLS = '/api/v2/tenants/default_tenant/databases/default_database/collections';
req('GET', '/api/v2/heartbeat', C);
req('GET', '/api/v2/version', C);
req('GET', '/api/v2/pre-flight-checks', C);
req('GET', '/api/v2/auth/identity', C);
req('POST', '/api/v2/reset', C);
req('GET', '/api/v2/tenants/default_tenant', C);
req('GET', '/api/v2/tenants/default_tenant/databases', C);
req('GET', '/api/v2/tenants/default_tenant/databases/default_database', C);
req('POST', COLS, { ...C, body: { name: 'c-main', configuration: { hnsw: { space: 'cosine' } }, metadata: { owner: 'replay' } } });
req('POST', COLS, { ...C, body: { name: 'c-l2', configuration: { hnsw: { space: 'l2' } } } });
req('POST', COLS, { ...C, body: { name: 'c-main' } });
req('POST', COLS, { ...C, body: { name: 'c-main', get_or_create: true } });
req('GET', COLS, C);
req('GET', '/api/v2/tenants/default_tenant/databases/default_database/collections_count', C);
req('GET', `${COLS}/c-main`, C);
const crecs = Array.from({ length: 20 }, (_, i) => ({ id: `r${i}`, e: vec(), m: { genre: pick(GENRES), year: int(1990, 2024) }, d: title() }));
req('POST', `${COLS}/c-main/add`, { ...C, body: { ids: crecs.map((r) => r.id), embeddings: crecs.map((r) => r.e), metadatas: crecs.map((r) => r.m), documents: crecs.map((r) => r.d) } });
req('POST', `${COLS}/c-l2/add`, { ...C, body: { ids: ['a', 'b', 'c'], embeddings: [vec(3), vec(3), vec(3)] } });
req('GET', `${COLS}/c-main/count`, C);
req('POST', `${COLS}/c-main/get`, { ...C, body: { ids: ['r1', 'r2', 'zz'], include: ['metadatas', 'documents'] } });
req('POST', `${COLS}/c-main/get`, { ...C, body: { where: { genre: 'history' }, limit: 5, include: ['metadatas'] } });
req('POST', `${COLS}/c-main/get`, { ...C, body: { where: { $and: [{ year: { $gte: 2000 } }, { genre: { $in: ['travel', 'poetry'] } }] }, include: ['documents'] } });
req('POST', `${COLS}/c-main/get`, { ...C, body: { where_document: { $contains: 'river' }, include: ['documents'] } });
req('POST', `${COLS}/c-main/get`, { ...C, body: { limit: 4, offset: 3, include: ['embeddings'] } });
const CW = [undefined, { genre: { $ne: 'science' } }, { $or: [{ year: { $lt: 2000 } }, { genre: 'fiction' }] }];
for (const where of CW) {
  req('POST', `${COLS}/c-main/query`, { ...C, body: { query_embeddings: [vec(), vec()], n_results: 3, include: ['metadatas', 'distances', 'documents'], ...(where ? { where } : {}) } });
}
req('POST', `${COLS}/c-l2/query`, { ...C, body: { query_embeddings: [vec(3)], n_results: 2, include: ['distances'] } });
req('POST', `${COLS}/c-main/upsert`, { ...C, body: { ids: ['r1', 'r99'], embeddings: [vec(), vec()], metadatas: [{ genre: 'travel', year: 2020 }, { genre: 'poetry', year: 1999 }], documents: ['upserted one', 'upserted two'] } });
req('POST', `${COLS}/c-main/update`, { ...C, body: { ids: ['r2'], metadatas: [{ genre: 'science', year: 2001 }] } });
req('POST', `${COLS}/c-main/get`, { ...C, body: { ids: ['r1', 'r2', 'r99'], include: ['metadatas', 'documents'] } });
req('POST', `${COLS}/c-main/delete`, { ...C, body: { ids: ['r3', 'r4'] } });
req('POST', `${COLS}/c-main/delete`, { ...C, body: { where: { genre: 'poetry' }, limit: 1 } });
req('GET', `${COLS}/c-main/count`, C);
// errors
req('POST', `${COLS}/c-main/get`, { ...C, body: { where: { unknownfield: 'x' } } });
req('POST', `${COLS}/c-main/query`, { ...C, body: { query_embeddings: [[1, 2]], n_results: 2 } });
req('POST', `${COLS}/c-main/query`, { ...C, text: '{"query_embeddings": [[1,' });
req('POST', `${COLS}/c-main/add`, { ...C, body: { ids: ['x'], embeddings: [vec(), vec()] } });
req('GET', `${COLS}/c-none`, C);
req('POST', `${COLS}/c-none/query`, { ...C, body: { query_embeddings: [vec()], n_results: 2 } });
req('PUT', `${COLS}/c-main`, { ...C, body: { new_name: 'x' } });
req('GET', '/api/v1/heartbeat', C);
for (const key of ['none', 'reader', 'writer']) {
  req('GET', COLS, { ...C, key });
  req('POST', `${COLS}/c-main/query`, { ...C, key, body: { query_embeddings: [vec()], n_results: 2 } });
  req('POST', `${COLS}/c-main/add`, { ...C, key, body: { ids: [`k-${key}`], embeddings: [vec()], metadatas: [{ genre: 'poetry', year: 2000 }] } });
  req('POST', COLS, { ...C, key, body: { name: `c-w-${key}` } });
}
req('DELETE', `${COLS}/c-l2`, C);
req('DELETE', `${COLS}/c-l2`, C);

// ---- Algolia ------------------------------------------------------------------------------------
area = 'algolia';
const A = { port: 'algolia' };
const shop = Array.from({ length: 20 }, (_, i) => ({ objectID: `o${i}`, name: title(), brand: pick(['acme', 'globex', 'initech']), price: int(1, 200), tags: [pick(WORDS)] }));
req('POST', '/1/indexes/shop-main/batch', { ...A, body: { requests: shop.map((o) => ({ action: 'addObject', body: o })) } });
req('PUT', '/1/indexes/shop-main/settings', { ...A, body: { searchableAttributes: ['name', 'tags'], attributesForFaceting: ['brand'] } });
req('GET', '/1/indexes/shop-main/settings', A);
req('PUT', '/1/indexes/shop-main/o99', { ...A, body: { name: 'copper lamp special', brand: 'acme', price: 42 } });
req('GET', '/1/indexes/shop-main/o99', A);
req('GET', '/1/indexes/shop-main/nope', A);
req('POST', '/1/indexes/shop-main/batch', {
  ...A,
  body: {
    requests: [
      { action: 'partialUpdateObject', body: { objectID: 'o1', price: 7 } },
      { action: 'partialUpdateObjectNoCreate', body: { objectID: 'missing', price: 7 } },
      { action: 'updateObject', body: { objectID: 'o2', name: 'replaced', brand: 'globex', price: 3 } },
      { action: 'deleteObject', body: { objectID: 'o3' } },
    ],
  },
});
req('POST', '/1/indexes/shop-main/objects', { ...A, body: { requests: [{ objectID: 'o1' }, { objectID: 'o2', attributesToRetrieve: ['name'] }, { objectID: 'zz' }] } });
const AQ = [
  { query: '' },
  { query: 'river' },
  { query: 'lamp', hitsPerPage: 3, page: 1 },
  { query: '', filters: 'brand:acme AND price > 50' },
  { query: '', filters: 'price:10 TO 100', facets: ['brand'] },
  { query: '', facetFilters: [['brand:globex', 'brand:initech']], hitsPerPage: 4 },
  { params: 'query=stone&hitsPerPage=2' },
];
for (const q of AQ) req('POST', '/1/indexes/shop-main/query', { ...A, body: q });
req('GET', '/1/indexes/shop-main?query=orbit', A);
req('POST', '/1/indexes/shop-main/browse', { ...A, body: { hitsPerPage: 5 } });
req('POST', '/1/indexes/*/queries', { ...A, body: { requests: [{ indexName: 'shop-main', query: 'garden' }, { indexName: 'shop-main', params: 'query=&filters=brand%3Aacme&hitsPerPage=2' }] } });
req('POST', '/1/indexes/*/queries', { ...A, body: { requests: [{ indexName: 'shop-main', query: 'garden' }, { indexName: 'shop-none', query: 'x' }] } });
req('GET', '/1/indexes/shop-main/task/1', A);
req('DELETE', '/1/indexes/shop-main/o99', A);
req('PUT', '/1/indexes/My Shop/o1', { ...A, body: { name: 'spaced name' } });
req('GET', '/1/indexes/my-shop/o1', A);
req('GET', '/1/indexes', A);
// errors
req('POST', '/1/indexes/shop-main/query', { ...A, body: { query: '', filters: 'brand:acme OR brand:globex' } });
req('POST', '/1/indexes/shop-main/query', { ...A, body: { query: '', filters: 'NOT brand:acme' } });
req('POST', '/1/indexes/shop-main/query', { ...A, text: '{"query": ' });
req('POST', '/1/indexes/shop-main/batch', { ...A, body: { requests: [{ action: 'frobnicate', body: {} }] } });
req('POST', '/1/indexes/shop-none/query', { ...A, body: { query: 'x' } });
req('GET', '/1/keys', A);
req('POST', '/1/indexes/shop-main/rules/search', { ...A, body: {} });
for (const key of ['none', 'reader', 'writer']) {
  req('POST', '/1/indexes/shop-main/query', { ...A, key, body: { query: 'lamp', hitsPerPage: 2 } });
  req('PUT', '/1/indexes/shop-main/k1', { ...A, key, body: { name: `by ${key}` } });
  req('PUT', '/1/indexes/shop-w1/k1', { ...A, key, body: { name: `by ${key}` } });
  req('GET', '/1/indexes', { ...A, key });
}
req('POST', '/1/indexes/shop-main/clear', A);
req('POST', '/1/indexes/shop-main/query', { ...A, body: { query: '' } });
req('DELETE', '/1/indexes/my-shop', A);
req('DELETE', '/1/indexes/my-shop', A);

// ---- MCP ----------------------------------------------------------------------------------------
area = 'mcp';
const M = { port: 'mcp' };
let rpcId = 0;
const rpc = (method, params, extra = {}) => req('POST', '/mcp', { ...M, ...extra, body: { jsonrpc: '2.0', id: ++rpcId, method, ...(params ? { params } : {}) } });
const tool = (name, args, extra) => rpc('tools/call', { name, arguments: args }, extra);
rpc('initialize', { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'replay', version: '1' } });
req('POST', '/mcp', { ...M, body: { jsonrpc: '2.0', method: 'notifications/initialized' } });
rpc('ping');
rpc('tools/list');
rpc('resources/list');
tool('list_indices', {});
tool('cluster_health', {});
tool('server_stats', {});
tool('create_index', { index: 'lib-mcp', mappings: { properties: { title: { type: 'text' }, n: { type: 'integer' }, v: { type: 'knn_vector', dimension: 4 }, emb: { type: 'knn_vector', dimension: 4, embed: { model: 'mini', source_field: 'title' } } } } });
tool('get_mapping', { index: 'lib-mcp' });
tool('index_document', { index: 'lib-mcp', id: 'm1', document: { title: 'river harbor', n: 1, v: vec() } });
tool('bulk_index', { index: 'lib-mcp', documents: Array.from({ length: 8 }, (_, i) => ({ id: `b${i}`, doc: { title: title(), n: i, v: vec() } })) });
tool('get_document', { index: 'lib-mcp', id: 'm1' });
tool('get_document', { index: 'lib-mcp', id: 'none' });
tool('search', { index: 'lib-mcp', query: { match: { title: 'river' } }, size: 3 });
tool('search', { index: 'lib-mcp', body: { size: 0, aggs: { n: { histogram: { field: 'n', interval: 4 } } } } });
tool('search', { index: 'lib-a,lib-b', body: { size: 2, query: { match: { title: 'stone' } } } });
tool('search', { index: 'lib-mcp', body: { knn: { field: 'v', query_vector: vec(), k: 3, num_candidates: 10 }, size: 3 } });
tool('count', { index: 'lib-mcp' });
tool('count', { index: 'lib-mcp', query: { range: { n: { gte: 3 } } } });
tool('hybrid_search', { index: 'lib-mcp', text: 'river', text_field: 'title', vector_field: 'emb', k: 3, size: 3 });
tool('delete_document', { index: 'lib-mcp', id: 'b1' });
tool('search', { index: 'nope', query: { match_all: {} } });
tool('search', { index: 'lib-mcp', query: { bogus: {} } });
tool('get_document', { index: '../lib-a', id: 'x' });
tool('no_such_tool', {});
tool('index_document', { index: 'lib-mcp' });
rpc('no/such/method');
req('POST', '/mcp', { ...M, text: '{"jsonrpc": "2.0", "id": 1, ' });
req('POST', '/mcp', { ...M, body: [{ jsonrpc: '2.0', id: 900, method: 'ping' }] });
req('POST', '/mcp', { ...M, body: { jsonrpc: '1.0', id: 901, method: 'ping' } });
req('GET', '/mcp', M);
req('POST', '/', { ...M, body: { jsonrpc: '2.0', id: 902, method: 'ping' } });
req('POST', '/mcp/', { ...M, body: { jsonrpc: '2.0', id: 903, method: 'ping' } });
req('POST', '/elsewhere', { ...M, body: { jsonrpc: '2.0', id: 904, method: 'ping' } });
rpc('ping', null, { headers: { origin: 'http://evil.example' } });
rpc('ping', null, { headers: { origin: 'http://localhost:3000' } });
for (const key of ['none', 'reader', 'writer']) {
  tool('search', { index: 'lib-a', query: { match_all: {} }, size: 1 }, { key });
  tool('index_document', { index: 'lib-a', id: `mcp-${key}`, document: { title: 'from mcp' } }, { key });
  tool('list_indices', {}, { key });
}
tool('delete_index', { index: 'lib-mcp' });
tool('delete_index', { index: 'lib-mcp' });

const file = path.join(here, 'recording.json');
const text = '[\n' + out.map((r) => JSON.stringify(r)).join(',\n') + '\n]\n';
fs.writeFileSync(file, text);
const per = {};
for (const r of out) per[r.area] = (per[r.area] ?? 0) + 1;
console.log(`${out.length} requests written to ${path.relative(process.cwd(), file)}`);
for (const [a, n] of Object.entries(per)) console.log(`  ${a.padEnd(16)} ${n}`);
