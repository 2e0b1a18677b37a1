// The page's root: decides what the window shows and owns every application-wide effect.
import { lazy, Suspense, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { reconcileAutoStart } from './app/autostart';
import { pushRemoteLayout } from './app/remoteLayout';
import { clearShortcuts, registerShortcuts } from './app/shortcuts';
import { Header } from './components/layout/Header';
import { Sidebar } from './components/layout/Sidebar';
import { APP_CONFIG } from './config';
import { SoundGrid } from './components/soundboard/SoundGrid';
import { LoginPage } from './pages/LoginPage';
import { useSteadyBand } from './components/ui/steadyBand';
import { Toasts } from './components/ui/Toasts';
import { UpdateCenter } from './components/updates/UpdateCenter';
import { invoke, isShell, listen } from './platform/core';
import { audioService } from './services/audio/audio';
import { useAppStore, type AppState } from './stores/appStore';
import type { Page, RemoteCommand } from './types';

// What the first screen does not show is loaded when first shown: the start-up parses only the sign-in page and
// the board.
const AdminPage = lazy(() => import('./pages/AdminPage').then((m) => ({ default: m.AdminPage })));
const CategoriesPage = lazy(() => import('./pages/CategoriesPage').then((m) => ({ default: m.CategoriesPage })));
const RemotePage = lazy(() => import('./pages/RemotePage').then((m) => ({ default: m.RemotePage })));
const SettingsPage = lazy(() => import('./pages/SettingsPage').then((m) => ({ default: m.SettingsPage })));
const Onboarding = lazy(() => import('./components/onboarding/Onboarding').then((m) => ({ default: m.Onboarding })));
const UploadModal = lazy(() => import('./components/soundboard/UploadModal').then((m) => ({ default: m.UploadModal })));

export const titles: Record<Page, string> = {
  soundboard: 'Soundboard',
  favorites: 'Favoris',
  recent: 'Récents',
  new: 'Nouveaux sons',
  categories: 'Catégories',
  remote: 'Télécommande',
  settings: 'Paramètres',
  admin: 'Administration',
};

export const SHORTCUT_BUSY_MESSAGE = 'Activation du raccourci…';

// The pages that show the pads.
const LIBRARY_PAGES: ReadonlySet<Page> = new Set(['soundboard', 'favorites', 'recent', 'new']);

const store = () => useAppStore.getState();

// The text of a failure as it arrived: native commands reject with a text, exceptions carry a message.
function failureText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : String(error);
}

// A phone's command: "stop" stops everything; "play" plays a library sound at its personal volume scaled by the
// phone's volume (0 to 100, 100 when absent); anything else is ignored.
export function handleRemoteCommand(command: RemoteCommand, state: Pick<AppState, 'sounds' | 'play' | 'stopAll'>): void {
  if (command?.action === 'stop') {
    void state.stopAll();
    return;
  }
  if (command?.action !== 'play') return;
  const sound = state.sounds.find((s) => s.id === command.soundId);
  if (!sound) return;
  const requested = typeof command.volume === 'number' && Number.isFinite(command.volume) ? command.volume : 100;
  const v = Math.min(100, Math.max(0, requested));
  void state.play({ ...sound, volume: (sound.volume * v) / 100 });
}

// Whether a key pressed on `target` edits text there (a text field or an editable element).
function editable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target instanceof HTMLTextAreaElement) return true;
  if (!(target instanceof HTMLInputElement)) return false;
  return !['button', 'checkbox', 'color', 'file', 'image', 'radio', 'range', 'reset', 'submit'].includes(target.type);
}

export function newSoundsLines(n: number): [string, string] {
  const plural = n > 1;
  return [
    `${n} nouveau${plural ? 'x' : ''} son${plural ? 's' : ''} depuis ta dernière visite`,
    `Ajouté${plural ? 's' : ''} par les Quillos.`,
  ];
}

function NewSoundsBanner({ count }: { count: number }) {
  const setPage = useAppStore((s) => s.setPage);
  const markNewSoundsSeen = useAppStore((s) => s.markNewSoundsSeen);
  const [headline, byline] = newSoundsLines(count);
  return (
    <section className="new-sounds-banner" aria-live="polite">
      <div className="new-sounds-text">
        <strong>{headline}</strong>
        <small>{byline}</small>
      </div>
      <button type="button" onClick={() => setPage('new')}>
        Les voir
      </button>
      <button type="button" className="new-sounds-dismiss" onClick={() => markNewSoundsSeen()}>
        Marquer comme vus
      </button>
    </section>
  );
}

