import { invoke } from './core';

// The shell delivers each event by calling window.__brenvikEvent(name, payload);
// listeners are registered with the shell so it only sends channels someone hears.
type Handler = (payload: unknown) => void;

const handlers = new Map<number, { event: string; handler: Handler }>();
let nextId = 1;

function deliver(event: string, payload: unknown): void {
  for (const h of [...handlers.values()]) if (h.event === event) h.handler(payload);
}

export async function listen(event: string, handler: Handler): Promise<() => void> {
  // Set with the first listener: the page outside the shell has no such function.
  (window as unknown as { __brenvikEvent?: typeof deliver }).__brenvikEvent = deliver;
  const id = nextId++;
  handlers.set(id, { event, handler });
  try {
    await invoke('event.listen', { event, id });
  } catch (e) {
    handlers.delete(id);
    throw e;
  }
  return () => {
    if (handlers.delete(id)) void invoke('event.unlisten', { event, id }).catch(() => undefined);
  };
}
