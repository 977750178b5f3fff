// Test harness of the explorer: a git copy of the sample registry, the real morvane on a free
// loopback port, and Debian's chromium driven by playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const sourceDir = process.env.MORVANE_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');
const binary = process.env.MORVANE_BINARY || path.join(sourceDir, 'build/morvane');

// An object whose file name is itself markup, beside the sample's markup values.
export const MARKUP_NAME = '<img src=x onerror=alert(2)>';
const MARKUP_OBJECT = [
  'person:             Markup Name',
  'nic-hdl:            MARKUP-NAME-KYVO',
  'remarks:            see [the owner](person/HARROWGATE-KYVO) or [outside](https://example.invalid/x)',
  'mnt-by:             HARROWGATE-MNT',
  'source:             KYVO',
  '',
].join('\n');

function git(dir, ...args) {
  return gitWith(dir, undefined, ...args);
}

// git with `input` on its standard input.
function gitWith(dir, input, ...args) {
  // Fixed identity and dates give the same commit hash on every run.
  const env = {
    ...process.env,
    GIT_AUTHOR_NAME: 'Explorer Test', GIT_AUTHOR_EMAIL: 'explorer@test.kyvo',
    GIT_COMMITTER_NAME: 'Explorer Test', GIT_COMMITTER_EMAIL: 'explorer@test.kyvo',
    GIT_AUTHOR_DATE: '2024-01-01T00:00:00Z', GIT_COMMITTER_DATE: '2024-01-01T00:00:00Z',
  };
  return execFileSync('git', ['-C', dir, '-c', 'gc.auto=0', ...args],
    { env, input, encoding: 'utf8', maxBuffer: 64 << 20 }).trim();
}

// The first commit of a registry of many files: the blobs go into one pack through
// fast-import and the trees are made by mktree, which takes seconds where git add, writing a
// loose object per file, takes tens of seconds on a busy disk.
function commitEverything(dir, message) {
  const files = [];
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      if (e.isDirectory()) walk(`${rel}/${e.name}`);
      else files.push(`${rel}/${e.name}`);
    }
  };
  walk('data');
  const stream = [];
  files.forEach((f, i) => {
    const bytes = fs.readFileSync(path.join(dir, f));
    stream.push(Buffer.from(`blob\nmark :${i + 1}\ndata ${bytes.length}\n`), bytes, Buffer.from('\n'));
  });
  const marks = path.join(dir, '.git', 'blob-marks');
  gitWith(dir, Buffer.concat(stream), 'fast-import', '--quiet', `--export-marks=${marks}`);
  const blob = fs.readFileSync(marks, 'utf8').trim().split('\n').map((l) => l.slice(l.indexOf(' ') + 1));
  // Entries per directory: its files, then its subdirectories once their trees are made.
  const entries = new Map([['', []]]);
  files.forEach((f, i) => {
    const parts = f.split('/');
    for (let d = 1; d < parts.length; d++) {
      const name = parts.slice(0, d).join('/');
      if (!entries.has(name)) entries.set(name, []);
    }
    entries.get(parts.slice(0, -1).join('/')).push(`100644 blob ${blob[i]}\t${parts[parts.length - 1]}`);
  });
  const tree = (name) => {
    const own = [...entries.get(name)];
    for (const sub of entries.keys()) {
      if (sub && sub !== name && path.dirname(sub) === (name || '.')) own.push(`040000 tree ${tree(sub)}\t${path.basename(sub)}`);
    }
    return gitWith(dir, own.join('\n') + '\n', 'mktree');
  };
  const commit = git(dir, 'commit-tree', tree(''), '-m', message);
  git(dir, 'update-ref', 'refs/heads/master', commit);
  git(dir, 'read-tree', 'HEAD');
}

// `without`: files below data/ to leave out of the copy; `extra`: further files below data/,
// by path, with their contents; `commits`: later commits, each { message, author, files } where
// files maps a path below data/ to its new text, or to null to delete it; `fill`: a function
// that writes further objects into data/ before the first commit.
export function makeRegistry(without = [], extra = {}, commits = [], fill = null) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvane-explorer-'));
  fs.cpSync(path.join(sourceDir, 'examples/registry/data'), path.join(dir, 'data'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'data/person', MARKUP_NAME), MARKUP_OBJECT);
  for (const f of without) fs.rmSync(path.join(dir, 'data', f));
  for (const [f, text] of Object.entries(extra)) fs.writeFileSync(path.join(dir, 'data', f), text);
  if (fill) fill(path.join(dir, 'data'));
  git(dir, 'init', '-q', '-b', 'master');
  if (fill) {
    commitEverything(dir, 'sample registry');
  } else {
    git(dir, 'add', '-A');
    git(dir, 'commit', '-q', '-m', 'sample registry');
  }
  commits.forEach((c, i) => addCommit(dir, c, `2024-01-0${2 + i}T00:00:00Z`));
  return { dir, commit: git(dir, 'rev-parse', 'HEAD') };
}

