// Browser cases of the layout around a waiting approval, the composer at the window's
// smallest size, transcript colours, scroll position between views and counted units.
import assert from 'node:assert/strict';
import { LOCAL_STATUS, requests } from './bridge.mjs';
import { box, go, gone, open, sheet, T, visible } from './helpers.mjs';

const SESSION = 's_0000000000000001';

// A name a local model server may list: under the 4 KiB bound of a setting, so it is kept.
const LONG_MODEL = `model-${'W'.repeat(3986)}:q4_K_M`;

const APPROVAL = {
  request_hash: 'ab'.repeat(32),
  session_id: SESSION,
  call_id: 'call_1',
  state: 'pending',
  request: { tool: 'write_file', risk: 'write_reversible' },
  display: { summary: 'Replace notes.txt', reason: 'ask mode', content_preview: 'milk\neggs\nbread\n' },
};

const VOICE = { enabled: true, stt: { base_url: 'http://127.0.0.1:9/v1', model: 'whisper-1', local: true, ready: true }, language: null };

const VIEWS = ['Record', 'Permissions', 'Devices', 'Memory', 'Skills', 'Settings'];

/** The page shown in the main column (the Skills page stays mounted, hidden, once opened). */
const shownPage = (page) => page.locator('#main-content > .page:visible');

const scrollMain = (page, to) =>
  page.evaluate((y) => {
    const main = document.getElementById('main-content');
    if (y !== 'keep') main.scrollTop = y === 'end' ? main.scrollHeight : y;
    return main.scrollTop;
  }, to);

const rgb = (page, css) =>
  page.evaluate((c) => {
    const probe = document.createElement('span');
    probe.style.color = c;
    document.body.append(probe);
    const value = getComputedStyle(probe).color;
    probe.remove();
    return value;
  }, css);

