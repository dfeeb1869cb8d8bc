// The real program under Xvfb with a private session bus and keyring, driven from outside as a
// user and a panel would: X11 for the window, D-Bus for the status item and its menu, a real
// board server on 127.0.0.1 behind a proxy that records what reaches it.
// Run by CTest inside tests/support/with-session.sh --x11 (fresh HOME, bus, keyring, display).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBoard, buildDir } from '../support/js/board.mjs';
import { sleep, waitFor, run } from '../support/js/waiting.mjs';

const APP = path.join(buildDir, 'bin', 'tarnwick');
const X11 = path.join(buildDir, 'bin', 'x11-window');
const HOSTED = process.env.TARNWICK_HOSTED_BOARD_URL || 'http://127.0.0.1:8787';
const BUS_NAME = 'com.quillfen.tarnwick';
const ITEM = '/org/ayatana/NotificationItem/tarnwick';
const CONFIG_DIR = path.join(process.env.XDG_CONFIG_HOME, 'com.quillfen.tarnwick');
const CLEAR = '\u{1F7E2}';
const UNREACHABLE = '\u26AA\uFE0F';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-e2e-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// ---- helpers -------------------------------------------------------------------------------

// Starts the program; `exited` settles with { code, signal }.
function launch(env = {}) {
  const proc = spawn(APP, [], { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  return { proc, exited, stderr: () => stderr };
}

async function stop(app) {
  if (app.proc.exitCode === null && app.proc.signalCode === null) app.proc.kill('SIGKILL');
  await app.exited;
}

const gdbus = (objectPath, method, ...args) =>
  run('gdbus', ['call', '--session', '--dest', BUS_NAME, '--object-path', objectPath, '--method', method, '--', ...args]);

async function itemProperty(name) {
  const out = await gdbus(ITEM, 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', name);
  const m = /^\(<'(.*)'>,\)\s*$/s.exec(out);
  if (!m) throw new Error(`unexpected answer: ${out}`);
  return m[1];
}
const label = () => itemProperty('XAyatanaLabel');

// The menu's entries in order: { id, label, type }.
async function menuEntries() {
  const out = await gdbus(`${ITEM}/Menu`, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]');
  const entries = [];
  for (const m of out.matchAll(/<\((\d+), \{([^}]*)\}, (?:@av )?\[\]\)>/g)) {
    const props = m[2];
    entries.push({
      id: Number(m[1]),
      label: (/'label': <'([^']*)'>/.exec(props) || [])[1] || '',
      type: (/'type': <'([^']*)'>/.exec(props) || [])[1] || 'standard',
    });
  }
  return entries;
}

async function clickMenu(text) {
  const entry = (await menuEntries()).find((e) => e.label === text);
  assert.ok(entry, `menu has ${text}`);
  await gdbus(`${ITEM}/Menu`, 'com.canonical.dbusmenu.Event', String(entry.id), 'clicked', '<0>', '0');
}

// Top-level X windows of the settings window's size (the toolkit keeps a few small ones too).
async function settingsWindows() {
  const out = await run(X11, ['list']);
  return out.split('\n').filter(Boolean).map((line) => {
    const [id, state, size, ...title] = line.split(' ');
    return { id, viewable: state === 'viewable', size, title: title.join(' ') };
  }).filter((w) => w.title === 'tarnwick' && w.size === '480x600');
}
async function settingsWindow() {
  const windows = await settingsWindows();
  assert.equal(windows.length, 1, `one settings window: ${JSON.stringify(windows)}`);
  return windows[0];
}
const windowShown = async () => (await settingsWindow()).viewable;
// Hidden, or gone with the window's process.
const windowHidden = async () => (await settingsWindows()).every((w) => !w.viewable);

function screenshot(name) {
  const file = path.join(buildDir, name);
  execFileSync('import', ['-window', 'root', '-crop', '480x600+0+0', file]);
  return file;
}

function resetSettings() {
  fs.rmSync(CONFIG_DIR, { recursive: true, force: true });
}

