// How far the server's memory grows under concurrent heavy searches, against its budget of all
// requests: for each mix and transport, peak resident-set growth (VmHWM after the run minus
// VmRSS before it, from /proc) beside `search.max-total-request-mb`, with the answers' statuses
// and a good client's success rate beside them. Two binaries run side by side (KVL_BIN_BEFORE
// and KVL_BIN), so one table shows both.
//
//   highlights  HL_CLIENTS (8) clients looping a `_search` of every document of an index of
//               HL_DOCS (20) documents with a HL_MB (5.4) MB text field, highlighting it
//               (number_of_fragments 100,000, fragment_size 10)
//   sorts       32 clients looping a 64-clause sort of 10,000 hits over 20,000 documents
//   composite   8 clients looping a composite page of COMP_SIZE (COMP_KEYS) keys over
//               COMP_KEYS (200,000) keys
//   msearch     64 clients looping a 5-line `_msearch` of 10,000 hits each
//   mix         all four at once
//
// Env: KVL_BIN (after), KVL_BIN_BEFORE (optional), BENCH_SECS (8 per mix), BENCH_MIXES,
// BENCH_TRANSPORTS ("blocking,async"), REQUEST_MB (256), TOTAL_MB (512), and the sizes above.
import fs from 'node:fs';
import http from 'node:http';

import { startServer } from './lib.mjs';

const SECS = Number(process.env.BENCH_SECS ?? 8);
const REQUEST_MB = Number(process.env.REQUEST_MB ?? 256);
const TOTAL_MB = Number(process.env.TOTAL_MB ?? 512);
const HL_DOCS = Number(process.env.HL_DOCS ?? 20);
const HL_MB = Number(process.env.HL_MB ?? 5.4);
const HL_CLIENTS = Number(process.env.HL_CLIENTS ?? 8);
const COMP_KEYS = Number(process.env.COMP_KEYS ?? 200000);
const COMP_SIZE = Number(process.env.COMP_SIZE ?? COMP_KEYS);
const MIXES = (process.env.BENCH_MIXES ?? 'highlights,sorts,composite,msearch,mix').split(',');
const TRANSPORTS = (process.env.BENCH_TRANSPORTS ?? 'blocking,async').split(',');
const BINS = [
  ['before', process.env.KVL_BIN_BEFORE],
  ['after', process.env.KVL_BIN],
].filter(([, b]) => b);

const agent = new http.Agent({ keepAlive: true, maxSockets: 256 });

function send(port, method, path, body) {
  const payload = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
  return new Promise((resolve) => {
    const r = http.request(
      {
        host: '127.0.0.1',
        port,
        method,
        path,
        agent,
        timeout: 60000,
        headers: payload
          ? { 'content-type': path.includes('_bulk') || path.includes('_msearch') ? 'application/x-ndjson' : 'application/json', 'content-length': Buffer.byteLength(payload) }
          : {},
      },
      (res) => {
        const parts = [];
        res.on('data', (d) => parts.push(d));
        res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(parts).toString() }));
        res.on('error', () => resolve({ status: 0, text: '' }));
      },
    );
    r.on('timeout', () => r.destroy(new Error('timeout')));
    r.on('error', () => resolve({ status: 0, text: '' }));
    r.end(payload);
  });
}

function memKb(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return { rss: Number(/VmRSS:\s+(\d+)/.exec(text)[1]), peak: Number(/VmHWM:\s+(\d+)/.exec(text)[1]) };
}

async function bulk(port, lines) {
  const r = await send(port, 'POST', '/_bulk', lines.join('\n') + '\n');
  if (r.status !== 200 || r.text.includes('"errors":true')) throw new Error(`bulk: ${r.text.slice(0, 300)}`);
}

async function load(port) {
  // Big texts: one document a bulk, words that repeat so the highlight marks many of them.
  const words = ['alpha', 'beta', 'gamma', 'delta', 'error', 'omega', 'sigma', 'kappa'];
  const text = Array.from({ length: Math.ceil((HL_MB * 1048576) / 6) }, (_, i) => words[i % 8]).join(' ');
  for (let i = 0; i < HL_DOCS; i++) await bulk(port, [JSON.stringify({ index: { _index: 'big', _id: `b${i}` } }), JSON.stringify({ body: text })]);
  // Small documents with 64 numeric fields for sorts and msearch.
  for (let from = 0; from < 20000; from += 2000) {
    const lines = [];
    for (let i = from; i < from + 2000; i++) {
      const doc = { msg: `line ${i}` };
      for (let f = 0; f < 64; f++) doc[`f${f}`] = (i * (f + 7)) % 997;
      lines.push(JSON.stringify({ index: { _index: 'small', _id: `s${i}` } }), JSON.stringify(doc));
    }
    await bulk(port, lines);
  }
  for (let from = 0; from < COMP_KEYS; from += 5000) {
    const lines = [];
    for (let i = from; i < Math.min(COMP_KEYS, from + 5000); i++)
      lines.push(JSON.stringify({ index: { _index: 'keys', _id: `k${i}` } }), JSON.stringify({ k: `key-${String(i).padStart(8, '0')}` }));
    await bulk(port, lines);
  }
  for (const ix of ['big', 'small', 'keys']) await send(port, 'POST', `/${ix}/_refresh`);
}

