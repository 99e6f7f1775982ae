// The MCP tool endpoint, driven by the official MCP SDK client over Streamable HTTP and by raw
// HTTP for the wire details the SDK hides. Every tool runs as a REST request with the caller's
// key, so the REST API's answers, rights and refresh behaviour show through.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';
import { call as httpCall } from './lib/http.mjs';
import { freePort, startServer } from './lib/server.mjs';

const ADMIN = 'mcp-admin-key';
const READER = 'mcp-reader-secret';
const WRITER = 'mcp-writer-secret';

let srv;
let mcpUrl;

before(async () => {
  const mcpPort = await freePort();
  srv = await startServer({
    config: {
      'server.api-key': ADMIN,
      'security.keys': `reader|${READER}|*|read;writer|${WRITER}|logs-*|write`,
      'dialects.mcp-port': String(mcpPort),
    },
  });
  mcpUrl = `http://127.0.0.1:${mcpPort}`;
});

after(async () => {
  await srv?.stop();
});

// An SDK client on the MCP port; `log` collects [method, status, rpc method] of every HTTP
// exchange the transport makes.
async function connect(key = ADMIN, log = []) {
  const recording = async (url, init) => {
    const res = await fetch(url, init);
    let rpc;
    try {
      rpc = JSON.parse(init?.body ?? 'null')?.method;
    } catch {
      rpc = undefined;
    }
    log.push([init?.method ?? 'GET', res.status, rpc]);
    return res;
  };
  const transport = new StreamableHTTPClientTransport(new URL(`${mcpUrl}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${key}` } },
    fetch: recording,
  });
  const client = new Client({ name: 'kvl-api-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport, log };
}

// The main port's REST API, for setting up and checking what the tools did. The target goes
// out exactly as written ("." and ".." segments included).
function rest(method, path, body, key = ADMIN) {
  return httpCall(srv, method, path, body, { Authorization: `Bearer ${key}` });
}

// One raw POST (or other method) to the MCP port.
async function raw({ method = 'POST', path = '/mcp', body, key = ADMIN, headers = {} } = {}) {
  const h = { 'content-type': 'application/json', ...headers };
  if (key) h.Authorization = `Bearer ${key}`;
  const res = await fetch(`${mcpUrl}${path}`, {
    method,
    headers: h,
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const bytes = Buffer.from(await res.arrayBuffer());
  let json;
  try {
    json = JSON.parse(bytes.toString('utf8'));
  } catch {
    json = undefined;
  }
  return { status: res.status, bytes, text: bytes.toString('utf8'), json };
}

const toolText = (r) => {
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, 'text');
  return r.content[0].text;
};
const toolJson = (r) => JSON.parse(toolText(r));

// The requests the REST API recorded for the console while `fn` ran, newest first, as
// "METHOD /path" (or [label, body] pairs with `bodies`). A marker request before `fn` tells
// where they begin.
let marks = 0;
async function recordedDuring(fn, { bodies = false } = {}) {
  const mark = `/mark-${++marks}/_search`;
  await rest('POST', mark, {});
  await fn();
  const r = await rest('GET', '/_console/captures');
  assert.equal(r.status, 200);
  const paths = r.json.captures.map((c) => c.path);
  const at = paths.indexOf(`POST ${mark}`);
  assert.ok(at >= 0, 'marker still recorded');
  return bodies ? r.json.captures.slice(0, at).map((c) => [c.path, c.body]) : paths.slice(0, at);
}

const S = { type: 'string' };
const O = { type: 'object' };
const REFRESH = { type: 'boolean', default: true };
const schema = (properties = {}, required) =>
  required ? { type: 'object', properties, required } : { type: 'object', properties };
const CATALOG = [
  ['list_indices', 'List all indices with document counts and sizes.', schema()],
  ['cluster_health', 'Cluster health: status, node count, active shards.', schema()],
  ['server_stats', 'Server stats: uptime, RSS, disk, index/doc counts, enabled dialects, inference endpoint.', schema()],
  ['get_mapping', 'Get the field mapping for an index.', schema({ index: S }, ['index'])],
  [
    'create_index',
    'Create an index. Optionally supply OpenSearch mappings and settings objects. Declare knn_vector fields (with an optional embed block for inline embedding) here.',
    schema({ index: S, mappings: O, settings: O }, ['index']),
  ],
  ['delete_index', 'Delete an index and all its documents.', schema({ index: S }, ['index'])],
  [
    'index_document',
    'Index (create/replace) one document. If id is omitted a random id is assigned. Refreshes by default so reads see it.',
    schema({ index: S, id: S, document: O, refresh: REFRESH }, ['index', 'document']),
  ],
  [
    'bulk_index',
    'Index many documents in one call. documents is an array of {id?, doc} entries. Refreshes by default.',
    schema(
      {
        index: S,
        documents: { type: 'array', items: { type: 'object', properties: { id: S, doc: O }, required: ['doc'] } },
        refresh: REFRESH,
      },
      ['index', 'documents'],
    ),
  ],
  ['get_document', 'Fetch one document by id.', schema({ index: S, id: S }, ['index', 'id'])],
  ['delete_document', 'Delete one document by id. Refreshes by default.', schema({ index: S, id: S, refresh: REFRESH }, ['index', 'id'])],
  [
    'search',
    'Search an index. Pass a full OpenSearch request as body, or the convenience fields query/size/from/sort/aggs/_source. Supports match, term, bool, range, knn, neural, hybrid, aggregations.',
    schema(
      {
        index: S,
        body: O,
        query: O,
        size: { type: 'integer' },
        from: { type: 'integer' },
        sort: { type: 'array' },
        aggs: O,
        _source: {},
      },
      ['index'],
    ),
  ],
  ['count', 'Count documents in an index, optionally matching a query.', schema({ index: S, query: O }, ['index'])],
  [
    'hybrid_search',
    'Hybrid BM25 + vector search fused with RRF, in one call. text is matched against text_field (BM25) and embedded server-side for a neural query against vector_field (a knn_vector with an embed mapping).',
    schema(
      {
        index: S,
        text: S,
        text_field: S,
        vector_field: S,
        k: { type: 'integer', default: 10 },
        size: { type: 'integer', default: 10 },
      },
      ['index', 'text', 'text_field', 'vector_field'],
    ),
  ],
];

describe('MCP endpoint with the official SDK', () => {
  let client;

  before(async () => {
    ({ client } = await connect());
  });
  after(async () => {
    await client?.close();
  });

  test('connects: initialize echoes the protocol version, the notification is accepted, the stream refused', async () => {
    const { client: c, transport, log } = await connect();
    try {
      assert.equal(transport.protocolVersion, LATEST_PROTOCOL_VERSION);
      assert.deepEqual(c.getServerVersion(), { name: 'Korvanel Index Server', version: '1.3.1' });
      assert.deepEqual(c.getServerCapabilities(), { tools: {} });
      assert.match(c.getInstructions(), /^Tools drive an OpenSearch-compatible search \+ vector engine\./);
      // The GET for a server-sent event stream runs in the background after the notification.
      for (let i = 0; i < 100 && !log.some(([m]) => m === 'GET'); i++) await new Promise((r) => setTimeout(r, 20));
      assert.deepEqual(log, [
        ['POST', 200, 'initialize'],
        ['POST', 202, 'notifications/initialized'],
        ['GET', 405, undefined],
      ]);
      assert.deepEqual(await c.ping(), {});
    } finally {
      await c.close();
    }
  });

  test('lists the thirteen tools in catalog order with their schemas', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => [t.name, t.description, t.inputSchema]),
      CATALOG,
    );
    // Members in their documented order, and a default after its type.
    const raw = await rawRpc({ method: 'tools/list' });
    const indexDoc = raw.json.result.tools[6];
    assert.deepEqual(Object.keys(indexDoc), ['name', 'description', 'inputSchema']);
    assert.deepEqual(Object.keys(indexDoc.inputSchema.properties), ['index', 'id', 'document', 'refresh']);
    assert.deepEqual(Object.keys(indexDoc.inputSchema.properties.refresh), ['type', 'default']);
  });

  test('index, document and search tools work end to end', async () => {
    const call = (name, args) => client.callTool({ name, arguments: args });

    const created = await call('create_index', {
      index: 'books',
      mappings: { properties: { title: { type: 'text' }, year: { type: 'long' }, tag: { type: 'keyword' } } },
    });
    assert.equal(created.isError, false, toolText(created));
    assert.equal(toolJson(created).acknowledged, true);

    const mapping = toolJson(await call('get_mapping', { index: 'books' }));
    assert.equal(mapping.books.mappings.properties.title.type, 'text');
    assert.equal(mapping.books.mappings.properties.year.type, 'long');

    // A write answered 201 is no error, and the default refresh lets reads see it at once.
    const withId = await call('index_document', { index: 'books', id: 'b1', document: { title: 'dune', year: 1965, tag: 'sf' } });
    assert.equal(withId.isError, false);
    assert.equal(toolJson(withId).result, 'created');
    assert.equal(toolJson(await call('get_document', { index: 'books', id: 'b1' }))._source.title, 'dune');
    const noId = await call('index_document', { index: 'books', document: { title: 'emma', year: 1815, tag: 'classic' } });
    assert.equal(noId.isError, false);
    const autoId = toolJson(noId)._id;
    assert.ok(autoId.length > 0);
    const seen = toolJson(await call('search', { index: 'books', query: { match: { title: 'emma' } } }));
    assert.deepEqual(seen.hits.hits.map((h) => h._id), [autoId]);

    const bulk = await call('bulk_index', {
      index: 'books',
      documents: [
        { id: 'b2', doc: { title: 'ubik', year: 1969, tag: 'sf' } },
        { doc: { title: 'persuasion', year: 1817, tag: 'classic' } },
        { id: 'b3', doc: { title: 'solaris', year: 1961, tag: 'sf' } },
      ],
    });
    assert.equal(bulk.isError, false);
    const items = toolJson(bulk).items;
    // Items answer in request order; the id-less one gets a generated id (which may
    // start with any letter, so it is told apart by position, not by prefix).
    assert.equal(items.length, 3);
    assert.equal(items[0].index._id, 'b2');
    assert.equal(items[2].index._id, 'b3');
    assert.ok(!['b2', 'b3'].includes(items[1].index._id) && items[1].index._id.length > 0);

    const countAll = toolJson(await call('count', { index: 'books' }));
    assert.equal(countAll.count, 5);
    const countSf = toolJson(await call('count', { index: 'books', query: { term: { tag: 'sf' } } }));
    assert.equal(countSf.count, 3);

    // Convenience fields.
    const conv = toolJson(
      await call('search', {
        index: 'books',
        query: { term: { tag: 'sf' } },
        size: 2,
        from: 0,
        sort: [{ year: 'asc' }],
        aggs: { tags: { terms: { field: 'tag' } } },
        _source: ['title'],
      }),
    );
    assert.deepEqual(conv.hits.hits.map((h) => h._source), [{ title: 'solaris' }, { title: 'dune' }]);
    assert.deepEqual(conv.aggregations.tags.buckets, [{ key: 'sf', doc_count: 3 }]);
    // A full body, and with both given only the body counts.
    const full = toolJson(await call('search', { index: 'books', body: { query: { ids: { values: ['b2'] } } } }));
    assert.deepEqual(full.hits.hits.map((h) => h._id), ['b2']);
    const both = toolJson(
      await call('search', { index: 'books', body: { query: { ids: { values: ['b3'] } } }, query: { term: { tag: 'classic' } }, size: 0 }),
    );
    assert.deepEqual(both.hits.hits.map((h) => h._id), ['b3']);

    const del = await call('delete_document', { index: 'books', id: 'b2' });
    assert.equal(del.isError, false);
    assert.equal(toolJson(del).result, 'deleted');
    assert.equal(toolJson(await call('count', { index: 'books' })).count, 4);
    const gone = await call('get_document', { index: 'books', id: 'b2' });
    assert.equal(gone.isError, true);
    assert.equal(toolJson(gone).found, false);

    const list = toolJson(await call('list_indices', {}));
    const row = list.find((r) => r.index === 'books');
    assert.equal(Number(row['docs.count']), 4);
    const health = await call('cluster_health', {});
    assert.equal(health.isError, false);
    assert.ok(['green', 'yellow'].includes(toolJson(health).status));
    const stats = await call('server_stats', {});
    assert.equal(stats.isError, false);
    assert.equal(toolJson(stats).dialects.mcp_port, Number(new URL(mcpUrl).port));

    // No embedding service here: the neural leg fails in the REST layer, and the tool's error
    // flag follows the REST status it answered with.
    let hybrid;
    const sent = await recordedDuring(
      async () => {
        hybrid = await call('hybrid_search', { index: 'books', text: 'dune', text_field: 'title', vector_field: 'vec', k: 3, size: 2.5 });
      },
      { bodies: true },
    );
    assert.deepEqual(sent, [
      [
        'POST /books/_search',
        '{"size":10,"query":{"hybrid":{"queries":[{"match":{"title":"dune"}},{"neural":{"vec":{"query_text":"dune","k":3}}}]}}}',
      ],
    ]);
    assert.equal(hybrid.isError, (toolJson(hybrid).status ?? 200) >= 400, toolText(hybrid));

    const dropped = await call('delete_index', { index: 'books' });
    assert.equal(dropped.isError, false);
    assert.equal((await rest('HEAD', '/books')).status, 404);
    // A REST 404 comes back as a result with the REST error body.
    const missing = await call('get_mapping', { index: 'books' });
    assert.equal(missing.isError, true);
    assert.equal(toolJson(missing).status, 404);
    assert.equal(toolJson(missing).error.type, 'index_not_found_exception');
  });

  test('writes refresh unless refresh is the boolean false', async () => {
    const call = (name, args) => client.callTool({ name, arguments: args });
    const refreshes = async (args) => {
      const seen = await recordedDuring(async () => {
        const r = await call('index_document', { index: 'rfx', document: { n: 1 }, ...args });
        assert.equal(r.isError, false, toolText(r));
      });
      assert.equal(seen.at(-1), 'POST /rfx/_doc');
      return seen.includes('POST /rfx/_refresh');
    };
    assert.equal(await refreshes({}), true);
    assert.equal(await refreshes({ refresh: true }), true);
    assert.equal(await refreshes({ refresh: false }), false);
    assert.equal(await refreshes({ refresh: 'false' }), true);
    await rest('DELETE', '/rfx');
  });

  test('argument errors, unknown tools and REST failures are results with isError', async () => {
    const cases = [
      ['get_document', { index: 'x' }, 'id'],
      ['get_document', { index: 'x', id: 7 }, 'id'],
      ['get_mapping', {}, 'index'],
      ['get_mapping', { index: 3 }, 'index'],
      ['get_mapping', { index: '' }, 'index'],
      ['count', { index: '_all' }, 'index'],
      ['index_document', { index: 'x' }, 'document'],
      ['bulk_index', { index: 'x' }, 'documents'],
      ['bulk_index', { index: 'x', documents: { doc: {} } }, 'documents (must be an array)'],
      ['bulk_index', { index: 'x', documents: [{ doc: {} }, { id: 'a' }] }, 'documents[].doc'],
      ['hybrid_search', { index: 'x', text: 't', text_field: 'f' }, 'vector_field'],
      ['hybrid_search', { index: 'x', text: 1, text_field: 'f', vector_field: 'v' }, 'text'],
    ];
    for (const [name, args, arg] of cases) {
      const r = await client.callTool({ name, arguments: args });
      assert.equal(r.isError, true, `${name} ${JSON.stringify(args)}`);
      assert.deepEqual(toolJson(r), { error: `missing or invalid required argument: ${arg}` }, `${name} ${JSON.stringify(args)}`);
    }
    assert.equal((await rest('HEAD', '/x')).status, 404, 'no argument error reached the REST API');

    const unknown = await client.callTool({ name: 'drop_everything', arguments: {} });
    assert.equal(unknown.isError, true);
    assert.deepEqual(toolJson(unknown), { error: 'unknown tool: drop_everything' });

    const missing = await client.callTool({ name: 'get_document', arguments: { index: 'nowhere', id: '1' } });
    assert.equal(missing.isError, true);
    assert.equal(toolJson(missing).status, 404);
  });
});

