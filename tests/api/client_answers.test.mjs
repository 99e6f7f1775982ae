// Answers that client programs nobody here wrote rely on: whole-index scans through scroll
// cursors (Debian's packaged Python client and the JavaScript client's helpers), highlights
// next to aggregations and per-document filters, exact matches on keyword-analysed text,
// per-document source selection in multi-get, SQL table aliases and the on-disk size of the
// cat listing. Every row gave a wrong answer on the server before.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client as Es7Client } from 'es7';

import { call, loadDocs } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const ids = (r) => r.json.hits.hits.map((h) => h._id);

// Documents "0" .. n-1 with a number and a word.
function load(srv, index, n) {
  return loadDocs(srv, index, Array.from({ length: n }, (_, i) => [String(i), { n: i, w: `w${i % 7}` }]));
}

// Debian's interpreter, which sees Debian's python3-* packages; else whatever python3 is first
// on the path.
function python() {
  for (const p of ['/usr/bin/python3', ...(process.env.PATH ?? '').split(':').map((d) => path.join(d, 'python3'))]) {
    if (fs.existsSync(p)) return p;
  }
  return null;
}

describe('scroll pages carry the search total and the shard block', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' } });
    await load(srv, 'many', 2500);
  });
  after(async () => srv?.stop());

  test('every page repeats the first page total and "_shards"', async () => {
    const rows = [
      // [what, body of the first request, matches]
      ['match_all in pages of 300', { size: 300 }, 2500],
      ['a filter with 2301 matches', { size: 300, query: { range: { n: { gte: 199 } } } }, 2301],
      ['field order', { size: 300, sort: [{ n: 'desc' }], query: { range: { n: { lt: 1000 } } } }, 1000],
      ['counting stops at the cap', { size: 300, track_total_hits: 1000 }, 2500],
    ];
    for (const [what, body, matches] of rows) {
      const first = await call(srv, 'POST', '/many/_search?scroll=1m', body);
      assert.equal(first.status, 200, `${what}: ${first.text}`);
      const seen = new Set(ids(first));
      let id = first.json._scroll_id;
      for (;;) {
        const page = await call(srv, 'POST', '/_search/scroll', { scroll: '1m', scroll_id: id });
        assert.equal(page.status, 200, `${what}: ${page.text}`);
        assert.deepEqual(page.json.hits.total, first.json.hits.total, what);
        assert.deepEqual(page.json._shards, first.json._shards, what);
        assert.deepEqual(Object.keys(page.json), ['_scroll_id', 'took', 'timed_out', '_shards', 'hits'], what);
        if (page.json.hits.hits.length === 0) break;
        for (const h of ids(page)) seen.add(h);
        id = page.json._scroll_id;
      }
      assert.equal(seen.size, matches, what);
      await call(srv, 'DELETE', '/_search/scroll', { scroll_id: id });
    }
  });

  test("Debian's Python client scans 2,500 documents in pages of 300, each id once", async (t) => {
    const py = python();
    if (!py) {
      t.skip('python3 is not installed');
      return;
    }
    const script = [
      'import json, sys',
      'from elasticsearch import Elasticsearch, helpers',
      'es = Elasticsearch([sys.argv[1]])',
      'print(json.dumps([h["_id"] for h in helpers.scan(es, index="many", size=300, scroll="2m")]))',
    ].join('\n');
    const out = await new Promise((resolve, reject) =>
      execFile(py, ['-c', script, srv.url], { maxBuffer: 1 << 24 }, (err, stdout, stderr) =>
        err ? reject(new Error(`${err.message}\n${stderr.slice(-2000)}`)) : resolve(stdout),
      ),
    );
    const got = JSON.parse(out);
    assert.equal(got.length, 2500);
    assert.equal(new Set(got).size, 2500);
  });

  test('the Elasticsearch 7 JavaScript client scrolls every document once', async () => {
    const client = new Es7Client({ node: srv.url });
    try {
      const seen = [];
      for await (const doc of client.helpers.scrollDocuments({ index: 'many', size: 300, body: { query: { match_all: {} } } })) seen.push(doc.n);
      assert.equal(seen.length, 2500);
      assert.equal(new Set(seen).size, 2500);
      // The same walk page by page: every response tells the whole total.
      let pages = 0;
      for await (const r of client.helpers.scrollSearch({ index: 'many', size: 300, body: { query: { range: { n: { lt: 1234 } } } } })) {
        pages++;
        assert.deepEqual(r.body.hits.total, { value: 1234, relation: 'eq' });
        assert.equal(r.body._shards.successful, 1);
      }
      assert.equal(pages, 5);
    } finally {
      await client.close();
    }
  });
});

