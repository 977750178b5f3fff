// The explorer's look-ups in a real browser: addresses and prefixes, an aut-num's routes and
// sets, set members, grouped back-links, web and mail links, the ROA validity checker with the
// entries left out of the BIRD tables, and the DNS zone index.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { apiJSON, launchBrowser, openView, startServer } from './harness.mjs';

let server;
let browser;
const pages = [];
const outside = [];

// A route whose prefix has host bits set: the ROA document keeps its entry, the BIRD tables
// leave it out.
const HOST_BITS_ROUTE = [
  'route:              172.20.1.5/24',
  'origin:             AS4242420003',
  'mnt-by:             KYVO-MNT',
  'source:             KYVO',
  '',
].join('\n');

const open = (hash) => openView(browser.context, server.base, hash, pages);

const texts = (page, sel) => page.locator(sel).allTextContents();
const names = (list) => list.map((x) => x.prefix || x.name);

before(async () => {
  server = await startServer({ extra: { 'route/172.20.1.5_24': HOST_BITS_ROUTE }, args: ['--WhoisAddress', '127.0.0.1:0'] });
  browser = await launchBrowser();
  browser.context.on('request', (r) => {
    if (!r.url().startsWith(server.base + '/')) outside.push(r.url());
  });
});

after(async () => {
  for (const p of pages) await p.close().catch(() => {});
  if (browser) await browser.close();
  if (server) assert.deepEqual(await server.stop(), { code: 0, signal: null }, server.log());
});

describe('address search', () => {
  const cases = [
    { text: '172.20.0.53', type: 'inetnum', most: ['172.20.0.0/24'], less: ['172.20.0.0/16', '172.20.0.0/14'] },
    { text: '172.20.0.53', type: 'route', most: ['172.20.0.0/24'], less: [] },
    { text: '172.20.0.0/16', type: 'inetnum', most: ['172.20.0.0/16'], less: ['172.20.0.0/14'] },
    { text: 'fd12:3456:789a:10::1', type: 'route6', most: ['fd12:3456:789a:10::/64'], less: ['fd12:3456:789a::/48'] },
  ];
  for (const c of cases) {
    test(`shows the covering ${c.type} objects of ${c.text} with their neighbours`, async () => {
      const want = (await apiJSON(server.base, `/api/lookup/address/${c.text}`)).types[c.type];
      const page = await open(`#/search/${encodeURIComponent(c.text)}`);
      const group = page.locator(`.address .group[data-type="${c.type}"]`);
      assert.deepEqual(await group.locator('.most a').allTextContents(), c.most);
      assert.deepEqual(await group.locator('.less a').allTextContents(), c.less);
      assert.deepEqual(await group.locator('.more a').allTextContents(), names(want.moreSpecific));
      assert.deepEqual(c.most, names(want.mostSpecific));
      assert.deepEqual(page.errors, []);
    });
  }

  test('a prefix lists its more specific objects, and each opens its object', async () => {
    const page = await open('#/search/172.20.0.0%2F16');
    const more = await texts(page, '.address .group[data-type="inetnum"] .more a');
    assert.deepEqual(more, ['172.20.0.0/24', '172.20.1.0/24', '172.20.32.0/26']);
    // Two routes stand for 172.20.1.0/24: the one as filed and 172.20.1.5/24.
    assert.deepEqual(await page.locator('.address .group[data-type="route"] .more a', { hasText: '172.20.1.0/24' })
      .evaluateAll((as) => as.map((a) => a.getAttribute('href'))), ['#/object/route/172.20.1.0_24', '#/object/route/172.20.1.5_24']);
    await page.locator('.address .group[data-type="route"] .more a[href="#/object/route/172.20.1.0_24"]').click();
    await page.waitForSelector('main[data-view="object"]');
    assert.equal(await page.textContent('main h1'), '172.20.1.0_24');
    assert.match(await page.textContent('table.attributes'), /route172\.20\.1\.0\/24/);
  });

  test('a text that is not an address searches paths only', async () => {
    const page = await open('#/search/KYVO-MNT');
    assert.equal(await page.locator('.address').count(), 0);
    assert.ok((await texts(page, 'main .group .names a')).includes('KYVO-MNT'));
  });
});

