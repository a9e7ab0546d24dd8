import { computed } from '@preact/signals';
import { expiredCalls, mergeNotices, openRun } from '../logic/transcript';
import { asList, isNotice, isObject, type Approval, type BudgetReply, type LevelReply, type Notice, type PlanReply } from '../transport/types';
import type { Ask } from './calls';
import { Store } from './store';

/** The chat's own calls, each with its own error. */
export type ChatCall = 'send' | 'undo' | 'decide' | 'transcribe' | 'run';
const CHAT_CALLS: ChatCall[] = ['send', 'undo', 'decide', 'transcribe', 'run'];

/** A decision the core recorded whose session could not run at once: it acts when the session runs again. */
export interface DeferredDecision {
  approve: boolean;
  /** Why the session cannot run now, as the core words it. */
  reason: string;
}

export interface ChatFields {
  transcript: Notice[];
  /** Streamed model text of the current session not recorded yet: an answer takes its place, a failure lets it go. */
  partial: string;
  /** Runs (their `run.started` seq) that ended with an error here while the ledger holds no end. */
  unrecorded: number[];
  busy: boolean;
  /** Whether `busy` was learned for the session shown (a poll, a send or a run's end). */
  busyKnown: boolean;
  /**
   * The run of the session shown waits on a request that ran out: it pauses, whatever `busy` last
   * said, until the core tells that a run goes on (a notice of the session, a send or a decision).
   */
  paused: boolean;
  /** Calls (of any session) whose approval request was seen here to run out undecided, newest last. */
  ranOut: string[];
  plan: PlanReply | null;
  level: LevelReply | null;
  budget: BudgetReply | null;
  message: string;
  artifactsOpen: boolean;
  ticks: Record<string, boolean[]>;
  errors: Partial<Record<ChatCall, string>>;
  /** The last decision recorded while its session could not run, until the chat's next call or run. */
  deferred: DeferredDecision | null;
  /** Calls whose undo is on its way, and those undone from here (before the reload shows it). */
  undoing: string[];
  undone: string[];
}

export interface ChatDeps {
  ask: Ask;
  /** The session shown, if any. */
  session: () => string | null;
  remote: () => boolean;
  scrollToEnd: () => void;
  /** The approval was decided: it leaves the local list. */
  dropApproval: (requestHash: string) => void;
  /** The pending approvals again from the core; a failure keeps those held. */
  reloadApprovals: () => Promise<void>;
  /** A call of the chat starts: the frame's own error leaves the error line too. */
  callStarts: () => void;
}

type RecordMethod = 'budget' | 'plan' | 'level';

/** How many calls whose request ran out are kept: far more than a person leaves undecided at once. */
const RAN_OUT_KEPT = 100;

/** The session shown: its transcript, streamed text, run state and records, and the chat's calls. */
export class ChatStore extends Store<ChatFields> {
  private levelTimer: ReturnType<typeof setTimeout> | null = null;
  /** The call whose undo pressed here last failed: its error goes once its undo is recorded. */
  private undoFailed: string | null = null;
  /**
   * Text streamed while no session is shown yet, by session: a page loaded again mid-answer is
   * handed what was streamed before it listened, before it knows which session it shows.
   */
  private early = new Map<string, string>();
  /** "run" events of the session shown, counted so that a send can tell its run ended before its answer came. */
  private runEnds = 0;

  constructor(private readonly deps: ChatDeps) {
    super({
      transcript: [],
      partial: '',
      unrecorded: [],
      busy: false,
      busyKnown: false,
      paused: false,
      ranOut: [],
      plan: null,
      level: null,
      budget: null,
      message: '',
      artifactsOpen: false,
      ticks: {},
      errors: {},
      deferred: null,
      undoing: [],
      undone: [],
    });
  }

  private readonly streamingNow = computed(() => this.state.partial !== '');

  /** Whether model text is streaming in: its readers are not told of each fragment. */
  get streaming(): boolean {
    return this.streamingNow.value;
  }

  /** The error texts the chat's error line shows, each once. */
  errorTexts(): string[] {
    const errors = this.state.errors;
    return [...new Set(CHAT_CALLS.map((c) => errors[c] ?? '').filter((e) => e !== ''))];
  }

  setBusy(busy: boolean): void {
    this.set({ busy, busyKnown: true });
  }

  /** Whether a run of the session shown is at work: busy, and not paused on a request that ran out. */
  get working(): boolean {
    return this.state.busy && !this.state.paused;
  }

