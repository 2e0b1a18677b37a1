// File access through the framework's file plugin. Paths must lie in the application's folders, or be the
// file the member has just picked in a dialog (one read after an open dialog, one write after a save dialog).
import { invoke } from './core';

// Calls made with a (here empty) body go through the byte channel, whose answers are raw bytes; a JSON call
// would carry the bytes as an array of numbers.
const BYTE_CHANNEL = { body: new Uint8Array(0) };

// The file's bytes.
export async function readFile(path: string): Promise<Uint8Array> {
  const answer = await invoke<ArrayBuffer | number[]>('fs:read_file', { path }, BYTE_CHANNEL);
  return Array.isArray(answer) ? Uint8Array.from(answer) : new Uint8Array(answer);
}

// Creates or replaces the file with `data`, sent through the byte channel.
export async function writeFile(path: string, data: Uint8Array | ArrayBuffer | Blob): Promise<void> {
  await invoke('fs:write_file', { path }, { body: data });
}
