// Browser cases of what the window says: names from tool servers cut to fit, the look for a
// model at a first start, the pairing link's end, and texts in the user's language.
import assert from 'node:assert/strict';
import { answerFrom, LOCAL_STATUS } from './bridge.mjs';
import { box, go, open, sheet, visible } from './helpers.mjs';

const SESSION = 's_0000000000000001';

// A tool server may name a tool with any text: 10,000 characters here.
const LONG_TOOL = `find_${'x'.repeat(9990)}_all`;

const FIRST_RUN = { ...LOCAL_STATUS, first_run: true, model: { provider: null, name: null, connected: false } };

/** The shown text of an element's tooltip, without its break opportunities. */
const tooltip = async (locator) => (await locator.getAttribute('title')).replaceAll('\u200b', '');

/** Whether a tooltip holds `text` whole, or, past a tooltip's bound of 4,096 characters, its start. */
const holds = (tip, text) => tip === text || (tip.length === 4096 && tip.endsWith('…') && text.startsWith(tip.slice(0, -1)));

export const tests = [
  {
    name: 'texts: a tool name of 10,000 characters is cut in its Permissions row, and held in its tooltip',
    bridge: { 'mcp.list': [{ name: 'files', command: 'npx mcp-files', tools: [{ tool: LONG_TOOL, risk: 'exec', changed: true }] }] },
    async run({ page, url, shot }) {
      await open(page, url);
      await go(page, 'Permissions');
      const row = await visible(page.locator('.server-block tr'));
      const name = row.locator('code');
      const shown = await name.textContent();
      assert.ok([...shown].length <= 64 && shown.startsWith('find_') && shown.endsWith('_all') && shown.includes('…'), shown);
      assert.ok(holds(await tooltip(name), LONG_TOOL), 'the tooltip holds the name');
      const r = await box(row);
      assert.ok(r.height < 150, `the row is ${r.height} px tall`);
      // The class selector sits on the name's line, not somewhere down a tall row.
      const select = await box(row.locator('select'));
      assert.ok(select.y >= r.y && select.y + select.height <= r.y + r.height, 'the selector is inside its row');
      await visible(row.getByText('changed — check again'));
      await shot('texts-long-tool-permissions');
    },
  },
  {
    name: 'texts: an approval for a tool of 10,000 characters keeps its risk, reason and confinement in sight',
    bridge: {
      approvals: [
        {
          request_hash: 'cd'.repeat(32),
          session_id: SESSION,
          request: { tool: `mcp__files__${LONG_TOOL}`, risk: 'exec' },
          display: {
            summary: `Call \`${LONG_TOOL}\` on MCP server \`files\``,
            reason: 'ask mode',
            sandbox: 'none: this tool runs inside a program Brenvik does not control',
            body_preview: '{\n  "q": "notes"\n}',
          },
        },
      ],
    },
    async run({ page, url, shot }) {
      await open(page, url);
      const s = await visible(sheet(page));
      const summary = s.locator('#approval-summary');
      const shown = await summary.textContent();
      assert.ok(shown.startsWith('Call `find_') && shown.endsWith('_all` on MCP server `files`'), shown);
      assert.ok(shown.length < 120, `the summary shows ${shown.length} characters`);
      assert.ok(holds(await tooltip(summary), `Call \`${LONG_TOOL}\` on MCP server \`files\``), 'the tooltip holds the summary');
      const heading = await box(s.locator('#approval-heading'));
      for (const fact of ['Risk', 'Why it asks', 'Confinement']) {
        const b = await box(s.locator('dt', { hasText: fact }));
        assert.ok(b.y - heading.y < 300, `${fact} is ${b.y - heading.y} px below the heading`);
      }
      await visible(s.getByRole('button', { name: 'Allow' }));
      await shot('texts-long-tool-approval');
    },
  },
  {
    name: "texts: a command's summary in an approval is shown whole, however long its words",
    bridge: {
      approvals: [
        {
          request_hash: 'ce'.repeat(32),
          session_id: SESSION,
          request: { tool: 'run_command', risk: 'exec' },
          display: { summary: `Run: echo ${'y'.repeat(200)}`, reason: 'ask mode' },
        },
      ],
    },
    async run({ page, url }) {
      await open(page, url);
      const summary = (await visible(sheet(page))).locator('#approval-summary');
      assert.equal(await summary.textContent(), `Run: echo ${'y'.repeat(200)}`);
      assert.equal(await summary.getAttribute('title'), null);
    },
  },
  {
    name: 'texts: a transcript line that names a tool of 10,000 characters shows it cut',
    bridge: {
      events: [
        {
          session: SESSION,
          seq: 5,
          kind: 'tool.proposed',
          actor: 'agent',
          call_id: 'call_1',
          text: `  → mcp__files__${LONG_TOOL} {"q":"notes"}  [exec · call_1]`,
        },
      ],
    },
    async run({ page, url, shot }) {
      await open(page, url);
      const line = await visible(page.locator('.line[data-kind="tool.proposed"] .line-text'));
      const shown = await line.textContent();
      assert.ok(shown.length < 120 && shown.includes('→ mcp__files__find_') && shown.endsWith('_all {"q":"notes"}  [exec · call_1]'), shown);
      assert.ok(holds(await tooltip(line), `  → mcp__files__${LONG_TOOL} {"q":"notes"}  [exec · call_1]`), 'the tooltip holds the line');
      const b = await box(line);
      assert.ok(b.height < 100, `the line is ${b.height} px tall`);
      await shot('texts-long-tool-transcript');
    },
  },
  ...[
    ['es', 'Registro', 'por este dispositivo', 'por Teléfono de Ana'],
    ['pt', 'Registo', 'por este dispositivo', 'por Teléfono de Ana'],
    ['en', 'Record', 'by this device', 'by Teléfono de Ana'],
  ].map(([lang, record, mine, phone]) => ({
    name: `texts: Record names this computer's decisions in ${lang}, and a phone by its name`,
    bridge: {
      verify: {
        ok: true,
        events: 9,
        head: 'ab'.repeat(32),
        writer: 'k_computer',
        approvals: [
          { seq: 4, decision: 'approve', call_id: 'c1', by: 'this device', key: 'k_computer' },
          { seq: 7, decision: 'deny', call_id: 'c2', by: 'Teléfono de Ana', key: 'k_phone' },
        ],
      },
    },
    async run({ page, url, shot }) {
      await open(page, url, `?lang=${lang}`);
      await go(page, record);
      const rows = page.locator('.decisions-card tr');
      await visible(rows);
      assert.equal((await rows.nth(0).locator('td').nth(3).textContent()).trim(), mine);
      assert.equal((await rows.nth(1).locator('td').nth(3).textContent()).trim(), phone);
      await shot(`texts-record-decisions-${lang}`);
    },
  })),
  {
    name: 'texts: a pairing address that is refused is named by its field, and a link that expires leaves the screen',
    bridge: {
      'device.pair': {
        $seq: [
          { $error: '`host` is not a host name or an IP address' },
          {
            uri: 'brenvik://pair?host=192.168.1.20&port=7311&key=ab&code=0123456789',
            qr_svg: '<svg xmlns="http://www.w3.org/2000/svg"/>',
            port: 7311,
            valid_minutes: 5,
          },
        ],
      },
    },
    async run({ page, url, shot }) {
      await page.clock.install();
      await open(page, url);
      await go(page, 'Devices');
      const field = await visible(page.getByLabel("This computer's address on your network"));
      await field.fill('my laptop');
      await page.getByRole('button', { name: 'Create pairing link' }).click();
      await visible(page.getByText("This computer's address on your network is not a host name or an IP address."));
      assert.equal(await page.getByText('`host`').count(), 0, 'the parameter is not named');
      await field.fill('192.168.1.20');
      await page.getByRole('button', { name: 'Create pairing link' }).click();
      await visible(page.locator('.pairing-link pre'));
      await visible(page.getByText('within 5 minutes', { exact: false }));
      await page.clock.runFor(5 * 60_000 + 2_500);
      await visible(page.getByText('This pairing link has expired. Create a new one to pair a phone.'));
      assert.equal(await page.locator('.pairing-link').count(), 0, 'no link or code is left');
      assert.equal(await page.getByText('within 5 minutes', { exact: false }).count(), 0);
      await shot('texts-pairing-expired');
    },
  },
  {
    name: 'texts: a pairing link that a phone used leaves the screen',
    bridge: {
      devices: { $seq: [[], [], [{ key_id: 'k_phone', name: 'Phone', revoked: false }]] },
      'device.pair': {
        uri: 'brenvik://pair?host=192.168.1.20&port=7311&key=ab&code=0123456789',
        qr_svg: '<svg xmlns="http://www.w3.org/2000/svg"/>',
        port: 7311,
        valid_minutes: 5,
      },
    },
    async run({ page, url, shot }) {
      await page.clock.install();
      await open(page, url);
      await go(page, 'Devices');
      await (await visible(page.getByLabel("This computer's address on your network"))).fill('192.168.1.20');
      await page.getByRole('button', { name: 'Create pairing link' }).click();
      await visible(page.locator('.pairing-link pre'));
      await page.clock.runFor(10_000);
      await visible(page.getByText('A phone has paired with this link, which cannot be used again.', { exact: false }));
      assert.equal(await page.locator('.pairing-link').count(), 0);
      await visible(page.locator('.devices-card').getByText('Phone', { exact: true }));
      await shot('texts-pairing-used');
    },
  },
  {
    name: 'texts: a first start whose look for a model fails says why, rather than looking on',
    bridge: {
      status: FIRST_RUN,
      sessions: [],
      'model.detect': { $error: 'cannot write /home/demo/.brenvik/config.json: No space left on device' },
    },
    async run({ page, url, shot }) {
      await open(page, url);
      await visible(page.getByText('cannot write /home/demo/.brenvik/config.json: No space left on device'));
      assert.equal(await page.getByText('Looking for a model already on this computer…').count(), 0);
      await shot('texts-detect-failed');
    },
  },
  {
    name: 'texts: a model connected after the look found none leaves no "No model found" under "Model connected"',
    bridge: {
      status: FIRST_RUN,
      sessions: [],
      'model.detect': { connected: false, note: 'No model found on this computer.' },
      'model.list_local': ['llama3.1'],
      'model.connect_local': { connected: true },
    },
    async run({ page, url, shot }) {
      await open(page, url);
      await visible(page.getByText('No model found on this computer.'));
      await answerFrom(page, 'status', { ...LOCAL_STATUS, first_run: true, model: { provider: 'openai', name: 'llama3.1', connected: true } });
      await page.getByText('Use a model on this computer').click();
      await page.getByRole('button', { name: 'Find models' }).click();
      await visible(page.getByLabel('Model', { exact: true }));
      await page.locator('.local-model').getByRole('button', { name: 'Connect' }).click();
      await visible(page.getByText('Model connected: llama3.1'));
      assert.equal(await page.getByText('No model found on this computer.').count(), 0, 'the look at start no longer holds');
      await shot('texts-connected-after-nothing-found');
    },
  },
];
