// What replicas and checkpoints cost writers, for one server binary beside another (a build of
// main, say) in the same run: each measurement runs on one binary, then on the other, rounds
// alternating where a measurement is short.
//
//   stand-by lag:   single-primary, three nodes; BENCH_LAG_DOCS (200,000) small documents
//                   written to the primary through "_bulk" (2,000 items a call, four clients);
//                   timed from the end of the load until a stand-by that was up all along
//                   counts every document (given up after BENCH_LAG_MAX_S, 600 s: then the
//                   figure says how many it held). Also what it held when the load ended.
//   checkpoints:    raft, three nodes, checkpoints every 5 s ("raft-compact-interval-s" 5,
//                   "raft-compact-retain" 1,000; the background optimiser kept off); for each
//                   size in BENCH_CP_SIZES (100,000 and
//                   1,000,000) the store is loaded, then one client writes 20-document bulks
//                   one after the other for BENCH_CP_S (40 s) while the leader's base_index is
//                   watched: the largest latency of a write that waited while the base moved,
//                   the largest and the median over that time, and how many checkpoints fell
//                   in it.
//   mixed bulk:     one node; a _bulk of 250 items over 125 ids, index and delete items
//                   alternating, against the same items grouped (all index items, then all
//                   delete items): median time per request over BENCH_ROUNDS (7) rounds.
//   raft deletes:   raft, three nodes; 250 documents written, then deleted by one _bulk of 250
//                   delete items, timed until answered (the leader answers once they are
//                   applied): median over BENCH_ROUNDS rounds.
//   restart:        raft, three nodes, no checkpoint; 121 documents behind a tail of
//                   BENCH_TAIL_RECORDS (16,000) index and delete records, every node killed and
//                   started again: seconds until all three listen and hold every document.
//
// Env: KVL_BIN (the binary measured), KVL_BASE_BIN (the one to compare with; none: KVL_BIN
// alone), BENCH_ONLY (comma list of lag,checkpoints,mixed,deletes,restart), and the sizes
// above.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';

import { req, startServer, freePort } from './lib.mjs';

const BIN = process.env.KVL_BIN;
const BASE = process.env.KVL_BASE_BIN;
const ONLY = new Set((process.env.BENCH_ONLY ?? 'lag,checkpoints,mixed,deletes,restart').split(','));
const LAG_DOCS = Number(process.env.BENCH_LAG_DOCS ?? 200000);
const LAG_MAX_S = Number(process.env.BENCH_LAG_MAX_S ?? 600);
const CP_SIZES = (process.env.BENCH_CP_SIZES ?? '100000,1000000').split(',').map(Number);
const CP_S = Number(process.env.BENCH_CP_S ?? 40);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 7);
const TAIL_RECORDS = Number(process.env.BENCH_TAIL_RECORDS ?? 16000);
const ITEMS = 2000;
const WRITERS = 4;
const MAPPING = { mappings: { properties: { n: { type: 'long' }, tag: { type: 'keyword' } } } };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
const now = () => Number(process.hrtime.bigint()) / 1e6;

async function stats(port) {
  try {
    const r = await req(agent, port, 'GET', '/_console/stats');
    return r.status === 200 ? r.json : undefined;
  } catch {
    return undefined;
  }
}

