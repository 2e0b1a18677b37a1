// One pad: plays on click, Enter or Space; carries the favourite mark, the shortcut and a menu of actions.
import { Check, Download, Heart, MoreHorizontal, Pencil, Play, Square, Trash2, Volume2 } from 'lucide-react';
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode, type SyntheticEvent } from 'react';
import { createPortal } from 'react-dom';
import { api } from '../../services/api/client';
import { describeError } from '../../services/errors';
import { categoryMap } from '../../services/library/categories';
import { mediaMp3Tools, saveSoundAsMp3, shellFiles } from '../../services/library/files';
import { canDelete, categoryOf, formatDuration } from '../../services/library/views';
import { useAppStore } from '../../stores/appStore';
import type { Sound } from '../../types';
import { Button } from '../ui/Button';
import { Modal } from '../ui/Modal';
import { EditSoundModal } from './EditSoundModal';
import { SoundArtwork } from './SoundArtwork';
import { SoundVolumeModal } from './SoundVolumeModal';

export interface SoundCardProps {
  sound: Sound;
  selecting?: boolean;
  selected?: boolean;
  selectable?: boolean;
  isNew?: boolean;
  onSelect?: (id: number) => void;
  // Told when the pad starts and stops holding an open menu or dialog for its sound.
  onHold?: (id: number, holding: boolean) => void;
}

type Dialog = 'volume' | 'edit' | 'delete' | null;

const stop = (event: SyntheticEvent) => event.stopPropagation();

// A pad's icons, made once: a pad that changes sound or state leaves them as they are.
const HEART = <Heart size={15} fill="none" />;
const HEART_FILLED = <Heart size={15} fill="currentColor" />;
const MENU_ICON = <MoreHorizontal size={17} />;

// A press that closes a menu does nothing else: the click that ends it (on a pad, a button…) is stopped before
// it reaches the page. The guard goes right after the release, so a press released elsewhere (no click) leaves
// the next click alone.
function swallowClickOfThisPress() {
  const swallow = (event: Event) => {
    event.stopPropagation();
    event.preventDefault();
  };
  const release = () => setTimeout(() => window.removeEventListener('click', swallow, true), 0);
  window.addEventListener('click', swallow, true);
  window.addEventListener('mouseup', release, { capture: true, once: true });
}

// Menus and dialogs live at the document's top: a pad clips its content and moves on hover. Events inside them
// never reach the pad.
function Layer({ children }: { children: ReactNode }) {
  return createPortal(
    <div className="card-layer" onClick={stop} onKeyDown={stop} onMouseDown={stop}>
      {children}
    </div>,
    document.body,
  );
}

