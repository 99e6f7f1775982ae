// The console over HTTP: its page and logo with their security headers on both transports,
// the admin console API (node statistics, recorded requests, the embedding service switch)
// and who may use it.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { startFakeEmbed } from './lib/fake_embed.mjs';
import { call } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

const ADMIN = 'console-admin';
const as = (secret) => ({ authorization: `Bearer ${secret}` });

// The raw bytes of an answer (call() reads text).
function getBytes(srv, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: srv.host, port: srv.port, method: 'GET', path: target, headers }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    });
    req.on('error', reject);
    req.end();
  });
}

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function assertSecurityHeaders(res, what) {
  const csp = res.headers['content-security-policy'];
  assert.match(
    csp ?? '',
    /^default-src 'none'; script-src 'sha256-[A-Za-z0-9+/]{43}='; style-src 'unsafe-inline'; img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'$/,
    what,
  );
  assert.equal(res.headers['x-content-type-options'], 'nosniff', what);
}

async function checkAssets(srv) {
  // Without any key: the transport lets exactly these through for a browser to load.
  for (const target of ['/console', '/console/', '/console/console.html']) {
    const res = await getBytes(srv, target);
    assert.equal(res.status, 200, target);
    assert.equal(res.headers['content-type'], 'text/html; charset=utf-8', target);
    assert.match(res.body.toString('utf8'), /<title>Korvanel Index Server — Console<\/title>/, target);
    assertSecurityHeaders(res, target);
  }
  const logo = await getBytes(srv, '/console/korvanel-reverse.png');
  assert.equal(logo.status, 200);
  assert.equal(logo.headers['content-type'], 'image/png');
  assert.deepEqual(logo.body.subarray(0, 8), PNG_SIGNATURE);
  assert.equal(Number(logo.headers['content-length']), logo.body.length);
  assertSecurityHeaders(logo, 'logo');
  // Deeper paths and walks up the tree are the page (they need the key like any other path).
  const page = (await getBytes(srv, '/console')).body;
  for (const target of ['/console/a/b', '/console/../x', '/console/..']) {
    const res = await getBytes(srv, target, as(ADMIN));
    assert.equal(res.status, 200, target);
    assert.deepEqual(res.body, page, target);
  }
  const unknown = await call(srv, 'GET', '/console/logo.png', undefined, as(ADMIN));
  assert.equal(unknown.status, 404);
  assert.deepEqual(unknown.json, { error: 'unknown console asset', status: 404 });
  // The script hash in the policy is the hash of the page's one inline script.
  const html = page.toString('utf8');
  const script = html.slice(html.indexOf('<script>') + 8, html.indexOf('</script>'));
  const { createHash } = await import('node:crypto');
  const want = createHash('sha256').update(script, 'utf8').digest('base64');
  const csp = (await getBytes(srv, '/console')).headers['content-security-policy'];
  assert.ok(csp.includes(`'sha256-${want}'`), csp);
}

describe('console assets', () => {
  test('page and logo with their headers on the blocking transport', async () => {
    const srv = await startServer({ config: { 'server.api-key': ADMIN } });
    try {
      await checkAssets(srv);
      // HEAD announces the page without sending it.
      const head = await call(srv, 'HEAD', '/console');
      assert.equal(head.status, 200);
      assert.equal(head.text, '');
      assertSecurityHeaders(head, 'HEAD');
      // An index whose name begins with "console" stays an index.
      assert.equal((await call(srv, 'PUT', '/consoles/_doc/1', { a: 1 }, as(ADMIN))).status, 201);
      const idx = await call(srv, 'GET', '/consoles/_doc/1', undefined, as(ADMIN));
      assert.equal(idx.status, 200);
      assert.equal(idx.json._source.a, 1);
      // Other paths still need the key.
      assert.equal((await call(srv, 'GET', '/console/a/b')).status, 401);
      assert.equal((await call(srv, 'GET', '/_console/stats')).status, 401);
    } finally {
      await srv.stop();
    }
  });

  test('page and logo with their headers on the event-loop transport', async () => {
    const srv = await startServer({ config: { 'server.api-key': ADMIN, 'server.async': 'true' } });
    try {
      assert.match(srv.stdout(), /event-loop|async/i);
      await checkAssets(srv);
    } finally {
      await srv.stop();
    }
  });
});

