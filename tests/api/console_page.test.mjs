// The console page in a real browser (headless Chromium) against a real server with
// authentication on: the key prompt, the tabs, index and document management, the query
// playground, Dev Tools history, the overview cards, and that hostile names and values show
// as text everywhere. Saves a screenshot of every tab as build/console-<tab>.png for review.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import puppeteer from 'puppeteer-core';

import { call } from './lib/http.mjs';
import { binaryPath, freePort, startServer } from './lib/server.mjs';

const ADMIN = 'page-admin-key';
const READER = 'page-reader-key';
const A = { authorization: `Bearer ${ADMIN}` };
const TABS = ['overview', 'indices', 'docs', 'search', 'devtools', 'migrate', 'evaluate', 'api'];
const SHOTS = path.resolve(path.dirname(binaryPath()), '..');

// Hostile texts: each would run script or add an element if it ever became markup.
const XSS_IMG = '<img src=x onerror="window.__pwned=1">';
const XSS_SCRIPT = '<script>window.__pwned=2</script>';

describe('console page', { timeout: 180000 }, () => {
  let srv, browser, page;

  const visibleSections = () =>
    page.$$eval('section.tab', (els) => els.filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.id));
  const showTab = async (name) => {
    await page.click(`#tabs button[data-tab="${name}"]`);
    await page.waitForFunction((n) => document.getElementById('tab-' + n).classList.contains('active'), {}, name);
  };
  const textOf = (sel) => page.$eval(sel, (e) => e.textContent);
  const waitText = (sel, re, timeout = 10000) =>
    page.waitForFunction((s, src) => new RegExp(src).test(document.querySelector(s)?.textContent ?? ''), { timeout }, sel, re.source);
  const openFresh = async (key) => {
    await page.goto(`${srv.url}/console`, { waitUntil: 'load' });
    await page.evaluate((k) => {
      localStorage.clear();
      if (k) localStorage.setItem('korvanel_index_console_key', k);
    }, key);
    await page.reload({ waitUntil: 'load' });
  };

  before(async () => {
    srv = await startServer({ config: { 'server.api-key': ADMIN, 'security.keys': `reader|${READER}|*|read` } });
    browser = await puppeteer.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    });
    page = await browser.newPage();
    await page.setViewport({ width: 1360, height: 900 });
    page.on('dialog', (d) => d.accept());
  });
  after(async () => {
    await browser?.close();
    await srv?.stop();
  });

  test('without a key the chip and banner ask for one; typing it clears them', async () => {
    await openFresh(null);
    await waitText('#health-text', /API key needed/);
    assert.match(await page.$eval('#health-dot', (e) => e.className), /amber/);
    assert.equal(await page.$eval('#key-banner', (e) => getComputedStyle(e).display), 'block');

    await page.type('#api-key', ADMIN);
    const typed = Date.now();
    await page.waitForFunction(() => getComputedStyle(document.getElementById('key-banner')).display === 'none', { timeout: 1000 });
    assert.ok(Date.now() - typed < 1000);
    await waitText('#health-text', /^green · 1 node$/);
    assert.equal(await page.evaluate(() => localStorage.getItem('korvanel_index_console_key')), ADMIN);
    await waitText('#version-chip', /^v1\.3\.1$/);
  });

  test('every tab shows its section alone', async () => {
    await openFresh(ADMIN);
    assert.deepEqual(await visibleSections(), ['tab-overview']);
    for (const t of TABS) {
      await showTab(t);
      assert.deepEqual(await visibleSections(), [`tab-${t}`], t);
    }
  });

  test('overview: dialect buttons, single node, and an answer for every card', async () => {
    await openFresh(ADMIN);
    await page.waitForSelector('#card-dialects button[data-port]');
    const ports = await page.$$eval('#card-dialects button[data-port]', (bs) => bs.map((b) => Number(b.dataset.port)));
    assert.deepEqual(ports, [6333, 5081, 8000, 9401, 9400]);
    const labels = await page.$$eval('#card-dialects tr td:first-child', (tds) => tds.map((t) => t.textContent));
    assert.deepEqual(labels, ['OpenSearch', 'Qdrant', 'Pinecone', 'Chroma', 'Algolia', 'MCP']);
    assert.ok(await page.$('#card-mcp button[data-port="9400"]'));
    await waitText('#card-node', /single node/);
    await waitText('#card-cluster', /Documents/);
    await waitText('#card-inference', /No embedding service connected/);
    // Hold the Qdrant default port so the start is refused whatever else runs on this machine;
    // the card shows the server's answer.
    const holder = net.createServer();
    await new Promise((resolve) => { holder.once('error', resolve); holder.listen(6333, '0.0.0.0', resolve); });
    try {
      await page.click('#card-dialects button[data-port="6333"]');
      await waitText('#card-dialects', /could not listen on port 6333/);
    } finally {
      await new Promise((resolve) => holder.close(resolve));
    }
  });

  test('a dialect button\'s note outlives the card\'s refresh and goes with the next action', async () => {
    await openFresh(ADMIN);
    // Waits until the Overview has rendered the card anew (its refresh comes every 5 s).
    const rerendered = async (card) => {
      await page.$eval(`${card} .body > :first-child`, (e) => { e.dataset.old = '1'; });
      await page.waitForFunction((c) => !document.querySelector(`${c} .body > :first-child`)?.dataset.old, { timeout: 15000 }, card);
    };

    // Success: a listener started elsewhere is stopped from the card.
    const free = await freePort();
    assert.equal((await call(srv, 'POST', '/_console/dialects', { pinecone: free }, A)).status, 200);
    await waitText('#card-dialects', new RegExp(`port ${free}`), 15000);
    await page.click('#card-dialects button.danger');
    await waitText('#card-dialects', /pinecone stopped\./);
    await rerendered('#card-dialects');
    assert.match(await textOf('#card-dialects'), /pinecone stopped\./);

    // Failure, on both cards: the default ports are held so the starts are refused.
    const holders = [];
    for (const port of [6333, 9400]) {
      const holder = net.createServer();
      await new Promise((resolve) => { holder.once('error', resolve); holder.listen(port, '0.0.0.0', resolve); });
      holders.push(holder);
    }
    try {
      await page.click('#card-dialects button[data-port="6333"]');
      await waitText('#card-dialects', /could not listen on port 6333/);
      await page.click('#card-mcp button[data-port="9400"]');
      await waitText('#card-mcp', /could not listen on port 9400/);
      await rerendered('#card-dialects');
      await rerendered('#card-mcp');
      assert.match(await textOf('#card-dialects'), /could not listen on port 6333/);
      assert.match(await textOf('#card-mcp'), /could not listen on port 9400/);
      // The earlier note went with the next action.
      assert.doesNotMatch(await textOf('#card-dialects'), /stopped/);
    } finally {
      for (const holder of holders) await new Promise((resolve) => holder.close(resolve));
    }
  });

  test('migrate: a source that is no http:// or https:// url says which it needs', async () => {
    await openFresh(ADMIN);
    await showTab('migrate');
    await page.$eval('#mig-url', (e) => { e.value = 'ftp://127.0.0.1:1'; });
    await page.click('#mig-discover');
    await waitText('#mig-found', /bad source/);
    assert.equal(await textOf('#mig-found'), 'bad source: need source_type and an http:// or https:// url');
  });

  test('a scoped key learns that node statistics need an admin key', async () => {
    await openFresh(READER);
    await waitText('#card-node', /Node statistics need an admin API key/);
    await waitText('#health-text', /green/);
  });

  test('indices: create from the form, then delete', async () => {
    await openFresh(ADMIN);
    await showTab('indices');
    await page.type('#idx-name', 'made-in-page');
    await page.click('#idx-create');
    await waitText('#idx-list', /made-in-page/);
    assert.equal((await call(srv, 'GET', '/made-in-page/_mapping', undefined, A)).json['made-in-page'].mappings.properties.embedding.type, 'knn_vector');
    const row = await page.$$eval('#idx-list tr', (rows) => rows.findIndex((r) => r.textContent.includes('made-in-page')));
    await page.click(`#idx-list tr:nth-child(${row + 1}) button`);
    await page.waitForFunction(() => !document.getElementById('idx-list').textContent.includes('made-in-page'));
    assert.equal((await call(srv, 'HEAD', '/made-in-page', undefined, A)).status, 404);
    // A missing name and a body that is not JSON are caught before anything is sent.
    await page.click('#idx-create');
    await waitText('#idx-create-result', /index name is required/);
    await page.type('#idx-name', 'never-made');
    await page.$eval('#idx-body', (e) => (e.value = '{oops'));
    await page.click('#idx-create');
    await waitText('#idx-create-result', /^invalid JSON: /);
    assert.equal((await call(srv, 'HEAD', '/never-made', undefined, A)).status, 404);
  });

  test('documents: pages of 20, the modal and Escape', async () => {
    const lines = [];
    for (let i = 0; i < 45; i++) lines.push(JSON.stringify({ index: { _index: 'paged', _id: `d${String(i).padStart(2, '0')}` } }), JSON.stringify({ n: i, title: `doc ${i}` }));
    assert.equal((await call(srv, 'POST', '/_bulk?refresh=true', lines.join('\n') + '\n', A)).status, 200);
    await openFresh(ADMIN);
    await showTab('docs');
    await page.waitForFunction(() => [...document.querySelectorAll('#doc-index option')].some((o) => o.value === 'paged'));
    await page.select('#doc-index', 'paged');
    const rows = async () => page.$$eval('#doc-list tr.clickable', (r) => r.length);
    const seen = new Set();
    const collect = async () => (await page.$$eval('#doc-list tr.clickable td:first-child', (t) => t.map((x) => x.textContent))).forEach((id) => seen.add(id));
    await page.click('#doc-load');
    await page.waitForFunction(() => document.querySelectorAll('#doc-list tr.clickable').length > 0);
    assert.equal(await rows(), 20);
    await collect();
    // The page label changes before the next page arrives: wait for new rows, not the label.
    const firstId = () => page.$eval('#doc-list tr.clickable td:first-child', (t) => t.textContent);
    const before = await firstId();
    await page.click('#doc-next');
    await waitText('#doc-page', /page 2/);
    await page.waitForFunction(
      (old) => {
        const r = document.querySelectorAll('#doc-list tr.clickable');
        return r.length === 20 && r[0].querySelector('td').textContent !== old;
      },
      {},
      before,
    );
    await collect();
    await page.click('#doc-next');
    await page.waitForFunction(() => document.querySelectorAll('#doc-list tr.clickable').length === 5);
    await collect();
    assert.equal(seen.size, 45);

    await page.click('#doc-list tr.clickable');
    await page.waitForFunction(() => document.getElementById('modal').classList.contains('show'));
    const shown = JSON.parse(await textOf('#modal-body'));
    assert.equal(shown._index, 'paged');
    assert.equal(typeof shown._source.n, 'number');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('modal').classList.contains('show'));
  });

  test('search: templates from the mapping, trace bars and Count', async () => {
    await call(srv, 'PUT', '/articles', { mappings: { properties: { headline: { type: 'text' }, label: { type: 'keyword' }, emb: { type: 'knn_vector', dimension: 3 } } } }, A);
    for (let i = 0; i < 6; i++) await call(srv, 'PUT', `/articles/_doc/${i}`, { headline: i % 2 ? 'hello world' : 'other words', label: `l${i}`, emb: [i, 1, 0] }, A);
    await call(srv, 'POST', '/articles/_refresh', undefined, A);
    await openFresh(ADMIN);
    await showTab('search');
    await page.waitForFunction(() => [...document.querySelectorAll('#q-index option')].some((o) => o.value === 'articles'));
    await page.select('#q-index', 'articles');
    for (const [tpl, want] of [['match', { query: { match: { headline: 'hello world' } } }], ['knn', { query: { knn: { emb: { vector: [0.1, 0.2, 0.3], k: 5 } } } }], ['term', { query: { term: { label: 'value' } } }]]) {
      await page.click(`[data-tpl="${tpl}"]`);
      await page.waitForFunction((w) => document.getElementById('q-body').value === w, {}, JSON.stringify(want, null, 2));
    }
    await page.click('[data-tpl="match"]');
    await page.waitForFunction(() => document.getElementById('q-body').value.includes('headline'));
    await page.click('#q-trace');
    await page.click('#q-run');
    await page.waitForSelector('#q-trace-out .trace-stage');
    assert.ok((await page.$$('#q-trace-out .trace-stage')).length >= 1);
    await waitText('#q-status', /^3 hits/);
    assert.equal(await page.$$eval('#q-out tr.clickable', (r) => r.length), 3);
    await page.click('#q-count');
    await waitText('#q-out', /^Count: 3$/);
  });

  test('evaluate: a set saved in the tab, chosen again, run, and its summary shown', async () => {
    await call(srv, 'POST', '/_bulk?refresh=true', ['{"index":{"_index":"evalpage","_id":"d1"}}', '{"t":"one"}', ''].join('\n'), A);
    await openFresh(ADMIN);
    await showTab('evaluate');
    const set = { queries: [{ id: 'first', index: 'evalpage', request: { query: { match_all: {} } }, judgments: { d1: 2 } }] };
    await page.$eval('#ev-name', (e) => (e.value = 'page set'));
    await page.$eval('#ev-body', (e, v) => (e.value = v), JSON.stringify(set));
    await page.click('#ev-save');
    await waitText('#ev-report', /^Saved page set\.$/);
    assert.deepEqual((await call(srv, 'GET', '/_console/eval/sets/page%20set', undefined, A)).json, set);
    // Picked from the list, the set comes back into the editor.
    await page.$eval('#ev-body', (e) => (e.value = ''));
    await page.waitForFunction(() => [...document.querySelectorAll('#ev-sets option')].some((o) => o.value === 'page set'));
    await page.select('#ev-sets', 'page set');
    await page.waitForFunction(() => document.getElementById('ev-body').value.includes('evalpage'));
    assert.deepEqual(JSON.parse(await page.$eval('#ev-body', (e) => e.value)), set);
    await page.click('#ev-run');
    await waitText('#ev-report', /Avg nDCG@10\s*1\.000/);
    const report = await textOf('#ev-report');
    assert.match(report, /Queries\s*1/);
    assert.match(report, /first\s*evalpage/);
  });

  test('evaluate: the report says how many queries failed, and each failed row why', async () => {
    await call(srv, 'POST', '/_bulk?refresh=true', ['{"index":{"_index":"evalfail","_id":"d1"}}', '{"t":"one"}', ''].join('\n'), A);
    const set = {
      queries: [
        { id: 'answered', index: 'evalfail', request: { query: { match_all: {} } }, judgments: { d1: 2 } },
        { id: 'gone', index: 'no-such-index', request: { query: { match_all: {} } } },
        { id: 'broken', index: 'evalfail', request: { query: { term: {} } } },
      ],
    };
    assert.equal((await call(srv, 'PUT', '/_console/eval/sets/failing', set, A)).status, 200);
    await openFresh(ADMIN);
    await showTab('evaluate');
    await page.$eval('#ev-name', (e) => (e.value = 'failing'));
    await page.click('#ev-run');
    await waitText('#ev-failed', /^2 of 3 queries failed$/);
    // The averages are the answered query's own.
    assert.match(await textOf('#ev-report'), /Avg nDCG@10\s*1\.000/);
    const rows = await page.$$eval('#ev-results tr', (trs) => trs.slice(1).map((tr) => [...tr.cells].map((c) => c.textContent)));
    const table = [
      // [id, what its row says after the latency]
      ['answered', null],
      ['gone', 'local search errored (404): index_not_found_exception: no such index [no-such-index]'],
      ['broken', 'local search errored (400): parsing_exception: failed to parse query'],
    ];
    assert.deepEqual(rows.map((r) => r[0]), table.map(([id]) => id));
    for (const [i, [id, why]] of table.entries()) {
      if (why) assert.equal(rows[i][3], why, id);
      else assert.equal(rows[i].length, 7, id);
    }
  });

  test('Dev Tools: history keeps 20, survives a reload and stores no secret', async () => {
    await openFresh(ADMIN);
    await showTab('devtools');
    const send = async (method, p, body = '') => {
      await page.select('#dev-method', method);
      await page.$eval('#dev-path', (e, v) => (e.value = v), p);
      await page.$eval('#dev-body', (e, v) => (e.value = v), body);
      const before = await page.evaluate(() => localStorage.getItem('korvanel_console_history'));
      await page.click('#dev-send');
      await page.waitForFunction((b) => localStorage.getItem('korvanel_console_history') !== b, {}, before);
    };
    await send('POST', '_console/inference', JSON.stringify({ url: 'http://127.0.0.1:1', api_key: 'sk-live-1', nested: [{ password: 'hunter2', secret_key: 'S3CR3T', access_key: 'AK', keep: 'visible' }] }));
    assert.match(await textOf('#dev-status'), /^400 /);
    await send('PUT', `/devdocs/_doc/1`, JSON.stringify({ note: `token ${ADMIN}` }));
    for (let i = 0; i < 19; i++) await send('GET', `/_cat/indices?format=json&n=${i}`);
    const stored = await page.evaluate(() => localStorage.getItem('korvanel_console_history'));
    const list = JSON.parse(stored);
    assert.equal(list.length, 20);
    assert.deepEqual(Object.keys(list[0]).sort(), ['b', 'm', 'p', 's']);
    assert.equal(list[0].p, '/_cat/indices?format=json&n=18');
    assert.equal(list[0].s, 200);
    assert.equal(list[19].p, '/devdocs/_doc/1'); // the first of 21 sends fell off the end
    for (const secret of [ADMIN, 'sk-live-1', 'hunter2', 'S3CR3T']) assert.ok(!stored.includes(secret), secret);
    assert.equal(await page.$$eval('#dev-history .hist-row', (r) => r.length), 20);

    // Secrets are masked at any depth; other members stay.
    await page.evaluate(() => localStorage.setItem('korvanel_console_history', '[]'));
    await send('POST', '/_console/inference', JSON.stringify({ api_key: 'sk-live-2', nested: [{ password: 'hunter3', keep: 'visible' }] }));
    const masked = JSON.parse(JSON.parse(await page.evaluate(() => localStorage.getItem('korvanel_console_history')))[0].b);
    assert.deepEqual(masked, { api_key: '***', nested: [{ password: '***', keep: 'visible' }] });

    await page.reload({ waitUntil: 'load' });
    await showTab('devtools');
    assert.equal(await page.$$eval('#dev-history .hist-row', (r) => r.length), 1);
    await page.click('#dev-clear');
    assert.equal(await page.evaluate(() => localStorage.getItem('korvanel_console_history')), null);
  });

  test('hostile ids, values, field names and errors show as text and run nothing', async () => {
    const id = `${XSS_IMG}${XSS_SCRIPT}`;
    const src = { title: XSS_IMG, [XSS_SCRIPT]: XSS_IMG, [XSS_IMG]: 'x' };
    assert.equal((await call(srv, 'PUT', `/hostile/_doc/${encodeURIComponent(id)}?refresh=true`, src, A)).status, 201);
    await openFresh(ADMIN);
    await page.evaluate(() => {
      window.__pwned = undefined;
    });
    const baseline = await page.evaluate(() => document.querySelectorAll('img, script, iframe, object, embed').length);
    // Documents list and modal.
    await showTab('docs');
    await page.waitForFunction(() => [...document.querySelectorAll('#doc-index option')].some((o) => o.value === 'hostile'));
    await page.select('#doc-index', 'hostile');
    await page.click('#doc-load');
    await page.waitForFunction(() => document.querySelectorAll('#doc-list tr.clickable').length === 1);
    assert.equal(await page.$eval('#doc-list tr.clickable td', (e) => e.textContent), id);
    await page.click('#doc-list tr.clickable');
    await waitText('#modal-body', /onerror/);
    await page.keyboard.press('Escape');
    // Search results, mapping field names, Dev Tools answers and server error messages.
    await showTab('search');
    await page.select('#q-index', 'hostile');
    await page.$eval('#q-body', (e) => (e.value = '{"query":{"match_all":{}}}'));
    await page.click('#q-run');
    await page.waitForFunction(() => document.querySelectorAll('#q-out tr.clickable').length === 1);
    await showTab('indices');
    await page.select('#map-index', 'hostile');
    await page.click('#map-show');
    // The dot in the hostile name makes it an object path: both of its parts show as text.
    await waitText('#map-out', /<script>window[\s\S]*__pwned=2<\/script>/);
    await page.type('#idx-name', XSS_IMG);
    await page.click('#idx-create');
    await page.waitForFunction(() => document.querySelector('#idx-create-result .err'));
    await showTab('devtools');
    await page.$eval('#dev-path', (e, v) => (e.value = v), `/hostile/_doc/${encodeURIComponent(id)}`);
    await page.select('#dev-method', 'GET');
    await page.click('#dev-send');
    await waitText('#dev-out', /onerror/);
    await page.$eval('#dev-path', (e, v) => (e.value = v), `/${encodeURIComponent(XSS_IMG)}/_doc/1`);
    await page.click('#dev-send');
    await page.waitForFunction(() => document.querySelectorAll('#dev-history .hist-row').length >= 2);

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img, script, iframe, object, embed').length), baseline);
    assert.equal(await page.evaluate(() => document.querySelectorAll('[onerror], [onload], [onclick]').length), 0);
    // Across all tabs (hidden ones included) the texts stand as written.
    const text = await page.evaluate(() => document.body.textContent);
    for (const t of [XSS_IMG, XSS_SCRIPT, id]) assert.ok(text.includes(t), t);
  });

  test('a stored key the server refuses: the banner says so and why a restart changes keys', async () => {
    await openFresh('key-of-an-earlier-start');
    await waitText('#health-text', /API key refused/);
    const banner = await textOf('#key-banner');
    assert.equal(await page.$eval('#key-banner', (e) => getComputedStyle(e).display), 'block');
    for (const re of [/refused the stored API key/, /without server\.api-key/, /new key at every start/]) assert.match(banner, re);
    await page.$eval('#api-key', (e) => (e.value = ''));
    await page.type('#api-key', ADMIN);
    await page.waitForFunction(() => getComputedStyle(document.getElementById('key-banner')).display === 'none', { timeout: 3000 });
  });

  test('migrate: the status is polled again when the key is typed and when the tab is chosen', async () => {
    await openFresh(null);
    await showTab('migrate');
    await waitText('#mig-progress', /credentials/);
    assert.equal(await page.$$eval('#mig-progress .err', (e) => e.length), 1);
    await page.type('#api-key', ADMIN);
    await waitText('#mig-progress', /^No migration yet\.$|^(done|failed|running)/);
    assert.equal(await page.$$eval('#mig-progress .err', (e) => e.length), 0);
    // A job started elsewhere shows once the tab is chosen again.
    await showTab('overview');
    const started = await call(srv, 'POST', '/_console/migrate/start', { source_type: 'opensearch', url: 'http://127.0.0.1:1', indexes: ['gone'] }, A);
    assert.equal(started.status, 200, started.text);
    for (let i = 0; i < 100; i++) {
      const st = (await call(srv, 'GET', '/_console/migrate/status', undefined, A)).json;
      if (st.state !== 'running') break;
      await new Promise((r) => setTimeout(r, 50));
    }
    await showTab('migrate');
    await waitText('#mig-progress', /source unreachable/);
  });

  test('evaluate: a query that did not search shows its error, and the table stays in its card', async () => {
    await call(srv, 'POST', '/_bulk?refresh=true', ['{"index":{"_index":"evalwide","_id":"d1"}}', '{"t":"one"}', ''].join('\n'), A);
    const longId = 'q'.repeat(160);
    const set = {
      queries: [
        { id: longId, index: 'evalwide', request: { query: { match_all: {} } } },
        { id: 'nowhere', index: 'no-such-index', request: { query: { match_all: {} } } },
      ],
    };
    assert.equal((await call(srv, 'PUT', '/_console/eval/sets/wide', set, A)).status, 200);
    await openFresh(ADMIN);
    await showTab('evaluate');
    await page.$eval('#ev-name', (e) => (e.value = 'wide'));
    await page.click('#ev-run');
    await page.waitForSelector('#ev-report table');
    const rows = await page.$$eval('#ev-report table tr', (trs) => trs.slice(1).map((tr) => tr.textContent));
    assert.equal(rows.length, 2);
    assert.match(rows[1], /local search errored/);
    for (const r of rows) assert.doesNotMatch(r, /undefined/);
    const overflow = await page.evaluate(() => {
      const card = document.getElementById('ev-report').closest('.card');
      const main = document.querySelector('main').getBoundingClientRect();
      return { card: card.getBoundingClientRect().right, main: main.right, doc: document.documentElement.scrollWidth, view: window.innerWidth };
    });
    assert.ok(overflow.card <= overflow.main + 1, JSON.stringify(overflow));
    assert.ok(overflow.doc <= overflow.view, JSON.stringify(overflow));
  });

  test('strategy comparison: semantic strategies without an embedding service say what they need', async () => {
    await call(srv, 'PUT', '/semantic', { mappings: { properties: { body: { type: 'text' }, vec: { type: 'knn_vector', dimension: 3 } } } }, A);
    await call(srv, 'PUT', '/semantic/_doc/1?refresh=true', { body: 'hello there', vec: [1, 0, 0] }, A);
    await openFresh(ADMIN);
    await showTab('search');
    await page.waitForFunction(() => [...document.querySelectorAll('#cmp-index option')].some((o) => o.value === 'semantic'));
    await page.select('#cmp-index', 'semantic');
    await page.type('#cmp-text', 'hello');
    await page.click('#cmp-run');
    await page.waitForFunction(() => document.querySelectorAll('#cmp-out .card h3').length >= 3);
    const cards = await page.$$eval('#cmp-out .cards4 > .card', (cs) => cs.map((c) => [c.querySelector('h3').textContent, c.textContent]));
    const byName = Object.fromEntries(cards);
    assert.match(byName['BM25 match'], /1 hits/);
    for (const name of ['Neural (semantic)', 'Hybrid (RRF)']) {
      assert.match(byName[name], /Needs an embedding service/, name);
      assert.match(byName[name], /Inference server card/, name);
      assert.doesNotMatch(byName[name], /engine error|inference\.url/, name);
    }
    // The pointer leads to the card.
    await page.click('#cmp-out .cards4 a');
    await page.waitForFunction(() => document.getElementById('tab-overview').classList.contains('active'));
  });

  test('a screenshot of every tab', async () => {
    await openFresh(ADMIN);
    await waitText('#health-text', /green/);
    // Each tab with something in it: a mapping, a page of documents, a traced search, an answer.
    const stage = {
      indices: async () => {
        await page.select('#map-index', 'articles');
        await page.click('#map-show');
        await waitText('#map-out', /headline/);
      },
      search: async () => {
        await page.select('#q-index', 'articles');
        await page.click('[data-tpl="match"]');
        await page.waitForFunction(() => document.getElementById('q-body').value.includes('headline'));
        await page.$eval('#q-trace', (e) => (e.checked = true));
        await page.click('#q-run');
        await page.waitForSelector('#q-trace-out .trace-stage');
      },
      devtools: async () => {
        await page.$eval('#dev-path', (e) => (e.value = '/_cluster/health'));
        await page.click('#dev-send');
        await waitText('#dev-out', /number_of_nodes/);
      },
      api: async () => page.click('#api-ref details summary'),
    };
    for (const t of TABS) {
      await showTab(t);
      if (t === 'docs') await page.waitForSelector('#doc-list tr.clickable');
      if (stage[t]) await stage[t]();
      await new Promise((r) => setTimeout(r, 300));
      const file = path.join(SHOTS, `console-${t}.png`);
      await page.screenshot({ path: file, fullPage: true });
      assert.ok(fs.statSync(file).size > 1000, file);
    }
  });
});
