import { invoke } from './core';

// The shell delivers each event by calling window.__brenvikEvent(name, payload);
// listeners are registered with the shell so it only sends channels someone hears.
type Handler = (payload: unknown) => void;

const handlers = new Map<number, { event: string; handler: Handler }>();
let nextId = 1;

(window as unknown as { __brenvikEvent?: (event: string, payload: unknown) => void }).__brenvikEvent = (event, payload) => {
  for (const h of [...handlers.values()]) if (h.event === event) h.handler(payload);
};

export async function listen(event: string, handler: Handler): Promise<() => void> {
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
