// Several server processes on loopback ports forming one cluster, for the multi-node suites.
//
//   const cl = await startCluster({ size: 3 });
//   await cl.waitFor(async () => (await cl.state(0)).peers.every((p) => p.alive));
//   await cl.call(1, 'PUT', '/books', {});           // any node; writes reach the primary
//   await cl.kill(2); await cl.restart(2);           // SIGKILL, then the same arguments again
//   await cl.isolate(2, [0, 1]);                     // node 2's calls to 0 and 1 fail
//   await cl.stop();
//
// Every node gets its own data directory (kept across restarts, removed by stop(); `dirFor(i)`
// may name one instead, e.g. on a small file system of the test's), the same
// secret, admin key and peer list, and the fault hook. `ports` may pin ports (tests about the
// choice of the primary need ports whose text and numeric orders differ); `config` adds
// settings to every node, `configFor(i)` to one; `together` spawns all nodes at once instead of
// one after the other. Every node records `spawnedAt` and `readyAt` (Date.now() when its process
// was spawned and when its banner said it listens).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { call } from './http.mjs';
import { freePort, freePortIn, startServer } from './server.mjs';

export { freePortIn };

export const SECRET = 'cluster-test-secret';
export const ADMIN = 'cluster-test-admin';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `pred` until it returns a truthy value (which is returned) or the time is up.
export async function waitFor(pred, { timeoutMs = 15000, stepMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await pred();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${last}`);
    await sleep(stepMs);
  }
}

export async function startCluster({
  size = 3,
  ports,
  secret = SECRET,
  adminKey = ADMIN,
  config = {},
  configFor = () => ({}),
  dirFor = () => undefined,
  together = false,
} = {}) {
  const ps = ports ?? [];
  while (ps.length < size) ps.push(await freePort());
  const addrs = ps.map((p) => `127.0.0.1:${p}`);
  const dirs = ps.map((_, i) => dirFor(i) ?? fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-cluster-')));
  const settingsOf = (i) => ({
    'server.port': ps[i],
    'server.api-key': adminKey ?? 'none',
    'cluster.peers': addrs.join(','),
    'cluster.fault-injection': 'true',
    ...(secret ? { 'cluster.secret': secret } : {}),
    'node.name': `node${i}`,
    ...config,
    ...configFor(i),
  });
  const nodes = [];
  try {
    if (together) {
      // All processes are spawned at once, so their start-up times overlap rather than add up.
      const started = await Promise.allSettled(
        ps.map((_, i) => startServer({ config: settingsOf(i), dataDir: dirs[i] })),
      );
      for (const r of started) if (r.status === 'fulfilled') nodes.push(r.value);
      const failed = started.find((r) => r.status === 'rejected');
      if (failed) throw failed.reason;
    } else {
      for (let i = 0; i < size; i++) nodes.push(await startServer({ config: settingsOf(i), dataDir: dirs[i] }));
    }
  } catch (e) {
    for (const n of nodes) await n.stop('SIGKILL');
    for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
    throw e;
  }
  return new Cluster({ nodes, ports: ps, addrs, dirs, secret, adminKey, settingsOf });
}

export class Cluster {
  constructor({ nodes, ports, addrs, dirs, secret, adminKey, settingsOf }) {
    Object.assign(this, { nodes, ports, addrs, dirs, secret, adminKey, settingsOf });
    this.paused = new Set();
  }

  get size() {
    return this.nodes.length;
  }

  // A request to node i with the admin key (none when the cluster runs without keys).
  call(i, method, target, body, headers = {}) {
    const auth = this.adminKey ? { Authorization: `Bearer ${this.adminKey}` } : {};
    return call(this.nodes[i], method, target, body, { ...auth, ...headers });
  }

  // An inter-node request to node i with the cluster token (or `token` when given; null sends
  // none).
  internal(i, method, target, body, { token = this.secret, headers = {} } = {}) {
    const t = token ? { 'X-KVL-Cluster': token } : {};
    return call(this.nodes[i], method, target, body, { ...t, ...headers });
  }

  async state(i) {
    const r = await this.internal(i, 'GET', '/cluster/state');
    if (r.status !== 200) throw new Error(`state of node ${i}: ${r.status} ${r.text}`);
    return r.json;
  }

  // Waits until every running node sees every other running node alive and they agree on the
  // primary; resolves with the primary's address.
  async waitConverged({ timeoutMs = 15000, running } = {}) {
    const up = running ?? this.nodes.map((_, i) => i);
    return waitFor(
      async () => {
        let primary;
        for (const i of up) {
          const s = await this.state(i);
          for (const j of up) {
            if (j === i) continue;
            const p = s.peers.find((x) => x.node === this.addrs[j]);
            if (!p || !p.alive) return false;
          }
          if (primary !== undefined && s.primary !== primary) return false;
          primary = s.primary;
        }
        return primary;
      },
      { timeoutMs, what: 'gossip to converge' },
    );
  }

  indexOf(addr) {
    return this.addrs.indexOf(addr);
  }

  oplog(i) {
    const f = path.join(this.dirs[i], 'cluster', 'oplog.ndjson');
    return fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : '';
  }

  async kill(i, sig = 'SIGKILL') {
    return this.nodes[i].stop(sig, { keepData: true });
  }

  pause(i) {
    this.nodes[i].proc.kill('SIGSTOP');
    this.paused.add(i);
  }

  resume(i) {
    this.nodes[i].proc.kill('SIGCONT');
    this.paused.delete(i);
  }

  // Starts node i again with the same arguments and data directory. `timeoutMs` bounds the
  // wait for it to listen and open its indexes (start-up re-applies what its log committed since
  // the last checkpoint); with `waitOpen` false it returns once the node listens.
  async restart(i, { timeoutMs, waitOpen } = {}) {
    if (this.nodes[i].proc.exitCode === null && this.nodes[i].proc.signalCode === null) await this.kill(i);
    this.nodes[i] = await startServer({ config: this.settingsOf(i), dataDir: this.dirs[i], timeoutMs, waitOpen });
    return this.nodes[i];
  }

  // Node i's outbound inter-node calls to the listed nodes fail (refused, or after their
  // time-out with hang); an empty list heals.
  async isolate(i, from, { hang = false } = {}) {
    const drop = from.map((j) => this.addrs[j]);
    const r = await this.internal(i, 'POST', '/internal/faults', { drop, hang }, {
      headers: this.adminKey ? { Authorization: `Bearer ${this.adminKey}` } : {},
    });
    if (r.status !== 200) throw new Error(`faults on node ${i}: ${r.status} ${r.text}`);
    return r.json;
  }

  async heal(i) {
    return this.isolate(i, []);
  }

  async stop() {
    for (const i of [...this.paused]) this.resume(i);
    for (const n of this.nodes) await n.stop('SIGKILL', { keepData: true });
    for (const d of this.dirs) fs.rmSync(d, { recursive: true, force: true });
  }
}
