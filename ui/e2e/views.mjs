// Browser cases of the Record, Permissions, Memory, Devices, Settings and Skills screens.
import assert from 'node:assert/strict';
import { answerFrom, emit, LOCAL_STATUS, requests } from './bridge.mjs';
import { axeProblems } from './a11y.mjs';
import { go, gone, open, sheet, T, visible } from './helpers.mjs';

const focusedText = (page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') || document.activeElement?.textContent || '');

async function tour(page, url, query = '') {
  await open(page, url, query);
  await page.getByRole('button', { name: 'Start the two-minute tour' }).click();
  await visible(sheet(page).getByText('Replace ~/.brenvik/demo/shopping.txt'));
  await sheet(page).getByRole('button', { name: 'Allow' }).click();
  await visible(sheet(page).getByText('Run: rm backup.txt'));
  await sheet(page).getByRole('button', { name: 'Refuse' }).click();
  // The recorded answer, not the streamed one: the record counts its model call only then.
  await page.locator('#transcript .line:not(.partial)', { hasText: 'Finished. Everything I did' }).first().waitFor({ timeout: T });
}

const SETTINGS_ERROR = '/home/demo/.brenvik/config.json: EOF while parsing a string at line 3 column 14';

const APPROVAL = {
  request_hash: 'ab'.repeat(32),
  session_id: 's_0000000000000001',
  call_id: 'call_1',
  state: 'pending',
  request: { tool: 'write_file', risk: 'write_reversible' },
  display: { summary: 'Replace notes.txt', reason: 'ask mode' },
};

const limit = (over) => ({
  scope: 'day',
  action: 'stop',
  max_cost: null,
  max_tokens: null,
  max_calls: null,
  spent_cost: 0,
  spent_tokens: 0,
  spent_calls: 0,
  unpriced_calls: 0,
  state: 'within',
  ...over,
});

export const tests = [
  {
    name: 'record: after the tour the record is intact with both decisions, then altered',
    async run({ page, url, shot }) {
      await tour(page, url);
      await go(page, 'Record');
      await visible(page.getByText('✓ Record intact'));
      const rows = page.locator('.decisions-card tr');
      assert.equal(await rows.count(), 2);
      assert.match(await rows.nth(0).textContent(), /^#\d+Allowcall_2by this device$/);
      assert.match(await rows.nth(1).textContent(), /^#\d+Refusecall_3by this device$/);
      assert.match(await page.locator('.usage-card').textContent(), /4 model calls · 0 \/ 0 tokens · cost unknown · 0\.4s/);
      const entries = page.locator('.entries tr');
      assert.ok((await entries.count()) > 20);
      assert.match(await entries.first().textContent(), /^#\d+msg\.user[0-9a-f]{12}$/);
      await shot('record-intact-light-wide');
      const firstDecision = (await rows.nth(0).locator('td').first().textContent()).slice(1);
      await page.evaluate(() => window.brenvikDemo.call('__tamper'));
      await page.getByRole('button', { name: 'Verify the record' }).click();
      await visible(page.getByText('✗ Record altered'));
      assert.equal(await page.locator('.verdict-card .mono').textContent(), `FAIL at seq ${firstDecision}: hash mismatch`);
      assert.equal(await page.locator('.decisions-card').count(), 0);
      await shot('record-altered-light-wide');
    },
  },
  {
    name: 'record: without a session only the verdict shows; a failed verify is the view error',
    bridge: { sessions: [], verify: { $seq: [{ ok: true, events: 1, head: 'cd'.repeat(32), approvals: [] }, { $error: 'database is locked' }] } },
    async run({ page, url }) {
      await open(page, url);
      await go(page, 'Record');
      await visible(page.getByText('✓ Record intact'));
      assert.equal(await page.locator('.verdict-card .mono').textContent(), `1 events · ${'cd'.repeat(8)}`);
      assert.equal(await page.locator('.decisions-card, .usage-card').count(), 0);
      assert.equal(await page.locator('.entries tr').count(), 0);
      assert.equal((await requests(page, 'usage')).length, 0);
      await page.getByRole('button', { name: 'Verify the record' }).click();
      assert.equal(await (await visible(page.locator('.record-page [role="alert"]'))).textContent(), 'database is locked');
      assert.equal(await page.locator('.verdict-card').count(), 0);
    },
  },
  {
    name: 'record: one model call is counted in the singular, in each language',
    bridge: { usage: { calls: 1, input_tokens: 10, output_tokens: 2, cost_micro_usd: 0, ms: 100 } },
    async run({ page, url }) {
      for (const [query, name, text] of [
        ['', 'Record', /^1 model call · /],
        ['?lang=es', 'Registro', /^1 llamada al modelo · /],
        ['?lang=pt', 'Registo', /^1 chamada ao modelo · /],
      ]) {
        await open(page, url, query);
        await go(page, name);
        assert.match(await (await visible(page.locator('.usage-card p'))).textContent(), text);
      }
    },
  },
  {
    name: 'record: the limit cards',
    bridge: {
      usage: { calls: 3, input_tokens: 1200, output_tokens: 340, cost_micro_usd: 12345, ms: 2500 },
      budget: {
        currency: 'USD',
        limits: [
          limit({ action: 'warn', max_calls: 5, spent_calls: 5, state: 'reached', unpriced_calls: 5 }),
          limit({ max_cost: 0, state: 'reached' }),
          limit({ scope: 'schedule:sch_1', max_cost: 2_000_000, spent_cost: 1_700_000, spent_calls: 3, state: 'warning' }),
          limit({ scope: 's_1', max_tokens: 1000, spent_tokens: 250 }),
        ],
      },
    },
    async run({ page, url, shot }) {
      await open(page, url);
      await go(page, 'Record');
      await visible(page.locator('.limit-card').nth(3));
      assert.match(await page.locator('.usage-card').textContent(), /3 model calls · 1,200 \/ 340 tokens · \$0\.0123 · 2\.5s/);
      const cards = page.locator('.limit-card');
      const cases = [
        { heading: "Today's limit · warns when reached", meter: null, text: /5 of 5 model calls/, state: 'limit reached', cls: /error/, unpriced: true },
        {
          heading: "Today's limit · stops when reached",
          meter: [1, 1],
          share: '100%',
          text: /0\.0000 USD of 0\.0000 USD/,
          state: 'limit reached',
          cls: /error/,
        },
        {
          heading: "This schedule's limit · stops when reached",
          meter: [1_700_000, 2_000_000],
          share: '85%',
          text: /1\.7000 USD of 2\.0000 USD/,
          state: 'close to the limit',
          cls: /normal/,
        },
        { heading: "This session's limit · stops when reached", meter: null, text: /250 of 1,000 tokens/, state: 'within the limit', cls: /normal/ },
      ];
      for (const [i, c] of cases.entries()) {
        const card = cards.nth(i);
        assert.equal(await card.locator('h2').textContent(), c.heading);
        assert.match(await card.getAttribute('class'), c.cls);
        assert.match(await card.textContent(), c.text);
        assert.equal(await card.locator('.limit-state').textContent(), c.state);
        assert.equal(await card.getByText('calls with no known price', { exact: false }).count(), c.unpriced ? 1 : 0);
        if (c.meter) {
          const m = card.locator('meter');
          assert.deepEqual(await m.evaluate((e) => [e.value, e.max]), c.meter);
          assert.equal(await m.getAttribute('aria-label'), 'Limit used');
          assert.equal(await card.locator('.limit-share').textContent(), c.share);
        } else {
          assert.equal(await card.locator('meter, .limit-total').count(), 0);
        }
      }
      // A zero maximum draws a full bar.
      const fill = await cards
        .nth(1)
        .locator('meter')
        .evaluate((m) => m.value === m.max);
      assert.ok(fill);
      await shot('record-limits-light-wide');
    },
  },
  {
    name: 'permissions: a folder grant added and revoked; the schedule interval is checked',
    async run({ page, url, shot }) {
      await open(page, url, '?model=1');
      await page.getByRole('button', { name: 'Skip for now' }).click();
      await go(page, 'Permissions');
      await visible(page.getByRole('heading', { name: 'Grants' }));
      assert.equal(await page.locator('.mode-card').count(), 0, 'no mode card without a session');
      const add = page.getByRole('button', { name: 'Add grant' });
      assert.ok(await add.isDisabled());
      await page.getByLabel('Add grant · Folder').fill('/home/demo/photos');
      await page.getByRole('checkbox', { name: 'may write' }).check();
      await add.click();
      await visible(page.getByRole('cell', { name: '/home/demo/photos  (may write)' }));
      assert.equal(await page.getByLabel('Add grant · Folder').inputValue(), '');
      assert.ok(await page.getByRole('checkbox', { name: 'may write' }).isChecked(), 'the checkbox stays');
      await page.getByRole('checkbox', { name: 'may write' }).uncheck();
      await page.getByLabel('Add grant · Folder').fill('/home/demo/music');
      await add.click();
      await visible(page.getByRole('cell', { name: '/home/demo/music', exact: true }));
      await shot('permissions-grants-light-wide');
      await page.getByRole('button', { name: 'Revoke · /home/demo/photos  (may write)' }).click();
      await visible(page.getByText('Revoked · /home/demo/photos  (may write)'));
      await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Revoke · /home/demo/music');
      assert.equal(await page.locator('.grants-card tr', { hasText: 'photos' }).locator('td').nth(1).textContent(), 'inactive');
      await page.keyboard.press('Enter');
      await visible(page.getByText('Revoked · /home/demo/music'));
      await page.waitForFunction(() => document.activeElement?.textContent === 'Grants');
      assert.equal(await page.locator('.grants-card [data-revoke]').count(), 0);

      await page.getByLabel('What to do').fill('Tidy the downloads');
      await page.getByLabel('Folder for the scheduled request').fill('downloads');
      await page.getByLabel('Every (minutes)').fill('');
      await page.getByRole('button', { name: 'Schedule', exact: true }).click();
      assert.equal(await (await visible(page.locator('#schedule-error'))).textContent(), 'that folder does not exist');
      await page.getByLabel('Folder for the scheduled request').fill('/home/demo/downloads');
      await page.getByRole('button', { name: 'Schedule', exact: true }).click();
      await page.waitForFunction(() => document.querySelector('#schedule-error')?.textContent === '`every_minutes` must be at least 1');
      assert.equal(await page.getByLabel('What to do').inputValue(), 'Tidy the downloads');
      await page.getByLabel('Every (minutes)').fill('90');
      await page.getByRole('button', { name: 'Schedule', exact: true }).click();
      await visible(page.getByRole('cell', { name: '90 minutes' }));
      assert.equal(await page.getByLabel('What to do').inputValue(), '');
      assert.equal(await page.locator('.access-page > .error-line').count(), 0, 'form errors are not repeated');
    },
  },
  {
    name: 'permissions: the mode card, tool servers and their classes',
    async run({ page, url, shot }) {
      await open(page, url, '?model=1');
      await page.getByRole('button', { name: 'Skip for now' }).click();
      await page.locator('#new-session-folder').fill('/home/demo/work');
      await page.getByRole('button', { name: 'Start', exact: true }).click();
      await visible(page.locator('#transcript'));
      await go(page, 'Permissions');
      const autonomous = page.locator('.mode-card').getByRole('button', { name: 'Autonomous within grants' });
      assert.equal(await page.locator('.mode-card').getByRole('button', { name: 'Ask before changes' }).getAttribute('aria-pressed'), 'true');
      await autonomous.click();
      await page.waitForFunction(() => document.querySelector('.mode-card [aria-pressed="true"]')?.textContent === 'Autonomous within grants');
      assert.match(await page.locator('.mode-pill').textContent(), /Autonomous within grants/);
      await page.getByLabel('name', { exact: true }).fill('files');
      await page.getByLabel('program and arguments').fill('/no/such/program --x');
      await page.getByRole('button', { name: 'Add server' }).click();
      assert.equal(await (await visible(page.locator('#server-error'))).textContent(), 'cannot start MCP server `files`');
      await page.getByLabel('program and arguments').fill('  npx  mcp-files   /home/demo ');
      await page.getByRole('button', { name: 'Add server' }).click();
      await visible(page.locator('.server-row', { hasText: 'npx mcp-files /home/demo' }));
      const select = page.getByLabel('files search');
      assert.equal(await select.inputValue(), 'exec');
      assert.deepEqual(await select.locator('option').allTextContents(), ['always ask', 'reads', 'changes things (reversible)', 'uses the network']);
      await select.selectOption('read');
      await page.waitForFunction(() => document.querySelector('[aria-label="files search"]')?.value === 'read');
      await shot('permissions-servers-light-wide');
      await page.getByRole('button', { name: 'Revoke · files' }).click();
      await visible(page.getByText('Revoked · files'));
      await page.waitForFunction(() => document.activeElement?.textContent === 'Tool servers (MCP)');
    },
  },
  {
    name: 'permissions: what is sent, inactive grants, changed tools and failed revokes',
    bridge: {
      grants: [
        { id: 'g_1', scope: { type: 'command', program: 'git', args: ['status', '-s'] }, active: true },
        { id: 'g_2', scope: { type: 'domain', host: 'example.org' }, active: false },
        { id: 'g_3', scope: { type: 'tool', name: 'files.search' }, active: true },
      ],
      'grant.add': { id: 'g_4' },
      'grant.revoke': { $error: 'not found: grant' },
      'mcp.list': [{ name: 'files', command: 'npx mcp-files', tools: [{ tool: 'search', risk: 'read', changed: true }] }],
      'mcp.add': { tools: [] },
      'mcp.trust': { $error: 'unknown tool `search`' },
      schedules: [{ id: 'sch_1', prompt: 'Sort mail', workspace: '/home/demo/mail', every_ms: 5_400_000 }],
      'schedule.remove': { ok: true },
      'session.mode': { $error: 'not found: session' },
    },
    async run({ page, url, shot }) {
      await open(page, url);
      await go(page, 'Permissions');
      await visible(page.getByRole('cell', { name: 'git status -s' }));
      const rows = page.locator('.grants-card tr');
      assert.equal(await rows.nth(1).textContent(), 'example.orginactive');
      assert.equal(await rows.nth(2).locator('td').first().textContent(), 'files.search');
      assert.equal(await page.locator('.schedules-card tr').textContent(), 'Sort mail/home/demo/mail90 minutesRevoke');
      await visible(page.locator('.changed', { hasText: 'changed — check again' }));

      await page.getByLabel('Grant type').selectOption('command');
      assert.equal(await page.getByRole('checkbox', { name: 'may write' }).count(), 0);
      await page.getByLabel('Add grant · Program').fill('make test');
      await page.getByLabel('minutes', { exact: true }).fill('');
      await page.getByRole('button', { name: 'Add grant' }).click();
      await page.waitForFunction(() => window.__requests.some((r) => r.method === 'grant.add'));
      assert.deepEqual(await requests(page, 'grant.add'), [{ kind: 'command', value: 'make test', minutes: null }]);

      await page.getByLabel('name', { exact: true }).fill('web');
      await page.getByLabel('program and arguments').fill('uvx mcp-web  --port 3');
      await page.getByRole('button', { name: 'Add server' }).click();
      await page.waitForFunction(() => window.__requests.some((r) => r.method === 'mcp.add'));
      assert.deepEqual(await requests(page, 'mcp.add'), [{ name: 'web', command: ['uvx', 'mcp-web', '--port', '3'] }]);

      const before = (await requests(page, 'mcp.list')).length;
      await page.getByLabel('files search').selectOption('network');
      await visible(page.locator('.access-page > .error-line', { hasText: 'unknown tool `search`' }));
      assert.deepEqual((await requests(page, 'mcp.trust')).at(-1), { server: 'files', tool: 'search', risk: 'network' });
      assert.equal((await requests(page, 'mcp.list')).length, before + 1, 'the list reloads whatever the outcome');
      assert.equal(await page.getByLabel('files search').inputValue(), 'read', 'the list shows what the core reports');

      await page.getByRole('button', { name: 'Revoke · git status -s' }).click();
      const status = await visible(page.locator('.grants-card .list-status', { hasText: 'not found: grant' }));
      assert.equal(await status.evaluate((e) => getComputedStyle(e).color), 'rgb(160, 50, 54)');
      assert.equal(await page.locator('.access-page > .error-line', { hasText: 'not found: grant' }).count(), 0, 'the revoke error is not repeated');
      await shot('permissions-failed-revoke-light-wide');

      await page.locator('.mode-card').getByRole('button', { name: 'Read only' }).click();
      await visible(page.locator('.access-page > .error-line', { hasText: 'not found: session' }));
      assert.equal(await page.locator('.mode-card [aria-pressed="true"]').textContent(), 'Ask before changes');
    },
  },
  {
    name: 'memory: a fact found in capitals and forgotten',
    async run({ page, url, shot }) {
      await open(page, url, '?model=1&graph=instant');
      await go(page, 'Memory');
      const fact = await visible(page.locator('.fact'));
      assert.match(await fact.textContent(), /^Invoices are filed by month in \/financeSessionUnavailableRecord#4Saved.+Forget$/);
      assert.match(await fact.locator('time').getAttribute('datetime'), /^\d{4}-\d\d-\d\dT/);
      const search = page.getByLabel('Search saved facts');
      await search.fill('INVOICES');
      await visible(fact);
      await search.fill('   ');
      await visible(fact);
      await search.fill('receipts');
      await visible(page.getByText('No matching facts.'));
      await search.fill('Month');
      await shot('memory-facts-light-wide');
      const forget = page.getByRole('button', { name: 'Forget' });
      await forget.click();
      const dialog = await visible(page.locator('dialog[open]'));
      assert.equal(await dialog.getAttribute('aria-labelledby'), 'forget-title');
      await visible(dialog.getByText('Remove this fact?'));
      await shot('memory-forget-dialog-light-wide');
      await page.keyboard.press('Escape');
      await gone(page.locator('dialog[open]'));
      assert.equal(await focusedText(page), 'Forget', 'Escape gives the focus back to its trigger');
      await forget.click();
      await page.getByRole('button', { name: 'Confirm removal' }).click();
      await gone(page.locator('dialog[open]'));
      await page.waitForFunction(() => document.activeElement?.id === 'facts-heading');
      await visible(page.getByText('Nothing remembered yet.'));
    },
  },
  {
    name: 'map: the tool states and a map built, stopped and rebuilt',
    async run({ page, url, shot }) {
      // Without the uv program the panel explains, and its retry stays disabled.
      await open(page, url, '?graph=nouv');
      await go(page, 'Memory');
      const panel = page.locator('#project-map');
      await visible(panel.getByText('This needs the program `uv`'));
      assert.equal(await panel.locator('.map-head .badge').first().textContent(), 'Error');
      assert.ok(await panel.getByRole('button', { name: 'Try again' }).isDisabled());
      assert.equal(await panel.locator('.planned button:disabled').count(), 6);
      await shot('map-needs-uv-light-wide');

      // A map that exists already; then a build that fails keeps the earlier one in use.
      await open(page, url, '?graph=instant&map=ready&model=1');
      await page.getByRole('button', { name: 'Skip for now' }).click();
      await page.locator('#new-session-folder').fill('/home/demo/projects/shop');
      await page.getByRole('button', { name: 'Start', exact: true }).click();
      await visible(page.locator('#transcript'));
      await go(page, 'Memory');
      await visible(panel.getByText('Map ready'));
      assert.equal(await panel.locator('.map-head .badge').first().textContent(), 'installed');
      await visible(panel.getByText(/^Built on /));
      await panel.getByRole('button', { name: 'Rebuild' }).click();
      await visible(panel.getByText('Building the map…'));
      await panel.getByRole('button', { name: 'Stop' }).click();
      await visible(panel.getByText('Map ready'));
      await panel.getByRole('button', { name: 'Rebuild' }).click();
      await visible(panel.getByText('128 nodes, 342 edges'));
      await shot('map-ready-light-wide');
    },
  },
  {
    name: 'map: a failed build, and no session at all',
    async run({ page, url, shot }) {
      await open(page, url, '?graph=instant&map=fail&model=1');
      await go(page, 'Memory');
      const panel = page.locator('#project-map');
      await visible(panel.getByText('Open a folder first to create its map.'));
      assert.ok(await panel.getByRole('button', { name: 'Create a map of this folder' }).isDisabled());
      await go(page, 'Chat');
      await page.locator('#new-session-folder').fill('/home/demo/projects/shop');
      await page.getByRole('button', { name: 'Start', exact: true }).click();
      await visible(page.locator('#transcript'));
      await go(page, 'Memory');
      await visible(panel.getByText('The map is built on this computer. Nothing is sent anywhere.'));
      await panel.getByRole('button', { name: 'Create a map of this folder' }).click();
      await visible(panel.getByText('cannot read the folder'));
      assert.equal(await panel.getByText('The earlier map is still in use.').count(), 0);
      await visible(panel.getByRole('button', { name: 'Try again' }));
      await shot('map-failed-light-wide');
    },
  },
  {
    name: 'map: a graph-map event overtakes a slow map load; build errors show under the panel',
    bridge: {
      'graph.map': { $seq: [{ state: 'none', mapped: false, built_at: null }] },
      'graph.build': { $error: 'a map is already being built' },
    },
    async run({ page, url }) {
      await page.addInitScript(() => {
        // Hold the first map load until the event has come.
        const post = window.webkit.messageHandlers.brenvik.postMessage;
        window.webkit.messageHandlers.brenvik.postMessage = function (m) {
          const r = post.call(this, m);
          if (m.cmd === 'call' && m.args.method === 'graph.map') return new Promise((res) => (window.__releaseMap = () => res(r)));
          return r;
        };
      });
      await open(page, url);
      await go(page, 'Memory');
      await page.waitForFunction(() => typeof window.__releaseMap === 'function');
      await page.evaluate(() => window.__brenvikEvent('graph-map', { session: 's_0000000000000001', state: 'building', mapped: false, built_at: null }));
      await visible(page.getByText('Building the map…'));
      await page.evaluate(() => window.__releaseMap());
      await page.waitForTimeout(100);
      await visible(page.getByText('Building the map…'));
      await page.evaluate(() => window.__brenvikEvent('graph-map', { session: 's_0000000000000001', state: 'none', mapped: false, built_at: null }));
      await page.getByRole('button', { name: 'Create a map of this folder' }).click();
      await visible(page.locator('.map-build .error-line', { hasText: 'a map is already being built' }));
      // Each visit of the page loads the map again.
      const loads = (await requests(page, 'graph.map')).length;
      await go(page, 'Record');
      await go(page, 'Memory');
      await page.evaluate(() => window.__releaseMap?.());
      await page.waitForFunction((n) => window.__requests.filter((r) => r.method === 'graph.map').length === n + 1, loads);
    },
  },
  {
    name: 'devices: a pairing link with its code, and the revoke flows',
    bridge: {
      devices: {
        $seq: [
          [
            { key_id: 'aa11', name: 'Pixel', revoked: false },
            { key_id: 'bb22', name: 'Old phone', revoked: true },
            { key_id: 'cc33', name: 'Tablet', revoked: false },
          ],
          [
            { key_id: 'aa11', name: 'Pixel', revoked: true },
            { key_id: 'bb22', name: 'Old phone', revoked: true },
            { key_id: 'cc33', name: 'Tablet', revoked: false },
          ],
        ],
      },
      'device.revoke': { $seq: [{ ok: true }, { $error: 'not found: device' }] },
      'device.pair': {
        $seq: [
          {
            uri: 'brenvik://pair?host=192.168.1.5&port=7311&key=ab&code=cd',
            qr_svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 2 2"><rect width="1" height="1"/><script>window.__owned=1</script></svg>',
            port: 7311,
            valid_minutes: 5,
          },
          { $error: 'cannot listen for phones on port 7311 (address in use); is another `brenvik` already running?' },
        ],
      },
    },
    async run({ page, url, shot }) {
      await open(page, url);
      await go(page, 'Devices');
      const rows = page.locator('.devices-card tr');
      await visible(rows.first());
      assert.equal(await rows.nth(1).textContent(), 'Old phonebb22inactive');
      const make = page.getByRole('button', { name: 'Create pairing link' });
      assert.ok(await make.isDisabled());
      await page.getByLabel("This computer's address on your network").fill('192.168.1.5');
      await make.click();
      await visible(page.locator('.pairing-link pre', { hasText: 'brenvik://pair?host=192.168.1.5' }));
      const img = page.locator('img.qr');
      assert.match(await img.getAttribute('src'), /^data:image\/svg\+xml;charset=utf-8,%3Csvg/);
      assert.equal(await page.locator('.pair-card svg').count(), 0, 'no outside markup in the page');
      assert.equal(await page.evaluate(() => window.__owned), undefined);
      assert.deepEqual(await requests(page, 'device.pair'), [{ host: '192.168.1.5' }]);
      await shot('devices-link-light-wide');
      await make.click();
      assert.equal(
        await (await visible(page.locator('#pairDevice-error'))).textContent(),
        'cannot listen for phones on port 7311 (address in use); is another `brenvik` already running?',
      );
      assert.equal(await page.locator('.pairing-link').count(), 0);

      await page.getByRole('button', { name: 'Revoke · Pixel' }).click();
      await visible(page.getByText('Revoked · Pixel'));
      await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Revoke · Tablet');
      await page.keyboard.press('Enter');
      const status = await visible(page.locator('.devices-card .list-status', { hasText: 'not found: device' }));
      assert.match(await status.getAttribute('class'), /error-text/);
      assert.deepEqual(await requests(page, 'device.revoke'), [{ key_id: 'aa11' }, { key_id: 'cc33' }]);
      await shot('devices-revoke-failed-light-wide');
    },
  },
  {
    name: 'phone: paired from a link pasted with a leading space',
    viewport: { width: 390, height: 844 },
    isMobile: true,
    hasTouch: true,
    async run({ page, url, shot }) {
      await page.goto(`${url}/?remote=1`);
      await visible(page.getByRole('heading', { name: 'Connect this phone to your computer' }));
      const connect = page.getByRole('button', { name: 'Connect' });
      const link = page.getByLabel('Pairing link');
      assert.equal(await link.getAttribute('placeholder'), 'brenvik://pair?…');
      assert.equal(await link.getAttribute('autocapitalize'), 'off');
      assert.ok(await connect.isDisabled());
      await link.fill('https://example.org/pair?code=1');
      assert.ok(await connect.isDisabled(), 'another scheme keeps it disabled');
      await link.fill('brenvik://pair?host=x');
      await connect.click();
      assert.equal(await (await visible(page.locator('#pairPhone-error'))).textContent(), 'this is not a pairing link');
      assert.equal(await link.inputValue(), 'brenvik://pair?host=x');
      await shot('phone-pairing-error-light');
      await page.evaluate(() => {
        const call = window.brenvikDemo.call.bind(window.brenvikDemo);
        window.__sent = [];
        window.brenvikDemo.call = (m, p) => {
          window.__sent.push([m, p]);
          return call(m, p);
        };
      });
      await link.fill(' brenvik://pair?host=192.168.1.5&port=7311&key=ab&code=cd');
      assert.ok(await connect.isEnabled());
      await connect.click();
      await visible(page.locator('.shell'));
      const sent = await page.evaluate(() => window.__sent.filter(([m]) => m === 'remote.pair').map(([, p]) => p));
      assert.deepEqual(sent, [{ uri: 'brenvik://pair?host=192.168.1.5&port=7311&key=ab&code=cd', name: 'Phone' }]);
      assert.equal(await page.locator('.rail').getByRole('button', { name: 'Permissions' }).count(), 0);
      await shot('phone-paired-light');
      await go(page, 'Memory');
      await visible(page.getByText('Read only. This connection does not provide saved facts.'));
      await visible(page.getByText('Map data is not available over this connection to the computer.'));
      assert.equal(await page.locator('#project-map .badge', { hasText: 'Read only' }).count(), 1);
      assert.equal(await page.locator('.map-build, dialog').count(), 0);
      await shot('phone-map-light');
    },
  },
  {
    name: 'settings: facts, voice saved without a key, and back to the welcome',
    bridge: {
      status: {
        ...{
          backend: 'local',
          first_run: false,
          mode: 'ask',
          sandbox: false,
          graph: { state: 'ready' },
          graph_installed: true,
          device_key: null,
          home: '/home/demo/.brenvik',
        },
        model: { name: null, connected: false },
      },
      'voice.status': { enabled: true, stt: { base_url: 'https://speech.example/v1', model: 'whisper-1', local: false, ready: false }, language: 'pt' },
      'voice.configure': {
        $seq: [
          { enabled: true, stt: { base_url: 'http://127.0.0.1:8000/v1', model: 'whisper-1', local: true, ready: true }, language: 'pt' },
          { $error: 'the speech service address must start with http:// or https://' },
        ],
      },
      'model.detect': { connected: false, note: 'No model found on this computer.' },
    },
    async run({ page, url, shot }) {
      await open(page, url);
      await go(page, 'Settings');
      const facts = page.locator('.facts-card');
      assert.equal(await facts.locator('dd').nth(0).textContent(), '—');
      assert.equal(await facts.locator('dd').nth(1).textContent(), '—');
      assert.equal(await facts.locator('dd').nth(3).textContent(), 'No confinement on this system: Harvenorquist asks before every command.');
      assert.equal(await page.getByLabel('Speech-to-text service address').inputValue(), 'https://speech.example/v1');
      assert.equal(await page.getByLabel('Language (two letters)').inputValue(), 'pt');
      await visible(page.getByText('Add a key, or use a service on this computer, to start dictating.'));
      assert.equal(await page.getByLabel('API key for the service').getAttribute('aria-describedby'), 'voice-needs-key');
      await visible(page.getByText('Recordings are sent to this service to be turned into text.', { exact: false }));
      await shot('settings-light-wide');
      await page.getByLabel('Speech-to-text service address').fill('  http://127.0.0.1:8000/v1  ');
      await page.getByRole('button', { name: 'Save' }).click();
      await visible(page.getByText('Voice settings saved.'));
      // Only the field the user changed: the core keeps the others as they are now.
      assert.deepEqual(await requests(page, 'voice.configure'), [{ stt_base_url: 'http://127.0.0.1:8000/v1' }]);
      await visible(page.getByText('This service is on this computer. Recordings do not leave it.'));
      assert.equal(await page.getByText('Add a key, or use').count(), 0);
      await page.getByLabel('API key for the service').fill('secret-key');
      assert.equal(await page.getByText('Voice settings saved.').count(), 0, 'an edit clears the saved state');
      await page.getByRole('button', { name: 'Save' }).click();
      await visible(page.locator('.voice-card .error-line', { hasText: 'the speech service address must start with http:// or https://' }));
      assert.equal((await requests(page, 'voice.configure'))[1].stt_key, 'secret-key');
      assert.equal(await page.getByLabel('API key for the service').inputValue(), 'secret-key', 'a refused save keeps the typed key');
      await page.getByText('Keyboard shortcuts').click();
      await visible(page.locator('.shortcuts').getByText('New session'));
      await page.getByRole('button', { name: '1 · Connect a model' }).click();
      await visible(page.getByRole('heading', { name: 'Welcome to Harvenorquist' }));
    },
  },
  {
    name: 'settings: a file that does not read is named on every screen until it is mended, and a refused save keeps the form',
    bridge: {
      status: { ...LOCAL_STATUS, settings_error: SETTINGS_ERROR },
      'voice.status': { enabled: false, stt: { base_url: null, model: null, local: false, ready: false }, language: null },
      'voice.configure': { $error: `cannot change settings: ${SETTINGS_ERROR}` },
    },
    async run({ page, url, shot }) {
      await open(page, url);
      const notice = page.locator('.rail .settings-notice[role="alert"]');
      await visible(notice);
      assert.equal(await notice.textContent(), `A settings file cannot be read, so its settings are not used until it is fixed:${SETTINGS_ERROR}`);
      await shot('settings-error-chat-light-wide');
      await go(page, 'Settings');
      await visible(notice);
      await page.getByLabel('Dictation: speak instead of typing').check();
      await page.getByLabel('Speech-to-text service address').fill('https://speech.example/v1');
      await page.getByLabel('API key for the service').fill('sk-typed');
      await page.getByRole('button', { name: 'Save' }).click();
      await visible(page.locator('.voice-card .error-line', { hasText: `cannot change settings: ${SETTINGS_ERROR}` }));
      assert.equal(await page.getByLabel('API key for the service').inputValue(), 'sk-typed');
      assert.equal(await page.getByLabel('Speech-to-text service address').inputValue(), 'https://speech.example/v1');
      assert.equal(await page.getByLabel('Dictation: speak instead of typing').isChecked(), true);
      assert.deepEqual(await axeProblems(page), []);
      // Mended on disk: the next status says so, and what was shown for it goes.
      const voiceLoads = (await requests(page, 'voice.status')).length;
      await answerFrom(page, 'status', { ...LOCAL_STATUS, settings_error: null });
      await gone(notice);
      await gone(page.locator('.voice-card .error-line'));
      assert.equal(await page.getByLabel('API key for the service').inputValue(), 'sk-typed', 'an edited form is left as it is');
      assert.ok((await requests(page, 'voice.status')).length > voiceLoads, 'the voice settings are read again');
      // Nothing more is asked once the files read.
      const statusCalls = (await requests(page, 'status')).length;
      await page.waitForTimeout(1800);
      assert.equal((await requests(page, 'status')).length, statusCalls);
    },
  },
  {
    name: 'settings: a file that breaks while the window is open shows once a call fails or the window is back',
    bridge: {
      status: { ...LOCAL_STATUS, settings_error: null },
      'voice.status': { enabled: false, stt: { base_url: null, model: null, local: false, ready: false }, language: null },
    },
    async run({ page, url }) {
      await open(page, url);
      const notice = page.locator('.rail .settings-notice[role="alert"]');
      assert.equal(await notice.count(), 0);
      // Broken by hand: a save that fails with its text brings the notice.
      await answerFrom(page, 'status', { ...LOCAL_STATUS, settings_error: SETTINGS_ERROR });
      await answerFrom(page, 'voice.configure', { $error: `cannot change settings: ${SETTINGS_ERROR}` });
      await go(page, 'Settings');
      await page.getByLabel('Model').fill('large-v3');
      await page.getByRole('button', { name: 'Save' }).click();
      await visible(notice);
      // Mended: the notice goes, and so does the refusal it caused.
      await answerFrom(page, 'status', { ...LOCAL_STATUS, settings_error: null });
      await gone(notice);
      await gone(page.locator('.voice-card .error-line'));
      // Broken while the user is in an editor: coming back to the window shows it.
      await answerFrom(page, 'status', { ...LOCAL_STATUS, settings_error: SETTINGS_ERROR });
      await page.waitForTimeout(1800);
      assert.equal(await notice.count(), 0);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await visible(notice);
    },
  },
  {
    name: 'settings: a file that does not read shows at the narrowest size too',
    viewport: { width: 380, height: 560 },
    bridge: { status: { ...LOCAL_STATUS, settings_error: SETTINGS_ERROR } },
    async run({ page, url, shot }) {
      await open(page, url);
      const notice = page.locator('.rail .settings-notice');
      await visible(notice);
      const box = await notice.boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= 380, `within the window: ${JSON.stringify(box)}`);
      await visible(page.locator('#message'));
      assert.deepEqual(await axeProblems(page), []);
      await shot('settings-error-chat-light-380');
    },
  },
  {
    name: 'settings in remote mode: facts, shortcuts and language only',
    async run({ page, url }) {
      await page.goto(`${url}/?remote=1`);
      await page.getByLabel('Pairing link').fill('brenvik://pair?host=h&code=c');
      await page.getByRole('button', { name: 'Connect' }).click();
      await visible(page.locator('.shell'));
      await go(page, 'Settings');
      await visible(page.getByRole('heading', { name: 'Language' }));
      assert.equal(await page.locator('.voice-card').count(), 0);
      assert.equal(await page.getByRole('button', { name: '1 · Connect a model' }).count(), 0);
      await page.getByText('Keyboard shortcuts').click();
      assert.equal(
        await page
          .locator('.shortcuts dt')
          .allTextContents()
          .then((x) => x.join('|')),
        'Send|Focus pending approval',
      );
    },
  },
  {
    name: 'skills: a document through estimate, job, details, chapter, export and removal',
    async run({ page, url, shot }) {
      await open(page, url, '?skills=some');
      await go(page, 'Skills');
      const handbook = await visible(page.locator('.skill-card', { hasText: 'Project handbook' }));
      assert.match(await handbook.textContent(), /Untrusted content/);
      assert.match(await handbook.textContent(), /Source documentProject handbook\.pdf/);
      await shot('skills-list-light-wide');
      await page.getByRole('button', { name: 'Add document' }).click();
      const estimate = page.getByRole('button', { name: 'Review estimate' });
      assert.ok(await estimate.isDisabled());
      const file = page.getByLabel('Local document');
      await file.setInputFiles({ name: 'notes.odt', mimeType: 'application/octet-stream', buffer: Buffer.from('x') });
      await visible(page.getByText('Choose a PDF, EPUB, DOCX, HTML, Markdown or plain text file.'));
      assert.equal(await page.getByLabel('Skill name').inputValue(), '');
      assert.ok(await estimate.isDisabled());
      await file.setInputFiles({ name: 'My Report (final).PDF', mimeType: 'application/pdf', buffer: Buffer.from('%PDF') });
      assert.equal(await page.getByLabel('Skill name').inputValue(), 'My Report (final)');
      await visible(page.locator('.chosen-file', { hasText: 'My Report (final).PDF' }));
      await shot('skills-form-light-wide');
      // A name the core would refuse is refused before the estimate, in the core's words.
      await estimate.click();
      await visible(
        page.locator('.skills-page > .error-line', {
          hasText: "a skill's name is 1 to 40 lowercase letters, digits or hyphens, such as `ddia` (got `My Report (final)`)",
        }),
      );
      assert.equal(await page.getByRole('heading', { name: 'Review before starting' }).count(), 0);
      await page.getByLabel('Skill name').fill('my-report');
      await estimate.click();
      await visible(page.getByRole('heading', { name: 'Review before starting' }));
      assert.match(await page.locator('.estimate-card').textContent(), /Estimated cost\$0\.06Model calls6Chapters4Spending limit\$1\.00/);
      await page.getByRole('button', { name: 'Confirm and start' }).click();
      await visible(page.locator('.job-card').getByText('Ready'));
      await visible(page.locator('.skill-card', { hasText: 'my-report' }));
      await shot('skills-job-ready-light-wide');
      await page.locator('.job-card').getByRole('button', { name: 'Close' }).click();
      await gone(page.locator('.job-card'));
      // A name a skill has already is refused there too.
      await page.getByRole('button', { name: 'Add document' }).click();
      await file.setInputFiles({ name: 'guide.md', mimeType: 'text/markdown', buffer: Buffer.from('# guide') });
      await page.getByLabel('Skill name').fill('my-report');
      await estimate.click();
      await visible(page.locator('.skills-page > .error-line', { hasText: 'A skill with that name already exists.' }));
      await page.getByRole('button', { name: 'Cancel' }).click();

      await handbook.getByRole('button', { name: 'Details' }).click();
      await visible(page.locator('.skill-details pre', { hasText: '1. Chapter 1' }));
      assert.equal(await handbook.getByRole('button', { name: 'Details' }).getAttribute('aria-expanded'), 'true');
      await page.locator('.chapter-list').getByRole('button', { name: 'Chapter 2' }).click();
      await visible(page.getByText('Simulated reading notes for chapter 2 of Project handbook.pdf.'));
      assert.equal(await page.getByLabel('Export file name').inputValue(), 'Project handbook.md');
      const download = page.waitForEvent('download');
      await page.getByRole('button', { name: 'Export' }).click();
      assert.equal((await download).suggestedFilename(), 'Project handbook.md');
      await visible(page.getByText('File exported.'));
      await shot('skills-details-light-wide');
      await handbook.getByRole('switch', { name: 'Active · Project handbook' }).click();
      await page.waitForFunction(() => document.querySelector('[aria-label="Active · Project handbook"]')?.getAttribute('aria-checked') === 'false');
      await handbook.getByRole('button', { name: 'Remove' }).click();
      await visible(page.getByText('Skill removed. · Project handbook'));
      assert.equal(await page.locator('.skill-details').count(), 0);
    },
  },
  {
    name: 'skills: jobs that stop at the limit, are stopped, and fail',
    async run({ page, url, shot }) {
      const add = async (name) => {
        await page.getByRole('button', { name: 'Add document' }).click();
        await page.getByLabel('Local document').setInputFiles({ name: 'guide.md', mimeType: 'text/markdown', buffer: Buffer.from('# guide') });
        await page.getByLabel('Skill name').fill(name);
        await page.getByRole('button', { name: 'Review estimate' }).click();
        await page.getByRole('button', { name: 'Confirm and start' }).click();
      };
      await open(page, url, '?skill=limit');
      await go(page, 'Skills');
      await add('guide');
      await visible(page.locator('.job-card[data-state="stopped"]'));
      await visible(page.locator('.job-card').getByText('Spending limit reached.'));
      await visible(page.locator('.job-card').getByRole('button', { name: 'Try again' }));
      await visible(page.locator('.job-card').getByRole('button', { name: 'Close' }));
      await shot('skills-limit-light-wide');

      await open(page, url, '?skill=slow');
      await go(page, 'Skills');
      await add('guide');
      await visible(page.getByText(/Distilling chapter 1 of 4/));
      assert.equal(await page.locator('.job-card progress').getAttribute('aria-label'), 'Chapters');
      await page.locator('.job-card').getByRole('button', { name: 'Stop' }).click();
      await visible(page.locator('.job-card').getByText('Stopped'));
      await page.locator('.job-card').getByRole('button', { name: 'Try again' }).click();
      await visible(page.getByRole('heading', { name: 'Review before starting' }));

      await open(page, url, '?skill=fail');
      await go(page, 'Skills');
      await add('guide');
      await visible(page.locator('.job-card').getByText('Could not read chapter 2.'));
      await visible(page.locator('.job-card').getByText('Failed'));
    },
  },
  {
    name: 'skills through the shell: native dialogs, odd estimates and a failed probe',
    bridge: {
      skills: [{ name: 'Field notes', description: 'Notes', source: 'notes.pdf', created_at: 'not a date', chapters: 1, mode: 'study', active: true }],
      pick_file: { $seq: ['/home/demo/Docs/My Report (final).PDF', '/home/demo/a.odt'] },
      pick_save_file: '/home/demo/Field notes.skill.zip',
      'skill.estimate': {
        $seq: [
          { chapters: 4, calls: 2.5, cost: 0.06, currency: 'USD', limit: null },
          { chapters: 4, calls: 6, cost: null, currency: 'XXXX', limit: null },
        ],
      },
      'skill.show': { index: '', chapters: [{ title: 'One', file: 'chapter-1.md' }] },
      'skill.read': { $error: 'Could not read chapter 1' },
      'skill.export': { ok: true },
    },
    async run({ page, url, shot }) {
      await open(page, url);
      await go(page, 'Skills');
      await visible(page.locator('.skill-card', { hasText: 'Date createdUnavailable' }));
      await page.getByRole('button', { name: 'Add document' }).click();
      await page.getByRole('button', { name: 'Choose a document' }).click();
      await page.waitForFunction(() => document.querySelector('#skill-name')?.value === 'my-report-final');
      await visible(page.locator('.chosen-file', { hasText: 'My Report (final).PDF' }));
      await page.getByRole('button', { name: 'Review estimate' }).click();
      await visible(page.locator('.skills-page > .error-line', { hasText: 'Could not complete this action.' }));
      await page.getByRole('button', { name: 'Review estimate' }).click();
      await visible(page.getByRole('heading', { name: 'Review before starting' }));
      assert.match(await page.locator('.estimate-card').textContent(), /Estimated costUnavailable.*Spending limitNo limit set/);
      assert.deepEqual((await requests(page, 'skill.estimate'))[0], { path: '/home/demo/Docs/My Report (final).PDF', kind: 'technical' });
      await page.getByRole('button', { name: 'Back' }).click();
      await page.getByRole('button', { name: 'Choose a document' }).click();
      await visible(page.getByText('Choose a PDF, EPUB, DOCX, HTML, Markdown or plain text file.'));
      assert.equal(await page.getByLabel('Skill name').inputValue(), 'my-report-final', 'a named skill keeps its name');
      await page.getByRole('button', { name: 'Cancel' }).click();

      await page.getByRole('button', { name: 'Details' }).click();
      await page.locator('.chapter-list').getByRole('button', { name: 'One' }).click();
      await visible(page.getByText('Could not read chapter 1.'));
      assert.equal(await page.getByLabel('Export file name').count(), 0, 'the native dialog names the file');
      await page.getByRole('button', { name: 'Export' }).click();
      await visible(page.getByText('File exported.'));
      const saves = await page.evaluate(() => window.__requests.filter((r) => r.cmd === 'pick_save_file').map((r) => r.args));
      assert.deepEqual(saves, [{ suggested: 'Field notes.skill.zip' }]);
      assert.deepEqual(await requests(page, 'skill.export'), [{ name: 'Field notes', path: '/home/demo/Field notes.skill.zip' }]);
      await shot('skills-shell-light-wide');

      await page.evaluate(() => (window.__requests.length = 0));
      await page.addInitScript(() => {
        const post = window.webkit.messageHandlers.brenvik.postMessage;
        window.webkit.messageHandlers.brenvik.postMessage = (m) =>
          m.cmd === 'call' && m.args.method === 'skills' ? Promise.reject('no skills here') : post(m);
      });
      await page.reload();
      await visible(page.locator('.shell'));
      await go(page, 'Skills');
      const add = await visible(page.getByRole('button', { name: 'Add document Coming soon' }));
      assert.ok(await add.isDisabled());
      assert.equal(await page.getByText('A skill holds knowledge from a document.', { exact: false }).count(), 1);
    },
  },
  {
    name: 'mends: focus after decisions, undo and the tour start; the transcript in the tab order',
    async run({ page, url }) {
      await open(page, url);
      await page.getByRole('button', { name: 'Start the two-minute tour' }).click();
      await page.waitForFunction(() => ['transcript', 'approval-heading'].includes(document.activeElement?.id));
      assert.equal(await page.locator('#transcript').getAttribute('tabindex'), '0');
      await sheet(page).getByRole('button', { name: 'Allow' }).click();
      await page.waitForFunction(() => ['transcript', 'approval-heading'].includes(document.activeElement?.id));
      await visible(sheet(page).getByText('Run: rm backup.txt'));
      await sheet(page).getByRole('button', { name: 'Refuse' }).click();
      await page.waitForFunction(() => document.activeElement?.id === 'transcript');
      await page.locator('#transcript .line', { hasText: 'Finished.' }).first().waitFor();
      await page.locator('#transcript .undo').click();
      await page.locator('#transcript .line', { hasText: 'undone call_2' }).first().waitFor();
      await page.waitForFunction(() => document.activeElement?.id === 'transcript');
      assert.equal(await page.locator('h1').count(), 1);
      // The keyboard can scroll the transcript.
      await page.keyboard.press('Home');
    },
  },
  {
    name: 'mends: small screens keep the field, the wordmark and a readable mode',
    viewport: { width: 390, height: 844 },
    isMobile: true,
    hasTouch: true,
    async run({ page, url, shot }) {
      await open(page, url, '?lang=es&model=1&slow=4000');
      await page.getByRole('button', { name: 'Ahora no' }).click();
      await page.locator('#new-session-folder').fill('/home/demo/a');
      await page.getByRole('button', { name: 'Empezar', exact: true }).click();
      const field = page.locator('#message');
      await field.fill('hola');
      const enabledBg = await field.evaluate((e) => getComputedStyle(e).backgroundColor);
      await field.press('Control+Enter');
      await page.waitForFunction(() => document.querySelector('#message')?.disabled);
      assert.ok(await field.isVisible(), 'a disabled field stays without a sheet');
      assert.notEqual(await field.evaluate((e) => getComputedStyle(e).backgroundColor), enabledBg, 'a disabled field looks disabled');
      assert.equal(await field.evaluate((e) => getComputedStyle(e).borderStyle), 'dashed');
      const logo = await page.locator('.brand > svg').boundingBox();
      const route = await page.locator('.wordmark-route').boundingBox();
      assert.equal(Math.round(logo.width), 28);
      assert.ok(route.width > 60, `route ${route.width}`);
      await shot('mends-phone-disabled-field-es');

      await open(page, url, '?lang=es');
      await page.getByRole('button', { name: 'Empezar el recorrido de dos minutos' }).click();
      await visible(sheet(page));
      const pill = page.locator('.mode-pill b');
      assert.equal(await pill.evaluate((e) => getComputedStyle(e).textOverflow), 'ellipsis');
      assert.notEqual(await page.locator('.destinations').evaluate((e) => getComputedStyle(e).maskImage), 'none');
      const dests = await page.locator('.destinations').boundingBox();
      assert.ok(dests.width > 180, `destinations ${dests.width}`);
      const summary = page.locator('.plan-card summary');
      await visible(summary);
      assert.notEqual(await summary.evaluate((e) => getComputedStyle(e, '::before').content), 'none');
      assert.equal(await page.locator('.plan-count').evaluate((e) => getComputedStyle(e).color), 'rgb(56, 100, 71)');
      await shot('mends-phone-sheet-es');
    },
  },
  {
    name: 'mends: the welcome picture fits its drawing; the loading screen is a main region',
    bridge: { status: { $error: 'the core is not ready' } },
    async run({ page, url }) {
      await page.goto(`${url}/`);
      await visible(page.locator('main.loading-screen [role="alert"]', { hasText: 'the core is not ready' }));
    },
  },
  {
    name: 'mends: the welcome figure has no empty top',
    viewport: { width: 390, height: 844 },
    async run({ page, url, shot }) {
      await open(page, url);
      await page.waitForTimeout(3700);
      const fig = await page.locator('.welcome-art').boundingBox();
      const bird = await page.locator('.welcome-art .traveller').boundingBox();
      assert.ok(bird.y - fig.y < fig.height * 0.12, `gap above the bird ${bird.y - fig.y} of ${fig.height}`);
      const cards = await page.locator('.step-card').first().boundingBox();
      assert.ok(cards.y < 844, 'the first card starts on the first screen');
      await shot('mends-welcome-phone');
    },
  },
  {
    name: 'dictation: the fake microphone fills the message field',
    async run({ page, url, shot }) {
      await open(page, url, '?voice=1&model=1');
      await page.getByRole('button', { name: 'Skip for now' }).click();
      await page.locator('#new-session-folder').fill('/home/demo/shop');
      await page.getByRole('button', { name: 'Start', exact: true }).click();
      const mic = await visible(page.getByRole('button', { name: 'Dictate' }));
      await mic.click();
      const stop = await visible(page.getByRole('button', { name: 'Stop dictating' }));
      await visible(page.locator('.dictation-notice', { hasText: 'Recording' }));
      await shot('dictation-recording-light-wide');
      await page.waitForTimeout(600);
      await stop.click();
      await page.waitForFunction(() => document.querySelector('#message')?.value === 'add bread to my shopping list');
      assert.ok(await page.getByRole('button', { name: 'Send' }).isEnabled());
    },
  },
  {
    name: 'memory: a fact of this session names it; a failed removal keeps the dialog open',
    bridge: {
      events: [{ session: 's_0000000000000001', seq: 4, kind: 'memory.committed', text: '', hash: 'ab'.repeat(32) }],
      memories: [
        { id: 7, text: 'The printer is on the second floor', source_seq: 4, created_at: 1_700_000_000_000 },
        { id: 8, text: 'Backups run on Sundays', source_seq: 90, created_at: 'yesterday' },
      ],
      'memory.remove': { $error: 'not found: memory' },
    },
    async run({ page, url }) {
      await open(page, url);
      await go(page, 'Memory');
      const facts = page.locator('.fact');
      await visible(facts.nth(1));
      assert.match(await facts.nth(0).textContent(), /Sessions_0000000000000001Record#4Saved/);
      assert.match(await facts.nth(1).textContent(), /SessionUnavailableRecord#90SavedUnavailable/);
      await facts.nth(0).getByRole('button', { name: 'Forget' }).click();
      await page.getByRole('button', { name: 'Confirm removal' }).click();
      await visible(page.locator('dialog[open] [role="alert"]', { hasText: 'not found: memory' }));
      assert.deepEqual(await requests(page, 'memory.remove'), [{ id: 7 }]);
      assert.deepEqual(await axeProblems(page), []);
      await page.getByRole('button', { name: 'Cancel' }).click();
      await gone(page.locator('dialog[open]'));
      assert.equal(await facts.count(), 2);
    },
  },
  {
    name: 'settings: turning dictation off while recording stops the recording',
    async run({ page, url }) {
      await open(page, url, '?voice=1&model=1');
      await page.getByRole('button', { name: 'Skip for now' }).click();
      await page.locator('#new-session-folder').fill('/home/demo/shop');
      await page.getByRole('button', { name: 'Start', exact: true }).click();
      await (await visible(page.getByRole('button', { name: 'Dictate' }))).click();
      await visible(page.getByRole('button', { name: 'Stop dictating' }));
      await go(page, 'Settings');
      // Away from the chat the rail offers to stop.
      await visible(page.locator('.dictation-notice').getByRole('button', { name: 'Stop dictating' }));
      await page.getByRole('checkbox', { name: 'Dictation: speak instead of typing' }).uncheck();
      await page.getByRole('button', { name: 'Save' }).click();
      await visible(page.getByText('Voice settings saved.'));
      await gone(page.locator('.dictation-notice'));
      await go(page, 'Chat');
      assert.equal(await page.getByRole('button', { name: 'Dictate' }).count(), 0);
      assert.equal(await page.locator('#message').inputValue(), '');
    },
  },
  {
    name: 'axe: the pairing screen, the skills form and job, and the map states',
    async run({ page, url }) {
      const problems = [];
      const check = async (label) => {
        for (const p of await axeProblems(page)) problems.push(`${label}: ${p}`);
      };
      await page.goto(`${url}/?remote=1`);
      await visible(page.getByLabel('Pairing link'));
      await check('pairing');
      await open(page, url, '?graph=nouv&skill=slow');
      await go(page, 'Memory');
      await visible(page.getByText('This needs the program `uv`', { exact: false }));
      await check('map needs uv');
      await go(page, 'Skills');
      await page.getByRole('button', { name: 'Add document' }).click();
      await page.getByLabel('Local document').setInputFiles({ name: 'a.odt', mimeType: 'application/octet-stream', buffer: Buffer.from('x') });
      await check('skills form');
      await page.getByLabel('Local document').setInputFiles({ name: 'guide.md', mimeType: 'text/markdown', buffer: Buffer.from('# g') });
      await page.getByRole('button', { name: 'Review estimate' }).click();
      await check('skills estimate');
      await page.getByRole('button', { name: 'Confirm and start' }).click();
      await visible(page.getByText(/Distilling chapter/));
      await check('skills job');
      assert.equal(problems.length, 0, problems.join('\n'));
    },
  },
  {
    name: 'keyboard alone: a program grant added and revoked on the Permissions page',
    async run({ page, url }) {
      await open(page, url, '?model=1');
      await page.getByRole('button', { name: 'Skip for now' }).click();
      const tabTo = async (test) => {
        for (let i = 0; i < 40; i++) {
          if (await page.evaluate(test)) return;
          await page.keyboard.press('Tab');
        }
        throw new Error('not reached by Tab');
      };
      await page.locator('.rail').getByRole('button', { name: 'Permissions' }).focus();
      await page.keyboard.press('Enter');
      await visible(page.getByRole('heading', { name: 'Grants' }));
      await tabTo(() => document.activeElement?.id === 'grant-kind');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.locator('#grant-kind').inputValue(), 'command');
      await page.keyboard.press('Tab');
      await page.keyboard.type('make check');
      await page.keyboard.press('Enter');
      await visible(page.getByRole('cell', { name: 'make' }));
      await tabTo(() => document.activeElement?.hasAttribute('data-revoke'));
      await page.keyboard.press('Enter');
      await visible(page.getByText('Revoked · make'));
      await page.waitForFunction(() => document.activeElement?.textContent === 'Grants');
    },
  },
  {
    name: 'errors per call: a failed mode change outlives an approval; the sheet keeps its own error',
    bridge: {
      approvals: { $seq: [[], [APPROVAL], []] },
      'session.mode': { $seq: [{ $error: 'not found: session s_0000000000000001' }, { ok: true }] },
      decide: { $error: 'approval already deny' },
    },
    async run({ page, url }) {
      const modeError = 'not found: session s_0000000000000001';
      const sheetError = 'approval already deny';
      // Shown alerts only: empty field errors stay in the page, hidden.
      const alerts = async () => (await page.locator('.main [role="alert"]').allTextContents()).filter((t) => t !== '');
      await open(page, url);
      await go(page, 'Permissions');
      await page.locator('.mode-card').getByRole('button', { name: 'Read only' }).click();
      await visible(page.locator('.access-page .error-line', { hasText: modeError }));
      // An approval arrives: the chat shows its sheet.
      await emit(page, 'approval', APPROVAL);
      await visible(sheet(page).getByText('Replace notes.txt'));
      await sheet(page).getByRole('button', { name: 'Allow' }).click();
      await gone(sheet(page));
      await visible(page.locator('.context .error-line', { hasText: sheetError }));
      assert.deepEqual(await alerts(), [sheetError]);
      // Back on Permissions the mode error is still there, and only it.
      await go(page, 'Permissions');
      await visible(page.getByRole('heading', { name: 'Grants' }));
      assert.deepEqual(await alerts(), [modeError]);
      // Its own control used again clears it; the sheet's error stays in the chat.
      await page.locator('.mode-card').getByRole('button', { name: 'Read only' }).click();
      await gone(page.locator('.access-page .error-line'));
      await go(page, 'Chat');
      assert.deepEqual(await alerts(), [sheetError]);
    },
  },
  {
    name: 'errors per call: a failed map load stays out of the facts',
    bridge: { 'graph.map': { $error: 'database: disk I/O error' } },
    async run({ page, url }) {
      await open(page, url);
      await go(page, 'Memory');
      await visible(page.getByText('Nothing remembered yet.'));
      await page.waitForFunction(() => window.__requests.some((r) => r.method === 'graph.map'));
      // Give a late error every chance to show before looking.
      await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
      assert.equal(await page.getByText('database: disk I/O error').count(), 0);
      assert.equal(await page.locator('.facts-section [role="alert"]').count(), 0);
    },
  },
];
