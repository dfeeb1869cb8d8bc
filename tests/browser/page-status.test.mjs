// The reporting view's live status: what the last cycle learned, redrawn as cycles pass,
// with every name and path from teammates kept as text; and the notification switch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from './lib/chromium.mjs';
import { startPageServer, deadOrigin } from './lib/page-server.mjs';
import { openPage, waitForView, calls, storedConfig, setCycleStatus, failCommand } from './lib/page-bridge.mjs';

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
      { path: 'src/<i>parser</i>.c', teammates: [markup] },
      { path: 'src/lexer.c', teammates: [markup] },
    ],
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
  overlaps: [...document.querySelectorAll('#r_overlaps li')].map((li) => li.textContent),
  team: [...document.querySelectorAll('#r_team li')].map((li) => [li.textContent, li.className]),
}));

test('the live status shows the last cycle literally and follows new cycles without a reload', async () => {
  await withReporting({ status: collision }, async (page) => {
    await page.waitForFunction(() => document.querySelectorAll('#r_overlaps li').length === 2);
    assert.deepEqual(await live(page), {
      light: '\u{1F534} 2',
      text: '2 of your files also changed by teammates',
      overlaps: [`src/<i>parser</i>.c — ${markup}`, `src/lexer.c — ${markup}`],
      team: [[`${markup}on <b>fix</b> · 3 file(s)`, 'hot'], ['evebranch unknown · 0 file(s)', '']],
    });
    assert.equal(await page.$$eval('#r_live img, #r_live b, #r_live i', (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);

    // The next cycle: the overlap is gone. Same page, no reload.
    await page.evaluate(() => { window.samePage = true; });
    await setCycleStatus(page, {
      cycle: 4,
      status: { title: '\u{1F7E1} 1', reachable: true, teammates: [{ name: 'eve', branch: 'main', files: 1 }], overlaps: [] },
    });
    await page.waitForFunction(() => document.getElementById('r_light').textContent === '\u{1F7E1} 1', null, { timeout: 5000 });
    assert.deepEqual(await live(page), {
      light: '\u{1F7E1} 1',
      text: '1 teammate(s) active, no overlap',
      overlaps: [],
      team: [['eveon main · 1 file(s)', '']],
    });
    assert.equal(await page.evaluate(() => window.samePage), true);

    await setCycleStatus(page, { cycle: 5, status: { title: '\u26AA\uFE0F', reachable: false, teammates: [], overlaps: [] } });
    await page.waitForFunction(() => document.getElementById('r_liveText').textContent === 'The board cannot be reached.', null, { timeout: 5000 });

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
