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
