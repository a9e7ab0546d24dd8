import { effect } from '@preact/signals';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppController, type Env } from '../src/app/controller';
import { DemoTransport } from '../src/transport/demo';
import type { Transport } from '../src/transport/methods';
import { shellTransport } from '../src/transport/shell';
import { LINK_CHECK_MS } from '../src/app/devices';
import { EXPIRED_REFUSAL, withInterruptions } from '../src/logic/transcript';
import { replaceCall, untyped, type AnyCall } from './untyped';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function env(search = '', stored: Record<string, string> = {}): Env & { urls: string[]; store: Record<string, string> } {
  const urls: string[] = [];
  let href = `http://127.0.0.1/${search}`;
  return {
    search,
    store: stored,
    storage: { getItem: (k) => stored[k] ?? null, setItem: (k, v) => void (stored[k] = v) },
    browserLanguage: 'en-US',
    replaceUrl: (u) => {
      urls.push(u);
      href = u;
    },
    href: () => href,
    setDocumentLang: () => {},
    afterRender: () => {},
    urls,
  };
}

async function started(search = '') {
  const transport = new DemoTransport(search);
  const calls: string[] = [];
  const call = untyped(transport);
  replaceCall(transport, (m, p) => {
    calls.push(m);
    return call(m, p);
  });
  const app = new AppController(env(search));
  await app.start(async () => transport);
  return { app, transport, calls };
}

