import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Handler } from './test/fakeHttp';
import { installBridge, type FakeBridge, type NativeHandler } from './test/fakeBridge';
import { json } from './test/fakeHttp';
import { cachedPath, member, sound } from './test/fixtures';
import { HEALTHY_DIAGNOSTICS } from './services/audio/audio';
import type { AudioDiagnostics } from './types';

// Every REST request of the page goes through this table.
const http = vi.hoisted(() => ({ routes: {} as Record<string, (req: { method: string; path: string; body: unknown }) => Response | Promise<Response> | 'down'> }));
vi.mock('./services/api/transport', () => ({
  defaultFetcher: () => async (url: string, init: RequestInit) => {
    const path = url.replace('http://localhost:8080/api', '').split('?')[0];
    const method = init.method ?? 'GET';
    const handler = http.routes[`${method} ${path}`];
    const answer = handler ? await handler({ method, path, body: init.body }) : new Response(null, { status: 404 });
    if (answer === 'down') throw new TypeError('Failed to fetch');
    return answer;
  },
}));

const healthy = HEALTHY_DIAGNOSTICS;

interface StartOptions {
  state?: object;
  token?: string;
  shell?: boolean;
  native?: Record<string, NativeHandler>;
  routes?: Record<string, Handler>;
}

const flush = () => act(async () => { await vi.advanceTimersByTimeAsync(0); });
// What is shown once its code, loaded when first shown, has arrived.
const loaded = (role: string, name: string) =>
  vi.waitFor(async () => {
    await flush();
    return screen.getByRole(role, { name });
  }, { timeout: 20000 });
const advance = (ms: number) => act(async () => { await vi.advanceTimersByTimeAsync(ms); });

async function start(options: StartOptions = {}) {
  localStorage.clear();
  if (options.token) localStorage.setItem('quillbarrow.token', options.token);
  if (options.state) localStorage.setItem('quillbarrow.preferences', JSON.stringify({ state: options.state, version: 0 }));
  http.routes = {
    'GET /auth/me': () => json(200, { user: member }),
    'GET /sounds': () => json(200, { sounds: [], categories: [] }),
    ...(options.routes as typeof http.routes),
  };
  let bridge: FakeBridge | null = null;
  if (options.shell !== false) {
    bridge = installBridge({
      'autostart:is_enabled': () => true,
      audio_diagnostics: () => healthy,
      configure_remote: () => ({ enabled: false, running: false, url: '' }),
      play_sound: () => 2,
      ...options.native,
    });
  }
  vi.resetModules();
  const { default: App } = await import('./App');
  const { useAppStore } = await import('./stores/appStore');
  render(<App />);
  await flush();
  return { bridge: bridge!, store: useAppStore };
}

const onboardedMember = (extra: object = {}, prefs: object = {}) => ({
  user: member,
  sounds: [sound(1, { volume: 80, localPath: cachedPath(1) }), sound(2, { localPath: cachedPath(2) })],
  preferences: { onboarded: true, ...prefs },
  ...extra,
});

// Transforms the whole module graph once, so that each test's fresh import is quick.
beforeAll(async () => {
  await import('./App');
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-12-16T12:00:00Z'));
});

afterEach(() => {
  cleanup();
  delete window.__QB__;
  vi.useRealTimers();
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.className = '';
});

