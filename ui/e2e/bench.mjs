// Figures printed beside a baseline measured in the same run; nothing here is asserted.
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const RUNS = 5;
// The heading's figure moves more from run to run than the others: more runs for its median.
const HEADING_RUNS = 9;
// The entry script and stylesheet before the demonstration left the entry and the stores
// took signals (commit 6775538, built with the same tools), in bytes gzipped at level 9.
const EARLIER = { script: 51_544, style: 6_524 };

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Time from the start of navigation to the first frame after a level-one heading exists.
function watchHeading() {
  window.__headingPainted = null;
  new MutationObserver((_, obs) => {
    if (!document.querySelector('h1')) return;
    obs.disconnect();
    requestAnimationFrame(() => requestAnimationFrame(() => (window.__headingPainted = performance.now())));
  }).observe(document, { childList: true, subtree: true });
}

/** The page's own stylesheet (and so its font), and the heading in the welcome's own markup. */
function staticHeading() {
  const dir = fileURLToPath(new URL('../dist/assets/', import.meta.url));
  const style = readdirSync(dir).find((f) => /^index-.*\.css$/.test(f));
  return (
    `<!doctype html><html lang="en"><head><meta charset="UTF-8" /><link rel="stylesheet" href="/assets/${style}" /></head>` +
    '<body><div id="app"><main class="main"><section class="page narrow welcome"><header class="welcome-head"><div>' +
    '<h1 class="welcome-title">Welcome to Harvenorquist</h1></div></header></section></main></div></body></html>'
  );
}

// A first run in the desktop window, reached through the stand-in for the shell's bridge.
const FIRST_RUN = {
  backend: 'local',
  first_run: true,
  mode: 'ask',
  model: { provider: null, name: null, connected: false },
  sandbox: true,
  graph: { state: 'ready', error: null },
  graph_installed: true,
  device_key: '3f9a2c61d08e4b75',
  home: '/home/demo/.brenvik',
};

async function headingTime(page, address) {
  await page.goto(address);
  await page.waitForFunction(() => window.__headingPainted !== null);
  return page.evaluate(() => window.__headingPainted);
}

function rows(n) {
  const out = [];
  for (let i = 0; i < n; i++)
    out.push({
      session: 's_0000000000000001',
      seq: i + 2,
      kind: i % 3 ? 'tool.finished' : 'msg.user',
      hash: (i * 7919).toString(16).padStart(64, '0'),
      text: '',
    });
  return out;
}

const ENTRIES = rows(5000);

// A session already showing 500 messages.
const MESSAGES = Array.from({ length: 500 }, (_, i) => ({
  session: 's_0000000000000001',
  seq: i + 2,
  kind: i % 2 ? 'model.response' : 'msg.user',
  actor: i % 2 ? 'agent' : 'human',
  hash: (i * 7919).toString(16).padStart(64, '0'),
  text: i % 2 ? `brenvik> Answer number ${i}, a few words long so that the line wraps like a real one.` : `you> Question number ${i}`,
}));
const FRAGMENTS = 2000;

/** Runs in the page: per fragment, the time until the page has taken it in and laid it out. */
function streamFragments([count, viaPage]) {
  const turn = () =>
    new Promise((resolve) => {
      const c = new MessageChannel();
      c.port1.onmessage = resolve;
      c.port2.postMessage(0);
    });
  return (async () => {
    const plain = document.createElement('p');
    const node = plain.appendChild(document.createTextNode(''));
    if (!viaPage) document.body.append(plain);
    let total = 0;
    for (let i = 0; i < count; i++) {
      const text = `word${i} `;
      const start = performance.now();
      if (viaPage) window.__brenvikEvent('partial', { session: 's_0000000000000001', text });
      else node.appendData(text);
      // Rendering runs in microtasks; the next task sees it done, and reading a size lays the page out.
      await turn();
      void document.body.offsetHeight;
      total += performance.now() - start;
    }
    plain.remove();
    return total / count;
  })();
}

