// Settings: a navigation column of seven tabs beside the chosen tab. Only the chosen tab exists, so leaving a
// tab ends its timers; the page opens on "Général" every time it is shown.
import { Info, Keyboard, Palette, RefreshCw, Settings, UserRound, Volume2, type LucideIcon } from 'lucide-react';
import { useState, type ComponentType } from 'react';
import { AboutTab } from '../components/settings/AboutTab';
import { AccountTab } from '../components/settings/AccountTab';
import { AppearanceTab } from '../components/settings/AppearanceTab';
import { AudioTab } from '../components/settings/AudioTab';
import { GeneralTab } from '../components/settings/GeneralTab';
import { ShortcutsTab } from '../components/settings/ShortcutsTab';
import { SyncTab } from '../components/settings/SyncTab';

export type SettingsTabId = 'general' | 'audio' | 'shortcuts' | 'appearance' | 'sync' | 'account' | 'about';

export const SETTINGS_TABS: readonly { id: SettingsTabId; label: string; Icon: LucideIcon; Tab: ComponentType }[] = [
  { id: 'general', label: 'Général', Icon: Settings, Tab: GeneralTab },
  { id: 'audio', label: 'Audio', Icon: Volume2, Tab: AudioTab },
  { id: 'shortcuts', label: 'Raccourcis', Icon: Keyboard, Tab: ShortcutsTab },
  { id: 'appearance', label: 'Apparence', Icon: Palette, Tab: AppearanceTab },
  { id: 'sync', label: 'Synchronisation', Icon: RefreshCw, Tab: SyncTab },
  { id: 'account', label: 'Compte', Icon: UserRound, Tab: AccountTab },
  { id: 'about', label: 'À propos', Icon: Info, Tab: AboutTab },
];

export function SettingsPage() {
  const [tab, setTab] = useState<SettingsTabId>('general');
  const current = SETTINGS_TABS.find((t) => t.id === tab) ?? SETTINGS_TABS[0];
  const { Tab } = current;
  return (
    <div className="settings-layout">
      <nav className="settings-nav" aria-label="Sections des paramètres">
        {SETTINGS_TABS.map(({ id, label, Icon }) => (
          <button
            key={id}
            type="button"
            title={label}
            className={id === tab ? 'nav-item settings-nav-item active' : 'nav-item settings-nav-item'}
            aria-current={id === tab ? 'page' : undefined}
            onClick={() => setTab(id)}
          >
            <Icon size={17} aria-hidden="true" />
            <span className="nav-label">{label}</span>
          </button>
        ))}
      </nav>
      <div className="settings-content">
        <Tab key={current.id} />
      </div>
    </div>
  );
}