async function waitFor(pred, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A write refused while the cluster is between leaders or primaries (503), or not confirmed in
// time (504), is sent again: every write names its ids, so a second run changes nothing.
async function send(port, method, target, body) {
  for (;;) {
    const r = await req(agent, port, method, target, body);
    if (r.status !== 503 && r.status !== 504) return r;
    await sleep(50);
  }
}

async function count(port, index) {
  const r = await req(agent, port, 'GET', `/${index}/_count`);
  return r.status === 200 ? r.json.count : -1;
}

// Three nodes of one cluster on `bin`; `conf` adds settings. restart(i) starts node i again
// on its port and data folder once it was killed, waiting as long as its start-up takes.
async function cluster(bin, conf) {
  const ports = [await freePort(), await freePort(), await freePort()];
  const peers = ports.map((p) => `127.0.0.1:${p}`).join(',');
  const opts = (port) => ({ port, conf: { 'cluster.secret': 'bench', 'cluster.peers': peers, ...conf }, prefix: 'kvl-bench-apply-', signal: 'SIGKILL' });
  const nodes = await Promise.all(ports.map((port) => startServer(bin, opts(port))));
  return {
    nodes,
    restart: async (i) => {
      nodes[i] = await startServer(bin, { ...opts(nodes[i].port), dir: nodes[i].dir, startMs: 600000 });
    },
    stop: async () => { for (const n of nodes) await n.stop(); },
  };
}

async function raftLeader(nodes) {
  return waitFor(async () => {
    for (const n of nodes) if ((await stats(n.port))?.raft?.role === 'leader') return n;
    return undefined;
  }, 60000, 'a leader');
}

async function load(port, index, docs, from = 0) {
  const calls = Math.ceil(docs / ITEMS);
  let next = 0;
  await Promise.all(
    Array.from({ length: WRITERS }, async () => {
      for (let c = next++; c < calls; c = next++) {
        let body = '';
        for (let i = from + c * ITEMS; i < from + Math.min(docs, (c + 1) * ITEMS); i++) body += `{"index":{"_id":"d${i}"}}\n{"n":${i},"tag":"t${i % 100}"}\n`;
        const r = await send(port, 'POST', `/${index}/_bulk`, body);
        if (r.status !== 200 || r.json.errors) throw new Error(`bulk failed: ${r.status} ${r.text.slice(0, 300)}`);
      }
    }),
  );
}

// ---- the measurements ----------------------------------------------------------------------

async function standbyLag(bin) {
  const cl = await cluster(bin, {});
  try {
    // The primary is the node whose "host:port" is the bytewise smallest of the live ones.
    const primary = [...cl.nodes].sort((a, b) => (`127.0.0.1:${a.port}` < `127.0.0.1:${b.port}` ? -1 : 1))[0];
    const made = await send(primary.port, 'PUT', '/lag', MAPPING);
    if (made.status !== 200) throw new Error(`index not created: ${made.text.slice(0, 300)}`);
    const standby = cl.nodes.find((n) => n !== primary);
    const t0 = now();
    await load(primary.port, 'lag', LAG_DOCS);
    const loaded = now();
    const held = await count(standby.port, 'lag');
    let have = held;
    while (have < LAG_DOCS && now() - loaded < LAG_MAX_S * 1000) {
      await sleep(100);
      have = await count(standby.port, 'lag');
    }
    return { load_s: (loaded - t0) / 1000, held, lag_s: (now() - loaded) / 1000, have };
  } finally {
    await cl.stop();
  }
}

async function checkpointStalls(bin, docs) {
  // The background optimiser is kept out of the way: its work would be timed too.
  const quiet = { 'zvec.optimize-threshold-docs': 1e12, 'zvec.optimize-threshold-mb': 1e9, 'zvec.optimize-threshold-segments': 1e9, 'zvec.optimize-emergency-segments': 0 };
  const cl = await cluster(bin, { 'cluster.mode': 'raft', 'cluster.raft-compact-interval-s': 5, 'cluster.raft-compact-retain': 1000, ...quiet });
  try {
    const leader = await raftLeader(cl.nodes);
    const made = await send(leader.port, 'PUT', '/cp', MAPPING);
    if (made.status !== 200) throw new Error(`index not created: ${made.text.slice(0, 300)}`);
    await load(leader.port, 'cp', docs);
    // The load's own checkpoints behind, the store as big as it gets here.
    await sleep(6000);
    // Each write's span, and when the leader's base was seen to move.
    const spans = [];
    const moves = [];
    let base = (await stats(leader.port))?.raft?.base_index ?? 0;
    let watching = true;
    const watcher = (async () => {
      while (watching) {
        const b = (await stats(leader.port))?.raft?.base_index ?? base;
        if (b !== base) {
          moves.push(now());
          base = b;
        }
        await sleep(100);
      }
    })();
    const end = now() + CP_S * 1000;
    for (let k = 0; now() < end; k++) {
      let body = '';
      for (let i = 0; i < 20; i++) body += `{"index":{"_id":"w${(k * 20 + i) % 5000}"}}\n{"n":${k},"tag":"w"}\n`;
      const t = now();
      const r = await send(leader.port, 'POST', '/cp/_bulk', body);
      spans.push([t, now()]);
      if (r.status !== 200 || r.json.errors) throw new Error(`bulk failed: ${r.status} ${r.text.slice(0, 300)}`);
    }
    watching = false;
    await watcher;
    // A write is around a checkpoint when the base moved while it waited (seen up to half a
    // second late: the watcher polls).
    const around = spans.filter(([a, b]) => moves.some((m) => m >= a && m <= b + 500));
    const ms = (xs) => xs.map(([a, b]) => b - a).sort((x, y) => x - y);
    const all = ms(spans);
    const near = ms(around);
    return { max_near_ms: near.length ? near[near.length - 1] : 0, max_ms: all[all.length - 1], p50_ms: all[Math.floor(all.length / 2)], writes: all.length, checkpoints: moves.length };
  } finally {
    await cl.stop();
  }
}

function mixedBodies(round) {
  const items = [];
  for (let i = 0; i < 125; i++) {
    items.push({ index: `{"index":{"_id":"m${round}-${i}"}}\n{"n":${i},"tag":"m"}\n`, del: `{"delete":{"_id":"m${round}-${(i + 62) % 125}"}}\n` });
  }
  return { mixed: items.map((x) => x.index + x.del).join(''), grouped: items.map((x) => x.index).join('') + items.map((x) => x.del).join('') };
}

async function mixedBulk(bin) {
  const srv = await startServer(bin, { prefix: 'kvl-bench-apply-', signal: 'SIGKILL' });
  try {
    await send(srv.port, 'PUT', '/mb', MAPPING);
    const out = { mixed: [], grouped: [] };
    for (let r = -1; r < ROUNDS; r++) {
      for (const kind of ['mixed', 'grouped']) {
        const body = mixedBodies(`${kind}${r}`)[kind];
        const t = now();
        const res = await send(srv.port, 'POST', '/mb/_bulk', body);
        const ms = now() - t;
        if (res.status !== 200) throw new Error(`bulk failed: ${res.status} ${res.text.slice(0, 300)}`);
        if (r >= 0) out[kind].push(ms);
      }
    }
    return out;
  } finally {
    await srv.stop();
  }
}

async function raftDeletes(bin) {
  const cl = await cluster(bin, { 'cluster.mode': 'raft' });
  try {
    const leader = await raftLeader(cl.nodes);
    await send(leader.port, 'PUT', '/rd', MAPPING);
    const out = [];
    for (let r = -1; r < ROUNDS; r++) {
      await load(leader.port, 'rd', 250, 0);
      let body = '';
      for (let i = 0; i < 250; i++) body += `{"delete":{"_id":"d${i}"}}\n`;
      const t = now();
      const res = await send(leader.port, 'POST', '/rd/_bulk', body);
      const ms = now() - t;
      if (res.status !== 200 || res.json.errors) throw new Error(`bulk failed: ${res.status} ${res.text.slice(0, 300)}`);
      if (r >= 0) out.push(ms);
    }
    return out;
  } finally {
    await cl.stop();
  }
}

// A raft store of 121 documents behind a log tail of TAIL_RECORDS index and delete records
// (no checkpoint shortens it), every node killed, then started again: the time until all three
// listen, and until each holds every document as the tail left it.
async function restartTail(bin) {
  const cl = await cluster(bin, { 'cluster.mode': 'raft', 'cluster.raft-compact-interval-s': 3600 });
  try {
    let leader = await raftLeader(cl.nodes);
    await send(leader.port, 'PUT', '/rt', MAPPING);
    const held = new Set();
    for (let k = 0; k < TAIL_RECORDS; k += 500) {
      let body = '';
      for (let j = k; j < Math.min(TAIL_RECORDS, k + 500); j++) {
        if (j % 2 === 0) {
          const id = `d${(j * 7) % 121}`;
          held.add(id);
          body += `{"index":{"_id":"${id}"}}\n{"n":${j},"tag":"r"}\n`;
        } else {
          const id = `d${(j * 13) % 121}`;
          held.delete(id);
          body += `{"delete":{"_id":"${id}"}}\n`;
        }
      }
      const r = await send(leader.port, 'POST', '/rt/_bulk', body);
      if (r.status !== 200) throw new Error(`bulk failed: ${r.status} ${r.text.slice(0, 300)}`);
    }
    const logged = (await stats(leader.port)).raft.last_seq;
    for (const n of cl.nodes) await waitFor(async () => (await stats(n.port))?.raft?.last_applied >= logged, 120000, 'every node to apply the tail');
    for (const n of cl.nodes) await n.kill();
    const t0 = now();
    await Promise.all([0, 1, 2].map((i) => cl.restart(i)));
    const listening = now();
    leader = await raftLeader(cl.nodes);
    for (const n of cl.nodes) await waitFor(async () => (await count(n.port, 'rt')) === held.size, 600000, 'every node to hold the documents');
    return { records: logged, listen_s: (listening - t0) / 1000, ready_s: (now() - t0) / 1000 };
  } finally {
    await cl.stop();
  }
}

// ---- the table -----------------------------------------------------------------------------

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const spread = (xs) => `${Math.min(...xs).toFixed(0)}-${Math.max(...xs).toFixed(0)}`;

if (!BIN) throw new Error('KVL_BIN must name the server binary');
const sides = BASE ? [['base', BASE], ['this', BIN]] : [['this', BIN]];
console.log(`replicas and checkpoints: ${sides.map(([n, b]) => `${n} = ${b}`).join(', ')}`);
console.log(`${os.cpus()[0]?.model ?? 'cpu ?'}, ${os.cpus().length} cores, ${os.release()}, load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
const row = (what, figures) => console.log(`${what.padEnd(46)} ${figures.map((f, i) => `${sides[i][0]}: ${f}`).join('   ')}`);

if (ONLY.has('mixed')) {
  const got = [];
  for (const [, bin] of sides) got.push(await mixedBulk(bin));
  row('_bulk of 250 items, index/delete interleaved', got.map((g) => `${median(g.mixed).toFixed(0)} ms (${spread(g.mixed)})`));
  row('_bulk of the same 250 items grouped', got.map((g) => `${median(g.grouped).toFixed(0)} ms (${spread(g.grouped)})`));
}
if (ONLY.has('deletes')) {
  const got = [];
  for (const [, bin] of sides) got.push(await raftDeletes(bin));
  row('raft: _bulk of 250 deletes, until answered', got.map((g) => `${median(g).toFixed(0)} ms (${spread(g)})`));
}
if (ONLY.has('restart')) {
  const got = [];
  for (const [, bin] of sides) got.push(await restartTail(bin));
  row(`raft restart after a ${TAIL_RECORDS}-record tail`, got.map((g) => `${g.ready_s.toFixed(1)} s until every node holds it (listening after ${g.listen_s.toFixed(1)} s; ${g.records} records)`));
}
if (ONLY.has('lag')) {
  const got = [];
  for (const [, bin] of sides) got.push(await standbyLag(bin));
  row(`stand-by lag after ${LAG_DOCS} docs`, got.map((g) => (g.have >= LAG_DOCS ? `${g.lag_s.toFixed(1)} s` : `> ${LAG_MAX_S} s (${g.have} held)`) + ` (load ${g.load_s.toFixed(1)} s, ${g.held} held at its end)`));
}
if (ONLY.has('checkpoints')) {
  for (const docs of CP_SIZES) {
    const got = [];
    for (const [, bin] of sides) got.push(await checkpointStalls(bin, docs));
    row(`raft, ${docs} docs: largest write latency`, got.map((g) => `${g.max_near_ms.toFixed(0)} ms around ${g.checkpoints} checkpoints, ${g.max_ms.toFixed(0)} ms in all (median ${g.p50_ms.toFixed(0)} ms, ${g.writes} writes)`));
  }
  console.log('pass: the largest latency around checkpoints under 500 ms at 1,000,000 documents, and no growth with the store');
}
agent.destroy();
