// The settings page on its own: document, look, invite parsing and links, navigation,
// validation, folder choice and the reporting view's local actions. No board server
// answers here: board calls go to an address where nothing listens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from './lib/chromium.mjs';
import { startPageServer, readPageFile, deadOrigin, DEFAULT_URL_LINE } from './lib/page-server.mjs';
import {
  openPage, shownViews, waitForView, waitForText, classOf, textOf, calls, storedConfig,
  queuePick, failCommand, releaseCommand,
} from './lib/page-bridge.mjs';

let browser;
let server;
let nowhere;

before(async () => {
  nowhere = await deadOrigin();
  server = await startPageServer();
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function withPage(options, body) {
  const p = await openPage(browser, server.url, options);
  try {
    await body(p.page, p);
    assert.deepEqual(p.errors, [], 'uncaught errors in the page');
  } finally {
    await p.close();
  }
}

const setUp = (extra = {}) => ({
  config: { url: nowhere, token: 'tok-1', user: 'lumo', repo_path: '/w/alpha', ignore: '.env*', ...extra },
  repos: { '/w/alpha': { repo: 'github.com/q/alpha', branch: 'main', dirty: 2 } },
});

test('the document holds the header and five views with their ids, texts and placeholders', async () => {
  await withPage({}, async (page) => {
    await waitForView(page, 'welcome');
    const doc = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name=viewport]').content,
      title: document.title,
      sections: [...document.querySelectorAll('section')].map((s) => s.id),
      lastInBody: document.body.lastElementChild.outerHTML,
      scripts: document.scripts.length,
      external: [...document.querySelectorAll('link[href], img, [src]')].map((e) => e.outerHTML),
    }));
    assert.deepEqual(doc, {
      lang: 'en',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1',
      title: 'tarnwick',
      sections: ['welcome', 'share', 'shareDone', 'join', 'reporting'],
      lastInBody: '<script src="./main.js"></script>',
      scripts: 1,
      external: ['<script src="./main.js"></script>'],
    });

    // [selector, what, expected]; `text` lists every match in document order.
    const table = [
      ['.wordmark', 'text', ['tarnwick']],
      ['.wordmark .a', 'text', ['wick']],
      ['.sub', 'text', ['A stoplight for git, in your menu bar.']],
      ['#goShare .t, #goShare .d', 'text', ['📡 Share a project',
        "Track a repo and invite a teammate to it. You'll get a link to send them."]],
      ['#goJoin .t, #goJoin .d', 'text', ['🔗 Join a project',
        'Someone sent you an invite. Paste it and start sharing your view of the repo.']],
      ['[data-back]', 'text', ['← back', '← back']],
      ['.card h2', 'text', ['Share a project', "✓ You're sharing this project", 'Join a project', '✓ Reporting']],
      ['#share .label', 'text', ['Your name', 'Project folder', 'Inviting (optional)', 'Board server']],
      ['#join .label', 'text', ['Invite link or code', 'Your name', 'Repo folder', 'Board server']],
      ['#s_serverChange, #j_serverChange, #j_offerUse', 'text', ['Change', 'Change', 'Use it']],
      ['#s_server, #j_server', 'placeholder', 'https://board.example.org'],
      ['#r_autostart', 'type', 'checkbox'],
      ['.switch', 'text', ['Start tarnwick when I log in', 'Notify me about collisions',
        'Also tell me when only the file is shared', 'Count only same-line collisions', 'Check the upstream branch']],
      ['#s_pick, #j_pick', 'text', ['Choose folder…', 'Choose folder…']],
      ['.btn-primary', 'text', ['Start sharing & create invite', 'Done', 'Join & start reporting',
        'Invite someone to this project']],
      ['#sd_copy, #r_copy', 'text', ['Copy invite link', 'Copy invite link']],
      ['#r_board, #r_switch, #r_saveIgnore, #r_rotate', 'text',
        ['Open board', 'Switch project', 'Save', 'Rotate my token']],
      ['summary', 'text', ['Privacy - hide sensitive paths', 'Collision warnings', 'Members & tokens']],
      ['#reporting details p.hint', 'text', ['Comma-separated globs. Matching files are never reported. '
        + 'Only paths are ever sent - never file contents.']],
      ['#r_coffee', 'text', ['☕ Buy me a coffee']],
      ['#s_user', 'placeholder', 'e.g. lumo'],
      ['#s_invitee', 'placeholder', "teammate's name, e.g. yeva"],
      ['#j_invite', 'placeholder', 'paste the invite your teammate sent'],
      ['#j_user', 'placeholder', 'e.g. yeva'],
      ['#r_ignore', 'placeholder', '.env*, *.pem, *.key, secrets/'],
      ['#s_start, #sd_done, #j_join, #r_invite', 'class', 'btn-primary btn'],
      ['#s_pick, #sd_copy, #j_pick, #r_copy, #r_board, #r_switch, #r_saveIgnore, #r_rotate', 'class', 'btn'],
      ['#s_repoBox, #j_repoBox, #r_repoBox', 'class', 'repo-box'],
      ['#sd_link, #r_link', 'class', 'invite-out'],
      ['#s_status, #j_status', 'class', 'status'],
      ['#s_repoHint, #sd_copyHint, #j_repoHint, #r_copyHint, #r_ignoreHint, #r_manageHint', 'class', 'hint'],
      ['#sd_msg, #r_msg', 'class', 'hint'],
      ['#goShare, #goJoin', 'class', 'choice'],
      ['#j_inviteField', 'class', 'field'],
      ['#r_coffee', 'class', 'link'],
      ['#s_user, #s_invitee, #j_user, #r_ignore', 'autocomplete', 'off'],
    ];
    for (const [selector, what, want] of table) {
      const got = await page.evaluate(([sel, w]) => {
        const els = [...document.querySelectorAll(sel)];
        if (w === 'text') return els.map((e) => e.textContent.trim());
        return [...new Set(els.map((e) => e.getAttribute(w)))];
      }, [selector, what]);
      assert.deepEqual(got, what === 'text' ? want : [want], `${selector} ${what}`);
    }

    // Initial state: everything empty, closed or not displayed.
    const initial = await page.evaluate(() => {
      const display = (id) => getComputedStyle(document.getElementById(id)).display;
      return {
        hidden: ['s_repoBox', 'j_repoBox', 'r_repoBox', 'welcomeMsg', 'r_inviteOut', 'r_coffee']
          .filter((id) => display(id) !== 'none'),
        filled: [...document.querySelectorAll('.hint, .status, .invite-out, #r_members')]
          .filter((e) => e.textContent !== '').map((e) => e.id || e.textContent.slice(0, 16)),
        values: [...document.querySelectorAll('input:not([type=checkbox]), textarea')].filter((e) => e.value !== '').map((e) => e.id),
        open: [...document.querySelectorAll('details')].filter((d) => d.open).length,
      };
    });
    assert.deepEqual(initial, {
      hidden: [], filled: ['s_serverLine', 'j_serverLine', 'j_serverOffer', 'Comma-separated '], values: [], open: 0,
    });
  });

  // The app's build rewrites exactly this one line; no donation page is configured.
  const script = readPageFile('main.js');
  const lines = script.split('\n').filter((l) => l.includes('DEFAULT_URL ='));
  assert.deepEqual(lines, ['const DEFAULT_URL = "http://127.0.0.1:8787";']);
  assert.equal(DEFAULT_URL_LINE.exec(script)[1], 'http://127.0.0.1:8787');
  assert.match(script, /^const COFFEE_URL = "";$/m);
});

