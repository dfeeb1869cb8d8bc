"use strict";

// The app's build replaces this origin when it embeds the page; keep it on one line.
const DEFAULT_URL = "http://127.0.0.1:8787";
const COFFEE_URL = "";

// Where README.md explains running a board that teammates on other computers can reach.
const README_SECTION = 'tarnwick\'s README, "Run a board for your team"';

const EXPIRED_NOTICE =
  "Your session expired. Start sharing again, or re-join with a fresh invite, to reconnect.";

const state = {
  url: "", token: "", user: "", repo_path: "", repo: "", ignore: "",
  notify_collisions: true, notify_same_file: false, count_same_lines_only: false, check_upstream: true,
};
// The settings' switches: the checkbox that shows each.
const SWITCHES = [
  ["notify_collisions", "r_notify"],
  ["notify_same_file", "r_notifyFile"],
  ["count_same_lines_only", "r_countLines"],
  ["check_upstream", "r_upstreamCheck"],
];
// The folder's repository identity being asked for, if it is.
let repoProbe = Promise.resolve();
const STATUS_POLL_MS = 2000;
let statusTimer = null;
let statusCycle = -1;
let upstreamCheck = -1;
// The reporting view's working copy (repo_info) and the changed files of the last current cycle.
let reportedInfo = null;
let reportedCount = null;
let shareFolder = null;
let joinFolder = null;
let joinInvite = null;
// Whether the user chose the join view's board ("Use it" or "Change") since the invite came.
let joinBoardChosen = false;

const $ = (id) => document.getElementById(id);

// Board requests and bridge calls not yet settled. The app keeps a hidden page alive until
// this is 0, so a join or rotation in flight still saves what it gets.
let busy = 0;
window.__tarnwickBusy = () => busy;

async function tracked(work) {
  busy += 1;
  try {
    return await work();
  } finally {
    busy -= 1;
  }
}

function invoke(name, args) {
  return tracked(() => window.__BRIDGE__.invoke(name, args));
}

// Bridge errors arrive as plain texts, web view failures as Error objects.
function errText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

function show(id) {
  for (const section of document.querySelectorAll("section")) section.classList.add("hidden");
  $(id).classList.remove("hidden");
}

function setStatus(el, text, warn) {
  el.className = warn ? "status warn" : "status ok";
  el.textContent = text;
}

function setHint(el, text, kind) {
  el.className = kind ? "hint " + kind : "hint";
  el.textContent = text;
}

function saveConfig() {
  return invoke("save_config", {
    config: {
      url: state.url,
      token: state.token,
      user: state.user,
      repo_path: state.repo_path,
      ignore: state.ignore,
      notify_collisions: state.notify_collisions,
      notify_same_file: state.notify_same_file,
      count_same_lines_only: state.count_same_lines_only,
      check_upstream: state.check_upstream,
    },
  });
}

// ---- board server -------------------------------------------------------

function withoutSlash(url) {
  return url.endsWith("/") ? url.slice(0, -1) : url;
}

function serverOrigin() {
  return withoutSlash(state.url);
}

// 127.0.0.0/8, ::1 and localhost: the hosts the app sends a token to over plain http.
function isLoopbackHost(hostname) {
  const host = hostname.toLowerCase();
  return host === "localhost" || host === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(host);
}

function isLoopbackUrl(url) {
  try {
    return isLoopbackHost(new URL(url).hostname);
  } catch {
    return false;
  }
}

// The "Board server" field's rule: https for any host, http only for this computer. Answers
// { url } (no trailing slash) or { error }.
function checkBoardAddress(text) {
  const value = String(text ?? "").trim();
  if (!value) return { error: "Enter the board server's address, e.g. https://board.example.org." };
  let parsed;
  try {
    parsed = new URL(value);
  } catch {
    return { error: "This is not an address. Use https://host[:port][/path]." };
  }
  if (parsed.protocol !== "https:" && parsed.protocol !== "http:") {
    return { error: "The address must start with https://." };
  }
  if (!parsed.hostname) return { error: "The address needs a host name." };
  if (parsed.username || parsed.password || parsed.search || parsed.hash) {
    return { error: "Give the board's address alone, without a name, password, query or #part." };
  }
  if (parsed.protocol === "http:" && !isLoopbackHost(parsed.hostname)) {
    return {
      error: "Use https:// for a board on another computer: plain http:// is only for a board on this computer (127.0.0.1, ::1, localhost).",
    };
  }
  return { url: withoutSlash(parsed.origin + parsed.pathname) };
}

