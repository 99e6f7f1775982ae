// Member names holding dots are the fields they name: {"log.level": "warn"} and {"log": {"level":
// "warn"}} are one field log.level, alone, mixed in one index and in one document, on every road:
// the mapping dynamic mapping makes (the object path), match, term (also on the keyword
// sub-field), terms, exists, range, query_string, aggregations, sorts, highlight, fields and
// docvalue_fields, _source includes and excludes (which keep or drop the member as the document
// spells it) and delete by query; an explicit mapping naming "log.level" is the same field. ECS
// logs through the official Elasticsearch and OpenSearch clients.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';
import { Client as OsClient } from '@opensearch-project/opensearch';

import { serverWithClient } from './lib/clients.mjs';

const TEXT = { type: 'text', fields: { keyword: { type: 'keyword' } } };

// ECS-shaped log lines spelt every way: dotted names, nested objects, and both in one document.
const DOCS = {
  dotted: {
    message: 'disk full on node',
    'log.level': 'warn',
    'service.name': 'api',
    'http.response.status_code': 500,
    labels: { 'app.kubernetes.io/name': 'web' },
  },
  nested: {
    message: 'all good',
    log: { level: 'info' },
    service: { name: 'api' },
    http: { response: { status_code: 200 } },
    labels: { app: { kubernetes: { 'io/name': 'db' } } },
  },
  mixed: {
    message: 'disk slow',
    log: { level: 'warn' },
    'service.name': 'worker',
    'http.response': { status_code: 404 },
    'labels.app': { 'kubernetes.io/name': 'web' },
  },
  plain: { message: 'nothing here' },
};

// What each search road finds (ids sorted), by name.
const ROADS = [
  ['match', { match: { 'log.level': 'warn' } }, ['dotted', 'mixed']],
  ['match_phrase', { match_phrase: { 'log.level': 'warn' } }, ['dotted', 'mixed']],
  ['term on the keyword sub-field', { term: { 'log.level.keyword': 'warn' } }, ['dotted', 'mixed']],
  ['terms', { terms: { 'service.name.keyword': ['api', 'nobody'] } }, ['dotted', 'nested']],
  ['exists', { exists: { field: 'log.level' } }, ['dotted', 'mixed', 'nested']],
  ['range', { range: { 'http.response.status_code': { gte: 400 } } }, ['dotted', 'mixed']],
  ['query_string', { query_string: { query: 'log.level:warn' } }, ['dotted', 'mixed']],
  ['query_string without fields', { query_string: { query: 'worker' } }, ['mixed']],
  ['prefix', { prefix: { 'labels.app.kubernetes.io/name.keyword': 'we' } }, ['dotted', 'mixed']],
  [
    'bool of filters',
    { bool: { filter: [{ term: { 'service.name.keyword': 'api' } }, { range: { 'http.response.status_code': { lt: 300 } } }] } },
    ['nested'],
  ],
  ['must_not', { bool: { must_not: { term: { 'log.level.keyword': 'warn' } } } }, ['nested', 'plain']],
];

