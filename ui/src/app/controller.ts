import { chooseLanguage, formats, lookup, STORAGE_KEY, type Formats, type Lang, type TextKey } from '../i18n/texts';
import { mergeNotices } from '../logic/transcript';
import { AccessStore } from './access';
import { DevicesStore } from './devices';
import { MemoryStore } from './memory';
import { RecordStore } from './record';
import { SettingsStore } from './settings';
import {
  asList,
  errorText,
  isApproval,
  isNotice,
  isObject,
  isSession,
  type Approval,
  type BudgetReply,
  type LevelReply,
  type Notice,
  type PlanReply,
  type Session,
  type Status,
  type Transport,
  type VoiceStatus,
} from '../transport/types';
import type { MethodName, Outcome, ParamArgs, ReplyOf } from '../transport/methods';

export type View = 'chat' | 'ledger' | 'access' | 'memory' | 'map' | 'devices' | 'settings' | 'skills';
export type FormKey = 'session' | 'key' | 'local' | 'grant' | 'server' | 'schedule' | 'pairDevice' | 'pairPhone';
export type ListKey = 'grants' | 'servers' | 'schedules' | 'devices';

export interface AppState {
  transport: Transport | null;
  status: Status | null;
  startError: string;
  lastError: string;
  view: View;
  welcome: boolean | null;
  skillsMounted: boolean;
  viewLoading: View | null;
  viewError: string;
  viewToken: number;
  sessions: Session[];
  currentSession: string | null;
  approvals: Approval[];
  transcript: Notice[];
  partial: string;
  busy: boolean;
  plan: PlanReply | null;
  level: LevelReply | null;
  budget: BudgetReply | null;
  voiceStatus: VoiceStatus | null;
  formBusy: Partial<Record<FormKey, boolean>>;
  formError: Partial<Record<FormKey, string>>;
  listBusy: Partial<Record<ListKey, boolean>>;
  listStatus: Partial<Record<ListKey, { failed: boolean; message: string } | null>>;
  usableViewport: number | null;
  language: Lang;
  detectNote: string;
  // Loads of the views that read them.
  // Page-only state of the screens.
  message: string;
  newSessionOpen: boolean;
  artifactsOpen: boolean;
  ticks: Record<string, boolean[]>;
}

export interface Env {
  search: string;
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  browserLanguage: string | undefined;
  replaceUrl: (url: string) => void;
  href: () => string;
  setDocumentLang: (lang: Lang) => void;
  afterRender: (fn: () => void) => void;
}

const VIEWS_WITH_LOADS: View[] = ['ledger', 'access', 'memory', 'devices'];

