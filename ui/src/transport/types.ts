// Shapes of what the core sends; every field is read defensively, since replies may be odd.
export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };

export interface Transport {
  call(method: string, params?: Record<string, unknown>): Promise<unknown>;
  on(channel: string, handler: (payload: unknown) => void): Promise<() => void>;
  pickFolder?: () => Promise<string | null>;
  pickFile?: () => Promise<string | null>;
  pickSaveFile?: (suggested: string) => Promise<string | null>;
  documentSkills?: boolean;
}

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
