// A server without API keys and an official client on it, shared by the tests of one suite:
//
//   describe('OpenSearch client', () => {
//     const ctx = serverWithClient((url) => new OsClient({ node: url }));
//     test('...', async () => { await ctx.client.info(); });
//   });
//
// The server starts and the client is made in a before hook; an after hook closes the client
// and stops the server. `config` adds settings (for example the compatibility flavour).
import { after, before } from 'node:test';

import { startServer } from './server.mjs';

export function serverWithClient(makeClient, { config = {} } = {}) {
  const ctx = { srv: undefined, client: undefined };
  before(async () => {
    ctx.srv = await startServer({ config: { 'server.api-key': 'none', ...config } });
    ctx.client = makeClient(ctx.srv.url);
  });
  after(async () => {
    await ctx.client?.close();
    await ctx.srv?.stop();
  });
  return ctx;
}