function storedLanguage(env: Env): string | null {
  try {
    return env.storage?.getItem(STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

export class AppController {
  state: AppState;
  private readonly subscribers = new Set<() => void>();
  private levelTimer: ReturnType<typeof setTimeout> | null = null;
  private remoteTimer: ReturnType<typeof setInterval> | null = null;
  /** Called when the current session changes (dictation cancels on it). */
  onSessionChange: (() => void) | null = null;

  readonly record: RecordStore;
  readonly access: AccessStore;
  readonly memory: MemoryStore;
  readonly devices: DevicesStore;
  readonly settings: SettingsStore;

  constructor(private readonly env: Env) {
    const params = new URLSearchParams(env.search);
    const language = chooseLanguage(params.get('lang'), storedLanguage(env), env.browserLanguage);
    env.setDocumentLang(language);
    this.state = {
      transport: null,
      status: null,
      startError: '',
      lastError: '',
      view: 'chat',
      welcome: null,
      skillsMounted: false,
      viewLoading: null,
      viewError: '',
      viewToken: 0,
      sessions: [],
      currentSession: null,
      approvals: [],
      transcript: [],
      partial: '',
      busy: false,
      plan: null,
      level: null,
      budget: null,
      voiceStatus: null,
      formBusy: {},
      formError: {},
      listBusy: {},
      listStatus: {},
      usableViewport: null,
      language,
      detectNote: '',
      message: '',
      newSessionOpen: false,
      artifactsOpen: false,
      ticks: {},
    };
    this.record = new RecordStore(this);
    this.access = new AccessStore(this);
    this.memory = new MemoryStore(this);
    this.devices = new DevicesStore(this);
    this.settings = new SettingsStore(this);
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => void this.subscribers.delete(fn);
  }

  set(patch: Partial<AppState>): void {
    const before = this.state;
    this.state = { ...this.state, ...patch };
    if ('level' in patch && patch.level !== before.level) this.armLevelTimer();
    if ('currentSession' in patch && patch.currentSession !== before.currentSession) this.onSessionChange?.();
    this.notify();
  }

  /** Tells the page that some state changed (the feature stores call it too). */
  notify(): void {
    for (const fn of this.subscribers) fn();
  }

  t = (key: TextKey): string => lookup(this.state.language, key);

  get fmt(): Formats {
    return formats(this.state.language);
  }

  get remote(): boolean {
    return this.state.status?.backend === 'remote';
  }

  /** Remote mode without a paired computer: nothing to load. */
  get unpairedRemote(): boolean {
    return this.remote && !this.state.status?.paired;
  }

  get currentRecord(): Session | undefined {
    return this.state.sessions.find((s) => s.id === this.state.currentSession);
  }

  get currentApprovals(): Approval[] {
    return this.state.approvals.filter((a) => a.session_id === this.state.currentSession);
  }

  get shownMode(): string {
    return this.currentRecord?.mode ?? this.state.status?.mode ?? 'ask';
  }

  // ---- calls ----

  /**
   * One call to the core with its own outcome. The error text is also kept as the
   * last error, which the screens' error lines show; forms and lists use their own.
   */
  async call<M extends MethodName>(method: M, ...params: ParamArgs<M>): Promise<Outcome<ReplyOf<M>>> {
    const transport = this.state.transport;
    this.set({ lastError: '' });
    if (!transport) return { ok: false, error: '' };
    try {
      const reply = await transport.call(method, ...params);
      return { ok: true, value: (reply === undefined ? null : reply) as ReplyOf<M> };
    } catch (e) {
      const text = errorText(e);
      const patch: Partial<AppState> = { lastError: text };
      if (method === 'status' && !this.state.status) patch.startError = text;
      this.set(patch);
      return { ok: false, error: text };
    }
  }

  /** The reply, or null when the call failed. */
  async callCore<M extends MethodName>(method: M, ...params: ParamArgs<M>): Promise<ReplyOf<M> | null> {
    const r = await this.call(method, ...params);
    return r.ok ? r.value : null;
  }

  // ---- start-up ----

  async start(makeTransport: () => Promise<Transport>): Promise<void> {
    let transport: Transport;
    try {
      transport = await makeTransport();
    } catch (e) {
      this.set({ startError: errorText(e) });
      return;
    }
    this.set({ transport });
    const channels: [string, (p: unknown) => void][] = [
      ['ledger', (p) => this.onLedger(p)],
      ['partial', (p) => this.onPartial(p)],
      ['approval', () => void this.onApproval()],
      ['graph', (p) => this.onGraph(p)],
      ['graph-map', (p) => this.onGraphMap(p)],
      ['run', (p) => void this.onRun(p)],
    ];
    for (const [channel, handler] of channels) {
      try {
        await transport.on(channel, handler);
      } catch (e) {
        this.set({ lastError: errorText(e) });
      }
    }
    await this.reloadAll();
    this.set({ welcome: Boolean(this.state.status?.first_run) && !this.remote });
    if (!this.remote) {
      const voice = await this.callCore('voice.status');
      if (isObject(voice)) this.set({ voiceStatus: voice as VoiceStatus });
    }
    if (this.state.status?.graph?.state === 'missing') await this.memory.ensureGraph();
    if (this.state.welcome && !this.state.status?.model?.connected) {
      const detect = await this.callCore('model.detect');
      this.set({ detectNote: isObject(detect) && typeof detect.note === 'string' ? detect.note : '' });
      const status = await this.callCore('status');
      if (isObject(status)) this.set({ status: status as Status });
    }
    await this.busyPoll();
    this.remoteTimer = setInterval(() => {
      if (!this.remote) return;
      void this.reloadAll().then(() => this.busyPoll());
    }, 1500);
  }

  stop(): void {
    if (this.remoteTimer) clearInterval(this.remoteTimer);
    if (this.levelTimer) clearTimeout(this.levelTimer);
  }

  async reloadAll(): Promise<void> {
    const status = await this.callCore('status');
    if (isObject(status)) this.set({ status: status as Status });
    if (this.unpairedRemote) return;
    const sessions = asList(await this.callCore('sessions'), isSession);
    const approvals = asList(await this.callCore('approvals'), isApproval);
    this.set({ sessions, approvals });
    if (!this.state.currentSession && sessions.length > 0) this.set({ currentSession: sessions[0].id });
    if (this.state.currentSession) await this.loadSession(this.state.currentSession);
  }

  async loadSession(id: string): Promise<void> {
    const events = asList(await this.callCore('events', { session: id }), isNotice);
    this.set({ transcript: mergeNotices(this.state.transcript, id, events) });
    await this.reloadBudget();
    await this.reloadPlan();
    await this.reloadLevel();
  }

  private async reloadRecord(method: 'budget' | 'plan' | 'level'): Promise<string> {
    const id = this.state.currentSession;
    if (!id || this.remote) {
      this.set({ [method]: null });
      return '';
    }
    const r = await this.call(method, { session: id });
    if (this.state.currentSession !== id) return '';
    this.set({ [method]: r.ok && isObject(r.value) ? r.value : null });
    return r.ok ? '' : r.error;
  }

  reloadBudget = () => this.reloadRecord('budget');
  reloadPlan = () => this.reloadRecord('plan');
  reloadLevel = () => this.reloadRecord('level');

  async openSession(id: string): Promise<void> {
    this.set({
      currentSession: id,
      partial: '',
      transcript: this.state.transcript.filter((n) => n.session === id),
      view: 'chat',
      plan: null,
      level: null,
      budget: null,
    });
    const loading = this.loadSession(id);
    this.set({ welcome: false });
    this.scrollToEnd();
    await loading;
    this.scrollToEnd();
  }

  async showView(view: View): Promise<void> {
    const token = this.state.viewToken + 1;
    this.set({
      viewToken: token,
      view,
      skillsMounted: this.state.skillsMounted || view === 'skills',
      welcome: false,
      viewError: '',
      formError: {},
      listStatus: {},
      viewLoading: VIEWS_WITH_LOADS.includes(view) ? view : null,
    });
    if (view === 'settings') this.settings.fill();
    // The first failed load of the visit is the view error.
    const note = (error: string) => {
      if (this.state.viewToken === token && error && !this.state.viewError) this.set({ viewError: error });
    };
    switch (view) {
      case 'ledger':
        this.record.set({ verifyResult: null });
        await this.record.load(note);
        break;
      case 'access':
        await this.access.load(note);
        break;
      case 'memory':
        note(await this.memory.reloadFacts());
        break;
      case 'devices':
        note(await this.devices.reloadDevices());
        break;
      case 'chat':
        this.scrollToEnd();
        break;
      default:
        break;
    }
    if (this.state.viewToken === token) this.set({ viewLoading: null });
  }

  /** Runs a form's action once at a time; the action answers with its error text, if any. */
  async runForm(key: FormKey, action: () => Promise<string | void>): Promise<void> {
    if (this.state.formBusy[key]) return;
    this.set({ formBusy: { ...this.state.formBusy, [key]: true }, formError: { ...this.state.formError, [key]: '' } });
    let error = '';
    try {
      error = (await action()) ?? '';
    } finally {
      this.set({
        formError: { ...this.state.formError, [key]: error },
        formBusy: { ...this.state.formBusy, [key]: false },
      });
    }
  }

  /** The Revoke flow shared by the four lists; the focus stays near where the user was. */
  async revokeItem(button: HTMLElement, list: ListKey, label: string, call: () => Promise<Outcome<unknown>>, reload: () => Promise<string>): Promise<void> {
    if (this.state.listBusy[list]) return;
    const card = button.closest<HTMLElement>('.card');
    const buttons = card ? [...card.querySelectorAll<HTMLElement>('[data-revoke]')] : [];
    const at = buttons.indexOf(button);
    const neighbour = at >= 0 ? (buttons[at + 1] ?? buttons[at - 1] ?? null) : null;
    this.set({ listBusy: { ...this.state.listBusy, [list]: true }, listStatus: { ...this.state.listStatus, [list]: null } });
    const reply = await call();
    const reloadError = await reload();
    const error = (reply.ok ? '' : reply.error) || reloadError;
    const ok = reply.ok && isObject(reply.value) && reply.value.ok === true;
    if (error || ok) {
      const message = error || `${this.t('revoked')} · ${label}`;
      this.set({ listStatus: { ...this.state.listStatus, [list]: { failed: Boolean(error), message } } });
    }
    if (ok) {
      this.env.afterRender(() => {
        if (!card?.isConnected) return;
        const active = document.activeElement;
        if (active && active !== document.body && active !== button) return;
        if (neighbour?.isConnected) neighbour.focus();
        else card.querySelector<HTMLElement>('[data-list-heading]')?.focus();
      });
    }
    this.set({ listBusy: { ...this.state.listBusy, [list]: false } });
  }

  async busyPoll(): Promise<void> {
    const id = this.state.currentSession;
    const transport = this.state.transport;
    if (!id || !transport || this.unpairedRemote) return;
    try {
      const reply = await transport.call('busy', { session: id });
      if (this.state.currentSession === id) this.set({ busy: reply === true });
    } catch {
      // A failed poll changes nothing.
    }
  }

  scrollToEnd(): void {
    this.env.afterRender(() => {
      const el = typeof document === 'undefined' ? null : document.getElementById('transcript');
      if (el) el.scrollTop = el.scrollHeight;
    });
  }

  // ---- events ----

  onLedger(payload: unknown): void {
    if (!isNotice(payload) || payload.session !== this.state.currentSession) return;
    if (payload.kind === 'model.response') this.set({ partial: '' });
    if (payload.kind === 'level.changed' || payload.kind === 'vertical.activated') void this.reloadLevel();
    if (['plan.set', 'step.updated', 'run.started', 'run.ended'].includes(payload.kind)) void this.reloadPlan();
    this.set({ transcript: mergeNotices(this.state.transcript, payload.session, [payload]) });
    this.scrollToEnd();
  }

  onPartial(payload: unknown): void {
    if (!isObject(payload) || payload.session !== this.state.currentSession || typeof payload.text !== 'string') return;
    this.set({ partial: this.state.partial + payload.text });
    this.scrollToEnd();
  }

  async onApproval(): Promise<void> {
    const reply = await this.callCore('approvals');
    this.set({ approvals: asList(reply, isApproval), view: 'chat' });
  }

  onGraph(payload: unknown): void {
    if (!isObject(payload) || !this.state.status) return;
    this.set({ status: { ...this.state.status, graph: payload as Status['graph'], graph_installed: payload.state === 'ready' } });
  }

  onGraphMap(payload: unknown): void {
    this.memory.onMapEvent(payload);
  }

  async onRun(payload: unknown): Promise<void> {
    if (!isObject(payload)) return;
    const error = typeof payload.error === 'string' ? payload.error : '';
    if (payload.session === this.state.currentSession) {
      this.set({ busy: false });
      await this.reloadBudget();
      await this.reloadPlan();
      await this.reloadLevel();
    }
    await this.reloadAll();
    if (error) this.set({ lastError: error });
  }

  // ---- level expiry ----

  private armLevelTimer(): void {
    if (this.levelTimer) clearTimeout(this.levelTimer);
    this.levelTimer = null;
    const until = this.state.level?.until;
    if (typeof until === 'number') {
      this.levelTimer = setTimeout(() => void this.reloadLevel(), Math.max(0, until - Date.now() + 500));
    }
  }

  onVisible(): void {
    if (this.state.level) void this.reloadLevel();
  }

  // ---- new sessions ----

  newSessionShortcut(trigger?: EventTarget | null): void {
    if (this.remote || this.state.welcome) return;
    this.set({ formError: { ...this.state.formError, session: '' } });
    if (this.state.currentSession) {
      // The trigger takes the focus first so that it gets it back when the dialog closes.
      if (trigger instanceof HTMLElement) trigger.focus({ preventScroll: true });
      this.set({ newSessionOpen: true });
      return;
    }
    if (this.state.view !== 'chat') void this.showView('chat');
    this.env.afterRender(() => document.getElementById('new-session-folder')?.focus());
  }

  /** After an action that removes the focused control: the next sheet, else the message field, else the transcript. */
  focusNext(): void {
    this.env.afterRender(() => {
      const active = document.activeElement;
      if (active && active !== document.body && active.isConnected) return;
      const heading = document.getElementById('approval-heading');
      const message = document.getElementById('message') as HTMLTextAreaElement | null;
      if (heading) heading.focus();
      else if (message && !message.disabled) message.focus();
      else document.getElementById('transcript')?.focus();
    });
  }

  afterRender(fn: () => void): void {
    this.env.afterRender(fn);
  }

  // ---- language ----

  setLanguage(language: Lang): void {
    try {
      this.env.storage?.setItem(STORAGE_KEY, language);
    } catch {
      // Storage may be off; the choice still holds for this page.
    }
    const url = new URL(this.env.href());
    if (url.searchParams.has('lang')) {
      url.searchParams.set('lang', language);
      this.env.replaceUrl(url.toString());
    }
    this.env.setDocumentLang(language);
    this.set({ language });
  }
}
