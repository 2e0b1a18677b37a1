// The phone remote's page: the power switch, the pairing card with its QR code, and the editor of the phone's
// pages of buttons (drag and drop, or pick a sound then click a slot).
import { useEffect, useMemo, useRef, useState, type DragEvent, type ReactNode } from 'react';
import { GripVertical, Plus, Trash2 } from 'lucide-react';
import QRCode from 'qrcode';
import { SoundArtwork } from '../components/soundboard/SoundArtwork';
import { invoke, isShell } from '../platform/core';
import { useAppStore } from '../stores/appStore';
import './RemotePage.css';
import { useRemotePushFailure } from '../app/remoteLayout';
import { sortSounds } from '../services/library/views';
import { PUSH_FAILED_PREFIX, soundSymbol, type RemoteSound } from '../services/remote/layout';
import {
  addPage,
  assign,
  deletePage,
  MAX_PAGE_NAME,
  MAX_PAGES,
  movePage,
  makeRemoteToken,
  newPage,
  pairingLink,
  PHONE_VIEW_CELLS,
  phoneViewSlots,
  renamePage,
  replacePage,
  SLOTS_PER_PAGE,
  toggleRemote,
  type RemotePage,
} from '../services/remote/pages';

export const STATUS_POLL_MS = 2_000;
export const DROP_FLASH_MS = 420;
export const QR_OPTIONS = { width: 220, margin: 2, color: { dark: '#171321', light: '#ffffff' } } as const;

export interface RemoteStatusLike {
  running: boolean;
  url: string;
}

export interface RemotePreferences {
  remoteEnabled: boolean;
  remoteToken: string;
  remotePreviewDevice: 'phone' | 'tablet';
  remotePages: RemotePage[];
}

export interface RemoteEditorServices {
  isShell(): boolean;
  remoteStatus(): Promise<RemoteStatusLike>;
  qrCode(text: string): Promise<string>;
  writeClipboard(text: string): Promise<void>;
  makeToken(): string;
  uuid(): string;
}

export const defaultRemoteServices: RemoteEditorServices = {
  isShell,
  remoteStatus: () => invoke<RemoteStatusLike>('remote_status'),
  qrCode: (text) => QRCode.toDataURL(text, { width: QR_OPTIONS.width, margin: QR_OPTIONS.margin, color: { ...QR_OPTIONS.color } }),
  writeClipboard: (text) => navigator.clipboard.writeText(text),
  makeToken: () => makeRemoteToken(),
  uuid: () => crypto.randomUUID(),
};

export interface RemoteEditorProps<S extends RemoteSound> {
  sounds: readonly S[];
  preferences: RemotePreferences;
  setPreferences(patch: Partial<RemotePreferences>): void;
  toast(message: string, kind?: 'success' | 'error' | 'info'): void;
  services: RemoteEditorServices;
  renderArtwork?(sound: S): ReactNode;
  // Why the native side refused the last layout push (the port held by another program), if it did.
  pushFailure?: string | null;
}

const cx = (...names: (string | false | null | undefined)[]) => names.filter(Boolean).join(' ');

function draggedSoundId(event: DragEvent): number | null {
  const raw = event.dataTransfer.getData('sound-id') || event.dataTransfer.getData('text/plain');
  const id = Number(raw);
  return Number.isFinite(id) && id !== 0 ? id : null;
}

