// Copies per kind of source, checked in the target index (ids, sources, vectors, mappings,
// counts), the paging each kind uses on the wire, and the message each copy failure leaves.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './lib/server.mjs';
import { call } from './lib/http.mjs';
import {
  startFake, searchRoutes, qdrantRoutes, chromaRoutes, pineconeRoutes, weaviateRoutes, solrRoutes, CHROMA_BASE,
} from './lib/fake_sources.mjs';
import { migrate, runJob, waitJob, allDocs } from './lib/migrate_helpers.mjs';

const PAGES_PAST_COUNT = 'the source kept sending pages past its document count (more than 1000 pages beyond the count it reported)';

const props = async (srv, index) => (await call(srv, 'GET', `/${index}/_mapping`)).json[index].mappings.properties;
const count = async (srv, index) => (await call(srv, 'GET', `/${index}/_count`)).json.count;
const exists = async (srv, index) => (await call(srv, 'HEAD', `/${index}`)).status === 200;
const vec = (i, d) => Array.from({ length: d }, (_, k) => ((i * 7 + k * 3) % 11) / 10);

describe('copying indexes', () => {
  let B;
  before(async () => {
    B = await startServer({ config: { 'server.api-key': 'none' } });
  });
  after(async () => {
    await B?.stop();
  });

  test('OpenSearch: mapping and analysis carried, 1,234 documents over three pages', async () => {
    const docs = Array.from({ length: 1234 }, (_, i) => ({ _id: `d-${i}`, _source: { title: `Item ${i}`, n: i, tags: ['a', 'b'] } }));
    docs.splice(10, 0, { _id: 'no-source' });
    const fake = await startFake(searchRoutes({
      catalog: {
        mappings: { properties: { title: { type: 'text', analyzer: 'folded' }, n: { type: 'long' }, tags: { type: 'keyword' } } },
        settings: { index: { number_of_shards: '5', analysis: { analyzer: { folded: { type: 'custom', tokenizer: 'standard', filter: ['lowercase', 'asciifolding'] } } } } },
        docs,
      },
      bare: { noMappings: true, docs: [{ _id: 'x', _source: { free: 'form' } }] },
      empty: { mappings: { properties: { k: { type: 'keyword' } } }, settings: { analysis: { analyzer: { top: { type: 'standard' } } } }, docs: [] },
    }));
    const st = await runJob(B, { source_type: 'opensearch', url: fake.url }, ['catalog', 'bare', 'empty']);
    assert.equal(st.state, 'done', JSON.stringify(st));
    assert.deepEqual(st.indexes.map((i) => [i.name, i.source_count, i.copied, i.target_count]), [
      ['catalog', 1235, 1234, 1234], ['bare', 1, 1, 1], ['empty', 0, 0, 0],
    ]);
    // Three full or partial pages, then the empty one that ends the scroll.
    const pages = fake.requests.filter((r) => r.target.startsWith('/catalog/_search') || r.target === '/_search/scroll').slice(0, 4);
    assert.deepEqual(pages.map((r) => [r.method, r.target]), [
      ['POST', '/catalog/_search?scroll=2m'], ['POST', '/_search/scroll'], ['POST', '/_search/scroll'], ['POST', '/_search/scroll'],
    ]);
    assert.deepEqual(JSON.parse(pages[0].body), { size: 500, query: { match_all: {} } });
    assert.equal(pages[1].body, '{"scroll":"2m","scroll_id":"catalog:500:500"}');

    assert.deepEqual(await props(B, 'catalog'), { title: { type: 'text', analyzer: 'folded' }, n: { type: 'long' }, tags: { type: 'keyword' } });
    const settings = (await call(B, 'GET', '/catalog/_settings')).json.catalog.settings.index;
    assert.deepEqual(settings.analysis, { analyzer: { folded: { type: 'custom', tokenizer: 'standard', filter: ['lowercase', 'asciifolding'] } } });
    assert.notEqual(settings.number_of_shards, '5');
    const got = await allDocs(B, 'catalog');
    assert.equal(Object.keys(got).length, 1234);
    assert.deepEqual(got['d-1233'], { title: 'Item 1233', n: 1233, tags: ['a', 'b'] });
    assert.equal(got['no-source'], undefined);
    // The analyzer works on the copied text.
    const hit = await call(B, 'POST', '/catalog/_search', { query: { match: { title: 'ITEM 7' } }, size: 1 });
    assert.ok(hit.json.hits.total.value >= 1);
    assert.deepEqual((await call(B, 'GET', '/bare/_doc/x')).json._source, { free: 'form' });
    assert.equal(await exists(B, 'empty'), true);
    assert.deepEqual((await call(B, 'GET', '/empty/_settings')).json.empty.settings.index.analysis, { analyzer: { top: { type: 'standard' } } });

    // Copying again into the index the first copy made is refused, as a restore over it is;
    // the index keeps what it has.
    const again = await migrate(B, 'start', { source_type: 'elasticsearch', url: fake.url, indexes: ['catalog'] });
    assert.deepEqual([again.status, again.json], [400, { error: 'target index [catalog] already exists; delete it first', status: 400 }]);
    assert.equal(await count(B, 'catalog'), 1234);
    await fake.stop();
  });

  test('Qdrant: 256-point pages, Dot and Euclid, named vectors and UUID ids', async () => {
    const dotPoints = Array.from({ length: 600 }, (_, i) => ({ id: i + 1, vector: vec(i, 4), payload: { label: `p${i}`, rank: i, flags: [1, 2], vector: 'payload member' } }));
    const uuids = ['0f8fad5b-d9cb-469f-a165-70867728950e', '7c9e6679-7425-40de-944b-e07fc1f90ae7'];
    const fake = await startFake(qdrantRoutes({
      Dotty: { vectors: { size: 4, distance: 'Dot' }, points: dotPoints },
      euclid: { vectors: { size: 2, distance: 'Euclid' }, points: [{ id: -3, vector: [1, 2], payload: { ok: true } }] },
      cosine: { vectors: { size: 2, distance: 'Manhattan' }, points: [{ id: 9, vector: [1, 0], payload: null }] },
      named: {
        vectors: { image: { size: 2, distance: 'Cosine' }, text: { size: 3, distance: 'Dot' } },
        points: uuids.map((id, i) => ({ id, vector: { image: [i, 1], text: [1, 2, 3] }, payload: { name: `n${i}` } })),
      },
      emptyc: { vectors: { size: 2, distance: 'Cosine' }, points: [] },
      odd: { vectors: { size: 2, distance: 'Cosine' }, points: [{ id: 1.5, vector: [1, 1] }, { vector: [1, 1] }, { id: 'keep', vector: [0, 1] }] },
    }));
    const st = await runJob(B, { source_type: 'qdrant', url: fake.url }, ['Dotty', 'euclid', 'cosine', 'named', 'emptyc', 'odd']);
    assert.equal(st.state, 'done', JSON.stringify(st));
    assert.deepEqual(st.indexes.map((i) => [i.target, i.copied, i.target_count]), [
      ['dotty', 600, 600], ['euclid', 1, 1], ['cosine', 1, 1], ['named', 2, 2], ['emptyc', 0, 0], ['odd', 1, 1],
    ]);
    const scrolls = fake.requests.filter((r) => r.target === '/collections/Dotty/points/scroll').map((r) => r.body);
    assert.deepEqual(scrolls, [
      '{"limit":256,"with_payload":true,"with_vector":true}',
      '{"limit":256,"with_payload":true,"with_vector":true,"offset":257}',
      '{"limit":256,"with_payload":true,"with_vector":true,"offset":513}',
    ]);
    assert.deepEqual(await props(B, 'dotty'), {
      vector: { type: 'knn_vector', dimension: 4, space_type: 'innerproduct' },
      label: { type: 'keyword' }, rank: { type: 'double' },
    });
    assert.deepEqual((await call(B, 'GET', '/dotty/_doc/42')).json._source, { label: 'p41', rank: 41, flags: [1, 2], vector: vec(41, 4) });
    assert.equal((await props(B, 'euclid')).vector.space_type, 'l2');
    assert.deepEqual((await call(B, 'GET', '/euclid/_doc/-3')).json._source, { ok: true, vector: [1, 2] });
    assert.equal((await props(B, 'cosine')).vector.space_type, 'cosinesimil');
    assert.deepEqual(await props(B, 'named'), { name: { type: 'keyword' } });
    assert.deepEqual((await call(B, 'GET', `/named/_doc/${uuids[1]}`)).json._source, { name: 'n1' });
    assert.equal(await exists(B, 'emptyc'), false);
    assert.deepEqual((await call(B, 'GET', '/odd/_doc/keep')).json._source, { vector: [0, 1] });
    // The copied vectors answer a nearest-neighbour query.
    const knn = await call(B, 'POST', '/dotty/_search', { size: 1, query: { knn: { vector: { vector: vec(41, 4), k: 1 } } } });
    assert.equal(knn.status, 200);
    assert.equal(knn.json.hits.hits.length, 1);
    await fake.stop();
  });

  test('Chroma: offsets 0/500/1000/1200, dimension from the first embedding, documents', async () => {
    const records = Array.from({ length: 1200 }, (_, i) => ({
      id: `r${i}`, embedding: vec(i, 3), metadata: { source: `s${i % 3}`, page: i, document: 'meta member' }, ...(i % 2 ? {} : { document: `text ${i}` }),
    }));
    const fake = await startFake(chromaRoutes([
      { name: 'other', id: 'id-0', dimension: 9, records: [] },
      { name: 'Notes', id: 'c-1', dimension: null, records },
    ]));
    const st = await runJob(B, { source_type: 'chroma', url: fake.url }, ['Notes']);
    assert.equal(st.state, 'done', JSON.stringify(st));
    assert.deepEqual([st.indexes[0].source_count, st.indexes[0].copied, st.indexes[0].target_count], [1200, 1200, 1200]);
    const offsets = fake.requests.filter((r) => r.target === `${CHROMA_BASE}/c-1/get`).map((r) => JSON.parse(r.body));
    assert.deepEqual(offsets.map((b) => b.offset), [0, 500, 1000, 1200]);
    assert.deepEqual(offsets[0], { limit: 500, offset: 0, include: ['embeddings', 'metadatas', 'documents'] });
    assert.deepEqual(await props(B, 'notes'), {
      vector: { type: 'knn_vector', dimension: 3, space_type: 'cosinesimil' },
      document: { type: 'text' }, source: { type: 'keyword' }, page: { type: 'double' },
    });
    assert.deepEqual((await call(B, 'GET', '/notes/_doc/r2')).json._source, { source: 's2', page: 2, document: 'text 2', vector: vec(2, 3) });
    // No document: the metadata member of that name stays.
    assert.deepEqual((await call(B, 'GET', '/notes/_doc/r3')).json._source, { source: 's0', page: 3, document: 'meta member', vector: vec(3, 3) });
    await fake.stop();
  });

  test('Pinecone: 100-id pages, the stats dimension, metadata', async () => {
    const vectors = Array.from({ length: 250 }, (_, i) => ({ id: `v ${i}`, values: vec(i, 3), metadata: { genre: i % 2 ? 'a' : 'b', year: 2000 + i } }));
    const fake = await startFake(pineconeRoutes({ dimension: 3, vectors }));
    const st = await runJob(B, { source_type: 'pinecone', url: fake.url, api_key: 'pk' }, ['pine']);
    assert.equal(st.state, 'done', JSON.stringify(st));
    assert.deepEqual([st.indexes[0].source_count, st.indexes[0].copied, st.indexes[0].target_count], [250, 250, 250]);
    const lists = fake.requests.filter((r) => r.target.startsWith('/vectors/list'));
    assert.equal(lists.length, 3);
    assert.equal(lists[0].target, '/vectors/list?limit=100');
    assert.match(lists[1].target, /^\/vectors\/list\?limit=100&paginationToken=[A-Za-z0-9_-]+$/);
    const fetches = fake.requests.filter((r) => r.target.startsWith('/vectors/fetch'));
    assert.equal(fetches.length, 3);
    // Ids go out percent-encoded.
    assert.ok(fetches[0].target.startsWith('/vectors/fetch?ids=v%200&ids=v%201&'));
    assert.equal(fetches[0].target.split('&').length, 100);
    // Every request to the index carries the key the data plane reads ("/" is the self-check).
    assert.ok(fake.requests.filter((r) => r.target !== '/').every((r) => r.rawHeaders.includes('Api-Key') && r.headers['api-key'] === 'pk'));
    assert.deepEqual(await props(B, 'pine'), {
      vector: { type: 'knn_vector', dimension: 3, space_type: 'cosinesimil' }, genre: { type: 'keyword' }, year: { type: 'double' },
    });
    assert.deepEqual((await call(B, 'GET', `/pine/_doc/${encodeURIComponent('v 7')}`)).json._source, { genre: 'a', year: 2007, vector: vec(7, 3) });

    // The statistics' dimension wins even when the first vector carries no values.
    const stats = await startFake(pineconeRoutes({ dimension: 1536, vectors: [{ id: 'm', metadata: { only: 'meta' } }] }));
    const st2 = await runJob(B, { source_type: 'pinecone', url: stats.url }, ['pine1536']);
    assert.equal(st2.state, 'done');
    assert.equal((await props(B, 'pine1536')).vector.dimension, 1536);
    assert.deepEqual((await call(B, 'GET', '/pine1536/_doc/m')).json._source, { only: 'meta' });
    await stats.stop();
    await fake.stop();
  });

  test('Weaviate: 199, 200 and 201 objects, the dataType table', async () => {
    const mk = (n, withVec = true) => Array.from({ length: n }, (_, i) => ({
      id: `00000000-0000-0000-0000-${String(i).padStart(12, '0')}`,
      properties: { title: `t${i}`, sku: `s${i}`, price: i + 0.5, qty: i, live: true, at: '2024-01-01T00:00:00Z', ref: 'u', geo: { latitude: 1, longitude: 2 } },
      ...(withVec ? { vector: vec(i, 2) } : {}),
    }));
    const properties = [
      { name: 'title', dataType: ['text'] }, { name: 'sku', dataType: ['string'] }, { name: 'price', dataType: ['number'] },
      { name: 'qty', dataType: ['int'] }, { name: 'live', dataType: ['boolean'] }, { name: 'at', dataType: ['date'] },
      { name: 'ref', dataType: ['uuid'] }, { name: 'geo', dataType: ['geoCoordinates'] }, { name: 'untyped' },
    ];
    const fake = await startFake(weaviateRoutes({
      C199: { properties, objects: mk(199) }, C200: { properties, objects: mk(200) }, C201: { properties, objects: mk(201, false) },
    }));
    const st = await runJob(B, { source_type: 'weaviate', url: fake.url }, ['C199', 'C200', 'C201']);
    assert.equal(st.state, 'done', JSON.stringify(st));
    assert.deepEqual(st.indexes.map((i) => i.target_count), [199, 200, 201]);
    // The class's count comes from the aggregate query, as discovery reads it.
    assert.deepEqual(st.indexes.map((i) => i.source_count), [199, 200, 201]);
    const objectCalls = (cls) => fake.requests.filter((r) => r.target.startsWith(`/v1/objects?class=${cls}&`)).map((r) => r.target);
    assert.deepEqual(objectCalls('C199'), ['/v1/objects?class=C199&limit=200&include=vector']);
    assert.deepEqual(objectCalls('C200'), [
      '/v1/objects?class=C200&limit=200&include=vector',
      '/v1/objects?class=C200&limit=200&include=vector&after=00000000-0000-0000-0000-000000000199',
    ]);
    assert.equal(objectCalls('C201').length, 2);
    assert.deepEqual(await props(B, 'c199'), {
      title: { type: 'text' }, sku: { type: 'keyword' }, price: { type: 'double' }, qty: { type: 'long' }, live: { type: 'boolean' },
      at: { type: 'date' }, ref: { type: 'keyword' }, untyped: { type: 'text' },
      vector: { type: 'knn_vector', dimension: 2, space_type: 'cosinesimil' },
    });
    const one = (await call(B, 'GET', '/c199/_doc/00000000-0000-0000-0000-000000000005')).json._source;
    assert.deepEqual(one.geo, { latitude: 1, longitude: 2 });
    assert.deepEqual(one.vector, vec(5, 2));
    assert.equal((await props(B, 'c201')).vector, undefined);
    assert.equal((await call(B, 'GET', '/c201/_doc/00000000-0000-0000-0000-000000000200')).json._source.vector, undefined);
    await fake.stop();
  });

  test('Solr: encoded cursor marks, "_version_" dropped, an empty core', async () => {
    const docs = Array.from({ length: 1100 }, (_, i) => ({ id: i < 1000 ? `doc${String(i).padStart(4, '0')}` : 7000 + i, title: `T${i}`, price: i + 0.25, stock: i, on: true, cats: ['x'], _version_: 17, _root_: 'r' }));
    const fake = await startFake(solrRoutes({ cores: { books: docs, nothing: [] } }));
    const st = await runJob(B, { source_type: 'solr', url: fake.url }, ['books', 'nothing']);
    assert.equal(st.state, 'done', JSON.stringify(st));
    assert.deepEqual(st.indexes.map((i) => [i.source_count, i.copied, i.target_count]), [[1100, 1100, 1100], [0, 0, 0]]);
    const pages = fake.requests.filter((r) => r.target.startsWith('/solr/books/select?q=*:*&rows=500'));
    assert.equal(pages[0].target, '/solr/books/select?q=*:*&rows=500&sort=id+asc&cursorMark=*&wt=json');
    // Marks carry "+", "/" and "=", which go out as %2B, %2F and %3D.
    assert.match(pages[1].target, /cursorMark=%2B%2F[A-Za-z0-9]+%3D%3D&wt=json$/);
    assert.equal(pages.length, 4);  // 500, 500, 100, then an empty page
    assert.deepEqual(await props(B, 'books'), { title: { type: 'text' }, price: { type: 'double' }, stock: { type: 'long' }, on: { type: 'boolean' } });
    assert.deepEqual((await call(B, 'GET', '/books/_doc/doc0007')).json._source, { title: 'T7', price: 7.25, stock: 7, on: true, cats: ['x'], _root_: 'r' });
    assert.equal((await call(B, 'GET', '/books/_doc/8050')).json._source.title, 'T1050');
    assert.equal(await exists(B, 'nothing'), false);

    // A page whose next mark equals the mark sent ends the copy after writing it.
    const stuck = await startFake(solrRoutes({ cores: { s: [{ id: 'a' }, { id: 'b' }] } }));
    stuck.rules.push({ match: /cursorMark=\*/, reply: { status: 200, body: { response: { numFound: 2, docs: [{ id: 'a', v: 1 }, { id: 'b', v: 2 }] }, nextCursorMark: '*' } } });
    const st2 = await runJob(B, { source_type: 'solr', url: stuck.url }, ['s']);
    assert.deepEqual([st2.state, st2.indexes[0].copied], ['done', 2]);
    await stuck.stop();
    await fake.stop();
  });

  test('names, ids and tokens are percent-encoded in request targets', async () => {
    const fake = await startFake(qdrantRoutes({ 'a b/../c?d#e': { vectors: { size: 2 }, points: [] } }));
    const st = await runJob(B, { source_type: 'qdrant', url: fake.url }, ['a b/../c?d#e']);
    assert.equal(fake.requests.find((r) => r.target.startsWith('/collections/')).target, '/collections/a%20b%2F..%2Fc%3Fd%23e');
    assert.equal(st.indexes[0].state, 'done');
    await fake.stop();
  });
});

