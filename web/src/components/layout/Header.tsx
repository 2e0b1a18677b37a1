import { Search, Square } from 'lucide-react';
import { useAppStore } from '../../stores/appStore';
import { SortMenu } from './SortMenu';
import { ViewSwitcher } from './ViewSwitcher';

export function Header({ title }: { title: string }) {
  const online = useAppStore((s) => s.online);
  const syncing = useAppStore((s) => s.syncing);
  const query = useAppStore((s) => s.query);
  const setQuery = useAppStore((s) => s.setQuery);
  const stopAll = useAppStore((s) => s.stopAll);
  const state = online ? (syncing ? 'Synchronisation…' : 'À jour') : 'Bibliothèque locale';
  return (
    <header className="topbar">
      <div className="title-block">
        <h1>{title}</h1>
        <span className="sync-state">{state}</span>
      </div>
      <label className="search">
        <Search size={17} />
        <input
          type="search"
          value={query}
          placeholder="Rechercher un son…"
          aria-label="Rechercher"
          onChange={(e) => setQuery(e.target.value)}
        />
      </label>
      <SortMenu />
      <ViewSwitcher />
      <button type="button" className="stop-button" onClick={() => void stopAll()}>
        <Square size={14} fill="currentColor" />
        STOP
      </button>
    </header>
  );
}
