// Aliases and mapping changes over HTTP: adding, listing, re-pointing and removing aliases,
// their errors, an alias resolving for reads, and extending an index's mappings.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';


import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';


const ACK = { acknowledged: true };

describe('aliases', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    for (const ix of ['logs1', 'logs2']) assert.equal((await call(srv, 'PUT', `/${ix}`)).status, 200);
  });
  after(async () => srv?.stop());

  test('add, list, re-point and remove an alias; reads follow it', async () => {
    assert.deepEqual((await call(srv, 'GET', '/_alias')).json, {});
    await call(srv, 'PUT', '/logs1/_doc/1', { v: 'one' });
    await call(srv, 'PUT', '/logs2/_doc/1', { v: 'two' });

    assert.deepEqual((await call(srv, 'PUT', '/logs1/_alias/cur')).json, ACK);
    assert.deepEqual((await call(srv, 'POST', '/logs1/_aliases/old')).json, ACK);
    const list = (await call(srv, 'GET', '/_alias')).json;
    assert.deepEqual(list, { logs1: { aliases: { cur: {}, old: {} } } });
    assert.deepEqual((await call(srv, 'GET', '/cur/_doc/1')).json._source, { v: 'one' });

    // Re-pointing in one request: remove then add, both run in order.
    const r = await call(srv, 'POST', '/_aliases', {
      actions: [{ remove: { index: 'logs1', alias: 'cur' } }, { add: { index: 'logs2', alias: 'cur' } }],
    });
    assert.deepEqual(r.json, ACK);
    assert.deepEqual((await call(srv, 'GET', '/_alias')).json, {
      logs1: { aliases: { old: {} } },
      logs2: { aliases: { cur: {} } },
    });
    assert.deepEqual((await call(srv, 'GET', '/cur/_doc/1')).json._source, { v: 'two' });

    // Adding an existing alias name again moves it too.
    assert.deepEqual((await call(srv, 'PUT', '/logs2/_alias/old')).json, ACK);
    assert.deepEqual((await call(srv, 'GET', '/_alias')).json, { logs2: { aliases: { cur: {}, old: {} } } });

    // Removal through an index path takes only an alias of that index.
    assert.equal((await call(srv, 'DELETE', '/logs1/_alias/cur')).status, 404);
    assert.deepEqual((await call(srv, 'DELETE', '/logs2/_alias/cur')).json, ACK);
    assert.deepEqual((await call(srv, 'DELETE', '/logs2/_aliases/old')).json, ACK);
    assert.deepEqual((await call(srv, 'GET', '/_alias')).json, {});
    assert.equal((await call(srv, 'GET', '/cur/_doc/1')).status, 404);

    const gone = await call(srv, 'DELETE', '/logs2/_alias/cur');
    assert.equal(gone.status, 404);
    assert.equal(gone.json.error.type, 'index_not_found_exception');
    assert.equal(gone.json.error.index, 'logs2');
  });

  test('single-alias routes refuse bad names, missing indexes and index names', async () => {
    const cases = [
      ['/logs1/_alias/Upper', 400, 'mapper_parsing_exception'],
      ['/logs1/_alias/_under', 400, 'mapper_parsing_exception'],
      ['/nosuch/_alias/a1', 404, 'index_not_found_exception'],
      ['/logs1/_alias/logs2', 400, 'resource_already_exists_exception'],
      // An alias is not a target: aliases do not chain.
      ['/a-missing-alias/_alias/a2', 404, 'index_not_found_exception'],
    ];
    for (const [p, status, type] of cases) {
      const r = await call(srv, 'PUT', p);
      assert.equal(r.status, status, p);
      assert.equal(r.json.error.type, type, p);
    }
    assert.deepEqual((await call(srv, 'GET', '/_alias')).json, {});
    // Other methods on the single-alias route have no handler.
    assert.equal((await call(srv, 'GET', '/logs1/_alias/x')).status, 400);
    assert.match((await call(srv, 'GET', '/logs1/_alias/x')).json.error, /no handler found/);
  });

  test('_aliases body errors are refused before any action runs', async () => {
    const cases = [
      ['{nope', 'request body is not valid JSON'],
      ['', 'request body is not valid JSON'],
      ['[]', '_aliases requires [actions]'],
      ['{}', '_aliases requires [actions]'],
      ['{"actions":{"add":{"index":"logs1","alias":"z"}}}', '[actions] must be an array'],
    ];
    for (const [body, reason] of cases) {
      const r = await call(srv, 'POST', '/_aliases', body);
      assert.equal(r.status, 400, body);
      assert.equal(r.json.error.type, 'parsing_exception', body);
      assert.equal(r.json.error.reason, reason, body);
      assert.ok(Array.isArray(r.json.error.root_cause), body);
      assert.equal(r.json.error.index, undefined, body);
    }
    assert.deepEqual((await call(srv, 'GET', '/_alias')).json, {});
  });

  test('_aliases refuses malformed actions and leaves nothing of a request that fails', async () => {
    // Malformed actions are refused before any action runs, naming the action.
    const malformed = [
      'not an object',
      { other: {} },
      { add: { index: 'logs1' } },
      { add: { index: 'logs1', alias: 7 } },
      { remove: { index: 'logs1' } },
      { add: { index: 'logs1', alias: 'k1' }, remove: { alias: 'never' } },
    ];
    for (const bad of malformed) {
      const r = await call(srv, 'POST', '/_aliases', { actions: [{ add: { index: 'logs1', alias: 'k0' } }, bad] });
      assert.equal(r.status, 400, JSON.stringify(bad));
      assert.equal(r.json.error.type, 'illegal_argument_exception', JSON.stringify(bad));
      assert.match(r.json.error.reason, /^\[actions\]\[1\]/, JSON.stringify(bad));
    }
    assert.deepEqual((await call(srv, 'GET', '/_alias')).json, {});

    // The first engine error answers for the request, and none of its actions stays.
    const r = await call(srv, 'POST', '/_aliases', {
      actions: [
        { add: { index: 'logs1', alias: 'k1' } },
        { add: { index: 'logs1', alias: 'k2' } },
        { remove: { index: 'logs1', alias: 'absent' } },
        { add: { index: 'logs1', alias: 'k3' } },
      ],
    });
    assert.equal(r.status, 404);
    assert.equal(r.json.error.type, 'index_not_found_exception');
    assert.equal(r.json.error.index, 'logs1');
    assert.deepEqual((await call(srv, 'GET', '/_alias')).json, {});

    const bad = await call(srv, 'POST', '/_aliases', { actions: [{ add: { index: 'gone', alias: 'k4' } }] });
    assert.equal(bad.status, 404);
    assert.equal(bad.json.error.index, 'gone');
    assert.deepEqual((await call(srv, 'GET', '/_alias')).json, {});
  });

  test('aliases given at index creation, and by a template, come with the index', async () => {
    const refused = [
      [{ aliases: { 'with-filter': { filter: { term: { v: 'x' } } } } }, 400, /\[aliases\]\[with-filter\]\[filter\] is not supported/],
      [{ aliases: { Upper: {} } }, 400, /invalid alias name \[Upper\]/],
      [{ aliases: { made: {} } }, 400, /cannot have the name of its index/],
      [{ aliases: ['a'] }, 400, /\[aliases\] must be an object/],
      [{ aliases: { logs1: {} } }, 400, /already exists/],
    ];
    for (const [body, status, reason] of refused) {
      const r = await call(srv, 'PUT', '/made', body);
      assert.equal(r.status, status, JSON.stringify(body));
      assert.match(r.json.error.reason, reason, JSON.stringify(body));
      assert.equal((await call(srv, 'GET', '/made')).status, 404, 'nothing was made');
    }
    assert.deepEqual((await call(srv, 'PUT', '/made', { aliases: { m1: {}, m2: { is_write_index: true } } })).status, 200);
    assert.deepEqual((await call(srv, 'GET', '/made')).json.made.aliases, { m1: {}, m2: {} });
    assert.deepEqual((await call(srv, 'GET', '/_alias')).json, { made: { aliases: { m1: {}, m2: {} } } });

    const tpl = { index_patterns: ['tmade-*'], template: { aliases: { 'tmade-all': {} }, mappings: { properties: { k: { type: 'keyword' } } } } };
    const routed = { ...tpl, template: { ...tpl.template, aliases: { x: { routing: '1' } } } };
    assert.match((await call(srv, 'PUT', '/_index_template/bad', routed)).json.error.reason, /\[aliases\]\[x\]\[routing\] is not supported/);
    assert.equal((await call(srv, 'GET', '/_index_template/bad')).status, 404);
    assert.deepEqual((await call(srv, 'PUT', '/_index_template/tmade', tpl)).json, ACK);
    // Made explicitly (its own aliases beside the template's), and by a first write.
    assert.equal((await call(srv, 'PUT', '/tmade-1', { aliases: { own: {} } })).status, 200);
    assert.equal((await call(srv, 'PUT', '/tmade-2/_doc/1', { k: 'v' })).status, 201);
    const list = (await call(srv, 'GET', '/_alias')).json;
    assert.deepEqual(list['tmade-1'], { aliases: { own: {} } });
    assert.deepEqual(list['tmade-2'], { aliases: { 'tmade-all': {} } }, 'the later index took the alias');
    assert.deepEqual((await call(srv, 'GET', '/tmade-all/_doc/1')).json._source, { k: 'v' });
    for (const ix of ['made', 'tmade-1', 'tmade-2']) assert.equal((await call(srv, 'DELETE', `/${ix}`)).status, 200);
    assert.equal((await call(srv, 'DELETE', '/_index_template/tmade')).status, 200);
    assert.deepEqual((await call(srv, 'GET', '/_alias')).json, {});
  });
});

