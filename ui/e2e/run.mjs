// End-to-end tests: the built page, served on 127.0.0.1 under its content security
// policy, driven in the system's Chromium. Prints one line per case and a JSON summary.
import { chromium } from 'playwright-core';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from './server.mjs';
import { tests } from './tests.mjs';
import { tests as viewTests } from './views.mjs';
import { tests as matrixTests } from './matrix.mjs';
import { tests as benchTests } from './bench.mjs';
import { tests as layoutTests } from './layout.mjs';
import { tests as sessionTests } from './sessions.mjs';
import { tests as textTests } from './texts.mjs';
import { tests as arrivalTests } from './arrivals.mjs';
import { useBridge } from './bridge.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, '../dist');
const shots = resolve(process.env.BRENVIK_SCREENSHOTS || join(here, '../../build/screenshots'));
const summaryFile = process.env.E2E_SUMMARY || '';
const only = process.env.E2E_ONLY || '';
mkdirSync(shots, { recursive: true });

const server = await serve(dist);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  // Playwright gives every launch a fresh, throw-away profile directory.
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    // A working microphone for dictation: a fake device, allowed without asking.
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
  ],
});

let passed = 0;
let failed = 0;
for (const t of [...tests, ...viewTests, ...layoutTests, ...matrixTests, ...sessionTests, ...textTests, ...arrivalTests, ...benchTests]) {
  if (only && !t.name.includes(only)) continue;
  const context = await browser.newContext({
    viewport: t.viewport ?? { width: 1280, height: 800 },
    colorScheme: t.colorScheme ?? 'light',
    reducedMotion: t.reducedMotion ?? 'no-preference',
    locale: t.locale ?? 'en-US',
    hasTouch: t.hasTouch ?? false,
    isMobile: t.isMobile ?? false,
  });
  const problems = [];
  // Nothing but the local server may be reached.
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1' || url.protocol === 'data:' || url.protocol === 'blob:') return route.continue();
    problems.push(`request off 127.0.0.1: ${url.href}`);
    return route.abort();
  });
  // The policy names no report address, so violations are caught in the page.
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/favicon/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  const started = Date.now();
  try {
    if (t.bridge) await useBridge(context, t.bridge);
    await t.run({ page, context, url: server.url, server, shot: (name) => page.screenshot({ path: join(shots, `${name}.png`) }) });
    if (problems.length) throw new Error(problems.join('\n'));
    passed += 1;
    console.log(`ok - ${t.name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed += 1;
    console.log(
      `not ok - ${t.name}\n    ${String(e?.stack ?? e)
        .split('\n')
        .slice(0, 30)
        .join('\n    ')}`,
    );
    await page.screenshot({ path: join(shots, `failed-${t.name.replace(/\W+/g, '-')}.png`) }).catch(() => {});
  }
  await context.close();
}

await browser.close();
await server.close();
console.log(`e2e: ${passed} passed, ${failed} failed`);
if (summaryFile) writeFileSync(summaryFile, JSON.stringify({ passed, failed }));
process.exit(failed ? 1 : 0);
