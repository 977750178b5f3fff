// Sections built from the look-up engine: objects around an address or prefix, an aut-num's
// routes and sets, a set's members, and the objects that refer to one, grouped.

import { api } from './api.js';
import { errorBox, h, naturalSort, objectHref, pagedList, pathLink } from './dom.js';

const IPV4 = /^(\d{1,3})(\.\d{1,3}){3}(\/\d{1,3})?$/;
const IPV6 = /^[0-9a-f]*:[0-9a-f:.]*(\/\d{1,3})?$/i;

// Whether a search text is an address or a prefix that the address look-up can take.
export function isAddress(text) {
  return IPV4.test(text) || (IPV6.test(text) && text.split(':').length > 2);
}

function settle(promise) {
  return promise.then((value) => ({ value }), (error) => ({ error }));
}

function objectList(hits, empty) {
  if (!hits.length) return h('p', { class: 'meta' }, empty);
  return h('ul', { class: 'names' }, hits.map((x) =>
    h('li', {}, h('a', { href: objectHref(x.type, x.name) }, x.prefix || x.name))));
}

// The most specific objects of each address type, with their less and more specific ones.
export async function addressSection(text) {
  const got = await settle(api.address(text));
  if (got.error) return errorBox(got.error, 'address');
  const types = got.value.types || {};
  return h(
    'section',
    { class: 'address', 'data-query': got.value.query },
    h('h2', {}, `Objects for ${got.value.query}`),
    Object.keys(types).map((t) => h(
      'section',
      { class: 'group', 'data-type': t },
      h('h3', {}, t),
      h('h4', {}, 'Most specific'),
      h('div', { class: 'most' }, objectList(types[t].mostSpecific, `No ${t} covers this.`)),
      h('h4', {}, 'Less specific'),
      h('div', { class: 'less' }, objectList(types[t].lessSpecific, 'None.')),
      h('h4', {}, 'More specific, one level'),
      h('div', { class: 'more' }, objectList(types[t].moreSpecific, 'None.')),
    )),
  );
}

// An aut-num's routes (IPv4, IPv6) and the sets it is a member of.
export async function autnumSections(name) {
  const [routes, sets] = await Promise.all([settle(api.origin(name)), settle(api.sets(name))]);
  return [
    h('section', { class: 'routes' }, h('h2', {}, 'Routes originated'),
      routes.error ? errorBox(routes.error, 'routes')
        : objectList([...routes.value.route, ...routes.value.route6], 'No route object names this AS as its origin.')),
    memberOf(sets),
  ];
}

function memberOf(sets) {
  return h('section', { class: 'member-of' }, h('h2', {}, 'Member of'),
    sets.error ? errorBox(sets.error, 'sets')
      : sets.value.sets.length
        ? h('ul', { class: 'names' }, sets.value.sets.map((s) => h('li', {}, pathLink(s.path))))
        : h('p', { class: 'meta' }, 'No set lists this object.'));
}

// A set's members as it lists them, and, on request, expanded through the nested sets; its
// prefixes as a prefix-list generator gets them over whois.
export async function setSections(name) {
  const [one, sets] = await Promise.all([settle(api.members(name, false)), settle(api.sets(name))]);
  const body = h('div', { class: 'member-list' });
  const show = (answer) => {
    const m = answer.members;
    const list = h('ul', { class: 'names' });
    body.replaceChildren(
      h('p', { class: 'meta', 'data-members': String(m.length) }, answer.recursive
        ? `${m.length} members after expanding ${answer.sets.length} ${answer.sets.length === 1 ? 'set' : 'sets'}.` +
          (answer.depthExceeded ? ` Nesting deeper than ${answer.depthLimit} levels was not followed.` : '') +
          (answer.missing.length ? ` Not found: ${answer.missing.join(', ')}.` : '')
        : `${m.length} ${m.length === 1 ? 'member' : 'members'} listed.`),
      m.length ? list : null,
      m.length ? pagedList(list, m, (x) => h('li', {}, x.path ? pathLink(x.path) : x.name), { noun: 'members' }) : null,
    );
  };
  let button = null;
  if (one.error) {
    body.replaceChildren(errorBox(one.error, 'members'));
  } else {
    show(one.value);
    button = h('button', {
      type: 'button',
      class: 'expand',
      onclick: async () => {
        button.disabled = true;
        const all = await settle(api.members(name, true));
        if (all.error) body.replaceChildren(errorBox(all.error, 'members'));
        else show(all.value);
        button.remove();
      },
    }, 'Expand nested sets');
  }
  return [h('section', { class: 'members' }, h('h2', {}, 'Members'), button, body), prefixSection(name), memberOf(sets)];
}

