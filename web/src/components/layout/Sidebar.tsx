import {
  Clock,
  Folder,
  Heart,
  LogOut,
  Plus,
  Settings,
  SlidersHorizontal,
  Smartphone,
  Sparkles,
  Volume2,
  Wifi,
  WifiOff,
} from 'lucide-react';
import type { ReactNode } from 'react';
import { APP_CONFIG } from '../../config';
import { logoUrl } from '../../assets/logo';
import { useAppStore } from '../../stores/appStore';
import { useSteadyBand } from '../ui/steadyBand';
import type { Page } from '../../types';

const mainEntries: { page: Page; label: string; Icon: typeof Heart }[] = [
  { page: 'soundboard', label: 'Soundboard', Icon: Volume2 },
  { page: 'favorites', label: 'Favoris', Icon: Heart },
  { page: 'recent', label: 'Récents', Icon: Clock },
  { page: 'categories', label: 'Catégories', Icon: Folder },
  { page: 'remote', label: 'Télécommande', Icon: Smartphone },
];

export function Sidebar({ onUpload }: { onUpload: () => void }) {
  const page = useAppStore((s) => s.page);
  const setPage = useAppStore((s) => s.setPage);
  const user = useAppStore((s) => s.user);
  const online = useAppStore((s) => s.online);
  const logout = useAppStore((s) => s.logout);
  const unseen = useAppStore((s) => (s.user ? (s.unseenSoundIdsByUser[String(s.user.id)]?.length ?? 0) : 0));
  // The entry comes after a sync and pushes the entries below it down: it waits while the pointer rests on the
  // side bar.
  const newShown = useSteadyBand(unseen > 0, '.sidebar');

  const entry = (target: Page, label: string, Icon: typeof Heart, extra?: ReactNode) => (
    <button
      key={target}
      type="button"
      className={page === target ? 'nav-item active' : 'nav-item'}
      aria-current={page === target ? 'page' : undefined}
      title={label}
      onClick={() => setPage(target)}
    >
      <Icon size={18} />
      <span className="nav-label">{label}</span>
      {extra}
    </button>
  );

  return (
    <aside className="sidebar">
      <div className="brand">
        <span className="brand-mark">
          <img src={logoUrl} alt="" />
        </span>
        <span className="brand-name">{APP_CONFIG.name}</span>
      </div>
      <nav aria-label="Navigation principale">
        {mainEntries.map(({ page: p, label, Icon }) => entry(p, label, Icon))}
        {newShown && entry('new', 'Nouveaux sons', Sparkles, <span className="nav-count">{unseen}</span>)}
        <div className="nav-separator" />
        <button type="button" className="nav-item" title="Ajouter un son" onClick={onUpload}>
          <Plus size={18} />
          <span className="nav-label">Ajouter un son</span>
        </button>
        <div className="nav-separator" />
        {entry('settings', 'Paramètres', Settings)}
        {user?.role === 'admin' && entry('admin', 'Administration', SlidersHorizontal)}
      </nav>
      <div className="sidebar-footer">
        <div className={online ? 'server-status online' : 'server-status'}>
          {online ? <Wifi size={14} /> : <WifiOff size={14} />}
          <span>{online ? 'Serveur connecté' : 'Mode hors ligne'}</span>
        </div>
        <div className="profile">
          <span className="avatar">{(user?.displayName ?? '').charAt(0).toUpperCase()}</span>
          <div className="profile-text">
            <strong>{user?.displayName}</strong>
            <span>{user?.role === 'admin' ? 'Administrateur' : 'Membre'}</span>
          </div>
          <button type="button" className="icon-button" title="Se déconnecter" aria-label="Se déconnecter" onClick={() => void logout()}>
            <LogOut size={16} />
          </button>
        </div>
      </div>
    </aside>
  );
}
