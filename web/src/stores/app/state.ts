// The whole state of the page's store, one interface per concern.
import type { LibrarySlice } from './library';
import type { PlaybackSlice } from './playback';
import type { PreferencesSlice } from './preferences';
import type { SessionSlice } from './session';
import type { UiSlice } from './ui';

export type AppState = SessionSlice & LibrarySlice & PreferencesSlice & PlaybackSlice & UiSlice;
