// Scroll cursors on a node that does not take writes, in both cluster modes: a cursor lives on
// the node that opened it, so its pages and its clearing are served there (never relayed to
// the primary or leader), with the official OpenSearch client's scroll and clearScroll, and
// cleared cursors do not pile up to the cursor limit.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as OsClient } from '@opensearch-project/opensearch';

import { startCluster, waitFor } from './lib/cluster.mjs';
import { RAFT, leaderOf } from './lib/raft_cluster.mjs';

const DOCS = 25;
const MAX_OPEN = 3;

const modes = [
  {
    name: 'single primary',
    config: {},
    follower: async (cl) => {
      const primary = await cl.waitConverged();
      return cl.nodes.findIndex((_, i) => cl.addrs[i] !== primary);
    },
  },
  {
    name: 'raft',
    config: RAFT,
    follower: async (cl) => ((await leaderOf(cl)) + 1) % cl.size,
  },
];

for (const mode of modes) {
  describe(`scroll cursors on a follower (${mode.name})`, () => {
    let cl;
    let f;
    let client;
    before(async () => {
      cl = await startCluster({ size: 3, together: true, config: { ...mode.config, 'scroll.max-open': MAX_OPEN } });
      f = await mode.follower(cl);
      const made = await cl.call(f, 'PUT', '/sc', { mappings: { properties: { n: { type: 'long' } } } });
      assert.equal(made.status, 200, made.text);
      const lines = Array.from({ length: DOCS }, (_, i) => `{"index":{"_id":"${i}"}}\n{"n":${i}}\n`).join('');
      const bulk = await cl.call(f, 'POST', '/sc/_bulk', lines);
      assert.equal(bulk.json?.errors, false, bulk.text);
      await waitFor(async () => {
        await cl.call(f, 'POST', '/sc/_refresh');
        return (await cl.call(f, 'GET', '/sc/_count')).json?.count === DOCS;
      }, { what: 'the documents on the follower' });
      client = new OsClient({ node: cl.nodes[f].url, headers: { Authorization: `Bearer ${cl.adminKey}` } });
    });
    after(async () => {
      await client?.close();
      await cl?.stop();
    });

    const open = async () => {
      const r = await client.search({ index: 'sc', scroll: '1m', body: { size: 10, sort: [{ n: 'asc' }] } });
      return r.body;
    };
    const ids = (body) => body.hits.hits.map((h) => Number(h._id));
    const range = (a, b) => Array.from({ length: b - a }, (_, i) => a + i);

    test('the client pages through and clears its cursors there, more often than the limit', async () => {
      for (let round = 0; round < 2 * MAX_OPEN; round++) {
        const first = await open();
        assert.deepEqual(ids(first), range(0, 10), `round ${round}`);
        const id = first._scroll_id;
        // With a body the client POSTs to /_search/scroll/{id}; without one it GETs.
        const second = await client.scroll({ scroll_id: id, body: { scroll: '1m' } });
        assert.deepEqual(ids(second.body), range(10, 20));
        const third = await client.scroll({ scroll_id: id, scroll: '1m' });
        assert.deepEqual(ids(third.body), range(20, DOCS));
        const cleared = await client.clearScroll({ scroll_id: id });
        assert.deepEqual(cleared.body, { succeeded: true, num_freed: 1 }, `round ${round}`);
      }
    });

    test('scroll requests by path, one after the other on one cursor', async () => {
      const id = (await open())._scroll_id;
      const path = `/_search/scroll/${encodeURIComponent(id)}`;
      const cases = [
        ['POST', { scroll: '1m' }, 200, (j) => assert.deepEqual(ids(j), range(10, 20))],
        ['DELETE', undefined, 200, (j) => assert.deepEqual(j, { succeeded: true, num_freed: 1 })],
        ['DELETE', undefined, 200, (j) => assert.deepEqual(j, { succeeded: true, num_freed: 0 })],
        ['POST', { scroll: '1m' }, 404, (j) => assert.equal(j.error.type, 'search_context_missing_exception')],
      ];
      for (const [method, body, status, check] of cases) {
        const r = await cl.call(f, method, path, body);
        assert.equal(r.status, status, `${method}: ${r.text}`);
        check(r.json);
      }
    });
  });
}
