// Term and phrase suggestions from a search's "suggest" section over HTTP.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { call } from './lib/http.mjs';
import { startServer } from './lib/server.mjs';

const near = (a, b, msg) => assert.ok(Math.abs(a - b) < 1e-9, `${msg}: ${a} != ${b}`);

describe('suggesters', () => {
  let srv;
  const search = (body, qs = '') => call(srv, 'POST', `/books/_search${qs}`, body);
  const suggest = async (section, qs = '') => {
    const r = await search({ size: 0, suggest: section }, qs);
    assert.equal(r.status, 200, r.text);
    return r.json.suggest;
  };

  before(async () => {
    srv = await startServer({ config: { 'server.api-key': 'none' } });
    await call(srv, 'PUT', '/books', {
      mappings: { properties: { title: { type: 'text' }, tag: { type: 'keyword' }, n: { type: 'long' } } },
    });
    const titles = [
      'Hello World', 'hello there', 'HELLO again', 'help wanted', 'world peace', 'word games',
      'worlds apart', 'cart', 'card', 'care', 'care', 'care', 'card', 'kind words',
    ];
    const lines = titles.flatMap((t, i) => [JSON.stringify({ index: { _index: 'books', _id: String(i) } }), JSON.stringify({ title: t, n: i })]);
    const r = await call(srv, 'POST', '/_bulk', lines.join('\n') + '\n');
    assert.equal(r.json?.errors, false, r.text);
    await call(srv, 'POST', '/books/_refresh');
  });
  after(async () => srv?.stop());

  test('a term suggestion: helo becomes hello with score 0.8; suggest is the last key', async () => {
    const r = await search({ query: { match_all: {} }, size: 1, suggest: { fix: { text: 'helo', term: { field: 'title' } } } });
    assert.equal(r.status, 200, r.text);
    assert.equal(Object.keys(r.json).at(-1), 'suggest');
    const [entry] = r.json.suggest.fix;
    assert.deepEqual([entry.text, entry.offset, entry.length], ['helo', 0, 4]);
    assert.equal(entry.options[0].text, 'hello');
    near(entry.options[0].score, 0.8, 'score');
    assert.equal(entry.options[0].freq, 3);
    // Offsets and lengths are those of the original text; words are lower-cased.
    const [a, b, c] = (await suggest({ s: { term: { field: 'title', text: 'Helo, wrld x' } } })).s;
    assert.deepEqual([a.text, a.offset, a.length, b.text, b.offset, b.length, c.text, c.options], ['helo', 0, 4, 'wrld', 6, 4, 'x', []]);
    assert.equal(b.options[0].text, 'world');
  });

  test('modes, size, max_edits, prefix_length and the candidate order', async () => {
    const opts = async (term) => (await suggest({ s: { term: { field: 'title', ...term } } })).s[0].options.map((o) => o.text);
    // A known word gets nothing by default ("missing"), its neighbours with "always".
    assert.deepEqual(await opts({ text: 'world' }), []);
    assert.deepEqual(await opts({ text: 'world', suggest_mode: 'always' }), ['worlds', 'word', 'words']);
    // Ties by score are ordered by frequency, then by text: care 3, card 2, cart 1.
    assert.deepEqual(await opts({ text: 'carx', prefix_length: 0 }), ['care', 'card', 'cart']);
    assert.deepEqual(await opts({ text: 'carx', size: 2 }), ['care', 'card']);
    // max_edits 0 acts as 1: "wrold" is a transposition (1) from world, "wrld" one deletion.
    assert.deepEqual(await opts({ text: 'wrold', max_edits: 0 }), ['world']);
    assert.deepEqual(await opts({ text: 'wxrlx', max_edits: 0 }), []);
    assert.deepEqual(await opts({ text: 'wxrlx' }), ['world']);
    // A different first letter is out with the default prefix of 1, in with 0.
    assert.deepEqual(await opts({ text: 'jello' }), []);
    assert.deepEqual(await opts({ text: 'jello', prefix_length: 0 }), ['hello']);
    // Words shorter than min_word_length get an entry without options.
    assert.deepEqual(await opts({ text: 'helo', min_word_length: 5 }), []);
    // size is clamped to 25.
    const many = await suggest({ s: { term: { field: 'title', text: 'wxyz', size: 100, prefix_length: 0, max_edits: 2, suggest_mode: 'always' } } });
    assert.ok(many.s[0].options.length <= 25);
  });

  test('phrase: best candidates joined with the mean score; [] when nothing changes', async () => {
    const out = await suggest({ p: { phrase: { field: 'title', text: 'helo wrld again' } } });
    const [entry] = out.p;
    assert.deepEqual([entry.text, entry.offset, entry.length], ['helo wrld again', 0, 15]);
    assert.equal(entry.options.length, 1);
    assert.equal(entry.options[0].text, 'hello world again');
    near(entry.options[0].score, (0.8 + 0.8 + 1) / 3, 'mean');
    const same = await suggest({ p: { phrase: { field: 'title', text: 'hello world' } } });
    assert.deepEqual(same.p[0].options, []);
  });

  test('typed_keys names the kind; title.keyword reads title; the entry text may sit beside the kind', async () => {
    const out = await suggest(
      { fix: { text: 'helo', term: { field: 'title.keyword' } }, ph: { phrase: { field: 'title', text: 'helo' } } },
      '?typed_keys',
    );
    assert.deepEqual(Object.keys(out), ['term#fix', 'phrase#ph']);
    assert.equal(out['term#fix'][0].options[0].text, 'hello');
  });

  test('refusals: completion, a string entry, no text, unknown fields; failed searches have no suggest', async () => {
    const only = 'suggest: only term and phrase suggesters are supported';
    const unknown = 'suggest: unknown field';
    const cases = [
      [{ c: { text: 'x', completion: { field: 'title' } } }, only],
      [{ text: 'helo', fix: { term: { field: 'title' } } }, only],
      [{ fix: { term: { field: 'title' } } }, only],
      [{ fix: { text: 'x' } }, only],
      [{ fix: { text: 'x', term: 'title' } }, unknown],
      [{ fix: { text: 'x', term: { field: 'nope' } } }, unknown],
      [{ fix: { text: 'x', term: { field: 5 } } }, unknown],
      [{ ok: { text: 'helo', term: { field: 'title' } }, bad: { text: 'x', term: {} } }, unknown],
      ['text', only],
    ];
    for (const [section, reason] of cases) {
      const r = await search({ suggest: section });
      assert.equal(r.status, 400, `${JSON.stringify(section)}: ${r.text}`);
      assert.equal(r.json.error.type, 'parsing_exception');
      assert.equal(r.json.error.reason, reason);
    }
    const failed = await search({ query: { term: 5 }, suggest: { fix: { text: 'helo', term: { field: 'title' } } } });
    assert.equal(failed.status, 400);
    assert.equal(failed.json.suggest, undefined);
  });
});
