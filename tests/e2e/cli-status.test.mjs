// `tarnwick status` in a terminal beside the real program in the panel: it asks the running
// copy for its last cycle, without a display of its own, and looks for itself once the copy
// has quit. Run by CTest inside tests/support/with-session.sh --x11.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBoard } from '../support/js/board.mjs';
import { waitFor } from '../support/js/waiting.mjs';
import {
  tarnwick, startHeadless, makeRepo, api, git, statusDocument, TARNWICK, CONFIG_DIR,
} from '../support/js/cli.mjs';

// bob reports no line ranges: the file is graded by the whole file.
const bobWholeFile = {
  name: 'bob', grade: 'same lines', grade_text: 'same lines, whole file', basis: 'whole file', lines: [], same_changes: [],
};
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-status-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

test('status asks the running program, then looks for itself once it has quit', async () => {
  const board = await startBoard();
  const repo = makeRepo(path.join(scratch, 'shop'));
  fs.mkdirSync(path.join(repo, 'src'));
  fs.writeFileSync(path.join(repo, 'src', 'parser.c'), 'ann');
  const owner = await api(board.url, '/projects', { body: { repo: 'example.com/team/shop', user: 'ann', inviteeName: '' } });
  const bob = await api(board.url, '/join', { body: { code: owner.code, user: 'bob' } });
  await api(board.url, '/report', { token: bob.token,
    body: { branch: 'fix', files: ['src/parser.c'], repo: owner.repo, user: 'bob' } });
  fs.mkdirSync(CONFIG_DIR, { recursive: true });
  fs.writeFileSync(path.join(CONFIG_DIR, 'config.json'), JSON.stringify({
    url: board.url, token: owner.token, user: 'ann', repo_path: repo, ignore: '' }));

  const app = spawn(TARNWICK, [], { stdio: 'ignore' });
  const exited = new Promise((resolve) => app.on('exit', resolve));
  try {
    const doc = await waitFor('the running copy\'s answer', async () => {
      const result = await tarnwick(['status', '--json'], { cwd: path.join(repo, 'src') });
      assert.equal(result.code, 0, result.stderr);
      const answer = statusDocument(result.stdout);
      return answer.source === 'app' ? answer : null;
    });
    assert.equal(doc.work_tree, repo);
    assert.equal(doc.title, '\u{1F534} 1');
    assert.equal(doc.user, 'ann');
    assert.equal(doc.repo, 'example.com/team/shop');
    assert.deepEqual(doc.shared, [{ path: 'src/parser.c', teammates: [bobWholeFile] }]);
    assert.deepEqual(doc.teammates, [{ name: 'bob', branch: 'fix', files: ['src/parser.c'] }]);
    const exitCode = await tarnwick(['status', '--exit-code', '--repo', repo]);
    assert.equal(exitCode.code, 1);
    assert.match(exitCode.stdout, /^\u{1F534} 1 {2}bob is also changing src\/parser\.c \(same lines, whole file\)\n/u);
  } finally {
    app.kill('SIGTERM');
    await exited;
  }
  try {
    const own = await tarnwick(['status', '--json', '--repo', repo]);
    assert.equal(own.code, 0, own.stderr);
    const doc = statusDocument(own.stdout);
    assert.equal(doc.source, 'self');
    assert.deepEqual(doc.shared, [{ path: 'src/parser.c', teammates: [bobWholeFile] }]);
  } finally {
    await board.stop();
  }
});

