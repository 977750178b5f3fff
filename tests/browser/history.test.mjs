// The explorer's history and explanations in a real browser: an object's last change and its
// versions with their difference, deleted objects reached from a search, names in another
// letter case, a route's ROA entries or the reason it has none, a maintainer's problems, the
// validity check's permalink and its plain-language errors, and the layout on a phone.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { addCommit, apiJSON, launchBrowser, openView, startServer } from './harness.mjs';

const ROUTE = 'route/172.20.0.0_24';
const before1 = fs.readFileSync(new URL('../../examples/registry/data/route/172.20.0.0_24', import.meta.url), 'utf8');
const COMMITS = [
  { message: 'move the anycast route', author: 'Alice Example',
    files: { 'route/172.20.0.0_24': before1.replace('KYVO anycast', 'KYVO anycast, moved') } },
  { message: 'retire 172.31.64.0/24', author: 'Bob Example', files: { 'route/172.31.64.0_24': null } },
];

// A route that the filter list denies (rule 50: 192.168.0.0/16).
const DENIED_ROUTE = 'route:              192.168.7.0/24\norigin:             AS4242420001\nmnt-by:             KYVO-MNT\nsource:             KYVO\n';

// A person of KYVO-MNT with an attribute the schema lacks and a link to no object.
const BROKEN_PERSON = ['person:             Broken Example', 'nic-hdl:            BROKEN-KYVO',
  'colour:             blue', 'admin-c:            NOBODY-KYVO', 'mnt-by:             KYVO-MNT',
  'source:             KYVO', ''].join('\n');

let server;
let browser;
const pages = [];

const open = (hash, context = browser.context) => openView(context, server.base, hash, pages);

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
  server = await startServer({ commits: COMMITS, extra: { 'route/192.168.7.0_24': DENIED_ROUTE, 'person/BROKEN-KYVO': BROKEN_PERSON } });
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
    // All five attributes are shown: no pager offers more.
    assert.equal(await page.locator('main .pager:visible').count(), 0);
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
    // The removed line comes before the one that replaces it.
    assert.deepEqual(await page.locator('table.diff tr.del, table.diff tr.add').allTextContents(),
      ['−descrKYVO anycast', '+descrKYVO anycast, moved']);
    // Seven lines are all shown: no pager offers more.
    assert.equal(await page.locator('main .pager:visible').count(), 0);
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

describe('recent changes, live', () => {
  // A server of its own, since the commit made here would change what the other tests see.
  test('a commit loaded on SIGHUP shows up on top of an open recent-changes page', async () => {
    const live = await startServer();
    try {
      const page = await openView(browser.context, live.base, '#/changes', pages);
      await page.waitForFunction(() => document.querySelector('.live')?.textContent.includes('appear here'), null, { timeout: 10000 });
      const before = await page.locator('ol.commits > li').count();
      const commit = addCommit(live.dir, { message: 'describe the anycast route', author: 'Carol Example',
        files: { [ROUTE]: before1.replace('KYVO anycast', 'KYVO anycast, described') } });
      live.signal('SIGHUP');
      const item = page.locator(`ol.commits > li[data-commit="${commit}"]`);
      await item.waitFor({ timeout: 15000 });
      assert.equal(await page.locator('ol.commits > li').count(), before + 1);
      assert.equal(await page.locator('ol.commits > li').first().getAttribute('data-commit'), commit);
      assert.match(await item.textContent(), /describe the anycast route.*by Carol Example · 1 modified/s);
      // Its objects, against the commit listed before it.
      await item.locator('button.expand').click();
      await page.waitForSelector(`ol.commits > li[data-commit="${commit}"] .objects a`);
      assert.deepEqual(await item.locator('.objects li').allTextContents(), [`modified ${ROUTE}`]);
      assert.deepEqual(page.errors, []);
    } finally {
      assert.deepEqual(await live.stop(), { code: 0, signal: null }, live.log());
    }
  });
});

