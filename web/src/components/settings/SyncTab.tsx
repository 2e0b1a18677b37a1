// Server state and manual synchronisation.
import { RefreshCw } from 'lucide-react';
import { useSyncExternalStore } from 'react';
import { syncClock } from '../../services/sync/clock';
import { useAppStore } from '../../stores/appStore';
import { Button } from '../ui/Button';
import { Setting, TabHeading } from './controls';

// Short date and time with seconds, French style ("16/12/2026 14:05:09").
export function formatSyncTime(iso: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return iso;
  return date.toLocaleString('fr-FR', { dateStyle: 'short', timeStyle: 'medium' });
}

export function SyncTab() {
  const online = useAppStore((s) => s.online);
  const syncing = useAppStore((s) => s.syncing);
  // The periodic sync that finds nothing new leaves the store alone and tells only the sync clock: the later of
  // the two (ISO 8601 texts of the same form compare as they read).
  const stored = useAppStore((s) => s.lastSyncAt);
  const clock = useSyncExternalStore(syncClock.subscribe, syncClock.get);
  const lastSyncAt = stored && clock ? (stored > clock ? stored : clock) : (stored ?? clock);
  const syncError = useAppStore((s) => s.syncError);
  const syncNow = useAppStore((s) => s.syncNow);

  const state = online
    ? `Dernière synchronisation : ${lastSyncAt ? formatSyncTime(lastSyncAt) : 'Jamais'}`
    : syncError || 'Le cache local reste disponible.';

  return (
    <section className="settings-tab" aria-label="Synchronisation">
      <TabHeading title="Synchronisation" line="Les changements sont récupérés automatiquement toutes les 30 secondes." />
      <div className="settings-group">
        <Setting title="État du serveur" description={state}>
          {online ? <span className="badge success">Connecté</span> : <span className="badge warning">Hors ligne</span>}
        </Setting>
        <Setting title="Forcer une synchronisation">
          <Button variant="secondary" disabled={syncing} onClick={() => void syncNow()}>
            <RefreshCw size={16} aria-hidden="true" className={syncing ? 'spinning' : undefined} />
            {syncing ? 'Synchronisation…' : 'Synchroniser'}
          </Button>
        </Setting>
        <Setting title="Cache local" description="Les fichiers sont téléchargés puis vérifiés par leur empreinte SHA-256.">
          <span className="badge success">Automatique</span>
        </Setting>
      </div>
    </section>
  );
}
