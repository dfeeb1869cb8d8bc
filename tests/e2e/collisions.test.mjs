// The real program meets a teammate's overlapping changes: desktop notifications through a
// stand-in notification service on the test's private bus (no desktop portal there), the
// menu's overlap lines read over D-Bus, and a notification's click showing the window.
// Run by CTest inside tests/support/with-session.sh --x11.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import readline from 'node:readline';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBoard, buildDir } from '../support/js/board.mjs';
import { sleep, waitFor, run } from '../support/js/waiting.mjs';

const APP = path.join(buildDir, 'bin', 'tarnwick');
const X11 = path.join(buildDir, 'bin', 'x11-window');
const NOTIFICATIONS = path.join(buildDir, 'bin', 'fake-notifications');
const BUS_NAME = 'com.quillfen.tarnwick';
const ITEM = '/org/ayatana/NotificationItem/tarnwick';
const CONFIG_DIR = path.join(process.env.XDG_CONFIG_HOME, 'com.quillfen.tarnwick');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-collide-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const gdbus = (objectPath, method, ...args) =>
  run('gdbus', ['call', '--session', '--dest', BUS_NAME, '--object-path', objectPath, '--method', method, '--', ...args]);

// The menu's entries in order: { id, label, enabled, type }.
async function menuEntries() {
  const out = await gdbus(`${ITEM}/Menu`, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]');
  const entries = [];
  for (const m of out.matchAll(/<\((\d+), \{([^}]*)\}, (?:@av )?\[\]\)>/g)) {
    const props = m[2];
    entries.push({
      id: Number(m[1]),
      // gdbus writes a label holding an apostrophe in double quotes.
      label: (/'label': <(?:'([^']*)'|"([^"]*)")>/.exec(props) || []).slice(1).find((l) => l != null) || '',
      enabled: !/'enabled': <false>/.test(props),
      type: (/'type': <'([^']*)'>/.exec(props) || [])[1] || 'standard',
    });
  }
  return entries;
}
// The status lines: the entries above "Settings…". They are enabled: a disabled line shows
// greyed out, too faint to read.
async function statusEntries() {
  const entries = await menuEntries();
  const lines = entries.slice(0, entries.findIndex((e) => e.label === 'Settings\u2026'))
    .filter((e) => e.type === 'standard');
  assert.deepEqual(lines.filter((e) => !e.enabled), [], 'greyed-out status lines');
  return lines;
}
// dbusmenu writes a literal underscore as "__" (a single one marks a mnemonic).
const statusLines = async () => (await statusEntries())
  .map((e) => e.label.replace(/__/g, '\0').replace(/_/g, '<mnemonic>').replace(/\0/g, '_'));
// The graded overlap lines, without the upstream check's line (these repositories have none).
const overlapLines = async () => (await statusLines()).filter((line) => !line.startsWith('Upstream: '));

async function settingsShown() {
  const out = await run(X11, ['list']);
  return out.split('\n').filter(Boolean).map((line) => line.split(' '))
    .filter(([, , size, ...title]) => title.join(' ') === 'tarnwick' && size === '480x600')
    .map(([id, state]) => ({ id, viewable: state === 'viewable' }));
}

