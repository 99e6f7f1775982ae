// A request without a valid key on a dialect port is answered 401 in that dialect's own error
// shape, with the challenge, so each official client reports an authentication failure in its
// own terms; the main port keeps its own body. One server runs all five dialects.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Pinecone } from '@pinecone-database/pinecone';
import { Client as McpClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { QdrantClient } from '@qdrant/js-client-rest';
import { algoliasearch } from 'algoliasearch';
import { ChromaClient, ChromaUnauthorizedError } from 'chromadb';

import { freePort, startServer } from './lib/server.mjs';

const ADMIN = 'dialect-admin-key';
const COLS = '/api/v2/tenants/default_tenant/databases/default_database/collections';

// The message every dialect words its 401 with: the header its clients send the key in.
const missing = (how) => `missing or invalid API key; send it as ${how}`;

describe('401 on dialect ports', () => {
  let srv;
  const ports = {};
  before(async () => {
    for (const d of ['qdrant', 'pinecone', 'chroma', 'algolia', 'mcp']) ports[d] = await freePort();
    srv = await startServer({
      config: {
        'server.api-key': ADMIN,
        'security.keys': 'reader|reader-secret|*|read',
        ...Object.fromEntries(Object.entries(ports).map(([d, p]) => [`dialects.${d}-port`, String(p)])),
      },
    });
  });
  after(async () => srv?.stop());

  async function raw(port, method, path, headers = {}, body) {
    const res = await fetch(`http://127.0.0.1:${port}${path}`, {
      method,
      headers: body === undefined ? headers : { 'content-type': 'application/json', ...headers },
      body,
    });
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {}
    return { status: res.status, text, json, challenge: res.headers.get('www-authenticate') };
  }

  test('each dialect answers in its own shape, without a key and with a wrong one', async () => {
    const rpcPing = '{"jsonrpc":"2.0","id":1,"method":"ping"}';
    const rows = [
      // [dialect, method, path, body, how the key is sent, expected body]
      ['qdrant', 'GET', '/collections', undefined, (k) => ({ 'api-key': k }),
        { status: { error: missing('api-key: <key>') }, time: 0 }],
      ['pinecone', 'POST', '/describe_index_stats', '{}', (k) => ({ 'Api-Key': k }),
        { code: 401, message: missing('Api-Key: <key>') }],
      ['chroma', 'GET', COLS, undefined, (k) => ({ authorization: `Bearer ${k}` }),
        { error: 'AuthError', message: missing('Authorization: Bearer <key>') }],
      ['algolia', 'GET', '/1/indexes', undefined, (k) => ({ 'x-algolia-api-key': k, 'x-algolia-application-id': 'app' }),
        { message: missing('x-algolia-api-key: <key>'), status: 401 }],
      ['mcp', 'POST', '/mcp', rpcPing, (k) => ({ authorization: `Bearer ${k}` }),
        { jsonrpc: '2.0', id: null, error: { code: -32001, message: missing('Authorization: Bearer <key>') } }],
    ];
    for (const [dialect, method, path, body, keyed, expected] of rows) {
      for (const [what, headers] of [['no key', {}], ['a wrong key', keyed('not-the-key')]]) {
        const r = await raw(ports[dialect], method, path, headers, body);
        assert.equal(r.status, 401, `${dialect}, ${what}: ${r.text}`);
        assert.deepEqual(r.json, expected, `${dialect}, ${what}`);
        assert.match(r.challenge ?? '', /^Bearer realm="korvanel"/, `${dialect}, ${what}`);
      }
      // The header the message names is the one that works.
      const ok = await raw(ports[dialect], method, path, keyed(ADMIN), body);
      assert.equal(ok.status, 200, `${dialect} with the key: ${ok.text}`);
    }
    // The main port keeps its own body.
    const main = await raw(srv.port, 'GET', '/_cat/indices');
    assert.equal(main.status, 401);
    assert.equal(main.json.error.type, 'security_exception');
  });

  test('the official clients report an authentication failure', async () => {
    const qdrant = new QdrantClient({ url: `http://127.0.0.1:${ports.qdrant}`, apiKey: 'wrong', checkCompatibility: false });
    await assert.rejects(qdrant.getCollections(), (e) => {
      assert.equal(e.status, 401, String(e));
      assert.deepEqual(e.data, { status: { error: missing('api-key: <key>') }, time: 0 });
      return true;
    });

    const pinecone = new Pinecone({ apiKey: 'wrong', maxRetries: 0 }).index({ name: 'pinecone', host: `http://127.0.0.1:${ports.pinecone}` });
    await assert.rejects(pinecone.describeIndexStats(), (e) => {
      assert.equal(e.name, 'PineconeAuthorizationError', String(e));
      return true;
    });

    const chroma = new ChromaClient({ host: '127.0.0.1', port: ports.chroma, ssl: false, headers: { Authorization: 'Bearer wrong' } });
    await assert.rejects(chroma.listCollections(), (e) => {
      assert.ok(e instanceof ChromaUnauthorizedError, String(e));
      return true;
    });

    const algolia = algoliasearch('app', 'wrong', { hosts: [{ url: `127.0.0.1:${ports.algolia}`, accept: 'readWrite', protocol: 'http' }] });
    await assert.rejects(algolia.listIndices(), (e) => {
      assert.equal(e.status, 401, String(e));
      // The client shows the body's message as its own.
      assert.equal(e.message, missing('x-algolia-api-key: <key>'));
      return true;
    });

    const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${ports.mcp}/mcp`), {
      requestInit: { headers: { Authorization: 'Bearer wrong' } },
    });
    const mcp = new McpClient({ name: 'kvl-api-test', version: '1.0.0' });
    await assert.rejects(mcp.connect(transport), (e) => {
      assert.equal(e.code, 401, String(e));
      assert.ok(String(e).includes(missing('Authorization: Bearer <key>')), String(e));
      return true;
    });
    await transport.close().catch(() => {});
  });
});
