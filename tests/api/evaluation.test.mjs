// Relevance evaluation over the admin console API: stored sets and their file, runs against
// the local engine with NDCG against judgments, a second server process as the baseline (and a
// small fake baseline for the answers a real server does not give), the regression warnings,
// the run history, concurrency with the store, restarts and damaged or unwritable files.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

const ADMIN = 'eval-admin';
const A = { authorization: `Bearer ${ADMIN}` };
const SETS = '/_console/eval/sets';
const RUN = '/_console/eval/run';

// Five documents whose "n" gives a fixed order: x, a, b, c, d.
const DOCS = { x: 0, a: 1, b: 2, c: 3, d: 4 };
async function seed(srv, index, headers = A) {
  const lines = [];
  for (const [id, n] of Object.entries(DOCS)) lines.push(JSON.stringify({ index: { _index: index, _id: id } }), JSON.stringify({ n, title: `doc ${id}` }));
  const r = await call(srv, 'POST', '/_bulk?refresh=true', lines.join('\n') + '\n', headers);
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.errors, false, r.text);
}

const byN = { query: { match_all: {} }, sort: [{ n: 'asc' }] };
const ids = (...values) => ({ query: { ids: { values } }, sort: [{ n: 'asc' }] });
const evalsFile = (srv) => path.join(srv.dataDir, 'evals.json');
const readDoc = (srv) => JSON.parse(fs.readFileSync(evalsFile(srv), 'utf8'));
const put = (srv, name, set) => call(srv, 'PUT', `${SETS}/${encodeURIComponent(name)}`, set, A);
const runSet = (srv, set, baseline) => call(srv, 'POST', RUN, baseline ? { set, baseline } : { set }, A);
const asBaseline = (srv, extra = {}) => ({ source_type: 'opensearch', url: `http://127.0.0.1:${srv.port}`, ...extra });

// Log lines travel on their own pipe, so one may arrive after the answer it goes with.
async function waitLog(srv, re) {
  for (let i = 0; i < 100 && !re.test(srv.stderr()); i++) await new Promise((r) => setTimeout(r, 20));
  assert.match(srv.stderr(), re);
}

async function runOk(srv, set, baseline) {
  const r = await runSet(srv, set, baseline);
  assert.equal(r.status, 200, r.text);
  return r.json;
}

// A baseline that answers by index name: "slow" after a delay, "boom" with 500, "notjson" with
// a 200 that is not JSON, "huge" with more than 64 MiB; anything else with hits `a`.
async function startFakeBaseline() {
  const seen = [];
  let arrived = () => {};
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      arrived();
      const index = req.url.split('/')[1];
      const hits = (list) => JSON.stringify({ hits: { total: { value: list.length }, hits: list.map((id) => ({ _id: id })) } });
      if (index === 'slow') {
        setTimeout(() => {
          res.writeHead(200, { 'content-type': 'application/json' });
          res.end(hits(['a']));
        }, 1500);
      } else if (index === 'boom') {
        res.writeHead(500, { 'content-type': 'application/json' });
        res.end('{"error":"boom"}');
      } else if (index === 'notjson') {
        res.writeHead(200, { 'content-type': 'text/plain' });
        res.end('hello, not json');
      } else if (index === 'huge') {
        const size = 64 * 1024 * 1024 + 1;
        res.writeHead(200, { 'content-type': 'application/json', 'content-length': size });
        const chunk = Buffer.alloc(1 << 20, 0x20);
        let left = size;
        const pump = () => {
          while (left > 0) {
            const n = Math.min(left, chunk.length);
            left -= n;
            if (!res.write(chunk.subarray(0, n))) return res.once('drain', pump);
          }
          res.end();
        };
        res.on('error', () => {});
        pump();
      } else {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(hits(['a']));
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    seen,
    // Resolves when the next request has been read whole.
    nextRequest: () => new Promise((r) => (arrived = r)),
    close: () => new Promise((r) => {
      server.closeAllConnections();
      server.close(r);
    }),
  };
}

