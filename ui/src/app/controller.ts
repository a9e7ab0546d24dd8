import { chooseLanguage, formats, lookup, STORAGE_KEY, type Formats, type Lang, type TextKey } from '../i18n/texts';
import type { MethodName, Outcome, ParamArgs, ReplyOf, Transport } from '../transport/methods';
import { asList, errorText, isApproval, isObject, isSession, type Approval, type Session, type Status, type VoiceStatus } from '../transport/types';
import { namedByLabel, namesSettingsFile } from '../logic/settings';
import { detectFinding, type DetectFinding } from '../logic/notes';
import { startSession } from '../logic/sessions';
import { expiredCalls } from '../logic/transcript';
import { AccessStore } from './access';
import { ChatStore } from './chat';
import { DevicesStore } from './devices';
import type { FormKey, ListKey, View } from './frame';
import { MemoryStore } from './memory';
import { OnboardingStore } from './onboarding';
import { RecordStore } from './record';
import { SettingsStore } from './settings';
import { Store } from './store';

export type { FormKey, ListKey, View };

export interface AppState {
  transport: Transport | null;
  status: Status | null;
  startError: string;
  /** The first failure of the frame's own loads in their last pass (status, sessions, approvals, the session's events and records). */
  loadError: string;
  view: View;
  welcome: boolean | null;
  skillsMounted: boolean;
  viewLoading: View | null;
  viewError: string;
  viewToken: number;
  sessions: Session[];
  currentSession: string | null;
  approvals: Approval[];
  voiceStatus: VoiceStatus | null;
  formBusy: Partial<Record<FormKey, boolean>>;
  formError: Partial<Record<FormKey, string>>;
  listBusy: Partial<Record<ListKey, boolean>>;
  listStatus: Partial<Record<ListKey, { failed: boolean; message: string } | null>>;
  usableViewport: number | null;
  language: Lang;
  detectNote: string;
  /** What the look found, for the welcome to say in the page's language; none when the core named nothing. */
  detectFound: DetectFinding | null;
  newSessionOpen: boolean;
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

/** The application frame: composes the feature stores and hands each the few functions it needs. */
export class AppController {
  private readonly frame: Store<AppState>;
  private pollTimer: ReturnType<typeof setInterval> | null = null;
  private expiryTimer: ReturnType<typeof setTimeout> | null = null;
  /** Models the user connected from the welcome: a look at start that ends after one is dropped. */
  private modelConnects = 0;
  /** A status call of the poll is out. */
  private statusPolling = false;
  /** An install of the graph tool was seen running, maybe another process's: followed until it ends. */
  private graphInstalling = false;
  private graphPolling = false;
  /** A press (pointer or Space) is in progress: the chat an approval brings waits for its end. */
  private pressed = false;
  private chatAfterPress = false;
  private approvalsAfterPress: Approval[] | null = null;
  /** The view an approval took the user from: coming straight back, it is as they left it. */
  private leftForApproval: View | null = null;
  /** Called when the current session changes (dictation cancels on it). */
  onSessionChange: (() => void) | null = null;

  readonly chat: ChatStore;
  readonly record: RecordStore;
  readonly access: AccessStore;
  readonly memory: MemoryStore;
  readonly devices: DevicesStore;
  readonly settings: SettingsStore;
  readonly onboarding: OnboardingStore;

