// Open and save dialogs through the framework's dialog plugin. Both answer the chosen absolute path, or null
// when the member cancelled.
import { invoke } from './core';

export interface DialogFilter {
  name: string;
  // Without the dot: "mp3".
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  // A proposed file name ("son.mp3"), or a path whose folder and name are proposed.
  defaultPath?: string;
}

// One existing file.
export function open(options: OpenDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>('dialog:open', { ...options });
}

// Where to save; the dialog asks before replacing an existing file.
export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>('dialog:save', { ...options });
}