export const SoundCard = memo(function SoundCard({
  sound,
  selecting = false,
  selected = false,
  selectable = true,
  isNew = false,
  onSelect,
  onHold,
}: SoundCardProps) {
  const id = sound.id;
  const playing = useAppStore((s) => s.playingIds.includes(id));
  const duration = useAppStore((s) => s.playbackDurations[id]);
  const token = useAppStore((s) => s.playbackTokens[id]);
  const user = useAppStore((s) => s.user);
  const categories = useAppStore((s) => s.categories);
  const [menuAt, setMenuAt] = useState<{ top: number; right: number } | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const menuButton = useRef<HTMLButtonElement>(null);
  // A pad handed on to another sound (see SoundGrid) starts over as a new pad would: no menu, no dialog.
  const [shownId, setShownId] = useState(id);
  if (shownId !== id) {
    setShownId(id);
    setMenuAt(null);
    setDialog(null);
  }
  const holding = menuAt !== null || dialog !== null;
  useLayoutEffect(() => {
    if (!holding || !onHold) return;
    onHold(id, true);
    return () => onHold(id, false);
  }, [holding, id, onHold]);

  const category = categoryOf(sound, categoryMap(categories));
  const deletable = canDelete(user, sound);
  const duration_ = formatDuration(sound.duration);
  const details = [sound.uploadedBy?.displayName ?? '', category?.name ?? 'Sans catégorie', ...(duration_ ? [duration_] : [])];

  const activate = () => {
    if (selecting) {
      if (selectable) onSelect?.(id);
      return;
    }
    void useAppStore.getState().play(sound);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      activate();
    }
  };

  const toggleMenu = (event: SyntheticEvent) => {
    event.stopPropagation();
    if (selecting) return;
    if (menuAt) {
      setMenuAt(null);
      return;
    }
    const box = menuButton.current!.getBoundingClientRect();
    setMenuAt({ top: box.bottom + 6, right: Math.max(8, window.innerWidth - box.right) });
  };

  const closeMenu = useCallback(() => setMenuAt(null), []);

  const classes = ['sound-card'];
  if (playing) classes.push('playing');
  if (selected) classes.push('selected');
  if (selecting) classes.push('selecting');
  if (selecting && !selectable) classes.push('unselectable');

  return (
    <div
      className={classes.join(' ')}
      role="button"
      tabIndex={0}
      aria-label={`${selecting ? 'Sélectionner' : 'Jouer'} ${sound.name}`}
      aria-pressed={selecting && selectable ? selected : undefined}
      onClick={activate}
      onKeyDown={onKeyDown}
    >
      {isNew && <span className="new-sound-badge">Nouveau</span>}
      <div className="sound-visual" style={{ '--category': category?.color || 'var(--primary)' } as React.CSSProperties}>
        <SoundArtwork sound={sound} playing={playing} />
        <button
          type="button"
          className={sound.favorite ? 'favorite active' : 'favorite'}
          aria-label="Favori"
          aria-pressed={sound.favorite}
          tabIndex={selecting ? -1 : 0}
          onClick={(event) => {
            // Inert while selecting: neither a favourite change nor a selection.
            event.stopPropagation();
            if (selecting) return;
            void useAppStore.getState().toggleFavorite(sound);
          }}
        >
          {sound.favorite ? HEART_FILLED : HEART}
        </button>
        {selecting && selectable && (
          <span className={selected ? 'selection-check checked' : 'selection-check'} role="checkbox" aria-checked={selected} aria-label={`Sélectionné : ${sound.name}`}>
            {selected && <Check size={14} strokeWidth={3} />}
          </span>
        )}
      </div>
      <div className="sound-info">
        <strong title={sound.name}>{sound.name}</strong>
        <span>{details.join(' · ')}</span>
      </div>
      <div className="sound-footer">
        {sound.shortcut ? <kbd className="key-cap">{sound.shortcut}</kbd> : <span className="no-shortcut">—</span>}
        <button
          ref={menuButton}
          type="button"
          className={menuAt ? 'icon-button menu-button active' : 'icon-button menu-button'}
          aria-label="Menu"
          aria-haspopup="menu"
          aria-expanded={menuAt !== null}
          tabIndex={selecting ? -1 : 0}
          onClick={toggleMenu}
        >
          {MENU_ICON}
        </button>
      </div>
      {playing && (
        <span
          key={token}
          className="playing-bar"
          style={{ '--playback-duration': `${duration ?? 0.4}s` } as React.CSSProperties}
        />
      )}
      {menuAt && !selecting && (
        <CardMenu
          sound={sound}
          at={menuAt}
          anchor={menuButton}
          playing={playing}
          deletable={deletable}
          signedIn={user !== null}
          onClose={closeMenu}
          onDialog={(d) => {
            // The dialog gives the focus back to the menu button when it closes.
            menuButton.current?.focus({ preventScroll: true });
            setMenuAt(null);
            setDialog(d);
          }}
        />
      )}
      {dialog === 'volume' && (
        <Layer>
          <SoundVolumeModal sound={sound} onClose={() => setDialog(null)} />
        </Layer>
      )}
      {dialog === 'edit' && (
        <Layer>
          <EditSoundModal sound={sound} onClose={() => setDialog(null)} />
        </Layer>
      )}
      {dialog === 'delete' && (
        <Layer>
          <DeleteDialog sound={sound} onClose={() => setDialog(null)} />
        </Layer>
      )}
    </div>
  );
});

interface CardMenuProps {
  sound: Sound;
  at: { top: number; right: number };
  anchor: React.RefObject<HTMLButtonElement | null>;
  playing: boolean;
  deletable: boolean;
  signedIn: boolean;
  onClose: () => void;
  onDialog: (dialog: Exclude<Dialog, null>) => void;
}