describe('copy failures leave their message on the index and end the job failed', () => {
  let B;
  before(async () => {
    B = await startServer({ config: { 'server.api-key': 'none' } });
  });
  after(async () => {
    await B?.stop();
  });

  const one = { properties: [], objects: [{ id: 'w1', properties: { a: 1 } }] };
  const kinds = {
    opensearch: () => searchRoutes({ ix: { mappings: { properties: { a: { type: 'long' } } }, docs: [{ _id: '1', _source: { a: 1 } }] } }),
    qdrant: () => qdrantRoutes({ ix: { vectors: { size: 2 }, points: [{ id: 1, vector: [1, 2], payload: { a: 1 } }] } }),
    chroma: () => chromaRoutes([{ name: 'ix', id: 'cid', dimension: 2, records: [{ id: 'r', embedding: [1, 2] }] }]),
    pinecone: () => pineconeRoutes({ dimension: 2, vectors: [{ id: 'p', values: [1, 2] }] }),
    weaviate: () => weaviateRoutes({ ix: one }),
    solr: () => solrRoutes({ cores: { ix: [{ id: 's', a: 1 }] } }),
  };
  const cases = [
    // [kind, rule, message]
    ['opensearch', { match: /_mapping/, reply: 'close' }, 'source unreachable'],
    ['opensearch', { match: /_mapping/, reply: 'notjson' }, 'bad mapping response'],
    ['opensearch', { match: /_mapping/, reply: { status: 200, body: { 'ix-000001': { mappings: {} } } } }, 'index missing in mapping response'],
    ['opensearch', { match: /_search\?scroll/, reply: 'close' }, 'scroll open failed'],
    ['opensearch', { match: /_search\?scroll/, reply: 'cut' }, 'scroll open failed'],
    ['opensearch', { match: /_search\?scroll/, reply: { status: 500, body: {} } }, 'source scroll error'],
    ['opensearch', { match: /_search\?scroll/, reply: 'notjson' }, 'bad scroll response'],
    ['opensearch', { match: /_search\/scroll/, reply: 'close' }, 'scroll continuation failed'],
    ['opensearch', { match: /_search\/scroll/, reply: { status: 404, body: {} } }, 'source scroll error'],
    ['qdrant', { match: /^\/collections\/ix$/, reply: 'close' }, 'source unreachable'],
    ['qdrant', { match: /^\/collections\/ix$/, reply: { status: 200, body: { status: 'ok' } } }, 'bad collection info'],
    ['qdrant', { match: /points\/scroll/, reply: 'close' }, 'points scroll failed'],
    ['qdrant', { match: /points\/scroll/, reply: { status: 500, body: {} } }, 'source scroll error'],
    ['qdrant', { match: /points\/scroll/, reply: 'notjson' }, 'bad scroll response'],
    ['chroma', { match: /collections$/, reply: 'close' }, 'source unreachable'],
    ['chroma', { match: /collections$/, reply: 'notjson' }, 'bad collections response'],
    ['chroma', { match: /collections$/, reply: { status: 200, body: [] } }, 'collection not found on source'],
    ['chroma', { match: /collections$/, reply: { status: 200, body: [{ name: 'ix', id: 3 }] } }, 'collection not found on source'],
    ['chroma', { match: /\/get$/, reply: 'close' }, 'get failed'],
    ['chroma', { match: /\/get$/, reply: { status: 500, body: {} } }, 'source get error'],
    ['chroma', { match: /\/get$/, reply: 'notjson' }, 'bad get response'],
    ['pinecone', { match: /vectors\/list/, reply: 'close' }, 'list failed (needs the serverless /vectors/list API)'],
    ['pinecone', { match: /vectors\/list/, reply: { status: 404, body: {} } }, 'source list error'],
    ['pinecone', { match: /vectors\/list/, reply: 'notjson' }, 'bad list response'],
    ['pinecone', { match: /vectors\/fetch/, reply: 'close' }, 'fetch failed'],
    ['pinecone', { match: /vectors\/fetch/, reply: { status: 500, body: { code: 13, message: 'internal' } } }, 'fetch failed'],
    ['pinecone', { match: /vectors\/fetch/, reply: 'notjson' }, 'bad fetch response'],
    ['weaviate', { match: /v1\/schema/, reply: 'close' }, 'source unreachable'],
    ['weaviate', { match: /v1\/schema/, reply: 'notjson' }, 'bad schema response'],
    ['weaviate', { match: /v1\/objects/, reply: 'close' }, 'objects fetch failed'],
    ['weaviate', { match: /v1\/objects/, reply: { status: 422, body: {} } }, 'source objects error'],
    ['weaviate', { match: /v1\/objects/, reply: 'notjson' }, 'bad objects response'],
    ['solr', { match: /rows=500/, reply: 'close' }, 'source unreachable'],
    ['solr', { match: /rows=500/, reply: { status: 400, body: {} } }, 'source select error (needs a sortable id field)'],
    ['solr', { match: /rows=500/, reply: 'notjson' }, 'bad select response'],
  ];

  test('one failure mode per message, the next index still copied', async () => {
    for (const [kind, rule, message] of cases) {
      const fake = await startFake(kinds[kind]());
      fake.rules.push(rule);
      const st = await runJob(B, { source_type: kind, url: fake.url }, ['ix', 'ix']);
      const what = `${kind} ${rule.match} ${JSON.stringify(rule.reply)}`;
      assert.equal(st.state, 'failed', what);
      assert.equal(st.indexes[0].state, 'failed', what);
      assert.equal(st.indexes[0].error, message, what);
      // Rules fire on every match, so the repeat fails the same way unless the failing request
      // came only once (a scroll continuation); never is an index left "copying".
      assert.ok(['failed', 'done'].includes(st.indexes[1].state), what);
      await fake.stop();
      await call(B, 'DELETE', '/ix');
    }
  });

  test('answers in chunked coding are read like any other', async () => {
    for (const kind of Object.keys(kinds)) {
      const fake = await startFake(kinds[kind]());
      fake.chunked = true;
      const st = await runJob(B, { source_type: kind, url: fake.url }, ['ix']);
      assert.equal(st.state, 'done', `${kind} ${JSON.stringify(st)}`);
      assert.equal(st.indexes[0].target_count, 1, kind);
      await fake.stop();
      await call(B, 'DELETE', '/ix');
    }
  });

  test('the target index cannot be created, and the engine refuses a page', async () => {
    const fake = await startFake(qdrantRoutes({ 'bad,name': { vectors: { size: 2 }, points: [{ id: 1, vector: [1, 2] }] } }));
    const st = await runJob(B, { source_type: 'qdrant', url: fake.url }, ['bad,name']);
    assert.equal(st.indexes[0].error, 'target index creation failed');
    await fake.stop();
    // An index that is there already is never written into, as a restore never is: the start
    // is refused, naming it, and the index keeps exactly what it had.
    await call(B, 'PUT', '/keep', { mappings: { properties: { vector: { type: 'knn_vector', dimension: 2 }, tag: { type: 'keyword' } } } });
    await call(B, 'PUT', '/keep/_doc/1?refresh=true', { vector: [1, 1], tag: 'mine' });
    await call(B, 'POST', '/_aliases', { actions: [{ add: { index: 'keep', alias: 'keep-alias' } }] });
    const points = [{ id: 1, vector: [1, 2] }, { id: 2, vector: [2, 1] }];
    const mixed = await startFake(qdrantRoutes({ keep: { vectors: { size: 2 }, points }, KEEP: { vectors: { size: 2 }, points }, 'keep-alias': { vectors: { size: 2 }, points }, fresh: { vectors: { size: 2 }, points }, FRESH: { vectors: { size: 2 }, points } }));
    const statusBefore = (await migrate(B, 'status', undefined, 'GET')).json;
    for (const [names, target] of [[['keep'], 'keep'], [['fresh', 'KEEP'], 'keep'], [['keep-alias'], 'keep-alias']]) {
      const r = await migrate(B, 'start', { source_type: 'qdrant', url: mixed.url, indexes: names });
      assert.deepEqual([r.status, r.json], [400, { error: `target index [${target}] already exists; delete it first`, status: 400 }], names.join());
    }
    assert.deepEqual((await migrate(B, 'status', undefined, 'GET')).json, statusBefore);
    assert.equal(await exists(B, 'fresh'), false);
    assert.equal(await count(B, 'keep'), 1);
    assert.deepEqual((await call(B, 'GET', '/keep/_doc/1')).json._source, { vector: [1, 1], tag: 'mine' });
    // Two names of one job that share a target fill the index the job made for the first.
    const st2 = await runJob(B, { source_type: 'qdrant', url: mixed.url }, ['fresh', 'FRESH']);
    assert.equal(st2.state, 'done', JSON.stringify(st2));
    assert.deepEqual(st2.indexes.map((i) => [i.target, i.state, i.copied]), [['fresh', 'done', 2], ['fresh', 'done', 2]]);
    await call(B, 'DELETE', '/fresh');

    // The target disappears between two pages: the engine refuses the second page.
    const pts = Array.from({ length: 300 }, (_, i) => ({ id: i + 1, vector: [1, i] }));
    const gone = await startFake(qdrantRoutes({ vanish: { vectors: { size: 2 }, points: pts } }));
    gone.rules.push({ match: /points\/scroll/, skip: 1, times: 1, delayMs: 500, reply: () => void call(B, 'DELETE', '/vanish') });
    const st3 = await runJob(B, { source_type: 'qdrant', url: gone.url }, ['vanish']);
    assert.equal(st3.state, 'failed');
    assert.deepEqual([st3.indexes[0].error, st3.indexes[0].copied], ['bulk write failed', 256]);
    await gone.stop();
    await mixed.stop();
  });

  test('sources that give no count and never stop paging end failed by themselves; the next start is accepted', async () => {
    let n = 0;
    const nextHit = () => {
      n += 1;
      return { status: 200, body: { _scroll_id: `s${n}`, hits: { hits: [{ _id: `e${n}`, _source: { a: n } }] } } };
    };
    const nextPoint = () => {
      n += 1;
      return { status: 200, body: { result: { points: [{ id: n, vector: [1, 2] }], next_page_offset: n + 1 }, status: 'ok', time: 0 } };
    };
    const info = (result) => ({ status: 200, body: { result, status: 'ok', time: 0 } });
    const cases = [
      // [what, kind, routes, rules]
      ['opensearch, _count refused', 'opensearch', searchRoutes({ ix: { docs: [] } }),
        [{ match: /_count$/, reply: { status: 500, body: {} } }, { match: /_search/, reply: nextHit }]],
      ['opensearch, _count unanswered', 'opensearch', searchRoutes({ ix: { docs: [] } }),
        [{ match: /_count$/, reply: 'close' }, { match: /_search/, reply: nextHit }]],
      ['qdrant, points_count 0', 'qdrant', qdrantRoutes({}),
        [{ match: /^\/collections\/ix$/, reply: info({ points_count: 0, config: { params: { vectors: { size: 2 } } } }) }, { match: /points\/scroll/, reply: nextPoint }]],
      ['qdrant, no points_count', 'qdrant', qdrantRoutes({}),
        [{ match: /^\/collections\/ix$/, reply: info({ config: { params: { vectors: { size: 2 } } } }) }, { match: /points\/scroll/, reply: nextPoint }]],
    ];
    for (const [what, kind, routes, rules] of cases) {
      const fake = await startFake(routes);
      fake.rules.push(...rules);
      const st = await runJob(B, { source_type: kind, url: fake.url }, ['ix']);
      assert.equal(st.state, 'failed', what);
      const [ix] = st.indexes;
      assert.deepEqual([ix.state, ix.error, ix.source_count, ix.copied], ['failed', PAGES_PAST_COUNT, 0, 1000], what);
      // The job is over: a new one starts at once.
      const again = await migrate(B, 'start', { source_type: kind, url: fake.url, indexes: ['absent'] });
      assert.equal(again.status, 200, `${what}: ${again.text}`);
      assert.deepEqual((await waitJob(B)).indexes.map((i) => i.name), ['absent'], what);
      await fake.stop();
      await call(B, 'DELETE', '/ix');
    }
  });

  test('continuations that repeat, or pages beyond the source count, fail the index instead of looping', async () => {
    const cases = [
      // [kind, routes, rule, message]
      ['qdrant', qdrantRoutes({ ix: { vectors: { size: 2 }, points: [{ id: 1, vector: [1, 2] }] } }),
        { match: /points\/scroll/, reply: { status: 200, body: { result: { points: [{ id: 1, vector: [1, 2] }], next_page_offset: 5 } } } }, 'bad scroll response'],
      ['pinecone', pineconeRoutes({ dimension: 2, vectors: [{ id: 'p', values: [1, 2] }] }),
        { match: /vectors\/list/, reply: { status: 200, body: { vectors: [{ id: 'p' }], pagination: { next: 'same' } } } }, 'bad list response'],
      ['weaviate', weaviateRoutes({ ix: one }),
        { match: /v1\/objects/, reply: { status: 200, body: { objects: Array.from({ length: 200 }, () => ({ id: 'dup', properties: {} })) } } }, 'bad objects response'],
      // The source says 1 document but keeps handing out pages and fresh scroll ids.
      ['opensearch', searchRoutes({ ix: { docs: [{ _id: '1', _source: { a: 1 } }] } }),
        { match: /_search/, reply: (r) => ({ status: 200, body: { _scroll_id: `s${Math.random()}`, hits: { hits: [{ _id: '1', _source: { a: 1 } }] } } }) }, PAGES_PAST_COUNT],
    ];
    for (const [kind, routes, rule, message] of cases) {
      const fake = await startFake(routes);
      fake.rules.push(rule);
      const st = await runJob(B, { source_type: kind, url: fake.url }, ['ix']);
      assert.equal(st.state, 'failed', kind);
      assert.equal(st.indexes[0].error, message, kind);
      await fake.stop();
      await call(B, 'DELETE', '/ix');
    }
  });
});