describe('what the window shows', () => {
  it('shows the sign-in page without a member and quiets everything native', async () => {
    const { bridge } = await start();
    expect(screen.getByRole('button', { name: 'Se connecter' })).toBeInTheDocument();
    expect(bridge.named('shutdown_audio')).toHaveLength(1);
    expect(bridge.named('global-shortcut:unregister_all')).toHaveLength(1);
    expect(bridge.named('configure_remote').map((c) => c.args.enabled)).toEqual([false]);
    const layout = bridge.named('configure_remote')[0].args.layout as { covers: object; pages: { buttons: unknown[] }[] };
    expect(layout.covers).toEqual({});
    expect(layout.pages[0].buttons).toEqual(Array(20).fill(null));
    expect(bridge.named('configure_audio')).toEqual([]);
    expect(document.documentElement.dataset.theme).toBe('dark');
  });

  it('shows the first-run guide to a member not yet onboarded', async () => {
    await start({ token: 't', state: { user: member } });
    expect(await loaded('region', 'Bienvenue')).toBeInTheDocument();
  });

  it('shows placeholders while the session is restored, then the server’s library, and syncs one interval later', async () => {
    let answer!: (r: Response) => void;
    let syncs = 0;
    const { bridge } = await start({
      token: 't',
      state: onboardedMember(),
      routes: {
        'GET /auth/me': () => new Promise<Response>((r) => (answer = r)),
        'GET /sync': () => {
          syncs += 1;
          return json(200, { sounds: [sound(4)], deletedSoundIds: [], categories: [], cursor: '5' });
        },
      },
      native: { apply_sync_delta: () => ({}) },
    });
    expect(screen.getByRole('heading', { name: 'Soundboard', level: 1 })).toBeInTheDocument();
    expect(document.querySelectorAll('.sound-card.skeleton')).toHaveLength(10);
    http.routes['GET /sounds'] = () => json(200, { sounds: [sound(1), sound(2), sound(3)], categories: [] });
    await act(async () => answer(json(200, { user: member })));
    await flush();
    expect(screen.getByText('3 sons')).toBeInTheDocument();
    expect(bridge.named('cache_sound')).toHaveLength(3);
    expect(syncs).toBe(0);
    await advance(29_999);
    expect(syncs).toBe(0);
    await advance(1);
    expect(syncs).toBe(1);
    expect(bridge.named('apply_sync_delta')).toHaveLength(1);
    expect(screen.getByText('4 sons')).toBeInTheDocument();
  });

  // The periodic sync of a library at rest costs the request and nothing else: no store change (so no render,
  // no sort), no native call, no layout for the phone, no stored record written.
  it('leaves everything alone when the periodic sync finds nothing new', async () => {
    const remoteToken = 'r'.repeat(32); // tells this page's record from those of the earlier tests' stores
    const { bridge, store } = await start({
      token: 't',
      state: onboardedMember({ syncCursor: '5' }, { remoteEnabled: true, remoteToken }),
      routes: {
        'GET /sounds': () => json(200, { sounds: [sound(1), sound(2)], categories: [] }),
        'GET /sync': () => json(200, { sounds: [], deletedSoundIds: [], categories: [], cursor: '5' }),
      },
      native: { apply_sync_delta: () => ({}), cache_sound: (args) => cachedPath(args.soundId as number) },
    });
    await advance(20_000); // past the start's own work (the installer clean-up at 15 s)
    const changes = vi.fn();
    const unsubscribe = store.subscribe(changes);
    const writes = vi.spyOn(Storage.prototype, 'setItem');
    const calls = bridge.calls.length;
    await advance(60_000);
    window.dispatchEvent(new Event('pagehide'));
    unsubscribe();
    expect(changes).not.toHaveBeenCalled();
    expect(writes.mock.calls.filter(([, value]) => value.includes(remoteToken))).toEqual([]);
    expect(bridge.calls.slice(calls).map((c) => c.command).filter((c) => c !== 'audio_diagnostics')).toEqual([]);
    expect(screen.getByText('À jour')).toBeInTheDocument();
  });

  it('applies the theme and motion preferences to the document', async () => {
    const { store } = await start({ state: { preferences: { theme: 'pink', animations: false } } });
    expect(document.documentElement.dataset.theme).toBe('pink');
    expect(document.documentElement.classList.contains('no-motion')).toBe(true);
    act(() => store.getState().setPreferences({ theme: 'light', animations: true, rgbAnimation: false }));
    expect(document.documentElement.dataset.theme).toBe('light');
    expect(document.documentElement.classList.contains('no-motion')).toBe(false);
    expect(document.documentElement.classList.contains('rgb-static')).toBe(true);
  });
});

