// Small stand-ins for the servers that indexes are migrated from, shaped after each product's
// public REST documentation: OpenSearch/Elasticsearch, Qdrant, Chroma (v2), Pinecone (data
// plane), Weaviate (REST v1 + GraphQL count) and Solr. No dependencies beyond node:http(s).
//
//   const f = await startFake(qdrantRoutes({ collections: { docs: { ... } } }));
//   f.requests      // every request: { method, target, headers, rawHeaders, body }
//   f.rules.push({ match: /points\/scroll/, reply: 'close' })   // failure modes
//   await f.stop();
//
// A rule { method?, match, skip?, times?, reply?, delayMs? } answers matching requests instead of the
// fixture: reply is 'close' (connection closed without an answer), 'notjson' (200 with a body
// that is not JSON), { status, body } (body: object as JSON, string as it stands), or a
// function (req) => one of those, or 'cut' (a head promising more body than is sent, then
// the connection closes); without a reply the fixture answers. delayMs holds the answer back
// that long. skip lets that many matches through first; times limits how
// often the rule fires. f.chunked = true sends every answer in chunked transfer coding.
import http from 'node:http';
import https from 'node:https';

export async function startFake(routes, { tls } = {}) {
  const fake = { requests: [], rules: [], chunked: false };
  const onRequest = (req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      const entry = { method: req.method, target: req.url, headers: req.headers, rawHeaders: req.rawHeaders, body };
      fake.requests.push(entry);
      let reply;
      let delay = 0;
      for (const rule of fake.rules) {
        if (rule.method && rule.method !== req.method) continue;
        if (!rule.match.test(req.url)) continue;
        if ((rule.skip ?? 0) > 0) {
          rule.skip -= 1;
          continue;
        }
        if (rule.times !== undefined) {
          if (rule.times <= 0) continue;
          rule.times -= 1;
        }
        reply = typeof rule.reply === 'function' ? rule.reply(entry) : rule.reply;
        delay = rule.delayMs ?? 0;
        break;
      }
      if (reply === undefined) {
        let json;
        try {
          json = body ? JSON.parse(body) : undefined;
        } catch {}
        const url = new URL(req.url, 'http://x');
        reply = routes({ method: req.method, path: url.pathname, query: url.searchParams, url, body: json, raw: body }) ?? {
          status: 404,
          body: { error: 'not found' },
        };
      }
      if (delay) await new Promise((r) => setTimeout(r, delay));
      if (reply === 'close') {
        req.socket.destroy();
        return;
      }
      if (reply === 'cut') {
        // A head promising more than is sent, then the connection goes.
        req.socket.end('HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 1000\r\n\r\n{"hits":');
        return;
      }
      if (reply === 'notjson') reply = { status: 200, body: '<html>not json</html>' };
      const text = typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body ?? {});
      if (fake.chunked) {
        res.writeHead(reply.status, { 'content-type': 'application/json' });
        const step = Math.max(1, Math.ceil(text.length / 3));
        for (let i = 0; i < text.length; i += step) res.write(text.slice(i, i + step));
        res.end();
      } else {
        res.writeHead(reply.status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
        res.end(text);
      }
    });
  };
  const server = tls ? https.createServer({ cert: tls.cert, key: tls.key }, onRequest) : http.createServer(onRequest);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  fake.port = server.address().port;
  fake.url = `${tls ? 'https' : 'http'}://127.0.0.1:${fake.port}`;
  fake.stop = () =>
    new Promise((r) => {
      server.closeAllConnections?.();
      server.close(() => r());
    });
  fake.reset = () => {
    fake.requests.length = 0;
    fake.rules.length = 0;
    fake.chunked = false;
  };
  return fake;
}

const ok = (body) => ({ status: 200, body });

