// Setting up over SSH on a machine without a Secret Service: share and join keep the token in a
// file of mode 0600 that the settings name, and the reporter and status read it from there.
// Run by CTest inside tests/support/with-session.sh --no-keyring.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBoard } from '../support/js/board.mjs';
import { waitFor } from '../support/js/waiting.mjs';
import { tarnwick, startHeadless, makeRepo, statusDocument, problems, CONFIG_DIR } from '../support/js/cli.mjs';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-cli-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

test('without a Secret Service, share and join keep the token in a private file', async () => {
  const board = await startBoard();
  const annRepo = makeRepo(path.join(scratch, 'ann'));
  const bobRepo = makeRepo(path.join(scratch, 'bob'));
  const bobConfig = path.join(scratch, 'bob', 'settings', 'bob.json');
  let ann;
  try {
    const shared = await tarnwick(['share', '--name', 'ann', '--board', board.url], { cwd: annRepo });
    assert.equal(shared.code, 0, shared.stderr);
    const tokenFile = path.join(CONFIG_DIR, 'config.token');
    assert.match(shared.stderr, new RegExp(`^tarnwick: no Secret Service answers \\(.+\\); the token goes to ` +
      `${tokenFile} \\(mode 0600\\)$`, 'm'));
    const settings = JSON.parse(fs.readFileSync(path.join(CONFIG_DIR, 'config.json'), 'utf8'));
    assert.equal(settings.token_file, tokenFile);
    assert.equal(settings.token, '');
    assert.equal(fs.statSync(tokenFile).mode & 0o777, 0o600);
    assert.match(fs.readFileSync(tokenFile, 'utf8'), /^\S+\n$/);

    const joined = await tarnwick(['join', shared.stdout.trim(), '--name', 'bob', '--repo', bobRepo,
      '--config', bobConfig]);
    assert.equal(joined.code, 0, joined.stderr);
    assert.equal(JSON.parse(fs.readFileSync(bobConfig, 'utf8')).token_file,
      path.join(scratch, 'bob', 'settings', 'bob.token'));

    ann = startHeadless([]);
    await waitFor('ann\'s first line', () => ann.lines.length > 0);
    assert.deepEqual(problems(ann.stderr()), []);
    const status = await tarnwick(['status', '--json', '--repo', bobRepo, '--config', bobConfig]);
    assert.equal(status.code, 0, status.stderr);
    const doc = statusDocument(status.stdout);
    assert.equal(doc.source, 'self');
    assert.deepEqual(doc.teammates.map((t) => t.name), ['ann']);
  } finally {
    if (ann) await ann.stop();
    await board.stop();
  }
});
