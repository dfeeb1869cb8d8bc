// The settings page against a real tarnwick-board: sharing, joining with the invite link,
// members and revocation, invites, the board link, token rotation, session expiry, and
// the request routine's handling of origins, headers and answers. The page's requests are
// real cross-origin requests (with their preflights) from the page's own origin.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from './lib/chromium.mjs';
import { startBoard } from '../support/js/board.mjs';
import { startPageServer, deadOrigin } from './lib/page-server.mjs';
import {
  openPage, shownViews, waitForView, waitForText, waitForChange, classOf, textOf, calls, storedConfig,
  queuePick, failCommand,
} from './lib/page-bridge.mjs';

const REPOS = {
  '/w/alpha': { repo: 'github.com/q/alpha', branch: 'main', dirty: 2 },
  '/w/alpha-copy': { repo: 'github.com/q/alpha', branch: 'feature', dirty: 0 },
  '/w/beta': { repo: 'github.com/q/beta', branch: 'main', dirty: 1 },
  '/w/wide': { repo: 'git.example/日本', branch: 'main', dirty: 0 },
  '/tmp/plain': { repo: '', branch: '', dirty: 0 },
};

let browser;
let server;
let board;
let nowhere;
const open = [];

before(async () => {
  nowhere = await deadOrigin();
  server = await startPageServer();
  board = await startBoard({ args: ['--allow-origin', server.origin] });
  browser = await launchChromium();
});
after(async () => {
  for (const p of open) await p.close().catch(() => {});
  await browser?.close();
  await board?.stop();
  await server?.close();
});

// A page with the stub bridge; the board origin is the settings' url unless given.
async function settingsPage(config = {}, options = {}) {
  const p = await openPage(browser, server.url, { config: { url: board.url, ...config }, repos: REPOS, ...options });
  p.requests = [];
  p.page.on('request', (r) => {
    if (!r.url().startsWith(server.origin)) {
      p.requests.push({ method: r.method(), url: r.url(), headers: r.headers(), body: r.postData() });
    }
  });
  open.push(p);
  return p;
}

function finish(p) {
  assert.deepEqual(p.errors, [], 'uncaught errors in the page');
  assert.deepEqual(p.dialogs, [], 'dialogs opened by the page');
  return p.close();
}

// A second client of the board, outside the page.
async function boardCall(path, { method = 'GET', token, body } = {}) {
  const headers = { 'content-type': 'application/json' };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(board.url + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, json: text ? JSON.parse(text) : {} };
}

// Polls a condition on the test's side, for at most ten seconds.
async function until(condition) {
  for (const stop = Date.now() + 10000; Date.now() < stop;) {
    if (await condition()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`condition never held: ${condition}`);
}

const decodeLink = (link) => JSON.parse(Buffer.from(link.split('?join=')[1], 'base64').toString('latin1'));

async function pick(page, button, path, hint) {
  await queuePick(page, path);
  await page.evaluate((h) => { document.getElementById(h).textContent = ''; }, hint);
  await page.click(button);
  return waitForChange(page, hint);
}

// Runs the share flow to the share-done view and returns the page.
async function share({ user = 'lumo', invitee = '', folder = '/w/alpha', config } = {}) {
  const p = await settingsPage(config);
  await waitForView(p.page, 'welcome');
  await p.page.click('#goShare');
  await p.page.fill('#s_user', user);
  await pick(p.page, '#s_pick', folder, 's_repoHint');
  await p.page.fill('#s_invitee', invitee);
  await p.page.click('#s_start');
  await waitForView(p.page, 'shareDone');
  return p;
}

// Pastes `invite` into a fresh page's join view and joins with the given folder.
async function join(invite, { user, folder = '/w/alpha-copy', config } = {}) {
  const p = await settingsPage(config);
  await waitForView(p.page, 'welcome');
  await p.page.click('#goJoin');
  await p.page.fill('#j_invite', invite);
  if (user !== undefined) await p.page.fill('#j_user', user);
  await pick(p.page, '#j_pick', folder, 'j_repoHint');
  await p.page.click('#j_join');
  return p;
}

const memberRows = (page) => page.$$eval('#r_members > *', (rows) => rows.map((r) => ({
  text: r.querySelector('span')?.textContent,
  revoke: r.querySelector('button')?.dataset.revoke ?? null,
  button: r.querySelector('button')?.textContent ?? null,
})));

async function waitForMembers(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('#r_members .member').length === n, count,
    { timeout: 10000 });
  return memberRows(page);
}

