// Single-primary clusters of real server processes: start-up rules, the token, gossip and the
// choice of the primary, joins, replication and catch-up, the relay of writes with the
// client's key, admission on a lagging primary, the fault hook, and the OpenSearch client
// spread over every node.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client } from '@opensearch-project/opensearch';

import { ADMIN, SECRET, freePortIn, startCluster, waitFor } from './lib/cluster.mjs';
import { call } from './lib/http.mjs';
import { freePort, runToExit, startServer } from './lib/server.mjs';

const NOTICE =
  'cluster: ASYNC-REPLICA mode \u2014 no quorum consensus; a network partition can\n' +
  '  diverge history and acknowledged writes can be lost if the only up-to-date\n' +
  '  node fails. NOT an HA system-of-record. For durable-data production use a\n' +
  '  single node, an externally-fenced single primary with read replicas, or\n' +
  '  cluster.mode=raft.\n';
const BAD_TOKEN = { error: 'invalid cluster token', status: 403 };
const BAD_JOIN = { error: 'bad join request', status: 400 };

function bulkBody(index, from, count, prefix = 'd') {
  let out = '';
  for (let i = from; i < from + count; i++) {
    out += JSON.stringify({ index: { _index: index, _id: `${prefix}${i}` } }) + '\n';
    out += JSON.stringify({ n: i, title: `doc ${i}` }) + '\n';
  }
  return out;
}

function reasonOf(r) {
  return r.json?.error?.reason ?? r.json?.error;
}

describe('cluster start-up', () => {
  test('start-up refusals: no secret while keys are on, a bad advertise address', async () => {
    const port = await freePort();
    const cases = [
      [{ 'server.api-key': 'k', 'cluster.peers': '127.0.0.1:1' }, 'cluster.secret is required when API keys are enabled\n'],
      [{ 'security.keys': 'r|rs|*|read', 'server.api-key': 'none', 'cluster.seed': '127.0.0.1:1' }, 'cluster.secret is required when API keys are enabled\n'],
      [{ 'server.api-key': 'none', 'cluster.peers': '127.0.0.1:1', 'cluster.advertise': 'x' }, 'invalid cluster.advertise: x\n'],
      [{ 'server.api-key': 'none', 'cluster.peers': '127.0.0.1:1', 'cluster.advertise': 'h:70000' }, 'invalid cluster.advertise: h:70000\n'],
    ];
    for (const [config, message] of cases) {
      const r = await runToExit({ config: { 'server.host': '127.0.0.1', 'server.port': port, ...config } });
      assert.equal(r.code, 1, JSON.stringify(config));
      assert.ok(r.stderr.endsWith(message), `${JSON.stringify(config)}: ${r.stderr}`);
    }
  });

  test('without keys a cluster starts with the notice and a warning, and takes joins only from listed addresses', async () => {
    const [listed, unlisted] = [await freePort(), await freePort()];
    const srv = await startServer({
      config: { 'server.api-key': 'none', 'cluster.peers': ` 127.0.0.1:${listed} ,,` },
    });
    try {
      assert.ok(srv.stdout().includes(NOTICE), srv.stdout());
      assert.match(srv.stderr(), /warning: cluster\.secret is not set/);
      const join = (port) => call(srv, 'POST', '/cluster/join', { host: '127.0.0.1', port, name: 'x', cluster: 'c' });
      const a = await join(listed);
      assert.equal(a.status, 200);
      assert.deepEqual(a.json.peers.map((p) => p.node), [`127.0.0.1:${listed}`]);
      const b = await join(unlisted);
      assert.equal(b.status, 200, 'the joiner still learns the cluster');
      assert.deepEqual(b.json.peers.map((p) => p.node), [`127.0.0.1:${listed}`]);
      // A node's own address in its peer list is left out.
      assert.equal(b.json.node, `127.0.0.1:${srv.port}`);
    } finally {
      await srv.stop();
    }
  });
});

