// Migration throughput: copying one index of N documents (default 200,000) from a source
// server A into server B through the console's migration API, side by side with loading the
// same documents into B with "_bulk" (500 documents per request, one request after the other
// over one keep-alive connection, the page size the copy uses). Both sides end when B holds
// every document. Prints one table row per side and the ratio copy / _bulk.
//
// The source A is a second server process holding the documents when it serves scroll
// pages; a server without scroll cursors is replaced by a small in-process source that serves
// the same documents as precomputed scroll pages (the table says which one ran).
//
// Env: KVL_BIN (server binary), BENCH_DOCS (200000), ROUNDS (1).
import http from 'node:http';

import { req as send, startServer as start } from './lib.mjs';

const BIN = process.env.KVL_BIN;
const DOCS = Number(process.env.BENCH_DOCS ?? 200000);
const ROUNDS = Number(process.env.ROUNDS ?? 1);
const PAGE = 500;
const MAPPING = { mappings: { properties: { title: { type: 'text' }, tag: { type: 'keyword' }, n: { type: 'long' }, price: { type: 'double' } } } };
const WORDS = ['river', 'stone', 'lamp', 'quiet', 'north', 'amber', 'field', 'signal', 'paper', 'orbit', 'cedar', 'harbor'];

const doc = (i) => ({ title: Array.from({ length: 8 }, (_, k) => WORDS[(i * 7 + k * 5) % WORDS.length]).join(' '), tag: `t${i % 50}`, n: i, price: (i % 1000) / 10 });

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const req = (port, method, target, body) => send(agent, port, method, target, body);
const startServer = (cpu) => start(BIN, { cpu, prefix: 'kvl-bench-mig-' });

// The documents as _bulk bodies of PAGE documents, built once.
const bodies = [];
for (let from = 0; from < DOCS; from += PAGE) {
  let b = '';
  for (let i = from; i < Math.min(DOCS, from + PAGE); i++) b += `{"index":{"_id":"d${i}"}}\n${JSON.stringify(doc(i))}\n`;
  bodies.push(b);
}

async function bulkLoad(port, index) {
  await req(port, 'PUT', `/${index}`, MAPPING);
  const t0 = process.hrtime.bigint();
  for (const b of bodies) {
    const r = await req(port, 'POST', `/${index}/_bulk`, b);
    if (r.status !== 200 || r.json.errors) throw new Error(`bulk failed: ${r.text.slice(0, 300)}`);
  }
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  await req(port, 'POST', `/${index}/_refresh`);
  const count = (await req(port, 'GET', `/${index}/_count`)).json.count;
  if (count !== DOCS) throw new Error(`bulk: ${count} documents, expected ${DOCS}`);
  return secs;
}

async function copy(port, sourceUrl, name, target) {
  const t0 = process.hrtime.bigint();
  const st = await req(port, 'POST', '/_console/migrate/start', { source_type: 'opensearch', url: sourceUrl, indexes: [name] });
  if (st.status !== 200) throw new Error(`start refused: ${st.text}`);
  let status;
  for (;;) {
    status = (await req(port, 'GET', '/_console/migrate/status')).json;
    if (status.state !== 'running') break;
    await new Promise((r) => setTimeout(r, 10));
  }
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  const ix = status.indexes[0];
  if (status.state !== 'done' || ix.target_count !== DOCS) throw new Error(`copy: ${JSON.stringify(status)}`);
  if (ix.target !== target) throw new Error(`copy went to ${ix.target}`);
  return secs;
}

// A stand-in source serving the documents as scroll pages computed once.
async function startPageSource() {
  const pages = [];
  for (let p = 0; p * PAGE < DOCS; p++) {
    const hits = [];
    for (let i = p * PAGE; i < Math.min(DOCS, (p + 1) * PAGE); i++) hits.push({ _index: 'src', _id: `d${i}`, _score: 1, _source: doc(i) });
    pages.push(JSON.stringify({ _scroll_id: `p${p + 1}`, hits: { total: { value: DOCS }, hits } }));
  }
  pages.push(JSON.stringify({ _scroll_id: `p${pages.length + 1}`, hits: { total: { value: DOCS }, hits: [] } }));
  const answer = (res, text) => { res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) }); res.end(text); };
  const server = http.createServer((rq, res) => {
    let body = '';
    rq.on('data', (d) => (body += d));
    rq.on('end', () => {
      if (rq.url === '/src/_count') return answer(res, JSON.stringify({ count: DOCS }));
      if (rq.url === '/src/_mapping') return answer(res, JSON.stringify({ src: MAPPING }));
      if (rq.url === '/src/_settings') return answer(res, JSON.stringify({ src: { settings: { index: {} } } }));
      if (rq.url.startsWith('/src/_search')) return answer(res, pages[0]);
      if (rq.url === '/_search/scroll') return answer(res, pages[Math.min(pages.length - 1, Number(JSON.parse(body).scroll_id.slice(1)))]);
      res.writeHead(404).end('{}');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, stop: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

if (!BIN) { console.error('migrate_http.mjs: set KVL_BIN'); process.exit(1); }
const B = await startServer(0);
const A = await startServer(1);
let source;
let sourceKind;
try {
  await bulkLoad(A.port, 'src');
  const probe = await req(A.port, 'POST', '/src/_search?scroll=2m', { size: 1, query: { match_all: {} } });
  if (probe.status === 200 && probe.json?._scroll_id) {
    source = { url: `http://127.0.0.1:${A.port}`, stop: async () => {} };
    sourceKind = 'server A';
  } else {
    source = await startPageSource();
    sourceKind = 'page source (A has no scroll)';
  }
  const rows = [];
  for (let round = 0; round < ROUNDS; round++) {
    const bulkSecs = await bulkLoad(B.port, `bulked${round}`);
    const copySecs = await copy(B.port, source.url, 'src', 'src');
    await req(B.port, 'DELETE', '/src');
    rows.push({ bulk: DOCS / bulkSecs, copy: DOCS / copySecs });
  }
  const med = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const bulk = med(rows.map((r) => r.bulk));
  const cp = med(rows.map((r) => r.copy));
  console.log(`| side | docs | docs/s |`);
  console.log(`|---|---|---|`);
  console.log(`| _bulk into B (500/request) | ${DOCS} | ${bulk.toFixed(0)} |`);
  console.log(`| migrate copy, ${sourceKind} -> B | ${DOCS} | ${cp.toFixed(0)} |`);
  console.log(`ratio copy/_bulk: ${(cp / bulk).toFixed(2)} (pass >= 0.5, world-class >= 0.8)`);
} finally {
  await source?.stop();
  await A.stop();
  await B.stop();
  agent.destroy();
}
