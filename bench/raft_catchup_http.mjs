// What it costs a new node to catch up from a snapshot, by the size of the store: for each size
// in BENCH_SIZES (default 60,000, 120,000, 200,000 and 1,000,000 documents), a fresh three-node
// raft cluster whose log is checkpointed close behind its end ("cluster.raft-compact-retain"
// 1,000) is loaded with that many small documents through "_bulk" (2,000 items a call, four
// clients), and then, BENCH_ROUNDS times (default 3), a new empty node is added as a learner:
// the leader has none of the records it needs in its log any more, so the learner is brought up
// by a snapshot of the whole store. Timed: from the add-learner call until the learner has
// applied everything the leader committed and counts every document.
//
// Also timed, on the learner: the install, from the moment its staging record appears in its
// cluster folder ("install.staging", present from the first chunk taken until the staged
// indexes have replaced the old ones) until it is gone. The catch-up adds to it the leader's export and the transfer.
//
// Prints per size the median install and catch-up times, their spread and their time per
// 100,000 documents, and for each the ratio of the largest to the smallest time per document
// (1 is a cost linear in the store; pass for the install: 1.5 or less). Env: KVL_BIN (server
// binary), BENCH_SIZES (comma list), BENCH_ROUNDS.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { freePort, req, startServer } from './lib.mjs';

const BIN = process.env.KVL_BIN;
const SIZES = (process.env.BENCH_SIZES ?? '60000,120000,200000,1000000').split(',').map(Number);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const ITEMS = 2000;
const WRITERS = 4;
const PASS = 1.5;
const MAPPING = { mappings: { properties: { n: { type: 'long' }, tag: { type: 'keyword' } } } };
// Harness limits only: a catch-up that takes this long has failed outright.
const CATCH_UP_MS = 30 * 60 * 1000;
const GONE_MS = 60 * 1000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
const CLUSTER = { 'cluster.mode': 'raft', 'cluster.secret': 'bench', 'cluster.raft-compact-retain': 1000, 'cluster.raft-compact-interval-s': 1 };

