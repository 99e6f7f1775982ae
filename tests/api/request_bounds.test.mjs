// Every request has a bounded cost: a mapping change holds only its own index, the clauses of
// a request's queries are bounded on every road, a search stops at its deadline even inside a
// long phrase, all lines of a multi-search share one memory budget, one key cannot fill the
// scroll table (nor read another's cursors) and all keys together leave the admin a share,
// scroll cursors hold their ids within a memory bound per key,
// bodies and queries nested past their bounds are refused naming the bound on every road, and
// prefix and wildcard queries on analysed text match words the way a match query sees them.
// Each row failed on the server before.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { Client as OsClient } from '@opensearch-project/opensearch';

import { call, loadDocs } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

// A mapping of `n` long fields named <prefix>0, <prefix>1, ...
const longs = (n, prefix = 'f') => ({
  properties: Object.fromEntries(Array.from({ length: n }, (_, i) => [`${prefix}${i}`, { type: 'long' }])),
});
const ndjson = (lines) => lines.map((l) => JSON.stringify(l)).join('\n') + '\n';

// kB figures of /proc/PID/status.
function memoryOf(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(text)[1]);
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}

function assertRefused(r, status, type, reason, what) {
  assert.equal(r.status, status, `${what}: ${r.text.slice(0, 300)}`);
  assert.equal(r.json?.error?.type, type, what);
  if (reason instanceof RegExp) assert.match(r.json.error.reason, reason, what);
}

describe('a mapping change holds only its own index', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', 'index.max-total-fields': 25000 } });
  });
  // A clean stop would write every one of the 20,000 columns to disk first; nothing here needs it.
  after(async () => srv?.stop('SIGKILL'));

  test('a field limit above the server cap is refused; within it the index is made', async () => {
    const rows = [
      ['flat, far above', { 'index.mapping.total_fields.limit': 100000000 }, 400],
      ['nested, one above', { index: { mapping: { total_fields: { limit: 25001 } } } }, 400],
      ['as text, above', { 'index.mapping.total_fields.limit': '30000' }, 400],
      ['at the cap', { 'index.mapping.total_fields.limit': 25000 }, 200],
    ];
    for (const [what, settings, status] of rows) {
      const r = await call(srv, 'PUT', '/capped', { settings, mappings: longs(2) });
      assert.equal(r.status, status, `${what}: ${r.text.slice(0, 300)}`);
      if (status === 400) {
        assertRefused(r, 400, 'illegal_argument_exception', /above this server's maximum \[25000\] \(index\.max-total-fields\)/, what);
        assert.equal((await call(srv, 'HEAD', '/capped')).status, 404, what);
      } else {
        assert.equal((await call(srv, 'DELETE', '/capped')).status, 200);
      }
    }
  });

  test('another index answers while 20,000 fields are added to a filled one', async () => {
    assert.equal((await call(srv, 'PUT', '/other', { mappings: { properties: { n: { type: 'long' } } } })).status, 200);
    await loadDocs(srv, 'other', [['1', { n: 1 }], ['2', { n: 2 }]]);
    const made = await call(srv, 'PUT', '/logs-x', {
      settings: { 'index.mapping.total_fields.limit': 25000 },
      mappings: { properties: { msg: { type: 'text' } } },
    });
    assert.equal(made.status, 200, made.text);
    await loadDocs(srv, 'logs-x', [['1', { msg: 'first' }]]);

    let pending = true;
    const extension = call(srv, 'PUT', '/logs-x/_mapping', longs(20000)).finally(() => (pending = false));
    // Answers from the other index that arrive while the extension is still unanswered: a change
    // that held the engine-wide lock kept them all waiting until it was done.
    let during = 0;
    while (pending) {
      const r = await call(srv, 'GET', '/other/_count');
      assert.equal(r.status, 200, r.text);
      assert.equal(r.json.count, 2);
      if (pending) during++;
    }
    const r = await extension;
    assert.equal(r.status, 200, r.text.slice(0, 300));
    assert.ok(during >= 3, `only ${during} answers of the other index came during the extension`);

    // The change took: the last new field is a column the store filters on.
    assert.equal((await call(srv, 'PUT', '/logs-x/_doc/2?refresh=true', { msg: 'second', f19999: 7 })).status, 201);
    const counted = await call(srv, 'POST', '/logs-x/_count', { query: { term: { f19999: 7 } } });
    assert.equal(counted.json?.count, 1, counted.text);
    const props = (await call(srv, 'GET', '/logs-x/_mapping')).json['logs-x'].mappings.properties;
    assert.equal(Object.keys(props).length, 20001);
  });
});

