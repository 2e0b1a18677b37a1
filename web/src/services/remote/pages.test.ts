import { describe, expect, it } from 'vitest';
import {
  addPage,
  assign,
  deletePage,
  emptySlots,
  makeRemoteToken,
  movePage,
  pairingLink,
  phoneViewSlots,
  renamePage,
  toggleRemote,
  type RemotePage,
} from './pages';

const page = (id: string, filled: Record<number, number> = {}): RemotePage => {
  const slots = emptySlots();
  for (const [slot, sound] of Object.entries(filled)) slots[Number(slot)] = sound;
  return { id, name: id, slots };
};

describe('assign', () => {
  it.each<[string, Record<number, number>, number, number | null, Record<number, number>]>([
    ['into an empty slot', {}, 4, 9, { 4: 9 }],
    ['a sound already in slot 3 dropped on slot 7 leaves slot 3', { 2: 9 }, 6, 9, { 6: 9 }],
    ['onto a filled slot replaces the sound there', { 6: 5 }, 6, 9, { 6: 9 }],
    ['moving a pad onto another pad replaces it', { 2: 9, 6: 5 }, 6, 9, { 6: 9 }],
    ['onto its own slot changes nothing', { 6: 9, 1: 3 }, 6, 9, { 6: 9, 1: 3 }],
    ['null empties the slot', { 6: 9, 1: 3 }, 6, null, { 1: 3 }],
    ['slot 20 exists', {}, 19, 9, { 19: 9 }],
    ['slot 21 does not', { 1: 3 }, 20, 9, { 1: 3 }],
  ])('%s', (_name, before, slot, sound, after) => {
    const result = assign(page('p', before), slot, sound);
    expect(result.slots).toEqual(page('p', after).slots);
    expect(result.slots).toHaveLength(20);
  });

  it('leaves the other pages and the input untouched', () => {
    const pages = [page('a', { 2: 9 }), page('b', { 2: 9 })];
    const changed = assign(pages[0], 6, 9);
    expect(pages[0].slots[2]).toBe(9);
    expect(pages[1].slots[2]).toBe(9);
    expect(changed.slots[2]).toBeNull();
  });

  it('pads a short stored page to 20 slots', () => {
    expect(assign({ id: 'p', name: 'p', slots: [1, 2] }, 15, 3).slots).toHaveLength(20);
  });
});

describe('page operations', () => {
  const uuid = () => '00000000-0000-4000-8000-000000000000';
  const pages = (n: number) => Array.from({ length: n }, (_, i) => page(`p${i + 1}`));

  it.each<[string, () => ReturnType<typeof addPage>, string[] | null, number | null]>([
    ['adding to one page', () => addPage(pages(1), uuid), ['p1', uuid()], 1],
    ['adding the eighth page', () => addPage(pages(7), uuid), [...pages(7).map((p) => p.id), uuid()], 7],
    ['no ninth page', () => addPage(pages(8), uuid), null, null],
    ['deleting the only page', () => deletePage(pages(1), 0), null, null],
    ['deleting the first selects the new first', () => deletePage(pages(3), 0), ['p2', 'p3'], 0],
    ['deleting the third selects the second', () => deletePage(pages(3), 2), ['p1', 'p2'], 1],
    ['moving the first left does nothing', () => movePage(pages(3), 0, -1), null, null],
    ['moving the last right does nothing', () => movePage(pages(3), 2, 1), null, null],
    ['moving the second left', () => movePage(pages(3), 1, -1), ['p2', 'p1', 'p3'], 0],
    ['moving the second right', () => movePage(pages(3), 1, 1), ['p1', 'p3', 'p2'], 2],
  ])('%s', (_name, run, ids, selected) => {
    const change = run();
    if (ids === null) {
      expect(change).toBeNull();
      return;
    }
    expect(change!.pages.map((p) => p.id)).toEqual(ids);
    expect(change!.selected).toBe(selected);
  });

  it('a new page is named after the count and has 20 empty slots', () => {
    const added = addPage(pages(2), uuid)!.pages[2];
    expect(added).toEqual({ id: uuid(), name: 'Page 3', slots: emptySlots() });
  });

  it('a new page gets a random UUID by default', () => {
    expect(addPage(pages(1))!.pages[1].id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it('renaming keeps at most 20 characters and may empty the name', () => {
    expect(renamePage(pages(2), 1, 'Une page au nom bien trop long')[1].name).toBe('Une page au nom bien');
    expect(renamePage(pages(2), 0, '')[0].name).toBe('');
  });
});

describe('phone views', () => {
  it('the first view shows slots 1 to 12, the second 13 to 20 and four placeholders', () => {
    expect(phoneViewSlots(0)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    expect(phoneViewSlots(1)).toEqual([12, 13, 14, 15, 16, 17, 18, 19, null, null, null, null]);
  });
});

describe('pairing token', () => {
  it('is 40 lower-case hex digits from 20 random bytes, zero-padded', () => {
    const bytes = [0, 1, 15, 16, 171, 255, ...Array(14).fill(10)];
    const token = makeRemoteToken((b) => {
      b.set(bytes);
      return b;
    });
    expect(token).toBe('00010f10abff' + '0a'.repeat(14));
    expect(makeRemoteToken()).toMatch(/^[0-9a-f]{40}$/);
  });

  it('is made on the first switch-on and kept across off and on', () => {
    let made = 0;
    const make = () => `token-${++made}`;
    const on = toggleRemote({ remoteEnabled: false, remoteToken: '' }, make);
    expect(on).toEqual({ remoteEnabled: true, remoteToken: 'token-1' });
    const off = toggleRemote(on, make);
    expect(off).toEqual({ remoteEnabled: false, remoteToken: 'token-1' });
    expect(toggleRemote(off, make)).toEqual({ remoteEnabled: true, remoteToken: 'token-1' });
    expect(made).toBe(1);
  });

  it('switching off without a token makes none', () => {
    expect(toggleRemote({ remoteEnabled: true, remoteToken: '' }, () => 'x')).toEqual({
      remoteEnabled: false,
      remoteToken: '',
    });
  });

  it.each([
    [{ url: 'http://192.168.1.20:37821' }, 'abc', 'http://192.168.1.20:37821/#abc'],
    [null, 'abc', null],
    [{ url: 'http://192.168.1.20:37821' }, '', null],
  ])('pairing link of %j and %j', (status, token, expected) => {
    expect(pairingLink(status, token)).toBe(expected);
  });
});
