// Global keyboard shortcuts: the text form of a key combination, its capture from a key event, the conflict
// rules, saving a sound's shortcut, and the registration with the desktop shell's global-shortcut plugin.
//
// Text form: upper-case key names joined by "+" without spaces, modifiers first (CTRL, SHIFT, ALT, META), then
// one key named after its physical key: A, DIGIT1, NUMPAD0, F9, SPACE, ARROWUP…

// The least a sound must carry for the shortcut logic (the server's `Sound` fits it).
export interface ShortcutSound {
  id: number;
  name: string;
  shortcut?: string | null;
}

export const SHORTCUT_MESSAGES = {
  usedBySoundPrefix: 'Ce raccourci est déjà utilisé par « ',
  usedBySoundSuffix: ' ».',
  usedByStop: 'Ce raccourci est déjà utilisé pour arrêter tous les sons.',
  ready: 'Raccourci prêt.',
  stopCleared: 'Raccourci d’arrêt désassigné.',
  cleared: 'Raccourci désassigné.',
  activationFailed: 'Le raccourci n’a pas pu être activé.',
  saveFailed: 'Impossible de modifier le raccourci.',
  needsModifier:
    'Ajoutez Ctrl, Alt ou Super à cette touche : seules F1 à F24, le pavé numérique et les touches multimédias peuvent servir seules.',
} as const;

export const BUSY_SAVING = 'Enregistrement du raccourci…';
export const BUSY_REMOVING = 'Suppression du raccourci…';
export const BUSY_ACTIVATING = 'Activation du raccourci…';

export function normalizeShortcut(value: string): string {
  return value
    .trim()
    .toUpperCase()
    .replace(/NUMPAD\s?(\d)/g, 'NUMPAD$1')
    .replace(/\s*\+\s*/g, '+');
}

// The fields of a keyboard event that the capture reads.
export interface KeyLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta']);

// The shortcut text of a key-down, or null for a modifier pressed alone (the capture then waits for the next
// key). The caller prevents the key's default action for every key-down.
export function shortcutFromKey(event: KeyLike): string | null {
  if (MODIFIER_KEYS.has(event.key)) return null;
  const parts: string[] = [];
  if (event.ctrlKey) parts.push('CTRL');
  if (event.shiftKey) parts.push('SHIFT');
  if (event.altKey) parts.push('ALT');
  if (event.metaKey) parts.push('META');
  parts.push(event.code.replace('Numpad', 'NUMPAD').replace('Key', ''));
  return normalizeShortcut(parts.join('+'));
}

// Keys that type nothing, by their name in the text form (the desktop shell's plugin accepts the same list).
const KEYS_TYPING_NOTHING =
  /^(F([1-9]|1\d|2[0-4])|NUMPAD(\d|ADD|SUBTRACT|MULTIPLY|DIVIDE|DECIMAL|ENTER|EQUAL)|AUDIOVOLUME(MUTE|DOWN|UP)|MEDIA(PLAYPAUSE|STOP|TRACKNEXT|TRACKPREVIOUS)|PRINTSCREEN|SCROLLLOCK|PAUSE)$/;

// Whether a combination would take a key that types (or edits, or moves through text) from every other
// application: no Ctrl, Alt or Super, and a key other than F1–F24, the keypad and the media keys. Shift does not
// count, as Shift+A still types "A". The desktop shell refuses to grab such a combination.
export function takesTypingKey(shortcut: string): boolean {
  const parts = normalizeShortcut(shortcut).split('+');
  const key = parts.pop() ?? '';
  if (parts.some((part) => part === 'CTRL' || part === 'ALT' || part === 'META')) return false;
  return !KEYS_TYPING_NOTHING.test(key);
}

// The first sound, in library order, other than exceptId, whose shortcut is the same combination.
export function shortcutConflict<S extends ShortcutSound>(
  sounds: readonly S[],
  shortcut: string,
  exceptId?: number | null,
): S | undefined {
  const candidate = normalizeShortcut(shortcut);
  return sounds.find(
    (sound) => sound.id !== exceptId && !!sound.shortcut && normalizeShortcut(sound.shortcut) === candidate,
  );
}

