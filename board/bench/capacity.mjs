// Open-loop load on a running tarnwick-board, the way teams load it: members in projects of
// 3 to 30, each sending a report (20 to 200 paths, some shared with the project) and a peer
// query every 20 s at its own phase with jitter; up to STREAMS of them also hold GET /events.
// Requests go over a pool of keep-alive connections; each latency is taken from the moment
// the request was due, so a queue in front of a slow board counts against it.
// Usage: node capacity.mjs BOARD_URL STEPS STEP_SECONDS STREAMS BOARD_PID
//   STEPS: member counts to try in turn, e.g. 10000,20000,40000; the run stops at the first
//   step whose p99 passes 50 ms or that sees errors. Prints one JSON line per step.
import net from 'node:net';
import { readFileSync } from 'node:fs';

const [board, stepsText, stepSecondsText, streamsText, boardPid] = process.argv.slice(2);
// The board's CPU time so far in seconds, and its resident memory in MiB.
const boardCpu = () => {
  const fields = readFileSync(`/proc/${boardPid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
};
const boardMemory = () =>
  Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${boardPid}/status`, 'utf8'))[1]) / 1024;
const url = new URL(board);
const HOST = url.hostname;
const PORT = Number(url.port);
const STEPS = stepsText.split(',').map(Number);
const STEP_MS = Number(stepSecondsText) * 1000;
const MOST_STREAMS = Number(streamsText);
const CYCLE_MS = 20000;
const POOL = 256;
const P99_LIMIT_MS = 50;
let seed = 12345;
const random = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
const between = (low, high) => low + Math.floor(random() * (high - low + 1));

// ---- a pool of keep-alive connections with hand-written HTTP/1.1 ---------------------------
class Connection {
  constructor(pool) {
    this.pool = pool;
    this.socket = net.connect(PORT, HOST);
    this.socket.setNoDelay(true);
    this.buffer = Buffer.alloc(0);
    this.current = null;
    this.ready = new Promise((resolve) => this.socket.once('connect', resolve));
    this.socket.on('data', (data) => this.onData(data));
    this.socket.on('error', () => {});
    this.socket.on('close', () => this.onClose());
  }
  send(job) {
    this.current = job;
    this.socket.write(job.bytes);
  }
  onData(data) {
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, data]) : data;
    for (;;) {
      const end = this.buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = this.buffer.subarray(0, end).toString('latin1');
      const length = Number((/content-length: *(\d+)/i.exec(head) || [0, 0])[1]);
      if (this.buffer.length < end + 4 + length) return;
      const status = Number(head.slice(9, 12));
      const body = this.buffer.subarray(end + 4, end + 4 + length);
      this.buffer = this.buffer.subarray(end + 4 + length);
      const job = this.current;
      this.current = null;
      if (job) this.pool.done(this, job, status, body);
    }
  }
  onClose() {
    if (this.current) this.pool.done(this, this.current, 0);
    this.pool.replace(this);
  }
}

class Pool {
  constructor(size) {
    this.idle = [];
    this.queue = [];
    this.all = new Set();
    this.stats = null;
    for (let i = 0; i < size; i++) this.add();
  }
  add() {
    const c = new Connection(this);
    this.all.add(c);
    c.ready.then(() => this.free(c));
  }
  replace(c) {
    if (!this.all.delete(c) || this.closing) return;
    this.add();
  }
  submit(job) {
    const c = this.idle.pop();
    if (c) c.send(job);
    else this.queue.push(job);
  }
  free(c) {
    const job = this.queue.shift();
    if (job) c.send(job);
    else this.idle.push(c);
  }
  done(c, job, status, body) {
    if (this.stats && job.due >= this.stats.from) {
      this.stats.latencies.push(performance.now() - job.due);
      if (status !== 200) this.stats.errors++;
    }
    if (job.then) job.then(status, body);
    if (status) this.free(c);
  }
  close() {
    this.closing = true;
    for (const c of this.all) c.socket.destroy();
  }
}

const pool = new Pool(POOL);
const post = (path, body, token) => {
  const text = JSON.stringify(body);
  return `POST ${path} HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n` +
    `${token ? `Authorization: Bearer ${token}\r\n` : ''}Content-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`;
};
// Set-up calls share the pool's connections, so that no socket is opened per member.
function call(path, body, token) {
  return new Promise((resolve, reject) => pool.submit({
    bytes: post(path, body, token),
    due: performance.now(),
    then: (status, answer) => {
      if (status !== 200) reject(new Error(`${path}: HTTP ${status} ${answer}`));
      else resolve(JSON.parse(answer.toString()));
    },
  }));
}

