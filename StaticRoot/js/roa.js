// The ROA view: the current ROA set's counts and times, its entries and the filter rules; the
// validity checker; and the ROA account of one route object.

import { api } from './api.js';
import { errorBox, filterInput, h, naturalSort, objectHref, sentence, table, timeNode } from './dom.js';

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

export async function roaView(query) {
  const [doc, rules, excluded] = await Promise.all([
    settle(api.roa()), settle(api.roaFilters()), settle(api.roaExcluded())]);
  return h(
    'section',
    { class: 'roa', 'data-title': 'ROA' },
    h('h1', { tabindex: '-1' }, 'Route origin authorisations'),
    h('ul', { class: 'downloads' }, downloads.map(([t, u]) => h('li', {}, h('a', { href: u }, t)))),
    validityChecker(query),
    doc.error ? errorBox(doc.error, 'ROA set') : roaBody(doc.value),
    h('h2', {}, 'Left out of the BIRD tables'),
    excluded.error ? errorBox(excluded.error, 'list of entries left out') : excludedTable(excluded.value),
    h('h2', {}, 'Filter rules'),
    rules.error ? errorBox(rules.error, 'filter rule list') : filterTable(rules.value),
  );
}

export function checkHref(asn, prefix) {
  return `#/roa?${new URLSearchParams({ asn, prefix })}`;
}

const ASN = /^(?:AS)?(\d{1,10})$/i;
const PREFIX = /^[0-9a-f.:]+\/\d{1,3}$/i;

// What is wrong with the route typed in, in words, before the server is asked.
function inputProblem(asn, prefix) {
  const m = ASN.exec(asn);
  if (!asn) return 'Give the origin AS, such as AS4242420001.';
  if (!m || Number(m[1]) > 4294967295) {
    return `“${asn}” is not an AS number. Write it as AS followed by digits, such as AS4242420001.`;
  }
  if (!prefix) return 'Give the prefix, such as 172.20.0.0/24.';
  if (!prefix.includes('/')) return `“${prefix}” has no length. Give the prefix with its length, such as ${prefix}/24.`;
  if (!PREFIX.test(prefix)) return `“${prefix}” is not a prefix. Write an IPv4 or IPv6 address, a slash and a length, such as 172.20.0.0/24 or fd00::/48.`;
  return '';
}

// The server's reasons, for what the check above lets through (a bad address, a length
// beyond the family's).
const SERVER_WORDS = {
  'not an AS number': (asn) => `“${asn}” is not an AS number. Write it as AS followed by digits, such as AS4242420001.`,
  'not a prefix': (asn, prefix) => `“${prefix}” is not a prefix. Check the address and that the length fits it (at most 32 for IPv4, 128 for IPv6).`,
};

// Route origin validation of one route against the current set, as a router would do it. The
// address bar keeps the route checked, so a check can be linked to and bookmarked.
function validityChecker(query) {
  const field = (id, label, placeholder, value) => {
    const input = h('input', { type: 'text', id, placeholder, value, autocomplete: 'off', autocapitalize: 'characters', spellcheck: 'false', required: true });
    return [h('div', { class: 'field' }, h('label', { for: id }, label), input), input];
  };
  const [asnField, asn] = field('check-asn', 'Origin', 'AS4242420001', query?.get('asn') || '');
  const [prefixField, prefix] = field('check-prefix', 'Prefix', '172.20.0.0/24', query?.get('prefix') || '');
  const result = h('div', { class: 'validity', 'aria-live': 'polite' });
  const say = (text) => result.replaceChildren(h('p', { class: 'error', role: 'alert' }, text));
  const check = async (e) => {
    e?.preventDefault();
    const a = asn.value.trim();
    const p = prefix.value.trim();
    const problem = inputProblem(a, p);
    if (problem) return say(problem);
    let v;
    try {
      v = await api.validity(a, p);
    } catch (err) {
      const words = err.status === 400 && SERVER_WORDS[err.text];
      return words ? say(words(a, p)) : result.replaceChildren(errorBox(err, 'validity'));
    }
    // The address names the check only while the checker is still the page shown.
    if (form.isConnected) history.replaceState(history.state, '', checkHref(a, p));
    result.replaceChildren(...validityAnswer(v, a, p));
  };
  const form = h(
    'form',
    { class: 'checker', onsubmit: check, novalidate: true },
    h('h2', {}, 'Check a route'),
    asnField, prefixField,
    h('button', { type: 'submit' }, 'Check'),
    result,
  );
  if (asn.value && prefix.value) queueMicrotask(check);
  return form;
}

