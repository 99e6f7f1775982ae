// Requests are bounded in memory together and alone, and over-budget work is refused before
// it is done: concurrent multi-searches that each fit their own budget share one budget of all
// requests (200 or 429, never 500, and the process stays within a few budgets); _analyze
// refuses more tokens than it may produce before building any; a _bulk whose work and answer
// would not fit is refused 429 with nothing applied, and one that is taken is applied and
// answered whole, so a client that sends it twice never finds more than it was told. Each row
// failed on the server before (500 "out of memory", after the writes for _bulk).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

const REQUEST_REASON = 'request exceeded the per-request memory budget (search.max-request-mb)';
const POOL_REASON =
  'requests in progress hold the memory budget of all requests (search.max-total-request-mb), retry';
const TRANSPORTS = [
  ['blocking', {}],
  ['event loop', { 'server.async': 'true' }],
];

// Starts the count of the process's peak memory (VmHWM) afresh from what it holds now.
function resetPeak(pid) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
}

// kB figures of /proc/PID/status.
function memoryOf(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(text)[1]);
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}

// A budget refusal: 429 circuit_breaking_exception with one of the two reasons.
function assertBudgetRefusal(r, what) {
  assert.equal(r.status, 429, `${what}: ${r.text.slice(0, 300)}`);
  assert.equal(r.json?.error?.type, 'circuit_breaking_exception', what);
  assert.ok([REQUEST_REASON, POOL_REASON].includes(r.json.error.reason), `${what}: ${r.json.error.reason}`);
}

async function count(srv, index) {
  await call(srv, 'POST', `/${index}/_refresh`);
  return (await call(srv, 'GET', `/${index}/_count`)).json?.count;
}

// Loads `n` small documents with ids <prefix>0.. in bulks of 2,000.
async function load(srv, index, n, prefix = 'x') {
  for (let from = 0; from < n; from += 2000) {
    const lines = [];
    for (let i = from; i < Math.min(n, from + 2000); i++)
      lines.push(JSON.stringify({ index: { _index: index, _id: `${prefix}${i}` } }), JSON.stringify({ msg: `line ${i} of the log`, n: i, host: `h${i % 50}` }));
    const r = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n');
    assert.equal(r.json?.errors, false, r.text.slice(0, 300));
  }
  await call(srv, 'POST', `/${index}/_refresh`);
}

describe('concurrent multi-searches share the budget of all requests', () => {
  // 24 clients at once, each a multi-search of N lines asking for 10,000 documents of 20,000.
  const LINE_COUNTS = [1, 5, 10, 20];
  const CLIENTS = 24;
  for (const [transport, config] of TRANSPORTS) {
    test(`${transport}: each answer is 200 or 429, and the process stays within a few budgets`, { timeout: 300000 }, async () => {
      const srv = await startServer({ config: { 'server.api-key': 'none', 'search.max-request-mb': '64', ...config } });
      try {
        await load(srv, 'logs-big', 20000);
        const before = memoryOf(srv.proc.pid).rss;
        const table = {};
        for (const lines of LINE_COUNTS) {
          const body = Array.from({ length: lines }, () => '{"index":"logs-big"}\n{"size":10000}').join('\n') + '\n';
          const answers = await Promise.all(Array.from({ length: CLIENTS }, () => call(srv, 'POST', '/_msearch', body)));
          table[lines] = answers.map((r) => r.status).join(',');
          for (const r of answers) {
            if (r.status === 200) {
              assert.equal(r.json.responses.length, lines);
              for (const item of r.json.responses) assert.equal(item?.hits?.hits?.length, 10000, JSON.stringify(item).slice(0, 200));
            } else {
              assertBudgetRefusal(r, `${lines} lines`);
            }
          }
        }
        const all = Object.values(table).join(',').split(',');
        assert.ok(all.every((s) => s === '200' || s === '429'), JSON.stringify(table));
        assert.ok(table[1].includes('200'), `one-line searches: ${table[1]}`);
        // The budget of all requests is twice the per-request one: 128 MiB.
        const grown = (memoryOf(srv.proc.pid).peak - before) / 1024;
        assert.ok(grown <= 4 * 128, `the process grew by ${Math.round(grown)} MiB; statuses ${JSON.stringify(table)}`);
        // Refused requests hold nothing afterwards: a lone search is served in full.
        const one = await call(srv, 'POST', '/_msearch', '{"index":"logs-big"}\n{"size":10000}\n');
        assert.equal(one.status, 200, one.text.slice(0, 300));
      } finally {
        await srv.stop();
      }
    });
  }

  test('the refusal names the budget of all requests when that is what ran out', { timeout: 300000 }, async () => {
    // Each request fits its own 64 MiB; 24 of them at once cannot fit 100 MiB together.
    const srv = await startServer({
      config: { 'server.api-key': 'none', 'search.max-request-mb': '64', 'search.max-total-request-mb': '100' },
    });
    try {
      await load(srv, 'logs-big', 20000);
      const body = Array.from({ length: 3 }, () => '{"index":"logs-big"}\n{"size":10000}').join('\n') + '\n';
      const alone = await call(srv, 'POST', '/_msearch', body);
      assert.equal(alone.status, 200, 'one request alone fits');
      const answers = await Promise.all(Array.from({ length: 24 }, () => call(srv, 'POST', '/_msearch', body)));
      const refused = answers.filter((r) => r.status !== 200);
      for (const r of refused) assertBudgetRefusal(r, 'together');
      assert.ok(refused.some((r) => r.json.error.reason === POOL_REASON), answers.map((r) => r.status).join(','));
    } finally {
      await srv.stop();
    }
  });
});

