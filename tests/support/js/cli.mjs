// What the command-line tests share: the program, real repositories, the board's API, the
// status format's schema.
import { spawn, execFile, execFileSync } from 'node:child_process';
import readline from 'node:readline';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import Ajv from 'ajv';
import { buildDir } from './board.mjs';

export const TARNWICK = path.join(buildDir, 'bin', 'tarnwick');
export const CONFIG_DIR = path.join(process.env.XDG_CONFIG_HOME, 'com.quillfen.tarnwick');

// Runs the program to its end: { code, stdout, stderr, ms }. No display, whatever the caller has.
export function tarnwick(args, { cwd, env = {}, timeout = 60000 } = {}) {
  const started = Date.now();
  const fullEnv = { ...process.env, ...env };
  delete fullEnv.DISPLAY;
  delete fullEnv.WAYLAND_DISPLAY;
  return new Promise((resolve) => {
    execFile(TARNWICK, args, { cwd, env: fullEnv, timeout }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? -1) : 0, stdout, stderr, ms: Date.now() - started });
    });
  });
}

// A long-running `tarnwick --headless`: its output lines as they come.
export function startHeadless(args, env = {}) {
  const fullEnv = { ...process.env, ...env };
  delete fullEnv.DISPLAY;
  const proc = spawn(TARNWICK, ['--headless', ...args], { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  let stderr = '';
  readline.createInterface({ input: proc.stdout }).on('line', (line) => lines.push(line));
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    proc,
    lines,
    exited,
    stderr: () => stderr,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      return exited;
    },
  };
}

// A reporter's stderr less the event stream's notes (the board pushes changes): its errors.
export function problems(stderr) {
  return stderr.split('\n').filter((line) => line && !/^tarnwick: event stream /.test(line));
}

export function git(dir, ...args) {
  return execFileSync('git', ['-C', dir, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// A repository with one commit and an origin address, so its identity is the same in clones.
export function makeRepo(dir, origin = 'https://example.com/team/shop.git') {
  fs.mkdirSync(dir, { recursive: true });
  git(dir, 'init', '-q', '-b', 'main');
  git(dir, 'config', 'user.name', 't');
  git(dir, 'config', 'user.email', 't@example.com');
  git(dir, 'remote', 'add', 'origin', origin);
  fs.writeFileSync(path.join(dir, 'README.md'), 'shop\n');
  git(dir, 'add', '.');
  git(dir, 'commit', '-q', '-m', 'start');
  return dir;
}

export async function api(base, route, { token, body, method = 'POST' } = {}) {
  const headers = { 'content-type': 'application/json' };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(base + route, { method, headers, body: body ? JSON.stringify(body) : undefined });
  assert.equal(res.status, 200, `${route}: ${await res.clone().text()}`);
  return res.json();
}

// A settings file with the token in a file of its own (mode 0600), as a machine without a
// Secret Service keeps it.
export function writeSettings(file, { url, token, user, repoPath, ignore = '' }) {
  const tokenFile = file.replace(/\.json$/, '') + '.token';
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(tokenFile, token + '\n', { mode: 0o600 });
  fs.writeFileSync(file, JSON.stringify({ url, token: '', user, repo_path: repoPath, ignore, token_file: tokenFile }));
  return tokenFile;
}

const ajv = new Ajv({ allErrors: true });
const validate = ajv.compile(JSON.parse(fs.readFileSync('packaging/tarnwick-status.schema.json', 'utf8')));

// The status document after checking it against the documented schema.
export function statusDocument(text) {
  const doc = JSON.parse(text);
  assert.ok(validate(doc), `against the schema: ${ajv.errorsText(validate.errors)}\n${text}`);
  return doc;
}