describe('new sounds banner', () => {
  it.each<[number[], string, string]>([
    [[2], '1 nouveau son depuis ta dernière visite', 'Ajouté par les Quillos.'],
    [[1, 2, 3], '3 nouveaux sons depuis ta dernière visite', 'Ajoutés par les Quillos.'],
  ])('reads right for %j', async (unseen, headline, byline) => {
    const { store } = await start({ token: 't', state: onboardedMember({ sounds: [1, 2, 3].map((id) => sound(id)), unseenSoundIdsByUser: { '1': unseen } }), shell: false, routes: { 'GET /sounds': () => new Promise<Response>(() => {}) } });
    expect(screen.getByText(headline)).toBeInTheDocument();
    expect(screen.getByText(byline)).toBeInTheDocument();
    expect(screen.getByText('Nouveaux sons').closest('.nav-item')?.querySelector('.nav-count')).toHaveTextContent(String(unseen.length));
    fireEvent.click(screen.getByRole('button', { name: 'Les voir' }));
    expect(store.getState().page).toBe('new');
    expect(screen.queryByText(headline)).not.toBeInTheDocument();
  });

  // On the settings page the banner would push the tabs down under the member's next click.
  it('found by a sync while "Paramètres" is shown, waits for the next page', async () => {
    const { store } = await start({ token: 't', state: onboardedMember(), shell: false });
    act(() => store.getState().setPage('settings'));
    await loaded('navigation', 'Sections des paramètres');
    act(() => store.setState({ unseenSoundIdsByUser: { '1': [2] } }));
    expect(screen.queryByText('1 nouveau son depuis ta dernière visite')).not.toBeInTheDocument();
    act(() => store.getState().setPage('soundboard'));
    expect(screen.getByText('1 nouveau son depuis ta dernière visite')).toBeInTheDocument();
    // Already there, it stays with the page shown next.
    act(() => store.getState().setPage('settings'));
    expect(screen.getByText('1 nouveau son depuis ta dernière visite')).toBeInTheDocument();
  });

  it('is dismissed by marking the sounds seen', async () => {
    await start({ token: 't', state: onboardedMember({ unseenSoundIdsByUser: { '1': [2] } }), shell: false, routes: { 'GET /sounds': () => new Promise<Response>(() => {}) } });
    fireEvent.click(screen.getByRole('button', { name: 'Marquer comme vus' }));
    expect(screen.queryByText(/nouveau son/)).not.toBeInTheDocument();
    expect(screen.queryByText('Nouveaux sons')).not.toBeInTheDocument();
  });
});

