import type { Notice } from '../transport/types';

/** Merges notices of one session into the transcript: one per seq, the newer copy wins, ascending. */
export function mergeNotices(transcript: Notice[], session: string, incoming: Notice[]): Notice[] {
  const bySeq = new Map<number, Notice>();
  for (const n of transcript) if (n.session === session) bySeq.set(n.seq, n);
  for (const n of incoming) if (n.session === session) bySeq.set(n.seq, n);
  return [...bySeq.values()].sort((a, b) => a.seq - b.seq);
}

export type LineKind = 'you' | 'agent' | 'tool' | 'tool ok' | 'tool no' | 'sys';

export function lineKind(n: Notice): LineKind {
  switch (n.kind) {
    case 'msg.user':
      return 'you';
    case 'model.response':
      return 'agent';
    case 'tool.denied':
    case 'tool.interrupted':
      return 'tool no';
    case 'approval.decided':
      return (n.text ?? '').includes('approved') ? 'tool ok' : 'tool no';
  }
  return n.actor === 'system' ? 'sys' : 'tool';
}

export function lineText(text: string): string {
  if (text.startsWith('you> ')) return text.slice(5);
  if (text.startsWith('brenvik> ')) return text.slice(9);
  return text;
}

export function hasText(n: Notice): boolean {
  return typeof n.text === 'string' && n.text !== '';
}

const WAIT_KINDS = new Set(['msg.user', 'run.started', 'tool.finished', 'tool.denied', 'context.compacted']);

/** Whether the run looks stalled on the model (the wait card's condition). */
export function waitingOnModel(busy: boolean, partial: string, pendingApproval: boolean, last: Notice | undefined): boolean {
  return busy && partial === '' && !pendingApproval && last !== undefined && WAIT_KINDS.has(last.kind);
}

/** Calls that the transcript shows undone, and those just undone from here: their Undo link goes. */
export function undoneCalls(transcript: Notice[], here: string[] = []): Set<string> {
  const out = new Set<string>(here);
  for (const n of transcript) if (n.kind === 'undo.applied' && typeof n.call_id === 'string') out.add(n.call_id);
  return out;
}

/**
 * Whether the session's last run may still be going: busy, not known yet, or waiting for a decision.
 * A run paused on requests that all expired (the plan's state "expired") was not cut off either: the
 * person's next message settles it.
 */
export function runMayGoOn(busy: boolean, busyKnown: boolean, pendingApproval: boolean, planState: string | undefined): boolean {
  return busy || !busyKnown || pendingApproval || planState === 'expired';
}

/** The line the core records for a call whose approval request expired, once the next message refuses it. */
export const EXPIRED_REFUSAL = '    not executed: the approval request expired';

/** Kinds that settle a call whose approval was asked: a decision, a refusal, its run or its cut. */
const SETTLES_CALL = new Set(['approval.decided', 'tool.denied', 'tool.started', 'tool.finished', 'tool.interrupted']);

/**
 * Calls of the open run whose approval request expired undecided while the record does not show
 * them refused yet (the person's next message records that). Known from the plan's state "expired"
 * (every request its run paused on ran out) or from requests seen here to run out (`ranOut`).
 */
export function expiredCalls(transcript: Notice[], planState: string | undefined, ranOut: readonly string[]): string[] {
  const asked = new Set<string>();
  for (const n of transcript) {
    if (n.kind === 'run.ended') asked.clear();
    else if (typeof n.call_id !== 'string') continue;
    else if (n.kind === 'approval.requested') asked.add(n.call_id);
    else if (SETTLES_CALL.has(n.kind)) asked.delete(n.call_id);
  }
  return [...asked].filter((c) => planState === 'expired' || ranOut.includes(c));
}

/** A call shown refused for its expired request before the record says so. Keyed by the call. */
export interface ExpiredRefusal {
  expired: string;
}

/** The items with the refusal of each expired call right after that call's last notice. */
export function withExpiredRefusals<T extends Notice | Interrupted>(items: T[], calls: readonly string[]): (T | ExpiredRefusal)[] {
  const last = new Map<string, number>();
  items.forEach((n, i) => {
    if ('kind' in n && typeof n.call_id === 'string' && calls.includes(n.call_id)) last.set(n.call_id, i);
  });
  const after = new Map([...last].map(([call, i]) => [i, call]));
  return items.flatMap((n, i) => {
    const call = after.get(i);
    return call === undefined ? [n] : [n, { expired: call }];
  });
}

/** A run that began and never ended: the process stopped under it. Keyed by its `run.started` seq. */
export interface Interrupted {
  interrupted: number;
}

export type TranscriptItem = Notice | Interrupted;

/**
 * The transcript with a mark after each run cut off before its end. Runs of a session follow
 * one another, so a run that is still open when the next begins was cut off; the last one is
 * cut off only when nothing may still be running it (`lastMayRun`: busy, not known yet, or
 * waiting for a decision). The mark goes before the message that began the next run. A run that
 * a later start ended as cut off has an end with a line of its own (no other end has one): the
 * mark stands in that line's place. A run in `unrecorded` (its `run.started` seq) was told ended
 * while the ledger could not record its end: it is not cut off.
 */
export function withInterruptions(transcript: Notice[], lastMayRun: boolean, unrecorded: readonly number[] = []): TranscriptItem[] {
  const out: TranscriptItem[] = [];
  let open: number | null = null;
  for (const n of transcript) {
    if (n.kind === 'run.started') {
      if (open !== null && !unrecorded.includes(open)) {
        const before = out[out.length - 1];
        const mark = { interrupted: open };
        if (before && 'kind' in before && before.kind === 'msg.user') out.splice(out.length - 1, 0, mark);
        else out.push(mark);
      }
      open = n.seq;
    } else if (n.kind === 'run.ended') {
      const cut = hasText(n);
      if (cut) out.push({ interrupted: open ?? n.seq });
      open = null;
      if (cut) continue;
    }
    out.push(n);
  }
  if (open !== null && !lastMayRun && !unrecorded.includes(open)) out.push({ interrupted: open });
  return out;
}

/** The `run.started` seq of the transcript's last run while no end follows it. */
export function openRun(transcript: Notice[]): number | null {
  for (let i = transcript.length - 1; i >= 0; i--) {
    const kind = transcript[i].kind;
    if (kind === 'run.started') return transcript[i].seq;
    if (kind === 'run.ended') return null;
  }
  return null;
}

/** Whether the last run of the transcript was cut off: still open, and nothing may run it. */
export function lastRunCut(transcript: Notice[], lastMayRun: boolean): boolean {
  return !lastMayRun && openRun(transcript) !== null;
}
