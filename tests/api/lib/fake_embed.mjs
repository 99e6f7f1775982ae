// A stand-in for the embedding service: answers POST /v1/embeddings with a vector of `dim`
// numbers per input (the first number tells the services apart), GET /v1/models with a fixed
// list, and remembers the headers of every request. `fail` makes every answer a 500.
import http from 'node:http';

export async function startFakeEmbed({ dim = 4, mark = 1, fail = false } = {}) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      const send = (status, obj) => {
        const text = JSON.stringify(obj);
        res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
        res.end(text);
      };
      if (fail) return send(500, { error: 'no model loaded' });
      if (req.method === 'GET' && req.url === '/v1/models') {
        return send(200, { data: [{ id: 'embed-small', loaded: true }, { id: 'bge-reranker', loaded: false }, 'odd'] });
      }
      if (req.method === 'POST' && req.url === '/v1/embeddings') {
        let input = [];
        try {
          input = JSON.parse(body).input ?? [];
        } catch {}
        const data = input.map((_, index) => ({ index, embedding: Array.from({ length: dim }, (__, k) => (k === 0 ? mark : 0.5)) }));
        return send(200, { data });
      }
      send(404, { error: 'not found' });
    });
  });
  // Port 0 picks a free port; the server probes 8081 at start-up, which this never takes.
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    seen,
    embedCalls: () => seen.filter((s) => s.url === '/v1/embeddings'),
    close: () =>
      new Promise((r) => {
        server.close(r);
        server.closeAllConnections();
      }),
  };
}
