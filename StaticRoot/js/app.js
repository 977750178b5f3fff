// The explorer's entry: hash routes, so that the address bar names what is shown and back,
// forward and bookmarks work without the server knowing any page but index.html.
//
//   #/                      types and their object counts
//   #/search/TEXT           objects whose path contains TEXT
//   #/type/TYPE[?q=FILTER]  the objects of one type
//   #/object/TYPE/NAME[?raw]
//   #/history/TYPE/NAME[?from=COMMIT&to=COMMIT]   versions and the difference of two
//   #/changes                                     the newest commits
//   #/roa[?asn=ASN&prefix=PREFIX]                 with a validity check  #/dns

import { api } from './api.js';
import { errorBox, h } from './dom.js';
import { searchView, typesView, typeView, objectView } from './registry.js';
import { roaView } from './roa.js';
import { dnsView } from './dns.js';
import { changesView, historyView } from './history.js';

const main = document.getElementById('main');
const searchInput = document.getElementById('q');
let generation = 0;
// What each view shows, for its error messages.
const WHAT = {
  types: 'types', search: 'objects', type: 'type', object: 'object', dns: 'root zone',
  history: 'history of this object', changes: 'recent changes',
};
let navigated = false;

function parseRoute(hash) {
  let s = hash.startsWith('#') ? hash.slice(1) : hash;
  if (!s.startsWith('/')) s = '/';
  const q = s.indexOf('?');
  const query = new URLSearchParams(q >= 0 ? s.slice(q + 1) : '');
  const path = q >= 0 ? s.slice(0, q) : s;
  const segs = path.split('/').slice(1);
  if (segs.length && segs[segs.length - 1] === '') segs.pop();
  return { segs: segs.map(decodeURIComponent), query };
}

function pick(segs) {
  const [head, ...rest] = segs;
  if (!head) return ['types', typesView, []];
  if (head === 'search' && rest.length === 1) return ['search', searchView, rest];
  if (head === 'type' && rest.length === 1) return ['type', typeView, rest];
  if (head === 'object' && rest.length === 2) return ['object', objectView, rest];
  if (head === 'history' && rest.length === 2) return ['history', historyView, rest];
  if (head === 'changes' && !rest.length) return ['changes', changesView, []];
  if (head === 'roa' && !rest.length) return ['roa', roaView, []];
  if (head === 'dns' && !rest.length) return ['dns', dnsView, []];
  return null;
}

function notFound() {
  return h(
    'div',
    { class: 'error', role: 'alert' },
    h('strong', {}, 'This address names no page of the explorer.'),
    h('p', {}, h('a', { href: '#/' }, 'Go to the list of types')),
  );
}

async function render() {
  const mine = ++generation;
  const alive = () => mine === generation;
  main.setAttribute('aria-busy', 'true');
  delete main.dataset.view;
  let route;
  try {
    route = pick(parseRoute(location.hash).segs);
  } catch {
    route = null; // a malformed percent escape
  }
  const [name, view, args] = route || ['missing', null, []];
  searchInput.value = name === 'search' ? args[0] : '';
  markNav(name);
  main.replaceChildren(h('p', { class: 'loading' }, 'Loading…'));
  refreshCommit();
  let node;
  try {
    node = view ? await view(...args, parseRoute(location.hash).query, alive) : notFound();
  } catch (err) {
    if (!err.kind) console.error(err);
    node = errorBox(err.kind ? err : { kind: 'status', text: String(err) }, WHAT[name] || 'page');
  }
  if (!alive()) return;
  main.replaceChildren(node);
  document.title = (node.dataset?.title ? node.dataset.title + ' · ' : '') + 'KYVO registry explorer';
  main.dataset.view = view ? name : 'missing';
  main.setAttribute('aria-busy', 'false');
  performance.mark('view-rendered');
  // Move focus to the new heading so keyboard and screen-reader users start there.
  if (navigated) (main.querySelector('h1') || main).focus({ preventScroll: false });
  navigated = true;
}

function markNav(name) {
  const section = ['roa', 'dns', 'changes'].includes(name) ? name : 'types';
  for (const a of document.querySelectorAll('[data-nav]')) {
    if (a.dataset.nav === section) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
}

async function refreshCommit() {
  const el = document.getElementById('commit');
  try {
    const meta = await api.meta();
    const commit = meta.Commit || '';
    el.replaceChildren('Registry commit: ', h('code', { title: commit }, commit || 'unknown'));
  } catch (err) {
    el.replaceChildren(
      err.kind === 'network' ? 'Registry commit: server unreachable' : 'Registry commit: unknown',
    );
  }
}

function go(hash) {
  if (location.hash === hash) render();
  else location.hash = hash;
}

document.getElementById('search-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const text = searchInput.value.trim();
  go(text ? `#/search/${encodeURIComponent(text)}` : '#/');
});

document.getElementById('skip').addEventListener('click', (e) => {
  e.preventDefault();
  main.focus();
});

// "/" jumps to the search box from anywhere but a text field.
document.addEventListener('keydown', (e) => {
  if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  if (t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t.isContentEditable) {
    return;
  }
  e.preventDefault();
  searchInput.focus();
  searchInput.select();
});

window.addEventListener('hashchange', render);
render();
