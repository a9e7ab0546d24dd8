import type { Call, Transport } from '../src/transport/methods';

/** A call of any name with any parameters: how odd input reaches a core at run time. */
export type AnyCall = (method: string, params?: unknown) => Promise<unknown>;

export function untyped(t: Transport): AnyCall {
  const call = t.call as unknown as AnyCall;
  return (method, params) => call.call(t, method, params);
}

/** Puts a stand-in in place of a transport's call. */
export function replaceCall(t: Transport, fn: AnyCall): void {
  t.call = fn as unknown as Call;
}