// A raw JSON-RPC request with id 1 unless given.
async function rawRpc(msg, opts = {}) {
  return raw({ body: { jsonrpc: '2.0', id: 1, ...msg }, ...opts });
}

describe('MCP endpoint over raw HTTP', () => {
  test('HTTP level: methods, paths and keys', async () => {
    const get = await raw({ method: 'GET' });
    assert.equal(get.status, 405);
    assert.equal(get.text, '{"error":"MCP endpoint \u2014 POST JSON-RPC to /mcp"}');
    assert.equal(get.bytes.length, 50);
    const put = await raw({ method: 'PUT', body: '{}' });
    assert.deepEqual([put.status, put.text], [405, '{"error":"POST required"}']);
    const other = await raw({ path: '/other', body: '{}' });
    assert.deepEqual([other.status, other.text], [404, '{"error":"unknown MCP path; POST to /mcp"}']);
    for (const path of ['/', '/mcp/', '/mcp?x=1']) {
      const r = await rawRpc({ method: 'ping', id: 'p' }, { path });
      assert.deepEqual([r.status, r.json], [200, { jsonrpc: '2.0', id: 'p', result: {} }], path);
    }
    for (const path of ['/', '/mcp']) {
      const r = await rawRpc({ method: 'ping' }, { path, key: null });
      assert.equal(r.status, 401, path);
      const bad = await rawRpc({ method: 'ping' }, { path, key: 'wrong' });
      assert.equal(bad.status, 401, path);
    }
    // The "api-key" header stands in for a bearer token on dialect ports.
    const viaHeader = await rawRpc({ method: 'ping' }, { key: null, headers: { 'api-key': ADMIN } });
    assert.equal(viaHeader.status, 200);
  });

  test('JSON-RPC level: envelopes and errors', async () => {
    const cases = [
      ['not json', '{"jsonrpc":', { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'parse error' } }],
      ['empty body', '', { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'parse error' } }],
      ['batch', '[]', { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'invalid request: missing method' } }],
      ['no method', '{}', { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'invalid request: missing method' } }],
      ['method not a string', '{"id":4,"method":5}', { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'invalid request: missing method' } }],
      ['unknown method', '{"id":5,"method":"resources/list"}', { jsonrpc: '2.0', id: 5, error: { code: -32601, message: 'method not found' } }],
      ['id null echoed', '{"id":null,"method":"ping"}', { jsonrpc: '2.0', id: null, result: {} }],
      ['object id echoed', '{"id":{"a":[1]},"method":"ping"}', { jsonrpc: '2.0', id: { a: [1] }, result: {} }],
      ['call without name', '{"id":6,"method":"tools/call","params":{"arguments":{}}}', { jsonrpc: '2.0', id: 6, error: { code: -32602, message: 'missing tool name' } }],
      ['call without params', '{"id":7,"method":"tools/call"}', { jsonrpc: '2.0', id: 7, error: { code: -32602, message: 'missing tool name' } }],
    ];
    for (const [what, body, want] of cases) {
      const r = await raw({ body });
      assert.equal(r.status, 200, what);
      assert.deepEqual(r.json, want, what);
    }

    // Notifications (no "id"), whatever their method, are accepted without a body and not run.
    assert.equal((await rest('PUT', '/keepme')).status, 200);
    for (const body of ['{"method":"notifications/initialized"}', '{"method":"tools/call","params":{"name":"delete_index","arguments":{"index":"keepme"}}}']) {
      const r = await raw({ body });
      assert.deepEqual([r.status, r.bytes.length], [202, 0], body);
    }
    assert.equal((await rest('HEAD', '/keepme')).status, 200);
    await rest('DELETE', '/keepme');

    const init = await rawRpc({ method: 'initialize', params: {} });
    assert.deepEqual(Object.keys(init.json.result), ['protocolVersion', 'capabilities', 'serverInfo', 'instructions']);
    assert.equal(init.json.result.protocolVersion, '2025-06-18');
    const echoed = await rawRpc({ method: 'initialize', params: { protocolVersion: 'anything-at-all' } });
    assert.equal(echoed.json.result.protocolVersion, 'anything-at-all');
    assert.equal(echoed.text.indexOf('"jsonrpc":"2.0","id":1,"result"'), 1);
  });

  test('a page of another origin is refused before anything runs; local origins pass', async () => {
    const create = { method: 'tools/call', params: { name: 'create_index', arguments: { index: 'evil-made' } } };
    for (const origin of ['http://evil.example', 'null', 'http://localhost.evil.example', 'https://127.0.0.2:9']) {
      const r = await rawRpc(create, { headers: { Origin: origin } });
      assert.deepEqual([r.status, r.text], [403, '{"error":"origin not allowed"}'], origin);
    }
    assert.equal((await rest('HEAD', '/evil-made')).status, 404);
    for (const origin of ['http://localhost:3000', 'http://127.0.0.1', 'http://[::1]:8080']) {
      const r = await rawRpc({ method: 'ping' }, { headers: { Origin: origin } });
      assert.equal(r.status, 200, origin);
    }
  });
});

