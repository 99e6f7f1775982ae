// Good clients beside hostile ones, on both transports of the main port: what a well-behaved
// client sees while others try to take the server's memory, threads, connection slots or
// workers. Per scenario and transport the good client runs BENCH_SECS seconds (default 10)
// alone, then as long again beside the hostile clients; the table shows its success rate and
// its p50 / p99 latency for both runs, and how far the server's memory grew beyond what it
// held before the hostile clients came (peak resident set, from /proc).
//
//   stalled-bodies  64 searches of a read key announcing 16 MB bodies, sent all but 100 bytes
//                   and held (search.max-request-mb 256, total 512); good: the admin's searches
//                   on a keep-alive connection
//   stalled-heads   BENCH_HEADS (default 2,000) keyed connections, each a head announcing
//                   200 MB and one byte of body, held; good: the admin's searches, each on a
//                   new connection (served within a second?)
//   flood           connections without a key opened at BENCH_FLOOD_RATE a second (default
//                   200), each sending nothing or part of a head and closing after 0.5 to 3 s,
//                   at server.max-conns 64; good: a writer whose keep-alive connection idles 3 s
//                   between writes, and uploads of 64 KiB at 8 KiB/s (shown as uploads done)
//   slow-key        64 uploads of a read key announcing 16 MB at 20 KiB/s each, at
//                   server.max-conns 64; good: the admin's searches, each on a new connection
//   heavy-key       64 clients of a read key looping a 5-line multi-search of 10,000 documents
//                   each, over 20,000 documents; good: the admin's match_all on a keep-alive
//                   connection
//
// A good request fails when it is refused, cut off, or not answered within 10 s. Env: KVL_BIN
// (server binary), BENCH_SECS, BENCH_HEADS, BENCH_FLOOD_RATE, BENCH_SCENARIOS (a comma list of
// the names above; default all), BENCH_TRANSPORTS (default "blocking,async").
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';

import { startServer } from './lib.mjs';

