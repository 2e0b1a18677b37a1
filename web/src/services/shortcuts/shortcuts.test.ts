import { describe, expect, it, vi } from 'vitest';
import {
  assignShortcut,
  captureShortcut,
  createShortcutRegistrar,
  normalizeShortcut,
  shortcutConflict,
  shortcutFromKey,
  takesTypingKey,
  type GlobalShortcutPlugin,
  type KeyLike,
  type ShortcutEvent,
  type ShortcutSound,
} from './shortcuts';

const key = (code: string, mods: Partial<KeyLike> = {}, keyName = 'x'): KeyLike => ({
  key: keyName,
  code,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
});

describe('normalizeShortcut', () => {
  it.each([
    ['  ctrl + numpad 5  ', 'CTRL+NUMPAD5'],
    ['numpad0', 'NUMPAD0'],
    ['Numpad\t7', 'NUMPAD7'],
    ['NUMPAD  7', 'NUMPAD  7'], // only one blank is folded
    ['shift+ alt +f9', 'SHIFT+ALT+F9'],
    ['', ''],
  ])('%j → %j', (input, expected) => {
    expect(normalizeShortcut(input)).toBe(expected);
  });
});

describe('shortcutFromKey', () => {
  it.each<[string, KeyLike, string | null]>([
    ['Ctrl+Shift+A', key('KeyA', { ctrlKey: true, shiftKey: true }, 'A'), 'CTRL+SHIFT+A'],
    ['Control alone', key('ControlLeft', { ctrlKey: true }, 'Control'), null],
    ['Shift alone with Control held', key('ShiftLeft', { ctrlKey: true, shiftKey: true }, 'Shift'), null],
    ['keypad 0', key('Numpad0', {}, '0'), 'NUMPAD0'],
    ['keypad plus', key('NumpadAdd', {}, '+'), 'NUMPADADD'],
    ['main-block 1', key('Digit1', {}, '1'), 'DIGIT1'],
    ['F9', key('F9', {}, 'F9'), 'F9'],
    ['every modifier in order', key('Space', { metaKey: true, altKey: true, shiftKey: true, ctrlKey: true }, ' '), 'CTRL+SHIFT+ALT+META+SPACE'],
    ['arrow', key('ArrowUp', {}, 'ArrowUp'), 'ARROWUP'],
  ])('%s', (_name, event, expected) => {
    expect(shortcutFromKey(event)).toBe(expected);
  });
});

const sound = (id: number, name: string, shortcut?: string | null): ShortcutSound => ({ id, name, shortcut });
const library = [sound(1, 'Klaxon', 'ctrl + numpad 5'), sound(2, 'Rire', ''), sound(3, 'Cri', 'F9'), sound(4, 'Bis', 'f9')];

describe('shortcutConflict', () => {
  it.each<[string, string, number | undefined, number | undefined]>([
    ['a stored "ctrl + numpad 5" clashes with CTRL+NUMPAD5', 'CTRL+NUMPAD5', undefined, 1],
    ['a sound may take its own shortcut again', 'CTRL+NUMPAD5', 1, undefined],
    ['the first sound in library order wins', 'F9', undefined, 3],
    ['excluding the first finds the next', 'F9', 3, 4],
    ['an empty shortcut never clashes', '', undefined, undefined],
    ['free combination', 'CTRL+A', undefined, undefined],
  ])('%s', (_name, candidate, exceptId, expected) => {
    expect(shortcutConflict(library, candidate, exceptId)?.id).toBe(expected);
  });
});

