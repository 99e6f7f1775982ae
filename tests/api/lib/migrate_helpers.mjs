// Driving the console's migration API from the tests.
import { call } from './http.mjs';

export const migrate = (srv, op, body, method = 'POST') => call(srv, method, `/_console/migrate/${op}`, body);

// Polls the status until the job is no longer running (at most `timeoutMs`).
export async function waitJob(srv, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const st = (await migrate(srv, 'status', undefined, 'GET')).json;
    if (st.state !== 'running') return st;
    if (Date.now() > deadline) throw new Error(`job still running: ${JSON.stringify(st)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts a job and waits for its end; resolves with the final status.
export async function runJob(srv, source, indexes) {
  const res = await migrate(srv, 'start', { ...source, indexes });
  if (res.status !== 200) throw new Error(`start refused: ${res.status} ${res.text}`);
  return waitJob(srv);
}

// Every document of a local index as { id: source }.
export async function allDocs(srv, index) {
  const res = await call(srv, 'POST', `/${index}/_search`, { size: 5000, query: { match_all: {} } });
  const out = {};
  for (const h of res.json.hits.hits) out[h._id] = h._source;
  return out;
}