// The most of an answer the page reads, as the app and the command line cap theirs: a longer
// one counts as no answer, so an endless body cannot take the window's memory.
const MAX_HEALTH_ANSWER = 64 * 1024;
const MAX_BOARD_ANSWER = 8 * 1024 * 1024;

// An answer's body as text, read up to `max` bytes; null when it is longer.
async function cappedText(res, max) {
  if (!res.body) return "";
  const reader = res.body.getReader();
  const chunks = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > max) {
      await reader.cancel().catch(() => {});
      return null;
    }
    chunks.push(value);
  }
  const all = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    all.set(chunk, at);
    at += chunk.byteLength;
  }
  return new TextDecoder().decode(all);
}

// Asks the address whether it is a tarnwick board. Resolves with an error sentence, or "".
async function checkBoardAnswers(url) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 8000);
  let res;
  try {
    res = await tracked(() => fetch(url + "/healthz", { signal: abort.signal }));
  } catch {
    return `No board server answers at ${url}. Check the address and that the board is running.`;
  } finally {
    clearTimeout(timer);
  }
  let data = null;
  try {
    data = JSON.parse(await cappedText(res, MAX_HEALTH_ANSWER));
  } catch {
    data = null;
  }
  if (res.status !== 200 || !data || data.ok !== true || typeof data.version !== "string") {
    return `${url} answers, but it is not a tarnwick board server.`;
  }
  return "";
}

// The "Board server" line and field of the share and join views (`prefix` "s" or "j").
function showBoardAddress(prefix, url) {
  $(prefix + "_serverShown").textContent = url;
  $(prefix + "_server").value = url;
  setHint($(prefix + "_serverHint"), "");
}

function openBoardField(prefix) {
  $(prefix + "_serverLine").classList.add("hidden");
  $(prefix + "_serverEdit").classList.remove("hidden");
  $(prefix + "_server").focus();
}

// Checks the view's board address as typed, then asks it. Resolves with the address, or null
// after showing why not.
async function chosenBoard(prefix, status) {
  const checked = checkBoardAddress($(prefix + "_server").value);
  if (checked.error) {
    openBoardField(prefix);
    setHint($(prefix + "_serverHint"), checked.error, "warn");
    setStatus(status, "Check the board server's address.", true);
    return null;
  }
  setHint($(prefix + "_serverHint"), "");
  setStatus(status, "Checking the board server…", false);
  const problem = await checkBoardAnswers(checked.url);
  if (problem) {
    setStatus(status, problem, true);
    return null;
  }
  return checked.url;
}

// Beside an invite link: a link to a board on this computer reaches nobody else.
function showLoopbackWarning(el) {
  if (!isLoopbackUrl(state.url)) {
    el.classList.add("hidden");
    return;
  }
  el.textContent =
    `This link only works on this computer: the board server is at ${serverOrigin()}. ` +
    `Teammates on other computers need a board they can reach; see ${README_SECTION}.`;
  el.classList.remove("hidden");
}

async function setAutostart(enabled) {
  try {
    const res = await invoke("autostart", { enabled });
    $("r_autostart").checked = res && res.enabled === true;
    setHint($("r_autostartHint"), "");
  } catch (e) {
    $("r_autostart").checked = !enabled;
    setHint($("r_autostartHint"), "Could not change it: " + errText(e), "warn");
  }
}

async function showAutostart() {
  try {
    const res = await invoke("autostart", {});
    $("r_autostart").checked = res && res.enabled === true;
  } catch {
    $("r_autostart").checked = false;
  }
}

function api(path, options) {
  return tracked(() => boardCall(path, options));
}

async function boardCall(path, { method = "GET", token = "", body, base = serverOrigin() } = {}) {
  const headers = { "content-type": "application/json" };
  if (token) headers.authorization = "Bearer " + token;
  const init = { method, headers };
  if (body !== undefined) init.body = JSON.stringify(body);

  const res = await fetch(base + path, init);
  const text = await cappedText(res, MAX_BOARD_ANSWER);
  if (text === null) throw new Error(`The board's answer is longer than ${MAX_BOARD_ANSWER / (1024 * 1024)} MiB; it was not read.`);
  let data = {};
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = {};
    }
  }

  if (res.status === 401 && token) {
    await handleExpired();
    throw new Error("Session expired");
  }
  if (res.status < 200 || res.status > 299) {
    const error = data && typeof data.error === "string" ? data.error : "";
    throw new Error(error || "HTTP " + res.status);
  }
  return data;
}