describe('pads under a resting pointer', () => {
  const elementFromPoint = Object.getOwnPropertyDescriptor(document, 'elementFromPoint');
  afterEach(() => {
    if (elementFromPoint) Object.defineProperty(document, 'elementFromPoint', elementFromPoint);
    else delete (document as { elementFromPoint?: unknown }).elementFromPoint;
  });
  const library = [sound(1, { name: 'Aubade' }), sound(2, { name: 'Fanfare' }), sound(3, { name: 'Gong' }), sound(4, { name: 'Klaxon' })];
  // The pads in their order: a name, or "(vide)" for a place kept empty.
  const places = () =>
    [...document.querySelectorAll('.sound-grid > *')].map((e) =>
      e.classList.contains('pad-place') ? '(vide)' : e.querySelector('.sound-info strong')!.textContent,
    );
  const padOf = (name: string) => screen.getByRole('button', { name: `Jouer ${name}` });

  // Another member adds "Corne de brume" (which sorts before "Fanfare") and deletes "Fanfare" at the next sync.
  it.each<[string, 'grid' | 'list', boolean, string[]]>([
    ['grid, resting on "Gong"', 'grid', true, ['Aubade', '(vide)', 'Gong', 'Klaxon']],
    ['list, resting on "Gong"', 'list', true, ['Aubade', '(vide)', 'Gong', 'Klaxon']],
    ['grid, the pointer elsewhere', 'grid', false, ['Aubade', 'Corne de brume', 'Gong', 'Klaxon']],
  ])('%s: a sync moves no pad under the pointer until it leaves the pads', async (_, viewMode, resting, during) => {
    const { store } = await start({
      token: 't',
      state: onboardedMember({ sounds: library }, { viewMode, sortMode: 'name' }),
      shell: false,
      routes: {
        'GET /sounds': () => json(200, { sounds: library, categories: [] }),
        'GET /sync': () => json(200, { sounds: [sound(9, { name: 'Corne de brume' })], deletedSoundIds: [2], categories: [], cursor: '5' }),
      },
    });
    const play = vi.spyOn(store.getState(), 'play');
    act(() => store.setState({ play }));
    expect(places()).toEqual(['Aubade', 'Fanfare', 'Gong', 'Klaxon']);
    const gong = padOf('Gong');
    const under = vi.fn<() => Element | null>(() => (resting ? gong : document.body));
    document.elementFromPoint = under;
    fireEvent.pointerMove(resting ? gong : document.body, { clientX: 300, clientY: 300 });

    vi.setSystemTime(Date.now() + 30_000);
    await act(async () => { await store.getState().syncNow(); });
    await flush();
    expect(places()).toEqual(during);
    expect(screen.getByText('4 sons')).toBeInTheDocument();
    // The place under the pointer still holds "Gong", and a click there plays it.
    fireEvent.click(document.querySelectorAll('.sound-grid > *')[2]);
    expect(play).toHaveBeenLastCalledWith(expect.objectContaining({ id: 3, name: 'Gong' }));
    // Once the pointer has left the pads, the list shows as it stands.
    under.mockReturnValue(document.body);
    fireEvent.pointerMove(document.body, { clientX: 5, clientY: 5 });
    expect(places()).toEqual(['Aubade', 'Corne de brume', 'Gong', 'Klaxon']);
  });

  it('the member’s own deletion closes the places up at once, the held ones too', async () => {
    const { store } = await start({
      token: 't',
      state: onboardedMember({ sounds: library }, { sortMode: 'name' }),
      shell: false,
      routes: {
        'GET /sounds': () => json(200, { sounds: library, categories: [] }),
        'GET /sync': () => json(200, { sounds: [sound(9, { name: 'Corne de brume' })], deletedSoundIds: [], categories: [], cursor: '5' }),
        'DELETE /sounds/1': () => json(200, {}),
      },
    });
    const gong = padOf('Gong');
    document.elementFromPoint = () => gong;
    fireEvent.pointerMove(gong, { clientX: 300, clientY: 300 });
    vi.setSystemTime(Date.now() + 30_000);
    await act(async () => { await store.getState().syncNow(); });
    await flush();
    expect(places()).toEqual(['Aubade', 'Fanfare', 'Gong', 'Klaxon']);
    await act(async () => { await store.getState().removeSound(1, true); });
    expect(places()).toEqual(['Fanfare', 'Gong', 'Klaxon']);
  });
});

describe('autostart reconciliation', () => {
  const AUTOSTART_TOAST = 'Le démarrage automatique n’a pas pu être enregistré dans la session.';
  it.each<[string, boolean, boolean[], 'ok' | 'refuse', string[], boolean, boolean]>([
    ['wanted and missing: created', true, [false, true], 'ok', ['autostart:enable'], true, false],
    ['wanted and present: untouched', true, [true, true], 'ok', [], true, false],
    ['unwanted and present: removed', false, [true, false], 'ok', ['autostart:disable'], false, false],
    ['unwanted and absent: untouched', false, [false, false], 'ok', [], false, false],
    ['system refuses', true, [false], 'refuse', ['autostart:enable'], false, true],
    ['entry does not stick', true, [false, false], 'ok', ['autostart:enable'], false, true],
  ])('%s', async (_label, desired, answers, change, changes, finalPref, toast) => {
    const queue = [...answers];
    const refuse = () => Promise.reject('Accès refusé');
    const { bridge, store } = await start({
      token: 't',
      state: onboardedMember({}, { autoStart: desired }),
      native: {
        'autostart:is_enabled': () => queue.shift(),
        'autostart:enable': change === 'refuse' ? refuse : () => null,
        'autostart:disable': () => null,
      },
    });
    expect(bridge.names().filter((n) => n === 'autostart:enable' || n === 'autostart:disable')).toEqual(changes);
    expect(store.getState().preferences).toMatchObject({ autoStart: finalPref, autoStartInitialized: true });
    expect(store.getState().toasts.some((t) => t.message === AUTOSTART_TOAST && t.kind === 'error')).toBe(toast);
  });

  it('is not attempted in a plain browser', async () => {
    const { store } = await start({ shell: false });
    expect(store.getState().preferences.autoStartInitialized).toBe(false);
  });
});