const BIN = process.env.KVL_BIN;
const SECS = Number(process.env.BENCH_SECS ?? 10);
const HEADS = Number(process.env.BENCH_HEADS ?? 2000);
const FLOOD_RATE = Number(process.env.BENCH_FLOOD_RATE ?? 200);
const ONLY = process.env.BENCH_SCENARIOS?.split(',');
const TRANSPORTS = (process.env.BENCH_TRANSPORTS ?? 'blocking,async').split(',');
const TIMEOUT_MS = 10000;
const ADMIN = { authorization: 'Bearer admin' };
const READER = 'Bearer rs';
const KEYS = { 'server.api-key': 'admin', 'security.keys': 'reader|rs|logs-*|read;writer|ws|logs-*|write' };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (xs, p) => {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

function peakKb(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return { rss: Number(/VmRSS:\s+(\d+)/.exec(text)[1]), peak: Number(/VmHWM:\s+(\d+)/.exec(text)[1]) };
}

// One request of a good client: { ok, ms }. A timeout or a broken connection is a failure.
function timed(agent, port, method, path, body, headers = {}) {
  const payload = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
  const t0 = performance.now();
  return new Promise((resolve) => {
    const r = http.request(
      {
        host: '127.0.0.1',
        port,
        method,
        path,
        agent,
        timeout: TIMEOUT_MS,
        headers: { ...ADMIN, ...headers, ...(payload ? { 'content-type': 'application/json', 'content-length': Buffer.byteLength(payload) } : {}) },
      },
      (res) => {
        res.on('data', () => {});
        res.on('end', () => resolve({ ok: res.statusCode >= 200 && res.statusCode < 300, ms: performance.now() - t0 }));
        res.on('error', () => resolve({ ok: false, ms: performance.now() - t0 }));
      },
    );
    r.on('timeout', () => r.destroy(new Error('timeout')));
    r.on('error', () => resolve({ ok: false, ms: performance.now() - t0 }));
    r.end(payload);
  });
}

// Runs `once` back to back for `secs` seconds; the outcomes.
async function loop(secs, once) {
  const out = [];
  const end = Date.now() + secs * 1000;
  while (Date.now() < end) out.push(await once());
  return out;
}

function summary(outcomes) {
  const ok = outcomes.filter((o) => o.ok);
  return {
    n: outcomes.length,
    rate: outcomes.length ? (100 * ok.length) / outcomes.length : NaN,
    p50: pct(ok.map((o) => o.ms), 50),
    p99: pct(ok.map((o) => o.ms), 99),
  };
}

// ---- hostile clients: each returns stop() ----------------------------------------------------

// Sockets opened `n` at a time in batches of 200, each given `start(sock)`.
async function openMany(port, n, start) {
  const socks = [];
  for (let i = 0; i < n; i += 200) {
    await Promise.all(
      Array.from({ length: Math.min(200, n - i) }, () => new Promise((resolve) => {
        const s = net.createConnection({ port, host: '127.0.0.1' });
        s.on('error', () => {});
        s.once('connect', () => {
          start(s);
          resolve();
        });
        s.once('close', resolve);
        socks.push(s);
      })),
    );
  }
  return () => socks.forEach((s) => s.destroy());
}

// Writes `bytes` of body to `s` in pieces, waiting while the socket is full; `pace` (bytes a
// second) slows it down.
async function sendBody(s, bytes, pace) {
  const piece = Buffer.alloc(pace ? Math.max(1, Math.floor(pace / 10)) : 64 * 1024, 'x');
  let left = bytes;
  while (left > 0 && !s.destroyed) {
    const chunk = left >= piece.length ? piece : piece.subarray(0, left);
    left -= chunk.length;
    if (!s.write(chunk)) {
      await new Promise((r) => {
        const done = () => {
          s.off('drain', done);
          s.off('close', done);
          r();
        };
        s.on('drain', done);
        s.on('close', done);
      });
    }
    if (pace) await sleep(100);
  }
}

const bodyHead = (path, length, auth) =>
  `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ${auth}\r\nContent-Type: application/json\r\nContent-Length: ${length}\r\n\r\n`;

async function stalledBodies(port) {
  const size = 16_000_000;
  return openMany(port, 64, (s) => {
    s.write(bodyHead('/logs-1/_search', size, READER));
    void sendBody(s, size - 100);
  });
}

async function stalledHeads(port) {
  return openMany(port, HEADS, (s) => s.write(`${bodyHead('/logs-1/_doc', 200_000_000, 'Bearer ws')}x`));
}

async function flood(port) {
  let stopped = false;
  const open = new Set();
  const tick = setInterval(() => {
    for (let k = 0; k < Math.max(1, Math.round(FLOOD_RATE / 100)); k++) {
      const s = net.createConnection({ port, host: '127.0.0.1' });
      open.add(s);
      s.on('error', () => {});
      s.once('close', () => open.delete(s));
      s.once('connect', () => {
        if (Math.random() < 0.5) s.write('GET /_cat/indices HTTP/1.1\r\nHost: 127.0');
      });
      setTimeout(() => s.destroy(), 500 + Math.random() * 2500);
    }
  }, 10);
  return () => {
    stopped = true;
    clearInterval(tick);
    open.forEach((s) => s.destroy());
    return stopped;
  };
}

async function slowKey(port) {
  const size = 16_000_000;
  return openMany(port, 64, (s) => {
    s.write(bodyHead('/logs-1/_search', size, READER));
    void sendBody(s, size, 20 * 1024);
  });
}

async function heavyKey(port) {
  let stop = false;
  const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
  const body = `${Array.from({ length: 5 }, () => '{"index":"logs-1"}\n{"size":10000}').join('\n')}\n`;
  const loops = Array.from({ length: 64 }, async () => {
    while (!stop) await timed(agent, port, 'POST', '/_msearch', body, { authorization: READER, 'content-type': 'application/x-ndjson' });
  });
  return async () => {
    stop = true;
    await Promise.all(loops);
    agent.destroy();
  };
}

// ---- good clients ---------------------------------------------------------------------------

const search = { size: 1, query: { match_all: {} } };

function keepAliveSearches(port) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  return (secs) => loop(secs, () => timed(agent, port, 'POST', '/logs-1/_search', search));
}

function freshSearches(port) {
  return (secs) => loop(secs, () => timed(false, port, 'POST', '/logs-1/_search', search, { connection: 'close' }));
}

// A writer whose connection idles 3 s between writes, and uploads at 8 KiB/s beside it; the
// writer's outcomes, with the uploads' count in `note`.
function idleWriterAndUploads(port) {
  return async (secs) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    let i = 0;
    let uploads = 0;
    let done = 0;
    const end = Date.now() + secs * 1000;
    const uploader = (async () => {
      while (Date.now() < end) {
        uploads++;
        const ok = await new Promise((resolve) => {
          const size = 64 * 1024;
          const s = net.createConnection({ port, host: '127.0.0.1' });
          let answer = '';
          s.on('error', () => resolve(false));
          s.on('data', (d) => (answer += d));
          s.on('close', () => resolve(/^HTTP\/1\.1 2/.test(answer)));
          s.setTimeout(TIMEOUT_MS + 10000, () => s.destroy());
          s.once('connect', async () => {
            s.write(bodyHead(`/logs-1/_doc/u${uploads}`, size, 'Bearer ws').replace('POST', 'PUT').replace('\r\n\r\n', '\r\nConnection: close\r\n\r\n'));
            s.write('{"pad":"');
            await sendBody(s, size - 10, 8 * 1024);
            s.write('"}');
          });
        });
        if (ok) done++;
      }
    })();
    const writes = [];
    while (Date.now() < end) {
      writes.push(await timed(agent, port, 'PUT', `/logs-1/_doc/w${i++}`, { n: i }));
      await sleep(3000);
    }
    await uploader;
    agent.destroy();
    writes.note = `${done}/${uploads} uploads`;
    return writes;
  };
}