// A default browser for the session that only writes down what it was asked to open.
const openedLog = path.join(scratch, 'opened.log');
function installRecordingBrowser() {
  const script = path.join(scratch, 'record-url');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedLog}'\n`, { mode: 0o755 });
  const apps = path.join(process.env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'tarnwick-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recording browser\nExec=${script} %u\nNoDisplay=true\n` +
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n');
  fs.writeFileSync(path.join(process.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=tarnwick-test-browser.desktop\n' +
    'x-scheme-handler/https=tarnwick-test-browser.desktop\n');
}
const opened = () => (fs.existsSync(openedLog) ? fs.readFileSync(openedLog, 'utf8').split('\n').filter(Boolean) : []);

// An HTTP listener on `port` that records requests and answers 404, or forwards to `target`.
async function recorder({ port = 0, target } = {}) {
  const requests = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    requests.push(`${req.method} ${req.url.split('?')[0]}`);
    if (!target) {
      res.writeHead(404).end();
      return;
    }
    const upstream = http.request(new URL(req.url, target), { method: req.method, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((resolve, reject) => server.once('error', reject).listen(port, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => { server.close(resolve); for (const s of sockets) s.destroy(); }),
  };
}

async function portIsFree(port) {
  return new Promise((resolve) => {
    const probe = net.createServer().once('error', () => resolve(false))
      .listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

async function api(base, route, { token, body, method = 'POST' } = {}) {
  const headers = { 'content-type': 'application/json' };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(base + route, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const answer = await res.json().catch(() => ({}));
  assert.ok(res.ok, `${route}: ${res.status} ${JSON.stringify(answer)}`);
  return answer;
}

function git(cwd, ...args) {
  execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args], { cwd, stdio: 'ignore' });
}

installRecordingBrowser();

// ---- tests ---------------------------------------------------------------------------------

test('first start: window shown, status item 🟢 with its menu, nothing sent; hand-over, close, quit', async () => {
  resetSettings();
  // The hosted board address is all an unconfigured copy knows; listen there when we can.
  const hosted = new URL(HOSTED);
  const hostedPort = Number(hosted.port || 80);
  const watch = hosted.hostname === '127.0.0.1' && (await portIsFree(hostedPort))
    ? await recorder({ port: hostedPort }) : null;
  const app = launch();
  try {
    await waitFor('the settings window', windowShown);
    assert.equal(await label(), CLEAR);
    assert.equal(await itemProperty('Title'), 'tarnwick');
    assert.equal(await itemProperty('Id'), 'tarnwick');
    assert.equal(await itemProperty('Category'), 'ApplicationStatus');
    assert.deepEqual((await menuEntries()).map((e) => e.type === 'separator' ? '---' : e.label),
      ['Settings\u2026', 'Open board', 'Check upstream now', '---', 'Quit tarnwick']);
    assert.ok(fs.existsSync(CONFIG_DIR), 'the configuration folder exists');
    assert.ok(!fs.existsSync(path.join(CONFIG_DIR, 'config.json')), 'start-up writes no settings');

    await sleep(4000);  // the page settles; the reporter has had its first turn
    console.log(`screenshot: ${screenshot('e2e-settings-window-welcome.png')}`);
    assert.equal(await label(), CLEAR, 'incomplete settings leave the title alone');

    // "Open board" with no server address opens the hosted board.
    await clickMenu('Open board');
    await waitFor('the browser to get the board', () => opened().includes(HOSTED));

    // The close button hides the window; a second launch hands over and ends with 0.
    await run(X11, ['close', (await settingsWindow()).id]);
    await waitFor('the window to hide', windowHidden);
    assert.equal(await label(), CLEAR, 'still running');
    const second = launch({ TARNWICK_IGNORED: '1' });
    const secondExit = await Promise.race([second.exited, sleep(20000).then(() => 'running')]);
    assert.deepEqual(secondExit, { code: 0, signal: null }, second.stderr());
    await waitFor('the window to come back', windowShown);

    // Ctrl+W hides it too; "Settings…" shows it again.
    await run(X11, ['key', (await settingsWindow()).id, 'ctrl+w']);
    await waitFor('Ctrl+W to hide the window', windowHidden);
    await clickMenu('Settings\u2026');
    await waitFor('"Settings…" to show the window', windowShown);

    await clickMenu('Quit tarnwick');
    const exit = await Promise.race([app.exited, sleep(20000).then(() => 'running')]);
    assert.deepEqual(exit, { code: 0, signal: null }, app.stderr());
    if (watch) assert.deepEqual(watch.requests, [], 'an unconfigured copy sends nothing');
    else console.log(`note: ${HOSTED} is in use; not watched`);
  } finally {
    await stop(app);
    if (watch) await watch.close();
  }
});

test('with settings and token: reports at once, the title follows the board, the page loads members', async () => {
  resetSettings();
  const board = await startBoard();
  const proxy = await recorder({ target: board.url });
  const repoDir = path.join(scratch, 'shop-app');
  fs.mkdirSync(repoDir);
  git(repoDir, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(repoDir, 'README.md'), 'shop\n');
  git(repoDir, 'add', '.');
  git(repoDir, 'commit', '-q', '-m', 'start');
  fs.writeFileSync(path.join(repoDir, 'shared.txt'), 'mine too\n');
  fs.writeFileSync(path.join(repoDir, 'mine.txt'), 'only mine\n');

  const owner = await api(board.url, '/projects', { body: { repo: 'shop-app', user: 'ann', inviteeName: 'bob' } });
  const peer = await api(board.url, '/join', { body: { code: owner.code, user: 'bob' } });
  const peerReports = (files) => api(board.url, '/report', {
    token: peer.token, body: { branch: 'main', files, repo: owner.repo, user: 'bob' } });
  await peerReports(['other.txt']);

  fs.mkdirSync(CONFIG_DIR, { recursive: true });
  fs.writeFileSync(path.join(CONFIG_DIR, 'config.json'), JSON.stringify({
    url: proxy.url, token: owner.token, user: 'ann', repo_path: repoDir, ignore: '' }, null, 2));

  const started = Date.now();
  const app = launch();
  try {
    await waitFor('"🟡 1"', async () => (await label()) === '\u{1F7E1} 1');
    assert.ok(Date.now() - started < 15000, 'the first report is not held back a whole pause');
    const report = proxy.requests.indexOf('POST /report');
    assert.ok(report >= 0 && proxy.requests.indexOf('GET /tarnwick') > report, proxy.requests.join(', '));
    await waitFor('the page to ask for the members', () => proxy.requests.includes('GET /members'));
    await waitFor('the settings window', windowShown);
    await sleep(1500);
    console.log(`screenshot: ${screenshot('e2e-settings-window-reporting.png')}`);

    await peerReports(['shared.txt']);
    await waitFor('"🔴 1"', async () => (await label()) === '\u{1F534} 1', 30000);

    await proxy.close();
    await board.stop();
    await waitFor('"⚪️"', async () => (await label()) === UNREACHABLE, 30000);

    await clickMenu('Quit tarnwick');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
  } finally {
    await stop(app);
    await proxy.close();
    await board.stop();
  }
});

// The WebKit web and network processes below the app (its settings window's process starts them).
function webkitProcesses(pid) {
  const parents = new Map();
  const names = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      names.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
      parents.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const below = (p) => { for (let q = parents.get(p); q; q = parents.get(q)) if (q === pid) return true; return false; };
  return [...names].filter(([p, name]) => name.startsWith('WebKit') && below(p)).length;
}

// The libraries of the web engine and of a GL driver that the process has mapped.
const heavyLibraries = (pid) =>
  [...new Set(fs.readFileSync(`/proc/${pid}/maps`, 'utf8').match(/lib(webkit2gtk|LLVM|GLX_mesa)[^/\s]*/g) || [])];

test('the web engine runs only while the window is shown; reopened, the page loads from the settings', async () => {
  resetSettings();
  const board = await startBoard();
  const proxy = await recorder({ target: board.url });
  const repoDir = path.join(scratch, 'idle-app');
  fs.mkdirSync(repoDir);
  git(repoDir, 'init', '-q', '-b', 'main');
  const owner = await api(board.url, '/projects', { body: { repo: 'idle-app', user: 'ann', inviteeName: 'bob' } });
  fs.mkdirSync(CONFIG_DIR, { recursive: true });
  fs.writeFileSync(path.join(CONFIG_DIR, 'config.json'), JSON.stringify({
    url: proxy.url, token: owner.token, user: 'ann', repo_path: repoDir, ignore: '' }, null, 2));
  const members = () => proxy.requests.filter((r) => r === 'GET /members').length;

  const app = launch();
  try {
    await waitFor('the settings window', windowShown);
    await waitFor('the page to ask for the members', () => members() === 1);
    assert.ok(webkitProcesses(app.proc.pid) > 0, 'the web engine runs while the window is shown');
    assert.deepEqual(heavyLibraries(app.proc.pid), [], 'the program itself loads neither web engine nor GL');

    await run(X11, ['close', (await settingsWindow()).id]);
    await waitFor('the window to hide', windowHidden);
    await waitFor('the web engine to go', () => webkitProcesses(app.proc.pid) === 0, 20000);
    assert.equal(await label(), CLEAR, 'still reporting');

    await clickMenu('Settings\u2026');
    await waitFor('the window to come back', windowShown);
    await waitFor('the web engine to come back', () => webkitProcesses(app.proc.pid) > 0);
    // A fresh page read the settings: it is in the reporting view and asks for the members.
    await waitFor('the new page to ask for the members', () => members() === 2);

    await clickMenu('Quit tarnwick');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
  } finally {
    await stop(app);
    await proxy.close();
    await board.stop();
  }
});

test('without a session bus the lock still makes a later launch defer to the running copy', async () => {
  resetSettings();
  const noBus = { DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(scratch, 'no-bus')}` };
  const app = launch(noBus);
  try {
    await waitFor('the settings window', windowShown);
    await run(X11, ['close', (await settingsWindow()).id]);
    await waitFor('the window to hide', windowHidden);

    const second = launch(noBus);
    const secondExit = await Promise.race([second.exited, sleep(20000).then(() => 'running')]);
    assert.deepEqual(secondExit, { code: 0, signal: null }, second.stderr());
    await waitFor('the running copy to show its window', windowShown);
    assert.equal((await settingsWindows()).length, 1);

    // Ctrl+Q quits from the settings window.
    await run(X11, ['key', (await settingsWindow()).id, 'ctrl+q']);
    const exit = await Promise.race([app.exited, sleep(20000).then(() => 'running')]);
    assert.deepEqual(exit, { code: 0, signal: null }, app.stderr());
  } finally {
    await stop(app);
  }
});

// A zombie has ended; only its parent's wait is missing.
function running(pid) {
  try {
    return !/^\S+ \(.*\) Z/s.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

test('a git that hangs does not hold up the quit, nor outlive it', async () => {
  resetSettings();
  const fakeBin = path.join(scratch, 'hung-git');
  const pids = path.join(scratch, 'hung-git.pids');
  fs.mkdirSync(fakeBin);
  fs.writeFileSync(path.join(fakeBin, 'git'), `#!/bin/sh\necho $$ >> '${pids}'\nexec sleep 60\n`, { mode: 0o755 });
  const started = () => (fs.existsSync(pids) ? fs.readFileSync(pids, 'utf8').split('\n').filter(Boolean).map(Number) : []);
  const repoDir = path.join(scratch, 'slow-disk');
  fs.mkdirSync(repoDir);
  const proxy = await recorder();
  fs.mkdirSync(CONFIG_DIR, { recursive: true });
  fs.writeFileSync(path.join(CONFIG_DIR, 'config.json'), JSON.stringify({
    url: proxy.url, token: 'tok', user: 'ann', repo_path: repoDir, ignore: '' }));
  const app = launch({ PATH: `${fakeBin}:${process.env.PATH}` });
  try {
    // One from the reporter, one from the page asking about the stored folder.
    await waitFor('two git runs under way', () => started().length >= 2);
    await clickMenu('Quit tarnwick');
    const exit = await Promise.race([app.exited, sleep(20000).then(() => 'running')]);
    assert.deepEqual(exit, { code: 0, signal: null }, app.stderr());
    await waitFor('every git run to be gone', () => started().every((pid) => !running(pid)), 5000);
    // A look cut short is not reported.
    assert.ok(!proxy.requests.includes('POST /report'), proxy.requests.join(', '));
  } finally {
    await stop(app);
    await proxy.close();
    for (const pid of started()) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
});

test('a settings file that is not JSON: starts unconfigured and leaves the file as it was', async () => {
  resetSettings();
  fs.mkdirSync(CONFIG_DIR, { recursive: true });
  const file = path.join(CONFIG_DIR, 'config.json');
  const broken = '{"url": "https://board.example", "token": ';
  fs.writeFileSync(file, broken);
  const app = launch();
  try {
    await waitFor('the settings window', windowShown);
    assert.equal(await label(), CLEAR);
    // The address in the broken file is not taken: "Open board" goes to the hosted board.
    const before = opened().length;
    await clickMenu('Open board');
    await waitFor('the browser to get the board', () => opened().length > before);
    assert.equal(opened().at(-1), HOSTED);

    await clickMenu('Quit tarnwick');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    assert.equal(fs.readFileSync(file, 'utf8'), broken);
  } finally {
    await stop(app);
  }
});

test('a start that cannot be completed ends with the error line and a failure status', async () => {
  resetSettings();
  const app = launch({ DISPLAY: '', WAYLAND_DISPLAY: '' });
  const exit = await Promise.race([app.exited, sleep(20000).then(() => 'running')]);
  await stop(app);
  assert.deepEqual(exit, { code: 1, signal: null });
  assert.match(app.stderr(), /^error while running tarnwick: \S[^\n]*\n$/);
});

test('on a board with events: a change is reported within seconds, and a teammate\'s report turns the title red within seconds', async () => {
  resetSettings();
  const board = await startBoard();
  const repoDir = path.join(scratch, 'shop-push');
  fs.mkdirSync(repoDir);
  git(repoDir, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(repoDir, 'shared.txt'), 'shop\n');
  git(repoDir, 'add', '.');
  git(repoDir, 'commit', '-q', '-m', 'start');

  const owner = await api(board.url, '/projects', { body: { repo: 'shop-push', user: 'ann', inviteeName: 'bob' } });
  const peer = await api(board.url, '/join', { body: { code: owner.code, user: 'bob' } });
  const annFiles = async () => {
    const answer = await api(board.url, `/tarnwick?user=bob&repo=${encodeURIComponent(owner.repo)}`, { token: peer.token, method: 'GET' });
    return answer.peers.find((p) => p.user === 'ann')?.files;
  };
  fs.mkdirSync(CONFIG_DIR, { recursive: true });
  fs.writeFileSync(path.join(CONFIG_DIR, 'config.json'), JSON.stringify({
    url: board.url, token: owner.token, user: 'ann', repo_path: repoDir, ignore: '' }, null, 2));

  const app = launch();
  try {
    await waitFor('"🟢"', async () => (await label()) === CLEAR);
    await waitFor('the event stream', () => /event stream open/.test(app.stderr()), 15000);

    // Well within the 20-second cycle: the bounds are generous for a loaded machine; the
    // figures come from scripts/bench-latency.
    let started = Date.now();
    fs.writeFileSync(path.join(repoDir, 'shared.txt'), 'changed\n');
    await waitFor('the change on the board', async () => (await annFiles())?.includes('shared.txt'), 10000);
    const reported = Date.now() - started;

    started = Date.now();
    await api(board.url, '/report', {
      token: peer.token, body: { branch: 'main', files: ['shared.txt'], repo: owner.repo, user: 'bob' } });
    await waitFor('"🔴 1"', async () => (await label()) === '\u{1F534} 1', 10000);
    console.log(`change reported after ${reported} ms, red after ${Date.now() - started} ms`);
  } finally {
    await stop(app);
    await board.stop();
  }
});
