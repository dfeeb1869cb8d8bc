// Probe: does serving large board and peer answers stall small requests, and what does it cost
// in memory? Twenty members report paths up to the per-report size cap; then small requests
// (GET /members) are timed alone (the baseline) and while other processes keep reading the
// large answers.
// Usage: node large-answers.mjs BOARD_BINARY [readers] [small requests]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

const MEMBERS = 20;
const PATHS = 10000;

if (process.argv[2] === '--reader') {
  // A reader process: loops over the two large answers until told to stop.
  const [, , , base, token, repo] = process.argv;
  let stop = false;
  let count = 0;
  let bytes = 0;
  process.on('message', () => { stop = true; });
  const headers = { authorization: `Bearer ${token}` };
  while (!stop) {
    for (const route of ['/board', `/tarnwick?user=x&repo=${encodeURIComponent(repo)}`]) {
      const res = await fetch(base + route, { headers });
      bytes += (await res.arrayBuffer()).byteLength;
      count++;
    }
  }
  process.send({ count, bytes });
  process.exit(0);
}

const [binary, readersArg, smallArg] = process.argv.slice(2);
const READERS = Number(readersArg ?? 4);
const SMALL = Number(smallArg ?? 1000);
const dir = mkdtempSync(path.join(tmpdir(), 'tarnwick-probe-'));
const board = spawn(binary, ['--listen', '127.0.0.1:0', '--db', path.join(dir, 'board.db'),
  '--projects-per-address', '0'], { stdio: ['ignore', 'pipe', 'ignore'] });
const base = await new Promise((resolve) => createInterface({ input: board.stdout })
  .once('line', (line) => resolve(line.replace(/^listening on /, ''))));

async function call(route, { method = 'GET', token, body } = {}) {
  const headers = { 'content-type': 'application/json' };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(base + route, { method, headers, body: body && JSON.stringify(body) });
  return { status: res.status, json: await res.json() };
}
const memory = () => {
  const status = readFileSync(`/proc/${board.pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(status)[1]);
  return { rss: kb('VmRSS') / 1024, peak: kb('VmHWM') / 1024 };
};

const repo = 'github.com/probe/large';
const owner = (await call('/projects', { method: 'POST', body: { repo, user: 'owner' } })).json;
const tokens = [owner.token];
for (let i = 1; i < MEMBERS; i++) {
  const code = (await call('/invites', { method: 'POST', token: owner.token, body: {} })).json.code;
  tokens.push((await call('/join', { method: 'POST', body: { code, user: `m${i}` } })).json.token);
}
const files = Array.from({ length: PATHS }, (_, i) => `src/${String(i).padStart(6, '0')}/` + 'x'.repeat(85));
let sent = 0;
for (const token of tokens) {
  const body = { branch: 'main', files, repo, user: 'x' };
  sent += JSON.stringify(body).length;
  if ((await call('/report', { method: 'POST', token, body })).status !== 200) throw new Error('report');
}
const boardBytes = JSON.stringify((await call('/board', { token: owner.token })).json).length;

async function timeSmall() {
  const times = [];
  for (let i = 0; i < SMALL; i++) {
    const t0 = process.hrtime.bigint();
    await call('/members', { token: owner.token });
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  return { p50: at(0.5), p99: at(0.99), max: times[times.length - 1] };
}

const before = memory();
const alone = await timeSmall();
const readers = Array.from({ length: READERS }, () =>
  spawn(process.execPath, [new URL(import.meta.url).pathname, '--reader', base, tokens[1], repo],
    { stdio: ['ignore', 'ignore', 'inherit', 'ipc'] }));
await new Promise((r) => setTimeout(r, 500));
const t0 = Date.now();
const loaded = await timeSmall();
const seconds = (Date.now() - t0) / 1000;
const done = await Promise.all(readers.map((r) => new Promise((resolve) => {
  r.once('message', resolve);
  r.send('stop');
})));
const after = memory();
board.kill('SIGTERM');
rmSync(dir, { recursive: true, force: true });

const large = done.reduce((a, d) => ({ count: a.count + d.count, bytes: a.bytes + d.bytes }), { count: 0, bytes: 0 });
const f = (x) => x.toFixed(2);
console.log(`${MEMBERS} members, ${(sent / MEMBERS / 1e6).toFixed(2)} MB report each; board answer ${(boardBytes / 1e6).toFixed(1)} MB`);
console.log(`small request (GET /members), ${SMALL} in a row:`);
console.log(`  alone (baseline):            p50 ${f(alone.p50)} ms  p99 ${f(alone.p99)} ms  max ${f(alone.max)} ms`);
console.log(`  with ${READERS} large readers:      p50 ${f(loaded.p50)} ms  p99 ${f(loaded.p99)} ms  max ${f(loaded.max)} ms`);
console.log(`large answers served meanwhile: ${large.count} (${(large.bytes / 1e6 / seconds).toFixed(0)} MB/s over ${seconds.toFixed(1)} s)`);
console.log(`board memory: ${before.rss.toFixed(0)} MB after the reports; ${after.rss.toFixed(0)} MB after the readers, peak ${after.peak.toFixed(0)} MB`);
