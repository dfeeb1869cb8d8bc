// The command line where it must stop rather than guess: an invite naming a board it may not
// use, board answers past their size caps, a settings file it cannot parse, a
// tarnwick.blockOnCollision it cannot read, and a hooks folder other repositories share.
// Run by CTest inside tests/support/with-session.sh (fresh HOME, private bus, keyring).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBoard } from '../support/js/board.mjs';
import { tarnwick, git, makeRepo, api, writeSettings } from '../support/js/cli.mjs';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-guards-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const inviteFor = (url, code) => Buffer.from(JSON.stringify({ url, c: code, r: '', n: 'bob' })).toString('base64');

test('join refuses an invite naming a board it may not use, and the code goes nowhere', async () => {
  const board = await startBoard();
  const repo = makeRepo(path.join(scratch, 'join-refused'));
  try {
    const owner = await api(board.url, '/projects', { body: { repo: 'example.com/team/shop', user: 'ann', inviteeName: '' } });
    const cases = [
      ['javascript:alert(1)', 'This is not an address. Use https://host[:port][/path].'],
      ['file:///etc/passwd', 'The address must start with https://.'],
      ['http://board.example.org', 'Use https:// for a board on another computer: plain http:// is only for a ' +
        'board on this computer (127.0.0.1, ::1, localhost).'],
    ];
    for (const [url, reason] of cases) {
      // The stored board is a real one the code would work on.
      const config = path.join(scratch, `refused-${cases.findIndex((c) => c[0] === url)}.json`);
      writeSettings(config, { url: board.url, token: '', user: '', repoPath: '' });
      const joined = await tarnwick(['join', inviteFor(url, owner.code), '--repo', repo, '--config', config]);
      assert.equal(joined.code, 128, url);
      assert.equal(joined.stderr, `tarnwick: the invite names a board server that cannot be used: ${reason} ` +
        'Nothing was sent; give the board to join with --board URL.\n', url);
      assert.equal(joined.stdout, '');
    }
    // The code was never spent; the board the user names with --board takes it.
    const config = path.join(scratch, 'chosen.json');
    const chosen = await tarnwick(['join', inviteFor('file:///x', owner.code), '--board', board.url, '--repo', repo,
      '--config', config]);
    assert.equal(chosen.code, 0, chosen.stderr);
    assert.equal(chosen.stdout, `Joined example.com/team/shop as bob on ${board.url}.\n`);
  } finally {
    await board.stop();
  }
});

