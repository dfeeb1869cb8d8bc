// Event streams through the README's nginx and HAProxy settings: the snippets are read from the
// README itself, with TLS taken out and this machine's ports put in, and must pass the
// stream's first bytes, its heartbeats and an event as they come.
// Usage: node --test proxy-stream.test.mjs (TARNWICK_BUILD_DIR names the build folder)
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildDir, startBoard } from '../support/js/board.mjs';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const readme = fs.readFileSync(path.join(top, 'README.md'), 'utf8');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-proxy-'));
fs.chmodSync(scratch, 0o755);
const children = [];
after(() => {
  for (const child of children) child.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
});

// The indented block of the README that starts with `first`, without its indentation.
function snippet(first) {
  const lines = readme.split('\n');
  const start = lines.findIndex((line) => line.trim() === first);
  assert.ok(start >= 0, `README has no block starting with ${first}`);
  const indent = lines[start].length - lines[start].trimStart().length;
  const block = [];
  for (const line of lines.slice(start)) {
    if (line.trim() && line.length - line.trimStart().length < indent) break;
    block.push(line.slice(indent));
  }
  return block.join('\n').trimEnd();
}

const freePort = () => new Promise((resolve) => {
  const server = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
});

async function waitPort(port) {
  for (let i = 0; i < 100; i++) {
    const open = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`nothing listens on ${port}`);
}

async function api(base, route, { token, body, method = 'POST', status = 200, headers: more = {} } = {}) {
  const headers = { 'content-type': 'application/json', ...more };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(base + route, { method, headers, body: body ? JSON.stringify(body) : undefined });
  assert.equal(res.status, status, route);
  return res.json();
}

async function nginxInFront(board) {
  const port = await freePort();
  const server = snippet('server {')
    .replace(/listen 443 ssl;/, `listen 127.0.0.1:${port};`)
    .replace(/^\s*ssl_certificate.*$/gm, '')
    .replaceAll('http://127.0.0.1:8787', board);
  const dir = fs.mkdtempSync(path.join(scratch, 'nginx-'));
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
${server}
}
`);
  children.push(spawn('nginx', ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-g', 'daemon off;'], { stdio: 'ignore' }));
  await waitPort(port);
  return `http://127.0.0.1:${port}`;
}

async function haproxyInFront(board) {
  const port = await freePort();
  const { hostname, port: boardPort } = new URL(board);
  const config = snippet('defaults')
    .replace(/bind :443 ssl crt \S+/, `bind 127.0.0.1:${port}`)
    .replace(/^\s*option httpchk.*$/m, '')
    .replace(/server board1 \S+ check/, `server board1 ${hostname}:${boardPort}`)
    .replace(/^\s*server board2.*$/m, '');
  const file = path.join(fs.mkdtempSync(path.join(scratch, 'haproxy-')), 'haproxy.cfg');
  fs.writeFileSync(file, config + '\n');
  children.push(spawn('haproxy', ['-f', file, '-db'], { stdio: 'ignore' }));
  await waitPort(port);
  return `http://127.0.0.1:${port}`;
}

// Reads a stream through `base` until `check(text)` holds or `ms` pass.
async function streamUntil(reader, state, check, ms) {
  const deadline = Date.now() + ms;
  const decoder = new TextDecoder();
  while (!check(state.text)) {
    const left = deadline - Date.now();
    if (left <= 0) return false;
    const next = await Promise.race([reader.read(), new Promise((r) => setTimeout(() => r(null), left))]);
    if (!next) return false;
    if (next.done) return check(state.text);
    state.text += decoder.decode(next.value, { stream: true });
  }
  return true;
}

