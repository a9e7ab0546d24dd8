import type { Approval, BudgetReply, Decision, Device, Fact, Grant, LevelReply, MapState, Notice, PlanReply, Schedule, Session, ToolServer } from './types';

// The core's local methods: what each one takes and what it answers.

/** A method that takes no parameters. */
type None = Record<string, never>;
type Ok = { ok: true };

export interface ModelStatus {
  provider: string | null;
  name: string | null;
  base_url?: string | null;
  connected: boolean;
}

export interface GraphToolStatus {
  state: 'ready' | 'installing' | 'failed' | 'missing' | 'needs_uv' | (string & {});
  error?: string | null;
}

export interface StatusReply {
  backend: 'local' | 'remote' | (string & {});
  model?: ModelStatus;
  mode?: string;
  sandbox?: boolean;
  graph_installed?: boolean;
  graph?: GraphToolStatus;
  device_key?: string;
  ledger?: { events: number; head: string };
  first_run?: boolean;
  home?: string;
  listening_port?: number | null;
  /** "{path}: {why}" while config.json or secrets.json does not read, else null. */
  settings_error?: string | null;
  /** Remote mode: whether this phone is paired with a computer, and with which. */
  paired?: boolean;
  host?: string | null;
  name?: string | null;
  witness?: { seq: number; hash: string } | null;
}

export interface VoiceStatusReply {
  enabled: boolean;
  stt: { base_url: string | null; model: string | null; local: boolean; ready: boolean };
  tts: { provider: string; base_url: string | null; model: string | null; voice: string | null; local: boolean; ready: boolean };
  language: string | null;
}

export type VerifyReply = { ok: true; approvals: Decision[]; events: number; head: string; writer: string } | { ok: false; reason: string; seq: number };

export interface UsageTotals {
  calls: number;
  input_tokens: number;
  output_tokens: number;
  cost_micro_usd: number | null;
  ms: number;
  cache_read_tokens?: number;
  cache_write_tokens?: number;
  failed_calls?: number;
  reasoning_tokens?: number;
}

export interface SkillSummaryReply {
  name: string;
  description: string;
  source: string;
  mode: string;
  kind: string;
  chapters: number;
  created_at: number;
  active: boolean;
  untrusted: boolean;
}

export interface JobStatus {
  state: string;
  chapter: number;
  chapters: number;
  cost: number | null;
  error: string | null;
}

export interface PairReply {
  port: number;
  qr_svg: string;
  uri: string;
  valid_minutes: number;
}

export interface VoiceSettings {
  enabled?: boolean;
  stt_base_url?: string;
  stt_model?: string;
  tts_provider?: string;
  tts_base_url?: string;
  tts_model?: string;
  voice?: string;
  language?: string;
  stt_key?: string;
  tts_key?: string;
}