describe('evaluation sets over the console API', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': ADMIN, 'security.keys': 'reader|rsecret|*|read' } });
    await seed(srv, 'docs');
  });
  after(async () => srv?.stop());

  test('stored, listed and read back; the file after each change', async () => {
    assert.deepEqual((await call(srv, 'GET', SETS, undefined, A)).json, { sets: [] });
    assert.ok(!fs.existsSync(evalsFile(srv)));

    const s1 = { queries: [{ id: 'q1', index: 'docs', request: ids('a'), judgments: { a: 3 } }], owner: 'me' };
    assert.deepEqual((await put(srv, 's1', s1)).json, { acknowledged: true });
    const text = fs.readFileSync(evalsFile(srv), 'utf8');
    assert.equal(text, JSON.stringify({ sets: { s1 } }), 'compact, the set as sent');
    assert.equal(fs.statSync(evalsFile(srv)).mode & 0o777, 0o600);

    // A run adds "runs" after "sets".
    await runOk(srv, 's1');
    assert.deepEqual(Object.keys(readDoc(srv)), ['sets', 'runs']);

    // A name the page encodes is stored, listed and read under its decoded form.
    assert.equal((await call(srv, 'PUT', `${SETS}/my%20set`, { queries: [] }, A)).status, 200);
    assert.equal((await call(srv, 'POST', `${SETS}/third`, { queries: 'later' }, A)).status, 400);
    assert.equal((await call(srv, 'POST', `${SETS}/third`, { queries: [1, 2] }, A)).status, 200);
    // Replacing s1 keeps its place and its history.
    const s1b = { queries: [{ id: 'q1', index: 'docs', request: ids('b') }, { id: 'q2', index: 'docs', request: ids('c') }] };
    assert.equal((await put(srv, 's1', s1b)).status, 200);

    assert.deepEqual((await call(srv, 'GET', SETS, undefined, A)).json, {
      sets: [
        { name: 's1', queries: 2 },
        { name: 'my set', queries: 0 },
        { name: 'third', queries: 2 },
      ],
    });
    assert.deepEqual((await call(srv, 'GET', `${SETS}/my%20set`, undefined, A)).json, { queries: [] });
    assert.deepEqual((await call(srv, 'GET', `${SETS}/s1`, undefined, A)).json, s1b);
    const doc = readDoc(srv);
    assert.deepEqual(Object.keys(doc.sets), ['s1', 'my set', 'third']);
    assert.deepEqual(doc.sets.s1, s1b);
    assert.equal(doc.runs.s1.length, 1);
    assert.ok(!fs.readFileSync(evalsFile(srv), 'utf8').includes(' '.repeat(2)));
  });

  test('bad input gets a clear answer and stores nothing', async () => {
    const before = fs.readFileSync(evalsFile(srv), 'utf8');
    const err = (status, error) => ({ status, body: { error, status } });
    const cases = [
      // [method, path, body, expected]
      ['GET', `${SETS}/`, undefined, err(400, 'set name required')],
      ['PUT', `${SETS}/`, { queries: [] }, err(400, 'set name required')],
      ['GET', `${SETS}/nope`, undefined, err(404, 'eval set not found')],
      ['DELETE', `${SETS}/s1`, undefined, err(404, 'unknown eval op')],
      ['GET', RUN, undefined, err(404, 'unknown eval op')],
      ['GET', '/_console/eval/', undefined, err(404, 'unknown eval op')],
      ['GET', '/_console/eval/other', undefined, err(404, 'unknown eval op')],
      ['PUT', `${SETS}/bad`, '{"queries":', err(400, 'invalid JSON')],
      ['PUT', `${SETS}/bad`, '', err(400, 'invalid JSON')],
      ['PUT', `${SETS}/bad`, {}, err(400, 'queries array required: [{id, index, request, judgments?}]')],
      ['PUT', `${SETS}/bad`, [{ queries: [] }], err(400, 'queries array required: [{id, index, request, judgments?}]')],
      ['PUT', `${SETS}/bad`, { queries: { id: 'q' } }, err(400, 'queries must be an array')],
      ['PUT', `${SETS}/%FF`, { queries: [] }, err(400, 'set name must be UTF-8 text')],
      ['POST', RUN, 'nope', err(400, 'invalid JSON')],
      ['POST', RUN, {}, err(400, 'set name required')],
      ['POST', RUN, { set: 5 }, err(400, 'set name required')],
      ['POST', RUN, { set: 'nope' }, err(404, 'eval set not found')],
    ];
    const badBaseline = err(400, 'bad baseline: need source_type (opensearch|elasticsearch) and an http:// url');
    for (const baseline of [
      { url: 'http://127.0.0.1:9' },
      { source_type: 'OpenSearch', url: 'http://127.0.0.1:9' },
      { source_type: 'opensearch' },
      { source_type: 'opensearch', url: 'http://127.0.0.1:notaport' },
      { source_type: 'opensearch', url: 'http://127.0.0.1:9\r\nX-Injected: 1' },
      { source_type: 'opensearch', url: 'http://127.0.0.1:9/x\ny' },
      { source_type: 'opensearch', url: 'http://127.0.0.1:9', api_key: 'k\r\nX-Injected: 1' },
      { source_type: 'opensearch', url: 'http://127.0.0.1:9', api_key: 'k\u0000' },
    ])
      cases.push(['POST', RUN, { set: 's1', baseline }, badBaseline]);
    for (const [method, target, body, want] of cases) {
      const r = await call(srv, method, target, body, A);
      assert.equal(r.status, want.status, `${method} ${target} ${JSON.stringify(body)}`);
      assert.deepEqual(r.json, want.body, `${method} ${target} ${JSON.stringify(body)}`);
    }
    // A "baseline" that is not an object is ignored.
    const r = await runOk(srv, 's1', 'http://127.0.0.1:9');
    assert.equal(r.summary.avg_overlap_at_10, undefined);

    const after = readDoc(srv);
    const wasBefore = JSON.parse(before);
    assert.deepEqual(after.sets, wasBefore.sets, 'no refused request stored a set');
    assert.equal(after.runs.s1.length, wasBefore.runs.s1.length + 1, 'only the one good run was recorded');
  });

  test('only admin keys reach the evaluation API', async () => {
    for (const [method, target, body] of [['GET', SETS], ['PUT', `${SETS}/s9`, { queries: [] }], ['POST', RUN, { set: 's1' }]]) {
      const r = await call(srv, method, target, body, { authorization: 'Bearer rsecret' });
      assert.equal(r.status, 403, target);
      assert.equal(r.json.error.type, 'security_exception');
    }
    assert.equal((await call(srv, 'GET', `${SETS}/s9`, undefined, A)).status, 404);
  });
});

