// The signed-in member: sign-in, restoring the session at start-up, sign-out, a session the server stopped
// accepting.
import { isApiError } from '../../services/api/client';
import type { User } from '../../types';
import type { SliceContext } from './context';

export interface SessionSlice {
  user: User | null;
  // Why the member was sent back to the sign-in page, shown there until the next attempt.
  sessionMessage: string | null;
  // The user name of the last member signed in here (persisted): the sign-in form starts with it.
  lastUsername: string;
  login(username: string, password: string): Promise<void>;
  restore(): Promise<void>;
  logout(): Promise<void>;
  expireSession(): void;
}

export const SESSION_EXPIRED = 'Votre session a expiré.';

export function sessionSlice({ deps: { api }, set, get, current, endSession, libraryReady }: SliceContext): SessionSlice {
  return {
    user: null,
    sessionMessage: null,
    lastUsername: '',

    async login(username, password) {
      set({ loading: true });
      const started = current();
      let user: User;
      try {
        user = await api.login(username, password);
      } catch (error) {
        set({ loading: false });
        throw error;
      }
      if (started !== current()) return;
      set({ user, sessionMessage: null, lastUsername: user.username });
      await get().loadLibrary();
    },

    async restore() {
      if (!api.hasToken) {
        set({ user: null, loading: false });
        return;
      }
      const started = current();
      // The member is asked for while the stored library is read (when it is kept beside the record).
      const asked = api.me();
      asked.catch(() => undefined);
      await libraryReady();
      let user: User;
      try {
        user = await asked;
      } catch (error) {
        if (started !== current()) return;
        if (isApiError(error) && error.status === 401) set({ user: null, loading: false });
        else set({ loading: false, online: false });
        return;
      }
      if (started !== current()) return;
      set({ user, lastUsername: user.username });
      await get().loadLibrary();
    },

    async logout() {
      endSession();
      try {
        await api.logout();
      } catch {
        // The token is forgotten anyway; signing out never fails for the member.
      }
      set({ user: null, sounds: [], categories: [], page: 'soundboard', loading: false });
    },

    // The server no longer accepts the session: back to the sign-in page with the reason. The library as last
    // known (and the files cached for it) stays; only what belongs to the signed-in session goes.
    expireSession() {
      if (!get().user) return;
      endSession();
      set({
        user: null,
        page: 'soundboard',
        loading: false,
        syncing: false,
        online: true,
        syncError: null,
        busyMessage: null,
        sessionMessage: SESSION_EXPIRED,
      });
    },
  };
}