test('the look follows the design tokens', async () => {
  await withPage({}, async (page) => {
    await waitForView(page, 'welcome');
    const tokens = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      return Object.fromEntries(['--paper', '--card', '--ink', '--muted', '--line', '--violet', '--violet-soft',
        '--red', '--green', '--radius'].map((t) => [t, root.getPropertyValue(t).trim()]));
    });
    assert.deepEqual(tokens, {
      '--paper': '#FAF7F0', '--card': '#FFF', '--ink': '#1C1917', '--muted': '#6B6560', '--line': '#E7E1D6',
      '--violet': '#5B52F5', '--violet-soft': '#EEECFE', '--red': '#C03A25', '--green': '#2B7A44', '--radius': '16px',
    });

    // Show every view at once to measure them.
    await page.evaluate(() => {
      document.querySelectorAll('section').forEach((s) => s.classList.remove('hidden'));
      for (const id of ['s_repoBox', 'r_coffee']) document.getElementById(id).style.display = 'block';
      document.getElementById('s_repoBox').textContent = `/home/lumo/${'very-long-folder-name/'.repeat(12)}`;
      document.getElementById('sd_link').textContent = `http://127.0.0.1:8787/?join=${'eyJ1cmwiOiJodHRw'.repeat(20)}`;
      document.getElementById('s_status').className = 'status warn';
      document.getElementById('j_status').className = 'status ok';
      document.getElementById('s_repoHint').className = 'hint ok';
    });
    const style = (selector, props) => page.evaluate(([sel, ps]) => {
      const cs = getComputedStyle(document.querySelector(sel));
      return Object.fromEntries(ps.map((p) => [p, cs[p]]));
    }, [selector, props]);
    const violet = 'rgb(91, 82, 245)';
    const table = [
      ['body', { margin: '0px', fontSize: '14px', backgroundColor: 'rgb(250, 247, 240)', color: 'rgb(28, 25, 23)',
        fontFamily: 'Inter, -apple-system, system-ui, sans-serif' }],
      ['.wrap', { padding: '22px' }],
      ['.logo', { width: '34px', height: '34px', borderRadius: '10px', backgroundColor: violet }],
      ['.logo :nth-child(1)', { width: '6px', height: '6px', borderRadius: '50%', backgroundColor: 'rgb(255, 107, 107)' }],
      ['.logo :nth-child(2)', { backgroundColor: 'rgb(255, 201, 60)' }],
      ['.logo :nth-child(3)', { backgroundColor: 'rgb(81, 207, 102)' }],
      ['.wordmark', { fontWeight: '800', fontSize: '17px' }],
      ['.wordmark .a', { color: violet }],
      ['.sub', { color: 'rgb(107, 101, 96)', fontSize: '12px', marginTop: '0px', marginBottom: '18px' }],
      ['.card', { backgroundColor: 'rgb(255, 255, 255)', borderTopWidth: '1px', borderTopColor: 'rgb(231, 225, 214)',
        borderRadius: '16px', padding: '16px', marginBottom: '14px' }],
      ['.card h2', { fontSize: '13px', marginTop: '0px', marginBottom: '10px' }],
      ['.label', { fontSize: '11px', textTransform: 'uppercase', color: 'rgb(107, 101, 96)',
        fontFamily: 'ui-monospace, Menlo, monospace' }],
      ['#s_user', { fontSize: '13px', padding: '9px 11px', borderRadius: '10px', backgroundColor: 'rgb(250, 247, 240)',
        boxSizing: 'border-box', fontFamily: 'ui-monospace, Menlo, monospace' }],
      ['#j_invite', { resize: 'vertical', minHeight: '50px' }],
      ['#s_pick', { borderRadius: '999px', fontWeight: '600', fontSize: '13px', padding: '9px 14px',
        whiteSpace: 'nowrap', cursor: 'pointer', backgroundColor: 'rgb(255, 255, 255)' }],
      ['#s_start', { backgroundColor: violet, color: 'rgb(255, 255, 255)', padding: '11px', borderRadius: '999px' }],
      ['#s_repoBox', { fontSize: '12px', backgroundColor: 'rgb(238, 236, 254)', color: violet, padding: '8px 10px',
        marginTop: '8px', wordBreak: 'break-all' }],
      ['#s_status', { textAlign: 'center', fontSize: '13px', marginTop: '10px', height: '18px', color: 'rgb(192, 58, 37)' }],
      ['#j_status', { color: 'rgb(43, 122, 68)' }],
      ['#s_repoHint', { fontSize: '12px', marginTop: '6px', color: 'rgb(43, 122, 68)' }],
      ['#goShare', { borderRadius: '16px', padding: '16px', marginBottom: '12px', flexDirection: 'column',
        textAlign: 'left', cursor: 'pointer' }],
      ['#goShare .t', { fontWeight: '700', fontSize: '15px' }],
      ['#goShare .d', { fontSize: '12px', color: 'rgb(107, 101, 96)' }],
      ['#sd_link', { fontSize: '11px', padding: '10px', marginTop: '10px', marginBottom: '10px', wordBreak: 'break-all' }],
      ['[data-back]', { fontSize: '12px', display: 'inline-block', marginBottom: '12px', color: 'rgb(107, 101, 96)' }],
      ['#r_coffee', { fontSize: '12px', color: violet, textDecorationLine: 'none', textAlign: 'center', marginTop: '18px' }],
      ['summary', { fontSize: '14px' }],
      ['#r_inviteOut', { display: 'none' }],
      ['#share .field', { marginBottom: '10px' }],
      ['#share .field:last-child', { marginBottom: '0px' }],
      ['.label', { letterSpacing: '1.32px' }],
      ['#reporting .row', { display: 'flex', marginTop: '10px' }],
      ['#reporting details', { marginTop: '14px' }],
      ['#reporting details + details', { marginTop: '6px' }],
      ['#reporting details > .card', { marginTop: '10px' }],
      ['#r_link', { backgroundColor: 'rgb(250, 247, 240)', borderTopColor: 'rgb(231, 225, 214)', borderRadius: '10px' }],
    ];
    for (const [selector, want] of table) {
      assert.deepEqual(await style(selector, Object.keys(want)), want, selector);
    }
    // Hover and focus: [how, selector, expected].
    const states = [
      ['hover', '#goShare', { borderTopColor: violet }],
      ['hover', '#s_pick', { borderTopColor: violet, color: violet }],
      ['hover', '#s_start', { backgroundColor: 'rgb(74, 66, 224)', color: 'rgb(255, 255, 255)' }],
      ['focus', '#s_user', { borderTopColor: violet, outlineStyle: 'none' }],
    ];
    for (const [how, selector, want] of states) {
      await page[how](selector);
      assert.deepEqual(await style(selector, Object.keys(want)), want, `${selector}:${how}`);
    }
    const layout = await page.evaluate(() => {
      const w = (id) => document.getElementById(id).getBoundingClientRect().width;
      return {
        pageWidth: document.documentElement.scrollWidth,
        primaryFull: w('s_start') === w('share'),
        rowShared: w('r_board') === w('r_switch'),
      };
    });
    assert.deepEqual(layout, { pageWidth: 480, primaryFull: true, rowShared: true });
  });
});