describe('evaluation runs', () => {
  let srv, base, fake;
  before(async () => {
    [srv, base, fake] = await Promise.all([
      startServer({ config: { 'server.api-key': ADMIN } }),
      startServer({ config: { 'server.api-key': 'none' } }),
      startFakeBaseline(),
    ]);
    await Promise.all([seed(srv, 'docs'), seed(base, 'docs', {})]);
    await seed(srv, 'onlylocal');
    for (const index of ['slow', 'boom', 'notjson', 'huge']) await seed(srv, index);
  });
  after(async () => {
    await fake?.close();
    await Promise.all([srv?.stop(), base?.stop()]);
  });

  test('results, NDCG against judgments, skipped and failing queries', async () => {
    const judged = { a: 3, b: 'high' };
    const set = {
      queries: [
        { id: 'top', index: 'docs', request: ids('a'), judgments: judged },
        { id: 'second', index: 'docs', request: ids('x', 'a'), judgments: judged },
        { id: 'zero', index: 'docs', request: ids('a'), judgments: { a: 0 } },
        { id: 'huge', index: 'docs', request: ids('a', 'b'), judgments: { a: 5000, b: 1 } },
        { id: 'nojudge', index: 'docs', request: ids('a'), judgments: {} },
        { id: 7, index: 'docs', request: byN },
        { id: 'noindex', request: byN },
        { id: 'emptyindex', index: '', request: byN },
        { id: 'numindex', index: 5, request: byN },
        { id: 'norequest', index: 'docs' },
        'not an object',
        { id: 'missing', index: 'missing', request: byN },
        { id: 'badquery', index: 'docs', request: { query: { no_such_query: {} } } },
      ],
    };
    await put(srv, 'local', set);
    const r = await runOk(srv, 'local');
    assert.deepEqual(Object.keys(r), ['set', 'ran_at_ms', 'summary', 'regressions', 'results']);
    assert.equal(r.set, 'local');
    assert.ok(Math.abs(r.ran_at_ms - Date.now()) < 60000);
    const byId = Object.fromEntries(r.results.map((x) => [x.id, x]));
    assert.deepEqual(r.results.map((x) => x.id), ['top', 'second', 'zero', 'huge', 'nojudge', '?', 'missing', 'badquery']);

    assert.deepEqual(Object.keys(byId.top), ['id', 'index', 'latency_ms', 'top_ids', 'ndcg']);
    assert.equal(byId.top.index, 'docs');
    assert.ok(byId.top.latency_ms >= 0);
    assert.deepEqual(byId.top.top_ids, ['a']);
    assert.equal(byId.top.ndcg, 1);
    assert.deepEqual(byId.second.top_ids, ['x', 'a']);
    assert.ok(Math.abs(byId.second.ndcg - 1 / Math.log2(3)) < 1e-12);
    assert.equal(byId.zero.ndcg, undefined, 'only grade 0: no NDCG');
    assert.ok(Math.abs(byId.huge.ndcg - 1 / Math.log2(3)) < 1e-12, 'the huge grade is no grade');
    assert.equal(byId.nojudge.ndcg, undefined);
    assert.deepEqual(byId['?'].top_ids, ['x', 'a', 'b', 'c', 'd']);
    assert.deepEqual(Object.keys(byId.missing), ['id', 'index', 'latency_ms', 'error', 'status', 'reason']);
    assert.equal(byId.missing.error, 'local search errored');
    assert.equal(byId.badquery.error, 'local search errored');

    const avg = (1 + 1 / Math.log2(3) + 1 / Math.log2(3)) / 3;
    assert.deepEqual(Object.keys(r.summary), ['queries', 'failed', 'avg_latency_ms', 'avg_ndcg_at_10']);
    assert.equal(r.summary.queries, 8);
    assert.equal(r.summary.failed, 2);
    assert.ok(Math.abs(r.summary.avg_ndcg_at_10 - avg) < 1e-12);
    assert.deepEqual(r.regressions, []);
  });

  test('failed queries are counted, left out of the averages, and each row says why', async () => {
    const set = {
      queries: [
        { id: 'q1', index: 'docs', request: ids('a'), judgments: { a: 3 } },
        { id: 'q2', index: 'missing', request: byN, judgments: { a: 3 } },
        { id: 'q3', index: 'docs', request: { query: { term: {} } }, judgments: { a: 3 } },
        { id: 'q4', index: 'docs', request: { query: { no_such_query: {} } } },
        { id: 'q5', index: 'docs', request: ids('x', 'a'), judgments: { a: 3 } },
      ],
    };
    await put(srv, 'failing', set);
    const r = await runOk(srv, 'failing');
    const rows = [
      // [id, status, reason] of each failed query
      ['q2', 404, 'index_not_found_exception: no such index [missing]'],
      ['q3', 400, 'parsing_exception: failed to parse query'],
      ['q4', 501, 'korvanel_not_implemented: query construct: no_such_query is not implemented by Korvanel Index Server'],
    ];
    const byId = Object.fromEntries(r.results.map((x) => [x.id, x]));
    for (const [id, status, reason] of rows) {
      assert.deepEqual(Object.keys(byId[id]), ['id', 'index', 'latency_ms', 'error', 'status', 'reason'], id);
      assert.deepEqual([byId[id].error, byId[id].status, byId[id].reason], ['local search errored', status, reason], id);
    }
    for (const id of ['q1', 'q5']) assert.equal(byId[id].error, undefined, id);

    assert.equal(r.summary.queries, 5);
    assert.equal(r.summary.failed, 3);
    // The averages are those of the two answered queries alone.
    assert.ok(Math.abs(r.summary.avg_ndcg_at_10 - (1 + 1 / Math.log2(3)) / 2) < 1e-12);
    assert.ok(Math.abs(r.summary.avg_latency_ms - (byId.q1.latency_ms + byId.q5.latency_ms) / 2) < 1e-9);
    // The history keeps the count with the rest of the summary.
    const stored = readDoc(srv).runs.failing.at(-1);
    assert.deepEqual(stored.summary, r.summary);

    // A set whose every query fails has no averages to give.
    await put(srv, 'allfail', { queries: [{ id: 'm', index: 'missing', request: byN, judgments: { a: 1 } }] });
    const none = await runOk(srv, 'allfail');
    assert.deepEqual(none.summary, { queries: 1, failed: 1 });
  });

  test('a set of 250 queries runs the first 200', async () => {
    const queries = Array.from({ length: 250 }, (_, i) => ({ id: `q${i}`, index: 'docs', request: ids('a') }));
    await put(srv, 'big', { queries });
    const r = await runOk(srv, 'big');
    assert.equal(r.summary.queries, 200);
    assert.equal(r.results.length, 200);
    assert.equal(r.results.at(-1).id, 'q199');
  });

  test('a second server as baseline: agreement, then a drop reported as a regression', async () => {
    const set = {
      queries: [
        { id: 'all', index: 'docs', request: byN },
        { id: 'none', index: 'docs', request: ids('nope') },
        { id: 'onlylocal', index: 'onlylocal', request: byN },
        { id: 'missing', index: 'missing', request: byN },
      ],
    };
    await put(srv, 'cmp', set);
    const first = await runOk(srv, 'cmp', asBaseline(base));
    const r1 = Object.fromEntries(first.results.map((x) => [x.id, x]));
    assert.deepEqual(Object.keys(r1.all), ['id', 'index', 'latency_ms', 'top_ids', 'baseline_latency_ms', 'overlap_at_10', 'top1_match']);
    assert.equal(r1.all.overlap_at_10, 1);
    assert.equal(r1.all.top1_match, true);
    assert.deepEqual(r1.none.top_ids, []);
    assert.equal(r1.none.overlap_at_10, 1);
    assert.equal(r1.none.top1_match, true);
    assert.equal(r1.onlylocal.baseline_error, 'baseline returned an error');
    assert.equal(r1.onlylocal.overlap_at_10, undefined);
    assert.equal(r1.missing.error, 'local search errored');
    assert.equal(r1.missing.baseline_error, undefined);
    assert.deepEqual(Object.keys(first.summary), ['queries', 'failed', 'avg_latency_ms', 'avg_overlap_at_10', 'avg_baseline_latency_ms', 'top1_match_rate']);
    assert.equal(first.summary.queries, 4);
    assert.equal(first.summary.failed, 1);
    assert.equal(first.summary.avg_overlap_at_10, 1);
    assert.equal(first.summary.top1_match_rate, 0.5, 'two empty lists agree but are no top-1 match');
    assert.deepEqual(first.regressions, []);

    // The baseline loses its first document: 4 of 5 ids agree and the top differs.
    assert.equal((await call(base, 'DELETE', '/docs/_doc/x?refresh=true')).status, 200);
    const second = await runOk(srv, 'cmp', asBaseline(base));
    const all = second.results.find((x) => x.id === 'all');
    assert.equal(all.overlap_at_10, 0.8);
    assert.equal(all.top1_match, false);
    assert.equal(second.summary.avg_overlap_at_10, 0.9);
    assert.equal(second.summary.top1_match_rate, 0);
    assert.deepEqual(second.regressions, [{ metric: 'avg_overlap_at_10', previous: 1, current: 0.9 }]);

    // A run made only of queries that find nothing on either side.
    await put(srv, 'empties', { queries: [{ id: 'e', index: 'docs', request: ids('nope') }] });
    const empties = await runOk(srv, 'empties', asBaseline(base));
    assert.equal(empties.summary.avg_overlap_at_10, 1);
    assert.equal(empties.summary.top1_match_rate, 0);
    assert.equal(empties.results[0].top1_match, true);
  });

  test('baselines that are down, fail, answer nonsense or too much', async () => {
    const down = await freePort();
    await put(srv, 'one', { queries: [{ id: 'q', index: 'docs', request: byN }] });
    const r = await runOk(srv, 'one', { source_type: 'elasticsearch', url: `http://127.0.0.1:${down}` });
    assert.equal(r.results[0].baseline_error, 'baseline unreachable');
    assert.deepEqual(Object.keys(r.summary), ['queries', 'failed', 'avg_latency_ms']);

    await put(srv, 'fakes', {
      queries: ['boom', 'notjson', 'huge', 'docs'].map((index) => ({ id: index, index, request: byN })),
    });
    fake.seen.length = 0;
    const f = await runOk(srv, 'fakes', asBaseline(fake, { api_key: 'sekrit-key' }));
    const got = Object.fromEntries(f.results.map((x) => [x.id, x]));
    assert.equal(got.boom.baseline_error, 'baseline returned an error');
    assert.equal(got.notjson.overlap_at_10, 0, 'a body that is not JSON has no hits');
    assert.equal(got.notjson.top1_match, false);
    assert.equal(got.huge.baseline_error, 'baseline unreachable', 'an answer over the cap is no answer');
    assert.equal(got.docs.overlap_at_10, 0.2);
    // The request went out as the set holds it, with the key as a header and nowhere else.
    const sent = fake.seen.find((s) => s.url === '/docs/_search');
    assert.equal(sent.method, 'POST');
    assert.deepEqual(JSON.parse(sent.body), byN);
    assert.equal(sent.headers.authorization, 'Bearer sekrit-key');
    assert.ok(!JSON.stringify(f).includes('sekrit'));
    assert.ok(!fs.readFileSync(evalsFile(srv), 'utf8').includes('sekrit'));
    assert.ok(!srv.stdout().includes('sekrit') && !srv.stderr().includes('sekrit'));

    // A query that fails locally never reaches the baseline.
    fake.seen.length = 0;
    await put(srv, 'localfail', { queries: [{ id: 'm', index: 'missing', request: byN }] });
    const lf = await runOk(srv, 'localfail', asBaseline(fake));
    assert.equal(lf.results[0].error, 'local search errored');
    assert.deepEqual(fake.seen, []);
  });

  test('the regression threshold: 0.80 to 0.76 is none, to 0.74 is one', async () => {
    // Fifty queries; `hits` of them judge the top document, the others a document never found.
    const setWith = (hits) => ({
      queries: Array.from({ length: 50 }, (_, i) => ({
        id: `q${i}`,
        index: 'docs',
        request: ids('a'),
        judgments: i < hits ? { a: 1 } : { zzz: 1 },
      })),
    });
    const ndcgRun = async (hits) => {
      await put(srv, 'threshold', setWith(hits));
      return runOk(srv, 'threshold');
    };
    assert.equal((await ndcgRun(40)).summary.avg_ndcg_at_10, 0.8);
    const r76 = await ndcgRun(38);
    assert.equal(r76.summary.avg_ndcg_at_10, 0.76);
    assert.deepEqual(r76.regressions, []);
    await ndcgRun(40);
    const r74 = await ndcgRun(37);
    assert.deepEqual(r74.regressions, [{ metric: 'avg_ndcg_at_10', previous: 0.8, current: 0.74 }]);
  });

  test('21 runs keep the newest 20', async () => {
    await put(srv, 'hist', { queries: [{ id: 'q', index: 'docs', request: ids('a') }] });
    const reports = [];
    for (let i = 0; i < 21; i++) reports.push(await runOk(srv, 'hist'));
    const history = readDoc(srv).runs.hist;
    assert.equal(history.length, 20);
    assert.deepEqual(history.map((h) => h.summary), reports.slice(1).map((r) => r.summary));
    for (let i = 1; i < history.length; i++) assert.ok(history[i].ran_at_ms >= history[i - 1].ran_at_ms);
    assert.deepEqual(Object.keys(history[0]), ['ran_at_ms', 'summary']);
  });

  test('the store answers while a run waits on a slow baseline; runs at once each append', async () => {
    await put(srv, 'slowset', { queries: [{ id: 'q', index: 'slow', request: byN }] });
    const historyOf = (name) => readDoc(srv).runs?.[name]?.length ?? 0;

    let done = false;
    const arrived = fake.nextRequest();
    const running = runOk(srv, 'slowset', asBaseline(fake)).finally(() => (done = true));
    await arrived;
    // The baseline holds the run; the store is free meanwhile.
    assert.equal((await put(srv, 'during', { queries: [{ id: 'd' }] })).status, 200);
    assert.ok((await call(srv, 'GET', SETS, undefined, A)).json.sets.some((s) => s.name === 'during'));
    assert.deepEqual((await call(srv, 'GET', `${SETS}/during`, undefined, A)).json, { queries: [{ id: 'd' }] });
    assert.equal(done, false, 'the store answered before the run ended');
    const report = await running;
    assert.equal(report.results[0].overlap_at_10, 0.2);
    const doc = readDoc(srv);
    assert.deepEqual(doc.sets.during, { queries: [{ id: 'd' }] }, 'the set stored meanwhile survives the run');
    assert.equal(doc.runs.slowset.length, 1);

    await Promise.all([runOk(srv, 'slowset', asBaseline(fake)), runOk(srv, 'slowset', asBaseline(fake))]);
    assert.equal(historyOf('slowset'), 3);
  });
});

