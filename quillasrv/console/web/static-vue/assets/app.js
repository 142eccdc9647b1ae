// The console's browser application: sign-in with a web token, databases,
// collections, documents and queries through the JSON API.
(function () {
  'use strict';
  const state = { token: sessionStorage.getItem('quilladb_token') || '', db: '', coll: '' };
  const $ = (id) => document.getElementById(id);

  function csrfToken() {
    const m = document.cookie.match(/(?:^|;\s*)_csrf=([^;]+)/);
    return m ? decodeURIComponent(m[1]) : '';
  }

  async function api(method, path, body) {
    const headers = { 'X-CSRF-Token': csrfToken() };
    if (state.token) headers['Authorization'] = 'Bearer ' + state.token;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(path, {
      method, headers, credentials: 'same-origin',
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch (e) { data = text; }
    if (res.status === 401 && path !== '/api/auth/login') signedOut();
    if (!res.ok) throw new Error((data && data.message) || res.statusText);
    return data;
  }

  function status(text) { $('status').textContent = text || ''; }

  function signedOut() {
    state.token = '';
    sessionStorage.removeItem('quilladb_token');
    $('login-view').hidden = false;
    $('app-view').hidden = true;
    $('logout').hidden = true;
    $('who').textContent = '';
  }

  async function signedIn() {
    $('login-view').hidden = true;
    $('app-view').hidden = false;
    $('logout').hidden = false;
    try {
      const claims = JSON.parse(atob(state.token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/')));
      $('who').textContent = claims.sub + ' (' + claims.role + ')';
    } catch (e) { /* the name is only shown */ }
    await loadDatabases();
  }

  function fill(list, items, active, onPick) {
    list.replaceChildren();
    for (const item of items) {
      const li = document.createElement('li');
      li.textContent = item.label;
      li.dataset.name = item.name;
      if (item.name === active) li.classList.add('active');
      li.addEventListener('click', () => onPick(item.name));
      list.appendChild(li);
    }
  }

  async function loadDatabases() {
    const dbs = await api('GET', '/api/v1/databases');
    fill($('databases'), (dbs || []).map((d) => ({ name: d._id, label: d._id })), state.db, pickDatabase);
  }

  async function pickDatabase(name) {
    state.db = name;
    state.coll = '';
    $('current-db').textContent = name;
    $('current-coll').textContent = '';
    await loadDatabases();
    await loadCollections();
  }

  async function loadCollections() {
    if (!state.db) return;
    const colls = await api('GET', '/api/v1/databases/' + encodeURIComponent(state.db) + '/collections');
    fill($('collections'), (colls || []).map((c) => ({ name: c.name, label: c.name + ' (' + c.document_count + ')' })),
      state.coll, pickCollection);
  }

  async function pickCollection(name) {
    state.coll = name;
    $('current-coll').textContent = name;
    await loadCollections();
    await runQuery();
  }

  function collPath() {
    return '/api/v1/databases/' + encodeURIComponent(state.db) + '/collections/' + encodeURIComponent(state.coll);
  }

  async function runQuery() {
    if (!state.db || !state.coll) { status('Pick a database and a collection first'); return; }
    const body = { query: $('query-text').value, limit: Number($('query-limit').value) || 100 };
    const sort = $('query-sort').value.trim();
    if (sort) body.sort = { [sort]: 'asc' };
    const r = await api('POST', collPath() + '/documents/query', body);
    $('query-info').textContent = r.executedQuery + ' \u2014 ' + r.count + ' document(s)';
    $('results').textContent = JSON.stringify(r.documents || [], null, 2);
  }

  function guard(fn) {
    return async (ev) => {
      if (ev) ev.preventDefault();
      status('');
      try { await fn(); } catch (e) { status(e.message); }
    };
  }

  $('login-form').addEventListener('submit', guard(async () => {
    const r = await api('POST', '/api/auth/login', { username: $('username').value, password: $('password').value });
    state.token = r.token;
    sessionStorage.setItem('quilladb_token', r.token);
    await signedIn();
  }));
  $('logout').addEventListener('click', guard(async () => {
    try { await api('POST', '/api/auth/logout'); } finally { signedOut(); }
  }));
  $('db-form').addEventListener('submit', guard(async () => {
    const name = $('db-name').value.trim();
    if (!name) return;
    await api('POST', '/api/v1/databases', { name });
    $('db-name').value = '';
    await pickDatabase(name);
  }));
  $('coll-form').addEventListener('submit', guard(async () => {
    const name = $('coll-name').value.trim();
    if (!name || !state.db) return;
    await api('POST', '/api/v1/databases/' + encodeURIComponent(state.db) + '/collections', { name });
    $('coll-name').value = '';
    await pickCollection(name);
  }));
  $('doc-form').addEventListener('submit', guard(async () => {
    if (!state.db || !state.coll) { status('Pick a database and a collection first'); return; }
    const doc = JSON.parse($('doc-body').value);
    const r = await api('POST', collPath() + '/documents', doc);
    status('Created ' + r.id);
    await loadCollections();
    await runQuery();
  }));
  $('query-form').addEventListener('submit', guard(runQuery));

  // Any request gives the page its CSRF cookie; the page itself did.
  if (state.token) guard(signedIn)(); else signedOut();
})();
