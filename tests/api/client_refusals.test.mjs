// Requests the server cannot honour are refused with a clear answer instead of half-done:
// command-line options it does not know, configuration it cannot use, k-NN vectors of the wrong
// length, credentials it needs (with the challenge HTTP requires) and listeners it cannot open.
// Every row was answered otherwise by the server before.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { call, loadDocs } from './lib/http.mjs';
import { binaryPath, exchange, freePort, parseResponse, startServer } from './lib/server.mjs';

// Runs the binary in a fresh working directory until it ends, or until its standard output
// says it listens (then it is stopped with SIGKILL), or after timeoutMs; resolves with its exit,
// its output and what it left in the directory.
async function runIn({ args = [], files = {}, timeoutMs = 15000 } = {}) {
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-cli-'));
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(cwd, name), text);
  const proc = spawn(binaryPath(), args, { cwd });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => {
    stdout += d;
    if (stdout.includes('listening on ')) proc.kill('SIGKILL');
  });
  proc.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => proc.kill('SIGKILL'), timeoutMs);
  const [code, signal] = await new Promise((r) => proc.on('exit', (c, s) => r([c, s])));
  clearTimeout(timer);
  const left = fs.readdirSync(cwd).filter((n) => !(n in files));
  fs.rmSync(cwd, { recursive: true, force: true });
  return { code, signal, stdout, stderr, left };
}

describe('the command line', () => {
  test('--help and --version answer without starting; unknown options are refused', async () => {
    const rows = [
      // [args, exit status, stdout pattern, stderr pattern]
      [['--help'], 0, /^usage: korvanel \[CONFIG_FILE\] \[-Dkorvanel\.config\.KEY=VALUE \.\.\.\]\n[\s\S]*--version/, /^$/],
      [['-h'], 0, /^usage: korvanel /, /^$/],
      [['--version'], 0, /^Korvanel Index Server 1\.3\.1\n$/, /^$/],
      [['my.properties', '--version'], 0, /^Korvanel Index Server 1\.3\.1\n$/, /^$/],
      [['-x'], 2, /^$/, /^unknown option: -x\nusage: korvanel /],
      [['--helpme'], 2, /^$/, /^unknown option: --helpme\nusage: korvanel /],
      [['--port=9300', '--help'], 2, /^$/, /^unknown option: --port=9300\n/],
      [['-'], 2, /^$/, /^unknown option: -\n/],
    ];
    for (const [args, status, out, err] of rows) {
      const r = await runIn({ args: [...args, '-Dkorvanel.config.server.port=0'] });
      const what = args.join(' ');
      assert.equal(r.code, status, `${what}: ${r.stdout}${r.stderr}`);
      assert.match(r.stdout, out, what);
      assert.match(r.stderr, err, what);
      // Nothing was created: no data directory, no listener.
      assert.deepEqual(r.left, [], what);
    }
  });

  test('start-up names the configuration file it read or missed, and what in it went unused', async (t) => {
    const base = ['-Dkorvanel.config.server.port=0', '-Dkorvanel.config.server.host=127.0.0.1', '-Dkorvanel.config.server.api-key=none'];
    const rows = [
      // [what, args, files, stdout line, stderr lines]
      ['no file', [], {}, /^config: conf\/server\.properties not found; using built-in defaults$/m, []],
      ['a missing named file', ['gone.properties'], {}, /^config: gone\.properties not found; using built-in defaults$/m, []],
      ['a file that is read', ['my.properties'], { 'my.properties': 'cluster.name=named\n' }, /^config: my\.properties$/m, []],
      [
        'unknown keys and values that do not parse',
        ['my.properties', '-Dkorvanel.config.knn.ef-serch=5'],
        { 'my.properties': 'scan.max-docs=12x\nscan.max-dcos=5\nserver.async=True\nmystery=1\n' },
        /^config: my\.properties$/m,
        [
          'warning: config: unknown key scan.max-dcos (ignored)',
          'warning: config: unknown key mystery (ignored)',
          'warning: config: unknown key knn.ef-serch (ignored)',
          'warning: config: server.async = "True" is not a valid value; using the default',
          'warning: config: scan.max-docs = "12x" is not a valid value; using the default',
        ],
      ],
    ];
    const data = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-d-'));
    t.after(() => fs.rmSync(data, { recursive: true, force: true }));
    for (const [what, args, files, out, warnings] of rows) {
      const r = await runIn({ args: [...args, ...base, `-Dkorvanel.config.data.dir=${data}`], files });
      // The server started (and was killed): the defaults applied.
      assert.equal(r.signal, 'SIGKILL', `${what}: ${r.stdout}${r.stderr}`);
      assert.match(r.stdout, /^listening on http:\/\/127\.0\.0\.1:0$/m, what);
      assert.match(r.stdout, out, what);
      assert.deepEqual(r.stderr.split('\n').filter(Boolean), warnings, what);
    }
  });
});