test('share stores a working token, and its invite link joins a second page', async () => {
  const owner = await share({ invitee: 'yeva' });
  const { page } = owner;

  // Request as sent: no token, members in order, JSON content type.
  const created = owner.requests.filter((r) => r.url === `${board.url}/projects`);
  assert.equal(created.length, 1);
  assert.equal(created[0].method, 'POST');
  assert.equal(created[0].headers['content-type'], 'application/json');
  assert.equal(created[0].headers.authorization, undefined);
  assert.equal(created[0].body, '{"repo":"github.com/q/alpha","user":"lumo","inviteeName":"yeva"}');

  const stored = await storedConfig(page);
  assert.deepEqual({ ...stored, token: '' }, { url: board.url, token: '', user: 'lumo', repo_path: '/w/alpha', ignore: '', notify_collisions: true, notify_same_file: false, count_same_lines_only: false, check_upstream: true });
  assert.ok(stored.token.length > 0);
  const listed = await boardCall('/members', { token: stored.token });
  assert.equal(listed.status, 200);
  assert.deepEqual(listed.json.members.map((m) => [m.user, m.role, m.me]), [['lumo', 'owner', true]]);

  assert.equal(await textOf(page, 'sd_msg'), 'Tracking github.com/q/alpha. Send this one-time invite to yeva:');
  const link = await textOf(page, 'sd_link');
  assert.equal(await page.$eval('#sd_copy', (b) => b.dataset.link), link);
  assert.ok(link.startsWith(`${board.url}/?join=`), link);
  const invite = decodeLink(link);
  assert.deepEqual(Object.keys(invite), ['url', 'c', 'r', 'n']);
  assert.deepEqual({ ...invite, c: '' }, { url: board.url, c: '', r: 'github.com/q/alpha', n: 'yeva' });

  await page.click('#sd_copy');
  await waitForText(page, 'sd_copyHint', '✓ Copied - send it to your teammate.');
  assert.equal(await classOf(page, 'sd_copyHint'), 'hint ok');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);

  // The teammate pastes the whole link; the invitee name is filled in.
  const mate = await settingsPage();
  await mate.page.click('#goJoin');
  await mate.page.fill('#j_invite', link);
  assert.equal(await mate.page.inputValue('#j_user'), 'yeva');
  await waitForText(mate.page, 'j_repoHint', 'Invite is for github.com/q/alpha. Pick that folder.');
  assert.equal(await pick(mate.page, '#j_pick', '/w/alpha-copy', 'j_repoHint'), '✓ Looks good.');
  await mate.page.click('#j_join');
  await waitForView(mate.page, 'reporting');
  await waitForText(mate.page, 'r_msg', 'github.com/q/alpha as yeva - check the menu bar.');
  await waitForText(mate.page, 'r_repoBox', 'github.com/q/alpha  ·  feature  ·  0 reported files');
  const joined = mate.requests.find((r) => r.url === `${board.url}/join`);
  assert.equal(joined.body, `{"code":"${invite.c}","user":"yeva"}`);
  const mateConfig = await storedConfig(mate.page);
  assert.equal(mateConfig.user, 'yeva');
  assert.equal(mateConfig.repo_path, '/w/alpha-copy');
  assert.notEqual(mateConfig.token, '');
  assert.notEqual(mateConfig.token, stored.token);
  assert.deepEqual(await waitForMembers(mate.page, 2), [
    { text: 'lumo · owner', revoke: null, button: null },
    { text: 'yeva (you)', revoke: null, button: null },
  ]);

  // The owner's list offers "Revoke" on the teammate's row only.
  await page.click('#sd_done');
  await waitForView(page, 'reporting');
  const rows = await waitForMembers(page, 2);
  const hashes = (await boardCall('/members', { token: stored.token })).json.members.map((m) => m.hash);
  assert.deepEqual(rows, [
    { text: 'lumo · owner (you)', revoke: null, button: null },
    { text: 'yeva', revoke: hashes[1], button: 'Revoke' },
  ]);
  const listedWithToken = owner.requests.filter((r) => r.url === `${board.url}/members`);
  assert.equal(listedWithToken[0].headers.authorization, `Bearer ${stored.token}`);
  assert.equal(listedWithToken[0].headers['content-type'], 'application/json');

  // One use only: a third page cannot redeem the same link.
  const late = await join(link, { user: 'mira' });
  const expected = (await boardCall('/join', { method: 'POST', body: { code: invite.c, user: 'x' } })).json.error;
  assert.ok(expected);
  // The status passes through the board check and the join before it settles.
  await waitForText(late.page, 'j_status', `Failed: ${expected}`);
  assert.equal(await classOf(late.page, 'j_status'), 'status warn');
  assert.deepEqual(await shownViews(late.page), ['join']);
  assert.deepEqual(await calls(late.page, 'save_config'), []);

  for (const p of [owner, mate, late]) await finish(p);
});

