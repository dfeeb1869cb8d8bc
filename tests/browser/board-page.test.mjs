// The board page served by a real tarnwick-board, in Debian's Chromium: the about page, a
// project's board with collisions, expired links, invites, and markup in names.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from './lib/chromium.mjs';
import { startBoard } from '../support/js/board.mjs';
import fs from 'node:fs';

let browser;
let board;

before(async () => {
  board = await startBoard();
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await board?.stop();
});

async function call(server, path, { method = 'GET', token, body } = {}) {
  const headers = { 'content-type': 'application/json' };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(server.url + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, json: await res.json() };
}

// A link as the settings page builds it: base64 of the compact JSON, one byte per character.
const link = (server, payload) =>
  `${server.url}/?join=${Buffer.from(JSON.stringify(payload), 'latin1').toString('base64')}`;

// A page that records its errors and every request that leaves the board's origin.
// With `clock`, timers are under the test's control from the start.
async function openPage(server, url, { clock = false, ...contextOptions } = {}) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`error: ${e.message}`));
  page.on('dialog', (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss();
  });
  page.on('request', (r) => {
    if (!r.url().startsWith(server.url)) problems.push(`outside request: ${r.url()}`);
  });
  await page.goto(url);
  page.problems = problems;
  page.done = async () => {
    assert.deepEqual(problems, []);
    await context.close();
  };
  return page;
}

const visibleSection = (page) =>
  page.$$eval('main > section', (all) => all.filter((s) => !s.hidden).map((s) => s.id));

test('without a payload the page says what the server is and how to connect', async () => {
  const page = await openPage(board, `${board.url}/`);
  await page.waitForSelector('#about:not([hidden])');
  assert.deepEqual(await visibleSection(page), ['about']);
  assert.equal(await page.textContent('#a_origin'), board.url);
  await page.done();
});

