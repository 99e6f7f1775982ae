// What a long raft log costs: a three-node raft cluster on default settings with a short log
// (BENCH_SMALL records, default 1,000) beside one with a long log (BENCH_RECORDS, default
// 200,000), in one run on one machine. Records are written through "_bulk" as calls of 1,000
// index items over 200 ids, so the log grows while the index stays small.
//
// For each log, once every node has applied it (and, for a log long enough to be checkpointed,
// once every node has taken its first checkpoint):
//   idle:    the leader's CPU seconds per second over BENCH_IDLE_S (default 10) quiet seconds,
//            from /proc/<pid>/stat (what heartbeats to caught-up followers cost);
//   restart: every node stopped (SIGTERM) and started again at once, until every node answers,
//            all follow one leader and every node has applied what that leader committed.
// Prints both figures per log and the ratios long / short (a log that costs nothing per record
// gives about 1). Env: KVL_BIN (server binary), BENCH_RECORDS, BENCH_SMALL, BENCH_IDLE_S.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { freePort, req } from './lib.mjs';

const BIN = process.env.KVL_BIN;
const LONG = Number(process.env.BENCH_RECORDS ?? 200000);
const SHORT = Number(process.env.BENCH_SMALL ?? 1000);
const IDLE_S = Number(process.env.BENCH_IDLE_S ?? 10);
const NODES = 3;
const ITEMS = 1000;
const IDS = 200;
const WRITERS = 4;
// A log is first checkpointed once more than 8,192 + 1,024 + 64 records are applied.
const CHECKPOINTED = 9280;
const TICK = 100; // clock ticks per second of /proc/<pid>/stat on Linux

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });

// One node: its process, started again on the same data folder by start().
function node(port, peers, dir) {
  const argv = Object.entries({
    'server.host': '127.0.0.1',
    'server.port': port,
    'data.dir': dir,
    'server.api-key': 'none',
    'cluster.mode': 'raft',
    'cluster.peers': peers,
    'cluster.secret': 'bench',
  }).map(([k, v]) => `-Dkorvanel.config.${k}=${v}`);
  const n = { port, proc: null, exited: null };
  n.start = () => {
    n.proc = spawn(BIN, argv, { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
    n.exited = new Promise((r) => n.proc.on('exit', r));
  };
  n.stop = async (signal = 'SIGTERM') => {
    if (n.proc.exitCode === null && n.proc.signalCode === null) n.proc.kill(signal);
    await n.exited;
  };
  return n;
}

async function stats(port) {
  try {
    const r = await req(agent, port, 'GET', '/_console/stats');
    return r.status === 200 ? r.json?.raft : undefined;
  } catch {
    return undefined; // not listening (yet)
  }
}

// Polls until every node answers, one leader is followed by all in its term, and every node
// applied what it committed; resolves with the leader's index.
async function settledCluster(nodes, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const infos = await Promise.all(nodes.map((n) => stats(n.port)));
    if (infos.every(Boolean)) {
      const leaders = infos.map((x, i) => (x.role === 'leader' ? i : -1)).filter((i) => i >= 0);
      if (leaders.length === 1) {
        const L = leaders[0];
        const addr = `127.0.0.1:${nodes[L].port}`;
        const { term, commit_index: commit } = infos[L];
        const follow = infos.every((x, i) => i === L || (x.term === term && x.leader === addr));
        if (follow && commit > 0 && infos.every((x) => x.last_applied >= commit)) return L;
      }
    }
    if (Date.now() > deadline) throw new Error(`cluster not settled in ${timeoutMs} ms: ${JSON.stringify(infos)}`);
    await sleep(50);
  }
}

// A write the cluster answers 503 while it is between leaders is sent again.
async function send(port, method, target, body) {
  for (;;) {
    const r = await req(agent, port, method, target, body);
    if (r.status !== 503) return r;
    await sleep(50);
  }
}

const cpuSeconds = (pid) => {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICK; // utime, stime
};

async function measure(records) {
  const ports = [];
  for (let i = 0; i < NODES; i++) ports.push(await freePort());
  const peers = ports.map((p) => `127.0.0.1:${p}`).join(',');
  const dirs = ports.map(() => fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-bench-raftlog-')));
  const nodes = ports.map((p, i) => node(p, peers, dirs[i]));
  try {
    nodes.forEach((n) => n.start());
    // A new leader's first record commits at once: a fresh cluster settles too.
    let L = await settledCluster(nodes, 60000);
    const made = await send(nodes[L].port, 'PUT', '/big', { mappings: { properties: { n: { type: 'long' } } } });
    if (made.status !== 200) throw new Error(`index not created: ${made.text.slice(0, 300)}`);
    const calls = Math.ceil(records / ITEMS);
    let next = 0;
    await Promise.all(
      Array.from({ length: WRITERS }, async () => {
        for (let c = next++; c < calls; c = next++) {
          const n = Math.min(ITEMS, records - c * ITEMS);
          const body = Array.from({ length: n }, (_, k) => `{"index":{"_id":"d${k % IDS}"}}\n{"n":${c * ITEMS + k}}\n`).join('');
          const r = await send(nodes[L].port, 'POST', '/big/_bulk', body);
          if (r.status !== 200 || r.json.errors) throw new Error(`bulk failed: ${r.status} ${r.text.slice(0, 300)}`);
        }
      }),
    );
    L = await settledCluster(nodes, 60000);
    if (records > CHECKPOINTED) {
      // The steady state of a long log: every node has checkpointed it.
      const deadline = Date.now() + 90000;
      while (!(await Promise.all(nodes.map((n) => stats(n.port)))).every((x) => x?.base_index > 0)) {
        if (Date.now() > deadline) throw new Error('no checkpoint within 90 s');
        await sleep(500);
      }
    }
    const info = await stats(nodes[L].port);

    // Idle: nothing but the cluster's own traffic.
    const pid = nodes[L].proc.pid;
    const c0 = cpuSeconds(pid);
    const t0 = process.hrtime.bigint();
    await sleep(IDLE_S * 1000);
    const idle = (cpuSeconds(pid) - c0) / (Number(process.hrtime.bigint() - t0) / 1e9);

    // Restart: all stopped, all started at once.
    for (const n of nodes) await n.stop('SIGTERM');
    const r0 = process.hrtime.bigint();
    nodes.forEach((n) => n.start());
    await settledCluster(nodes, 600000);
    const restart = Number(process.hrtime.bigint() - r0) / 1e9;
    return { records, last_seq: info.last_seq, earliest_seq: info.earliest_seq, segments: info.segments, idle, restart };
  } finally {
    for (const n of nodes) if (n.proc) await n.stop('SIGKILL');
    for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
  }
}

if (!BIN) throw new Error('KVL_BIN must name the server binary');
const short = await measure(SHORT);
const long = await measure(LONG);
console.log(`raft log cost: ${NODES} nodes, default settings; records through _bulk of ${ITEMS} items over ${IDS} ids`);
for (const r of [short, long]) {
  console.log(
    `log ${String(r.records).padStart(7)} records (last_seq ${r.last_seq}, earliest_seq ${r.earliest_seq}, ${r.segments} segments):` +
      `  idle leader ${r.idle.toFixed(4)} CPU s/s   restart ${r.restart.toFixed(2)} s`,
  );
}
console.log(`long / short: idle leader CPU ${(long.idle / short.idle).toFixed(2)}   restart ${(long.restart / short.restart).toFixed(2)}   (pass: 2 or less; about 1 is world-class)`);
agent.destroy();
