// Renders each view of the settings page at 480 x 600 into PNG files, for looking at.
// Board answers are canned here; this draws the page, it tests nothing.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { launchChromium } from './chromium.mjs';
import { startPageServer } from './page-server.mjs';
import { openPage, waitForView, waitForText, queuePick } from './page-bridge.mjs';
import { startBoard } from './board.mjs';

const outDir = process.argv[2] || path.resolve(process.env.TARNWICK_BUILD_DIR || 'build/test', 'page-views');
mkdirSync(outDir, { recursive: true });

const BOARD = 'http://127.0.0.1:8787';
const REPOS = {
  '/home/lumo/src/tarnwick': { repo: 'github.com/quillfen/tarnwick', branch: 'main', dirty: 4 },
  '/home/yeva/work/other': { repo: 'github.com/quillfen/other', branch: '', dirty: 0 },
};
const ANSWERS = {
  '/projects': { token: 'owner-token', repo: 'github.com/quillfen/tarnwick', code: 'K7QP2M9X' },
  '/members': {
    youAreOwner: true,
    members: [
      { user: 'lumo', role: 'owner', me: true, hash: 'h1' },
      { user: 'yeva', role: 'member', me: false, hash: 'h2' },
      { user: '<img src=x onerror=alert(1)>', role: 'member', me: false, hash: 'h3' },
    ],
  },
  '/invites': { code: 'B4TR8WQ2' },
};