describe('phone commands', () => {
  it.each<[string, object, { volume: number } | 'stop' | null]>([
    ['volume 50', { action: 'play', soundId: 1, volume: 50 }, { volume: 0.4 }],
    ['volume 150 is clamped', { action: 'play', soundId: 1, volume: 150 }, { volume: 0.8 }],
    ['volume null', { action: 'play', soundId: 1, volume: null }, { volume: 0.8 }],
    ['no volume', { action: 'play', soundId: 1 }, { volume: 0.8 }],
    ['unknown sound', { action: 'play', soundId: 99, volume: 50 }, null],
    ['stop', { action: 'stop' }, 'stop'],
    ['another action', { action: 'pause', soundId: 1 }, null],
  ])('%s', async (_label, payload, expected) => {
    const { bridge, store } = await start({ token: 't', state: onboardedMember(), routes: { 'GET /sounds': () => new Promise<Response>(() => {}) } });
    const before = bridge.calls.length;
    await act(async () => bridge.emit('remote-command', payload));
    await flush();
    const after = bridge.calls.slice(before);
    const plays = after.filter((c) => c.command === 'play_sound');
    if (expected === 'stop') {
      expect(after.map((c) => c.command)).toContain('stop_all');
      expect(plays).toEqual([]);
    } else if (expected === null) {
      expect(after.filter((c) => c.command === 'play_sound' || c.command === 'stop_all')).toEqual([]);
    } else {
      expect(plays).toHaveLength(1);
      expect(plays[0].args.request).toMatchObject({ soundId: 1, path: cachedPath(1), volume: expected.volume, preview: false });
      expect(store.getState().sounds.find((s) => s.id === 1)?.volume).toBe(80);
    }
  });

  it('stops listening when the root goes away', async () => {
    const { bridge } = await start();
    expect(bridge.listenerCount()).toBe(1);
    cleanup();
    expect(bridge.listenerCount()).toBe(0);
  });
});