describe('over the budget a dialect port answers 429 in its own shape', () => {
  test('Qdrant and Pinecone reads past a 1 MiB budget; small requests go on', { timeout: 120000 }, async () => {
    const qport = await freePort();
    const pport = await freePort();
    const srv = await startServer({
      config: {
        'server.api-key': 'none',
        'search.max-request-mb': '1',
        'dialects.qdrant-port': String(qport),
        'dialects.pinecone-port': String(pport),
      },
    });
    const raw = (port, method, path, body) => call({ host: '127.0.0.1', port }, method, path, body);
    try {
      const pad = 'y'.repeat(1000);
      assert.equal((await raw(qport, 'PUT', '/collections/big', { vectors: { size: 2, distance: 'Cosine' } })).status, 200);
      for (let b = 0; b < 20; b++) {
        const points = Array.from({ length: 100 }, (_, i) => ({ id: b * 100 + i + 1, vector: [1, i + 1], payload: { pad } }));
        const r = await raw(qport, 'PUT', '/collections/big/points?wait=true', { points });
        assert.equal(r.status, 200, r.text.slice(0, 200));
        const vectors = Array.from({ length: 100 }, (_, i) => ({ id: `v${b}-${i}`, values: [1, i + 1], metadata: { pad } }));
        const p = await raw(pport, 'POST', '/vectors/upsert', { vectors });
        assert.equal(p.status, 200, p.text.slice(0, 200));
      }
      const q = await raw(qport, 'POST', '/collections/big/points/scroll', { limit: 2000, with_payload: true });
      assert.equal(q.status, 429, q.text.slice(0, 200));
      assert.deepEqual(q.json, { status: { error: REQUEST_REASON }, time: 0 });
      const p = await raw(pport, 'POST', '/query', { vector: [1, 1], topK: 2000, includeMetadata: true });
      assert.equal(p.status, 429, p.text.slice(0, 200));
      assert.deepEqual(p.json, { code: 429, message: REQUEST_REASON });
      // Requests within the budget are served as before.
      assert.equal((await raw(qport, 'POST', '/collections/big/points/scroll', { limit: 10, with_payload: true })).status, 200);
      assert.equal((await raw(pport, 'POST', '/query', { vector: [1, 1], topK: 10, includeMetadata: true })).status, 200);
    } finally {
      await srv.stop();
    }
  });
});

describe('a body over the request budget is refused 429 in each port\'s own shape', () => {
  test('main port and every dialect port, a 2 MB body against a 1 MiB budget', { timeout: 120000 }, async () => {
    const ports = {};
    const config = { 'server.api-key': 'none', 'search.max-request-mb': '1' };
    for (const d of ['qdrant', 'pinecone', 'chroma', 'algolia', 'mcp']) {
      ports[d] = await freePort();
      config[`dialects.${d}-port`] = String(ports[d]);
    }
    const srv = await startServer({ config });
    try {
      const big = JSON.stringify({ pad: 'y'.repeat(2 << 20) });
      // [where, port, method, path, the answer]
      const rows = [
        ['main port', srv.port, 'POST', '/b/_doc', {
          error: {
            root_cause: [{ type: 'circuit_breaking_exception', reason: REQUEST_REASON }],
            type: 'circuit_breaking_exception',
            reason: REQUEST_REASON,
          },
          status: 429,
        }],
        ['qdrant', ports.qdrant, 'PUT', '/collections/c/points', { status: { error: REQUEST_REASON }, time: 0 }],
        ['pinecone', ports.pinecone, 'POST', '/vectors/upsert', { code: 429, message: REQUEST_REASON }],
        ['chroma', ports.chroma, 'POST', '/api/v2/tenants/t/databases/d/collections', { error: 'InvalidArgumentError', message: REQUEST_REASON }],
        ['algolia', ports.algolia, 'POST', '/1/indexes/i/batch', { message: REQUEST_REASON, status: 429 }],
        ['mcp', ports.mcp, 'POST', '/mcp', { jsonrpc: '2.0', id: null, error: { code: -32603, message: REQUEST_REASON } }],
      ];
      for (const [where, port, method, path, want] of rows) {
        const r = await call({ host: '127.0.0.1', port }, method, path, big, 'application/json');
        assert.equal(r.status, 429, `${where}: ${r.text.slice(0, 200)}`);
        assert.deepEqual(r.json, want, where);
      }
    } finally {
      await srv.stop();
    }
  });
});