async function cannedBoard(page) {
  await page.route(`${BOARD}/**`, (route) => {
    const cors = {
      'access-control-allow-origin': '*',
      'access-control-allow-headers': 'content-type, authorization',
      'access-control-allow-methods': 'GET, POST',
    };
    if (route.request().method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
    const answer = ANSWERS[new URL(route.request().url()).pathname] || {};
    return route.fulfill({ status: 200, headers: { ...cors, 'content-type': 'application/json' },
      body: JSON.stringify(answer) });
  });
}

const server = await startPageServer();
const browser = await launchChromium();
const shots = [];
async function render(name, options, act) {
  const p = await openPage(browser, server.url, { repos: REPOS, prepare: cannedBoard, ...options });
  try {
    await act(p.page);
    await p.page.mouse.move(0, 0);
    const file = path.join(outDir, `${name}.png`);
    await p.page.screenshot({ path: file });
    shots.push(file);
    if (p.errors.length) console.error(`${name}: page errors: ${p.errors.join('; ')}`);
  } finally {
    await p.close();
  }
}

try {
  await render('welcome', {}, (page) => waitForView(page, 'welcome'));
  await render('share', {}, async (page) => {
    await page.click('#goShare');
    await page.fill('#s_user', 'lumo');
    await queuePick(page, '/home/lumo/src/tarnwick');
    await page.click('#s_pick');
    await waitForText(page, 's_repoHint', '✓ Looks good.');
    await page.fill('#s_invitee', 'yeva');
  });
  await render('shareDone', {}, async (page) => {
    await page.click('#goShare');
    await page.fill('#s_user', 'lumo');
    await page.fill('#s_invitee', 'yeva');
    await queuePick(page, '/home/lumo/src/tarnwick');
    await page.click('#s_pick');
    await waitForText(page, 's_repoHint', '✓ Looks good.');
    await page.click('#s_start');
    await waitForView(page, 'shareDone');
    await page.click('#sd_copy');
    await waitForText(page, 'sd_copyHint', '✓ Copied - send it to your teammate.');
  });
  await render('join', {}, async (page) => {
    await page.click('#goJoin');
    const invite = { url: BOARD, c: 'K7QP2M9X', r: 'github.com/quillfen/tarnwick', n: 'yeva' };
    await page.fill('#j_invite', `${BOARD}/?join=${Buffer.from(JSON.stringify(invite)).toString('base64')}`);
    await queuePick(page, '/home/yeva/work/other');
    await page.click('#j_pick');
    await page.waitForFunction(() => document.getElementById('j_repoHint').className === 'hint warn');
    await page.click('#j_join');
    await page.evaluate(() => setStatus(document.getElementById('j_status'), 'Failed: invite already used', true));
  });
  const setUp = {
    config: { url: BOARD, token: 'owner-token', user: 'lumo', repo_path: '/home/lumo/src/tarnwick', ignore: '.env*, *.pem' },
  };
  await render('reporting', setUp, async (page) => {
    await waitForView(page, 'reporting');
    await page.click('#r_invite');
    await page.waitForFunction(() => !document.getElementById('r_inviteOut').classList.contains('hidden'));
  });
  await render('reporting-open', setUp, async (page) => {
    await waitForView(page, 'reporting');
    await page.evaluate(() => document.querySelectorAll('details').forEach((d) => { d.open = true; }));
    await page.waitForFunction(() => document.querySelectorAll('#r_members .member').length === 3);
    await page.setViewportSize({ width: 480, height: 900 });
  });
  const collision = {
    cycle: 7,
    status: {
      title: '\u{1F534} 2',
      reachable: true,
      teammates: [
        { name: 'yeva', branch: 'parser-rework', files: 5 },
        { name: '<img src=x onerror=alert(1)>', branch: 'main', files: 2 },
        { name: 'oskar', branch: 'docs', files: 1 },
      ],
      overlaps: [
        { path: 'src/parser.c', teammates: ['<img src=x onerror=alert(1)>', 'yeva'] },
        { path: 'src/lexer.c', teammates: ['yeva'] },
      ],
    },
  };
  await render('reporting-collision', { ...setUp, status: collision }, async (page) => {
    await waitForView(page, 'reporting');
    await page.waitForFunction(() => document.querySelectorAll('#r_overlaps li').length === 2);
  });
  await render('welcome-expired', {}, async (page) => {
    await waitForView(page, 'welcome');
    await page.evaluate(() => handleExpired());
  });
  await renderBoardPage();
} finally {
  await browser.close();
  await server.close();
}
console.log(shots.join('\n'));

// The board page of a real board server, with collisions now and in its history.
async function renderBoardPage() {
  const board = await startBoard();
  try {
    const call = async (route, token, body) => {
      const headers = { 'content-type': 'application/json' };
      if (token) headers.authorization = `Bearer ${token}`;
      const res = await fetch(board.url + route, { method: 'POST', headers, body: JSON.stringify(body || {}) });
      return res.json();
    };
    const repo = 'github.com/quillfen/tarnwick';
    const owner = await call('/projects', '', { repo, user: 'lumo', inviteeName: '' });
    const yeva = await call('/join', '', { code: owner.code, user: 'yeva' });
    const oskar = await call('/join', '', { code: (await call('/invites', owner.token)).code, user: 'oskar' });
    const report = (who, files) => call('/report', who.token, { branch: 'main', files, repo, user: 'x' });
    for (const [a, b, files] of [
      [owner, yeva, ['src/parser.c', 'src/lexer.c']],
      [owner, oskar, ['README.md']],
      [yeva, oskar, ['src/parser.c']],
    ]) {
      await report(a, files);
      await report(b, files);
      await report(a, []);
      await report(b, []);
    }
    await report(owner, ['src/parser.c', 'app/main.cc']);
    await report(yeva, ['src/parser.c', 'docs/notes.md']);
    await report(oskar, ['docs/guide.md']);
    const view = await call('/viewtoken', owner.token);
    const context = await browser.newContext({ viewport: { width: 900, height: 900 } });
    const page = await context.newPage();
    const payload = Buffer.from(JSON.stringify({ t: view.token }), 'latin1').toString('base64');
    await page.goto(`${board.url}/?join=${payload}`);
    await page.waitForSelector('#b_history:not([hidden]) svg');
    const file = path.join(outDir, 'board-history.png');
    await page.screenshot({ path: file, fullPage: true });
    shots.push(file);
    await context.close();
  } finally {
    await board.stop();
  }
}