  constructor(private readonly env: Env) {
    const params = new URLSearchParams(env.search);
    const language = chooseLanguage(params.get('lang'), storedLanguage(env), env.browserLanguage);
    env.setDocumentLang(language);
    this.frame = new Store<AppState>({
      transport: null,
      status: null,
      startError: '',
      loadError: '',
      view: 'chat',
      welcome: null,
      skillsMounted: false,
      viewLoading: null,
      viewError: '',
      viewToken: 0,
      sessions: [],
      currentSession: null,
      approvals: [],
      voiceStatus: null,
      formBusy: {},
      formError: {},
      listBusy: {},
      listStatus: {},
      usableViewport: null,
      language,
      detectNote: '',
      detectFound: null,
      newSessionOpen: false,
    });
    const ask = this.call;
    const session = () => this.frame.peek('currentSession');
    const remote = () => this.remote;
    const runForm = this.runForm;
    const reloadAll = () => this.reloadAll();
    this.chat = new ChatStore({
      ask,
      session,
      remote,
      scrollToEnd: () => this.scrollToEnd(),
      dropApproval: (hash) => this.set({ approvals: this.frame.peek('approvals').filter((a) => a.request_hash !== hash) }),
      reloadApprovals: () => this.reloadApprovals(),
      callStarts: () => this.set({ loadError: '' }),
    });
    this.record = new RecordStore({ ask, session, remote, reloadBudget: this.chat.reloadBudget });
    this.access = new AccessStore({ ask, session, runForm, reloadAll, t: (key) => this.t(key) });
    this.memory = new MemoryStore({
      ask,
      session,
      remote,
      afterRender: (fn) => this.env.afterRender(fn),
      setGraph: (graph) => this.onGraph(graph),
    });
    this.devices = new DevicesStore({ ask, runForm, reloadAll, t: (key) => this.t(key) });
    this.settings = new SettingsStore({
      ask,
      voice: () => this.frame.peek('voiceStatus'),
      setVoice: (voiceStatus) => this.set({ voiceStatus }),
      t: (key) => this.t(key),
    });
    this.onboarding = new OnboardingStore({
      ask,
      runForm,
      t: (key) => this.t(key),
      session,
      transport: () => this.frame.peek('transport'),
      reloadStatus: () => this.reloadStatus(true),
      setSessions: (sessions) => this.set({ sessions }),
      setBusy: () => this.chat.setBusy(true),
      openSession: (id) => this.openSession(id),
      closeNewSession: () => this.set({ newSessionOpen: false }),
      afterRender: (fn) => this.env.afterRender(fn),
      connected: () => {
        this.modelConnects += 1;
        this.set({ detectNote: '', detectFound: null });
      },
    });
  }

  get state(): Readonly<AppState> {
    return this.frame.state;
  }

  set(patch: Partial<AppState>): void {
    const before = this.frame.peek('currentSession');
    this.frame.set(patch);
    if ('currentSession' in patch && patch.currentSession !== before) this.onSessionChange?.();
    if (patch.approvals) this.armApprovalExpiry(patch.approvals);
  }

  /**
   * Takes the core's list of the requests that can still be decided. One held here that left it
   * after its expiry ran out undecided (one decided in time the record shows decided).
   */
  private takeApprovals(approvals: Approval[], patch: Partial<AppState> = {}): void {
    const now = Date.now();
    const listed = new Set(approvals.map((a) => a.request_hash));
    const ranOut = this.frame.peek('approvals').filter((a) => !listed.has(a.request_hash) && typeof a.expires_at === 'number' && a.expires_at < now);
    this.set({ ...patch, approvals });
    this.chat.requestsRanOut(ranOut);
  }

