// The reporting view's live status: what the last cycle learned, redrawn as cycles pass,
// with every name and path from teammates kept as text; and the notification switch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from './lib/chromium.mjs';
import { startPageServer, deadOrigin } from './lib/page-server.mjs';
import { openPage, waitForView, waitForText, textOf, calls, storedConfig, setCycleStatus, failCommand } from './lib/page-bridge.mjs';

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

const markup = '<img src=x onerror="window.pwned=1">';
const collision = {
  cycle: 3,
  status: {
    title: '\u{1F534} 2',
    reachable: true,
    teammates: [
      { name: markup, branch: '<b>fix</b>', files: 3 },
      { name: 'eve', branch: '', files: 0 },
    ],
    overlaps: [
      { path: 'src/<i>parser</i>.c', teammates: [markup], grade: 'same lines',
        shares: [{ name: markup, grade: 'same lines', text: 'same lines 40–52' }] },
      { path: 'src/lexer.c', teammates: [markup], grade: 'same file',
        shares: [{ name: markup, grade: 'same file', text: 'other lines' }] },
    ],
  },
  upstream_check: 1,
  upstream: {
    upstream: 'origin/main', failure: '', commits: [{ author: '<b>bob</b>', subject: 'Fix', files: ['src/lexer.c'] }],
    conflicts: ['src/lexer.c'], message: 'origin/main has 1 commit that would conflict with your changes in src/lexer.c (<b>bob</b>: Fix)',
  },
};

