// Prepares a benchmark run against a running tarnwick-board: one project with a few members,
// each with a report on file, then writes what wrk and nginx need into OUT_DIR:
//   fixture.lua        the members' tokens, report bodies and the peer query path, for mix.lua
//   report-answer.json the board's answer to a report, byte for byte, for nginx
//   peers-answer.json  the board's answer to a peer query, byte for byte, for nginx
// Usage: node prepare.mjs BOARD_URL OUT_DIR
import { writeFileSync } from 'node:fs';
import path from 'node:path';

const [board, outDir] = process.argv.slice(2);
const MEMBERS = 6;
const FILES = 20;
const REPO = 'github.com/quillfen/bench-repo';

async function call(route, { method = 'GET', token, body } = {}) {
  const headers = { 'content-type': 'application/json' };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(board + route, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${route}: HTTP ${res.status} ${text}`);
  return { text, json: JSON.parse(text) };
}

// Twenty paths per member; the first two are shared by neighbours, as real collisions are.
function files(member) {
  const list = [];
  for (let i = 0; i < FILES; i++) {
    const owner = i < 2 ? (member + i) % MEMBERS : member;
    list.push(`src/module-${owner}/component-${i}/source-file-${owner}-${i}.ts`);
  }
  return list;
}

const owner = await call('/projects', {
  method: 'POST',
  body: { repo: REPO, user: 'member-0', inviteeName: '' },
});
const members = [{ user: 'member-0', token: owner.json.token }];
for (let m = 1; m < MEMBERS; m++) {
  const invite = await call('/invites', { method: 'POST', token: members[0].token, body: {} });
  const joined = await call('/join', {
    method: 'POST',
    body: { code: invite.json.code, user: `member-${m}` },
  });
  members.push({ user: joined.json.user, token: joined.json.token });
}

let reportAnswer = '';
for (const [m, member] of members.entries()) {
  member.report = JSON.stringify({ branch: 'main', files: files(m), repo: REPO, user: member.user });
  reportAnswer = (await call('/report', { method: 'POST', token: member.token, body: JSON.parse(member.report) })).text;
}
const peersPath = `/tarnwick?user=member-0&repo=${encodeURIComponent(REPO)}`;
const peers = await call(peersPath, { token: members[0].token });
if (peers.json.peers.length !== MEMBERS - 1) throw new Error(`unexpected peers: ${peers.text}`);

const lua = (text) => JSON.stringify(text); // a JSON string literal is a valid Lua string here
writeFileSync(
  path.join(outDir, 'fixture.lua'),
  `return {\n  peers_path = ${lua(peersPath)},\n  members = {\n${members
    .map((m) => `    { token = ${lua(m.token)}, report = ${lua(m.report)} },`)
    .join('\n')}\n  },\n}\n`,
);
writeFileSync(path.join(outDir, 'report-answer.json'), reportAnswer);
writeFileSync(path.join(outDir, 'peers-answer.json'), peers.text);
console.log(
  `${MEMBERS} members, report body ${members[0].report.length} B, ` +
    `report answer ${reportAnswer.length} B, peer answer ${peers.text.length} B`,
);
