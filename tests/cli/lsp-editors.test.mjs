// `tarnwick lsp` in real editors, driven headless: Neovim's own client and Emacs with eglot,
// each opening ann's parser.c while bob, a teammate with a real reporter on a real board, is
// changing lines of it. Run by CTest inside tests/support/with-session.sh.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor } from '../support/js/waiting.mjs';
import { TARNWICK, git } from '../support/js/cli.mjs';
import { sharedWorkingCopies } from '../support/js/lsp.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-lsp-editors-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// A branch name with markup in it: it must reach the editor as the text it is.
const BRANCH = 'fix-<b>parser</b>';
const lines = (first, last, text) => Object.fromEntries(
  Array.from({ length: last - first + 1 }, (_, i) => [first + i, `${text} ${first + i}`]));

// An editor under the driver of tests/cli/editors: what it reports, and commands for it.
function startEditor(kind, file, { config, root }) {
  const dir = fs.mkdtempSync(path.join(scratch, `${kind}-`));
  const out = path.join(dir, 'out.jsonl');
  const cmds = path.join(dir, 'cmds.jsonl');
  fs.writeFileSync(out, '');
  const env = {
    ...process.env, TARNWICK, LSP_TEST_OUT: out, LSP_TEST_CMDS: cmds, LSP_TEST_CONFIG: config, LSP_TEST_ROOT: root,
  };
  const args = kind === 'neovim'
    ? ['nvim', ['--headless', '--clean', '-n', file, '-c', `luafile ${path.join(here, 'editors', 'nvim-driver.lua')}`]]
    : ['emacs', ['--batch', '-l', path.join(here, 'editors', 'emacs-driver.el'), file]];
  const proc = spawn(args[0], args[1], { cwd: root, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  const events = () => fs.readFileSync(out, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return {
    stderr: () => stderr,
    command: (c) => fs.appendFileSync(cmds, JSON.stringify(c) + '\n'),
    // The editor's diagnostics once `check` accepts them, each as { line, endLine, severity,
    // message } (lines 0-based).
    async diagnostics(what, check) {
      let found;
      await waitFor(what, () => {
        const all = events().filter((e) => e.kind === 'diagnostics');
        const last = all.at(-1)?.items ?? [];
        // Emacs's flymake puts the source before the message.
        found = last.map(({ line, endLine, severity, message }) => (
          { line, endLine, severity, message: message.replace(/^tarnwick: /, '') }));
        return all.length > 0 && check(found);
      }, 30000).catch((e) => { throw new Error(`${e.message}\nlast: ${JSON.stringify(found)}\n${stderr}`); });
      return found;
    },
    async hover(line) {
      const before = events().filter((e) => e.kind === 'hover').length;
      fs.appendFileSync(cmds, JSON.stringify({ op: 'hover', line }) + '\n');
      let answer;
      await waitFor('the hover', () => (answer = events().filter((e) => e.kind === 'hover')[before]) !== undefined);
      return answer;
    },
    async quit() {
      fs.appendFileSync(cmds, JSON.stringify({ op: 'quit' }) + '\n');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}

const warning = (first, last) => ({
  line: first - 1, endLine: last - 1, severity: 2,
  message: `bob is changing lines ${first}\u2013${last} too (branch ${BRANCH})`,
});

for (const kind of ['neovim', 'emacs']) {
  test(`${kind}: bob's lines are marked, move with an unsaved edit, follow his next edit and go when he reverts`, async () => {
    const shared = await sharedWorkingCopies(path.join(scratch, kind), { bobBranch: BRANCH, bobEdit: lines(40, 52, 'bob') });
    let editor;
    try {
      await waitFor('ann\'s reporter grading parser.c', async () => (await shared.annStatus()).shared.length === 1);
      editor = startEditor(kind, shared.parser, { config: shared.annConfig, root: shared.annRepo });
      assert.deepEqual(await editor.diagnostics('the mark on lines 40–52', (d) => d.length === 1), [warning(40, 52)]);

      editor.command({ op: 'insert_top', lines: ['// one', '// two', '// three'] });
      assert.deepEqual(await editor.diagnostics('the mark moved down 3 lines', (d) => d[0]?.line === 42),
        [warning(43, 55)]);
      if (kind === 'neovim') {
        const hover = await editor.hover(45);
        assert.equal(hover.error, null);
        assert.match(hover.value, /^bob \(branch fix-<b>parser<\/b>\): same lines 40–52\nchanging this file since \d\d:\d\d\n/);
      }

      // bob's next edit: lines 46–47, which touch ann's line 45.
      shared.bobEdits(lines(46, 47, 'bob'));
      assert.deepEqual(await editor.diagnostics('the mark on bob\'s new lines', (d) => d[0]?.line === 47),
        [warning(48, 50)]);

      git(shared.bobRepo, 'checkout', '--', 'parser.c');
      assert.deepEqual(await editor.diagnostics('no mark once bob reverted', (d) => d.length === 0), []);
      await editor.quit();
    } finally {
      await shared.stop();
    }
  });
}
