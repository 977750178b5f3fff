// Long lists in a real browser on a registry of about 100,000 objects: a set of 15,000 members
// and a type of 45,000 objects are usable within 300 ms, judged by the time from asking for
// the view until its first rows are painted and the page answers a click.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { apiJSON, launchBrowser, startServer } from './harness.mjs';
import { LARGE_MEMBERS, LARGE_SET, writeLargeRegistry } from './large_registry.mjs';

const BUDGET_MS = 300;
const RUNS = 5;

let server;
let browser;
let page;

before(async () => {
  server = await startServer({ fill: writeLargeRegistry, timeoutMs: 120000 });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(`${server.base}/#/`);
  await page.waitForSelector('main[data-view="types"]', { timeout: 30000 });
});

after(async () => {
  if (page) await page.close().catch(() => {});
  if (browser) await browser.close();
  if (server) assert.deepEqual(await server.stop(), { code: 0, signal: null }, server.log());
});

// Moves the open page to `hash` and measures, in the page's own clock, the time until `rows`
// (a selector) holds a painted row and a click on `control` has been answered with a frame.
// The page first goes back to the types view, so every run builds the view anew.
function measure(hash, rows, control) {
  return page.evaluate(async ([hash, rows, control]) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const until = async (test) => {
      const deadline = performance.now() + 30000;
      while (!test()) {
        if (performance.now() > deadline) throw new Error(`${hash}: nothing shown in 30 s`);
        await new Promise((r) => requestAnimationFrame(r));
      }
    };
    const main = document.getElementById('main');
    location.hash = '#/';
    await until(() => main.dataset.view === 'types');
    await frame();
    const start = performance.now();
    location.hash = hash;
    await until(() => main.dataset.view && main.dataset.view !== 'types' && document.querySelector(rows));
    await frame();
    const painted = performance.now() - start;
    // Interactive: a click on the list's control is handled and its result drawn.
    const before = document.querySelectorAll(rows).length;
    document.querySelector(control).click();
    await until(() => document.querySelectorAll(rows).length > before);
    await frame();
    return { painted, usable: performance.now() - start, rows: document.querySelectorAll(rows).length };
  }, [hash, rows, control]);
}

async function median(hash, rows, control) {
  const runs = [];
  for (let i = 0; i < RUNS; i++) runs.push(await measure(hash, rows, control));
  runs.sort((a, b) => a.usable - b.usable);
  return runs[RUNS >> 1];
}

describe('long lists', () => {
  test(`a set of ${LARGE_MEMBERS} members is usable within ${BUDGET_MS} ms`, async (t) => {
    const set = await apiJSON(server.base, `/api/lookup/members/${LARGE_SET}`);
    assert.equal(set.members.length, LARGE_MEMBERS);
    const m = await median(`#/object/as-set/${LARGE_SET}`, '.members .names li', '.members .pager button.more');
    t.diagnostic(`as-set of ${LARGE_MEMBERS}: first rows painted ${m.painted.toFixed(0)} ms, usable ${m.usable.toFixed(0)} ms`);
    assert.ok(m.usable <= BUDGET_MS, `usable after ${m.usable.toFixed(0)} ms`);
    // Opened from a link, the page's own modules load first: told, not judged.
    await page.goto('about:blank');
    await page.goto(`${server.base}/#/object/as-set/${LARGE_SET}`);
    const cold = await page.evaluate(async () => {
      while (!document.querySelector('main[data-view="object"] .members .names li')) await new Promise((r) => requestAnimationFrame(r));
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now();
    });
    t.diagnostic(`as-set of ${LARGE_MEMBERS} opened from a link: first rows painted ${cold.toFixed(0)} ms after navigation start`);
    // The whole set stays reachable: every page can be shown.
    assert.match(await page.textContent('.members .pager [role="status"]'), new RegExp(`of ${LARGE_MEMBERS.toLocaleString('en')} members shown`));
    assert.deepEqual(page.errors, []);
  });

  test(`a type of 45,000 objects is usable within ${BUDGET_MS} ms`, async (t) => {
    const m = await median('#/type/person', 'main .names li', 'main .pager button.more');
    t.diagnostic(`person list: first rows painted ${m.painted.toFixed(0)} ms, usable ${m.usable.toFixed(0)} ms`);
    assert.ok(m.usable <= BUDGET_MS, `usable after ${m.usable.toFixed(0)} ms`);
    assert.deepEqual(page.errors, []);
  });
});
