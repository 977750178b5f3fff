// The DNS view: the root zone's delegation records, one table per zone.

import { api } from './api.js';
import { h, naturalCompare, table, timeNode } from './dom.js';

// Glue records are owned by the name server's host, not by the zone; they follow the NS
// record of their zone, so a record belongs to the zone of the last NS or DS record before it.
export function groupByZone(records) {
  const zones = new Map();
  let zone = null;
  for (const r of records) {
    if (r.Type === 'NS' || r.Type === 'DS' || zone === null) zone = r.Name;
    if (!zones.has(zone)) zones.set(zone, { name: zone, comment: r.Comment || '', records: [] });
    zones.get(zone).records.push(r);
  }
  // Zones of one kind (comment) stay together in the order the kinds first occur, and are
  // sorted by name within it; the server's zone order is not defined.
  const kinds = [];
  for (const z of zones.values()) if (!kinds.includes(z.comment)) kinds.push(z.comment);
  return [...zones.values()].sort(
    (a, b) => kinds.indexOf(a.comment) - kinds.indexOf(b.comment) || naturalCompare(a.name, b.name),
  );
}

// Links to each zone's table. The address bar holds the explorer's route, so the links
// scroll to their zone instead of changing it.
function zoneIndex(groups) {
  return h('nav', { class: 'zone-index', 'aria-label': 'Zones' },
    h('h2', {}, 'Zones'),
    h('ul', {}, groups.map((g, i) => h('li', {}, h('a', {
      href: '#/dns',
      'data-zone': g.name,
      onclick: (e) => {
        e.preventDefault();
        const target = document.getElementById(`zone-${i}`);
        target.scrollIntoView();
        target.querySelector('h2').focus();
      },
    }, g.name)))));
}

export async function dnsView() {
  const zone = await api.rootZone();
  const records = Array.isArray(zone.Records) ? zone.Records : [];
  const groups = groupByZone(records);
  return h(
    'section',
    { class: 'dns', 'data-title': 'DNS root zone' },
    h('h1', { tabindex: '-1' }, 'DNS root zone'),
    h('ul', { class: 'downloads' },
      h('li', {}, h('a', { href: '/api/dns/root-zone?format=bind' }, 'BIND zone text')),
      h('li', {}, h('a', { href: '/api/dns/root-zone' }, 'JSON'))),
    h(
      'dl',
      { class: 'facts' },
      h('dt', {}, 'Zones'), h('dd', {}, String(groups.length)),
      h('dt', {}, 'Records'), h('dd', { 'data-fact': 'records' }, String(records.length)),
      h('dt', {}, 'Generated'), h('dd', {}, timeNode(new Date(zone.Generated))),
      h('dt', {}, 'Commit'), h('dd', {}, h('code', {}, zone.Commit || 'unknown')),
    ),
    groups.length ? null : h('p', { class: 'meta' }, 'The root zone has no records.'),
    groups.length ? zoneIndex(groups) : null,
    groups.map((g, i) => h(
      'section',
      { class: 'zone', id: `zone-${i}` },
      h('h2', { tabindex: '-1' }, g.name, g.comment ? h('span', { class: 'tag' }, g.comment) : null),
      table(['Name', 'Type', 'Content'], g.records.map((r) => h(
        'tr',
        {},
        h('td', {}, String(r.Name)),
        h('td', {}, String(r.Type)),
        h('td', { class: 'content' }, String(r.Content)),
      ))),
    )),
  );
}
