// RDAP of the real morvane on the fixture registry tests/fixtures/rdap: every kind of answer
// validated with ajv-cli against rdap.schema.json (written from RFC 9083), the bootstrap files
// against bootstrap.schema.json (RFC 9224), and read by two RDAP clients from npm: rdapper,
// pointed at our dns.json, and node-rdap, whose bootstrap look-ups are answered with our files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const here = import.meta.dirname;
const sourceDir = process.env.MORVANE_SOURCE_DIR || path.resolve(here, '../..');
const binary = process.env.MORVANE_BINARY || path.join(sourceDir, 'build/morvane');
const ajv = path.join(here, 'node_modules/.bin/ajv');

let child;
let base;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'morvane-rdap-'));

function git(dir, ...args) {
  const env = {
    ...process.env,
    GIT_AUTHOR_NAME: 'RDAP Test', GIT_AUTHOR_EMAIL: 'rdap@test.kyvo',
    GIT_COMMITTER_NAME: 'RDAP Test', GIT_COMMITTER_EMAIL: 'rdap@test.kyvo',
  };
  return execFileSync('git', ['-C', dir, ...args], { env, encoding: 'utf8' }).trim();
}

before(async () => {
  const reg = path.join(tmp, 'registry');
  fs.cpSync(path.join(sourceDir, 'tests/fixtures/rdap/data'), path.join(reg, 'data'), { recursive: true });
  git(reg, 'init', '-q', '-b', 'master');
  git(reg, 'add', '-A');
  git(reg, 'commit', '-q', '-m', 'fixture');
  child = spawn(binary, ['--RegDir', reg, '--BindAddress', '127.0.0.1:0', '--StaticRoot=',
    '--AutoPull=false'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const deadline = Date.now() + 30000;
  while (!base) {
    const m = /msg="Server listening" address="?127\.0\.0\.1:(\d+)/.exec(log);
    if (m) base = `http://127.0.0.1:${m[1]}`;
    else if (Date.now() > deadline || child.exitCode !== null) throw new Error(`morvane did not start:\n${log}`);
    else await new Promise((r) => setTimeout(r, 50));
  }
  // The data is loaded before the server listens; RDAP answers from then on.
  const r = await fetch(`${base}/rdap/help`);
  assert.equal(r.status, 200, await r.text());
});

after(() => {
  if (child && child.exitCode === null) child.kill('SIGKILL');
  fs.rmSync(tmp, { recursive: true, force: true });
});

// ajv-cli over files (JSON Schema draft-07, its default and what the schemas name); true when
// every one is valid.
function validates(schema, files) {
  const args = ['validate', '--strict-tuples=false', '-c', 'ajv-formats',
    '-s', path.join(here, schema)];
  for (const f of files) args.push('-d', f);
  const run = spawnSync(ajv, args, { cwd: here, encoding: 'utf8' });
  return { ok: run.status === 0, output: run.stdout + run.stderr };
}

async function save(target, expectStatus, name) {
  const r = await fetch(`${base}${target}`);
  assert.equal(r.status, expectStatus, target);
  const file = path.join(tmp, `${name}.json`);
  fs.writeFileSync(file, await r.text());
  return file;
}

const answers = [
  ['/rdap/ip/172.20.1.5', 200], ['/rdap/ip/172.20.0.0/14', 200], ['/rdap/ip/fd4e:7a91:c2d0::/48', 200],
  ['/rdap/autnum/4242420001', 200], ['/rdap/autnum/4242421000', 200],
  ['/rdap/domain/kyvo', 200], ['/rdap/domain/hub', 200], ['/rdap/domain/d.f.ip6.arpa', 200],
  ['/rdap/nameserver/ns1.fennlab.kyvo', 200],
  ['/rdap/entity/FENNRAUD-KYVO', 200], ['/rdap/entity/NOC-KYVO', 200],
  ['/rdap/entity/ORG-KYVO', 200], ['/rdap/entity/KYVO-MNT', 200],
  ['/rdap/help', 200],
  ['/rdap/domains?name=*', 200], ['/rdap/nameservers?name=*.kyvo', 200],
  ['/rdap/entities?fn=K*', 200], ['/rdap/entities?handle=*-KYVO', 200],
  ['/rdap/domain/none.kyvo', 404], ['/rdap/ip/not-an-address', 400],
  ['/rdap/domains?nsIp=172.20.1.53', 501], ['/rdap/unknown', 400],
];

test('every kind of answer is valid against the schema of RFC 9083', async () => {
  const files = [];
  for (const [i, [target, status]] of answers.entries()) files.push(await save(target, status, `answer-${i}`));
  const v = validates('rdap.schema.json', files);
  assert.ok(v.ok, v.output);
  // The schema tells a fault when it sees one: an ip network without its start address.
  const broken = JSON.parse(fs.readFileSync(files[0], 'utf8'));
  broken.start = broken.startAddress;
  delete broken.startAddress;
  fs.writeFileSync(path.join(tmp, 'broken.json'), JSON.stringify(broken));
  assert.equal(validates('rdap.schema.json', [path.join(tmp, 'broken.json')]).ok, false);
});

test('the bootstrap files are in the form of RFC 9224', async () => {
  const files = [];
  for (const f of ['ipv4', 'ipv6', 'asn', 'dns']) files.push(await save(`/rdap/bootstrap/${f}.json`, 200, `boot-${f}`));
  const v = validates('bootstrap.schema.json', files);
  assert.ok(v.ok, v.output);
});

test('rdapper reads a domain through our dns.json', async () => {
  const { lookup } = await import('rdapper');
  const { ok, record, error } = await lookup('fennlab.kyvo', {
    rdapOnly: true, customBootstrapUrl: `${base}/rdap/bootstrap/dns.json`, timeoutMs: 10000,
  });
  assert.ok(ok, error);
  assert.equal(record.source, 'rdap');
  assert.deepEqual(record.rdapServers, [`${base}/rdap/`]);
  assert.deepEqual(record.nameservers, [
    { host: 'ns1.fennlab.kyvo', ipv4: ['172.20.1.53'], ipv6: ['fd12:3456:789a::53'] },
    { host: 'ns2.quillnet.kyvo' },
  ]);
  assert.equal(record.dnssec.enabled, true);
  assert.deepEqual(record.dnssec.dsRecords.map((d) => d.keyTag), [27817]);
  assert.deepEqual(record.statuses.map((s) => s.status), ['active']);
  const byType = Object.fromEntries(record.contacts.map((c) => [`${c.type}:${c.name}`, c]));
  assert.equal(byType['registrant:Fennlab Makerspace'].email, 'hello@fennlab.kyvo');
  // The person's e-mail address is not published; the role's is.
  assert.equal(byType['admin:Ilka Fennraud'].email, undefined);
  assert.equal(byType['tech:Fennlab network team'].email, 'net@fennlab.kyvo');
});

test('node-rdap finds this server for addresses and AS numbers through our bootstrap files', async () => {
  // node-rdap reads the bootstrap registry from fixed addresses; here they are our files.
  const realFetch = globalThis.fetch;
  const asked = [];
  globalThis.fetch = (url, init) => {
    const m = /^https:\/\/data\.iana\.org\/rdap\/(ipv4|ipv6|asn|dns)\.json$/.exec(String(url));
    if (m) asked.push(m[1]);
    return realFetch(m ? `${base}/rdap/bootstrap/${m[1]}.json` : url, init);
  };
  try {
    const rdap = await import('node-rdap');
    assert.equal((await rdap.ip('172.20.1.5')).handle, '172.20.1.0_24');
    assert.equal((await rdap.ip('fd4e:7a91:c2d0::53')).handle, 'fd4e:7a91:c2d0::_48');
    assert.equal((await rdap.autnum(4242420002)).name, 'FENNLAB-AS');
    assert.equal((await rdap.domain('fennlab.kyvo')).ldhName, 'fennlab.kyvo');
    await assert.rejects(rdap.ip('192.0.2.1'));
  } finally {
    globalThis.fetch = realFetch;
  }
  assert.deepEqual([...new Set(asked)].sort(), ['asn', 'dns', 'ipv4', 'ipv6']);
});