export const tests = [
  {
    name: 'layout: beside a waiting approval every view keeps its page, at 1280 px and at the smallest window',
    bridge: { approvals: [APPROVAL] },
    async run({ page, url, shot }) {
      await open(page, url);
      await visible(sheet(page));
      for (const view of VIEWS) {
        await go(page, view);
        const title = await visible(page.locator('#main-content h1.page-title'));
        await page.waitForTimeout(300);
        const main = await box(page.locator('#main-content'));
        const p = await box(shownPage(page));
        const s = await box(sheet(page));
        const t = await box(title);
        assert.ok(p.width >= 600, `${view}: the page is ${p.width} px wide`);
        assert.ok(t.height < 60, `${view}: the title stands on one line (${t.height} px)`);
        assert.ok(s.x >= p.x + p.width - 1, `${view}: the sheet is beside the page`);
        assert.ok(Math.abs(s.x + s.width - (main.x + main.width)) < 2, `${view}: the sheet is the main column's second column`);
        assert.ok(s.y >= main.y - 1 && s.y + s.height <= 800 + 1, `${view}: the sheet is within the window`);
        const allow = await box(sheet(page).getByRole('button', { name: 'Allow' }));
        assert.ok(allow.y + allow.height <= 800, `${view}: Allow is within the window`);
        // Scrolled to its end, the page still has the sheet beside it.
        await scrollMain(page, 'end');
        const after = await box(sheet(page));
        assert.ok(Math.abs(after.y - s.y) < 2, `${view}: the sheet stays in place while the page scrolls`);
        await scrollMain(page, 0);
        await shot(`layout-sheet-${view.toLowerCase()}-1280`);
      }

      await page.setViewportSize({ width: 380, height: 560 });
      for (const view of VIEWS) {
        await go(page, view);
        await visible(page.locator('#main-content h1.page-title'));
        await page.waitForTimeout(300);
        const p = await box(shownPage(page));
        assert.ok(p.width >= 340, `${view}: the page is ${p.width} px wide at 380`);
        const allow = await box(sheet(page).getByRole('button', { name: 'Allow' }));
        const refuse = await box(sheet(page).getByRole('button', { name: 'Refuse' }));
        for (const [name, b] of [
          ['Allow', allow],
          ['Refuse', refuse],
        ]) {
          assert.ok(b.y >= 0 && b.y + b.height <= 560 && b.x >= 0 && b.x + b.width <= 380, `${view}: ${name} within the window (${JSON.stringify(b)})`);
        }
        const s = await box(sheet(page));
        assert.ok(s.height <= 560 / 2 + 1, `${view}: the sheet leaves the page half the window (${s.height} px)`);
        await shot(`layout-sheet-${view.toLowerCase()}-380x560`);
        // Past the page's end the sheet follows it instead of covering it.
        await scrollMain(page, 'end');
        const end = await box(shownPage(page));
        const below = await box(sheet(page));
        assert.ok(below.y >= end.y + end.height - 1, `${view}: the sheet goes below the page`);
        await scrollMain(page, 0);
      }
      await page.setViewportSize({ width: 380, height: 560 });
      await page.locator('.rail').getByRole('button', { name: /^Chat/ }).click();
      await visible(page.locator('#transcript'));
      await page.waitForTimeout(300);
      await shot('layout-sheet-chat-380x560');
    },
  },
  {
    name: 'layout: at 380×560 the message field keeps half the composer beside its buttons',
    viewport: { width: 380, height: 560 },
    bridge: { approvals: [APPROVAL], 'voice.status': VOICE, decide: { recorded: true } },
    async run({ page, url, shot }) {
      await open(page, url);
      await visible(page.getByRole('button', { name: 'Dictate' }));
      await visible(sheet(page));
      await page.waitForTimeout(300);
      const check = async (what) => {
        const composer = await box(page.locator('.composer'));
        const field = await box(page.locator('#message'));
        assert.ok(field.width >= composer.width / 2, `${what}: field ${field.width} of ${composer.width}`);
        for (const name of ['Session artifacts', 'Dictate', 'Send']) {
          const b = await box(page.locator('.composer').getByRole('button', { name }));
          assert.ok(b.x >= composer.x && b.x + b.width <= composer.x + composer.width + 0.5, `${what}: ${name} inside the composer`);
          assert.ok(b.y + b.height <= 560, `${what}: ${name} within the window`);
          assert.ok(b.width >= 44 && b.height >= 44, `${what}: ${name} is ${b.width}×${b.height}`);
        }
        assert.ok(composer.y + composer.height <= 561, `${what}: the composer is within the window`);
      };
      await check('with the sheet');
      await shot('layout-composer-380x560-sheet');
      await sheet(page).getByRole('button', { name: 'Allow' }).click();
      await gone(sheet(page));
      await check('without the sheet');
      await shot('layout-composer-380x560');
    },
  },
  ...[
    ['the tour', {}, true],
    ['a run that waits', { approvals: [APPROVAL], busy: true }, false],
  ].map(([what, bridge, tour]) => ({
    name: `layout: at 380×560 with an approval waiting in ${what}, the message field keeps its place, disabled`,
    viewport: { width: 380, height: 560 },
    ...(tour ? {} : { bridge }),
    async run({ page, url, shot }) {
      await open(page, url);
      if (tour) await page.getByRole('button', { name: 'Start the two-minute tour' }).click();
      await visible(sheet(page));
      const field = page.locator('#message');
      await page.waitForFunction(() => document.querySelector('#message')?.disabled === true, null, { timeout: T });
      await page.waitForTimeout(300);
      assert.ok(await field.isVisible(), 'the message field is shown');
      const composer = await box(page.locator('.composer'));
      const f = await box(field);
      assert.ok(f.width >= composer.width / 2, `field ${f.width} of ${composer.width}`);
      assert.ok(f.height >= 44, `field ${f.height} high`);
      for (const name of ['Session artifacts', 'Send']) {
        const b = await box(page.locator('.composer').getByRole('button', { name }));
        assert.ok(b.x >= composer.x && b.x + b.width <= composer.x + composer.width + 0.5, `${name} inside the composer`);
        assert.ok(b.y >= f.y - 1 && b.y + b.height <= 560, `${name} beside the field and within the window`);
      }
      assert.ok(composer.y + composer.height <= 561, 'the composer is within the window');
      for (const name of ['Allow', 'Refuse']) {
        const b = await box(sheet(page).getByRole('button', { name }));
        assert.ok(b.y >= 0 && b.y + b.height <= composer.y + 1, `${name} within the window, above the composer`);
      }
      await shot(`layout-composer-380x560-waiting-${tour ? 'tour' : 'run'}`);
    },
  })),
  {
    name: 'dictation: a failure notice can be dismissed and goes when dictation next succeeds',
    bridge: { 'voice.status': VOICE, 'voice.transcribe': { text: 'add bread' } },
    async run({ page, url, context, shot }) {
      // The first two requests for the microphone are refused, later ones reach the fake device.
      await context.addInitScript(() => {
        const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
        let refusals = 2;
        navigator.mediaDevices.getUserMedia = (c) => (refusals-- > 0 ? Promise.reject(new DOMException('denied', 'NotAllowedError')) : real(c));
      });
      await open(page, url);
      const notice = page.locator('.dictation-notice', { hasText: 'The microphone could not be used.' });
      const mic = await visible(page.getByRole('button', { name: 'Dictate' }));
      await mic.click();
      await visible(notice);
      await shot('dictation-denied-wide');
      await page.setViewportSize({ width: 380, height: 560 });
      const close = await box(notice.getByRole('button', { name: 'Close' }));
      assert.ok(close.x + close.width <= 380 && close.y + close.height <= 560, 'the notice can be closed at the smallest size');
      await shot('dictation-denied-380x560');
      await notice.getByRole('button', { name: 'Close' }).click();
      await gone(page.locator('.dictation-notice'));

      await mic.click();
      await visible(notice);
      await mic.click();
      await (await visible(page.getByRole('button', { name: 'Stop dictating' }))).click();
      await page.waitForFunction(() => document.querySelector('#message')?.value === 'add bread', null, { timeout: T });
      await gone(page.locator('.dictation-notice'));
      assert.equal((await requests(page, 'voice.transcribe')).length, 1);
    },
  },
  {
    name: 'transcript: a resized window keeps its end in view when it was there, and the reader’s line when scrolled up',
    bridge: {
      events: Array.from({ length: 160 }, (_, i) => ({
        session: SESSION,
        seq: i + 1,
        kind: i % 2 ? 'model.response' : 'msg.user',
        actor: i % 2 ? 'agent' : 'human',
        text: i % 2 ? `brenvik> answer ${i + 1}: ${'a long answer that wraps across the width '.repeat(3)}` : `you> question ${i + 1}`,
        hash: `h${i + 1}`,
      })),
    },
    async run({ page, url, shot }) {
      await open(page, url);
      await visible(page.locator('#transcript .line', { hasText: 'answer 160:' }));
      const gap = () =>
        page.evaluate(() => {
          const t = document.getElementById('transcript');
          return t.scrollHeight - t.scrollTop - t.clientHeight;
        });
      await page.waitForFunction(() => {
        const t = document.getElementById('transcript');
        return t.scrollHeight - t.scrollTop - t.clientHeight <= 4;
      });
      // Narrower (the lines wrap anew and grow), lower, then back: the last line stays in view.
      for (const size of [
        { width: 700, height: 800 },
        { width: 700, height: 600 },
        { width: 1280, height: 620 },
        { width: 1280, height: 800 },
        { width: 420, height: 700 },
      ]) {
        await page.setViewportSize(size);
        await page.waitForTimeout(250);
        assert.ok((await gap()) <= 4, `${size.width}×${size.height}: ${await gap()} px below the end`);
        const last = await box(page.locator('#transcript .line', { hasText: 'answer 160:' }));
        const shown = await box(page.locator('#transcript'));
        assert.ok(last.y + last.height <= shown.y + shown.height + 1, `${size.width}×${size.height}: the last line is hidden`);
      }
      await shot('transcript-resized-420');

      // Scrolled up to a line, the reader keeps that line at the top through a resize.
      const top = () =>
        page.evaluate(() => {
          const t = document.getElementById('transcript');
          const edge = t.getBoundingClientRect().top;
          const line = [...t.querySelectorAll('.line')].find((l) => l.getBoundingClientRect().bottom > edge + 1);
          return [line.textContent.slice(0, 20), Math.round(line.getBoundingClientRect().top - edge)];
        });
      await page.evaluate(() => {
        const t = document.getElementById('transcript');
        const line = [...t.querySelectorAll('.line')].find((l) => l.textContent.startsWith('answer 80:'));
        t.scrollTop += line.getBoundingClientRect().top - t.getBoundingClientRect().top;
      });
      await page.waitForTimeout(100);
      const before = await top();
      assert.equal(before[0], 'answer 80: a long an');
      for (const size of [
        { width: 1280, height: 800 },
        { width: 900, height: 560 },
      ]) {
        await page.setViewportSize(size);
        await page.waitForTimeout(250);
        const after = await top();
        assert.equal(after[0], before[0], `${size.width}×${size.height}: the line at the top`);
        assert.ok(Math.abs(after[1] - before[1]) <= 2, `${size.width}×${size.height}: the line moved from ${before[1]} to ${after[1]} px`);
        assert.ok((await gap()) > 100, `${size.width}×${size.height}: the transcript ran to its end`);
      }
    },
  },
  {
    name: 'transcript: approved lines take the success colour, refused ones the failure colour',
    bridge: {
      events: [
        { session: SESSION, seq: 1, kind: 'approval.decided', actor: 'human', text: '    approved by key 3f9a2c61d08e4b75', hash: 'a1' },
        { session: SESSION, seq: 2, kind: 'approval.decided', actor: 'human', text: '    refused by key 3f9a2c61d08e4b75', hash: 'a2' },
        { session: SESSION, seq: 3, kind: 'tool.denied', actor: 'system', text: '    denied: policy', hash: 'a3' },
        { session: SESSION, seq: 4, kind: 'tool.started', actor: 'agent', text: '    write_file notes.txt', hash: 'a4' },
      ],
    },
    async run({ page, url }) {
      await open(page, url);
      const line = (text) => visible(page.locator('#transcript .line', { hasText: text }));
      const colours = (l) => l.evaluate((e) => [getComputedStyle(e).color, getComputedStyle(e).borderInlineStartColor]);
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        const ok = await rgb(page, 'var(--ok)');
        const bad = await rgb(page, 'var(--bad)');
        const dim = await rgb(page, 'var(--dim)');
        assert.notEqual(ok, dim);
        assert.deepEqual(await colours(await line('approved by key')), [ok, ok], `${scheme}: approved`);
        assert.deepEqual(await colours(await line('refused by key')), [bad, bad], `${scheme}: refused`);
        assert.deepEqual(await colours(await line('denied: policy')), [bad, bad], `${scheme}: denied`);
        assert.equal((await colours(await line('write_file notes.txt')))[0], dim, `${scheme}: a plain tool line`);
      }
    },
  },
  {
    name: 'views open at their top, whatever the previous view was scrolled to',
    viewport: { width: 900, height: 600 },
    bridge: { approvals: [APPROVAL], decide: { recorded: true } },
    async run({ page, url }) {
      await open(page, url);
      for (const [from, to] of [
        ['Settings', 'Permissions'],
        ['Permissions', 'Settings'],
        ['Settings', 'Skills'],
        ['Permissions', 'Record'],
      ]) {
        await go(page, from);
        await visible(page.locator('#main-content h1.page-title', { hasText: from }));
        await page.waitForTimeout(100);
        assert.ok((await scrollMain(page, 'end')) > 100, `${from} scrolls`);
        await go(page, to);
        await visible(page.locator('#main-content h1.page-title', { hasText: to }));
        assert.equal(await scrollMain(page, 'keep'), 0, `${to} opened after a scrolled ${from}`);
      }
      // The same without a sheet beside the page.
      await sheet(page).getByRole('button', { name: 'Refuse' }).click();
      await gone(sheet(page));
      await go(page, 'Settings');
      assert.ok((await scrollMain(page, 'end')) > 100);
      await go(page, 'Permissions');
      await visible(page.locator('#main-content h1.page-title', { hasText: 'Permissions' }));
      assert.equal(await scrollMain(page, 'keep'), 0);
    },
  },
  {
    name: 'minutes: one minute is singular in every language',
    bridge: {
      approvals: [
        {
          ...APPROVAL,
          request: { tool: 'set_level', risk: 'exec' },
          display: { summary: 'Raise the level', reason: 'level', level: 'bench', valid_minutes: 1, checklist: [{ item: 'Area clear?', answer: 'yes' }] },
        },
      ],
      schedules: [
        { id: 'sch_1', prompt: 'Sort mail', workspace: '/home/demo/mail', every_ms: 60_000 },
        { id: 'sch_2', prompt: 'Tidy', workspace: '/home/demo/mail', every_ms: 120_000 },
      ],
    },
    async run({ page, url }) {
      const cases = [
        ['en', 'Permissions', 'If you approve, this level lasts 1 minute', '1 minute', '2 minutes'],
        ['es', 'Permisos', 'Si autorizas, este nivel dura 1 minuto', '1 minuto', '2 minutos'],
        ['pt', 'Permissões', 'Se autorizar, este nível dura 1 minuto', '1 minuto', '2 minutos'],
      ];
      for (const [lang, permissions, lasts, one, two] of cases) {
        await open(page, url, `?lang=${lang}`);
        assert.equal(await (await visible(sheet(page).locator('.lasts'))).textContent(), lasts);
        await go(page, permissions);
        const rows = page.locator('.schedules-card tr');
        await visible(rows.nth(1));
        assert.match(await rows.nth(0).textContent(), new RegExp(`/home/demo/mail${one}[^s]`));
        assert.match(await rows.nth(1).textContent(), new RegExp(`/home/demo/mail${two}`));
      }
    },
  },
  {
    name: 'layout: a model name of 4,000 characters is cut in its selector, which stays inside its card, and is connected whole',
    bridge: {
      status: { ...LOCAL_STATUS, first_run: true, model: { provider: 'local', name: null, connected: false } },
      sessions: [],
      'model.detect': { connected: false, note: '' },
      'model.list_local': ['llama3.1', LONG_MODEL],
      'model.connect_local': { connected: true },
      'mcp.list': [{ name: 'files', command: 'npx mcp-files', tools: [{ tool: LONG_MODEL, risk: 'read', changed: false }] }],
    },
    async run({ page, url, shot }) {
      await open(page, url);
      await page.getByText('Use a model on this computer').click();
      await page.getByRole('button', { name: 'Find models' }).click();
      const select = await visible(page.getByLabel('Model', { exact: true }));
      await select.selectOption(LONG_MODEL);
      const options = await select.locator('option').evaluateAll((list) => list.map((o) => ({ value: o.value, text: o.textContent, title: o.title })));
      assert.deepEqual(options[0], { value: 'llama3.1', text: 'llama3.1', title: 'llama3.1' });
      assert.equal(options[1].value, LONG_MODEL);
      assert.equal(options[1].title.replaceAll('\u200b', ''), LONG_MODEL, 'the whole name is in the tooltip');
      assert.ok(!/[^\s\u200b]{41}/u.test(options[1].title), 'the tooltip may break within the name');
      assert.ok([...options[1].text].length <= 64 && options[1].text.includes('…'), `the label is cut: ${options[1].text.length} characters`);
      assert.ok(options[1].text.startsWith('model-') && options[1].text.endsWith(':q4_K_M'), options[1].text);
      assert.equal((await select.getAttribute('title')).replaceAll('\u200b', ''), LONG_MODEL);
      for (const width of [1280, 390]) {
        await page.setViewportSize({ width, height: 800 });
        await page.waitForTimeout(200);
        const card = await box(page.locator('.step-card').first());
        for (const control of [
          select,
          page.getByRole('button', { name: 'Find models' }),
          page.locator('.local-model').getByRole('button', { name: 'Connect' }),
        ]) {
          const b = await box(control);
          assert.ok(
            b.x >= card.x && b.x + b.width <= card.x + card.width + 1,
            `${width} px: a control of ${b.width} px at ${b.x} leaves the card (${card.x} to ${card.x + card.width})`,
          );
          assert.ok(b.x + b.width <= width, `${width} px: a control ends at ${b.x + b.width}`);
        }
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${width} px: the page does not scroll sideways`);
        await shot(`layout-long-model-${width}`);
      }
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.locator('.local-model').getByRole('button', { name: 'Connect' }).click();
      await page.waitForFunction(() => window.__requests.some((r) => r.method === 'model.connect_local'));
      assert.deepEqual(await requests(page, 'model.connect_local'), [{ base_url: 'http://127.0.0.1:11434/v1', model: LONG_MODEL }]);

      // A tool server's tool of that length keeps its class selector inside the card too.
      await page.getByRole('button', { name: 'Skip for now' }).click();
      await go(page, 'Permissions');
      const risk = await visible(page.getByLabel(`files ${LONG_MODEL}`));
      const card = await box(page.locator('.servers-card, .card:has(.server-row)').first());
      const r = await box(risk);
      assert.ok(
        r.x >= card.x && r.x + r.width <= card.x + card.width + 1,
        `the class selector at ${r.x} (${r.width} px) leaves the card (${card.x} to ${card.x + card.width})`,
      );
    },
  },
];