test('parseInvite reads links, queries, payloads and codes, and refuses the rest', async () => {
  await withPage({}, async (page) => {
    const invite = { url: 'http://b.example/', c: 'ABCD2345', r: 'github.com/q/alpha', n: 'yeva' };
    const payload = Buffer.from(JSON.stringify(invite)).toString('base64');
    const parsed = { code: 'ABCD2345', repo: 'github.com/q/alpha', inviteeName: 'yeva', url: 'http://b.example/' };
    const b64 = (s) => Buffer.from(s, 'latin1').toString('base64');
    const cases = [
      [`http://b.example/?join=${payload}`, parsed],
      [`  http://b.example/?join=${payload}\n`, parsed],
      [`?join=${payload}`, parsed],
      [`board?x=1&join=${payload}&y=2`, parsed],
      [`http://b.example/?join=${encodeURIComponent(payload)}`, parsed],
      [payload, parsed],
      [payload.replace(/=+$/, ''), parsed],
      [`${payload.slice(0, 20)}\n ${payload.slice(20)}`, parsed],
      ['abcd2345', { code: 'ABCD2345' }],
      ['  AbCd2345 ', { code: 'ABCD2345' }],
      ['http://b.example/?join=qwer7890', { code: 'QWER7890' }],
      [b64('{"c":"K","r":"ÿ"}'), { code: 'K', repo: 'ÿ' }],
      [b64('{"x":1}'), {}],
      [b64('5'), {}],
      ['ABCD23456', null],
      ['ABCD-234', null],
      ['?join=%E0%A4%A', null],
      ['?join=%ZZ', null],
      ['?join=%FF', null],
      [b64('not json'), null],
      [b64('null'), null],
      ['xjoin=ABCD2345', null],
      ['', null],
      ['   ', null],
      [undefined, null],
    ];
    for (const [text, want] of cases) {
      const got = await page.evaluate((t) => parseInvite(t), text);
      assert.deepEqual(got, want, `parseInvite(${JSON.stringify(text)})`);
    }
  });
});