  /** The core told of a run of the session shown going on, or ending: no pause holds any more. */
  private unpause(): void {
    if (this.peek('paused')) this.set({ paused: false });
  }

  /**
   * Requests that ran out undecided: their calls are shown not executed, and a run of the session
   * shown that still waits on one pauses now, though the core tells of the pause a moment later.
   */
  requestsRanOut(approvals: Approval[]): void {
    const calls = approvals.map((a) => a.call_id).filter((c): c is string => typeof c === 'string');
    if (calls.length === 0) return;
    this.set({ ranOut: [...this.peek('ranOut').filter((c) => !calls.includes(c)), ...calls].slice(-RAN_OUT_KEPT) });
    const shown = approvals.filter((a) => a.session_id === this.deps.session()).map((a) => a.call_id ?? '');
    if (expiredCalls(this.peek('transcript'), undefined, shown).length === 0) return;
    this.set({ paused: true });
    void this.reloadPlan();
  }

  /**
   * A run of the session shown ended (its "run" event). One that failed recorded no answer of
   * what it streamed, which goes; a run it leaves open in the ledger (the store could not record
   * its end) is not one that the application's close cut off.
   */
  runEnded(failed = false): void {
    this.runEnds += 1;
    this.unpause();
    if (failed) {
      const open = openRun(this.peek('transcript'));
      if (open !== null) this.set({ unrecorded: [...this.peek('unrecorded'), open] });
      this.set({ partial: '' });
    }
    this.setBusy(false);
  }

  /** A call of the chat starts: the error line is emptied. */
  begin(): void {
    if (Object.keys(this.peek('errors')).length > 0) this.set({ errors: {} });
    if (this.peek('deferred')) this.set({ deferred: null });
    this.deps.callStarts();
  }

  setError(call: ChatCall, text: string): void {
    if ((this.peek('errors')[call] ?? '') === text) return;
    this.set({ errors: { ...this.peek('errors'), [call]: text } });
  }

  /** Errors the line no longer needs to show leave it (a fault that is gone). */
  dropErrors(gone: (text: string) => boolean): void {
    const errors = this.peek('errors');
    const kept = Object.fromEntries(Object.entries(errors).filter(([, text]) => !gone(text ?? '')));
    if (Object.keys(kept).length !== Object.keys(errors).length) this.set({ errors: kept });
  }

  /** Another session becomes current: only its notices stay, nothing streamed, no records or errors yet. */
  switchTo(id: string): void {
    const streamed = this.early.get(id) ?? '';
    this.early.clear();
    this.set({
      partial: streamed,
      transcript: this.peek('transcript').filter((n) => n.session === id),
      plan: null,
      level: null,
      budget: null,
      errors: {},
      deferred: null,
      busyKnown: false,
      paused: false,
    });
    this.armLevelTimer();
  }

  /** Loads the session's notices into the transcript; answers the call's error text. */
  async loadEvents(id: string): Promise<string> {
    const r = await this.deps.ask('events', { session: id });
    this.set({ transcript: mergeNotices(this.peek('transcript'), id, r.ok ? asList(r.value, isNotice) : []) });
    return r.ok ? '' : r.error;
  }

  private async reloadRecord(method: RecordMethod): Promise<string> {
    const id = this.deps.session();
    if (!id || this.deps.remote()) {
      this.put(method, null);
      return '';
    }
    const r = await this.deps.ask(method, { session: id });
    if (this.deps.session() !== id) return '';
    this.put(method, r.ok && isObject(r.value) ? r.value : null);
    return r.ok ? '' : r.error;
  }

  private put(method: RecordMethod, value: unknown): void {
    if (method === 'level') {
      const changed = value !== this.peek('level');
      this.set({ level: value as LevelReply | null });
      if (changed) this.armLevelTimer();
    } else if (method === 'plan') this.set({ plan: value as PlanReply | null });
    else this.set({ budget: value as BudgetReply | null });
  }

  reloadBudget = () => this.reloadRecord('budget');
  reloadPlan = () => this.reloadRecord('plan');
  reloadLevel = () => this.reloadRecord('level');

  /** Budget, plan and level, asked together; answers the first error text (in that order). */
  async reloadRecords(): Promise<string> {
    const errors = await Promise.all([this.reloadBudget(), this.reloadPlan(), this.reloadLevel()]);
    return errors.find((e) => e !== '') ?? '';
  }