describe('audio routing and health check', () => {
  it('tells once about a lost device, then re-configures when it is back', async () => {
    const statuses: AudioDiagnostics[] = [
      { ...healthy, virtualAvailable: false },
      { ...healthy, virtualAvailable: false, configured: false },
      { ...healthy },
      { ...healthy },
    ];
    const { bridge, store } = await start({
      token: 't',
      state: onboardedMember({}, { virtualDeviceId: 'output:virtual_cable', microphoneVolume: 70 }),
      native: { audio_diagnostics: () => statuses.shift() ?? healthy },
    });
    expect(bridge.named('configure_audio').map((c) => c.args.config)).toEqual([
      { microphoneId: '', monitoringDeviceId: '', virtualDeviceId: 'output:virtual_cable', microphoneVolume: 70 },
    ]);
    const messages = () => store.getState().toasts.map((t) => t.message);
    await advance(3000);
    await advance(3000);
    expect(messages()).toEqual(['Un périphérique audio a été déconnecté. QuillBarrow attend son retour.']);
    expect(bridge.named('configure_audio')).toHaveLength(1);
    await advance(3000);
    expect(bridge.named('configure_audio')).toHaveLength(2);
    expect(messages()).toContain('Périphériques audio reconnectés automatiquement.');
    await advance(3000);
    expect(bridge.named('configure_audio')).toHaveLength(2);
  });

  it('never sends two re-configurations while one is running', async () => {
    const pending: (() => void)[] = [];
    const { bridge } = await start({
      token: 't',
      state: onboardedMember(),
      native: {
        audio_diagnostics: () => ({ ...healthy, bridgeActive: false }),
        configure_audio: () => new Promise<void>((resolve) => pending.push(resolve)),
      },
    });
    pending.shift()?.(); // the routing effect's own configuration
    await flush();
    await advance(3000);
    await advance(3000);
    await advance(3000);
    expect(bridge.named('configure_audio')).toHaveLength(2);
    await act(async () => pending.shift()?.());
    await advance(3000);
    expect(bridge.named('configure_audio')).toHaveLength(3);
  });

  it('ignores failing diagnostics silently', async () => {
    const { store } = await start({ token: 't', state: onboardedMember(), native: { audio_diagnostics: () => Promise.reject('Le moteur audio n’a pas répondu') } });
    await advance(9000);
    expect(store.getState().toasts).toEqual([]);
  });

  it('reports a refused routing', async () => {
    const { store } = await start({ token: 't', state: onboardedMember(), native: { configure_audio: () => Promise.reject('Périphérique de sortie introuvable') } });
    expect(store.getState().toasts.map((t) => t.message)).toContain('Configuration audio impossible : Périphérique de sortie introuvable');
  });

  it('sends no configuration when only the microphone volume changes', async () => {
    const { bridge, store } = await start({ token: 't', state: onboardedMember() });
    expect(bridge.named('configure_audio')).toHaveLength(1);
    act(() => store.getState().setPreferences({ microphoneVolume: 140 }));
    await advance(7000);
    expect(bridge.named('configure_audio')).toHaveLength(1);
    act(() => store.getState().setPreferences({ microphoneId: 'input:microphone' }));
    await flush();
    expect(bridge.named('configure_audio').at(-1)?.args.config).toMatchObject({ microphoneId: 'input:microphone', microphoneVolume: 140 });
  });
});