test('invite and view links carry compact JSON as standard base64 and parse back', async () => {
  await withPage({}, async (page) => {
    const build = (url, code, repo, name) => page.evaluate(([u, c, r, n]) => {
      state.url = u;
      try {
        const link = inviteLink(c, r, n);
        return { link, back: parseInvite(link) };
      } catch (e) {
        return { error: `${e.name}: ${e.message}` };
      }
    }, [url, code, repo, name]);
    const payloadOf = (link) => Buffer.from(link.split('?join=')[1], 'base64').toString('latin1');

    const cases = [
      // [state url, prefix of the link, repo, invitee]
      ['http://127.0.0.1:1', 'http://127.0.0.1:1/?join=', 'github.com/q/alpha', 'yeva'],
      ['http://127.0.0.1:1/', 'http://127.0.0.1:1/?join=', 'a>>>', 'ÿÿÿ'],
      ['http://127.0.0.1:1//', 'http://127.0.0.1:1//?join=', '', undefined],
    ];
    for (const [url, prefix, repo, name] of cases) {
      const { link, back } = await build(url, 'ABCD2345', repo, name);
      assert.ok(link.startsWith(prefix), link);
      assert.equal(payloadOf(link), JSON.stringify({ url, c: 'ABCD2345', r: repo, n: name ?? '' }));
      assert.deepEqual(back, { code: 'ABCD2345', repo, inviteeName: name ?? '', url });
      assert.doesNotMatch(link, /%/);
    }
    // Standard alphabet, unescaped in the link.
    const { link } = await build('http://127.0.0.1:1/', 'ABCD2345', 'a>>>', 'ÿÿÿ');
    assert.match(link.split('?join=')[1], /\+.*\/|\/.*\+/);

    const view = await page.evaluate(() => {
      state.url = 'http://127.0.0.1:1/';
      return viewLink('v.t0k3n');
    });
    assert.equal(view, `http://127.0.0.1:1/?join=${Buffer.from('{"t":"v.t0k3n"}').toString('base64')}`);

    // One byte per character: text beyond U+00FF cannot go into a link.
    const wide = await build('http://127.0.0.1:1', 'ABCD2345', 'git.example/日本', '');
    assert.match(wide.error, /^InvalidCharacterError/);
  });
});

