// The /api/events stream through the eventsource client: a commit loaded on SIGHUP arrives as
// one message with the commit's id; after the server went away and came back on the same port
// with a further commit, the client reconnects by itself with Last-Event-ID and gets the event
// it missed; a new client that names an id gets the events after it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { EventSource } from 'eventsource';

const sourceDir = process.env.MORVANE_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');
const binary = process.env.MORVANE_BINARY || path.join(sourceDir, 'build/morvane');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function git(dir, ...args) {
  const env = {
    ...process.env,
    GIT_AUTHOR_NAME: 'Stream Test', GIT_AUTHOR_EMAIL: 'stream@example.invalid',
    GIT_COMMITTER_NAME: 'Stream Test', GIT_COMMITTER_EMAIL: 'stream@example.invalid',
  };
  return execFileSync('git', ['-C', dir, ...args], { env, encoding: 'utf8' }).trim();
}

function makeRegistry() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvane-events-'));
  fs.cpSync(path.join(sourceDir, 'tests/fixtures/roa/data'), path.join(dir, 'data'), { recursive: true });
  git(dir, 'init', '-q', '-b', 'master');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'fixture');
  return dir;
}

// Adds a route object and commits it; returns the commit's hash.
function addRoute(dir, third) {
  fs.writeFileSync(path.join(dir, `data/route/172.20.${third}.0_24`),
    `route:              172.20.${third}.0/24\norigin:             AS42424200${third}\n`);
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', `Route 172.20.${third}.0/24`);
  return git(dir, 'rev-parse', 'HEAD');
}

// The real server on `port` (0: a free one); resolves once the events have reached the commit
// loaded, which is when a stream's baseline is set.
async function startServer(dir, port = 0) {
  const child = spawn(binary, ['--RegDir', dir, '--AutoPull=false', '--StaticRoot=',
    '--BindAddress', `127.0.0.1:${port}`], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  const head = git(dir, 'rev-parse', 'HEAD');
  const deadline = Date.now() + 20000;
  let base = null;
  for (;;) {
    const m = !base && log.match(/msg="Server listening" address="?127\.0\.0\.1:(\d+)/);
    if (m) base = `http://127.0.0.1:${m[1]}`;
    if (base) try {
      const s = await (await fetch(`${base}/api/status`)).json();
      if (s.events.commit === head) break;
    } catch { /* not yet */ }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`morvane did not come up:\n${log}`);
    }
    await sleep(50);
  }
  return {
    base,
    port: Number(new URL(base).port),
    hangUp: () => child.kill('SIGHUP'),
    async stop() {
      child.kill('SIGINT');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// The messages of `source` as they come; next() waits at most `ms` for the next one.
function messages(source) {
  const queue = [];
  const waiting = [];
  source.onmessage = (e) => {
    const m = { id: e.lastEventId, data: JSON.parse(e.data) };
    if (waiting.length) waiting.shift()(m);
    else queue.push(m);
  };
  return {
    next(ms = 10000) {
      if (queue.length) return Promise.resolve(queue.shift());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no message in time')), ms);
        waiting.push((m) => { clearTimeout(timer); resolve(m); });
      });
    },
    pending: () => queue.length,
  };
}

test('eventsource client: live events, and a reconnect with Last-Event-ID', async () => {
  const dir = makeRegistry();
  const fixture = git(dir, 'rev-parse', 'HEAD');
  let server = await startServer(dir);
  const source = new EventSource(`${server.base}/api/events`);
  const got = messages(source);
  await new Promise((resolve, reject) => {
    source.onopen = resolve;
    source.onerror = () => reject(new Error('the stream did not open'));
  });
  source.onerror = null;

  const one = addRoute(dir, 90);
  server.hangUp();
  const first = await got.next();
  assert.equal(first.id, one);
  assert.equal(first.data.commit, one);
  assert.equal(first.data.author, 'Stream Test');
  assert.equal(first.data.subject, 'Route 172.20.90.0/24');
  assert.deepEqual(first.data.objects, { added: 1, modified: 0, deleted: 0 });
  assert.deepEqual(first.data.roa, { announced: 1, withdrawn: 0 });
  await sleep(300);
  assert.equal(got.pending(), 0, 'one commit, one event');

  // The server goes; a commit lands meanwhile; the server comes back on the same port. The
  // client waits the retry time the stream gave (5 s) and asks with the last id it had.
  await server.stop();
  const two = addRoute(dir, 91);
  server = await startServer(dir, server.port);
  const missed = await got.next(15000);
  assert.equal(missed.id, two);
  assert.deepEqual(missed.data.objects, { added: 1, modified: 0, deleted: 0 });
  assert.deepEqual(missed.data.roa, { announced: 1, withdrawn: 0 });
  source.close();

  // A new client that names the fixture's commit gets both, oldest first.
  const named = new EventSource(`${server.base}/api/events`, {
    fetch: (url, init) => fetch(url, { ...init, headers: { ...init.headers, 'Last-Event-ID': fixture } }),
  });
  const replay = messages(named);
  assert.deepEqual([(await replay.next()).id, (await replay.next()).id], [one, two]);
  named.close();
  await server.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});