// Queries just over the default bound of 1,024 clauses, each in another shape.
const words = (n) => Array.from({ length: n }, (_, i) => `w${i}`).join(' ');
const terms = (n, from = 0) => Array.from({ length: n }, (_, i) => ({ term: { k: `v${from + i}` } }));
const OVER = [
  ['1,025 term clauses in bool.should', { bool: { should: terms(1025) } }],
  ['clauses spread over nested bools', { bool: { must: [{ bool: { should: terms(600) } }, { bool: { filter: [{ bool: { must_not: terms(425, 600) } }] } }] } }],
  ['a 1,025-word match', { match: { title: words(1025) } }],
  ['a 1,025-word match_phrase', { match_phrase: { title: words(1025) } }],
  ['multi_match: 342 words over 3 fields', { multi_match: { query: words(342), fields: ['title', 'k', 'other'] } }],
  ['a 1,025-word query_string', { query_string: { query: words(1025) } }],
];
const TOO_MANY = /hold \d+ clauses .*; at most 1024 are allowed \(search\.max-clauses\)/;

describe('the clause bound holds on every road', () => {
  let srv, qdrant, pinecone, chroma;
  const dialect = async (port, method, path, body) => {
    const res = await fetch(`http://127.0.0.1:${port}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {}
    return { status: res.status, text, json };
  };
  before(async () => {
    [qdrant, pinecone, chroma] = [await freePort(), await freePort(), await freePort()];
    srv = await startServer({
      config: {
        'server.api-key': 'none',
        'dialects.qdrant-port': String(qdrant),
        'dialects.pinecone-port': String(pinecone),
        'dialects.chroma-port': String(chroma),
      },
    });
    assert.equal((await call(srv, 'PUT', '/lim', { mappings: { properties: { title: { type: 'text' }, k: { type: 'keyword' } } } })).status, 200);
    await loadDocs(srv, 'lim', [['1', { title: 'w1 w2', k: 'v1' }], ['2', { title: 'other words', k: 'v2000' }]]);
  });
  after(async () => srv?.stop());

  test('search, count, delete by query, _msearch and filters aggregations answer 400', async () => {
    for (const [what, query] of OVER) {
      assertRefused(await call(srv, 'POST', '/lim/_search', { query }), 400, 'illegal_argument_exception', TOO_MANY, `search: ${what}`);
      assertRefused(await call(srv, 'POST', '/lim/_count', { query }), 400, 'illegal_argument_exception', TOO_MANY, `count: ${what}`);
      assertRefused(await call(srv, 'POST', '/lim/_delete_by_query', { query }), 400, 'illegal_argument_exception', TOO_MANY, `delete by query: ${what}`);
      const multi = await call(srv, 'POST', '/lim/_msearch', ndjson([{}, { query }, {}, { query: { match_all: {} } }]));
      assert.equal(multi.status, 200, multi.text.slice(0, 300));
      assert.equal(multi.json.responses[0].status, 400, `msearch: ${what}`);
      assert.match(multi.json.responses[0].error.reason, TOO_MANY, `msearch: ${what}`);
      assert.equal(multi.json.responses[1].status, 200, `msearch, the next line: ${what}`);
    }
    // A filters aggregation's members count with the query.
    const filters = Object.fromEntries(Array.from({ length: 1025 }, (_, i) => [`f${i}`, { term: { k: `v${i}` } }]));
    assertRefused(await call(srv, 'POST', '/lim/_search', { size: 0, aggs: { f: { filters: { filters } } } }),
      400, 'illegal_argument_exception', TOO_MANY, 'filters aggregation');
    assertRefused(await call(srv, 'POST', '/lim/_search', { query: { bool: { should: terms(600) } }, aggs: { f: { filter: { bool: { should: terms(425) } } } } }),
      400, 'illegal_argument_exception', TOO_MANY, 'query and filter aggregation together');
    // Nothing was deleted on the way, and the bound itself is allowed.
    const atBound = await call(srv, 'POST', '/lim/_search', { query: { bool: { should: terms(1024, 1000) } } });
    assert.equal(atBound.status, 200, atBound.text.slice(0, 300));
    assert.deepEqual(atBound.json.hits.hits.map((h) => h._id), ['2']);
    assert.equal((await call(srv, 'POST', '/lim/_count', { query: { match: { title: words(1024) } } })).json?.count, 1);
  });

  test('Qdrant, Pinecone and Chroma filters answer 400', async () => {
    const conditions = (n) => Array.from({ length: n }, (_, i) => ({ key: 'k', match: { value: `v${i}` } }));
    assert.equal((await dialect(qdrant, 'PUT', '/collections/qc', { vectors: { size: 2, distance: 'Dot' } })).status, 200);
    const indexed = await dialect(qdrant, 'PUT', '/collections/qc/index?wait=true', { field_name: 'k', field_schema: 'keyword' });
    assert.equal(indexed.status, 200, indexed.text);
    const up = await dialect(qdrant, 'PUT', '/collections/qc/points?wait=true', { points: [{ id: 1, vector: [1, 0], payload: { k: 'v1' } }] });
    assert.equal(up.status, 200, up.text);
    const qOver = await dialect(qdrant, 'POST', '/collections/qc/points/count', { filter: { should: conditions(1025) } });
    assert.equal(qOver.status, 400, qOver.text.slice(0, 300));
    assert.match(qOver.text, TOO_MANY);
    const qAt = await dialect(qdrant, 'POST', '/collections/qc/points/count', { filter: { should: conditions(1024) } });
    assert.equal(qAt.status, 200, qAt.text.slice(0, 300));
    assert.equal(qAt.json.result.count, 1);

    const eqs = (n) => ({ $or: Array.from({ length: n }, (_, i) => ({ k: { $eq: `v${i}` } })) });
    const pu = await dialect(pinecone, 'POST', '/vectors/upsert', { namespace: 'n', vectors: [{ id: 'a', values: [1, 0], metadata: { k: 'v1' } }] });
    assert.equal(pu.status, 200, pu.text);
    const pOver = await dialect(pinecone, 'POST', '/query', { namespace: 'n', vector: [1, 0], topK: 1, filter: eqs(1025) });
    assert.equal(pOver.status, 400, pOver.text.slice(0, 300));
    assert.match(pOver.text, TOO_MANY);
    const pAt = await dialect(pinecone, 'POST', '/query', { namespace: 'n', vector: [1, 0], topK: 1, filter: eqs(1024) });
    assert.equal(pAt.status, 200, pAt.text.slice(0, 300));

    const COLS = '/api/v2/tenants/default_tenant/databases/default_database/collections';
    assert.equal((await dialect(chroma, 'POST', COLS, { name: 'cc' })).status, 200);
    const add = await dialect(chroma, 'POST', `${COLS}/cc/add`, { ids: ['a'], embeddings: [[1, 0]], metadatas: [{ k: 'v1' }] });
    assert.equal(add.status, 200, add.text);
    const where = (n) => ({ $or: Array.from({ length: n }, (_, i) => ({ k: `v${i}` })) });
    const cOver = await dialect(chroma, 'POST', `${COLS}/cc/get`, { where: where(1025) });
    assert.equal(cOver.status, 400, cOver.text.slice(0, 300));
    assert.match(cOver.text, TOO_MANY);
    const cAt = await dialect(chroma, 'POST', `${COLS}/cc/get`, { where: where(1024) });
    assert.equal(cAt.status, 200, cAt.text.slice(0, 300));
    assert.deepEqual(cAt.json.ids, ['a']);
  });
});

describe('a long phrase stops at the request deadline', () => {
  let srv;
  before(async () => {
    srv = await startServer({
      config: { 'server.api-key': 'none', 'search.request-timeout-s': 1, 'search.max-clauses': 200000 },
    });
    const text = Array.from({ length: 4000 }, (_, i) => (i % 2 ? 'beta' : 'alpha')).join(' ');
    await loadDocs(srv, 'ph', Array.from({ length: 8 }, (_, i) => [String(i), { body: text }]));
  });
  after(async () => srv?.stop());

  test('a 100,000-word phrase is answered 504 on search and count; short ones still answer', { timeout: 120000 }, async () => {
    const phrase = Array.from({ length: 100000 }, (_, i) => (i % 2 ? 'beta' : 'alpha')).join(' ');
    for (const path of ['/ph/_search', '/ph/_count']) {
      const r = await call(srv, 'POST', path, { query: { match_phrase: { body: phrase } } });
      assertRefused(r, 504, 'timeout_exception', /search\.request-timeout-s/, path);
    }
    const short = await call(srv, 'POST', '/ph/_count', { query: { match_phrase: { body: 'alpha beta alpha' } } });
    assert.equal(short.json?.count, 8, short.text);
  });
});

describe('all lines of a multi-search share one memory budget', () => {
  const BUDGET_BODY = 'request exceeded the per-request memory budget (search.max-request-mb)';
  // 2,000 lines each asking for every document of a 2,000-document index.
  const lines = ndjson(Array.from({ length: 2000 }, () => [{}, { size: 10000 }]).flat());
  const rows = [
    ['a 64 MiB budget, blocking transport', { 'search.max-request-mb': 64 }, 64],
    ['a 64 MiB budget, event loop', { 'search.max-request-mb': 64, 'server.async': 'true' }, 64],
    ['the default budget', {}, 1024],
  ];
  for (const [what, config, budgetMb] of rows) {
    test(`2,000 lines: 429, and the process stays within the budget (${what})`, { timeout: 180000 }, async () => {
      const srv = await startServer({ config: { 'server.api-key': 'none', ...config } });
      try {
        const filler = 'x'.repeat(budgetMb > 64 ? 1500 : 200);
        await loadDocs(srv, 'm', Array.from({ length: 2000 }, (_, i) => [String(i), { n: i, text: `${filler} ${i}` }]));
        const before = memoryOf(srv.proc.pid);
        const r = await call(srv, 'POST', '/m/_msearch', lines);
        assert.equal(r.status, 429, r.text.slice(0, 300));
        assert.equal(r.json?.error?.type, 'circuit_breaking_exception');
        assert.equal(r.json.error.reason, BUDGET_BODY);
        const grown = memoryOf(srv.proc.pid).peak - before.rss;
        const allowed = (budgetMb + 160) * 1024;
        assert.ok(grown <= allowed, `the process grew by ${grown} kB with a budget of ${budgetMb} MiB`);
        assert.equal((await call(srv, 'GET', '/m/_count')).json?.count, 2000);
      } finally {
        await srv.stop();
      }
    });
  }
});

describe('a scroll cursor belongs to the key that opened it', () => {
  let srv;
  const ADMIN = { authorization: 'Bearer adm' };
  const R1 = { authorization: 'Bearer s1' };
  const R2 = { authorization: 'Bearer s2' };
  before(async () => {
    srv = await startServer({
      config: { 'server.api-key': 'adm', 'security.keys': 'r1|s1|docs|read;r2|s2|docs|read', 'scroll.max-open': 8 },
    });
    await loadDocs(srv, 'docs', Array.from({ length: 6 }, (_, i) => [String(i), { n: i }]), ADMIN);
  });
  after(async () => srv?.stop());

  const open = (who) => call(srv, 'POST', '/docs/_search?scroll=5m', { size: 1, sort: ['n'] }, who);
  const page = (who, id) => call(srv, 'POST', '/_search/scroll', { scroll_id: id, scroll: '5m' }, who);
  const clear = (who, body, path = '/_search/scroll') => call(srv, 'DELETE', path, body, who);

  test('the owner and the admin continue and clear a cursor; other keys find none', async () => {
    const rows = [
      // opener, caller, reaches
      [R1, R1, true],
      [R1, ADMIN, true],
      [R1, R2, false],
      [ADMIN, R1, false],
      [ADMIN, ADMIN, true],
    ];
    for (const [opener, caller, reaches] of rows) {
      const what = `${opener.authorization} opened, ${caller.authorization} asks`;
      const first = await open(opener);
      assert.equal(first.status, 200, `${what}: ${first.text}`);
      const id = first.json._scroll_id;
      assert.match(id, /^kvl-scroll-[0-9a-f]{32}$/, what);
      const next = await page(caller, id);
      assert.equal(next.status, reaches ? 200 : 404, `${what}: ${next.text}`);
      if (reaches) assert.deepEqual(next.json.hits.hits.map((h) => h._id), ['1'], what);
      else assert.equal(next.json?.error?.type, 'search_context_missing_exception', what);
      assert.equal((await clear(caller, { scroll_id: id })).json.num_freed, reaches ? 1 : 0, what);
      // What the caller could not reach is still there for its owner.
      assert.equal((await clear(opener, { scroll_id: id })).json.num_freed, reaches ? 0 : 1, what);
    }
  });

  test('one key holds at most a quarter of the cursors; _all clears the caller\'s own', async () => {
    const ids = [];
    for (let i = 0; i < 2; i++) {
      const r = await open(R1);
      assert.equal(r.status, 200, r.text);
      ids.push(r.json._scroll_id);
    }
    const third = await open(R1);
    assertRefused(third, 429, 'too_many_scroll_contexts_exception', undefined, 'a key past its share');
    // The others still get cursors: another key its own share, the admin the rest.
    assert.equal((await open(R2)).status, 200);
    for (let i = 0; i < 5; i++) assert.equal((await open(ADMIN)).status, 200, `admin cursor ${i}`);
    assert.equal((await open(ADMIN)).status, 429, 'the table is full');
    assert.equal(new Set(ids).size, 2);

    assert.equal((await clear(R2, undefined, '/_search/scroll/_all')).json.num_freed, 1);
    assert.equal((await clear(R1, { scroll_id: '_all' })).json.num_freed, 2);
    assert.equal((await open(R1)).status, 200, 'room again after clearing');
    assert.equal((await clear(ADMIN, undefined, '/_search/scroll/_all')).json.num_freed, 6);
    assert.equal((await clear(ADMIN, undefined, '/_search/scroll/_all')).json.num_freed, 0);
  });
});

describe('keys together leave the admin a share of the scroll table', () => {
  let srv;
  const ADMIN = { authorization: 'Bearer adm' };
  const KEYS = [1, 2, 3, 4].map((i) => ({ authorization: `Bearer s${i}` }));
  before(async () => {
    srv = await startServer({
      config: {
        'server.api-key': 'adm',
        'security.keys': [1, 2, 3, 4].map((i) => `k${i}|s${i}|docs|read`).join(';'),
        'scroll.max-open': 8,
        'scroll.max-ids': 40,
      },
    });
    await loadDocs(srv, 'docs', Array.from({ length: 10 }, (_, i) => [String(i), { n: i }]), ADMIN);
  });
  after(async () => srv?.stop());

  // A scrolling search holding `ids` of the ten documents in its cursor.
  const open = (who, ids) =>
    call(srv, 'POST', '/docs/_search?scroll=5m', { size: 1, sort: ['n'], query: { range: { n: { lt: ids } } } }, who);
  const statuses = (answers) => answers.map((r) => r.status).sort();

  test('four keys at once fill three quarters of the cursors and of the ids; the admin gets the rest', async () => {
    // Every key asks for its quarter of the cursors (two each) at the same time.
    const cursors = await Promise.all(KEYS.flatMap((k) => [open(k, 1), open(k, 1)]));
    assert.deepEqual(statuses(cursors), [200, 200, 200, 200, 200, 200, 429, 429], cursors.map((r) => r.text.slice(0, 200)).join('\n'));
    for (const r of cursors.filter((c) => c.status === 429)) assert.equal(r.json.error.type, 'too_many_scroll_contexts_exception');
    const admin = [await open(ADMIN, 1), await open(ADMIN, 1)];
    assert.deepEqual(statuses(admin), [200, 200], admin.map((r) => r.text.slice(0, 200)).join('\n'));
    assert.equal((await open(ADMIN, 1)).status, 429, 'the table is full');
    assert.equal((await call(srv, 'DELETE', '/_search/scroll/_all', undefined, ADMIN)).json.num_freed, 8);

    // Ten ids each: a quarter of the 40 per key, and 30 for all keys together.
    const held = await Promise.all(KEYS.map((k) => open(k, 10)));
    assert.deepEqual(statuses(held), [200, 200, 200, 429], held.map((r) => r.text.slice(0, 200)).join('\n'));
    const big = await open(ADMIN, 10);
    assert.equal(big.status, 200, big.text.slice(0, 300));
    assert.equal(big.json.hits.total.value, 10);
    assert.equal((await call(srv, 'DELETE', '/_search/scroll/_all', undefined, ADMIN)).json.num_freed, 4);
  });
});

describe('scroll cursors hold their ids within a memory bound, per key', () => {
  let srv;
  const ADMIN = 'adm';
  const KEY = (i) => `s${i}`;
  // Ids of 200 bytes: a cursor over all 2,000 documents holds about 400 KB, one over the
  // first 1,000 about 200 KB; a key's quarter of the 1 MiB bound holds one of the latter.
  const DOCS = 2000;
  const idOf = (i) => String(i).padStart(200, '0');
  const client = (secret) => new OsClient({ node: `http://${srv.host}:${srv.port}`, headers: { authorization: `Bearer ${secret}` } });
  before(async () => {
    srv = await startServer({
      config: {
        'server.api-key': ADMIN,
        'security.keys': 'k1|s1|docs|read;k2|s2|docs|read',
        'scroll.max-mb': 1,
      },
    });
    await loadDocs(srv, 'docs', Array.from({ length: DOCS }, (_, i) => [idOf(i), { n: i }]), { authorization: `Bearer ${ADMIN}` });
  });
  after(async () => srv?.stop());

  const open = (secret, below) =>
    client(secret)
      .search({ index: 'docs', scroll: '10m', body: { size: 1, sort: ['n'], query: { range: { n: { lt: below } } } } })
      .then((r) => ({ status: r.statusCode, body: r.body }))
      .catch((e) => ({ status: e.meta?.statusCode, body: e.meta?.body }));

  test('a key past its share of the bytes is refused 429; another key and the admin still open cursors', async () => {
    const first = await open(KEY(1), 1000);
    assert.equal(first.status, 200, JSON.stringify(first.body).slice(0, 300));
    const second = await open(KEY(1), 1000);
    assert.equal(second.status, 429, JSON.stringify(second.body).slice(0, 300));
    assert.equal(second.body.error.type, 'too_many_scroll_contexts_exception');
    assert.match(second.body.error.reason, /scroll\.max-mb/);
    // A small cursor still fits the same key: the bound is on bytes, not on cursors.
    assert.equal((await open(KEY(1), 10)).status, 200);
    assert.equal((await open(KEY(2), 1000)).status, 200, 'another key has its own share');
    const big = await open(ADMIN, DOCS);
    assert.equal(big.status, 200, 'the admin reaches the whole bound');
    // Its pages walk the whole list.
    const next = await client(ADMIN).scroll({ body: { scroll_id: big.body._scroll_id, scroll: '10m' } });
    assert.equal(next.body.hits.hits[0]._id, idOf(1));
    assert.equal((await open(ADMIN, DOCS)).status, 429, 'the bound is full');
    await client(ADMIN).clearScroll({ body: { scroll_id: '_all' } });
    assert.equal((await open(KEY(1), 1000)).status, 200, 'room again after clearing');
  });
});

describe('the nesting bounds hold on every road', () => {
  let srv, qdrant, pinecone, chroma, algolia, mcp;
  const JSON_DEEP = 'request body nests deeper than 1000 levels (the JSON nesting bound)';
  const QUERY_DEEP = 'queries nest deeper than 100 levels (the query nesting bound)';
  const FILTER_DEEP = 'filter nests deeper than 100 levels (the filter nesting bound)';
  const PUSHDOWN_DEEP = 'bool clauses nested deeper than 20 levels (the pushed-down filter bound)';
  // `n` bool queries inside one another around a match_all: n + 1 levels of queries, 3n + 2 of
  // JSON.
  const boolDeep = (n) => '{"bool":{"must":['.repeat(n) + '{"match_all":{}}' + ']}}'.repeat(n);
  const search = (n) => `{"query":${boolDeep(n)}}`;
  const port = (p) => ({ host: '127.0.0.1', port: p });
  before(async () => {
    [qdrant, pinecone, chroma, algolia, mcp] = await Promise.all([freePort(), freePort(), freePort(), freePort(), freePort()]);
    srv = await startServer({
      config: {
        'server.api-key': 'none',
        'dialects.qdrant-port': String(qdrant),
        'dialects.pinecone-port': String(pinecone),
        'dialects.chroma-port': String(chroma),
        'dialects.algolia-port': String(algolia),
        'dialects.mcp-port': String(mcp),
      },
    });
    await loadDocs(srv, 'nest', [['1', { k: 'v1' }], ['2', { k: 'v2' }]]);
  });
  after(async () => srv?.stop());

  test('search, count, delete by query and _msearch: 400 naming the JSON bound or the query bound', async () => {
    const rows = [
      // [levels of bool, status, error type, reason]
      [600, 400, 'parsing_exception', JSON_DEEP],
      [333, 400, 'parsing_exception', JSON_DEEP],
      [332, 400, 'illegal_argument_exception', QUERY_DEEP],
      [100, 400, 'illegal_argument_exception', QUERY_DEEP],
      [99, 200],
    ];
    for (const [n, status, type, reason] of rows) {
      for (const path of ['/nest/_search', '/nest/_count', '/nest/_delete_by_query']) {
        if (status === 200 && path.endsWith('_delete_by_query')) continue;
        const r = await call(srv, 'POST', path, search(n));
        const what = `${path}, ${n} levels`;
        if (status === 200) {
          assert.equal(r.status, 200, `${what}: ${r.text.slice(0, 300)}`);
          continue;
        }
        assertRefused(r, status, type, undefined, what);
        assert.equal(r.json.error.reason, reason, what);
      }
      // A line of a multi-search fails alone; the next line is still answered.
      const multi = await call(srv, 'POST', '/nest/_msearch', `{}\n${search(n)}\n{}\n{"query":{"match_all":{}}}\n`);
      assert.equal(multi.status, 200, multi.text.slice(0, 300));
      assert.equal(multi.json.responses.length, 2, `_msearch, ${n} levels: ${multi.text.slice(0, 300)}`);
      assert.equal(multi.json.responses[0].status, status, `_msearch, ${n} levels`);
      if (reason) assert.equal(multi.json.responses[0].error.reason, reason, `_msearch, ${n} levels`);
      assert.equal(multi.json.responses[1].status, 200, `_msearch, the next line after ${n} levels`);
    }
    // Nothing was deleted by the refused deletions.
    assert.equal((await call(srv, 'GET', '/nest/_count')).json.count, 2);
  });

  test('aggregations: a filter past the query bound, sub-aggregations past their own bound', async () => {
    const AGGS_DEEP = 'aggregations nest deeper than 100 levels (the aggregation nesting bound)';
    // `n` filter aggregations each inside the one before.
    const subDeep = (n) => '{"filter":{"match_all":{}},"aggs":{"s":'.repeat(n - 1) + '{"filter":{"match_all":{}}}' + '}}'.repeat(n - 1);
    const rows = [
      // [what, aggregations, status, reason]
      ['a filter of 101 levels of queries', `{"f":{"filter":${boolDeep(100)}}}`, 400, QUERY_DEEP],
      ['a filters bucket of 101 levels', `{"f":{"filters":{"filters":{"a":${boolDeep(100)}}}}}`, 400, QUERY_DEEP],
      ['a filter of 100 levels of queries', `{"f":{"filter":${boolDeep(99)}}}`, 200],
      ['sub-aggregations 101 levels below the top', `{"f":${subDeep(102)}}`, 400, AGGS_DEEP],
      ['sub-aggregations 100 levels below the top', `{"f":${subDeep(101)}}`, 200],
    ];
    for (const [what, aggs, status, reason] of rows) {
      const r = await call(srv, 'POST', '/nest/_search', `{"size":0,"aggs":${aggs}}`);
      if (status === 200) {
        assert.equal(r.status, 200, `${what}: ${r.text.slice(0, 300)}`);
        assert.equal(r.json.aggregations.f.doc_count, 2, what);
        continue;
      }
      assertRefused(r, status, 'illegal_argument_exception', undefined, what);
      assert.equal(r.json.error.reason, reason, what);
    }
  });

  test('dialect bodies and filters: 400 naming the bound, in the dialect\'s shape', async () => {
    assert.equal((await call(port(qdrant), 'PUT', '/collections/qn', { vectors: { size: 2, distance: 'Dot' } })).status, 200);
    assert.equal((await call(port(qdrant), 'PUT', '/collections/qn/index?wait=true', { field_name: 'k', field_schema: 'keyword' })).status, 200);
    assert.equal((await call(port(qdrant), 'PUT', '/collections/qn/points?wait=true', { points: [{ id: 1, vector: [1, 0], payload: { k: 'v1' } }] })).status, 200);
    assert.equal((await call(port(pinecone), 'POST', '/vectors/upsert', { vectors: [{ id: 'a', values: [1, 0], metadata: { k: 'v1' } }] })).status, 200);
    const COLS = '/api/v2/tenants/default_tenant/databases/default_database/collections';
    assert.equal((await call(port(chroma), 'POST', COLS, { name: 'cn' })).status, 200);
    assert.equal((await call(port(chroma), 'POST', `${COLS}/cn/add`, { ids: ['a'], embeddings: [[1, 0]], metadatas: [{ k: 'v1' }] })).status, 200);

    const qFilter = (n) => '{"must":['.repeat(n) + '{"key":"k","match":{"value":"v1"}}' + ']}'.repeat(n);
    const pcFilter = (n) => '{"$and":['.repeat(n) + '{"k":{"$eq":"v1"}}' + ']}'.repeat(n);
    const rows = [
      // [what, port, path, body, reason, status of the bound's other side (n - 1 levels) or none]
      ['Qdrant count, deep JSON', qdrant, '/collections/qn/points/count', `{"filter":${qFilter(600)}}`, JSON_DEEP],
      // The store takes filters of at most 20 levels of bools; the dialects' own readers stop at
      // the query bound.
      ['Qdrant count, deep filter', qdrant, '/collections/qn/points/count', `{"filter":${qFilter(21)}}`, PUSHDOWN_DEEP],
      ['Qdrant query, deeper filter', qdrant, '/collections/qn/points/query', `{"query":[1,0],"filter":${qFilter(300)}}`, PUSHDOWN_DEEP],
      ['Pinecone query, deep JSON', pinecone, '/query', `{"vector":[1,0],"topK":1,"filter":${pcFilter(600)}}`, JSON_DEEP],
      ['Pinecone query, deep filter', pinecone, '/query', `{"vector":[1,0],"topK":1,"filter":${pcFilter(20)}}`, PUSHDOWN_DEEP],
      ['Pinecone query, deeper filter', pinecone, '/query', `{"vector":[1,0],"topK":1,"filter":${pcFilter(100)}}`, FILTER_DEEP],
      ['Chroma get, deep filter', chroma, `${COLS}/cn/get`, `{"where":${pcFilter(20)}}`, PUSHDOWN_DEEP],
      ['Chroma get, deeper filter', chroma, `${COLS}/cn/get`, `{"where":${pcFilter(100)}}`, FILTER_DEEP],
      ['Chroma query, deep JSON', chroma, `${COLS}/cn/query`, `{"query_embeddings":[[1,0]],"where":${pcFilter(600)}}`, JSON_DEEP],
      ['Algolia search, deep JSON', algolia, '/1/indexes/nest/query', `{"params":"",${'"x":['.repeat(1) + '['.repeat(1000) + ']'.repeat(1000) + ']'}}`, JSON_DEEP],
    ];
    for (const [what, p, path, body, reason] of rows) {
      const r = await call(port(p), 'POST', path, body);
      assert.equal(r.status, 400, `${what}: ${r.text.slice(0, 300)}`);
      assert.ok(r.text.includes(reason), `${what}: ${r.text.slice(0, 300)}`);
    }
    // Just within the bounds the same filters are served.
    const qAt = await call(port(qdrant), 'POST', '/collections/qn/points/count', `{"filter":${qFilter(20)}}`);
    assert.equal(qAt.status, 200, qAt.text.slice(0, 300));
    assert.equal(qAt.json.result.count, 1);
    const pAt = await call(port(pinecone), 'POST', '/query', `{"vector":[1,0],"topK":1,"filter":${pcFilter(19)}}`);
    assert.equal(pAt.status, 200, pAt.text.slice(0, 300));
    assert.deepEqual(pAt.json.matches.map((m) => m.id), ['a']);

    // MCP: a message nested past the JSON bound, and a search tool call past the query bound.
    const rpc = await call(port(mcp), 'POST', '/mcp', '{"jsonrpc":"2.0","id":1,"method":"tools/list","params":' + '['.repeat(1000) + ']'.repeat(1000) + '}');
    assert.deepEqual(rpc.json, { jsonrpc: '2.0', id: null, error: { code: -32700, message: JSON_DEEP } });
    const tool = await call(port(mcp), 'POST', '/mcp',
      `{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search","arguments":{"index":"nest","query":${boolDeep(100)}}}}`);
    assert.equal(tool.status, 200, tool.text.slice(0, 300));
    assert.ok(tool.text.includes(QUERY_DEEP), tool.text.slice(0, 300));
  });
});

// Random documents of a few words (mixed case, punctuation) and random patterns, from a
// printed seed; the expected matches come from the words as a match query sees them.
describe('prefix, wildcard and regexp on analysed text match words', () => {
  const seed = Number(process.env.KVL_SEED ?? Date.now() % 1000000);
  let srv;
  let docs;
  let rand;
  const VOCAB = ['alpha', 'alpine', 'beta', 'Bet', 'word1', 't1', 'gamma-ray', 'snake_case', 'Zeta', 'al'];
  before(async () => {
    console.log(`request_bounds word patterns: KVL_SEED=${seed}`);
    let s = seed;
    rand = (n) => {
      s = (s * 1103515245 + 12345) % 2147483648;
      return s % n;
    };
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    assert.equal((await call(srv, 'PUT', '/words', {
      mappings: { properties: { title: { type: 'text' }, tagged: { type: 'text', fields: { keyword: { type: 'keyword' } } } } },
    })).status, 200);
    docs = Array.from({ length: 300 }, (_, i) => {
      const n = 1 + rand(5);
      const title = Array.from({ length: n }, () => VOCAB[rand(VOCAB.length)]).join(rand(3) ? ' ' : ', ');
      return [String(i), { title, tagged: title }];
    });
    await loadDocs(srv, 'words', docs);
  });
  after(async () => srv?.stop());

  // The words a match query sees: runs of bytes between blanks and ASCII punctuation other than
  // "_" (which joins the letters on its sides), case folded.
  const wordsOf = (text) => text.toLowerCase().split(/[\s!-/:-@[-^`{-~]+/).filter((w) => w !== '');
  const globToRe = (g) => new RegExp(`^${g.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.')}$`, 's');
  const expected = (test) => docs.filter(([, d]) => wordsOf(d.title).some(test)).map(([id]) => id).sort((a, b) => a - b);

  test('every road finds what the word model finds', async () => {
    const patterns = [];
    for (let i = 0; i < 12; i++) {
      const w = VOCAB[rand(VOCAB.length)].toLowerCase();
      const p = w.slice(0, 1 + rand(w.length));
      patterns.push(['prefix', rand(2) ? p : p.toUpperCase(), (x) => x.startsWith(p)]);
      const g = [...w].map((c) => (rand(4) === 0 ? '?' : c)).join('').replace(/^(.)/, rand(2) ? '*' : '$1');
      patterns.push(['wildcard', g, (x) => globToRe(g).test(x)]);
    }
    patterns.push(['regexp', 'al[a-z]*', (x) => /^al[a-z]*$/.test(x)]);
    patterns.push(['prefix', 'alp', (x) => x.startsWith('alp')]);
    patterns.push(['prefix', 'w', (x) => x.startsWith('w')]);
    for (const [kind, pattern, match] of patterns) {
      const what = `${kind} ${JSON.stringify(pattern)} (KVL_SEED=${seed})`;
      const want = expected(match);
      const leaf = { [kind]: { title: pattern } };
      const roads = [
        ['search', '/words/_search', { size: 10000, query: leaf }],
        ['search beside a scored clause', '/words/_search', { size: 10000, query: { bool: { must: [{ match_all: {} }], filter: [leaf] } } }],
        ['search, negated twice', '/words/_search', { size: 10000, query: { bool: { must_not: [{ bool: { must_not: [leaf] } }] } } }],
      ];
      for (const [road, path, body] of roads) {
        const r = await call(srv, 'POST', path, body);
        assert.equal(r.status, 200, `${what}, ${road}: ${r.text.slice(0, 300)}`);
        assert.deepEqual(r.json.hits.hits.map((h) => h._id).sort((a, b) => a - b), want, `${what}, ${road}`);
      }
      const counted = await call(srv, 'POST', '/words/_count', { query: leaf });
      assert.equal(counted.json?.count, want.length, `${what}, count`);
      const agg = await call(srv, 'POST', '/words/_search', { size: 0, aggs: { f: { filter: leaf } } });
      assert.equal(agg.json?.aggregations?.f?.doc_count, want.length, `${what}, filter aggregation`);
      const multi = await call(srv, 'POST', '/words/_msearch', ndjson([{}, { size: 0, track_total_hits: true, query: leaf }]));
      assert.equal(multi.json?.responses?.[0]?.hits?.total?.value, want.length, `${what}, _msearch`);
    }
  });

  test('with a keyword sub-field the whole value is tested, as before', async () => {
    const want = docs.filter(([, d]) => d.tagged.startsWith('alp')).map(([id]) => id).sort((a, b) => a - b);
    const r = await call(srv, 'POST', '/words/_search', { size: 10000, query: { prefix: { tagged: 'alp' } } });
    assert.deepEqual(r.json.hits.hits.map((h) => h._id).sort((a, b) => a - b), want);
  });
});
