// What a restart of a whole raft cluster costs writers: the time from starting all three nodes
// again (after every one was killed) to the first acknowledged write, and which node leads
// then; one binary beside another ("before" and "after" a change) in one table.
//
// Per side and round, on data folders of their own: a three-node raft cluster is loaded with
// BENCH_DOCS (120,000) small documents through "_bulk" (2,000 a request, four clients) into one
// index, every node applies them all, and then all three are killed (SIGKILL) and started again
// at once. From the moment they are spawned, a writer sends one document write to the nodes in
// turn every 100 ms until one is acknowledged ("write"), then creates a brand-new index
// ("new index"); the time to the first elected leader is shown beside them ("leader").
//
// One node is made slow to open its indexes, as a node whose store takes long to open after a
// kill is: with BENCH_SLOW_S (30) above 0, every node's open of the index waits at the start
// (the test hook "recovery.test-hold-file") until the first leader is elected; then the other
// two nodes go on opening, and the leader only BENCH_SLOW_S seconds after the start. The
// worst case: the slowest node leads first. With BENCH_SLOW_S 0 the nodes open as they do.
//
// After each round every node must hold every acknowledged document (checked; a loss stops
// the run). The sides take turns round by round; the table gives each round's figures in
// seconds and whether the slow node led when the first write was acknowledged.
//
// Env: KVL_BIN (the "after" server), KVL_BIN_BEFORE (the "before" server; without it only
// "after" runs), BENCH_DOCS (120000), BENCH_SLOW_S (30), ROUNDS (1).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { freePort, req } from './lib.mjs';

const AFTER = process.env.KVL_BIN && path.resolve(process.env.KVL_BIN);
const BEFORE = process.env.KVL_BIN_BEFORE && path.resolve(process.env.KVL_BIN_BEFORE);
const DOCS = Number(process.env.BENCH_DOCS ?? 120000);
const SLOW_S = Number(process.env.BENCH_SLOW_S ?? 30);
const ROUNDS = Math.max(1, Number(process.env.ROUNDS ?? 1));
const ITEMS = 2000;
const WRITERS = 4;
const INDEX = 'docs';
// Harness limits only: a cluster that takes this long has failed outright.
const LIMIT_MS = 15 * 60 * 1000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
const secondsSince = (t0) => (Date.now() - t0) / 1000;

