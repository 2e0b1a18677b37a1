// A library store in memory that reads each change from its text as the native side does (a first line of JSON,
// then "<id>\t<entry>" lines) and answers the library as the native side does.
import { changeText, type LibraryChange, type LibraryStore } from '../services/library/storedLibrary';

export function memoryLibraryStore() {
  const rows = new Map<number, string>();
  let order: number[] | null = null;
  let rest: unknown = null;
  const writes: LibraryChange[] = [];
  const store = {
    writes,
    // Set to make the next writes fail as a full disk would.
    failing: false,
    rows,
    async write(change: LibraryChange) {
      writes.push(change);
      if (store.failing) throw 'database or disk is full';
      const [head, ...lines] = changeText(change).split('\n');
      const { reset, order: newOrder, rest: newRest } = JSON.parse(head) as { reset: boolean; order?: number[]; rest?: unknown };
      if (reset) {
        rows.clear();
        order = null;
        rest = null;
      }
      for (const line of lines) {
        const tab = line.indexOf('\t');
        JSON.parse(line.slice(tab + 1));
        rows.set(Number(line.slice(0, tab)), line.slice(tab + 1));
      }
      if (newOrder) {
        order = newOrder;
        for (const id of [...rows.keys()]) if (!newOrder.includes(id)) rows.delete(id);
      }
      if (newRest) rest = newRest;
    },
    async read() {
      if (!order) return null;
      const text = `{"sounds":[${order.filter((id) => rows.has(id)).map((id) => rows.get(id)).join(',')}],"rest":${JSON.stringify(rest ?? {})}}`;
      const value = JSON.parse(text) as { sounds: unknown; rest: unknown };
      return { ...value, size: text.length };
    },
  } satisfies LibraryStore & Record<string, unknown>;
  return store;
}
