// A maintainer's page lists what the last load found wrong in the objects it maintains, so
// that the one who can mend them sees it without reading the server's log.

import { api } from './api.js';
import { errorBox, h, pagedList, pathLink } from './dom.js';

export async function problemsSection(mntner) {
  let got;
  try {
    got = await api.problems(mntner);
  } catch (err) {
    return h('section', { class: 'problems' }, h('h2', {}, 'Data problems'), errorBox(err, 'list of problems'));
  }
  const list = got.problems || [];
  const tbody = h('tbody');
  const pager = list.length ? pagedList(tbody, list, (p) => h('tr', {},
    h('td', {}, p.object.includes('/') ? pathLink(p.object) : p.object),
    h('td', {}, p.attribute || '(the whole object)'),
    h('td', {}, p.reason),
    h('td', { class: 'detail' }, p.detail || '')), { size: 200, noun: 'problems' }) : null;
  return h('section', { class: 'problems' },
    h('h2', {}, `Data problems (${list.length})`),
    list.length
      ? [h('p', { class: 'meta' }, `What the last load found wrong in the objects ${mntner} maintains.`),
        h('div', { class: 'scroll' }, h('table', { class: 'problems' },
          h('thead', {}, h('tr', {}, ['Object', 'Attribute', 'Problem', 'Detail'].map((t) => h('th', { scope: 'col' }, t)))),
          tbody)), pager]
      : h('p', { class: 'meta' }, `The last load found nothing wrong in the objects ${mntner} maintains.`),
    got.left_out ? h('p', { class: 'meta' }, `${got.left_out} further findings were not kept.`) : null);
}
