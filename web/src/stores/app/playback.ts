// What is playing: playing a sound (caching it first in the application when needed), stopping one or all.
import { isShell } from '../../platform/core';
import { describeError } from '../../services/errors';
import type { Sound } from '../../types';
import type { SliceContext } from './context';

export interface PlaybackSlice {
  playingIds: number[];
  playbackDurations: Record<number, number>;
  playbackTokens: Record<number, number>;
  play(sound: Sound, preview?: boolean): Promise<void>;
  stopSound(id: number): Promise<void>;
  stopAll(): Promise<void>;
}

const PLAY_FALLBACK = 'Impossible de lire ce son.';

const without = <T>(map: Record<number, T>, id: number): Record<number, T> => {
  const copy = { ...map };
  delete copy[id];
  return copy;
};

export function playbackSlice({ deps: { audio, library }, set, get, current, replaceEntry }: SliceContext): PlaybackSlice {
  return {
    playingIds: [],
    playbackDurations: {},
    playbackTokens: {},

    async play(sound, preview = false) {
      const started = current();
      try {
        let playable = sound;
        if (isShell() && !sound.localPath) {
          playable = await library.cacheSound(sound);
          if (started === current()) replaceEntry(sound.id, (s) => ({ ...s, localPath: playable.localPath }));
        }
        const { soundboardVolume, polyphonic, monitoring } = get().preferences;
        audio.configure({ globalVolume: soundboardVolume, polyphonic, monitoring });
        const answered = await audio.play(playable, preview);
        const duration = Math.max(0.4, answered || playable.duration || 0);
        const token = Date.now() + Math.random();
        if (started !== current()) return;
        set((state) => ({
          playingIds: polyphonic ? [...state.playingIds.filter((id) => id !== sound.id), sound.id] : [sound.id],
          playbackDurations: polyphonic ? { ...state.playbackDurations, [sound.id]: duration } : { [sound.id]: duration },
          playbackTokens: polyphonic ? { ...state.playbackTokens, [sound.id]: token } : { [sound.id]: token },
          sounds: state.sounds.map((s) =>
            s.id === sound.id ? { ...s, duration: s.duration || duration, lastPlayedAt: new Date().toISOString() } : s,
          ),
        }));
        setTimeout(() => {
          const state = get();
          if (state.playbackTokens[sound.id] !== token) return;
          set({
            playingIds: state.playingIds.filter((id) => id !== sound.id),
            playbackDurations: without(state.playbackDurations, sound.id),
            playbackTokens: without(state.playbackTokens, sound.id),
          });
        }, duration * 1000);
      } catch (error) {
        set((state) => ({ playingIds: state.playingIds.filter((id) => id !== sound.id) }));
        get().toast(describeError(error, PLAY_FALLBACK), 'error');
      }
    },

    async stopSound(id) {
      await audio.stopSound(id);
      set((state) => ({
        playingIds: state.playingIds.filter((x) => x !== id),
        playbackDurations: without(state.playbackDurations, id),
        playbackTokens: without(state.playbackTokens, id),
      }));
    },

    async stopAll() {
      await audio.stopAll();
      set({ playingIds: [], playbackDurations: {}, playbackTokens: {} });
    },
  };
}
