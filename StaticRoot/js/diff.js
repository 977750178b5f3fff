// The difference of two versions of an object, attribute by attribute in file order, as a
// table of kept, removed and added lines; long runs of kept lines fold to a few around changes.

import { h, pagedList } from './dom.js';

const CONTEXT = 3;
// Beyond this many cells the middle part is taken as all removed and all added: a set of
// thousands of members rewritten at once needs no exact alignment.
const MAX_CELLS = 4_000_000;

const line = ([key, value]) => `${key}:\u0000${value}`;

// Edit script of a against b: [op, attribute] with op ' ', '-' or '+'.
export function diffAttributes(a, b) {
  const x = a.map(line);
  const y = b.map(line);
  let start = 0;
  while (start < x.length && start < y.length && x[start] === y[start]) start++;
  let endX = x.length;
  let endY = y.length;
  while (endX > start && endY > start && x[endX - 1] === y[endY - 1]) { endX--; endY--; }
  const ops = [];
  for (let i = 0; i < start; i++) ops.push([' ', a[i]]);
  const n = endX - start;
  const m = endY - start;
  if (n * m > MAX_CELLS) {
    for (let i = start; i < endX; i++) ops.push(['-', a[i]]);
    for (let j = start; j < endY; j++) ops.push(['+', b[j]]);
  } else {
    // Longest common subsequence of the middle parts, walked from the front.
    const w = m + 1;
    const len = new Uint32Array((n + 1) * w);
    for (let i = n - 1; i >= 0; i--) {
      for (let j = m - 1; j >= 0; j--) {
        len[i * w + j] = x[start + i] === y[start + j]
          ? len[(i + 1) * w + j + 1] + 1
          : Math.max(len[(i + 1) * w + j], len[i * w + j + 1]);
      }
    }
    let i = 0;
    let j = 0;
    while (i < n || j < m) {
      // Where both keep the subsequence as long, the removal goes first, as diff shows it.
      if (i < n && j < m && x[start + i] === y[start + j]) { ops.push([' ', a[start + i]]); i++; j++; }
      else if (i < n && (j === m || len[(i + 1) * w + j] >= len[i * w + j + 1])) { ops.push(['-', a[start + i]]); i++; }
      else { ops.push(['+', b[start + j]]); j++; }
    }
  }
  for (let i = endX; i < x.length; i++) ops.push([' ', a[i]]);
  return ops;
}

const CLASS = { ' ': 'same', '-': 'del', '+': 'add' };
const SIGN = { ' ': '', '-': '−', '+': '+' };

function row([op, [key, value]]) {
  return h('tr', { class: CLASS[op] },
    h('td', { class: 'sign', 'aria-label': op === '-' ? 'removed' : op === '+' ? 'added' : null }, SIGN[op]),
    h('th', { scope: 'row' }, key), h('td', {}, value));
}

// Kept lines further than CONTEXT from a change become one row saying how many were left out.
function folded(ops) {
  const near = new Uint8Array(ops.length);
  ops.forEach(([op], i) => {
    if (op === ' ') return;
    for (let k = Math.max(0, i - CONTEXT); k <= Math.min(ops.length - 1, i + CONTEXT); k++) near[k] = 1;
  });
  const out = [];
  for (let i = 0; i < ops.length;) {
    if (near[i]) { out.push(ops[i++]); continue; }
    let j = i;
    while (j < ops.length && !near[j]) j++;
    out.push({ skipped: j - i });
    i = j;
  }
  return out;
}

export function diffTable(a, b) {
  const ops = diffAttributes(a, b);
  const changed = ops.some(([op]) => op !== ' ');
  const items = changed ? folded(ops) : ops;
  const tbody = h('tbody');
  const render = (item) => item.skipped
    ? h('tr', { class: 'skipped' }, h('td', { colspan: '3' }, `… ${item.skipped} unchanged ${item.skipped === 1 ? 'line' : 'lines'}`))
    : row(item);
  const table = h('table', { class: 'diff' },
    h('caption', { class: 'visually-hidden' }, 'Attributes in file order, removed and added ones marked'), tbody);
  const pager = pagedList(tbody, items, render, { size: 500, noun: 'lines' });
  const summary = changed
    ? `${ops.filter(([op]) => op === '-').length} removed, ${ops.filter(([op]) => op === '+').length} added.`
    : ops.length ? 'The two versions have the same attributes.' : 'Neither version has attributes.';
  return h('div', { class: 'diff-view' }, h('p', { class: 'meta', 'data-summary': '' }, summary), table, pager);
}
