// The views of the settings page and of the board page, each reached the way a user reaches
// it: the settings page with canned board answers, the board page on a real board server.
// scripts/render-page-views draws them; the accessibility test checks them.
import { openPage, waitForView, waitForText, queuePick } from './page-bridge.mjs';
import { startBoard } from '../../support/js/board.mjs';

export const BOARD = 'http://127.0.0.1:8787';
export const REPOS = {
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
  '/healthz': { ok: true, version: '0.1.0' },
  '/invites': { code: 'B4TR8WQ2' },
  '/join': { token: 'member-token', user: 'yeva', repo: 'github.com/quillfen/tarnwick' },
};

// Answers the settings page's board calls to BOARD with the canned answers above.
export async function cannedBoard(page) {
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

const setUp = {
  config: { url: BOARD, token: 'owner-token', user: 'lumo', repo_path: '/home/lumo/src/tarnwick', ignore: '.env*, *.pem' },
};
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

// [name, openPage options, what the user does to get there]
const SETTINGS_VIEWS = [
  ['welcome', {}, (page) => waitForView(page, 'welcome')],
  ['share', {}, async (page) => {
    await page.click('#goShare');
    await page.fill('#s_user', 'lumo');
    await queuePick(page, '/home/lumo/src/tarnwick');
    await page.click('#s_pick');
    await waitForText(page, 's_repoHint', '✓ Looks good.');
    await page.fill('#s_invitee', 'yeva');
  }],
  ['shareDone', {}, async (page) => {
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
  }],
  ['join', {}, async (page) => {
    await page.click('#goJoin');
    const invite = { url: BOARD, c: 'K7QP2M9X', r: 'github.com/quillfen/tarnwick', n: 'yeva' };
    await page.fill('#j_invite', `${BOARD}/?join=${Buffer.from(JSON.stringify(invite)).toString('base64')}`);
    await queuePick(page, '/home/yeva/work/other');
    await page.click('#j_pick');
    await page.waitForFunction(() => document.getElementById('j_repoHint').className === 'hint warn');
    await page.click('#j_join');
    await page.evaluate(() => setStatus(document.getElementById('j_status'), 'Failed: invite already used', true));
  }],
  ['join-other-board', {}, async (page) => {
    await page.click('#goJoin');
    const invite = { url: 'https://board.example.org', c: 'K7QP2M9X', r: 'github.com/quillfen/tarnwick', n: 'yeva' };
    await page.fill('#j_invite', `https://board.example.org/?join=${Buffer.from(JSON.stringify(invite)).toString('base64')}`);
    await page.waitForFunction(() => !document.getElementById('j_serverOffer').classList.contains('hidden'));
    await page.click('#j_serverChange');
  }],
  ['reporting', setUp, async (page) => {
    await waitForView(page, 'reporting');
    await page.click('#r_invite');
    await page.waitForFunction(() => !document.getElementById('r_inviteOut').classList.contains('hidden'));
  }],
  ['reporting-open', setUp, async (page) => {
    await waitForView(page, 'reporting');
    await page.evaluate(() => document.querySelectorAll('details').forEach((d) => { d.open = true; }));
    await page.waitForFunction(() => document.querySelectorAll('#r_members .member').length === 3);
    await page.setViewportSize({ width: 480, height: 900 });
  }],
  ['reporting-collision', { ...setUp, status: collision }, async (page) => {
    await waitForView(page, 'reporting');
    await page.waitForFunction(() => document.querySelectorAll('#r_overlaps li').length === 2);
  }],
  ['welcome-expired', {}, async (page) => {
    await waitForView(page, 'welcome');
    await page.evaluate(() => handleExpired());
  }],
];

// Runs `look(name, page)` on each view of the settings page (served at `pageUrl`), each in a
// fresh page; answers the uncaught page errors by view.
export async function eachSettingsView(browser, pageUrl, look) {
  const errors = {};
  for (const [name, options, act] of SETTINGS_VIEWS) {
    const p = await openPage(browser, pageUrl, { repos: REPOS, prepare: cannedBoard, ...options });
    try {
      await act(p.page);
      await p.page.mouse.move(0, 0);
      await look(name, p.page);
      if (p.errors.length) errors[name] = p.errors;
    } finally {
      await p.close();
    }
  }
  return errors;
}

// Runs `look(name, page)` on each view of the board page of a real board server: what a
// stranger sees, an invite, a board with collisions now and in its history, a bad link.
export async function eachBoardPageView(browser, look) {
  const board = await startBoard();
  const context = await browser.newContext({ viewport: { width: 900, height: 900 } });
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
    // Files in commits not pushed yet have a list of their own in the member's card.
    await call('/report', oskar.token, { branch: 'main', files: ['docs/guide.md'], unpushed: ['src/lexer.c'], repo, user: 'x' });
    const view = await call('/viewtoken', owner.token);
    const invite = await call('/invites', owner.token);
    const link = (payload) => `${board.url}/?join=${Buffer.from(JSON.stringify(payload), 'latin1').toString('base64')}`;

    const page = await context.newPage();
    const views = [
      ['board-about', `${board.url}/`, '#about:not([hidden])'],
      ['board-invite', link({ url: board.url, c: invite.code, r: repo, n: 'mira' }), '#invite:not([hidden])'],
      ['board-history', link({ t: view.token }), '#b_history:not([hidden]) svg'],
      ['board-expired', link({ t: 'no-such-token' }), '#problem:not([hidden])'],
    ];
    for (const [name, url, ready] of views) {
      await page.goto(url);
      await page.waitForSelector(ready);
      await look(name, page);
    }
  } finally {
    await context.close();
    await board.stop();
  }
}