export function RemoteEditor<S extends RemoteSound>({
  sounds,
  preferences,
  setPreferences,
  toast,
  services,
  renderArtwork,
  pushFailure = null,
}: RemoteEditorProps<S>) {
  const servicesRef = useRef(services);
  servicesRef.current = services;

  // A stored empty list shows one new page, stored with the first change.
  const [fallbackPage] = useState(() => newPage(1, services.uuid));
  const pages = preferences.remotePages.length > 0 ? preferences.remotePages : [fallbackPage];

  const [selected, setSelected] = useState(0);
  const [view, setView] = useState<0 | 1>(0);
  const [picked, setPicked] = useState<number | null>(null);
  const [dragging, setDragging] = useState<number | null>(null);
  const [dragTarget, setDragTarget] = useState<number | null>(null);
  const [justDropped, setJustDropped] = useState<number | null>(null);
  const [status, setStatus] = useState<RemoteStatusLike | null>(null);
  const [qr, setQr] = useState<{ link: string; image: string } | null>(null);
  const flashTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const pageIndex = Math.min(selected, pages.length - 1);
  const page = pages[pageIndex];
  const byId = new Map(sounds.map((s) => [s.id, s] as const));
  const soundAt = (slot: number): S | undefined => {
    const id = page.slots[slot];
    return id === null || id === undefined ? undefined : byId.get(id);
  };

  // Status of the LAN server: at once, then every 2 s while the page is open.
  useEffect(() => {
    if (!servicesRef.current.isShell()) return;
    let alive = true;
    const poll = () => {
      servicesRef.current
        .remoteStatus()
        .then((answer) => alive && setStatus(answer))
        .catch(() => undefined);
    };
    poll();
    const timer = setInterval(poll, STATUS_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  // The pairing code and the address only while this program's server listens: while the port belongs to
  // another program, they would pair the phone with that one.
  const running = status?.running === true;
  const link = running ? pairingLink(status, preferences.remoteToken) : null;
  useEffect(() => {
    if (!link) return;
    let alive = true;
    servicesRef.current
      .qrCode(link)
      .then((image) => alive && setQr({ link, image }))
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, [link]);

  useEffect(() => () => clearTimeout(flashTimer.current), []);

  const storePages = (next: RemotePage[]) => setPreferences({ remotePages: next });
  const assignSlot = (slot: number, soundId: number | null) =>
    storePages(replacePage(pages, pageIndex, assign(page, slot, soundId)));
  const flash = (slot: number) => {
    setJustDropped(slot);
    clearTimeout(flashTimer.current);
    flashTimer.current = setTimeout(() => setJustDropped(null), DROP_FLASH_MS);
  };
  const applyChange = (change: { pages: RemotePage[]; selected: number } | null) => {
    if (!change) return;
    storePages(change.pages);
    setSelected(change.selected);
  };

  const togglePower = () => setPreferences(toggleRemote(preferences, services.makeToken));

  const copyLink = () => {
    if (!link) return;
    services
      .writeClipboard(link)
      .then(() => toast('Lien copié.'))
      .catch(() => undefined);
  };

  const startDrag = (event: DragEvent, sound: S) => {
    event.dataTransfer.setData('text/plain', String(sound.id));
    event.dataTransfer.setData('sound-id', String(sound.id));
    event.dataTransfer.effectAllowed = 'move';
    setPicked(sound.id);
    setDragging(sound.id);
    const ghost = document.createElement('div');
    ghost.className = 'remote-drag-ghost';
    const symbol = document.createElement('span');
    symbol.textContent = soundSymbol(sound);
    const name = document.createElement('strong');
    name.textContent = sound.name;
    ghost.append(symbol, name);
    document.body.appendChild(ghost);
    event.dataTransfer.setDragImage?.(ghost, 24, 24);
    setTimeout(() => ghost.remove(), 0);
  };
  const endDrag = () => {
    setDragging(null);
    setDragTarget(null);
  };
  const dropOnSlot = (event: DragEvent, slot: number) => {
    event.preventDefault();
    const id = draggedSoundId(event);
    if (id !== null) assignSlot(slot, id);
    setPicked(null);
    endDrag();
    if (id !== null) flash(slot);
  };
  const clickSlot = (slot: number) => {
    if (picked === null) return;
    assignSlot(slot, picked);
    setPicked(null);
    flash(slot);
  };

  const tablet = preferences.remotePreviewDevice === 'tablet';
  const hasSecondView = Array.from({ length: SLOTS_PER_PAGE - PHONE_VIEW_CELLS }, (_, i) => soundAt(PHONE_VIEW_CELLS + i)).some(
    Boolean,
  );
  const shownView = hasSecondView ? view : 0;
  const cells: (number | null)[] = tablet ? Array.from({ length: SLOTS_PER_PAGE }, (_, i) => i) : phoneViewSlots(shownView);

  const renderSlot = (slot: number | null, cell: number) => {
    if (slot === null) return <div key={`placeholder-${cell}`} className="phone-slot slot-placeholder" aria-hidden="true" />;
    const sound = soundAt(slot);
    return (
      <div
        key={slot}
        className={cx('phone-slot', sound ? 'slot-filled' : 'slot-empty', dragTarget === slot && 'drag-target', justDropped === slot && 'just-dropped')}
        data-slot={slot + 1}
        role="button"
        tabIndex={0}
        draggable={!!sound}
        onDragStart={sound ? (e) => startDrag(e, sound) : undefined}
        onDragEnd={endDrag}
        onDragOver={(e) => {
          e.preventDefault();
          e.dataTransfer.dropEffect = 'move';
          if (dragTarget !== slot) setDragTarget(slot);
        }}
        onDragLeave={() => setDragTarget((t) => (t === slot ? null : t))}
        onDrop={(e) => dropOnSlot(e, slot)}
        onClick={() => clickSlot(slot)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') clickSlot(slot);
        }}
      >
        {sound ? (
          <>
            <button
              type="button"
              className="remove-pad"
              title="Retirer"
              onClick={(e) => {
                e.stopPropagation();
                assignSlot(slot, null);
              }}
            >
              ×
            </button>
            {renderArtwork ? renderArtwork(sound) : <span className="sound-symbol">{soundSymbol(sound)}</span>}
            <span className="phone-slot-name">{sound.name}</span>
          </>
        ) : (
          <span className="phone-slot-hint">{picked !== null ? 'Cliquer ici' : 'Déposer ici'}</span>
        )}
      </div>
    );
  };

  return (
    <div className="remote-page">
      <section className="remote-intro">
        <div>
          <h2>Télécommande mobile</h2>
          <p>Pilotez QuillBarrow depuis un téléphone connecté au même Wi‑Fi que ce PC.</p>
        </div>
        <button
          type="button"
          className={cx('remote-power', preferences.remoteEnabled && 'on')}
          aria-pressed={preferences.remoteEnabled}
          onClick={togglePower}
        >
          {preferences.remoteEnabled ? 'Désactiver' : 'Activer'}
        </button>
      </section>

      {preferences.remoteEnabled && (
        <section className="pairing-card">
          <div className="qr-box">
            {link && qr?.link === link ? <img src={qr.image} alt="QR code d’appairage" /> : <span>Préparation…</span>}
          </div>
          <div>
            <h3>Scanner avec l’appareil photo du téléphone</h3>
            <p className="pairing-warning">
              Le lien contient une clé privée : ne partagez pas cette capture en dehors des Quillos.
            </p>
            {/* No address is looked for while the remote could not start (the refusal is shown below). */}
            {!status && !pushFailure ? (
              <code className="remote-url">Recherche de l’adresse locale…</code>
            ) : (
              running && status && <code className="remote-url">{status.url}</code>
            )}
            <button type="button" className="button button-secondary copy-link" disabled={!link} onClick={copyLink}>
              Copier le lien complet
            </button>
            {running ? (
              <span className="remote-ok">● Télécommande prête</span>
            ) : pushFailure ? (
              <span className="remote-wait remote-failed" role="status">
                ○ {PUSH_FAILED_PREFIX + pushFailure}
              </span>
            ) : (
              <span className="remote-wait">○ Démarrage…</span>
            )}
          </div>
        </section>
      )}

      <div className="remote-builder">
        <section className="remote-library">
          <h3>Sons disponibles</h3>
          <p>Glissez un son, ou cliquez dessus puis sur une touche.</p>
          <div className="remote-sound-list">
            {sounds.map((sound) => (
              <div
                key={sound.id}
                className={cx('remote-sound-item', picked === sound.id && 'selected', dragging === sound.id && 'dragging')}
                role="button"
                tabIndex={0}
                aria-pressed={picked === sound.id}
                draggable
                onDragStart={(e) => startDrag(e, sound)}
                onDragEnd={endDrag}
                onClick={() => setPicked((p) => (p === sound.id ? null : sound.id))}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') setPicked(sound.id);
                }}
              >
                <GripVertical size={16} aria-hidden="true" />
                <span className="remote-sound-symbol">{soundSymbol(sound)}</span>
                <span className="remote-sound-name">{sound.name}</span>
              </div>
            ))}
          </div>
        </section>

        <section className={cx('phone-editor', tablet && 'tablet-preview')}>
          <div className="preview-device-switch">
            <button
              type="button"
              className={cx(!tablet && 'active')}
              aria-pressed={!tablet}
              onClick={() => {
                setPreferences({ remotePreviewDevice: 'phone' });
                setView(0);
              }}
            >
              Téléphone
            </button>
            <button
              type="button"
              className={cx(tablet && 'active')}
              aria-pressed={tablet}
              onClick={() => setPreferences({ remotePreviewDevice: 'tablet' })}
            >
              Tablette
            </button>
          </div>

          <nav className="page-tabs">
            {pages.map((p, i) => (
              <button
                key={p.id}
                type="button"
                className={cx(i === pageIndex && 'active')}
                aria-pressed={i === pageIndex}
                onClick={() => setSelected(i)}
              >
                {p.name}
              </button>
            ))}
          </nav>
          <div className="page-actions">
            <button type="button" className="button button-ghost" onClick={() => applyChange(movePage(pages, pageIndex, -1))}>
              ← Déplacer
            </button>
            <button type="button" className="button button-ghost" onClick={() => applyChange(movePage(pages, pageIndex, 1))}>
              Déplacer →
            </button>
            <button
              type="button"
              className="button button-secondary"
              disabled={pages.length >= MAX_PAGES}
              onClick={() => applyChange(addPage(pages, services.uuid))}
            >
              <Plus size={16} aria-hidden="true" />
              Page
            </button>
            <button
              type="button"
              className="button button-danger danger"
              aria-label="Supprimer la page"
              disabled={pages.length <= 1}
              onClick={() => applyChange(deletePage(pages, pageIndex))}
            >
              <Trash2 size={16} aria-hidden="true" />
            </button>
          </div>

          {!tablet && hasSecondView && (
            <div className="mobile-preview-pages">
              <button type="button" className={cx(shownView === 0 && 'active')} onClick={() => setView(0)}>
                Vue 1
              </button>
              <button type="button" className={cx(shownView === 1 && 'active')} onClick={() => setView(1)}>
                Vue 2
              </button>
            </div>
          )}

          <div className="phone-frame">
            <input
              className="phone-page-name"
              aria-label="Nom de la page"
              maxLength={MAX_PAGE_NAME}
              value={page.name}
              onChange={(e) => storePages(renamePage(pages, pageIndex, e.target.value))}
            />
            <div className="phone-grid">{cells.map(renderSlot)}</div>
            <div className="phone-stop">■ STOP</div>
          </div>
        </section>
      </div>
    </div>
  );
}

// The page "remote" of the main layout.
export function RemotePage() {
  const library = useAppStore((s) => s.sounds);
  // By name: the library's own order changes with every sync and start.
  const sounds = useMemo(() => sortSounds(library, 'name'), [library]);
  const pushFailure = useRemotePushFailure();
  const preferences = useAppStore((s) => s.preferences);
  const setPreferences = useAppStore((s) => s.setPreferences);
  const toast = useAppStore((s) => s.toast);
  return (
    <RemoteEditor
      sounds={sounds}
      preferences={preferences}
      setPreferences={setPreferences}
      toast={toast}
      services={defaultRemoteServices}
      renderArtwork={(sound) => <SoundArtwork sound={sound} />}
      pushFailure={pushFailure}
    />
  );
}

export default RemotePage;
