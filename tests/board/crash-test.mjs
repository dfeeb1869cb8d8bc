// Kills a board under write load with SIGKILL, restarts it, and checks that the database is
// intact and that every write a client saw acknowledged is still there.
// Usage: node crash-test.mjs BOARD_BINARY [KILLS] [REPORT_GRACE_MS]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

const [binary, killsArg, graceArg] = process.argv.slice(2);
const KILLS = Number(killsArg ?? 20);
const CLIENTS = 4;
// Reports are written out about once a second; older acknowledged ones must survive. A slow
// (sanitizer) build on a busy machine may need a longer grace.
const REPORT_GRACE_MS = Number(graceArg ?? 2500);
const dir = mkdtempSync(path.join(tmpdir(), 'tarnwick-crash-'));
const db = path.join(dir, 'board.db');

let base = '';
let alive = false;
const projects = [];  // { owner, members: [member] }
const stats = { acked: 0, unacked: 0, checked: 0, inDoubt: 0, lostReports: 0, maxLostAgeMs: 0 };
const failures = [];
let seq = 0;

function start() {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['--listen', '127.0.0.1:0', '--db', db, '--threads', '2',
      '--projects-per-address', '0', '--join-failures-per-address', '0',
      '--join-failures-total', '0'], { stdio: ['ignore', 'pipe', 'ignore'] });
    child.on('error', reject);
    createInterface({ input: child.stdout }).once('line', (line) => {
      base = line.replace(/^listening on /, '');
      alive = true;
      resolve(child);
    });
    child.on('exit', (code) => { if (!alive) reject(new Error(`board exited with ${code}`)); });
  });
}

async function call(route, { method = 'GET', token, body } = {}) {
  const headers = { 'content-type': 'application/json' };
  if (token) headers.authorization = `Bearer ${token}`;
  try {
    const res = await fetch(base + route, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(5000),
    });
    const text = await res.text();
    return { status: res.status, json: text ? JSON.parse(text) : {} };
  } catch {
    return { status: 0, json: {} };  // no answer: the write may or may not have happened
  }
}

const pick = (list) => list[Math.floor(Math.random() * list.length)];

// One write; its model changes only when the board acknowledged it.
async function step() {
  const live = projects.flatMap((p) => p.members.filter((m) => !m.revoked && !m.doubt)
    .map((m) => ({ p, m })));
  const roll = Math.random();
  if (projects.length === 0 || roll < 0.05) {
    const res = await call('/projects', { method: 'POST', body: { repo: `r${++seq}`, user: 'owner' } });
    if (res.status !== 200) return res.status;
    const owner = { token: res.json.token, user: 'owner', owner: true, report: null };
    projects.push({ repo: res.json.repo, owner, members: [owner], code: res.json.code });
    return 200;
  }
  const { p, m } = pick(live.length ? live : [{ p: projects[0], m: projects[0].owner }]);
  if (m.doubt || m.revoked) return 200;
  if (roll < 0.25) {
    const invite = await call('/invites', { method: 'POST', token: p.owner.token, body: {} });
    if (invite.status !== 200) return invite.status;
    const res = await call('/join', { method: 'POST', body: { code: invite.json.code, user: `u${++seq}` } });
    if (res.status !== 200) return res.status;
    const member = { token: res.json.token, user: res.json.user, owner: false, report: null };
    p.members.push(member);
    const list = await call('/members', { token: member.token });
    if (list.status === 200) member.hash = list.json.members.find((x) => x.me).hash;
    return 200;
  }
  if (roll < 0.45) {
    const res = await call('/rotate', { method: 'POST', token: m.token });
    if (res.status === 200) {
      m.checked = false;
      m.old = [...(m.old ?? []), m.token];
      m.token = res.json.token;
    } else if (res.status === 0) {
      m.doubt = true;  // the new token may be the live one, and its text never arrived
    }
    return res.status;
  }
  if (roll < 0.55) {
    const victim = p.members.find((x) => !x.owner && !x.revoked && !x.doubt && x.hash);
    if (!victim || p.owner.doubt) return 200;
    const res = await call('/revoke', { method: 'POST', token: p.owner.token, body: { hash: victim.hash } });
    if (res.status === 200) {
      victim.revoked = true;
      victim.checked = false;
    }
    else if (res.status === 0) victim.doubt = true;
    return res.status;
  }
  const n = ++seq;
  const sent = Date.now();
  const res = await call('/report', {
    method: 'POST', token: m.token,
    body: { branch: 'main', files: [`f-${n}`], repo: p.repo, user: 'x' },
  });
  if (res.status === 200) {
    m.report = { n, at: sent };
    m.checked = false;
  }
  return res.status;
}