// ---- OpenSearch / Elasticsearch -------------------------------------------------------------
// indexes: { name: { mappings?, settings?, docs: [{ _id, _source? }], noMappings?, hidden? } }
// Scroll ids are "<name>:<offset>"; opts.noScrollIdAfter ends pages without "_scroll_id".
export function searchRoutes(indexes, opts = {}) {
  const page = (name, from, size) => {
    const docs = indexes[name].docs;
    const hits = docs.slice(from, from + size).map((d) => ({ _index: name, _id: d._id, _score: 1, ...(d._source !== undefined ? { _source: d._source } : {}) }));
    const out = { _shards: { total: 1 }, hits: { total: { value: docs.length, relation: 'eq' }, hits } };
    if (!opts.noScrollId) out._scroll_id = `${name}:${from + size}:${size}`;
    return ok(out);
  };
  return ({ method, path, body }) => {
    if (method === 'GET' && path === '/_cat/indices') {
      return ok(Object.entries(indexes).map(([index, ix]) => ({ health: 'green', status: 'open', index, 'docs.count': ix.docsCount !== undefined ? ix.docsCount : String(ix.docs.length) })));
    }
    if (method === 'POST' && path === '/_search/scroll') {
      const [name, from, size] = String(body?.scroll_id ?? '').split(':');
      if (!indexes[name]) return { status: 404, body: { error: 'no scroll' } };
      return page(name, Number(from), Number(size));
    }
    const m = /^\/([^/]+)\/(_count|_mapping|_settings|_search)$/.exec(path);
    if (!m) return undefined;
    const name = decodeURIComponent(m[1]);
    const ix = indexes[name];
    if (!ix) return { status: 404, body: { error: { type: 'index_not_found_exception' }, status: 404 } };
    if (m[2] === '_count') return ok({ count: ix.docs.length });
    if (m[2] === '_mapping') return ok({ [name]: ix.noMappings ? {} : { mappings: ix.mappings ?? {} } });
    if (m[2] === '_settings') return ok({ [name]: { settings: ix.settings ?? { index: { number_of_shards: '1' } } } });
    if (method === 'POST') return page(name, 0, body?.size ?? 10);
    return undefined;
  };
}

// ---- Qdrant ------------------------------------------------------------------------------------
// collections: { name: { vectors: { size, distance } | { named: {...} }, points: [{ id, vector, payload }] } }
export function qdrantRoutes(collections) {
  return ({ method, path, body }) => {
    if (method === 'GET' && path === '/collections') {
      return ok({ result: { collections: Object.keys(collections).map((name) => ({ name })) }, status: 'ok', time: 0 });
    }
    const m = /^\/collections\/([^/]+)(\/points\/scroll)?$/.exec(path);
    if (!m) return undefined;
    const name = decodeURIComponent(m[1]);
    const c = collections[name];
    if (!c) return { status: 404, body: { status: { error: `Collection ${name} not found` }, time: 0 } };
    if (!m[2]) {
      return ok({ result: { status: 'green', points_count: c.points.length, config: { params: { vectors: c.vectors } } }, status: 'ok', time: 0 });
    }
    const limit = body?.limit ?? 10;
    let from = 0;
    if (body?.offset !== undefined) from = c.points.findIndex((p) => JSON.stringify(p.id) === JSON.stringify(body.offset));
    const points = c.points.slice(from, from + limit);
    const next = c.points[from + limit];
    return ok({ result: { points, next_page_offset: next ? next.id : null }, status: 'ok', time: 0 });
  };
}

// ---- Chroma v2 ---------------------------------------------------------------------------------
// collections: [{ name, id, dimension, records: [{ id, embedding?, metadata?, document? }] }]
export const CHROMA_BASE = '/api/v2/tenants/default_tenant/databases/default_database/collections';
export function chromaRoutes(collections) {
  return ({ method, path, body }) => {
    if (method === 'GET' && path === CHROMA_BASE) {
      return ok(collections.map(({ name, id, dimension }) => ({ name, id, dimension, metadata: null })));
    }
    if (!path.startsWith(`${CHROMA_BASE}/`)) return undefined;
    const [id, op] = path.slice(CHROMA_BASE.length + 1).split('/');
    const c = collections.find((x) => x.id === decodeURIComponent(id));
    if (!c) return { status: 404, body: { error: 'NotFoundError', message: 'collection not found' } };
    if (method === 'GET' && op === 'count') return ok(c.records.length);
    if (method === 'POST' && op === 'get') {
      const recs = c.records.slice(body.offset ?? 0, (body.offset ?? 0) + (body.limit ?? c.records.length));
      return ok({
        ids: recs.map((r) => r.id),
        embeddings: recs.map((r) => r.embedding ?? null),
        metadatas: recs.map((r) => r.metadata ?? null),
        documents: recs.map((r) => r.document ?? null),
        include: body.include,
      });
    }
    return undefined;
  };
}