describe('object pages', () => {
  test('an aut-num lists the routes it originates and the sets it is a member of', async () => {
    const origin = await apiJSON(server.base, '/api/lookup/origin/AS4242420001');
    const page = await open('#/object/aut-num/AS4242420001');
    assert.deepEqual(await texts(page, '.routes a'), [...names(origin.route), ...names(origin.route6)]);
    assert.deepEqual(await texts(page, '.routes a'), ['172.20.0.0/24', 'fd4e:7a91:c2d0::/48']);
    assert.deepEqual(await texts(page, '.member-of a'), ['as-set/AS-KYVO-CORE']);
    await page.locator('.routes a', { hasText: 'fd4e:7a91:c2d0::/48' }).click();
    await page.waitForSelector('main[data-view="object"]');
    assert.equal(await page.textContent('main h1'), 'fd4e:7a91:c2d0::_48');
  });

  test('a set shows its members and expands nested sets on request', async () => {
    const page = await open('#/object/as-set/AS-KYVO-CORE');
    assert.deepEqual(await texts(page, '.members .names li'), ['aut-num/AS4242420001', 'aut-num/AS4242420003', 'as-set/AS-FENNLAB']);
    await page.getByRole('button', { name: 'Expand nested sets' }).click();
    await page.waitForFunction(() => document.querySelector('.members .meta').textContent.includes('expanding'));
    const all = await apiJSON(server.base, '/api/lookup/members/AS-KYVO-CORE?recursive');
    assert.deepEqual(await texts(page, '.members .names a'), all.members.map((m) => m.path));
    assert.deepEqual(all.members.map((m) => m.name), ['AS4242420001', 'AS4242420002', 'AS4242420003', 'AS4242420008']);
    assert.match(await page.textContent('.members .meta'), /^4 members after expanding 2 sets\.$/);
    assert.equal(await page.locator('.members button.expand').count(), 0);
  });

  // bgpq4 runs inside the tests' network namespace, against the server's whois port only.
  test("a set's prefixes are those bgpq4 gets over whois, IPv4 and IPv6 apart", async () => {
    const whoisPort = server.log().match(/msg="whois service started".* port=(\d+)/)[1];
    const page = await open('#/object/as-set/AS-KYVO-CORE');
    for (const family of ['4', '6']) {
      const box = `.set-prefixes [data-family="${family}"]`;
      await page.waitForSelector(`${box} [data-count]`, { state: 'attached' });
      const bgpq4 = execFileSync('bgpq4', ['-h', `127.0.0.1:${whoisPort}`, `-${family}`, '-F', '%n/%l\n', 'AS-KYVO-CORE'],
        { encoding: 'utf8', timeout: 20000 }).split('\n').filter(Boolean);
      assert.ok(bgpq4.length > 1, bgpq4.join(' '));
      assert.deepEqual([...await texts(page, `${box} .prefixes code`)].sort(), [...bgpq4].sort());
      assert.equal(await page.getAttribute(`${box} [data-count]`, 'data-count'), String(bgpq4.length));
    }
    assert.deepEqual(page.errors, []);
  });

  test('back-links are grouped by type and by the attribute that refers', async () => {
    const obj = (await apiJSON(server.base, '/api/registry/mntner/KYVO-MNT'))['mntner/KYVO-MNT'];
    const refs = (await apiJSON(server.base, '/api/lookup/references/mntner/KYVO-MNT')).references;
    const page = await open('#/object/mntner/KYVO-MNT');
    const groups = await page.locator('.refgroup').evaluateAll((gs) => gs.map((g) => [
      g.querySelector('h3').firstChild.textContent, [...g.querySelectorAll('a')].map((a) => a.textContent)]));
    const listed = groups.flatMap(([, paths]) => paths);
    assert.deepEqual([...listed].sort(), [...obj.Backlinks].sort());
    assert.equal(new Set(listed).size, listed.length, 'each back-link once');
    for (const [heading, paths] of groups) {
      for (const p of paths) {
        const r = refs.find((x) => x.path === p);
        assert.equal(heading, `${r.type} · ${r.attributes.join(', ')}`);
      }
    }
    assert.ok(groups.some(([hd]) => hd === 'as-block · mnt-lower, mnt-by'));
    assert.ok(groups.some(([hd]) => hd === 'aut-num · mnt-by'));
  });

  test('web and mail addresses are links, and nothing else leaves the explorer', async () => {
    const page = await open('#/object/person/FENNRAUD-KYVO');
    const links = await page.locator('table.attributes a.outside').evaluateAll((as) =>
      as.map((a) => [a.textContent, a.getAttribute('href'), a.getAttribute('rel')]));
    assert.deepEqual(links, [
      ['ilka@fennlab.kyvo', 'mailto:ilka@fennlab.kyvo', 'noopener noreferrer nofollow'],
      ['https://fennlab.kyvo/~ilka/', 'https://fennlab.kyvo/~ilka/', 'noopener noreferrer nofollow'],
    ]);
    const aut = await open('#/object/aut-num/AS4242420001');
    const remark = aut.locator('table.attributes tr', { hasText: 'Status page' }).locator('td');
    assert.deepEqual(await remark.locator('a').evaluateAll((as) => as.map((a) => a.getAttribute('href'))),
      ['https://status.registry.kyvo/']);
    // The address is the link's text; the value reads as stored.
    assert.match(await remark.textContent(), /Status page: https:\/\/status\.registry\.kyvo\/$/);
    // A javascript: address in a value stays text.
    const harrow = await open('#/object/person/HARROWGATE-KYVO');
    const hrefs = await harrow.locator('main a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    assert.ok(hrefs.every((h) => !/^\s*javascript:/i.test(h)), hrefs.join(' '));
  });
});

describe('ROA page', () => {
  const cases = [
    { asn: 'AS4242420001', prefix: '172.20.0.0/24', state: 'valid', covering: 1 },
    { asn: 'AS4242420002', prefix: '172.20.0.0/24', state: 'invalid', reason: /no covering entry authorises this origin/, covering: 1 },
    { asn: '4242420001', prefix: '172.20.0.0/30', state: 'invalid', reason: /allow only shorter prefixes/, covering: 1 },
    { asn: 'AS4242420001', prefix: '192.0.2.0/24', state: 'not-found', covering: 0 },
  ];
  for (const c of cases) {
    test(`checks ${c.asn} ${c.prefix}: ${c.state}`, async () => {
      const want = await apiJSON(server.base, `/api/roa/validity/${c.asn}/${c.prefix}`);
      const page = await open('#/roa');
      await page.getByLabel('Origin', { exact: true }).fill(c.asn);
      await page.getByLabel('Prefix', { exact: true }).fill(c.prefix);
      await page.getByRole('button', { name: 'Check' }).click();
      const state = page.locator('.validity .state');
      await state.waitFor();
      assert.equal(await state.getAttribute('data-state'), c.state);
      assert.equal(want.state, c.state);
      if (c.reason) assert.match(await state.textContent(), c.reason);
      const rows = await page.locator('table.covering tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
      assert.deepEqual(rows, want.covering.map((e) => [e.prefix, String(e.maxLength), e.asn]));
      assert.equal(rows.length, c.covering);
    });
  }

  test('a prefix without its length or an origin that is not an AS number is explained', async () => {
    const page = await open('#/roa');
    await page.getByLabel('Origin', { exact: true }).fill('AS4242420001');
    await page.getByLabel('Prefix', { exact: true }).fill('172.20.0.0');
    await page.getByRole('button', { name: 'Check' }).click();
    assert.match(await page.locator('.validity').textContent(), /with its length/);
    await page.getByLabel('Origin', { exact: true }).fill('KYVO');
    await page.getByLabel('Prefix', { exact: true }).fill('172.20.0.0/24');
    await page.getByRole('button', { name: 'Check' }).click();
    await page.waitForFunction(() => !document.querySelector('.validity').textContent.includes('with its length'));
    const said = await page.locator('.validity .error').textContent();
    assert.match(said, /“KYVO” is not an AS number\. Write it as AS followed by digits/);
    assert.doesNotMatch(said, /answered 400/);
  });

  test('lists the entries left out of the BIRD tables with the reason for each', async () => {
    const excluded = await apiJSON(server.base, '/api/roa/excluded');
    const page = await open('#/roa');
    const rows = await page.locator('table.excluded tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    assert.deepEqual(rows, excluded.map((e) => [e.prefix, String(e.maxLength), e.asn, e.reason]));
    assert.deepEqual(rows, [['172.20.1.5/24', '29', 'AS4242420003', 'prefix has host bits set']]);
  });
});

describe('DNS page', () => {
  test('has an index of its zones that moves to each zone', async () => {
    const page = await open('#/dns');
    const index = await texts(page, '.zone-index a');
    const zones = await page.locator('section.zone h2').evaluateAll((hs) => hs.map((h) => h.firstChild.textContent));
    assert.deepEqual(index, zones);
    assert.ok(index.length > 3);
    const last = index[index.length - 1];
    await page.locator('.zone-index a', { hasText: last }).click();
    assert.equal(await page.evaluate(() => document.activeElement.closest('section.zone').querySelector('h2').firstChild.textContent), last);
    assert.match(page.url(), /#\/dns$/);
    assert.equal(await page.locator('main[data-view="dns"]').count(), 1);
    const top = await page.evaluate(() => document.activeElement.getBoundingClientRect().top);
    assert.ok(top >= 0 && top < 760, `the zone is on screen (${top})`);
  });
});

describe('phone', () => {
  for (const hash of ['#/search/172.20.0.53', '#/object/as-set/AS-KYVO-CORE', '#/object/mntner/KYVO-MNT']) {
    test(`fits a phone-sized screen: ${hash}`, async () => {
      const page = await browser.context.newPage();
      pages.push(page);
      await page.setViewportSize({ width: 360, height: 740 });
      await page.goto(`${server.base}/${hash}`);
      await page.waitForSelector('main[data-view]');
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 360, `page is ${width} px wide`);
    });
  }
});

test('the look-ups asked for nothing outside the server', () => {
  assert.deepEqual(outside, []);
});