describe('k-NN vectors of the wrong length', () => {
  let srv;
  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    const r = await call(srv, 'PUT', '/v', { mappings: { properties: { emb: { type: 'knn_vector', dimension: 3 }, t: { type: 'keyword' } } } });
    assert.equal(r.status, 200, r.text);
    await loadDocs(srv, 'v', [
      ['1', { emb: [1, 2, 3], t: 'a' }],
      ['2', { emb: [3, 2, 1], t: 'b' }],
    ]);
  });
  after(async () => srv?.stop());

  test('are refused 400 naming the field, the expected and the given length', async () => {
    const knn = (vector) => ({ knn: { emb: { vector, k: 2 } } });
    const rows = [
      ['short', '/v/_search', { query: knn([1, 2]) }, 2],
      ['long', '/v/_search', { query: knn([1, 2, 3, 4]) }, 4],
      ['inside a bool', '/v/_search', { query: { bool: { must: [knn([1])], filter: [{ term: { t: 'a' } }] } } }, 1],
      ['with aggregations', '/v/_search', { size: 0, query: knn([1, 2]), aggs: { g: { terms: { field: 't' } } } }, 2],
      ['a k-NN script score', '/v/_search', { query: { script_score: { query: { match_all: {} }, script: { source: 'knn_score', lang: 'knn', params: { field: 'emb', query_value: [1, 2], space_type: 'l2' } } } } }, 2],
      ['a count', '/v/_count', { query: knn([1, 2]) }, 2],
    ];
    for (const [what, target, body, given] of rows) {
      const r = await call(srv, 'POST', target, body);
      assert.equal(r.status, 400, `${what}: ${r.text}`);
      assert.equal(r.json.error.type, 'parsing_exception', what);
      assert.equal(r.json.error.reason, `query vector for field [emb] of type [knn_vector]: Vector dimension mismatch. Expected: 3, Given: ${given}`, what);
    }
    // The right length still answers.
    const ok = await call(srv, 'POST', '/v/_search', { query: knn([1, 2, 3]) });
    assert.equal(ok.status, 200, ok.text);
    assert.equal(ok.json.hits.hits[0]._id, '1');
  });
});

// The WWW-Authenticate lines of a raw answer.
function challenges(raw) {
  const head = parseResponse(raw).raw.toString('latin1').split('\r\n\r\n')[0];
  return head
    .split('\r\n')
    .filter((l) => /^www-authenticate:/i.test(l))
    .map((l) => l.slice(l.indexOf(':') + 1).trim());
}

describe('401 answers carry their challenges', () => {
  const servers = [];
  after(async () => Promise.all(servers.map((s) => s.stop())));

  test('Bearer and Basic with a realm, on the main and dialect ports of both transports', async () => {
    const both = ['Bearer realm="korvanel"', 'Basic realm="korvanel", charset="UTF-8"'];
    // A page's own script gets no Basic challenge: the browser would cover the page with its
    // password dialog instead of letting the script ask for the key.
    const bearer = ['Bearer realm="korvanel"'];
    const rows = [];
    for (const async of ['false', 'true']) {
      const qport = await freePort();
      const srv = await startServer({ config: { 'server.api-key': 'k', 'server.async': async, 'dialects.qdrant-port': String(qport) } });
      servers.push(srv);
      rows.push([`main port, async=${async}`, srv.port, 'GET /idx/_search HTTP/1.1\r\nHost: x\r\n\r\n', both]);
      rows.push([`main port with a wrong key, async=${async}`, srv.port, 'POST /idx/_doc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\nContent-Length: 2\r\n\r\n{}', both]);
      rows.push([`a page's fetch, async=${async}`, srv.port, 'GET /_cluster/health HTTP/1.1\r\nHost: x\r\nSec-Fetch-Dest: empty\r\n\r\n', bearer]);
      rows.push([`a page opened in the browser, async=${async}`, srv.port, 'GET /_cat/indices HTTP/1.1\r\nHost: x\r\nSec-Fetch-Dest: document\r\n\r\n', both]);
      rows.push([`qdrant port, async=${async}`, qport, 'GET /collections HTTP/1.1\r\nHost: x\r\n\r\n', both]);
    }
    for (const [what, port, request, want] of rows) {
      const raw = await exchange(port, request);
      const r = parseResponse(raw);
      assert.equal(r.status, 401, `${what}: ${raw.toString('latin1').slice(0, 300)}`);
      assert.deepEqual(challenges(raw), want, what);
    }
    // Answers other than 401 carry none.
    const ok = await exchange(servers[0].port, 'GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    assert.equal(parseResponse(ok).status, 200);
    assert.deepEqual(challenges(ok), []);
  });
});

describe('listeners that cannot open', () => {
  test('the start-up failure names what the system answered', async (t) => {
    const blocker = net.createServer();
    await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
    const busy = blocker.address().port;
    const free = await freePort();
    const data = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-d-'));
    t.after(() => fs.rmSync(data, { recursive: true, force: true }));
    const base = { 'server.api-key': 'none', 'server.host': '127.0.0.1', 'data.dir': data };
    const rows = [
      [{ 'server.port': busy }, `Failed to listen on 127.0.0.1:${busy}: ListenFailed (Address already in use)`],
      [{ 'server.port': busy, 'server.async': 'true' }, `async transport init failed on 127.0.0.1:${busy}: ListenFailed (Address already in use)`],
      [{ 'server.port': free, 'dialects.qdrant-port': busy }, `qdrant dialect listen failed on port ${busy}: ListenFailed (Address already in use)`],
      [{ 'server.port': free, 'server.host': '192.0.2.1' }, `Failed to listen on 192.0.2.1:${free}: ListenFailed (Cannot assign requested address)`],
      [{ 'server.port': free, 'server.host': 'not-an-address' }, `Failed to listen on not-an-address:${free}: ListenFailed (not an IP address)`],
    ];
    try {
      for (const [config, line] of rows) {
        const args = Object.entries({ ...base, ...config }).map(([k, v]) => `-Dkorvanel.config.${k}=${v}`);
        const r = await runIn({ args });
        assert.equal(r.code, 1, JSON.stringify(config));
        assert.equal(r.stderr, `${line}\n`, JSON.stringify(config));
      }
    } finally {
      blocker.close();
    }
  });
});
