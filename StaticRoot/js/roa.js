// The ROA view: the current ROA set's counts and times, its entries and the filter rules.

import { api } from './api.js';
import { collator, errorBox, filterInput, h, objectHref, table, timeNode } from './dom.js';

const ROW_LIMIT = 500;

const downloads = [
  ['JSON document', '/api/roa/json'],
  ['BIRD 1 IPv4', '/api/roa/bird/1/4'],
  ['BIRD 1 IPv6', '/api/roa/bird/1/6'],
  ['BIRD 2 IPv4', '/api/roa/bird/2/4'],
  ['BIRD 2 IPv6', '/api/roa/bird/2/6'],
  ['Filter rules JSON', '/api/roa/filter/46'],
];

function settle(promise) {
  return promise.then((value) => ({ value }), (error) => ({ error }));
}

export async function roaView() {
  const [doc, rules, excluded] = await Promise.all([
    settle(api.roa()), settle(api.roaFilters()), settle(api.roaExcluded())]);
  return h(
    'section',
    { class: 'roa', 'data-title': 'ROA' },
    h('h1', { tabindex: '-1' }, 'Route origin authorisations'),
    h('ul', { class: 'downloads' }, downloads.map(([t, u]) => h('li', {}, h('a', { href: u }, t)))),
    validityChecker(),
    doc.error ? errorBox(doc.error, 'ROA set') : roaBody(doc.value),
    h('h2', {}, 'Left out of the BIRD tables'),
    excluded.error ? errorBox(excluded.error, 'list of entries left out') : excludedTable(excluded.value),
    h('h2', {}, 'Filter rules'),
    rules.error ? errorBox(rules.error, 'filter rule list') : filterTable(rules.value),
  );
}

// Route origin validation of one route against the current set, as a router would do it.
function validityChecker() {
  const asn = h('input', { type: 'text', id: 'check-asn', placeholder: 'AS4242420001', autocomplete: 'off', spellcheck: 'false', required: true });
  const prefix = h('input', { type: 'text', id: 'check-prefix', placeholder: '172.20.0.0/24', autocomplete: 'off', spellcheck: 'false', required: true });
  const result = h('div', { class: 'validity', 'aria-live': 'polite' });
  const check = async (e) => {
    e.preventDefault();
    const p = prefix.value.trim();
    if (!p.includes('/')) {
      result.replaceChildren(h('p', { class: 'error' }, 'Give the prefix with its length, such as 172.20.0.0/24.'));
      return;
    }
    let v;
    try {
      v = await api.validity(asn.value.trim(), p);
    } catch (err) {
      result.replaceChildren(errorBox(err.status === 400 ? { ...err, text: err.text || 'Not an AS number and prefix.' } : err, 'validity'));
      return;
    }
    const why = { origin: 'no covering entry authorises this origin', length: 'the entries for this origin allow only shorter prefixes' };
    result.replaceChildren(
      h('p', { class: `state ${v.state}`, 'data-state': v.state },
        h('strong', {}, v.state), v.reason ? `: ${why[v.reason] || v.reason}` : '',
        ` (${v.asn}, ${v.prefix})`),
      v.covering.length
        ? table(['Covering prefix', 'Max len', 'Origin'], v.covering.map((c) => h('tr', {},
          h('td', {}, c.prefix), h('td', { class: 'num' }, String(c.maxLength)), h('td', {}, c.asn))), 'Entries covering the prefix', 'covering')
        : h('p', { class: 'meta' }, 'No entry covers this prefix.'),
    );
  };
  return h(
    'form',
    { class: 'checker', onsubmit: check },
    h('h2', {}, 'Check a route'),
    h('label', { for: 'check-asn' }, 'Origin'), asn,
    h('label', { for: 'check-prefix' }, 'Prefix'), prefix,
    h('button', { type: 'submit' }, 'Check'),
    result,
  );
}

