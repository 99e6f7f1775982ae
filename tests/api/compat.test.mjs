// The official OpenSearch and Elasticsearch JavaScript clients against the server.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';
import { Client as OsClient } from '@opensearch-project/opensearch';

import { startServer } from './lib/server.mjs';

describe('OpenSearch client', () => {
  let srv;
  let client;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    client = new OsClient({ node: srv.url });
  });
  after(async () => {
    await client?.close();
    await srv?.stop();
  });

  test('info, ping and cluster health', async () => {
    const info = await client.info();
    assert.equal(info.body.version.distribution, 'opensearch');
    assert.equal(info.body.version.number, '2.19.0');
    assert.equal((await client.ping()).body, true);
    const health = await client.cluster.health();
    assert.equal(health.body.status, 'green');
  });

  test('index administration', async () => {
    const created = await client.indices.create({
      index: 'books',
      body: { mappings: { properties: { title: { type: 'text' }, year: { type: 'integer' } } } },
    });
    assert.equal(created.body.acknowledged, true);
    assert.equal((await client.indices.exists({ index: 'books' })).body, true);
    assert.equal((await client.indices.exists({ index: 'nosuch' })).body, false);
    const got = await client.indices.get({ index: 'books' });
    assert.equal(got.body.books.settings.index.provided_name, 'books');
    const mapping = await client.indices.getMapping({ index: 'books' });
    assert.deepEqual(Object.keys(mapping.body.books.mappings.properties), ['title', 'year']);
    const put = await client.indices.putMapping({
      index: 'books',
      body: { properties: { pages: { type: 'long' } } },
    });
    assert.equal(put.body.acknowledged, true);
    const after = await client.indices.getMapping({ index: 'books' });
    assert.deepEqual(Object.keys(after.body.books.mappings.properties), ['title', 'year', 'pages']);
    await assert.rejects(client.indices.create({ index: 'books' }), (e) => {
      assert.equal(e.meta.statusCode, 400);
      assert.equal(e.meta.body.error.type, 'resource_already_exists_exception');
      return true;
    });
  });

  test('documents: index, get, update, delete', async () => {
    const put = await client.index({ index: 'books', id: '1', body: { title: 'Dune', year: 1965 } });
    assert.equal(put.statusCode, 201);
    assert.equal(put.body.result, 'created');
    const auto = await client.index({ index: 'books', body: { title: 'Emma', year: 1815 } });
    assert.equal(auto.body._id.length, 22);
    const got = await client.get({ index: 'books', id: '1' });
    assert.deepEqual(got.body._source, { title: 'Dune', year: 1965 });
    const upd = await client.update({ index: 'books', id: '1', body: { doc: { year: 1966 } } });
    assert.equal(upd.body.result, 'updated');
    assert.equal((await client.get({ index: 'books', id: '1' })).body._source.year, 1966);
    assert.equal((await client.delete({ index: 'books', id: '1' })).body.result, 'deleted');
    await assert.rejects(client.get({ index: 'books', id: '1' }), (e) => e.meta.statusCode === 404);
  });

  test('bulk helper and the cat listing', async () => {
    const docs = Array.from({ length: 250 }, (_, i) => ({ id: String(i), title: `t${i}`, n: i }));
    const result = await client.helpers.bulk({
      datasource: docs,
      onDocument: (doc) => ({ index: { _index: 'bulked', _id: doc.id } }),
    });
    assert.equal(result.successful, 250);
    assert.equal(result.failed, 0);
    const cat = await client.cat.indices({ format: 'json' });
    const row = cat.body.find((r) => r.index === 'bulked');
    assert.equal(row['docs.count'], '250');
    const text = await client.cat.indices({ h: 'index,docs.count' });
    assert.match(text.body, /^bulked 250$/m);
    assert.equal((await client.indices.delete({ index: 'bulked' })).body.acknowledged, true);
  });
});

describe('Elasticsearch 8 client', () => {
  let srv;
  let client;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' } });
    client = new EsClient({ node: srv.url });
  });
  after(async () => {
    await client?.close();
    await srv?.stop();
  });

  test('passes the product check and works with documents and bulk', async () => {
    const info = await client.info();
    assert.equal(info.version.number, '8.15.0');
    assert.equal(await client.ping(), true);
    await client.indices.create({ index: 'es' });
    const put = await client.index({ index: 'es', id: 'a', document: { x: 1 } });
    assert.equal(put.result, 'created');
    assert.deepEqual((await client.get({ index: 'es', id: 'a' }))._source, { x: 1 });
    const bulk = await client.bulk({ operations: [{ index: { _index: 'es', _id: 'b' } }, { x: 2 }, { delete: { _index: 'es', _id: 'a' } }] });
    assert.equal(bulk.errors, false);
    assert.equal((await client.cluster.health()).status, 'green');
  });
});
