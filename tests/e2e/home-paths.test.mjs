// The real program must start, show its status item and quit cleanly whatever the home folder
// is called: every per-user folder (settings, runtime, cache, data) follows HOME here.
// Run by CTest inside tests/support/with-session.sh --x11 (fresh bus, keyring, display).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const buildDir = process.env.TARNWICK_BUILD_DIR;
const APP = path.join(buildDir, 'bin', 'tarnwick');
const BUS_NAME = 'com.quillfen.tarnwick';
const ITEM = '/org/ayatana/NotificationItem/tarnwick';
const CLEAR = '\u{1F7E2}';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-homes-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function childrenOf(pid) {
  const tasks = path.join('/proc', String(pid), 'task');
  return fs.readdirSync(tasks).flatMap((task) =>
    fs.readFileSync(path.join(tasks, task, 'children'), 'utf8').split(' ').filter(Boolean).map(Number));
}

function alive(pid) {
  try {
    // A zombie has ended; only its parent's wait is missing.
    return !/^\S+ \(.*\) Z/s.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

function gdbus(objectPath, method, ...args) {
  return new Promise((resolve, reject) => {
    execFile('gdbus', ['call', '--session', '--dest', BUS_NAME, '--object-path', objectPath,
      '--method', method, '--', ...args], { timeout: 10000 },
    (error, stdout, stderr) => (error ? reject(new Error(stderr || error.message)) : resolve(stdout)));
  });
}

async function itemProperty(name) {
  const out = await gdbus(ITEM, 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', name);
  // GVariant text: single or double quotes, C-style escapes.
  const m = /^\(<(['"])(.*)\1>,\)\s*$/s.exec(out);
  if (!m) throw new Error(`unexpected answer: ${out}`);
  const escapes = { n: '\n', t: '\t', r: '\r' };
  return m[2].replace(/\\(.)/gs, (_, c) => escapes[c] ?? c);
}

async function waitFor(what, check, exited, stderr, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    const gone = await Promise.race([exited, sleep(0).then(() => null)]);
    if (gone) throw new Error(`the program ended while waiting for ${what}: ${JSON.stringify(gone)}\n${stderr()}`);
    try {
      if (await check()) return;
    } catch (e) {
      last = e.message;
    }
    await sleep(200);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})\n${stderr()}`);
}

// Odd characters, spaces, non-ASCII, a line break, a long path, doubled and trailing slashes.
const homes = [
  'plain',
  'with spaces/and more',
  `quote'dq"dollar$back\`semi;amp&pipe|star*q?[br]{c}%s%n`,
  'Zoë 日本語 Ωmega 🟢',
  'line\nbreak',
  Array.from({ length: 6 }, (_, i) => `${i}${'d'.repeat(200)}`).join('/'),
  'doubled//slashes/trailing/',
  '-starts-with-dash',
  'icon installed',
];

for (const name of homes) {
  test(`starts and quits under HOME=${JSON.stringify(name.length > 60 ? `${name.slice(0, 60)}…` : name)}`, async () => {
    const home = path.join(scratch, name);
    fs.mkdirSync(home, { recursive: true });
    // An icon the theme finds is named, not copied.
    const installed = name === 'icon installed';
    if (installed) {
      const apps = path.join(home, '.local/share/icons/hicolor/32x32/apps');
      fs.mkdirSync(apps, { recursive: true });
      fs.copyFileSync('app/icons/32x32.png', path.join(apps, `${BUS_NAME}.png`));
    }
    const env = { ...process.env, HOME: home };
    for (const key of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) delete env[key];
    const proc = spawn(APP, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    try {
      await waitFor('the status item', async () => (await itemProperty('XAyatanaLabel')) === CLEAR, exited,
        () => stderr);
      const icon = await itemProperty('IconName');
      if (installed) assert.equal(icon, BUS_NAME);
      else assert.ok(path.isAbsolute(icon) && fs.statSync(icon).isFile(), `icon ${icon} is a file`);
      const helpers = childrenOf(proc.pid);
      assert.ok(helpers.length > 0, 'the settings window\'s process runs beside the program');
      await gdbus('/com/quillfen/tarnwick', 'org.gtk.Actions.Activate', 'quit', '[]', '{}');
      const exit = await Promise.race([exited, sleep(20000).then(() => 'running')]);
      assert.deepEqual(exit, { code: 0, signal: null }, stderr);
      // Nothing the program started outlives it, still writing under the home folder.
      assert.deepEqual(helpers.filter(alive), [], 'processes left running after the quit');
      assert.doesNotMatch(stderr, /Sanitizer/);
    } finally {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      await exited;
    }
  });
}