// Whose shortcut is being recorded: one sound, or the "stop all sounds" preference.
export type ShortcutTarget = { kind: 'stop' } | { kind: 'sound'; id: number };

export type CaptureOutcome =
  | { kind: 'wait' } // a modifier alone: nothing recorded yet
  | { kind: 'refused'; message: string } // shown as an error toast; recording goes on
  | { kind: 'stop'; shortcut: string } // becomes the stop shortcut
  | { kind: 'sound'; id: number; shortcut: string }; // saved with assignShortcut

// What a key pressed during recording means for the given target.
export function captureShortcut(
  event: KeyLike,
  target: ShortcutTarget,
  sounds: readonly ShortcutSound[],
  stopShortcut: string,
): CaptureOutcome {
  const text = shortcutFromKey(event);
  if (text === null) return { kind: 'wait' };
  if (takesTypingKey(text)) return { kind: 'refused', message: SHORTCUT_MESSAGES.needsModifier };
  const used = shortcutConflict(sounds, text, target.kind === 'sound' ? target.id : undefined);
  if (used) {
    return {
      kind: 'refused',
      message: SHORTCUT_MESSAGES.usedBySoundPrefix + used.name + SHORTCUT_MESSAGES.usedBySoundSuffix,
    };
  }
  if (target.kind === 'sound' && text === normalizeShortcut(stopShortcut)) {
    return { kind: 'refused', message: SHORTCUT_MESSAGES.usedByStop };
  }
  return target.kind === 'stop' ? { kind: 'stop', shortcut: text } : { kind: 'sound', id: target.id, shortcut: text };
}

// What saving a sound's shortcut needs from the store and the server client.
export interface AssignShortcutDeps {
  setBusyMessage(message: string | null): void;
  // PUT /shortcuts/{id} with {shortcut}.
  setShortcut(id: number, shortcut: string | null): Promise<unknown>;
  // Writes the saved shortcut into the library entry of that id (no shortcut for null).
  applyShortcut(id: number, shortcut: string | null): void;
  toast(message: string, kind: 'success' | 'error' | 'info'): void;
}

// Saves a sound's shortcut on the server. On success the busy message becomes "Activation du raccourci…",
// which the registration that follows the library change clears; on failure the busy message is cleared,
// the error is toasted and passed on to the caller.
export async function assignShortcut(deps: AssignShortcutDeps, id: number, shortcut: string | null): Promise<void> {
  deps.setBusyMessage(shortcut === null ? BUSY_REMOVING : BUSY_SAVING);
  try {
    await deps.setShortcut(id, shortcut);
  } catch (error) {
    deps.setBusyMessage(null);
    deps.toast(SHORTCUT_MESSAGES.saveFailed, 'error');
    throw error;
  }
  // The activation message is in place before the library changes, so that the registration that the change
  // triggers finds it and reports its outcome.
  deps.setBusyMessage(BUSY_ACTIVATING);
  deps.applyShortcut(id, shortcut);
}

// ---------------------------------------------------------------------------------------------------------
// Registration

export interface ShortcutEvent {
  state: 'Pressed' | 'Released';
}

// The desktop shell's global-shortcut plugin.
export interface GlobalShortcutPlugin {
  register(accelerator: string, handler: (event: ShortcutEvent) => void): Promise<void>;
  unregisterAll(): Promise<void>;
}

interface Binding {
  accelerator: string;
  soundId: number | null; // null: the stop shortcut
}

// The combinations to register: each sound's shortcut, the first sound in library order keeping a combination
// that several carry, and the stop shortcut last, which always keeps its combination (a sound carrying the same
// one is left out rather than making the stop shortcut fail).
export function shortcutBindings(sounds: readonly ShortcutSound[], stopShortcut: string): Binding[] {
  const stop = normalizeShortcut(stopShortcut);
  const taken = new Set<string>(stop ? [stop] : []);
  const bindings: Binding[] = [];
  for (const sound of sounds) {
    if (!sound.shortcut) continue;
    const accelerator = normalizeShortcut(sound.shortcut);
    if (!accelerator || taken.has(accelerator)) continue;
    taken.add(accelerator);
    bindings.push({ accelerator, soundId: sound.id });
  }
  if (stop) bindings.push({ accelerator: stop, soundId: null });
  return bindings;
}

