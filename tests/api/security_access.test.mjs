// Scoped keys reach exactly the indexes their patterns allow, whatever name a request uses:
// aliases, comma lists, "_all", bulk lines, clone targets, alias changes and the documents
// more_like_this reads. Also: the console's key-free paths never reach an index, listings
// show a key only what it may read, and a template change that cannot be saved is refused.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const ADMIN = 'admin-secret';
const KEYS = [
  'reader|rsecret|logs-*|read',
  'writer|wsecret|logs-*|write',
  'everything|esecret|*|read',
].join(';');
const as = (secret) => ({ authorization: `Bearer ${secret}` });
const R = as('rsecret');
const W = as('wsecret');
const A = as(ADMIN);

const refusal = (resource) => ({
  error: {
    root_cause: [{ type: 'security_exception', reason: `api key 'writer' is not authorized for ${resource}` }],
    type: 'security_exception',
    reason: `api key 'writer' is not authorized for ${resource}`,
  },
  status: 403,
});

// secret holds the words the scoped keys must never see; the alias logs-alias points at it
// under a name that matches the keys' patterns, and the alias mine points at logs-1 under a
// name that does not.
async function seed(srv) {
  const ok = async (m, p, body) => {
    const r = await call(srv, m, p, body, A);
    assert.ok(r.status < 300, `${m} ${p}: ${r.status} ${r.text}`);
  };
  await ok('PUT', '/secret', { mappings: { properties: { t: { type: 'text' } } } });
  await ok('PUT', '/logs-1', { mappings: { properties: { t: { type: 'text' } } } });
  await ok('PUT', '/secret/_doc/1?refresh=true', { t: 'classified launch codes' });
  await ok('PUT', '/logs-1/_doc/1?refresh=true', { t: 'ordinary launch notes' });
  await ok('PUT', '/logs-1/_doc/2?refresh=true', { t: 'classified codes copied by mistake' });
  await ok('PUT', '/secret/_alias/logs-alias');
  await ok('PUT', '/logs-1/_alias/mine');
}

const BULK = '{"index":{"_index":"logs-alias","_id":"9"}}\n{"t":"planted"}\n' + '{"delete":{"_index":"logs-alias","_id":"1"}}\n';