async function withReporting(options, body) {
  const p = await openPage(browser, server.url, {
    config: { url: nowhere, token: 't', user: 'lumo', repo_path: '/w/a', ignore: '' },
    ...options,
  });
  try {
    await waitForView(p.page, 'reporting');
    await body(p.page);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
}

const live = (page) => page.evaluate(() => ({
  light: document.getElementById('r_light').textContent,
  text: document.getElementById('r_liveText').textContent,
  upstream: document.getElementById('r_upstream').textContent,
  overlaps: [...document.querySelectorAll('#r_overlaps li')].map((li) => li.textContent),
  team: [...document.querySelectorAll('#r_team li')].map((li) => [li.textContent, li.className]),
}));

test('the live status shows the last cycle literally and follows new cycles without a reload', async () => {
  await withReporting({ status: collision }, async (page) => {
    await page.waitForFunction(() => document.querySelectorAll('#r_overlaps li').length === 2);
    assert.deepEqual(await live(page), {
      light: '\u{1F534} 2',
      text: '2 of your files also changed by teammates, 1 on the same lines',
      upstream: 'origin/main has 1 commit that would conflict with your changes in src/lexer.c (<b>bob</b>: Fix)',
      overlaps: [`src/<i>parser</i>.c — ${markup} (same lines 40–52)`, `src/lexer.c — ${markup} (other lines)`],
      team: [[`${markup}on <b>fix</b> · 3 files`, 'hot'], ['evebranch unknown · 0 files', '']],
    });
    assert.equal(await page.$$eval('#r_live img, #r_live b, #r_live i', (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);

    // The next cycle: the overlap is gone. Same page, no reload.
    await page.evaluate(() => { window.samePage = true; });
    await setCycleStatus(page, {
      cycle: 4,
      status: { title: '\u{1F7E1} 1', reachable: true, teammates: [{ name: 'eve', branch: 'main', files: 1 }], overlaps: [] },
      upstream_check: 2,
      upstream: { upstream: 'origin/main', failure: 'origin cannot be reached (Could not resolve host)', commits: [], conflicts: [], message: '' },
    });
    await page.waitForFunction(() => document.getElementById('r_light').textContent === '\u{1F7E1} 1', null, { timeout: 5000 });
    assert.deepEqual(await live(page), {
      light: '\u{1F7E1} 1',
      text: '1 teammate active, no overlap',
      upstream: 'Upstream: origin cannot be reached (Could not resolve host)',
      overlaps: [],
      team: [['eveon main · 1 file', '']],
    });
    assert.equal(await page.evaluate(() => window.samePage), true);

    await setCycleStatus(page, { cycle: 5, status: { title: '\u26AA\uFE0F', reachable: false, teammates: [], overlaps: [] } });
    await page.waitForFunction(() => document.getElementById('r_liveText').textContent === 'The board cannot be reached.', null, { timeout: 5000 });
    // An error answer says why, e.g. what to do about a refused token.
    await setCycleStatus(page, { cycle: 55, status: { title: '\u26AA\uFE0F', reachable: false, teammates: [], overlaps: [],
      board_failure: 'the board refused this computer\'s token (HTTP 401): join again' } });
    await page.waitForFunction(() => document.getElementById('r_liveText').textContent ===
      'The board refused this computer\'s token (HTTP 401): join again.', null, { timeout: 5000 });

    // A failed look says why.
    await setCycleStatus(page, {
      cycle: 6,
      status: { title: '\u26AA\uFE0F', reachable: true, look_failure: 'the working copy /w/a cannot be read: the folder is missing', teammates: [], overlaps: [] },
    });
    await page.waitForFunction(() => document.getElementById('r_liveText').textContent === 'The working copy /w/a cannot be read: the folder is missing.', null, { timeout: 5000 });

    // Without an answer the last known overlaps are listed as such, with their time.
    const knownAt = new Date(2031, 4, 6, 7, 8).getTime();
    await setCycleStatus(page, { cycle: 7, status: { ...collision.status, title: '\u26AA\uFE0F', reachable: false, known_at: knownAt } });
    await page.waitForFunction(() => document.getElementById('r_live').classList.contains('stale'), null, { timeout: 5000 });
    const stale = await live(page);
    assert.equal(stale.text, 'The board cannot be reached. Last known at 2031-05-06 07:08:');
    assert.equal(stale.overlaps.length, 2);
    await setCycleStatus(page, collision);
    await page.waitForFunction(() => !document.getElementById('r_live').classList.contains('stale'), null, { timeout: 5000 });
  });
});

// Seen in a team trial: at 320 px "🔴" and its number broke onto two lines and a long branch
// name pushed the page sideways; "0 reported file(s)" stayed 0 while files were changed.
test('at 320 px the live status fits, and the count of reported files follows each cycle', async () => {
  const longBranch = `feature/${'a-very-long-branch-name-'.repeat(4)}end`;
  const repos = { '/w/a': { repo: 'github.com/q/alpha', branch: 'main', dirty: 0 } };
  await withReporting({ repos }, async (page) => {
    await page.setViewportSize({ width: 320, height: 640 });
    await waitForText(page, 'r_repoBox', 'github.com/q/alpha  ·  main  ·  0 reported files');
    await setCycleStatus(page, {
      cycle: 9,
      status: { ...collision.status, title: '\u{1F534} 13', collisions: 3, changed: 4,
        teammates: [{ name: 'bob', branch: longBranch, files: 1 }, ...collision.status.teammates] },
    });
    await waitForText(page, 'r_repoBox', 'github.com/q/alpha  ·  main  ·  4 reported files');
    assert.equal(await textOf(page, 'r_liveText'), '2 of your files also changed by teammates (3 collisions), 1 on the same lines');
    const layout = await page.evaluate(() => {
      const range = document.createRange();
      range.selectNodeContents(document.getElementById('r_light'));
      return { lightLines: range.getClientRects().length, pageWidth: document.documentElement.scrollWidth };
    });
    assert.deepEqual(layout, { lightLines: 1, pageWidth: 320 });

    // A cycle without an answer keeps the count of the last look it made.
    await setCycleStatus(page, { cycle: 10, status: { title: '\u26AA\uFE0F', reachable: true, look_failure: 'the working copy /w/a cannot be read: gone', changed: 0, teammates: [], overlaps: [] } });
    await waitForText(page, 'r_liveText', 'The working copy /w/a cannot be read: gone.');
    assert.equal(await textOf(page, 'r_repoBox'), 'github.com/q/alpha  ·  main  ·  4 reported files');
  });
});

test('"Notify me about collisions" starts from the settings and stores each change', async () => {
  await withReporting({}, async (page) => {
    assert.equal(await page.isChecked('#r_notify'), true);
    assert.equal(await page.textContent('#r_liveText'), 'Waiting for the first report…');
    await page.uncheck('#r_notify');
    await page.waitForFunction(() => window.__stub.config.notify_collisions === false);
    assert.equal((await calls(page, 'save_config')).at(-1).args.config.notify_collisions, false);

    // A failed store puts the switch back.
    await failCommand(page, 'save_config', 'disk full');
    await page.click('#r_notify');
    await page.waitForFunction(() => document.getElementById('r_notify').checked === false);
    assert.equal((await storedConfig(page)).notify_collisions, false);
  });
  await withReporting({ config: { url: nowhere, token: 't', user: 'lumo', repo_path: '/w/a', ignore: '', notify_collisions: false } },
    async (page) => assert.equal(await page.isChecked('#r_notify'), false));
});

test('the three collision switches start from the settings (defaults when missing) and store each change', async () => {
  const switches = [['r_notifyFile', 'notify_same_file', false], ['r_countLines', 'count_same_lines_only', false], ['r_upstreamCheck', 'check_upstream', true]];
  await withReporting({}, async (page) => {
    await page.click('summary:text("Collision warnings")');
    for (const [id, key, initial] of switches) {
      assert.equal(await page.isChecked(`#${id}`), initial, id);
      await page.click(`#${id}`);
      await page.waitForFunction(([k, v]) => window.__stub.config[k] === v, [key, !initial]);
      assert.equal((await calls(page, 'save_config')).at(-1).args.config[key], !initial);
    }
  });
  await withReporting({ config: { url: nowhere, token: 't', user: 'lumo', repo_path: '/w/a', ignore: '', notify_same_file: true, count_same_lines_only: true, check_upstream: false } },
    async (page) => {
      for (const [id, , initial] of switches) assert.equal(await page.isChecked(`#${id}`), !initial, id);
    });
});

test('the upstream line names the untracked files the check left out', async () => {
  await withReporting({ status: { ...collision, upstream: { ...collision.upstream, left_out: ['big.iso', 'x<b>.bin'] } } },
    async (page) => {
      await page.waitForFunction(() => document.getElementById('r_upstream').textContent.includes('Left out'));
      assert.equal((await live(page)).upstream, `${collision.upstream.message}. Left out, untracked and over 10 MB: big.iso, x<b>.bin`);
    });
});
