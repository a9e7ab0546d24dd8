// Browser cases of what arrives while the user does something else: an approval during a press
// or with a form half typed, the words of an answer streamed before a page was loaded again, and
// a user who took the tour without a model.
import assert from 'node:assert/strict';
import { emit, LOCAL_STATUS, requests } from './bridge.mjs';
import { open, sheet, visible } from './helpers.mjs';

const SESSION = 's_0000000000000001';
const APPROVAL = {
  request_hash: 'ab'.repeat(32),
  session_id: SESSION,
  call_id: 'call_1',
  state: 'pending',
  request: { tool: 'write_file', risk: 'write_reversible' },
  display: { summary: 'Replace notes.txt', reason: 'ask mode', content_preview: 'milk\n' },
};
const SCHEDULE = { id: 'sch_1', prompt: 'Tidy the inbox', workspace: '/home/demo/work', every_ms: 3_600_000, next_at: 0, session_id: null };

const go = (page, name) => page.locator('.rail').getByRole('button', { name, exact: true }).click();

export const tests = [
  {
    name: 'arrivals: an approval during a press on Revoke lets the click land, and the outcome is there on the way back',
    bridge: {
      schedules: { $seq: [[SCHEDULE], []] },
      'schedule.remove': { ok: true },
      approvals: { $seq: [[], [APPROVAL]] },
    },
    async run({ page, url, shot }) {
      await open(page, url);
      await go(page, 'Permissions');
      const revoke = await visible(page.getByRole('button', { name: 'Revoke · Tidy the inbox' }));
      await revoke.scrollIntoViewIfNeeded();
      const b = await revoke.boundingBox();
      await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
      await page.mouse.down();
      await emit(page, 'approval', APPROVAL);
      // The approvals are in, but nothing moves under the pointer while it is down.
      await page.waitForFunction(() => window.__requests.filter((r) => r.method === 'approvals').length === 2);
      await page.waitForTimeout(100);
      assert.equal(await sheet(page).count(), 0);
      await page.mouse.up();
      // The sheet and the chat come once the press is over, and the revoke went out.
      await visible(sheet(page).getByText('Replace notes.txt'));
      await page.waitForFunction(() => document.querySelector('.rail .dest[aria-current="page"]')?.textContent.startsWith('Chat'));
      assert.deepEqual(await requests(page, 'schedule.remove'), [{ id: 'sch_1' }]);
      await go(page, 'Permissions');
      await visible(page.locator('.schedules-card [role="status"]', { hasText: 'Revoked · Tidy the inbox' }));
      await shot('arrivals-revoke-outcome-kept');
    },
  },
  {
    name: 'arrivals: what was typed in Settings is there again after an approval took the chat',
    bridge: { approvals: { $seq: [[], [APPROVAL]] } },
    async run({ page, url }) {
      await open(page, url);
      await go(page, 'Settings');
      await page.getByLabel('Speech-to-text service address').fill('http://127.0.0.1:8000/v1');
      await page.getByLabel('API key for the service').fill('sk-typed');
      await emit(page, 'approval', APPROVAL);
      await visible(page.locator('.session-layout'));
      await go(page, 'Settings');
      assert.equal(await page.getByLabel('Speech-to-text service address').inputValue(), 'http://127.0.0.1:8000/v1');
      assert.equal(await page.getByLabel('API key for the service').inputValue(), 'sk-typed');
    },
  },
  {
    name: 'arrivals: a page loaded again mid-answer shows the words streamed before at once',
    bridge: {
      events: [{ session: SESSION, seq: 2, kind: 'msg.user', actor: 'human', text: 'you> Tell me a story', hash: 'h2' }],
      busy: true,
      $listened: {
        partial: [
          { session: SESSION, text: 'Once upon ' },
          { session: SESSION, text: 'a time' },
        ],
      },
    },
    async run({ page, url }) {
      await open(page, url);
      const partial = await visible(page.locator('#transcript .line.partial'));
      assert.equal(await partial.textContent(), 'Once upon a time');
      await emit(page, 'partial', { session: SESSION, text: ', there' });
      await page.waitForFunction(() => document.querySelector('#transcript .line.partial')?.textContent === 'Once upon a time, there');
    },
  },
  {
    name: 'arrivals: after the tour without a model, the welcome comes back, and a refused Start leads to it',
    bridge: {
      status: { ...LOCAL_STATUS, model: { provider: null, name: null, connected: false } },
      sessions: [{ id: 's_tour', mode: 'ask', provider: 'mock', workspace: '/home/demo/.brenvik/demo' }],
      'model.detect': { connected: false, note: 'No model found on this computer.' },
      'session.new': { $error: 'connect a model first' },
    },
    async run({ page, url, shot }) {
      await open(page, url);
      await visible(page.getByRole('heading', { name: 'Welcome to Harvenorquist' }));
      await page.getByRole('button', { name: 'Skip for now' }).click();
      await visible(page.getByRole('heading', { name: 'No session yet' }));
      await page.locator('#new-session-folder').fill('/home/demo/work');
      await page.getByRole('button', { name: 'Start', exact: true }).click();
      await visible(page.locator('#session-error', { hasText: 'connect a model first' }));
      await shot('arrivals-no-model-refusal');
      await page.getByRole('button', { name: '1 · Connect a model' }).click();
      await visible(page.getByRole('heading', { name: 'Welcome to Harvenorquist' }));
      await visible(page.getByLabel('Paste an Anthropic API key'));
    },
  },
];
