// Passkeys in the demo's pages: sign-in on the login page (without a user
// name, or in place of the one-time code), "Add a passkey" and the list of
// one's passkeys on the session page, everybody's on the administrator's page.
// Every request goes to /passkey.cgi as a form POST; a signed-in page's
// requests carry the request token in the header X-VELK-TOKEN (the page
// names it in data-token), never in an address.
'use strict';

(function () {
  const supported = window.PublicKeyCredential &&
      typeof PublicKeyCredential.parseCreationOptionsFromJSON === 'function' &&
      typeof PublicKeyCredential.parseRequestOptionsFromJSON === 'function';

  async function call(op, fields, token) {
    const headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
    if (token) headers['X-VELK-TOKEN'] = token;
    const query = op === 'signin' ? 'op=signin&enable_velk_token=yes' : 'op=' + op;
    const res = await fetch('/passkey.cgi?' + query, {
      method: 'POST', headers, credentials: 'same-origin',
      body: new URLSearchParams(fields || {}).toString(),
    });
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    if (!res.ok || data === null || data.ok === false) {
      const err = new Error((data && data.error) || ('HTTP ' + res.status));
      err.code = data && data.code;
      err.status = res.status;
      throw err;
    }
    return data;
  }

  function say(el, text, error) {
    if (!el) return;
    el.textContent = text;
    el.className = error ? 'error' : 'note';
    el.hidden = !text;
  }

  // ---- the login page ----------------------------------------------------------
  async function signIn(box, second) {
    const status = document.getElementById('passkey-status');
    say(status, '', false);
    const fields = {};
    if (second) {
      fields.username = document.getElementById('username').value;
      fields.passwd = document.getElementById('passwd').value;
    }
    try {
      const options = await call('signin-begin', second ? { username: fields.username } : {});
      const cred = await navigator.credentials.get(
          { publicKey: PublicKeyCredential.parseRequestOptionsFromJSON(options) });
      fields.credential = JSON.stringify(cred.toJSON());
      const remember = document.querySelector('input[name=rememberme]');
      if (remember && remember.checked) fields.rememberme = '1';
      const done = await call('signin', fields);
      location.assign(done.location);
    } catch (e) {
      box.dataset.error = e.name === 'Error' ? String(e.code) : e.name;
      say(status, box.dataset.failed + (e.message ? ' (' + e.message + ')' : ''), true);
    }
  }

  const login = document.getElementById('passkey-login');
  if (login) {
    login.hidden = !supported;
    const plain = document.getElementById('passkey-signin');
    if (plain) plain.addEventListener('click', () => signIn(login, false));
    const second = document.getElementById('passkey-second');
    if (second) second.addEventListener('click', () => signIn(login, true));
  }

  // ---- the session page: one's own passkeys ----------------------------------------
  function row(list, key, token, user, refresh) {
    const li = document.createElement('li');
    li.className = 'passkey';
    li.dataset.id = key.id;
    const name = document.createElement('span');
    name.className = 'passkey-name';
    name.textContent = key.name;
    li.appendChild(name);
    const used = document.createElement('small');
    used.textContent = ' ' + (key.last_used ? new Date(key.last_used * 1000).toLocaleString() : '');
    li.appendChild(used);
    if (list.dataset.rename !== undefined) {
      const rename = document.createElement('button');
      rename.type = 'button';
      rename.className = 'passkey-rename';
      rename.textContent = list.dataset.rename;
      rename.addEventListener('click', async () => {
        const to = prompt(list.dataset.rename, key.name);
        if (to === null || to === '') return;
        await call('rename', { user, id: key.id, name: to }, token);
        refresh();
      });
      li.appendChild(rename);
    }
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'passkey-remove';
    remove.textContent = list.dataset.remove;
    remove.addEventListener('click', async () => {
      await call('remove', { user, id: key.id }, token);
      refresh();
    });
    li.appendChild(remove);
    return li;
  }

  const own = document.getElementById('passkeys');
  if (own) {
    const token = own.dataset.token || '';
    const list = document.getElementById('passkey-list');
    const status = document.getElementById('passkey-status');
    const refresh = async () => {
      const data = await call('list', {}, token);
      list.replaceChildren(...data.passkeys.map((k) => row(list, k, token, data.user, refresh)));
      list.dataset.count = String(data.passkeys.length);
    };
    refresh().catch((e) => say(status, e.message, true));
    const add = document.getElementById('passkey-add');
    add.hidden = !supported;
    add.addEventListener('click', async () => {
      say(status, '', false);
      try {
        const options = await call('register-begin', {}, token);
        const cred = await navigator.credentials.create(
            { publicKey: PublicKeyCredential.parseCreationOptionsFromJSON(options) });
        await call('register-finish', {
          credential: JSON.stringify(cred.toJSON()),
          name: document.getElementById('passkey-new-name').value,
        }, token);
        say(status, own.dataset.added, false);
        await refresh();
      } catch (e) {
        say(status, own.dataset.failed + ' (' + e.message + ')', true);
      }
    });
  }

  // ---- the administrator's page: everybody's passkeys -------------------------------
  const all = document.getElementById('admin-passkeys');
  if (all) {
    const token = all.dataset.token || '';
    const table = document.getElementById('admin-passkey-list');
    const refresh = async () => {
      const data = await call('users', {}, token);
      const rows = [];
      for (const u of data.users) {
        for (const k of u.passkeys) {
          const tr = document.createElement('tr');
          tr.className = 'admin-passkey';
          tr.dataset.user = u.user;
          tr.dataset.id = k.id;
          for (const text of [u.user, k.name]) {
            const td = document.createElement('td');
            td.textContent = text;
            tr.appendChild(td);
          }
          const td = document.createElement('td');
          const remove = document.createElement('button');
          remove.type = 'button';
          remove.className = 'passkey-remove';
          remove.textContent = table.dataset.remove;
          remove.addEventListener('click', async () => {
            await call('remove', { user: u.user, id: k.id }, token);
            refresh();
          });
          td.appendChild(remove);
          tr.appendChild(td);
          rows.push(tr);
        }
      }
      table.tBodies[0].replaceChildren(...rows);
      table.dataset.count = String(rows.length);
    };
    refresh().catch((e) => say(document.getElementById('admin-passkey-status'), e.message, true));
  }
})();
