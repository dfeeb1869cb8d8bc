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

// ---- grading: the app's rule (app/src/core/grading/grade.cc) and its words
// (app/src/core/status/status-text.cc), from the "lines" reports carry; both are checked against
// the same table of cases (tests/support/cases/grading-cases.json).

const BLOB_ID = /^(?:[0-9a-f]{40}|[0-9a-f]{64})$/;
const MAX_HUNKS = 1000;
const U32 = 0xffffffff;

// A member's entry for one file, or null when it counts as "whole file".
function fileLines(entry) {
  if (!entry || typeof entry !== 'object' || Array.isArray(entry)) return null;
  if (typeof entry.base !== 'string' || !BLOB_ID.test(entry.base)) return null;
  if (!Array.isArray(entry.hunks) || entry.hunks.length > MAX_HUNKS) return null;
  const hunks = [];
  for (const hunk of entry.hunks) {
    if (!Array.isArray(hunk) || hunk.length !== 3) return null;
    const [start, count, fingerprint] = hunk;
    const whole = (n) => Number.isInteger(n) && n >= 0 && n <= U32;
    if (!whole(start) || !whole(count) || typeof fingerprint !== 'string') return null;
    if (count > 0 && start === 0) return null;
    hunks.push({ start, count, fingerprint });
  }
  return { base: entry.base, hunks };
}

// A hunk as base line boundaries [lo, hi): an insertion when lo === hi.
function runOf(hunk) {
  const lo = hunk.count > 0 ? hunk.start - 1 : hunk.start;
  return [lo, lo + hunk.count];
}

function spanText([first, last]) {
  return first === last ? String(first) : `${first}\u2013${last}`;
}

// { grade: 'same lines' | 'same file' | 'versions differ', text } for a file two members
// change; either side null: whole file. Bases that differ cannot be mapped here (no object
// store), so their lines are not compared: the file is shown as shared, not as a collision.
function gradeFile(mine, theirs) {
  if (!mine || !theirs) return { grade: 'same lines', text: 'same lines, whole file' };
  if (mine.base !== theirs.base) return { grade: 'versions differ', text: 'on different commits' };
  const runs = [];
  for (const m of mine.hunks) {
    const [alo, ahi] = runOf(m);
    for (const t of theirs.hunks) {
      const [blo, bhi] = runOf(t);
      // git's merge joins two changes unless an unchanged base line lies between them.
      if (alo > bhi || blo > ahi) continue;
      const same = m.start === t.start && m.count === t.count && m.fingerprint !== '' &&
        m.fingerprint === t.fingerprint;
      if (!same) runs.push([Math.min(alo, blo), Math.max(ahi, bhi)]);
    }
  }
  if (runs.length === 0) return { grade: 'same file', text: 'other lines' };
  // Two new files meet on all their lines: no line numbers to tell.
  if (/^0+$/.test(mine.base)) return { grade: 'same lines', text: 'same lines, new file' };
  runs.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const spans = [];
  let end = -1;
  for (const [lo, hi] of runs) {
    const first = hi > lo ? lo + 1 : Math.max(lo, 1);
    const last = Math.max(first, hi);
    const previous = spans[spans.length - 1];
    if (previous && first <= end + 1) previous[1] = Math.max(previous[1], last);
    else spans.push([first, last]);
    end = Math.max(end, spans[spans.length - 1][1]);
  }
  const shown = spans.slice(0, 3).map(spanText);
  let text = 'same lines';
  shown.forEach((span, i) => {
    text += i === 0 ? ' ' : i + 1 === shown.length && spans.length <= 3 ? ' and ' : ', ';
    text += span;
  });
  if (spans.length > 3) text += ` and ${spans.length - 3} more`;
  return { grade: 'same lines', text };
}

function linesOf(member, file) {
  const lines = member.lines && typeof member.lines === 'object' ? member.lines : {};
  return fileLines(Object.prototype.hasOwnProperty.call(lines, file) ? lines[file] : null);
}

// A member's changed files: the working copy's, then those changed only in commits not yet
// pushed, each once.
function changedFiles(member) {
  return [...new Set([...(member.files || []), ...(member.unpushed || [])])];
}

