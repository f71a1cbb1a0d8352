// Drives headless Chromium with a virtual authenticator (the DevTools
// protocol's WebAuthn domain: CTAP2, internal transport, resident keys, user
// verification) through the demo's passkeys:
//   admin     signs in with the password, adds a passkey, logs out and signs
//             in again with the passkey alone (no user name, no password);
//             the administrator's page lists the passkey
//   otp       the account with one-time codes adds a passkey and then uses
//             it in the code's place after its password
//   relay     the demo's pages through a relay on another port of localhost
//             (another origin): the browser signs, the library refuses
//   other, ip the demo's pages as another name below localhost and as
//             127.0.0.1: the browser refuses the relying party "localhost"
//   remove    the administrator removes the passkey; it signs in no more
//
// usage: node passkeys.mjs BASE_URL OTHER_URL IP_URL ADMIN OTP_USER PASSWORD OTP_KEY SHOT_DIR
//   BASE_URL  http://localhost:PORT, the allowed origin
//   OTHER_URL another host name of the server that resolves to loopback
//   IP_URL    http://127.0.0.1:PORT
// Prints one JSON line with what it saw; exits non-zero on any failure.
import http from 'node:http';
import path from 'node:path';
import { launch, totp } from './chromium.mjs';

const [base, other, ip, admin, otpUser, password, otpKey, shots] = process.argv.slice(2);
if (!shots) {
  console.error('usage: node passkeys.mjs BASE_URL OTHER_URL IP_URL ADMIN OTP_USER PASSWORD OTP_KEY SHOT_DIR');
  process.exit(2);
}