  /**
   * The sheet never asks past a request's expiry, whichever process waits for it: the list is asked
   * again once the first request runs out. The core judges by its own clock, so the look comes a
   * second after ours says so, and never sooner than a second from now.
   */
  private armApprovalExpiry(approvals: Approval[]): void {
    if (this.expiryTimer) clearTimeout(this.expiryTimer);
    this.expiryTimer = null;
    const ends = approvals.map((a) => a.expires_at).filter((t): t is number => typeof t === 'number' && Number.isFinite(t));
    if (ends.length === 0) return;
    const wait = Math.min(Math.max(Math.min(...ends) - Date.now() + 1000, 1000), 0x7fffffff);
    this.expiryTimer = setTimeout(() => {
      this.expiryTimer = null;
      void this.reloadApprovals();
    }, wait);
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

  /**
   * The approval the sheet shows: the current session's first, else the oldest of another
   * session's, so that a request asked where nobody looks still reaches the user.
   */
  get sheetApproval(): Approval | undefined {
    return this.currentApprovals[0] ?? this.state.approvals.find((a) => a.session_id !== this.state.currentSession);
  }

  /** Calls of the session shown whose approval request expired undecided, not recorded refused yet. */
  get expiredCalls(): string[] {
    const c = this.chat.state;
    return expiredCalls(c.transcript, c.plan?.state, c.ranOut);
  }

  get shownMode(): string {
    return this.currentRecord?.mode ?? this.state.status?.mode ?? 'ask';
  }

  // ---- calls ----

  /** One call to the core, answering with its own outcome: the reply, or the error text. */
  call = async <M extends MethodName>(method: M, ...params: ParamArgs<M>): Promise<Outcome<ReplyOf<M>>> => {
    const transport = this.frame.peek('transport');
    if (!transport) return { ok: false, error: '' };
    try {
      const reply = await transport.call(method, ...params);
      return { ok: true, value: (reply === undefined ? null : reply) as ReplyOf<M> };
    } catch (e) {
      const error = errorText(e);
      // A settings file that stopped reading while the window is open: the rail says so soon.
      if (method !== 'status' && namesSettingsFile(error, this.state.status?.home)) this.recheckSettings();
      return { ok: false, error };
    }
  };

  /** Asks the status again outside remote mode, once at a time, so that the rail's settings notice comes or goes. */
  recheckSettings(): void {
    if (this.remote || this.statusPolling || !this.frame.peek('transport')) return;
    this.statusPolling = true;
    void this.reloadStatus(false).finally(() => (this.statusPolling = false));
  }

  // ---- start-up ----

  /** `makeTransport` may answer the transport itself: its first calls then go out at once. */
  async start(makeTransport: () => Transport | Promise<Transport>): Promise<void> {
    let transport: Transport;
    try {
      const made = makeTransport();
      // Not awaited when it is there: where the page's first task ends before its promises
      // settle (the desktop window), waiting would hold the first calls back.
      transport = made instanceof Promise ? await made : made;
    } catch (e) {
      this.set({ startError: errorText(e) });
      return;
    }
    this.set({ transport });
    const channels: [string, (p: unknown) => void][] = [
      ['ledger', (p) => this.onLedger(p)],
      ['partial', (p) => this.chat.onPartial(p)],
      ['approval', () => void this.onApproval()],
      ['graph', (p) => this.onGraph(p)],
      ['graph-map', (p) => this.memory.onMapEvent(p)],
      ['run', (p) => void this.onRun(p)],
    ];
    // The calls below that need nothing of each other go out together: the window's first
    // screen waits for the slowest of them, not for their sum.
    let subscribeError = '';
    const subscribed = Promise.all(
      channels.map(async ([channel, handler]) => {
        try {
          await transport.on(channel, handler);
        } catch (e) {
          subscribeError ||= errorText(e);
        }
      }),
    );
    const [statusError] = await Promise.all([this.reloadStatus(false), transport.ready]);
    // A first run has no session yet: the welcome can show as soon as the status says so.
    if (this.state.status?.first_run && !this.remote) this.set({ welcome: true });
    // Lists and the session's notices are loaded once every channel is heard, so nothing falls between.
    await subscribed;
    await this.reloadLists(statusError);
    if (subscribeError && !this.state.loadError) this.set({ loadError: subscribeError });
    // Decided once: a view the user chose meanwhile stands. Without a model and with no session
    // of the user's own (the tour taken, say), the welcome is where a model is connected.
    const unconnected = !this.state.status?.model?.connected && !this.state.currentSession;
    if (this.state.welcome === null) this.set({ welcome: (Boolean(this.state.status?.first_run) || unconnected) && !this.remote });
    const voice = () => this.reloadVoice();
    const graph = async () => {
      if (this.state.status?.graph?.state === 'missing') await this.memory.ensureGraph();
    };
    const detect = async () => {
      if (!this.state.welcome || this.state.status?.model?.connected) return;
      const connects = this.modelConnects;
      const r = await this.call('model.detect');
      // A model the user connected meanwhile makes what the look found old news; a look that
      // failed says why, rather than looking on for ever.
      if (this.modelConnects === connects)
        this.set({
          detectNote: r.ok
            ? isObject(r.value) && typeof r.value.note === 'string'
              ? r.value.note
              : ''
            : namedByLabel(r.error, { base_url: 'address' }, this.t),
          detectFound: r.ok ? detectFinding(r.value) : null,
        });
      await this.reloadStatus(false);
    };
    await Promise.all([voice(), graph(), detect(), this.busyPoll()]);
    this.pollTimer = setInterval(() => {
      if (this.remote) {
        void this.reloadAll().then(() => this.busyPoll());
        return;
      }
      // A settings file that does not read is mended outside the window: its notice goes once
      // the status says it reads again.
      if (this.state.status?.settings_error) this.recheckSettings();
      if (this.state.status?.graph?.state === 'installing') this.graphInstalling = true;
      if (this.graphInstalling) void this.followGraph();
    }, 1500);
  }

  /**
   * Another process's install of the graph tool tells only its own window how it ended: asked for
   * here, and one that ended without the tool is taken up here, as at start.
   */
  private async followGraph(): Promise<void> {
    if (this.graphPolling) return;
    this.graphPolling = true;
    try {
      const r = await this.call('graph.status');
      if (!r.ok || !isObject(r.value)) return;
      this.onGraph(r.value);
      if (r.value.state === 'installing') return;
      this.graphInstalling = false;
      if (r.value.state === 'missing') await this.memory.ensureGraph();
    } finally {
      this.graphPolling = false;
    }
  }

  stop(): void {
    if (this.pollTimer) clearInterval(this.pollTimer);
    if (this.expiryTimer) clearTimeout(this.expiryTimer);
    this.expiryTimer = null;
    this.chat.stop();
    this.devices.stop();
  }

  /** The voice status, outside remote mode; a failure keeps the one held. */
  private async reloadVoice(): Promise<void> {
    if (this.remote) return;
    const r = await this.call('voice.status');
    if (r.ok && isObject(r.value)) this.set({ voiceStatus: r.value as VoiceStatus });
  }

  /**
   * Replaces the status with the core's. A failure keeps the old status, or, with `clear`, drops it;
   * without a status its text is the start error. Answers the error text.
   */
  async reloadStatus(clear: boolean): Promise<string> {
    const r = await this.call('status');
    if (r.ok && isObject(r.value)) {
      const unreadable = Boolean(this.state.status?.settings_error);
      const status = r.value as Status;
      this.set({ status });
      // Read again: what was read while they did not is read afresh, and what their fault
      // left in the chat's error line goes.
      if (unreadable && !status.settings_error) {
        const named = (text: string) => namesSettingsFile(text, status.home);
        this.chat.dropErrors(named);
        if (named(this.state.loadError)) this.set({ loadError: '' });
        void this.reloadVoice().then(() => this.settings.settingsMended());
      }
      return '';
    }
    const error = r.ok ? '' : r.error;
    if (clear) this.set({ status: null });
    if (error && !this.state.status) this.set({ startError: error });
    return error;
  }

  async reloadAll(): Promise<void> {
    await this.reloadLists(await this.reloadStatus(false));
  }

  /** The rest of `reloadAll` once the status is in: sessions and approvals, then the session shown. */
  private async reloadLists(statusError: string): Promise<void> {
    const errors: string[] = [statusError];
    if (!this.unpairedRemote) {
      const [sessions, approvals] = await Promise.all([this.call('sessions'), this.call('approvals')]);
      errors.push(sessions.ok ? '' : sessions.error, approvals.ok ? '' : approvals.error);
      this.takeApprovals(approvals.ok ? asList(approvals.value, isApproval) : [], { sessions: sessions.ok ? asList(sessions.value, isSession) : [] });
      const first = this.state.currentSession ? undefined : startSession(this.state.sessions, this.state.status?.home);
      if (first) {
        this.set({ currentSession: first.id });
        this.chat.switchTo(first.id);
      }
      const current = this.state.currentSession;
      if (current) errors.push(await this.loadSession(current));
    }
    this.set({ loadError: errors.find((e) => e !== '') ?? '' });
  }

  /** The session's notices, budget, plan and level, asked together; answers the first error text. */
  async loadSession(id: string): Promise<string> {
    const [events, records] = await Promise.all([this.chat.loadEvents(id), this.chat.reloadRecords()]);
    return events || records;
  }

  async openSession(id: string): Promise<void> {
    this.set({ currentSession: id, view: 'chat', loadError: '' });
    this.chat.switchTo(id);
    const loading = this.loadSession(id);
    this.set({ welcome: false });
    this.scrollToEnd();
    const error = await loading;
    if (this.state.currentSession === id) this.set({ loadError: error });
    this.scrollToEnd();
  }

  async showView(view: View): Promise<void> {
    const token = this.state.viewToken + 1;
    // Straight back to the page an approval took away: its forms' errors and its lists'
    // outcomes (a revoke that ended meanwhile) are still to be read.
    const back = view === this.leftForApproval;
    this.leftForApproval = null;
    this.chatAfterPress = false;
    this.set({
      viewToken: token,
      view,
      skillsMounted: this.state.skillsMounted || view === 'skills',
      welcome: false,
      viewError: '',
      ...(back ? {} : { formError: {}, listStatus: {} }),
      viewLoading: VIEWS_WITH_LOADS.includes(view) ? view : null,
    });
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
      case 'settings':
        if (!this.remote) await this.settings.open();
        break;
      default:
        break;
    }
    if (this.state.viewToken === token) this.set({ viewLoading: null });
  }

