// Both pages against axe-core's rules on every view, in the light and the dark scheme; the
// settings page's flows by keyboard alone; its folder fields on a 320 px wide screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from './lib/chromium.mjs';
import { startPageServer } from './lib/page-server.mjs';
import { openPage, waitForView, waitForText, textOf } from './lib/page-bridge.mjs';
import { eachSettingsView, eachBoardPageView, cannedBoard, REPOS, BOARD } from './lib/page-view-flows.mjs';
import { seriousViolations } from './lib/axe.mjs';

let browser;
let server;

before(async () => {
  server = await startPageServer();
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// Every view's violations in both schemes, by "view (scheme)".
async function checkBoth(found, name, page) {
  for (const scheme of ['light', 'dark']) {
    const violations = await seriousViolations(page, scheme);
    if (violations.length) found[`${name} (${scheme})`] = violations;
  }
}

test('no view of the settings page has a serious or critical axe-core violation, light or dark', async () => {
  const found = {};
  const errors = await eachSettingsView(browser, server.url, (name, page) => checkBoth(found, name, page));
  assert.deepEqual(found, {});
  assert.deepEqual(errors, {}, 'uncaught errors in the page');
});

test('no view of the board page has a serious or critical axe-core violation, light or dark', async () => {
  const found = {};
  await eachBoardPageView(browser, (name, page) => checkBoth(found, name, page));
  assert.deepEqual(found, {});
});

// Moves the focus with Tab (at most 40 presses) until it is on `selector`: proof that the
// keyboard reaches it in the page's order.
async function tabTo(page, selector) {
  for (let i = 0; i < 40; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) return;
    await page.keyboard.press('Tab');
  }
  const at = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80));
  assert.fail(`Tab never reaches ${selector} (focus on ${at})`);
}

async function keyboardPage(options) {
  const p = await openPage(browser, server.url, { repos: REPOS, prepare: cannedBoard, ...options });
  return p;
}

test('sharing, joining and the reporting view work from the keyboard alone', async () => {
  const share = await keyboardPage({ picks: ['/home/lumo/src/tarnwick'] });
  try {
    const { page } = share;
    await waitForView(page, 'welcome');
    await tabTo(page, '#goShare');
    await page.keyboard.press('Enter');
    await waitForView(page, 'share');
    await tabTo(page, '#s_user');
    await page.keyboard.type('lumo');
    await tabTo(page, '#s_pick');
    await page.keyboard.press('Enter');
    await waitForText(page, 's_repoHint', '✓ Looks good.');
    await tabTo(page, '#s_serverChange');
    await page.keyboard.press('Enter');
    await tabTo(page, '#s_server');
    assert.equal(await page.inputValue('#s_server'), BOARD);
    await tabTo(page, '#s_start');
    await page.keyboard.press('Enter');
    await waitForView(page, 'shareDone');
    await tabTo(page, '#sd_copy');
    await page.keyboard.press('Enter');
    await waitForText(page, 'sd_copyHint', '✓ Copied - send it to your teammate.');
    await tabTo(page, '#sd_done');
    await page.keyboard.press('Enter');
    await waitForView(page, 'reporting');

    await tabTo(page, '#r_autostart');
    const autostart = await page.evaluate(() => window.__stub.autostart);
    await page.keyboard.press('Space');
    await page.waitForFunction((was) => window.__stub.autostart === !was
      && document.getElementById('r_autostart').checked === !was, autostart);
    await tabTo(page, '#r_invite');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('r_inviteOut').classList.contains('hidden'));
    await tabTo(page, '#reporting details:first-of-type summary');
    await page.keyboard.press('Enter');
    await tabTo(page, '#r_ignore');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('.env*, secrets/');
    await tabTo(page, '#r_saveIgnore');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__stub.config.ignore === '.env*, secrets/');
    await tabTo(page, '#r_switch');
    await page.keyboard.press('Enter');
    await waitForView(page, 'welcome');
    assert.deepEqual(share.errors, []);
  } finally {
    await share.close();
  }

  const join = await keyboardPage({ picks: ['/home/lumo/src/tarnwick'] });
  try {
    const { page } = join;
    await waitForView(page, 'welcome');
    await tabTo(page, '#goJoin');
    await page.keyboard.press('Enter');
    await waitForView(page, 'join');
    // Back and in again: the way back is a keyboard stop too.
    await tabTo(page, '#join [data-back]');
    await page.keyboard.press('Enter');
    await waitForView(page, 'welcome');
    await tabTo(page, '#goJoin');
    await page.keyboard.press('Enter');
    await waitForView(page, 'join');
    await tabTo(page, '#j_invite');
    const invite = { url: BOARD, c: 'K7QP2M9X', r: 'github.com/quillfen/tarnwick', n: 'yeva' };
    await page.keyboard.insertText(`${BOARD}/?join=${Buffer.from(JSON.stringify(invite)).toString('base64')}`);
    await tabTo(page, '#j_user');
    assert.equal(await page.inputValue('#j_user'), 'yeva');
    await tabTo(page, '#j_pick');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('j_repoHint').textContent !== '');
    await tabTo(page, '#j_join');
    await page.keyboard.press('Enter');
    await waitForView(page, 'reporting');
    assert.match(await textOf(page, 'r_msg'), /yeva|github\.com\/quillfen\/tarnwick/);
    assert.deepEqual(join.errors, []);
  } finally {
    await join.close();
  }
});

test('on a 320 px wide screen the folder fields keep their room and nothing runs off the side', async () => {
  const p = await keyboardPage({});
  try {
    const { page } = p;
    await page.setViewportSize({ width: 320, height: 640 });
    for (const [open, view, field, button] of [['#goShare', 'share', 's_path', 's_pick'], ['#goJoin', 'join', 'j_path', 'j_pick']]) {
      await waitForView(page, 'welcome');
      await page.click(open);
      await waitForView(page, view);
      const layout = await page.evaluate(([f, b]) => {
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        const card = document.getElementById(f).closest('.card').getBoundingClientRect();
        return {
          fieldFillsTheCard: box(f).width >= card.width - 40,
          buttonInside: box(b).right <= card.right && box(b).left >= card.left,
          pageWidth: document.documentElement.scrollWidth,
        };
      }, [field, button]);
      assert.deepEqual(layout, { fieldFillsTheCard: true, buttonInside: true, pageWidth: 320 }, view);
      await page.click(`#${view} [data-back]`);
    }
  } finally {
    await p.close();
  }
});
