// Browser cases of the chat across sessions and restarts: requests of other sessions, the
// error line, runs cut off by a closed window, requests that run out, and undo.
import assert from 'node:assert/strict';
import { answerFrom, emit, requests, useBridge } from './bridge.mjs';
import { gone, open, sheet, visible } from './helpers.mjs';

const S1 = 's_0000000000000001';
const S2 = 's_0000000000000002';
const S3 = 's_0000000000000003';
const session = (id, workspace) => ({ id, mode: 'ask', provider: 'anthropic', workspace });
const notice = (seq, kind, text = null, over = {}) => ({
  session: S1,
  seq,
  kind,
  actor: kind === 'msg.user' ? 'human' : kind.startsWith('run.') ? 'system' : 'agent',
  hash: seq.toString(16).padStart(64, '0'),
  text,
  call_id: null,
  undoable: false,
  ...over,
});
const approval = (hash, sessionId, summary) => ({
  request_hash: hash.repeat(64),
  session_id: sessionId,
  call_id: `call_${hash}`,
  state: 'pending',
  request: { tool: 'write_file', risk: 'write_reversible' },
  display: { summary, reason: 'ask mode' },
});
const WROTE = notice(3, 'tool.finished', '    Wrote 5 bytes to notes.txt', { call_id: 'call_1', undoable: true });
const UNDONE = (seq) => notice(seq, 'undo.applied', '  ↺ undone call_1: previous content restored', { actor: 'human', call_id: 'call_1' });

// Three runs: the first cut off by the next message, the second ended (and resumed and ended
// again), the third still open at the end.
const CUT = [
  notice(2, 'msg.user', 'you> first'),
  notice(3, 'run.started'),
  notice(4, 'model.response', 'brenvik> Looking'),
  notice(5, 'msg.user', 'you> second'),
  notice(6, 'run.started'),
  notice(7, 'model.response', 'brenvik> Done.'),
  notice(8, 'run.ended'),
  notice(9, 'run.started'),
  notice(10, 'run.ended'),
  notice(11, 'msg.user', 'you> third'),
  notice(12, 'run.started'),
];

const PLAN = { run: 'run_3', state: 'running', plan: { revision: 1, steps: [{ title: 'Read the notes', status: 'in_progress', note: null }] } };

// A run asks to write a note; its request runs out at EXPIRES (a time the page's clock is set to).
const EXPIRES = Date.parse('2030-01-07T10:00:00Z');
const ASKED = [
  notice(2, 'msg.user', 'you> write the note'),
  notice(3, 'run.started'),
  notice(4, 'model.response', "brenvik> I'll write it."),
  notice(5, 'tool.proposed', '  → write_file {"path":"note.txt"}  [write_reversible · call_w]', { call_id: 'call_w' }),
  notice(6, 'policy.decided', '    policy: needs approval (ask mode)', { actor: 'system', call_id: 'call_w' }),
  notice(7, 'approval.requested', null, { actor: 'system', call_id: 'call_w' }),
];
const WRITE = { ...approval('w', S1, 'Replace note.txt'), expires_at: EXPIRES };
const WRITING = (state) => ({ run: 'run_1', state, plan: { revision: 1, steps: [{ title: 'Write the note', status: 'in_progress', note: null }] } });
const NOT_RUN = '    not executed: the approval request expired';
const TOO_LATE = 'this approval request expired before your decision; the action was not carried out';
const ASKING = { events: ASKED, approvals: [WRITE], busy: true, plan: WRITING('waiting'), decide: { $error: TOO_LATE } };

/** From the expiry on the core offers the request no more, and its run's plan has expired. */
async function coreAfterExpiry(page) {
  await answerFrom(page, 'approvals', []);
  await answerFrom(page, 'plan', WRITING('expired'));
}

