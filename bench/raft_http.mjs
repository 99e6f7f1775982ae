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
import http from 'node:http';

import { freePort, req, startServer } from './lib.mjs';

const BIN = process.env.KVL_BIN;
const DOCS = Number(process.env.BENCH_DOCS ?? 50000);
const SINGLE = Number(process.env.BENCH_SINGLE ?? 3000);
const CLIENTS = Number(process.env.CLIENTS ?? 8);
const PAGE = 500;
const MAPPING = { mappings: { properties: { title: { type: 'text' }, tag: { type: 'keyword' }, n: { type: 'long' } } } };
const WORDS = ['river', 'stone', 'lamp', 'quiet', 'north', 'amber', 'field', 'signal', 'paper', 'orbit'];
const doc = (i) => ({ title: Array.from({ length: 8 }, (_, k) => WORDS[(i * 7 + k * 3) % WORDS.length]).join(' '), tag: `t${i % 50}`, n: i });

const startNode = (port, conf) => startServer(BIN, { port, conf, prefix: 'kvl-bench-raft-', signal: 'SIGKILL' });

async function startRaft() {
  const ports = [await freePort(), await freePort(), await freePort()];
  const peers = ports.map((p) => `127.0.0.1:${p}`).join(',');
  const nodes = await Promise.all(ports.map((p) => startNode(p, { 'cluster.mode': 'raft', 'cluster.peers': peers, 'cluster.secret': 'bench' })));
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

// A node that has just become leader answers writes 503 until it has caught up ("retry
// shortly"); a client waits and sends again, as any client of a cluster would. Other answers
// are returned at once. The wait counts in the request's time.
async function send(agent, port, method, path, body) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const r = await req(agent, port, method, path, body);
    if (r.status !== 503 || Date.now() > deadline) return r;
    await new Promise((done) => setTimeout(done, 50));
  }
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const ms = (ns) => Number(ns) / 1e6;

async function bulk(port) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const made = await send(agent, port, 'PUT', '/bulk', MAPPING);
  if (made.status !== 200) throw new Error(`index not created: ${made.text.slice(0, 300)}`);
  const lat = [];
  const t0 = process.hrtime.bigint();
  for (let from = 0; from < DOCS; from += PAGE) {
    let b = '';
    for (let i = from; i < Math.min(DOCS, from + PAGE); i++) b += `{"index":{"_id":"d${i}"}}\n${JSON.stringify(doc(i))}\n`;
    const s = process.hrtime.bigint();
    const r = await send(agent, port, 'POST', '/bulk/_bulk', b);
    lat.push(ms(process.hrtime.bigint() - s));
    if (r.status !== 200 || r.json.errors) throw new Error(`bulk failed: ${r.text.slice(0, 300)}`);
  }
  const secs = ms(process.hrtime.bigint() - t0) / 1000;
  return { rate: DOCS / secs, p50: pct(lat, 50), p99: pct(lat, 99) };
}

async function single(port) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: CLIENTS });
  const made = await send(agent, port, 'PUT', '/single', MAPPING);
  if (made.status !== 200) throw new Error(`index not created: ${made.text.slice(0, 300)}`);
  const lat = [];
  let next = 0;
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: CLIENTS }, async () => {
    for (let i = next++; i < SINGLE; i = next++) {
      const s = process.hrtime.bigint();
      const r = await send(agent, port, 'PUT', `/single/_doc/s${i}`, doc(i));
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
  const one = await startNode(await freePort());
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