describe('aliases and mappings under scoped keys', () => {
  const ADMIN = 'admin-secret';
  const as = (secret) => ({ authorization: `Bearer ${secret}` });
  let srv;
  before(async () => {
    const keys = ['reader|rsecret|logs-*|read', 'writer|wsecret|logs-*|write'].join(';');
    srv = await startServer({ config: { 'server.api-key': ADMIN, 'security.keys': keys } });
    for (const ix of ['logs-1', 'secret']) assert.equal((await call(srv, 'PUT', `/${ix}`, undefined, as(ADMIN))).status, 200);
  });
  after(async () => srv?.stop());

  test('alias and mapping changes need a write right on the index in the path', async () => {
    const mapping = { properties: { n: { type: 'long' } } };
    const cases = [
      // [key, method, path, body, status, refused resource]
      ['wsecret', 'PUT', '/logs-1/_alias/logs-1-cur', undefined, 200],
      // An alias takes a name an index could have: one outside the key's patterns is not its.
      ['wsecret', 'PUT', '/logs-1/_alias/cur', undefined, 403, "writes on alias 'cur'"],
      ['wsecret', 'PUT', '/logs-1/_mapping', mapping, 200],
      ['rsecret', 'GET', '/_alias', undefined, 200],
      ['rsecret', 'PUT', '/logs-1/_alias/x', undefined, 403, "writes on index 'logs-1'"],
      ['rsecret', 'DELETE', '/logs-1/_alias/logs-1-cur', undefined, 403, "writes on index 'logs-1'"],
      ['rsecret', 'POST', '/logs-1/_mapping', mapping, 403, "writes on index 'logs-1'"],
      ['wsecret', 'PUT', '/secret/_alias/logs-2', undefined, 403, "writes on index 'secret'"],
      ['wsecret', 'PUT', '/secret/_mapping', mapping, 403, "writes on index 'secret'"],
      ['wsecret', 'POST', '/_aliases', { actions: [] }, 403, 'alias administration'],
    ];
    for (const [key, m, p, body, status, res] of cases) {
      const r = await call(srv, m, p, body, as(key));
      assert.equal(r.status, status, `${key} ${m} ${p}: ${r.text}`);
      if (res) {
        assert.equal(r.json.error.type, 'security_exception');
        assert.match(r.json.error.reason, new RegExp(`is not authorized for ${res}$`));
      }
    }
    assert.deepEqual((await call(srv, 'GET', '/_alias', undefined, as(ADMIN))).json, { 'logs-1': { aliases: { 'logs-1-cur': {} } } });
  });

  test('a write key names aliases at index creation as the alias endpoints let it', async () => {
    const W = as('wsecret');
    // A new alias name inside the key's patterns is the key's to choose: the index comes with it.
    const made = await call(srv, 'PUT', '/logs-new', { aliases: { 'logs-cur': {} } }, W);
    assert.equal(made.status, 200, made.text);
    const aliases = (await call(srv, 'GET', '/_alias', undefined, as(ADMIN))).json;
    assert.deepEqual(aliases['logs-new'], { aliases: { 'logs-cur': {} } });
    // An alias, or an index, of a name behind which lies what the key may not write, and a new
    // name outside its patterns: refused before anything is created.
    assert.equal((await call(srv, 'PUT', '/secret/_alias/sec', undefined, as(ADMIN))).status, 200);
    for (const name of ['sec', 'secret', 'fresh']) {
      const r = await call(srv, 'PUT', '/logs-other', { aliases: { 'logs-ok': {}, [name]: {} } }, W);
      assert.equal(r.status, 403, `${name}: ${r.text}`);
      assert.equal(r.json.error.reason, `api key 'writer' is not authorized for writes on alias '${name}'`);
      assert.equal((await call(srv, 'HEAD', '/logs-other', undefined, as(ADMIN))).status, 404, name);
    }
    const after = (await call(srv, 'GET', '/_alias', undefined, as(ADMIN))).json;
    assert.ok(!JSON.stringify(after).includes('"logs-ok"'), JSON.stringify(after));
  });
});

