// Registry views: the type counts, search results, one type's objects and one object.

import { api, ApiError } from './api.js';
import {
  collator,
  errorBox,
  filterInput,
  h,
  objectHref,
  splitPath,
  typeHref,
  valueNodes,
} from './dom.js';
import { addressSection, autnumSections, isAddress, referencesSection, setSections } from './lookup.js';

// Long lists are cut here; the type view's filter narrows them down.
const SEARCH_GROUP_LIMIT = 200;
const LIST_LIMIT = 1000;

function heading(text) {
  return h('h1', { tabindex: '-1' }, text);
}

export function patternHelp(open = false) {
  return h(
    'details',
    { class: 'help', open },
    h('summary', {}, 'How search and API patterns work'),
    h(
      'ul',
      {},
      h('li', {}, 'The search box finds every object whose path, ', h('code', {}, 'type/name'),
        ', contains the text, ignoring letter case: ', h('code', {}, '172.20'),
        ' finds the networks and routes in 172.20.0.0/16, ', h('code', {}, 'person/'),
        ' lists every person.'),
      h('li', {}, 'In the API each segment after ', h('code', {}, '/api/registry/'),
        ' is a pattern. One that starts with ', h('code', {}, '*'),
        ' matches as a substring, ignoring case (', h('code', {}, '*'),
        ' alone matches everything); any other pattern is an exact, case-sensitive name. Only a leading star is special.'),
      h('li', {}, 'Examples: ', h('code', {}, '/api/registry/inetnum/*172.20'), ', ',
        h('code', {}, '/api/registry/*/KYVO-MNT'), ', ',
        h('code', {}, '/api/registry/person/*/e-mail'), '.'),
    ),
  );
}

export async function typesView() {
  const counts = await api.types();
  const names = Object.keys(counts).sort(collator.compare);
  const total = names.reduce((sum, n) => sum + counts[n], 0);
  return h(
    'section',
    { 'data-title': 'Types' },
    heading('Registry types'),
    h('p', { class: 'meta' }, `${names.length} types, ${total} objects.`),
    h('ul', { class: 'types' }, names.map((n) =>
      h('li', {}, h('a', { href: typeHref(n) }, h('span', {}, n), h('span', { class: 'count' }, String(counts[n])))))),
    patternHelp(),
  );
}

// A text with a slash cannot travel in one path segment, so the type and object parts are
// asked for apart and the exact substring test is made here.
function searchPatterns(text) {
  const slash = text.indexOf('/');
  if (slash < 0) return { type: '*', object: '*' + text, needle: null };
  const left = text.slice(0, slash);
  const right = text.slice(text.lastIndexOf('/') + 1);
  return { type: '*' + left, object: '*' + right, needle: text.toLowerCase() };
}

export async function searchView(text) {
  const around = isAddress(text) ? addressSection(text) : null;
  const p = searchPatterns(text);
  let found;
  try {
    found = await api.search(p.type, p.object);
  } catch (err) {
    if (!(err instanceof ApiError && err.status === 404)) throw err;
    found = {};
  }
  const groups = new Map();
  for (const path of Object.keys(found)) {
    if (p.needle && !path.toLowerCase().includes(p.needle)) continue;
    const sp = splitPath(path);
    if (!sp) continue;
    if (!groups.has(sp.type)) groups.set(sp.type, []);
    groups.get(sp.type).push(sp.name);
  }
  const types = [...groups.keys()].sort(collator.compare);
  const count = types.reduce((sum, t) => sum + groups.get(t).length, 0);
  const filter = p.needle ? text.slice(text.lastIndexOf('/') + 1) : text;
  return h(
    'section',
    { 'data-title': `Search ${text}` },
    heading(`Search: ${text}`),
    around ? await around : null,
    around ? h('h2', {}, 'Objects whose path contains the text') : null,
    h('p', { class: 'meta', role: 'status' }, count
      ? `${count} ${count === 1 ? 'object' : 'objects'} in ${types.length} ${types.length === 1 ? 'type' : 'types'}.`
      : 'No object path contains this text.'),
    types.map((t) => searchGroup(t, groups.get(t).sort(collator.compare), filter)),
    patternHelp(!count),
  );
}

