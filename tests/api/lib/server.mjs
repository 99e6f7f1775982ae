// Starts the real server binary for black-box tests and talks to it over raw
// sockets where fetch would hide the wire details.
//
//   const srv = await startServer({ config: { 'server.api-key': 'k' } });
//   const res = await fetch(`${srv.url}/health`);
//   await srv.stop();
//
// Every server gets a free loopback port, a fresh temporary data directory and
// a working directory without a configuration file, so only the given "-D"
// overrides apply.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const BIN = process.env.KVL_BIN;

export function binaryPath() {
  if (!BIN) throw new Error('KVL_BIN must name the built server binary');
  return BIN;
}

// Listening ports are drawn outside the kernel's range for outgoing connections: every client
// and every node's calls to its peers take a port from that range, so one chosen there can be
// taken between this check and the server's bind (a start-up failing with "address already in
// use" under load).
function outgoingPortRange() {
  try {
    const [lo, hi] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    if (lo > 0 && hi >= lo) return [lo, hi];
  } catch {
    // not Linux: the usual range
  }
  return [32768, 60999];
}

// A free loopback port in [lo, hi], tried from a random point of the range.
export async function freePortIn(lo, hi) {
  const span = hi - lo + 1;
  const start = Math.floor(Math.random() * span);
  for (let k = 0; k < span; k++) {
    const port = lo + ((start + k) % span);
    const ok = await new Promise((resolve) => {
      const s = net.createServer();
      s.unref();
      s.once('error', () => resolve(false));
      s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
    });
    if (ok) return port;
  }
  throw new Error(`no free port in ${lo}-${hi}`);
}

export async function freePort() {
  const [lo, hi] = outgoingPortRange();
  if (lo > 11000) return freePortIn(10000, lo - 1);
  if (hi < 64535) return freePortIn(hi + 1, 65535);
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function overrideArgs(config) {
  return Object.entries(config).map(([k, v]) => `-Dkorvanel.config.${k}=${v}`);
}

// Runs the binary to completion (for start-up failures); resolves with
// { code, signal, stdout, stderr }.
export async function runToExit({ config = {}, args = [], timeoutMs = 10000 } = {}) {
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-run-'));
  const proc = spawn(binaryPath(), [...overrideArgs(config), ...args], { cwd });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => (stdout += d));
  proc.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => proc.kill('SIGKILL'), timeoutMs);
  const [code, signal] = await new Promise((r) => proc.on('exit', (c, s) => r([c, s])));
  clearTimeout(timer);
  fs.rmSync(cwd, { recursive: true, force: true });
  return { code, signal, stdout, stderr };
}

// Starts a server and waits until its banner says it listens and it has opened the indexes of
// its data directory (which it does in the background while it listens). Options:
//   config: extra settings (key -> value), given as "-D" overrides
//   dataDir: reuse a data directory (for restart tests); default a fresh one
//   env: extra environment variables of the process
//   waitOpen: false returns once it listens, while its indexes may still be recovering
// Resolves with { port, url, host, dataDir, adminKey, proc, stdout(), stderr(),
// stop(signal), spawnedAt, readyAt } (the last two: Date.now() at spawn and when the banner
// was seen).
export async function startServer({ config = {}, dataDir, env = {}, timeoutMs = 15000, waitOpen = true } = {}) {
  const port = config['server.port'] ?? (await freePort());
  const ownDir = !dataDir;
  const dir = dataDir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-data-'));
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-cwd-'));
  const settings = {
    'server.host': '127.0.0.1',
    'server.port': port,
    'data.dir': dir,
    ...config,
  };
  const spawnedAt = Date.now();
  const proc = spawn(binaryPath(), overrideArgs(settings), { cwd, env: { ...process.env, ...env } });
  let out = '';
  let err = '';
  proc.stdout.on('data', (d) => (out += d));
  proc.stderr.on('data', (d) => (err += d));
  const exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));

  const deadline = Date.now() + timeoutMs;
  // The summary line of the indexes' opening starts with "indexes: ".
  while (!out.includes('listening on ') || (waitOpen && !/^indexes: /m.test(out))) {
    const early = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 20))]);
    if (early) {
      throw new Error(`server exited during start-up (${JSON.stringify(early)}):\n${out}\n${err}`);
    }
    if (Date.now() > deadline) {
      proc.kill('SIGKILL');
      throw new Error(`server did not start in time:\n${out}\n${err}`);
    }
  }
  const generated = /admin API key \(generated\): ([0-9a-f]{32})/.exec(out);
  const configured = settings['server.api-key'];
  const adminKey = generated ? generated[1] : configured === 'none' ? undefined : configured;

  const readyAt = Date.now();
  let stopped = null;
  return {
    spawnedAt,
    readyAt,
    port,
    host: '127.0.0.1',
    url: `http://127.0.0.1:${port}`,
    dataDir: dir,
    adminKey,
    proc,
    stdout: () => out,
    stderr: () => err,
    exited,
    // Sends the signal and resolves with { code, signal } once the process has
    // ended; removes the temporary directories it made.
    async stop(sig = 'SIGTERM', { keepData = false } = {}) {
      if (!stopped) {
        stopped = (async () => {
          if (proc.exitCode === null && proc.signalCode === null) proc.kill(sig);
          const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
          const res = await exited;
          clearTimeout(timer);
          fs.rmSync(cwd, { recursive: true, force: true });
          if (ownDir && !keepData) fs.rmSync(dir, { recursive: true, force: true });
          return res;
        })();
      }
      return stopped;
    },
  };
}