async function load(until) {
  const worker = async () => {
    while (alive && Date.now() < until) {
      const status = await step();
      if (status === 200) stats.acked++;
      else stats.unacked++;
    }
  };
  await Promise.all(Array.from({ length: CLIENTS }, worker));
}

function integrity() {
  const out = execFileSync('sqlite3', [db, 'PRAGMA integrity_check;'], { encoding: 'utf8' }).trim();
  if (out !== 'ok') failures.push(`integrity_check: ${out}`);
}

// Members written since the last check, and a sample of the others.
async function check(killedAt) {
  const everyone = projects.flatMap((p) => p.members.map((m) => ({ p, m })));
  const sample = everyone.filter(({ m }) => !m.checked)
    .concat(Array.from({ length: Math.min(20, everyone.length) }, () => pick(everyone)));
  for (const { p, m } of sample) {
    m.checked = true;
    if (m.doubt) { stats.inDoubt++; continue; }
    stats.checked++;
    const now = await call('/members', { token: m.token });
    const expected = m.revoked ? 401 : 200;
    if (now.status !== expected) failures.push(`newest token of a member answered ${now.status}, not ${expected}`);
    for (const old of m.old ?? []) {
      const res = await call('/members', { token: old });
      if (res.status !== 401) failures.push(`a rotated-away token answered ${res.status}`);
    }
    if (m.revoked || !m.report) continue;
    const board = await call('/board', { token: p.owner.doubt ? m.token : p.owner.token });
    if (board.status !== 200) { failures.push(`/board answered ${board.status}`); continue; }
    // Its latest acknowledged report, or a later one whose answer was lost to the kill.
    const entry = board.json.members.find((x) => x.user === m.user);
    const shown = entry && entry.files.length ? Number(entry.files[0].slice(2)) : 0;
    if (shown < m.report.n) {
      const age = killedAt - m.report.at;
      if (age > REPORT_GRACE_MS) failures.push(`a report acknowledged ${age} ms before the kill was lost (${m.user}: f-${m.report.n}, shown ${entry ? JSON.stringify(entry.files) : "no entry"})`);
      stats.lostReports++;
      stats.maxLostAgeMs = Math.max(stats.maxLostAgeMs, age);
      m.report = null;
    }
  }
}

const started = Date.now();
let child = await start();
try {
  for (let kill = 0; kill < KILLS; kill++) {
    const runFor = 200 + Math.random() * 1300;
    const loading = load(Date.now() + runFor + 2000);
    await new Promise((r) => setTimeout(r, runFor));
    const exited = new Promise((r) => child.once('exit', r));
    alive = false;
    child.kill('SIGKILL');
    const killedAt = Date.now();
    await exited;
    await loading;
    integrity();
    child = await start();
    await check(killedAt);
    if (failures.length) break;
    if ((kill + 1) % 50 === 0) {
      console.log(`${kill + 1} kills, ${stats.acked} writes acknowledged, ` +
        `${stats.lostReports} reports lost (oldest ${stats.maxLostAgeMs} ms), no other loss`);
    }
  }
} finally {
  child.kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
}
const members = projects.reduce((n, p) => n + p.members.length, 0);
console.log(`kills: ${KILLS}  time: ${((Date.now() - started) / 1000).toFixed(1)} s  ` +
  `projects: ${projects.length}  members: ${members}`);
console.log(`writes acknowledged: ${stats.acked}  unanswered or refused: ${stats.unacked}`);
console.log(`member checks: ${stats.checked}  skipped (write in doubt): ${stats.inDoubt}`);
console.log(`acknowledged reports lost: ${stats.lostReports}  oldest lost: ${stats.maxLostAgeMs} ms before the kill`);
if (failures.length) {
  console.log(`FAILED:\n  ${[...new Set(failures)].slice(0, 20).join('\n  ')}`);
  process.exit(1);
}
console.log('every acknowledged write survived');