test('names with markup show as text; revoking ends the member\'s session', async () => {
  const evil = '<img src=x onerror=alert(1)>';
  const owner = await share({ invitee: 'yeva' });
  const link = await textOf(owner.page, 'sd_link');
  const mate = await join(link, { user: evil });
  await waitForView(mate.page, 'reporting');
  await waitForText(mate.page, 'r_msg', `github.com/q/alpha as ${evil} - check the menu bar.`);

  await owner.page.click('#sd_done');
  const rows = await waitForMembers(owner.page, 2);
  assert.equal(rows[1].text, evil);
  assert.equal(await owner.page.$$eval('#r_members img', (imgs) => imgs.length), 0);

  // A second window of the owner, opened as a returning user, still shows the member.
  const again = await settingsPage(await storedConfig(owner.page));
  await waitForView(again.page, 'reporting');
  // The stored folder names the repository, for the text and for invites made here.
  await waitForText(again.page, 'r_msg', 'github.com/q/alpha as lumo - check the menu bar.');
  await again.page.click('#r_invite');
  await again.page.waitForFunction(() => document.getElementById('r_link').textContent.includes('?join='));
  assert.equal(decodeLink(await textOf(again.page, 'r_link')).r, 'github.com/q/alpha');
  await waitForMembers(again.page, 2);

  await owner.page.click('summary >> text=Members & tokens');
  await owner.page.click('#r_members button');
  assert.deepEqual(await waitForMembers(owner.page, 1), [{ text: 'lumo · owner (you)', revoke: null, button: null }]);

  // The stale row in the other window: the board refuses, the button stays disabled.
  await again.page.click('summary >> text=Members & tokens');
  await again.page.click('#r_members button');
  const refused = await waitForChange(again.page, 'r_manageHint');
  assert.match(refused, /^Revoke failed: ./);
  assert.equal(await classOf(again.page, 'r_manageHint'), 'hint');
  assert.equal(await again.page.$eval('#r_members button', (b) => b.disabled), true);

  // The revoked member's next call expires its session.
  await mate.page.click('#r_invite');
  await waitForView(mate.page, 'welcome');
  assert.equal(await textOf(mate.page, 'r_msg'), 'Could not create invite: Session expired');
  assert.equal(await textOf(mate.page, 'welcomeMsg'),
    'Your session expired. Start sharing again, or re-join with a fresh invite, to reconnect.');
  assert.equal(await mate.page.$eval('#welcomeMsg', (e) => e.style.display), 'block');
  assert.deepEqual(await storedConfig(mate.page), { url: board.url, token: '', user: evil, repo_path: '', ignore: '', notify_collisions: true, notify_same_file: false, count_same_lines_only: false, check_upstream: true });

  // The notice stays for the rest of the page's life.
  await mate.page.click('#goShare');
  await mate.page.fill('#s_user', 'yeva');
  await pick(mate.page, '#s_pick', '/w/beta', 's_repoHint');
  await mate.page.click('#s_start');
  await waitForView(mate.page, 'shareDone');
  await mate.page.click('#sd_done');
  await waitForView(mate.page, 'reporting');
  await mate.page.click('#r_switch');
  await waitForView(mate.page, 'welcome');
  assert.equal(await mate.page.$eval('#welcomeMsg', (e) => getComputedStyle(e).display), 'block');

  for (const p of [owner, mate, again]) await finish(p);
});