// btoa takes the text one byte per character and throws on anything above U+00FF.
function joinLink(payload) {
  return serverOrigin() + "/?join=" + btoa(JSON.stringify(payload));
}

function inviteLink(code, repo, inviteeName) {
  return joinLink({ url: state.url, c: code, r: repo, n: inviteeName || "" });
}

function viewLink(token) {
  return joinLink({ t: token });
}

function parseInvite(text) {
  let s = String(text ?? "").trim();
  const query = /[?&]join=([^&\s]+)/.exec(s);
  try {
    // decodeURIComponent reads escapes as UTF-8 and leaves "+" alone.
    if (query) s = decodeURIComponent(query[1]);
    if (/^[A-Za-z0-9]{8}$/.test(s)) return { code: s.toUpperCase() };
    // atob is the forgiving-base64 decode and yields one character per byte.
    const value = JSON.parse(atob(s));
    if (value === null) return null;
    const invite = {};
    if (value.c !== undefined) invite.code = value.c;
    if (value.r !== undefined) invite.repo = value.r;
    if (value.n !== undefined) invite.inviteeName = value.n;
    if (value.url !== undefined) invite.url = value.url;
    return invite;
  } catch {
    return null;
  }
}

async function handleExpired() {
  state.token = "";
  state.repo_path = "";
  await saveConfig();
  show("welcome");
  const msg = $("welcomeMsg");
  msg.textContent = EXPIRED_NOTICE;
  msg.style.display = "block";
}

// ---- folders ------------------------------------------------------------

// Probes a folder, shows what it holds in `box` and checks it against the invite's repository.
async function probeInto(path, box, hint, expectedRepo) {
  const info = await invoke("repo_info", { path, ignore: state.ignore });
  box.textContent = `${info.repo}  ·  ${info.branch || "?"}  ·  ${count(info.dirty, "dirty file", "dirty files")}`;
  box.style.display = "block";
  if (expectedRepo && info.repo !== expectedRepo) {
    setHint(
      hint,
      `⚠ This folder is "${info.repo}" but the invite is for "${expectedRepo}". Pick the matching repo.`,
      "warn",
    );
  } else {
    setHint(hint, "✓ Looks good.", "ok");
  }
  return { path, repo: info.repo };
}

async function pickInto(field, box, hint, expectedRepo) {
  const path = await invoke("pick_folder", {});
  if (!path) return null;
  field.value = path;
  return probeInto(path, box, hint, expectedRepo);
}

// A typed or pasted path: only a folder the probe finds a repository in is taken.
async function typedInto(field, box, hint, expectedRepo) {
  const path = field.value.trim();
  if (!path) return null;
  const folder = await probeInto(path, box, hint, expectedRepo);
  if (folder.repo) return folder;
  box.style.display = "none";
  setHint(hint, "⚠ No git repository at this path.", "warn");
  return null;
}

// ---- share --------------------------------------------------------------

async function startShare() {
  const status = $("s_status");
  const name = $("s_user").value.trim();
  if (!name) return setStatus(status, "Add your name.", true);
  if (!shareFolder) return setStatus(status, "Pick the project folder.", true);
  const invitee = $("s_invitee").value.trim();
  const board = await chosenBoard("s", status);
  if (!board) return;
  setStatus(status, "Creating project…", false);
  try {
    const folder = shareFolder;
    const res = await api("/projects", {
      method: "POST",
      body: { repo: folder.repo, user: name, inviteeName: invitee },
      base: board,
    });
    state.url = board;
    state.token = res.token;
    state.repo = res.repo;
    state.user = name;
    state.repo_path = folder.path;
    await saveConfig();
    const link = inviteLink(res.code, state.repo, invitee);
    $("sd_msg").textContent = `Tracking ${state.repo}. Send this one-time invite to ${invitee || "your teammate"}:`;
    $("sd_link").textContent = link;
    $("sd_copy").dataset.link = link;
    showLoopbackWarning($("sd_loopback"));
    show("shareDone");
    await setAutostart(true);
  } catch (e) {
    setStatus(status, "Failed: " + errText(e), true);
  }
}