// ---- Pinecone data plane --------------------------------------------------------------------
// { dimension, vectors: [{ id, values?, metadata? }], indexName?, statsDimension? }
export function pineconeRoutes(ix) {
  return ({ method, path, query }) => {
    if (method === 'GET' && path === '/indexes' && ix.indexName) return ok({ indexes: [ix.indexName] });
    if (method === 'POST' && path === '/describe_index_stats') {
      return ok({ dimension: ix.statsDimension ?? ix.dimension, totalVectorCount: ix.vectors.length, namespaces: { '': { vectorCount: ix.vectors.length } } });
    }
    if (method === 'GET' && path === '/vectors/list') {
      const limit = Number(query.get('limit') ?? 100);
      const from = query.has('paginationToken') ? Number(Buffer.from(query.get('paginationToken'), 'base64url').toString()) : 0;
      const page = ix.vectors.slice(from, from + limit);
      const out = { vectors: page.map((v) => ({ id: v.id })), namespace: '', usage: { readUnits: 1 } };
      if (from + limit < ix.vectors.length) out.pagination = { next: Buffer.from(String(from + limit)).toString('base64url') };
      return ok(out);
    }
    if (method === 'GET' && path === '/vectors/fetch') {
      const vectors = {};
      for (const id of query.getAll('ids')) {
        const v = ix.vectors.find((x) => x.id === id);
        if (v) vectors[id] = { id, ...(v.values ? { values: v.values } : {}), ...(v.metadata ? { metadata: v.metadata } : {}) };
      }
      return ok({ vectors, namespace: '', usage: { readUnits: 1 } });
    }
    return undefined;
  };
}

// ---- Weaviate -----------------------------------------------------------------------------------
// classes: { Name: { properties: [{ name, dataType }], objects: [{ id, properties, vector? }] } }
export function weaviateRoutes(classes) {
  return ({ method, path, query, body }) => {
    if (method === 'GET' && path === '/v1/schema') {
      return ok({ classes: Object.entries(classes).map(([cls, c]) => ({ class: cls, properties: c.properties, vectorizer: 'none' })) });
    }
    if (method === 'POST' && path === '/v1/graphql') {
      const m = /^\{ Aggregate \{ (\w+) \{ meta \{ count \} \} \} \}$/.exec(body?.query ?? '');
      if (!m || !classes[m[1]]) return ok({ errors: [{ message: 'bad query' }] });
      return ok({ data: { Aggregate: { [m[1]]: [{ meta: { count: classes[m[1]].objects.length } }] } } });
    }
    if (method === 'GET' && path === '/v1/objects') {
      const c = classes[query.get('class')];
      if (!c) return ok({ objects: [], totalResults: 0 });
      const limit = Number(query.get('limit') ?? 25);
      const sorted = [...c.objects].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
      const after = query.get('after');
      const from = after ? sorted.findIndex((o) => o.id === after) + 1 : 0;
      const objects = sorted.slice(from, from + limit).map((o) => ({ class: query.get('class'), id: o.id, properties: o.properties, ...(o.vector ? { vector: o.vector } : {}) }));
      return ok({ objects, totalResults: objects.length });
    }
    return undefined;
  };
}

// ---- Solr --------------------------------------------------------------------------------------
// { collections?: { name: docs[] }, cores?: { name: docs[] } }; cursors are base64 of the
// last id sent (with "+", "/" and "=" in them, as real cursor marks have).
export function solrRoutes(setup) {
  const all = { ...(setup.cores ?? {}), ...(setup.collections ?? {}) };
  return ({ method, path, query }) => {
    if (method !== 'GET') return undefined;
    if (path === '/solr/admin/collections') {
      if (!setup.collections) return { status: 400, body: { error: { msg: 'Solr instance is not running in SolrCloud mode.' } } };
      return ok({ responseHeader: { status: 0 }, collections: Object.keys(setup.collections) });
    }
    if (path === '/solr/admin/cores') {
      const status = {};
      for (const name of Object.keys(setup.cores ?? {})) status[name] = { name, index: { numDocs: setup.cores[name].length } };
      return ok({ responseHeader: { status: 0 }, status });
    }
    const m = /^\/solr\/([^/]+)\/select$/.exec(path);
    if (!m) return undefined;
    const docs = all[decodeURIComponent(m[1])];
    if (!docs) return { status: 404, body: { error: { msg: 'no core' } } };
    const rows = Number(query.get('rows') ?? 10);
    if (rows === 0) return ok({ response: { numFound: docs.length, start: 0, docs: [] } });
    const sorted = [...docs].sort((a, b) => (String(a.id) < String(b.id) ? -1 : String(a.id) > String(b.id) ? 1 : 0));
    const mark = query.get('cursorMark');
    const from = mark === '*' ? 0 : Number(Buffer.from(mark, 'base64').toString('latin1').split('|')[1]);
    const page = sorted.slice(from, from + rows);
    // Marks carry "+", "/" and "=" so that their encoding on the wire shows.
    const next = page.length ? Buffer.from(`\xfb\xff|${from + page.length}|`, 'latin1').toString('base64') : mark;
    return ok({ responseHeader: { status: 0 }, response: { numFound: docs.length, start: from, docs: page }, nextCursorMark: next });
  };
}
