// Index settings mean what they say: a setting given at creation or through PUT _settings is
// stored, shown and acted on (or is one whose effect the server gives anyway), and anything else
// is refused naming it, with nothing of the request changed. A write block stops every write
// road, survives a restart and reaches every node of a cluster.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as EsClient } from '@elastic/elasticsearch';
import { Client as OsClient } from '@opensearch-project/opensearch';

import { startCluster, waitFor } from './lib/cluster.mjs';
import { assertError, call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const MAPPING = { properties: { n: { type: 'long' }, title: { type: 'text' } } };
const ndjson = (lines) => lines.map((l) => JSON.stringify(l)).join('\n') + '\n';

describe('index settings', () => {
  let srv;
  before(async () => (srv = await startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' } })));
  after(async () => srv?.stop());

  const shown = async (index) => (await call(srv, 'GET', `/${index}/_settings`)).json[index].settings.index;
  async function make(index, settings) {
    const r = await call(srv, 'PUT', `/${index}`, { settings, mappings: MAPPING });
    assert.equal(r.status, 200, r.text);
    const docs = Array.from({ length: 30 }, (_, i) => [{ index: { _index: index, _id: `d${i}` } }, { n: i, title: `doc ${i}` }]).flat();
    assert.equal((await call(srv, 'POST', '/_bulk', ndjson(docs))).json.errors, false);
  }

  test('PUT _settings stores and shows what it acknowledges, and refuses the rest whole', async () => {
    await make('books', {});
    const ok = await call(srv, 'PUT', '/books/_settings', { index: { refresh_interval: '30s', number_of_replicas: 1 } });
    assert.deepEqual([ok.status, ok.json], [200, { acknowledged: true }], ok.text);
    let s = await shown('books');
    assert.deepEqual([s.refresh_interval, s.number_of_replicas], ['30s', 1]);

    const analysis = { analyzer: { folded: { type: 'custom', tokenizer: 'standard', filter: ['lowercase'] } } };
    const rows = [
      // [body, part of the reason]
      [{ index: { refresh_interval: '5s', analysis } }, '[index.analysis] can only be given when the index is created'],
      [{ index: { number_of_replicas: 2, codec: 'best_compression' } }, '[index.codec] is not supported'],
      [{ 'index.number_of_shards': 3 }, '[index.number_of_shards] can only be given when the index is created'],
      [{ index: { refresh_interval: 'soon' } }, 'for setting [index.refresh_interval]'],
      [{ index: { number_of_replicas: -1 } }, 'for setting [index.number_of_replicas]'],
      [{ index: { blocks: { write: 'yes' } } }, 'for setting [index.blocks.write]'],
      [{ index: { blocks: { read_only: true } } }, '[index.blocks.read_only] is not supported'],
      [{ index: { max_result_window: 20000 } }, 'for setting [index.max_result_window]'],
      [{ settings: { index: { hidden: true, refresh_interval: '1m' } } }, '[index.hidden] is not supported'],
    ];
    for (const [body, says] of rows) {
      const r = await call(srv, 'PUT', '/books/_settings', body);
      assertError(r, 400, 'illegal_argument_exception');
      assert.ok(r.json.error.reason.includes(says), `${JSON.stringify(body)}: ${r.json.error.reason}`);
      s = await shown('books');
      assert.deepEqual([s.refresh_interval, s.number_of_replicas, s.number_of_shards, s.blocks], ['30s', 1, '1', undefined], `${JSON.stringify(body)} changed nothing`);
    }
    // null takes a setting back to its default; resetting one the server does not have is no
    // change at all.
    for (const body of [{ index: { refresh_interval: null } }, { 'index.blocks.read_only_allow_delete': null }]) {
      const r = await call(srv, 'PUT', '/books/_settings', body);
      assert.equal(r.status, 200, r.text);
    }
    s = await shown('books');
    assert.deepEqual([s.refresh_interval, s.number_of_replicas], [undefined, 1]);

    // The search window an index is given is the one its searches are held to.
    assert.equal((await call(srv, 'PUT', '/books/_settings', { 'index.max_result_window': 25 })).status, 200);
    assert.equal((await shown('books')).max_result_window, 25);
    assertError(await call(srv, 'POST', '/books/_search', { from: 10, size: 20 }), 400, 'illegal_argument_exception',
      'from + size must be less than or equal to [25] (index.max-result-window)');
    assert.equal((await call(srv, 'POST', '/books/_search', { from: 10, size: 15 })).json.hits.hits.length, 15);

    // The official clients.
    const os = new OsClient({ node: srv.url });
    const es = new EsClient({ node: srv.url });
    try {
      await os.indices.putSettings({ index: 'books', body: { index: { refresh_interval: '2s' } } });
      await es.indices.putSettings({ index: 'books', settings: { number_of_replicas: 0 } });
      s = await shown('books');
      assert.deepEqual([s.refresh_interval, s.number_of_replicas], ['2s', 0]);
      await assert.rejects(os.indices.putSettings({ index: 'books', body: { index: { 'routing.allocation.require._name': 'n1' } } }), (e) => e.meta?.statusCode === 400);
    } finally {
      await os.close();
      await es.close();
    }
  });

  test('settings given at creation are checked, kept and applied', async () => {
    const settings = {
      number_of_shards: 1,
      number_of_replicas: '0',
      index: { refresh_interval: '1s', max_result_window: 100, knn: true, 'knn.algo_param.ef_search': 64 },
      analysis: { analyzer: { folded: { type: 'custom', tokenizer: 'standard', filter: ['lowercase'] } } },
    };
    await make('made', settings);
    const s = await shown('made');
    assert.deepEqual([s.number_of_shards, s.number_of_replicas, s.refresh_interval, s.max_result_window, s.knn], [1, '0', '1s', 100, true]);
    assert.ok(s.analysis.analyzer.folded);
    assertError(await call(srv, 'POST', '/made/_search', { from: 95, size: 10 }), 400, 'illegal_argument_exception',
      'from + size must be less than or equal to [100] (index.max-result-window)');

    const rows = [
      // [settings, part of the reason]
      [{ 'index.codec': 'best_compression' }, '[index.codec] is not supported'],
      [{ index: { number_of_shards: 0 } }, 'for setting [index.number_of_shards]'],
      [{ max_result_window: 20000 }, 'for setting [index.max_result_window]'],
      [{ index: { mapping: { nested_fields: { limit: 5 } } } }, '[index.mapping.nested_fields.limit] is not supported'],
      [{ index: { mapping: { depth: { limit: 500 } } } }, 'for setting [index.mapping.depth.limit]: must be an integer from 1 to 256'],
      [{ 'index.analysis.analyzer.x.type': 'standard' }, 'analysis is given as one [index.analysis] object'],
      ['three shards', '[settings] must be an object'],
    ];
    for (const [bad, says] of rows) {
      const r = await call(srv, 'PUT', '/refused', { settings: bad, mappings: MAPPING });
      assertError(r, 400, 'illegal_argument_exception');
      assert.ok(r.json.error.reason.includes(says), `${JSON.stringify(bad)}: ${r.json.error.reason}`);
      assert.equal((await call(srv, 'HEAD', '/refused')).status, 404, `${JSON.stringify(bad)}: no index made`);
    }
    // A template holds the settings it gives to the indexes it makes to the same rules.
    const tpl = await call(srv, 'PUT', '/_index_template/t', { index_patterns: ['t-*'], template: { settings: { 'index.codec': 'x' } } });
    assertError(tpl, 400, 'illegal_argument_exception');
    assert.equal((await call(srv, 'GET', '/_index_template/t')).status, 404);

    // What the official clients send when they make an index.
    const os = new OsClient({ node: srv.url });
    const es = new EsClient({ node: srv.url });
    try {
      await os.indices.create({ index: 'viaos', body: { settings: { index: { number_of_shards: 1, number_of_replicas: 0, knn: true } }, mappings: MAPPING } });
      await es.indices.create({ index: 'viaes', settings: { number_of_shards: 1, auto_expand_replicas: '0-1' }, mappings: MAPPING });
    } finally {
      await os.close();
      await es.close();
    }
    assert.equal((await shown('viaes')).auto_expand_replicas, '0-1');
  });

  test('a write block stops every write road until it is lifted, and outlives a restart', async () => {
    await make('locked', {});
    assert.equal((await call(srv, 'PUT', '/locked/_settings', { index: { blocks: { write: true } } })).status, 200);
    assert.equal((await shown('locked')).blocks.write, true);
    const before = (await call(srv, 'POST', '/locked/_search', { size: 100, sort: ['n'] })).json.hits.hits;
    const roads = [
      ['PUT', '/locked/_doc/d1', { n: 100 }],
      ['POST', '/locked/_doc', { n: 100 }],
      ['PUT', '/locked/_create/new', { n: 100 }],
      ['POST', '/locked/_update/d2', { doc: { n: 100 } }],
      ['DELETE', '/locked/_doc/d3'],
      ['POST', '/locked/_delete_by_query', { query: { range: { n: { lt: 5 } } } }],
      ['POST', '/locked/_delete_by_query?max_docs=2', { query: { range: { n: { lt: 5 } } } }],
    ];
    const blocked = async () => {
      for (const [method, path, body] of roads) {
        const r = await call(srv, method, path, body);
        assertError(r, 403, 'cluster_block_exception');
        assert.match(r.json.error.reason, /index \[locked\] blocked by: \[FORBIDDEN\/8\/index write \(api\)\]/);
      }
      const b = await call(srv, 'POST', '/_bulk', ndjson([{ index: { _index: 'locked', _id: 'd4' } }, { n: 100 }, { delete: { _index: 'locked', _id: 'd5' } }]));
      assert.deepEqual(b.json.items.map((it) => Object.values(it)[0].status), [403, 403]);
      const after = (await call(srv, 'POST', '/locked/_search', { size: 100, sort: ['n'] })).json.hits.hits;
      assert.deepEqual(after, before, 'nothing was written');
    };
    await blocked();
    await srv.stop('SIGTERM', { keepData: true });
    srv = await startServer({ config: { 'server.api-key': 'none', 'compat.flavor': 'elasticsearch' }, dataDir: srv.dataDir });
    await blocked();

    // A clone of the blocked index (clients block an index before they clone it) takes writes.
    assert.equal((await call(srv, 'POST', '/locked/_clone/unlocked')).status, 200);
    assert.equal((await shown('unlocked')).blocks, undefined);
    assert.equal((await call(srv, 'PUT', '/unlocked/_doc/d1', { n: 100 })).status, 200);
    // Settings given to a copy are its own, held to what a creation takes; a block it is given
    // comes after its documents.
    const refused = await call(srv, 'POST', '/unlocked/_clone/never', { settings: { 'index.codec': 'x' } });
    assertError(refused, 400, 'illegal_argument_exception');
    assert.ok(refused.json.error.reason.includes('[index.codec] is not supported'), refused.text);
    assert.equal((await call(srv, 'HEAD', '/never')).status, 404);
    const es = new EsClient({ node: srv.url });
    try {
      await es.indices.clone({ index: 'unlocked', target: 'frozen', settings: { index: { number_of_replicas: 1, blocks: { write: true } } } });
    } finally {
      await es.close();
    }
    const frozen = await shown('frozen');
    assert.deepEqual([frozen.number_of_replicas, frozen.blocks], [1, { write: true }]);
    assert.equal((await call(srv, 'GET', '/frozen/_count')).json.count, 30);
    assertError(await call(srv, 'PUT', '/frozen/_doc/d1', { n: 1 }), 403, 'cluster_block_exception');

    assert.equal((await call(srv, 'PUT', '/locked/_settings', { 'index.blocks.write': false })).status, 200);
    assert.equal((await call(srv, 'PUT', '/locked/_doc/d1', { n: 100 })).status, 200);
  });
});

describe('index settings in a cluster', () => {
  let cl;
  before(async () => (cl = await startCluster({ size: 3, together: true })));
  after(async () => cl?.stop());

  test('a write block set through a follower holds on every node, and so does its lifting', async () => {
    const primary = cl.indexOf(await cl.waitConverged({ timeoutMs: 15000 }));
    const follower = (primary + 1) % 3;
    assert.equal((await cl.call(follower, 'PUT', '/shared', { mappings: MAPPING })).status, 200);
    assert.equal((await cl.call(follower, 'PUT', '/shared/_doc/a', { n: 1 })).status, 201);
    const blocks = async (i) => (await cl.call(i, 'GET', '/shared/_settings')).json?.shared?.settings?.index?.blocks?.write;
    for (const [value, status] of [[true, 403], [false, 200]]) {
      const r = await cl.call(follower, 'PUT', '/shared/_settings', { index: { blocks: { write: value } } });
      assert.deepEqual([r.status, r.json], [200, { acknowledged: true }], r.text);
      for (let i = 0; i < 3; i++) await waitFor(async () => (await blocks(i)) === value, { what: `node ${i} shows blocks.write ${value}` });
      for (let i = 0; i < 3; i++) {
        const w = await cl.call(i, 'PUT', '/shared/_doc/a', { n: 2 });
        assert.equal(w.status, status, `write through node ${i}: ${w.text}`);
      }
    }
  });
});