describe('_analyze stops at its token bound before the work', () => {
  const words = (n) => 'x '.repeat(n);
  test('the default bound, an index setting, and a text of millions of words', { timeout: 120000 }, async () => {
    const srv = await startServer({ config: { 'server.api-key': 'none', 'search.max-request-mb': '64' } });
    try {
      assert.equal((await call(srv, 'PUT', '/five', { settings: { index: { analyze: { max_token_count: 5 } } } })).status, 200);
      assert.equal((await call(srv, 'PUT', '/three', { settings: { 'index.analyze.max_token_count': '3' } })).status, 200);
      const cases = [
        ['10,000 words, default bound', '/any/_analyze', words(10000), 10000],
        ['10,001 words, default bound', '/any/_analyze', words(10001), 10000],
        ['100,000 words', '/any/_analyze', words(100000), 10000],
        ['4,000,000 words (8 MB)', '/any/_analyze', words(4000000), 10000],
        ['an array of texts past the bound', '/any/_analyze', ['a b', ...Array(10000).fill('c')], 10000],
        ['5 words, index bound 5', '/five/_analyze', words(5), 5],
        ['6 words, index bound 5', '/five/_analyze', words(6), 5],
        ['4 words, flat index setting 3', '/three/_analyze', words(4), 3],
      ];
      for (const [what, path, text, bound] of cases) {
        const r = await call(srv, 'POST', path, { text });
        const n = Array.isArray(text) ? text.join(' ').split(' ').filter(Boolean).length : text.split(' ').filter(Boolean).length;
        if (n <= bound) {
          assert.equal(r.status, 200, `${what}: ${r.text.slice(0, 200)}`);
          assert.equal(r.json.tokens.length, n, what);
          assert.deepEqual(r.json.tokens.at(-1), { token: 'x', start_offset: 2 * n - 2, end_offset: 2 * n - 1, type: '<ALPHANUM>', position: n - 1 });
        } else {
          assert.equal(r.status, 400, `${what}: ${r.text.slice(0, 200)}`);
          assert.equal(r.json.error.type, 'illegal_argument_exception', what);
          assert.match(r.json.error.reason, new RegExp(`allowed maximum of \\[${bound}\\].*\\[index\\.analyze\\.max_token_count\\]`), what);
        }
      }
    } finally {
      await srv.stop();
    }
  });
});

describe('a _bulk is applied and answered whole, or refused with nothing applied', () => {
  // [what, request budget MiB, action lines of a body of n operations, n, existing documents]
  const idless = (n) => Array.from({ length: n }, () => '{"index":{}}\n{"a":1}').join('\n') + '\n';
  const deletes = (n) => Array.from({ length: n }, (_, i) => `{"delete":{"_id":"x${i}"}}`).join('\n') + '\n';
  const rows = [
    ['40,000 id-less items, 4 MiB', 4, idless, 40000, 0, 'refused'],
    ['40,000 id-less items, 8 MiB', 8, idless, 40000, 0, 'either'],
    ['40,000 id-less items, 64 MiB', 64, idless, 40000, 0, 'applied'],
    ['100,000 deletes of 20,000 documents, 64 MiB', 64, deletes, 100000, 20000, 'either'],
    ['1,000,000 deletes of 20,000 documents, 64 MiB', 64, deletes, 1000000, 20000, 'refused'],
  ];
  for (const [transport, config] of TRANSPORTS) {
    for (const [what, mb, body, n, existing, expect] of rows) {
      test(`${transport}: ${what}, sent twice`, { timeout: 300000 }, async () => {
        const srv = await startServer({ config: { 'server.api-key': 'none', 'search.max-request-mb': String(mb), ...config } });
        try {
          assert.equal((await call(srv, 'PUT', '/b', {})).status, 200);
          if (existing) await load(srv, 'b', existing);
          const text = body(n);
          let held = existing;
          const statuses = [];
          for (let round = 0; round < 2; round++) {
            const r = await call(srv, 'POST', '/b/_bulk', text);
            statuses.push(r.status);
            if (r.status === 200) {
              assert.equal(r.json.items.length, n, what);
              assert.equal(r.json.errors, false, r.text.slice(0, 300));
              held = body === idless ? held + n : 0;
            } else if (r.status === 413) {
              // A body the event loop can never buffer is refused as too large.
              assert.equal(transport, 'event loop', r.text);
              assert.equal(r.json?.error?.reason, 'request body too large', r.text);
            } else {
              assertBudgetRefusal(r, what);
            }
            assert.equal(await count(srv, 'b'), held, `${what}, round ${round + 1}: answered ${r.status}`);
          }
          if (expect === 'refused') assert.ok(statuses.every((st) => st === 429 || st === 413), statuses.join(','));
          if (expect === 'applied') assert.deepEqual(statuses, [200, 200]);
        } finally {
          await srv.stop();
        }
      });
    }
  }
});

