// Views of the registry's git history: an object's "last changed" line, its versions with the
// difference of any two, a deleted object's last version, and the recent commits.

import { api } from './api.js';
import { attributeTable, errorBox, h, objectHref, timeNode } from './dom.js';
import { diffTable } from './diff.js';

const enc = encodeURIComponent;

export function historyHref(type, name, from, to) {
  const q = new URLSearchParams();
  if (from) q.set('from', from);
  if (to) q.set('to', to);
  const qs = q.toString();
  return `#/history/${enc(type)}/${enc(name)}${qs ? '?' + qs : ''}`;
}

const short = (commit) => String(commit).slice(0, 10);

function settle(promise) {
  return promise.then((value) => ({ value }), (error) => ({ error }));
}

// "Last changed 1 Jan 2024 by Alice: fix origin · History (3 versions)", or why it is unknown.
export async function lastChanged(type, name) {
  const got = await settle(api.history(type, name));
  const line = (...parts) => h('p', { class: 'meta last-changed' }, ...parts);
  if (got.error) {
    if (got.error.status === 503) return line('The history is being indexed; the last change shows once it is ready.');
    return line('No change of this object is in the history.');
  }
  const versions = got.value.versions || [];
  if (!versions.length) return line('No change of this object is in the history.');
  const v = versions[0];
  return line('Last changed ', timeNode(new Date(v.time)), ` by ${v.author}: `, h('q', {}, v.subject), ' · ',
    h('a', { href: historyHref(type, name), 'data-link': 'history' },
      `History (${versions.length} ${versions.length === 1 ? 'version' : 'versions'})`));
}

// The attributes of one version, none for a deletion (or a commit before the object existed).
async function versionAttributes(type, name, version) {
  if (!version || version.change === 'deleted') return [];
  const data = await api.version(type, name, version.commit);
  return Object.values(data)[0] || [];
}

export async function historyView(type, name, query) {
  const { versions = [] } = await api.history(type, name);
  const byCommit = new Map(versions.map((v, i) => [v.commit, i]));
  // Newest first: by default the newest version against the one before it.
  const toAt = byCommit.get(query.get('to')) ?? 0;
  const fromAt = query.has('from') ? byCommit.get(query.get('from')) : toAt + 1;
  const [a, b] = await Promise.all([
    versionAttributes(type, name, versions[fromAt]), versionAttributes(type, name, versions[toAt])]);
  const path = `${type}/${name}`;
  const pick = (side, i) => h('input', {
    type: 'radio', name: side, value: versions[i].commit, checked: (side === 'from' ? fromAt : toAt) === i,
    'aria-label': `${side === 'from' ? 'Compare from' : 'Compare to'} ${short(versions[i].commit)}`,
    onchange: (e) => {
      const form = e.target.form;
      location.hash = historyHref(type, name, form.elements.from.value, form.elements.to.value);
    },
  });
  const rows = versions.map((v, i) => h('tr', { class: i === toAt || i === fromAt ? 'picked' : null },
    h('td', { class: 'from' }, pick('from', i)), h('td', { class: 'to' }, pick('to', i)),
    h('td', {}, timeNode(new Date(v.time))),
    h('td', { class: `change ${v.change}` }, v.change),
    h('td', {}, v.author),
    h('td', {}, v.subject),
    h('td', {}, h('a', { href: historyHref(type, name, versions[i + 1]?.commit || '', v.commit), title: v.commit }, h('code', {}, short(v.commit)))),
  ));
  const title = (i) => (i === undefined ? 'nothing' : `${short(versions[i].commit)} (${versions[i].change})`);
  return h(
    'article',
    { class: 'history', 'data-title': `History of ${path}` },
    h('h1', { tabindex: '-1' }, `History of ${name}`),
    h('p', { class: 'meta' }, 'Type ', type, ' · ', h('a', { href: objectHref(type, name) }, 'the object as loaded'),
      ` · ${versions.length} ${versions.length === 1 ? 'version' : 'versions'}, newest first`),
    h('form', { class: 'versions', onsubmit: (e) => e.preventDefault() },
      h('div', { class: 'scroll' }, h('table', { class: 'versions' },
        h('caption', {}, 'Pick two versions to compare: the one to compare from and the one to compare to.'),
        h('thead', {}, h('tr', {}, ['From', 'To', 'Date', 'Change', 'Author', 'Subject', 'Commit'].map((t) => h('th', { scope: 'col' }, t)))),
        h('tbody', {}, rows)))),
    h('h2', {}, `Difference from ${title(fromAt)} to ${title(toAt)}`),
    diffTable(a, b),
  );
}

// A name that the registry does not hold but the history does: the last version it had.
export async function deletedObject(type, name) {
  const got = await settle(api.history(type, name));
  const versions = got.value?.versions || [];
  if (!versions.length || versions[0].change !== 'deleted') return null;
  const gone = versions[0];
  const last = versions.find((v) => v.change !== 'deleted');
  const attrs = last ? await versionAttributes(type, name, last) : [];
  return h('section', { class: 'deleted' },
    h('p', { class: 'notice' }, h('strong', {}, 'This object was deleted'), ' on ', timeNode(new Date(gone.time)),
      ` by ${gone.author}: `, h('q', {}, gone.subject), ' · ', h('a', { href: historyHref(type, name), 'data-link': 'history' }, 'History')),
    last ? h('h2', {}, `Its last version, as commit ${short(last.commit)} stored it`) : null,
    last ? attributeTable(attrs, true) : null);
}

