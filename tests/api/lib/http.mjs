// One HTTP request to a test server, shared by the API suites.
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
