// Helpers of the raft suites.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { waitFor } from './cluster.mjs';
import { call } from './http.mjs';
import { freePort, startServer } from './server.mjs';

export const RAFT_SECRET = 'raft-test-secret';
export const RAFT_ADMIN = 'raft-test-admin';

// A node's election time-out, as the server derives it from its advertised address.
export function timeoutMs(host, port) {
  const prime = 0x100000001b3n;
  const mask = (1n << 64n) - 1n;
  let h = 0x14650fb0739d0383n;
  for (const b of Buffer.from(host)) h = ((h ^ BigInt(b)) * prime) & mask;
  h = ((h ^ BigInt(port)) * prime) & mask;
  return 1000 + Number(h % 1000n);
}

// A fake peer: records {path, body, json, headers, at} for every call and answers with
// `await answer(call)` (an object sent as JSON; undefined answers "{}"). `answer` may be
// replaced at any time.
export async function fakePeer(answer = () => undefined) {
  const calls = [];
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      const c = { path: req.url, body, json: JSON.parse(body || 'null'), headers: req.headers, at: Date.now() };
      calls.push(c);
      const a = await peer.answer(c);
      if (res.destroyed) return;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(a ?? {}));
    });
  });
  const port = await new Promise((r) => srv.listen(0, '127.0.0.1', () => r(srv.address().port)));
  const peer = {
    calls,
    port,
    addr: `127.0.0.1:${port}`,
    answer,
    of: (p) => calls.filter((c) => c.path === `/internal/raft/${p}`),
    // The pre-votes and votes asked of this peer.
    asked: () => calls.filter((c) => c.path === '/internal/raft/pre-vote' || c.path === '/internal/raft/request-vote'),
    close: () => new Promise((r) => {
      srv.closeAllConnections?.();
      srv.close(() => r());
    }),
  };
  return peer;
}

// The answers of a well-behaved follower that keeps only the sequence numbers it holds: it
// grants pre-votes and votes when `grant` says so, and stores appended entries and snapshots
// as a real follower would. `state.last` is its last index.
export function follower({ grant = () => false } = {}) {
  const state = { last: 0, snapshots: 0 };
  const answer = (c) => {
    const m = c.json;
    // A pre-vote names the term the asker would stand in; the answer carries the voter's own.
    if (c.path.endsWith('pre-vote')) return { term: m.term - 1, granted: grant(m) };
    if (c.path.endsWith('request-vote')) return { term: m.term, granted: grant(m) };
    if (c.path.endsWith('install-snapshot')) {
      state.last = m.last_included_index;
      state.snapshots++;
      return { term: m.term, success: true, last_index: 0 };
    }
    if (m.prev_index > state.last) return { term: m.term, success: false, last_index: state.last };
    if (m.entries.length) state.last = m.entries.at(-1).seq;
    return { term: m.term, success: true, last_index: state.last };
  };
  return { state, answer };
}

export async function startRaftNode({ peers, dataDir, config = {} }) {
  const port = config['server.port'] ?? (await freePort());
  const dir = dataDir ?? fs.mkdtempSync('/tmp/kvl-raftnode-');
  const t0 = Date.now();
  const srv = await startServer({
    dataDir: dir,
    config: {
      'server.port': port,
      'server.api-key': RAFT_ADMIN,
      'cluster.mode': 'raft',
      'cluster.secret': RAFT_SECRET,
      'cluster.peers': peers.map((p) => p.addr).join(','),
      ...config,
    },
  });
  return { srv, port, dir, addr: `127.0.0.1:${port}`, startedAt: t0, cluster: path.join(dir, 'cluster') };
}

// A request to a node with the admin key.
export const adminCall = (n, method, target, body, headers = {}) =>
  call(n.srv, method, target, body, { Authorization: `Bearer ${RAFT_ADMIN}`, ...headers });

export async function raftStatus(n) {
  const r = await adminCall(n, 'GET', '/_console/stats');
  return r.json.raft;
}

// Waits until `n` leads and takes writes: the record that opened its term (the last one it
// logged, as nothing else can be logged before) is committed and applied.
export async function caughtUp(n, { timeoutMs = 8000 } = {}) {
  return waitFor(async () => {
    const s = await raftStatus(n);
    return s.role === 'leader' && s.last_seq >= 1 && s.commit_index >= s.last_seq && s.last_applied >= s.last_seq;
  }, { timeoutMs, what: 'a leader that takes writes' });
}
