// A stand-in for the app's command bridge, injected before the settings page loads, plus
// small helpers to drive the page. The stub answers the commands the way the backend does
// (argument checks included) and records every call.

const EMPTY_CONFIG = { url: '', token: '', user: '', repo_path: '', ignore: '' };

// Runs inside the page, before its first statement.
function installStubBridge(init) {
  const stub = {
    config: init.config,
    repos: init.repos || {},
    picks: init.picks || [],
    fail: init.fail || {},
    // Commands whose answers wait for releaseCommand().
    hold: init.hold || [],
    held: [],
    autostart: init.autostart === true,
    status: init.status || { cycle: 0, status: null },
    calls: [],
  };
  const isText = (v) => typeof v === 'string';
  // The settings' optional switches, as the app's settings reader takes them.
  const SWITCHES = ['notify_collisions', 'notify_same_file', 'count_same_lines_only', 'check_upstream'];
  const commands = {
    get_config() {
      const c = stub.config;
      const answer = { url: c.url, token: c.token, user: c.user, repo_path: c.repo_path, ignore: c.ignore };
      for (const key of SWITCHES) if (typeof c[key] === 'boolean') answer[key] = c[key];
      return answer;
    },
    save_config(args) {
      const c = args.config;
      if (!c || typeof c !== 'object' || Array.isArray(c)) throw 'save_config: "config" must be an object';
      for (const key of ['url', 'token', 'user', 'repo_path']) {
        if (!isText(c[key])) throw `save_config: config key "${key}" must be a string`;
      }
      if (c.ignore !== undefined && !isText(c.ignore)) throw 'save_config: config key "ignore" must be a string';
      for (const key of SWITCHES) {
        if (c[key] !== undefined && typeof c[key] !== 'boolean') throw `save_config: config key "${key}" must be a boolean`;
      }
      stub.config = { url: c.url, token: c.token, user: c.user, repo_path: c.repo_path, ignore: c.ignore ?? '' };
      for (const key of SWITCHES) if (c[key] !== undefined) stub.config[key] = c[key];
      return null;
    },
    get_status() {
      return stub.status;
    },
    repo_info(args) {
      if (!isText(args.path)) throw 'repo_info: "path" must be a string';
      if (args.ignore !== undefined && args.ignore !== null && !isText(args.ignore)) {
        throw 'repo_info: "ignore" must be a string';
      }
      const known = stub.repos[args.path];
      return known ? { repo: known.repo, branch: known.branch, dirty: known.dirty } : { repo: '', branch: '', dirty: 0 };
    },
    open_external(args) {
      if (!isText(args.url)) throw 'open_external: "url" must be a string';
      return null;
    },
    pick_folder() {
      return stub.picks.length ? stub.picks.shift() : null;
    },
    autostart(args) {
      if (args.enabled !== undefined && args.enabled !== null) {
        if (typeof args.enabled !== 'boolean') throw 'autostart: "enabled" must be a boolean';
        stub.autostart = args.enabled;
      }
      return { enabled: stub.autostart };
    },
  };
  window.__stub = stub;
  window.__BRIDGE__ = {
    invoke(name, args) {
      const copy = args === undefined ? undefined : JSON.parse(JSON.stringify(args));
      stub.calls.push({ name, args: copy });
      return new Promise((resolve, reject) => {
        const answer = () => {
          if (!Object.hasOwn(commands, name)) return reject(`unknown command: ${name}`);
          if (Object.hasOwn(stub.fail, name)) return reject(stub.fail[name]);
          try {
            resolve(commands[name](copy || {}));
          } catch (e) {
            reject(e);
          }
        };
        if (stub.hold.includes(name)) stub.held.push({ name, answer });
        else setTimeout(answer, 0);
      });
    },
  };
}

// Opens the page in a fresh 480 x 600 context with the stub bridge. Returns the page and
// a list of uncaught page errors, which a well-behaved page leaves empty.
// `prepare(page)` runs before the page loads (routes, listeners).
export async function openPage(browser, pageUrl, { config = {}, repos, picks, fail, hold, autostart, status, prepare } = {}) {
  const context = await browser.newContext({ viewport: { width: 480, height: 600 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(pageUrl).origin });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  if (prepare) await prepare(page);
  await page.addInitScript(installStubBridge, { config: { ...EMPTY_CONFIG, ...config }, repos, picks, fail, hold, autostart, status });
  await page.goto(pageUrl);
  return { page, context, errors, dialogs, close: () => context.close() };
}

// Ids of the views currently shown.
export function shownViews(page) {
  return page.evaluate(() => [...document.querySelectorAll('section')]
    .filter((s) => !s.classList.contains('hidden')).map((s) => s.id));
}

export async function waitForView(page, id) {
  await page.waitForFunction((want) => {
    const shown = [...document.querySelectorAll('section')].filter((s) => !s.classList.contains('hidden'));
    return shown.length === 1 && shown[0].id === want;
  }, id, { timeout: 10000 });
}

// Waits until element `id` has exactly `text`, or fails with what it holds.
export async function waitForText(page, id, text) {
  try {
    await page.waitForFunction(([i, t]) => document.getElementById(i).textContent === t, [id, text],
      { timeout: 10000 });
  } catch {
    const got = await page.evaluate((i) => document.getElementById(i).textContent, id);
    throw new Error(`#${id}: expected ${JSON.stringify(text)}, got ${JSON.stringify(got)}`);
  }
}

// Waits until element `id` has non-empty text that is different from `not`, and returns it.
export async function waitForChange(page, id, not = '') {
  await page.waitForFunction(([i, n]) => {
    const t = document.getElementById(i).textContent;
    return t !== '' && t !== n;
  }, [id, not], { timeout: 10000 });
  return page.evaluate((i) => document.getElementById(i).textContent, id);
}

export function classOf(page, id) {
  return page.evaluate((i) => document.getElementById(i).className, id);
}

export function textOf(page, id) {
  return page.evaluate((i) => document.getElementById(i).textContent, id);
}

export function calls(page, name) {
  return page.evaluate((n) => window.__stub.calls.filter((c) => !n || c.name === n), name);
}

export function storedConfig(page) {
  return page.evaluate(() => window.__stub.config);
}

export function queuePick(page, path) {
  return page.evaluate((p) => window.__stub.picks.push(p), path);
}

export function setRepo(page, path, info) {
  return page.evaluate(([p, i]) => { window.__stub.repos[p] = i; }, [path, info]);
}

export function failCommand(page, name, text) {
  return page.evaluate(([n, t]) => {
    if (t === null) delete window.__stub.fail[n];
    else window.__stub.fail[n] = t;
  }, [name, text]);
}

// What get_status answers from now on, as a new reporter cycle would leave it.
export async function setCycleStatus(page, answer) {
  await page.evaluate((a) => { window.__stub.status = a; }, answer);
}

// Answers the calls of command `name` held so far (see `hold` in openPage) and stops holding it.
export function releaseCommand(page, name) {
  return page.evaluate((n) => {
    const stub = window.__stub;
    stub.hold = stub.hold.filter((h) => h !== n);
    for (const call of stub.held.filter((c) => c.name === n)) call.answer();
    stub.held = stub.held.filter((c) => c.name !== n);
  }, name);
}