test('welcome, back links and the validation messages in order, with nothing sent', async () => {
  await withPage({ config: { url: nowhere } }, async (page) => {
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await waitForView(page, 'welcome');

    await page.click('#goShare');
    assert.deepEqual(await shownViews(page), ['share']);
    await page.click('#share [data-back]');
    assert.deepEqual(await shownViews(page), ['welcome']);
    await page.click('#goJoin');
    assert.deepEqual(await shownViews(page), ['join']);
    await page.click('#join [data-back]');
    assert.deepEqual(await shownViews(page), ['welcome']);

    const flows = [
      ['#goShare', '#s_start', 's_status', [
        [null, 'Add your name.'],
        [['#s_user', '  lumo  '], 'Pick the project folder.'],
      ]],
      ['#goJoin', '#j_join', 'j_status', [
        [null, 'Paste a valid invite first.'],
        [['#j_invite', 'not an invite'], 'Paste a valid invite first.'],
        [['#j_invite', 'abcd2345'], 'Add your name.'],
        [['#j_user', ' yeva '], 'Pick the repo folder.'],
      ]],
    ];
    for (const [open, button, status, steps] of flows) {
      await page.click(open);
      for (const [fill, message] of steps) {
        if (fill) await page.fill(...fill);
        await page.click(button);
        await waitForText(page, status, message);
        assert.equal(await classOf(page, status), 'status warn');
      }
      await page.click(`${open === '#goShare' ? '#share' : '#join'} [data-back]`);
    }
    assert.deepEqual((await calls(page)).map((c) => c.name), ['get_config']);
    assert.deepEqual(requests.filter((u) => !u.startsWith(server.origin)), []);
  });
});