// Files that two or more active members have touched: file -> { who, grade, text }, graded by
// the first pair of members whose changes meet ("other lines" when none does).
function collisions(members) {
  const byFile = new Map();
  for (const member of members) {
    if (!member.active) continue;
    for (const file of changedFiles(member)) {
      if (!byFile.has(file)) byFile.set(file, []);
      byFile.get(file).push(member);
    }
  }
  const hot = new Map();
  for (const [file, who] of byFile) {
    if (who.length < 2) continue;
    let result = null;
    for (let i = 0; i < who.length && !(result && result.grade === 'same lines'); i++) {
      for (let j = i + 1; j < who.length; j++) {
        const graded = gradeFile(linesOf(who[i], file), linesOf(who[j], file));
        if (!result || graded.grade === 'same lines') result = graded;
        if (graded.grade === 'same lines') break;
      }
    }
    hot.set(file, { who: who.map((m) => String(m.user)), ...result });
  }
  return hot;
}

// The member's files as a list, those other active members change too marked: red where the
// changes meet, grey where they do not (or cannot be compared).
function fileList(files, member, hot) {
  const list = document.createElement('ul');
  for (const file of files) {
    const item = document.createElement('li');
    item.textContent = file;
    if (member.active && hot.has(file)) {
      const sameLines = hot.get(file).grade === 'same lines';
      item.className = sameLines ? 'collision' : 'shared';
      item.title = `Also changed by another member (${hot.get(file).text})`;
    }
    list.append(item);
  }
  return list;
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
  const inFiles = new Set(files);
  const unpushed = [...new Set(member.unpushed || [])].filter((file) => !inFiles.has(file));
  if (files.length === 0 && unpushed.length === 0) {
    const none = document.createElement('p');
    none.className = 'none';
    none.textContent = member.seen == null ? '' : 'no changed files';
    card.append(none);
  }
  if (files.length > 0) card.append(fileList(files, member, hot));
  // Files changed in commits the member has not pushed yet: under a heading of their own.
  if (unpushed.length > 0) {
    const heading = document.createElement('p');
    heading.className = 'unpushed-heading';
    heading.textContent = 'not pushed yet';
    const list = fileList(unpushed, member, hot);
    list.className = 'unpushed';
    list.setAttribute('aria-label', 'not pushed yet');
    card.append(heading, list);
  }
  return card;
}

function textSpan(className, text) {
  const span = document.createElement('span');
  span.className = className;
  span.textContent = text;
  return span;
}

// Each file changed by two or more active members, with who and how: shown above the members.
function renderOverlaps(hot) {
  const items = [...hot.keys()].sort().map((file) => {
    const { who, grade, text } = hot.get(file);
    const item = document.createElement('li');
    item.className = grade === 'same lines' ? 'same-lines' : 'same-file';
    item.append(textSpan('path', file), textSpan('who', ` — ${who.join(', ')} (${text})`));
    return item;
  });
  $('b_overlaps').replaceChildren(...items);
}

const SVG = 'http://www.w3.org/2000/svg';

function svg(name, attributes) {
  const node = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  return node;
}