describe('one node: joins, the peer cap and crafted replicate bodies', () => {
  let srv;
  const headers = { 'X-KVL-Cluster': SECRET };
  before(async () => {
    srv = await startServer({
      config: {
        'server.api-key': ADMIN,
        'cluster.secret': SECRET,
        'cluster.peers': `127.0.0.1:${await freePort()}`,
      },
    });
  });
  after(() => srv?.stop());

  test('bad join bodies are answered 400', async () => {
    const bodies = [
      { host: '127.0.0.1', port: 0 },
      { port: 9200 },
      { host: '', port: 9200 },
      { host: 'bad host', port: 9200 },
      { host: 'evil\u0000', port: 9200 },
      { host: 'x'.repeat(254), port: 9200 },
      { host: '127.0.0.1', port: '9200' },
      '[1,2]',
      'not json',
    ];
    for (const b of bodies) {
      const r = await call(srv, 'POST', '/cluster/join', b, headers);
      assert.equal(r.status, 400, JSON.stringify(b));
      assert.deepEqual(r.json, BAD_JOIN);
    }
  });

  test('the peer list stops at 64 peers', async () => {
    // The configured peer is the first; loopback addresses with closed ports fill the rest.
    for (let i = 1; i < 64; i++) {
      const r = await call(srv, 'POST', '/cluster/join', { host: '127.0.0.2', port: i, name: `n${i}` }, headers);
      assert.equal(r.status, 200, `join ${i}`);
    }
    const over = await call(srv, 'POST', '/cluster/join', { host: '127.0.0.2', port: 64 }, headers);
    assert.equal(over.status, 400);
    assert.deepEqual(over.json, BAD_JOIN);
    const again = await call(srv, 'POST', '/cluster/join', { host: '127.0.0.2', port: 5, name: 'renamed' }, headers);
    assert.equal(again.status, 200, 'a known peer may join again');
    assert.equal(again.json.peers.length, 64);
    assert.equal(again.json.peers.find((p) => p.node === '127.0.0.2:5').name, 'renamed');
  });

  test('replicate bodies: gaps, a bad line, and records the node holds', async () => {
    const rep = (body) => call(srv, 'POST', '/internal/replicate', body, { ...headers, 'content-type': 'application/json' });
    const have = (await call(srv, 'GET', '/cluster/state', undefined, headers)).json.last_seq;
    const line = (seq, rec) => JSON.stringify({ seq, ...rec });
    const l1 = line(have + 1, { op: 'create_index', index: 'crafted', payload: '{"settings":{},"mappings":{}}' });
    const l2 = line(have + 2, { op: 'upsert', index: 'crafted', id: 'a', dseq: 1, version: 1, payload: '{"x":1}' });
    const l4 = line(have + 3, { op: 'upsert', index: 'crafted', id: 'b', dseq: 2, version: 1, payload: '{"x":2}' });

    const gap = await rep(line(have + 2, { op: 'delete', index: 'crafted', id: 'a' }) + '\n');
    assert.equal(gap.status, 409);
    assert.deepEqual(gap.json, { have });

    const bad = await rep(`${l1}\n${l2}\n{"seq":${have + 3},"op":"nope","index":"crafted"}\n${l4}\n`);
    assert.equal(bad.status, 400);
    // The answer names the record it could not read, for the sender to say so.
    assert.deepEqual(bad.json, { have: have + 2, reason: `record ${have + 3} of kind "nope" could not be read` });
    const doc = await call(srv, 'GET', '/crafted/_doc/a', undefined, { Authorization: `Bearer ${ADMIN}` });
    assert.equal(doc.status, 200);
    assert.deepEqual(doc.json._source, { x: 1 });
    const missing = await call(srv, 'GET', '/crafted/_doc/b', undefined, { Authorization: `Bearer ${ADMIN}` });
    assert.equal(missing.status, 404, 'nothing after the bad line is applied');

    const fs = await import('node:fs');
    const logPath = `${srv.dataDir}/cluster/oplog.ndjson`;
    const before = fs.readFileSync(logPath, 'utf8');
    assert.ok(before.endsWith(`${l1}\n${l2}\n`));
    const dup = await rep(`${l1}\n\n${l2}\n`);
    assert.equal(dup.status, 200);
    assert.deepEqual(dup.json, { applied_seq: have + 2 });
    assert.equal(fs.readFileSync(logPath, 'utf8'), before, 'duplicates change nothing');
  });
});