describe('search answers', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    let r = await call(srv, 'PUT', '/films', {
      mappings: {
        properties: {
          title: { type: 'text' },
          genre: { type: 'keyword' },
          year: { type: 'date' },
          kw: { type: 'text', analyzer: 'keyword' },
        },
      },
    });
    assert.equal(r.status, 200, r.text);
    await loadDocs(srv, 'films', [
      ['1', { title: 'The Matrix', genre: 'scifi', year: '1999-03-31', kw: 'foo' }],
      ['2', { title: 'The Matrix Reloaded', genre: 'scifi', year: '2003-05-15', kw: '-foo' }],
      ['3', { title: 'The Notebook', genre: 'drama', year: '2004-06-25', kw: 'Foo Bar' }],
      ['4', { title: 'Matrix of Leadership', genre: 'docs', year: '2020-01-01', kw: 'foo-bar' }],
    ]);
    r = await call(srv, 'PUT', '/b', { mappings: { properties: { genre: { type: 'keyword' } } } });
    assert.equal(r.status, 200, r.text);
    await loadDocs(srv, 'b', [
      ['5', { genre: 'poetry', title: 'Leaves', meta: { pages: 90, lang: 'en' } }],
      ['6', { genre: 'prose', title: 'Waves', meta: { pages: 300, lang: 'en' } }],
    ]);
  });
  after(async () => srv?.stop());

  test('highlights stay when the search also aggregates or checks a filter per document', async () => {
    const match = { match: { title: 'matrix' } };
    const want = {
      1: { title: ['The <em>Matrix</em>'] },
      2: { title: ['The <em>Matrix</em> Reloaded'] },
      4: { title: ['<em>Matrix</em> of Leadership'] },
    };
    const rows = [
      ['alone', { query: match }, ['1', '2', '4']],
      ['with aggregations', { query: match, aggs: { g: { terms: { field: 'genre' } } } }, ['1', '2', '4']],
      ['with a date range filter', { query: { bool: { must: match, filter: { range: { year: { gte: 'now-100y/y', lt: '2010-01-01' } } } } } }, ['1', '2']],
      ['with both', { query: { bool: { must: match, filter: { range: { year: { gte: 'now-100y/y' } } } } }, aggs: { g: { terms: { field: 'genre' } } } }, ['1', '2', '4']],
    ];
    for (const [what, body, expected] of rows) {
      const r = await call(srv, 'POST', '/films/_search', { ...body, highlight: { fields: { title: {} } } });
      assert.equal(r.status, 200, `${what}: ${r.text}`);
      assert.deepEqual(ids(r).sort(), expected, what);
      for (const h of r.json.hits.hits) assert.deepEqual(h.highlight, want[h._id], `${what}: hit ${h._id}`);
    }
  });

  test('match on a keyword-analysed text field compares whole values', async () => {
    const rows = [
      ['-foo', ['2']],
      ['foo', ['1']],
      ['foo bar', ['3']],
      ['FOO-BAR', ['4']],
      ['bar', []],
    ];
    for (const [text, want] of rows) {
      const r = await call(srv, 'POST', '/films/_search', { query: { match: { kw: text } } });
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(ids(r).sort(), want, text);
      const c = await call(srv, 'POST', '/films/_count', { query: { match: { kw: text } } });
      assert.equal(c.json.count, want.length, `${text} (count)`);
    }
  });

  test("_mget: a document's own _source wins over the request's", async () => {
    const whole = { genre: 'poetry', title: 'Leaves', meta: { pages: 90, lang: 'en' } };
    const rows = [
      ['a list', { docs: [{ _index: 'b', _id: '5', _source: ['genre'] }] }, [{ genre: 'poetry' }]],
      ['false', { docs: [{ _index: 'b', _id: '5', _source: false }] }, [undefined]],
      ['one name', { docs: [{ _index: 'b', _id: '5', _source: 'title' }] }, [{ title: 'Leaves' }]],
      ['includes and excludes', { docs: [{ _index: 'b', _id: '5', _source: { includes: ['meta', 'genre'], excludes: ['genre'] } }] }, [{ meta: whole.meta }]],
      ['true over a top-level list', { _source: ['genre'], docs: [{ _index: 'b', _id: '5', _source: true }, { _index: 'b', _id: '6' }] }, [whole, { genre: 'prose' }]],
      ['the top-level one for the others', { _source: false, docs: [{ _index: 'b', _id: '5' }, { _index: 'b', _id: '6', _source: ['title'] }] }, [undefined, { title: 'Waves' }]],
      ['with ids', { ids: ['5'], _source: { excludes: ['meta'] } }, [{ genre: 'poetry', title: 'Leaves' }]],
    ];
    for (const [what, body, want] of rows) {
      const r = await call(srv, 'POST', body.ids ? '/b/_mget' : '/_mget', body);
      assert.equal(r.status, 200, `${what}: ${r.text}`);
      assert.deepEqual(
        r.json.docs.map((d) => d._source),
        want,
        what,
      );
      for (const d of r.json.docs) {
        assert.equal(d.found, true, what);
        assert.equal('_source' in d, d._source !== undefined, what);
      }
    }
  });

  test('SQL takes a table alias without AS', async () => {
    const rows = [
      ['SELECT COUNT(*) FROM films f', [[4]]],
      ['SELECT count(*) FROM films AS f', [[4]]],
      ["SELECT f.genre, count(*) n FROM films f WHERE f.genre = 'scifi' GROUP BY f.genre", [['scifi', 2]]],
    ];
    for (const [query, datarows] of rows) {
      const r = await call(srv, 'POST', '/_sql', { query });
      assert.equal(r.status, 200, `${query}: ${r.text}`);
      assert.deepEqual(r.json.datarows, datarows, query);
    }
  });
});