describe('MCP arguments never change the route', () => {
  let client;
  before(async () => {
    ({ client } = await connect());
    assert.equal((await rest('PUT', '/docs/_doc/d1?refresh=true', { t: 'keep' })).status, 201);
  });
  after(async () => {
    await client?.close();
    await rest('DELETE', '/docs');
  });
  const call = (name, args) => client.callTool({ name, arguments: args });

  test('an index name cannot reach another route or index', async () => {
    const seen = await recordedDuring(async () => {
      for (const index of ['docs/_doc/d1', '_snapshot/r/s', '_all', '']) {
        const r = await call('delete_index', { index });
        assert.equal(r.isError, true, index);
      }
    });
    assert.equal((await rest('GET', '/docs/_doc/d1')).json._source.t, 'keep');
    // Only the name that is no argument error reaches the REST API, as one (missing) index.
    assert.deepEqual(seen, ['DELETE /docs%2F_doc%2Fd1']);
  });

  test('ids keep "/", "?", "#", "%" and ".." inside their segment', async () => {
    for (const id of ['a/b?x=1#y', '100%', '..', '../_doc/d1']) {
      const r = await call('index_document', { index: 'docs', id, document: { t: id } });
      assert.equal(r.isError, false, id);
      assert.equal(toolJson(r)._id, id);
      const back = await rest('GET', `/docs/_doc/${encodeURIComponent(id)}`);
      assert.equal(back.status, 200, id);
      assert.equal(back.json._source.t, id);
      const viaTool = toolJson(await call('get_document', { index: 'docs', id }));
      assert.equal(viaTool._id, id);
    }
    assert.equal((await rest('GET', '/docs/_doc/d1')).json._source.t, 'keep');
    const empty = await call('delete_document', { index: 'docs', id: '' });
    assert.deepEqual(toolJson(empty), { error: 'missing or invalid required argument: id' });
  });

  test('a bulk id cannot break out of its action line', async () => {
    const id = 'x"},"_index":"other';
    const r = await call('bulk_index', { index: 'docs', documents: [{ id, doc: { t: 'bulk' } }, { id: 'nl\n{"delete":{}}', doc: { t: 'nl' } }] });
    assert.equal(r.isError, false, toolText(r));
    const back = await rest('GET', `/docs/_doc/${encodeURIComponent(id)}`);
    assert.equal(back.status, 200);
    assert.equal(back.json._index, 'docs');
    assert.equal((await rest('HEAD', '/other')).status, 404);
    assert.equal((await rest('GET', `/docs/_doc/${encodeURIComponent('nl\n{"delete":{}}')}`)).json._source.t, 'nl');
  });

  test('an unknown tool name with quotes stays inside its string', async () => {
    const r = await rawRpc({ method: 'tools/call', params: { name: 'a"b' } });
    const result = r.json.result;
    assert.equal(result.isError, true);
    assert.deepEqual(JSON.parse(result.content[0].text), { error: 'unknown tool: a"b' });
  });

  test('field names with quotes stay inside the hybrid, count and search bodies', async () => {
    const hybrid = toolJson(await call('hybrid_search', { index: 'docs', text: 'q"}', text_field: 't"x', vector_field: 'v"y' }));
    assert.equal(typeof hybrid.status, 'number');
    assert.notEqual(hybrid.error?.type, 'parse_exception');
    const counted = toolJson(await call('count', { index: 'docs', query: { term: { 't"': 'x"' } } }));
    assert.equal(counted.count, 0);
  });
});

