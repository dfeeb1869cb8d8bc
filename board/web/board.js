// The board page: what this server is, a project's board from a view link, or an invite.
// Every name and path from the server or a link goes into the page as text, never as markup.
'use strict';

const REFRESH_MS = 10000;

function $(id) {
  return document.getElementById(id);
}

function show(id) {
  for (const section of document.querySelectorAll('main > section')) {
    section.hidden = section.id !== id;
  }
}

function showProblem(title, text) {
  $('p_title').textContent = title;
  $('p_text').textContent = text;
  show('problem');
}

// The raw value of "join" in the query: links carry base64 with "+" unescaped, which
// URLSearchParams would turn into blanks.
function rawJoin(search) {
  const match = /(?:^\?|&)join=([^&]*)/.exec(search);
  return match ? match[1] : null;
}

// A link's payload: base64 of compact JSON, one byte per character. null when unreadable.
function decodePayload(raw) {
  try {
    const value = JSON.parse(atob(decodeURIComponent(raw)));
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function ago(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s} s ago`;
  const min = Math.round(s / 60);
  if (min < 60) return `${min} min ago`;
  const h = Math.round(min / 60);
  if (h < 48) return `${h} h ago`;
  return `${Math.round(h / 24)} days ago`;
}

// Files that two or more active members have touched.
function collisions(members) {
  const seen = new Map();
  for (const member of members) {
    if (!member.active) continue;
    for (const file of new Set(member.files || [])) seen.set(file, (seen.get(file) || 0) + 1);
  }
  return new Set([...seen].filter(([, count]) => count > 1).map(([file]) => file));
}

function memberCard(member, hot, now) {
  const card = document.createElement('article');
  card.className = member.active ? 'member' : 'member inactive';
  const name = document.createElement('h3');
  name.textContent = member.user;
  const meta = document.createElement('p');
  meta.className = 'meta';
  if (member.seen == null) {
    meta.textContent = 'has not reported yet';
  } else {
    const branch = member.branch ? `on ${member.branch}` : 'branch unknown';
    meta.textContent = `${branch} · last seen ${ago(now - member.seen)}`;
  }
  card.append(name, meta);
  const files = member.files || [];
  if (files.length === 0) {
    const none = document.createElement('p');
    none.className = 'none';
    none.textContent = member.seen == null ? '' : 'no changed files';
    card.append(none);
  } else {
    const list = document.createElement('ul');
    for (const file of files) {
      const item = document.createElement('li');
      item.textContent = file;
      if (member.active && hot.has(file)) {
        item.className = 'collision';
        item.title = 'Also changed by another member';
      }
      list.append(item);
    }
    card.append(list);
  }
  return card;
}

function renderBoard(data) {
  const members = Array.isArray(data.members) ? data.members : [];
  const hot = collisions(members);
  $('b_repo').textContent = data.repo || '(repository not named)';
  const active = members.filter((m) => m.active).length;
  const summary = $('b_summary');
  summary.className = hot.size ? 'summary hot' : 'summary';
  summary.textContent =
    `${active} of ${members.length} member(s) active · ` +
    (hot.size ? `${hot.size} file(s) changed by more than one member` : 'no collisions');
  const cards = members.map((m) => memberCard(m, hot, data.now || Date.now()));
  $('b_members').replaceChildren(...cards);
  $('b_status').textContent =
    `Updated ${new Date().toLocaleTimeString()} · refreshes every ${REFRESH_MS / 1000} s`;
  show('board');
}

async function refreshBoard(token) {
  let response;
  try {
    response = await fetch('/board', {
      headers: { authorization: `Bearer ${token}` },
      cache: 'no-store',
    });
  } catch {
    $('b_status').textContent = 'The board server cannot be reached; trying again…';
    return true;
  }
  if (response.status === 401) {
    showProblem(
      'This link has expired',
      'Board links work for a limited time. Get a fresh one with "Open board" in tarnwick\'s settings.',
    );
    return false;
  }
  if (!response.ok) {
    $('b_status').textContent = `The board server answered HTTP ${response.status}; trying again…`;
    return true;
  }
  try {
    renderBoard(await response.json());
  } catch {
    $('b_status').textContent = 'The board server sent an unreadable answer; trying again…';
  }
  return true;
}

async function runBoard(token) {
  $('b_repo').textContent = 'Loading…';
  show('board');
  if (await refreshBoard(token)) {
    setTimeout(function again() {
      refreshBoard(token).then((more) => {
        if (more) setTimeout(again, REFRESH_MS);
      });
    }, REFRESH_MS);
  }
}

async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    await navigator.clipboard.writeText(text);
    return;
  }
  // Plain-HTTP pages have no clipboard API.
  const area = document.createElement('textarea');
  area.value = text;
  document.body.append(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  if (!copied) throw new Error('copy refused');
}

function showInvite(payload) {
  $('i_repo').textContent = typeof payload.r === 'string' && payload.r ? payload.r : '(not named)';
  $('i_name').textContent = typeof payload.n === 'string' && payload.n ? payload.n : '(no name given)';
  $('i_code').textContent = String(payload.c);
  $('i_copy').addEventListener('click', async () => {
    const hint = $('i_copyHint');
    try {
      await copyText(window.location.href);
      hint.className = 'hint ok';
      hint.textContent = '✓ Copied - paste it into tarnwick.';
    } catch {
      hint.className = 'hint';
      hint.textContent = 'Copying failed: copy the address from the address bar instead.';
    }
  });
  show('invite');
}

function main() {
  const raw = rawJoin(window.location.search);
  if (raw === null || raw === '') {
    $('a_origin').textContent = window.location.origin;
    show('about');
    return;
  }
  const payload = decodePayload(raw);
  if (payload && typeof payload.t === 'string' && payload.t) {
    runBoard(payload.t);
  } else if (payload && (typeof payload.c === 'string' || typeof payload.c === 'number')) {
    showInvite(payload);
  } else {
    showProblem(
      'This link could not be read',
      'It may have been cut off when it was copied. Ask the teammate who sent it for the whole link.',
    );
  }
}

document.addEventListener('DOMContentLoaded', main);
