// The registry explorer in a real browser against the real morvane on the sample registry.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  apiJSON, apiText, launchBrowser, MARKUP_NAME, startServer, staticWeight,
} from './harness.mjs';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

let server;
let browser;
const outside = []; // requests that left the origins of the servers under test
const origins = [];
const pages = [];

// A new page at `hash`, waiting for the view to render. Dialogs are recorded and dismissed,
// so a fired alert() fails the markup test instead of blocking the page.
async function open(hash, { viewport, setup } = {}) {
  const page = await browser.context.newPage();
  page.dialogs = [];
  page.errors = [];
  page.on('dialog', (d) => { page.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  page.on('pageerror', (e) => page.errors.push(e.message));
  if (viewport) await page.setViewportSize(viewport);
  if (setup) await setup(page);
  pages.push(page);
  await page.goto(`${server.base}/${hash}`);
  await rendered(page);
  return page;
}

async function rendered(page, view) {
  const sel = view ? `main[data-view="${view}"]` : 'main[data-view]';
  await page.waitForSelector(sel, { timeout: 10000 });
}

const texts = (page, sel) => page.locator(sel).allTextContents();

before(async () => {
  server = await startServer();
  origins.push(server.base);
  browser = await launchBrowser();
  browser.context.on('request', (r) => {
    if (!origins.some((o) => r.url().startsWith(o + '/'))) outside.push(r.url());
  });
});

after(async () => {
  for (const p of pages) await p.close().catch(() => {});
  if (browser) await browser.close();
  if (server) {
    const exit = await server.stop();
    assert.deepEqual(exit, { code: 0, signal: null }, server.log());
  }
});

describe('types and object lists', () => {
  test('lists every type with its count and opens a sorted, filterable object list', async () => {
    const counts = await apiJSON(server.base, '/api/registry/');
    const page = await open('#/');
    const shown = await page.locator('.types a').evaluateAll((as) =>
      as.map((a) => [a.firstChild.textContent, Number(a.lastChild.textContent)]));
    assert.deepEqual(Object.fromEntries(shown), counts);

    await page.getByRole('link', { name: /^person\b/ }).click();
    await rendered(page, 'type');
    const names = (await apiJSON(server.base, '/api/registry/person')).person;
    const listed = await texts(page, 'main .names a');
    assert.deepEqual([...listed].sort(), [...names].sort());
    assert.deepEqual(listed, [...listed].sort(new Intl.Collator(undefined, { numeric: true }).compare));

    await page.getByLabel('Filter objects').fill('HARROW');
    assert.deepEqual(await texts(page, 'main .names a'), ['HARROWGATE-KYVO']);
    assert.match(page.url(), /#\/type\/person\?q=HARROW$/);
    await page.reload();
    await rendered(page, 'type');
    assert.deepEqual(await texts(page, 'main .names a'), ['HARROWGATE-KYVO']);
  });
});

describe('search', () => {
  test('groups the objects of a wildcard query by type and opens one', async () => {
    const expected = Object.keys(await apiJSON(server.base, '/api/registry/*/*172.20'));
    const page = await open('#/');
    await page.fill('#q', '172.20');
    await page.press('#q', 'Enter');
    await rendered(page, 'search');
    assert.match(page.url(), /#\/search\/172\.20$/);
    const groups = await texts(page, 'main .group h2 a');
    assert.deepEqual(groups, [...new Set(expected.map((p) => p.split('/')[0]))].sort());
    const found = await page.locator('main .group').evaluateAll((gs) => gs.flatMap((g) =>
      [...g.querySelectorAll('.names a')].map((a) => `${g.querySelector('h2 a').textContent}/${a.textContent}`)));
    assert.deepEqual(found.sort(), expected.sort());

    await page.locator('main .group', { hasText: 'inetnum' }).getByRole('link', { name: '172.20.0.0_16', exact: true }).click();
    await rendered(page, 'object');
    assert.equal(await page.textContent('main h1'), '172.20.0.0_16');
  });

  const cases = [
    { text: 'person/harrow', paths: ['person/HARROWGATE-KYVO'] },
    { text: 'AS424242000', paths: null }, // whatever the API answers for */*AS424242000
    { text: 'no-such-object-anywhere', paths: [] },
  ];
  for (const c of cases) {
    test(`search "${c.text}"`, async () => {
      const page = await open(`#/search/${encodeURIComponent(c.text)}`);
      const paths = c.paths ?? Object.keys(await apiJSON(server.base, `/api/registry/*/*${c.text}`));
      const found = await page.locator('main .group').evaluateAll((gs) => gs.flatMap((g) =>
        [...g.querySelectorAll('.names a')].map((a) => `${g.querySelector('h2 a').textContent}/${a.textContent}`)));
      assert.deepEqual(found.sort(), [...paths].sort());
      if (!paths.length) assert.match(await page.textContent('main'), /No object path contains this text/);
      assert.equal(await page.inputValue('#q'), c.text);
    });
  }
});

describe('object view', () => {
  test('shows attributes in file order with links, multi-line values and back-links', async () => {
    const raw = (await apiJSON(server.base, '/api/registry/aut-num/AS4242420001?raw'))['aut-num/AS4242420001'];
    const page = await open('#/object/aut-num/AS4242420001');
    const rows = await page.locator('table.attributes tr').evaluateAll((trs) =>
      trs.map((tr) => [tr.querySelector('th').textContent, tr.querySelector('td').textContent]));
    // Link text is the raw value, so the cells read exactly as the file does.
    assert.deepEqual(rows, raw);
    assert.ok(raw.some(([, v]) => v.includes('\n')), 'the sample has a multi-line value');
    const multi = raw.findIndex(([, v]) => v.includes('\n'));
    const height = await page.locator('table.attributes td').nth(multi).evaluate((td) => td.getClientRects().length && td.offsetHeight);
    const single = await page.locator('table.attributes td').nth(0).evaluate((td) => td.offsetHeight);
    assert.ok(height > single * 1.5, 'line feeds are kept on screen');

    const org = page.locator('table.attributes a', { hasText: 'ORG-KYVO' });
    assert.equal(await org.getAttribute('href'), '#/object/organisation/ORG-KYVO');
    await org.click();
    await rendered(page, 'object');
    assert.equal(await page.textContent('main h1'), 'ORG-KYVO');
    const back = page.locator('.backlinks a', { hasText: 'aut-num/AS4242420001' });
    await back.click();
    await rendered(page, 'object');
    assert.equal(await page.textContent('main h1'), 'AS4242420001');

    await page.goBack();
    await rendered(page, 'object');
    assert.equal(await page.textContent('main h1'), 'ORG-KYVO');
    await page.goForward();
    await rendered(page, 'object');
    assert.equal(await page.textContent('main h1'), 'AS4242420001');
  });

  test('lists back-links as links and toggles the raw view', async () => {
    const obj = (await apiJSON(server.base, '/api/registry/person/HARROWGATE-KYVO'))['person/HARROWGATE-KYVO'];
    const page = await open('#/object/person/HARROWGATE-KYVO');
    assert.deepEqual((await texts(page, '.backlinks a')).sort(), [...obj.Backlinks].sort());
    assert.equal(await page.inputValue('input.url'), page.url());
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
    await page.getByRole('button', { name: 'Copy link' }).click();
    await page.waitForFunction(() => document.querySelector('.said').textContent !== '');
    assert.equal(await page.textContent('.said'), 'Copied.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), page.url());

    await page.click('#raw-toggle');
    await rendered(page, 'object');
    assert.match(page.url(), /#\/object\/person\/HARROWGATE-KYVO\?raw$/);
    assert.equal(await page.locator('table.attributes a').count(), 0);
    assert.equal(await page.locator('.backlinks').count(), 0);
    assert.equal(await page.textContent('#raw-toggle'), 'Linked view');
    await page.click('#raw-toggle');
    await rendered(page, 'object');
    assert.ok(await page.locator('table.attributes a').count() > 0);
  });

  test('a missing object says so and offers a search', async () => {
    const page = await open('#/object/person/NOBODY-KYVO');
    assert.equal(await page.textContent('main h1'), 'No object person/NOBODY-KYVO');
    assert.match(await page.textContent('main .missing'), /no object of this name in any letter case/);
    assert.equal(await page.getAttribute('a[data-link="search"]', 'href'), '#/search/NOBODY-KYVO');
  });
});

describe('registry text holding markup', () => {
  const cases = [
    { hash: '#/object/person/HARROWGATE-KYVO', values: ['<script>alert(1)</script>', '"><img src=x onerror=alert(1)>', '[click me](javascript:alert(1))'] },
    { hash: '#/object/inetnum/172.23.7.0_28', values: ['<b>Test network</b> & friends'] },
    { hash: `#/object/person/${encodeURIComponent(MARKUP_NAME)}`, values: ['see the owner or [outside](https://example.invalid/x)'], title: MARKUP_NAME },
    { hash: '#/type/person', listed: MARKUP_NAME },
    { hash: '#/search/onerror', listed: MARKUP_NAME },
  ];
  for (const c of cases) {
    test(`is shown as text: ${c.hash}`, async () => {
      const page = await open(c.hash);
      const cells = await texts(page, 'table.attributes td');
      for (const v of c.values || []) assert.ok(cells.includes(v), `shows ${v}`);
      if (c.title) assert.equal(await page.textContent('main h1'), c.title);
      if (c.listed) assert.ok((await texts(page, 'main .names a')).includes(c.listed));
      assert.equal(await page.locator('main script, main img, main b, main iframe').count(), 0);
      // Links inside the page lead to explorer routes, or are web and mail addresses written
      // out in a value.
      const hrefs = await page.locator('main table.attributes a, main .names a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
      for (const href of hrefs) assert.match(href, /^(#\/(object|type)\/|https?:\/\/|mailto:)/);
      await page.waitForTimeout(200); // let any injected handler run before looking
      assert.deepEqual(page.dialogs, []);
      assert.deepEqual(page.errors, []);
    });
  }

  test('link markup inside a value links only registry paths; a web address written out is a link of its own', async () => {
    const page = await open(`#/object/person/${encodeURIComponent(MARKUP_NAME)}`);
    const cell = page.locator('table.attributes tr', { hasText: 'remarks' }).locator('td');
    assert.deepEqual(await cell.locator('a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href')])),
      [['the owner', '#/object/person/HARROWGATE-KYVO'], ['https://example.invalid/x', 'https://example.invalid/x']]);
  });
});

describe('ROA view', () => {
  test('shows the counts, times, a filterable entry table, the filter rules and the tables', async () => {
    const doc = await apiJSON(server.base, '/api/roa/json');
    const rules = await apiJSON(server.base, '/api/roa/filter/46');
    const page = await open('#/roa');
    assert.equal(await page.textContent('[data-fact="counts"]'), String(doc.metadata.counts));
    const times = await page.locator('.facts time').evaluateAll((ts) => ts.map((t) => t.getAttribute('datetime')));
    assert.deepEqual(times, [doc.metadata.generated, doc.metadata.valid].map((s) => new Date(s * 1000).toISOString()));
    const rows = await page.locator('table.roas tbody tr').evaluateAll((trs) =>
      trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    const want = doc.roas.map((r) => [r.prefix, String(r.maxLength), r.asn]);
    assert.deepEqual([...rows].sort(), [...want].sort());

    await page.getByLabel(/Filter by prefix/).fill('FD');
    const filtered = await page.locator('table.roas tbody tr td:first-child').allTextContents();
    assert.deepEqual(filtered.sort(), doc.roas.filter((r) => r.prefix.includes('fd')).map((r) => r.prefix).sort());
    assert.ok(filtered.length > 0 && filtered.length < rows.length);

    const ruleRows = await page.locator('table.rules tbody tr').evaluateAll((trs) =>
      trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    assert.deepEqual(ruleRows, rules.map((f) => [f.nr, f.action, f.prefix, f.minlen, f.maxlen].map(String)));

    const links = await page.locator('.downloads a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    for (const href of links) {
      const r = await apiText(server.base, href);
      assert.equal(r.status, 200, href);
      const first = r.text.split('\n').find((l) => l && !l.startsWith('#')) || '';
      if (href.startsWith('/api/roa/bird/2/')) assert.match(first, /^route /, href);
      if (href.startsWith('/api/roa/bird/1/')) assert.match(first, /^roa /, href);
    }
  });
});

describe('DNS view', () => {
  test('shows every root-zone record grouped by zone and links the BIND text', async () => {
    const zone = await apiJSON(server.base, '/api/dns/root-zone');
    const page = await open('#/dns');
    const rows = await page.locator('section.zone tbody tr').evaluateAll((trs) =>
      trs.map((tr) => [...tr.cells].map((td) => td.textContent).join('\t')));
    assert.deepEqual(rows.sort(), zone.Records.map((r) => `${r.Name}\t${r.Type}\t${r.Content}`).sort());
    const zones = new Set(zone.Records.filter((r) => r.Type === 'NS' || r.Type === 'DS').map((r) => r.Name));
    const headings = await page.locator('section.zone h2').evaluateAll((hs) => hs.map((h) => h.firstChild.textContent));
    assert.deepEqual(new Set(headings), zones);
    assert.equal(headings.length, zones.size);
    // Glue records sit with the zone whose name server they serve.
    for (const z of await page.locator('section.zone').all()) {
      const name = await z.locator('h2').evaluate((h) => h.firstChild.textContent);
      const ns = await z.locator('tbody tr').evaluateAll((trs) => trs.filter((tr) => tr.cells[1].textContent === 'NS').map((tr) => tr.cells[2].textContent));
      const glue = await z.locator('tbody tr').evaluateAll((trs) => trs.filter((tr) => ['A', 'AAAA'].includes(tr.cells[1].textContent)).map((tr) => tr.cells[0].textContent));
      for (const g of glue) assert.ok(ns.includes(g + '.'), `${g} is a name server of ${name}`);
    }
    const bind = await apiText(server.base, await page.getByRole('link', { name: 'BIND zone text' }).getAttribute('href'));
    assert.equal(bind.status, 200);
    assert.equal(bind.text.slice(0, 26), ';; KYVO Root Zone Records\n');
  });
});

describe('failures', () => {
  const abort = (pattern) => async (page) => page.route(pattern, (r) => r.abort('connectionrefused'));
  const answer = (pattern, status, body) => async (page) =>
    page.route(pattern, (r) => r.fulfill({ status, contentType: 'text/plain', body }));
  const cases = [
    { name: 'unreachable server', hash: '#/', setup: abort('**/api/**'), message: /The server cannot be reached/, footer: /server unreachable/ },
    { name: 'unreachable on an object', hash: '#/object/person/HARROWGATE-KYVO', setup: abort('**/api/registry/person/**'), message: /The server cannot be reached/ },
    { name: 'server error', hash: '#/dns', setup: answer('**/api/dns/**', 500, 'boom\n'), message: /The server failed to give the root zone\.Boom\. Try again/ },
    { name: 'unknown type', hash: '#/type/no-such-type', message: /No objects matching 'no-such-type' found/ },
    { name: 'unknown route', hash: '#/nowhere/at/all', message: /names no page/ },
    { name: 'malformed escape', hash: '#/object/person/%E0%A4%A', message: /names no page/ },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await open(c.hash, { setup: c.setup });
      assert.match(await page.textContent('main .error'), c.message);
      if (c.footer) {
        await page.waitForFunction(() => !document.getElementById('commit').textContent.endsWith('…'));
        assert.match(await page.textContent('#commit'), c.footer);
      }
      assert.deepEqual(page.errors, []);
    });
  }
});

test('the ROA view explains that no ROA set exists before one was built', async () => {
  // Without filter6.txt the server cannot compile a set and answers 503.
  const bare = await startServer({ without: ['filter6.txt'] });
  origins.push(bare.base);
  try {
    const page = await browser.context.newPage();
    pages.push(page);
    await page.goto(`${bare.base}/#/roa`);
    await rendered(page, 'roa');
    const errors = await texts(page, 'main .error strong');
    assert.deepEqual(errors, ['The ROA set is not available yet.',
      'The list of entries left out is not available yet.', 'The filter rule list is not available yet.']);
    const body = (await apiText(bare.base, '/api/roa/json')).text.trim();
    // The server's reason, as a sentence.
    assert.ok((await texts(page, 'main .error p')).includes(body[0].toUpperCase() + body.slice(1) + '.'));
  } finally {
    assert.equal((await bare.stop()).code, 0);
  }
});

describe('phone and keyboard', () => {
  for (const hash of ['#/', '#/object/aut-num/AS4242420001', '#/roa', '#/dns']) {
    test(`fits a phone-sized screen: ${hash}`, async () => {
      const page = await open(hash, { viewport: { width: 360, height: 740 } });
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 360, `page is ${width} px wide`);
    });
  }

  test('search, results and links work from the keyboard', async () => {
    const page = await open('#/object/aut-num/AS4242420001');
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
    await page.keyboard.type('harrowgate-kyvo');
    await page.keyboard.press('Enter');
    await rendered(page, 'search');
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'H1');
    await page.keyboard.press('Tab'); // the type heading link
    await page.keyboard.press('Tab'); // the first object
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'HARROWGATE-KYVO');
    await page.keyboard.press('Enter');
    await rendered(page, 'object');
    assert.equal(await page.textContent('main h1'), 'HARROWGATE-KYVO');
  });
});

describe('figures and screenshot', () => {
  test('time to a rendered object view, page weight, screenshot', async (t) => {
    const url = `${server.base}/#/object/inetnum/172.20.0.0_16`;
    const outer = [];
    const inner = [];
    for (let i = 0; i < 7; i++) {
      const page = await browser.context.newPage();
      const start = Date.now();
      await page.goto(url);
      await page.waitForSelector('main[data-view="object"]');
      outer.push(Date.now() - start);
      inner.push(await page.evaluate(() => performance.getEntriesByName('view-rendered')[0].startTime));
      await page.close();
    }
    const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
    t.diagnostic(`navigation to rendered object view: median ${median(outer)} ms (goto + waitForSelector), ` +
      `${median(inner).toFixed(1)} ms (in-page mark), runs ${outer.join(' ')}`);
    t.diagnostic(`page weight: ${staticWeight()} bytes in StaticRoot/`);

    const shot = process.env.MORVANE_SCREENSHOT || path.join(os.tmpdir(), 'explorer-object.png');
    const page = await open('#/object/organisation/ORG-FENNLAB', { viewport: { width: 1000, height: 700 } });
    fs.mkdirSync(path.dirname(shot), { recursive: true });
    await page.screenshot({ path: shot, fullPage: true });
    t.diagnostic(`screenshot: ${shot}`);
  });

  test('the page asked for nothing outside its own server', () => {
    assert.deepEqual(outside, []);
  });
});
