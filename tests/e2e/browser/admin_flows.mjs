// Drives headless Chromium through what an administrator and an ordinary
// user do with the demo, and through what another site tries:
//   uploads   two uploads one after the other, Upload with no file chosen,
//             file names in UTF-8 (one decomposed, as some systems send them)
//   otp       the one-time-code step of the sign-in
//   cookie    the session cookie's attributes, seen by the page's script
//   logoutGet a logout by a plain link
//   guest     what an ordinary user sees: own sessions, 403 on admin.cgi
//   endGuest  the administrator ends the ordinary user's session
//   unblock   an address blocked after five failures, unblocked by the
//             administrator
//   crossSite a form on a page of another address (127.0.0.2) posting a
//             file to upload.cgi in the administrator's name
//
// usage: node admin_flows.mjs BASE_URL ADMIN GUEST OTP_USER PASSWORD OTP_KEY SHOT_DIR
//   OTP_KEY   the OTP user's TOTP key (raw bytes, as text)
// Prints one JSON line with what it saw; exits non-zero on any failure.
import http from 'node:http';
import path from 'node:path';
import { launch, totp } from './chromium.mjs';

const [base, admin, guest, otpUser, password, otpKey, shots] = process.argv.slice(2);
if (!shots) {
  console.error('usage: node admin_flows.mjs BASE_URL ADMIN GUEST OTP_USER PASSWORD OTP_KEY SHOT_DIR');
  process.exit(2);
}

const shot = (page, name) => page.screenshot({ path: path.join(shots, name), fullPage: true });

async function signIn(context, user) {
  const page = await context.newPage();
  page.setDefaultTimeout(60000);
  await page.goto(base + '/');
  await page.fill('#username', user);
  await page.fill('#passwd', password);
  await Promise.all([page.waitForURL('**/session.cgi'), page.click('#login-submit')]);
  return page;
}