async function waitFor(pred, what, ms = LIMIT_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    let v;
    try {
      v = await pred();
    } catch {
      v = undefined; // not listening (yet)
    }
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// Three nodes of one raft cluster on data folders of their own; start(i) spawns node i again.
async function cluster(bin) {
  const ports = [await freePort(), await freePort(), await freePort()];
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-bench-restart-'));
  const nodes = ports.map((port, i) => {
    const dir = path.join(base, `node${i}`);
    fs.mkdirSync(dir);
    const hold = path.join(base, `hold${i}`);
    const argv = Object.entries({
      'server.host': '127.0.0.1',
      'server.port': port,
      'data.dir': dir,
      'server.api-key': 'none',
      'cluster.mode': 'raft',
      'cluster.secret': 'bench',
      'cluster.peers': ports.map((p) => `127.0.0.1:${p}`).join(','),
      'node.name': `node${i}`,
      'recovery.test-hold-file': hold,
    }).map(([k, v]) => `-Dkorvanel.config.${k}=${v}`);
    return { port, dir, hold, argv, proc: null, exited: null, out: '' };
  });
  const c = { base, nodes };
  c.start = (i) => {
    const n = nodes[i];
    n.out = '';
    n.proc = spawn(bin, n.argv, { cwd: n.dir, stdio: ['ignore', 'pipe', 'ignore'] });
    n.exited = new Promise((r) => n.proc.on('exit', r));
    n.proc.stdout.on('data', (d) => (n.out += d));
  };
  c.kill = async (i) => {
    nodes[i].proc.kill('SIGKILL');
    await nodes[i].exited;
  };
  c.raft = async (i) => (await req(agent, nodes[i].port, 'GET', '/_console/stats')).json?.raft;
  c.leader = async () => {
    for (let i = 0; i < 3; i++) if ((await c.raft(i).catch(() => undefined))?.role === 'leader') return i + 1;
    return 0;
  };
  // The seconds after the spawn at which node i said its indexes were all open.
  c.openedAt = (i) => /^indexes: all \d+ open in ([\d.]+) s$/m.exec(nodes[i].out)?.[1];
  c.stop = async () => {
    for (let i = 0; i < 3; i++) if (nodes[i].proc?.exitCode === null) await c.kill(i);
    fs.rmSync(base, { recursive: true, force: true });
  };
  for (let i = 0; i < 3; i++) c.start(i);
  return c;
}

async function load(c) {
  const leader = (await waitFor(() => c.leader(), 'a leader')) - 1;
  const port = c.nodes[leader].port;
  await waitFor(async () => (await req(agent, port, 'PUT', `/${INDEX}`, { mappings: { properties: { n: { type: 'long' }, tag: { type: 'keyword' }, text: { type: 'text' } } } })).status === 200, 'the index');
  const calls = Math.ceil(DOCS / ITEMS);
  let next = 0;
  await Promise.all(
    Array.from({ length: WRITERS }, async () => {
      for (let k = next++; k < calls; k = next++) {
        let body = '';
        for (let i = k * ITEMS; i < Math.min(DOCS, (k + 1) * ITEMS); i++)
          body += `{"index":{"_id":"d${i}"}}\n{"n":${i},"tag":"t${i % 100}","text":"document number ${i} of the restart bench"}\n`;
        for (;;) {
          const r = await req(agent, port, 'POST', `/${INDEX}/_bulk`, body);
          if (r.status === 200 && r.json?.errors === false) break;
          if (r.status !== 503 && r.status !== 504) throw new Error(`bulk: ${r.status} ${r.text.slice(0, 300)}`);
          await sleep(50);
        }
      }
    }),
  );
}

// Every node has applied what the leader committed and counts `docs` documents in the index.
async function converged(c, docs) {
  await waitFor(async () => {
    const infos = await Promise.all([0, 1, 2].map((i) => c.raft(i)));
    const commit = Math.max(...infos.map((x) => x.commit_index));
    if (!infos.every((x) => x.last_applied === commit)) return false;
    for (let i = 0; i < 3; i++) {
      const r = await req(agent, c.nodes[i].port, 'GET', `/${INDEX}/_count`);
      if (r.json?.count !== docs) return false;
    }
    return true;
  }, `every node to hold ${docs} documents`);
}

async function round(bin, r) {
  const c = await cluster(bin);
  try {
    await load(c);
    await converged(c, DOCS);
    for (let i = 0; i < 3; i++) await c.kill(i);
    if (SLOW_S > 0) for (const n of c.nodes) fs.writeFileSync(n.hold, `${INDEX}\n`);
    const t0 = Date.now();
    for (let i = 0; i < 3; i++) c.start(i);

    let leaderAt;
    let slow = -1;
    const elected = waitFor(() => c.leader(), 'the first leader').then((l) => {
      leaderAt = secondsSince(t0);
      if (SLOW_S > 0) {
        slow = l - 1;
        for (let i = 0; i < 3; i++) if (i !== slow) fs.rmSync(c.nodes[i].hold, { force: true });
        setTimeout(() => fs.rmSync(c.nodes[slow].hold, { force: true }), Math.max(0, t0 + SLOW_S * 1000 - Date.now()));
      }
    });
    let writeAt;
    let ledBy;
    for (let k = 0; writeAt === undefined; k++) {
      const i = k % 3;
      const w = await req(agent, c.nodes[i].port, 'PUT', `/${INDEX}/_doc/after-restart-${r}`, { n: -1 }).catch(() => undefined);
      if (w && (w.status === 200 || w.status === 201)) {
        writeAt = secondsSince(t0);
        ledBy = (await waitFor(() => c.leader(), 'the leader')) - 1;
      } else {
        if (Date.now() - t0 > LIMIT_MS) throw new Error('no write acknowledged');
        await sleep(100);
      }
    }
    await elected;
    let newAt;
    await waitFor(async () => {
      const w = await req(agent, c.nodes[ledBy].port, 'PUT', `/fresh-${r}`, {});
      if (w.status === 200) newAt = secondsSince(t0);
      return w.status === 200;
    }, 'a new index');
    // The slow node holds every acknowledged write too, once it has opened.
    await converged(c, DOCS + 1);
    const opened = [0, 1, 2].map((i) => c.openedAt(i) ?? '?');
    return { leaderAt, writeAt, newAt, slowLed: SLOW_S > 0 ? ledBy === slow : undefined, opened, slowNode: slow };
  } finally {
    await c.stop();
  }
}

const sides = [...(BEFORE ? [['before', BEFORE]] : []), ...(AFTER ? [['after', AFTER]] : [])];
if (sides.length === 0) throw new Error('set KVL_BIN (and KVL_BIN_BEFORE)');
console.log(`raft cluster of 3 killed whole and started again: ${DOCS} documents, ${SLOW_S > 0 ? `one node opens ${SLOW_S} s late and leads first` : 'nodes open as they do'}`);
console.log('side    round  leader s  write s  new index s  slow node led at write  indexes open s (per node)');
for (let r = 1; r <= ROUNDS; r++) {
  for (const [name, bin] of sides) {
    const x = await round(bin, r);
    const led = x.slowLed === undefined ? '-' : x.slowLed ? 'yes' : 'no';
    console.log(`${name.padEnd(7)} ${String(r).padStart(5)}  ${x.leaderAt.toFixed(1).padStart(8)}  ${x.writeAt.toFixed(1).padStart(7)}  ${x.newAt.toFixed(1).padStart(11)}  ${led.padStart(22)}  ${x.opened.join(' / ')}${x.slowNode >= 0 ? ` (slow: node${x.slowNode})` : ''}`);
  }
}
agent.destroy();
