// Registry views: the type counts, search results, one type's objects and one object.

import { api, ApiError } from './api.js';
import {
  attributeTable,
  errorBox,
  filterInput,
  h,
  naturalSort,
  objectHref,
  pagedList,
  pathLink,
  splitPath,
  typeHref,
  valueNodes,
} from './dom.js';
import { addressSection, autnumSections, isAddress, referencesSection, setSections } from './lookup.js';
import { deletedMatches, deletedObject, historyHref, lastChanged } from './history.js';
import { problemsSection } from './problems.js';
import { routeAccountSection } from './roa.js';

// Search groups are cut here and link to their type's list; long lists show a page at a time.
const SEARCH_GROUP_LIMIT = 200;
const LIST_PAGE = 500;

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
  const names = naturalSort(Object.keys(counts));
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
  const deleted = isAddress(text) ? null : api.types().then((t) => deletedMatches(text, Object.keys(t)), () => []);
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
  const types = naturalSort([...groups.keys()]);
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
    types.map((t) => searchGroup(t, naturalSort(groups.get(t)), filter)),
    deletedGroup(deleted ? await deleted : []),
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

// Objects the registry no longer holds, each leading to its last version.
function deletedGroup(found) {
  if (!found.length) return null;
  return h('section', { class: 'group deleted-objects' },
    h('h2', {}, 'Deleted objects', h('span', { class: 'count' }, String(found.length))),
    h('ul', { class: 'names' }, found.map((d) => h('li', {},
      h('a', { href: objectHref(d.type, d.name) }, `${d.type}/${d.name}`), ' ',
      h('a', { href: historyHref(d.type, d.name), class: 'meta' }, 'history')))));
}

export async function typeView(type, query) {
  const data = await api.typeList(type);
  if (!data[type]) return errorBox({ kind: 'status', status: 404, text: `No type '${type}'.` }, 'type');
  const names = naturalSort(data[type]);
  const lowered = names.map((n) => n.toLowerCase());
  const list = h('ul', { class: 'names' });
  const status = h('p', { class: 'meta', role: 'status' });
  const pager = h('div');
  const update = (filter, typed = true) => {
    const needle = filter.toLowerCase();
    const matched = [];
    for (let i = 0; i < names.length; i++) if (lowered[i].includes(needle)) matched.push(names[i]);
    pager.replaceChildren(pagedList(list, matched, (n) => h('li', {}, h('a', { href: objectHref(type, n) }, n)),
      { size: LIST_PAGE, noun: 'objects' }));
    status.textContent = filter ? `${matched.length} of ${names.length} objects match.` : `${names.length} objects.`;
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
    pager,
  );
}

export async function objectView(type, name, query) {
  const raw = query.has('raw');
  const path = `${type}/${name}`;
  // Every request of the page leaves at once: the sections do not wait for the object.
  const history = lastChanged(type, name);
  const object = api.object(type, name, raw).then((data) => ({ data }), (error) => ({ error }));
  const extra = raw ? null : objectSections(type, name);
  const refs = raw ? null : referencesSection(type, name, object.then((o) => o.data?.[path]?.Backlinks || []));
  const { data, error } = await object;
  if (error) {
    if (error instanceof ApiError && error.status === 404) return missingObject(type, name);
    throw error;
  }
  const entry = data[path];
  if (!entry) return missingObject(type, name);
  const attributes = raw ? entry : entry.Attributes || [];
  const apiUrl = `/api/registry/${encodeURIComponent(type)}/${encodeURIComponent(name)}${raw ? '?raw' : ''}`;
  return h(
    'article',
    { class: 'object', 'data-title': path },
    heading(name),
    h('p', { class: 'meta' }, 'Type ', h('a', { href: typeHref(type) }, type), raw ? ' · raw values as stored' : ''),
    await history,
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

// What other data says about an object of this type: an aut-num's routes and sets, a set's
// members and prefixes, a route's ROA entries, a maintainer's problems.
function objectSections(type, name) {
  if (type === 'aut-num') return autnumSections(name);
  if (type === 'as-set' || type === 'route-set') return setSections(name);
  if (type === 'route' || type === 'route6') return routeAccountSection(type, name);
  if (type === 'mntner') return problemsSection(name);
  return null;
}

// A name the registry does not hold: a deleted object's last version, the names that match
// in another letter case, and a search.
async function missingObject(type, name) {
  const path = `${type}/${name}`;
  const [deleted, similar] = await Promise.all([deletedObject(type, name), caseMatches(type, name)]);
  if (deleted && !similar.length) {
    return h('article', { class: 'object', 'data-title': path }, heading(name),
      h('p', { class: 'meta' }, 'Type ', h('a', { href: typeHref(type) }, type)), deleted);
  }
  return h('section', { class: 'missing', 'data-title': `No ${path}` },
    heading(`No object ${path}`),
    similar.length
      ? h('div', { class: 'notice', 'data-similar': '' }, h('p', {}, 'Letter case matters in object names. Did you mean:'),
        h('ul', { class: 'names' }, similar.map((p) => h('li', {}, pathLink(p)))))
      : h('p', { class: 'meta' }, 'The registry has no object of this name in any letter case.'),
    deleted,
    h('p', {}, h('a', { href: `#/search/${encodeURIComponent(name)}`, 'data-link': 'search' }, `Search for ${name}`),
      ' in every type, or ', h('a', { href: typeHref(type.toLowerCase()) }, `list the ${type.toLowerCase()} objects`), '.'),
  );
}

// Registry paths equal to type/name but for letter case.
async function caseMatches(type, name) {
  let found;
  try {
    found = await api.search('*' + type, '*' + name);
  } catch {
    return [];
  }
  const want = `${type}/${name}`.toLowerCase();
  return Object.keys(found).filter((p) => p.toLowerCase() === want);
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