describe('three nodes', () => {
  let cl;
  // Ports whose text and numeric orders differ: node 0 has the smallest number, node 1 the
  // bytewise-smallest text ("1xxxx" < "2xxxx" < "9xxx").
  before(async () => {
    const ports = [await freePortIn(9000, 9999), await freePortIn(10000, 19999), await freePortIn(20000, 29999)];
    cl = await startCluster({ ports, config: { 'security.keys': 'writer|wsecret|books*|write' } });
  });
  after(() => cl?.stop());

  const count = async (i, index = 'books') => {
    await cl.call(i, 'POST', `/${index}/_refresh`);
    return (await cl.call(i, 'GET', `/${index}/_count`)).json?.count;
  };
  const logsEqual = () => cl.oplog(0) === cl.oplog(1) && cl.oplog(1) === cl.oplog(2) && cl.oplog(0);

  test('gossip: every node sees the others alive and agrees on the bytewise-smallest primary', async () => {
    const t0 = Date.now();
    const primary = await cl.waitConverged({ timeoutMs: 8000 });
    assert.ok(Date.now() - t0 < 8000);
    assert.ok(cl.ports[0] < cl.ports[1], 'node 0 has the numerically smallest port');
    assert.equal(primary, cl.addrs[1]);
    const s = await cl.state(0);
    assert.deepEqual(Object.keys(s), ['cluster', 'node', 'name', 'last_seq', 'primary', 'peers', 'epoch', 'epoch_from']);
    assert.equal(s.name, 'node0');
    assert.deepEqual(s.peers.map((p) => p.name).sort(), ['node1', 'node2']);
    const health = await cl.call(2, 'GET', '/_cluster/health');
    assert.equal(health.json.number_of_nodes, 3);
  });

  test('inter-node paths need the token; routed requests need it too', async () => {
    for (const [token, want] of [[null, 403], ['wrong', 403], [SECRET, 200]]) {
      const r = await cl.internal(0, 'GET', '/cluster/state', undefined, { token });
      assert.equal(r.status, want, `token ${token}`);
      if (want === 403) assert.deepEqual(r.json, BAD_TOKEN);
    }
    for (const [method, target] of [['POST', '/internal/replicate'], ['POST', '/internal/resync?id=1'], ['POST', '/cluster/join'], ['GET', '/cluster/state?x=1']]) {
      const r = await cl.internal(1, method, target, '{}', { token: 'nope' });
      assert.deepEqual([r.status, r.json], [403, BAD_TOKEN], target);
    }
    const routed = await call(cl.nodes[1], 'PUT', '/sneaky', {}, { 'X-KVL-Routed': '1', 'X-KVL-Cluster': 'nope' });
    assert.equal(routed.status, 401);
    const noAdmin = await cl.internal(1, 'GET', '/internal/faults');
    assert.equal(noAdmin.status, 401, 'the fault hook needs the admin key as well');
  });

  test('1000 documents written through a follower converge on every node with identical logs', async () => {
    const made = await cl.call(0, 'PUT', '/books', { mappings: { properties: { title: { type: 'text' }, n: { type: 'long' } } } });
    assert.equal(made.status, 200, made.text);
    for (let b = 0; b < 5; b++) {
      const r = await cl.call(2, 'POST', '/_bulk', bulkBody('books', b * 200, 200));
      assert.equal(r.status, 200);
      assert.equal(r.json.errors, false);
    }
    await waitFor(async () => (await count(0)) === 1000 && (await count(1)) === 1000 && (await count(2)) === 1000, {
      what: '1000 documents everywhere',
    });
    const log = await waitFor(logsEqual, { what: 'identical logs' });
    assert.equal(log.split('\n').length - 1, 1001);
  });

  test('a total-fields limit changed through a follower reaches every node', async () => {
    // A limit the primary alone knew would leave the followers refusing, as they apply it, a
    // mapping change the primary took.
    const wideProps = (from, n) => Object.fromEntries(Array.from({ length: n }, (_, i) => [`f${from + i}`, { type: 'long' }]));
    await cl.waitConverged({ timeoutMs: 8000 });
    assert.equal((await cl.call(0, 'PUT', '/wide', { mappings: { properties: wideProps(0, 1) } })).status, 200);
    for (const [via, limit] of [[2, 1200], [1, 1300]]) {
      const r = await cl.call(via, 'PUT', '/wide/_settings', { 'index.mapping.total_fields.limit': limit });
      assert.deepEqual([r.status, r.json], [200, { acknowledged: true }], r.text);
      const over = await cl.call(via, 'PUT', '/wide/_mapping', { properties: wideProps(0, limit + 1) });
      assert.equal(over.json?.error?.reason, `Limit of total fields [${limit}] has been exceeded`, over.text.slice(0, 200));
      const grown = await cl.call(via, 'PUT', '/wide/_mapping', { properties: wideProps(0, limit) });
      assert.equal(grown.status, 200, grown.text.slice(0, 200));
      for (let i = 0; i < 3; i++) {
        await waitFor(async () => {
          const s = (await cl.call(i, 'GET', '/wide/_settings')).json?.wide?.settings?.index?.mapping?.total_fields?.limit;
          const n = Object.keys((await cl.call(i, 'GET', '/wide/_mapping')).json?.wide?.mappings?.properties ?? {}).length;
          return s === String(limit) && n === limit;
        }, { what: `node ${i} at limit ${limit}` });
      }
    }
  });

  test('a relayed answer carries the primary status and body', async () => {
    const direct = await cl.call(1, 'PUT', '/books', {});
    const relayed = await cl.call(0, 'PUT', '/books', {});
    assert.equal(direct.status, 400);
    assert.equal(relayed.status, direct.status);
    assert.deepEqual(relayed.json, direct.json);
    const doc = await cl.call(2, 'PUT', '/books/_doc/relayed-1', { title: 'x' });
    assert.equal(doc.status, 201);
    assert.equal(doc.json._id, 'relayed-1');
  });

  test('a write through an alias is logged under the index and replicates', async () => {
    const alias = await cl.call(2, 'POST', '/_aliases', { actions: [{ add: { index: 'books', alias: 'shelf' } }] });
    assert.equal(alias.status, 200, alias.text);
    const w = await cl.call(0, 'PUT', '/shelf/_doc/via-alias', { title: 'through the alias' });
    assert.equal(w.status, 201, w.text);
    for (let i = 0; i < 3; i++) {
      await waitFor(async () => (await cl.call(i, 'GET', '/books/_doc/via-alias')).status === 200, { what: `doc on node ${i}` });
    }
    const log = await waitFor(logsEqual, { what: 'identical logs' });
    const last = JSON.parse(log.trim().split('\n').at(-1));
    assert.equal(last.index, 'books');
    assert.equal(last.id, 'via-alias');
  });

  test("a scoped key's rights travel with a relayed write", async () => {
    const key = { Authorization: 'Bearer wsecret' };
    const body =
      JSON.stringify({ index: { _index: 'books', _id: 'scoped-ok' } }) + '\n{"title":"ok"}\n' +
      JSON.stringify({ index: { _index: 'secrets', _id: 'scoped-no' } }) + '\n{"title":"no"}\n';
    const r = await call(cl.nodes[0], 'POST', '/_bulk', body, key);
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.items[0].index.status, 201);
    assert.equal(r.json.items[1].index.status, 403);
    assert.equal((await cl.call(1, 'GET', '/secrets')).status, 404, 'the refused item created nothing');
    const refused = await call(cl.nodes[2], 'PUT', '/secrets', {}, key);
    assert.equal(refused.status, 403);
    // A key name the primary does not know grants nothing.
    const unknown = await call(cl.nodes[1], 'PUT', '/books/_doc/x', { a: 1 }, {
      'X-KVL-Routed': '1', 'X-KVL-Cluster': SECRET, 'X-KVL-Key': 'nobody',
    });
    assert.equal(unknown.status, 403);
  });

  test('a relayed write that reaches a node that is not the primary is refused, not carried out', async () => {
    // Views differ for a moment when a node that stood in for the primary sees it back: a write
    // relayed to it then must neither be carried out there nor relayed on.
    const routed = { 'X-KVL-Routed': '1', 'X-KVL-Cluster': SECRET };
    const primary = cl.indexOf(await cl.waitConverged());
    const other = [0, 1, 2].find((i) => i !== primary);
    for (const [target, body] of [['/books/_doc/routed-x', { a: 1 }], ['/routed-new', {}]]) {
      const r = await call(cl.nodes[other], 'PUT', target, body, routed);
      assert.equal(r.status, 503, r.text);
      assert.equal(r.json.error.type, 'cluster_block_exception');
      assert.equal(reasonOf(r), 'no reachable primary for writes');
    }
    for (const i of [0, 1, 2]) {
      assert.equal((await cl.call(i, 'GET', '/books/_doc/routed-x')).status, 404, `node ${i}`);
      assert.equal((await cl.call(i, 'GET', '/routed-new')).status, 404, `node ${i}`);
    }
  });

  test('the OpenSearch client given all three node URLs indexes and searches through any node', async () => {
    const client = new Client({ nodes: cl.nodes.map((n) => n.url), headers: { Authorization: `Bearer ${ADMIN}` } });
    await client.indices.create({ index: 'films', body: { mappings: { properties: { title: { type: 'text' } } } } });
    for (let i = 0; i < 9; i++) {
      await client.index({ index: 'films', id: `f${i}`, body: { title: `film number ${i}` } });
    }
    for (const n of cl.nodes) {
      const one = new Client({ node: n.url, headers: { Authorization: `Bearer ${ADMIN}` } });
      await waitFor(async () => {
        await one.indices.refresh({ index: 'films' });
        const res = await one.search({ index: 'films', body: { query: { match: { title: 'film' } }, size: 20 } });
        return res.body.hits.total.value === 9;
      }, { what: `films on ${n.url}` });
    }
    await client.close();
  });

  test('a node given only a seed joins through it, learns the others and receives the data', async () => {
    const joiner = await startServer({
      config: {
        'server.port': await freePortIn(30000, 39999),
        'server.api-key': ADMIN,
        'cluster.secret': SECRET,
        'cluster.seed': cl.addrs[0],
        'node.name': 'joiner',
      },
    });
    try {
      const addr = `127.0.0.1:${joiner.port}`;
      for (let i = 0; i < 3; i++) {
        await waitFor(async () => (await cl.state(i)).peers.some((p) => p.node === addr && p.alive), {
          what: `node ${i} to see the joiner`,
        });
      }
      const st = await call(joiner, 'GET', '/cluster/state', undefined, { 'X-KVL-Cluster': SECRET });
      assert.deepEqual(st.json.peers.map((p) => p.node).sort(), [...cl.addrs].sort());
      assert.equal(st.json.primary, cl.addrs[1]);
      const want = await count(1);
      const auth = { Authorization: `Bearer ${ADMIN}` };
      await waitFor(async () => {
        await call(joiner, 'POST', '/books/_refresh', undefined, auth);
        return (await call(joiner, 'GET', '/books/_count', undefined, auth)).json?.count === want;
      }, { what: 'the joiner to receive the documents' });
    } finally {
      await joiner.stop('SIGKILL');
    }
  });

  test('a paused peer is marked down at its second failed probe and up again after one answer', async () => {
    await cl.waitConverged();
    const aliveOn0 = async () => (await cl.state(0)).peers.find((p) => p.node === cl.addrs[2]).alive;
    cl.pause(2);
    try {
      await waitFor(async () => !(await aliveOn0()), { timeoutMs: 15000, what: 'node 2 to be marked down' });
    } finally {
      cl.resume(2);
    }
    await waitFor(aliveOn0, { what: 'node 2 to be marked up' });
    await cl.waitConverged();
  });

  test('a killed follower catches up after a restart', async () => {
    const before = await count(1);
    await cl.kill(2);
    const r = await cl.call(0, 'POST', '/_bulk', bulkBody('books', 5000, 100, 'k'));
    assert.equal(r.json.errors, false);
    await cl.restart(2);
    await waitFor(async () => (await count(2)) === before + 100, { what: 'the restarted follower to catch up' });
    await waitFor(logsEqual, { what: 'identical logs' });
  });

  test('the fault hook isolates a node; a primary behind a live peer refuses writes until it caught up', async () => {
    await cl.waitConverged();
    const set = await cl.isolate(2, [0, 1]);
    assert.deepEqual(set, { drop: [cl.addrs[0], cl.addrs[1]], hang: false, unknown_ops: [] });
    assert.deepEqual((await cl.internal(2, 'GET', '/internal/faults', undefined, { headers: { Authorization: `Bearer ${ADMIN}` } })).json, set);
    // Node 2 loses sight of both peers and takes writes as its own primary ...
    await waitFor(async () => (await cl.state(2)).peers.every((p) => !p.alive), { what: 'node 2 alone' });
    assert.equal((await cl.state(2)).primary, cl.addrs[2]);
    const ahead = await cl.call(2, 'PUT', '/books/_doc/island', { title: 'written alone' });
    assert.equal(ahead.status, 201, ahead.text);
    // ... while the primary still sees it alive and ahead, so it refuses writes.
    const want = 'primary is catching up on the op-log; retry shortly';
    await waitFor(async () => {
      const s = await cl.state(1);
      return s.peers.find((p) => p.node === cl.addrs[2]).last_seq > s.last_seq;
    }, { what: 'the primary to see node 2 ahead' });
    const refused = await cl.call(1, 'PUT', '/books/_doc/late', { title: 'x' });
    assert.equal(refused.status, 503);
    assert.equal(refused.json.error.type, 'cluster_block_exception');
    assert.equal(reasonOf(refused), want);
    const viaFollower = await cl.call(0, 'PUT', '/books/_doc/late', { title: 'x' });
    assert.deepEqual([viaFollower.status, reasonOf(viaFollower)], [503, want]);
    await cl.heal(2);
    await waitFor(async () => (await cl.call(0, 'PUT', '/books/_doc/late', { title: 'x' })).status === 201, {
      what: 'writes to be accepted again',
    });
    await waitFor(async () => (await cl.call(1, 'GET', '/books/_doc/island')).status === 200, { what: 'the island write' });
    await waitFor(logsEqual, { what: 'identical logs' });
  });

  test('with the primary gone a follower answers 503 until gossip picks a new primary', async () => {
    await cl.waitConverged();
    await cl.kill(1);
    const r = await cl.call(0, 'PUT', '/books/_doc/orphan', { title: 'x' });
    assert.equal(r.status, 503);
    assert.equal(r.json.error.type, 'cluster_block_exception');
    assert.equal(reasonOf(r), 'no reachable primary for writes');
    // Both the follower and node 2 itself must see node 2 as primary before a relayed write lands.
    await waitFor(async () => (await cl.state(0)).primary === cl.addrs[2] && (await cl.state(2)).primary === cl.addrs[2], { what: 'node 2 to become primary' });
    assert.equal((await cl.state(0)).peers.find((p) => p.node === cl.addrs[1]).alive, false);
    const ok = await cl.call(0, 'PUT', '/books/_doc/orphan', { title: 'x' });
    assert.equal(ok.status, 201, ok.text);
    const health = await cl.call(0, 'GET', '/_cluster/health');
    assert.deepEqual([health.json.status, health.json.number_of_nodes], ['yellow', 2]);
  });
});
