import { invoke } from '../bridge/core';
import { listen } from '../bridge/event';
import type { Call, Transport } from './methods';

/**
 * Reaches this program's core through the shell's `call` command and its events. Made at once,
 * so that the page's first calls go out in the task that evaluates it.
 */
export function shellTransport(): Transport {
  const t: Transport = {
    call: ((method: string, params: unknown = {}) => invoke('call', { method, params })) as Call,
    on: (channel, handler) => listen(channel, handler),
    pickFolder: async () => (await invoke('pick_folder')) as string | null,
    pickFile: async () => (await invoke('pick_file')) as string | null,
    pickSaveFile: async (suggested) => (await invoke('pick_save_file', { suggested })) as string | null,
  };
  // First request the core sees: it also starts the core's background work. The page's own
  // first calls need not wait for its answer, only go after it.
  t.ready = t.call('skills').then(
    () => void (t.documentSkills = true),
    // Without skills the Skills page stays unavailable.
    () => undefined,
  );
  return t;
}

export function shellPresent(): boolean {
  const w = window as unknown as { webkit?: { messageHandlers?: { brenvik?: unknown } } };
  return Boolean(w.webkit?.messageHandlers?.brenvik);
}