test('rotating stores a new token and kills the old; a rotation elsewhere expires the page', async () => {
  const owner = await share();
  const { page } = owner;
  await page.click('#sd_done');
  await waitForMembers(page, 1);
  const before = (await storedConfig(page)).token;

  await page.click('summary >> text=Members & tokens');
  await page.click('#r_rotate');
  await waitForText(page, 'r_manageHint', '✓ New token saved. Any old copy is now dead.');
  assert.equal(await classOf(page, 'r_manageHint'), 'hint ok');
  const after = (await storedConfig(page)).token;
  assert.notEqual(after, before);
  assert.equal((await boardCall('/members', { token: before })).status, 401);
  assert.equal((await boardCall('/members', { token: after })).status, 200);
  const rotate = owner.requests.find((r) => r.url === `${board.url}/rotate`);
  assert.equal(rotate.body, null);
  assert.equal(rotate.headers.authorization, `Bearer ${before}`);
  // The list is loaded again with the new token.
  await until(() => owner.requests.filter((r) => r.url === `${board.url}/members`)
    .some((r) => r.headers.authorization === `Bearer ${after}`));

  // A second window of the same user, then someone rotates the token from another client.
  const second = await settingsPage(await storedConfig(page));
  await waitForView(second.page, 'reporting');
  const rotated = await boardCall('/rotate', { method: 'POST', token: after });
  assert.equal(rotated.status, 200);

  // Storing fails while expiring: the call fails with that text, the view stays.
  await failCommand(second.page, 'save_config', 'disk full');
  await second.page.click('#r_board');
  await waitForText(second.page, 'r_msg', 'Could not open board: disk full');
  assert.deepEqual(await shownViews(second.page), ['reporting']);
  assert.equal(await second.page.$eval('#welcomeMsg', (e) => e.style.display), 'none');
  await finish(second);

  await page.click('#r_board');
  await waitForView(page, 'welcome');
  assert.equal(await textOf(page, 'r_msg'), 'Could not open board: Session expired');
  assert.equal(await page.$eval('#welcomeMsg', (e) => e.style.display), 'block');
  assert.deepEqual(await storedConfig(page), { url: board.url, token: '', user: 'lumo', repo_path: '', ignore: '', notify_collisions: true, notify_same_file: false, count_same_lines_only: false, check_upstream: true });
  assert.deepEqual(await calls(page, 'open_external'), []);
  await finish(owner);
});

