// A force merge does not hold up the index it merges: searches and writes sent while it runs
// answer before it does, the searches with the hits from before, and afterwards (also after a
// restart) the hits are the same and every write made meanwhile is there.
//
// The merge is held at one of its stages through the store's hold file (ZVEC_TEST_HOLD_FILE),
// standing for a merge of a large index that takes seconds; the test sees that it is held and
// lets it go, so it asserts the order of the answers, never a time.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import { call, loadDocs } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const DIM = 4;

// Seeded so that a failure replays.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

async function waitFor(what, cond, ms = 30000) {
  const deadline = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

const hitsOf = (r) => {
  assert.equal(r.status, 200, r.text);
  return r.json.hits.hits.map((h) => [h._id, h._score]);
};

describe('force merge beside searches and writes', () => {
  for (const stage of ['optimize.handover', 'optimize.indexes', 'flush.write']) {
    test(`held at ${stage}`, async () => {
      const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-hold-'));
      const hold = path.join(scratch, 'hold');
      const dataDir = path.join(scratch, 'data');
      const env = { ZVEC_TEST_HOLD_FILE: hold };
      let srv = await startServer({ config: { 'server.api-key': 'none' }, dataDir, env });
      try {
        const seed = 4600 + stage.length;
        const rand = rng(seed);
        const vec = () => Array.from({ length: DIM }, () => Math.round(rand() * 1000) / 100);
        const created = await call(srv, 'PUT', '/vecs', {
          mappings: {
            properties: {
              tag: { type: 'keyword' },
              emb: { type: 'knn_vector', dimension: DIM, method: { name: 'hnsw', space_type: 'l2' } },
            },
          },
        });
        assert.equal(created.status, 200, created.text);
        const docs = Array.from({ length: 300 }, (_, i) => [`d${i}`, { tag: i % 3 ? 'a' : 'b', emb: vec() }]);
        await loadDocs(srv, 'vecs', docs);
        // Replaced and deleted documents: the merge renumbers the rows.
        for (let i = 0; i < 20; i++) {
          const r = await call(srv, 'PUT', `/vecs/_doc/d${i}?refresh=true`, { tag: 'a', emb: vec() });
          assert.equal(r.status, 200, r.text);
        }
        assert.equal((await call(srv, 'DELETE', '/vecs/_doc/d299?refresh=true')).status, 200);

        const query = vec();
        const knn = { size: 10, query: { knn: { emb: { vector: query, k: 10 } } } };
        const term = { size: 400, _source: false, query: { term: { tag: 'b' } } };
        const search = async (body) => hitsOf(await call(srv, 'POST', '/vecs/_search', body));
        const before = [await search(knn), (await search(term)).map(([id]) => id).sort()];
        // A document in neither answer goes while the merge runs.
        const victim = docs
          .map(([id]) => id)
          .reverse()
          .find((id) => id !== 'd299' && !before[0].some(([h]) => h === id) && !before[1].includes(id));

        fs.writeFileSync(hold, stage);
        let merged = null;
        const merge = call(srv, 'POST', '/vecs/_forcemerge').then((r) => (merged = r));
        await waitFor(`the merge to hold at ${stage}`, () => fs.existsSync(`${hold}.held`));

        // Held: every one of these answers while the merge waits.
        const during = [await search(knn), (await search(term)).map(([id]) => id).sort()];
        assert.deepEqual(during, before, `seed ${seed}: hits while the merge runs`);
        const far = Array.from({ length: DIM }, () => 1000);
        const put = await call(srv, 'PUT', '/vecs/_doc/late?refresh=true', { tag: 'c', emb: far });
        assert.equal(put.status, 201, put.text);
        const del = await call(srv, 'DELETE', `/vecs/_doc/${victim}?refresh=true`);
        assert.equal(del.status, 200, del.text);
        assert.equal((await call(srv, 'GET', '/vecs/_doc/late')).json?.found, true);
        assert.equal(merged, null, 'the merge answered before the searches and writes sent after it');

        fs.rmSync(hold);
        assert.equal((await merge).status, 200, merged.text);

        const check = async (when) => {
          assert.deepEqual(await search(knn), before[0], `seed ${seed}: k-NN hits ${when}`);
          assert.deepEqual((await search(term)).map(([id]) => id).sort(), before[1], `term hits ${when}`);
          assert.equal((await call(srv, 'GET', '/vecs/_doc/late')).json?.found, true, when);
          assert.equal((await call(srv, 'GET', `/vecs/_doc/${victim}`)).json?.found, false, when);
          const count = await call(srv, 'GET', '/vecs/_count');
          assert.equal(count.json.count, 299, `${when}: ${count.text}`);
        };
        await check('after the merge');
        await srv.stop('SIGTERM', { keepData: true });
        srv = await startServer({ config: { 'server.api-key': 'none' }, dataDir, env });
        await check('after a restart');
      } finally {
        await srv.stop();
        fs.rmSync(scratch, { recursive: true, force: true });
      }
    });
  }
});