  onLedger(payload: unknown): void {
    if (!isNotice(payload)) return;
    // Recorded as the answer, or the model failed: either way the streamed text goes.
    const answered = payload.kind === 'model.response' || payload.kind === 'model.failed';
    if (this.deps.session() === null && answered) this.early.delete(payload.session);
    if (payload.session !== this.deps.session()) return;
    if (payload.kind === 'undo.applied') {
      // Recorded once the store could take it, after the undo pressed here was told it failed.
      if (payload.call_id === this.undoFailed) {
        this.undoFailed = null;
        const { undo: _, ...rest } = this.peek('errors');
        this.set({ errors: rest });
      }
    } else {
      // Only a run announces the session's other events.
      this.unpause();
    }
    if (answered) this.set({ partial: '' });
    if (payload.kind === 'level.changed' || payload.kind === 'vertical.activated') void this.reloadLevel();
    if (['plan.set', 'step.updated', 'run.started', 'run.ended'].includes(payload.kind)) void this.reloadPlan();
    // A run that another window (or a schedule) began: its "run" event clears this again.
    if (payload.kind === 'run.started') this.set({ busy: true, busyKnown: true, deferred: null });
    this.set({ transcript: mergeNotices(this.peek('transcript'), payload.session, [payload]) });
    this.deps.scrollToEnd();
  }

  onPartial(payload: unknown): void {
    if (!isObject(payload) || typeof payload.session !== 'string' || typeof payload.text !== 'string') return;
    if (this.deps.session() === null) {
      this.early.set(payload.session, (this.early.get(payload.session) ?? '') + payload.text);
      return;
    }
    if (payload.session !== this.deps.session()) return;
    this.set({ partial: this.peek('partial') + payload.text });
    this.deps.scrollToEnd();
  }

  /** Sends the message field; on failure the field keeps its text. Answers whether it was sent. */
  async send(): Promise<boolean> {
    const text = this.peek('message').trim();
    const session = this.deps.session();
    if (text === '' || !session || this.working) return false;
    this.begin();
    const ends = this.runEnds;
    const r = await this.deps.ask('send', { session, text });
    if (!r.ok) {
      this.setError('send', r.error);
      return false;
    }
    this.set({ message: '' });
    this.unpause();
    // The core answers once the message is recorded, without waiting for the run, whose "run"
    // event may come first: the chat is not busy after a run that has ended.
    if (this.runEnds === ends) this.setBusy(true);
    return true;
  }

  /** Undoes one tool call, once at a time per call; answers whether it was undone. */
  async undo(callId: string): Promise<boolean> {
    if (this.peek('undoing').includes(callId)) return false;
    this.begin();
    this.set({ undoing: [...this.peek('undoing'), callId] });
    const r = await this.deps.ask('undo', { call_id: callId });
    this.set({ undoing: this.peek('undoing').filter((c) => c !== callId) });
    this.undoFailed = r.ok ? null : callId;
    if (!r.ok) this.setError('undo', r.error);
    else this.set({ undone: [...this.peek('undone'), callId] });
    return r.ok;
  }

  /**
   * Decides an approval; once recorded, it leaves the local list. A decision recorded while its
   * session cannot run is no failure: the reason is kept to be told, not shown as an error. One the
   * core refused may still wait for an answer (a store that could not record it): the core's own
   * list says whether the sheet asks again.
   */
  async decide(requestHash: string, approve: boolean): Promise<void> {
    this.begin();
    const r = await this.deps.ask('decide', { request_hash: requestHash, approve });
    if (!r.ok) {
      this.setError('decide', r.error);
      await this.deps.reloadApprovals();
      return;
    }
    if (isObject(r.value) && typeof r.value.deferred === 'string') this.set({ deferred: { approve, reason: r.value.deferred } });
    else this.unpause();
    this.deps.dropApproval(requestHash);
  }

  tick(requestHash: string, ticks: boolean[]): void {
    this.set({ ticks: { ...this.peek('ticks'), [requestHash]: ticks } });
  }

  /** The level is reloaded just after it runs out. */
  private armLevelTimer(): void {
    if (this.levelTimer) clearTimeout(this.levelTimer);
    this.levelTimer = null;
    const until = this.peek('level')?.until;
    if (typeof until === 'number') {
      this.levelTimer = setTimeout(() => void this.reloadLevel(), Math.max(0, until - Date.now() + 500));
    }
  }

  stop(): void {
    if (this.levelTimer) clearTimeout(this.levelTimer);
    this.levelTimer = null;
  }
}