  /** Verifies the record on request: a failure is the view error. */
  async verify(): Promise<void> {
    if (this.record.state.verifying) return;
    this.set({ viewError: '' });
    this.set({ viewError: await this.record.verify() });
  }

  /** Runs a form's action once at a time; the action answers with its error text, if any. */
  runForm = async (key: FormKey, action: () => Promise<string | void>): Promise<void> => {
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
  };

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
    if (!id || !this.state.transport || this.unpairedRemote) return;
    // A failed poll changes nothing.
    const reply = await this.call('busy', { session: id });
    if (reply.ok && this.state.currentSession === id) this.chat.setBusy(reply.value === true);
  }

  scrollToEnd(): void {
    this.env.afterRender(() => {
      const el = typeof document === 'undefined' ? null : document.getElementById('transcript');
      if (el) el.scrollTop = el.scrollHeight;
    });
  }

  /** Sends the composed message; in remote mode the session is reloaded at once. */
  async send(): Promise<void> {
    const session = this.state.currentSession;
    if ((await this.chat.send()) && session && this.remote) await this.loadSession(session);
  }

  /** Undoes a tool call and reloads the session; the transcript then shows its end, where the undo is. */
  async undo(callId: string): Promise<void> {
    const session = this.state.currentSession;
    if (!(await this.chat.undo(callId)) || !session) return;
    await this.loadSession(session);
    if (this.state.currentSession === session) this.scrollToEnd();
  }

