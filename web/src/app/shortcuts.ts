// Global shortcuts as the application root drives them. Registration of the library's shortcuts belongs to the
// shortcut service; until it is wired in, registering leaves the system with no shortcut of ours (the same state
// as clearing), which can never fire a wrong sound.
import { invoke, isShell } from '../platform/core';
import type { Sound } from '../types';

export async function clearShortcuts(): Promise<void> {
  if (!isShell()) return;
  await invoke('global-shortcut:unregister_all');
}

export async function registerShortcuts(
  _sounds: Sound[],
  _stopShortcut: string,
  _onPlay: (sound: Sound) => void,
  _onStop: () => void,
): Promise<void> {
  await clearShortcuts();
}
