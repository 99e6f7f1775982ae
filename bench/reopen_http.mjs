// What a stop costs: the time from starting the server again to its first answered search,
// against the size of the store, after a clean stop and after a kill, with the time of the clean
// stop itself; one binary beside another ("before" and "after" a change) in one table.
//
// Per size and binary, on a data folder of its own: one index (text, keyword, integer) loaded
// with N documents through "_bulk" (1,000 a request), then
//   clean:    SIGTERM (its duration is the "stop" figure), start again;
//   kill:     1,000 documents written, SIGKILL at once, start again;
//   idle kill: 1,000 documents written, BENCH_IDLE_S (60) seconds without a request, SIGKILL,
//             start again.
// Each start is timed from the spawn to the first search answered 200 ("search"); the time to
// the first answered "GET /" ("listen") is shown beside it, since a server may listen before its
// indexes are open. After each start the document count is checked: a start that lost an
// acknowledged document stops the run. The sides run one after the other per size (before,
// after); the table gives seconds and the ratio after / before.
//
// Env: KVL_BIN (the "after" server), KVL_BIN_BEFORE (the "before" server; without it only
// "after" runs), BENCH_SIZES (comma list; default 50000,200000, with BENCH_FULL=1
// 50000,200000,1000000), BENCH_IDLE_S (60), BENCH_CPUS (a taskset CPU list for the servers;
// default unpinned: opening runs on several threads).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { freePort, req } from './lib.mjs';

const AFTER = process.env.KVL_BIN && path.resolve(process.env.KVL_BIN);
const BEFORE = process.env.KVL_BIN_BEFORE && path.resolve(process.env.KVL_BIN_BEFORE);
const SIZES = (process.env.BENCH_SIZES ?? (process.env.BENCH_FULL === '1' ? '50000,200000,1000000' : '50000,200000'))
  .split(',')
  .map(Number)
  .filter((n) => n > 0);
const IDLE_S = Number(process.env.BENCH_IDLE_S ?? 60);
const CPUS = process.env.BENCH_CPUS;
const BATCH = 1000;
const INDEX = 'reopen';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const agent = new http.Agent({ keepAlive: false });
const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;

// Seeded words, so every side and run loads the same documents.
const WORDS = (() => {
  let s = 20260113;
  const rnd = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
  const letters = 'abcdefghijklmnopqrstuvwxyz';
  return Array.from({ length: 5000 }, () =>
    Array.from({ length: 3 + Math.floor(rnd() * 7) }, () => letters[Math.floor(rnd() * 26)]).join(''));
})();
function bulkBody(from, n) {
  const lines = [];
  for (let i = from; i < from + n; i++) {
    const words = Array.from({ length: 20 }, (_, k) => WORDS[(i * 7919 + k * 104729) % WORDS.length]);
    lines.push(`{"index":{"_id":"d${i}"}}`, JSON.stringify({ text: words.join(' '), tag: `t${i % 8}`, n: i }));
  }
  return `${lines.join('\n')}\n`;
}

