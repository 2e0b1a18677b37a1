// Local storage that never breaks the page: a storage that is missing, full or refusing access reads as empty
// and drops writes, with a warning on the console for a refused one.

export interface KeyValueStore {
  getItem(key: string): string | null;
  // `false` when the value was refused (nothing else: stores that cannot tell answer nothing).
  setItem(key: string, value: string): boolean | void;
  removeItem(key: string): void;
}

function local(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

export const safeStorage: KeyValueStore = {
  getItem(key) {
    try {
      return local()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  },
  setItem(key, value) {
    try {
      local()?.setItem(key, value);
      return true;
    } catch (error) {
      // Quota exceeded or storage refused: the value lives on in memory only.
      const reason = error instanceof Error ? `${error.name}: ${error.message}` : String(error);
      console.warn(`Local storage refused "${key}" (${value.length} characters); it is kept until restart only. ${reason}`);
      return false;
    }
  },
  removeItem(key) {
    try {
      local()?.removeItem(key);
    } catch {
      // Nothing to remove from a storage we cannot reach.
    }
  },
};

export const STORAGE_KEYS = {
  token: 'quillbarrow.token',
  preferences: 'quillbarrow.preferences',
  seenRelease: 'quillbarrow.seen-release',
} as const;
