import type { Session } from '../transport/types';

/** Whether a workspace is the data home or lies inside it, compared as path texts. */
export function insideHome(workspace: string | undefined, home: string | null | undefined): boolean {
  if (!home || typeof workspace !== 'string') return false;
  const root = home.replace(/\/+$/, '');
  return workspace === root || workspace.startsWith(`${root}/`);
}

/**
 * The session to show at start: the one the user last started or wrote in. Sessions a schedule
 * started, and the application's own (a skill build's or the tour's, in the data home), are never
 * opened for typing. A core that does not say when a session was written in leaves the list's
 * order (latest activity first).
 */
export function startSession(sessions: Session[], home: string | null | undefined): Session | undefined {
  const written = (s: Session) => (typeof s.last_user_seq === 'number' ? s.last_user_seq : -1);
  let best: Session | undefined;
  for (const s of sessions) {
    if (s.scheduled === true || insideHome(s.workspace, home)) continue;
    if (!best || written(s) > written(best)) best = s;
  }
  return best;
}