export const tests = [
  {
    name: 'bench: the gzipped entry script and stylesheet against the earlier build',
    async run() {
      const dir = fileURLToPath(new URL('../dist/assets/', import.meta.url));
      const size = (re) => gzipSync(readFileSync(dir + readdirSync(dir).find((f) => re.test(f))), { level: 9 }).length;
      const [script, style] = [size(/^index-.*\.js$/), size(/^index-.*\.css$/)];
      const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
      console.log(`    bench: entry script ${kb(script)} gzipped, earlier ${kb(EARLIER.script)}; stylesheet ${kb(style)}, earlier ${kb(EARLIER.style)}`);
    },
  },
  {
    name: 'bench: 2,000 streamed fragments into a session of 500 messages against one growing text node',
    bridge: { events: MESSAGES, busy: true },
    async run({ page, url }) {
      await page.goto(`${url}/`);
      await page.locator('#transcript .line').nth(499).waitFor();
      const streamed = await page.evaluate(streamFragments, [FRAGMENTS, true]);
      const plain = await page.evaluate(streamFragments, [FRAGMENTS, false]);
      const shown = await page.locator('#transcript .partial').textContent();
      if (!shown.startsWith('word0 word1') || !shown.trimEnd().endsWith(`word${FRAGMENTS - 1}`)) throw new Error('the fragments were not all shown');
      console.log(
        `    bench: per streamed fragment ${(streamed * 1000).toFixed(0)} µs; appending to one text node ${(plain * 1000).toFixed(0)} µs; ratio ${(streamed / plain).toFixed(1)}x`,
      );
    },
  },
  {
    name: 'bench: the welcome heading against a static page with the same stylesheet and heading',
    async run({ page, context, url }) {
      await context.addInitScript(watchHeading);
      await context.route(`${url}/__static-heading`, (route) => route.fulfill({ contentType: 'text/html', body: staticHeading() }));
      const welcome = [];
      const plain = [];
      for (let i = 0; i < HEADING_RUNS; i++) {
        welcome.push(await headingTime(page, `${url}/`));
        plain.push(await headingTime(page, `${url}/__static-heading`));
      }
      const [w, p] = [median(welcome), median(plain)];
      console.log(`    bench: welcome heading painted ${w.toFixed(1)} ms; static page ${p.toFixed(1)} ms; ratio ${(w / p).toFixed(1)}x`);
    },
  },
  {
    name: 'bench: the welcome heading through the stand-in bridge, each answer 2 ms late, against the static page',
    bridge: { $delay: 2, status: FIRST_RUN, sessions: [], 'model.detect': { note: '' } },
    async run({ page, context, url }) {
      await context.addInitScript(watchHeading);
      await context.route(`${url}/__static-heading`, (route) => route.fulfill({ contentType: 'text/html', body: staticHeading() }));
      const welcome = [];
      const plain = [];
      for (let i = 0; i < HEADING_RUNS; i++) {
        welcome.push(await headingTime(page, `${url}/`));
        plain.push(await headingTime(page, `${url}/__static-heading`));
      }
      const [w, p] = [median(welcome), median(plain)];
      console.log(`    bench: welcome heading through the bridge painted ${w.toFixed(1)} ms; static page ${p.toFixed(1)} ms; ratio ${(w / p).toFixed(1)}x`);
    },
  },
  {
    name: 'bench: the Record view with 5,000 entries against a plain table of the same rows',
    bridge: { events: ENTRIES },
    async run({ page, url }) {
      await page.goto(`${url}/`);
      await page.locator('.shell').waitFor();
      const view = [];
      const plain = [];
      for (let i = 0; i < RUNS; i++) {
        await page.locator('.rail').getByRole('button', { name: 'Chat', exact: true }).click();
        view.push(
          await page.evaluate(
            () =>
              new Promise((resolve) => {
                const start = performance.now();
                const done = () => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - start)));
                const check = () => (document.querySelectorAll('.entries tr').length >= 5000 ? done() : requestAnimationFrame(check));
                [...document.querySelectorAll('.rail button')].find((b) => b.textContent === 'Record').click();
                check();
              }),
          ),
        );
        plain.push(
          await page.evaluate((entries) => {
            return new Promise((resolve) => {
              const start = performance.now();
              const table = document.createElement('table');
              const body = table.createTBody();
              for (const e of entries) {
                const tr = body.insertRow();
                for (const text of [`#${e.seq}`, e.kind, e.hash.slice(0, 12)]) tr.insertCell().textContent = text;
              }
              document.body.append(table);
              requestAnimationFrame(() =>
                requestAnimationFrame(() => {
                  const ms = performance.now() - start;
                  table.remove();
                  resolve(ms);
                }),
              );
            });
          }, ENTRIES),
        );
      }
      const [v, p] = [median(view), median(plain)];
      console.log(`    bench: Record view with 5,000 entries ${v.toFixed(1)} ms; plain table ${p.toFixed(1)} ms; ratio ${(v / p).toFixed(1)}x`);
    },
  },
];
