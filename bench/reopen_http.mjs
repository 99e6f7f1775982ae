// What a stop costs: the time from starting the server again to its first answered search over
// all its indexes, against the size of the store, after a clean stop and after a kill, with the
// time of the clean stop itself; one binary beside another ("before" and "after" a change) in one
// table.
//
// Per size and binary, on a data folder of its own: N documents (text, keyword, integer) loaded
// through "_bulk" (1,000 a request, one after the other, without a pause) into BENCH_INDEXES
// indexes (1; each request to one index, the requests dealt round-robin), with one "match"
// search when the first tenth is in (so that the text column's full-text index exists, as it
// does on an index that is searched while it is loaded), then
//   load kill:   SIGKILL right after the last request of that steady load was answered, start
//                again ("kill during a steady load");
//   second kill: once that start has answered its first search, BENCH_SECOND_KILL_S (5) seconds
//                later, SIGKILL again and start again ("second kill after a replay");
// and per round
//   clean:     SIGTERM (its duration is the "stop" figure), start again;
//   kill:      1,000 documents written, SIGKILL at once, start again;
//   idle kill: 1,000 documents written, BENCH_IDLE_S (60) seconds without a request, SIGKILL,
//              start again.
// Each start is timed from the spawn to the first "match" search over "_all" answered 200
// ("search"), which needs every index open; the time to the first answered "GET /" ("listen")
// is shown beside it, since a server may listen before its indexes are open. The two kills of
// the load also show the first answered "match_all" search ("first answer"), which needs the
// indexes open but no full-text index. After each start the document count is checked: a
// start that lost an acknowledged document stops the run. The sides take turns round by round
// (before, after, before, after, ...); the table gives the median over the rounds in seconds
// and the ratio after / before, and the slowest "_bulk" request of the load (a background write
// of the index files must not hold the writes up).
//
// Env: KVL_BIN (the "after" server), KVL_BIN_BEFORE (the "before" server; without it only
// "after" runs), BENCH_SIZES (comma list; default 50000,200000, with BENCH_FULL=1
// 50000,200000,1000000), BENCH_INDEXES (1), ROUNDS (1), BENCH_IDLE_S (60), BENCH_SECOND_KILL_S
// (5), BENCH_CPUS (a taskset CPU list for the servers; default unpinned: opening and closing
// run on several threads).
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
const INDEXES = Math.max(1, Number(process.env.BENCH_INDEXES ?? 1));
const ROUNDS = Math.max(1, Number(process.env.ROUNDS ?? 1));
const IDLE_S = Number(process.env.BENCH_IDLE_S ?? 60);
const SECOND_KILL_S = Number(process.env.BENCH_SECOND_KILL_S ?? 5);
const CPUS = process.env.BENCH_CPUS;
const BATCH = 1000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const agent = new http.Agent({ keepAlive: false });
const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;
// Documents go to the indexes a bulk request at a time: one store write per request.
const indexName = (k) => `reopen-${k}`;
const indexOf = (i) => indexName(Math.floor(i / BATCH) % INDEXES);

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
    lines.push(JSON.stringify({ index: { _index: indexOf(i), _id: `d${i}` } }), JSON.stringify({ text: words.join(' '), tag: `t${i % 8}`, n: i }));
  }
  return `${lines.join('\n')}\n`;
}

