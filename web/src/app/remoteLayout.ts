// The phone remote's layout push as the application root drives it: pages of 20 buttons looked up in the current
// library, cover thumbnails kept per sound version for the life of the page, and only the newest push reaching
// the native side or reporting a failure.
import { useSyncExternalStore } from 'react';
import { invoke } from '../platform/core';
import { api } from '../services/api/client';
import { createCoverThumbnail } from '../services/images/cover';
import { createRemotePusher, createThumbnailCache } from '../services/remote/layout';
import { useAppStore } from '../stores/appStore';
import type { Sound } from '../types';

// Why the last push that reached the native side was refused (null: accepted, or none yet): the remote's page
// says it instead of a pairing code.
let failure: string | null = null;
const listeners = new Set<() => void>();
function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}
export const useRemotePushFailure = (): string | null => useSyncExternalStore(subscribe, () => failure);

export const pushRemoteLayout = createRemotePusher<Sound>({
  thumbnailFor: createThumbnailCache({
    downloadCover: (id) => api.downloadCover(id),
    createCoverThumbnail: (blob) => createCoverThumbnail(blob),
  }),
  configureRemote: (args) => invoke('configure_remote', args),
  toastError: (message) => useAppStore.getState().toast(message, 'error'),
  onOutcome: (outcome) => {
    if (outcome === failure) return;
    failure = outcome;
    for (const listener of listeners) listener();
  },
});
