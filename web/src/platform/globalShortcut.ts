// System-wide shortcuts through the framework's global-shortcut plugin. `register` grabs a combination in
// the text form CTRL+SHIFT+A / NUMPAD0 / ALT+F9 and calls `handler` with "Pressed" once per physical press
// and "Released" when the keys are let go. The plugin reports presses as the event "global-shortcut"
// {id, shortcut, state}; this module listens once and hands each event to the handler of its id.
import { invoke, listen } from './core';

export type ShortcutState = 'Pressed' | 'Released';

export interface ShortcutEvent {
  id: number;
  shortcut: string;
  state: ShortcutState;
}

export type ShortcutHandler = (event: ShortcutEvent) => void;

const handlers = new Map<number, ShortcutHandler>();
let listening: Promise<unknown> | null = null;

function ensureListening(): Promise<unknown> {
  if (!listening) {
    listening = listen<ShortcutEvent>('global-shortcut', (event) => {
      handlers.get(event.id)?.(event);
    }).catch((error) => {
      listening = null;
      throw error;
    });
  }
  return listening;
}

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
}
