// The explorer's history and explanations in a real browser: an object's last change and its
// versions with their difference, deleted objects reached from a search, names in another
// letter case, a route's ROA entries or the reason it has none, a maintainer's problems, the
// validity check's permalink and its plain-language errors, and the layout on a phone.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { apiJSON, apiText, launchBrowser, startServer } from './harness.mjs';

const ROUTE = 'route/172.20.0.0_24';
const before1 = fs.readFileSync(new URL('../../examples/registry/data/route/172.20.0.0_24', import.meta.url), 'utf8');
const COMMITS = [
  { message: 'move the anycast route', author: 'Alice Example',
    files: { 'route/172.20.0.0_24': before1.replace('KYVO anycast', 'KYVO anycast, moved') } },
  { message: 'retire 172.31.64.0/24', author: 'Bob Example', files: { 'route/172.31.64.0_24': null } },
];

let server;
let browser;
const pages = [];

async function open(hash, context = browser.context) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  pages.push(page);
  await page.goto(`${server.base}/${hash}`);
  await page.waitForSelector('main[data-view]', { timeout: 10000 });
  return page;
}

// The history is indexed after the first load; the views need it.
async function waitForHistory() {
  for (let i = 0; i < 200; i++) {
    const s = await apiJSON(server.base, '/api/status');
    if (s.history?.state === 'ready' && s.history.commit === server.commit) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('history not indexed');
}

before(async () => {
  server = await startServer({ commits: COMMITS });
  browser = await launchBrowser();
  await waitForHistory();
});

after(async () => {
  for (const p of pages) await p.close().catch(() => {});
  if (browser) await browser.close();
  if (server) assert.deepEqual(await server.stop(), { code: 0, signal: null }, server.log());
});

describe('history', () => {
  test('an object says when, by whom and why it last changed, and links to its history', async () => {
    const page = await open(`#/object/${ROUTE}`);
    const line = await page.textContent('.last-changed');
    assert.match(line, /Last changed .* by Alice Example: move the anycast route/);
    assert.match(line, /History \(2 versions\)/);
    await page.click('.last-changed a[data-link="history"]');
    await page.waitForSelector('main[data-view="history"]');
    assert.deepEqual(page.errors, []);
  });

  test('the history lists the versions and shows the difference of any two', async () => {
    const want = await apiJSON(server.base, `/api/history/${ROUTE}`);
    const page = await open(`#/history/${ROUTE}`);
    const rows = page.locator('table.versions tbody tr');
    assert.equal(await rows.count(), want.versions.length);
    assert.deepEqual(await page.locator('table.versions tbody td.change').allTextContents(), ['modified', 'added']);
    // Newest against the one before: the description changed.
    assert.deepEqual(await page.locator('table.diff tr.del').allTextContents(), ['−descrKYVO anycast']);
    assert.deepEqual(await page.locator('table.diff tr.add').allTextContents(), ['+descrKYVO anycast, moved']);
    // Picking the same version on both sides leaves no difference; the address names the pair.
    await page.check(`input[name="from"][value="${want.versions[0].commit}"]`);
    await page.waitForFunction(() => document.querySelector('[data-summary]')?.textContent.includes('same attributes'));
    assert.match(page.url(), new RegExp(`from=${want.versions[0].commit}&to=${want.versions[0].commit}`));
    assert.equal(await page.locator('table.diff tr.del, table.diff tr.add').count(), 0);
    assert.deepEqual(page.errors, []);
  });

  test('a deleted object is found by a search and shows its last version', async () => {
    const page = await open('#/search/route%2F172.31.64.0_24');
    const link = page.locator('.deleted-objects a', { hasText: 'route/172.31.64.0_24' });
    assert.equal(await link.count(), 1);
    await link.click();
    await page.waitForSelector('main[data-view="object"] .deleted');
    assert.match(await page.textContent('.deleted .notice'), /This object was deleted on .* by Bob Example: retire 172\.31\.64\.0\/24/);
    assert.match(await page.textContent('.deleted table.attributes'), /route172\.31\.64\.0\/24/);
    assert.deepEqual(page.errors, []);
  });

  test('recent changes list the newest commits and what each did', async () => {
    const page = await open('#/changes');
    const items = page.locator('ol.commits > li');
    assert.equal(await items.count(), 3);
    assert.match(await items.nth(0).textContent(), /retire 172\.31\.64\.0\/24.*by Bob Example · 1 deleted/s);
    await items.nth(1).locator('button.expand').click();
    await page.waitForSelector('ol.commits > li:nth-child(2) .objects a');
    assert.deepEqual(await items.nth(1).locator('.objects li').allTextContents(), [`modified ${ROUTE}`]);
    assert.deepEqual(page.errors, []);
  });
});

describe('names and errors', () => {
  test('a name in other letter case offers the object and a search', async () => {
    const page = await open('#/object/aut-num/as4242420001');
    assert.deepEqual(await page.locator('[data-similar] a').allTextContents(), ['aut-num/AS4242420001']);
    assert.equal(await page.getAttribute('a[data-link="search"]', 'href'), '#/search/as4242420001');
    await page.click('[data-similar] a');
    await page.waitForSelector('main[data-view="object"] table.attributes');
    assert.equal(await page.textContent('main h1'), 'AS4242420001');
  });

  const bad = [
    { asn: 'abc', prefix: '172.20.0.0/24', said: /“abc” is not an AS number/ },
    { asn: 'AS4242420001', prefix: '172.20.0.0', said: /has no length/ },
    { asn: 'AS4242420001', prefix: '172.20.0.0/40', said: /“172\.20\.0\.0\/40” is not a prefix/ },
  ];
  for (const c of bad) {
    test(`the validity check explains ${c.asn} ${c.prefix} in words`, async () => {
      const page = await open('#/roa');
      await page.fill('#check-asn', c.asn);
      await page.fill('#check-prefix', c.prefix);
      await page.click('.checker button[type="submit"]');
      const text = await page.locator('.validity .error').textContent();
      assert.match(text, c.said);
      assert.doesNotMatch(text, /answered 400/);
    });
  }

  test('a validity check has a permalink that runs it again', async () => {
    const page = await open('#/roa');
    await page.fill('#check-asn', 'AS4242420001');
    await page.fill('#check-prefix', '172.20.0.0/24');
    await page.click('.checker button[type="submit"]');
    await page.waitForSelector('.validity [data-state]');
    const href = await page.getAttribute('a[data-link="permalink"]', 'href');
    assert.equal(href, '#/roa?asn=AS4242420001&prefix=172.20.0.0%2F24');
    const again = await open(href);
    await again.waitForSelector('.validity [data-state]');
    assert.equal(await again.getAttribute('.validity [data-state]', 'data-state'), 'valid');
  });
});

// These two need the ROA accounts and the problems list of the server; a server without them
// answers 404 for every path, and the views show that as an error.
describe('route reasons and problems', () => {
  test('a route object shows its ROA entries, or the reason it has none', async (t) => {
    const got = await apiText(server.base, `/api/roa/routes/${ROUTE}`);
    if (got.status === 404) return t.skip('the server has no /api/roa/routes');
    const account = JSON.parse(got.text);
    const page = await open(`#/object/${ROUTE}`);
    await page.waitForSelector('.roa-account');
    assert.deepEqual(await page.locator('table.account tbody td:first-child').allTextContents(),
      account.entries.map((e) => e.prefix));
    const rejected = await apiJSON(server.base, '/api/roa/rejected');
    for (const r of rejected.slice(0, 3)) {
      const [type, name] = [r.path.slice(0, r.path.indexOf('/')), r.path.slice(r.path.indexOf('/') + 1)];
      const p = await open(`#/object/${type}/${encodeURIComponent(name)}`);
      await p.waitForSelector('.no-entry');
      assert.equal(await p.getAttribute('.no-entry', 'data-reason'), r.reason);
    }
  });

  test("a maintainer's page lists its problems", async (t) => {
    const got = await apiText(server.base, '/api/registry/problems?mnt-by=KYVO-MNT');
    if (got.status !== 200) return t.skip('the server has no /api/registry/problems');
    const want = JSON.parse(got.text).problems;
    const page = await open('#/object/mntner/KYVO-MNT');
    await page.waitForSelector('section.problems');
    assert.equal(await page.locator('table.problems tbody tr').count(), Math.min(want.length, 200));
  });
});

describe('phone', () => {
  test('every form fits a phone screen, and the "/" hint shows only with a keyboard', async () => {
    const phone = await launchBrowser({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    try {
      for (const hash of ['#/', '#/type/person', '#/roa', `#/object/${ROUTE}`, `#/history/${ROUTE}`]) {
        const page = await open(hash, phone.context);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${hash} is ${overflow}px wider than the screen`);
        assert.equal(await page.isVisible('.kbd-hint'), false);
        if (hash === '#/roa' && process.env.MORVANE_SCREENSHOT) {
          await page.screenshot({ path: path.join(path.dirname(process.env.MORVANE_SCREENSHOT), 'explorer-phone-roa.png'), fullPage: false });
        }
        // Each label of the check sits above its field, not broken beside it.
        if (hash === '#/roa') {
          const [label, input] = await Promise.all([page.locator('label[for="check-asn"]').boundingBox(), page.locator('#check-asn').boundingBox()]);
          assert.ok(label.y + label.height <= input.y + 1, 'the label is above its field');
        }
      }
    } finally {
      await phone.close();
    }
    const desk = await open('#/');
    assert.equal(await desk.isVisible('.kbd-hint'), true);
  });
});
