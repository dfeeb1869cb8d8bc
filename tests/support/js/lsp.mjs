// What the language server tests share: `tarnwick lsp` driven over its standard input and
// output, and a working copy shared by ann and bob, each with a real reporter on a real board.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startBoard } from './board.mjs';
import { waitFor } from './waiting.mjs';
import { TARNWICK, tarnwick, startHeadless, git, makeRepo, api, writeSettings } from './cli.mjs';

// `tarnwick lsp` with a client that frames what it sends and reads back every message.
export function startServer(args = [], { cwd } = {}) {
  const proc = spawn(TARNWICK, ['lsp', ...args], { cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  const messages = [];
  let pending = Buffer.alloc(0);
  let stderr = '';
  proc.stdout.on('data', (data) => {
    pending = Buffer.concat([pending, data]);
    for (;;) {
      const end = pending.indexOf('\r\n\r\n');
      if (end < 0) return;
      const length = Number(/Content-Length: (\d+)/i.exec(pending.subarray(0, end).toString())[1]);
      if (pending.length < end + 4 + length) return;
      messages.push(JSON.parse(pending.subarray(end + 4, end + 4 + length).toString()));
      pending = pending.subarray(end + 4 + length);
    }
  });
  proc.stderr.on('data', (d) => { stderr += d; });
  proc.stdin.on('error', () => {});
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const server = {
    proc,
    messages,
    exited,
    stderr: () => stderr,
    raw(bytes) { proc.stdin.write(bytes); },
    send(message) {
      const body = Buffer.from(JSON.stringify({ jsonrpc: '2.0', ...message }));
      proc.stdin.write(Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`), body]));
    },
    // The first message (from `from` on) that `match` accepts.
    async next(what, match, from = 0) {
      let found;
      await waitFor(what, () => (found = messages.slice(from).find(match)) !== undefined, 15000);
      return found;
    },
    async request(id, method, params) {
      const from = messages.length;
      server.send({ id, method, params });
      return server.next(`the answer to ${method}`, (m) => m.id === id && !m.method, from);
    },
  };
  return server;
}

export const fileUri = (file) => 'file://' + file.split('/').map(encodeURIComponent).join('/');

// Sixty numbered lines, with `changes` (line number -> text) in place of some.
export function sixty(changes = {}) {
  return Array.from({ length: 60 }, (_, i) => changes[i + 1] ?? `line ${i + 1}`).join('\n') + '\n';
}

// ann and bob each with a working copy of one repository holding parser.c (sixty lines), each
// with a headless reporter on a fresh board. ann changes what `annEdit` says (line 45); bob
// works on the branch `bobBranch` and changes what `bobEdit` says.
export async function sharedWorkingCopies(scratch, { annEdit = { 45: 'ann 45' }, bobBranch = 'main', bobEdit = {} } = {}) {
  const board = await startBoard();
  const owner = await api(board.url, '/projects', { body: { repo: 'example.com/team/shop', user: 'ann', inviteeName: '' } });
  const member = await api(board.url, '/join', { body: { code: owner.code, user: 'bob' } });
  const annRepo = makeRepo(path.join(scratch, 'ann', 'shop'));
  fs.writeFileSync(path.join(annRepo, 'parser.c'), sixty());
  git(annRepo, 'add', '.');
  git(annRepo, 'commit', '-q', '-m', 'parser');
  const bobRepo = path.join(scratch, 'bob', 'shop');
  fs.mkdirSync(path.dirname(bobRepo), { recursive: true });
  git(path.dirname(bobRepo), 'clone', '-q', annRepo, bobRepo);
  git(bobRepo, 'remote', 'set-url', 'origin', 'https://example.com/team/shop.git');
  if (bobBranch !== 'main') git(bobRepo, 'checkout', '-q', '-b', bobBranch);
  fs.writeFileSync(path.join(annRepo, 'parser.c'), sixty(annEdit));
  fs.writeFileSync(path.join(bobRepo, 'parser.c'), sixty(bobEdit));
  const annConfig = path.join(scratch, 'ann.json');
  const bobConfig = path.join(scratch, 'bob.json');
  writeSettings(annConfig, { url: board.url, token: owner.token, user: 'ann', repoPath: annRepo });
  writeSettings(bobConfig, { url: board.url, token: member.token, user: 'bob', repoPath: bobRepo });
  const bob = startHeadless(['--config', bobConfig]);
  const ann = startHeadless(['--config', annConfig]);
  await waitFor('both reporters', () => bob.lines.length > 0 && ann.lines.length > 0);
  return {
    board,
    annRepo,
    bobRepo,
    annConfig,
    bobConfig,
    parser: path.join(annRepo, 'parser.c'),
    // bob's working copy's parser.c with `changes` against the base.
    bobEdits: (changes) => fs.writeFileSync(path.join(bobRepo, 'parser.c'), sixty(changes)),
    // ann's status as a running reporter answers it.
    annStatus: async () => JSON.parse((await tarnwick(['status', '--json', '--repo', annRepo])).stdout),
    async stop() {
      await Promise.all([bob.stop(), ann.stop()]);
      await board.stop();
    },
  };
}