test('streams pass through the README\'s nginx and HAProxy settings as they come', async () => {
  const board = await startBoard({ args: ['--event-heartbeat', '1'] });
  try {
    const owner = await api(board.url, '/projects', { body: { repo: 'shop', user: 'ann', inviteeName: '' } });
    const bob = await api(board.url, '/join', { body: { code: owner.code, user: 'bob' } });
    let files = 0;
    for (const [name, base] of [['nginx', await nginxInFront(board.url)], ['haproxy', await haproxyInFront(board.url)]]) {
      const answer = await fetch(`${base}/events`, { headers: { authorization: `Bearer ${bob.token}` } });
      assert.equal(answer.status, 200, name);
      assert.equal(answer.headers.get('content-type'), 'text/event-stream', name);
      const reader = answer.body.getReader();
      const state = { text: '' };
      assert.ok(await streamUntil(reader, state, (t) => t.includes(': tarnwick events'), 5000), `${name}: ${state.text}`);
      assert.ok(await streamUntil(reader, state, (t) => t.split(':\n\n').length > 3, 5000), `${name} heartbeats: ${JSON.stringify(state.text)}`);
      const sent = Date.now();
      await api(base, '/report', { token: owner.token, body: { branch: 'main', files: [`f${++files}`], repo: 'shop', user: 'ann' } });
      assert.ok(await streamUntil(reader, state, (t) => t.includes('event: peers'), 3000), `${name}: no event`);
      console.log(`${name}: event after ${Date.now() - sent} ms`);
      await reader.cancel();
    }
  } finally {
    await board.stop();
  }
});

// The board behind the proxy speaks plain HTTP to it, so the proxy is where browsers learn to
// keep to HTTPS.
test('answers through the README\'s nginx and HAProxy settings carry Strict-Transport-Security', async () => {
  const board = await startBoard();
  try {
    for (const [name, base] of [['nginx', await nginxInFront(board.url)], ['haproxy', await haproxyInFront(board.url)]]) {
      for (const route of ['/healthz', '/']) {
        const answer = await fetch(base + route);
        assert.equal(answer.status, 200, `${name} ${route}`);
        assert.match(answer.headers.get('strict-transport-security') ?? '', /^max-age=\d{7,}/, `${name} ${route}`);
      }
    }
  } finally {
    await board.stop();
  }
});

// Each proxy appends the address it saw (HAProxy on a line of its own): whatever the client
// writes in its own X-Forwarded-For, the board counts its failed joins under that address.
test('behind the README\'s nginx and HAProxy settings a client cannot choose its own address', async () => {
  for (const [name, inFront] of [['nginx', nginxInFront], ['haproxy', haproxyInFront]]) {
    const board = await startBoard({ args: ['--trust-forwarded-for', '--join-failures-per-address', '2'] });
    try {
      const base = await inFront(board.url);
      const wrong = { code: 'ZZZZZZZZ', user: 'x' };
      for (const [i, status] of [[1, 404], [2, 404], [3, 429], [4, 429]]) {
        const headers = { 'x-forwarded-for': `198.51.100.${i}` };
        await api(base, '/join', { body: wrong, status, headers });
      }
      console.log(`${name}: forged addresses counted as the proxy's client`);
    } finally {
      await board.stop();
    }
  }
});

// The app's own stream client, held past HAProxy's 60-second time-outs, with the heartbeat and
// the app's silence limit scaled down by the same factor (15 s and 45 s become 6 s and 18 s;
// libcurl measures speed over about 5 s, in which one heartbeat is still 3 bytes): a stream
// whose heartbeats arrive must never be dropped as silent.
test('the app\'s event stream stays up through the README\'s nginx and HAProxy settings', async () => {
  const board = await startBoard({ args: ['--event-heartbeat', '6'] });
  try {
    const owner = await api(board.url, '/projects', { body: { repo: 'shop', user: 'ann' } });
    const bob = await api(board.url, '/join', { body: { code: owner.code, user: 'bob' } });
    const hold = process.env.TARNWICK_PEER_STREAM_HOLD || path.join(buildDir, 'bin', 'peer-stream-hold');
    const held = async (name, base) => {
      const child = spawn(hold, [base, bob.token, '75', '18'], { stdio: ['ignore', 'pipe', 'pipe'] });
      children.push(child);
      let out = '';
      let log = '';
      child.stdout.on('data', (d) => { out += d; });
      child.stderr.on('data', (d) => { log += d; });
      const code = await new Promise((resolve) => child.on('exit', resolve));
      assert.equal(code, 0, `${name}: ${log}`);
      return [name, JSON.parse(out), log];
    };
    const results = await Promise.all([
      held('nginx', await nginxInFront(board.url)),
      held('haproxy', await haproxyInFront(board.url)),
    ]);
    for (const [name, result, log] of results) {
      assert.deepEqual(result, { opened: 1, lost: 0, up: true }, `${name}: ${log}`);
    }
  } finally {
    await board.stop();
  }
});
