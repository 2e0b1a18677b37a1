// Where the page keeps a library too large for the web view's local storage (its 5 MB quota holds about 8,000
// sounds): the native cache's database, through `save_library` and `load_library`. A write carries only what
// changed since the last one; the whole library is read back once, at start-up.
import { invoke, isShell } from '../../platform/core';

export interface LibraryChange {
  // The stored content is not known to be the last one written: it is replaced whole.
  reset: boolean;
  // The library's ids in its order, when that changed (entries of other ids go).
  order?: number[];
  // The rest of the library (categories, cursor, the form of its entries), when it changed.
  rest?: Record<string, unknown>;
  // Each entry changed since the last write, by id, as JSON text.
  entries: [number, string][];
}

export interface StoredLibrary {
  sounds: unknown;
  rest: unknown;
  // The size of the text read, in characters.
  size: number;
}

export interface LibraryStore {
  write(change: LibraryChange): Promise<void>;
  // The library stored, or null when none is.
  read(): Promise<StoredLibrary | null>;
}

// A change goes in pieces of this size, one call each, as a sync delta does: a whole library of 50,000 sounds
// (30 MiB) in one message would hold every other call of the page (STOP) behind it.
export const LIBRARY_PIECE_BYTES = 1 << 20;

// The change as the native side reads it: a first line of JSON ({reset, order, rest}), then one line per entry:
// its id, a tab, its JSON text (which holds no raw line break).
export function changeText(change: LibraryChange): string {
  const head: Record<string, unknown> = { reset: change.reset };
  if (change.order) head.order = change.order;
  if (change.rest) head.rest = change.rest;
  const lines = [JSON.stringify(head)];
  for (const [id, text] of change.entries) lines.push(`${id}\t${text}`);
  return lines.join('\n');
}

export const nativeLibraryStore: LibraryStore = {
  async write(change) {
    const bytes = new TextEncoder().encode(changeText(change));
    const pieces = Math.max(1, Math.ceil(bytes.byteLength / LIBRARY_PIECE_BYTES));
    for (let piece = 0; piece < pieces; piece++) {
      const body = bytes.subarray(piece * LIBRARY_PIECE_BYTES, (piece + 1) * LIBRARY_PIECE_BYTES);
      await invoke('save_library', pieces > 1 ? { piece, pieces } : {}, { body });
    }
  },
  async read() {
    // Through the byte channel (an empty body), which answers the text's bytes as they are.
    const answer = await invoke<ArrayBuffer | null>('load_library', {}, { body: new Uint8Array(0) });
    if (answer === null || typeof answer !== 'object' || typeof answer.byteLength !== 'number') return null;
    const text = new TextDecoder().decode(answer);
    const value = JSON.parse(text) as { sounds?: unknown; rest?: unknown };
    return { sounds: value.sounds, rest: value.rest, size: text.length };
  },
};

// The page's store of its library beside local storage: the native one in the desktop shell, none elsewhere (a
// plain browser keeps what local storage holds).
export const libraryStore = (): LibraryStore | null => (isShell() ? nativeLibraryStore : null);
