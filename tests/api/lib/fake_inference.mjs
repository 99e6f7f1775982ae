// A stand-in for the embedding and reranking service on a free loopback port. It records
// every request and answers "/v1/embeddings" with the vector set for each input (text, or
// "image:" + value for an image) and "/v1/rerank" with whatever the test scripts.
//
//   const svc = await startFakeInference();
//   svc.vectors.set('east', [1, 0]);
//   svc.rerank = (body) => ({ results: [{ index: 1, relevance_score: 0.9 }] });
//   ... inference.url = svc.url ...
//   svc.take('/v1/embeddings')  // the recorded request bodies of that path, cleared
import http from 'node:http';

export async function startFakeInference() {
  const svc = {
    requests: [],
    vectors: new Map(),
    defaultVector: [0.5, 0.5],
    // When set, "/v1/embeddings" answers this status with an error body.
    embedStatus: 200,
    // (request body) -> answer body, or { status, body } via svc.rerankStatus.
    rerank: (body) => ({ results: body.documents.map((_, index) => ({ index, relevance_score: 0 })) }),
    rerankStatus: 200,
    take(path) {
      const got = this.requests.filter((r) => r.path === path);
      this.requests = this.requests.filter((r) => r.path !== path);
      return got;
    },
  };
  const server = http.createServer((req, res) => {
    let text = '';
    req.setEncoding('utf8');
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      let body;
      try {
        body = JSON.parse(text);
      } catch {
        body = text;
      }
      svc.requests.push({ path: req.url, method: req.method, headers: req.headers, body, raw: text });
      const send = (status, answer) => {
        const out = JSON.stringify(answer);
        res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(out) });
        res.end(out);
      };
      if (req.url === '/v1/embeddings') {
        if (svc.embedStatus !== 200) return send(svc.embedStatus, { error: 'scripted failure' });
        const key = (x) => (typeof x === 'string' ? x : `image:${x.image}`);
        const data = body.input.map((x, index) => ({ index, embedding: svc.vectors.get(key(x)) ?? svc.defaultVector }));
        return send(200, { object: 'list', data });
      }
      if (req.url === '/v1/rerank') {
        if (svc.rerankStatus !== 200) return send(svc.rerankStatus, { error: 'scripted failure' });
        return send(200, svc.rerank(body));
      }
      send(404, { error: 'no such path' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  svc.url = `http://127.0.0.1:${server.address().port}`;
  svc.close = () =>
    new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    });
  return svc;
}
