// Hostile and careless requests get a clear 4xx, never a 500 or a silently wrong answer:
// oversized terms lists, deeply nested query texts and bool trees, NUL bytes in query values,
// points off the globe, and mappings with more fields than the index allows (which must leave
// nothing behind). Each refusal row failed on the server before these limits existed.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const MAPPING = {
  mappings: {
    properties: {
      title: { type: 'text' },
      tag: { type: 'keyword' },
      n: { type: 'long' },
      loc: { type: 'geo_point' },
    },
  },
};

const DOCS = {
  a: { title: 'Quick brown fox', tag: 'x', n: 1, loc: { lat: 10, lon: 20 } },
  b: { title: 'lazy dog', tag: 'y', n: 2, loc: { lat: -89.5, lon: 179.5 } },
  c: { title: 'red owl', tag: 'z', n: 3, loc: { lat: 0, lon: 0 } },
};

const ids = (r) => r.json.hits.hits.map((h) => h._id).sort();
const nestGroups = (n) => '('.repeat(n) + 'fox' + ')'.repeat(n);

function assertRefused(r, reason, what) {
  assert.equal(r.status, 400, `${what}: ${r.text.slice(0, 300)}`);
  assert.equal(r.json?.error?.type, 'illegal_argument_exception', what);
  assert.equal(r.json.error.root_cause?.[0]?.reason, r.json.error.reason, what);
  if (reason instanceof RegExp) assert.match(r.json.error.reason, reason, what);
  else assert.equal(r.json.error.reason, reason, what);
}

describe('client mistakes in queries', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    assert.equal((await call(srv, 'PUT', '/lim', MAPPING)).status, 200);
    const lines = Object.entries(DOCS).flatMap(([id, src]) => [{ index: { _index: 'lim', _id: id } }, src]);
    const bulk = await call(srv, 'POST', '/_bulk?refresh=true', lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
    assert.equal(bulk.json?.errors, false, bulk.text);
  });
  after(async () => srv?.stop());

  test('refused with 400 and the reason, on search and count alike', async () => {
    const many = (n) => Array.from({ length: n }, (_, i) => `w${i}`);
    const rows = [
      ['terms over 65,536 values', { terms: { title: many(65537) } },
        'the terms query on [title] lists 65537 values; at most 65536 are allowed'],
      ['query_string groups nested past the parser', { query_string: { query: nestGroups(70) } },
        'the query_string query nests groups 70 levels deep; at most 32 are allowed'],
      ['the same inside a bool', { bool: { should: [{ match: { title: 'fox' } }, { query_string: { query: nestGroups(33) } }] } },
        'the query_string query nests groups 33 levels deep; at most 32 are allowed'],
      ['a NUL byte in an ids value', { ids: { values: ['a', 'b\u0000c'] } }, 'query values must not contain a NUL byte'],
      ['geo_distance latitude 200', { geo_distance: { distance: '100km', loc: { lat: 200, lon: 20 } } },
        'illegal latitude value [200] for [geo_distance]'],
      ['geo_distance longitude -180.5', { geo_distance: { distance: '100km', loc: [-180.5, 0] } },
        'illegal longitude value [-180.5] for [geo_distance]'],
      ['bounding box top 95', { geo_bounding_box: { loc: { top_left: { lat: 95, lon: 0 }, bottom_right: { lat: 0, lon: 30 } } } },
        'illegal latitude value [95] for [geo_bounding_box]'],
      ['bounding box right 190', { geo_bounding_box: { loc: { top: 20, left: 0, bottom: 0, right: 190 } } },
        'illegal longitude value [190] for [geo_bounding_box]'],
    ];
    for (const [what, query, reason] of rows) {
      assertRefused(await call(srv, 'POST', '/lim/_search', { query }), reason, `search: ${what}`);
      assertRefused(await call(srv, 'POST', '/lim/_count', { query }), reason, `count: ${what}`);
    }
  });

  test('a 1,000,000-value terms body is refused before any document is read', async () => {
    const values = Array.from({ length: 1_000_000 }, (_, i) => `v${i}`);
    const r = await call(srv, 'POST', '/lim/_search', { query: { terms: { title: values } } });
    assertRefused(r, /lists 1000000 values; at most 65536 are allowed/, 'million');
  });

  test('limits leave legitimate queries answered, and answered right', async () => {
    const words = Array.from({ length: 65536 }, (_, i) => `w${i}`);
    words[40000] = 'LAZY';
    const rows = [
      ['65,536 terms on a text field, case folded', { terms: { title: words } }, ['b']],
      ['terms mixing numbers and numeric text', { terms: { n: ['1', 3.0, 7] } }, ['a', 'c']],
      ['query_string groups 32 deep', { query_string: { query: nestGroups(32), fields: ['title'] } }, ['a']],
      ['points on the edge of the globe', { geo_distance: { distance: '200km', loc: { lat: -90, lon: 180 } } }, ['b']],
      ['validation_method ignore_malformed keeps the old reading',
        { geo_distance: { distance: '1km', validation_method: 'IGNORE_MALFORMED', loc: { lat: 200, lon: 20 } } }, []],
      // These two answered 500 before: each clause or level nested the store's texts deeper.
      ['80 match clauses on one text field',
        { bool: { should: [...Array.from({ length: 79 }, (_, i) => ({ match: { title: `nope${i}` } })), { match: { title: 'owl' } }] } }, ['c']],
      ['bool trees 90 levels deep', (() => {
        let q = { term: { tag: 'x' } };
        for (let i = 0; i < 90; i++) q = { bool: { should: [q, { term: { tag: 'z' } }] } };
        return q;
      })(), ['a', 'c']],
    ];
    for (const [what, query, want] of rows) {
      const r = await call(srv, 'POST', '/lim/_search', { query });
      assert.equal(r.status, 200, `${what}: ${r.text.slice(0, 300)}`);
      assert.deepEqual(ids(r), want, what);
    }
  });
});