describe('MCP with scoped keys', () => {
  before(async () => {
    assert.equal((await rest('PUT', '/logs-a/_doc/1?refresh=true', { m: 'one' })).status, 201);
    assert.equal((await rest('PUT', '/secret/_doc/1?refresh=true', { m: 'hidden' })).status, 201);
  });
  after(async () => {
    await rest('DELETE', '/logs-a');
    await rest('DELETE', '/secret');
  });

  test('a read key searches but cannot write or delete', async () => {
    const { client } = await connect(READER);
    try {
      const found = await client.callTool({ name: 'search', arguments: { index: 'logs-a' } });
      assert.equal(found.isError, false);
      assert.equal(toolJson(found).hits.total.value, 1);
      for (const [name, args] of [
        ['delete_index', { index: 'logs-a' }],
        ['index_document', { index: 'logs-a', id: '2', document: { m: 'two' } }],
        ['bulk_index', { index: 'logs-a', documents: [{ id: '3', doc: {} }] }],
        ['delete_document', { index: 'logs-a', id: '1' }],
      ]) {
        const r = await client.callTool({ name, arguments: args });
        assert.equal(r.isError, true, name);
        const body = toolJson(r);
        assert.equal(body.status, 403, name);
        assert.equal(body.error.type, 'security_exception', name);
      }
      assert.equal((await rest('GET', '/logs-a/_count')).json.count, 1);
      // The console's statistics are the administrator's.
      assert.equal((await client.callTool({ name: 'server_stats', arguments: {} })).isError, true);
    } finally {
      await client.close();
    }
  });

  test('a write key writes inside its patterns only', async () => {
    const { client } = await connect(WRITER);
    try {
      const ok = await client.callTool({ name: 'index_document', arguments: { index: 'logs-a', id: '2', document: { m: 'two' } } });
      assert.equal(ok.isError, false, toolText(ok));
      assert.equal(toolJson(await client.callTool({ name: 'count', arguments: { index: 'logs-a' } })).count, 2);
      for (const [name, args] of [
        ['index_document', { index: 'secret', id: '2', document: { m: 'x' } }],
        ['delete_index', { index: 'secret' }],
        ['create_index', { index: 'elsewhere' }],
        ['search', { index: 'secret' }],
      ]) {
        const r = await client.callTool({ name, arguments: args });
        assert.equal(r.isError, true, name);
        assert.equal(toolJson(r).status, 403, name);
      }
      assert.equal((await rest('GET', '/secret/_count')).json.count, 1);
      assert.equal((await rest('HEAD', '/elsewhere')).status, 404);
    } finally {
      await client.close();
    }
  });
});