// The sizes of the regular files below a directory, links not followed.
function treeBytes(dir) {
  let sum = 0;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isFile()) sum += fs.lstatSync(p).size;
    else if (e.isDirectory()) sum += treeBytes(p);
  }
  return sum;
}

// "0b", "512b", "1.5kb", "70.2mb" back to bytes (the decimal is cut, so the value is a floor).
function parseSize(text) {
  const m = /^(\d+(?:\.\d)?)(b|kb|mb|gb|tb|pb)$/.exec(text);
  assert.ok(m, `not a size: ${text}`);
  return Number(m[1]) * 1024 ** ['b', 'kb', 'mb', 'gb', 'tb', 'pb'].indexOf(m[2]);
}

describe('_cat/indices sizes', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    await load(srv, 'small', 5);
    await loadDocs(srv, 'big', Array.from({ length: 3000 }, (_, i) => [String(i), { text: `document ${i} ${'x'.repeat(400)}` }]));
    await call(srv, 'POST', '/_flush');
  });
  after(async () => srv?.stop());

  test('store.size and pri.store.size are the size of the index files on disk', async () => {
    const r = await call(srv, 'GET', '/_cat/indices?format=json&h=index,uuid,store.size,pri.store.size');
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.length, 2);
    for (const row of r.json) {
      const disk = treeBytes(path.join(srv.dataDir, 'indices', row.uuid));
      assert.ok(disk > 0, row.index);
      assert.equal(row['pri.store.size'], row['store.size'], row.index);
      const shown = parseSize(row['store.size']);
      // One decimal of the unit: within a tenth of it below the true size (files may grow a
      // little between the listing and this walk).
      assert.ok(shown <= disk * 1.05 && shown >= disk * 0.9 - 1024, `${row.index}: ${row['store.size']} for ${disk} bytes`);
    }
    const big = r.json.find((x) => x.index === 'big');
    assert.ok(parseSize(big['store.size']) > 1024 * 1024, big['store.size']);
    // The text form shows the same cells.
    const text = await call(srv, 'GET', '/_cat/indices?h=index,store.size');
    assert.match(text.text, new RegExp(`^big ${big['store.size'].replace('.', '\\.')}$`, 'm'));
  });
});
