// Draws each view of the settings page (480 x 600) and of the board page into PNG files, in the
// light and the dark scheme, for looking at. This draws the pages; it tests nothing.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { launchChromium } from './chromium.mjs';
import { startPageServer } from './page-server.mjs';
import { eachSettingsView, eachBoardPageView } from './page-view-flows.mjs';

const outDir = process.argv[2] || path.resolve(process.env.TARNWICK_BUILD_DIR || 'build/test', 'page-views');
mkdirSync(outDir, { recursive: true });

const server = await startPageServer();
const browser = await launchChromium();
const shots = [];
async function draw(name, page, fullPage) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    const file = path.join(outDir, `${name}${scheme === 'dark' ? '-dark' : ''}.png`);
    await page.screenshot({ path: file, fullPage });
    shots.push(file);
  }
}
try {
  const errors = await eachSettingsView(browser, server.url, (name, page) => draw(name, page, false));
  for (const [name, list] of Object.entries(errors)) console.error(`${name}: page errors: ${list.join('; ')}`);
  await eachBoardPageView(browser, (name, page) => draw(name, page, true));
} finally {
  await browser.close();
  await server.close();
}
console.log(shots.join('\n'));