describe('the evaluation file across restarts and failures', () => {
  const dirs = [];
  const freshDir = () => {
    const d = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-evals-'));
    dirs.push(d);
    return d;
  };
  after(() => {
    for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
  });
  const start = (dataDir) => startServer({ dataDir, config: { 'server.api-key': ADMIN } });

  test('a restart keeps sets and history', async () => {
    const dataDir = freshDir();
    let srv = await start(dataDir);
    try {
      await seed(srv, 'docs');
      await put(srv, 'kept', { queries: [{ id: 'q', index: 'docs', request: ids('a'), judgments: { a: 1 } }] });
      await runOk(srv, 'kept');
    } finally {
      await srv.stop();
    }
    srv = await start(dataDir);
    try {
      assert.deepEqual((await call(srv, 'GET', SETS, undefined, A)).json, { sets: [{ name: 'kept', queries: 1 }] });
      // The history survived: a worse run now compares with the one before the restart.
      await put(srv, 'kept', { queries: [{ id: 'q', index: 'docs', request: ids('a'), judgments: { zzz: 1 } }] });
      const r = await runOk(srv, 'kept');
      assert.deepEqual(r.regressions, [{ metric: 'avg_ndcg_at_10', previous: 1, current: 0 }]);
      assert.equal(readDoc(srv).runs.kept.length, 2);
    } finally {
      await srv.stop();
    }
  });

  test('a damaged file is set aside, never overwritten', async () => {
    const dataDir = freshDir();
    const damaged = '{"sets":{"precious":{"queries":[';
    fs.writeFileSync(path.join(dataDir, 'evals.json'), damaged);
    const srv = await start(dataDir);
    try {
      assert.deepEqual((await call(srv, 'GET', SETS, undefined, A)).json, { sets: [] });
      assert.equal((await put(srv, 'new', { queries: [] })).status, 200);
      const aside = fs.readdirSync(dataDir).filter((n) => n.startsWith('evals.json.corrupt-'));
      assert.equal(aside.length, 1);
      assert.match(aside[0], /^evals\.json\.corrupt-\d+$/);
      assert.equal(fs.readFileSync(path.join(dataDir, aside[0]), 'utf8'), damaged);
      assert.equal(fs.readFileSync(path.join(dataDir, 'evals.json'), 'utf8'), '{"sets":{"new":{"queries":[]}}}');
      await waitLog(srv, /evals: .*evals\.json is not a usable evaluation store; set aside as .*evals\.json\.corrupt-\d+/);
    } finally {
      await srv.stop();
    }
  });

  test('a store that cannot be written answers 500 and serves nothing new', async () => {
    const dataDir = freshDir();
    fs.mkdirSync(path.join(dataDir, 'evals.json'));
    const srv = await start(dataDir);
    try {
      const r = await put(srv, 'lost', { queries: [] });
      assert.equal(r.status, 500);
      assert.deepEqual(r.json, { error: 'failed to persist eval set', status: 500 });
      assert.deepEqual((await call(srv, 'GET', SETS, undefined, A)).json, { sets: [] });
      assert.equal((await call(srv, 'GET', `${SETS}/lost`, undefined, A)).status, 404);
      assert.equal((await runSet(srv, 'lost')).status, 404);
      assert.ok(fs.statSync(path.join(dataDir, 'evals.json')).isDirectory());
    } finally {
      await srv.stop();
    }
  });

  test('a run whose history cannot be written still answers its report', async () => {
    const dataDir = freshDir();
    const srv = await start(dataDir);
    try {
      await seed(srv, 'docs');
      await put(srv, 'once', { queries: [{ id: 'q', index: 'docs', request: ids('a') }] });
      const before = fs.readFileSync(path.join(dataDir, 'evals.json'), 'utf8');
      // The temporary file the store writes first cannot be created.
      fs.mkdirSync(path.join(dataDir, 'evals.json.tmp'));
      const r = await runOk(srv, 'once');
      assert.deepEqual(r.results[0].top_ids, ['a']);
      assert.equal(fs.readFileSync(path.join(dataDir, 'evals.json'), 'utf8'), before);
      await waitLog(srv, /evals: the run of set "once" could not be recorded/);
    } finally {
      await srv.stop();
    }
  });
});
