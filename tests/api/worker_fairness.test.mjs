// On the event loop the workers are shared between keys: while one key keeps every worker
// busy with heavy multi-searches and has more of them waiting, another key's request finds a
// worker at once instead of waiting behind them. Each request used to wait its turn in one
// queue in arrival order, so the admin's searches waited for the heavy key's queued work.
import assert from 'node:assert/strict';
import http from 'node:http';
import os from 'node:os';
import { describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

// A request whose answer is only counted, never kept or parsed: the heavy client must not keep
// this process too busy to send the admin's searches.
function drained(srv, method, path, body, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: srv.host, port: srv.port, method, path, headers: { ...headers, 'content-length': Buffer.byteLength(body) } },
      (res) => {
        res.on('data', () => {});
        res.on('end', () => resolve(res.statusCode));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

async function load(srv, index, n) {
  for (let from = 0; from < n; from += 2000) {
    const lines = [];
    for (let i = from; i < Math.min(n, from + 2000); i++)
      lines.push(JSON.stringify({ index: { _index: index, _id: `x${i}` } }), JSON.stringify({ msg: `line ${i} of the log`, n: i }));
    const r = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n');
    assert.equal(r.json?.errors, false, r.text.slice(0, 300));
  }
  await call(srv, 'POST', `/${index}/_refresh`);
}

describe('one key does not keep the event loop\'s workers from the others', () => {
  test('the admin\'s searches are served while a read key\'s heavy ones wait', { timeout: 180000 }, async () => {
    const srv = await startServer({
      config: { 'server.async': 'true', 'server.api-key': 'admin', 'security.keys': 'reader|rs|logs-*|read' },
    });
    srv.headers = { authorization: 'Bearer admin' };
    // The server has a worker per CPU; twice as many clients keep every worker busy with as
    // many requests waiting behind them.
    const workers = Math.max(2, os.cpus().length);
    try {
      await load(srv, 'logs-1', 20000);
      const heavy = Array.from({ length: 5 }, () => '{"index":"logs-1"}\n{"size":10000}').join('\n') + '\n';
      let answered = 0;
      let stop = false;
      const statuses = new Set();
      const clients = Array.from({ length: 2 * workers }, async () => {
        while (!stop) {
          statuses.add(await drained(srv, 'POST', '/_msearch', heavy, { authorization: 'Bearer rs', 'content-type': 'application/x-ndjson' }));
          answered++;
        }
      });
      // Until the heavy key's requests have been answered for a while, so that every worker
      // is taken and more wait.
      while (answered < workers) await new Promise((r) => setTimeout(r, 50));

      const before = answered;
      for (let i = 0; i < 5; i++) {
        const r = await call(srv, 'POST', '/logs-1/_search', { size: 1, query: { match_all: {} } });
        assert.equal(r.status, 200, r.text.slice(0, 200));
        assert.equal(r.json.hits.hits.length, 1);
      }
      // Waiting in line behind the heavy key, each search would see a whole round of its
      // requests answered first (a round per worker); served at once, the five together see at
      // most the few that happen to end meanwhile.
      const meanwhile = answered - before;
      stop = true;
      await Promise.all(clients);
      assert.deepEqual([...statuses], [200]);
      assert.ok(meanwhile < 2 * workers, `${meanwhile} heavy requests were answered during the admin's 5 searches (${workers} workers)`);
    } finally {
      await srv.stop();
    }
  });
});