// A server that answers /healthz without end, or like a board but with a /join answer of
// 2 MiB. The endless answer stops when the client goes, or after 256 MiB.
async function oversizedBoard() {
  const served = { healthz: 0 };
  const server = http.createServer((req, res) => {
    if (req.url === '/endless/healthz') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.write('{"ok":true,"version":"0.1.0","pad":"');
      const chunk = 'x'.repeat(64 * 1024);
      const more = () => {
        while (served.healthz < 256 * 1024 * 1024 && !res.destroyed) {
          served.healthz += chunk.length;
          if (!res.write(chunk)) return res.once('drain', more);
        }
        res.end('"}');
        return undefined;
      };
      more();
      return;
    }
    res.setHeader('content-type', 'application/json');
    if (req.url === '/huge/healthz') return res.end('{"ok":true,"version":"0.1.0"}');
    if (req.url === '/huge/join') return res.end(JSON.stringify({ token: 't', user: 'bob', repo: 'r', pad: 'x'.repeat(2 << 20) }));
    res.statusCode = 404;
    return res.end('{}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, served, close: () => server.close() };
}

test('join reads board answers only up to their caps', async () => {
  const server = await oversizedBoard();
  const repo = makeRepo(path.join(scratch, 'capped'));
  try {
    const cases = [
      ['endless', `tarnwick: ${server.url}/endless answers, but it is not a tarnwick board server ` +
        '(its answer is longer than 64 KiB).\n'],
      ['huge', `tarnwick: Failed: ${server.url}/huge answers, but its answer is longer than 1 MiB\n`],
    ];
    for (const [where, message] of cases) {
      const joined = await tarnwick(['join', 'ABCD2345', '--name', 'bob', '--board', `${server.url}/${where}`,
        '--repo', repo, '--config', path.join(scratch, `capped-${where}.json`)]);
      assert.equal(joined.code, 128, where);
      assert.equal(joined.stderr, message, where);
      assert.ok(!fs.existsSync(path.join(scratch, `capped-${where}.json`)), 'nothing stored');
    }
    assert.ok(server.served.healthz < 64 << 20, `the endless answer stopped early (${server.served.healthz} bytes)`);
  } finally {
    server.close();
  }
});

test('status and check name a settings file they cannot parse, without quoting it', async () => {
  const repo = makeRepo(path.join(scratch, 'broken-settings'));
  fs.writeFileSync(path.join(repo, 'a.c'), 'a');
  git(repo, 'add', 'a.c');
  const config = path.join(scratch, 'broken.json');
  fs.writeFileSync(config, '{"url": "http://127.0.0.1:9",\n "token": tok-SECRET-77, "user": "ann", "repo_path": ""}');
  const where = `tarnwick: cannot use the settings: ${config}: syntax error at line 2, column 12`;
  const status = await tarnwick(['status', '--repo', repo, '--config', config]);
  assert.equal(status.code, 128);
  assert.equal(status.stderr, `${where}\n`);
  const check = await tarnwick(['check', '--staged', '--repo', repo, '--config', config]);
  assert.equal(check.code, 0, 'the commit goes through');
  assert.equal(check.stderr, `${where}; not checked\n`);
});

test('a tarnwick.blockOnCollision git cannot read stops commits, with a warning', async () => {
  const board = await startBoard();
  try {
    const owner = await api(board.url, '/projects', { body: { repo: 'example.com/team/shop', user: 'ann', inviteeName: '' } });
    const bob = await api(board.url, '/join', { body: { code: owner.code, user: 'bob' } });
    await api(board.url, '/report', { token: bob.token,
      body: { branch: 'fix', files: ['shared.c'], repo: owner.repo, user: 'bob' } });
    const config = path.join(scratch, 'block.json');
    writeSettings(config, { url: board.url, token: owner.token, user: 'ann', repoPath: '/unused' });
    const warning = 'tarnwick: tarnwick.blockOnCollision is neither true nor false (bad boolean config ' +
      "value 'maybe' for 'tarnwick.blockoncollision'); commits are stopped as if it were true\n";
    const shared = 'shared.c: bob is changing it too (same lines, whole file)\n';
    const stopped = 'tarnwick: commit stopped: 1 file is shared with a teammate (tarnwick.blockOnCollision is ' +
      'true; git commit --no-verify commits anyway)\n';
    const cases = [
      { value: 'maybe', file: 'shared.c', code: 1, stderr: shared + warning + stopped },
      { value: 'maybe', file: 'mine.c', code: 0, stderr: warning },
      { value: 'yes', file: 'shared.c', code: 1, stderr: shared + stopped },
      { value: 'off', file: 'shared.c', code: 0, stderr: shared },
    ];
    for (const [i, c] of cases.entries()) {
      const repo = makeRepo(path.join(scratch, `block-${i}`, 'shop'));
      git(repo, 'config', 'tarnwick.blockOnCollision', c.value);
      fs.writeFileSync(path.join(repo, c.file), 'ann');
      git(repo, 'add', c.file);
      const check = await tarnwick(['check', '--staged', '--repo', repo, '--config', config]);
      assert.equal(check.code, c.code, `${c.value} ${c.file}: ${check.stderr}`);
      assert.equal(check.stderr, c.stderr, `${c.value} ${c.file}`);
    }
  } finally {
    await board.stop();
  }
});

test('hook install and uninstall leave a hooks folder other repositories share alone unless --shared', async () => {
  const hooks = path.join(scratch, 'everyones-hooks');
  const hook = path.join(hooks, 'pre-commit');
  const globalConfig = path.join(scratch, 'gitconfig');
  fs.writeFileSync(globalConfig, `[core]\n\thooksPath = ${hooks}\n`);
  const env = { GIT_CONFIG_GLOBAL: globalConfig };
  const repo = makeRepo(path.join(scratch, 'hooks-shared', 'shop'));
  const refusal = (action) => `tarnwick: the hooks folder ${hooks} (core.hooksPath) lies outside this repository, ` +
    `so other repositories may run its hooks too; nothing was changed. To ${action} the hook there for all of ` +
    'them, run again with --shared.\n';

  const refused = await tarnwick(['hook', 'install', '--repo', repo], { env });
  assert.equal(refused.code, 2);
  assert.equal(refused.stderr, refusal('install'));
  assert.ok(!fs.existsSync(hook), 'no hook written');
  const installed = await tarnwick(['hook', 'install', '--shared', '--repo', repo], { env });
  assert.equal(installed.code, 0, installed.stderr);
  assert.match(fs.readFileSync(hook, 'utf8'), /# tarnwick-hook:/);

  // The same folder named in the repository's own configuration, by a path leading out of it.
  const other = makeRepo(path.join(scratch, 'hooks-shared', 'other'));
  git(other, 'config', 'core.hooksPath', path.relative(other, hooks));
  const kept = await tarnwick(['hook', 'uninstall', '--repo', other]);
  assert.equal(kept.code, 2);
  assert.equal(kept.stderr, refusal('uninstall'));
  assert.ok(fs.existsSync(hook), 'the hook stays');
  const removed = await tarnwick(['hook', 'uninstall', '--shared', '--repo', other]);
  assert.equal(removed.code, 0, removed.stderr);
  assert.ok(!fs.existsSync(hook), 'the hook is gone');
});
