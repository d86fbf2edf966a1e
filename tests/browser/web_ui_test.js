// The installer's web interface in a real browser: Chromium (the system's package) driven by
// playwright-core, against the daemon started in a fresh lab on port 8008.
//
//   node web_ui_test.js MIREVALE_BINARY
//
// Exit status 0 when every check passes, 1 when one fails, 77 (skipped) when Chromium or playwright-core
// is missing. MIREVALE_CHROMIUM overrides the browser path (default /usr/bin/chromium).
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const SKIP = 77;
const BASE = 'http://127.0.0.1:8008';
const SOURCE_DIR = path.resolve(__dirname, '..', '..');
const VERSION = '1.0.05_20200624_160024';

function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(SKIP);
}

const chromiumPath = process.env.MIREVALE_CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(chromiumPath)) skip(`no Chromium at ${chromiumPath} (Debian package "chromium")`);
let chromium;
try {
  ({ chromium } = require(path.join(__dirname, 'node_modules', 'playwright-core')));
} catch (error) {
  skip('playwright-core is not installed in tests/browser (scripts/bootstrap installs it)');
}
const binary = process.argv[2] && path.resolve(process.argv[2]);
if (!binary || !fs.existsSync(binary)) {
  console.log(`usage: node web_ui_test.js MIREVALE_BINARY (not found: ${binary})`);
  process.exit(1);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A fresh lab made by scripts/lab, with a web account of its own.
function makeLab() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirevale-web-'));
  execFileSync(path.join(SOURCE_DIR, 'scripts', 'lab'), ['--no-start', dir], { stdio: 'inherit' });
  const account = { user: 'installer', password: crypto.randomBytes(6).toString('hex') };
  fs.appendFileSync(path.join(dir, 'default.ini'), `[Account]\nName=${account.user}\nPassword=${account.password}\n`);
  return { dir, account };
}