// A mapping of `n` long fields named f0, f1, ...
const longs = (n) => ({ properties: Object.fromEntries(Array.from({ length: n }, (_, i) => [`f${i}`, { type: 'long' }])) });
const wideDoc = (n, value = (i) => i) => Object.fromEntries(Array.from({ length: n }, (_, i) => [`f${i}`, value(i)]));

describe('the total fields limit', () => {
  let srv;
  before(async () => (srv = await startServer({ config: { 'server.api-key': 'none' } })));
  after(async () => srv?.stop());

  const LIMIT = 'Limit of total fields [1000] has been exceeded';

  test('index creation over the limit is refused and leaves no index', async () => {
    const rows = [
      ['1001 fields', { mappings: longs(1001) }, LIMIT],
      ['a sub-field is a field', { mappings: { properties: { ...longs(999).properties, t: { type: 'text', fields: { k: { type: 'keyword' } } } } } }, LIMIT],
      ['an object is a field', { mappings: { properties: { o: longs(1000) } } }, LIMIT],
      ['the limit from the settings', { settings: { index: { mapping: { total_fields: { limit: 2 } } } }, mappings: longs(3) },
        'Limit of total fields [2] has been exceeded'],
      ['the flat setting as text', { settings: { 'index.mapping.total_fields.limit': '5' }, mappings: longs(6) },
        'Limit of total fields [5] has been exceeded'],
    ];
    for (const [what, body, reason] of rows) {
      assertRefused(await call(srv, 'PUT', '/wide', body), reason, what);
      assert.equal((await call(srv, 'HEAD', '/wide')).status, 404, what);
    }
    const ok = [
      ['1000 fields', { mappings: longs(1000) }],
      ['a raised limit', { settings: { 'index.mapping.total_fields.limit': 3000 }, mappings: longs(2500) }],
    ];
    for (const [what, body] of ok) {
      const r = await call(srv, 'PUT', '/wide', body);
      assert.equal(r.status, 200, `${what}: ${r.text.slice(0, 200)}`);
      assert.equal((await call(srv, 'DELETE', '/wide')).status, 200);
    }
  });

  test('a mapping change over the limit changes nothing', async () => {
    assert.equal((await call(srv, 'PUT', '/grow', { settings: { 'index.mapping.total_fields.limit': 3 }, mappings: longs(2) })).status, 200);
    assertRefused(await call(srv, 'PUT', '/grow/_mapping', { properties: { x: { type: 'long' }, y: { type: 'long' } } }),
      'Limit of total fields [3] has been exceeded', 'change');
    assert.deepEqual(Object.keys((await call(srv, 'GET', '/grow/_mapping')).json.grow.mappings.properties), ['f0', 'f1']);
    assert.equal((await call(srv, 'PUT', '/grow/_mapping', { properties: { x: { type: 'long' } } })).status, 200);
  });

  test('a first document that maps too many fields is refused and nothing is written', async () => {
    // Text values map two fields each (the text and its keyword).
    for (const [index, doc] of [['auto1', wideDoc(1001)], ['auto2', wideDoc(501, (i) => `s${i}`)]]) {
      assertRefused(await call(srv, 'PUT', `/${index}/_doc/1`, doc), LIMIT, index);
      assert.equal((await call(srv, 'HEAD', `/${index}`)).status, 404, index);
    }
    const r = await call(srv, 'PUT', '/auto3/_doc/1?refresh=true', wideDoc(1000));
    assert.equal(r.status, 201, r.text.slice(0, 200));
  });

  test('in _bulk only the refused item fails; the next one creates the index', async () => {
    const lines = [
      { index: { _index: 'bk', _id: 'wide' } }, wideDoc(1500),
      { index: { _index: 'bk', _id: 'a' } }, { f1: 1 },
      { index: { _index: 'bk', _id: 'b' } }, { f2: 2 },
    ];
    const r = await call(srv, 'POST', '/_bulk?refresh=true', lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
    assert.equal(r.status, 200, r.text.slice(0, 300));
    assert.equal(r.json.errors, true);
    const items = r.json.items.map((i) => i.index);
    assert.deepEqual(items.map((i) => [i._id, i.status]), [['wide', 400], ['a', 201], ['b', 201]]);
    assert.equal(items[0].error.type, 'illegal_argument_exception');
    assert.equal(items[0].error.reason, LIMIT);
    assert.equal((await call(srv, 'GET', '/bk/_doc/wide')).status, 404);
    assert.equal((await call(srv, 'GET', '/bk/_count')).json.count, 2);
  });
});

describe('the total fields limit changed through _settings', () => {
  // A small server maximum, so a limit above it is within reach.
  const CONFIG = { 'server.api-key': 'none', 'index.max-total-fields': '50' };
  let srv;
  before(async () => (srv = await startServer({ config: CONFIG })));
  after(async () => srv?.stop());

  const fields = async (index) => Object.keys((await call(srv, 'GET', `/${index}/_mapping`)).json[index].mappings.properties);
  const shownLimit = async (index) => (await call(srv, 'GET', `/${index}/_settings`)).json[index].settings.index.mapping?.total_fields?.limit;
  // `n` new long fields, named after the ones the index has.
  const more = (have, n) => ({ properties: Object.fromEntries(Array.from({ length: n }, (_, i) => [`g${have + i}`, { type: 'long' }])) });
  // The limit is `limit` and the index maps `have` fields: one field more is refused naming
  // the limit and changes nothing, up to the limit is taken.
  async function holds(index, limit, what) {
    const have = (await fields(index)).length;
    assert.ok(have <= limit, what);
    assertRefused(await call(srv, 'PUT', `/${index}/_mapping`, more(have, limit - have + 1)), `Limit of total fields [${limit}] has been exceeded`, what);
    assert.equal((await fields(index)).length, have, `${what}: nothing was added`);
    const r = await call(srv, 'PUT', `/${index}/_mapping`, more(have, limit - have));
    assert.equal(r.status, 200, `${what}: ${r.text}`);
  }

  test('a limit in any spelling is stored, shown, enforced and kept over a restart', async () => {
    assert.equal((await call(srv, 'PUT', '/lim', { mappings: longs(2) })).status, 200);
    const rows = [
      // [what, body, the limit it sets]
      ['flat', { 'index.mapping.total_fields.limit': 3 }, 3],
      ['nested', { index: { mapping: { total_fields: { limit: 5 } } } }, 5],
      ['wrapped in settings, as text', { settings: { index: { 'mapping.total_fields.limit': '6' } } }, 6],
      ['mixed, beside a setting that has no effect', { index: { refresh_interval: '1s', 'mapping.total_fields': { limit: 8 } } }, 8],
      ['without the index prefix', { mapping: { total_fields: { limit: 9 } } }, 9],
    ];
    for (const [what, body, limit] of rows) {
      const r = await call(srv, 'PUT', '/lim/_settings', body);
      assert.deepEqual([r.status, r.json], [200, { acknowledged: true }], `${what}: ${r.text}`);
      assert.equal(await shownLimit('lim'), String(limit), what);
      await holds('lim', limit, what);
    }
    // Below the fields mapped already: taken, and the next field is refused.
    assert.equal((await call(srv, 'PUT', '/lim/_settings', { 'index.mapping.total_fields.limit': 4 })).status, 200);
    assertRefused(await call(srv, 'PUT', '/lim/_mapping', more(9, 1)), 'Limit of total fields [4] has been exceeded', 'lowered');

    // A clean stop and a kill both keep it.
    for (const [sig, limit] of [['SIGTERM', 12], ['SIGKILL', 14]]) {
      assert.equal((await call(srv, 'PUT', '/lim/_settings', { 'index.mapping.total_fields.limit': limit })).status, 200);
      await srv.stop(sig, { keepData: true });
      srv = await startServer({ config: CONFIG, dataDir: srv.dataDir });
      assert.equal(await shownLimit('lim'), String(limit), sig);
      await holds('lim', limit, sig);
    }

    // null puts the default back (capped by the server's maximum).
    assert.equal((await call(srv, 'PUT', '/lim/_settings', { 'index.mapping.total_fields.limit': null })).status, 200);
    assert.equal(await shownLimit('lim'), undefined);
    await holds('lim', 50, 'back to the default');
  });

  test('a limit above the maximum or of the wrong kind is refused and changes nothing', async () => {
    assert.equal((await call(srv, 'PUT', '/capd', { settings: { 'index.mapping.total_fields.limit': 3 }, mappings: longs(2) })).status, 200);
    const parse = (v) => `failed to parse value [${JSON.stringify(v)}] for setting [index.mapping.total_fields.limit]: must be a non-negative integer`;
    const rows = [
      // [what, body, reason]
      ['flat, above', { 'index.mapping.total_fields.limit': 51 }, "Limit of total fields [51] is above this server's maximum [50] (index.max-total-fields)"],
      ['nested, as text, above', { index: { mapping: { total_fields: { limit: '1000' } } } }, "Limit of total fields [1000] is above this server's maximum [50] (index.max-total-fields)"],
      ['negative', { 'index.mapping.total_fields.limit': -1 }, parse(-1)],
      ['a fraction', { 'index.mapping.total_fields.limit': 2.5 }, parse(2.5)],
      ['a word', { 'index.mapping.total_fields.limit': 'many' }, parse('many')],
      // One bad value refuses the other setting of the request as well.
      ['with a bad search width', { index: { 'mapping.total_fields.limit': 10, 'knn.algo_param.ef_search': 0 } },
        'failed to parse value [0] for setting [index.knn.algo_param.ef_search]: must be a positive integer'],
    ];
    for (const [what, body, reason] of rows) {
      assertRefused(await call(srv, 'PUT', '/capd/_settings', body), reason, what);
      assert.equal(await shownLimit('capd'), undefined, what);
      await holds('capd', 3, what);
      // Back to two fields for the next row.
      assert.equal((await call(srv, 'DELETE', '/capd')).status, 200);
      assert.equal((await call(srv, 'PUT', '/capd', { settings: { 'index.mapping.total_fields.limit': 3 }, mappings: longs(2) })).status, 200);
    }
    const missing = await call(srv, 'PUT', '/nope/_settings', { 'index.mapping.total_fields.limit': 5 });
    assert.equal(missing.status, 404, missing.text);
    assert.equal(missing.json.error.type, 'index_not_found_exception');
  });
});
