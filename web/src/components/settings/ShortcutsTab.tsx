// Global keyboard shortcuts: the master switch, the stop shortcut and one row per sound. On a desktop that offers
// no global shortcuts (a Wayland desktop whose portal lacks them) the tab says so, and the list is shown inactive;
// the shortcuts can still be edited (a sound's shortcut is the member's, on every computer).
import { Keyboard, TriangleAlert, X } from 'lucide-react';
import { useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent } from 'react';
import {
  boundTrigger,
  shortcutsStateVersion,
  shortcutsUnavailable,
  subscribeShortcutsState,
} from '../../platform/globalShortcut';
import { sortSounds } from '../../services/library/views';
import { assignSoundShortcut } from '../../services/shortcuts/assign';
import {
  captureShortcut,
  normalizeShortcut,
  SHORTCUT_MESSAGES,
  type ShortcutTarget,
} from '../../services/shortcuts/shortcuts';
import { useAppStore } from '../../stores/appStore';
import { Setting, TabHeading, Toggle } from './controls';

const RECORDING_LABEL = 'Appuyez sur les touches…';
const UNAVAILABLE_TITLE = 'Ce bureau ne propose pas de raccourcis globaux : aucun raccourci n’est actif.';
const UNAVAILABLE_LINE =
  'Ils fonctionnent dans une session X11, ou sous Wayland quand le portail du bureau les prend en charge. Vos raccourcis restent enregistrés.';

type RowKey = 'stop' | number;

const rowKey = (target: ShortcutTarget): RowKey => (target.kind === 'stop' ? 'stop' : target.id);

export function ShortcutsTab({ assign = assignSoundShortcut }: { assign?: (id: number, shortcut: string | null) => Promise<void> }) {
  const library = useAppStore((s) => s.sounds);
  // Listed by name: the library's own order changes with every sync and start.
  const sounds = useMemo(() => sortSounds(library, 'name'), [library]);
  const busyMessage = useAppStore((s) => s.busyMessage);
  const enabled = useAppStore((s) => s.preferences.shortcutsEnabled);
  const stopShortcut = useAppStore((s) => s.preferences.stopShortcut);
  const setPreferences = useAppStore((s) => s.setPreferences);
  const toast = useAppStore((s) => s.toast);
  const [recording, setRecording] = useState<RowKey | null>(null);
  const buttons = useRef(new Map<RowKey, HTMLButtonElement>());
  const locked = !enabled || busyMessage !== null;
  // Where the desktop bound other keys than the recorded combination (portal), its keys are the ones shown.
  useSyncExternalStore(subscribeShortcutsState, shortcutsStateVersion);
  const unavailable = useSyncExternalStore(subscribeShortcutsState, shortcutsUnavailable) !== null;
  const shown = (shortcut: string | undefined) => (shortcut ? boundTrigger(normalizeShortcut(shortcut)) || shortcut : shortcut);

  const record = (target: ShortcutTarget) => {
    const key = rowKey(target);
    setRecording(key);
    buttons.current.get(key)?.focus();
  };

  // A key pressed while an assign button has the focus belongs to that button's row.
  const onKeyDown = (target: ShortcutTarget) => (event: KeyboardEvent<HTMLButtonElement>) => {
    event.preventDefault();
    const state = useAppStore.getState();
    const outcome = captureShortcut(event, target, state.sounds, state.preferences.stopShortcut);
    switch (outcome.kind) {
      case 'wait':
        return;
      case 'refused':
        toast(outcome.message, 'error');
        return;
      case 'stop':
        setPreferences({ stopShortcut: outcome.shortcut });
        setRecording(null);
        toast(SHORTCUT_MESSAGES.ready, 'success');
        return;
      case 'sound': {
        if (!useAppStore.getState().sounds.some((s) => s.id === outcome.id)) return;
        setRecording(null);
        assign(outcome.id, outcome.shortcut).catch(() => undefined);
      }
    }
  };

  const clearStop = () => {
    setPreferences({ stopShortcut: '' });
    setRecording(null);
    toast(SHORTCUT_MESSAGES.stopCleared, 'success');
  };

  const clearSound = (id: number) => {
    setRecording(null);
    assign(id, null).then(
      () => toast(SHORTCUT_MESSAGES.cleared, 'success'),
      () => undefined,
    );
  };

  const row = (target: ShortcutTarget, title: string, shortcut: string | undefined, onClear: () => void) => {
    const key = rowKey(target);
    const isRecording = recording === key;
    const label = isRecording ? RECORDING_LABEL : shown(shortcut) || 'Assigner';
    return (
      <Setting key={key} title={title}>
        <button
          type="button"
          ref={(element) => {
            if (element) buttons.current.set(key, element);
            else buttons.current.delete(key);
          }}
          className={`button button-secondary shortcut-key${isRecording ? ' recording' : shortcut ? '' : ' unset'}`}
          aria-label={`${title} : ${label}`}
          disabled={locked}
          onClick={() => record(target)}
          onKeyDown={onKeyDown(target)}
        >
          {label}
        </button>
        {shortcut && (
          <button
            type="button"
            className="icon-button shortcut-clear"
            title="Désassigner"
            aria-label={`Désassigner ${title}`}
            disabled={locked}
            onClick={onClear}
          >
            <X size={16} aria-hidden="true" />
          </button>
        )}
      </Setting>
    );
  };

  return (
    <section className="settings-tab" aria-label="Raccourcis">
      <TabHeading title="Raccourcis globaux" line="Ils fonctionnent même lorsque QuillBarrow est en arrière-plan." />
      {unavailable && (
        <div className="info-box shortcut-unavailable" role="status">
          <TriangleAlert size={18} aria-hidden="true" />
          <p>
            <strong>{UNAVAILABLE_TITLE}</strong> {UNAVAILABLE_LINE}
          </p>
        </div>
      )}
      <Setting
        className="shortcut-master"
        title={
          <>
            <Keyboard size={16} aria-hidden="true" /> Activer les raccourcis globaux
          </>
        }
        description="Désactivez-les temporairement pour récupérer immédiatement les touches dans vos jeux ou logiciels."
      >
        <Toggle
          label="Activer les raccourcis globaux"
          value={enabled}
          onChange={(shortcutsEnabled) => setPreferences({ shortcutsEnabled })}
        />
      </Setting>
      <div
        className={`shortcut-list settings-group${enabled ? '' : ' disabled'}${unavailable ? ' inactive' : ''}`}
      >
        {row({ kind: 'stop' }, 'Arrêter tous les sons', stopShortcut, clearStop)}
        {sounds.map((sound) => row({ kind: 'sound', id: sound.id }, sound.name, sound.shortcut, () => clearSound(sound.id)))}
      </div>
    </section>
  );
}