const seen = {};
let relay = null;
const browser = await launch();
try {
  const context = await browser.newContext({ locale: 'en-US' });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2', transport: 'internal', hasResidentKey: true,
      hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true,
    },
  });
  const credentials = async () =>
    (await cdp.send('WebAuthn.getCredentials', { authenticatorId })).credentials;

  async function passwordLogin(user, code) {
    await page.goto(base + '/index.cgi');
    await page.fill('#username', user);
    await page.fill('#passwd', password);
    if (!code) {
      await Promise.all([page.waitForURL('**/session.cgi'), page.click('#login-submit')]);
      return;
    }
    await Promise.all([page.waitForLoadState('load'), page.click('#login-submit')]);
    await page.waitForSelector('#otp_code');
    await page.fill('#otp_code', totp(otpKey, Date.now()));
    await Promise.all([page.waitForURL('**/session.cgi'), page.click('#login-submit')]);
  }
  async function addPasskey(name) {
    await page.waitForSelector('#passkey-add:not([hidden])');
    await page.waitForSelector('#passkey-list[data-count]', { state: 'attached' });
    const before = await page.getAttribute('#passkey-list', 'data-count');
    await page.fill('#passkey-new-name', name);
    await page.click('#passkey-add');
    await page.waitForFunction(
        (n) => document.getElementById('passkey-list').dataset.count === n,
        String(Number(before) + 1));
    return page.$$eval('#passkey-list .passkey-name', (els) => els.map((e) => e.textContent));
  }
  async function logout() {
    await Promise.all([page.waitForURL('**/index.cgi**'), page.click('#logout')]);
  }
  // A passkey sign-in that should fail: what the page says and where it is.
  async function refusedSignIn(url, button) {
    await page.waitForSelector(button);
    await page.click(button);
    await page.waitForSelector('#passkey-status:not([hidden])');
    return {
      error: await page.getAttribute('#passkey-login', 'data-error'),
      status: await page.textContent('#passkey-status'),
      url: new URL(page.url()).pathname,
    };
  }

  // ---- admin: password, add a passkey, sign in with it alone ----
  await passwordLogin(admin, false);
  seen.admin = { listed: await addPasskey('Laptop') };
  seen.admin.onAuthenticator = (await credentials()).length;
  seen.admin.id = await page.getAttribute('#passkey-list .passkey', 'data-id');
  await page.screenshot({ path: path.join(shots, 'passkey-session.png'), fullPage: true });
  await logout();
  await page.waitForSelector('#passkey-signin');
  await Promise.all([page.waitForURL('**/session.cgi'), page.click('#passkey-signin')]);
  seen.admin.signedIn = await page.textContent('#user');
  seen.admin.role = await page.getAttribute('#role', 'data-role');
  await page.goto(base + '/admin.cgi');
  await page.waitForSelector('#admin-passkey-list[data-count]', { state: 'attached' });
  seen.admin.adminList = await page.$$eval('#admin-passkey-list tr.admin-passkey',
      (rows) => rows.map((r) => r.dataset.user + ':' + r.children[1].textContent));
  await page.screenshot({ path: path.join(shots, 'passkey-admin.png'), fullPage: true });
  await page.goto(base + '/session.cgi');
  await logout();

  // ---- otp: a passkey in the code's place ----
  await passwordLogin(otpUser, true);
  seen.otp = { listed: await addPasskey('Phone') };
  await logout();
  await page.fill('#username', otpUser);
  await page.fill('#passwd', password);
  await Promise.all([page.waitForLoadState('load'), page.click('#login-submit')]);
  await page.waitForSelector('#otp_code');
  seen.otp.step = await page.getAttribute('#login-note', 'data-code');
  await page.screenshot({ path: path.join(shots, 'passkey-otp-step.png'), fullPage: true });
  await Promise.all([page.waitForURL('**/session.cgi'), page.click('#passkey-second')]);
  seen.otp.signedIn = await page.textContent('#user');
  await logout();
  // From here on the authenticator holds the administrator's credential
  // alone, so that a sign-in without a user name has one to offer (the
  // server still knows the otp user's passkey).
  const adminId = Buffer.from(seen.admin.id, 'base64url').toString('base64');
  for (const c of await credentials())
    if (c.credentialId !== adminId)
      await cdp.send('WebAuthn.removeCredential', { authenticatorId, credentialId: c.credentialId });
  seen.otp.leftOnAuthenticator = (await credentials()).length;

  // ---- other origins ----
  // A relay on another port of localhost passes every request on to the
  // demo, as a look-alike site in front of the real one would: the browser
  // signs for the relying party "localhost" there, with the relay's origin
  // in the signed client data.
  const target = new URL(base);
  relay = http.createServer((req, res) => {
    const up = http.request({
      host: '127.0.0.1', port: target.port, path: req.url, method: req.method,
      headers: { ...req.headers, host: target.host },
    }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    up.on('error', () => { res.writeHead(502); res.end(); });
    req.pipe(up);
  });
  await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));
  seen.relayOrigin = `http://localhost:${relay.address().port}`;
  await page.goto(seen.relayOrigin + '/index.cgi');
  seen.relay = await refusedSignIn(seen.relayOrigin, '#passkey-signin');
  await page.goto(other + '/index.cgi');
  seen.other = await refusedSignIn(other, '#passkey-signin');
  await page.goto(ip + '/index.cgi');
  seen.ip = await refusedSignIn(ip, '#passkey-signin');
  // The genuine origin still signs in: nothing above used the passkey up.
  await page.goto(base + '/index.cgi');
  await Promise.all([page.waitForURL('**/session.cgi'), page.click('#passkey-signin')]);
  seen.afterOthers = await page.textContent('#user');

  // ---- remove: the administrator removes the passkey ----
  await page.goto(base + '/admin.cgi');
  await page.waitForSelector(`#admin-passkey-list tr.admin-passkey[data-user="${admin}"]`);
  await page.click(`#admin-passkey-list tr.admin-passkey[data-user="${admin}"] .passkey-remove`);
  await page.waitForFunction((u) =>
    !document.querySelector(`#admin-passkey-list tr.admin-passkey[data-user="${u}"]`), admin);
  seen.removed = { adminList: await page.$$eval('#admin-passkey-list tr.admin-passkey',
      (rows) => rows.map((r) => r.dataset.user)) };
  await page.goto(base + '/session.cgi');
  await logout();
  // The authenticator still holds the credential; the server knows it no more.
  seen.removed.onAuthenticator = (await credentials()).length;
  await page.waitForSelector('#passkey-signin');
  seen.removed.afterRemove = await refusedSignIn(base, '#passkey-signin');
  console.log(JSON.stringify(seen));
} finally {
  await browser.close();
  if (relay) relay.close();
}