test('choosing a folder probes it, fills the repo box and checks it against the invite', async () => {
  const repos = {
    '/w/alpha': { repo: 'github.com/q/alpha', branch: '', dirty: 3 },
    '/w/beta': { repo: 'github.com/q/beta', branch: 'dev', dirty: 0 },
  };
  await withPage({ config: { url: nowhere, ignore: '*.pem' }, repos }, async (page) => {
    await page.click('#goShare');
    await queuePick(page, '/w/alpha');
    await page.click('#s_pick');
    await waitForText(page, 's_repoBox', 'github.com/q/alpha  ·  ?  ·  3 dirty files');
    await waitForText(page, 's_repoHint', '✓ Looks good.');
    assert.equal(await classOf(page, 's_repoHint'), 'hint ok');
    assert.deepEqual((await calls(page, 'repo_info')).map((c) => c.args), [{ path: '/w/alpha', ignore: '*.pem' }]);

    // Cancelling leaves no folder chosen, but the earlier box stays.
    await page.click('#s_pick');
    await page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === 'pick_folder').length === 2);
    await page.fill('#s_user', 'lumo');
    await page.click('#s_start');
    await waitForText(page, 's_status', 'Pick the project folder.');
    assert.equal(await textOf(page, 's_repoBox'), 'github.com/q/alpha  ·  ?  ·  3 dirty files');

    // Join: the invite names a repo; a different folder only warns.
    const invite = (r, n) => Buffer.from(JSON.stringify({ url: 'http://x', c: 'ABCD2345', r, n })).toString('base64');
    await page.click('#share [data-back]');
    await page.click('#goJoin');
    await page.fill('#j_invite', invite('github.com/q/alpha', 'yeva'));
    await waitForText(page, 'j_repoHint', 'Invite is for github.com/q/alpha. Pick that folder.');
    assert.equal(await classOf(page, 'j_repoHint'), 'hint');
    assert.equal(await page.inputValue('#j_user'), 'yeva');

    const picks = [
      ['/w/beta', 'github.com/q/beta  ·  dev  ·  0 dirty files', 'hint warn',
        '⚠ This folder is "github.com/q/beta" but the invite is for "github.com/q/alpha". Pick the matching repo.'],
      ['/w/alpha', 'github.com/q/alpha  ·  ?  ·  3 dirty files', 'hint ok', '✓ Looks good.'],
    ];
    for (const [path, box, cls, hint] of picks) {
      await queuePick(page, path);
      await page.click('#j_pick');
      await waitForText(page, 'j_repoBox', box);
      await waitForText(page, 'j_repoHint', hint);
      assert.equal(await classOf(page, 'j_repoHint'), cls);
    }

    // A name already typed is kept; an invite without a repo clears the hint.
    await page.fill('#j_user', 'mira');
    await page.fill('#j_invite', invite('', 'yeva'));
    await waitForText(page, 'j_repoHint', '');
    assert.equal(await page.inputValue('#j_user'), 'mira');
  });
});

