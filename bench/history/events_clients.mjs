// The clients of events_bench.sh: CLIENTS raw connections to /api/events of the server at BASE
// (pid PID, working copy REPO); then, ROUNDS times, a commit and SIGHUP, and the time from the
// load's publication (/api/status registry.loaded) to the first and the last client's event.
// Prints the server's resident memory before and after the clients connected.
import net from 'node:net';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const [base, pid, repo, clientsArg, roundsArg] = process.argv.slice(2);
const clients = Number(clientsArg || 1000), rounds = Number(roundsArg || 3);
const url = new URL(base);
const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const status = async () => (await fetch(`${base}/api/status`)).json();

function git(...args) {
  const env = { ...process.env, GIT_AUTHOR_NAME: 'Bench', GIT_AUTHOR_EMAIL: 'b@example.invalid',
    GIT_COMMITTER_NAME: 'Bench', GIT_COMMITTER_EMAIL: 'b@example.invalid' };
  return execFileSync('git', ['-C', repo, ...args], { env, encoding: 'utf8' }).trim();
}

// One stream: the time it first held `id: <want>`.
function connect() {
  return new Promise((resolve, reject) => {
    const c = { buf: '', want: null, got: 0, opened: false };
    c.sock = net.connect(Number(url.port), url.hostname, () => {
      c.sock.write(`GET /api/events HTTP/1.1\r\nHost: ${url.host}\r\n\r\n`);
    });
    c.sock.setEncoding('latin1');
    c.sock.on('data', (d) => {
      c.buf += d;
      if (!c.opened && c.buf.includes('retry: 5000')) {
        c.opened = true;
        c.buf = '';
        resolve(c);
      }
      if (c.want && !c.got && c.buf.includes(`id: ${c.want}`)) c.got = now();
      if (c.buf.length > 1 << 16) c.buf = c.buf.slice(-4096);
    });
    c.sock.on('error', reject);
  });
}

const before = (await status()).server.resident_memory_bytes;
const conns = [];
for (let i = 0; i < clients; i += 100) {
  conns.push(...await Promise.all(Array.from({ length: Math.min(100, clients - i) }, connect)));
}
await sleep(500);
const s = await status();
console.log(`  ${clients} streams open (status: ${s.events.streams}); server resident ` +
  `${(before / 1048576).toFixed(1)} MB before, ${(s.server.resident_memory_bytes / 1048576).toFixed(1)} MB after: ` +
  `${((s.server.resident_memory_bytes - before) / clients / 1024).toFixed(1)} KB a stream`);

const routes = fs.readdirSync(path.join(repo, 'data/route')).slice(0, rounds);
for (let r = 0; r < rounds; r++) {
  const file = path.join(repo, 'data/route', routes[r]);
  fs.appendFileSync(file, `remarks:            bench ${Date.now()}\n`);
  git('commit', '-qam', `bench round ${r}`);
  const hash = git('rev-parse', 'HEAD');
  for (const c of conns) { c.want = hash; c.got = 0; c.buf = ''; }
  const asked = now();
  process.kill(Number(pid), 'SIGHUP');
  const deadline = asked + 120000;
  while (conns.some((c) => !c.got) && now() < deadline) await sleep(1);
  const missing = conns.filter((c) => !c.got).length;
  const loaded = Date.parse((await status()).registry.loaded);
  const times = conns.filter((c) => c.got).map((c) => c.got);
  const first = Math.min(...times), last = Math.max(...times);
  console.log(`  round ${r + 1}: load published ${(loaded - asked).toFixed(0)} ms after SIGHUP; ` +
    `first client's event ${(first - loaded).toFixed(1)} ms after it, last ${(last - loaded).toFixed(1)} ms ` +
    `(${(last - first).toFixed(1)} ms from first to last)` + (missing ? `; ${missing} missed it` : ''));
}
for (const c of conns) c.sock.destroy();
