// DOM building for the explorer. Registry text only ever enters the page as text nodes, so a
// value that holds markup shows as its characters; nothing here assigns HTML.

// h('a', {href: '#/'}, 'text', node): attributes are set one by one, children that are not
// nodes become text nodes.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') el.className = value;
    else if (name.startsWith('on')) el.addEventListener(name.slice(2), value);
    else el.setAttribute(name, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

const enc = encodeURIComponent;

export function objectHref(type, name, raw = false) {
  return `#/object/${enc(type)}/${enc(name)}${raw ? '?raw' : ''}`;
}

export function typeHref(type, filter = '') {
  return `#/type/${enc(type)}${filter ? '?q=' + enc(filter) : ''}`;
}

// Splits a registry path into type and object name: exactly one slash, both parts non-empty.
export function splitPath(path) {
  const parts = path.split('/');
  if (parts.length !== 2 || !parts[0] || !parts[1]) return null;
  return { type: parts[0], name: parts[1] };
}

export function pathLink(path) {
  const p = splitPath(path);
  return p ? h('a', { href: objectHref(p.type, p.name) }, path) : h('span', {}, path);
}

// Link markup "[text](type/name)": the server wraps a whole value that names another object,
// and remarks may carry the same form inline. Only a registry path becomes a link, and always
// to a route of the explorer; any other target stays text.
const WHOLE = /^\[([\s\S]*)\]\(([^\s()/]+\/[^\s()/]+)\)$/;
const INLINE = /\[([^[\]\n]*)\]\(([^\s()/]+\/[^\s()/]+)\)/g;

export function valueNodes(value, key = '') {
  const whole = WHOLE.exec(value);
  if (whole) return [markupLink(whole[1], whole[2])];
  if (key === 'e-mail' && EMAIL.test(value.trim())) {
    return [outsideLink('mailto:' + value.trim(), value)];
  }
  const nodes = [];
  let last = 0;
  for (const m of value.matchAll(INLINE)) {
    if (m.index > last) nodes.push(...webNodes(value.slice(last, m.index)));
    nodes.push(markupLink(m[1], m[2]));
    last = m.index + m[0].length;
  }
  if (last < value.length) nodes.push(...webNodes(value.slice(last)));
  return nodes;
}

// Web addresses and mail addresses written out in a value: only these three schemes become
// links, the link's text is the address as written, and a closing bracket or full stop after
// it stays text.
const WEB = /\b(?:https?:\/\/|mailto:)[^\s<>"'`]+/gi;
const EMAIL = /^[^\s@<>"'`()[\]]+@[^\s@<>"'`()[\]]+\.[a-z]{2,}$/i;

function webNodes(text) {
  const nodes = [];
  let last = 0;
  for (const m of text.matchAll(WEB)) {
    let url = m[0];
    while (/[.,;:!?)\]]$/.test(url) && !(url.endsWith(')') && url.split('(').length > url.split(')').length - 1)) {
      url = url.slice(0, -1);
    }
    if (m.index > last) nodes.push(text.slice(last, m.index));
    nodes.push(outsideLink(url, url));
    last = m.index + url.length;
  }
  if (last < text.length) nodes.push(text.slice(last));
  return nodes;
}

export function outsideLink(href, text) {
  const scheme = href.slice(0, href.indexOf(':') + 1).toLowerCase();
  if (!['http:', 'https:', 'mailto:'].includes(scheme)) return text;
  return h('a', { href, rel: 'noopener noreferrer nofollow', class: 'outside' }, text);
}

function markupLink(text, path) {
  const p = splitPath(path);
  return h('a', { href: objectHref(p.type, p.name), title: path }, text);
}

// The server's reason as a sentence: "not an AS number" becomes "Not an AS number."
export function sentence(text) {
  const t = String(text || '').trim();
  if (!t) return '';
  return t[0].toUpperCase() + t.slice(1) + (/[.!?]$/.test(t) ? '' : '.');
}

// The message for a failed request, written for the operator in front of the page: what went
// wrong and what to do, in words; the status code only where it helps to look further.
export function errorBox(err, what) {
  let title;
  let detail;
  if (err.kind === 'network') {
    title = 'The server cannot be reached.';
    detail = `The request for ${err.url} got no answer. Check that morvane is running, then reload the page.`;
  } else if (err.kind === 'format') {
    title = 'The server sent an answer the explorer cannot read.';
    detail = `${err.url} did not answer JSON.`;
  } else if (err.status === 404) {
    title = `No ${what} found.`;
    detail = sentence(err.text) || `Nothing is there for ${err.url}.`;
  } else if (err.status === 503) {
    title = `The ${what} is not available yet.`;
    detail = sentence(err.text) || 'The server has not built it yet; try again in a moment.';
  } else if (err.status === 400) {
    title = `The ${what} could not be looked up.`;
    detail = sentence(err.text) || 'The server could not use what was asked for.';
  } else if (err.status >= 500) {
    title = `The server failed to give the ${what}.`;
    detail = `${sentence(err.text)} Try again in a moment; the server's log says more.`.trim();
  } else {
    title = `The ${what} could not be shown.`;
    detail = sentence(err.text) || String(err.url || err);
  }
  return h('div', { class: 'error', role: 'alert' }, h('strong', {}, title), h('p', {}, detail));
}

// A long list shown a page at a time: the first `size` items at once, more on request, so that
// a set of many thousands is usable as soon as its first page is drawn. `render` makes one
// item's node; `parent` (a <ul>, a <tbody>) receives them.
export function pagedList(parent, items, render, { size = 200, noun = 'items' } = {}) {
  let shown = 0;
  const status = h('span', { class: 'meta', role: 'status' });
  const more = h('button', { type: 'button', class: 'more' });
  const all = h('button', { type: 'button', class: 'more' }, `Show all ${items.length.toLocaleString('en')}`);
  const bar = h('div', { class: 'pager' }, status, more, all);
  const grow = (n) => {
    const end = Math.min(items.length, shown + n);
    const nodes = [];
    for (let i = shown; i < end; i++) nodes.push(render(items[i], i));
    parent.append(...nodes);
    shown = end;
    const left = items.length - shown;
    status.textContent = `${shown.toLocaleString('en')} of ${items.length.toLocaleString('en')} ${noun} shown.`;
    more.textContent = `Show ${Math.min(size, left).toLocaleString('en')} more`;
    bar.hidden = left === 0;
    all.hidden = left <= size;
  };
  more.addEventListener('click', () => grow(size));
  all.addEventListener('click', () => grow(items.length));
  parent.replaceChildren();
  grow(size);
  return bar;
}

// Intl objects load locale data when made, so they are made on first use rather than at
// start, which would delay the first view.
let dateFormat;

// A <time> element in the reader's local time zone.
export function timeNode(date) {
  if (Number.isNaN(date.getTime())) return h('span', {}, 'unknown');
  dateFormat ??= new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'long' });
  return h('time', { datetime: date.toISOString() }, dateFormat.format(date));
}