describe('application frame', () => {
  it('starts on the welcome screen with no session loads on a first run', async () => {
    const { app, calls } = await started();
    app.stop();
    expect(app.state.welcome).toBe(true);
    expect(app.state.detectNote).toBe('No model found on this computer.');
    // What the look found, for the welcome to say in the page's language.
    expect(app.state.detectFound).toEqual({ code: 'nothing_found', values: {} });
    for (const m of ['events', 'plan', 'level', 'budget', 'busy']) expect(calls).not.toContain(m);
    expect(calls).toContain('graph.ensure');
  });

  it('makes no detect call when a model is already connected', async () => {
    const { app, calls } = await started('?model=1');
    app.stop();
    expect(calls).not.toContain('model.detect');
  });

  it('shows the transport failure as the start error', async () => {
    const app = new AppController(env());
    await app.start(async () => {
      throw new Error('the desktop shell bridge is missing');
    });
    expect(app.state.startError).toBe('the desktop shell bridge is missing');
    expect(app.state.transport).toBeNull();
  });

  it('follows only the current session, and keeps a run error for the chat', async () => {
    const { app, transport } = await started('?model=1');
    app.stop();
    const s = (await transport.call('session.new', { workspace: '/w' })) as { id: string };
    await app.openSession(s.id);
    app.chat.onLedger({ session: 'other', seq: 99, kind: 'msg.user', text: 'x' });
    app.chat.onPartial({ session: 'other', text: 'x' });
    expect(app.chat.state.transcript).toEqual([]);
    expect(app.chat.state.partial).toBe('');
    app.chat.onPartial({ session: s.id, text: 'Hel' });
    app.chat.onPartial({ session: s.id, text: 'lo' });
    expect(app.chat.state.partial).toBe('Hello');
    app.chat.onLedger({ session: s.id, seq: 50, kind: 'model.response', text: 'brenvik> Hello' });
    expect(app.chat.state.partial).toBe('');
    app.chat.set({ busy: true });
    await app.onRun({ session: s.id, error: 'the model service refused the request' });
    expect(app.chat.state.busy).toBe(false);
    expect(app.chat.state.errors.run).toBe('the model service refused the request');
    expect(app.chat.errorTexts()).toEqual(['the model service refused the request']);
  });

  it('lets streamed text go once the model failed or the run did, and tells a run the store could not end from one cut off', async () => {
    const { app, transport } = await started('?model=1');
    app.stop();
    const s = (await transport.call('session.new', { workspace: '/w' })) as { id: string };
    await app.openSession(s.id);
    const ledger = (seq: number, kind: string, text: string | null = null) => app.chat.onLedger({ session: s.id, seq, kind, text });
    const marks = () => withInterruptions(app.chat.state.transcript, false, app.chat.state.unrecorded).filter((x) => 'interrupted' in x);
    // The stream was cut: its words go with the failure line, and the run's end is recorded.
    ledger(50, 'msg.user', 'you> hi');
    ledger(51, 'run.started');
    app.chat.onPartial({ session: s.id, text: 'Half an ans' });
    ledger(52, 'model.failed', '  ✗ the model did not answer (1s): the connection closed');
    expect(app.chat.state.partial).toBe('');
    ledger(53, 'run.ended');
    await app.onRun({ session: s.id, error: 'the connection closed' });
    expect(app.chat.state.unrecorded).toEqual([]);
    // The store could record neither the answer nor the end: the run ended all the same.
    const full = 'database: database or disk is full';
    ledger(54, 'msg.user', 'you> again');
    ledger(55, 'run.started');
    app.chat.set({ busy: true });
    app.chat.onPartial({ session: s.id, text: 'Words never recorded' });
    await app.onRun({ session: s.id, error: full });
    expect(app.chat.state.partial).toBe('');
    expect(app.chat.state.busy).toBe(false);
    expect(app.chat.errorTexts()).toEqual([full]);
    expect(app.chat.state.unrecorded).toEqual([55]);
    expect(marks()).toEqual([]);
    // Recorded later, or not: the next run does not make it one cut off either.
    ledger(56, 'msg.user', 'you> once more');
    ledger(57, 'run.started');
    expect(marks()).toEqual([{ interrupted: 57 }]);
  });

  it('shows the session busy while a run that another window started goes on', async () => {
    const { app, transport } = await started('?model=1');
    app.stop();
    const s = (await transport.call('session.new', { workspace: '/w' })) as { id: string };
    await app.openSession(s.id);
    app.chat.setBusy(false);
    app.chat.onLedger({ session: 'other', seq: 98, kind: 'run.started', text: null });
    expect(app.chat.state.busy).toBe(false);
    app.chat.onLedger({ session: s.id, seq: 99, kind: 'msg.user', text: 'hi' });
    expect(app.chat.state.busy).toBe(false);
    app.chat.onLedger({ session: s.id, seq: 100, kind: 'run.started', text: null });
    expect(app.chat.state.busy).toBe(true);
    await app.onRun({ session: s.id, outcome: 'Waiting' });
    expect(app.chat.state.busy).toBe(false);
  });

  // The core answers `send` once the message is recorded and does not wait for its run: a quick run
  // may end before the answer reaches the window.
  it.each([
    ['the answer comes before the run ends', ['answer', 'ended'], false],
    ['the run ends before the answer comes', ['ended', 'answer'], false],
    ["another session's run ends before the answer comes", ['other', 'answer'], true],
  ])('is busy after a send only while its run goes on: %s', async (_, order, busy) => {
    let answer = () => {};
    const { app, transport } = await startedWith('?model=1', (m, p, call) =>
      m === 'send' ? new Promise((resolve) => (answer = () => resolve({ started: true }))) : call(m, p),
    );
    app.stop();
    const s = (await transport.call('session.new', { workspace: '/w' })) as { id: string };
    await app.openSession(s.id);
    app.chat.setBusy(false);
    app.chat.set({ message: 'hello' });
    const sending = app.send();
    for (const step of order) {
      if (step === 'answer') {
        answer();
        await sending;
      } else await app.onRun({ session: step === 'ended' ? s.id : 'other', outcome: 'Done' });
    }
    expect(app.chat.state.busy).toBe(busy);
    expect(app.chat.state.message).toBe('');
    expect(app.chat.errorTexts()).toEqual([]);
  });

  it('ignores odd payloads without breaking', async () => {
    const { app } = await started();
    app.stop();
    for (const p of [null, 7, 'x', [], { session: 1 }, { seq: 'a' }]) {
      app.chat.onLedger(p);
      app.chat.onPartial(p);
      app.onGraph(p);
      await app.onRun(p);
    }
    expect(app.chat.state.transcript).toEqual([]);
  });

  it('switches to the chat on an approval, wherever the user is', async () => {
    const { app } = await started();
    app.stop();
    await app.showView('settings');
    app.state.transport!.call('demo.start');
    await vi.advanceTimersByTimeAsync(3000);
    expect(app.state.view).toBe('chat');
    expect(app.state.approvals).toHaveLength(1);
  });

  it('tells a decision recorded while its session cannot run, not as a failure', async () => {
    const { app, transport } = await started();
    app.stop();
    app.state.transport!.call('demo.start');
    await vi.advanceTimersByTimeAsync(3000);
    expect(app.state.approvals).toHaveLength(1);
    const [pending] = app.state.approvals;
    await app.openSession(pending.session_id);
    const call = untyped(transport);
    const deferred = 'cannot reach the model at http://127.0.0.1:9/v1: connection refused';
    let reply: unknown = { recorded: true, deferred };
    replaceCall(transport, (m, p) => (m === 'decide' ? Promise.resolve(reply) : call(m, p)));
    await app.chat.decide(pending.request_hash, true);
    expect(app.chat.errorTexts()).toEqual([]);
    expect(app.chat.state.deferred).toEqual({ approve: true, reason: deferred });
    expect(app.state.approvals).toEqual([]);
    // Told until the chat's next call, and gone once the session runs again.
    app.chat.begin();
    expect(app.chat.state.deferred).toBeNull();
    await app.chat.decide('other', false);
    expect(app.chat.state.deferred).toEqual({ approve: false, reason: deferred });
    app.chat.onLedger({ session: pending.session_id, seq: 900, kind: 'run.started', text: null });
    expect(app.chat.state.deferred).toBeNull();
    // A decision whose session runs at once, or one refused, tells no such thing.
    reply = { recorded: true };
    await app.chat.decide('another', true);
    expect(app.chat.state.deferred).toBeNull();
    replaceCall(transport, (m, p) => (m === 'decide' ? Promise.reject('invalid state: approval already approve') : call(m, p)));
    await app.chat.decide(pending.request_hash, false);
    expect(app.chat.state.deferred).toBeNull();
    expect(app.chat.errorTexts()).toEqual(['invalid state: approval already approve']);
  });

  it('drops an approval that another window decided while the run goes on', async () => {
    const { app, transport } = await started();
    app.stop();
    app.state.transport!.call('demo.start');
    await vi.advanceTimersByTimeAsync(3000);
    expect(app.state.approvals).toHaveLength(1);
    const [pending] = app.state.approvals;
    // Decided elsewhere: this window hears of it only through the record.
    const call = untyped(transport);
    replaceCall(transport, (m, p) => (m === 'approvals' ? Promise.resolve([]) : call(m, p)));
    await app.showView('settings');
    app.onLedger({ session: pending.session_id, seq: 900, kind: 'tool.started', text: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(app.state.approvals).toHaveLength(1);
    app.onLedger({ session: pending.session_id, seq: 901, kind: 'approval.decided', text: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(app.state.approvals).toEqual([]);
    expect(app.state.view).toBe('settings');
  });

  it('keeps an approval whose decision the core could not record, to be decided again', async () => {
    const { app, transport } = await started();
    app.stop();
    app.state.transport!.call('demo.start');
    await vi.advanceTimersByTimeAsync(3000);
    const [pending] = app.state.approvals;
    expect(pending).toBeDefined();
    await app.openSession(pending.session_id);
    const core = untyped(transport);
    const full = 'database: database or disk is full';
    const settled = 'invalid state: approval already approve';
    let answer: 'full' | 'settled' | 'core' = 'full';
    replaceCall(transport, (m, p) => {
      if (answer === 'full' && m === 'decide') return Promise.reject(full);
      if (answer === 'settled' && m === 'decide') return Promise.reject(settled);
      if (answer === 'settled' && m === 'approvals') return Promise.resolve([]);
      return core(m, p);
    });
    await app.chat.decide(pending.request_hash, true);
    expect(app.chat.errorTexts()).toEqual([full]);
    // Still pending in the core: the sheet and the badge keep it, waiting for the user.
    expect(app.state.approvals.map((a) => a.request_hash)).toEqual([pending.request_hash]);
    expect(app.sheetApproval?.request_hash).toBe(pending.request_hash);
    // Refused because it is settled already: the core's list lets it go.
    answer = 'settled';
    await app.chat.decide(pending.request_hash, true);
    expect(app.chat.errorTexts()).toEqual([settled]);
    expect(app.state.approvals).toEqual([]);
    // Once the core records again, the same request is decided from the sheet.
    answer = 'core';
    await app.reloadApprovals();
    expect(app.sheetApproval?.request_hash).toBe(pending.request_hash);
    await app.chat.decide(pending.request_hash, true);
    expect(app.chat.errorTexts()).toEqual([]);
    expect(app.state.approvals).toEqual([]);
  });

  it('lets a request go once it runs out, whichever process waited for it', async () => {
    const { app, transport } = await started();
    app.stop();
    app.state.transport!.call('demo.start');
    await vi.advanceTimersByTimeAsync(3000);
    const [pending] = app.state.approvals;
    expect(pending?.expires_at).toBeTypeOf('number');
    await app.openSession(pending.session_id);
    const core = untyped(transport);
    // The core lists only what can still be decided, by its own clock.
    replaceCall(transport, async (m, p) => {
      const reply = await core(m, p);
      return m === 'approvals' && Array.isArray(reply) ? reply.filter((a: { expires_at: number }) => a.expires_at >= Date.now()) : reply;
    });
    await vi.advanceTimersByTimeAsync(pending.expires_at! - Date.now() - 1);
    expect(app.sheetApproval?.request_hash).toBe(pending.request_hash);
    await vi.advanceTimersByTimeAsync(1500);
    expect(app.state.approvals).toEqual([]);
    expect(app.sheetApproval).toBeUndefined();
  });

  describe('a request that runs out', () => {
    const TOO_LATE = 'this approval request expired before your decision; the action was not carried out';

    /** The tour's first request, asked of a core that judges expiry as the core does, in the session shown and busy. */
    async function askedAndWaiting() {
      const { app, transport } = await started();
      app.stop();
      app.state.transport!.call('demo.start');
      await vi.advanceTimersByTimeAsync(3000);
      const [pending] = app.state.approvals;
      const expiresAt = pending.expires_at!;
      const core = untyped(transport);
      const expired = () => Date.now() > expiresAt;
      const ask: AnyCall = async (m, p) => {
        if (m === 'decide' && expired()) throw TOO_LATE;
        const reply = await core(m, p);
        if (m === 'approvals') return (reply as { expires_at: number }[]).filter((a) => a.expires_at >= Date.now());
        if (m === 'plan' && expired()) return { ...(reply as object), state: 'expired' };
        return reply;
      };
      replaceCall(transport, ask);
      await app.openSession(pending.session_id);
      await app.busyPoll();
      expect(app.chat.working).toBe(true);
      expect(app.expiredCalls).toEqual([]);
      return { app, transport, pending, session: pending.session_id, expiresAt };
    }

    it('shows its call not executed from the expiry on, once opened again too, until the refusal is recorded', async () => {
      const { app, transport, session, expiresAt } = await askedAndWaiting();
      await vi.advanceTimersByTimeAsync(expiresAt - Date.now() + 1500);
      expect(app.sheetApproval).toBeUndefined();
      expect(app.expiredCalls).toEqual(['call_2']);
      // Nothing works on while it waits on nobody, though the core tells of the pause only later.
      expect(app.chat.working).toBe(false);
      await app.onRun({ session, outcome: 'Waiting' });
      expect(app.chat.state.plan?.state).toBe('expired');
      expect(app.expiredCalls).toEqual(['call_2']);
      // A window opened after the expiry knows it from the plan alone.
      const again = new AppController(env());
      await again.start(async () => transport);
      again.stop();
      await again.openSession(session);
      expect(again.expiredCalls).toEqual(['call_2']);
      // The next message records the refusal: that line alone is shown.
      for (const w of [app, again]) {
        w.onLedger({ session, seq: 900, kind: 'tool.denied', actor: 'system', text: EXPIRED_REFUSAL, call_id: 'call_2' });
        expect(w.expiredCalls).toEqual([]);
      }
    });

    it('is not working after an answer that came too late, and shows its call not executed', async () => {
      const { app, pending, expiresAt } = await askedAndWaiting();
      // Just past the expiry: the sheet still asks, and the core has not paused the run yet.
      await vi.advanceTimersByTimeAsync(expiresAt - Date.now() + 1);
      expect(app.sheetApproval?.request_hash).toBe(pending.request_hash);
      const working: boolean[] = [];
      const stop = effect(() => void working.push(app.chat.working));
      await app.chat.decide(pending.request_hash, true);
      stop();
      expect(app.chat.errorTexts()).toEqual([TOO_LATE]);
      expect(app.sheetApproval).toBeUndefined();
      expect(working.slice(1)).toEqual([false]);
      expect(app.expiredCalls).toEqual(['call_2']);
      // Until the core tells that a run goes on.
      app.chat.onLedger({ session: pending.session_id, seq: 900, kind: 'run.started', text: null });
      expect(app.chat.working).toBe(true);
    });

    it('is not shown for one decided in time, here or elsewhere', async () => {
      const { app, pending, expiresAt } = await askedAndWaiting();
      await app.chat.decide(pending.request_hash, true);
      await vi.advanceTimersByTimeAsync(expiresAt - Date.now() + 1500);
      expect(app.expiredCalls).toEqual([]);
      expect(app.chat.state.ranOut).toEqual([]);
      // Decided on a phone just in time, the decision told after the list left it out.
      const other = await askedAndWaiting();
      await vi.advanceTimersByTimeAsync(other.expiresAt - Date.now() + 1500);
      expect(other.app.expiredCalls).toEqual(['call_2']);
      other.app.onLedger({ session: other.session, seq: 900, kind: 'approval.decided', actor: 'human', text: '    approved by key ab', call_id: 'call_2' });
      expect(other.app.expiredCalls).toEqual([]);
      expect(other.app.chat.working).toBe(true);
    });
  });

  it('keeps the first failed load of a view as its error', async () => {
    const { app, transport } = await started();
    app.stop();
    replaceCall(transport, async (m) => {
      throw `no ${m}`;
    });
    await app.showView('access');
    expect(app.state.viewError).toBe('no grants');
    expect(app.state.viewLoading).toBeNull();
    expect(app.access.state.grants).toEqual([]);
  });

  it('guards a form against a second submit and leaves its error', async () => {
    const { app } = await started();
    app.stop();
    let runs = 0;
    const action = async () => {
      runs += 1;
      const r = await app.call('session.new', { workspace: '/x' });
      // A later call that succeeds does not wipe the form's error.
      await app.call('sessions');
      return r.ok ? '' : r.error;
    };
    const first = app.runForm('session', action);
    await app.runForm('session', action);
    await first;
    expect(runs).toBe(1);
    expect(app.state.formError.session).toBe('connect a model first');
    // The form's error stays the form's: nothing else shows it.
    expect(app.state.loadError).toBe('');
    expect(app.chat.errorTexts()).toEqual([]);
  });

  it('gives each call its own outcome', async () => {
    const { app } = await started();
    app.stop();
    const [a, b] = await Promise.all([app.call('nope' as 'sessions'), app.call('sessions')]);
    expect(a).toEqual({ ok: false, error: 'unknown method `nope`' });
    expect(b).toEqual({ ok: true, value: [] });
    expect(app.state.loadError).toBe('');
  });

  it('stores the language and rewrites only an existing lang parameter', () => {
    const e = env('?lang=en&x=1');
    const app = new AppController(e);
    app.setLanguage('es');
    expect(e.store['brenvik.lang']).toBe('es');
    expect(e.urls).toEqual(['http://127.0.0.1/?lang=es&x=1']);
    const plain = env('', { 'brenvik.lang': 'pt' });
    const app2 = new AppController(plain);
    expect(app2.state.language).toBe('pt');
    app2.setLanguage('en');
    expect(plain.urls).toEqual([]);
    expect(app.t('chat')).toBe('Conversación');
  });
});

describe('the session shown at start', () => {
  const HOME = '/home/ana/.brenvik';
  const row = (id: string, workspace: string) => ({ id, mode: 'ask', provider: 'anthropic', workspace });
  const skillBuild = { ...row('s_skill', `${HOME}/skills`), mode: 'read_only' };

  /** A core that answers from a table; the app is started on it, and the calls it made kept. */
  async function startOn(home: string | null, sessions: unknown[]) {
    const table: Record<string, unknown> = {
      skills: [],
      status: { backend: 'local', first_run: false, mode: 'ask', model: { name: 'm', connected: true }, graph: { state: 'ready' }, home },
      sessions,
      approvals: [],
      events: [],
      busy: false,
      plan: null,
      level: null,
      budget: null,
      'voice.status': {},
    };
    const calls: [string, unknown][] = [];
    const transport = {
      call: async (m: string, p?: unknown) => {
        calls.push([m, p]);
        if (!(m in table)) throw `unknown method \`${m}\``;
        return table[m];
      },
      on: async () => () => {},
    };
    const app = new AppController(env());
    await app.start(async () => transport as unknown as Transport);
    app.stop();
    return { app, calls };
  }

  it.each([
    ['a skill build updated last is passed over', HOME, [skillBuild, row('s_user', '/home/ana/work')], 's_user'],
    ['the data home itself, and with a trailing slash in the home', `${HOME}/`, [row('s_home', HOME), row('s_user', '/srv/x')], 's_user'],
    ['the tour in the data home is passed over too', HOME, [row('s_tour', `${HOME}/demo`), row('s_user', '/home/ana')], 's_user'],
    ["a folder whose name only begins like the home is the user's", HOME, [row('s_near', `${HOME}-old/notes`)], 's_near'],
    ['without a home every session counts', null, [skillBuild], 's_skill'],
    [
      "a schedule's run updated last is passed over",
      HOME,
      [{ ...row('s_run', '/home/ana/work'), scheduled: true, last_user_seq: 9 }, row('s_user', '/home/ana/work')],
      's_user',
    ],
    [
      'the session last written in, though another was updated since',
      HOME,
      [
        { ...row('s_old', '/home/ana/a'), last_user_seq: 4 },
        { ...row('s_new', '/home/ana/b'), last_user_seq: 7 },
        { ...row('s_first', '/home/ana/c'), last_user_seq: 2 },
      ],
      's_new',
    ],
    [
      'a session the user titled like a scheduled one is still shown',
      HOME,
      [
        { ...row('s_run', '/home/ana/work'), title: 'scheduled: check', scheduled: true, last_user_seq: 9 },
        { ...row('s_mine', '/home/ana/work'), title: 'scheduled: check', scheduled: false, last_user_seq: 5 },
      ],
      's_mine',
    ],
  ] as const)('%s', async (_, home, sessions, shown) => {
    const { app, calls } = await startOn(home, [...sessions]);
    expect(app.state.currentSession).toBe(shown);
    expect(calls.filter(([m]) => m === 'events').map(([, p]) => p)).toEqual([{ session: shown }]);
  });

  it("shows no session when every session is the application's own or a schedule's", async () => {
    const { app, calls } = await startOn(HOME, [skillBuild, row('s_tour', `${HOME}/demo`), { ...row('s_run', '/home/ana'), scheduled: true }]);
    expect(app.state.currentSession).toBeNull();
    for (const m of ['events', 'plan', 'level', 'budget', 'busy']) expect(calls.map(([c]) => c)).not.toContain(m);
  });
});

describe('start-up', () => {
  const status = (first_run: boolean) => ({
    backend: 'local',
    first_run,
    mode: 'ask',
    model: { name: 'm', connected: !first_run },
    graph: { state: first_run ? 'missing' : 'ready' },
  });

  /**
   * Starts the app on a core that answers only when told: each wave is the calls in flight
   * together, answered together. `seen` looks at the app before each wave is answered.
   */
  async function startWaves(table: Record<string, unknown>, seen: (app: AppController) => void = () => {}) {
    const pending: { method: string; answer: () => void }[] = [];
    const transport = {
      call: (method: string) => new Promise((resolve) => pending.push({ method, answer: () => resolve(table[method]) })),
      on: async () => () => {},
    };
    const app = new AppController(env());
    const started = app.start(async () => transport as unknown as Transport);
    const out: string[][] = [];
    for (let i = 0; i < 12; i++) {
      for (let k = 0; k < 50; k++) await Promise.resolve();
      if (pending.length === 0) break;
      seen(app);
      const wave = pending.splice(0);
      out.push(wave.map((p) => p.method).sort());
      wave.forEach((p) => p.answer());
    }
    await started;
    app.stop();
    return { app, out };
  }

  it('asks together what needs nothing of each other, for a session shown at start', async () => {
    const session = { id: 's_1', mode: 'ask', provider: 'anthropic', workspace: '/w' };
    const table = {
      status: status(false),
      sessions: [session],
      approvals: [],
      events: [],
      budget: null,
      plan: null,
      level: null,
      busy: false,
      'voice.status': {},
    };
    const { app, out } = await startWaves(table);
    expect(out).toEqual([['status'], ['approvals', 'sessions'], ['budget', 'events', 'level', 'plan'], ['busy', 'voice.status']]);
    expect(app.state.welcome).toBe(false);
  });

  it('follows an install of the graph tool that another process runs, and takes it up when that one failed', async () => {
    const transport = new DemoTransport('?model=1');
    const call = untyped(transport);
    // The other process holds the install; this one's own state says nothing of it.
    let elsewhere: 'installing' | 'failed' = 'installing';
    const asked: string[] = [];
    replaceCall(transport, async (m, p) => {
      asked.push(m);
      const own = (await call('graph.status')) as { state: string };
      const held = elsewhere === 'installing' && own.state === 'missing';
      if (m === 'status' && held) return { ...((await call(m, p)) as object), graph: { state: 'installing' } };
      if (m === 'graph.status' && held) return { state: 'installing' };
      if (m === 'graph.ensure' && held) return { state: 'installing' };
      return call(m, p);
    });
    const app = new AppController(env());
    await app.start(async () => transport);
    expect(app.state.status?.graph?.state).toBe('installing');
    await vi.advanceTimersByTimeAsync(1600);
    expect(app.state.status?.graph?.state).toBe('installing');
    expect(asked.filter((m) => m === 'graph.ensure')).toEqual([]);
    // It failed there: here the tool is still missing, and this window installs it.
    elsewhere = 'failed';
    await vi.advanceTimersByTimeAsync(1600);
    expect(asked.filter((m) => m === 'graph.ensure')).toEqual(['graph.ensure']);
    expect(app.state.status?.graph?.state).not.toBe('missing');
    app.stop();
  });

  it('shows the welcome of a first run as soon as the status is in', async () => {
    const table = {
      status: status(true),
      sessions: [],
      approvals: [],
      'voice.status': {},
      'graph.ensure': { started: true },
      'graph.status': { state: 'installing' },
      'model.detect': { note: 'No model found on this computer.' },
    };
    const welcome: (boolean | null)[] = [];
    const { app, out } = await startWaves(table, (a) => welcome.push(a.state.welcome));
    expect(out).toEqual([['status'], ['approvals', 'sessions'], ['graph.ensure', 'model.detect', 'voice.status'], ['graph.status', 'status']]);
    expect(welcome).toEqual([null, true, true, true]);
    expect(app.state.detectNote).toBe('No model found on this computer.');
  });

  it('in the shell, sends the skills probe first and the status beside it; the lists wait for the probe', async () => {
    const table: Record<string, unknown> = { skills: [], status: status(false), sessions: [], approvals: [], 'voice.status': {} };
    const held = new Map<string, (() => void)[]>();
    const posted: string[] = [];
    const postMessage = ({ cmd, args }: { cmd: string; args: { method: string } }) => {
      if (cmd !== 'call') return Promise.resolve(null);
      posted.push(args.method);
      return new Promise((resolve) => held.set(args.method, [...(held.get(args.method) ?? []), () => resolve(table[args.method])]));
    };
    const answer = async (method: string) => {
      for (const settle of held.get(method) ?? []) settle();
      held.delete(method);
      for (let k = 0; k < 50; k++) await Promise.resolve();
    };
    const g = globalThis as { window?: unknown };
    g.window = { webkit: { messageHandlers: { brenvik: { postMessage } } } };
    try {
      const app = new AppController(env());
      const started = app.start(shellTransport);
      await vi.waitFor(() => expect(posted).toEqual(['skills', 'status']));
      await answer('status');
      expect(posted).toEqual(['skills', 'status']);
      expect(app.state.welcome).toBeNull();
      await answer('skills');
      expect(posted.slice(2).sort()).toEqual(['approvals', 'sessions']);
      for (const m of ['sessions', 'approvals', 'voice.status']) await answer(m);
      await started;
      app.stop();
      expect(app.state.transport?.documentSkills).toBe(true);
      expect(app.state.welcome).toBe(false);
    } finally {
      delete g.window;
    }
  });

  it('in the shell, sends the first calls before the task that starts the page ends', () => {
    const posted: string[] = [];
    const postMessage = ({ cmd, args }: { cmd: string; args: { method?: string; event?: string } }) => {
      posted.push(cmd === 'call' ? `call ${args.method}` : `${cmd} ${args.event}`);
      return new Promise(() => undefined);
    };
    const g = globalThis as { window?: unknown };
    g.window = { webkit: { messageHandlers: { brenvik: { postMessage } } } };
    try {
      void new AppController(env()).start(shellTransport);
      expect(posted).toEqual(['call skills', ...['ledger', 'partial', 'approval', 'graph', 'graph-map', 'run'].map((e) => `event.listen ${e}`), 'call status']);
    } finally {
      delete g.window;
    }
  });

  it('keeps a view chosen while the lists are still loading', async () => {
    const table = { status: status(true), sessions: [], approvals: [], 'voice.status': {}, 'graph.ensure': {}, 'graph.status': {}, 'model.detect': {} };
    let waves = 0;
    const { app } = await startWaves(table, (a) => {
      if (++waves === 2) void a.showView('settings');
    });
    expect(app.state.view).toBe('settings');
    expect(app.state.welcome).toBe(false);
  });
});

describe('fine-grained updates', () => {
  it('tells only the readers of a field about its change: a fragment reaches the streamed text alone', async () => {
    const { app, transport } = await started('?model=1');
    app.stop();
    const s = await transport.call('session.new', { workspace: '/w' });
    await app.openSession(s.id);
    const runs = { transcript: 0, partial: 0, streaming: 0, view: 0 };
    const offs = [
      effect(() => void (app.chat.state.transcript, runs.transcript++)),
      effect(() => void (app.chat.state.partial, runs.partial++)),
      effect(() => void (app.chat.streaming, runs.streaming++)),
      effect(() => void (app.state.view, runs.view++)),
    ];
    for (const text of ['Hel', 'lo', ' there']) app.chat.onPartial({ session: s.id, text });
    expect(runs).toEqual({ transcript: 1, partial: 4, streaming: 2, view: 1 });
    app.chat.onLedger({ session: s.id, seq: 90, kind: 'model.response', text: 'brenvik> Hello there' });
    expect(runs).toEqual({ transcript: 2, partial: 5, streaming: 3, view: 1 });
    offs.forEach((off) => off());
  });
});

describe('settings written back', () => {
  /** Two windows on one core: the demo transport holds the voice settings both see. */
  async function twoWindows() {
    const transport = new DemoTransport('?model=1');
    const sent: unknown[] = [];
    const call = untyped(transport);
    replaceCall(transport, (m, p) => {
      if (m === 'voice.configure') sent.push(p);
      return call(m, p);
    });
    const older = new AppController(env());
    await older.start(async () => transport);
    const newer = new AppController(env());
    await newer.start(async () => transport);
    older.stop();
    newer.stop();
    await call('voice.configure', { enabled: true, stt_base_url: 'https://speech.example/v1', stt_model: 'whisper-1', language: 'en' });
    sent.length = 0;
    return { older, newer, transport, call, sent };
  }

  it('sends only what the user changed, so a change saved in another window stands', async () => {
    const { older, newer, call, sent } = await twoWindows();
    await older.showView('settings');
    await newer.showView('settings');
    expect(older.settings.state.model).toBe('whisper-1');
    newer.settings.edit({ model: 'large-v3' });
    await newer.settings.saveVoice();
    older.settings.edit({ language: ' pt ' });
    await older.settings.saveVoice();
    expect(sent).toEqual([{ stt_model: 'large-v3' }, { language: 'pt' }]);
    const held = (await call('voice.status')) as { language: string; stt: { model: string; base_url: string } };
    expect([held.stt.model, held.language, held.stt.base_url]).toEqual(['large-v3', 'pt', 'https://speech.example/v1']);
    expect(older.settings.state.model).toBe('large-v3');
  });

  it('fills the form afresh on each visit, and a refusal of an earlier visit goes', async () => {
    const { older, transport, call } = await twoWindows();
    await older.showView('settings');
    // Changed elsewhere (a hand edit, another window) while this window was open.
    await call('voice.configure', { stt_model: 'edited-by-hand', language: 'es' });
    await older.showView('chat');
    await older.showView('settings');
    expect([older.settings.state.model, older.settings.state.language]).toEqual(['edited-by-hand', 'es']);
    replaceCall(transport, async (m, p) => {
      if (m === 'voice.configure') throw 'cannot change settings: ~/.brenvik/config.json: EOF while parsing an object at line 2 column 0';
      return call(m, p);
    });
    older.settings.edit({ enabled: false });
    await older.settings.saveVoice();
    expect(older.settings.state.save).toBe('error');
    await older.showView('chat');
    await older.showView('settings');
    expect([older.settings.state.save, older.settings.state.saveError, older.settings.state.enabled]).toEqual(['idle', '', true]);
  });

  it('keeps what the user typed while a save was out, to be saved next', async () => {
    const { older, transport, call, sent } = await twoWindows();
    await older.showView('settings');
    let answer: (() => void) | null = null;
    replaceCall(transport, (m, p) => {
      if (m !== 'voice.configure') return call(m, p);
      sent.push(p);
      return new Promise((ok) => (answer = () => ok(call(m, p))));
    });
    older.settings.edit({ model: 'large-v3' });
    const saving = older.settings.saveVoice();
    older.settings.edit({ language: 'pt', key: 'sk-typed' });
    answer!();
    await saving;
    const f = older.settings.state;
    expect([f.model, f.language, f.key, f.save]).toEqual(['large-v3', 'pt', 'sk-typed', 'idle']);
    const next = older.settings.saveVoice();
    answer!();
    await next;
    expect(sent).toEqual([{ stt_model: 'large-v3' }, { language: 'pt', stt_key: 'sk-typed' }]);
    expect([older.settings.state.language, older.settings.state.key, older.settings.state.save]).toEqual(['pt', '', 'saved']);
  });

  it('keeps what the user typed when the fresh settings arrive after it', async () => {
    const { older, transport, call } = await twoWindows();
    let answer: (() => void) | null = null;
    replaceCall(transport, (m, p) => (m === 'voice.status' ? new Promise((ok) => (answer = () => ok(call(m, p)))) : call(m, p)));
    await call('voice.configure', { language: 'es', stt_model: 'other' });
    const opening = older.showView('settings');
    older.settings.edit({ model: 'typed' });
    answer!();
    await opening;
    expect([older.settings.state.model, older.settings.state.language]).toEqual(['typed', 'es']);
  });

  it("names a refused setting by its label, in the user's language", async () => {
    const { older, transport, call } = await twoWindows();
    replaceCall(transport, async (m, p) => {
      if (m === 'voice.configure') throw '`stt_model` is too long: at most 4096 bytes';
      if (m === 'model.connect_local') throw '`base_url` is too long: at most 4096 bytes';
      if (m === 'model.connect_anthropic') throw '`key` is too long: at most 4096 bytes';
      if (m === 'mcp.add') throw '`command` is too long: at most 4096 bytes';
      return call(m, p);
    });
    await older.showView('settings');
    older.settings.edit({ model: 'x'.repeat(5000) });
    await older.settings.saveVoice();
    expect(older.settings.state.saveError).toBe('Model is too long: at most 4096 bytes.');
    older.setLanguage('pt');
    await older.settings.saveVoice();
    expect(older.settings.state.saveError).toBe('Modelo: texto demasiado longo (no máximo 4096 bytes).');
    older.setLanguage('en');
    await older.onboarding.connectLocal();
    expect(older.state.formError.local).toBe('Address is too long: at most 4096 bytes.');
    await older.onboarding.connectKey();
    expect(older.state.formError.key).toBe('Paste an Anthropic API key is too long: at most 4096 bytes.');
    await older.access.addServer();
    expect(older.state.formError.server).toBe('Program and arguments is too long: at most 4096 bytes.');
  });

  it('shows a settings file that breaks while the window is open within seconds, and forgets its errors once mended', async () => {
    const transport = new DemoTransport('?model=1');
    const call = untyped(transport);
    const broken = '~/.brenvik/config.json: EOF while parsing an object at line 3 column 0';
    let spoilt = false;
    replaceCall(transport, async (m, p) => {
      if (m === 'status') return { ...((await call(m, p)) as object), settings_error: spoilt ? broken : null };
      if (spoilt && m === 'send') throw broken;
      return call(m, p);
    });
    const app = new AppController(env());
    await app.start(async () => transport);
    const s = (await call('session.new', { workspace: '/w' })) as { id: string };
    await app.openSession(s.id);
    expect(app.state.status?.settings_error).toBeNull();
    // Broken by hand: the next failing call says so.
    spoilt = true;
    app.chat.set({ message: 'hello' });
    await app.send();
    await vi.advanceTimersByTimeAsync(0);
    expect(app.chat.errorTexts()).toEqual([broken]);
    expect(app.state.status?.settings_error).toBe(broken);
    // Mended: the poll sees it, and the chat's error about it goes.
    spoilt = false;
    await vi.advanceTimersByTimeAsync(1600);
    expect(app.state.status?.settings_error).toBeNull();
    expect(app.chat.errorTexts()).toEqual([]);
    // Broken again while the user is in another program: coming back shows it.
    spoilt = true;
    app.onFocus();
    await vi.advanceTimersByTimeAsync(0);
    expect(app.state.status?.settings_error).toBe(broken);
    spoilt = false;
    await vi.advanceTimersByTimeAsync(1600);
    app.onVisible();
    await vi.advanceTimersByTimeAsync(0);
    expect(app.state.status?.settings_error).toBeNull();
    app.stop();
  });
});

/** Started with `stand` in place of the transport's call; it may pass a call on to the demo core. */
async function startedWith(search: string, stand: (method: string, params: unknown, call: AnyCall) => Promise<unknown>) {
  const transport = new DemoTransport(search);
  const call = untyped(transport);
  replaceCall(transport, (m, p) => stand(m, p, call));
  const app = new AppController(env(search));
  await app.start(async () => transport);
  return { app, transport };
}

describe('the look for a model at start', () => {
  it('says why the look failed, rather than looking on', async () => {
    const refusal = '`model` is too long: at most 4096 bytes';
    const { app } = await startedWith('', (m, p, call) => (m === 'model.detect' ? Promise.reject(refusal) : call(m, p)));
    app.stop();
    expect(app.state.welcome).toBe(true);
    expect(app.state.detectNote).toBe(refusal);
  });

  it('names a refused address of the look by its label', async () => {
    const refusal = '`base_url` is too long: at most 4096 bytes';
    const { app } = await startedWith('', (m, p, call) => (m === 'model.detect' ? Promise.reject(refusal) : call(m, p)));
    app.stop();
    expect(app.state.detectNote).toBe('Address is too long: at most 4096 bytes.');
  });

  it.each([
    ['a key', (app: AppController) => (app.onboarding.set({ key: 'sk-ant-test' }), app.onboarding.connectKey())],
    ['a model on this computer', (app: AppController) => (app.onboarding.set({ model: 'llama3.1' }), app.onboarding.connectLocal())],
  ])('forgets what the look found once the user connects %s', async (_, connect) => {
    const { app } = await started();
    app.stop();
    expect(app.state.detectNote).toBe('No model found on this computer.');
    await connect(app);
    expect(app.state.status?.model?.connected).toBe(true);
    expect(app.state.detectNote).toBe('');
  });

  it('drops a look that ends after the user connected a model', async () => {
    let answer: (v: unknown) => void = () => {};
    let asked = false;
    const transport = new DemoTransport('');
    const call = untyped(transport);
    replaceCall(transport, (m, p) => {
      if (m !== 'model.detect') return call(m, p);
      asked = true;
      return new Promise((resolve) => (answer = resolve));
    });
    const app = new AppController(env());
    const starting = app.start(async () => transport);
    await vi.waitFor(() => expect(asked).toBe(true));
    app.onboarding.set({ key: 'sk-ant-test' });
    await app.onboarding.connectKey();
    answer({ connected: false, note: 'No model found on this computer.' });
    await starting;
    app.stop();
    expect(app.state.status?.model?.connected).toBe(true);
    expect(app.state.detectNote).toBe('');
  });
});

describe('a pairing link', () => {
  const phone = { key_id: 'k_phone', name: 'Phone', revoked: false };

  it('leaves the screen when its time is up, and says so', async () => {
    const { app } = await started('?model=1');
    app.devices.set({ host: '192.168.1.20' });
    await app.devices.pair();
    expect(app.devices.state.uri).toMatch(/^brenvik:\/\/pair\?host=192\.168\.1\.20&/);
    await vi.advanceTimersByTimeAsync(5 * 60_000 - LINK_CHECK_MS);
    expect(app.devices.state.uri).not.toBe('');
    expect(app.devices.state.linkEnd).toBe('');
    await vi.advanceTimersByTimeAsync(LINK_CHECK_MS);
    expect(app.devices.state).toMatchObject({ uri: '', qrSvg: '', linkEnd: 'expired' });
    app.stop();
  });

  it('leaves the screen once a phone has paired with it, and a new link starts afresh', async () => {
    let paired = false;
    const { app } = await startedWith('?model=1', (m, p, call) => (m === 'devices' && paired ? Promise.resolve([phone]) : call(m, p)));
    app.devices.set({ host: 'laptop.local' });
    await app.devices.pair();
    await vi.advanceTimersByTimeAsync(3 * LINK_CHECK_MS);
    expect(app.devices.state.linkEnd).toBe('');
    paired = true;
    await vi.advanceTimersByTimeAsync(LINK_CHECK_MS);
    expect(app.devices.state).toMatchObject({ uri: '', qrSvg: '', linkEnd: 'used', devices: [phone] });
    // The phone paired before this link does not end it.
    await app.devices.pair();
    expect(app.devices.state.linkEnd).toBe('');
    await vi.advanceTimersByTimeAsync(3 * LINK_CHECK_MS);
    expect(app.devices.state.uri).not.toBe('');
    app.stop();
  });

  it('names a refused address by its field', async () => {
    const refusal = '`host` is not a host name or an IP address';
    const { app } = await startedWith('?model=1', (m, p, call) => (m === 'device.pair' ? Promise.reject(refusal) : call(m, p)));
    app.stop();
    app.devices.set({ host: 'my laptop' });
    await app.devices.pair();
    expect(app.state.formError.pairDevice).toBe("This computer's address on your network is not a host name or an IP address.");
    expect(app.devices.state.uri).toBe('');
    app.setLanguage('es');
    await app.devices.pair();
    expect(app.state.formError.pairDevice).toBe('Dirección de este equipo en tu red: no es un nombre de equipo ni una dirección IP.');
  });
});

describe('what the user was doing when an approval arrives', () => {
  const approvalArrives = async (app: AppController) => {
    void app.state.transport!.call('demo.start');
    await vi.advanceTimersByTimeAsync(3000);
    expect(app.state.approvals).toHaveLength(1);
  };

  it('shows the chat only once a press in progress has ended, so that its click lands where it began', async () => {
    const { app } = await started('?model=1');
    app.stop();
    await app.showView('access');
    app.pressing(true);
    void app.state.transport!.call('demo.start');
    await vi.advanceTimersByTimeAsync(3000);
    // Nothing moves under the pointer: neither the sheet beside the page nor the chat.
    expect([app.state.view, app.state.approvals.length]).toEqual(['access', 0]);
    app.pressing(false);
    expect([app.state.view, app.state.approvals.length]).toEqual(['chat', 1]);
    // A click that chose a view keeps it; the sheet shows beside it.
    await app.showView('access');
    app.pressing(true);
    await app.onApproval();
    await app.showView('ledger');
    app.pressing(false);
    expect([app.state.view, app.state.approvals.length]).toEqual(['ledger', 1]);
    // Without a press the chat comes at once.
    await app.showView('settings');
    await app.onApproval();
    expect(app.state.view).toBe('chat');
  });

  it('keeps what was typed in Settings for the return; a leave the user chose drops it as before', async () => {
    const { app } = await started('?model=1');
    app.stop();
    await app.showView('settings');
    app.settings.edit({ model: 'large-v3', language: 'pt', key: 'sk-typed' });
    await approvalArrives(app);
    expect(app.state.view).toBe('chat');
    await app.showView('settings');
    const f = () => [app.settings.state.model, app.settings.state.language, app.settings.state.key];
    expect(f()).toEqual(['large-v3', 'pt', 'sk-typed']);
    await app.showView('chat');
    await app.showView('settings');
    expect(f()).toEqual(['', '', '']);
  });

  it("keeps a form's error and a revoke's outcome for the return to the page the approval took away", async () => {
    const { app } = await started('?model=1');
    app.stop();
    await app.showView('access');
    app.set({ formError: { schedule: 'that folder does not exist' }, listStatus: { grants: { failed: false, message: 'Revoked · make' } } });
    await approvalArrives(app);
    await app.showView('access');
    expect(app.state.formError.schedule).toBe('that folder does not exist');
    expect(app.state.listStatus.grants?.message).toBe('Revoked · make');
    // Chosen again later, the page starts afresh.
    await app.showView('ledger');
    await app.showView('access');
    expect(app.state.formError.schedule).toBeUndefined();
    expect(app.state.listStatus.grants).toBeUndefined();
  });
});

describe('a page loaded again while an answer streams', () => {
  it('shows the words streamed before the session was known, once it is the one shown', async () => {
    const table: Record<string, unknown> = {
      skills: [],
      status: { backend: 'local', first_run: false, mode: 'ask', model: { name: 'm', connected: true }, graph: { state: 'ready' }, home: '/h' },
      sessions: [{ id: 's_1', mode: 'ask', provider: 'anthropic', workspace: '/w' }],
      approvals: [],
      events: [{ session: 's_1', seq: 4, kind: 'msg.user', text: 'you> tell me', hash: 'h4' }],
      busy: true,
      plan: null,
      level: null,
      budget: null,
      'voice.status': {},
    };
    const handlers: Record<string, (p: unknown) => void> = {};
    const transport = {
      call: async (m: string) => table[m],
      // The shell hands a page that starts listening what was streamed before it did.
      on: async (channel: string, handler: (p: unknown) => void) => {
        handlers[channel] = handler;
        if (channel === 'partial') {
          handler({ session: 's_other', text: 'Elsewhere ' });
          handler({ session: 's_1', text: 'Once upon ' });
          handler({ session: 's_1', text: 'a time' });
        }
        return () => {};
      },
    };
    const app = new AppController(env());
    await app.start(async () => transport as unknown as Transport);
    app.stop();
    expect(app.state.currentSession).toBe('s_1');
    expect(app.chat.state.partial).toBe('Once upon a time');
    handlers.partial({ session: 's_1', text: ', there' });
    expect(app.chat.state.partial).toBe('Once upon a time, there');
    handlers.ledger({ session: 's_1', seq: 5, kind: 'model.response', text: 'brenvik> Once upon a time, there' });
    expect(app.chat.state.partial).toBe('');
  });

  it.each([
    ['model.response', 'brenvik> Half an answer'],
    ['model.failed', '  ✗ the model did not answer (1s): the connection closed'],
  ])('forgets what was streamed before the session was known once %s is recorded', async (kind, text) => {
    const { app } = await started('?model=1');
    app.stop();
    const [s] = [(await app.state.transport!.call('session.new', { workspace: '/w' })) as { id: string }];
    const fresh = new AppController(env());
    fresh.chat.onPartial({ session: s.id, text: 'Half an ans' });
    fresh.chat.onLedger({ session: s.id, seq: 9, kind, text });
    fresh.chat.switchTo(s.id);
    expect(fresh.chat.state.partial).toBe('');
  });
});

describe('a user who took the tour without a model', () => {
  const HOME = '/home/ana/.brenvik';
  const tour = { id: 's_tour', mode: 'ask', provider: 'mock', workspace: `${HOME}/demo` };

  async function startWith(connected: boolean, sessions: unknown[]) {
    const table: Record<string, unknown> = {
      skills: [],
      status: {
        backend: 'local',
        first_run: sessions.length === 0,
        mode: 'ask',
        model: { name: connected ? 'm' : null, connected },
        graph: { state: 'ready' },
        home: HOME,
      },
      sessions,
      approvals: [],
      events: [],
      busy: false,
      plan: null,
      level: null,
      budget: null,
      'voice.status': {},
      'model.detect': { note: 'No model found on this computer.' },
    };
    const transport = { call: async (m: string) => table[m], on: async () => () => {} };
    const app = new AppController(env());
    await app.start(async () => transport as unknown as Transport);
    app.stop();
    return app;
  }

  it.each([
    ['the tour taken, no model: the welcome again', false, [tour], true],
    ['the tour taken, a model connected: the page for a new session', true, [tour], false],
    ["a session of the user's own and no model: that session", false, [{ ...tour, id: 's_mine', workspace: '/home/ana/work' }], false],
    ['nothing at all: the welcome of a first run', false, [], true],
  ] as const)('%s', async (_, connected, sessions, welcome) => {
    const app = await startWith(connected, [...sessions]);
    expect(app.state.welcome).toBe(welcome);
  });
});

describe('an undo whose record the store refused', () => {
  it('loses its error once its record comes, and only then', async () => {
    const { app, transport } = await started();
    app.stop();
    app.state.transport!.call('demo.start');
    await vi.advanceTimersByTimeAsync(3000);
    const session = app.state.approvals[0].session_id;
    await app.openSession(session);
    const full = 'database: database or disk is full';
    const core = untyped(transport);
    replaceCall(transport, async (m, p) => {
      if (m === 'undo') throw full;
      return core(m, p);
    });
    expect(await app.chat.undo('call_1')).toBe(false);
    expect(app.chat.errorTexts()).toEqual([full]);
    const undone = (seq: number, callId: string) => ({
      session,
      seq,
      kind: 'undo.applied',
      actor: 'human',
      text: `  ↺ undone ${callId}: previous content restored`,
      call_id: callId,
    });
    app.onLedger(undone(901, 'call_9'));
    expect(app.chat.errorTexts()).toEqual([full]);
    app.onLedger(undone(902, 'call_1'));
    expect(app.chat.errorTexts()).toEqual([]);
  });
});