async function copyLink(button, hint, done) {
  try {
    await navigator.clipboard.writeText(button.dataset.link || "");
  } catch {
    return;
  }
  setHint(hint, done, "ok");
}

// ---- join ---------------------------------------------------------------

function onInviteEdit() {
  const invite = parseInvite($("j_invite").value);
  if (!invite || !invite.code) return;
  if (!joinInvite || invite.url !== joinInvite.url) joinBoardChosen = false;
  joinInvite = invite;
  if (invite.inviteeName && $("j_user").value === "") $("j_user").value = invite.inviteeName;
  // The invite's board is offered, never taken on its own: the user chooses it with "Use it".
  const checked = typeof invite.url === "string" ? checkBoardAddress(invite.url) : {};
  const offer = $("j_serverOffer");
  if (checked.url && checked.url !== withoutSlash($("j_server").value.trim())) {
    $("j_offerUrl").textContent = checked.url;
    offer.dataset.url = checked.url;
    offer.classList.remove("hidden");
  } else {
    offer.classList.add("hidden");
  }
  setHint($("j_repoHint"), invite.repo ? `Invite is for ${invite.repo}. Pick that folder.` : "");
}

// Why the join must wait when the invite names a board other than the field's and the user
// has not chosen between them: the invite code goes only to a board the user picked.
function unchosenInviteBoard(invite) {
  if (joinBoardChosen || typeof invite.url !== "string" || !invite.url.trim()) return "";
  const named = checkBoardAddress(invite.url);
  if (named.error) {
    return `The invite names a board server that cannot be used: ${named.error} ` +
      'Nothing was sent; choose the board server with "Change".';
  }
  if (named.url === withoutSlash($("j_server").value.trim())) return "";
  return `The invite is for the board server ${named.url}. Nothing was sent: press "Use it" to ` +
    'join there, or choose the board server with "Change".';
}

async function startJoin() {
  const status = $("j_status");
  if (!joinInvite || !joinInvite.code) {
    const invite = parseInvite($("j_invite").value);
    if (!invite || !invite.code) return setStatus(status, "Paste a valid invite first.", true);
    joinInvite = invite;
  }
  const invite = joinInvite;
  const name = $("j_user").value.trim() || invite.inviteeName || "";
  if (!name) return setStatus(status, "Add your name.", true);
  if (!joinFolder) return setStatus(status, "Pick the repo folder.", true);
  const unchosen = unchosenInviteBoard(invite);
  if (unchosen) return setStatus(status, unchosen, true);
  const board = await chosenBoard("j", status);
  if (!board) return;
  setStatus(status, "Joining…", false);
  try {
    const folder = joinFolder;
    // The board in the field: an invite's own address only fills the field, in plain sight.
    const res = await api("/join", { method: "POST", body: { code: invite.code, user: name }, base: board });
    state.url = board;
    state.token = res.token;
    state.repo = res.repo;
    state.user = res.user || name;
    state.repo_path = folder.path;
    await saveConfig();
  } catch (e) {
    return setStatus(status, "Failed: " + errText(e), true);
  }
  await setAutostart(true);
  await showReporting();
}

// ---- reporting ----------------------------------------------------------

// The view opens at once with what the settings hold; the folder's repository identity, which
// asks git and can take a while in a large working copy, fills in the text when it comes.
async function showReporting() {
  const message = () => `${state.repo || "(repo)"} as ${state.user || "(you)"} - check the menu bar.`;
  $("r_msg").textContent = state.repo ? message() : "";
  const shown = $("r_msg").textContent;
  $("r_server").textContent = "Board server: " + serverOrigin();
  showAutostart();
  $("r_ignore").value = state.ignore;
  for (const [key, id] of SWITCHES) $(id).checked = state[key];
  $("r_inviteOut").classList.add("hidden");
  reportedInfo = null;
  reportedCount = null;
  show("reporting");
  loadMembers();
  watchStatus();
  repoProbe = state.repo_path ? probeRepo() : Promise.resolve();
  await repoProbe;
  // A message written meanwhile (a failed invite, say) stays.
  if ($("r_msg").textContent === shown) $("r_msg").textContent = message();
}

async function probeRepo() {
  try {
    const info = await invoke("repo_info", { path: state.repo_path, ignore: state.ignore });
    // The settings keep no repository name: after a restart the folder tells it, for the
    // text and for invites.
    if (!state.repo) state.repo = info.repo;
    reportedInfo = info;
    showReportedInfo();
  } catch {
    // The box keeps what it showed before.
  }
}

