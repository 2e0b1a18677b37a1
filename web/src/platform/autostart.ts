// Starting with the desktop session, through the framework's autostart plugin (the entry starts the program
// with "--hidden").
import { invoke } from './core';

export async function enable(): Promise<void> {
  await invoke('autostart:enable');
}

export async function disable(): Promise<void> {
  await invoke('autostart:disable');
}

export function isEnabled(): Promise<boolean> {
  return invoke<boolean>('autostart:is_enabled');
}