const bindingKey = (b: Binding) => `${b.accelerator}=${b.soundId ?? 'stop'}`;

// Which combination calls what, whatever the library's order.
function signatureOf(bindings: readonly Binding[]): string {
  return JSON.stringify(bindings.map(bindingKey).sort());
}

export interface ShortcutRegistrar<S extends ShortcutSound> {
  // Mirrors the library's shortcuts and the stop shortcut in the plugin. Resolves once every combination has
  // been tried; rejects with the first refusal (the others stay registered, the stop shortcut included).
  register(sounds: readonly S[], stopShortcut: string, onPlay: (sound: S) => void, onStop: () => void): Promise<void>;
  // Removes every global shortcut of the application.
  clear(): Promise<void>;
}

// Registration runs are serialised: a run starts only when the previous one has ended, so an "unregister all"
// never lands between the registrations of another run. A run whose combinations equal what is already
// registered leaves the plugin alone. A run that only adds combinations to those registered (a combination
// refused by the last run is tried again at every call) registers just those: the others are never released
// for a moment, so a press is not lost, nor handed to the focused program, while the plugin refuses one
// combination again and again (a key that types, a desktop offering none). Any other change unregisters all
// first. A press looks its sound up by id in the library of the latest call, so a handler never plays an
// outdated copy of a sound, and a sound gone from the library plays nothing.
// `plugin` returns null outside the desktop shell, where both operations do nothing.
export function createShortcutRegistrar<S extends ShortcutSound>(
  plugin: () => GlobalShortcutPlugin | null,
): ShortcutRegistrar<S> {
  let queue: Promise<unknown> = Promise.resolve();
  let registered: string | null = null; // signature of the bindings in place; null when unknown
  let held: Set<string> | null = null; // bindings registered since the last "unregister all"; null when unknown
  let latest: { sounds: readonly S[]; onPlay: (sound: S) => void; onStop: () => void } | null = null;

  const enqueue = (run: () => Promise<void>): Promise<void> => {
    const next = queue.then(run);
    queue = next.catch(() => undefined);
    return next;
  };

  const handlerFor = (soundId: number | null) => (event: ShortcutEvent) => {
    if (event.state !== 'Pressed' || !latest) return;
    if (soundId === null) {
      latest.onStop();
      return;
    }
    const sound = latest.sounds.find((s) => s.id === soundId);
    if (sound) latest.onPlay(sound);
  };

  return {
    register(sounds, stopShortcut, onPlay, onStop) {
      const shell = plugin();
      if (!shell) return Promise.resolve();
      latest = { sounds, onPlay, onStop };
      const bindings = shortcutBindings(sounds, stopShortcut);
      const signature = signatureOf(bindings);
      return enqueue(async () => {
        if (registered === signature) return;
        registered = null;
        const wanted = new Set(bindings.map(bindingKey));
        if (held === null || [...held].some((key) => !wanted.has(key))) {
          held = null;
          await shell.unregisterAll();
          held = new Set();
        }
        let firstError: unknown = undefined;
        let failed = false;
        for (const binding of bindings) {
          if (held.has(bindingKey(binding))) continue;
          try {
            await shell.register(binding.accelerator, handlerFor(binding.soundId));
            held.add(bindingKey(binding));
          } catch (error) {
            if (!failed) firstError = error;
            failed = true;
          }
        }
        if (failed) throw firstError;
        registered = signature;
      });
    },
    clear() {
      const shell = plugin();
      if (!shell) return Promise.resolve();
      latest = null;
      return enqueue(async () => {
        registered = null;
        held = null;
        await shell.unregisterAll();
      });
    },
  };
}