// A logout's SIGTERM while the upstream check merges in its scratch folder: the program ends
// cleanly, and neither the folder nor the git it ran is left.
test('SIGTERM ends the program cleanly, without leaving a check\'s scratch folder', async () => {
  const board = await startBoard();
  const owner = await api(board.url, '/projects', { body: { repo: 'example.com/team/term', user: 'ann', inviteeName: '' } });
  const remote = path.join(scratch, 'term-remote.git');
  const repo = makeRepo(path.join(scratch, 'term'));
  git(repo, 'init', '-q', '--bare', '-b', 'main', remote);
  git(repo, 'remote', 'set-url', 'origin', remote);
  git(repo, 'push', '-q', '-u', 'origin', 'main');
  const theirs = path.join(scratch, 'term-theirs');
  git(scratch, 'clone', '-q', remote, theirs);
  fs.writeFileSync(path.join(theirs, 'README.md'), 'bob\n');
  git(theirs, '-c', 'user.name=bob', '-c', 'user.email=b@example.com', 'commit', '-q', '-am', 'bob');
  git(theirs, 'push', '-q', 'origin', 'main');
  fs.writeFileSync(path.join(repo, 'README.md'), 'ann\n');
  fs.mkdirSync(CONFIG_DIR, { recursive: true });
  fs.writeFileSync(path.join(CONFIG_DIR, 'config.json'), JSON.stringify({
    url: board.url, token: owner.token, user: 'ann', repo_path: repo, ignore: '' }));

  // git stands still at the merge, once the scratch folder holds the working copy's tree.
  const bin = path.join(scratch, 'term-bin');
  const merging = path.join(scratch, 'term-merging');
  const realGit = execFileSync('sh', ['-c', 'command -v git'], { encoding: 'utf8' }).trim();
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'git'), `#!/bin/sh
case " $* " in *" merge-tree "*) echo $$ > '${merging}'; exec sleep 60;; esac
exec '${realGit}' "$@"
`, { mode: 0o755 });
  const tmp = fs.mkdtempSync(path.join(scratch, 'term-tmp-'));
  const app = spawn(TARNWICK, [], {
    stdio: 'ignore', env: { ...process.env, TMPDIR: tmp, PATH: `${bin}:${process.env.PATH}` } });
  const exited = new Promise((resolve) => app.on('exit', (code, signal) => resolve({ code, signal })));
  try {
    await waitFor('the check\'s merge', () => fs.existsSync(merging) && fs.readFileSync(merging, 'utf8').trim());
    assert.equal(fs.readdirSync(tmp).filter((name) => name.startsWith('tarnwick-upstream.')).length, 1);
    app.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null });
    assert.deepEqual(fs.readdirSync(tmp).filter((name) => name.startsWith('tarnwick-upstream.')), []);
    const sleeper = Number(fs.readFileSync(merging, 'utf8'));
    await waitFor('the merge\'s git to end', () => {
      try {
        return !/^\S+ \(.*\) [^Z]/s.test(fs.readFileSync(`/proc/${sleeper}/stat`, 'utf8'));
      } catch {
        return true;
      }
    });
  } finally {
    if (app.exitCode === null && app.signalCode === null) app.kill('SIGKILL');
    await board.stop();
  }
});

// Two reporters on one settings file would report as one member: whichever starts second ends
// at once with the same words, the program in the panel as well as `tarnwick --headless`.
test('the program and --headless refuse to be the second reporter of a settings file', async () => {
  const board = await startBoard();
  const repo = makeRepo(path.join(scratch, 'twice'));
  const owner = await api(board.url, '/projects', { body: { repo: 'example.com/team/shop', user: 'ann', inviteeName: '' } });
  const settings = path.join(CONFIG_DIR, 'config.json');
  fs.mkdirSync(CONFIG_DIR, { recursive: true });
  fs.writeFileSync(settings, JSON.stringify({ url: board.url, token: owner.token, user: 'ann', repo_path: repo, ignore: '' }));
  const quoted = settings.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const refusal = new RegExp(`^(tarnwick|error while running tarnwick): another tarnwick is already reporting with ${quoted}$`, 'm');
  const startApp = () => {
    const proc = spawn(TARNWICK, [], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
    return { proc, exited, stderr: () => stderr };
  };

  const headless = startHeadless([]);
  let app;
  try {
    await waitFor('the headless reporter\'s first line', () => headless.lines.length > 0);
    app = startApp();
    assert.equal(await app.exited, 1);
    assert.match(app.stderr(), refusal);
    assert.equal(headless.proc.exitCode, null, 'the first reporter goes on');
  } finally {
    await headless.stop();
  }

  app = startApp();
  try {
    await waitFor('the program\'s answer', async () => {
      const result = await tarnwick(['status', '--json', '--repo', repo]);
      return result.code === 0 && statusDocument(result.stdout).source === 'app';
    });
    const second = startHeadless([]);
    assert.deepEqual(await second.exited, { code: 1, signal: null });
    assert.match(second.stderr(), refusal);
    assert.deepEqual(second.lines, []);
    assert.equal(app.proc.exitCode, null, 'the first reporter goes on');
  } finally {
    app.proc.kill('SIGTERM');
    await app.exited;
    await board.stop();
  }
});