for (const async of ['false', 'true']) {
  describe(`scoped keys through aliases (server.async=${async})`, () => {
    let srv;
    before(async () => {
      srv = await startServer({ config: { 'server.api-key': ADMIN, 'security.keys': KEYS, 'server.async': async } });
      await seed(srv);
    });
    after(async () => srv?.stop());

    test('a name is judged by the indexes behind it', async () => {
      const deniedRead = (name) => `reads on index '${name}'`;
      const deniedWrite = (name) => `writes on index '${name}'`;
      const cases = [
        // [key, method, path, body, expected status, refused resource]
        [R, 'GET', '/logs-alias/_search', { query: { match_all: {} } }, 403, deniedRead('logs-alias')],
        [R, 'POST', '/logs-alias/_count', undefined, 403, deniedRead('logs-alias')],
        [R, 'GET', '/logs-alias/_doc/1', undefined, 403, deniedRead('logs-alias')],
        [R, 'GET', '/logs-alias/_source/1', undefined, 403, deniedRead('logs-alias')],
        [R, 'GET', '/logs-alias/_mapping', undefined, 403, deniedRead('logs-alias')],
        [R, 'GET', '/logs-alias/_settings', undefined, 403, deniedRead('logs-alias')],
        [R, 'GET', '/logs-alias', undefined, 403, deniedRead('logs-alias')],
        [R, 'POST', '/logs-1,logs-alias/_search', undefined, 403, deniedRead('logs-1,logs-alias')],
        [W, 'PUT', '/logs-alias/_doc/2', { t: 'planted' }, 403, deniedWrite('logs-alias')],
        [W, 'POST', '/logs-alias/_doc', { t: 'planted' }, 403, deniedWrite('logs-alias')],
        [W, 'POST', '/logs-alias/_update/1', { doc: { t: 'changed' } }, 403, deniedWrite('logs-alias')],
        [W, 'DELETE', '/logs-alias/_doc/1', undefined, 403, deniedWrite('logs-alias')],
        [W, 'PUT', '/logs-alias/_mapping', { properties: { n: { type: 'long' } } }, 403, deniedWrite('logs-alias')],
        [W, 'POST', '/logs-alias/_delete_by_query', { query: { match_all: {} } }, 403, deniedWrite('logs-alias')],
        [W, 'POST', '/logs-alias/_clone/logs-copy', undefined, 403, deniedWrite('logs-alias')],
        // A clone reads its source and writes its target: both must be in reach.
        [W, 'POST', '/logs-1/_clone/secret-copy', undefined, 403, deniedWrite('secret-copy')],
        // Pointing an existing alias elsewhere takes it away from the index it names.
        [W, 'PUT', '/logs-1/_alias/logs-alias', undefined, 403, "writes on alias 'logs-alias'"],
        // An alias whose own name is outside the patterns still leads to an index inside them.
        [R, 'GET', '/mine/_doc/1', undefined, 200],
        [W, 'PUT', '/mine/_doc/3?refresh=true', { t: 'through the alias' }, 201],
        // "_all" is every index: a key that reaches each of them may name it.
        [as('esecret'), 'GET', '/_all/_count', undefined, 200],
      ];
      // Every row is tried before the verdict, so a failure lists all the rows that are wrong.
      const wrong = [];
      for (const [key, m, p, body, status, resource] of cases) {
        const r = await call(srv, m, p, body, key);
        const reason = resource && `api key '${key === R ? 'reader' : 'writer'}' is not authorized for ${resource}`;
        if (r.status !== status || (reason && r.json?.error?.reason !== reason)) wrong.push(`${m} ${p}: ${r.status} ${r.text}`);
      }
      assert.deepEqual(wrong, []);

      // Bulk lines naming the alias are refused one by one.
      const bulk = await call(srv, 'POST', '/_bulk', BULK, W);
      assert.equal(bulk.status, 200);
      assert.deepEqual(bulk.json.items.map((i) => Object.values(i)[0].status), [403, 403]);

      // Nothing behind the alias changed, and no copy came out of it.
      const docs = await call(srv, 'POST', '/secret/_search', { query: { match_all: {} } }, A);
      assert.deepEqual(docs.json.hits.hits.map((h) => [h._id, h._source]), [['1', { t: 'classified launch codes' }]]);
      assert.equal((await call(srv, 'GET', '/secret/_mapping', undefined, A)).json.secret.mappings.properties.n, undefined);
      for (const ix of ['logs-copy', 'secret-copy']) assert.equal((await call(srv, 'HEAD', `/${ix}`, undefined, A)).status, 404, ix);
      assert.deepEqual((await call(srv, 'GET', '/_alias', undefined, A)).json, {
        secret: { aliases: { 'logs-alias': {} } },
        'logs-1': { aliases: { mine: {} } },
      });
    });

    test('removing an alias through an index path takes only an alias of that index', async () => {
      for (const key of [W, A]) {
        const r = await call(srv, 'DELETE', '/logs-1/_alias/logs-alias', undefined, key);
        assert.equal(r.status, 404, r.text);
        assert.equal(r.json.error.type, 'index_not_found_exception');
      }
      assert.deepEqual((await call(srv, 'GET', '/_alias', undefined, A)).json.secret, { aliases: { 'logs-alias': {} } });
      // Its own alias goes, also when the index is named through another of its aliases.
      assert.equal((await call(srv, 'PUT', '/logs-1/_alias/logs-tmp', undefined, W)).status, 200);
      assert.equal((await call(srv, 'DELETE', '/mine/_alias/logs-tmp', undefined, W)).status, 200);
      assert.equal((await call(srv, 'HEAD', '/logs-tmp', undefined, A)).status, 404);
    });

    test('more_like_this reads liked documents only from indexes the key may read', async () => {
      const mlt = (index) => ({
        query: { more_like_this: { fields: ['t'], like: [{ _index: index, _id: '1' }], min_term_freq: 1, min_doc_freq: 1 } },
      });
      const ids = async (index) => {
        const r = await call(srv, 'POST', '/logs-1/_search', mlt(index), R);
        return r.status === 200 ? r.json.hits.hits.map((h) => h._id).sort() : r.status;
      };
      // Through the alias, the words of secret's document would find logs-1's document 2.
      const leaked = await ids('logs-alias');
      assert.ok(!Array.isArray(leaked) || !leaked.includes('2'), `secret's words reached the query: ${leaked}`);
      // Through an alias of an index it may read, the liked document counts.
      assert.ok((await ids('mine')).includes('1'));
    });
  });
}