describe('admin console API', () => {
  let srv;
  const A = as(ADMIN);
  before(async () => {
    srv = await startServer({
      config: {
        'server.api-key': ADMIN,
        'security.keys': 'reader|rsecret|*|read;boss|bsecret|*|admin',
      },
    });
  });
  after(async () => srv?.stop());

  test('scoped keys that are not admin keys are refused; the page is still theirs', async () => {
    for (const [method, path] of [
      ['GET', '/_console/stats'],
      ['GET', '/_console/captures'],
      ['POST', '/_console/inference'],
      ['POST', '/_console/dialects'],
      ['GET', '/_console/whatever'],
    ]) {
      const res = await call(srv, method, path, method === 'POST' ? {} : undefined, as('rsecret'));
      assert.equal(res.status, 403, path);
      assert.equal(res.json.error.type, 'security_exception', path);
      assert.equal(res.json.error.reason, "api key 'reader' is not authorized for the admin console API");
    }
    const page = await call(srv, 'GET', '/console', undefined, as('rsecret'));
    assert.equal(page.status, 200);
    assert.match(page.text, /<script>/);
    assert.equal((await call(srv, 'GET', '/_console/stats', undefined, as('bsecret'))).status, 200);
  });

  test('node statistics: keys in order, counts as the index listing gives them', async () => {
    for (const [idx, n] of [['stat-a', 3], ['stat-b', 2]]) {
      const lines = [];
      for (let i = 0; i < n; i++) lines.push(JSON.stringify({ index: { _index: idx, _id: `${i}` } }), JSON.stringify({ v: i }));
      assert.equal((await call(srv, 'POST', '/_bulk?refresh=true', lines.join('\n') + '\n', A)).status, 200);
    }
    const res = await call(srv, 'GET', '/_console/stats', undefined, A);
    assert.equal(res.status, 200);
    const s = res.json;
    const keys = Object.keys(s);
    const want = ['node', 'cluster', 'version', 'engine_version', 'uptime_ms', 'rss_bytes', 'cpu_cores', 'cpu_seconds'];
    if ('load_avg' in s) want.push('load_avg');
    if ('disk_total_bytes' in s) want.push('disk_total_bytes', 'disk_free_bytes');
    want.push('indices', 'docs', 'dialects', 'cluster_mode');
    assert.deepEqual(keys, want);
    assert.equal(s.version, '1.3.1');
    assert.equal(s.cluster, 'korvanel-index');
    assert.ok(Number.isInteger(s.uptime_ms) && s.uptime_ms >= 0 && s.uptime_ms < 600000, `${s.uptime_ms}`);
    assert.ok(s.rss_bytes > 1 << 20, `${s.rss_bytes}`);
    assert.ok(s.cpu_cores >= 1);
    assert.ok(s.cpu_seconds > 0);
    if (s.load_avg) assert.equal(s.load_avg.length, 3);
    if (s.disk_total_bytes) assert.ok(s.disk_free_bytes <= s.disk_total_bytes);
    assert.deepEqual(s.dialects, { opensearch: true, es8_flavor: false });
    assert.equal(s.cluster_mode, false);

    const cat = (await call(srv, 'GET', '/_cat/indices?format=json', undefined, A)).json;
    assert.equal(s.indices, cat.length);
    assert.equal(s.docs, cat.reduce((sum, r) => sum + Number(r['docs.count']), 0));
    assert.ok(s.docs >= 5);
  });

  test('dialect listeners start and stop at run time', async () => {
    const port = await freePort();
    const dial = (body) => call(srv, 'POST', '/_console/dialects', body, A);
    const note = 'runtime changes last until restart; persist with dialects.<kind>-port in server.properties';

    let res = await dial({ qdrant: port });
    assert.equal(res.status, 200);
    assert.deepEqual(res.json, { started: { qdrant: port }, stopped: {}, note });
    let stats = (await call(srv, 'GET', '/_console/stats', undefined, A)).json;
    assert.equal(stats.dialects.qdrant_port, port);
    // The new listener answers on its own port, never through the REST API.
    const probe = await fetch(`http://127.0.0.1:${port}/_cluster/health`, { headers: { authorization: `Bearer ${ADMIN}` } });
    assert.notEqual(probe.status, 200);
    await probe.arrayBuffer();

    const cases = [
      // [body, status, answer]
      [{ qdrant: port }, 409, { error: `qdrant dialect is already running on port ${port}`, status: 409 }],
      [{ pinecone: 0 }, 409, { error: 'pinecone dialect is not running', status: 409 }],
      [{ pinecone: srv.port }, 400, { error: `could not listen on port ${srv.port} (in use?)`, status: 400 }],
    ];
    for (const [body, status, answer] of cases) {
      res = await dial(body);
      assert.equal(res.status, status, JSON.stringify(body));
      assert.deepEqual(res.json, answer, JSON.stringify(body));
    }
    assert.equal((await call(srv, 'GET', '/_console/dialects', undefined, A)).status, 405);
    res = await call(srv, 'POST', '/_console/dialects', '{bad', A);
    assert.deepEqual(res.json, { error: 'invalid JSON', status: 400 });

    res = await dial({ qdrant: false });
    assert.deepEqual(res.json, { started: {}, stopped: { qdrant: true }, note });
    stats = (await call(srv, 'GET', '/_console/stats', undefined, A)).json;
    assert.equal(stats.dialects.qdrant_port, undefined);
    // The port is free again at once.
    res = await dial({ qdrant: port });
    assert.equal(res.status, 200);
    res = await dial({ qdrant: null });
    assert.deepEqual(res.json.stopped, { qdrant: true });
  });

  test('answers of parts this build has not got, wrong methods and unknown paths', async () => {
    const cases = [
      // [method, path, body, status, answer]
      ['PUT', '/_console/inference', {}, 405, { error: 'GET or POST required', status: 405 }],
      ['DELETE', '/_console/inference', undefined, 405, { error: 'GET or POST required', status: 405 }],
    ];
    for (const [method, path, body, status, answer] of cases) {
      const res = await call(srv, method, path, body, A);
      assert.equal(res.status, status, `${method} ${path}`);
      assert.deepEqual(res.json, answer, `${method} ${path}`);
    }
    // Paths that no console step takes reach the router and get its answer for an unknown route.
    for (const [method, path] of [['POST', '/_console/stats'], ['GET', '/_console/other'], ['DELETE', '/_console/captures']]) {
      const res = await call(srv, method, path, undefined, A);
      assert.equal(res.status, 400, `${method} ${path}`);
      assert.match(res.text, new RegExp(`no handler found for uri \\[${path}\\] and method \\[${method}\\]`));
    }
  });
});

