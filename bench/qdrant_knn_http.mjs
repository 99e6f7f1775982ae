// Set-up and recall for qdrant_knn_http.sh: loads N random vectors into one collection through
// the Qdrant port, then sends every query once through each route (the Qdrant query route and
// "_search" on the main port) and compares the top ten with the exact neighbours. Writes the
// request bodies of both routes, one per line, for wrk, and prints "recall_qdrant recall_search".
//
// Usage: node qdrant_knn_http.mjs MAIN_PORT QDRANT_PORT OUT_DIR
// Env: BENCH_VECTORS (20000), BENCH_DIM (64), BENCH_QUERIES (500).
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

const [mainPort, qdrantPort, outDir] = process.argv.slice(2);
const N = Number(process.env.BENCH_VECTORS ?? 20000);
const DIM = Number(process.env.BENCH_DIM ?? 64);
const Q = Number(process.env.BENCH_QUERIES ?? 500);
const K = 10;

// A seeded generator (mulberry32), so every run loads the same vectors; its period is long
// enough that no two vectors repeat, which would make ties of the exact neighbours.
let seed = 12345;
const rnd = () => {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296 - 0.5;
};
const vec = () => Array.from({ length: DIM }, () => Number(rnd().toFixed(4)));

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function req(port, method, target, body) {
  const payload = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const r = http.request({ host: '127.0.0.1', port, method, path: target, agent, headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(payload) } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => {
        if (res.statusCode !== 200) reject(new Error(`${method} ${target}: ${res.statusCode} ${text.slice(0, 300)}`));
        else resolve(JSON.parse(text));
      });
    });
    r.on('error', reject);
    r.end(payload);
  });
}

const norm = (v) => Math.sqrt(v.reduce((s, x) => s + x * x, 0));
const data = Array.from({ length: N }, vec);
const norms = data.map(norm);
const queries = Array.from({ length: Q }, vec);

await req(qdrantPort, 'PUT', '/collections/knn', { vectors: { size: DIM, distance: 'Cosine' } });
for (let i = 0; i < N; i += 500) {
  const points = [];
  for (let j = i; j < Math.min(N, i + 500); ++j) points.push({ id: j, vector: data[j] });
  await req(qdrantPort, 'PUT', '/collections/knn/points', { points });
}

// Exact cosine neighbours.
const exact = queries.map((q) => {
  const qn = norm(q);
  const scored = data.map((v, i) => {
    let dot = 0;
    for (let d = 0; d < DIM; ++d) dot += v[d] * q[d];
    return [dot / (norms[i] * qn), i];
  });
  scored.sort((a, b) => b[0] - a[0]);
  return new Set(scored.slice(0, K).map((s) => s[1]));
});

const qdrantBody = (q) => ({ query: q, limit: K, with_payload: false });
const searchBody = (q) => ({ size: K, _source: false, query: { knn: { vector: { vector: q, k: K } } } });

let hitQ = 0;
let hitS = 0;
for (let i = 0; i < Q; ++i) {
  const a = await req(qdrantPort, 'POST', '/collections/knn/points/query', qdrantBody(queries[i]));
  for (const p of a.result.points) if (exact[i].has(p.id)) ++hitQ;
  const b = await req(mainPort, 'POST', '/knn/_search', searchBody(queries[i]));
  for (const h of b.hits.hits) if (exact[i].has(Number(h._id))) ++hitS;
}
fs.writeFileSync(path.join(outDir, 'qdrant.bodies'), queries.map((q) => JSON.stringify(qdrantBody(q))).join('\n') + '\n');
fs.writeFileSync(path.join(outDir, 'search.bodies'), queries.map((q) => JSON.stringify(searchBody(q))).join('\n') + '\n');
console.log(`${(hitQ / (Q * K)).toFixed(4)} ${(hitS / (Q * K)).toFixed(4)}`);
agent.destroy();
