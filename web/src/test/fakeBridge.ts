// A stand-in for the desktop shell's page-side bridge: records every native call and lets tests answer them
// and emit native events.
import type { Bridge } from '../platform/core';

export interface NativeCall {
  command: string;
  args: Record<string, unknown>;
  // The byte channel's body, when the call has one.
  body?: unknown;
}

export type NativeHandler = (args: Record<string, unknown>, body?: unknown) => unknown;

// A body sent as JSON text (platform/core's jsonBody), read back as the native side reads it.
export function jsonOfBody(body: unknown): unknown {
  return JSON.parse(new TextDecoder().decode(body as Uint8Array));
}

export function installBridge(handlers: Record<string, NativeHandler> = {}) {
  const calls: NativeCall[] = [];
  const listeners = new Map<number, { event: string; handler: (payload: unknown) => void }>();
  let nextId = 1;
  const bridge: Bridge = {
    async invoke(command, args = {}, options) {
      const body = options?.body ?? undefined;
      calls.push(body === undefined ? { command, args } : { command, args, body });
      const handler = handlers[command];
      return handler ? handler(args, body) : null;
    },
    async listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten(_event, id) {
      listeners.delete(id);
    },
  };
  window.__QB__ = bridge;
  return {
    calls,
    handlers,
    named: (command: string) => calls.filter((c) => c.command === command),
    names: () => calls.map((c) => c.command),
    emit(event: string, payload: unknown) {
      for (const l of listeners.values()) if (l.event === event) l.handler(payload);
    },
    listenerCount: () => listeners.size,
  };
}

export type FakeBridge = ReturnType<typeof installBridge>;