test('a typed or pasted folder path goes through the same probe; one without a repository is not taken', async () => {
  const repos = {
    '/w/alpha': { repo: 'github.com/q/alpha', branch: 'main', dirty: 1 },
    '/w/beta': { repo: 'github.com/q/beta', branch: 'dev', dirty: 0 },
  };
  await withPage({ config: { url: nowhere }, repos, picks: ['/w/beta'] }, async (page) => {
    await page.click('#goShare');
    await page.fill('#s_user', 'lumo');
    // [typed, box, hint, hint class]; each is committed with Enter.
    const cases = [
      [' /w/alpha ', 'github.com/q/alpha  ·  main  ·  1 dirty file', '✓ Looks good.', 'hint ok'],
      ['/no/such/folder', null, '⚠ No git repository at this path.', 'hint warn'],
    ];
    for (const [typed, box, hint, cls] of cases) {
      await page.fill('#s_path', typed);
      await page.press('#s_path', 'Enter');
      await waitForText(page, 's_repoHint', hint);
      assert.equal(await classOf(page, 's_repoHint'), cls);
      if (box) assert.equal(await textOf(page, 's_repoBox'), box);
      else assert.equal(await page.$eval('#s_repoBox', (e) => getComputedStyle(e).display), 'none');
    }
    assert.deepEqual((await calls(page, 'repo_info')).map((c) => c.args.path), ['/w/alpha', '/no/such/folder']);
    await page.click('#s_start');
    await waitForText(page, 's_status', 'Pick the project folder.');

    // The dialog's choice lands in the field too.
    await page.click('#s_pick');
    await waitForText(page, 's_repoBox', 'github.com/q/beta  ·  dev  ·  0 dirty files');
    assert.equal(await page.inputValue('#s_path'), '/w/beta');

    // Join: a typed folder of another repository than the invite's only warns.
    const invite = Buffer.from(JSON.stringify({ url: 'http://x', c: 'ABCD2345', r: 'github.com/q/alpha', n: 'yeva' }))
      .toString('base64');
    await page.click('#share [data-back]');
    await page.click('#goJoin');
    await page.fill('#j_invite', invite);
    await page.fill('#j_path', '/w/beta');
    await page.press('#j_path', 'Enter');
    await waitForText(page, 'j_repoHint',
      '⚠ This folder is "github.com/q/beta" but the invite is for "github.com/q/alpha". Pick the matching repo.');
  });
});

test('a broken invite text keeps the last valid one until "Join a project" forgets it', async () => {
  await withPage({ config: { url: nowhere } }, async (page) => {
    const payload = Buffer.from(JSON.stringify({ url: 'http://x', c: 'ABCD2345', r: 'r1', n: 'yeva' }))
      .toString('base64');
    await page.click('#goJoin');
    await page.fill('#j_invite', payload);
    await waitForText(page, 'j_repoHint', 'Invite is for r1. Pick that folder.');
    await page.fill('#j_invite', `${payload}%%`);
    await page.fill('#j_user', '');
    // The earlier invite stays in force, and its invitee name stands in for an empty name.
    await page.click('#j_join');
    await waitForText(page, 'j_status', 'Pick the repo folder.');
    assert.equal(await textOf(page, 'j_repoHint'), 'Invite is for r1. Pick that folder.');

    await page.click('#join [data-back]');
    await page.click('#goJoin');
    assert.equal(await page.inputValue('#j_invite'), `${payload}%%`);
    await page.click('#j_join');
    await waitForText(page, 'j_status', 'Paste a valid invite first.');
  });
});

test('load shows welcome, or the reporting view after the probe for a set-up user', async () => {
  const cases = [
    [{}, 'welcome'],
    [{ token: 't', user: 'lumo' }, 'welcome'],
    [{ repo_path: '/w/alpha' }, 'welcome'],
  ];
  for (const [config, view] of cases) {
    await withPage({ config: { url: nowhere, ...config } }, async (page) => {
      await page.waitForFunction(() => window.__stub.calls.length > 0);
      await waitForView(page, view);
      assert.deepEqual((await calls(page)).map((c) => c.name), ['get_config']);
    });
  }

  await withPage(setUp({ user: '' }), async (page) => {
    await waitForView(page, 'reporting');
    await waitForText(page, 'r_msg', 'github.com/q/alpha as (you) - check the menu bar.');
    await waitForText(page, 'r_repoBox', 'github.com/q/alpha  ·  main  ·  2 reported files');
    assert.equal(await page.inputValue('#r_ignore'), '.env*');
    assert.deepEqual((await calls(page, 'repo_info')).map((c) => c.args), [{ path: '/w/alpha', ignore: '.env*' }]);
    const members = await page.waitForFunction(() => document.getElementById('r_members').textContent);
    assert.match(await members.jsonValue(), /^Could not load members: Failed to fetch$/);
  });

  // A probe that takes long (git in a large working copy) does not hold the view back; an
  // invite asked for meanwhile waits for the repository it names.
  await withPage({ ...setUp(), hold: ['repo_info'] }, async (page) => {
    await waitForView(page, 'reporting');
    await page.waitForFunction(() => window.__stub.held.length === 1);
    assert.equal(await textOf(page, 'r_msg'), '');
    assert.equal(await page.$eval('#r_repoBox', (e) => getComputedStyle(e).display), 'none');
    await page.click('#r_invite');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await textOf(page, 'r_msg'), '', 'the invite waits for the probe');
    await releaseCommand(page, 'repo_info');
    await waitForText(page, 'r_repoBox', 'github.com/q/alpha  ·  main  ·  2 reported files');
    await waitForText(page, 'r_msg', 'Could not create invite: Failed to fetch');
  });

  // A probe that fails is ignored: the view still opens, the box stays hidden.
  await withPage({ ...setUp(), fail: { repo_info: 'git is gone' } }, async (page) => {
    await waitForView(page, 'reporting');
    await waitForText(page, 'r_msg', '(repo) as lumo - check the menu bar.');
    assert.equal(await page.$eval('#r_repoBox', (e) => getComputedStyle(e).display), 'none');
  });
});

