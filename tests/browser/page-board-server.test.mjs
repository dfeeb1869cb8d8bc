// The settings page's choice of board server against real tarnwick-boards: the "Board server"
// field's address rule, the check that a board answers there, sharing and joining with a board
// other than the stored one, the loopback-invite warning and the login start switch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { launchChromium } from './lib/chromium.mjs';
import { startBoard } from '../support/js/board.mjs';
import { startPageServer, deadOrigin } from './lib/page-server.mjs';
import {
  openPage, waitForView, waitForText, waitForChange, classOf, textOf, calls, storedConfig, queuePick,
  failCommand,
} from './lib/page-bridge.mjs';

// The hosts the app, the page and the board all count as this computer.
const LOOPBACK = JSON.parse(readFileSync(new URL('../support/loopback-hosts.json', import.meta.url))).cases;

const REPOS = { '/w/alpha': { repo: 'github.com/q/alpha', branch: 'main', dirty: 2 } };

let browser;
let server;
let home; // the board the settings name
let other; // a second board on another port, given in the field
const open = [];

before(async () => {
  server = await startPageServer();
  home = await startBoard({ args: ['--allow-origin', server.origin] });
  other = await startBoard({ args: ['--allow-origin', server.origin] });
  browser = await launchChromium();
});
after(async () => {
  for (const p of open) await p.close().catch(() => {});
  await browser?.close();
  await home?.stop();
  await other?.stop();
  await server?.close();
});

async function settingsPage(config = {}, options = {}) {
  const p = await openPage(browser, server.url, { config: { url: home.url, ...config }, repos: REPOS, ...options });
  p.requests = [];
  p.page.on('request', (r) => {
    if (!r.url().startsWith(server.origin + '/index.html') && !r.url().startsWith(server.origin + '/main.js')) {
      p.requests.push({ method: r.method(), url: r.url() });
    }
  });
  open.push(p);
  return p;
}

function finish(p) {
  assert.deepEqual(p.errors, [], 'uncaught errors in the page');
  return p.close();
}

// Fills the share view up to the board address and presses the button.
async function shareWith(p, address) {
  await waitForView(p.page, 'welcome');
  await p.page.click('#goShare');
  await p.page.fill('#s_user', 'lumo');
  await queuePick(p.page, '/w/alpha');
  await p.page.click('#s_pick');
  await waitForChange(p.page, 's_repoHint');
  if (address !== undefined) {
    await p.page.click('#s_serverChange');
    await p.page.fill('#s_server', address);
  }
  await p.page.click('#s_start');
}

test('the address rule: https for any host, http for this computer only', async () => {
  const p = await settingsPage();
  const cases = [
    ['https://board.example.org', 'https://board.example.org'],
    ['  https://board.example.org:8443/team/  ', 'https://board.example.org:8443/team'],
    ['HTTPS://Board.Example.org', 'https://board.example.org'],
    ['http://127.0.0.1:8787', 'http://127.0.0.1:8787'],
    ['http://[::1]:8787/', 'http://[::1]:8787'],
    ['ftp://board.example.org', null],
    ['board.example.org', null],
    ['', null],
    ['https://ana:secret@board.example.org', null],
    ['https://board.example.org/?x=1', null],
  ];
  for (const [input, want] of cases) {
    const got = await p.page.evaluate((t) => checkBoardAddress(t), input); // eslint-disable-line no-undef
    if (want === null) assert.ok(typeof got.error === 'string' && got.error.length > 0, `${input}: ${JSON.stringify(got)}`);
    else assert.deepEqual(got, { url: want }, input);
  }
  for (const [host, loopback] of LOOPBACK) {
    const got = await p.page.evaluate((t) => checkBoardAddress(t), `http://${host}:8787`); // eslint-disable-line no-undef
    assert.equal(typeof got.url === 'string', loopback, `${host}: ${JSON.stringify(got)}`);
    const secure = await p.page.evaluate((t) => checkBoardAddress(t), `https://${host}`); // eslint-disable-line no-undef
    assert.equal(typeof secure.url, 'string', `https://${host}: ${JSON.stringify(secure)}`);
  }
  await finish(p);
});

