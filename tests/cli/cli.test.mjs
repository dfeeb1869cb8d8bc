// The `tarnwick` program's commands against a real board on 127.0.0.1 and real repositories,
// without a display. Run by CTest inside tests/support/with-session.sh (fresh HOME, private
// bus, unlocked keyring).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import http from 'node:http';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBoard } from '../support/js/board.mjs';
import { waitFor } from '../support/js/waiting.mjs';
import {
  tarnwick, startHeadless, git, makeRepo, api, writeSettings, statusDocument, problems, CONFIG_DIR, TARNWICK,
} from '../support/js/cli.mjs';

const RED_1 = '\u{1F534} 1';
// A teammate of a shared file whose changes are not known line by line.
const WHOLE_FILE = (name) => ({
  name, grade: 'same lines', grade_text: 'same lines, whole file', basis: 'whole file', lines: [], same_changes: [],
});
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-cli-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

test('share, then join from the command line: both report, and status shows the shared file', async () => {
  const board = await startBoard();
  const annRepo = makeRepo(path.join(scratch, 'ann', 'shop'));
  const bobRepo = makeRepo(path.join(scratch, 'bob', 'shop'));
  const annConfig = path.join(scratch, 'ann.json');
  const bobConfig = path.join(scratch, 'bob.json');
  const reporters = [];
  try {
    const shared = await tarnwick(['share', '--name', 'ann', '--invitee', 'bob', '--board', board.url + '/',
      '--repo', path.join(annRepo), '--config', annConfig]);
    assert.equal(shared.code, 0, shared.stderr);
    const link = shared.stdout.trim();
    assert.match(link, new RegExp(`^${board.url}/\\?join=[A-Za-z0-9+/=]+$`));
    assert.match(shared.stderr, /^Tracking example\.com\/team\/shop\. Send this one-time invite to bob:$/m);
    assert.match(shared.stderr, /This link only works on this computer: the board server is at /);
    const annSettings = JSON.parse(fs.readFileSync(annConfig, 'utf8'));
    assert.deepEqual({ ...annSettings, token: undefined },
      { url: board.url, token: undefined, user: 'ann', repo_path: annRepo, ignore: '', notify_collisions: true,
        notify_same_file: false, count_same_lines_only: false, check_upstream: true });
    assert.equal(annSettings.token, '', 'the token is in the keyring, not the file');

    // The invite names bob and its board; he joins from a folder inside his working copy.
    fs.mkdirSync(path.join(bobRepo, 'src'));
    const joined = await tarnwick(['join', link, '--config', bobConfig], { cwd: path.join(bobRepo, 'src') });
    assert.equal(joined.code, 0, joined.stderr);
    assert.equal(joined.stdout, `Joined example.com/team/shop as bob on ${board.url}.\n`);
    assert.equal(joined.stderr, '');
    assert.equal(JSON.parse(fs.readFileSync(bobConfig, 'utf8')).repo_path, bobRepo);
    const again = await tarnwick(['join', link, '--repo', bobRepo, '--config', bobConfig]);
    assert.equal(again.code, 128);
    assert.match(again.stderr, /^tarnwick: Failed: /);

    fs.writeFileSync(path.join(annRepo, 'parser.c'), 'ann\n');
    fs.writeFileSync(path.join(bobRepo, 'parser.c'), 'bob\n');
    fs.writeFileSync(path.join(bobRepo, 'lexer.c'), 'bob\n');
    // bob reports first, so ann's first cycle already finds him.
    const bob = startHeadless(['--config', bobConfig]);
    reporters.push(bob);
    await waitFor('bob\'s first line', () => bob.lines.length > 0);
    assert.equal(bob.lines[0], '\u{1F7E2}  No teammates active');
    const ann = startHeadless(['--config', annConfig]);
    reporters.push(ann);
    await waitFor('ann\'s first line', () => ann.lines.length > 0);
    // Both files are new, so they are graded by the whole file.
    assert.deepEqual(ann.lines, [`${RED_1}  bob is also changing parser.c (same lines, whole file)`]);

    // Asked while ann's reporter runs: its last cycle answers.
    const fromApp = await tarnwick(['status', '--json', '--repo', annRepo]);
    assert.equal(fromApp.code, 0, fromApp.stderr);
    const doc = statusDocument(fromApp.stdout);
    assert.equal(doc.source, 'app');
    assert.equal(doc.work_tree, annRepo);
    assert.equal(doc.title, RED_1);
    assert.deepEqual(doc.board, { url: board.url, reachable: true });
    assert.deepEqual(doc.shared, [{ path: 'parser.c', teammates: [WHOLE_FILE('bob')] }]);
    assert.deepEqual(doc.teammates.map((t) => [t.name, t.branch, [...t.files].sort()]),
      [['bob', 'main', ['lexer.c', 'parser.c']]]);
    assert.equal((await tarnwick(['status', '--exit-code', '--repo', annRepo])).code, 1);

    const text = await tarnwick(['status'], { cwd: annRepo });
    assert.equal(text.code, 0);
    assert.ok(text.stdout.startsWith(`${ann.lines[0]}\nboard: ${board.url}\n`), text.stdout);
    assert.match(text.stdout, /\nshared files:\n {2}parser\.c {2}bob \(same lines, whole file\)\n/);
    assert.doesNotMatch(text.stdout, /\x1b\[/, 'no colour off a terminal');

    assert.deepEqual(await ann.stop(), { code: 0, signal: null });
    assert.deepEqual(problems(ann.stderr()), []);
    // With no reporter for the working copy, the command asks the board itself.
    const fromSelf = await tarnwick(['status', '--json', '--repo', annRepo, '--config', annConfig]);
    assert.equal(fromSelf.code, 0, fromSelf.stderr);
    const own = statusDocument(fromSelf.stdout);
    assert.equal(own.source, 'self');
    assert.deepEqual({ ...own, checked_at: undefined, source: undefined },
      { ...doc, checked_at: undefined, source: undefined });
    fs.rmSync(path.join(annRepo, 'parser.c'));
    const clear = await tarnwick(['status', '--json', '--exit-code', '--repo', annRepo, '--config', annConfig]);
    assert.equal(clear.code, 0);
    assert.equal(statusDocument(clear.stdout).title, '\u{1F7E1} 1');
  } finally {
    for (const r of reporters) await r.stop();
    await board.stop();
  }
});

// ann and bob start from the same two files. In parser.c they change the same line, in lexer.c
// lines far apart; bob's reporter sends his line ranges, ann's commands take hers.
test('status, check and headless grade each shared file: same lines and other lines', async () => {
  const board = await startBoard();
  const owner = await api(board.url, '/projects', { body: { repo: 'example.com/team/shop', user: 'ann', inviteeName: '' } });
  const member = await api(board.url, '/join', { body: { code: owner.code, user: 'bob' } });
  const twelve = (file, changes = {}) => Array.from({ length: 12 }, (_, i) => changes[i + 1] ?? `${file} ${i + 1}`).join('\n') + '\n';
  const repoWith = (who, changes) => {
    const repo = makeRepo(path.join(scratch, 'graded', who, 'shop'));
    for (const file of ['parser.c', 'lexer.c']) fs.writeFileSync(path.join(repo, file), twelve(file));
    git(repo, 'add', '.');
    git(repo, 'commit', '-q', '-m', 'two files');
    for (const [file, lines] of Object.entries(changes)) fs.writeFileSync(path.join(repo, file), twelve(file, lines));
    return repo;
  };
  const annRepo = repoWith('ann', { 'parser.c': { 3: 'ann' }, 'lexer.c': { 2: 'ann' } });
  const bobRepo = repoWith('bob', { 'parser.c': { 3: 'bob' }, 'lexer.c': { 10: 'bob' } });
  const annConfig = path.join(scratch, 'graded', 'ann.json');
  const bobConfig = path.join(scratch, 'graded', 'bob.json');
  writeSettings(annConfig, { url: board.url, token: owner.token, user: 'ann', repoPath: annRepo });
  writeSettings(bobConfig, { url: board.url, token: member.token, user: 'bob', repoPath: bobRepo });
  const bob = startHeadless(['--config', bobConfig]);
  let ann;
  try {
    await waitFor('bob\'s report', () => bob.lines.length > 0);
    const expected = [
      { path: 'lexer.c', teammates: [{ name: 'bob', grade: 'same file', grade_text: 'other lines', basis: 'lines',
        lines: [], same_changes: [] }] },
      { path: 'parser.c', teammates: [{ name: 'bob', grade: 'same lines', grade_text: 'same lines 3', basis: 'lines',
        lines: [[3, 3]], same_changes: [] }] },
    ];
    const fromSelf = await tarnwick(['status', '--json', '--repo', annRepo, '--config', annConfig]);
    assert.equal(fromSelf.code, 0, fromSelf.stderr);
    const own = statusDocument(fromSelf.stdout);
    assert.equal(own.source, 'self');
    assert.deepEqual(own.shared, expected);

    const text = await tarnwick(['status', '--repo', annRepo, '--config', annConfig]);
    const summary = `${own.title}  bob is also changing 2 of your files: lexer.c (other lines) and parser.c (same lines 3)`;
    assert.ok(text.stdout.startsWith(`${summary}\n`), text.stdout);
    assert.match(text.stdout, /\nshared files:\n {2}lexer\.c {2}bob \(other lines\)\n {2}parser\.c {2}bob \(same lines 3\)\n/);

    git(annRepo, 'add', 'parser.c', 'lexer.c');
    const check = await tarnwick(['check', '--staged', '--repo', annRepo, '--config', annConfig]);
    assert.equal(check.code, 0);
    assert.equal(check.stderr,
      'lexer.c: bob is changing it too (other lines)\nparser.c: bob is changing it too (same lines 3)\n');

    // ann's own reporter grades the same, and its grades come through the socket.
    ann = startHeadless(['--config', annConfig]);
    await waitFor('ann\'s first line', () => ann.lines.length > 0);
    assert.deepEqual(ann.lines, [summary]);
    const fromApp = statusDocument((await tarnwick(['status', '--json', '--repo', annRepo])).stdout);
    assert.equal(fromApp.source, 'app');
    assert.deepEqual(fromApp.shared, expected);
  } finally {
    await ann?.stop();
    await bob.stop();
    await board.stop();
  }
});

test('status and check name what is wrong, with git\'s exit codes', async () => {
  const outside = fs.mkdtempSync(path.join(scratch, 'plain-'));
  const cases = [
    [['status'], { cwd: outside }, 128, /^tarnwick: not a git working copy: /],
    [['status', '--repo', path.join(scratch, 'missing')], {}, 128, /^tarnwick: no such folder: /],
    [['status', '--bogus'], {}, 2, /^tarnwick: unknown option: --bogus\nTry --help\.\n$/],
    [['frobnicate'], {}, 2, /^tarnwick: unknown command: frobnicate\n/],
    [['status', '--config', path.join(scratch, 'none.json'), '--repo', makeRepo(path.join(scratch, 'unset'))], {},
      128, /^tarnwick: not set up with .*none\.json: no token/],
  ];
  for (const [args, options, code, stderr] of cases) {
    const result = await tarnwick(args, options);
    assert.equal(result.code, code, `${args.join(' ')}: ${result.stderr}`);
    assert.match(result.stderr, stderr);
    assert.equal(result.stdout, '');
  }
});

test('headless: refuses a token file others may read, and settings it cannot use', async () => {
  const repo = makeRepo(path.join(scratch, 'headless'));
  const config = path.join(scratch, 'loose.json');
  const tokenFile = writeSettings(config, { url: 'http://127.0.0.1:9', token: 'x', user: 'ann', repoPath: repo });
  fs.chmodSync(tokenFile, 0o644);
  const cases = [
    [config, new RegExp(`token file ${tokenFile} may be read or changed by others \\(mode 0644\\); ` +
      `it must be mode 0600: chmod 600 ${tokenFile}`)],
    [path.join(scratch, 'absent.json'), /^tarnwick: cannot read .*absent\.json: No such file/],
  ];
  for (const [file, message] of cases) {
    const run = startHeadless(['--config', file]);
    assert.deepEqual(await run.exited, { code: 1, signal: null });
    assert.match(run.stderr(), message);
    assert.deepEqual(run.lines, []);
  }
});

test('headless: a board that goes away makes one line, status keeps what was last known, SIGTERM ends it', async () => {
  const board = await startBoard();
  const repo = makeRepo(path.join(scratch, 'away'));
  fs.writeFileSync(path.join(repo, 'shared.c'), 'ann');
  const owner = await api(board.url, '/projects', { body: { repo: 'example.com/team/shop', user: 'ann', inviteeName: '' } });
  const bob = await api(board.url, '/join', { body: { code: owner.code, user: 'bob' } });
  await api(board.url, '/report', { token: bob.token,
    body: { branch: 'fix', files: ['shared.c'], repo: owner.repo, user: 'bob' } });
  const config = path.join(scratch, 'away.json');
  writeSettings(config, { url: board.url, token: owner.token, user: 'ann', repoPath: repo });
  const run = startHeadless(['--config', config]);
  try {
    await waitFor('the first line', () => run.lines.length === 1);
    await board.stop();
    // At the next cycle, after the reporter's 20 s pause.
    await waitFor('the board away', () => run.lines.length === 2, 40000);
    assert.deepEqual(run.lines, [`${RED_1}  bob is also changing shared.c (same lines, whole file)`,
      '\u26AA\uFE0F  The board cannot be reached.']);
    const away = await tarnwick(['status', '--json', '--repo', repo]);
    const doc = statusDocument(away.stdout);
    assert.equal(doc.source, 'app');
    assert.equal(doc.board.reachable, false);
    assert.ok(doc.known_at <= doc.checked_at, `${doc.known_at} before ${doc.checked_at}`);
    assert.deepEqual(doc.shared, [{ path: 'shared.c', teammates: [WHOLE_FILE('bob')] }]);

    const started = Date.now();
    assert.deepEqual(await run.stop(), { code: 0, signal: null });
    assert.ok(Date.now() - started < 5000, 'SIGTERM does not wait for the pause');
    assert.deepEqual(problems(run.stderr()), []);
  } finally {
    await run.stop();
    await board.stop();
  }
});

// A pushed event used to be answered with the last look of a working copy that was gone, so the
// old 🔴 line came back as if current, then ⚪️ again at the next cycle.
test('headless: an event while the working copy is missing brings back no old line', async () => {
  const board = await startBoard();
  const repo = makeRepo(path.join(scratch, 'vanishing', 'shop'));
  fs.writeFileSync(path.join(repo, 'shared.c'), 'ann');
  const owner = await api(board.url, '/projects', { body: { repo: 'example.com/team/shop', user: 'ann', inviteeName: '' } });
  const bob = await api(board.url, '/join', { body: { code: owner.code, user: 'bob' } });
  const report = (files) => api(board.url, '/report', { token: bob.token,
    body: { branch: 'fix', files, repo: owner.repo, user: 'bob' } });
  await report(['shared.c']);
  const config = path.join(scratch, 'vanishing.json');
  writeSettings(config, { url: board.url, token: owner.token, user: 'ann', repoPath: repo });
  const run = startHeadless(['--config', config]);
  try {
    await waitFor('the first line', () => run.lines.length === 1);
    fs.renameSync(repo, `${repo}-moved`);
    await waitFor('the working copy missing', () => run.lines.length === 2, 40000);
    // bob's next report reaches ann as an event.
    await report(['shared.c', 'other.c']);
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.equal(run.lines.length, 2, run.lines.join('\n'));
    assert.equal(run.lines[0], `${RED_1}  bob is also changing shared.c (same lines, whole file)`);
    assert.match(run.lines[1], /^\u26AA\uFE0F {2}The working copy .* cannot be read/);
  } finally {
    await run.stop();
    await board.stop();
  }
});

// With no reporter running, status asks the board itself: one peer query, no report.
test('status without a running reporter sends no report', async () => {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(`${req.method} ${req.url.split('?')[0]} ${req.headers.authorization}`);
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify({ peers: [{ user: 'bob', branch: 'fix', files: ['a.c', 'z.c'], seen: 1 }] }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  const repo = makeRepo(path.join(scratch, 'asks'));
  fs.writeFileSync(path.join(repo, 'a.c'), 'a');
  const config = path.join(scratch, 'asks.json');
  writeSettings(config, { url, token: 'tok-1', user: 'ann', repoPath: repo });
  try {
    const result = await tarnwick(['status', '--json', '--exit-code', '--repo', repo, '--config', config]);
    assert.equal(result.code, 1, result.stderr);
    const doc = statusDocument(result.stdout);
    assert.equal(doc.source, 'self');
    assert.deepEqual(doc.shared, [{ path: 'a.c', teammates: [WHOLE_FILE('bob')] }]);
    assert.equal(doc.changed, 1);
    assert.deepEqual(requests, ['GET /tarnwick Bearer tok-1']);
  } finally {
    server.close();
  }
});

// Only a 200 with a peer list is an answer: a proxy's 502, a database down (503) or a revoked
// token (401) used to read as "no teammates", a green status and a silent check.
test('status and check take an error answer for no answer and say why', async () => {
  let answer = { status: 200, body: '' };
  const server = http.createServer((req, res) => {
    res.statusCode = answer.status;
    res.end(answer.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  const repo = makeRepo(path.join(scratch, 'errors', 'shop'));
  fs.writeFileSync(path.join(repo, 'a.c'), 'a');
  git(repo, 'add', 'a.c');
  const config = path.join(scratch, 'errors.json');
  writeSettings(config, { url, token: 'tok-1', user: 'ann', repoPath: repo });
  const cases = [
    [502, '<html>Bad Gateway</html>', 'the board did not answer: HTTP 502'],
    [503, '{"peers":[]}', 'the board did not answer: HTTP 503'],
    [401, '{"error":"unknown token"}',
      'the board refused this computer\'s token (HTTP 401): join again'],
    [200, '<html>sign in</html>', 'the board did not answer: its answer holds no list of teammates'],
  ];
  try {
    for (const [status, body, failure] of cases) {
      answer = { status, body };
      const sentence = failure[0].toUpperCase() + failure.slice(1);
      const text = await tarnwick(['status', '--exit-code', '--repo', repo, '--config', config]);
      assert.equal(text.code, 3, `${status}: ${text.stderr}`);
      assert.ok(text.stdout.startsWith(`\u26AA\uFE0F  ${sentence}.\n`), text.stdout);
      const json = await tarnwick(['status', '--json', '--repo', repo, '--config', config]);
      assert.equal(json.code, 0);
      const doc = statusDocument(json.stdout);
      assert.deepEqual([doc.title, doc.board.reachable, doc.board.failure], ['\u26AA\uFE0F', false, failure]);
      const check = await tarnwick(['check', '--staged', '--repo', repo, '--config', config]);
      assert.deepEqual([check.code, check.stderr], [0, `tarnwick: ${failure}; not checked\n`], `${status}`);
    }
  } finally {
    server.close();
  }
});

// Names, paths and repositories come from other people: OSC 52 would set the clipboard, CR/LF
// forge lines, U+202E turns text round. The terminal gets them as visible escapes.
test('status, check and join show the control characters in texts from the board', async () => {
  const evil = { name: 'bob\x1b]52;c;aGk=\x07', files: ['a.c', '\x1b[2Jgone\r\nforged.c', 'exe\u202etxt.c', 'c1\u009b.c'] };
  const server = http.createServer((req, res) => {
    res.setHeader('content-type', 'application/json');
    if (req.url === '/healthz') return res.end('{"ok":true,"version":"0.1.0"}');
    if (req.url === '/join') {
      return res.end(JSON.stringify({ token: 'tok-2', user: 'ann\x1b[8m', repo: 'example.com/team/shop\u2066' }));
    }
    res.end(JSON.stringify({ peers: [{ user: evil.name, branch: 'fix\x1b[0m', files: evil.files }] }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  const repo = makeRepo(path.join(scratch, 'hostile', 'shop'));
  fs.writeFileSync(path.join(repo, 'a.c'), 'a');
  git(repo, 'add', 'a.c');
  const config = path.join(scratch, 'hostile.json');
  writeSettings(config, { url, token: 'tok-1', user: 'ann', repoPath: repo });
  const raw = /[\x00-\x08\x0b-\x1f\x7f\u0080-\u009f\u202a-\u202e\u2066-\u2069]/;
  const shownName = 'bob\\x1b]52;c;aGk=\\x07';
  try {
    const text = await tarnwick(['status', '--repo', repo, '--config', config], { env: { NO_COLOR: '1' } });
    assert.doesNotMatch(text.stdout, raw);
    assert.ok(text.stdout.includes(`${shownName} on fix\\x1b[0m, 4 files\n`), text.stdout);
    assert.ok(text.stdout.includes('    \\x1b[2Jgone\\x0d\\x0aforged.c\n    exe\\u202etxt.c\n    c1\\u009b.c\n'),
      text.stdout);

    const json = await tarnwick(['status', '--json', '--repo', repo, '--config', config]);
    assert.doesNotMatch(json.stdout, raw);
    assert.deepEqual(statusDocument(json.stdout).teammates[0].files, evil.files);

    const check = await tarnwick(['check', '--staged', '--repo', repo, '--config', config]);
    // The grade is left off when it is not worked out in time.
    assert.match(check.stderr, /^a\.c: bob\\x1b\]52;c;aGk=\\x07 is changing it too( \(same lines, whole file\))?\n$/);

    const joined = await tarnwick(['join', 'ABCDEFGH', '--name', 'ann', '--board', url, '--repo', repo,
      '--config', path.join(scratch, 'hostile-join.json')]);
    assert.equal(joined.code, 0, joined.stderr);
    assert.equal(joined.stdout, `Joined example.com/team/shop\\u2066 as ann\\x1b[8m on ${url}.\n`);
  } finally {
    server.close();
  }
});

// A pre-commit hook over a table of cases: ann's working copy, bob reporting shared.c.
test('the pre-commit hook warns, blocks only when asked, and never holds a commit past 2 s', async () => {
  const board = await startBoard();
  const owner = await api(board.url, '/projects', { body: { repo: 'example.com/team/shop', user: 'ann', inviteeName: '' } });
  const bob = await api(board.url, '/join', { body: { code: owner.code, user: 'bob' } });
  await api(board.url, '/report', { token: bob.token,
    body: { branch: 'fix', files: ['shared.c', 'other/bob.c'], repo: owner.repo, user: 'bob' } });
  const settingsFor = (url) => writeSettings(path.join(CONFIG_DIR, 'config.json'),
    { url, token: owner.token, user: 'ann', repoPath: '/unused' });

  // A board that takes connections and never answers.
  const silent = net.createServer(() => {});
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  const silentUrl = `http://127.0.0.1:${silent.address().port}`;
  const closedUrl = await new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const url = `http://127.0.0.1:${s.address().port}`;
      s.close(() => resolve(url));
    });
  });

  const marker = (repo) => path.join(repo, '..', 'kept-ran');
  const keptHook = (repo, status) =>
    `#!/bin/sh\necho "kept hook ran" >> '${marker(repo)}'\nexit ${status}\n`;
  const cases = [
    { name: 'no collision', stage: ['mine.c'], committed: true, stderr: /^$/ },
    { name: 'collision warned', stage: ['shared.c', 'mine.c'], committed: true,
      stderr: /^shared\.c: bob is changing it too \(same lines, whole file\)\n$/ },
    { name: 'blocking on, a shared file', block: true, stage: ['shared.c'], committed: false,
      stderr: /^shared\.c: bob is changing it too \(same lines, whole file\)\ntarnwick: commit stopped: 1 file is shared with a teammate/ },
    { name: 'blocking on, no shared file', block: true, stage: ['mine.c'], committed: true, stderr: /^$/ },
    { name: 'blocking on, board away', block: true, board: closedUrl, stage: ['shared.c'], committed: true,
      stderr: new RegExp(`^tarnwick: the board at ${closedUrl} cannot be reached; not checked\n$`) },
    { name: 'board silent', board: silentUrl, stage: ['shared.c'], committed: true,
      stderr: new RegExp(`^tarnwick: the board at ${silentUrl} did not answer within 2 s; not checked\n$`) },
    { name: 'an existing hook is kept and runs first', existing: 0, stage: ['shared.c'], committed: true,
      stderr: /^shared\.c: bob is changing it too \(same lines, whole file\)\n$/, keptRan: true },
    { name: 'an existing hook that fails still stops the commit', existing: 1, stage: ['mine.c'], committed: false,
      stderr: /^$/, keptRan: true },
    { name: 'core.hooksPath', hooksPath: '.githooks', stage: ['shared.c'], committed: true,
      stderr: /^shared\.c: bob is changing it too \(same lines, whole file\)\n$/ },
  ];
  try {
    for (const [i, c] of cases.entries()) {
      const repo = makeRepo(path.join(scratch, `hook-${i}`, 'shop'));
      settingsFor(c.board || board.url);
      if (c.block) git(repo, 'config', 'tarnwick.blockOnCollision', 'true');
      if (c.hooksPath) git(repo, 'config', 'core.hooksPath', c.hooksPath);
      const hooks = path.join(repo, c.hooksPath || '.git/hooks');
      const hook = path.join(hooks, 'pre-commit');
      if (c.existing !== undefined) {
        fs.mkdirSync(hooks, { recursive: true });
        fs.writeFileSync(hook, keptHook(repo, c.existing), { mode: 0o750 });
      }
      const before = fs.existsSync(hook) ? [fs.readFileSync(hook, 'utf8'), fs.statSync(hook).mode] : null;

      const installed = await tarnwick(['hook', 'install'], { cwd: repo });
      assert.equal(installed.code, 0, `${c.name}: ${installed.stderr}`);
      for (const f of c.stage) fs.writeFileSync(path.join(repo, f), f);
      git(repo, 'add', ...c.stage);
      const started = Date.now();
      const commit = spawnSync('git', ['-C', repo, 'commit', '-q', '-m', c.name], { encoding: 'utf8' });
      const { status, stderr } = commit;
      const ms = Date.now() - started;
      assert.equal(status === 0, c.committed, `${c.name}: exit ${status}: ${stderr}`);
      assert.match(stderr, c.stderr, c.name);
      assert.ok(ms < 2000, `${c.name}: the commit took ${ms} ms`);
      assert.equal(fs.existsSync(marker(repo)), Boolean(c.keptRan), c.name);

      const removed = await tarnwick(['hook', 'uninstall', '--repo', repo]);
      assert.equal(removed.code, 0, removed.stderr);
      const after = fs.existsSync(hook) ? [fs.readFileSync(hook, 'utf8'), fs.statSync(hook).mode] : null;
      assert.deepEqual(after, before, `${c.name}: the hook as it was`);
    }
  } finally {
    silent.close();
    await board.stop();
  }
});

// On a loaded machine the hook's process may start long before the check gets to run: the
// 2 s count from the hook's start, which exec keeps as the check's own.
test('the check ends within 2 s of the hook\'s start however late it gets going', async () => {
  const silent = net.createServer(() => {});
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  const silentUrl = `http://127.0.0.1:${silent.address().port}`;
  const repo = makeRepo(path.join(scratch, 'late-hook'));
  writeSettings(path.join(CONFIG_DIR, 'config.json'), { url: silentUrl, token: 'tok', user: 'ann', repoPath: repo });
  fs.writeFileSync(path.join(repo, 'a.c'), 'a');
  git(repo, 'add', 'a.c');
  try {
    const started = Date.now();
    const late = spawnSync('sh', ['-c', 'sleep 1; exec "$0" check --staged', TARNWICK],
      { cwd: repo, encoding: 'utf8', env: { ...process.env, DISPLAY: '' } });
    const ms = Date.now() - started;
    assert.equal(late.status, 0, late.stderr);
    assert.match(late.stderr, /did not answer within 2 s; not checked\n$/);
    assert.ok(ms < 2000, `the hook took ${ms} ms`);
  } finally {
    silent.close();
  }
});