const WORKLOADS = {
  highlights: {
    clients: HL_CLIENTS,
    req: ['POST', '/big/_search', { size: HL_DOCS, query: { match: { body: 'error' } }, highlight: { fields: { body: { number_of_fragments: 100000, fragment_size: 10 } } } }],
  },
  sorts: {
    clients: 32,
    req: ['POST', '/small/_search', { size: 10000, sort: Array.from({ length: 64 }, (_, f) => ({ [`f${f}`]: f % 2 ? 'desc' : 'asc' })) }],
  },
  composite: {
    clients: 8,
    req: ['POST', '/keys/_search', { size: 0, aggs: { c: { composite: { size: COMP_SIZE, sources: [{ k: { terms: { field: 'k' } } }] } } } }],
  },
  msearch: {
    clients: 64,
    req: ['POST', '/_msearch', Array.from({ length: 5 }, () => '{"index":"small"}\n{"size":10000}').join('\n') + '\n'],
  },
};

async function loop(port, [method, path, body], until, statuses) {
  while (Date.now() < until) {
    const r = await send(port, method, path, body);
    statuses[r.status] = (statuses[r.status] ?? 0) + 1;
  }
}

async function runMix(port, pid, mix) {
  const parts = mix === 'mix' ? Object.keys(WORKLOADS) : [mix];
  const before = memKb(pid).rss;
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const until = Date.now() + SECS * 1000;
  const statuses = {};
  const good = {};
  const runs = [];
  for (const p of parts) {
    const w = WORKLOADS[p];
    const n = mix === 'mix' ? Math.max(1, Math.ceil(w.clients / 2)) : w.clients;
    for (let i = 0; i < n; i++) runs.push(loop(port, w.req, until, statuses));
  }
  // A good client beside them: a one-hit search.
  runs.push(loop(port, ['POST', '/small/_search', { size: 1 }], until, good));
  await Promise.all(runs);
  const peak = memKb(pid).peak;
  const goodAll = Object.values(good).reduce((a, b) => a + b, 0);
  return {
    growthMb: Math.round((peak - before) / 1024),
    statuses: Object.entries(statuses).map(([s, n]) => `${s}x${n}`).join(' '),
    good: `${good[200] ?? 0}/${goodAll}`,
  };
}

const rows = [];
for (const transport of TRANSPORTS) {
  for (const [label, bin] of BINS) {
    const srv = await startServer(bin, {
      conf: {
        'search.max-request-mb': REQUEST_MB,
        'search.max-total-request-mb': TOTAL_MB,
        'search.max-buckets': 65535,
        ...(transport === 'async' ? { 'server.async': 'true' } : {}),
      },
    });
    try {
      await load(srv.port);
      for (const mix of MIXES) {
        const r = await runMix(srv.port, srv.pid, mix);
        rows.push({ transport, mix, binary: label, ...r });
        console.error(`${transport} ${mix} ${label}: +${r.growthMb} MB (${r.statuses}; good ${r.good})`);
      }
    } finally {
      await srv.stop();
    }
  }
}

console.log(`\nPeak RSS growth against the budget of all requests (${TOTAL_MB} MB; ${REQUEST_MB} MB per request), ${SECS} s a mix`);
console.log('| transport | mix | ' + BINS.map(([l]) => `${l}: growth MB | ${l}: answers | ${l}: good`).join(' | ') + ' |');
console.log('|---|---|' + BINS.map(() => '---:|---|---|').join('') );
for (const transport of TRANSPORTS) {
  for (const mix of MIXES) {
    const cells = BINS.map(([l]) => {
      const r = rows.find((x) => x.transport === transport && x.mix === mix && x.binary === l);
      return `${r.growthMb} | ${r.statuses} | ${r.good}`;
    });
    console.log(`| ${transport} | ${mix} | ${cells.join(' | ')} |`);
  }
}