async function raft(port) {
  try {
    const r = await req(agent, port, 'GET', '/_console/stats');
    return r.status === 200 ? r.json?.raft : undefined;
  } catch {
    return undefined; // not listening (yet)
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

// A write the cluster answers 503 while it is between leaders is sent again, and so is one it
// could not confirm in time (504): every write of the load names its id, so a second run of it
// changes nothing.
async function send(port, method, target, body) {
  for (;;) {
    const r = await req(agent, port, method, target, body);
    if (r.status !== 503 && r.status !== 504) return r;
    await sleep(50);
  }
}

async function load(port, docs) {
  const made = await send(port, 'PUT', '/lag', MAPPING);
  if (made.status !== 200) throw new Error(`index not created: ${made.text.slice(0, 300)}`);
  const calls = Math.ceil(docs / ITEMS);
  let next = 0;
  await Promise.all(
    Array.from({ length: WRITERS }, async () => {
      for (let c = next++; c < calls; c = next++) {
        let body = '';
        for (let i = c * ITEMS; i < Math.min(docs, (c + 1) * ITEMS); i++) body += `{"index":{"_id":"d${i}"}}\n{"n":${i},"tag":"t${i % 100}"}\n`;
        const r = await send(port, 'POST', '/lag/_bulk', body);
        if (r.status !== 200 || r.json.errors) throw new Error(`bulk failed: ${r.status} ${r.text.slice(0, 300)}`);
      }
    }),
  );
}

// The seconds between the first time `file` is seen and the first time it is gone again, once
// stop() is called; 0 when it was never seen. The learner counts every document a moment before
// it removes its staging record, so stop() waits for that removal (a harness limit bounds it).
function lifetime(file) {
  let seen = 0n;
  let gone = 0n;
  let running = true;
  const done = (async () => {
    while (running && !gone) {
      const there = fs.existsSync(file);
      if (there && !seen) seen = process.hrtime.bigint();
      if (!there && seen) gone = process.hrtime.bigint();
      await sleep(10);
    }
  })();
  return async () => {
    const deadline = Date.now() + GONE_MS;
    while (seen && !gone && Date.now() < deadline) await sleep(10);
    running = false;
    await done;
    return seen && gone ? Number(gone - seen) / 1e9 : 0;
  };
}

// One new learner brought up from nothing; resolves with the seconds its install and its whole
// catch-up took.
async function catchUp(voterPorts, leader, docs) {
  const port = await freePort();
  const peers = voterPorts.map((p) => `127.0.0.1:${p}`).join(',');
  const conf = { ...CLUSTER, 'cluster.peers': peers, 'cluster.raft-learner': 'true' };
  const learner = await startServer(BIN, { port, conf, prefix: 'kvl-bench-catchup-', signal: 'SIGKILL' });
  try {
    const { commit_index: target } = await raft(leader);
    const install = lifetime(path.join(learner.dir, 'cluster', 'install.staging'));
    const t0 = process.hrtime.bigint();
    const added = await req(agent, leader, 'POST', '/_cluster/raft/add-learner', { host: '127.0.0.1', port });
    if (added.status !== 200) throw new Error(`add-learner: ${added.status} ${added.text}`);
    await waitFor(async () => (await raft(port))?.last_applied >= target, CATCH_UP_MS, 'the learner to apply everything');
    await waitFor(async () => (await req(agent, port, 'GET', '/lag/_count')).json?.count === docs, CATCH_UP_MS, 'every document on the learner');
    const all = Number(process.hrtime.bigint() - t0) / 1e9;
    return { install: await install(), all };
  } finally {
    await learner.stop();
  }
}

async function measure(docs) {
  const ports = [await freePort(), await freePort(), await freePort()];
  const peers = ports.map((p) => `127.0.0.1:${p}`).join(',');
  const voters = await Promise.all(ports.map((port) => startServer(BIN, { port, conf: { ...CLUSTER, 'cluster.peers': peers }, prefix: 'kvl-bench-catchup-', signal: 'SIGKILL' })));
  try {
    const leader = await waitFor(async () => {
      for (const p of ports) if ((await raft(p))?.role === 'leader') return p;
      return 0;
    }, 60000, 'a leader');
    await load(leader, docs);
    // Every record the learner needs lies behind the leader's checkpoint.
    await waitFor(async () => {
      const s = await raft(leader);
      return s?.base_index > 0 && s.last_applied === s.commit_index;
    }, 120000, 'a checkpoint on the leader');
    const times = [];
    for (let r = 0; r < ROUNDS; r++) times.push(await catchUp(ports, leader, docs));
    return { docs, times };
  } finally {
    for (const v of voters) await v.stop();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

if (!BIN) throw new Error('KVL_BIN must name the server binary');
console.log(`raft catch-up by snapshot: a new learner of a 3-node cluster, median of ${ROUNDS}; ${os.cpus()[0]?.model ?? 'cpu ?'}, ${os.release()}`);
const per = { install: [], all: [] };
const figure = (docs, xs, kind) => {
  const m = median(xs);
  const per100k = (m * 100000) / docs;
  per[kind].push(per100k);
  return `${m.toFixed(2)} s (${Math.min(...xs).toFixed(2)}-${Math.max(...xs).toFixed(2)}), ${per100k.toFixed(2)} s per 100,000`;
};
for (const size of SIZES) {
  const { docs, times } = await measure(size);
  console.log(
    `${String(docs).padStart(8)} docs: install ${figure(docs, times.map((t) => t.install), 'install')}` +
      `   catch-up ${figure(docs, times.map((t) => t.all), 'all')}`,
  );
}
const ratio = (xs) => Math.max(...xs) / Math.min(...xs);
const r = ratio(per.install);
console.log(`largest / smallest time per document: install ${r.toFixed(2)} (pass: ${PASS} or less) ${r <= PASS ? 'PASS' : 'FAIL'}   catch-up ${ratio(per.all).toFixed(2)}`);
agent.destroy();
