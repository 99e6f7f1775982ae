// Sends one recorded request sequence to two server binaries and compares their answers.
//
//   node tests/replay/replay.mjs --old OLD_BINARY --new NEW_BINARY [options]
//
// Both servers start side by side, each on its own free ports (the main port and all five
// dialect ports), in its own fresh data directory, with the same admin key, scoped keys and
// embedding service (a small deterministic stand-in this script runs). Every request of the
// recording goes to both, one at a time and in order; the statuses, content types and bodies
// must be equal byte for byte once the fields that differ from run to run are masked (MASKS
// below; the summary counts how often each one applied). Prints a summary per area and each
// differing request with both answers; exits 1 on any difference, 2 when a server cannot
// start.
//
// Options:
//   --recording FILE   the request list (default: recording.json beside this script)
//   --only TEXT        replay only the requests whose area starts with TEXT (the setup of the
//                      main port always runs, as later areas read its indexes)
//   --show N           print at most N differing requests in full (default 20)
//   --save DIR         write both answer streams to DIR/old.ndjson and DIR/new.ndjson
//   --keep             keep the data directories and print where they are
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// ---- options ----------------------------------------------------------------------------------
function parseArgs(argv) {
  const o = { recording: path.join(here, 'recording.json'), show: 20, only: '', save: '', keep: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--old') o.old = val();
    else if (a === '--new') o.new = val();
    else if (a === '--recording') o.recording = val();
    else if (a === '--only') o.only = val();
    else if (a === '--show') o.show = Number(val());
    else if (a === '--save') o.save = val();
    else if (a === '--keep') o.keep = true;
    else if (a === '-h' || a === '--help') usage();
    else usage(`unknown argument ${a}`);
  }
  if (!o.old || !o.new) usage('--old and --new are required');
  return o;
}

function usage(msg) {
  if (msg) console.error(`replay: ${msg}`);
  console.error('usage: node tests/replay/replay.mjs --old BINARY --new BINARY [--recording FILE] [--only AREA] [--show N] [--save DIR] [--keep]');
  process.exit(msg ? 2 : 0);
}

// ---- keys -------------------------------------------------------------------------------------
// The admin key and three scoped keys: a reader of the library indexes and of every dialect's
// collections, a writer of the library indexes and of the dialects' "w" collections, and a
// reader of one index. "none" sends no key, "wrong" one the server does not know.
const ADMIN = 'replay-admin-key';
const SCOPED = {
  reader: ['replay-reader', 'lib-*,lib,q-*,c-*,shop-*,pinecone', 'read'],
  writer: ['replay-writer', 'lib-*,q-w*,c-w*,shop-w*', 'write'],
  narrow: ['replay-narrow', 'lib-a', 'read'],
};
const KEYS = { admin: ADMIN, wrong: 'not-a-key', none: null, ...Object.fromEntries(Object.entries(SCOPED).map(([n, [k]]) => [n, k])) };
const SECURITY_KEYS = Object.entries(SCOPED)
  .map(([name, [key, patterns, role]]) => `${name}|${key}|${patterns}|${role}`)
  .join(';');

// Each port takes the key the way its clients send it.
function keyHeaders(port, key) {
  const k = KEYS[key];
  if (k === undefined) throw new Error(`unknown key ${key}`);
  if (k === null) return port === 'algolia' ? { 'x-algolia-application-id': 'replay' } : {};
  switch (port) {
    case 'qdrant':
      return { 'api-key': k };
    case 'pinecone':
      return { 'Api-Key': k };
    case 'algolia':
      return { 'x-algolia-api-key': k, 'x-algolia-application-id': 'replay' };
    default:
      return { Authorization: `Bearer ${k}` };
  }
}

// ---- the embedding service --------------------------------------------------------------------
// Vectors and rerank scores follow from a hash of the text alone, so both servers (and every
// run) get the same numbers for the same input.
function hashUnits(text, n) {
  const h = crypto.createHash('sha256').update(text).digest();
  return Array.from({ length: n }, (_, i) => Math.round(((h[i % h.length] / 255) * 2 - 1) * 100) / 100 || 0.01);
}

