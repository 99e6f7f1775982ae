// Deletions over HTTP: what a "_bulk" of deletes, single DELETEs and external-version writes
// cost, beside a "_bulk" of plain index actions (the ingest road, which deletions must not slow).
//
// Each side is a server binary (KVL_BIN, and BASE_BIN to compare with another build); the sides
// are interleaved (A B A B ...), each round on a fresh server pinned to CPU 0 with the driver on
// CPU 1, and the table gives the median of each measurement per side.
//
//   node bench/delete_http.mjs            # KVL_BIN only
//   BASE_BIN=/tmp/old/bin/korvanel node bench/delete_http.mjs
//
// Then, on this side only, a churn of CHURN (default 1,000,000) deletions that each leave a
// remembered version (external versions of missing ids) under gc_deletes 2s: the process's
// resident memory and the file of remembered deletions are reported as the churn goes and once
// the window has passed, which must stay bounded by about one window of deletions.
//
// Env: DOCS (documents loaded and deleted, default 100000), SINGLE (single DELETEs, 1000),
//      ROUNDS (3), CHURN (0 to skip).
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { req, startServer } from './lib.mjs';

const DOCS = Number(process.env.DOCS ?? 100000);
const SINGLE = Number(process.env.SINGLE ?? 1000);
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const CHURN = Number(process.env.CHURN ?? 1000000);
const PER = 1000;
const sides = [['this', process.env.KVL_BIN], ['base', process.env.BASE_BIN]].filter(([, b]) => b);
if (sides.length === 0) throw new Error('KVL_BIN must name the server binary');

const indexBody = (from, n, prefix) =>
  Array.from({ length: n }, (_, i) => `{"index":{"_id":"${prefix}${from + i}"}}\n{"n":${from + i},"tag":"t${(from + i) % 7}"}\n`).join('');
const deleteBody = (from, n, prefix, ext) =>
  Array.from({ length: n }, (_, i) => `{"delete":{"_id":"${prefix}${from + i}"${ext ? `,"version":${ext},"version_type":"external"` : ''}}}\n`).join('');

async function timed(agent, port, bodies) {
  const t0 = process.hrtime.bigint();
  for (const b of bodies) {
    const r = await req(agent, port, 'POST', '/bench/_bulk', b);
    if (r.status !== 200 || r.json?.errors) throw new Error(`bulk failed: ${r.status} ${r.text.slice(0, 300)}`);
  }
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

async function round(bin) {
  const srv = await startServer(bin, { cpu: os.cpus().length >= 3 ? 0 : undefined, conf: { 'zvec.optimize-interval-s': 20 } });
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  try {
    await req(agent, srv.port, 'PUT', '/bench', { mappings: { properties: { n: { type: 'integer' }, tag: { type: 'keyword' } } } });
    const batches = (fn) => Array.from({ length: Math.ceil(DOCS / PER) }, (_, k) => fn(k * PER, Math.min(PER, DOCS - k * PER)));
    const out = {};
    out['bulk index, docs/s'] = DOCS / (await timed(agent, srv.port, batches((f, n) => indexBody(f, n, 'a'))));
    out['bulk delete, docs/s'] = DOCS / (await timed(agent, srv.port, batches((f, n) => deleteBody(f, n, 'a'))));
    await timed(agent, srv.port, batches((f, n) => indexBody(f, n, 'b')));
    out['bulk delete external, docs/s'] = DOCS / (await timed(agent, srv.port, batches((f, n) => deleteBody(f, n, 'b', 5))));
    // Index again over the deleted ids: the ingest road right after deletions.
    out['bulk index over deleted ids, docs/s'] = DOCS / (await timed(agent, srv.port, batches((f, n) => indexBody(f, n, 'a'))));
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < SINGLE; i++) {
      const r = await req(agent, srv.port, 'DELETE', `/bench/_doc/a${i}`);
      if (r.status !== 200) throw new Error(`DELETE failed: ${r.status} ${r.text}`);
    }
    out['single DELETE, ms each'] = Number(process.hrtime.bigint() - t0) / 1e6 / SINGLE;
    return out;
  } finally {
    agent.destroy();
    await srv.stop();
  }
}

const results = new Map(sides.map(([name]) => [name, []]));
for (let r = 0; r < ROUNDS; r++) for (const [name, bin] of sides) results.get(name).push(await round(bin));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const keys = Object.keys(results.get(sides[0][0])[0]);
console.log(`cpu: ${os.cpus()[0]?.model}; docs ${DOCS}, ${PER} per request, rounds ${ROUNDS}`);
console.log(['measurement', ...sides.map(([n]) => n), ...(sides.length > 1 ? ['this/base'] : [])].join(' | '));
for (const k of keys) {
  const m = sides.map(([n]) => median(results.get(n).map((o) => o[k])));
  const cells = m.map((x) => (x >= 100 ? x.toFixed(0) : x.toFixed(3)));
  if (m.length > 1) cells.push((m[0] / m[1]).toFixed(3));
  console.log([k, ...cells].join(' | '));
}

// The churn: resident memory (MiB) and the size of the file of remembered deletions (KiB).
async function churn(bin) {
  const srv = await startServer(bin, { cpu: os.cpus().length >= 3 ? 0 : undefined, conf: { 'zvec.optimize-interval-s': 1 } });
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const rss = () => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${srv.pid}/status`, 'utf8'))[1]) / 1024;
  const fileKiB = () => {
    let n = 0;
    const dir = path.join(srv.dir, 'indices');
    for (const u of fs.readdirSync(dir)) {
      const f = path.join(dir, u, 'tombstones.log');
      if (fs.existsSync(f)) n += fs.statSync(f).size;
    }
    return n / 1024;
  };
  try {
    await req(agent, srv.port, 'PUT', '/churn', { settings: { index: { gc_deletes: '2s' } } });
    const before = rss();
    let peakRss = 0;
    let peakFile = 0;
    const t0 = process.hrtime.bigint();
    for (let from = 0; from < CHURN; from += PER) {
      const r = await req(agent, srv.port, 'POST', '/churn/_bulk', deleteBody(from, Math.min(PER, CHURN - from), 'c', 3));
      if (r.status !== 200) throw new Error(`churn bulk failed: ${r.status} ${r.text.slice(0, 300)}`);
      if ((from / PER) % 50 === 0) {
        peakRss = Math.max(peakRss, rss());
        peakFile = Math.max(peakFile, fileKiB());
      }
    }
    const secs = Number(process.hrtime.bigint() - t0) / 1e9;
    const atEnd = [rss(), fileKiB()];
    await new Promise((r) => setTimeout(r, 4000));
    console.log(`churn: ${CHURN} remembered deletions in ${secs.toFixed(1)} s (${(CHURN / secs).toFixed(0)}/s), gc_deletes 2s`);
    console.log(`  resident MiB: before ${before.toFixed(0)}, peak ${peakRss.toFixed(0)}, at the end ${atEnd[0].toFixed(0)}, window passed ${rss().toFixed(0)}`);
    console.log(`  file KiB: peak ${peakFile.toFixed(0)}, at the end ${atEnd[1].toFixed(0)}, window passed ${fileKiB().toFixed(0)}`);
  } finally {
    agent.destroy();
    await srv.stop();
  }
}

if (CHURN > 0) await churn(sides[0][1]);