describe('request capture ring', () => {
  let srv;
  const captures = async () => (await call(srv, 'GET', '/_console/captures')).json.captures;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
  });
  after(async () => srv?.stop());

  test('what is recorded, under which label, and how much of the body', async () => {
    assert.deepEqual(await captures(), []);
    const big = JSON.stringify({ text: 'x'.repeat(20000) });
    assert.equal((await call(srv, 'POST', '/idx/_doc?refresh=true&pretty', big)).status, 201);
    // A body cut inside a two-byte character is still answered as a string.
    const cut = JSON.stringify({ t: 'a'.repeat(8181) + 'é'.repeat(20) });
    const whole = Buffer.from(cut).subarray(0, 8191).toString('utf8'); // 8192 would split an é
    assert.ok(!whole.includes('\ufffd'));
    await call(srv, 'POST', '/idx/_doc', cut);
    await call(srv, 'GET', '/idx/_search'); // a GET without a body: not recorded
    await call(srv, 'GET', '/idx/_search?size=1', { query: { match_all: {} } });
    await call(srv, 'PUT', '/other-index', {}); // no listed word in the path
    await call(srv, 'POST', '/my_docs/_refresh');
    // Paths whose bodies carry secrets are never recorded, whatever else they hold.
    await call(srv, 'PUT', '/_snapshot/repo_doc', { type: 'fs', settings: { location: '/tmp/x', secret_key: 's' } });
    await call(srv, 'POST', '/_console/inference', { url: 'http://127.0.0.1:1/_doc', api_key: 'svc-key' });
    await call(srv, 'PUT', '/_console/eval/sets/my_docs', { queries: [] });

    const got = await captures();
    assert.deepEqual(
      got.map((c) => c.path),
      ['POST /my_docs/_refresh', 'GET /idx/_search', 'POST /idx/_doc', 'POST /idx/_doc'],
    );
    assert.equal(got[0].body, '');
    assert.deepEqual(JSON.parse(got[1].body), { query: { match_all: {} } });
    assert.equal(got[3].body, big.slice(0, 8192));
    assert.equal(got[2].body, whole); // the cut character is left out
    assert.ok(!JSON.stringify(got).includes('svc-key'));
    assert.ok(!JSON.stringify(got).includes('secret_key'));
  });

  test('70 recordings keep the newest 64, newest first', async () => {
    for (let i = 0; i < 70; i++) await call(srv, 'POST', `/ring/_doc/${i}`, { i });
    const got = await captures();
    assert.equal(got.length, 64);
    assert.equal(got[0].path, 'POST /ring/_doc/69');
    assert.equal(got[63].path, 'POST /ring/_doc/6');
    assert.deepEqual(JSON.parse(got[0].body), { i: 69 });
  });

  test('a label too long for its buffer is the path alone', async () => {
    const long = `/${'l'.repeat(200)}/_doc/${'i'.repeat(320)}`;
    await call(srv, 'PUT', long, { a: 1 });
    assert.equal((await captures())[0].path, long);
  });
});

