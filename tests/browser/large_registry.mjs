// A registry of about 100,000 objects written beside the sample registry's files, for the
// explorer's timing with long lists: one as-set of 15,000 aut-nums, their routes and route6s,
// and persons to make up the rest. Deterministic, so every run measures the same registry.
import fs from 'node:fs';
import path from 'node:path';

export const LARGE_SET = 'AS-LARGE';
export const LARGE_MEMBERS = 15000;
const MNT = 'LARGE-MNT';
const FIRST_ASN = 4242500000;
const ROUTES = 30000;
const ROUTES6 = 10000;
const PERSONS = 45000;

const pad = (key) => (key + ':').padEnd(20);
const object = (pairs) => pairs.map(([k, v]) => pad(k) + v).join('\n') + '\n';

function write(dir, type, name, pairs) {
  fs.writeFileSync(path.join(dir, type, name), object(pairs));
}

// Writes the objects into `dataDir` (a copy of the sample's data/) and returns their count.
export function writeLargeRegistry(dataDir) {
  write(dataDir, 'mntner', MNT, [['mntner', MNT], ['descr', 'Maintainer of the generated objects'],
    ['admin-c', 'NOC-KYVO'], ['mnt-by', MNT], ['source', 'KYVO']]);
  const members = [];
  for (let i = 0; i < LARGE_MEMBERS; i++) {
    const asn = `AS${FIRST_ASN + i}`;
    members.push(['members', asn]);
    write(dataDir, 'aut-num', asn, [['aut-num', asn], ['as-name', `LARGE-${i}`], ['member-of', LARGE_SET],
      ['admin-c', `LARGE-${i % PERSONS}-KYVO`], ['mnt-by', MNT], ['source', 'KYVO']]);
  }
  write(dataDir, 'as-set', LARGE_SET, [['as-set', LARGE_SET], ['descr', 'Every generated network'],
    ...members, ['admin-c', 'NOC-KYVO'], ['mnt-by', MNT], ['source', 'KYVO']]);
  for (let i = 0; i < ROUTES; i++) {
    const prefix = `10.${i >> 8}.${i & 255}.0/24`;
    write(dataDir, 'route', prefix.replace('/', '_'), [['route', prefix],
      ['origin', `AS${FIRST_ASN + (i % LARGE_MEMBERS)}`], ['mnt-by', MNT], ['source', 'KYVO']]);
  }
  for (let i = 0; i < ROUTES6; i++) {
    const prefix = `fd00:${(0x1000 + i).toString(16)}::/48`;
    write(dataDir, 'route6', prefix.replace('/', '_'), [['route6', prefix],
      ['origin', `AS${FIRST_ASN + (i % LARGE_MEMBERS)}`], ['mnt-by', MNT], ['source', 'KYVO']]);
  }
  for (let i = 0; i < PERSONS; i++) {
    write(dataDir, 'person', `LARGE-${i}-KYVO`, [['person', `Generated Person ${i}`],
      ['nic-hdl', `LARGE-${i}-KYVO`], ['mnt-by', MNT], ['source', 'KYVO']]);
  }
  return 2 + LARGE_MEMBERS + ROUTES + ROUTES6 + PERSONS;
}
