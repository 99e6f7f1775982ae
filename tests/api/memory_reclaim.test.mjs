// Memory freed after a burst of load goes back to the system while connections stay open: the
// reclaimer trims the heap once no request has held any of the budget of all requests (answers
// still being sent included) at two looks in a row, whatever keep-alive connections are idle
// beside it. Looks are a second apart here (server.reclaim-interval-s) instead of ten, so a
// drop within 20 s is the idle trim, not the one every 30th look makes under load.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// MiB figures of /proc/PID/status: the resident heap and other private memory (RssAnon, which
// leaves out mapped files whose pages the kernel keeps as it likes), or the resident set at its
// peak (VmHWM).
const memMiB = (pid, key = 'RssAnon') => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

describe('the memory reclaimer', () => {
  for (const [transport, config] of [
    ['blocking', {}],
    ['event loop', { 'server.async': 'true' }],
  ]) {
    test(`${transport}: RSS falls back after a load while a keep-alive connection stays open`, { timeout: 120000 }, async () => {
      const srv = await startServer({ config: { 'server.api-key': 'none', 'server.reclaim-interval-s': '1', ...config } });
      const agent = new http.Agent({ keepAlive: true });
      try {
        for (let from = 0; from < 20000; from += 5000) {
          const lines = [];
          for (let i = from; i < from + 5000; i++)
            lines.push(JSON.stringify({ index: { _index: 'logs', _id: `x${i}` } }), JSON.stringify({ msg: `line ${i} of the log`, n: i, host: `h${i % 50}` }));
          const r = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n');
          assert.equal(r.json?.errors, false, r.text.slice(0, 300));
        }
        await call(srv, 'POST', '/logs/_refresh');
        // A keep-alive connection is opened before the load and left open and idle.
        await new Promise((resolve, reject) =>
          http.get({ host: srv.host, port: srv.port, path: '/', agent }, (r) => r.resume().on('end', resolve)).on('error', reject),
        );
        const pid = srv.proc.pid;
        const base = memMiB(pid);
        const baseRss = memMiB(pid, 'VmRSS');
        fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');  // the peak counts afresh from here
        // 24 clients at once, each a multi-search of 6 lines of 10,000 hits.
        const body = Array.from({ length: 6 }, () => '{"index":"logs"}\n{"size":10000}').join('\n') + '\n';
        const answers = await Promise.all(Array.from({ length: 24 }, () => call(srv, 'POST', '/_msearch', body)));
        assert.ok(answers.some((r) => r.status === 200), answers.map((r) => r.status).join(','));
        const loaded = memMiB(pid, 'VmHWM');
        assert.ok(loaded - baseRss >= 100, `the load raised RSS by ${Math.round(loaded - baseRss)} MiB only`);
        // Large blocks go back as they are freed; what a trim gives back is the heap of smaller
        // ones, which stays 30 MiB and more above the start without it.
        const target = base + 15;
        const until = Date.now() + 20000;
        let now = memMiB(pid);
        while (now > target && Date.now() < until) {
          await sleep(1000);
          now = memMiB(pid);
        }
        console.log(`# ${transport}: base ${Math.round(base)} peak ${Math.round(loaded)} now ${Math.round(now)} after ${20000 - (until - Date.now())} ms`);
        assert.ok(now <= target, `heap ${Math.round(base)} MiB before the load (RSS at its peak ${Math.round(loaded)}), still ${Math.round(now)} 20 s later`);
      } finally {
        agent.destroy();
        await srv.stop();
      }
    });
  }
});