function excludedTable(list) {
  if (!Array.isArray(list) || !list.length) return h('p', { class: 'meta' }, 'Every entry is in the BIRD tables.');
  return table(['Prefix', 'Max len', 'Origin', 'Reason'], list.map((e) => h('tr', {},
    h('td', {}, String(e.prefix)), h('td', { class: 'num' }, String(e.maxLength)),
    h('td', {}, String(e.asn)), h('td', {}, String(e.reason)))),
  'The JSON document keeps these entries; BIRD would reject them', 'excluded');
}

function roaBody(doc) {
  const meta = doc.metadata || {};
  const roas = Array.isArray(doc.roas) ? doc.roas : [];
  const v6 = roas.filter((r) => String(r.prefix).includes(':')).length;
  // IPv4 first, then by address; the server's order carries no meaning.
  const sorted = roas
    .map((r) => ({ r, v6: String(r.prefix).includes(':') }))
    .sort((a, b) => a.v6 - b.v6 || collator.compare(a.r.prefix, b.r.prefix) || collator.compare(a.r.asn, b.r.asn))
    .map((x) => x.r);
  const text = sorted.map((r) => `${r.prefix} ${r.maxLength} ${r.asn}`.toLowerCase());
  const tbody = h('tbody');
  const status = h('p', { class: 'meta', role: 'status' });
  const update = (filter) => {
    const needle = filter.trim().toLowerCase();
    const rows = [];
    let matched = 0;
    for (let i = 0; i < sorted.length; i++) {
      if (needle && !text[i].includes(needle)) continue;
      if (++matched <= ROW_LIMIT) rows.push(roaRow(sorted[i]));
    }
    tbody.replaceChildren(...rows);
    status.textContent = `${matched} of ${sorted.length} entries` +
      (matched > ROW_LIMIT ? `; the first ${ROW_LIMIT} are shown.` : '.');
  };
  update('');
  return [
    h(
      'dl',
      { class: 'facts' },
      h('dt', {}, 'Entries'), h('dd', { 'data-fact': 'counts' }, String(meta.counts ?? roas.length)),
      h('dt', {}, 'IPv4 / IPv6'), h('dd', {}, `${roas.length - v6} / ${v6}`),
      h('dt', {}, 'Generated'), h('dd', {}, timeNode(new Date(meta.generated * 1000))),
      h('dt', {}, 'Valid until'), h('dd', {}, timeNode(new Date(meta.valid * 1000))),
    ),
    h('h2', {}, 'Entries'),
    filterInput('Filter by prefix, max length or origin', '', update),
    status,
    h('div', { class: 'scroll' }, h('table', { class: 'roas' },
      h('thead', {}, h('tr', {}, ['Prefix', 'Max len', 'Origin'].map((t) => h('th', { scope: 'col' }, t)))),
      tbody)),
  ];
}

// The prefix links to its route object, the origin to its aut-num; names follow the
// registry's filing of a/len as a_len.
function roaRow(r) {
  const prefix = String(r.prefix);
  const type = prefix.includes(':') ? 'route6' : 'route';
  return h(
    'tr',
    {},
    h('td', {}, h('a', { href: objectHref(type, prefix.replace('/', '_')) }, prefix)),
    h('td', { class: 'num' }, String(r.maxLength)),
    h('td', {}, h('a', { href: objectHref('aut-num', String(r.asn)) }, String(r.asn))),
  );
}

function filterTable(rules) {
  if (!Array.isArray(rules) || !rules.length) return h('p', { class: 'meta' }, 'No filter rules.');
  const rows = rules.map((f) => h(
    'tr',
    { class: f.action === 'deny' ? 'deny' : 'permit' },
    h('td', { class: 'num' }, String(f.nr)),
    h('td', {}, String(f.action)),
    h('td', {}, String(f.prefix)),
    h('td', { class: 'num' }, String(f.minlen)),
    h('td', { class: 'num' }, String(f.maxlen)),
  ));
  return table(['Rule', 'Action', 'Prefix', 'Min len', 'Max len'], rows, 'IPv4 rules first, then IPv6, each by rule number', 'rules');
}