function validityAnswer(v, asn, prefix) {
  const why = { origin: 'no covering entry authorises this origin', length: 'the entries for this origin allow only shorter prefixes' };
  return [
    h('p', { class: `state ${v.state}`, 'data-state': v.state },
      h('strong', {}, v.state), v.reason ? `: ${why[v.reason] || v.reason}` : '',
      ` (${v.asn}, ${v.prefix})`),
    v.covering.length
      ? table(['Covering prefix', 'Max len', 'Origin'], v.covering.map((c) => h('tr', {},
        h('td', {}, c.prefix), h('td', { class: 'num' }, String(c.maxLength)), h('td', {}, c.asn))), 'Entries covering the prefix', 'covering')
      : h('p', { class: 'meta' }, 'No entry covers this prefix.'),
    h('p', { class: 'meta' }, h('a', { href: checkHref(asn, prefix), 'data-link': 'permalink' }, 'Link to this check')),
  ];
}

// What the compilation made of a route object: its entries, or the reason it gave none.
export async function routeAccountSection(type, name) {
  const section = (...body) => h('section', { class: 'roa-account' }, h('h2', {}, 'ROA entries'), ...body);
  let a;
  try {
    a = await api.roaRoute(type, name);
  } catch (err) {
    return section(errorBox(err, 'ROA account of this route'));
  }
  if (Array.isArray(a.entries)) {
    return section(
      h('p', { class: 'meta' }, `This object gives ${a.entries.length} ${a.entries.length === 1 ? 'entry' : 'entries'}.`),
      table(['Prefix', 'Max len', 'Origin', 'In the BIRD tables'], a.entries.map((e) => h('tr', {},
        h('td', {}, e.prefix), h('td', { class: 'num' }, String(e.maxLength)),
        h('td', {}, h('a', { href: objectHref('aut-num', e.asn) }, e.asn)),
        h('td', {}, e.bird ? 'yes' : `no: ${e.reason}`))), null, 'account'),
      h('p', {}, h('a', { href: checkHref(a.entries[0].asn, a.entries[0].prefix) }, 'Check this route\'s validity')));
  }
  return section(h('div', { class: 'notice no-entry', 'data-reason': a.reason },
    h('p', {}, h('strong', {}, 'This object gives no ROA entry: '), sentence(a.reason)),
    reasonDetail(a)));
}

function reasonDetail(a) {
  const f = a.filter;
  if (a.error) return h('p', {}, `The prefix “${a.prefix}” could not be read: ${a.error}.`);
  if (f) {
    return h('p', {}, `Rule ${f.nr} of ${a.filterList} (${f.action} ${f.prefix}, lengths ${f.minlen} to ${f.maxlen}) governs ${a.prefix}. `,
      'Ask the registry to change the filter rule, or announce a prefix it permits.');
  }
  if (a.reason === 'no filter rule covers the prefix') return h('p', {}, `No rule of the filter lists covers ${a.prefix}, so it is not permitted.`);
  if (a.reason === 'no origin') return h('p', {}, 'Add an origin attribute naming the AS that announces the prefix.');
  return null;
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
  const sorted = naturalSort(roas, (r) => `${String(r.prefix).includes(':') ? 1 : 0} ${r.prefix} ${r.asn}`);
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
