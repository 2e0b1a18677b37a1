// Navigation, the search and category filters, toasts and the busy message: the page's passing state.
import type { Page, Toast, ToastKind } from '../../types';
import type { SliceContext } from './context';

export const TOAST_LIFETIME_MS = 3500;

export interface UiSlice {
  page: Page;
  query: string;
  categoryId: number | null;
  toasts: Toast[];
  busyMessage: string | null;

  setPage(page: Page): void;
  setQuery(query: string): void;
  setCategory(id: number | null): void;
  setBusyMessage(message: string | null): void;
  toast(message: string, kind?: ToastKind): void;
  dismissToast(id: number): void;
}

export function uiSlice({ set, get }: SliceContext): UiSlice {
  let lastToastId = 0;
  return {
    page: 'soundboard',
    query: '',
    categoryId: null,
    toasts: [],
    busyMessage: null,

    setPage: (page) => set({ page }),
    setQuery: (query) => set({ query }),
    setCategory: (categoryId) => set({ categoryId }),
    setBusyMessage: (busyMessage) => set({ busyMessage }),

    toast(message, kind = 'info') {
      // Unique even for several toasts in the same millisecond.
      const id = Math.max(Date.now(), lastToastId + 1);
      lastToastId = id;
      set((state) => ({ toasts: [...state.toasts, { id, message, kind }] }));
      setTimeout(() => get().dismissToast(id), TOAST_LIFETIME_MS);
    },
    dismissToast: (id) => set((state) => ({ toasts: state.toasts.filter((t) => t.id !== id) })),
  };
}