test('a view link shows the board, highlights collisions and keeps names as text', async () => {
  const markup = '<img src=x onerror="window.pwned=1">';
  const owner = (await call(board, '/projects', {
    method: 'POST',
    body: { repo: 'github.com/q/board', user: 'ana', inviteeName: '' },
  })).json;
  const bo = (await call(board, '/join', { method: 'POST', body: { code: owner.code, user: markup } })).json;
  const invite = (await call(board, '/invites', { method: 'POST', token: owner.token, body: {} })).json;
  const cy = (await call(board, '/join', { method: 'POST', body: { code: invite.code, user: 'cy' } })).json;
  const report = (token, files, branch = 'main') =>
    call(board, '/report', {
      method: 'POST',
      token,
      body: { branch, files, repo: 'github.com/q/board', user: 'x' },
    });
  await report(owner.token, ['src/a.c', 'README.md']);
  await report(bo.token, ['src/a.c', '<b>bold</b>.txt'], '<i>topic</i>');
  const view = (await call(board, '/viewtoken', { method: 'POST', token: owner.token })).json;

  const page = await openPage(board, link(board, { t: view.token }), { clock: true });
  await page.waitForSelector('#board:not([hidden]) .member');
  assert.equal(await page.textContent('#b_repo'), 'github.com/q/board');
  const cards = await page.$$eval('#b_members .member', (all) =>
    all.map((card) => ({
      name: card.querySelector('h3').textContent,
      meta: card.querySelector('.meta').textContent,
      files: [...card.querySelectorAll('li')].map((li) => [li.textContent, li.className]),
      inactive: card.classList.contains('inactive'),
    })));
  assert.deepEqual(cards.map((c) => c.name), ['ana', markup, 'cy']);
  assert.deepEqual(cards[0].files, [['src/a.c', 'collision'], ['README.md', '']]);
  assert.deepEqual(cards[1].files, [['src/a.c', 'collision'], ['<b>bold</b>.txt', '']]);
  assert.match(cards[1].meta, /^on <i>topic<\/i> · last seen \d+ s ago$/);
  assert.equal(cards[2].meta, 'has not reported yet');
  assert.equal(cards[2].inactive, true);
  assert.match(await page.textContent('#b_summary'), /1 file changed by more than one member/);
  // Markup in names and paths stays text.
  assert.equal(await page.$$eval('#b_members img, #b_members b, #b_members i', (e) => e.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);

  // Every 10 s the board is read again.
  await report(cy.token, ['README.md']);
  await page.clock.runFor(10000);
  await page.waitForFunction(() =>
    document.querySelectorAll('#b_members li.collision').length === 4);
  assert.deepEqual(
    await page.$$eval('#b_members li.collision', (all) => all.map((li) => li.textContent)),
    ['src/a.c', 'README.md', 'src/a.c', 'README.md'],
  );
  await page.done();
});

test('an expired or unknown view token says the link has expired', async () => {
  // Long enough for the page to load the board once on a busy machine.
  const short = await startBoard({ args: ['--view-token-ttl', '3'] });
  try {
    const owner = (await call(short, '/projects', {
      method: 'POST',
      body: { repo: 'r', user: 'ana', inviteeName: '' },
    })).json;
    const view = (await call(short, '/viewtoken', { method: 'POST', token: owner.token })).json;
    const page = await openPage(short, link(short, { t: view.token }), { clock: true });
    await page.waitForSelector('#board:not([hidden]) .member');
    await new Promise((r) => setTimeout(r, 3100));
    await page.clock.runFor(10000);
    await page.waitForSelector('#problem:not([hidden])');
    assert.equal(await page.textContent('#p_title'), 'This link has expired');
    assert.deepEqual(await visibleSection(page), ['problem']);
    await page.done();

    const unknown = await openPage(short, link(short, { t: 'no-such-token' }));
    await unknown.waitForSelector('#problem:not([hidden])');
    assert.equal(await unknown.textContent('#p_title'), 'This link has expired');
    await unknown.done();
  } finally {
    await short.stop();
  }
});

test('an invite link shows the invite as text and copies the link', async () => {
  // A name whose base64 holds "+" and "/", which the link carries unescaped.
  let name = '<script>window.pwned=1</script> Zoë';
  while (!/[+/]/.test(Buffer.from(JSON.stringify({ n: name }), 'latin1').toString('base64'))) name += '?';
  const payload = { url: `${board.url}/`, c: 'K7Q2M9XA', r: 'github.com/q/<b>r</b>', n: name };
  const url = link(board, payload);
  assert.match(url, /[+/]/);
  const page = await openPage(board, url, { permissions: ['clipboard-read', 'clipboard-write'] });
  await page.waitForSelector('#invite:not([hidden])');
  assert.equal(await page.textContent('#i_repo'), 'github.com/q/<b>r</b>');
  assert.equal(await page.textContent('#i_name'), name);
  assert.equal(await page.textContent('#i_code'), 'K7Q2M9XA');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await page.click('#i_copy');
  await page.waitForFunction(() => document.getElementById('i_copyHint').textContent.startsWith('✓'));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
  await page.done();
});

test('an unreadable payload gets a friendly message', async () => {
  const b64 = (text) => Buffer.from(text, 'latin1').toString('base64');
  const page = await openPage(board, `${board.url}/?join=%%%`);
  for (const raw of ['%%%', '!!!!', b64('not json'), b64('[1,2]'), b64('null'), b64('{"x":1}')]) {
    await page.goto(`${board.url}/?join=${raw}`);
    await page.waitForSelector('#problem:not([hidden])');
    assert.equal(await page.textContent('#p_title'), 'This link could not be read', raw);
  }
  await page.done();
});

test('the board lists overlaps first and the collision history with its chart; the history call stays in its project', async () => {
  const markup = '<b>eve</b>';
  const repo = 'github.com/q/history';
  const owner = (await call(board, '/projects', { method: 'POST', body: { repo, user: 'ann', inviteeName: '' } })).json;
  const cy = (await call(board, '/join', { method: 'POST', body: { code: owner.code, user: 'cy' } })).json;
  const invite = (await call(board, '/invites', { method: 'POST', token: owner.token, body: {} })).json;
  const eve = (await call(board, '/join', { method: 'POST', body: { code: invite.code, user: markup } })).json;
  const report = (token, files) =>
    call(board, '/report', { method: 'POST', token, body: { branch: 'main', files, repo, user: 'x' } });
  await report(cy.token, ['docs/alone.md']);
  await report(owner.token, ['src/<i>p</i>.c', 'src/lexer.c', 'README.md']);
  await report(eve.token, ['src/<i>p</i>.c', 'src/lexer.c']);
  const view = (await call(board, '/viewtoken', { method: 'POST', token: owner.token })).json;

  // Another project's tokens never reach this history.
  const other = (await call(board, '/projects', { method: 'POST', body: { repo: 'github.com/q/else', user: 'zed', inviteeName: '' } })).json;
  const encoded = encodeURIComponent(repo);
  assert.equal((await call(board, `/history?repo=${encoded}`, { token: other.token })).status, 404);
  assert.deepEqual((await call(board, '/history', { token: other.token })).json.episodes, []);
  assert.equal((await call(board, `/history?repo=${encoded}`, { token: view.token })).status, 200);
  assert.equal((await call(board, '/history')).status, 401);

  const page = await openPage(board, link(board, { t: view.token }));
  await page.waitForSelector('#b_history:not([hidden]) svg');
  assert.deepEqual(
    await page.$$eval('#b_overlaps li', (all) => all.map((li) => li.textContent)),
    [`src/<i>p</i>.c — ann, ${markup} (same lines, whole file)`, `src/lexer.c — ann, ${markup} (same lines, whole file)`],
  );
  // Members in collision come first; cy, who joined before eve but overlaps with no one, after.
  assert.deepEqual(await page.$$eval('#b_members h3', (all) => all.map((h) => h.textContent)), ['ann', markup, 'cy']);
  assert.equal(await page.textContent('#h_title'), 'Collision history (last 7 days)');
  const bars = await page.$$eval('#h_chart svg rect', (all) => all.map((r) => r.querySelector('title').textContent));
  assert.deepEqual(bars.sort(), ['src/<i>p</i>.c: 1', 'src/lexer.c: 1']);
  const episodes = await page.$$eval('#h_episodes li', (all) => all.map((li) => li.textContent));
  assert.equal(episodes.length, 2);
  for (const text of episodes) assert.match(text, /^src\/(<i>p<\/i>|lexer)\.c — <b>eve<\/b>, ann · last seen \d+ s ago$/);
  assert.equal(await page.$$eval('#b_board b, #board i, #board b', (e) => e.length), 0);
  await page.done();

  // On a 320 px screen the chart was scaled down until its labels could not be read: it is
  // drawn for the width it has, labels at their size and inside the page.
  const narrow = await openPage(board, link(board, { t: view.token }), { viewport: { width: 320, height: 640 } });
  await narrow.waitForSelector('#b_history:not([hidden]) svg');
  const chart = await narrow.$eval('#h_chart svg', (svg) => {
    const box = svg.getBoundingClientRect();
    const labels = [...svg.querySelectorAll('text.label')].map((t) => t.getBoundingClientRect());
    return {
      scale: Math.round((box.width / svg.viewBox.baseVal.width) * 100) / 100,
      labels: labels.length,
      inside: labels.every((r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5),
      tallEnough: labels.every((r) => r.height >= 12),
      pageWidth: document.documentElement.scrollWidth,
    };
  });
  assert.deepEqual(chart, { scale: 1, labels: 2, inside: true, tallEnough: true, pageWidth: 320 });
  await narrow.done();
});

// The board page grades shared files as the app does: the table of cases both read, then a
// board whose members report their lines.
test('the board page grades shared files as the app does', async () => {
  const table = JSON.parse(fs.readFileSync('tests/support/cases/grading-cases.json', 'utf8'));
  const page = await openPage(board, `${board.url}/`);
  const graded = await page.evaluate((cases) => cases.map((c) => gradeFile(fileLines(c.mine), fileLines(c.theirs))), table.cases);
  // The board page words some grades its own way, and cannot tell a commit it lacks from one
  // the viewer lacks: those cases carry the board's grade and words beside the app's.
  table.cases.forEach((c, i) => assert.deepEqual(
    graded[i], { grade: c.board_grade ?? c.grade, text: c.board_text ?? c.text }, c.name));
  await page.done();

  const repo = 'github.com/q/lines';
  const owner = (await call(board, '/projects', { method: 'POST', body: { repo, user: 'ann', inviteeName: '' } })).json;
  const bob = (await call(board, '/join', { method: 'POST', body: { code: owner.code, user: 'bob' } })).json;
  const base = '1'.repeat(40);
  const report = (token, lines) => call(board, '/report', {
    method: 'POST', token, body: { branch: 'main', files: ['parser.c', 'lexer.c', 'new.c'], lines, repo, user: 'x' } });
  assert.equal((await report(owner.token, {
    'parser.c': { base, hunks: [[40, 13, 'a'.repeat(16)]] },
    'lexer.c': { base, hunks: [[3, 1, 'b'.repeat(16)]] },
  })).status, 200);
  assert.equal((await report(bob.token, {
    'parser.c': { base, hunks: [[45, 2, 'c'.repeat(16)]] },
    'lexer.c': { base, hunks: [[9, 1, 'd'.repeat(16)]] },
  })).status, 200);
  const view = (await call(board, '/viewtoken', { method: 'POST', token: owner.token })).json;
  const shown = await openPage(board, link(board, { t: view.token }));
  await shown.waitForSelector('#board:not([hidden]) .member');
  assert.deepEqual(
    await shown.$$eval('#b_overlaps li', (all) => all.map((li) => [li.textContent, li.className])),
    [['lexer.c — ann, bob (other lines)', 'same-file'],
      ['new.c — ann, bob (same lines, whole file)', 'same-lines'],
      ['parser.c — ann, bob (same lines 40–52)', 'same-lines']],
  );
  assert.match(await shown.textContent('#b_summary'), /3 files changed by more than one member, 2 on the same lines$/);
  assert.deepEqual(
    await shown.$$eval('#b_members .member:first-child li', (all) => all.map((li) => [li.textContent, li.className])),
    [['parser.c', 'collision'], ['lexer.c', 'shared'], ['new.c', 'collision']],
  );
  await shown.done();
});

// Files changed only in commits not pushed yet: listed apart in the member's card, and shared
// with teammates as the working copy's files are. A file whose two sides start from other
// versions cannot be compared here: shown as shared, never red.
test('unpushed files show in their own list and count as changed; other versions are shared', async () => {
  const repo = 'github.com/q/unpushed';
  const owner = (await call(board, '/projects', { method: 'POST', body: { repo, user: 'ann', inviteeName: '' } })).json;
  const bob = (await call(board, '/join', { method: 'POST', body: { code: owner.code, user: 'bob' } })).json;
  const invite = (await call(board, '/invites', { method: 'POST', token: owner.token, body: {} })).json;
  const cy = (await call(board, '/join', { method: 'POST', body: { code: invite.code, user: 'cy' } })).json;
  const report = (token, body) =>
    call(board, '/report', { method: 'POST', token, body: { branch: 'main', repo, user: 'x', ...body } });
  const hunk = (base, fingerprint) => ({ base: base.repeat(40), hunks: [[5, 1, fingerprint.repeat(16)]] });
  assert.equal((await report(owner.token, {
    files: ['src/a.c'],
    unpushed: ['src/u.c', 'docs/<b>only</b>.md', 'src/a.c'],
    reference: 'e'.repeat(40),
    lines: { 'src/u.c': hunk('1', 'a') },
  })).status, 200);
  assert.equal((await report(bob.token, { files: ['src/u.c'], lines: { 'src/u.c': hunk('2', 'b') } })).status, 200);
  assert.equal((await report(cy.token, { files: [], unpushed: ['src/a.c'] })).status, 200);
  const view = (await call(board, '/viewtoken', { method: 'POST', token: owner.token })).json;

  const page = await openPage(board, link(board, { t: view.token }));
  await page.waitForSelector('#board:not([hidden]) .member');
  assert.deepEqual(
    await page.$$eval('#b_overlaps li', (all) => all.map((li) => [li.textContent, li.className])),
    [['src/a.c — ann, cy (same lines, whole file)', 'same-lines'],
      ['src/u.c — ann, bob (on different commits)', 'same-file']],
  );
  assert.match(await page.textContent('#b_summary'), /2 files changed by more than one member, 1 on the same lines$/);
  const cards = await page.$$eval('#b_members .member', (all) => all.map((card) => ({
    name: card.querySelector('h3').textContent,
    none: card.querySelector('.none')?.textContent ?? null,
    lists: [...card.querySelectorAll('ul')].map((ul) => [
      ul.className,
      ...[...ul.querySelectorAll('li')].map((li) => [li.textContent, li.className, li.title]),
    ]),
    heading: card.querySelector('.unpushed-heading')?.textContent ?? null,
  })));
  const shared = 'Also changed by another member (on different commits)';
  const whole = 'Also changed by another member (same lines, whole file)';
  assert.deepEqual(cards, [
    {
      name: 'ann',
      none: null,
      // A path in both lists shows once, with the working copy's files.
      lists: [
        ['', ['src/a.c', 'collision', whole]],
        ['unpushed', ['src/u.c', 'shared', shared], ['docs/<b>only</b>.md', '', '']],
      ],
      heading: 'not pushed yet',
    },
    { name: 'bob', none: null, lists: [['', ['src/u.c', 'shared', shared]]], heading: null },
    { name: 'cy', none: null, lists: [['unpushed', ['src/a.c', 'collision', whole]]], heading: 'not pushed yet' },
  ]);
  assert.equal(await page.$$eval('#board b', (e) => e.length), 0);
  await page.done();
});