// Every road, through a client whose answers `body` unwraps (the OpenSearch client wraps them).
function roads(label, makeClient, config, body) {
  describe(label, () => {
    const ctx = serverWithClient(makeClient, { config });
    const c = () => ctx.client;
    const search = async (index, params) => body(await c().search({ index, ...params }));
    const ids = (r) => r.hits.hits.map((h) => h._id).sort();

    test('dynamic mapping maps dotted names as the object path, one field with the nested spelling', async () => {
      for (const [id, doc] of Object.entries(DOCS)) await c().index({ index: 'ecs', id, body: doc });
      await c().indices.refresh({ index: 'ecs' });
      const props = body(await c().indices.getMapping({ index: 'ecs' })).ecs.mappings.properties;
      assert.deepEqual(Object.keys(props).sort(), ['http', 'labels', 'log', 'message', 'service']);
      assert.deepEqual(props.log, { properties: { level: TEXT } });
      assert.deepEqual(props.service, { properties: { name: TEXT } });
      assert.deepEqual(props.http, { properties: { response: { properties: { status_code: { type: 'long' } } } } });
      assert.deepEqual(props.labels, { properties: { app: { properties: { kubernetes: { properties: { 'io/name': TEXT } } } } } });

      // The sources read back exactly as written.
      const got = body(await c().get({ index: 'ecs', id: 'mixed' }));
      assert.deepEqual(got._source, DOCS.mixed);
    });

    test('queries, filters, counts and delete by query find every spelling', async () => {
      for (const [name, query, want] of ROADS) {
        assert.deepEqual(ids(await search('ecs', { body: { query, size: 10 } })), want, name);
        const count = body(await c().count({ index: 'ecs', body: { query } }));
        assert.equal(count.count, want.length, `count of ${name}`);
      }
    });

    test('aggregations and sorts read every spelling', async () => {
      const r = await search('ecs', {
        body: {
          size: 10,
          sort: [{ 'http.response.status_code': 'desc' }],
          _source: false,
          aggs: {
            level: { terms: { field: 'log.level.keyword' } },
            app: { terms: { field: 'labels.app.kubernetes.io/name.keyword' } },
            status: { max: { field: 'http.response.status_code' } },
            services: { cardinality: { field: 'service.name.keyword' } },
            slow: { filter: { term: { 'log.level.keyword': 'warn' } }, aggs: { s: { sum: { field: 'http.response.status_code' } } } },
          },
        },
      });
      assert.deepEqual(r.hits.hits.map((h) => [h._id, h.sort[0]]).slice(0, 3), [['dotted', 500], ['mixed', 404], ['nested', 200]]);
      assert.deepEqual(r.aggregations.level.buckets.map((b) => [b.key, b.doc_count]), [['warn', 2], ['info', 1]]);
      assert.deepEqual(r.aggregations.app.buckets.map((b) => [b.key, b.doc_count]), [['web', 2], ['db', 1]]);
      assert.equal(r.aggregations.status.value, 500);
      assert.equal(r.aggregations.services.value, 2);
      assert.deepEqual([r.aggregations.slow.doc_count, r.aggregations.slow.s.value], [2, 904]);
    });

    test('highlight, fields and docvalue_fields show every spelling', async () => {
      const r = await search('ecs', {
        body: {
          query: { match: { 'log.level': 'warn' } },
          highlight: { fields: { 'log.level': {} } },
          fields: ['log.level', 'http.response.status_code', 'service.*'],
          docvalue_fields: ['log.level.keyword'],
          _source: false,
        },
      });
      const byId = Object.fromEntries(r.hits.hits.map((h) => [h._id, h]));
      for (const id of ['dotted', 'mixed']) {
        assert.deepEqual(byId[id].highlight, { 'log.level': ['<em>warn</em>'] }, id);
        assert.deepEqual(byId[id].fields['log.level'], ['warn'], id);
        assert.deepEqual(byId[id].fields['log.level.keyword'], ['warn'], id);
      }
      assert.deepEqual(byId.dotted.fields['http.response.status_code'], [500]);
      assert.deepEqual(byId.mixed.fields['http.response.status_code'], [404]);
      assert.deepEqual(byId.mixed.fields['service.name'], ['worker']);
    });

    test('_source includes keep and excludes drop a member as the document spells it', async () => {
      const sources = async (spec) => {
        const r = await search('ecs', { body: { query: { match_all: {} }, _source: spec, sort: [{ _id: 'asc' }] } });
        return Object.fromEntries(r.hits.hits.map((h) => [h._id, h._source]));
      };
      assert.deepEqual(await sources(['log.level']), {
        dotted: { 'log.level': 'warn' },
        mixed: { log: { level: 'warn' } },
        nested: { log: { level: 'info' } },
        plain: {},
      });
      // A pattern naming an object the member goes through keeps or drops it too.
      assert.deepEqual((await sources(['log', 'http']))['dotted'], { 'log.level': 'warn', 'http.response.status_code': 500 });
      assert.deepEqual((await sources(['labels.app.kubernetes.io/name'])).mixed, { 'labels.app': { 'kubernetes.io/name': 'web' } });
      assert.deepEqual((await sources(['http.*'])).mixed, { 'http.response': { status_code: 404 } });
      const dropped = await sources({ excludes: ['log.level', 'http', 'labels.app', 'message'] });
      assert.deepEqual(dropped, {
        dotted: { 'service.name': 'api', labels: {} },
        mixed: { log: {}, 'service.name': 'worker' },
        nested: { log: {}, service: { name: 'api' }, labels: {} },
        plain: {},
      });
    });

    test('one document holding a path spelt twice holds both values', async () => {
      await c().index({ index: 'twice', id: '1', body: { 'tag.v': 'x', tag: { v: 'y' }, 'n.m': 1, n: { m: 5 } }, refresh: true });
      const props = body(await c().indices.getMapping({ index: 'twice' })).twice.mappings.properties;
      assert.deepEqual(props, {
        tag: { properties: { v: { type: 'keyword', array: true } } },
        n: { properties: { m: { type: 'long', array: true } } },
      });
      for (const query of [{ term: { 'tag.v': 'x' } }, { term: { 'tag.v': 'y' } }, { range: { 'n.m': { gte: 5 } } }, { range: { 'n.m': { lte: 1 } } }]) {
        assert.deepEqual(ids(await search('twice', { body: { query } })), ['1'], JSON.stringify(query));
      }
      const r = await search('twice', { body: { size: 0, aggs: { v: { terms: { field: 'tag.v' } }, s: { sum: { field: 'n.m' } } } } });
      assert.deepEqual(r.aggregations.v.buckets.map((b) => b.key), ['x', 'y']);
      assert.equal(r.aggregations.s.value, 6);
    });

    test('an explicit mapping naming a dotted property is the object path', async () => {
      await c().indices.create({ index: 'explicit', body: { mappings: { properties: { 'log.level': { type: 'keyword' }, 'event.code': { type: 'long' } } } } });
      await c().index({ index: 'explicit', id: 'n', body: { log: { level: 'warn', origin: 'disk' }, event: { code: 7 } } });
      await c().index({ index: 'explicit', id: 'd', body: { 'log.level': 'warn', 'log.origin': 'net', 'event.code': 9 }, refresh: true });
      for (const [query, want] of [
        [{ term: { 'log.level': 'warn' } }, ['d', 'n']],
        [{ range: { 'event.code': { gt: 8 } } }, ['d']],
        [{ match: { 'log.origin': 'disk' } }, ['n']],
        [{ term: { 'log.origin.keyword': 'net' } }, ['d']],
      ])
        assert.deepEqual(ids(await search('explicit', { body: { query } })), want, JSON.stringify(query));
      // The later field joins the object the dotted name goes through, and nothing is mapped twice.
      const props = body(await c().indices.getMapping({ index: 'explicit' })).explicit.mappings.properties;
      assert.deepEqual(props['log.level'], { type: 'keyword' });
      assert.deepEqual(props.log, { properties: { origin: TEXT } });
      assert.equal(props.event, undefined);
    });

    test('delete by query deletes every spelling', async () => {
      const r = body(await c().deleteByQuery({ index: 'ecs', body: { query: { term: { 'log.level.keyword': 'warn' } } }, refresh: true }));
      assert.equal(r.deleted, 2);
      assert.deepEqual(ids(await search('ecs', { body: { query: { match_all: {} } } })), ['nested', 'plain']);
      const byMatch = body(await c().deleteByQuery({ index: 'ecs', body: { query: { match: { 'service.name': 'api' } } }, refresh: true }));
      assert.equal(byMatch.deleted, 1);
    });
  });
}

roads('dotted keys through the Elasticsearch client', (url) => new EsClient({ node: url }), { 'compat.flavor': 'elasticsearch' }, (r) => r);
roads('dotted keys through the OpenSearch client', (url) => new OsClient({ node: url }), {}, (r) => r.body);