// The stand-in notification service; `shown` lists every Notify call it got.
async function startNotifications(args = []) {
  const proc = spawn(NOTIFICATIONS, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const shown = [];
  const lines = readline.createInterface({ input: proc.stdout });
  const ready = new Promise((resolve) => lines.on('line', (line) => {
    const entry = JSON.parse(line);
    if (entry.ready) resolve();
    else shown.push(entry);
  }));
  await ready;
  return {
    shown,
    click: (id) => proc.stdin.write(`invoke ${id} default\n`),
    stop: () => proc.kill(),
  };
}

async function api(base, route, { token, body, method = 'POST' } = {}) {
  const headers = { 'content-type': 'application/json' };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(base + route, { method, headers, body: body ? JSON.stringify(body) : undefined });
  assert.equal(res.status, 200, `${route}: ${await res.clone().text()}`);
  return res.json();
}

// "line 1" … "line n", each line `k` of `edit` replacing line k.
const numbered = (n, edit = {}) =>
  Array.from({ length: n }, (_, i) => edit[i + 1] ?? `line ${i + 1}`).join('\n') + '\n';

function git(dir, ...args) {
  execFileSync('git', ['-C', dir, ...args], { stdio: 'ignore' });
}

test('a new overlap notifies once, a new file once more; the menu lists the overlaps', async () => {
  // A service that reads markup in the body: names and paths must reach it escaped.
  const notifications = await startNotifications(['--body-markup']);
  const board = await startBoard();
  const repoDir = path.join(scratch, 'shop');
  fs.mkdirSync(repoDir);
  git(repoDir, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(repoDir, 'README.md'), 'shop\n');
  git(repoDir, 'add', '.');
  git(repoDir, '-c', 'user.name=t', '-c', 'user.email=t@example.com', 'commit', '-q', '-m', 'start');
  const marked = '<b>lexer&.c';
  for (const f of ['parser_main.c', marked, 'mine.c']) fs.writeFileSync(path.join(repoDir, f), f);

  const owner = await api(board.url, '/projects', { body: { repo: 'shop', user: 'ann', inviteeName: '' } });
  const bob = await api(board.url, '/join', { body: { code: owner.code, user: 'bob' } });
  const bobReports = (files) => api(board.url, '/report', {
    token: bob.token, body: { branch: 'fix', files, repo: owner.repo, user: 'bob' } });
  // ann's "last seen" on the board moves with each of her cycles.
  const annSeen = async () => (await api(board.url, '/board', { token: bob.token, method: 'GET' }))
    .members.find((m) => m.user === 'ann').seen;
  const nextCycle = async () => {
    const before = await annSeen();
    await waitFor('the next cycle', async () => (await annSeen()) !== before, 30000);
    await sleep(1500);  // its peer query and what follows
  };

  fs.mkdirSync(CONFIG_DIR, { recursive: true });
  fs.writeFileSync(path.join(CONFIG_DIR, 'config.json'), JSON.stringify({
    url: board.url, token: owner.token, user: 'ann', repo_path: repoDir, ignore: '' }));

  await bobReports(['elsewhere.c']);
  const app = spawn(APP, [], { stdio: 'ignore' });
  const exited = new Promise((resolve) => app.on('exit', resolve));
  try {
    await waitFor('the first cycle', async () => (await annSeen()) != null);
    await sleep(1500);
    assert.deepEqual(await overlapLines(), []);
    assert.equal(notifications.shown.length, 0);

    await bobReports(['parser_main.c', 'elsewhere.c']);
    await waitFor('a notification', () => notifications.shown.length > 0, 30000);
    const first = notifications.shown[0];
    assert.equal(first.body, 'bob is also changing parser_main.c (same lines, whole file)');
    assert.ok(first.actions.includes('default'), JSON.stringify(first));
    assert.deepEqual(await overlapLines(), ['parser_main.c \u2014 bob (same lines, whole file)']);

    await bobReports(['parser_main.c', 'elsewhere.c']);
    await nextCycle();
    assert.equal(notifications.shown.length, 1, 'nothing while the same overlap persists');

    await bobReports(['parser_main.c', marked]);
    await waitFor('a second notification', () => notifications.shown.length > 1, 30000);
    assert.equal(notifications.shown[1].body, 'bob is also changing &lt;b&gt;lexer&amp;.c (same lines, whole file)');
    assert.deepEqual(await overlapLines(),
      [`${marked} \u2014 bob (same lines, whole file)`, 'parser_main.c \u2014 bob (same lines, whole file)']);
    await nextCycle();
    assert.equal(notifications.shown.length, 2);

    // A click on the notification brings the settings window back.
    const [window] = await settingsShown();
    await run(X11, ['close', window.id]);
    await waitFor('the window hidden', async () => !(await settingsShown())[0].viewable);
    notifications.click(notifications.shown[1].id);
    await waitFor('the window shown', async () => (await settingsShown())[0].viewable);
    // So does choosing a status line in the menu.
    await run(X11, ['close', window.id]);
    await waitFor('the window hidden again', async () => !(await settingsShown())[0].viewable);
    const [line] = await statusEntries();
    await gdbus(`${ITEM}/Menu`, 'com.canonical.dbusmenu.Event', String(line.id), 'clicked', '<int32 0>', '0');
    await waitFor('the window shown by the menu line', async () => (await settingsShown())[0].viewable);

    // Without the board the menu keeps the overlaps, marked as the last known state.
    await board.stop();
    const stale = await waitFor('the board missed', async () => {
      const lines = await overlapLines();
      return lines[0] === 'The board cannot be reached' && lines;
    }, 40000);
    assert.match(stale[1], /^Last known at \d\d:\d\d:$/);
    assert.deepEqual(stale.slice(2),
      [`${marked} \u2014 bob (same lines, whole file)`, 'parser_main.c \u2014 bob (same lines, whole file)']);
  } finally {
    app.kill('SIGKILL');
    await exited;
    notifications.stop();
    await board.stop();
  }
});

// Tracked files changed line by line: the board lists "lines", so both sides' ranges meet in
// the grade. Only the file whose lines meet is news; the one changed elsewhere is listed and
// stays quiet (the "only the file" switch is off).
test('a graded menu line and one notification for a new same-lines overlap', async () => {
  const notifications = await startNotifications();
  const board = await startBoard();
  const repoDir = path.join(scratch, 'graded');
  fs.mkdirSync(path.join(repoDir, 'src'), { recursive: true });
  git(repoDir, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(repoDir, 'src', 'parser.c'), numbered(60));
  fs.writeFileSync(path.join(repoDir, 'src', 'lexer.c'), numbered(30));
  git(repoDir, 'add', '.');
  git(repoDir, '-c', 'user.name=t', '-c', 'user.email=t@example.com', 'commit', '-q', '-m', 'start');
  const blob = (file) => execFileSync('git', ['-C', repoDir, 'rev-parse', `HEAD:${file}`]).toString().trim();
  const mine = {};
  for (let line = 40; line <= 52; line++) mine[line] = `ann's ${line}`;
  fs.writeFileSync(path.join(repoDir, 'src', 'parser.c'), numbered(60, mine));
  fs.writeFileSync(path.join(repoDir, 'src', 'lexer.c'), numbered(30, { 3: "ann's 3" }));

  const owner = await api(board.url, '/projects', { body: { repo: 'graded', user: 'ann', inviteeName: '' } });
  const bob = await api(board.url, '/join', { body: { code: owner.code, user: 'bob' } });
  fs.mkdirSync(CONFIG_DIR, { recursive: true });
  fs.writeFileSync(path.join(CONFIG_DIR, 'config.json'), JSON.stringify({
    url: board.url, token: owner.token, user: 'ann', repo_path: repoDir, ignore: '' }));

  const app = spawn(APP, [], { stdio: 'ignore' });
  const exited = new Promise((resolve) => app.on('exit', resolve));
  try {
    // ann's own report carries her lines: the board lists the feature.
    await waitFor('ann\'s lines on the board', async () => {
      const members = (await api(board.url, '/board', { token: bob.token, method: 'GET' })).members;
      const ann = members.find((m) => m.user === 'ann');
      return ann.lines && ann.lines['src/parser.c'] && ann.lines['src/parser.c'].base === blob('src/parser.c');
    });
    await api(board.url, '/report', {
      token: bob.token,
      body: {
        branch: 'fix',
        files: ['src/parser.c', 'src/lexer.c'],
        lines: {
          'src/parser.c': { base: blob('src/parser.c'), hunks: [[45, 2, 'b'.repeat(16)]] },
          'src/lexer.c': { base: blob('src/lexer.c'), hunks: [[20, 1, 'c'.repeat(16)]] },
        },
        repo: owner.repo,
        user: 'bob',
      },
    });
    await waitFor('a notification', () => notifications.shown.length > 0, 30000);
    assert.equal(notifications.shown[0].body, 'bob is also changing src/parser.c (same lines 40\u201352)');
    await waitFor('the graded menu lines', async () => (await overlapLines()).length === 2);
    assert.deepEqual(await overlapLines(),
      ['src/lexer.c \u2014 bob (other lines)', 'src/parser.c \u2014 bob (same lines 40\u201352)']);
    assert.ok((await statusLines()).includes('Upstream: main has no upstream branch'));
    // Another cycle: nothing new, nothing more.
    const annSeen = async () => (await api(board.url, '/board', { token: bob.token, method: 'GET' }))
      .members.find((m) => m.user === 'ann').seen;
    const before = await annSeen();
    await waitFor('the next cycle', async () => (await annSeen()) !== before, 30000);
    await sleep(1500);
    assert.equal(notifications.shown.length, 1);
  } finally {
    app.kill('SIGKILL');
    await exited;
    notifications.stop();
    await board.stop();
  }
});

// Work in commits not pushed yet counts on both sides and is named as such; a teammate on a
// commit that this repository does not have, even after fetching its upstream, is listed as
// such and, the "only the file" switch being off, tells nothing.
test('unpushed work is a menu line of its own; a version not to be had notifies nothing', async () => {
  const notifications = await startNotifications();
  const board = await startBoard();
  const upstream = path.join(scratch, 'upstream.git');
  const repoDir = path.join(scratch, 'unpushed');
  execFileSync('git', ['init', '-q', '--bare', '-b', 'main', upstream]);
  fs.mkdirSync(path.join(repoDir, 'src'), { recursive: true });
  git(repoDir, 'init', '-q', '-b', 'main');
  for (const f of ['a.c', 'c.c']) fs.writeFileSync(path.join(repoDir, 'src', f), numbered(20));
  const commit = (message) => {
    git(repoDir, 'add', '.');
    git(repoDir, '-c', 'user.name=t', '-c', 'user.email=t@example.com', 'commit', '-q', '-m', message);
  };
  commit('start');
  // Not "origin": the project is named after the folder, as for a repository without one.
  git(repoDir, 'remote', 'add', 'shared', upstream);
  git(repoDir, 'push', '-q', '-u', 'shared', 'main');
  const reference = execFileSync('git', ['-C', repoDir, 'rev-parse', 'HEAD']).toString().trim();
  const blob = (file) => execFileSync('git', ['-C', repoDir, 'rev-parse', `HEAD:${file}`]).toString().trim();
  const aBase = blob('src/a.c');
  fs.writeFileSync(path.join(repoDir, 'src', 'a.c'), numbered(20, { 5: "ann's 5" }));
  commit('not pushed');
  fs.writeFileSync(path.join(repoDir, 'src', 'c.c'), numbered(20, { 9: "ann's 9" }));

  const owner = await api(board.url, '/projects', { body: { repo: 'unpushed', user: 'ann', inviteeName: '' } });
  const bob = await api(board.url, '/join', { body: { code: owner.code, user: 'bob' } });
  fs.mkdirSync(CONFIG_DIR, { recursive: true });
  fs.writeFileSync(path.join(CONFIG_DIR, 'config.json'), JSON.stringify({
    url: board.url, token: owner.token, user: 'ann', repo_path: repoDir, ignore: '' }));

  const app = spawn(APP, [], { stdio: 'ignore' });
  const exited = new Promise((resolve) => app.on('exit', resolve));
  try {
    // ann's report names her reference and her unpushed file, with its lines.
    const ann = await waitFor('ann\'s unpushed work on the board', async () => {
      const members = (await api(board.url, '/board', { token: bob.token, method: 'GET' })).members;
      const found = members.find((m) => m.user === 'ann');
      return found.unpushed && found.unpushed.length > 0 && found;
    });
    assert.deepEqual(ann.unpushed, ['src/a.c']);
    assert.deepEqual(ann.files, ['src/c.c']);
    assert.equal(ann.reference, reference);
    assert.equal(ann.lines['src/a.c'].base, aBase);

    await api(board.url, '/report', {
      token: bob.token,
      body: {
        branch: 'fix',
        files: ['src/c.c'],
        lines: {
          'src/a.c': { base: aBase, hunks: [[5, 1, 'b'.repeat(16)]] },
          'src/c.c': { base: '1'.repeat(40), hunks: [[9, 1, 'c'.repeat(16)]] },
        },
        reference: '2'.repeat(40),
        repo: owner.repo,
        unpushed: ['src/a.c'],
        user: 'bob',
      },
    });
    let shown = [];
    await waitFor('the graded menu lines', async () => (shown = await overlapLines()).length === 2, 30000)
      .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(shown)}`); });
    assert.deepEqual(await overlapLines(), [
      'src/a.c \u2014 bob, in commits not pushed yet (same lines 5)',
      "src/c.c \u2014 bob (on a commit you don't have)",
    ]);
    await waitFor('a notification', () => notifications.shown.length > 0, 30000);
    assert.equal(notifications.shown[0].body,
      'bob is also changing src/a.c (same lines 5, in commits not pushed yet)');
    const annSeen = async () => (await api(board.url, '/board', { token: bob.token, method: 'GET' }))
      .members.find((m) => m.user === 'ann').seen;
    const before = await annSeen();
    await waitFor('the next cycle', async () => (await annSeen()) !== before, 30000);
    await sleep(1500);
    assert.equal(notifications.shown.length, 1, JSON.stringify(notifications.shown));
  } finally {
    app.kill('SIGKILL');
    await exited;
    notifications.stop();
    await board.stop();
  }
});