  // ---- events ----

  onLedger(payload: unknown): void {
    this.chat.onLedger(payload);
    // Decided elsewhere (another window, a phone) while this run goes on: the sheet would still ask.
    if (isObject(payload) && payload.kind === 'approval.decided') void this.reloadApprovals();
  }

  /** The pending approvals again, without leaving the view the user is on. */
  async reloadApprovals(): Promise<void> {
    const r = await this.call('approvals');
    if (r.ok) this.takeApprovals(asList(r.value, isApproval));
  }

  async onApproval(): Promise<void> {
    const r = await this.call('approvals');
    const approvals = r.ok ? asList(r.value, isApproval) : [];
    // A press in progress (on a Revoke, say) would end on a page that moved (the sheet beside
    // it) or went (the chat): the sheet and the chat come once it is over.
    if (this.pressed) {
      this.approvalsAfterPress = approvals;
      this.chatAfterPress = true;
    } else {
      this.takeApprovals(approvals);
      this.toChatForApproval();
    }
    if (!r.ok) this.set({ loadError: r.error });
    // A session begun since the sessions were loaded (a schedule's) is needed for its workspace.
    if (approvals.some((a) => !this.state.sessions.some((s) => s.id === a.session_id))) {
      const sessions = await this.call('sessions');
      if (sessions.ok) this.set({ sessions: asList(sessions.value, isSession) });
    }
  }

  private toChatForApproval(): void {
    const from = this.state.view;
    if (from === 'chat') return;
    this.leftForApproval = from;
    // What was typed in Settings is there again on the return, however the user comes back.
    if (from === 'settings') this.settings.keepTyped();
    this.set({ view: 'chat' });
  }

  /** A press begins or ends; the page calls the end once the click it makes has been handled. */
  pressing(down: boolean): void {
    this.pressed = down;
    if (down) return;
    const approvals = this.approvalsAfterPress;
    this.approvalsAfterPress = null;
    if (approvals) this.takeApprovals(approvals);
    // A view the click itself chose stands.
    if (this.chatAfterPress) this.toChatForApproval();
    this.chatAfterPress = false;
  }

  onGraph(payload: unknown): void {
    const status = this.state.status;
    if (!isObject(payload) || !status) return;
    this.set({ status: { ...status, graph: payload as Status['graph'], graph_installed: payload.state === 'ready' } });
  }

  async onRun(payload: unknown): Promise<void> {
    if (!isObject(payload)) return;
    const error = typeof payload.error === 'string' ? payload.error : '';
    if (payload.session === this.state.currentSession) {
      this.chat.runEnded(error !== '');
      await this.chat.reloadRecords();
    }
    await this.reloadAll();
    if (error) this.chat.setError('run', error);
  }

  onVisible(): void {
    if (this.chat.state.level) void this.chat.reloadLevel();
    this.recheckSettings();
  }

  /** The window is the user's again: a settings file may have been edited meanwhile. */
  onFocus(): void {
    this.recheckSettings();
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