describe('lifecycle', () => {
  it('removes a downloaded installer once, 15 s after start', async () => {
    const { bridge } = await start();
    await advance(14_999);
    expect(bridge.named('cleanup_update_installer')).toHaveLength(0);
    await advance(1);
    expect(bridge.named('cleanup_update_installer')).toHaveLength(1);
    await advance(60_000);
    expect(bridge.named('cleanup_update_installer')).toHaveLength(1);
  });

  it('tells the shell about the close behaviour at start and on change', async () => {
    const { bridge, store } = await start();
    act(() => store.getState().setPreferences({ closeToTray: false }));
    await flush();
    expect(bridge.named('configure_close_behavior').map((c) => c.args)).toEqual([{ closeToTray: true }, { closeToTray: false }]);
  });

  it('signing out returns to sign-in, shuts audio down and disables the remote', async () => {
    const { bridge, store } = await start({
      token: 't',
      state: onboardedMember({}, { remoteEnabled: true, remoteToken: 'a'.repeat(40), remotePages: [{ id: 'page-1', name: 'Page 1', slots: [1, 2] }] }),
      routes: { 'GET /sounds': () => json(200, { sounds: [sound(1), sound(2)], categories: [] }), 'POST /auth/logout': () => 'down' },
    });
    const lastRemote = () => bridge.named('configure_remote').at(-1)!.args as { enabled: boolean; layout: { pages: { buttons: unknown[] }[] } };
    expect(lastRemote().enabled).toBe(true);
    expect(lastRemote().layout.pages[0].buttons[0]).toMatchObject({ soundId: 1, name: 'Son 1', icon: '🔊', color: null });
    const shutdowns = bridge.named('shutdown_audio').length;
    fireEvent.click(screen.getByRole('button', { name: 'Se déconnecter' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Se connecter' })).toBeInTheDocument();
    expect(bridge.named('shutdown_audio').length).toBe(shutdowns + 1);
    expect(lastRemote().enabled).toBe(false);
    expect(lastRemote().layout.pages[0].buttons).toEqual(Array(20).fill(null));
    expect(store.getState().preferences.remoteEnabled).toBe(true);
  });
});

describe('the sign-in form', () => {
  // The web view keeps no saved user names: after an expired session the form offers the member's own.
  it('offers the last member’s user name after the session expired, and after a restart', async () => {
    const { store } = await start({
      token: 't',
      state: onboardedMember(),
      routes: { 'GET /sync': () => json(401, {}) },
    });
    await act(async () => { await store.getState().syncNow(); });
    await flush();
    expect(screen.getByText('Votre session a expiré.')).toBeInTheDocument();
    expect(screen.getByRole('textbox', { name: 'Identifiant' })).toHaveValue('zoe');
    expect(screen.getByLabelText('Mot de passe')).toHaveValue('');
    expect(screen.getByLabelText('Mot de passe')).toHaveFocus();
    act(() => window.dispatchEvent(new Event('pagehide')));
    const record = localStorage.getItem('quillbarrow.preferences')!;
    cleanup();
    await start({ state: JSON.parse(record).state });
    expect(screen.getByRole('textbox', { name: 'Identifiant' })).toHaveValue('zoe');
  });

  // A password typed at once must never land in the name field, in the clear.
  it.each([
    ['no user name known: in "Identifiant"', {}, 'Identifiant'],
    ['the last user name filled in: in "Mot de passe"', { lastUsername: 'zoe' }, 'Mot de passe'],
  ])('starts the keyboard where the member types next — %s', async (_, state, field) => {
    await start({ state });
    expect(screen.getByLabelText(field)).toHaveFocus();
  });
});

describe('window keys', () => {
  it('Ctrl+F focuses the search, Ctrl+U opens the upload window and Escape closes it', async () => {
    await start({ state: onboardedMember(), shell: false, token: 't' });
    // The release notes of a first start hold the keyboard until they are closed.
    fireEvent.keyDown(window, { key: 'F', ctrlKey: true, shiftKey: true });
    expect(screen.getByRole('button', { name: 'C’est parti !' })).toHaveFocus();
    fireEvent.click(screen.getByRole('button', { name: 'C’est parti !' }));
    fireEvent.keyDown(window, { key: 'F', ctrlKey: true, shiftKey: true });
    expect(screen.getByRole('searchbox', { name: 'Rechercher' })).toHaveFocus();
    fireEvent.keyDown(window, { key: 'u', ctrlKey: true });
    expect(await loaded('dialog', 'Ajouter un son')).toBeInTheDocument();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'Ajouter un son' })).not.toBeInTheDocument();
  });

  it('Ctrl+A selects the text of a field, never the whole window', async () => {
    await start({ state: onboardedMember(), shell: false, token: 't' });
    fireEvent.click(screen.getByRole('button', { name: 'C’est parti !' }));
    const prevented = (target: Element) => !fireEvent.keyDown(target, { key: 'a', ctrlKey: true });
    expect(prevented(document.body)).toBe(true);
    expect(prevented(screen.getByRole('button', { name: 'STOP' }))).toBe(true);
    // In a text field the engine's own "select all" runs.
    expect(prevented(screen.getByRole('searchbox', { name: 'Rechercher' }))).toBe(false);
  });

  it('Ctrl+U on the sign-in page opens the upload window once the board shows', async () => {
    const { store } = await start({ shell: false, routes: { 'POST /auth/login': () => json(200, { token: 'x', user: member }) } });
    fireEvent.keyDown(window, { key: 'U', ctrlKey: true });
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    act(() => store.getState().setPreferences({ onboarded: true }));
    await act(async () => store.getState().login('zoe', 'pw'));
    expect(await loaded('dialog', 'Ajouter un son')).toBeInTheDocument();
  });

  it('a toast leaves after 3.5 s or at a click', async () => {
    const { store } = await start({ state: onboardedMember(), shell: false, token: 't' });
    act(() => {
      store.getState().toast('Un', 'success');
      store.getState().toast('Deux', 'error');
    });
    fireEvent.click(screen.getByRole('button', { name: 'Un' }));
    expect(screen.queryByRole('button', { name: 'Un' })).not.toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Deux' })).toHaveClass('error');
    await advance(3500);
    expect(screen.queryByRole('button', { name: 'Deux' })).not.toBeInTheDocument();
  });
});
