// The update centre: a card while a newer version is announced, the dialog that installs it, and the notes of
// the versions installed since the member last looked.
import { X } from 'lucide-react';
import { useRef } from 'react';
import { APP_CONFIG } from '../../config';
import { api } from '../../services/api/client';
import { describeError } from '../../services/errors';
import { safeStorage } from '../../services/storage';
import { defaultInstallDeps, DOWNLOAD_FAILED, installUpdate } from '../../services/updates/install';
import { manifestReleases, type ReleaseNotes } from '../../services/updates/releases';
import { useAppStore } from '../../stores/appStore';
import { Button } from '../ui/Button';
import { Modal } from '../ui/Modal';
import { useReservedSpace } from '../ui/reservedSpace';
import { useSteadyBand } from '../ui/steadyBand';
import { useUpdateCenter, type UpdateCenterDeps } from './useUpdateCenter';
import './UpdateCenter.css';

function Releases({ releases }: { releases: readonly ReleaseNotes[] }) {
  return (
    <div className="release-history">
      {releases.map((release) => (
        <section key={release.version}>
          <h3 className="release-heading">Version {release.version}</h3>
          {release.notes.length > 0 && (
            <ul className="release-list">
              {release.notes.map((note, i) => (
                <li key={i}>{note}</li>
              ))}
            </ul>
          )}
        </section>
      ))}
    </div>
  );
}

function defaultDeps(): UpdateCenterDeps {
  const toast = (message: string, kind: 'success' | 'error') => useAppStore.getState().toast(message, kind);
  return {
    runningVersion: APP_CONFIG.version,
    releaseHistory: APP_CONFIG.releaseHistory,
    intervalMs: APP_CONFIG.updateIntervalMs,
    checkUpdate: () => api.checkUpdate(),
    storage: safeStorage,
    install: (url) => installUpdate(url, { ...defaultInstallDeps, toastSuccess: (m) => toast(m, 'success') }),
    toastError: (error) => toast(describeError(error, DOWNLOAD_FAILED), 'error'),
  };
}

export function UpdateCenter({ deps }: { deps?: UpdateCenterDeps }) {
  const resolved = deps ?? defaultDeps();
  const center = useUpdateCenter(resolved);
  const { available, downloading } = center;
  const card = useRef<HTMLElement>(null);
  const page = useAppStore((s) => s.page);
  // The card's band pushes the page down: the card waits while the pointer rests on the page.
  const cardShown = useSteadyBand(available !== null, '.page-content', page);
  // The card sits 92 from the window's top, 10 below the header: the page's content starts below it.
  useReservedSpace(card, '--update-card-reserve', cardShown, 10 + 12);

  return (
    <>
      {available && cardShown && (
        <aside ref={card} className="update-card" aria-live="polite">
          <div>
            <strong>Version {available.version}</strong>
            <p>Une mise à jour est disponible.</p>
          </div>
          <Button variant="secondary" onClick={center.openUpdate}>
            Voir
          </Button>
          <button type="button" className="update-card-close icon-button" aria-label="Masquer" onClick={center.dismissCard}>
            <X size={16} />
          </button>
        </aside>
      )}

      {center.updateOpen && available && (
        <Modal title={`QuillBarrow ${available.version} est disponible`} onClose={center.closeUpdate} wide>
          <p>Une nouvelle version peut être installée directement, sans ouvrir le navigateur.</p>
          <Releases releases={manifestReleases(available, resolved.runningVersion)} />
          <div className="modal-actions">
            <Button variant="secondary" disabled={downloading} onClick={center.closeUpdate}>
              Plus tard
            </Button>
            <Button disabled={downloading} onClick={center.startInstall}>
              {downloading ? 'Téléchargement…' : 'Télécharger et installer'}
            </Button>
          </div>
        </Modal>
      )}

      {center.notesShown && (
        <Modal title="Nouveautés de QuillBarrow" onClose={center.closeNotes} wide>
          <p>La mise à jour est terminée. Voici toutes les nouveautés depuis votre dernière version :</p>
          <Releases releases={center.installed} />
          <div className="modal-actions">
            <Button onClick={center.closeNotes}>C’est parti !</Button>
          </div>
        </Modal>
      )}
    </>
  );
}

export default UpdateCenter;