// One server process on a data folder; start() spawns it again on the same folder.
function server(bin, dir, port) {
  const argv = [bin, ...Object.entries({
    'server.host': '127.0.0.1',
    'server.port': port,
    'data.dir': dir,
    'server.api-key': 'none',
  }).map(([k, v]) => `-Dkorvanel.config.${k}=${v}`)];
  const s = { proc: null, exited: null };
  s.start = () => {
    const [cmd, args] = CPUS ? ['taskset', ['-c', CPUS, ...argv]] : [argv[0], argv.slice(1)];
    s.proc = spawn(cmd, args, { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
    s.exited = new Promise((r) => s.proc.on('exit', r));
  };
  // Resolves with the seconds the process took to end.
  s.stop = async (signal) => {
    const t0 = process.hrtime.bigint();
    s.proc.kill(signal);
    await s.exited;
    return seconds(t0);
  };
  return s;
}

const tryReq = async (...a) => {
  try {
    return await req(agent, ...a);
  } catch {
    return undefined; // not listening (yet)
  }
};

// Starts the server and times it: { listen, search } seconds from the spawn.
async function timedStart(s, port) {
  const t0 = process.hrtime.bigint();
  s.start();
  let listen;
  for (;;) {
    if (s.proc.exitCode !== null) throw new Error('the server ended during start-up');
    if (listen === undefined && (await tryReq(port, 'GET', '/'))?.status === 200) listen = seconds(t0);
    if (listen !== undefined) {
      const r = await tryReq(port, 'POST', `/${INDEX}/_search`, { query: { match: { text: WORDS[1] } }, size: 10 });
      if (r?.status === 200) return { listen, search: seconds(t0) };
    }
    if (seconds(t0) > 3600) throw new Error('no search answered within an hour');
    await sleep(10);
  }
}

async function load(port, from, n) {
  for (let i = from; i < from + n; i += BATCH) {
    const r = await req(agent, port, 'POST', `/${INDEX}/_bulk`, bulkBody(i, Math.min(BATCH, from + n - i)));
    if (r.status !== 200 || r.json?.errors) throw new Error(`bulk failed: ${r.status} ${r.text.slice(0, 300)}`);
  }
}

async function expectCount(port, want, what) {
  const r = await req(agent, port, 'GET', `/${INDEX}/_count`);
  if (r.json?.count !== want) throw new Error(`${what}: ${want} documents acknowledged, ${r.text} after the start`);
}

async function run(bin, size) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-bench-reopen-'));
  const port = await freePort();
  const s = server(bin, dir, port);
  const out = {};
  try {
    s.start();
    while ((await tryReq(port, 'GET', '/'))?.status !== 200) await sleep(20);
    const made = await req(agent, port, 'PUT', `/${INDEX}`, {
      mappings: { properties: { text: { type: 'text' }, tag: { type: 'keyword' }, n: { type: 'integer' } } },
    });
    if (made.status !== 200) throw new Error(`index not created: ${made.text}`);
    const t0 = process.hrtime.bigint();
    await load(port, 0, size);
    out.load = size / seconds(t0);
    let docs = size;

    out.stop = await s.stop('SIGTERM');
    out.clean = await timedStart(s, port);
    await expectCount(port, docs, 'clean stop');

    await load(port, docs, BATCH);
    docs += BATCH;
    await s.stop('SIGKILL');
    out.kill = await timedStart(s, port);
    await expectCount(port, docs, 'kill');

    await load(port, docs, BATCH);
    docs += BATCH;
    await sleep(IDLE_S * 1000);
    await s.stop('SIGKILL');
    out.idle = await timedStart(s, port);
    await expectCount(port, docs, 'kill after idling');
    out.stop2 = await s.stop('SIGTERM');
    return out;
  } finally {
    if (s.proc && s.proc.exitCode === null && s.proc.signalCode === null) await s.stop('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (!AFTER) throw new Error('KVL_BIN must name the server binary');
const sides = BEFORE ? [['before', BEFORE], ['after', AFTER]] : [['after', AFTER]];
const cpu = (fs.readFileSync('/proc/cpuinfo', 'utf8').match(/model name\s*:\s*(.*)/) ?? [])[1];
console.log(`reopen: one index of N documents (text, keyword, integer); cpu: ${cpu}, ${os.cpus().length} cores; kernel ${os.release()}` +
  `; idle before the idle kill ${IDLE_S} s; servers ${CPUS ? `on CPUs ${CPUS}` : 'unpinned'}`);
console.log(`${'docs'.padStart(8)}  ${'measurement'.padEnd(30)} ${'before'.padStart(9)} ${'after'.padStart(9)} ${'ratio'.padStart(7)}`);
const fmt = (x) => (x === undefined ? '-' : x.toFixed(2));
const rows = [];
for (const size of SIZES) {
  const res = {};
  for (const [name, bin] of sides) res[name] = await run(bin, size);
  const line = (what, pick) => {
    const b = res.before ? pick(res.before) : undefined;
    const a = pick(res.after);
    const ratio = b ? (a / b).toFixed(2) : '-';
    rows.push(`${String(size).padStart(8)}  ${what.padEnd(30)} ${fmt(b).padStart(9)} ${fmt(a).padStart(9)} ${ratio.padStart(7)}`);
  };
  line('bulk load (docs/s)', (r) => r.load);
  line('clean stop (s)', (r) => Math.max(r.stop, r.stop2));
  line('clean restart: listen (s)', (r) => r.clean.listen);
  line('clean restart: search (s)', (r) => r.clean.search);
  line('kill restart: listen (s)', (r) => r.kill.listen);
  line('kill restart: search (s)', (r) => r.kill.search);
  line('idle kill restart: listen (s)', (r) => r.idle.listen);
  line('idle kill restart: search (s)', (r) => r.idle.search);
  console.log(rows.splice(0).join('\n'));
}
agent.destroy();
