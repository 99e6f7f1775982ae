// An S3-compatible store for the snapshot tests: s3rver on a free loopback port with a bucket
// made at start, optionally over TLS with a certificate made by openssl at test time; and a
// signature-checking front that verifies every request's AWS Signature Version 4 (s3rver itself
// does not check version 4 signatures) against the Host header as received, records what it
// saw, and can add keys to list answers the way a hostile store would.
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { S3Client } from '@aws-sdk/client-s3';

import { freePort } from './server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const S3RVER = path.join(here, '..', 'node_modules', 's3rver', 'bin', 's3rver.js');

// s3rver's built-in account.
export const ACCESS_KEY = 'S3RVER';
export const SECRET_KEY = 'S3RVER';

// A self-signed certificate for 127.0.0.1 (its own CA): { dir, cert, key }.
export function makeCert() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-s3cert-'));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', key, '-out', cert], { stdio: 'ignore' });
  return { dir, cert, key };
}

// Starts s3rver; resolves with { port, dir, bucket, stop() }.
export async function startS3rver({ bucket = 'snaps', tls } = {}) {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-s3rver-'));
  // s3rver makes its continuation tokens with DES, which OpenSSL 3 keeps in its legacy provider.
  const args = ['--openssl-legacy-provider', S3RVER, '-d', dir, '-a', '127.0.0.1', '-p', String(port), '--configure-bucket', bucket];
  if (tls) args.push('--key', tls.key, '--cert', tls.cert);
  const proc = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  proc.stderr.on('data', (d) => (out += d));
  const deadline = Date.now() + 15000;
  while (!out.includes('S3rver listening')) {
    if (proc.exitCode !== null) throw new Error(`s3rver exited: ${out}`);
    if (Date.now() > deadline) {
      proc.kill('SIGKILL');
      throw new Error(`s3rver did not start: ${out}`);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  return {
    port,
    dir,
    bucket,
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        await new Promise((r) => proc.on('exit', r));
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The official client on the store, path-style.
export function sdkClient(port, { tls = false } = {}) {
  return new S3Client({
    endpoint: `${tls ? 'https' : 'http'}://127.0.0.1:${port}`,
    forcePathStyle: true,
    region: 'us-east-1',
    credentials: { accessKeyId: ACCESS_KEY, secretAccessKey: SECRET_KEY },
  });
}

const rfc3986 = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
const hmac = (key, msg) => crypto.createHmac('sha256', key).update(msg).digest();
const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

// Why a request's signature does not verify, or null when it does. The path is signed as it
// arrived; the query in canonical form (names sorted, RFC 3986 encoding).
export function signatureProblem({ method, url, headers, body, secret }) {
  const auth = headers.authorization ?? '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return `malformed authorization: ${auth}`;
  const [, , date, region, signedHeaders, signature] = m;
  const amzDate = headers['x-amz-date'] ?? '';
  if (!amzDate.startsWith(date)) return 'x-amz-date does not match the credential date';
  if (headers['x-amz-content-sha256'] !== sha256(body)) return 'payload hash does not match the body';
  const q = url.indexOf('?');
  const rawPath = q < 0 ? url : url.slice(0, q);
  const rawQuery = q < 0 ? '' : url.slice(q + 1);
  const canonQuery = rawQuery
    ? rawQuery.split('&').map((p) => {
      const i = p.indexOf('=');
      const k = i < 0 ? p : p.slice(0, i);
      const v = i < 0 ? '' : p.slice(i + 1);
      return [rfc3986(decodeURIComponent(k)), rfc3986(decodeURIComponent(v))];
    }).sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0)).map(([k, v]) => `${k}=${v}`).join('&')
    : '';
  const names = signedHeaders.split(';');
  const canonHeaders = names.map((h) => `${h}:${String(headers[h] ?? '').trim()}\n`).join('');
  const canonical = [method, rawPath, canonQuery, canonHeaders, signedHeaders, headers['x-amz-content-sha256']].join('\n');
  const scope = `${date}/${region}/s3/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256(canonical)].join('\n');
  let k = hmac(`AWS4${secret}`, date);
  for (const part of [region, 's3', 'aws4_request']) k = hmac(k, part);
  const want = hmac(k, toSign).toString('hex');
  return want === signature ? null : 'signature does not match';
}

const xmlEscape = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// A signature-checking front for `upstreamPort` on 127.0.0.1 (port 0: a free one). Resolves
// with { port, seen: [{method, url, host}], listExtra: [] (keys added to the first page of
// every listing), failAll (when true every request is answered 500, as a failing store does),
// cut (when a function of (method, url) that says true, the answer goes out with its whole
// length announced but only half its body, then the connection drops), stop() }.
export async function startSigningFront(upstreamPort, { port = 0 } = {}) {
  const front = { seen: [], listExtra: [], rejected: 0, failAll: false, cut: null };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      front.seen.push({ method: req.method, url: req.url, host: req.headers.host });
      const problem = signatureProblem({ method: req.method, url: req.url, headers: req.headers, body, secret: SECRET_KEY });
      if (front.failAll) {
        const xml = '<?xml version="1.0" encoding="UTF-8"?><Error><Code>InternalError</Code><Message>failing</Message></Error>';
        res.writeHead(500, { 'content-type': 'application/xml', 'content-length': Buffer.byteLength(xml) });
        res.end(xml);
        return;
      }
      if (problem) {
        front.rejected += 1;
        const xml = `<?xml version="1.0" encoding="UTF-8"?><Error><Code>SignatureDoesNotMatch</Code><Message>${xmlEscape(problem)}</Message></Error>`;
        res.writeHead(403, { 'content-type': 'application/xml', 'content-length': Buffer.byteLength(xml) });
        res.end(xml);
        return;
      }
      const up = http.request({ host: '127.0.0.1', port: upstreamPort, method: req.method, path: req.url, headers: req.headers }, (ur) => {
        const parts = [];
        ur.on('data', (c) => parts.push(c));
        ur.on('end', () => {
          let out = Buffer.concat(parts);
          const listing = req.method === 'GET' && req.url.includes('list-type=2') && !req.url.includes('continuation-token=');
          if (listing && front.listExtra.length > 0) {
            const extra = front.listExtra.map((k) => `<Contents><Key>${xmlEscape(k)}</Key></Contents>`).join('');
            out = Buffer.from(out.toString('utf8').replace('</ListBucketResult>', `${extra}</ListBucketResult>`));
          }
          const headers = { ...ur.headers, 'content-length': out.length };
          delete headers['transfer-encoding'];
          res.writeHead(ur.statusCode, headers);
          if (front.cut && front.cut(req.method, req.url) && out.length > 1) {
            res.write(out.subarray(0, out.length >> 1));
            res.socket.destroySoon();
            return;
          }
          res.end(out);
        });
      });
      up.on('error', () => {
        res.writeHead(502);
        res.end();
      });
      up.end(body);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  front.port = server.address().port;
  front.stop = () => new Promise((r) => server.close(r));
  return front;
}
