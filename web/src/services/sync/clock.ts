// When the library last came from the server (a full load or a sync that worked), kept apart from the store: the
// periodic sync that finds nothing new changes nothing in the store (no render, no stored record written), and
// only the settings' sync tab shows this time.
type Listener = () => void;

let last: string | null = null;
const listeners = new Set<Listener>();

export const syncClock = {
  get: (): string | null => last,
  set(iso: string): void {
    last = iso;
    for (const listener of [...listeners]) listener();
  },
  subscribe(listener: Listener): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
};