/** From now on, every text the status line shows and whether the message field is off, as it changes. */
async function watchRunState(page) {
  await page.evaluate(() => {
    const seen = (window.__runStates = []);
    const note = () => {
      const state = `${document.querySelector('.status-line')?.textContent}|${document.getElementById('message')?.disabled ? 'off' : 'on'}`;
      if (seen[seen.length - 1] !== state) seen.push(state);
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

const line = (page, text) => page.locator('#transcript .line', { hasText: text });
const errorLines = (page) => page.locator('.context .error-line');
const shownLines = (page) =>
  page.locator('#transcript .line').evaluateAll((ls) => ls.map((l) => `${l.dataset.kind}: ${l.querySelector('.line-text').textContent}`));

export const tests = [
  {
    name: 'approval sheet: a request of another session shows with its workspace, is decided, and the session shown stays',
    bridge: {
      sessions: {
        $seq: [
          [session(S1, '/home/demo/work'), session(S2, '/home/demo/reports')],
          [session(S1, '/home/demo/work'), session(S2, '/home/demo/reports'), session(S3, '/home/demo/schedule')],
        ],
      },
      approvals: { $seq: [[approval('b', S2, 'Replace report.md')], [], [approval('c', S3, 'Fetch the weather')], []] },
      events: [notice(2, 'msg.user', 'you> hello there')],
      decide: { recorded: true },
    },
    async run({ page, url, shot }) {
      await open(page, url);
      await visible(line(page, 'hello there'));
      await visible(sheet(page).getByText('Replace report.md'));
      await shot('other-session-sheet-light-wide');
      assert.equal(await sheet(page).locator('.sheet-session').textContent(), 'From the session in /home/demo/reports');
      // The session shown waits for nobody: its status line says nothing of it.
      assert.equal(await page.locator('.status-line').textContent(), '');
      assert.ok(await page.locator('#message').isEnabled());
      await sheet(page).getByRole('button', { name: 'Allow' }).click();
      await gone(sheet(page));
      assert.deepEqual(await requests(page, 'decide'), [{ request_hash: 'b'.repeat(64), approve: true }]);
      // The decided session's run ends; the session shown stays current.
      await emit(page, 'run', { session: S2, outcome: 'Done' });
      await page.waitForFunction(() => window.__requests.filter((r) => r.method === 'sessions').length >= 2);
      await visible(line(page, 'hello there'));
      // A schedule's session begun since the start asks: its workspace is fetched, and it shows on any page.
      await page.locator('.rail').getByRole('button', { name: 'Settings', exact: true }).click();
      await emit(page, 'approval', approval('c', S3, 'Fetch the weather'));
      await visible(sheet(page).getByText('Fetch the weather'));
      await visible(sheet(page).getByText('From the session in /home/demo/schedule'));
      await shot('other-session-sheet-settings-light-wide');
      await sheet(page).getByRole('button', { name: 'Refuse' }).click();
      await gone(sheet(page));
      assert.deepEqual((await requests(page, 'decide'))[1], { request_hash: 'c'.repeat(64), approve: false });
      const loaded = new Set((await requests(page, 'events')).map((p) => p.session));
      assert.deepEqual([...loaded], [S1]);
      assert.equal(await page.locator('.rail .badge').count(), 0);
    },
  },
  {
    name: 'approval sheet: the session shown goes first, before an older request of another session',
    bridge: {
      sessions: [session(S1, '/home/demo/work'), session(S2, '/home/demo/reports')],
      approvals: [approval('b', S2, 'Replace report.md'), approval('a', S1, 'Replace notes.txt')],
    },
    async run({ page, url }) {
      await open(page, url);
      await visible(sheet(page).getByText('Replace notes.txt'));
      assert.equal(await sheet(page).locator('.sheet-session').count(), 0);
      assert.equal(await page.locator('.status-line').textContent(), 'waiting for you');
      assert.equal(await page.locator('.rail .badge').textContent(), '2');
    },
  },
  {
    name: 'approval sheet: a decision the core could not record leaves the request to decide again, waiting for the user',
    bridge: {
      // The start, the look after the refusal, then none once decided.
      approvals: { $seq: [[approval('a', S1, 'Replace notes.txt')], [approval('a', S1, 'Replace notes.txt')], []] },
      busy: true,
      decide: { $seq: [{ $error: 'database: database or disk is full' }, { recorded: true }] },
    },
    async run({ page, url, shot }) {
      const full = 'database: database or disk is full';
      await open(page, url);
      await visible(sheet(page).getByText('Replace notes.txt'));
      await sheet(page).getByRole('button', { name: 'Allow' }).click();
      await visible(errorLines(page).filter({ hasText: full }));
      // Never gone meanwhile: the request is asked for again and stays.
      assert.equal(await sheet(page).count(), 1);
      await page.waitForFunction(() => window.__requests.filter((r) => r.method === 'approvals').length >= 2);
      await visible(sheet(page).getByText('Replace notes.txt'));
      assert.equal(await page.locator('.rail .badge').textContent(), '1');
      assert.equal(await page.locator('.status-line').textContent(), 'waiting for you');
      await shot('decision-not-recorded-light-wide');
      // Recorded the second time: the sheet goes and the run goes on.
      await sheet(page).getByRole('button', { name: 'Allow' }).click();
      await gone(sheet(page));
      await gone(errorLines(page));
      assert.deepEqual(await requests(page, 'decide'), [
        { request_hash: 'a'.repeat(64), approve: true },
        { request_hash: 'a'.repeat(64), approve: true },
      ]);
      assert.equal(await page.locator('.rail .badge').count(), 0);
      assert.equal(await page.locator('.status-line').textContent(), 'working…');
    },
  },
  {
    name: 'a request that runs out: its call shows not executed under it, once, from the expiry on and after a reload',
    bridge: ASKING,
    async run({ page, context, url, shot }) {
      await page.clock.install({ time: EXPIRES - 60_000 });
      await open(page, url);
      await visible(sheet(page).getByText('Replace note.txt'));
      await visible(page.getByText('Current step · Waiting for you'));
      const asked = await shownLines(page);
      await coreAfterExpiry(page);
      await watchRunState(page);
      await page.clock.runFor(61_500);
      await gone(sheet(page));
      await visible(line(page, 'not executed: the approval request expired'));
      assert.deepEqual(await shownLines(page), [...asked, `tool.denied: ${NOT_RUN}`]);
      assert.match(await line(page, 'not executed').getAttribute('class'), /\btool no\b/);
      await visible(page.getByText('Expired: the approval request ran out before this step was done'));
      assert.equal(await page.locator('.rail .badge').count(), 0);
      assert.equal(await page.locator('.status-line').textContent(), '');
      assert.ok(await page.locator('#message').isEnabled());
      await shot('approval-expired-light-wide');
      // The core tells of the pause: nothing changes.
      await answerFrom(page, 'busy', false);
      await emit(page, 'run', { session: S1, outcome: 'Waiting' });
      await page.waitForFunction(() => window.__requests.filter((r) => r.method === 'approvals').length >= 3);
      assert.deepEqual(await shownLines(page), [...asked, `tool.denied: ${NOT_RUN}`]);
      assert.deepEqual(await page.evaluate(() => window.__runStates), ['waiting for you|off', '|on']);
      // The next message records the refusal, and only that line shows it.
      await emit(page, 'ledger', notice(8, 'tool.denied', NOT_RUN, { actor: 'system', call_id: 'call_w' }));
      await emit(page, 'ledger', notice(9, 'run.ended'));
      await emit(page, 'ledger', notice(10, 'msg.user', 'you> never mind'));
      await emit(page, 'ledger', notice(11, 'run.started'));
      await visible(line(page, 'never mind'));
      assert.deepEqual(await shownLines(page), [...asked, `tool.denied: ${NOT_RUN}`, 'msg.user: never mind']);

      // Opened again after the expiry, before the next message: the plan tells it.
      await useBridge(context, { ...ASKING, approvals: [], busy: false, plan: WRITING('expired') });
      await open(page, url);
      await visible(line(page, 'not executed: the approval request expired'));
      assert.deepEqual(await shownLines(page), [...asked, `tool.denied: ${NOT_RUN}`]);
      await visible(page.getByText('Expired: the approval request ran out before this step was done'));
      assert.equal(await page.locator('.status-line').textContent(), '');
      // Decided in time, the plan goes on: nothing of the kind.
      const decided = notice(8, 'approval.decided', '    approved by key 3f9a2c61d08e4b75', { actor: 'human', call_id: 'call_w' });
      await useBridge(context, { ...ASKING, events: [...ASKED, decided], approvals: [], plan: WRITING('running') });
      await open(page, url);
      await visible(line(page, 'approved by key'));
      await visible(page.getByText('Current step · Running'));
      assert.equal(await line(page, 'not executed').count(), 0);
    },
  },
  {
    name: 'a request that runs out: Allow pressed just past its expiry never shows "working…" and leaves the message field free',
    bridge: ASKING,
    async run({ page, url }) {
      await page.clock.install({ time: EXPIRES - 60_000 });
      await open(page, url);
      const allow = await visible(sheet(page).getByRole('button', { name: 'Allow' }));
      await coreAfterExpiry(page);
      await watchRunState(page);
      // Past the expiry, before the window asks for the list again and before the core tells of the pause.
      await page.clock.pauseAt(EXPIRES + 1);
      await allow.click();
      await visible(errorLines(page).filter({ hasText: TOO_LATE }));
      await gone(sheet(page));
      assert.deepEqual(await page.evaluate(() => window.__runStates), ['waiting for you|off', '|on']);
      await visible(line(page, 'not executed: the approval request expired'));
      await visible(page.getByText('Expired: the approval request ran out before this step was done'));
    },
  },
  {
    name: 'chat error line: emptied when the next call of the chat starts and when another session is opened',
    bridge: {
      sessions: { $seq: [[session(S1, '/home/demo/work')], [session(S2, '/home/demo/other'), session(S1, '/home/demo/work')]] },
      events: [notice(2, 'msg.user', 'you> write it'), WROTE],
      undo: { $error: 'call call_1 was already undone' },
      send: { started: true },
      'session.new': session(S2, '/home/demo/other'),
    },
    async run({ page, url }) {
      const already = 'call call_1 was already undone';
      await open(page, url);
      await line(page, 'Wrote 5 bytes').getByRole('button', { name: 'Undo' }).click();
      await visible(errorLines(page).filter({ hasText: already }));
      // A message sent: its call starts with an empty error line.
      await page.locator('#message').fill('and again');
      await page.getByRole('button', { name: 'Send' }).click();
      await gone(errorLines(page));
      assert.deepEqual(await requests(page, 'send'), [{ session: S1, text: 'and again' }]);
      // The error again, then a new session: it does not follow.
      await line(page, 'Wrote 5 bytes').getByRole('button', { name: 'Undo' }).click();
      await visible(errorLines(page).filter({ hasText: already }));
      await page.locator('.rail').getByRole('button', { name: 'New session' }).click();
      await page.getByLabel('Folder to work in').fill('/home/demo/other');
      await page.getByRole('dialog').getByRole('button', { name: 'Start', exact: true }).click();
      await page.waitForFunction((id) => window.__requests.some((r) => r.method === 'events' && r.params.session === id), S2);
      await gone(page.getByRole('dialog'));
      assert.equal(await errorLines(page).count(), 0);
    },
  },
  {
    name: 'a run cut off by a closed window shows as interrupted after a restart, from the ledger as it is',
    bridge: { events: CUT, plan: PLAN },
    async run({ page, context, url, shot }) {
      const cut = 'interrupted: Interrupted: the application closed before this run ended.';
      await open(page, url);
      await visible(line(page, 'third'));
      await page.locator('#transcript .line[data-kind="interrupted"]').nth(1).waitFor();
      assert.deepEqual(await shownLines(page), [
        'msg.user: first',
        'model.response: Looking',
        cut,
        'msg.user: second',
        'model.response: Done.',
        'msg.user: third',
        cut,
      ]);
      assert.match(await page.locator('[data-kind="interrupted"]').first().getAttribute('class'), /\bno\b/);
      // Its plan, still open in the ledger, does not run either.
      await visible(page.getByText('Interrupted: the request ended before this step did'));
      await shot('interrupted-runs-light-wide');
      // Nothing was asked of the core but reads.
      const methods = await page.evaluate(() => [...new Set(window.__requests.map((r) => r.method).filter(Boolean))].sort());
      assert.deepEqual(methods, ['approvals', 'budget', 'busy', 'events', 'level', 'plan', 'sessions', 'skills', 'status', 'voice.status']);

      // Still running, or waiting for a decision: only the earlier run is cut off.
      const still = [
        [{ busy: true }, 'Current step · Running'],
        [{ approvals: [approval('a', S1, 'Replace notes.txt')] }, 'Current step · Waiting for you'],
      ];
      for (const [table, step] of still) {
        await useBridge(context, { events: CUT, plan: PLAN, ...table });
        await open(page, url);
        await visible(line(page, 'third'));
        await page.waitForFunction(() => window.__requests.some((r) => r.method === 'busy'));
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
        assert.equal(await page.locator('[data-kind="interrupted"]').count(), 1, JSON.stringify(table));
        await visible(page.getByText(step));
      }
      // In Spanish.
      await useBridge(context, { events: CUT });
      await open(page, url, '?lang=es');
      await visible(line(page, 'Interrumpida: la aplicación se cerró antes de que terminara esta ejecución.'));
    },
  },
  {
    name: 'a run a later start ended as cut off shows as interrupted in place of its end, with its plan',
    bridge: {
      events: [
        notice(2, 'msg.user', 'you> first'),
        notice(3, 'run.started'),
        notice(4, 'model.response', 'brenvik> Looking'),
        notice(5, 'run.ended', 'Interrupted: the application closed before this run ended.'),
      ],
      plan: { ...PLAN, state: 'interrupted' },
    },
    async run({ page, context, url }) {
      await open(page, url);
      await page.locator('#transcript .line[data-kind="interrupted"]').waitFor();
      assert.deepEqual(await shownLines(page), [
        'msg.user: first',
        'model.response: Looking',
        'interrupted: Interrupted: the application closed before this run ended.',
      ]);
      await visible(page.getByText('Interrupted: the request ended before this step did'));
      // In Spanish, in the page's words.
      await useBridge(context, { events: [notice(3, 'run.started'), notice(5, 'run.ended', 'Interrupted: the application closed before this run ended.')] });
      await open(page, url, '?lang=es');
      await visible(line(page, 'Interrumpida: la aplicación se cerró antes de que terminara esta ejecución.'));
      assert.equal(await line(page, 'Interrupted').count(), 0);
    },
  },
  {
    name: 'a failed run lets its streamed words go, and one whose end the store could not record is not shown as cut off',
    bridge: { events: [notice(2, 'msg.user', 'you> first'), notice(3, 'run.started')], busy: true },
    async run({ page, url, shot }) {
      const partial = page.locator('#transcript .line.partial');
      const failed = '  ✗ the model did not answer (2s): the connection closed';
      await open(page, url);
      await visible(line(page, 'first'));
      // The model's stream is cut: its words go with the failure line.
      await emit(page, 'partial', { session: S1, text: 'Once upon a ti' });
      await visible(partial);
      await emit(page, 'ledger', notice(4, 'model.failed', failed, { actor: 'agent' }));
      await gone(partial);
      await emit(page, 'ledger', notice(5, 'run.ended'));
      await emit(page, 'run', { session: S1, error: 'the connection closed' });
      await visible(errorLines(page).filter({ hasText: 'the connection closed' }));
      assert.deepEqual(await shownLines(page), ['msg.user: first', `model.failed: ${failed}`]);

      // The store is full: neither the answer nor the run's end is recorded, and the window says why.
      const full = 'database: database or disk is full';
      await emit(page, 'ledger', notice(6, 'msg.user', 'you> second'));
      await emit(page, 'ledger', notice(7, 'run.started'));
      await emit(page, 'partial', { session: S1, text: 'Words never recorded' });
      await visible(partial);
      await emit(page, 'run', { session: S1, error: full });
      await visible(errorLines(page).filter({ hasText: full }));
      await gone(partial);
      assert.deepEqual(await shownLines(page), ['msg.user: first', `model.failed: ${failed}`, 'msg.user: second']);
      assert.equal(await page.locator('.status-line').textContent(), '');
      await shot('run-end-not-recorded-light-wide');
      // Its end recorded once the store writes again, then the next message: still nothing cut off.
      await emit(page, 'ledger', notice(8, 'run.ended'));
      await emit(page, 'ledger', notice(9, 'msg.user', 'you> third'));
      await visible(line(page, 'third'));
      assert.deepEqual(await shownLines(page), ['msg.user: first', `model.failed: ${failed}`, 'msg.user: second', 'msg.user: third']);
    },
  },
  {
    name: 'undo: the link goes from the undone line, a second click sends nothing, and the transcript shows the new line',
    bridge: {
      events: {
        $seq: [
          [WROTE, ...Array.from({ length: 60 }, (_, i) => notice(4 + i, 'model.response', `brenvik> Answer ${i}, long enough to wrap in a narrow column.`))],
          [
            WROTE,
            ...Array.from({ length: 60 }, (_, i) => notice(4 + i, 'model.response', `brenvik> Answer ${i}, long enough to wrap in a narrow column.`)),
            UNDONE(64),
          ],
        ],
      },
      undo: { result: 'previous content restored (notes.txt)' },
    },
    async run({ page, url }) {
      await open(page, url);
      await visible(line(page, 'Answer 59'));
      const transcript = page.locator('#transcript');
      await transcript.evaluate((el) => (el.scrollTop = 0));
      await line(page, 'Wrote 5 bytes').getByRole('button', { name: 'Undo' }).dblclick();
      await visible(line(page, 'undone call_1'));
      // The ledger still marks the write undoable; the undo that followed it takes the link away.
      assert.equal(await line(page, 'Wrote 5 bytes').getByRole('button', { name: 'Undo' }).count(), 0);
      assert.deepEqual(await requests(page, 'undo'), [{ call_id: 'call_1' }]);
      await page.waitForFunction(() => {
        const el = document.getElementById('transcript');
        return el.scrollHeight - el.scrollTop - el.clientHeight < 2;
      });
      assert.equal(await errorLines(page).count(), 0);
    },
  },
];
