import type { Ask, MethodName, Outcome } from '../transport/methods';
import { asList } from '../transport/types';

export type { Ask, Outcome };

/** Methods whose reply is a plain list. */
export type ListMethod = Extract<MethodName, 'grants' | 'mcp.list' | 'schedules' | 'memories' | 'devices'>;

/** Loads a list: its entries that pass the check (none on failure) and the call's error text. */
export async function loadList<T>(ask: Ask, method: ListMethod, keep: (x: unknown) => x is T): Promise<{ list: T[]; error: string }> {
  const r = await ask(method);
  return r.ok ? { list: asList(r.value, keep), error: '' } : { list: [], error: r.error };
}

/** Runs a form's action once at a time; the action answers with its error text, if any. */
export type RunForm<K extends string> = (key: K, action: () => Promise<string | void>) => Promise<void>;