describe('a _bulk whose items fail is answered within its reservation', () => {
  // Every item of these bodies fails: a delete of an index that does not exist answers an
  // index_not_found_exception item of 440 bytes, a scoped key that may not write a 403 item;
  // the request's memory, answer included, stays within its budget (each request within its
  // own, two at once within the budget of all requests), or the request is refused first.
  const N = 200000;
  const BUDGET_MB = 384;
  const TOTAL_MB = 640;
  const SLACK_MB = 64;  // threads, allocator arenas, the body in the connection's buffer
  const deletes = (meta) => Array.from({ length: N }, (_, i) => `{"delete":{${meta}"_id":"x${i}"}}`).join('\n') + '\n';
  const rows = [
    ['deletes of a missing index', '/logs-nosuch/_bulk', deletes(''), {}, 404, 'index_not_found_exception'],
    ['deletes by a key that may not write there', '/_bulk', deletes('"_index":"logs-1",'), { authorization: 'Bearer ws' }, 403, 'security_exception'],
  ];
  test('a reason longer than its room in the answer is shortened, the other items whole', { timeout: 60000 }, async () => {
    const srv = await startServer({ config: { 'server.api-key': 'none' } });
    try {
      // A mapping error names the field: a name of 600 bytes makes it longer than an item may be.
      const field = 'v'.repeat(600);
      assert.equal((await call(srv, 'PUT', '/k', { mappings: { properties: { [field]: { type: 'knn_vector', dimension: 2 } } } })).status, 200);
      const lines = [{ index: { _index: 'k', _id: '1' } }, { [field]: [1, 2, 3] }, { index: { _index: 'k', _id: '2' } }, { [field]: [1, 2] }];
      const r = await call(srv, 'POST', '/_bulk', lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
      assert.equal(r.status, 200, r.text.slice(0, 300));
      const [bad, good] = r.json.items.map((i) => i.index);
      assert.equal(bad.status, 400);
      assert.equal(bad.error.type, 'mapper_parsing_exception');
      assert.match(bad.error.reason, /^failed to parse field \[v+\.\.\.$/);
      assert.equal(bad.error.root_cause[0].reason, bad.error.reason);
      assert.deepEqual([good.status, good.result], [201, 'created']);
    } finally {
      await srv.stop();
    }
  });

  for (const [transport, config] of TRANSPORTS) {
    test(`${transport}: 200,000 failing items, alone and two at once`, { timeout: 300000 }, async () => {
      const srv = await startServer({
        config: {
          'server.api-key': 'admin',
          'security.keys': 'writer|ws|other-*|write',
          'search.max-request-mb': String(BUDGET_MB),
          'search.max-total-request-mb': String(TOTAL_MB),
          ...config,
        },
      });
      srv.headers = { authorization: 'Bearer admin' };
      const pid = srv.proc.pid;
      try {
        assert.equal((await call(srv, 'PUT', '/logs-1', {})).status, 200);
        for (const [what, path, body, headers, status, type] of rows) {
          const send = () => call(srv, 'POST', path, body, headers);
          const check = (r) => {
            assert.equal(r.status, 200, `${what}: ${r.text.slice(0, 300)}`);
            assert.equal(r.json.items.length, N, what);
            for (const item of [r.json.items[0], r.json.items[N - 1]]) {
              assert.equal(item.delete.status, status, `${what}: ${JSON.stringify(item)}`);
              assert.equal(item.delete.error.type, type, what);
            }
          };
          resetPeak(pid);
          let before = memoryOf(pid).rss;
          check(await send());
          let grown = (memoryOf(pid).peak - before) / 1024;
          assert.ok(grown <= BUDGET_MB + SLACK_MB, `${what}, alone: the process grew by ${Math.round(grown)} MiB`);

          resetPeak(pid);
          before = memoryOf(pid).rss;
          const both = await Promise.all([send(), send()]);
          for (const r of both) {
            if (r.status === 200) check(r);
            else assertBudgetRefusal(r, `${what}, two at once`);
          }
          grown = (memoryOf(pid).peak - before) / 1024;
          assert.ok(grown <= TOTAL_MB + SLACK_MB, `${what}, two at once: the process grew by ${Math.round(grown)} MiB`);
        }
        assert.equal(await count(srv, 'logs-1'), 0);
      } finally {
        await srv.stop();
      }
    });
  }
});
