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
