// Helpers shared by the snapshot suites (directory and S3 repositories).
import assert from 'node:assert/strict';

import { call } from './http.mjs';

// The body of an error answer.
export function errBody(status, type, reason) {
  return { error: { type, reason }, status };
}

// Polls `pred` every 50 ms until it gives a truthy value, which it resolves with; fails after
// `timeoutMs`, naming `what` it waited for.
export async function waitFor(pred, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// An index with a keyword field "t" and a long "n" (and `settings`, when given), holding `docs`
// (id -> source), each written with a refresh.
export async function createIndex(srv, name, docs, settings) {
  const body = {
    ...(settings ? { settings } : {}),
    mappings: { properties: { t: { type: 'keyword' }, n: { type: 'long' } } },
  };
  assert.equal((await call(srv, 'PUT', `/${name}`, body)).status, 200);
  for (const [id, doc] of Object.entries(docs)) {
    assert.equal((await call(srv, 'PUT', `/${name}/_doc/${id}?refresh=true`, doc)).status, 201);
  }
}
