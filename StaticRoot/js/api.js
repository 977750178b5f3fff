// Requests to the morvane API. Every failure becomes an ApiError with a kind the views can
// explain: "network" (no answer), "status" (an HTTP error answer) or "format" (not JSON).

const TIMEOUT_MS = 15000;
const enc = encodeURIComponent;

export class ApiError extends Error {
  constructor(kind, url, status = 0, text = '') {
    super(`${kind} ${status} ${url}`);
    this.kind = kind;
    this.url = url;
    this.status = status;
    this.text = text.trim();
  }
}

// One path segment that selects exactly `name`. A name that starts with "*" cannot be asked
// for exactly, so it becomes a substring pattern and the caller picks the exact key.
export function exactSegment(name) {
  return encodeURIComponent(name.startsWith('*') ? '*' + name : name);
}

async function request(url) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), TIMEOUT_MS);
  try {
    const answer = await fetch(url, { signal: abort.signal, cache: 'no-cache' });
    const text = await answer.text();
    if (!answer.ok) throw new ApiError('status', url, answer.status, text);
    return text;
  } catch (err) {
    if (err instanceof ApiError) throw err;
    throw new ApiError('network', url);
  } finally {
    clearTimeout(timer);
  }
}

export async function getText(url) {
  return request(url);
}

export async function getJSON(url) {
  const text = await request(url);
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError('format', url, 200, '');
  }
}

export const api = {
  types: () => getJSON('/api/registry/'),
  meta: () => getJSON('/api/registry/.meta'),
  typeList: (type) => getJSON(`/api/registry/${exactSegment(type)}`),
  object: (type, name, raw) =>
    getJSON(`/api/registry/${exactSegment(type)}/${exactSegment(name)}${raw ? '?raw' : ''}`),
  search: (typePattern, objectPattern) =>
    getJSON(`/api/registry/${encodeURIComponent(typePattern)}/${encodeURIComponent(objectPattern)}`),
  roa: () => getJSON('/api/roa/json'),
  roaFilters: () => getJSON('/api/roa/filter/46'),
  rootZone: () => getJSON('/api/dns/root-zone'),
  // The look-up engine: address and prefix, origin, set members, references, ROA validity.
  address: (prefix) => getJSON(`/api/lookup/address/${prefix.split('/').map(encodeURIComponent).join('/')}`),
  origin: (asn) => getJSON(`/api/lookup/origin/${encodeURIComponent(asn)}`),
  members: (set, recursive) =>
    getJSON(`/api/lookup/members/${encodeURIComponent(set)}${recursive ? '?recursive' : ''}`),
  sets: (name) => getJSON(`/api/lookup/sets/${encodeURIComponent(name)}`),
  references: (type, name) =>
    getJSON(`/api/lookup/references/${encodeURIComponent(type)}/${encodeURIComponent(name)}`),
  validity: (asn, prefix) =>
    getJSON(`/api/roa/validity/${encodeURIComponent(asn)}/${prefix.split('/').map(encodeURIComponent).join('/')}`),
  roaExcluded: () => getJSON('/api/roa/excluded'),
  // What the ROA compilation made of one route object: its entries, or why it gave none.
  roaRoute: (type, name) => getJSON(`/api/roa/routes/${enc(type)}/${enc(name)}`),
  problems: (mntner) => getJSON(`/api/registry/problems?mnt-by=${enc(mntner)}`),
  // The history index: an object's versions, one version, changes between commits, commits.
  history: (type, name) => getJSON(`/api/history/${enc(type)}/${enc(name)}`),
  version: (type, name, commit) => getJSON(`/api/history/${enc(type)}/${enc(name)}/${enc(commit)}`),
  changes: (from, to) => getJSON(`/api/changes/${enc(from)}/${enc(to)}`),
  commits: (limit, before) =>
    getJSON(`/api/commits?limit=${limit}${before ? '&before=' + enc(before) : ''}`),
  // One whois query line, answered as the whois service would (text).
  whois: (line) => getText(`/api/whois?q=${enc(line)}`),
};