async function startEmbedder() {
  const server = http.createServer((req, res) => {
    let text = '';
    req.setEncoding('utf8');
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      const send = (status, obj) => {
        const out = JSON.stringify(obj);
        res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(out) });
        res.end(out);
      };
      let body = {};
      try {
        body = JSON.parse(text);
      } catch {
        return send(400, { error: 'bad json' });
      }
      if (req.url.endsWith('/v1/embeddings')) {
        const dim = Number.isInteger(body.dimensions) ? body.dimensions : 4;
        const input = Array.isArray(body.input) ? body.input : [body.input];
        const data = input.map((x, index) => ({ index, embedding: hashUnits(typeof x === 'string' ? x : JSON.stringify(x), dim) }));
        return send(200, { object: 'list', data });
      }
      if (req.url.endsWith('/v1/rerank')) {
        const docs = Array.isArray(body.documents) ? body.documents : [];
        const results = docs.map((d, index) => ({ index, relevance_score: (hashUnits(`${body.query}|${JSON.stringify(d)}`, 1)[0] + 1) / 2 }));
        return send(200, { results });
      }
      if (req.url.endsWith('/v1/models')) return send(200, { data: [{ id: 'mini', loaded: true }] });
      send(404, { error: 'no such path' });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () =>
      new Promise((r) => {
        server.closeAllConnections();
        server.close(r);
      }),
  };
}

// ---- servers ----------------------------------------------------------------------------------
// Free loopback ports, all distinct: every probe socket stays open until the last is
// chosen, so the two servers never draw the same port.
async function freePorts(n) {
  const socks = [];
  try {
    for (let i = 0; i < n; i++) {
      const s = net.createServer();
      await new Promise((resolve, reject) => {
        s.on('error', reject);
        s.listen(0, '127.0.0.1', resolve);
      });
      socks.push(s);
    }
    return socks.map((s) => s.address().port);
  } finally {
    await Promise.all(socks.map((s) => new Promise((r) => s.close(r))));
  }
}

const DIALECTS = ['qdrant', 'pinecone', 'chroma', 'algolia', 'mcp'];

// Another process may take a chosen port before the server binds it; a start that fails
// that way is tried again on new ports.
async function startServer(label, bin, embedUrl, portList) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startOnce(label, bin, embedUrl, portList);
    } catch (e) {
      if (attempt >= 3 || !/Address already in use/.test(e.message)) throw e;
      portList = await freePorts(portList.length);
    }
  }
}

async function startOnce(label, bin, embedUrl, portList) {
  const ports = { main: portList[0] };
  DIALECTS.forEach((d, i) => (ports[d] = portList[i + 1]));
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), `kvl-replay-${label}-`));
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), `kvl-replay-cwd-${label}-`));
  const settings = {
    'server.host': '127.0.0.1',
    'server.port': ports.main,
    'data.dir': dataDir,
    'server.api-key': ADMIN,
    'security.keys': SECURITY_KEYS,
    'inference.url': embedUrl,
    ...Object.fromEntries(DIALECTS.map((d) => [`dialects.${d}-port`, ports[d]])),
  };
  const args = Object.entries(settings).map(([k, v]) => `-Dkorvanel.config.${k}=${v}`);
  const proc = spawn(path.resolve(bin), args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stdout.on('data', (d) => (out += d));
  proc.stderr.on('data', (d) => (err += d));
  const exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));
  const stop = async (keep) => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 15000);
    await exited;
    clearTimeout(timer);
    fs.rmSync(cwd, { recursive: true, force: true });
    if (!keep) fs.rmSync(dataDir, { recursive: true, force: true });
  };
  try {
    const deadline = Date.now() + 30000;
    for (;;) {
      // The banner names the main port; dialect listeners start before it is printed.
      if (out.includes('listening on ')) break;
      const early = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 25))]);
      if (early) throw new Error(`${label} server (${bin}) exited at start-up ${JSON.stringify(early)}:\n${out}\n${err}`);
      if (Date.now() > deadline) throw new Error(`${label} server (${bin}) did not start in time:\n${out}\n${err}`);
    }
    for (const d of DIALECTS) await waitPort(ports[d], label, d);
  } catch (e) {
    await stop(false);
    throw e;
  }
  return { label, bin, ports, dataDir, stderr: () => err, stop };
}