test('invites, the view link, and joining by code at the page\'s own server', async () => {
  // A failed probe keeps the earlier folder.
  const owner = await settingsPage();
  const { page } = owner;
  await page.click('#goShare');
  await page.fill('#s_user', 'lumo');
  await pick(page, '#s_pick', '/w/alpha', 's_repoHint');
  await failCommand(page, 'repo_info', 'git is gone');
  await queuePick(page, '/w/beta');
  await page.click('#s_pick');
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === 'repo_info').length === 2);
  await failCommand(page, 'repo_info', null);
  await page.click('#s_start');
  await waitForView(page, 'shareDone');
  assert.equal(await textOf(page, 'sd_msg'), 'Tracking github.com/q/alpha. Send this one-time invite to your teammate:');
  assert.equal(decodeLink(await textOf(page, 'sd_link')).n, '');
  await page.click('#sd_done');
  await waitForView(page, 'reporting');
  const token = (await storedConfig(page)).token;

  const newInvite = async () => {
    const before = await page.$eval('#r_copy', (b) => b.dataset.link ?? '');
    await page.click('#r_invite');
    await page.waitForFunction((b) => (document.getElementById('r_copy').dataset.link ?? '') !== b, before);
    return textOf(page, 'r_link');
  };
  const link = await newInvite();
  assert.equal(await page.$eval('#r_inviteOut', (e) => getComputedStyle(e).display), 'block');
  const invite = decodeLink(link);
  assert.deepEqual({ ...invite, c: '' }, { url: board.url, c: '', r: 'github.com/q/alpha', n: '' });
  const sent = owner.requests.find((r) => r.url === `${board.url}/invites`);
  assert.equal(sent.body, '{}');
  assert.equal(sent.headers.authorization, `Bearer ${token}`);
  await page.click('#r_copy');
  await waitForText(page, 'r_copyHint', '✓ Copied.');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);

  // An invite naming another board sends nothing until the user chooses; "Change" keeps the
  // page's server. The name is taken, so the board hands out another one, which the page uses
  // and stores.
  const elsewhere = Buffer.from(JSON.stringify({ url: nowhere, c: invite.c, r: invite.r, n: 'lumo' })).toString('base64');
  const mira = await join(elsewhere);
  await waitForText(mira.page, 'j_status', `The invite is for the board server ${nowhere}. Nothing was sent: ` +
    'press "Use it" to join there, or choose the board server with "Change".');
  assert.deepEqual(mira.requests.filter((r) => r.url.endsWith('/join') || r.url.endsWith('/healthz')), []);
  await mira.page.click('#j_serverChange');
  await mira.page.click('#j_join');
  await waitForView(mira.page, 'reporting');
  assert.deepEqual(mira.requests.map((r) => r.url).filter((u) => u.endsWith('/join')), [`${board.url}/join`]);
  const miraConfig = await storedConfig(mira.page);
  const given = (await boardCall('/members', { token: miraConfig.token })).json.members.find((m) => m.me).user;
  assert.notEqual(given, 'lumo');
  assert.equal(miraConfig.user, given);
  await waitForText(mira.page, 'r_msg', `github.com/q/alpha as ${given} - check the menu bar.`);

  // A bare code, typed in lower case, with a folder of another repository.
  const code = decodeLink(await newInvite()).c;
  const kai = await settingsPage();
  await kai.page.click('#goJoin');
  await kai.page.fill('#j_invite', ` ${code.toLowerCase()} `);
  await kai.page.fill('#j_user', 'kai');
  assert.equal(await pick(kai.page, '#j_pick', '/w/beta', 'j_repoHint'), '✓ Looks good.');
  await kai.page.click('#j_join');
  await waitForView(kai.page, 'reporting');
  assert.equal(JSON.parse(kai.requests.find((r) => r.url.endsWith('/join')).body).code, code.toUpperCase());

  const again = await settingsPage(await storedConfig(page));
  await waitForView(again.page, 'reporting');
  assert.deepEqual((await waitForMembers(again.page, 3)).map((r) => r.text), ['lumo · owner (you)', given, 'kai']);

  // "Open board": a read-only view token in the link, never the user's own.
  await page.click('#r_board');
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.name === 'open_external'));
  const [opened] = await calls(page, 'open_external');
  assert.ok(opened.args.url.startsWith(`${board.url}/?join=`), opened.args.url);
  const view = decodeLink(opened.args.url);
  assert.deepEqual(Object.keys(view), ['t']);
  assert.notEqual(view.t, token);
  assert.equal(owner.requests.find((r) => r.url === `${board.url}/viewtoken`).body, null);
  assert.equal((await boardCall('/board', { token: view.t })).status, 200);
  assert.equal((await boardCall('/invites', { method: 'POST', token: view.t, body: {} })).status >= 400, true);

  for (const p of [owner, mira, kai, again]) await finish(p);
});