// One commit { message, author, files } on top of the registry in `dir`; returns its hash.
export function addCommit(dir, c, date = '2024-02-01T00:00:00Z') {
  for (const [f, text] of Object.entries(c.files)) {
    if (text === null) fs.rmSync(path.join(dir, 'data', f));
    else fs.writeFileSync(path.join(dir, 'data', f), text);
  }
  git(dir, 'add', '-A');
  git(dir, '-c', `user.name=${c.author || 'Explorer Test'}`, 'commit', '-q', '-m', c.message,
    `--author=${c.author || 'Explorer Test'} <a@test.kyvo>`, `--date=${date}`);
  return git(dir, 'rev-parse', 'HEAD');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts morvane (with the further options `args`) and waits, at most `timeoutMs`, until it
// answers the registry API.
export async function startServer({ without = [], extra = {}, commits = [], fill = null, args = [], timeoutMs = 20000 } = {}) {
  const registry = makeRegistry(without, extra, commits, fill);
  const child = spawn(binary, [
    '--RegDir', registry.dir,
    '--BindAddress', '127.0.0.1:0',
    '--StaticRoot', path.join(sourceDir, 'StaticRoot'),
    ...args,
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let done = null;
  exited.then((e) => { done = e; });
  const deadline = Date.now() + timeoutMs;
  // The server binds port 0 and names the port it got in its "Server listening" entry.
  let base = null;
  for (;;) {
    if (done) throw new Error(`morvane exited early (${JSON.stringify(done)}):\n${log}`);
    const m = !base && log.match(/msg="Server listening" address="?127\.0\.0\.1:(\d+)/);
    if (m) base = `http://127.0.0.1:${m[1]}`;
    if (base) try {
      const r = await fetch(`${base}/api/registry/.meta`, { signal: AbortSignal.timeout(1000) });
      if (r.ok) break;
    } catch { /* not listening yet */ }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`morvane did not answer within ${timeoutMs} ms:\n${log}`);
    }
    await sleep(50);
  }
  return {
    base,
    commit: registry.commit,
    dir: registry.dir,
    log: () => log,
    // SIGHUP asks the server to refresh the registry from its working copy.
    signal: (name) => child.kill(name),
    // SIGINT is the orderly shutdown; returns the exit status, killing the child on time-out.
    async stop(timeout = 10000) {
      if (!done) child.kill('SIGINT');
      const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
      const result = await exited;
      clearTimeout(timer);
      fs.rmSync(registry.dir, { recursive: true, force: true });
      return result;
    },
  };
}

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch { /* next */ }
    }
  }
  throw new Error('no chromium on PATH; set CHROMIUM or run scripts/setup-browser');
}

export const CHROMIUM_FLAGS = [
  '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

// A headless chromium with a fresh profile; close() also removes the profile.
export async function launchBrowser(options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'morvane-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1100, height: 760 },
    locale: 'en-GB',
    ...options,
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A new page of `context` at `hash` below `base`, once its view is drawn; the page's errors
// are kept in page.errors, and the page in `pages` for closing.
export async function openView(context, base, hash, pages) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  pages.push(page);
  await page.goto(`${base}/${hash}`);
  await page.waitForSelector('main[data-view]', { timeout: 10000 });
  return page;
}

// Registry answers fetched beside the page, to compare what it shows with what the API says.
export async function apiJSON(base, p) {
  const r = await fetch(base + p);
  if (!r.ok) throw new Error(`${p}: ${r.status}`);
  return r.json();
}

export async function apiText(base, p) {
  const r = await fetch(base + p);
  return { status: r.status, type: r.headers.get('content-type'), text: await r.text() };
}

export function staticWeight() {
  let bytes = 0;
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else bytes += fs.statSync(p).size;
    }
  };
  walk(path.join(sourceDir, 'StaticRoot'));
  return bytes;
}