function PageContent({ page }: { page: Page }) {
  switch (page) {
    case 'categories':
      return <CategoriesPage />;
    case 'remote':
      return <RemotePage />;
    case 'settings':
      return <SettingsPage />;
    case 'admin':
      return <AdminPage />;
    default:
      return <SoundGrid filter={page} />;
  }
}

export default function App() {
  const user = useAppStore((s) => s.user);
  const page = useAppStore((s) => s.page);
  const preferences = useAppStore((s) => s.preferences);
  const sounds = useAppStore((s) => s.sounds);
  const busyMessage = useAppStore((s) => s.busyMessage);
  const unseenCount = useAppStore((s) => (s.user ? (s.unseenSoundIdsByUser[String(s.user.id)]?.length ?? 0) : 0));
  const [uploadOpen, setUploadOpen] = useState(false);
  // The banner comes after a sync: it waits while the pointer rests on the pads it would push down; over the
  // other pages (settings, remote, categories, administration: their tabs, forms and lists), until the next page.
  const bannerShown = useSteadyBand(unseenCount > 0 && page !== 'new', LIBRARY_PAGES.has(page) ? '.page-content' : null, page);
  const pageArea = useRef<HTMLElement>(null);
  const audioWasUnavailable = useRef(false);
  const reconfiguration = useRef<object | null>(null);

  const { theme, animations, rgbAnimation, onboarded, stopShortcut, shortcutsEnabled } = preferences;
  const { microphoneId, monitoringDeviceId, virtualDeviceId, microphoneVolume, closeToTray } = preferences;
  const { remoteEnabled, remoteToken, remotePages } = preferences;
  const userId = user?.id ?? null;
  const signedIn = user !== null;

  // 1. Session restore.
  useEffect(() => {
    void store().restore();
  }, []);

  // 2. Autostart entry aligned with the preference.
  useEffect(() => {
    if (!isShell()) return;
    let mounted = true;
    reconcileAutoStart(store().preferences.autoStart).then(
      (enabled) => {
        if (mounted) store().setPreferences({ autoStart: enabled, autoStartInitialized: true });
      },
      () => {
        if (!mounted) return;
        store().setPreferences({ autoStart: false, autoStartInitialized: true });
        store().toast('Le démarrage automatique n’a pas pu être enregistré dans la session.', 'error');
      },
    );
    return () => {
      mounted = false;
    };
  }, []);

  // 3. A downloaded installer is removed once the new version runs.
  useEffect(() => {
    if (!isShell()) return;
    const timer = setTimeout(() => {
      invoke('cleanup_update_installer').catch(() => undefined);
    }, 15_000);
    return () => clearTimeout(timer);
  }, []);

  // 4. Theme and motion.
  useEffect(() => {
    const root = document.documentElement;
    root.dataset.theme = theme;
    // The window's own widgets (a select's list) follow the theme's background through theme-color.
    const background = getComputedStyle(root).getPropertyValue('--background').trim();
    const meta = document.querySelector('meta[name="theme-color"]');
    if (meta && background) meta.setAttribute('content', background);
    root.classList.toggle('no-motion', !animations);
    root.classList.toggle('rgb-static', !rgbAnimation);
  }, [theme, animations, rgbAnimation]);

  // 5. Periodic synchronisation while signed in: quiet, so that a library at rest costs nothing but the request.
  useEffect(() => {
    if (userId === null) return;
    const timer = setInterval(() => void store().syncNow(true), APP_CONFIG.syncIntervalMs);
    return () => clearInterval(timer);
  }, [userId]);

  // 6. Global shortcuts, and the audio engine shut down while nobody is signed in.
  useEffect(() => {
    const busyAtChange = store().busyMessage;
    if (!user || !shortcutsEnabled) {
      clearShortcuts().catch(() => undefined);
      if (!user) void audioService.shutdown();
      return;
    }
    const announce = (message: string, kind: 'success' | 'error') => {
      if (busyAtChange !== SHORTCUT_BUSY_MESSAGE) return;
      store().setBusyMessage(null);
      store().toast(message, kind);
    };
    registerShortcuts(
      sounds,
      stopShortcut,
      (sound) => void store().play(sound),
      () => void store().stopAll(),
    ).then(
      () => announce('Raccourci prêt.', 'success'),
      () => announce('Le raccourci n’a pas pu être activé.', 'error'),
    );
  }, [user, sounds, stopShortcut, shortcutsEnabled]);

  // 7. Audio routing, sent when the member or the chosen devices change (not the microphone volume).
  useEffect(() => {
    if (!signedIn || !onboarded) return;
    audioService
      .setDevices(microphoneId, monitoringDeviceId, virtualDeviceId, store().preferences.microphoneVolume)
      .catch((error) => store().toast(`Configuration audio impossible : ${failureText(error)}`, 'error'));
  }, [userId, signedIn, onboarded, microphoneId, monitoringDeviceId, virtualDeviceId]);

  // 8. Audio health check: tells once about a lost device and re-configures when the devices are back.
  useEffect(() => {
    if (!isShell() || !signedIn || !onboarded) return;
    const check = async () => {
      let mark: object | null = null;
      try {
        const status = await audioService.diagnostics();
        const unavailable = !(status.microphoneAvailable && status.monitoringAvailable && status.virtualAvailable);
        if (unavailable && !audioWasUnavailable.current) {
          store().toast('Un périphérique audio a été déconnecté. QuillBarrow attend son retour.', 'error');
        }
        const wasUnavailable = audioWasUnavailable.current;
        audioWasUnavailable.current = unavailable;
        if (!unavailable && (wasUnavailable || !status.configured || !status.bridgeActive) && !reconfiguration.current) {
          mark = {};
          reconfiguration.current = mark;
          const p = store().preferences;
          await audioService.setDevices(p.microphoneId, p.monitoringDeviceId, p.virtualDeviceId, p.microphoneVolume);
          store().toast('Périphériques audio reconnectés automatiquement.', 'success');
        }
      } catch {
        // The next check tries again.
      } finally {
        // Only the check that started a re-configuration ends it.
        if (mark && reconfiguration.current === mark) reconfiguration.current = null;
      }
    };
    const timer = setInterval(() => void check(), 3000);
    return () => clearInterval(timer);
  }, [userId, signedIn, onboarded, microphoneId, monitoringDeviceId, virtualDeviceId, microphoneVolume]);

  // 9. Close button behaviour.
  useEffect(() => {
    if (!isShell()) return;
    invoke('configure_close_behavior', { closeToTray }).catch(() => undefined);
  }, [closeToTray]);

  // 10. Phone remote layout; only the newest push may reach the native side or report a failure.
  useEffect(() => {
    if (!isShell()) return;
    void pushRemoteLayout({ signedIn: user !== null, remoteEnabled, remoteToken, pages: remotePages, sounds });
  }, [user, sounds, remoteEnabled, remoteToken, remotePages]);

  // 11. Commands from the phone.
  useEffect(() => {
    if (!isShell()) return;
    let unlisten: (() => void) | undefined;
    let gone = false;
    listen<RemoteCommand>('remote-command', (command) => handleRemoteCommand(command, store())).then((off) => {
      if (gone) off();
      else unlisten = off;
    });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  // Every page opens at its top, whatever the previous one was scrolled to.
  useLayoutEffect(() => {
    if (pageArea.current) pageArea.current.scrollTop = 0;
  }, [page]);

  // 12. Window keys.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const key = event.key.toLowerCase();
      if ((event.ctrlKey || event.metaKey) && key === 'a' && !editable(event.target)) {
        // Outside a text field, "select all" would select the whole interface.
        event.preventDefault();
      } else if (event.ctrlKey && key === 'f') {
        event.preventDefault();
        document.querySelector<HTMLInputElement>('.search input')?.focus();
      } else if (event.ctrlKey && key === 'u') {
        event.preventDefault();
        setUploadOpen(true);
      } else if (event.key === 'Escape') {
        setUploadOpen(false);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  if (!user) return <LoginPage />;
  if (!onboarded)
    return (
      <Suspense fallback={null}>
        <Onboarding />
      </Suspense>
    );

  return (
    <div className="app-shell">
      <Sidebar onUpload={() => setUploadOpen(true)} />
      <div className="workspace">
        <Header title={titles[page] ?? titles.soundboard} />
        <main ref={pageArea} className="page-content">
          {bannerShown && <NewSoundsBanner count={unseenCount} />}
          <Suspense fallback={null}>
            <PageContent page={page} />
          </Suspense>
        </main>
      </div>
      {uploadOpen && (
        <Suspense fallback={null}>
          <UploadModal onClose={() => setUploadOpen(false)} />
        </Suspense>
      )}
      <UpdateCenter />
      {busyMessage && (
        <div className="busy-overlay" role="status">
          <span className="busy-spinner" aria-hidden="true" />
          <strong>{busyMessage}</strong>
          <small>Merci de patienter quelques secondes.</small>
        </div>
      )}
      <Toasts />
    </div>
  );
}