test('failures show behind each flow\'s prefix', async () => {
  // Board errors: the answer's error text, with the board's own wording.
  const { json: noRepo } = await boardCall('/projects', { method: 'POST', body: { repo: '', user: 'lumo' } });
  const p = await settingsPage();
  await p.page.click('#goShare');
  await p.page.fill('#s_user', 'lumo');
  await pick(p.page, '#s_pick', '/tmp/plain', 's_repoHint');
  await p.page.click('#s_start');
  await waitForText(p.page, 's_status', `Failed: ${noRepo.error}`);
  assert.deepEqual(await calls(p.page, 'save_config'), []);

  // The link cannot be built, but the settings were stored first.
  await pick(p.page, '#s_pick', '/w/wide', 's_repoHint');
  await p.page.click('#s_start');
  // The status passes through the board check and "Creating project…" on its way.
  const previous = `Failed: ${noRepo.error}`;
  await p.page.waitForFunction((old) => {
    const t = document.getElementById('s_status').textContent;
    return t.startsWith('Failed: ') && t !== old;
  }, previous, { timeout: 10000 });
  assert.match(await textOf(p.page, 's_status'), /^Failed: .*Latin1/);
  assert.deepEqual(await shownViews(p.page), ['share']);
  const stored = await storedConfig(p.page);
  assert.equal(stored.repo_path, '/w/wide');
  assert.equal((await boardCall('/members', { token: stored.token })).status, 200);
  await finish(p);

  const { json: noInvite } = await boardCall('/join', { method: 'POST', body: { code: 'ZZZZ0000', user: 'x' } });
  const j = await join('zzzz0000', { user: 'mira' });
  await waitForText(j.page, 'j_status', `Failed: ${noInvite.error}`);
  await finish(j);

  // No server at all: the check before sharing or joining names the address.
  const down = { url: nowhere };
  const s = await settingsPage(down);
  await s.page.click('#goShare');
  await s.page.fill('#s_user', 'lumo');
  await pick(s.page, '#s_pick', '/w/alpha', 's_repoHint');
  await s.page.click('#s_start');
  const silent = `No board server answers at ${nowhere}. Check the address and that the board is running.`;
  await waitForText(s.page, 's_status', silent);
  await finish(s);

  const d = await join('ABCD2345', { user: 'mira', config: down });
  await waitForText(d.page, 'j_status', silent);
  await finish(d);

  const r = await settingsPage({ ...down, token: 't', user: 'lumo', repo_path: '/w/alpha' });
  await waitForView(r.page, 'reporting');
  await waitForText(r.page, 'r_members', 'Could not load members: Failed to fetch');
  await r.page.click('#r_invite');
  await waitForText(r.page, 'r_msg', 'Could not create invite: Failed to fetch');
  await r.page.click('#r_board');
  await waitForText(r.page, 'r_msg', 'Could not open board: Failed to fetch');
  await r.page.click('summary >> text=Members & tokens');
  await r.page.click('#r_rotate');
  await waitForText(r.page, 'r_manageHint', 'Rotate failed: Failed to fetch');
  assert.equal(await classOf(r.page, 'r_manageHint'), 'hint warn');
  assert.equal((await storedConfig(r.page)).token, 't');
  await finish(r);
});

