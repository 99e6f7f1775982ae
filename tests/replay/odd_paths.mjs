// Odd paths on the Chroma and Algolia ports, old binary against new: every method over path
// shapes the routers must read alike (prefixes, tenant and database words, one to ten
// segments, names beginning with "_", percent-encoded segments, doubled and trailing slashes,
// collection ids, and the Algolia "*" index however it is spelled), with the admin key, both
// scoped keys, no key and a wrong one.
//
//   node tests/replay/odd_paths.mjs --old OLD_BINARY --new NEW_BINARY [replay options]
//
// Writes the request list to a temporary file and hands it to replay.mjs (same servers, keys,
// masks, summary and exit status; any further option goes to it too). Paths are sent exactly
// as written ("raw"), so their percent-encoding reaches the servers unchanged.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const requests = [];
const req = (area, port, key, method, p, extra = {}) => requests.push({ area, port, key, method, path: p, raw: true, ...extra });

// ---- Chroma -----------------------------------------------------------------------------------
// The id a collection is also known by: the name's SHA-256 laid out as a version-4 UUID.
function collectionId(name) {
  const d = crypto.createHash('sha256').update(name).digest();
  d[6] = (d[6] & 0x0f) | 0x40;
  d[8] = (d[8] & 0x3f) | 0x80;
  const h = d.subarray(0, 16).toString('hex');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const C = '/api/v2/tenants/default_tenant/databases/default_database/collections';
// c-one: the reader may read it, the writer not write it; c-w1: both; other: neither.
const COLLECTIONS = ['c-one', 'c-w1', 'other'];
const record = { ids: ['sweep'], embeddings: [[0.1, 0.2, 0.3]], documents: ['a sweep record'] };
function chromaSetup(area) {
  for (const name of COLLECTIONS) {
    req(area, 'chroma', 'admin', 'POST', C, { body: { name, get_or_create: true } });
    req(area, 'chroma', 'admin', 'POST', `${C}/${name}/upsert`, { body: record });
  }
}

const METHODS = ['GET', 'POST', 'PUT', 'DELETE', 'PATCH', 'HEAD'];
const KEYS = ['admin', 'reader', 'writer', 'none', 'wrong'];

const paths = new Set();
const add = (p) => paths.add(p);
// The fixed routes and their near misses, under each prefix.
for (const prefix of ['/api/v2', '/api/v1', '/api', '/api/v2/', '/api//v2', '/api/v2x', '/API/v2', '']) {
  for (const tail of ['', '/', '/heartbeat', '/heartbeat/', '//heartbeat', '/version', '/pre-flight-checks', '/auth/identity', '/auth//identity', '/auth', '/identity', '/reset', '/reset/', '/%68eartbeat', '/_heartbeat'])
    add(prefix + tail);
}
// Tenant and database levels: the words around them, one to four segments.
for (const t of ['tenants', 'tenantsXYZ', 'tenants_', 'tenant', 'Tenants', '%74enants', '_tenants'])
  for (const rest of ['', '/t1', '/t1/databases', '/t1/database', '/t1/_databases', '/t1/databases/d1', '/_t/databases/_d', '/t%201/databases/d%2F1'])
    for (const form of [(s) => `/api/v2/${s}`, (s) => `/api/v2/${s}/`, (s) => `/api/v2//${s}`, (s) => `/api/v2/${s.replace('/', '//')}`]) add(form(t + rest));
// Collection levels: five to ten segments over the collection words, names and operations.
const names = ['c-one', 'c-w1', 'other', 'missing', 'by-id', '_x', '%63-one', collectionId('c-one'), collectionId('c-w1').toUpperCase(), collectionId('nothing')];
const ops = ['add', 'upsert', 'update', 'delete', 'get', 'query', 'count', 'foo', '_count', '%61dd', 'by-id'];
const DB = '/api/v2/tenantsX/t/databases/d';
for (const word of ['collections', 'collections_count', 'collections_countX', '_collections', 'collection']) {
  add(`${DB}/${word}`);
  add(`${DB}/${word}/`);
  for (const n of names) {
    add(`${DB}/${word}/${n}`);
    add(`${DB}/${word}/${n}/`);
  }
  add(`${DB}/${word}/c-one/get/x/y/z`);
}
for (const n of names) {
  for (const op of ops) add(`${DB}/collections/${n}/${op}`);
  add(`${DB}/collections/by-id/${n}`);
  add(`${DB}/collections/by-id/${n}/get`);
  add(`${DB}/collections//by-id//${n}//`);
}
for (const n of ['c-one', 'c-w1', 'other']) {
  // Eight to ten segments: what follows the operation.
  for (const op of ['add', 'get', 'count', 'foo']) {
    add(`${DB}/collections/${n}/${op}/x`);
    add(`${DB}/collections/${n}/${op}/x/y`);
    add(`${DB}/collections/${n}/${op}/x/y/z`);
    add(`${DB}/collections/${n}/${op}//x/`);
  }
  add(`${DB}/collections/by-id/${n}/x/y/z`);
  add(`${DB}/collections_count/${n}/x/y/z/w`);
}

let area = 'chroma/setup';
chromaSetup(area);
for (const method of METHODS) {
  area = `chroma/${method}`;
  for (const p of paths) {
    for (const key of KEYS) {
      // POST carries a record (written, read back or refused, by the route), the others nothing.
      req(area, 'chroma', key, method, p, method === 'POST' ? { body: record } : {});
      // A delete that reached a collection is undone, so later requests find the same state.
      if ((key === 'admin' || key === 'writer') && p.includes('collections/') && (method === 'DELETE' || (method === 'POST' && /\/delete$/.test(p)))) chromaSetup(area);
    }
  }
}

// ---- Algolia: the "*" index -------------------------------------------------------------------
const A = 'algolia/star';
req(A, 'algolia', 'admin', 'POST', '/1/indexes/shop-w1/batch', { body: { requests: [{ action: 'addObject', body: { objectID: 'o1', name: 'quiet river' } }] } });
// An objectID of its own, so a route that takes the body for an object saves it under a known id.
const queries = { objectID: 'q1', requests: [{ indexName: 'shop-w1', query: 'river' }] };
for (const star of ['*', '%2A', '%2a', '%252A', '**', '*x', '_*'])
  for (const tail of ['', '/', '/queries', '/queries/', '/queries/x', '/query', '/o1', '/settings', '/batch', '/task/1', '/queries/x/y'])
    for (const method of METHODS)
      for (const key of KEYS) req(A, 'algolia', key, method, `/1/indexes/${star}${tail}`, method === 'POST' || method === 'PUT' ? { body: queries } : {});
for (const p of ['/1/indexes//*/queries', '/1//indexes/*/queries', '/1/indexes/*//queries', '/2/indexes/*/queries', '/1/index/*/queries'])
  for (const key of KEYS) req(A, 'algolia', key, 'POST', p, { body: queries });

// ---- run --------------------------------------------------------------------------------------
const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-odd-paths-')), 'recording.json');
fs.writeFileSync(file, '[\n' + requests.map((r) => JSON.stringify(r)).join(',\n') + '\n]\n');
console.log(`odd paths: ${requests.length} requests (${paths.size} Chroma paths)`);
const run = spawnSync(process.execPath, [path.join(here, 'replay.mjs'), '--recording', file, ...process.argv.slice(2)], { stdio: 'inherit' });
fs.rmSync(path.dirname(file), { recursive: true, force: true });
process.exit(run.status ?? 2);