async function waitPort(port, label, name) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const ok = await new Promise((r) => {
      const s = net.createConnection({ port, host: '127.0.0.1' });
      s.once('connect', () => {
        s.destroy();
        r(true);
      });
      s.once('error', () => r(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`${label} server: the ${name} port ${port} never opened`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// ---- one request ------------------------------------------------------------------------------
function payloadOf(r) {
  if (r.ndjson !== undefined) return { bytes: r.ndjson.map((l) => JSON.stringify(l)).join('\n') + '\n', type: 'application/x-ndjson' };
  if (r.text !== undefined) return { bytes: r.text, type: r.path.includes('_bulk') || r.path.includes('_msearch') ? 'application/x-ndjson' : 'application/json' };
  if (r.body !== undefined) return { bytes: JSON.stringify(r.body), type: 'application/json' };
  return null;
}

function send(srv, r) {
  const payload = payloadOf(r);
  const headers = { ...keyHeaders(r.port, r.key), ...(r.headers ?? {}) };
  if (payload) {
    headers['content-type'] = payload.type;
    headers['content-length'] = Buffer.byteLength(payload.bytes);
  }
  return new Promise((resolve) => {
    const q = http.request({ host: '127.0.0.1', port: srv.ports[r.port], method: r.method, path: r.raw ? r.path : encodeURI(decodeURI(r.path)), headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'] ?? '', length: res.headers['content-length'], body: Buffer.concat(chunks) }));
      res.on('error', (e) => resolve({ status: 'error', type: '', body: Buffer.from(String(e.message)) }));
    });
    q.setTimeout(60000, () => q.destroy(new Error('no answer within 60 s')));
    q.on('error', (e) => resolve({ status: 'error', type: '', body: Buffer.from(String(e.message)) }));
    if (payload) q.write(payload.bytes);
    q.end();
  });
}

// ---- masking ----------------------------------------------------------------------------------
// What differs between two runs of the same binary, each rule matched inside JSON text and
// inside JSON that travels as a string (MCP tool results escape their quotes). Everything
// else must be equal byte for byte.
const Q = '\\\\?"'; // a quote, escaped or not
const num = '-?[0-9]+(?:\\.[0-9]+)?(?:[eE][-+]?[0-9]+)?';
const field = (name, value = num) => new RegExp(`(${Q}${name}${Q}:)${value}`, 'g');
// Each rule applies on the ports named: the main port, and MCP, whose tool results carry the
// main port's answers.
const MAIN = ['main', 'mcp'];
const MASKS = [
  // Durations of searches and of the dialects' answers.
  ['took', field('took'), MAIN],
  ['qdrant time', field('time'), ['qdrant']],
  ['algolia processingTimeMS', field('processingTimeMS'), ['algolia']],
  // The clock.
  ['chroma heartbeat', field('nanosecond heartbeat'), ['chroma']],
  ['creation_date', field('creation_date', `${Q}[0-9]+${Q}`), MAIN],
  // Identities drawn at random when an index or the node's data directory is made.
  ['index uuid', field('uuid', `${Q}[A-Za-z0-9_-]{22}${Q}`), MAIN],
  ['cluster_uuid', field('cluster_uuid', `${Q}[A-Za-z0-9_-]{22}${Q}`), MAIN],
  // The process and the machine (the MCP server_stats tool).
  ['uptime_ms', field('uptime_ms'), ['mcp']],
  ['rss_bytes', field('rss_bytes'), ['mcp']],
  ['cpu_seconds', field('cpu_seconds'), ['mcp']],
  ['load_avg', field('load_avg', `\\[[-0-9.,eE+]*\\]`), ['mcp']],
  ['disk_total_bytes', field('disk_total_bytes'), ['mcp']],
  ['disk_free_bytes', field('disk_free_bytes'), ['mcp']],
];
// Values that name the server itself: its ports and data directory differ by construction.
function ownMasks(srv) {
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  // The ports are named by the MCP server_stats tool; a data directory nowhere yet, but
  // matching its whole path can never hide a real difference.
  return [
    ['data directory', new RegExp(esc(srv.dataDir), 'g'), '<data-dir>'],
    ...Object.entries(srv.ports).map(([n, p]) => [`own port`, new RegExp(`(?<![0-9])${p}(?![0-9])`, 'g'), `<port:${n}>`, ['mcp']]),
  ];
}

function mask(text, port, srv, hits) {
  let t = text;
  for (const [name, re, ports] of MASKS) {
    if (!ports.includes(port)) continue;
    t = t.replace(re, (_, head) => {
      hits[name] = (hits[name] ?? 0) + 1;
      return `${head}<masked>`;
    });
  }
  for (const [name, re, repl, ports] of ownMasks(srv)) {
    if (ports && !ports.includes(port)) continue;
    t = t.replace(re, () => {
      hits[name] = (hits[name] ?? 0) + 1;
      return repl;
    });
  }
  return t;
}

// ---- main -------------------------------------------------------------------------------------
async function main() {
  const opt = parseArgs(process.argv.slice(2));
  for (const b of [opt.old, opt.new]) if (!fs.existsSync(b)) usage(`no binary at ${b}`);
  let requests = JSON.parse(fs.readFileSync(opt.recording, 'utf8'));
  if (opt.only) requests = requests.filter((r) => r.area === 'main/setup' || r.area.startsWith(opt.only));

  const embed = await startEmbedder();
  const ports = await freePorts(2 * (DIALECTS.length + 1));
  const started = await Promise.allSettled([
    startServer('old', opt.old, embed.url, ports.slice(0, DIALECTS.length + 1)),
    startServer('new', opt.new, embed.url, ports.slice(DIALECTS.length + 1)),
  ]);
  const failed = started.filter((s) => s.status === 'rejected');
  if (failed.length) {
    for (const f of failed) console.error(`replay: ${f.reason?.message ?? f.reason}`);
    for (const s of started) if (s.status === 'fulfilled') await s.value.stop(false);
    await embed.close();
    process.exit(2);
  }
  const [oldSrv, newSrv] = started.map((s) => s.value);

  const hits = {};
  const areas = new Map();
  const diffs = [];
  const saved = { old: [], new: [] };
  const t0 = Date.now();
  try {
    for (const [i, r] of requests.entries()) {
      const [a, b] = await Promise.all([send(oldSrv, r), send(newSrv, r)]);
      const am = mask(a.body.toString('latin1'), r.port, oldSrv, hits);
      const bm = mask(b.body.toString('latin1'), r.port, newSrv, hits);
      // HEAD answers carry no body: their length stands for it.
      const same = a.status === b.status && a.type === b.type && am === bm && (r.method !== 'HEAD' || a.length === b.length);
      const s = areas.get(r.area) ?? { n: 0, differ: 0 };
      s.n++;
      if (!same) {
        s.differ++;
        diffs.push({ i, r, a: { ...a, masked: am }, b: { ...b, masked: bm } });
      }
      areas.set(r.area, s);
      if (opt.save) {
        saved.old.push(JSON.stringify({ i, area: r.area, method: r.method, port: r.port, path: r.path, status: a.status, type: a.type, body: am }));
        saved.new.push(JSON.stringify({ i, area: r.area, method: r.method, port: r.port, path: r.path, status: b.status, type: b.type, body: bm }));
      }
    }
  } finally {
    await Promise.all([oldSrv.stop(opt.keep), newSrv.stop(opt.keep)]);
    await embed.close();
  }
  if (opt.save) {
    fs.mkdirSync(opt.save, { recursive: true });
    fs.writeFileSync(path.join(opt.save, 'old.ndjson'), saved.old.join('\n') + '\n');
    fs.writeFileSync(path.join(opt.save, 'new.ndjson'), saved.new.join('\n') + '\n');
  }

  const clip = (s) => (s.length > 4000 ? `${s.slice(0, 4000)}... (${s.length} bytes)` : s);
  for (const d of diffs.slice(0, opt.show)) {
    const { r } = d;
    const p = payloadOf(r);
    console.log(`\n--- differs: #${d.i} [${r.area}] ${r.method} ${r.port}:${r.path} (key ${r.key})`);
    if (p) console.log(`request: ${clip(p.bytes)}`);
    console.log(`old: ${d.a.status} ${d.a.type}\n     ${clip(d.a.masked)}`);
    console.log(`new: ${d.b.status} ${d.b.type}\n     ${clip(d.b.masked)}`);
    // Long bodies that differ deep inside: show where.
    let at = 0;
    while (at < d.a.masked.length && d.a.masked[at] === d.b.masked[at]) at++;
    if (at < Math.max(d.a.masked.length, d.b.masked.length)) {
      const around = (t) => JSON.stringify(t.slice(Math.max(0, at - 60), at + 60));
      console.log(`first difference at byte ${at}:\n  old ...${around(d.a.masked)}...\n  new ...${around(d.b.masked)}...`);
    }
  }
  if (diffs.length > opt.show) console.log(`\n(${diffs.length - opt.show} more differing requests not shown; --show N)`);

  console.log(`\nreplay: ${requests.length} requests in ${((Date.now() - t0) / 1000).toFixed(1)} s; old ${opt.old}, new ${opt.new}`);
  for (const [area, s] of areas) console.log(`  ${area.padEnd(16)} ${String(s.n).padStart(4)} requests  ${s.differ ? `${s.differ} DIFFER` : 'same'}`);
  console.log(`masked: ${Object.entries(hits).map(([k, v]) => `${k} x${v}`).join(', ') || 'nothing'}`);
  if (opt.keep) console.log(`data directories kept: ${oldSrv.dataDir} ${newSrv.dataDir}`);
  console.log(diffs.length ? `replay: ${diffs.length} of ${requests.length} requests DIFFER` : `replay: all ${requests.length} answers are the same`);
  process.exit(diffs.length ? 1 : 0);
}

main().catch((e) => {
  console.error(`replay: ${e.stack ?? e}`);
  process.exit(2);
});
