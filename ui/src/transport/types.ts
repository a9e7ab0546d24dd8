// Shapes of what the core sends; every field is read defensively, since replies may be odd.
export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };

export interface Notice {
  session: string;
  seq: number;
  ts?: number;
  kind: string;
  actor?: string;
  hash?: string;
  text?: string | null;
  call_id?: string | null;
  undoable?: boolean;
}

export interface Session {
  id: string;
  mode?: string;
  provider?: string;
  workspace?: string;
  title?: string;
  /** Started by a schedule's firing rather than by the user. */
  scheduled?: boolean;
  /** The seq of the session's newest start or user message. */
  last_user_seq?: number;
}

export interface ChecklistItem {
  item: string;
  answer?: string | null;
}

export interface ApprovalDisplay {
  summary?: string | null;
  reason?: string | null;
  sandbox?: string | null;
  checklist?: ChecklistItem[] | null;
  level?: string | null;
  valid_minutes?: number | null;
  content_preview?: string | null;
  body_preview?: string | null;
}

export interface Approval {
  request_hash: string;
  session_id: string;
  call_id?: string;
  request?: { tool?: string; risk?: string };
  display?: ApprovalDisplay | null;
  /** When the request runs out (milliseconds since the epoch, by the core's clock). */
  expires_at?: number;
}

export interface PlanStep {
  title: string;
  status: string;
  note?: string | null;
}

export interface PlanReply {
  state?: string;
  run?: string;
  plan?: { steps?: PlanStep[] } | null;
}

export interface LevelReply {
  level?: string | null;
  index?: number;
  levels?: string[];
  until?: number | null;
  vertical?: string;
}

export interface Limit {
  scope: string;
  action: string;
  max_cost?: number | null;
  max_tokens?: number | null;
  max_calls?: number | null;
  spent_cost?: number | null;
  spent_tokens?: number | null;
  spent_calls?: number | null;
  unpriced_calls?: number | null;
  state: string;
  why?: string | null;
}

export interface BudgetReply {
  currency?: string;
  limits?: Limit[];
}

export interface Status {
  backend?: string;
  paired?: boolean;
  first_run?: boolean;
  mode?: string;
  model?: { provider?: string | null; name?: string | null; connected?: boolean } | null;
  sandbox?: boolean;
  graph?: { state?: string; error?: string | null } | null;
  graph_installed?: boolean;
  device_key?: string | null;
  home?: string | null;
  settings_error?: string | null;
}

export interface VoiceStatus {
  enabled?: boolean;
  stt?: { base_url?: string | null; model?: string | null; local?: boolean; ready?: boolean } | null;
  language?: string | null;
}

/** Error text of a rejection, whatever was thrown. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function asList<T>(v: unknown, keep: (x: unknown) => x is T): T[] {
  return Array.isArray(v) ? v.filter(keep) : [];
}

export function isNotice(x: unknown): x is Notice {
  return isObject(x) && typeof x.session === 'string' && typeof x.seq === 'number' && Number.isFinite(x.seq) && typeof x.kind === 'string';
}

export function isSession(x: unknown): x is Session {
  return isObject(x) && typeof x.id === 'string';
}

export function isApproval(x: unknown): x is Approval {
  return isObject(x) && typeof x.request_hash === 'string' && typeof x.session_id === 'string';
}

export interface Decision {
  seq: number;
  decision: string;
  call_id: string;
  by: string;
}

export type VerifyResult = { ok: true; events: number; head: string; approvals: Decision[] } | { ok: false; seq: number; reason: string };

export interface Usage {
  calls: number;
  input_tokens: number;
  output_tokens: number;
  cost_micro_usd: number | null;
  ms: number;
}

export interface Grant {
  id: string;
  active: boolean;
  scope: { type: string; root?: string; write?: boolean; program?: string; args?: string[]; host?: string; name?: string };
}

export interface ToolServer {
  name: string;
  command: string;
  tools: { tool: string; risk: string; changed: boolean }[];
}

export interface Schedule {
  id: string;
  prompt: string;
  workspace: string;
  every_ms: number;
}

export interface Fact {
  id: number | string;
  text: string;
  source_seq: number;
  created_at: unknown;
}

export interface Device {
  key_id: string;
  name: string;
  revoked: boolean;
}

export interface MapState {
  state: string;
  workspace?: string;
  mapped?: boolean;
  built_at?: number | null;
  summary?: string;
  error?: string;
}

const num = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const str = (v: unknown): v is string => typeof v === 'string';

export function asVerify(v: unknown): VerifyResult | null {
  if (!isObject(v)) return null;
  if (v.ok === true) {
    const approvals = Array.isArray(v.approvals) ? v.approvals.filter((d): d is Decision => isObject(d) && num(d.seq)) : [];
    return { ok: true, events: num(v.events) ? v.events : 0, head: str(v.head) ? v.head : '', approvals };
  }
  if (v.ok === false) return { ok: false, seq: num(v.seq) ? v.seq : 0, reason: str(v.reason) ? v.reason : '' };
  return null;
}

export function asUsage(v: unknown): Usage | null {
  if (!isObject(v)) return null;
  const n = (x: unknown) => (num(x) ? x : 0);
  return {
    calls: n(v.calls),
    input_tokens: n(v.input_tokens),
    output_tokens: n(v.output_tokens),
    ms: n(v.ms),
    cost_micro_usd: num(v.cost_micro_usd) ? v.cost_micro_usd : null,
  };
}

export const isGrant = (x: unknown): x is Grant => isObject(x) && str(x.id) && isObject(x.scope);
export const isToolServer = (x: unknown): x is ToolServer => isObject(x) && str(x.name) && Array.isArray(x.tools);
export const isSchedule = (x: unknown): x is Schedule => isObject(x) && str(x.id);
export const isFact = (x: unknown): x is Fact => isObject(x) && (num(x.id) || str(x.id)) && str(x.text);
export const isDevice = (x: unknown): x is Device => isObject(x) && str(x.key_id);
export const isMapState = (x: unknown): x is MapState => isObject(x) && str(x.state);