// "1 member", "3 members".
function count(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// The chart's widest layout: labels beside the bars.
const CHART_WIDE = 460;
// About the advance of a 12 px monospace character, for fitting labels.
const LABEL_CHAR_PX = 7.5;

// A horizontal bar per file: how many collision episodes it was in over the period. Drawn for
// `width` pixels, never scaled down: where labels and bars do not fit side by side (a phone),
// each label goes above its bar, so the text keeps its size.
function historyChart(files, width) {
  const wide = width >= CHART_WIDE;
  const total = wide ? CHART_WIDE : Math.max(160, Math.floor(width));
  const labelWidth = wide ? 220 : 0;
  const barTop = wide ? 4 : 20;
  const rowHeight = wide ? 22 : 40;
  const barWidth = total - labelWidth - 40;
  const labelChars = Math.max(8, Math.floor((wide ? labelWidth - 8 : total) / LABEL_CHAR_PX));
  const height = files.length * rowHeight;
  const chart = svg('svg', {
    width: total,
    height,
    viewBox: `0 0 ${total} ${height}`,
    role: 'img',
    'aria-label': 'Files most often in collision',
  });
  const most = Math.max(1, ...files.map((f) => Number(f.episodes) || 0));
  files.forEach((file, i) => {
    const episodes = Number(file.episodes) || 0;
    const y = i * rowHeight;
    const label = wide
      ? svg('text', { x: labelWidth - 8, y: y + 15, 'text-anchor': 'end', class: 'label' })
      : svg('text', { x: 0, y: y + 13, class: 'label' });
    const path = String(file.path);
    label.textContent = path.length > labelChars ? `…${path.slice(-(labelChars - 1))}` : path;
    const title = svg('title', {});
    title.textContent = `${path}: ${episodes}`;
    const length = Math.round((episodes / most) * barWidth);
    const bar = svg('rect', {
      x: labelWidth,
      y: y + barTop,
      width: Math.max(2, length),
      height: 14,
      class: 'bar',
    });
    bar.append(title);
    const value = svg('text', { x: labelWidth + length + 6, y: y + barTop + 11, class: 'count' });
    value.textContent = String(episodes);
    chart.append(label, bar, value);
  });
  return chart;
}

// The chart for the history last shown, drawn again when the page's width changes.
let chartFiles = [];
function drawChart() {
  const box = $('h_chart');
  box.replaceChildren(...(chartFiles.length ? [historyChart(chartFiles, box.clientWidth || CHART_WIDE)] : []));
}
window.addEventListener('resize', () => {
  if (chartFiles.length) drawChart();
});

function renderHistory(data, now) {
  const episodes = Array.isArray(data.episodes) ? data.episodes : [];
  const files = Array.isArray(data.files) ? data.files : [];
  const box = $('b_history');
  if (!data.days) {
    box.hidden = true;
    return;
  }
  box.hidden = false;
  $('h_title').textContent = `Collision history (last ${data.days} day${data.days === 1 ? '' : 's'})`;
  chartFiles = files;
  drawChart();
  const items = episodes.slice(0, 20).map((episode) => {
    const item = document.createElement('li');
    const members = Array.isArray(episode.members) ? episode.members.map(String) : [];
    const first = Number(episode.first_seen) || 0;
    const last = Number(episode.last_seen) || 0;
    const lasted = last - first >= 1000 ? ` for ${ago(last - first).replace(' ago', '')}` : '';
    item.append(
      textSpan('path', String(episode.path)),
      textSpan('who', ` — ${members.join(', ')} `),
      textSpan('when', `· last seen ${ago(now - last)}${lasted}`),
    );
    return item;
  });
  if (items.length === 0) {
    const none = document.createElement('li');
    none.textContent = 'No collisions in this period.';
    items.push(none);
  }
  $('h_episodes').replaceChildren(...items);
}

function renderBoard(data) {
  const members = Array.isArray(data.members) ? data.members : [];
  const hot = collisions(members);
  renderOverlaps(hot);
  $('b_repo').textContent = data.repo || '(repository not named)';
  const active = members.filter((m) => m.active).length;
  const summary = $('b_summary');
  const sameLines = [...hot.values()].filter((h) => h.grade === 'same lines').length;
  summary.className = sameLines ? 'summary hot' : 'summary';
  summary.textContent =
    `${active} of ${count(members.length, 'member', 'members')} active · ` +
    (hot.size
      ? `${count(hot.size, 'file', 'files')} changed by more than one member, ${sameLines} on the same lines`
      : 'no collisions');
  // Members in collision first, then the other active ones, then the rest, each in board order.
  const rank = (m) => (!m.active ? 2 : changedFiles(m).some((f) => hot.has(f)) ? 0 : 1);
  const ordered = members.map((m, i) => [m, i]).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]);
  const cards = ordered.map(([m]) => memberCard(m, hot, data.now || Date.now()));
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
  await refreshHistory(token);
  return true;
}

// The history is extra: when it cannot be had, the board shows without it.
async function refreshHistory(token) {
  try {
    const response = await fetch('/history', {
      headers: { authorization: `Bearer ${token}` },
      cache: 'no-store',
    });
    if (!response.ok) return;
    const data = await response.json();
    renderHistory(data, Number(data.now) || Date.now());
  } catch {
    // Keeps what it showed before.
  }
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