describe('captureShortcut', () => {
  const stop = 'numpad 0';
  it.each([
    ['modifier alone waits', key('AltLeft', { altKey: true }, 'Alt'), { kind: 'sound', id: 2 } as const, { kind: 'wait' }],
    [
      'the stop target against every sound',
      key('F9', {}, 'F9'),
      { kind: 'stop' } as const,
      { kind: 'refused', message: 'Ce raccourci est déjà utilisé par « Cri ».' },
    ],
    [
      'a sound target against another sound',
      key('Numpad5', { ctrlKey: true }, '5'),
      { kind: 'sound', id: 2 } as const,
      { kind: 'refused', message: 'Ce raccourci est déjà utilisé par « Klaxon ».' },
    ],
    [
      'a sound target against the stop shortcut',
      key('Numpad0', {}, '0'),
      { kind: 'sound', id: 2 } as const,
      { kind: 'refused', message: 'Ce raccourci est déjà utilisé pour arrêter tous les sons.' },
    ],
    ['a sound re-taking its own shortcut', key('Numpad5', { ctrlKey: true }, '5'), { kind: 'sound', id: 1 } as const, { kind: 'sound', id: 1, shortcut: 'CTRL+NUMPAD5' }],
    ['the stop target re-taking its own shortcut', key('Numpad0', {}, '0'), { kind: 'stop' } as const, { kind: 'stop', shortcut: 'NUMPAD0' }],
    ['a free combination for a sound', key('KeyA', { ctrlKey: true, shiftKey: true }, 'A'), { kind: 'sound', id: 2 } as const, { kind: 'sound', id: 2, shortcut: 'CTRL+SHIFT+A' }],
  ])('%s', (_name, event, target, expected) => {
    expect(captureShortcut(event, target, library, stop)).toEqual(expected);
  });

  // Alone, or with Shift only, a key that types is refused before anything else, whatever the target; the
  // recording goes on. Keys that type nothing, and any key with Ctrl, Alt or Super, go on to the conflicts.
  it.each<[string, KeyLike, ReturnType<typeof captureShortcut>['kind']]>([
    ['a letter', key('KeyA', {}, 'a'), 'refused'],
    ['Shift and a letter', key('KeyA', { shiftKey: true }, 'A'), 'refused'],
    ['a digit of the main block', key('Digit1', {}, '1'), 'refused'],
    ['space', key('Space', {}, ' '), 'refused'],
    ['Enter', key('Enter', {}, 'Enter'), 'refused'],
    ['an arrow', key('ArrowUp', {}, 'ArrowUp'), 'refused'],
    ['Escape', key('Escape', {}, 'Escape'), 'refused'],
    ['AltGr (no modifier the desktop knows)', key('AltRight', {}, 'AltGraph'), 'refused'],
    ['F24', key('F24', {}, 'F24'), 'sound'],
    ['Shift and F5', key('F5', { shiftKey: true }, 'F5'), 'sound'],
    ['the keypad', key('NumpadMultiply', {}, '*'), 'sound'],
    ['a media key', key('MediaPlayPause', {}, 'MediaPlayPause'), 'sound'],
    ['Ctrl and a letter', key('KeyA', { ctrlKey: true }, 'a'), 'sound'],
    ['Alt and a digit', key('Digit1', { altKey: true }, '1'), 'sound'],
    ['Super and space', key('Space', { metaKey: true }, ' '), 'sound'],
  ])('%s', (_name, event, kind) => {
    const outcome = captureShortcut(event, { kind: 'sound', id: 2 }, [sound(9, 'Autre', 'A')], '');
    expect(outcome.kind).toBe(kind);
    if (outcome.kind === 'refused') {
      expect(outcome.message).toBe(
        'Ajoutez Ctrl, Alt ou Super à cette touche : seules F1 à F24, le pavé numérique et les touches multimédias peuvent servir seules.',
      );
    }
  });

  it('judges stored texts as the desktop shell does', () => {
    const cases: [string, boolean][] = [
      ['a', true],
      ['shift + a', true],
      ['SPACE', true],
      ['F25', true], // not a key the desktop knows either
      ['NUMPADCOMMA', true],
      ['numpad 0', false],
      ['f12', false],
      ['SHIFT+PAUSE', false],
      ['AUDIOVOLUMEUP', false],
      ['ctrl+a', false],
      ['META+ENTER', false],
    ];
    expect(cases.map(([text]) => [text, takesTypingKey(text)])).toEqual(cases);
  });

  it('accepts any combination for a sound when there is no stop shortcut', () => {
    expect(captureShortcut(key('Numpad0'), { kind: 'sound', id: 2 }, library, '')).toEqual({
      kind: 'sound',
      id: 2,
      shortcut: 'NUMPAD0',
    });
  });
});

describe('assignShortcut', () => {
  function deps(result: Promise<unknown>) {
    const log: string[] = [];
    return {
      log,
      setBusyMessage: (m: string | null) => log.push(`busy:${m}`),
      setShortcut: vi.fn(() => result),
      applyShortcut: (id: number, s: string | null) => log.push(`apply:${id}:${s}`),
      toast: (m: string, kind: string) => log.push(`toast:${kind}:${m}`),
    };
  }

  it.each([
    ['saving', 'F2', ['busy:Enregistrement du raccourci…', 'busy:Activation du raccourci…', 'apply:7:F2']],
    ['removing', null, ['busy:Suppression du raccourci…', 'busy:Activation du raccourci…', 'apply:7:null']],
  ])('%s: busy messages in order', async (_name, shortcut, expected) => {
    const d = deps(Promise.resolve(null));
    await assignShortcut(d, 7, shortcut);
    expect(d.setShortcut).toHaveBeenCalledWith(7, shortcut);
    expect(d.log).toEqual(expected);
  });

  it('a refusal clears the busy message, toasts and passes the failure on without touching the library', async () => {
    const failure = { message: 'Le serveur rencontre un problème.', status: 500 };
    const d = deps(Promise.reject(failure));
    await expect(assignShortcut(d, 7, 'F2')).rejects.toBe(failure);
    expect(d.log).toEqual([
      'busy:Enregistrement du raccourci…',
      'busy:null',
      'toast:error:Impossible de modifier le raccourci.',
    ]);
  });
});

