// The official OpenSearch and Elasticsearch JavaScript clients against the server.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';
import { Client as OsClient } from '@opensearch-project/opensearch';

import { serverWithClient } from './lib/clients.mjs';

describe('OpenSearch client', () => {
  const ctx = serverWithClient((url) => new OsClient({ node: url }));

  test('info, ping and cluster health', async () => {
    const info = await ctx.client.info();
    assert.equal(info.body.version.distribution, 'opensearch');
    assert.equal(info.body.version.number, '2.19.0');
    assert.equal((await ctx.client.ping()).body, true);
    const health = await ctx.client.cluster.health();
    assert.equal(health.body.status, 'green');
  });

  test('index administration', async () => {
    const created = await ctx.client.indices.create({
      index: 'books',
      body: { mappings: { properties: { title: { type: 'text' }, year: { type: 'integer' } } } },
    });
    assert.equal(created.body.acknowledged, true);
    assert.equal((await ctx.client.indices.exists({ index: 'books' })).body, true);
    assert.equal((await ctx.client.indices.exists({ index: 'nosuch' })).body, false);
    const got = await ctx.client.indices.get({ index: 'books' });
    assert.equal(got.body.books.settings.index.provided_name, 'books');
    const mapping = await ctx.client.indices.getMapping({ index: 'books' });
    assert.deepEqual(Object.keys(mapping.body.books.mappings.properties), ['title', 'year']);
    const put = await ctx.client.indices.putMapping({
      index: 'books',
      body: { properties: { pages: { type: 'long' } } },
    });
    assert.equal(put.body.acknowledged, true);
    const after = await ctx.client.indices.getMapping({ index: 'books' });
    assert.deepEqual(Object.keys(after.body.books.mappings.properties), ['title', 'year', 'pages']);
    await assert.rejects(ctx.client.indices.create({ index: 'books' }), (e) => {
      assert.equal(e.meta.statusCode, 400);
      assert.equal(e.meta.body.error.type, 'resource_already_exists_exception');
      return true;
    });
  });

  test('documents: index, get, update, delete', async () => {
    const put = await ctx.client.index({ index: 'books', id: '1', body: { title: 'Dune', year: 1965 } });
    assert.equal(put.statusCode, 201);
    assert.equal(put.body.result, 'created');
    const auto = await ctx.client.index({ index: 'books', body: { title: 'Emma', year: 1815 } });
    assert.equal(auto.body._id.length, 22);
    const got = await ctx.client.get({ index: 'books', id: '1' });
    assert.deepEqual(got.body._source, { title: 'Dune', year: 1965 });
    const upd = await ctx.client.update({ index: 'books', id: '1', body: { doc: { year: 1966 } } });
    assert.equal(upd.body.result, 'updated');
    assert.equal((await ctx.client.get({ index: 'books', id: '1' })).body._source.year, 1966);
    assert.equal((await ctx.client.delete({ index: 'books', id: '1' })).body.result, 'deleted');
    await assert.rejects(ctx.client.get({ index: 'books', id: '1' }), (e) => e.meta.statusCode === 404);
  });

  test('bulk helper and the cat listing', async () => {
    const docs = Array.from({ length: 250 }, (_, i) => ({ id: String(i), title: `t${i}`, n: i }));
    const result = await ctx.client.helpers.bulk({
      datasource: docs,
      onDocument: (doc) => ({ index: { _index: 'bulked', _id: doc.id } }),
    });
    assert.equal(result.successful, 250);
    assert.equal(result.failed, 0);
    const cat = await ctx.client.cat.indices({ format: 'json' });
    const row = cat.body.find((r) => r.index === 'bulked');
    assert.equal(row['docs.count'], '250');
    const text = await ctx.client.cat.indices({ h: 'index,docs.count' });
    assert.match(text.body, /^bulked 250$/m);
    assert.equal((await ctx.client.indices.delete({ index: 'bulked' })).body.acknowledged, true);
  });
});

describe('Elasticsearch 8 client', () => {
  const ctx = serverWithClient((url) => new EsClient({ node: url }), {
    config: { 'compat.flavor': 'elasticsearch' },
  });

  test('passes the product check and works with documents and bulk', async () => {
    const info = await ctx.client.info();
    assert.equal(info.version.number, '8.15.0');
    assert.equal(await ctx.client.ping(), true);
    await ctx.client.indices.create({ index: 'es' });
    const put = await ctx.client.index({ index: 'es', id: 'a', document: { x: 1 } });
    assert.equal(put.result, 'created');
    assert.deepEqual((await ctx.client.get({ index: 'es', id: 'a' }))._source, { x: 1 });
    const bulk = await ctx.client.bulk({ operations: [{ index: { _index: 'es', _id: 'b' } }, { x: 2 }, { delete: { _index: 'es', _id: 'a' } }] });
    assert.equal(bulk.errors, false);
    assert.equal((await ctx.client.cluster.health()).status, 'green');
  });
});