const seen = {};
const browser = await launch();
let attacker = null;
try {
  const options = { viewport: { width: 900, height: 720 }, locale: 'en-US' };

  // ---- the administrator: sign in, the cookie, uploads --------------------------
  const adminContext = await browser.newContext(options);
  const loginPage = await adminContext.newPage();
  loginPage.setDefaultTimeout(60000);
  await loginPage.goto(base + '/');
  await loginPage.fill('#username', admin);
  await loginPage.fill('#passwd', password);
  const [loginResponse] = await Promise.all([
    loginPage.waitForResponse((r) => r.url().includes('/index.cgi') && r.request().method() === 'POST'),
    loginPage.click('#login-submit'),
  ]);
  await loginPage.waitForURL('**/session.cgi');
  seen.cookie = {
    setCookie: (await loginResponse.headerValue('set-cookie')) || '',
    // The page's own script must not see the session.
    scriptSees: await loginPage.evaluate(() => document.cookie),
    jar: (await adminContext.cookies()).filter((c) => c.name === 'id')
      .map((c) => ({ httpOnly: c.httpOnly, sameSite: c.sameSite })),
  };
  const page = loginPage;

  await Promise.all([page.waitForURL('**/upload.cgi'), page.click('#upload-link')]);
  const status = () => page.textContent('#upload-status');
  // The list is read anew after the message: wait until it names the file.
  const listed = (name) => page.waitForFunction(
    (n) => [...document.querySelectorAll('#files td.name')].some((c) => c.textContent === n), name);
  const payload = (name, size, fill) => ({ name, mimeType: 'application/octet-stream',
                                           buffer: Buffer.alloc(size, fill) });
  // Upload with no file chosen says so.
  await page.click('#upload-start');
  seen.uploads = { noFile: await status(),
                   noFileClass: await page.getAttribute('#upload-status', 'class') };

  const first = 'Grüße – <b>fett<b> & "Zitat".txt';
  await page.setInputFiles('#file', payload(first, 200000, 'a'));
  await page.click('#upload-start');
  await page.waitForSelector('#upload-status.done');
  seen.uploads.first = await status();
  await listed(first);
  await shot(page, 'upload-utf8.png');

  // The second upload, slowed down so that it is seen under way: the first
  // one's message must be gone by then.
  const cdp = await adminContext.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 5, downloadThroughput: -1, uploadThroughput: 512 * 1024,
  });
  const second = 'Cafe\u0301 menu.bin'; // "e" and a combining acute accent (not NFC)
  await page.setInputFiles('#file', payload(second, 3 << 20, 'b'));
  await page.click('#upload-start');
  await page.waitForFunction(() => {
    const v = Number(document.getElementById('progress').value);
    return v >= 10 && v <= 90;
  }, null, { polling: 10 });
  seen.uploads.during = await status();
  await shot(page, 'upload-second.png');
  await page.waitForSelector('#upload-status.done');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1,
  });
  seen.uploads.second = await status();
  await listed(second);
  seen.uploads.listed = await page.$$eval('#files td.name', (cells) => cells.map((c) => c.textContent));
  // Once more with nothing chosen: the old message goes.
  await page.setInputFiles('#file', []);
  await page.click('#upload-start');
  seen.uploads.noFileAfter = await status();

  // ---- a plain link to the logout ---------------------------------------------
  const byLink = await page.goto(base + '/logout.cgi');
  seen.logoutGet = { status: byLink.status() };
  await page.goto(base + '/session.cgi');
  seen.logoutGet.stillUser = await page.textContent('#user');

  // ---- the one-time-code step ---------------------------------------------------
  const otpContext = await browser.newContext(options);
  const otpPage = await otpContext.newPage();
  otpPage.setDefaultTimeout(60000);
  await otpPage.goto(base + '/');
  await otpPage.fill('#username', otpUser);
  await otpPage.fill('#passwd', password);
  await Promise.all([otpPage.waitForLoadState('load'), otpPage.click('#login-submit')]);
  await otpPage.waitForSelector('#otp_code');
  seen.otp = {
    noteClass: await otpPage.getAttribute('#login-note', 'class'),
    error: await otpPage.$('#login-error') !== null,
    user: await otpPage.inputValue('#username'),
    passwordKept: (await otpPage.inputValue('#passwd')) === password,
    hints: await otpPage.$$eval('#otp-row small', (s) => s.length),
  };
  await shot(otpPage, 'login-otp.png');
  await otpPage.fill('#otp_code', totp(otpKey, Date.now()));
  await Promise.all([otpPage.waitForURL('**/session.cgi'), otpPage.click('#login-submit')]);
  seen.otp.signedIn = await otpPage.textContent('#user');
  await otpContext.close();

  // ---- the ordinary user ------------------------------------------------------------
  const guestContext = await browser.newContext(options);
  const guestPage = await signIn(guestContext, guest);
  seen.guest = {
    users: await guestPage.$$eval('#connections tr.connection td:first-child',
                                  (cells) => cells.map((c) => c.textContent)),
    adminLink: await guestPage.$('#admin-link') !== null,
  };
  await shot(guestPage, 'guest-session.png');
  const forbidden = await guestPage.goto(base + '/admin.cgi');
  seen.guest.adminStatus = forbidden.status();
  seen.guest.adminShowsSessions = await guestPage.$('#sessions') !== null;
  await shot(guestPage, 'guest-admin-403.png');
  await guestPage.goto(base + '/session.cgi');

  // ---- the administrator ends the ordinary user's session -----------------------
  await page.goto(base + '/session.cgi');
  await Promise.all([page.waitForURL('**/admin.cgi'), page.click('#admin-link')]);
  const ownId = (await adminContext.cookies()).find((c) => c.name === 'id');
  seen.endGuest = {
    rowsBefore: await page.$$eval(`#sessions tr.session[data-user="${guest}"]`, (r) => r.length),
    // The page names sessions by a handle, never by their identifier.
    idShown: ownId ? (await page.content()).includes(ownId.value) : true,
  };
  await shot(page, 'admin.png');
  await Promise.all([
    page.waitForURL('**/admin.cgi?done=ended'),
    page.click(`#sessions tr.session[data-user="${guest}"] button.end`),
  ]);
  seen.endGuest.note = await page.textContent('#admin-note');
  seen.endGuest.rowsAfter =
    await page.$$eval(`#sessions tr.session[data-user="${guest}"]`, (r) => r.length);
  await guestPage.reload();
  await guestPage.waitForURL('**/index.cgi**');
  seen.endGuest.guestLandsOn = new URL(guestPage.url()).pathname;
  seen.endGuest.guestSeesForm = await guestPage.$('#login-form') !== null;
  await guestContext.close();

  // ---- five failures block the address; the administrator unblocks it ----------
  const failContext = await browser.newContext(options);
  const failPage = await failContext.newPage();
  failPage.setDefaultTimeout(60000);
  for (let i = 1; i <= 6; i++) {
    await failPage.goto(base + '/');
    await failPage.fill('#username', guest);
    await failPage.fill('#passwd', i <= 5 ? 'wrong-' + i : password);
    await Promise.all([failPage.waitForLoadState('load'), failPage.click('#login-submit')]);
    await failPage.waitForSelector('#login-error');
  }
  seen.unblock = { why: await failPage.getAttribute('#login-error', 'data-why') };
  await page.goto(base + '/admin.cgi');
  seen.unblock.listed = await page.$$eval('#blocked tr.blocked', (r) => r.map((x) => x.dataset.address));
  seen.unblock.failures = await page.$$eval('#events tr.event.failed td:last-child',
                                            (cells) => cells.map((c) => c.textContent));
  await shot(page, 'admin-blocked.png');
  await Promise.all([
    page.waitForURL('**/admin.cgi?done=unblocked'),
    page.click('#blocked tr.blocked[data-address="127.0.0.1"] button.unblock'),
  ]);
  seen.unblock.note = await page.textContent('#admin-note');
  seen.unblock.listedAfter =
    await page.$$eval('#blocked tr.blocked', (r) => r.map((x) => x.dataset.address));
  await failPage.goto(base + '/');
  await failPage.fill('#username', guest);
  await failPage.fill('#passwd', password);
  await Promise.all([failPage.waitForURL('**/session.cgi'), failPage.click('#login-submit')]);
  seen.unblock.signedIn = await failPage.textContent('#user');
  await failContext.close();

  // ---- another site's form ----------------------------------------------------------
  // A page of 127.0.0.2 that posts a file to the demo as soon as it loads,
  // in the browser that holds the administrator's session.
  attacker = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><html><body>
<form id="f" method="post" enctype="multipart/form-data" action="${base}/upload.cgi">
<input type="file" name="file" id="file"></form>
<script>
const dt = new DataTransfer();
dt.items.add(new File(['forged by another site'], 'forged.txt'));
document.getElementById('file').files = dt.files;
document.getElementById('f').submit();
</script></body></html>`);
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.2', resolve));
  const evil = `http://127.0.0.2:${attacker.address().port}/`;
  const evilPage = await adminContext.newPage();
  evilPage.setDefaultTimeout(60000);
  const [answer] = await Promise.all([
    evilPage.waitForResponse((r) => r.url().startsWith(base + '/upload.cgi')),
    evilPage.goto(evil),
  ]);
  seen.crossSite = { status: answer.status(), body: (await answer.text()).slice(0, 200) };
  await shot(evilPage, 'cross-site.png');
  // The session itself is untouched.
  await page.goto(base + '/session.cgi');
  seen.crossSite.stillUser = await page.textContent('#user');

  console.log(JSON.stringify(seen));
} catch (e) {
  console.error(e && e.stack ? e.stack : String(e));
  console.log(JSON.stringify(seen));
  process.exitCode = 1;
} finally {
  if (attacker) attacker.close();
  await browser.close();
}
