// Forwards a command to the desktop shell's script bridge; the shell answers
// with the command's JSON result or rejects with its error text.
interface Bridge {
  postMessage(message: unknown): Promise<unknown>;
}

function bridge(): Bridge {
  const w = window as unknown as { webkit?: { messageHandlers?: { brenvik?: Bridge } } };
  const b = w.webkit?.messageHandlers?.brenvik;
  if (!b) throw new Error('the desktop shell bridge is missing');
  return b;
}

export function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return bridge().postMessage({ cmd, args });
}
