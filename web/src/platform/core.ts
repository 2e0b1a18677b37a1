// Typed access to the desktop shell's page-side bridge (window.__QB__). Outside the shell (a plain browser,
// unit tests) there is no bridge: `isShell()` is false and `invoke` rejects.

export type UnlistenFn = () => void;

export interface InvokeOptions {
  // Raw request body sent through the byte channel (uploads, file writes), never as JSON.
  body?: ArrayBuffer | Uint8Array | Blob | null;
}

export interface Bridge {
  // Calls a native command or a plugin operation ("http:fetch"). Resolves with the JSON answer, or with an
  // ArrayBuffer when the native side answers bytes; rejects with the plain error text.
  invoke(command: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<unknown>;
  // Listens for a native event; resolves with a listener id.
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): void;
}

declare global {
  interface Window {
    __QB__?: Bridge;
  }
}

function bridge(): Bridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__QB__;
}

export function isShell(): boolean {
  return bridge() !== undefined;
}

export function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
  options?: InvokeOptions,
): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject('Le programme de bureau est requis pour cette action');
  return b.invoke(command, args, options) as Promise<T>;
}

// A value as JSON text for the byte channel's body: a value that may be large (a sync delta of a big library)
// travels there, in pieces when large, and is read by the native side off its main thread; the JSON channel
// refuses a call past 16 MiB and is parsed on the native main thread.
export function jsonBody(value: unknown): Uint8Array {
  return new TextEncoder().encode(JSON.stringify(value));
}

export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  const b = bridge();
  if (!b) return () => {};
  const id = await b.listen(event, (payload) => handler(payload as T));
  return () => b.unlisten(event, id);
}