/** The 55 methods of the core, by name. */
export interface CoreMethods {
  sessions: { params: None; reply: Session[] };
  'session.new': { params: { workspace: string; mode?: string }; reply: Session };
  'session.mode': { params: { mode: string; session: string }; reply: Ok };
  send: { params: { session: string; text: string }; reply: { started: true } };
  resume: { params: { session: string }; reply: { started: true } };
  busy: { params: { session: string }; reply: boolean };
  events: { params: { after?: number; session?: string }; reply: Notice[] };
  verify: { params: None; reply: VerifyReply };
  approvals: { params: None; reply: Approval[] };
  decide: { params: { request_hash: string; approve: boolean }; reply: { recorded: true; deferred?: string } };
  undo: { params: { call_id: string; force?: boolean }; reply: { result: string } };
  plan: { params: { session: string }; reply: PlanReply | null };
  level: { params: { session: string }; reply: LevelReply | null };
  usage: { params: { session: string }; reply: UsageTotals };
  budget: { params: { session: string }; reply: BudgetReply };
  grants: { params: None; reply: Grant[] };
  'grant.add': {
    params: { value: string; kind: 'path' | 'domain' | 'command'; write?: boolean; minutes?: number | null; uses?: number };
    reply: { id: string };
  };
  'grant.revoke': { params: { id: string }; reply: Ok };
  'mcp.list': { params: None; reply: ToolServer[] };
  'mcp.add': { params: { command: string[]; name: string }; reply: { tools: string[] } };
  'mcp.remove': { params: { name: string }; reply: Ok };
  'mcp.trust': { params: { risk: string; server: string; tool: string }; reply: Ok };
  memories: { params: None; reply: Fact[] };
  'memory.remove': { params: { id: number }; reply: Ok };
  schedules: { params: None; reply: Schedule[] };
  'schedule.add': { params: { workspace: string; every_minutes: number | null; prompt: string }; reply: Schedule };
  'schedule.remove': { params: { id: string }; reply: Ok };
  devices: { params: None; reply: Device[] };
  'device.revoke': { params: { key_id: string }; reply: Ok };
  'device.pair': { params: { port?: number; host: string }; reply: PairReply };
  'model.detect': { params: None; reply: { connected: boolean; note: string; note_code?: string; note_values?: Record<string, unknown> } };
  'model.list_local': { params: { key?: string; base_url: string }; reply: string[] };
  'model.connect_local': { params: { base_url: string; model: string; key?: string }; reply: { connected: true } };
  'model.connect_anthropic': { params: { key: string }; reply: { connected: true } };
  'voice.status': { params: None; reply: VoiceStatusReply };
  'voice.configure': { params: VoiceSettings; reply: VoiceStatusReply };
  'voice.transcribe': { params: { audio: string; session?: string; mime?: string }; reply: { ms: number; text: string } };
  'voice.speak': { params: { text: string; session?: string }; reply: { audio: string; mime: string } };
  'demo.start': { params: None; reply: Session };
  status: { params: None; reply: StatusReply };
  skills: { params: None; reply: SkillSummaryReply[] };
  'skill.estimate': {
    params: { path: string; kind: 'technical' | 'prose' };
    reply: { calls: number; chapters: number; cost: number | null; currency: string; limit: number | null };
  };
  'skill.add': { params: { path: string; name: string; mode?: string; kind?: string; focus?: string }; reply: { job: string } };
  'skill.job': { params: { job: string }; reply: JobStatus };
  'skill.stop': { params: { job: string }; reply: JobStatus };
  'skill.show': { params: { name: string }; reply: { chapters: { title: string; file: string }[]; index: string } };
  'skill.read': { params: { name: string; file: string }; reply: { text: string } };
  'skill.active': { params: { name: string; active: boolean }; reply: Ok };
  'skill.export': { params: { name: string; path: string }; reply: Ok };
  'skill.remove': { params: { name: string }; reply: Ok };
  'graph.status': { params: None; reply: GraphToolStatus };
  'graph.ensure': { params: None; reply: GraphToolStatus };
  'graph.map': { params: { session: string }; reply: MapState };
  'graph.build': { params: { session: string }; reply: MapState };
  'graph.cancel': { params: { session: string }; reply: MapState };
}

/** What the page calls: the core's methods, and the phone-side core's pairing in remote mode. */
export interface Methods extends CoreMethods {
  'remote.pair': { params: { uri: string; name: string }; reply: { paired: boolean } };
}

export type MethodName = keyof Methods;
export type ParamsOf<M extends MethodName> = Methods[M]['params'];
export type ReplyOf<M extends MethodName> = Methods[M]['reply'];

/** The parameters argument: optional only where every parameter is. */
// eslint-disable-next-line @typescript-eslint/no-empty-object-type
export type ParamArgs<M extends MethodName> = {} extends ParamsOf<M> ? [params?: ParamsOf<M>] : [params: ParamsOf<M>];

/** A call of one method, typed by its name. */
export type Call = <M extends MethodName>(method: M, ...params: ParamArgs<M>) => Promise<ReplyOf<M>>;

/** What the page reaches the core through: typed calls, event channels and the shell's extras. */
export interface Transport {
  call: Call;
  on(channel: string, handler: (payload: unknown) => void): Promise<() => void>;
  pickFolder?: () => Promise<string | null>;
  pickFile?: () => Promise<string | null>;
  pickSaveFile?: (suggested: string) => Promise<string | null>;
  documentSkills?: boolean;
  /** Settles once the transport knows what it offers (`documentSkills`); absent when it knows at once. */
  ready?: Promise<void>;
}

/** One call's own outcome: its reply, or the error text of its failure. */
export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

/** A call that answers with its own outcome instead of rejecting. */
export type Ask = <M extends MethodName>(method: M, ...params: ParamArgs<M>) => Promise<Outcome<ReplyOf<M>>>;