// The working copy as reported: the count follows each cycle's look, once one has come.
function showReportedInfo() {
  if (!reportedInfo) return;
  const box = $("r_repoBox");
  const { repo, branch } = reportedInfo;
  const dirty = reportedCount ?? reportedInfo.dirty;
  box.textContent = `${repo}  ·  ${branch || "?"}  ·  ${count(dirty, "reported file", "reported files")}`;
  box.style.display = "block";
}

// ---- live status --------------------------------------------------------

// Names and paths come from other people: they only ever go into text nodes.
function listItem(className, ...parts) {
  const item = document.createElement("li");
  if (className) item.className = className;
  for (const [cls, text] of parts) {
    const span = document.createElement("span");
    span.className = cls;
    span.textContent = text;
    item.append(span);
  }
  return item;
}

// "the working copy … cannot be read: …" -> "The working copy … cannot be read: ….".
function sentence(text) {
  return text.charAt(0).toUpperCase() + text.slice(1) + (/[.!?]$/.test(text) ? "" : ".");
}

// "14:32" in local time, "2024-03-05 14:32" on another day: what the menu shows.
function clockText(ms) {
  const at = new Date(ms);
  const pad = (n) => String(n).padStart(2, "0");
  const time = `${pad(at.getHours())}:${pad(at.getMinutes())}`;
  if (at.toDateString() === new Date().toDateString()) return time;
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${time}`;
}

// "1 file", "3 files".
function count(n, one, many) {
  return `${n} ${Number(n) === 1 ? one : many}`;
}

// "bob (same lines 40–52), eve, in commits not pushed yet (other lines)": each teammate with
// how they share the file and the app's grade, in the app's words.
function shareText(share) {
  const words = String(share.words ?? "");
  const how = words ? (words.startsWith("as ") ? " " : ", ") + words : "";
  return `${String(share.name ?? "")}${how} (${String(share.text ?? "")})`;
}

function sharesText(overlap) {
  const shares = Array.isArray(overlap.shares) ? overlap.shares : [];
  if (shares.length) return shares.map(shareText).join(", ");
  return Array.isArray(overlap.teammates) ? overlap.teammates.map(String).join(", ") : "";
}

function renderStatus(status) {
  const teammates = Array.isArray(status.teammates) ? status.teammates : [];
  const overlaps = Array.isArray(status.overlaps) ? status.overlaps : [];
  const sameLines = overlaps.filter((o) => o.grade === "same lines").length;
  $("r_light").textContent = String(status.title ?? "");
  const failure = typeof status.look_failure === "string" ? status.look_failure : "";
  const current = status.reachable !== false && !failure;
  // A cycle that is not current lists what the last answer told, as such.
  const knownAt = Number(status.known_at) || 0;
  const stale = !current && knownAt > 0 && (overlaps.length > 0 || teammates.length > 0);
  let text;
  const boardFailure =
    typeof status.board_failure === "string" && status.board_failure ? status.board_failure : "the board cannot be reached";
  if (failure) text = sentence(failure);
  else if (status.reachable === false) text = sentence(boardFailure);
  else if (overlaps.length) {
    // The title counts collisions: a file two teammates change is two.
    const collisions = Number(status.collisions) || 0;
    const also = collisions > overlaps.length ? ` (${collisions} collisions)` : "";
    text = `${overlaps.length} of your files also changed by teammates${also}, ${sameLines} on the same lines`;
  } else if (teammates.length) text = `${count(teammates.length, "teammate", "teammates")} active, no overlap`;
  else text = "No teammates active";
  if (current && Number.isInteger(status.changed)) {
    reportedCount = status.changed;
    showReportedInfo();
  }
  if (stale) text += ` Last known at ${clockText(knownAt)}:`;
  $("r_liveText").textContent = text;
  $("r_live").classList.toggle("stale", stale);
  const hot = new Set();
  $("r_overlaps").replaceChildren(
    ...overlaps.map((o) => {
      const names = Array.isArray(o.teammates) ? o.teammates.map(String) : [];
      for (const n of names) hot.add(n);
      const who = sharesText(o);
      return listItem(o.grade === "same lines" ? "" : "same-file", ["path", String(o.path ?? "")], ["who", who ? " — " + who : ""]);
    }),
  );
  $("r_team").replaceChildren(
    ...teammates.map((t) => {
      const name = String(t.name ?? "");
      const files = Number(t.files) || 0;
      const where = t.branch ? `on ${t.branch}` : "branch unknown";
      return listItem(hot.has(name) ? "hot" : "", ["who", name], ["meta", `${where} · ${count(files, "file", "files")}`]);
    }),
  );
}

// The last upstream check in one line: why it failed, the conflicts waiting there, or what
// its new commits touch.
function renderUpstream(upstream) {
  const box = $("r_upstream");
  let text = "";
  let warn = false;
  if (upstream && typeof upstream === "object") {
    const name = String(upstream.upstream ?? "");
    const commits = Array.isArray(upstream.commits) ? upstream.commits : [];
    if (upstream.failure) {
      text = `Upstream: ${String(upstream.failure)}`;
    } else if (upstream.message) {
      text = String(upstream.message);
      warn = true;
    } else if (name && commits.length) {
      text = `${name} has ${count(commits.length, "new commit", "new commits")} touching your files, none conflicting`;
    } else if (name) {
      text = `${name}: nothing new touches your files`;
    }
    const leftOut = Array.isArray(upstream.left_out) ? upstream.left_out.map(String) : [];
    if (!upstream.failure && leftOut.length) {
      text += `${text ? ". " : ""}Left out, untracked and over 10 MB: ${leftOut.join(", ")}`;
    }
  }
  box.className = warn ? "hint upstream warn" : "hint upstream";
  box.textContent = text;
}

async function refreshStatus() {
  let answer;
  try {
    answer = await invoke("get_status", {});
  } catch {
    return;
  }
  if (!answer || typeof answer !== "object") return;
  if (answer.upstream_check !== undefined && answer.upstream_check !== upstreamCheck) {
    upstreamCheck = answer.upstream_check;
    renderUpstream(answer.upstream);
  }
  if (answer.cycle === statusCycle) return;
  statusCycle = answer.cycle;
  if (answer.cycle > 0 && answer.status && typeof answer.status === "object") renderStatus(answer.status);
}

function watchStatus() {
  if (statusCycle < 1) $("r_liveText").textContent = "Waiting for the first report…";
  refreshStatus();
  if (statusTimer === null) statusTimer = setInterval(refreshStatus, STATUS_POLL_MS);
}

// A switch is saved at once; when saving fails it shows the setting as it stays.
async function saveSwitch(key, id) {
  state[key] = $(id).checked;
  try {
    await saveConfig();
  } catch {
    state[key] = !state[key];
    $(id).checked = state[key];
  }
}

function memberRow(member, youAreOwner) {
  const row = document.createElement("div");
  row.className = "member";
  const label = document.createElement("span");
  let text = String(member.user ?? "");
  if (member.role === "owner") text += " · owner";
  if (member.me === true) text += " (you)";
  label.textContent = text;
  row.append(label);
  if (youAreOwner === true && member.me !== true) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "btn";
    button.textContent = "Revoke";
    button.dataset.revoke = String(member.hash ?? "");
    button.addEventListener("click", () => revoke(button));
    row.append(button);
  }
  return row;
}

async function loadMembers() {
  const list = $("r_members");
  try {
    const res = await api("/members", { token: state.token });
    const members = Array.isArray(res.members) ? res.members : [];
    list.replaceChildren(...members.map((m) => memberRow(m, res.youAreOwner)));
  } catch (e) {
    list.textContent = "Could not load members: " + errText(e);
  }
}

async function revoke(button) {
  button.disabled = true;
  try {
    await api("/revoke", { method: "POST", token: state.token, body: { hash: button.dataset.revoke } });
  } catch (e) {
    $("r_manageHint").textContent = "Revoke failed: " + errText(e);
    return;
  }
  loadMembers();
}

async function createInvite() {
  try {
    // An invite names the repository, which a returning user's folder may still be telling.
    await repoProbe;
    const res = await api("/invites", { method: "POST", token: state.token, body: {} });
    const link = inviteLink(res.code, state.repo, "");
    $("r_link").textContent = link;
    $("r_copy").dataset.link = link;
    showLoopbackWarning($("r_loopback"));
    $("r_inviteOut").classList.remove("hidden");
  } catch (e) {
    $("r_msg").textContent = "Could not create invite: " + errText(e);
  }
}

async function openBoard() {
  try {
    const res = await api("/viewtoken", { method: "POST", token: state.token });
    await invoke("open_external", { url: viewLink(res.token) });
  } catch (e) {
    $("r_msg").textContent = "Could not open board: " + errText(e);
  }
}

async function saveIgnore() {
  state.ignore = $("r_ignore").value.trim();
  try {
    await saveConfig();
  } catch {
    return;
  }
  setHint($("r_ignoreHint"), "✓ Saved - applies on the next report.", "ok");
}

async function rotateToken() {
  const hint = $("r_manageHint");
  hint.textContent = "Rotating…";
  try {
    const res = await api("/rotate", { method: "POST", token: state.token });
    state.token = res.token;
    await saveConfig();
  } catch (e) {
    setHint(hint, "Rotate failed: " + errText(e), "warn");
    return;
  }
  setHint(hint, "✓ New token saved. Any old copy is now dead.", "ok");
  loadMembers();
}

async function switchProject() {
  state.token = "";
  state.repo_path = "";
  try {
    await saveConfig();
  } catch {
    return;
  }
  show("welcome");
}

// ---- load ---------------------------------------------------------------

function attachHandlers() {
  const on = (id, handler) => $(id).addEventListener("click", handler);
  on("goShare", () => {
    showBoardAddress("s", serverOrigin());
    show("share");
  });
  on("goJoin", () => {
    joinInvite = null;
    joinBoardChosen = false;
    showBoardAddress("j", serverOrigin());
    $("j_serverOffer").classList.add("hidden");
    show("join");
  });
  on("s_serverChange", () => openBoardField("s"));
  on("j_serverChange", () => {
    joinBoardChosen = true;
    openBoardField("j");
  });
  on("j_offerUse", () => {
    joinBoardChosen = true;
    showBoardAddress("j", $("j_serverOffer").dataset.url || "");
    $("j_serverOffer").classList.add("hidden");
  });
  $("r_autostart").addEventListener("change", () => setAutostart($("r_autostart").checked));
  for (const el of document.querySelectorAll("[data-back]")) {
    el.addEventListener("click", () => show("welcome"));
  }

  const folderField = (prefix, expectedRepo, choose) => {
    const args = () => [$(`${prefix}_path`), $(`${prefix}_repoBox`), $(`${prefix}_repoHint`), expectedRepo()];
    const take = (read) => async () => {
      try {
        choose(await read(...args()));
      } catch {
        // A failed probe keeps the earlier choice.
      }
    };
    on(`${prefix}_pick`, take(pickInto));
    $(`${prefix}_path`).addEventListener("change", take(typedInto));
  };
  folderField("s", () => "", (folder) => { shareFolder = folder; });
  on("s_start", startShare);
  on("sd_copy", () => copyLink($("sd_copy"), $("sd_copyHint"), "✓ Copied - send it to your teammate."));
  on("sd_done", showReporting);

  $("j_invite").addEventListener("input", onInviteEdit);
  folderField("j", () => (joinInvite ? joinInvite.repo : ""), (folder) => { joinFolder = folder; });
  on("j_join", startJoin);

  on("r_invite", createInvite);
  on("r_copy", () => copyLink($("r_copy"), $("r_copyHint"), "✓ Copied."));
  on("r_board", openBoard);
  on("r_saveIgnore", saveIgnore);
  for (const [key, id] of SWITCHES) $(id).addEventListener("change", () => saveSwitch(key, id));
  on("r_rotate", rotateToken);
  on("r_switch", switchProject);
  on("r_coffee", () => invoke("open_external", { url: COFFEE_URL }).catch(() => {}));
}

function setting(config, key) {
  const value = config ? config[key] : undefined;
  return typeof value === "string" ? value : "";
}

async function load() {
  attachHandlers();
  if (COFFEE_URL) $("r_coffee").style.display = "block";
  let config = {};
  try {
    config = await invoke("get_config", {});
  } catch {
    // Without settings the page starts as a first run.
  }
  state.url = setting(config, "url") || DEFAULT_URL;
  state.token = setting(config, "token");
  state.user = setting(config, "user");
  state.repo_path = setting(config, "repo_path");
  state.ignore = setting(config, "ignore");
  // Missing switches keep their defaults; only a boolean changes one.
  for (const [key] of SWITCHES) {
    if (config && typeof config[key] === "boolean") state[key] = config[key];
  }
  if (state.token && state.repo_path) await showReporting();
  else show("welcome");
}

load();
