import type { TextKey } from '../i18n/texts';
import type { Fact, Notice, Status } from '../transport/types';

export type MapKind =
  { kind: 'unavailable'; installed: boolean } | { kind: 'installing' } | { kind: 'error'; error: string | null; key?: TextKey } | { kind: 'missing' };

export function toolInstalled(status: Status | null): boolean {
  return status?.graph?.state === 'ready' || status?.graph_installed === true;
}

/** What the map section can say about the graph tool, first rule that applies. */
export function mapKind(remote: boolean, status: Status | null): MapKind {
  const state = status?.graph?.state;
  if (remote) return { kind: 'unavailable', installed: false };
  if (state === 'installing') return { kind: 'installing' };
  if (state === 'failed') return { kind: 'error', error: status?.graph?.error ?? null };
  if (state === 'needs_uv') return { kind: 'error', error: null, key: 'graph_needs_uv' };
  if (toolInstalled(status)) return { kind: 'unavailable', installed: true };
  return { kind: 'missing' };
}

/** The session a fact came from, when its committing notice is loaded. */
export function factSession(fact: Fact, transcript: Notice[]): string | null {
  const n = transcript.find((x) => x.kind === 'memory.committed' && x.seq === fact.source_seq);
  return n ? n.session : null;
}

export function matchingFacts(facts: Fact[], search: string, locale: string): Fact[] {
  const needle = search.trim().toLocaleLowerCase(locale);
  if (needle === '') return facts;
  return facts.filter((f) => f.text.toLocaleLowerCase(locale).includes(needle));
}