describe('console paths, listings and refusals', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': ADMIN, 'security.keys': KEYS } });
    await seed(srv);
    assert.equal((await call(srv, 'PUT', '/console', { mappings: { properties: { pin: { type: 'keyword' } } } }, A)).status, 200);
  });
  after(async () => srv?.stop());

  test('the console paths that need no key never reach an index named console', async () => {
    for (const [m, p] of [
      ['GET', '/console'],
      ['HEAD', '/console'],
      ['GET', '/console/'],
      ['HEAD', '/console/'],
    ]) {
      // They get the console page, never the index's description.
      const r = await call(srv, m, p);
      assert.equal(r.status, 200, `${m} ${p}: ${r.text}`);
      assert.equal(r.headers['content-type'], 'text/html; charset=utf-8', `${m} ${p}`);
      assert.ok(!r.text.includes('"pin"'), `${m} ${p} showed the index: ${r.text}`);
    }
    // Every other route of that index still needs the key.
    assert.equal((await call(srv, 'POST', '/console/_search')).status, 401);
    assert.equal((await call(srv, 'POST', '/console/_search', undefined, A)).status, 200);
  });

  test('listings show and count only what a key may read', async () => {
    const stats = (await call(srv, 'GET', '/_stats', undefined, R)).json;
    assert.deepEqual(Object.keys(stats.indices), ['logs-1']);
    assert.equal(stats._all.primaries.docs.count, 2);
    assert.deepEqual((await call(srv, 'GET', '/_alias', undefined, R)).json, { 'logs-1': { aliases: { mine: {} } } });
    assert.equal((await call(srv, 'GET', '/_cluster/stats', undefined, R)).json.indices.count, 1);
    assert.equal((await call(srv, 'GET', '/_cluster/stats', undefined, A)).json.indices.count, 3);
  });

  test('a refusal has the shape of every other error body', async () => {
    const r = await call(srv, 'PUT', '/logs-alias/_doc/1', { t: 'x' }, W);
    assert.equal(r.status, 403);
    assert.deepEqual(r.json, refusal("writes on index 'logs-alias'"));
  });
});

describe('index templates that cannot be saved', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
  });
  after(async () => srv?.stop());

  test('a change the file cannot take is answered 500 and undone', async () => {
    const file = path.join(srv.dataDir, 'index_templates.json');
    const tpl = (n) => ({ index_patterns: [`t${n}-*`], template: { settings: { number_of_replicas: n } } });
    // A directory where the file belongs: every write of it fails.
    fs.mkdirSync(file);
    const put = await call(srv, 'PUT', '/_index_template/a', tpl(1));
    assert.equal(put.status, 500, put.text);
    assert.match(put.json.error.reason, /index_templates\.json/);
    assert.equal((await call(srv, 'GET', '/_index_template/a')).status, 404);
    assert.deepEqual((await call(srv, 'GET', '/_index_template')).json, { index_templates: [] });

    fs.rmdirSync(file);
    assert.equal((await call(srv, 'PUT', '/_index_template/a', tpl(1))).status, 200);
    assert.equal((await call(srv, 'PUT', '/_index_template/b', tpl(2))).status, 200);
    fs.rmSync(file);
    fs.mkdirSync(file);
    // A replaced body and a removal are undone as well, the order kept.
    assert.equal((await call(srv, 'PUT', '/_index_template/a', tpl(3))).status, 500);
    assert.equal((await call(srv, 'DELETE', '/_index_template/a')).status, 500);
    const list = (await call(srv, 'GET', '/_index_template')).json.index_templates;
    assert.deepEqual(list.map((t) => [t.name, t.index_template.template.settings.number_of_replicas]), [['a', 1], ['b', 2]]);
    fs.rmdirSync(file);
    assert.equal((await call(srv, 'DELETE', '/_index_template/a')).status, 200);
    assert.deepEqual(JSON.parse(fs.readFileSync(file, 'utf8')), { b: tpl(2) });
  });
});