// Natural order, so that AS4242420010 follows AS4242420009 and 172.20.10.0 follows 172.20.9.0,
// ignoring letter case. Each run of digits becomes its length (two digits) and its digits
// without leading zeros, so plain string comparison of the keys gives the order: a set or a
// type of tens of thousands sorts in a few tens of milliseconds, where Intl.Collator's numeric
// comparison takes several times as long.
export function naturalKey(s) {
  let out = '';
  let from = 0;
  for (let i = 0; i < s.length;) {
    if (!isDigit(s.charCodeAt(i))) { i++; continue; }
    let j = i;
    while (j < s.length - 1 && s.charCodeAt(j) === 48 && isDigit(s.charCodeAt(j + 1))) j++;
    let k = j;
    while (k < s.length && isDigit(s.charCodeAt(k))) k++;
    const len = k - j;
    out += s.slice(from, i) + String.fromCharCode(48 + ((len / 10) | 0), 48 + (len % 10)) + s.slice(j, k);
    from = i = k;
  }
  return (from ? out + s.slice(from) : s).toLowerCase();
}

const isDigit = (c) => c >= 48 && c <= 57;
const byKey = (a, b) => (a.k < b.k ? -1 : a.k > b.k ? 1 : a.t < b.t ? -1 : a.t > b.t ? 1 : 0);

// `items` in natural order of `text(item)`, as a new array; each key is made once.
export function naturalSort(items, text = (x) => x) {
  const keyed = items.map((item) => {
    const t = text(item);
    return { k: naturalKey(t), t, item };
  });
  keyed.sort(byKey);
  return keyed.map((x) => x.item);
}

export function naturalCompare(a, b) {
  return byKey({ k: naturalKey(a), t: a }, { k: naturalKey(b), t: b });
}

export function table(headings, rows, caption, cls) {
  return h(
    'div',
    { class: 'scroll' },
    h(
      'table',
      { class: cls },
      caption ? h('caption', {}, caption) : null,
      h('thead', {}, h('tr', {}, headings.map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, rows),
    ),
  );
}

// An input that calls `onFilter` with its text as the reader types.
export function filterInput(label, value, onFilter) {
  const id = `filter-${Math.random().toString(36).slice(2)}`;
  const input = h('input', {
    type: 'search',
    id,
    value,
    autocomplete: 'off',
    spellcheck: 'false',
    oninput: () => onFilter(input.value),
  });
  return h('div', { class: 'filter' }, h('label', { for: id }, label), input);
}

// An object's attributes in file order; a set of thousands of members shows a page of them.
export function attributeTable(attributes, raw) {
  if (!attributes.length) return h('p', { class: 'meta' }, 'This object has no attributes.');
  const tbody = h('tbody');
  const pager = pagedList(tbody, attributes, ([key, value]) =>
    h('tr', {}, h('th', { scope: 'row' }, key), h('td', {}, raw ? value : valueNodes(value, key))),
  { size: 100, noun: 'attributes' });
  return h('div', {},
    h('table', { class: 'attributes' }, h('caption', { class: 'visually-hidden' }, 'Attributes in file order'), tbody),
    pager);
}