// A raw TCP client: write bytes, read what comes back.
export class RawClient {
  // `options`: more net.createConnection options (allowHalfOpen: keep reading after end()).
  static async connect(port, host = '127.0.0.1', options = {}) {
    const sock = net.createConnection({ port, host, ...options });
    await new Promise((resolve, reject) => {
      sock.once('connect', resolve);
      sock.once('error', reject);
    });
    return new RawClient(sock);
  }

  constructor(sock) {
    this.sock = sock;
    this.buf = Buffer.alloc(0);
    this.closed = false;
    this.waiters = [];
    sock.on('data', (d) => {
      this.buf = Buffer.concat([this.buf, d]);
      this.wake();
    });
    sock.on('close', () => {
      this.closed = true;
      this.wake();
    });
    sock.on('error', () => {});
  }

  wake() {
    const w = this.waiters;
    this.waiters = [];
    for (const f of w) f();
  }

  async write(data) {
    if (this.closed) return false;
    return new Promise((resolve) => {
      this.sock.write(data, (err) => resolve(!err));
    });
  }

  // Waits until pred(buffer, closed) holds or the time is up.
  async until(pred, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (!pred(this.buf, this.closed)) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out; received so far: ${this.buf.toString('latin1').slice(0, 500)}`);
      await new Promise((r) => {
        this.waiters.push(r);
        setTimeout(r, Math.min(left, 100));
      });
    }
  }

  // Reads one complete response (head and content-length body), removing it
  // from the buffer. `head: true` for answers to HEAD requests (no body); `interim: true` reads
  // past interim (1xx) answers, as clients do.
  async readResponse({ head = false, timeoutMs = 5000, interim = false } = {}) {
    let parsed = null;
    await this.until((buf, closed) => {
      parsed = parseResponse(buf, head);
      while (interim && parsed && parsed.status >= 100 && parsed.status < 200) {
        this.buf = buf = buf.subarray(parsed.size);
        parsed = parseResponse(buf, head);
      }
      if (!parsed && closed) throw new Error(`closed before a whole response; got ${JSON.stringify(buf.toString('latin1'))}`);
      return parsed !== null;
    }, timeoutMs);
    this.buf = this.buf.subarray(parsed.size);
    return parsed;
  }

  async waitClosed(timeoutMs = 5000) {
    await this.until((_, closed) => closed, timeoutMs);
  }

  end() {
    this.sock.end();
  }

  destroy() {
    this.sock.destroy();
  }
}

// Parses one HTTP/1.1 response at the start of buf: { status, headers (lower-
// case names), body (Buffer), raw (Buffer of the whole response), size }, or
// null while incomplete.
export function parseResponse(buf, isHead = false) {
  const end = buf.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const headText = buf.subarray(0, end).toString('latin1');
  const [statusLine, ...lines] = headText.split('\r\n');
  const status = Number(statusLine.split(' ')[1]);
  const headers = {};
  for (const l of lines) {
    const i = l.indexOf(':');
    headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
  }
  const len = isHead || status === 100 ? 0 : Number(headers['content-length'] ?? 0);
  const size = end + 4 + len;
  if (buf.length < size) return null;
  return {
    status,
    statusLine,
    headers,
    body: buf.subarray(end + 4, size),
    raw: buf.subarray(0, size),
    size,
  };
}

// One request on a fresh connection: sends the bytes and returns everything
// the server sent until it closed the connection (or the time ran out).
export async function exchange(port, bytes, { timeoutMs = 5000 } = {}) {
  const c = await RawClient.connect(port);
  await c.write(bytes);
  try {
    await c.waitClosed(timeoutMs);
  } finally {
    c.destroy();
  }
  return c.buf;
}