describe('MCP under a small request memory budget', () => {
  let small;
  let port;
  before(async () => {
    port = await freePort();
    small = await startServer({
      config: { 'server.api-key': ADMIN, 'dialects.mcp-port': String(port), 'search.max-request-mb': '1' },
    });
  });
  after(async () => {
    await small?.stop();
  });

  test('a call that runs out of its memory budget is refused 429 as a JSON-RPC error', async () => {
    const documents = Array.from({ length: 3000 }, (_, i) => ({ id: `d${i}`, doc: { t: 'x'.repeat(20) } }));
    const post = async (msg) => {
      const res = await fetch(`http://127.0.0.1:${port}/mcp`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${ADMIN}`, 'content-type': 'application/json' },
        body: JSON.stringify({ jsonrpc: '2.0', ...msg }),
      });
      return [res.status, await res.json()];
    };
    const [status, body] = await post({ id: 3, method: 'tools/call', params: { name: 'bulk_index', arguments: { index: 'big', documents } } });
    assert.equal(status, 429);
    assert.deepEqual(body.error, { code: -32603, message: 'request exceeded the per-request memory budget (search.max-request-mb)' });
    assert.deepEqual(await post({ id: 4, method: 'ping' }), [200, { jsonrpc: '2.0', id: 4, result: {} }]);
  });
});