// The answer of an IRR "!a" query: "A<length>", the prefixes separated by blanks, then "C";
// "C" alone or "D" for none; "F text" for an error.
export function irrPrefixes(text) {
  const lines = text.split('\n');
  if (lines[0].startsWith('F')) throw Object.assign(new Error(lines[0]), { kind: 'status', status: 400, text: lines[0].slice(1).trim() });
  if (!lines[0].startsWith('A')) return [];
  return lines[1].split(/\s+/).filter(Boolean);
}

// Every prefix of the routes that the set's members (expanded through nested sets) originate,
// IPv4 and IPv6 apart: what bgpq4 asks for with "!a4SET" and "!a6SET". Drawn after the rest of
// the page, since a large set has many.
function prefixSection(name) {
  const family = (v) => {
    const box = h('div', { class: 'prefix-family', 'data-family': String(v) }, h('h3', {}, `IPv${v}`),
      h('p', { class: 'meta loading' }, 'Loading…'));
    api.whois(`!a${v}${name}`).then((text) => {
      const prefixes = irrPrefixes(text);
      const list = h('ul', { class: 'names prefixes' });
      box.replaceChildren(box.firstChild,
        h('p', { class: 'meta', 'data-count': String(prefixes.length) }, prefixes.length
          ? `${prefixes.length} ${prefixes.length === 1 ? 'prefix' : 'prefixes'}.`
          : `No member originates an IPv${v} route.`),
        prefixes.length ? list : null,
        prefixes.length ? pagedList(list, prefixes, (p) => h('li', {}, h('code', {}, p)), { size: 500, noun: 'prefixes' }) : null);
    }, (err) => box.replaceChildren(box.firstChild, errorBox(err.status === 404 ? { ...err, text: 'the whois service answered nothing for this set' } : err, `IPv${v} prefixes`)));
    return box;
  };
  return h('section', { class: 'set-prefixes' }, h('h2', {}, 'Prefixes'),
    h('p', { class: 'meta' }, 'The prefixes of the route objects whose origin is a member, through nested sets, as ',
      h('code', {}, `bgpq4 -h <server> ${name}`), ' gets them over whois (',
      h('a', { href: `/api/whois?q=${encodeURIComponent('!a4' + name)}` }, 'IPv4'), ', ',
      h('a', { href: `/api/whois?q=${encodeURIComponent('!a6' + name)}` }, 'IPv6'), ').'),
    family(4), family(6));
}

// The objects that refer to this one, grouped by their type and the attribute that names it;
// `backlinks` (a promise of the object's back-links) stands in when the look-up fails.
export async function referencesSection(type, name, backlinks) {
  const got = await settle(api.references(type, name));
  const refs = got.error
    ? (await backlinks).map((p) => ({ path: p, type: p.split('/')[0], attributes: [] }))
    : got.value.references;
  const groups = new Map();
  for (const r of refs) {
    const key = `${r.type} · ${r.attributes.length ? r.attributes.join(', ') : 'other'}`;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(r.path);
  }
  const keys = naturalSort([...groups.keys()]);
  return h(
    'section',
    { class: 'backlinks' },
    h('h2', {}, `Referenced by (${refs.length})`),
    refs.length
      ? keys.map((k) => h('section', { class: 'refgroup' },
        h('h3', {}, k, h('span', { class: 'count' }, String(groups.get(k).length))),
        refList(naturalSort(groups.get(k)))))
      : h('p', { class: 'meta' }, 'No object refers to this one.'),
  );
}

function refList(paths) {
  const list = h('ul', { class: 'names' });
  return [list, pagedList(list, paths, (p) => h('li', {}, pathLink(p)), { noun: 'objects' })];
}