// ---- the run --------------------------------------------------------------------------------

const SCENARIOS = [
  { name: 'stalled-bodies', conf: { 'search.max-request-mb': 256, 'search.max-total-request-mb': 512 }, hostile: stalledBodies, good: keepAliveSearches },
  { name: 'stalled-heads', conf: {}, hostile: stalledHeads, good: freshSearches },
  { name: 'flood', conf: { 'server.max-conns': 64 }, hostile: flood, good: idleWriterAndUploads },
  { name: 'slow-key', conf: { 'server.max-conns': 64 }, hostile: slowKey, good: freshSearches },
  { name: 'heavy-key', conf: {}, hostile: heavyKey, good: keepAliveSearches, docs: 20000 },
];

// One request as the admin: resolves { status, text }.
function send(port, method, path, body) {
  return new Promise((resolve, reject) => {
    const r = http.request(
      {
        host: '127.0.0.1',
        port,
        method,
        path,
        headers: { ...ADMIN, 'content-type': 'application/x-ndjson', 'content-length': Buffer.byteLength(body ?? '') },
      },
      (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, text }));
      },
    );
    r.on('error', reject);
    r.end(body);
  });
}

// The index the good clients search, with `docs` documents (at least one).
async function load(port, docs) {
  const n = Math.max(docs, 1);
  for (let from = 0; from < n; from += 2000) {
    let body = '';
    for (let i = from; i < Math.min(n, from + 2000); i++)
      body += `{"index":{"_index":"logs-1","_id":"x${i}"}}\n${JSON.stringify({ msg: `line ${i} of the log`, n: i })}\n`;
    const r = await send(port, 'POST', '/_bulk', body);
    if (r.status !== 200) throw new Error(`load failed: ${r.text.slice(0, 200)}`);
  }
  await send(port, 'POST', '/logs-1/_refresh');
}

const fmt = (s) => `${Number.isNaN(s.rate) ? '-' : s.rate.toFixed(1).padStart(5)}% ${Number.isNaN(s.p50) ? '-' : s.p50.toFixed(1).padStart(8)} ${Number.isNaN(s.p99) ? '-' : s.p99.toFixed(1).padStart(8)}`;

console.log(`good client for ${SECS} s alone, then beside the hostile clients; latencies in ms`);
console.log(`${'scenario'.padEnd(15)} ${'transport'.padEnd(9)} ${'quiet: ok   p50      p99'.padEnd(27)} ${'hostile: ok p50      p99'.padEnd(27)} ${'grew MB'.padStart(8)}  note`);
for (const sc of SCENARIOS) {
  if (ONLY && !ONLY.includes(sc.name)) continue;
  for (const transport of TRANSPORTS) {
    const srv = await startServer(BIN, {
      conf: { ...KEYS, 'server.async': String(transport === 'async'), ...sc.conf },
      prefix: 'kvl-bench-hostile-',
    });
    try {
      await load(srv.port, sc.docs ?? 0);
      const good = sc.good(srv.port);
      const quiet = await good(SECS);
      fs.writeFileSync(`/proc/${srv.pid}/clear_refs`, '5');
      const before = peakKb(srv.pid).rss;
      const stop = await sc.hostile(srv.port);
      await sleep(1000);
      const hostile = await good(SECS);
      const grew = (peakKb(srv.pid).peak - before) / 1024;
      await stop();
      const note = [quiet.note && `quiet ${quiet.note}`, hostile.note && `hostile ${hostile.note}`].filter(Boolean).join(', ');
      console.log(`${sc.name.padEnd(15)} ${transport.padEnd(9)} ${fmt(summary(quiet)).padEnd(27)} ${fmt(summary(hostile)).padEnd(27)} ${grew.toFixed(0).padStart(8)}  ${note}`);
    } finally {
      await srv.stop();
    }
  }
}
