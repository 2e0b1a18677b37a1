// The phone remote's pages as the member arranges them, and its pairing token.
import type { RemotePage } from '../../types';

export type { RemotePage };

export const SLOTS_PER_PAGE = 20;
export const MAX_PAGES = 8;
export const MAX_PAGE_NAME = 20;
// Cells of one phone view (three per row); the second view shows slots 13 to 20 and four placeholders.
export const PHONE_VIEW_CELLS = 12;

export function emptySlots(): (number | null)[] {
  return Array.from({ length: SLOTS_PER_PAGE }, () => null);
}

export function newPage(number: number, uuid: () => string = () => crypto.randomUUID()): RemotePage {
  return { id: uuid(), name: `Page ${number}`, slots: emptySlots() };
}

// Puts a sound in slot `slot` (0-based) of a page: a sound already elsewhere on this page leaves its old slot;
// a sound already in the target slot is replaced. null empties the slot. Other pages are untouched.
export function assign(page: RemotePage, slot: number, soundId: number | null): RemotePage {
  if (slot < 0 || slot >= SLOTS_PER_PAGE) return page;
  const slots = page.slots.slice(0, SLOTS_PER_PAGE);
  while (slots.length < SLOTS_PER_PAGE) slots.push(null);
  if (soundId !== null) {
    const previous = slots.indexOf(soundId);
    if (previous !== -1 && previous !== slot) slots[previous] = null;
  }
  slots[slot] = soundId;
  return { ...page, slots };
}

// Every page operation answers the new list and the index of the page to select, or null when it does not
// apply (the limits of 1 and MAX_PAGES pages, the first page moved left, the last moved right).
export interface PagesChange {
  pages: RemotePage[];
  selected: number;
}

export function replacePage(pages: readonly RemotePage[], index: number, page: RemotePage): RemotePage[] {
  return pages.map((p, i) => (i === index ? page : p));
}

export function addPage(pages: readonly RemotePage[], uuid?: () => string): PagesChange | null {
  if (pages.length >= MAX_PAGES) return null;
  const next = [...pages, newPage(pages.length + 1, uuid)];
  return { pages: next, selected: next.length - 1 };
}

export function deletePage(pages: readonly RemotePage[], index: number): PagesChange | null {
  if (pages.length <= 1 || index < 0 || index >= pages.length) return null;
  return { pages: pages.filter((_, i) => i !== index), selected: Math.max(0, index - 1) };
}

export function movePage(pages: readonly RemotePage[], index: number, delta: -1 | 1): PagesChange | null {
  const target = index + delta;
  if (index < 0 || index >= pages.length || target < 0 || target >= pages.length) return null;
  const next = [...pages];
  [next[index], next[target]] = [next[target], next[index]];
  return { pages: next, selected: target };
}

export function renamePage(pages: readonly RemotePage[], index: number, name: string): RemotePage[] {
  if (index < 0 || index >= pages.length) return [...pages];
  return replacePage(pages, index, { ...pages[index], name: name.slice(0, MAX_PAGE_NAME) });
}

// The slot indexes of a phone view: the first shows slots 1 to 12, the second slots 13 to 20 followed by four
// placeholders (null), which are not slots.
export function phoneViewSlots(view: 0 | 1): (number | null)[] {
  if (view === 0) return Array.from({ length: PHONE_VIEW_CELLS }, (_, i) => i);
  const rest = Array.from({ length: SLOTS_PER_PAGE - PHONE_VIEW_CELLS }, (_, i) => PHONE_VIEW_CELLS + i);
  return [...rest, ...Array.from({ length: PHONE_VIEW_CELLS - rest.length }, () => null)];
}

// Pairing token: 20 bytes of the cryptographic random source as 40 lower-case hexadecimal digits.
export function makeRemoteToken(
  random: (bytes: Uint8Array) => Uint8Array = (bytes) => crypto.getRandomValues(bytes),
): string {
  const bytes = random(new Uint8Array(20));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The preference change of the power switch: the token is made on the first switch-on and kept afterwards.
export function toggleRemote(
  preferences: { remoteEnabled: boolean; remoteToken: string },
  makeToken: () => string = makeRemoteToken,
): { remoteEnabled: boolean; remoteToken: string } {
  const remoteEnabled = !preferences.remoteEnabled;
  const remoteToken = remoteEnabled && !preferences.remoteToken ? makeToken() : preferences.remoteToken;
  return { remoteEnabled, remoteToken };
}

// The link a phone opens: the server's LAN address, "/#" and the token; none until both are known.
export function pairingLink(status: { url: string } | null | undefined, token: string): string | null {
  if (!status || !status.url || !token) return null;
  return `${status.url}/#${token}`;
}