// ---- members --------------------------------------------------------------------------------
const members = [];
let projects = 0;
// A project of 3 to 30 members, each with its token and ready-made requests.
async function addProject() {
  const repo = `github.com/bench/p${projects++}`;
  const size = between(3, 30);
  const owner = await call('/projects', { repo, user: 'm0', inviteeName: '' });
  const project = { repo, token: owner.token, shared: [] };
  for (let i = 0; i < 40; i++) project.shared.push(`src/shared/module-${i}/file-${i}.ts`);
  enlist(project, owner.token);
  for (let i = 1; i < size; i++) {
    const invite = await call('/invites', {}, project.token);
    const joined = await call('/join', { code: invite.code, user: `m${i}` });
    enlist(project, joined.token);
  }
}
async function grow(target) {
  while (members.length < target) {
    const batch = [];
    const wanted = Math.min(32, Math.ceil((target - members.length) / 16));
    for (let i = 0; i < wanted; i++) batch.push(addProject());
    await Promise.all(batch);
  }
}
function enlist(project, token) {
  const n = between(20, 200);
  const files = [];
  for (let i = 0; i < n; i++) {
    files.push(i < 3 ? project.shared[between(0, project.shared.length - 1)]
      : `src/m${members.length}/dir-${i % 17}/file-${i}.ts`);
  }
  const repo = project.repo;
  const member = {
    token,
    report: Buffer.from(post('/report', { branch: 'main', files, repo, user: 'x' }, token)),
    peers: Buffer.from(`GET /tarnwick?user=x&repo=${encodeURIComponent(repo)} HTTP/1.1\r\n` +
      `Host: b\r\nAuthorization: Bearer ${token}\r\n\r\n`),
    phase: random() * CYCLE_MS,
  };
  members.push(member);
}

// ---- streams --------------------------------------------------------------------------------
const streams = [];
let events = 0;
function openStream(member) {
  const s = net.connect(PORT, HOST, () => s.write(
    `GET /events HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer ${member.token}\r\n\r\n`));
  s.on('data', (d) => { if (d.includes('event: peers')) events++; });
  s.on('error', () => {});
  s.on('close', () => { s.gone = true; });
  streams.push(s);
}

// ---- the open-loop schedule: a wheel of 20 ms slots over the 20 s cycle ---------------------
const SLOT_MS = 20;
const SLOTS = CYCLE_MS / SLOT_MS;
// Two cycles' worth of slots: a member's next turn, a cycle and up to a second later, never
// lands in a slot of the cycle under way (with one cycle's worth it did, half the time, and
// every member was sent about twice a cycle).
const WHEEL = 2 * SLOTS;
const wheel = Array.from({ length: WHEEL }, () => []);
let placed = 0;
let timer = null;
function schedule(start) {
  let done = Math.floor((performance.now() - start) / SLOT_MS);
  timer = setInterval(() => {
    for (; placed < members.length; placed++) {
      // A new member's first turn comes within the next cycle, at its phase.
      const first = Math.floor((performance.now() - start) / SLOT_MS) + 1 +
        Math.floor(members[placed].phase / SLOT_MS);
      wheel[first % WHEEL].push(members[placed]);
    }
    const now = performance.now();
    // A slot is sent at the first tick after its time has begun.
    const upTo = Math.floor((now - start) / SLOT_MS) + 1;
    const moves = [];
    for (; done < upTo; done++) {
      const slot = done % WHEEL;
      // Due when sent: the slot's time began less than a tick ago.
      const due = now;
      for (const m of wheel[slot]) {
        pool.submit({ bytes: m.report, due });
        pool.submit({ bytes: m.peers, due });
        // Jitter: the next cycle comes 20 s later, give or take a second.
        moves.push([m, (done + SLOTS + between(-50, 50)) % WHEEL]);
      }
      wheel[slot] = [];
    }
    for (const [m, slot] of moves) wheel[slot].push(m);
  }, SLOT_MS);
}

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] : 0;
}

const started = performance.now();
await Promise.all([...pool.all].map((c) => c.ready));
for (const target of STEPS) {
  await grow(target);
  while (streams.length < Math.min(MOST_STREAMS, members.length)) openStream(members[streams.length]);
  if (!timer) schedule(started);
  // The first cycle lets every member's first report in; the rest of the step is measured.
  await new Promise((r) => setTimeout(r, CYCLE_MS));
  pool.stats = { from: performance.now(), latencies: [], errors: 0 };
  const eventsBefore = events;
  const cpuBefore = boardCpu();
  await new Promise((r) => setTimeout(r, STEP_MS));
  const { latencies, errors } = pool.stats;
  pool.stats = null;
  latencies.sort((a, b) => a - b);
  const closedStreams = streams.filter((s) => s.gone).length;
  const result = {
    members: members.length,
    streams: streams.length - closedStreams,
    requests: latencies.length,
    rps: Math.round(latencies.length / (STEP_MS / 1000)),
    p50_ms: +percentile(latencies, 0.5).toFixed(2),
    p99_ms: +percentile(latencies, 0.99).toFixed(2),
    errors: errors + closedStreams,
    events: events - eventsBefore,
    queued: pool.queue.length,
    board_cpu_percent: Math.round(((boardCpu() - cpuBefore) / (STEP_MS / 1000)) * 100),
    board_rss_mib: Math.round(boardMemory()),
  };
  result.held = result.p99_ms <= P99_LIMIT_MS && result.errors === 0;
  console.log(JSON.stringify(result));
  if (!result.held) break;
}
clearInterval(timer);
pool.close();
for (const s of streams) s.destroy();