describe('embedding service switch', () => {
  let srv, a, b, failing;
  const A = as(ADMIN);
  const state = async () => (await call(srv, 'GET', '/_console/inference', undefined, A)).json;
  const post = (body) => call(srv, 'POST', '/_console/inference', body, A);
  before(async () => {
    a = await startFakeEmbed({ mark: 1 });
    b = await startFakeEmbed({ mark: 2 });
    failing = await startFakeEmbed({ fail: true });
    srv = await startServer({ config: { 'server.api-key': ADMIN } });
  });
  after(async () => {
    await srv?.stop();
    await Promise.all([a?.close(), b?.close(), failing?.close()]);
  });

  test('refusals change nothing', async () => {
    assert.deepEqual(await state(), { url: null, key_set: false });
    const dead = await freePort();
    const cases = [
      // [body, status, answer]
      ['{not json', 400, { error: 'invalid JSON', status: 400 }],
      ['', 400, { error: 'invalid JSON', status: 400 }],
      [{ url: 'http://:80' }, 400, { error: 'invalid url (http[s]://host:port)', status: 400 }],
      [{ url: 'http://127.0.0.1:99999' }, 400, { error: 'invalid url (http[s]://host:port)', status: 400 }],
      [{ url: 7 }, 400, { error: 'invalid url (http[s]://host:port)', status: 400 }],
      [{ url: a.url, api_key: 'k\r\nX-Injected: 1' }, 400, { error: 'invalid url (http[s]://host:port)', status: 400 }],
      [{ url: `http://127.0.0.1:${dead}` }, 400, { ok: false, error: 'no inference server reachable at that URL', status: 400 }],
      [
        { url: failing.url },
        400,
        { ok: false, error: 'the server responded but the embeddings call failed — wrong API key, or no embedding model loaded?', status: 400 },
      ],
    ];
    for (const [body, status, answer] of cases) {
      const res = await post(body);
      assert.equal(res.status, status, JSON.stringify(body));
      assert.deepEqual(res.json, answer, JSON.stringify(body));
    }
    assert.equal(a.embedCalls().length, 0);
    assert.deepEqual(await state(), { url: null, key_set: false });
    const stats = (await call(srv, 'GET', '/_console/stats', undefined, A)).json;
    assert.ok(!('inference_url' in stats));
  });

  test('a working service is put in force; its key goes only back to it', async () => {
    const ok = await post({ url: a.url, api_key: 's1' });
    assert.equal(ok.status, 200);
    assert.deepEqual(ok.json, {
      ok: true,
      url: a.url,
      key_set: true,
      embedding_dim: 4,
      note: 'runtime change lasts until restart; persist with inference.url / inference.api-key in server.properties',
    });
    const probe = a.embedCalls().at(-1);
    assert.equal(probe.headers.authorization, 'Bearer s1');
    assert.deepEqual(JSON.parse(probe.body), { input: ['connection test'] });

    const st = await state();
    assert.deepEqual(st, {
      url: a.url,
      key_set: true,
      models: [{ id: 'embed-small', loaded: true }, { id: 'bge-reranker', loaded: false }, { id: null, loaded: null }],
    });
    assert.equal(a.seen.at(-1).headers.authorization, 'Bearer s1');
    const stats = (await call(srv, 'GET', '/_console/stats', undefined, A)).json;
    assert.deepEqual(Object.keys(stats).slice(-2), ['inference_url', 'inference_key_set']);
    assert.equal(stats.inference_url, a.url);
    assert.equal(stats.inference_key_set, true);

    // No key in the body: the same service keeps its key ...
    assert.equal((await post({})).json.key_set, true);
    assert.equal(a.embedCalls().at(-1).headers.authorization, 'Bearer s1');
    assert.equal((await post({ url: `${a.url}/v1` })).json.key_set, true);
    // ... another service gets none ...
    const other = await post({ url: b.url });
    assert.equal(other.status, 200);
    assert.equal(other.json.key_set, false);
    assert.equal(b.embedCalls().at(-1).headers.authorization, undefined);
    // ... and an empty key clears it.
    await post({ url: a.url, api_key: 's1' });
    assert.equal((await post({ url: a.url, api_key: '' })).json.key_set, false);
    assert.equal(a.embedCalls().at(-1).headers.authorization, undefined);
    assert.deepEqual((await state()).key_set, false);
  });

  test('automatic embedding uses the service in force, also while it is switched', async () => {
    const mapping = {
      mappings: {
        properties: {
          text: { type: 'text' },
          vec: { type: 'knn_vector', dimension: 4, embed: { source_field: 'text' } },
        },
      },
    };
    assert.equal((await call(srv, 'PUT', '/emb', mapping, A)).status, 200);
    const vecOf = async (id) => (await call(srv, 'GET', `/emb/_doc/${id}`, undefined, A)).json._source.vec;

    assert.equal((await post({ url: b.url })).status, 200);
    assert.equal((await call(srv, 'PUT', '/emb/_doc/1', { text: 'hello' }, A)).status, 201);
    assert.deepEqual(await vecOf(1), [2, 0.5, 0.5, 0.5]);
    assert.equal((await post({ url: a.url })).status, 200);
    assert.equal((await call(srv, 'PUT', '/emb/_doc/2', { text: 'world' }, A)).status, 201);
    assert.deepEqual(await vecOf(2), [1, 0.5, 0.5, 0.5]);

    // Writes that embed while the service is switched back and forth: every one succeeds and
    // carries a vector from one of the two services.
    let writing = true;
    const writers = Array.from({ length: 4 }, async (_, w) => {
      const codes = [];
      for (let i = 0; writing || i < 5; i++) {
        codes.push((await call(srv, 'PUT', `/emb/_doc/w${w}-${i}`, { text: `doc ${w} ${i}` }, A)).status);
      }
      return codes;
    });
    for (let i = 0; i < 16; i++) assert.equal((await post({ url: (i % 2 ? a : b).url })).status, 200);
    writing = false;
    const codes = (await Promise.all(writers)).flat();
    assert.ok(codes.every((c) => c === 201), JSON.stringify(codes));
    await call(srv, 'POST', '/emb/_refresh', undefined, A);
    const hits = (await call(srv, 'POST', '/emb/_search', { size: 1000, query: { match_all: {} } }, A)).json.hits.hits;
    assert.equal(hits.length, codes.length + 2);
    for (const h of hits) assert.ok([1, 2].includes(h._source.vec[0]), JSON.stringify(h._source));
    assert.doesNotMatch(srv.stderr(), /ThreadSanitizer|AddressSanitizer/);
  });
});
