// `tarnwick lsp` over its standard input and output, and `tarnwick status --watch`: the
// protocol's edges as a table, the status as it follows a teammate. Run by CTest inside
// tests/support/with-session.sh.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitFor } from '../support/js/waiting.mjs';
import { TARNWICK, git, makeRepo } from '../support/js/cli.mjs';
import { startServer, sharedWorkingCopies, fileUri } from '../support/js/lsp.mjs';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-lsp-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const framed = (text) => `Content-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`;
const error = (id, code) => (m) => m.id === id && m.error?.code === code;

// Each row is sent in turn to one server; `answer` picks the answer it must give (none: it must
// give none), `log` the line it must write on stderr. The server must still answer after each.
const ROWS = [
  { name: 'a request before initialize', send: { id: 1, method: 'textDocument/hover', params: {} },
    answer: error(1, -32002) },
  { name: 'a notification before initialize', send: { method: 'textDocument/didOpen', params: {} },
    log: /dropped the notification textDocument\/didOpen before initialize/ },
  { name: 'initialize', send: { id: 2, method: 'initialize', params: { processId: null, rootUri: null, capabilities: {} } },
    answer: (m) => m.id === 2 && m.result?.capabilities?.hoverProvider === true
      && m.result.capabilities.textDocumentSync.change === 1 && m.result.serverInfo.name === 'tarnwick' },
  { name: 'initialize again', send: { id: 3, method: 'initialize', params: {} }, answer: error(3, -32600) },
  { name: 'a body that is not JSON', raw: framed('{"id": 4, "method": '), answer: error(null, -32700),
    log: /dropped a message that is not JSON/ },
  { name: 'JSON that is not an object', raw: framed('[1, 2]'), answer: error(null, -32600) },
  { name: 'a request without a method', send: { id: 5 }, answer: error(5, -32600) },
  { name: 'an id that is neither number nor text', send: { id: { x: 1 }, method: 'shutdown' }, answer: error(null, -32600) },
  { name: 'an unknown request', send: { id: 6, method: 'textDocument/completion', params: {} }, answer: error(6, -32601) },
  { name: 'an unknown notification', send: { method: '$/setTrace', params: { value: 'off' } } },
  { name: 'hover without a position', send: { id: 7, method: 'textDocument/hover', params: {} }, answer: error(7, -32602) },
  { name: 'hover on a document not open', send: { id: 8, method: 'textDocument/hover',
    params: { textDocument: { uri: 'file:///nowhere.c' }, position: { line: 0, character: 0 } } },
  answer: (m) => m.id === 8 && m.result === null },
  { name: 'didOpen with its text missing', send: { method: 'textDocument/didOpen', params: { textDocument: { uri: 'file:///a.c' } } },
    log: /didOpen without a document's uri and text/ },
  { name: 'a header without Content-Length', raw: 'Content-Type: x\r\n\r\n', log: /dropped no Content-Length in the header/ },
  { name: 'a Content-Length that is not a number', raw: 'Content-Length: 12x\r\n\r\n', log: /dropped a Content-Length that is not a number/ },
  { name: 'a header line without a colon', raw: 'Content-Length 5\r\n\r\n', log: /dropped a header line without a colon/ },
  // Past the cap (32 MiB): dropped as it comes, never held whole.
  { name: 'a message past the cap', raw: `Content-Length: ${(32 << 20) + 1}\r\n\r\n${'x'.repeat((32 << 20) + 1)}`,
    log: /dropped a message of 33554433 bytes, more than 33554432/ },
];

test('protocol table: each fault gets its error answer or a log line, and the server goes on', async () => {
  const server = startServer([], { cwd: scratch });
  try {
    let probe = 100;
    for (const row of ROWS) {
      const from = server.messages.length;
      const logged = server.stderr().length;
      if (row.raw) server.raw(row.raw); else server.send(row.send);
      // A request that must be answered after the row proves the server read past it.
      const id = ++probe;
      server.send({ id, method: 'textDocument/hover', params: {} });
      await server.next(`${row.name}: the probe's answer`, (m) => m.id === id, from);
      const answers = server.messages.slice(from).filter((m) => m.id !== id);
      if (row.answer) {
        assert.equal(answers.length, 1, `${row.name}: ${JSON.stringify(answers)}`);
        assert.ok(row.answer(answers[0]), `${row.name}: ${JSON.stringify(answers[0])}`);
      } else {
        assert.deepEqual(answers, [], row.name);
      }
      if (row.log) assert.match(server.stderr().slice(logged), row.log, row.name);
    }
    // shutdown, then nothing but exit; exit after shutdown ends with 0.
    assert.deepEqual((await server.request(200, 'shutdown')).result, null);
    assert.equal((await server.request(201, 'textDocument/hover', {})).error.code, -32600);
    server.send({ method: 'exit' });
    assert.deepEqual(await server.exited, { code: 0, signal: null });
  } finally {
    server.proc.kill();
  }
});

test('the server ends when the editor does: exit without shutdown, input closed, editor process gone', async () => {
  const initialize = (server, processId = null) => server.request(1, 'initialize', { processId, capabilities: {} });

  const noShutdown = startServer([], { cwd: scratch });
  await initialize(noShutdown);
  noShutdown.send({ method: 'exit' });
  assert.deepEqual(await noShutdown.exited, { code: 1, signal: null });

  const closed = startServer([], { cwd: scratch });
  await initialize(closed);
  closed.proc.stdin.end();
  assert.deepEqual(await closed.exited, { code: 1, signal: null });

  // An editor that was killed leaves its pipe open in a child that lives on; its process id says
  // it is gone.
  const sleeper = spawn('sleep', ['0.2']);
  const gone = await new Promise((resolve) => sleeper.on('exit', () => resolve(sleeper.pid)));
  const orphan = startServer([], { cwd: scratch });
  await initialize(orphan, gone);
  const started = Date.now();
  assert.deepEqual(await orphan.exited, { code: 1, signal: null });
  assert.ok(Date.now() - started < 10000);
  assert.match(orphan.stderr(), /the editor has gone/);
});

test('diagnostics over the protocol: severities, texts as they are, hover, a full change, close', async () => {
  const shared = await sharedWorkingCopies(path.join(scratch, 'proto'), {
    annEdit: { 10: 'ann 10', 45: 'ann 45' }, bobBranch: 'feat/$(id)', bobEdit: { 10: 'bob 10', 45: 'ann 45', 58: 'bob 58' },
  });
  const server = startServer(['--config', shared.annConfig], { cwd: shared.annRepo });
  try {
    await waitFor('ann\'s reporter grading parser.c', async () => (await shared.annStatus()).shared.length === 1);
    await server.request(1, 'initialize', { processId: process.pid, rootUri: fileUri(shared.annRepo), capabilities: {} });
    server.send({ method: 'initialized', params: {} });
    const uri = fileUri(shared.parser);
    server.send({ method: 'textDocument/didOpen',
      params: { textDocument: { uri, languageId: 'c', version: 1, text: fs.readFileSync(shared.parser, 'utf8') } } });
    const published = await server.next('the diagnostics', (m) => m.method === 'textDocument/publishDiagnostics'
      && m.params.uri === uri && m.params.diagnostics.length > 0);
    // bob's line 10 meets ann's (same lines); his 45 is her very change (the same change); his
    // 58 lies apart, which adds no mark of its own.
    assert.deepEqual(published.params.diagnostics, [
      { range: { start: { line: 9, character: 0 }, end: { line: 9, character: 6 } }, severity: 2, source: 'tarnwick',
        message: 'bob is changing line 10 too (branch feat/$(id))' },
      { range: { start: { line: 44, character: 0 }, end: { line: 44, character: 6 } }, severity: 4, source: 'tarnwick',
        message: 'bob made the same change to line 45 (branch feat/$(id))' },
    ]);
    const hover = await server.request(2, 'textDocument/hover', { textDocument: { uri }, position: { line: 9, character: 2 } });
    assert.equal(hover.result.contents.kind, 'plaintext');
    assert.match(hover.result.contents.value, /^bob \(branch feat\/\$\(id\)\): same lines 10\n/);
    assert.equal((await server.request(3, 'textDocument/hover', { textDocument: { uri }, position: { line: 10, character: 0 } })).result, null);

    // A full change with a line inserted at the top moves the marks.
    const from = server.messages.length;
    server.send({ method: 'textDocument/didChange', params: { textDocument: { uri, version: 2 },
      contentChanges: [{ text: 'new\n' + fs.readFileSync(shared.parser, 'utf8') }] } });
    const moved = await server.next('the moved diagnostics', (m) => m.method === 'textDocument/publishDiagnostics', from);
    assert.deepEqual(moved.params.diagnostics.map((d) => d.range.start.line), [10, 45]);

    const closing = server.messages.length;
    server.send({ method: 'textDocument/didClose', params: { textDocument: { uri } } });
    const cleared = await server.next('the cleared diagnostics', (m) => m.method === 'textDocument/publishDiagnostics', closing);
    assert.deepEqual(cleared.params, { uri, diagnostics: [] });
  } finally {
    server.proc.kill();
    await shared.stop();
  }
});

test('status --watch prints the status again when a teammate changes it, from the reporter\'s subscription', async () => {
  const shared = await sharedWorkingCopies(path.join(scratch, 'watch'), { bobEdit: { 45: 'bob 45' } });
  const watch = spawn(TARNWICK, ['status', '--watch', '--json', '--repo', shared.annRepo], { stdio: ['ignore', 'pipe', 'pipe'] });
  const docs = [];
  readline.createInterface({ input: watch.stdout }).on('line', (line) => docs.push(JSON.parse(line)));
  try {
    await waitFor('a status naming parser.c', () => docs.some((d) => d.shared.length === 1));
    assert.equal(docs.at(-1).source, 'app');
    assert.deepEqual(docs.at(-1).shared[0].teammates[0],
      { name: 'bob', grade: 'same lines', grade_text: 'same lines 45', basis: 'lines', lines: [[45, 45]], same_changes: [] });
    git(shared.bobRepo, 'checkout', '--', 'parser.c');
    await waitFor('a status without it', () => docs.at(-1).shared.length === 0);
  } finally {
    watch.kill('SIGTERM');
    await shared.stop();
  }
});

test('status --watch without a reporter looks for itself', async () => {
  const repo = makeRepo(path.join(scratch, 'alone', 'shop'));
  const watch = spawn(TARNWICK, ['status', '--watch', '--repo', repo], { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => watch.on('exit', resolve));
  let stderr = '';
  watch.stderr.on('data', (d) => { stderr += d; });
  try {
    await waitFor('its own look\'s error', () => /not set up with /.test(stderr));
  } finally {
    watch.kill('SIGTERM');
  }
  assert.equal(await exited, 0);
});
