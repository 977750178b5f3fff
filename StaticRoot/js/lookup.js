// Sections built from the look-up engine: objects around an address or prefix, an aut-num's
// routes and sets, a set's members, and the objects that refer to one, grouped.

import { api } from './api.js';
import { collator, errorBox, h, objectHref, pathLink } from './dom.js';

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

// A set's members as it lists them, and, on request, expanded through the nested sets.
export async function setSections(name) {
  const [one, sets] = await Promise.all([settle(api.members(name, false)), settle(api.sets(name))]);
  const body = h('div', { class: 'member-list' });
  const show = (answer) => {
    const m = answer.members;
    body.replaceChildren(
      h('p', { class: 'meta', role: 'status' }, answer.recursive
        ? `${m.length} members after expanding ${answer.sets.length} ${answer.sets.length === 1 ? 'set' : 'sets'}.` +
          (answer.depthExceeded ? ` Nesting deeper than ${answer.depthLimit} levels was not followed.` : '') +
          (answer.missing.length ? ` Not found: ${answer.missing.join(', ')}.` : '')
        : `${m.length} ${m.length === 1 ? 'member' : 'members'} listed.`),
      m.length ? h('ul', { class: 'names' }, m.map((x) => h('li', {}, x.path ? pathLink(x.path) : x.name))) : null,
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
  return [h('section', { class: 'members' }, h('h2', {}, 'Members'), button, body), memberOf(sets)];
}

// The objects that refer to this one, grouped by their type and the attribute that names it.
export async function referencesSection(type, name, backlinks) {
  const got = await settle(api.references(type, name));
  const refs = got.error
    ? backlinks.map((p) => ({ path: p, type: p.split('/')[0], attributes: [] }))
    : got.value.references;
  const groups = new Map();
  for (const r of refs) {
    const key = `${r.type} · ${r.attributes.length ? r.attributes.join(', ') : 'other'}`;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(r.path);
  }
  const keys = [...groups.keys()].sort(collator.compare);
  return h(
    'section',
    { class: 'backlinks' },
    h('h2', {}, `Referenced by (${refs.length})`),
    refs.length
      ? keys.map((k) => h('section', { class: 'refgroup' },
        h('h3', {}, k, h('span', { class: 'count' }, String(groups.get(k).length))),
        h('ul', { class: 'names' }, groups.get(k).sort(collator.compare).map((p) => h('li', {}, pathLink(p))))))
      : h('p', { class: 'meta' }, 'No object refers to this one.'),
  );
}