function searchGroup(type, names, filter) {
  const shown = names.slice(0, SEARCH_GROUP_LIMIT);
  return h(
    'section',
    { class: 'group' },
    h('h2', {}, h('a', { href: typeHref(type) }, type), h('span', { class: 'count' }, String(names.length))),
    h('ul', { class: 'names' },
      shown.map((n) => h('li', {}, h('a', { href: objectHref(type, n) }, n))),
      names.length > shown.length
        ? h('li', {}, h('a', { href: typeHref(type, filter) }, `all ${names.length} in the ${type} list…`))
        : null),
  );
}

export async function typeView(type, query) {
  const data = await api.typeList(type);
  const names = data[type];
  if (!names) return errorBox({ kind: 'status', status: 404, text: `No type '${type}'.` }, 'type');
  names.sort(collator.compare);
  const lowered = names.map((n) => n.toLowerCase());
  const list = h('ul', { class: 'names' });
  const status = h('p', { class: 'meta', role: 'status' });
  const update = (filter, typed = true) => {
    const needle = filter.toLowerCase();
    const matched = [];
    for (let i = 0; i < names.length; i++) if (lowered[i].includes(needle)) matched.push(names[i]);
    const shown = matched.slice(0, LIST_LIMIT);
    list.replaceChildren(...shown.map((n) => h('li', {}, h('a', { href: objectHref(type, n) }, n))));
    status.textContent = filter
      ? `${matched.length} of ${names.length} objects match.` + (matched.length > shown.length ? ` The first ${shown.length} are shown.` : '')
      : `${names.length} objects.` + (names.length > shown.length ? ` The first ${shown.length} are shown; filter to find others.` : '');
    // Keep the filter in the address without adding a history entry per key.
    if (typed) history.replaceState(history.state, '', typeHref(type, filter));
  };
  const initial = query.get('q') || '';
  update(initial, false);
  return h(
    'section',
    { 'data-title': type },
    heading(type),
    filterInput('Filter objects', initial, update),
    status,
    list,
  );
}

export async function objectView(type, name, query) {
  const raw = query.has('raw');
  const data = await api.object(type, name, raw);
  const path = `${type}/${name}`;
  const entry = data[path];
  if (!entry) {
    return errorBox({ kind: 'status', status: 404, text: `No objects matching '${path}' found` }, 'object');
  }
  const attributes = raw ? entry : entry.Attributes || [];
  const apiUrl = `/api/registry/${encodeURIComponent(type)}/${encodeURIComponent(name)}${raw ? '?raw' : ''}`;
  const extra = raw ? null
    : type === 'aut-num' ? autnumSections(name)
      : type === 'as-set' || type === 'route-set' ? setSections(name) : null;
  const refs = raw ? null : referencesSection(type, name, entry.Backlinks || []);
  return h(
    'article',
    { class: 'object', 'data-title': path },
    heading(name),
    h('p', { class: 'meta' }, 'Type ', h('a', { href: typeHref(type) }, type), raw ? ' · raw values as stored' : ''),
    h(
      'div',
      { class: 'toolbar' },
      h('a', { class: 'button', href: objectHref(type, name, !raw), id: 'raw-toggle' }, raw ? 'Linked view' : 'Raw view'),
      h('a', { class: 'button', href: apiUrl }, 'JSON'),
      copyControl(),
    ),
    attributeTable(attributes, raw),
    extra ? await extra : null,
    refs ? await refs : null,
  );
}

function attributeTable(attributes, raw) {
  if (!attributes.length) return h('p', { class: 'meta' }, 'This object has no attributes.');
  return h(
    'table',
    { class: 'attributes' },
    h('caption', { class: 'visually-hidden' }, 'Attributes in file order'),
    h('tbody', {}, attributes.map(([key, value]) =>
      h('tr', {}, h('th', { scope: 'row' }, key), h('td', {}, raw ? value : valueNodes(value, key))))),
  );
}

function copyControl() {
  const url = h('input', {
    type: 'text',
    readonly: true,
    value: location.href,
    class: 'url',
    'aria-label': 'Address of this view',
    onfocus: () => url.select(),
  });
  const said = h('span', { class: 'said', 'aria-live': 'polite' });
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(url.value);
      said.textContent = 'Copied.';
    } catch {
      url.focus();
      url.select();
      said.textContent = document.execCommand('copy') ? 'Copied.' : 'Press Ctrl+C to copy.';
    }
  };
  return h('span', { class: 'copy' }, url, h('button', { type: 'button', onclick: copy }, 'Copy link'), said);
}
