// Raft write cost: the same writes against one node alone and against a three-node raft
// cluster (every write answered once a majority holds it and the leader applied it), in one
// run on one machine.
//
//   bulk:   BENCH_DOCS documents (default 50,000) as "_bulk" requests of 500, one after the
//           other over one keep-alive connection to the (leader) node;
//   single: BENCH_SINGLE documents (default 3,000) as single-document PUTs from CLIENTS
//           (default 8) concurrent keep-alive connections.
//
// Prints, per setup and kind, documents per second and the p50 / p99 request latency, then the
// ratio raft / single node. Env: KVL_BIN (server binary), BENCH_DOCS, BENCH_SINGLE, CLIENTS.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const BIN = process.env.KVL_BIN;
const DOCS = Number(process.env.BENCH_DOCS ?? 50000);
const SINGLE = Number(process.env.BENCH_SINGLE ?? 3000);
const CLIENTS = Number(process.env.CLIENTS ?? 8);
const PAGE = 500;
const MAPPING = { mappings: { properties: { title: { type: 'text' }, tag: { type: 'keyword' }, n: { type: 'long' } } } };
const WORDS = ['river', 'stone', 'lamp', 'quiet', 'north', 'amber', 'field', 'signal', 'paper', 'orbit'];
const doc = (i) => ({ title: Array.from({ length: 8 }, (_, k) => WORDS[(i * 7 + k * 3) % WORDS.length]).join(' '), tag: `t${i % 50}`, n: i });

function req(agent, port, method, target, body) {
  const payload = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const r = http.request({ host: '127.0.0.1', port, method, path: target, agent, headers: payload ? { 'content-type': target.includes('_bulk') ? 'application/x-ndjson' : 'application/json', 'content-length': Buffer.byteLength(payload) } : {} }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => {
        const text = Buffer.concat(parts).toString();
        let json;
        try { json = JSON.parse(text); } catch {}
        resolve({ status: res.statusCode, json, text });
      });
    });
    r.on('error', reject);
    if (payload) r.write(payload);
    r.end();
  });
}

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function startServer(port, extra = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-bench-raft-'));
  const conf = { 'server.host': '127.0.0.1', 'server.port': port, 'data.dir': dir, 'server.api-key': 'none', ...extra };
  const proc = spawn(BIN, Object.entries(conf).map(([k, v]) => `-Dkorvanel.config.${k}=${v}`), { cwd: dir, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  const deadline = Date.now() + 20000;
  while (!out.includes('listening on ')) {
    if (Date.now() > deadline || proc.exitCode !== null) throw new Error(`server did not start: ${out}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return { port, stop: async () => { proc.kill('SIGKILL'); await new Promise((r) => proc.on('exit', r)); fs.rmSync(dir, { recursive: true, force: true }); } };
}

async function startRaft() {
  const ports = [await freePort(), await freePort(), await freePort()];
  const peers = ports.map((p) => `127.0.0.1:${p}`).join(',');
  const nodes = await Promise.all(ports.map((p) => startServer(p, { 'cluster.mode': 'raft', 'cluster.peers': peers, 'cluster.secret': 'bench' })));
  const agent = new http.Agent({ keepAlive: true });
  const deadline = Date.now() + 20000;
  for (;;) {
    for (const n of nodes) {
      const s = await req(agent, n.port, 'GET', '/_console/stats');
      if (s.json?.raft?.role === 'leader') return { nodes, leader: n.port };
    }
    if (Date.now() > deadline) throw new Error('no raft leader');
    await new Promise((r) => setTimeout(r, 100));
  }
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const ms = (ns) => Number(ns) / 1e6;

async function bulk(port) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  await req(agent, port, 'PUT', '/bulk', MAPPING);
  const lat = [];
  const t0 = process.hrtime.bigint();
  for (let from = 0; from < DOCS; from += PAGE) {
    let b = '';
    for (let i = from; i < Math.min(DOCS, from + PAGE); i++) b += `{"index":{"_id":"d${i}"}}\n${JSON.stringify(doc(i))}\n`;
    const s = process.hrtime.bigint();
    const r = await req(agent, port, 'POST', '/bulk/_bulk', b);
    lat.push(ms(process.hrtime.bigint() - s));
    if (r.status !== 200 || r.json.errors) throw new Error(`bulk failed: ${r.text.slice(0, 300)}`);
  }
  const secs = ms(process.hrtime.bigint() - t0) / 1000;
  return { rate: DOCS / secs, p50: pct(lat, 50), p99: pct(lat, 99) };
}

async function single(port) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: CLIENTS });
  await req(agent, port, 'PUT', '/single', MAPPING);
  const lat = [];
  let next = 0;
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: CLIENTS }, async () => {
    for (let i = next++; i < SINGLE; i = next++) {
      const s = process.hrtime.bigint();
      const r = await req(agent, port, 'PUT', `/single/_doc/s${i}`, doc(i));
      lat.push(ms(process.hrtime.bigint() - s));
      if (r.status !== 201) throw new Error(`write failed: ${r.status} ${r.text.slice(0, 300)}`);
    }
  }));
  const secs = ms(process.hrtime.bigint() - t0) / 1000;
  return { rate: SINGLE / secs, p50: pct(lat, 50), p99: pct(lat, 99) };
}

if (!BIN) throw new Error('KVL_BIN must name the server binary');
const results = {};
{
  const one = await startServer(await freePort());
  try {
    results.one = { bulk: await bulk(one.port), single: await single(one.port) };
  } finally {
    await one.stop();
  }
}
{
  const cl = await startRaft();
  try {
    results.raft = { bulk: await bulk(cl.leader), single: await single(cl.leader) };
  } finally {
    for (const n of cl.nodes) await n.stop();
  }
}
const row = (setup, kind, r) => console.log(`${setup.padEnd(12)} ${kind.padEnd(7)} ${r.rate.toFixed(0).padStart(9)} docs/s   p50 ${r.p50.toFixed(2).padStart(8)} ms   p99 ${r.p99.toFixed(2).padStart(8)} ms`);
console.log(`raft writes: ${DOCS} docs in _bulk of ${PAGE}; ${SINGLE} single PUTs from ${CLIENTS} clients`);
for (const kind of ['bulk', 'single']) {
  row('one node', kind, results.one[kind]);
  row('raft 3 nodes', kind, results.raft[kind]);
  console.log(`${''.padEnd(12)} ${kind.padEnd(7)} raft / one node: ${(results.raft[kind].rate / results.one[kind].rate).toFixed(2)}`);
}
