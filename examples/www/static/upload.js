// Sends the chosen file to upload.cgi: small files as one multipart POST,
// large ones as a series of pieces, each a multipart POST of its own with the
// slice headers (X-Type-Name, X-File-Size, X-File-Chunk-End). The progress
// bar follows the bytes sent. Every request carries the session's request
// token in the header X-VELK-TOKEN (the page names it in data-token).
'use strict';
(function () {
  const SLICE_THRESHOLD = 8 * 1024 * 1024; // larger files go in pieces
  const SLICE_SIZE = 2 * 1024 * 1024;

  const form = document.getElementById('upload-form');
  const input = document.getElementById('file');
  const bar = document.getElementById('progress');
  const barText = document.getElementById('progress-text');
  const status = document.getElementById('upload-status');
  const table = document.getElementById('files');
  const token = form.dataset.token || '';

  function showProgress(done, total) {
    const pct = total > 0 ? Math.min(100, Math.floor(done * 100 / total)) : 100;
    bar.value = pct;
    barText.textContent = pct + ' %';
  }

  // One multipart POST; resolves with the parsed JSON answer.
  function post(url, blob, fileName, headers, onProgress) {
    return new Promise(function (resolve, reject) {
      const xhr = new XMLHttpRequest();
      xhr.open('POST', url);
      if (token) xhr.setRequestHeader('X-VELK-TOKEN', token);
      for (const name in headers) xhr.setRequestHeader(name, headers[name]);
      xhr.upload.onprogress = function (e) { onProgress(e.loaded); };
      xhr.onload = function () {
        let answer = null;
        try { answer = JSON.parse(xhr.responseText); } catch (e) { /* not JSON */ }
        if (xhr.status === 200 && answer && answer.ok) resolve(answer);
        else reject(new Error(answer && answer.error ? answer.error : 'HTTP ' + xhr.status));
      };
      xhr.onerror = function () { reject(new Error('network error')); };
      const data = new FormData();
      data.append('file', blob, fileName);
      xhr.send(data);
    });
  }

  function sliceId() {
    if (window.crypto && crypto.getRandomValues) {
      const bytes = crypto.getRandomValues(new Uint8Array(12));
      return Array.from(bytes, function (b) { return b.toString(16).padStart(2, '0'); }).join('');
    }
    return String(Date.now()) + String(Math.floor(Math.random() * 1e9));
  }

  async function upload(file) {
    if (file.size <= SLICE_THRESHOLD) {
      return post('/upload.cgi?format=json', file, file.name, {},
                  function (loaded) { showProgress(loaded, file.size); });
    }
    const id = sliceId();
    let answer = null;
    for (let offset = 0; offset < file.size; offset += SLICE_SIZE) {
      const piece = file.slice(offset, Math.min(file.size, offset + SLICE_SIZE));
      const last = offset + piece.size >= file.size;
      const url = '/upload.cgi?format=json&slice_id=' + id + '&offset=' + offset;
      answer = await post(url, piece, file.name, {
        'X-Type-Name': 'SLICEUPLOAD',
        'X-File-Size': String(file.size),
        'X-File-Chunk-End': last ? 'true' : 'false',
      }, function (loaded) { showProgress(offset + Math.min(loaded, piece.size), file.size); });
    }
    return answer;
  }

  function humanSize(size) {
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let v = size, u = 0;
    while (v >= 1024 && u < 4) { v /= 1024; u++; }
    return u === 0 ? size + ' B' : v.toFixed(1) + ' ' + units[u];
  }

  // Lists may be asked for while an earlier one is still on its way: only
  // the answer to the latest request is shown, never an older one after it.
  let listRequests = 0;
  async function refreshList() {
    const mine = ++listRequests;
    const headers = token ? { 'X-VELK-TOKEN': token } : {};
    const reply = await fetch('/upload.cgi?format=json', { cache: 'no-store', headers });
    const answer = await reply.json();
    if (mine !== listRequests) return;
    const body = table.tBodies[0];
    body.textContent = '';
    for (const f of answer.files) {
      const row = body.insertRow();
      row.className = 'file';
      row.dataset.size = f.size;
      const name = row.insertCell();
      name.className = 'name';
      name.textContent = f.name;
      const size = row.insertCell();
      size.className = 'size';
      size.title = f.size + ' bytes';
      size.textContent = humanSize(f.size);
    }
    if (answer.files.length === 0) {
      const cell = body.insertRow().insertCell();
      cell.colSpan = 2;
      cell.textContent = table.dataset.empty;
    }
  }

  form.addEventListener('submit', async function (event) {
    event.preventDefault();
    const file = input.files[0];
    // Whatever the last upload said is over now.
    status.textContent = '';
    status.className = '';
    if (!file) {
      showProgress(0, 1);
      status.textContent = form.dataset.nofile;
      status.className = 'note nofile';
      return;
    }
    const button = document.getElementById('upload-start');
    button.disabled = true;
    showProgress(0, file.size);
    try {
      const answer = await upload(file);
      showProgress(file.size, file.size);
      // The name the file was stored under, which can differ from the
      // one chosen (no path, no control characters).
      status.textContent = form.dataset.done + ' ' + (answer && answer.name ? answer.name : file.name);
      status.className = 'note done';
      await refreshList();
    } catch (e) {
      status.textContent = form.dataset.failed + ' ' + e.message;
      status.className = 'error';
    } finally {
      button.disabled = false;
    }
  });
})();
