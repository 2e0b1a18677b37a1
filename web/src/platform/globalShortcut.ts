// System-wide shortcuts through the framework's global-shortcut plugin. `register` grabs a combination in
// the text form CTRL+SHIFT+A / NUMPAD0 / ALT+F9 and calls `handler` with "Pressed" once per physical press
// and "Released" when the keys are let go. The plugin reports presses as the event "global-shortcut"
// {id, shortcut, state}; this module listens once and hands each event to the handler of its id.
// Through the desktop portal (Wayland) the desktop may bind other keys than the combination asked for: the
// plugin reports them as "global-shortcut-trigger" {id, shortcut, trigger}, kept here by combination until the
// next `unregisterAll` for the settings to show (`boundTrigger`).
// A desktop that offers no global shortcuts at all (a Wayland desktop whose portal lacks them) refuses every
// registration and says so as "global-shortcut-unavailable" {reason}: kept here (`shortcutsUnavailable`) until a
// registration succeeds. The settings follow both through `subscribeShortcutsState`.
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
let unavailable: string | null = null;
const subscribers = new Set<() => void>();
let version = 0;

function changed() {
  version += 1;
  for (const notify of subscribers) notify();
}

function setUnavailable(reason: string | null) {
  if (reason === unavailable) return;
  unavailable = reason;
  changed();
}

function ensureListening(): Promise<unknown> {
  if (!listening) {
    listening = Promise.all([
      listen<ShortcutEvent>('global-shortcut', (event) => {
        handlers.get(event.id)?.(event);
      }),
      listen<TriggerEvent>('global-shortcut-trigger', (event) => {
        triggers.set(event.shortcut, event.trigger);
        changed();
      }),
      listen<{ reason: string }>('global-shortcut-unavailable', (event) => setUnavailable(String(event.reason))),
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

// Why this desktop offers no global shortcuts (the plugin's text), or null when it is not known to lack them.
export function shortcutsUnavailable(): string | null {
  return unavailable;
}

// For useSyncExternalStore: `subscribeShortcutsState` and `shortcutsStateVersion` (bound triggers, unavailability).
export function subscribeShortcutsState(notify: () => void): () => void {
  subscribers.add(notify);
  return () => subscribers.delete(notify);
}

export const shortcutsStateVersion = () => version;

// Rejects with the plugin's text when the combination is invalid, already registered, or held by another
// program.
export async function register(shortcut: string, handler: ShortcutHandler): Promise<void> {
  await ensureListening();
  const id = await invoke<number>('global-shortcut:register', { shortcut });
  handlers.set(id, handler);
  setUnavailable(null);
}

export async function unregisterAll(): Promise<void> {
  await invoke('global-shortcut:unregister_all');
  handlers.clear();
  if (triggers.size > 0) {
    triggers.clear();
    changed();
  }
}
