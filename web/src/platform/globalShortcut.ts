// System-wide shortcuts through the framework's global-shortcut plugin. `register` grabs a combination in
// the text form CTRL+SHIFT+A / NUMPAD0 / ALT+F9 and calls `handler` with "Pressed" once per physical press
// and "Released" when the keys are let go. The plugin reports presses as the event "global-shortcut"
// {id, shortcut, state}; this module listens once and hands each event to the handler of its id.
// Through the desktop portal (Wayland) the desktop may bind other keys than the combination asked for: the
// plugin reports them as "global-shortcut-trigger" {id, shortcut, trigger}, kept here by combination until the
// next `unregisterAll` for the settings to show (`boundTrigger`, `subscribeBoundTriggers`).
import { invoke, listen } from './core';

export type ShortcutState = 'Pressed' | 'Released';

export interface ShortcutEvent {
  id: number;
  shortcut: string;
  state: ShortcutState;
}

export type ShortcutHandler = (event: ShortcutEvent) => void;

interface TriggerEvent {
  id: number;
  shortcut: string;
  trigger: string;
}

const handlers = new Map<number, ShortcutHandler>();
let listening: Promise<unknown> | null = null;
const triggers = new Map<string, string>();
const triggerSubscribers = new Set<() => void>();
let triggersVersion = 0;

function triggersChanged() {
  triggersVersion += 1;
  for (const notify of triggerSubscribers) notify();
}

function ensureListening(): Promise<unknown> {
  if (!listening) {
    listening = Promise.all([
      listen<ShortcutEvent>('global-shortcut', (event) => {
        handlers.get(event.id)?.(event);
      }),
      listen<TriggerEvent>('global-shortcut-trigger', (event) => {
        triggers.set(event.shortcut, event.trigger);
        triggersChanged();
      }),
    ]).catch((error) => {
      listening = null;
      throw error;
    });
  }
  return listening;
}

// The keys the desktop bound for a combination (canonical text), when it said so.
export function boundTrigger(shortcut: string): string | undefined {
  return triggers.get(shortcut);
}

// For useSyncExternalStore: `subscribeBoundTriggers` and `boundTriggersVersion`.
export function subscribeBoundTriggers(notify: () => void): () => void {
  triggerSubscribers.add(notify);
  return () => triggerSubscribers.delete(notify);
}

export const boundTriggersVersion = () => triggersVersion;

// Rejects with the plugin's text when the combination is invalid, already registered, or held by another
// program.
export async function register(shortcut: string, handler: ShortcutHandler): Promise<void> {
  await ensureListening();
  const id = await invoke<number>('global-shortcut:register', { shortcut });
  handlers.set(id, handler);
}

export async function unregisterAll(): Promise<void> {
  await invoke('global-shortcut:unregister_all');
  handlers.clear();
  if (triggers.size > 0) {
    triggers.clear();
    triggersChanged();
  }
}