// Deleted objects named exactly by a search text: "type/name", or a name of any type as typed
// or in capitals (the usual form of handles and set names).
export async function deletedMatches(text, types) {
  if (!text || /\s/.test(text) || text.length < 2) return [];
  const slash = text.indexOf('/');
  const wanted = slash > 0 && slash === text.lastIndexOf('/')
    ? [[text.slice(0, slash), text.slice(slash + 1)]]
    : slash >= 0 ? [] : types.flatMap((t) => [...new Set([text, text.toUpperCase()])].map((n) => [t, n]));
  const found = await Promise.all(wanted.map(async ([t, n]) => {
    const got = await settle(api.history(t, n));
    const v = got.value?.versions;
    return v?.length && v[0].change === 'deleted' ? { type: t, name: n, when: v[0].time } : null;
  }));
  return found.filter(Boolean);
}

const COMMITS_PAGE = 30;

// The newest commits, each with what it did; commits the server loads later are put on top as
// the event stream tells of them.
export async function changesView() {
  const got = await api.commits(COMMITS_PAGE);
  const list = h('ol', { class: 'commits' }, got.commits.map((c) => commitItem(c)));
  const live = h('p', { class: 'meta live', role: 'status' });
  const empty = h('p', { class: 'meta' }, 'The history holds no commit.');
  empty.hidden = got.commits.length > 0;
  listen(live, got.commits[0]?.commit, (c) => {
    if (list.querySelector(`li[data-commit="${CSS.escape(c.commit)}"]`)) return;
    list.prepend(commitItem(c, true));
    empty.hidden = true;
  });
  return h('section', { class: 'changes', 'data-title': 'Recent changes' },
    h('h1', { tabindex: '-1' }, 'Recent changes'),
    h('p', { class: 'meta' }, `The newest commits of the ${got.total} the server has served, newest first.`),
    live, list, empty);
}

// The server's event stream, from the newest commit listed on, so that none loaded between the
// list and the stream is missed. Without a stream (404, an error before it opened) the list is
// as new as the page, and the page says nothing about it.
function listen(live, newest, add) {
  if (typeof EventSource !== 'function') return;
  const source = new EventSource(`/api/events${newest ? '?lastEventId=' + enc(newest) : ''}`);
  let top = newest;
  let opened = false;
  source.addEventListener('open', () => {
    opened = true;
    live.textContent = 'New commits appear here as the server loads them.';
  });
  source.addEventListener('message', (e) => {
    let event;
    try {
      event = JSON.parse(e.data);
    } catch {
      return;
    }
    if (typeof event?.commit !== 'string') return;
    const o = event.objects || {};
    // Events come oldest first along the first-parent line: the one before is the parent.
    add({ commit: event.commit, parent: top || null, time: event.time, author: event.author,
      subject: event.subject, added: o.added, modified: o.modified, deleted: o.deleted, roa: event.roa });
    top = event.commit;
  });
  source.addEventListener('error', () => {
    if (opened && source.readyState !== EventSource.CLOSED) return; // the browser reconnects
    source.close();
    live.textContent = '';
  });
  window.addEventListener('hashchange', () => source.close(), { once: true });
}

function commitItem(c, arrived = false) {
  const objects = h('div', { class: 'objects' });
  const counts = [['added', c.added], ['modified', c.modified], ['deleted', c.deleted]]
    .filter(([, n]) => n).map(([k, n]) => `${n} ${k}`).join(', ') || 'no object files';
  const roa = c.roa && (c.roa.announced || c.roa.withdrawn)
    ? ` · ROA: ${c.roa.announced} announced, ${c.roa.withdrawn} withdrawn` : '';
  let shown = false;
  const button = c.parent ? h('button', {
    type: 'button',
    class: 'expand',
    'aria-expanded': 'false',
    onclick: async () => {
      shown = !shown;
      button.setAttribute('aria-expanded', String(shown));
      if (!shown) return objects.replaceChildren();
      const got = await settle(api.changes(c.parent, c.commit));
      objects.replaceChildren(got.error ? errorBox(got.error, 'changes') : changedObjects(got.value.changes));
    },
  }, 'Objects') : null;
  return h('li', { 'data-commit': c.commit, 'data-live': arrived || null },
    h('p', {}, h('strong', {}, c.subject), ' ', h('code', { title: c.commit }, short(c.commit)),
      arrived ? h('span', { class: 'tag' }, 'new') : null),
    h('p', { class: 'meta' }, timeNode(new Date(c.time)), ` by ${c.author} · ${counts}${roa} `, button),
    objects);
}

function changedObjects(changes) {
  if (!changes.length) return h('p', { class: 'meta' }, 'No object changed its attributes.');
  return h('ul', { class: 'names' }, changes.map((c) => {
    const [type, ...rest] = c.object.split('/');
    const name = rest.join('/');
    return h('li', {}, h('span', { class: `change ${c.change}` }, c.change), ' ',
      h('a', { href: c.change === 'deleted' ? historyHref(type, name) : objectHref(type, name) }, c.object));
  }));
}