describe('mapping changes', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    const r = await call(srv, 'PUT', '/m', { mappings: { properties: { title: { type: 'text' } } } });
    assert.equal(r.status, 200);
  });
  after(async () => srv?.stop());

  test('an added field is kept in the mappings and usable by documents', async () => {
    for (const [m, field, type] of [
      ['PUT', 'n', 'long'],
      ['POST', 'tag', 'keyword'],
    ]) {
      const r = await call(srv, m, '/m/_mapping', { properties: { [field]: { type } } });
      assert.equal(r.status, 200, `${m} ${field}`);
      assert.deepEqual(r.json, ACK);
    }
    const props = (await call(srv, 'GET', '/m/_mapping')).json.m.mappings.properties;
    assert.deepEqual(Object.keys(props), ['title', 'n', 'tag']);
    assert.equal(props.title.type, 'text');
    assert.equal(props.n.type, 'long');

    const put = await call(srv, 'PUT', '/m/_doc/1?refresh=true', { title: 'hello', n: 42, tag: 'x' });
    assert.ok([200, 201].includes(put.status), put.text);
    assert.deepEqual((await call(srv, 'GET', '/m/_doc/1')).json._source, { title: 'hello', n: 42, tag: 'x' });

    // Repeating a field with its own type changes nothing.
    assert.deepEqual((await call(srv, 'PUT', '/m/_mapping', { properties: { n: { type: 'long' } } })).json, ACK);
  });

  test('conflicting types, bad bodies and missing indexes are refused', async () => {
    const conflict = await call(srv, 'PUT', '/m/_mapping', { properties: { title: { type: 'long' } } });
    assert.equal(conflict.status, 400);
    assert.equal(conflict.json.error.type, 'mapper_parsing_exception');
    assert.equal((await call(srv, 'GET', '/m/_mapping')).json.m.mappings.properties.title.type, 'text');

    for (const body of ['{bad', '']) {
      const r = await call(srv, 'PUT', '/m/_mapping', body);
      assert.equal(r.status, 400, body);
      assert.equal(r.json.error.type, 'parsing_exception');
      assert.equal(r.json.error.reason, 'request body is not valid JSON');
    }

    const missing = await call(srv, 'PUT', '/nosuch/_mapping', { properties: { a: { type: 'long' } } });
    assert.equal(missing.status, 404);
    assert.equal(missing.json.error.type, 'index_not_found_exception');
    assert.equal(missing.json.error.index, 'nosuch');
  });
});