test('api: origins with trailing slashes, headers, 401 with and without a token', async () => {
  const owner = await share();
  const { token } = await storedConfig(owner.page);
  await finish(owner);

  const p = await settingsPage({ token, user: 'lumo', repo_path: '/w/alpha' });
  await waitForView(p.page, 'reporting');
  const call = (url, path, options) => p.page.evaluate(async ([u, pa, o]) => {
    state.url = u;
    try {
      return { ok: await api(pa, o) };
    } catch (e) {
      return { error: e.message };
    }
  }, [url, path, options]);

  const cases = [
    // [origin, path, options, requested address, result]
    [`${board.url}/`, '/members', { token }, `${board.url}/members`, 'ok'],
    [`${board.url}//`, '/members', { token }, `${board.url}//members`, null],
    [board.url, '/members', {}, `${board.url}/members`, 'error'],
  ];
  const { json: unauthorized } = await boardCall('/members');
  for (const [origin, path, options, address, outcome] of cases) {
    const before = p.requests.length;
    const result = await call(origin, path, options);
    const sent = p.requests.slice(before);
    assert.deepEqual(sent.map((r) => r.url), [address], origin);
    assert.equal(sent[0].headers['content-type'], 'application/json');
    assert.equal(sent[0].headers.authorization, options.token ? `Bearer ${token}` : undefined);
    if (outcome) assert.ok(outcome in result, `${origin}: ${JSON.stringify(result)}`);
    assert.notEqual(result.error, 'Session expired');
  }
  // A 401 without a token is an ordinary failure with the board's text.
  assert.deepEqual(await call(board.url, '/members', {}), { error: unauthorized.error });
  assert.deepEqual(await shownViews(p.page), ['reporting']);
  assert.equal((await storedConfig(p.page)).token, token);

  // With a dead token: "Session expired", after the settings were cleared.
  assert.deepEqual(await call(board.url, '/members', { token: 'not-a-token' }), { error: 'Session expired' });
  await waitForView(p.page, 'welcome');
  assert.equal((await storedConfig(p.page)).token, '');
  await finish(p);
});

test('api reads empty and non-JSON answers as {} and reports statuses', async () => {
  // The board always answers JSON; these answers come from a canned origin.
  const canned = await deadOrigin();
  const answers = {
    '/text': [200, 'not json'],
    '/empty': [200, ''],
    '/array': [200, '[1,2]'],
    '/boom': [500, ''],
    '/teapot': [418, '{"error":""}'],
    '/bad': [400, '{"error":"bad thing"}'],
    '/garbled': [400, '<html>'],
    '/gone': [401, '{"error":"who are you"}'],
    '/gone-plain': [401, ''],
  };
  const p = await settingsPage({ url: canned }, {
    prepare: (page) => page.route(`${canned}/**`, (route) => {
      const cors = {
        'access-control-allow-origin': server.origin,
        'access-control-allow-headers': 'authorization, content-type',
        'access-control-allow-methods': 'GET, POST',
      };
      if (route.request().method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
      const [status, body] = answers[new URL(route.request().url()).pathname] ?? [404, ''];
      return route.fulfill({ status, headers: cors, body });
    }),
  });
  await waitForView(p.page, 'welcome');
  const cases = [
    ['/text', {}, { ok: {} }],
    ['/empty', { method: 'POST', token: 't' }, { ok: {} }],
    ['/array', {}, { ok: [1, 2] }],
    ['/boom', {}, { error: 'HTTP 500' }],
    ['/teapot', {}, { error: 'HTTP 418' }],
    ['/bad', { token: 't' }, { error: 'bad thing' }],
    ['/garbled', {}, { error: 'HTTP 400' }],
    ['/gone', {}, { error: 'who are you' }],
    ['/gone-plain', { method: 'POST', body: {} }, { error: 'HTTP 401' }],
  ];
  for (const [path, options, want] of cases) {
    const got = await p.page.evaluate(async ([pa, o]) => {
      try {
        return { ok: await api(pa, o) };
      } catch (e) {
        return { error: e.message };
      }
    }, [path, options]);
    assert.deepEqual(got, want, path);
  }
  assert.deepEqual(await calls(p.page, 'save_config'), []);
  await finish(p);
});