function CardMenu({ sound, at, anchor, playing, deletable, signedIn, onClose, onDialog }: CardMenuProps) {
  const menu = useRef<HTMLDivElement>(null);
  const [downloading, setDownloading] = useState(false);
  const [top, setTop] = useState(at.top);

  // Kept inside the window: opens upwards when there is no room below.
  useLayoutEffect(() => {
    const height = menu.current?.offsetHeight ?? 0;
    const box = anchor.current?.getBoundingClientRect();
    if (box && at.top + height > window.innerHeight - 8) setTop(Math.max(8, box.top - 6 - height));
  }, [at.top, anchor]);

  // The keyboard works the menu: it takes the focus on its first item, the arrows, Home and End move between its
  // items, Escape closes it and Tab leaves it, the focus going back to the menu button.
  useLayoutEffect(() => {
    menu.current?.querySelector<HTMLButtonElement>('button:not(:disabled)')?.focus({ preventScroll: true });
  }, []);
  const onMenuKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const items = [...(menu.current?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const go = (index: number) => {
      event.preventDefault();
      items[(index + items.length) % items.length]?.focus();
    };
    if (event.key === 'ArrowDown') go(at + 1);
    else if (event.key === 'ArrowUp') go(at <= 0 ? items.length - 1 : at - 1);
    else if (event.key === 'Home') go(0);
    else if (event.key === 'End') go(items.length - 1);
    else if (event.key === 'Escape' || event.key === 'Tab') {
      if (event.key === 'Escape') event.preventDefault();
      anchor.current?.focus({ preventScroll: true });
      onClose();
    }
  };

  useEffect(() => {
    const onPress = (event: MouseEvent) => {
      const target = event.target as Node;
      if (menu.current?.contains(target) || anchor.current?.contains(target)) return;
      onClose();
      swallowClickOfThisPress();
    };
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === 'Escape') {
        anchor.current?.focus({ preventScroll: true });
        onClose();
      }
    };
    document.addEventListener('mousedown', onPress);
    document.addEventListener('keydown', onKey);
    window.addEventListener('resize', onClose);
    document.addEventListener('scroll', onClose, true);
    return () => {
      document.removeEventListener('mousedown', onPress);
      document.removeEventListener('keydown', onKey);
      window.removeEventListener('resize', onClose);
      document.removeEventListener('scroll', onClose, true);
    };
  }, [anchor, onClose]);

  const store = useAppStore.getState;
  // An item that has done its work closes the menu, the focus going back to the menu button.
  const done = () => {
    anchor.current?.focus({ preventScroll: true });
    onClose();
  };

  const download = async () => {
    setDownloading(true);
    try {
      const saved = await saveSoundAsMp3(sound, { api, files: shellFiles, mp3: mediaMp3Tools });
      if (saved) {
        store().toast('Son téléchargé.', 'success');
        done();
      }
    } catch (error) {
      store().toast(describeError(error, 'Impossible de télécharger ce son.'), 'error');
    } finally {
      setDownloading(false);
    }
  };

  return (
    <Layer>
      <div ref={menu} className="card-menu" role="menu" style={{ top, right: at.right }} onKeyDown={onMenuKey}>
        {playing && (
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              done();
              void store().stopSound(sound.id);
            }}
          >
            <Square size={15} /> Arrêter ce son
          </button>
        )}
        <button
          type="button"
          role="menuitem"
          onClick={() => {
            done();
            void store().play(sound, true);
          }}
        >
          <Play size={15} /> Préécouter
        </button>
        <button type="button" role="menuitem" onClick={() => onDialog('volume')}>
          <Volume2 size={15} /> Mon volume · {sound.volume}%
        </button>
        <button type="button" role="menuitem" disabled={downloading} onClick={() => void download()}>
          <Download size={15} /> {downloading ? 'Téléchargement…' : 'Télécharger'}
        </button>
        {signedIn && (
          <button type="button" role="menuitem" onClick={() => onDialog('edit')}>
            <Pencil size={15} /> Modifier le son
          </button>
        )}
        {deletable && (
          <button type="button" role="menuitem" className="danger" onClick={() => onDialog('delete')}>
            <Trash2 size={15} /> Supprimer
          </button>
        )}
      </div>
    </Layer>
  );
}

function DeleteDialog({ sound, onClose }: { sound: Sound; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const remove = async () => {
    setBusy(true);
    try {
      await useAppStore.getState().removeSound(sound.id);
      onClose();
    } catch {
      // The store has shown the error; the dialog stays for another try.
      setBusy(false);
    }
  };
  return (
    <Modal title="Supprimer ce son ?" onClose={() => !busy && onClose()}>
      <p className="modal-text">
        « {sound.name} » sera supprimé pour tous les utilisateurs. Cette action ne peut pas être annulée.
      </p>
      <div className="modal-actions">
        <Button variant="secondary" disabled={busy} onClick={onClose}>
          Annuler
        </Button>
        <Button variant="danger" disabled={busy} onClick={() => void remove()}>
          {busy ? 'Suppression…' : 'Supprimer définitivement'}
        </Button>
      </div>
    </Modal>
  );
}

export default SoundCard;
