// Writes that cannot be stored as sent are refused alone and say why; every other document of
// the request lands. Vectors of the wrong shape, ids the store cannot hold, numeric and
// non-string ids, version conditions on bulk lines and the single-document routes, texts that
// are not UTF-8, and keyword values holding a NUL byte.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as OsClient } from '@opensearch-project/opensearch';

import { serverWithClient } from './lib/clients.mjs';
import { call } from './lib/http.mjs';
import { RawClient, startServer } from './lib/server.mjs';

const ndjson = (lines) => lines.map((l) => (typeof l === 'string' ? l : JSON.stringify(l))).join('\n') + '\n';
const MAPPING = { mappings: { properties: { e: { type: 'knn_vector', dimension: 2 }, tag: { type: 'keyword' }, n: { type: 'long' } } } };

describe('write correctness', () => {
  let srv;
  before(async () => (srv = await startServer({ config: { 'server.api-key': 'none' } })));
  after(async () => srv?.stop());

  // A fresh index for one test, so the tests stay independent of each other's documents.
  let seq = 0;
  async function freshIndex() {
    const name = `w${++seq}`;
    const r = await call(srv, 'PUT', `/${name}`, MAPPING);
    assert.equal(r.status, 200, r.text);
    return name;
  }
  const bulk = (lines) => call(srv, 'POST', '/_bulk', ndjson(lines));
  const getDoc = (index, id) => call(srv, 'GET', `/${index}/_doc/${encodeURIComponent(id)}`);
  const count = async (index) => (await call(srv, 'GET', `/${index}/_count`)).json.count;
  const statuses = (r) => r.json.items.map((it) => Object.values(it)[0].status);
  const itemOf = (r, i) => Object.values(r.json.items[i])[0];
  // One request with the exact bytes given (request line up to the version, and body).
  async function rawRequest(start, body) {
    const c = await RawClient.connect(srv.port);
    const head = `HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-ndjson\r\nContent-Length: ${body.length}\r\n\r\n`;
    await c.write(Buffer.concat([Buffer.from(start), Buffer.from(' ' + head), body]));
    const res = await c.readResponse();
    c.destroy();
    return res;
  }

  test('a vector that does not fit its mapping is refused with the field and both sizes', async () => {
    const idx = await freshIndex();
    const cases = [
      { doc: { e: [1, 2, 3] }, says: ['[e]', 'Expected: 2, Given: 3'] },
      { doc: { e: [1] }, says: ['[e]', 'Expected: 2, Given: 1'] },
      { doc: { e: [1, 'a'] }, says: ['[e]', 'element [1] is not a finite number'] },
      { doc: { e: [1, null] }, says: ['element [1]'] },
      { doc: { e: [1, [2]] }, says: ['element [1]'] },
      { doc: { e: '1,2' }, says: ['[e]', 'array of 2 numbers'] },
      { doc: { e: { x: 1 } }, says: ['[e]'] },
    ];
    for (const [i, c] of cases.entries()) {
      const id = `bad${i}`;
      const r = await call(srv, 'PUT', `/${idx}/_doc/${id}`, c.doc);
      assert.equal(r.status, 400, `${JSON.stringify(c.doc)}: ${r.text}`);
      assert.equal(r.json.error.type, 'mapper_parsing_exception');
      for (const s of c.says) assert.ok(r.json.error.reason.includes(s), `${r.json.error.reason} lacks ${s}`);
      assert.equal((await getDoc(idx, id)).status, 404, 'nothing of the refused document is stored');
    }
    // Vectors that fit, and documents without one, are stored as before.
    for (const [id, doc] of [['ok', { e: [1, 2.5] }], ['none', { tag: 'x' }], ['nul', { e: null }]]) {
      assert.equal((await call(srv, 'PUT', `/${idx}/_doc/${id}`, doc)).status, 201, id);
    }
    const knn = await call(srv, 'POST', `/${idx}/_search`, { query: { knn: { e: { vector: [1, 2.5], k: 5 } } } });
    assert.deepEqual(knn.json.hits.hits.map((h) => h._id), ['ok']);

    // In a bulk request only the refused item fails.
    const r = await bulk([
      { index: { _index: idx, _id: 'b1' } }, { e: [0, 1] },
      { index: { _index: idx, _id: 'b2' } }, { e: [0, 1, 2] },
      { create: { _index: idx, _id: 'b3' } }, { e: ['x', 1] },
      { index: { _index: idx, _id: 'b4' } }, { e: [3, 4] },
      { update: { _index: idx, _id: 'b1' } }, { doc: { e: [1, 2, 3, 4] } },
    ]);
    assert.equal(r.status, 200);
    assert.equal(r.json.errors, true);
    assert.deepEqual(statuses(r), [201, 400, 400, 201, 400]);
    assert.equal(itemOf(r, 1).error.type, 'mapper_parsing_exception');
    assert.ok(itemOf(r, 1).error.reason.includes('Expected: 2, Given: 3'));
    assert.equal((await getDoc(idx, 'b2')).status, 404);
    assert.deepEqual((await getDoc(idx, 'b1')).json._source, { e: [0, 1] }, 'the refused update left the document alone');
    assert.equal(await count(idx), 5);
  });

  test('an id the store cannot hold fails its item alone; the other items land', async () => {
    const idx = await freshIndex();
    const nul = 'b\u0000c';
    const long = 'x'.repeat(513);
    const r = await bulk([
      { index: { _index: idx, _id: nul } }, { n: 1 },
      { index: { _index: idx, _id: 'f' } }, { n: 2 },
      { create: { _index: idx, _id: '' } }, { n: 3 },
      { index: { _index: idx, _id: long } }, { n: 4 },
      { update: { _index: idx, _id: nul } }, { doc: { n: 5 }, doc_as_upsert: true },
      { delete: { _index: idx, _id: nul } },
      { index: { _index: idx, _id: 'g' } }, { n: 6 },
      { delete: { _index: idx, _id: 'f' } },
    ]);
    assert.equal(r.status, 200);
    assert.equal(r.json.errors, true);
    assert.deepEqual(statuses(r), [400, 201, 400, 400, 400, 400, 201, 200]);
    for (const i of [0, 2, 3, 4, 5]) assert.equal(itemOf(r, i).error.type, 'illegal_argument_exception', JSON.stringify(itemOf(r, i)));
    assert.match(itemOf(r, 0).error.reason, /NUL/);
    assert.equal(itemOf(r, 0)._id, nul, 'the item names the id it refused');
    assert.match(itemOf(r, 2).error.reason, /must not be empty/);
    assert.match(itemOf(r, 3).error.reason, /too long/);
    assert.equal((await getDoc(idx, 'g')).status, 200);
    assert.equal((await getDoc(idx, 'f')).status, 404);
    assert.equal(await count(idx), 1);

    // The single-document routes refuse the same ids with 400 and store nothing.
    const routes = [
      ['PUT', `/${idx}/_doc/a%00b`, { n: 1 }],
      ['POST', `/${idx}/_create/a%00b`, { n: 1 }],
      ['POST', `/${idx}/_update/a%00b`, { doc: { n: 1 }, doc_as_upsert: true }],
      ['DELETE', `/${idx}/_doc/a%00b`, undefined],
      ['PUT', `/${idx}/_doc/${long}`, { n: 1 }],
      ['PUT', `/fresh-${idx}/_doc/a%00b`, { n: 1 }],
    ];
    for (const [m, p, body] of routes) {
      const res = await call(srv, m, p, body);
      assert.equal(res.status, 400, `${m} ${p}: ${res.text}`);
      assert.equal(res.json.error.type, 'illegal_argument_exception');
    }
    assert.equal((await call(srv, 'GET', `/fresh-${idx}`)).status, 404, 'no index was created for a refused write');
    // Reading such an id finds nothing instead of failing.
    const got = await call(srv, 'GET', `/${idx}/_doc/a%00b`);
    assert.equal(got.status, 404);
    assert.equal(got.json.found, false);
    assert.equal(await count(idx), 1);
  });

  test('a numeric _id is its decimal text; other non-string ids fail their item', async () => {
    const idx = await freshIndex();
    const r = await bulk([
      `{"index":{"_index":"${idx}","_id":17}}`, { n: 1 },
      `{"index":{"_index":"${idx}","_id":-3}}`, { n: 2 },
      `{"index":{"_index":"${idx}","_id":98765432109876543210}}`, { n: 3 },
      `{"index":{"_index":"${idx}","_id":1.5}}`, { n: 4 },
      `{"index":{"_index":"${idx}","_id":true}}`, { n: 5 },
      `{"index":{"_index":"${idx}","_id":{"a":1}}}`, { n: 6 },
      `{"index":{"_index":"${idx}","_id":null}}`, { n: 7 },
      `{"delete":{"_index":"${idx}","_id":-3}}`,
    ]);
    assert.deepEqual(statuses(r), [201, 201, 201, 400, 400, 400, 400, 200]);
    assert.deepEqual([0, 1, 2].map((i) => itemOf(r, i)._id), ['17', '-3', '98765432109876543210']);
    assert.equal(itemOf(r, 3).error.type, 'illegal_argument_exception');
    assert.equal((await getDoc(idx, '17')).json._source.n, 1);
    assert.equal((await getDoc(idx, '98765432109876543210')).status, 200);
    assert.equal(await count(idx), 2);
  });

  test('version conditions on bulk lines mean what they mean on the document routes', async () => {
    const idx = await freshIndex();
    const put = await call(srv, 'PUT', `/${idx}/_doc/c`, { n: 0 });
    const s0 = put.json._seq_no;
    const stale = { if_seq_no: s0 + 100, if_primary_term: 1 };
    const rows = [
      // [what, lines, status, n stored afterwards]
      ['index, stale seq_no', [{ index: { _index: idx, _id: 'c', ...stale } }, { n: 1 }], 409, 0],
      ['index, wrong term', [{ index: { _index: idx, _id: 'c', if_seq_no: s0, if_primary_term: 2 } }, { n: 1 }], 409, 0],
      ['update, stale seq_no', [{ update: { _index: idx, _id: 'c', ...stale } }, { doc: { n: 1 } }], 409, 0],
      ['delete, stale seq_no', [{ delete: { _index: idx, _id: 'c', ...stale } }], 409, 0],
      ['index, current seq_no', [{ index: { _index: idx, _id: 'c', if_seq_no: s0, if_primary_term: 1 } }, { n: 2 }], 200, 2],
      ['seq_no on a missing id', [{ index: { _index: idx, _id: 'nope', ...stale } }, { n: 9 }], 409, 2],
      ['external version not above', [{ index: { _index: idx, _id: 'c', version: 2, version_type: 'external' } }, { n: 3 }], 409, 2],
      ['external version above', [{ index: { _index: idx, _id: 'c', version: 10, version_type: 'external' } }, { n: 4 }], 200, 4],
      ['external_gte equal', [{ index: { _index: idx, _id: 'c', version: 10, version_type: 'external_gte' } }, { n: 5 }], 200, 5],
      ['external delete not above', [{ delete: { _index: idx, _id: 'c', version: 10, version_type: 'external' } }], 409, 5],
      ['unsupported version_type', [{ index: { _index: idx, _id: 'c', version: 11, version_type: 'force' } }, { n: 6 }], 400, 5],
      ['internal version', [{ index: { _index: idx, _id: 'c', version: 11 } }, { n: 6 }], 400, 5],
      ['external on update', [{ update: { _index: idx, _id: 'c', version: 11, version_type: 'external' } }, { doc: { n: 6 } }], 400, 5],
      ['seq_no without term', [{ index: { _index: idx, _id: 'c', if_seq_no: 1 } }, { n: 6 }], 400, 5],
      ['seq_no not a number', [{ index: { _index: idx, _id: 'c', if_seq_no: 'x', if_primary_term: 1 } }, { n: 6 }], 400, 5],
    ];
    for (const [what, lines, status, n] of rows) {
      // Each row beside an unconditional write that must land whatever the row does.
      const r = await bulk([...lines, { index: { _index: idx, _id: 'other' } }, { n: 1 }]);
      assert.equal(r.status, 200, what);
      assert.equal(statuses(r)[0], status, what);
      assert.ok([200, 201].includes(statuses(r)[1]), `${what}: the other item landed`);
      const item = itemOf(r, 0);
      if (status === 409) assert.equal(item.error.type, 'version_conflict_engine_exception', what);
      if (status === 400) assert.equal(item.error.type, 'illegal_argument_exception', what);
      assert.equal((await getDoc(idx, 'c')).json._source.n, n, what);
    }
    assert.equal((await getDoc(idx, 'c')).json._version, 10);
    assert.equal((await getDoc(idx, 'nope')).status, 404);

    // The same parameters on the document route.
    const single = [
      ['?version=20&version_type=external', 200, 20],
      ['?version=20&version_type=external', 409, 20],
      ['?version=20&version_type=external_gte', 200, 20],
      ['?version=21', 400, 20],
      ['?version=x&version_type=external', 400, 20],
      ['?version=30&version_type=force', 400, 20],
    ];
    for (const [q, status, version] of single) {
      const r = await call(srv, 'PUT', `/${idx}/_doc/c${q}`, { n: 7 });
      assert.equal(r.status, status, `${q}: ${r.text}`);
      assert.equal((await getDoc(idx, 'c')).json._version, version, q);
    }
    const created = await call(srv, 'PUT', `/${idx}/_doc/ext?version=5&version_type=external`, { n: 1 });
    assert.equal(created.status, 201);
    assert.equal(created.json._version, 5);
  });

  test('a bulk whose writes and deletes interleave answers as its items sent one by one', async () => {
    // The same items twice: one bulk on one index, and one bulk per item on another, both
    // missing at first (deletes before the first write find no index; the write makes it).
    // Every answer and every stored document must agree, whatever the interleaving.
    const items = [
      [{ delete: { _id: 'a' } }],
      [{ index: { _id: 'a' } }, { n: 1 }],
      [{ delete: { _id: 'a' } }],
      [{ delete: { _id: 'a' } }],
      [{ create: { _id: 'a' } }, { n: 2 }],
      [{ create: { _id: 'a' } }, { n: 3 }],
      [{ index: { _id: 'b' } }, { n: 4 }],
      [{ index: { _id: 'b', if_seq_no: 0, if_primary_term: 1 } }, { n: 5 }],
      [{ delete: { _id: 'b', version: 7, version_type: 'external' } }],
      [{ index: { _id: 'b' } }, { n: 6 }],
      [{ update: { _id: 'b' } }, { doc: { m: 1 } }],
      [{ delete: { _id: 'b' } }],
      [{ index: { _id: 'c' } }, { n: 'not a number' }],
      [{ delete: { _id: 'c' } }],
      [{ index: { _id: 'a' } }, { n: 7 }],
    ];
    const shape = (it) => {
      const { status, result, _version: v, error } = Object.values(it)[0];
      return { status, result, v, error: error?.type };
    };
    const one = [];
    for (const lines of items) one.push(shape((await call(srv, 'POST', '/mix1/_bulk', ndjson(lines))).json.items[0]));
    const all = await call(srv, 'POST', '/mix2/_bulk', ndjson(items.flat()));
    assert.equal(all.status, 200, all.text);
    assert.deepEqual(all.json.items.map(shape), one);
    for (const id of ['a', 'b', 'c']) {
      const [x, y] = [await getDoc('mix1', id), await getDoc('mix2', id)];
      assert.deepEqual([y.status, y.json._source, y.json._version], [x.status, x.json._source, x.json._version], id);
    }
    assert.equal(one[0].error, 'index_not_found_exception');
    // Deleted, then created again: the count starts over.
    assert.deepEqual(one[4], { status: 201, result: 'created', v: 1, error: undefined });
  });

  test('names and ids that are not UTF-8 are refused; answers never carry byte arrays', async () => {
    for (const p of ['/utf/_doc/%FF%FE', '/%FF/_doc/1', '/utf/_create/%C3', '/utf%FF/_bulk']) {
      const r = await call(srv, p.endsWith('_bulk') ? 'POST' : 'PUT', p, p.endsWith('_bulk') ? ndjson([{ index: {} }, {}]) : { n: 1 });
      assert.equal(r.status, 400, `${p}: ${r.text}`);
      assert.equal(r.json.error.type, 'illegal_argument_exception');
      assert.match(r.json.error.reason, /UTF-8/);
    }
    assert.equal((await call(srv, 'GET', '/utf')).status, 404, 'nothing was created');
    // A bulk action line that is not UTF-8 is not JSON: the request is refused whole.
    const line = Buffer.concat([Buffer.from('{"index":{"_index":"utf","_id":"'), Buffer.from([0xff]), Buffer.from('"}}\n{}\n')]);
    const b = await rawRequest('POST /_bulk', line);
    assert.equal(b.status, 400, b.body.toString('latin1'));
    assert.equal((await call(srv, 'GET', '/utf')).status, 404);

    // Bytes that are not UTF-8 in a text the server echoes (the path of a route that does not
    // exist) come back as a JSON string with U+FFFD, never as an array of numbers.
    const res = await rawRequest(Buffer.concat([Buffer.from('POST /a/b/c/d/'), Buffer.from([0xff, 0x41])]), Buffer.alloc(0));
    const body = JSON.parse(res.body.toString('utf8'));
    assert.equal(typeof body.error, 'string');
    assert.ok(body.error.includes('/a/b/c/d/\uFFFDA'), body.error);
  });

  test('a keyword value holding a NUL, which no keyword column holds, is refused by name', async () => {
    const idx = await freshIndex();
    const r = await bulk([
      { index: { _index: idx, _id: 'nul' } }, { tag: 'a\u0000b' },
      { index: { _index: idx, _id: 'a' } }, { tag: 'a' },
    ]);
    const [nul, ok] = r.json.items.map((i) => i.index);
    assert.equal(nul.status, 400, JSON.stringify(nul));
    assert.equal(nul.error.type, 'mapper_parsing_exception');
    assert.match(nul.error.reason, /\[tag\].*NUL/);
    assert.equal(ok.status, 201);
    const term = await call(srv, 'POST', `/${idx}/_search`, { query: { term: { tag: 'a' } } });
    assert.deepEqual(term.json.hits.hits.map((h) => h._id), ['a'], 'the NUL value is not read back cut at the NUL');
    assert.equal((await getDoc(idx, 'nul')).status, 404);
  });
});

