// Figures printed beside a baseline measured in the same run; nothing here is asserted.
const RUNS = 5;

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

export const tests = [
  {
    name: 'bench: the welcome heading against a static page with one heading',
    async run({ page, context, url }) {
      await context.addInitScript(watchHeading);
      await context.route(`${url}/__static-heading`, (route) =>
        route.fulfill({ contentType: 'text/html', body: '<!doctype html><html lang="en"><body><main><h1>Welcome to Harvenorquist</h1></main></body></html>' }),
      );
      const welcome = [];
      const plain = [];
      for (let i = 0; i < RUNS; i++) {
        welcome.push(await headingTime(page, `${url}/`));
        plain.push(await headingTime(page, `${url}/__static-heading`));
      }
      const [w, p] = [median(welcome), median(plain)];
      console.log(`    bench: welcome heading painted ${w.toFixed(1)} ms; static page ${p.toFixed(1)} ms; ratio ${(w / p).toFixed(1)}x`);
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
