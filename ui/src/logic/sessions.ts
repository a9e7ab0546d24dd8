import type { Session } from '../transport/types';

/** Whether a workspace is the data home or lies inside it, compared as path texts. */
export function insideHome(workspace: string | undefined, home: string | null | undefined): boolean {
  if (!home || typeof workspace !== 'string') return false;
  const root = home.replace(/\/+$/, '');
  return workspace === root || workspace.startsWith(`${root}/`);
}

/**
 * The session to show at start: the first whose workspace is outside the data home, so that
 * the application's own sessions (a skill build's, in the data home's `skills`) are never
 * opened for typing.
 */
export function startSession(sessions: Session[], home: string | null | undefined): Session | undefined {
  return sessions.find((s) => !insideHome(s.workspace, home));
}
