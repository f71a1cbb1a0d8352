// Drives headless Chromium through the demo: the login form, the session
// page, an upload whose progress bar is watched until it is full, and the
// README's example page.
//
// usage: node login_upload.mjs BASE_URL USER PASSWORD FILE SHOT_DIR
//   FILE      the file to upload (large enough to go in pieces)
//   SHOT_DIR  receives login.png, session.png, upload-progress.png (half way)
//             and upload.png
// Prints one JSON line with what it saw; exits non-zero on any failure.
import path from 'node:path';
import { launch } from './chromium.mjs';

const [base, user, password, file, shots] = process.argv.slice(2);
if (!shots) {
  console.error('usage: node login_upload.mjs BASE_URL USER PASSWORD FILE SHOT_DIR');
  process.exit(2);
}

const browser = await launch();
const seen = { progress: [] };
try {
  const page = await browser.newPage({ viewport: { width: 900, height: 720 }, locale: 'en-US' });
  page.setDefaultTimeout(60000);

  await page.goto(base + '/');
  await page.fill('#username', user);
  await page.fill('#passwd', password);
  await page.screenshot({ path: path.join(shots, 'login.png') });
  await Promise.all([page.waitForURL('**/session.cgi'), page.click('#login-submit')]);
  seen.user = await page.textContent('#user');
  seen.role = await page.getAttribute('#role', 'data-role');
  await page.screenshot({ path: path.join(shots, 'session.png') });

  await Promise.all([page.waitForURL('**/upload.cgi'), page.click('#upload-link')]);
  // Record every value the progress bar takes.
  await page.evaluate(() => {
    window.__progress = [];
    const bar = document.getElementById('progress');
    new MutationObserver(() => window.__progress.push(Number(bar.value)))
      .observe(bar, { attributes: true });
    const poll = () => { window.__progress.push(Number(bar.value)); };
    window.__poll = setInterval(poll, 5);
  });
  // Slow the upload down to a few MiB/s, as over a real network, so that
  // the bar is seen half way.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 5, downloadThroughput: -1, uploadThroughput: 4 * 1024 * 1024,
  });
  await page.setInputFiles('#file', file);
  await page.click('#upload-start');
  await page.waitForFunction(() => {
    const v = Number(document.getElementById('progress').value);
    return v >= 25 && v <= 75;
  }, null, { polling: 10 });
  await page.screenshot({ path: path.join(shots, 'upload-progress.png') });
  await page.waitForSelector('#upload-status.done');
  const name = path.basename(file);
  await page.waitForSelector(`#files tr.file:has(td.name:text-is("${name}"))`);
  seen.progress = await page.evaluate(() => {
    clearInterval(window.__poll);
    return [...new Set(window.__progress)];
  });
  seen.bar = await page.getAttribute('#progress', 'value');
  seen.status = await page.textContent('#upload-status');
  seen.listedSize = await page.getAttribute(
    `#files tr.file:has(td.name:text-is("${name}"))`, 'data-size');
  await page.screenshot({ path: path.join(shots, 'upload.png'), fullPage: true });

  // The README's example (hello.cgi), as the README tells: a script sends
  // the session's token in X-VELK-TOKEN with a query; without it the
  // program says so; a plain load is on the white list.
  const token = await page.getAttribute('form[data-token]', 'data-token');
  seen.hello = await page.evaluate(async (t) => {
    const answer = async (r) => [r.status, await r.text()];
    return {
      token: await answer(await fetch('/hello.cgi?page=browser', { headers: { 'X-VELK-TOKEN': t } })),
      none: await answer(await fetch('/hello.cgi?page=browser')),
    };
  }, token);
  await page.goto(base + '/hello.cgi');
  seen.hello.plain = await page.textContent('body');
  console.log(JSON.stringify(seen));
} catch (e) {
  console.error(e && e.stack ? e.stack : String(e));
  console.log(JSON.stringify(seen));
  process.exitCode = 1;
} finally {
  await browser.close();
}