describe('OpenSearch client bulk helper', () => {
  const ctx = serverWithClient((url) => new OsClient({ node: url }));

  test('reports exactly the refused documents as failed and the rest as indexed', async () => {
    await ctx.client.indices.create({ index: 'hb', body: MAPPING });
    const docs = Array.from({ length: 40 }, (_, i) => ({ id: `d${i}`, e: [i, 1] }));
    docs[5].e = [1, 2, 3]; // wrong dimension
    docs[17].e = [1, 'x']; // not a number
    docs[23].id = 'd\u000023'; // an id the store cannot hold
    docs[31].id = ''; // an empty id
    const dropped = [];
    const result = await ctx.client.helpers.bulk({
      datasource: docs,
      onDocument: (doc) => ({ index: { _index: 'hb', _id: doc.id } }),
      onDrop: (d) => dropped.push({ id: d.document.id, status: d.status }),
      retries: 0,
    });
    assert.equal(result.total, 40);
    assert.equal(result.failed, 4);
    assert.equal(result.successful, 36);
    assert.deepEqual(
      dropped.map((d) => d.id).sort(),
      [docs[5].id, docs[17].id, docs[23].id, docs[31].id].sort(),
    );
    assert.ok(dropped.every((d) => d.status === 400));
    const n = await ctx.client.count({ index: 'hb' });
    assert.equal(n.body.count, 36);
  });
});
