// One HTTP request to a test server, and the request-level assertions and loading shared by the
// API suites.
import assert from 'node:assert/strict';
import http from 'node:http';

// Sends `body` as given (objects as JSON; a string as it stands). A body gets a content type
// unless the caller names one: newline-delimited JSON for bulk targets, JSON otherwise.
// `headers` may also be a bare content-type string. Headers the server record carries
// (`srv.headers`, e.g. an API key) go with every request. Resolves with the status, the
// text, the parsed JSON (when it parses) and the response headers.
export function call(srv, method, target, body, headers = {}) {
  if (typeof headers === 'string') headers = { 'content-type': headers };
  const payload = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
  const named = Object.keys(headers).some((k) => k.toLowerCase() === 'content-type');
  const type = payload !== undefined && !named ? { 'content-type': target.includes('_bulk') ? 'application/x-ndjson' : 'application/json' } : {};
  const length = payload ? { 'content-length': Buffer.byteLength(payload) } : {};
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: srv.host, port: srv.port, method, path: target, headers: { ...(srv.headers ?? {}), ...type, ...headers, ...length } },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => {
          let json;
          try {
            json = JSON.parse(text);
          } catch {}
          resolve({ status: res.statusCode, text, json, headers: res.headers });
        });
      },
    );
    req.on('error', reject);
    if (payload) req.write(payload);
    req.end();
  });
}

// An error answer: its HTTP status, the body's "status", the error's type and, when given,
// its reason.
export function assertError(r, status, type, reason) {
  assert.equal(r.status, status, r.text);
  assert.equal(r.json?.error?.type, type, r.text);
  if (reason !== undefined) assert.equal(r.json.error.reason, reason);
  assert.equal(r.json.status, status, r.text);
}

// Indexes `docs` ([id, source] pairs) into `index` with one bulk request, asserts that none
// failed, and refreshes the index. `headers` go with both requests.
export async function loadDocs(srv, index, docs, headers = {}) {
  const lines = docs.flatMap(([id, doc]) => [JSON.stringify({ index: { _index: index, _id: id } }), JSON.stringify(doc)]);
  const r = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n', headers);
  assert.equal(r.json?.errors, false, r.text);
  await call(srv, 'POST', `/${index}/_refresh`, undefined, headers);
}
