// Probe: do large board and peer answers, or large reports, stall small requests, and what do
// they cost in memory? Twenty members report paths up to the per-report size cap; then small
// requests (GET /members) are timed alone (the baseline), while other processes keep reading
// the large answers, and while other processes keep posting large reports.
// Usage: node large-answers.mjs BOARD_BINARY [readers] [small requests] [reporters]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

const MEMBERS = 20;
const PATHS = 10000;
const SMALL_EVERY_MS = 5;
// Every load loop ends after this long or this many rounds, even if never told to stop.
const LOAD_LIMIT_MS = 120_000;
const LOAD_ROUNDS = 100_000;

const files = Array.from({ length: PATHS }, (_, i) => `src/${String(i).padStart(6, '0')}/` + 'x'.repeat(85));
const reportBody = (repo) => JSON.stringify({ branch: 'main', files, repo, user: 'x' });

if (process.argv[2] === '--reader' || process.argv[2] === '--reporter') {
  // A load process: reads the two large answers, or posts its member's large report, in a loop
  // until told to stop.
  const [, , role, base, token, repo] = process.argv;
  let stop = false;
  let count = 0;
  let bytes = 0;
  process.on('message', () => { stop = true; });
  const headers = { authorization: `Bearer ${token}`, 'content-type': 'application/json' };
  const body = reportBody(repo);
  const deadline = Date.now() + LOAD_LIMIT_MS;
  for (let round = 0; !stop && round < LOAD_ROUNDS && Date.now() < deadline; round++) {
    if (role === '--reader') {
      for (const route of ['/board', `/tarnwick?user=x&repo=${encodeURIComponent(repo)}`]) {
        const res = await fetch(base + route, { headers });
        bytes += (await res.arrayBuffer()).byteLength;
        count++;
      }
    } else {
      const res = await fetch(base + '/report', { method: 'POST', headers, body });
      await res.arrayBuffer();
      if (res.status !== 200) throw new Error(`report: HTTP ${res.status}`);
      bytes += body.length;
      count++;
    }
  }
  // Waits for the word to stop, so that the load lasts as long as the timing.
  while (!stop) await new Promise((r) => setTimeout(r, 10));
  process.send({ count, bytes });
  process.exit(0);
}

const [binary, readersArg, smallArg, reportersArg] = process.argv.slice(2);
const READERS = Number(readersArg ?? 4);
const SMALL = Number(smallArg ?? 1000);
const REPORTERS = Number(reportersArg ?? 2);
const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
const loadAtStart = loadAverage();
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
// Starts the peak over, so that each phase shows its own.
const resetPeak = () => writeFileSync(`/proc/${board.pid}/clear_refs`, '5');

const repo = 'github.com/probe/large';
const owner = (await call('/projects', { method: 'POST', body: { repo, user: 'owner' } })).json;
const tokens = [owner.token];
for (let i = 1; i < MEMBERS; i++) {
  const code = (await call('/invites', { method: 'POST', token: owner.token, body: {} })).json.code;
  tokens.push((await call('/join', { method: 'POST', body: { code, user: `m${i}` } })).json.token);
}
let sent = 0;
for (const token of tokens) {
  const body = { branch: 'main', files, repo, user: 'x' };
  sent += JSON.stringify(body).length;
  if ((await call('/report', { method: 'POST', token, body })).status !== 200) throw new Error('report');
}
const boardBytes = JSON.stringify((await call('/board', { token: owner.token })).json).length;
// Past the once-a-second write of the reports to disk.
await new Promise((r) => setTimeout(r, 1500));

// One small request every SMALL_EVERY_MS (or right after the last when that took longer), so
// that each phase lasts a few seconds whatever the answers take.
async function timeSmall() {
  const times = [];
  const start = Date.now();
  for (let i = 0; i < SMALL; i++) {
    const wait = start + i * SMALL_EVERY_MS - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    const t0 = process.hrtime.bigint();
    await call('/members', { token: owner.token });
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  return { p50: at(0.5), p99: at(0.99), max: times[times.length - 1] };
}

// One phase: small requests timed while load processes of `role` run, one per token (none for
// the baseline), at the given nice value.
async function phase(role, tokenList, nice = 0) {
  resetPeak();
  const loaders = tokenList.map((token) =>
    spawn('nice', ['-n', String(nice), process.execPath, new URL(import.meta.url).pathname,
      role, base, token, repo], { stdio: ['ignore', 'ignore', 'inherit', 'ipc'] }));
  if (loaders.length) await new Promise((r) => setTimeout(r, 500));
  const t0 = Date.now();
  const small = await timeSmall();
  const seconds = (Date.now() - t0) / 1000;
  const done = await Promise.all(loaders.map((r) => new Promise((resolve) => {
    r.once('message', resolve);
    r.send('stop');
  })));
  const load = done.reduce((a, d) => ({ count: a.count + d.count, bytes: a.bytes + d.bytes }),
    { count: 0, bytes: 0 });
  return { small, seconds, load, memory: memory() };
}

const before = memory();
const alone = await phase('--baseline', []);
const readerTokens = tokens.slice(1, 1 + READERS);
const reading = await phase('--reader', readerTokens);
// The readers stand in for browsers on other computers; here they share the board's cores, and
// their own work on 20 MB answers competes with the timed client. At a lower priority they
// leave the CPU to the board and the timed client, which shows what the board itself adds.
const readingNiced = await phase('--reader', readerTokens, 10);
const reporting = await phase('--reporter', tokens.slice(1 + READERS, 1 + READERS + REPORTERS));
board.kill('SIGTERM');
await new Promise((r) => board.once('exit', r));
rmSync(dir, { recursive: true, force: true });

const f = (x, w = 8) => x.toFixed(2).padStart(w);
const mb = (x) => x.toFixed(0).padStart(4);
const rate = (p) => `${(p.load.bytes / 1e6 / p.seconds).toFixed(0)} MB/s over ${p.seconds.toFixed(1)} s`;
const row = (name, p, note = '') =>
  console.log(`  ${name.padEnd(36)}${f(p.small.p50)}${f(p.small.p99)}${f(p.small.max)}` +
    `   ${mb(p.memory.peak)} / ${mb(p.memory.rss)}${note}`);
console.log(`${MEMBERS} members, ${(sent / MEMBERS / 1e6).toFixed(2)} MB report each; board answer ` +
  `${(boardBytes / 1e6).toFixed(1)} MB; ${before.rss.toFixed(0)} MB of board memory after the reports`);
console.log(`load average ${loadAtStart} at the start, ${loadAverage()} at the end ` +
  `(${availableParallelism()} cores)`);
console.log(`small requests (GET /members), ${SMALL} per line, one every ${SMALL_EVERY_MS} ms:`);
console.log(`  ${''.padEnd(36)}  p50 ms  p99 ms  max ms   memory MB (peak / after)`);
row('alone (baseline)', alone);
row(`with ${READERS} readers of large answers`, reading,
  `   ${reading.load.count} answers, ${rate(reading)}`);
row('  the same, readers at nice 10', readingNiced,
  `   ${readingNiced.load.count} answers, ${rate(readingNiced)}`);
row(`with ${REPORTERS} members posting reports`, reporting,
  `   ${reporting.load.count} reports, ${rate(reporting)}`);