function startDaemon(lab) {
  const log = fs.openSync(path.join(lab, 'daemon.log'), 'a');
  const daemon = spawn(binary, [], { cwd: lab, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  daemon.on('error', (error) => console.log(`the daemon could not be started: ${error.message}`));
  daemon.exited = new Promise((resolve) => daemon.on('exit', resolve));
  daemon.running = () => daemon.exitCode === null && daemon.signalCode === null;
  return daemon;
}

function httpStatus(url) {
  return new Promise((resolve) => {
    const request = http.get(url, (response) => { response.resume(); resolve(response.statusCode); });
    request.on('error', () => resolve(0));
    request.setTimeout(2000, () => { request.destroy(); resolve(0); });
  });
}

// Waits until the daemon answers the login page, or ends, or the time is up.
async function waitForServer(daemon, limitMs) {
  const until = Date.now() + limitMs;
  while (Date.now() < until) {
    if (!daemon.running()) return false;
    if (await httpStatus(`${BASE}/login.html`) === 200) return true;
    await sleep(200);
  }
  return false;
}

const failures = [];
function check(condition, what) {
  console.log(`${condition ? 'ok' : 'not ok'} - ${what}`);
  if (!condition) failures.push(what);
}

async function sessionCookie(context) {
  return (await context.cookies(BASE)).find((cookie) => cookie.name === 'mgs' && cookie.value !== '');
}

async function logIn(page, user, password) {
  await page.fill('#user', user);
  await page.fill('#pass', password);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
}

async function runBrowser(account, lab) {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    // Running as root (the test hosts do) needs Chromium's sandbox off.
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  try {
    // A phone-sized screen: the pages must fit it.
    const context = await browser.newContext({ viewport: { width: 375, height: 740 } });
    const page = await context.newPage();
    page.setDefaultTimeout(15000);

    await page.goto(`${BASE}/network.html`);
    check(new URL(page.url()).pathname === '/login.html', 'a page without a session leads to the login page');

    await logIn(page, account.user, account.password + 'x');
    check(new URL(page.url()).pathname === '/login.html', 'a wrong password stays on the login page');
    check(!(await sessionCookie(context)), 'a wrong password gets no session cookie');
    check((await page.textContent('#notice')).includes('Wrong user name or password'),
          'the login page says the login failed');

    await logIn(page, account.user, account.password);
    check(new URL(page.url()).pathname === '/', 'a correct login leads to the overview');
    const cookie = await sessionCookie(context);
    check(Boolean(cookie) && cookie.httpOnly, 'the session cookie is set and hidden from scripts');
    await page.waitForFunction(() => document.querySelector('#version').textContent !== '…');
    check((await page.textContent('#version')) === VERSION, 'the overview shows the version from the REST API');
    check((await page.textContent('h1')) === 'Overview', 'the overview page is shown');

    await page.click('nav a[href="network.html"]');
    await page.waitForURL(`${BASE}/network.html`);
    await page.waitForFunction(() => ['ready', 'unavailable', 'invalid', 'closed']
      .includes(document.querySelector('#state').dataset.state));
    // A document that comes a little late still replaces "not available".
    await page.waitForFunction(() => document.querySelector('#state').dataset.state === 'ready', null,
                               { timeout: 2000 }).catch(() => {});
    const state = await page.getAttribute('#state', 'data-state');
    const saveDisabled = await page.isDisabled('#settings button[type=submit]');
    if (state === 'ready') {
      check(await page.inputValue('#settings input[name=IP]') === '127.0.0.1',
            'the network page shows the gateway\'s document (IP 127.0.0.1 of the lab)');
      check(!saveDisabled, 'the network form can be saved');
    } else {
      check(state === 'unavailable', `the network page without a document shows "not available" (state ${state})`);
      check((await page.textContent('#state')).startsWith('Not available'), 'the state line says "Not available"');
      check(saveDisabled, 'the network form cannot be saved without a document');
    }
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, `the network page fits a phone screen (overflow ${overflow} px)`);

    // An upload from the page: a POST of the page's own origin with the session cookie.
    await page.click('nav a[href="upload.html"]');
    await page.waitForURL(`${BASE}/upload.html`);
    await page.setInputFiles('#upload input[name=file]',
                             { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('from the browser\n') });
    await page.click('#upload button[type=submit]');
    await page.waitForFunction(() => !document.querySelector('#upload-notice').textContent.startsWith('Uploading'));
    check((await page.textContent('#upload-notice')).startsWith('Written 17 of POST data'),
          'a file uploaded from the page is stored');
    const stored = path.join(lab, 'web', 'file', 'notes.txt');
    check(fs.existsSync(stored) && fs.readFileSync(stored, 'utf8') === 'from the browser\n',
          'the uploaded file holds what the page sent');

    await Promise.all([page.waitForURL(`${BASE}/login.html`), page.click('#logout')]);
    check(new URL(page.url()).pathname === '/login.html', 'logging out leads to the login page');
    check(!(await sessionCookie(context)), 'logging out clears the session cookie');
    await context.addCookies([{ name: 'mgs', value: cookie ? cookie.value : '1', url: BASE }]);
    // The page may come from the browser's cache; it then asks the server and leaves for the login page.
    await page.goto(`${BASE}/network.html`);
    const sentToLogin = await page.waitForURL(`${BASE}/login.html`, { timeout: 10000 }).then(() => true, () => false);
    check(sentToLogin, 'the old session opens no page after logging out');
  } finally {
    await browser.close();
  }
}

async function main() {
  if (await httpStatus(`${BASE}/login.html`) !== 0) {
    console.log('not ok - port 8008 is already served by another process (run the test in its own network namespace)');
    process.exit(1);
  }
  const { dir, account } = makeLab();
  const daemon = startDaemon(dir);
  let passed = false;
  try {
    const serving = await waitForServer(daemon, 20000);
    check(serving, 'the daemon serves the login page on port 8008');
    if (serving) await runBrowser(account, dir);
    passed = failures.length === 0;
  } catch (error) {
    console.log(`not ok - ${error.stack || error}`);
  } finally {
    if (daemon.running()) {
      daemon.kill('SIGTERM');
      const ended = await Promise.race([daemon.exited.then(() => true), sleep(10000).then(() => false)]);
      if (!ended) daemon.kill('SIGKILL');
    }
    if (!passed) {
      const log = fs.readFileSync(path.join(dir, 'daemon.log'), 'utf8');
      console.log('--- daemon.log (last 4000 characters) ---\n' + log.slice(-4000));
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(passed ? 'PASS' : `FAIL (${failures.length} check(s) failed)`);
  process.exit(passed ? 0 : 1);
}

main();