// One server process on a data folder of its own; start() spawns it again on the same folder.
async function server(bin) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-bench-reopen-'));
  const port = await freePort();
  const argv = [bin, ...Object.entries({
    'server.host': '127.0.0.1',
    'server.port': port,
    'data.dir': dir,
    'server.api-key': 'none',
  }).map(([k, v]) => `-Dkorvanel.config.${k}=${v}`)];
  const s = { dir, port, proc: null, exited: null, docs: 0 };
  s.start = () => {
    const [cmd, args] = CPUS ? ['taskset', ['-c', CPUS, ...argv]] : [argv[0], argv.slice(1)];
    s.proc = spawn(cmd, args, { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
    s.exited = new Promise((r) => s.proc.on('exit', r));
  };
  s.running = () => s.proc && s.proc.exitCode === null && s.proc.signalCode === null;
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

// Starts the server and times it: { listen, first, search } seconds from the spawn (first: the
// first answered match_all search, search: the first answered match search).
async function timedStart(s) {
  const t0 = process.hrtime.bigint();
  s.start();
  let listen;
  let first;
  for (;;) {
    if (!s.running()) throw new Error('the server ended during start-up');
    if (listen === undefined && (await tryReq(s.port, 'GET', '/'))?.status === 200) listen = seconds(t0);
    if (listen !== undefined && first === undefined) {
      const r = await tryReq(s.port, 'POST', '/_all/_search', { query: { match_all: {} }, size: 10 });
      if (r?.status === 200) first = seconds(t0);
    }
    if (first !== undefined) {
      const r = await tryReq(s.port, 'POST', '/_all/_search', { query: { match: { text: WORDS[1] } }, size: 10 });
      if (r?.status === 200) return { listen, first, search: seconds(t0) };
    }
    if (seconds(t0) > 3600) throw new Error('no search answered within an hour');
    // Every 50 ms on both sides: a server that listens while it opens answers each look, and
    // looks much more often would take measurable CPU from its opening on a busy machine.
    await sleep(50);
  }
}

// Loads n more documents, one request after the other; `probeAt` (a count of documents) sends
// one match search to every index once that many are in. Notes the longest request in
// s.slowest (seconds): a background write of the files must not hold the writes up.
async function load(s, n, probeAt) {
  for (let i = s.docs; i < s.docs + n; i += BATCH) {
    const t0 = process.hrtime.bigint();
    const r = await req(agent, s.port, 'POST', '/_bulk', bulkBody(i, Math.min(BATCH, s.docs + n - i)));
    s.slowest = Math.max(s.slowest ?? 0, seconds(t0));
    if (r.status !== 200 || r.json?.errors) throw new Error(`bulk failed: ${r.status} ${r.text.slice(0, 300)}`);
    if (probeAt !== undefined && i - s.docs < probeAt && i - s.docs + BATCH >= probeAt) {
      const p = await req(agent, s.port, 'POST', '/_all/_search', { query: { match: { text: WORDS[1] } }, size: 10 });
      if (p.status !== 200) throw new Error(`search during the load failed: ${p.status} ${p.text.slice(0, 300)}`);
    }
  }
  s.docs += n;
}

async function expectCount(s, what) {
  const r = await req(agent, s.port, 'GET', '/_all/_count');
  if (r.json?.count !== s.docs) throw new Error(`${what}: ${s.docs} documents acknowledged, ${r.text} after the start`);
}

// A server on a fresh folder with `size` documents loaded steadily; { s, load } (documents a
// second). The server is left running right after its last write.
async function prepare(bin, size) {
  const s = await server(bin);
  s.start();
  while ((await tryReq(s.port, 'GET', '/'))?.status !== 200) {
    if (!s.running()) throw new Error('the server ended during start-up');
    await sleep(20);
  }
  for (let k = 0; k < INDEXES; k++) {
    const made = await req(agent, s.port, 'PUT', `/${indexName(k)}`, {
      mappings: { properties: { text: { type: 'text' }, tag: { type: 'keyword' }, n: { type: 'integer' } } },
    });
    if (made.status !== 200) throw new Error(`index not created: ${made.text}`);
  }
  const t0 = process.hrtime.bigint();
  await load(s, size, Math.max(BATCH, Math.floor(size / 10)));
  return { s, load: size / seconds(t0), slowest: s.slowest };
}

// The kill at the end of the steady load, then a second kill shortly after that restart.
async function loadKills(s) {
  await s.stop('SIGKILL');
  const out = { loadKill: await timedStart(s) };
  await expectCount(s, 'kill during a steady load');
  await sleep(SECOND_KILL_S * 1000);
  await s.stop('SIGKILL');
  out.secondKill = await timedStart(s);
  await expectCount(s, 'second kill after a replay');
  return out;
}

// One round on a running server: the three restarts and the clean stop.
async function round(s) {
  const out = { stop: await s.stop('SIGTERM') };
  out.clean = await timedStart(s);
  await expectCount(s, 'clean stop');
  await load(s, BATCH);
  await s.stop('SIGKILL');
  out.kill = await timedStart(s);
  await expectCount(s, 'kill');
  await load(s, BATCH);
  await sleep(IDLE_S * 1000);
  await s.stop('SIGKILL');
  out.idle = await timedStart(s);
  await expectCount(s, 'kill after idling');
  return out;
}

const median = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

if (!AFTER) throw new Error('KVL_BIN must name the server binary');
const sides = BEFORE ? [['before', BEFORE], ['after', AFTER]] : [['after', AFTER]];
const cpu = (fs.readFileSync('/proc/cpuinfo', 'utf8').match(/model name\s*:\s*(.*)/) ?? [])[1];
console.log(`reopen: N documents (text, keyword, integer) in ${INDEXES} index(es); cpu: ${cpu}, ${os.cpus().length} cores; kernel ${os.release()}` +
  `; idle before the idle kill ${IDLE_S} s; ${ROUNDS} round(s), medians; servers ${CPUS ? `on CPUs ${CPUS}` : 'unpinned'}`);
console.log(`${'docs'.padStart(8)}  ${'measurement'.padEnd(30)} ${'before'.padStart(9)} ${'after'.padStart(9)} ${'ratio'.padStart(7)}`);
const fmt = (x) => (x === undefined ? '-' : x.toFixed(2));
for (const size of SIZES) {
  const prepared = {};
  const rounds = {};
  const kills = {};
  try {
    for (const [name, bin] of sides) {
      prepared[name] = await prepare(bin, size);
      kills[name] = await loadKills(prepared[name].s);
      rounds[name] = [];
    }
    for (let r = 0; r < ROUNDS; r++) {
      for (const [name] of sides) rounds[name].push(await round(prepared[name].s));
    }
    for (const [name] of sides) rounds[name].stop = await prepared[name].s.stop('SIGTERM');
  } finally {
    for (const [name] of sides) {
      const s = prepared[name]?.s;
      if (!s) continue;
      if (s.running()) await s.stop('SIGKILL');
      fs.rmSync(s.dir, { recursive: true, force: true });
    }
  }
  const line = (what, pick) => {
    const b = rounds.before ? pick('before') : undefined;
    const a = pick('after');
    const ratio = b ? (a / b).toFixed(2) : '-';
    console.log(`${String(size).padStart(8)}  ${what.padEnd(30)} ${fmt(b).padStart(9)} ${fmt(a).padStart(9)} ${ratio.padStart(7)}`);
  };
  const of = (field, sub) => (name) => median(rounds[name].map((x) => (sub ? x[field][sub] : x[field])));
  line('bulk load (docs/s)', (name) => prepared[name].load);
  line('bulk load: slowest request (ms)', (name) => prepared[name].slowest * 1000);
  line('load kill restart: listen (s)', (name) => kills[name].loadKill.listen);
  line('load kill restart: first (s)', (name) => kills[name].loadKill.first);
  line('load kill restart: search (s)', (name) => kills[name].loadKill.search);
  line('second kill restart: first (s)', (name) => kills[name].secondKill.first);
  line('second kill restart: search (s)', (name) => kills[name].secondKill.search);
  line('clean stop (s)', (name) => median([...rounds[name].map((x) => x.stop), rounds[name].stop]));
  line('clean restart: listen (s)', of('clean', 'listen'));
  line('clean restart: search (s)', of('clean', 'search'));
  line('kill restart: listen (s)', of('kill', 'listen'));
  line('kill restart: search (s)', of('kill', 'search'));
  line('idle kill restart: listen (s)', of('idle', 'listen'));
  line('idle kill restart: search (s)', of('idle', 'search'));
}
agent.destroy();