// A fake of the shell's plugin that behaves like the native layer: one registration per combination.
class FakePlugin implements GlobalShortcutPlugin {
  calls: string[] = [];
  handlers = new Map<string, (event: ShortcutEvent) => void>();
  refuse = new Set<string>();
  async register(accelerator: string, handler: (event: ShortcutEvent) => void) {
    this.calls.push(`register:${accelerator}`);
    await Promise.resolve();
    if (this.refuse.has(accelerator) || this.handlers.has(accelerator)) throw `Raccourci déjà enregistré : ${accelerator}`;
    this.handlers.set(accelerator, handler);
  }
  async unregisterAll() {
    this.calls.push('unregisterAll');
    await Promise.resolve();
    this.handlers.clear();
  }
  press(accelerator: string, state: ShortcutEvent['state'] = 'Pressed') {
    this.handlers.get(accelerator)?.({ state });
  }
}

describe('shortcut registration', () => {
  function setup() {
    const plugin = new FakePlugin();
    const registrar = createShortcutRegistrar<ShortcutSound>(() => plugin);
    const played: string[] = [];
    const onPlay = (s: ShortcutSound) => played.push(s.name);
    const onStop = () => played.push('STOP');
    return { plugin, registrar, played, onPlay, onStop };
  }

  it('unregisters first, registers the sounds, then the stop shortcut; releases are ignored', async () => {
    const { plugin, registrar, played, onPlay, onStop } = setup();
    await registrar.register([sound(1, 'Klaxon', 'ctrl + numpad 5'), sound(2, 'Rire')], 'numpad0', onPlay, onStop);
    expect(plugin.calls).toEqual(['unregisterAll', 'register:CTRL+NUMPAD5', 'register:NUMPAD0']);
    plugin.press('CTRL+NUMPAD5', 'Released');
    plugin.press('NUMPAD0', 'Released');
    expect(played).toEqual([]);
    plugin.press('CTRL+NUMPAD5');
    plugin.press('NUMPAD0');
    expect(played).toEqual(['Klaxon', 'STOP']);
  });

  it('an empty stop shortcut registers only the sounds', async () => {
    const { plugin, registrar, onPlay, onStop } = setup();
    await registrar.register([sound(3, 'Cri', 'F9')], '', onPlay, onStop);
    expect(plugin.calls).toEqual(['unregisterAll', 'register:F9']);
  });

  it('de-duplicates combinations, and the stop shortcut keeps its own when a sound carries it', async () => {
    const { plugin, registrar, played, onPlay, onStop } = setup();
    const sounds = [sound(1, 'A', 'F9'), sound(2, 'B', 'f9'), sound(3, 'C', 'numpad 0')];
    await registrar.register(sounds, 'NUMPAD0', onPlay, onStop);
    expect(plugin.calls).toEqual(['unregisterAll', 'register:F9', 'register:NUMPAD0']);
    plugin.press('F9');
    plugin.press('NUMPAD0');
    expect(played).toEqual(['A', 'STOP']);
  });

  it('a refused sound shortcut still lets the others and the stop shortcut register, then rejects', async () => {
    const { plugin, registrar, played, onPlay, onStop } = setup();
    plugin.refuse.add('F1');
    const run = registrar.register([sound(1, 'A', 'F1'), sound(2, 'B', 'F2')], 'NUMPAD0', onPlay, onStop);
    await expect(run).rejects.toBe('Raccourci déjà enregistré : F1');
    expect(plugin.calls).toEqual(['unregisterAll', 'register:F1', 'register:F2', 'register:NUMPAD0']);
    plugin.press('F2');
    plugin.press('NUMPAD0');
    expect(played).toEqual(['B', 'STOP']);
  });

  it('a refused combination is tried again by every call, alone: the others are never released meanwhile', async () => {
    const { plugin, registrar, played, onPlay, onStop } = setup();
    plugin.refuse.add('A');
    const sounds = [sound(1, 'Lettre', 'A'), sound(2, 'B', 'F2')];
    await expect(registrar.register(sounds, 'NUMPAD0', onPlay, onStop)).rejects.toBeDefined();
    // Every library change (a play records its time) calls again with the same set.
    for (let i = 0; i < 2; i += 1) {
      plugin.calls = [];
      await expect(registrar.register([...sounds], 'NUMPAD0', onPlay, onStop)).rejects.toBeDefined();
      expect(plugin.calls).toEqual(['register:A']);
    }
    // A combination added meanwhile is registered on its own too.
    plugin.calls = [];
    await expect(registrar.register([...sounds, sound(3, 'C', 'F3')], 'NUMPAD0', onPlay, onStop)).rejects.toBeDefined();
    expect(plugin.calls).toEqual(['register:A', 'register:F3']);
    plugin.press('F2');
    plugin.press('F3');
    plugin.press('NUMPAD0');
    expect(played).toEqual(['B', 'C', 'STOP']);
    // Accepted at last: the set is complete, and the next call with it leaves the plugin alone.
    plugin.refuse.clear();
    plugin.calls = [];
    await registrar.register([...sounds, sound(3, 'C', 'F3')], 'NUMPAD0', onPlay, onStop);
    await registrar.register([...sounds, sound(3, 'C', 'F3')], 'NUMPAD0', onPlay, onStop);
    expect(plugin.calls).toEqual(['register:A']);
    // A combination removed or given to another target starts from scratch.
    plugin.calls = [];
    await registrar.register([sound(2, 'B', 'F2')], 'NUMPAD0', onPlay, onStop);
    expect(plugin.calls).toEqual(['unregisterAll', 'register:F2', 'register:NUMPAD0']);
  });

  it('serialises overlapping runs so that no unregister lands inside another run', async () => {
    const { plugin, registrar, onPlay, onStop } = setup();
    const first = registrar.register([sound(1, 'A', 'F1'), sound(2, 'B', 'F2')], 'NUMPAD0', onPlay, onStop);
    const second = registrar.register([sound(1, 'A', 'F3')], 'NUMPAD0', onPlay, onStop);
    await Promise.all([first, second]);
    expect(plugin.calls).toEqual([
      'unregisterAll',
      'register:F1',
      'register:F2',
      'register:NUMPAD0',
      'unregisterAll',
      'register:F3',
      'register:NUMPAD0',
    ]);
    expect([...plugin.handlers.keys()]).toEqual(['F3', 'NUMPAD0']);
  });

  it('leaves the plugin alone when the set is unchanged, and plays the newest copy of the sound by id', async () => {
    const { plugin, registrar, played, onPlay, onStop } = setup();
    await registrar.register([sound(1, 'Ancien nom', 'F1'), sound(2, 'B', 'F2')], 'NUMPAD0', onPlay, onStop);
    plugin.calls = [];
    await registrar.register([sound(2, 'B', 'F2'), sound(1, 'Nouveau nom', 'F1')], 'numpad 0', onPlay, onStop);
    expect(plugin.calls).toEqual([]); // only the order changed, not the set
    plugin.press('F1');
    expect(played).toEqual(['Nouveau nom']);
    await registrar.register([sound(1, 'Nouveau nom', 'F1')], 'NUMPAD0', onPlay, onStop);
    expect(plugin.calls).toEqual(['unregisterAll', 'register:F1', 'register:NUMPAD0']);
  });

  it('a sound gone from the library plays nothing', async () => {
    const { plugin, registrar, played, onPlay, onStop } = setup();
    await registrar.register([sound(1, 'A', 'F1'), sound(2, 'B', 'F2')], '', onPlay, onStop);
    // F2 moves to sound 3: a change of set, so F2 is registered anew for sound 3.
    await registrar.register([sound(1, 'A', 'F1'), sound(3, 'C', 'F2')], '', onPlay, onStop);
    plugin.press('F2');
    expect(played).toEqual(['C']);
  });

  it('clearing removes everything, and the next registration registers again', async () => {
    const { plugin, registrar, played, onPlay, onStop } = setup();
    const sounds = [sound(1, 'A', 'F1')];
    await registrar.register(sounds, 'NUMPAD0', onPlay, onStop);
    const handler = plugin.handlers.get('F1')!;
    await registrar.clear();
    expect(plugin.handlers.size).toBe(0);
    handler({ state: 'Pressed' }); // a press already on its way when the shortcuts went off
    expect(played).toEqual([]);
    plugin.calls = [];
    await registrar.register(sounds, 'NUMPAD0', onPlay, onStop);
    expect(plugin.calls).toEqual(['unregisterAll', 'register:F1', 'register:NUMPAD0']);
  });

  it('does nothing outside the desktop shell', async () => {
    const registrar = createShortcutRegistrar<ShortcutSound>(() => null);
    await expect(registrar.register([sound(1, 'A', 'F1')], 'NUMPAD0', () => {}, () => {})).resolves.toBeUndefined();
    await expect(registrar.clear()).resolves.toBeUndefined();
  });
});
