// Renders the avatar and the window icons from mascot.svg with the system's Chromium.
// Run by hand when the artwork changes; the PNGs are committed.
import { chromium } from 'playwright-core';
import { readFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));
const bird = readFileSync(join(here, 'mascot.svg'), 'utf8').replace(/<svg[^>]*>|<\/svg>/g, '');

function tile(size) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 100 100">
    <rect x="1" y="1" width="98" height="98" rx="22" fill="#4c3b32"/>
    <circle cx="50" cy="54" r="40" fill="#5b4a40"/>
    <g transform="translate(9 6) scale(.82)">${bird}</g></svg>`;
}

const outputs = [
  [join(here, '../src/assets/harvenorquist-avatar-small.png'), 144],
  [join(here, 'icons/32x32.png'), 32],
  [join(here, 'icons/128x128.png'), 128],
  [join(here, 'icons/128x128@2x.png'), 256],
];

mkdirSync(join(here, 'icons'), { recursive: true });
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const page = await browser.newPage();
const render = async (size) => {
  await page.setViewportSize({ width: size, height: size });
  await page.setContent(`<html><body style="margin:0;background:transparent">${tile(size)}</body></html>`);
  return page.locator('svg').screenshot({ omitBackground: true });
};
for (const [file, size] of outputs) writeFileSync(file, await render(size));
await browser.close();
