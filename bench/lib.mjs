// Shared by the bench/*.mjs drivers: requests to a server on loopback, free ports, and starting
// the server under test in a data folder of its own.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// One request over `agent`. A body that is not text goes as JSON; a text body to a "_bulk"
// target goes as ndjson. Resolves { status, json (undefined when the answer is not JSON), text }.
export function req(agent, port, method, target, body) {
  const payload = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const r = http.request({ host: '127.0.0.1', port, method, path: target, agent, headers: payload ? { 'content-type': target.includes('_bulk') ? 'application/x-ndjson' : 'application/json', 'content-length': Buffer.byteLength(payload) } : {} }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => {
        const text = Buffer.concat(parts).toString();
        let json;
        try { json = JSON.parse(text); } catch {}
        resolve({ status: res.statusCode, json, text });
      });
    });
    r.on('error', reject);
    if (payload) r.write(payload);
    r.end();
  });
}

export async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// The command and arguments that run `argv` on CPU `cpu` where taskset is there and the machine
// has a core to spare for the driver.
const pin = (cpu, argv) => (os.cpus().length >= 3 && fs.existsSync('/usr/bin/taskset') ? ['taskset', ['-c', String(cpu), ...argv]] : [argv[0], argv.slice(1)]);

// Starts `bin` on 127.0.0.1 without an API key, in a fresh temporary data folder (its working
// directory too), and resolves once it listens. Options: port (default a free one), conf (more
// "korvanel.config." settings), cpu (pins it; default unpinned), prefix (of the folder's name),
// signal (that stops it; default SIGTERM), dir (a data folder left by an earlier server, to
// start on instead of a fresh one), startMs (how long it may take to listen; default 20 s).
// Resolves with { port, pid, dir (the data folder), stop, kill }; stop() ends it and removes
// the folder, kill() ends it at once (SIGKILL) and keeps the folder.
export async function startServer(bin, { port, conf = {}, cpu, prefix = 'kvl-bench-', signal = 'SIGTERM', dir, startMs = 20000 } = {}) {
  port ??= await freePort();
  dir ??= fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const all = { 'server.host': '127.0.0.1', 'server.port': port, 'data.dir': dir, 'server.api-key': 'none', ...conf };
  const argv = [bin, ...Object.entries(all).map(([k, v]) => `-Dkorvanel.config.${k}=${v}`)];
  const [cmd, args] = cpu === undefined ? [argv[0], argv.slice(1)] : pin(cpu, argv);
  const proc = spawn(cmd, args, { cwd: dir, stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((r) => proc.on('exit', r));
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  const deadline = Date.now() + startMs;
  while (!out.includes('listening on ')) {
    if (Date.now() > deadline || proc.exitCode !== null) {
      proc.kill('SIGKILL');
      throw new Error(`server did not start: ${out}`);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  return {
    port,
    pid: proc.pid,
    dir,
    stop: async () => {
      proc.kill(signal);
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
    kill: async () => {
      proc.kill('SIGKILL');
      await exited;
    },
  };
}