describe('recent changes without a stream', () => {
  // A server without the event stream, or a stream that cannot be reached: the list alone, and
  // no word of it on the page.
  const cases = [
    { name: 'answers 404', setup: (route) => route.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found\n' }) },
    { name: 'cannot be reached', setup: (route) => route.abort() },
  ];
  for (const c of cases) {
    test(`the list stays when the stream ${c.name}`, async () => {
      const page = await browser.context.newPage();
      pages.push(page);
      page.errors = [];
      page.on('pageerror', (e) => page.errors.push(e.message));
      let asked = false;
      await page.route('**/api/events*', (route) => { asked = true; return c.setup(route); });
      await page.goto(`${server.base}/#/changes`);
      await page.waitForSelector('main[data-view="changes"]');
      assert.equal(await page.locator('ol.commits > li').count(), 3);
      for (let i = 0; i < 50 && !asked; i++) await page.waitForTimeout(20);
      assert.ok(asked, 'the page asked for the stream');
      await page.waitForTimeout(200);
      assert.equal(await page.textContent('.live'), '');
      assert.equal(await page.locator('main .error').count(), 0);
      assert.deepEqual(page.errors, []);
    });
  }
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

describe('route reasons and problems', () => {
  test('a route object shows its ROA entries, or the reason it has none', async () => {
    const account = await apiJSON(server.base, `/api/roa/routes/${ROUTE}`);
    const page = await open(`#/object/${ROUTE}`);
    await page.waitForSelector('.roa-account table.account', { state: 'attached' });
    assert.deepEqual(await page.locator('table.account tbody td:first-child').allTextContents(),
      account.entries.map((e) => e.prefix));
    // The sample's route with a length out of range, and one that a filter rule denies.
    const rejected = await apiJSON(server.base, '/api/roa/rejected');
    const detail = {
      'prefix not parsed': /The prefix “172\.22\.100\.32\/72” could not be read: invalid CIDR address/,
      'denied by filter rule': /Rule 50 of filter\.txt \(deny 192\.168\.0\.0\/16, lengths 16 to 32\) governs 192\.168\.7\.0\/24/,
    };
    assert.deepEqual(rejected.map((r) => r.reason).sort(), Object.keys(detail).sort());
    for (const r of rejected) {
      const [type, name] = [r.path.slice(0, r.path.indexOf('/')), r.path.slice(r.path.indexOf('/') + 1)];
      const p = await open(`#/object/${type}/${encodeURIComponent(name)}`);
      await p.waitForSelector('.no-entry', { state: 'attached' });
      assert.equal(await p.getAttribute('.no-entry', 'data-reason'), r.reason);
      assert.match(await p.textContent('.no-entry'), detail[r.reason]);
    }
  });

  test("a maintainer's page lists its problems", async () => {
    const want = (await apiJSON(server.base, '/api/registry/problems?mnt-by=KYVO-MNT')).problems;
    assert.ok(want.length > 0);
    const page = await open('#/object/mntner/KYVO-MNT');
    await page.waitForSelector('section.problems table.problems', { state: 'attached' });
    const rows = await page.locator('table.problems tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    assert.deepEqual(rows, want.slice(0, 200).map((p) => [p.object, p.attribute || '(the whole object)', p.reason, p.detail || '']));
    // A maintainer whose objects are sound is told so.
    const clean = await open('#/object/mntner/QUILLET-MNT');
    await clean.waitForSelector('section.problems', { state: 'attached' });
    assert.match(await clean.textContent('section.problems'), /found nothing wrong in the objects QUILLET-MNT maintains/);
  });
});

describe('phone', () => {
  // Every view with a form, at the width of a small phone: nothing wider than the screen, each
  // field and button whole on it, text fields wide enough to type in and taking what is typed.
  test('every form fits a 375 px screen, and the "/" hint shows only with a keyboard', async () => {
    const phone = await launchBrowser({ viewport: { width: 375, height: 812 }, isMobile: true, hasTouch: true });
    try {
      const views = ['#/', '#/search/172.20', '#/type/person', '#/roa', `#/object/${ROUTE}`,
        `#/history/${ROUTE}`, '#/changes', '#/object/mntner/KYVO-MNT'];
      for (const hash of views) {
        const page = await open(hash, phone.context);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${hash} is ${overflow}px wider than the screen`);
        assert.equal(await page.isVisible('.kbd-hint'), false);
        // A form's table fits too, without scrolling sideways.
        const wide = await page.locator('form .scroll').evaluateAll((els) => els.filter((el) => el.scrollWidth > el.clientWidth).length);
        assert.equal(wide, 0, `${hash}: a form's table scrolls sideways`);
        const controls = await page.locator('input:visible, button:visible').evaluateAll((els) => els.map((el) => {
          const r = el.getBoundingClientRect();
          return { what: el.id || el.name || el.textContent || el.type, type: el.type, left: r.left, right: r.right, width: r.width, height: r.height };
        }));
        for (const c of controls) {
          assert.ok(c.left >= 0 && c.right <= 375, `${hash}: ${c.what} reaches ${c.left}..${c.right}`);
          if (['text', 'search'].includes(c.type)) {
            assert.ok(c.width >= 150 && c.height >= 28, `${hash}: ${c.what} is ${c.width}x${c.height}`);
          }
        }
        for (const id of ['q', 'check-asn', 'check-prefix']) {
          if (!await page.isVisible(`#${id}`)) continue;
          await page.fill(`#${id}`, 'AS4242420001');
          assert.equal(await page.inputValue(`#${id}`), 'AS4242420001');
        }
        // The versions' caption spans the screen instead of a narrow column of words.
        if (hash.startsWith('#/history/')) {
          const caption = await page.locator('table.versions caption').boundingBox();
          assert.ok(caption.width > 300, `the caption is ${caption.width}px wide`);
        }
        // Each label of the check sits above its field, not broken beside it.
        if (hash === '#/roa') {
          for (const id of ['check-asn', 'check-prefix']) {
            const [label, input] = await Promise.all([page.locator(`label[for="${id}"]`).boundingBox(), page.locator(`#${id}`).boundingBox()]);
            assert.ok(label.y + label.height <= input.y + 1, `the label of ${id} is above its field`);
            assert.ok(label.height < 30, `the label of ${id} is on one line`);
          }
        }
      }
    } finally {
      await phone.close();
    }
    const desk = await open('#/');
    assert.equal(await desk.isVisible('.kbd-hint'), true);
  });
});