// A "board" whose /healthz answer goes on and on (256 MiB at most): read whole, it would pass.
async function endlessHealth() {
  const chunk = 'x'.repeat(64 * 1024);
  const srv = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
    res.write('{"ok":true,"version":"');
    let sent = 0;
    const more = () => {
      while (sent < 4096 && !res.destroyed && res.write(chunk)) sent++;
      if (res.destroyed) return;
      if (sent < 4096) res.once('drain', more);
      else res.end('"}');
    };
    more();
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${srv.address().port}`, close: () => srv.close() };
}

test('a refused, silent or foreign address gets one sentence and nothing is stored', async () => {
  const nowhere = await deadOrigin();
  const endless = await endlessHealth();
  after(() => endless.close());
  const cases = [
    { address: 'http://board.example.org', hint: /^Use https:\/\/ for a board on another computer/, status: 'Check the board server\'s address.' },
    { address: nowhere, status: `No board server answers at ${nowhere}. Check the address and that the board is running.` },
    { address: server.origin, status: `${server.origin} answers, but it is not a tarnwick board server.` },
    // An answer past the page's cap is no answer, however it would have read.
    { address: endless.origin, status: `${endless.origin} answers, but it is not a tarnwick board server.` },
  ];
  for (const c of cases) {
    const p = await settingsPage();
    await shareWith(p, c.address);
    await waitForText(p.page, 's_status', c.status);
    assert.equal(await classOf(p.page, 's_status'), 'status warn');
    if (c.hint) {
      assert.match(await textOf(p.page, 's_serverHint'), c.hint);
      assert.equal(await classOf(p.page, 's_serverHint'), 'hint warn');
    }
    assert.deepEqual(await calls(p.page, 'save_config'), [], c.address);
    assert.deepEqual(p.requests.filter((r) => r.url.endsWith('/projects')), [], c.address);
    assert.equal((await storedConfig(p.page)).url, home.url);
    await finish(p);
  }
});

test('a share through a second board stores its address and reports there, with the warning', async () => {
  const p = await settingsPage();
  await waitForView(p.page, 'welcome');
  await p.page.click('#goShare');
  assert.equal(await textOf(p.page, 's_serverShown'), home.url);
  assert.ok(await p.page.$eval('#s_serverEdit', (e) => e.classList.contains('hidden')), 'field collapsed');
  await p.page.click('#share [data-back]');
  await shareWith(p, other.url + '/');
  await waitForView(p.page, 'shareDone');

  const stored = await storedConfig(p.page);
  assert.equal(stored.url, other.url);
  assert.deepEqual(p.requests.map((r) => `${r.method} ${r.url}`).slice(0, 2),
    [`GET ${other.url}/healthz`, `POST ${other.url}/projects`]);
  assert.ok(!p.requests.some((r) => r.url.startsWith(home.url)), 'nothing went to the stored board');

  // The token is the second board's, and the invite names it.
  const members = await fetch(`${other.url}/members`, { headers: { authorization: `Bearer ${stored.token}` } });
  assert.equal(members.status, 200);
  assert.ok((await textOf(p.page, 'sd_link')).startsWith(`${other.url}/?join=`));
  assert.equal(await textOf(p.page, 'sd_loopback'),
    `This link only works on this computer: the board server is at ${other.url}. Teammates on other ` +
    'computers need a board they can reach; see tarnwick\'s README, "Run a board for your team".');
  assert.ok(!(await classOf(p.page, 'sd_loopback')).includes('hidden'));

  // Starting at login is switched on by the share, and the reporting view shows both.
  assert.deepEqual((await calls(p.page, 'autostart')).map((c) => c.args), [{ enabled: true }]);
  await p.page.click('#sd_done');
  await waitForView(p.page, 'reporting');
  assert.equal(await textOf(p.page, 'r_server'), `Board server: ${other.url}`);
  await p.page.waitForFunction(() => document.getElementById('r_autostart').checked === true);

  // A new invite from the reporting view carries the warning too; an https board none.
  await p.page.click('#r_invite');
  await waitForChange(p.page, 'r_link');
  assert.ok(!(await classOf(p.page, 'r_loopback')).includes('hidden'));
  await p.page.evaluate(() => { state.url = 'https://board.example.org'; }); // eslint-disable-line no-undef
  await p.page.evaluate(() => showLoopbackWarning(document.getElementById('r_loopback'))); // eslint-disable-line no-undef
  assert.ok((await classOf(p.page, 'r_loopback')).includes('hidden'));
  await finish(p);
});

test("a join offers the invite's board, and joins there once chosen", async () => {
  const owner = await settingsPage({ url: other.url });
  await shareWith(owner);
  await waitForView(owner.page, 'shareDone');
  const link = await textOf(owner.page, 'sd_link');
  await finish(owner);

  const mate = await settingsPage();
  await waitForView(mate.page, 'welcome');
  await mate.page.click('#goJoin');
  assert.equal(await textOf(mate.page, 'j_serverShown'), home.url);
  await mate.page.fill('#j_invite', link);
  // Offered, not taken: the field keeps the stored board until "Use it", and "Join" before a
  // choice sends the code nowhere.
  await waitForText(mate.page, 'j_serverOffer', `The invite names the board server ${other.url}. Use it`);
  assert.equal(await textOf(mate.page, 'j_serverShown'), home.url);
  await mate.page.fill('#j_user', 'yeva');
  await queuePick(mate.page, '/w/alpha');
  await mate.page.click('#j_pick');
  await waitForChange(mate.page, 'j_repoHint');
  await mate.page.click('#j_join');
  await waitForText(mate.page, 'j_status', `The invite is for the board server ${other.url}. Nothing was sent: ` +
    'press "Use it" to join there, or choose the board server with "Change".');
  assert.deepEqual(mate.requests.filter((r) => /\/(join|healthz)$/.test(r.url)), []);
  await mate.page.click('#j_offerUse');
  assert.equal(await textOf(mate.page, 'j_serverShown'), other.url);
  assert.ok((await classOf(mate.page, 'j_serverOffer')).includes('hidden'));
  await mate.page.click('#j_join');
  await waitForView(mate.page, 'reporting');
  const stored = await storedConfig(mate.page);
  assert.equal(stored.url, other.url);
  assert.equal(stored.user, 'yeva');
  assert.deepEqual((await calls(mate.page, 'autostart')).map((c) => c.args)[0], { enabled: true });
  await finish(mate);
});

test('an invite naming a board that cannot be used sends nothing until the user chooses one', async () => {
  const owner = await settingsPage();
  await shareWith(owner);
  await waitForView(owner.page, 'shareDone');
  const code = JSON.parse(Buffer.from((await textOf(owner.page, 'sd_link')).split('?join=')[1], 'base64')).c;
  await finish(owner);
  const cases = [
    ['javascript:alert(1)', 'The address must start with https://.'],
    ['file:///etc/passwd', 'The address must start with https://.'],
    ['http://board.example.org', 'Use https:// for a board on another computer: plain http:// is only for ' +
      'a board on this computer (127.0.0.1, ::1, localhost).'],
  ];
  for (const [url, reason] of cases) {
    const mate = await settingsPage();
    await waitForView(mate.page, 'welcome');
    await mate.page.click('#goJoin');
    await mate.page.fill('#j_invite', Buffer.from(JSON.stringify({ url, c: code, r: '', n: 'yeva' })).toString('base64'));
    await queuePick(mate.page, '/w/alpha');
    await mate.page.click('#j_pick');
    await waitForChange(mate.page, 'j_repoHint');
    assert.ok((await classOf(mate.page, 'j_serverOffer')).includes('hidden'), url);
    await mate.page.click('#j_join');
    await waitForText(mate.page, 'j_status', `The invite names a board server that cannot be used: ${reason} ` +
      'Nothing was sent; choose the board server with "Change".');
    assert.deepEqual(mate.requests.filter((r) => /\/(join|healthz)$/.test(r.url)), [], url);
    await finish(mate);
  }
  // Choosing the stored board with "Change" joins there.
  const mate = await settingsPage();
  await waitForView(mate.page, 'welcome');
  await mate.page.click('#goJoin');
  await mate.page.fill('#j_invite', Buffer.from(JSON.stringify({ url: 'file:///x', c: code, r: '', n: 'yeva' })).toString('base64'));
  await queuePick(mate.page, '/w/alpha');
  await mate.page.click('#j_pick');
  await waitForChange(mate.page, 'j_repoHint');
  await mate.page.click('#j_serverChange');
  await mate.page.click('#j_join');
  await waitForView(mate.page, 'reporting');
  assert.equal((await storedConfig(mate.page)).url, home.url);
  await finish(mate);
});

test('the login switch shows the real state and changes it', async () => {
  const res = await fetch(`${home.url}/projects`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ repo: 'github.com/q/alpha', user: 'lumo' }),
  });
  const { token } = await res.json();
  const p = await settingsPage({ token, user: 'lumo', repo_path: '/w/alpha' }, { autostart: false });
  await waitForView(p.page, 'reporting');
  await p.page.waitForFunction(() => window.__stub.calls.some((c) => c.name === 'autostart'));
  assert.equal(await p.page.$eval('#r_autostart', (e) => e.checked), false);
  await p.page.check('#r_autostart');
  await p.page.waitForFunction(() => window.__stub.autostart === true);

  await failCommand(p.page, 'autostart', 'cannot write the entry');
  await p.page.click('#r_autostart');
  await waitForText(p.page, 'r_autostartHint', 'Could not change it: cannot write the entry');
  assert.equal(await p.page.$eval('#r_autostart', (e) => e.checked), true);
  await finish(p);
});
