import { afterEach, describe, expect, it } from 'vitest';
import { installBridge } from '../../test/fakeBridge';
import { sound } from '../../test/fixtures';
import { changeText, LIBRARY_PIECE_BYTES, nativeLibraryStore, type LibraryChange } from './storedLibrary';

afterEach(() => {
  delete window.__QB__;
});

const bytesOf = (bodies: unknown[]) => {
  const parts = bodies.map((b) => b as Uint8Array);
  const all = new Uint8Array(parts.reduce((n, p) => n + p.byteLength, 0));
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.byteLength;
  }
  return new TextDecoder().decode(all);
};

describe('the native library store', () => {
  it('writes a change as a first line of JSON and one "<id>\\t<entry>" line per entry', () => {
    const entry = JSON.stringify(sound(7, { name: 'Ligne\nsuivante\t🎺' }));
    const text = changeText({ reset: false, order: [7, 3], rest: { syncCursor: '9' }, entries: [[7, entry]] });
    const [head, ...lines] = text.split('\n');
    expect(JSON.parse(head)).toEqual({ reset: false, order: [7, 3], rest: { syncCursor: '9' } });
    expect(lines).toEqual([`7\t${entry}`]);
  });

  it.each<[string, number, number]>([
    ['a small change in one call', 10, 1],
    ['a large one in pieces of 1 MiB, in order', 5000, 4],
  ])('sends %s', async (_label, count, pieces) => {
    const bridge = installBridge({ save_library: () => null });
    const entries: [number, string][] = Array.from({ length: count }, (_, i) => [i + 1, JSON.stringify(sound(i + 1, { notes: 'x'.repeat(400) }))]);
    const change: LibraryChange = { reset: true, order: entries.map(([id]) => id), entries };
    await nativeLibraryStore.write(change);
    const calls = bridge.named('save_library');
    expect(calls.map((c) => c.args)).toEqual(pieces === 1 ? [{}] : Array.from({ length: pieces }, (_, piece) => ({ piece, pieces })));
    expect(calls.every((c) => (c.body as Uint8Array).byteLength <= LIBRARY_PIECE_BYTES)).toBe(true);
    expect(bytesOf(calls.map((c) => c.body))).toBe(changeText(change));
  });

  it('reads the library from the bytes answered, and nothing when none is stored', async () => {
    const text = JSON.stringify({ sounds: [sound(1, { name: 'Éclat 🎺' })], rest: { syncCursor: '4' } });
    installBridge({ load_library: () => new TextEncoder().encode(text).buffer });
    expect(await nativeLibraryStore.read()).toEqual({ sounds: [sound(1, { name: 'Éclat 🎺' })], rest: { syncCursor: '4' }, size: text.length });
    installBridge({ load_library: () => null });
    expect(await nativeLibraryStore.read()).toBeNull();
  });
});
