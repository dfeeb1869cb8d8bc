"use strict";

// The app's build replaces this origin when it embeds the page; keep it on one line.
const DEFAULT_URL = "http://127.0.0.1:8787";
const COFFEE_URL = "";

const EXPIRED_NOTICE =
  "Your session expired. Start sharing again, or re-join with a fresh invite, to reconnect.";

const state = { url: "", token: "", user: "", repo_path: "", repo: "", ignore: "" };
let shareFolder = null;
let joinFolder = null;
let joinInvite = null;

const $ = (id) => document.getElementById(id);

function invoke(name, args) {
  return window.__BRIDGE__.invoke(name, args);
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
    },
  });
}

// ---- board server -------------------------------------------------------

function serverOrigin() {
  return state.url.endsWith("/") ? state.url.slice(0, -1) : state.url;
}

async function api(path, { method = "GET", token = "", body } = {}) {
  const headers = { "content-type": "application/json" };
  if (token) headers.authorization = "Bearer " + token;
  const init = { method, headers };
  if (body !== undefined) init.body = JSON.stringify(body);

  const res = await fetch(serverOrigin() + path, init);
  const text = await res.text();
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
  box.textContent = `${info.repo}  ·  ${info.branch || "?"}  ·  ${info.dirty} dirty file(s)`;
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
  setStatus(status, "Creating project…", false);
  try {
    const folder = shareFolder;
    const res = await api("/projects", {
      method: "POST",
      body: { repo: folder.repo, user: name, inviteeName: invitee },
    });
    state.token = res.token;
    state.repo = res.repo;
    state.user = name;
    state.repo_path = folder.path;
    await saveConfig();
    const link = inviteLink(res.code, state.repo, invitee);
    $("sd_msg").textContent = `Tracking ${state.repo}. Send this one-time invite to ${invitee || "your teammate"}:`;
    $("sd_link").textContent = link;
    $("sd_copy").dataset.link = link;
    show("shareDone");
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
  joinInvite = invite;
  if (invite.inviteeName && $("j_user").value === "") $("j_user").value = invite.inviteeName;
  setHint($("j_repoHint"), invite.repo ? `Invite is for ${invite.repo}. Pick that folder.` : "");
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
  setStatus(status, "Joining…", false);
  try {
    const folder = joinFolder;
    // Always the configured server: the invite's own origin is informational only.
    const res = await api("/join", { method: "POST", body: { code: invite.code, user: name } });
    state.token = res.token;
    state.repo = res.repo;
    state.user = res.user || name;
    state.repo_path = folder.path;
    await saveConfig();
  } catch (e) {
    return setStatus(status, "Failed: " + errText(e), true);
  }
  await showReporting();
}

// ---- reporting ----------------------------------------------------------

async function showReporting() {
  if (state.repo_path) {
    try {
      const info = await invoke("repo_info", { path: state.repo_path, ignore: state.ignore });
      // The settings keep no repository name: after a restart the folder tells it, for the
      // text below and for invites.
      if (!state.repo) state.repo = info.repo;
      const box = $("r_repoBox");
      box.textContent = `${info.repo}  ·  ${info.branch || "?"}  ·  ${info.dirty} reported file(s)`;
      box.style.display = "block";
    } catch {
      // The box keeps what it showed before.
    }
  }
  $("r_msg").textContent = `${state.repo || "(repo)"} as ${state.user || "(you)"} - check the menu bar.`;
  $("r_ignore").value = state.ignore;
  $("r_inviteOut").classList.add("hidden");
  show("reporting");
  loadMembers();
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
    const res = await api("/invites", { method: "POST", token: state.token, body: {} });
    const link = inviteLink(res.code, state.repo, "");
    $("r_link").textContent = link;
    $("r_copy").dataset.link = link;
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
  on("goShare", () => show("share"));
  on("goJoin", () => {
    joinInvite = null;
    show("join");
  });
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
  if (state.token && state.repo_path) await showReporting();
  else show("welcome");
}

load();