test('privacy patterns and "Switch project" store the settings; failures to store show nothing', async () => {
  await withPage(setUp(), async (page) => {
    await waitForView(page, 'reporting');
    await page.click('summary >> text=Privacy - hide sensitive paths');

    await failCommand(page, 'save_config', 'disk full');
    await page.fill('#r_ignore', '  *.pem, secrets/  ');
    await page.click('#r_saveIgnore');
    await page.waitForFunction(() => window.__stub.calls.some((c) => c.name === 'save_config'));
    await page.waitForTimeout(50);
    assert.equal(await textOf(page, 'r_ignoreHint'), '');

    await failCommand(page, 'save_config', null);
    await page.click('#r_saveIgnore');
    await waitForText(page, 'r_ignoreHint', '✓ Saved - applies on the next report.');
    assert.equal(await classOf(page, 'r_ignoreHint'), 'hint ok');
    assert.deepEqual(await storedConfig(page),
      { url: nowhere, token: 'tok-1', user: 'lumo', repo_path: '/w/alpha', ignore: '*.pem, secrets/', notify_collisions: true, notify_same_file: false, count_same_lines_only: false, check_upstream: true });
    const saved = await calls(page, 'save_config');
    assert.deepEqual(Object.keys(saved.at(-1).args), ['config']);
    assert.deepEqual(Object.keys(saved.at(-1).args.config), ['url', 'token', 'user', 'repo_path', 'ignore', 'notify_collisions', 'notify_same_file', 'count_same_lines_only', 'check_upstream']);

    // Switching fails to store: the view stays.
    await failCommand(page, 'save_config', 'disk full');
    await page.click('#r_switch');
    await page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === 'save_config').length === 3);
    await page.waitForTimeout(50);
    assert.deepEqual(await shownViews(page), ['reporting']);

    await failCommand(page, 'save_config', null);
    await page.click('#r_switch');
    await waitForView(page, 'welcome');
    assert.deepEqual(await storedConfig(page),
      { url: nowhere, token: '', user: 'lumo', repo_path: '', ignore: '*.pem, secrets/', notify_collisions: true, notify_same_file: false, count_same_lines_only: false, check_upstream: true });
  });
});

test('an empty server setting falls back to DEFAULT_URL, which is stored back', async () => {
  // Served the way the app's build embeds it, with its own default origin.
  const embedded = await startPageServer({ defaultUrl: nowhere });
  const p = await openPage(browser, embedded.url, { ...setUp({ url: '' }) });
  try {
    await waitForView(p.page, 'reporting');
    const requests = [];
    p.page.on('request', (r) => requests.push(r.url()));
    await p.page.click('#r_invite');
    await waitForText(p.page, 'r_msg', 'Could not create invite: Failed to fetch');
    assert.deepEqual(requests, [`${nowhere}/invites`]);
    await p.page.click('#r_switch');
    await waitForView(p.page, 'welcome');
    assert.equal((await storedConfig(p.page)).url, nowhere);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
    await embedded.close();
  }
});
