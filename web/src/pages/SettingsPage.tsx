// Settings: a navigation column of seven tabs beside the chosen tab. Only the chosen tab exists, so leaving a
// tab ends its timers; the page opens on "Général" every time it is shown.
import { Info, Keyboard, Palette, RefreshCw, Settings, UserRound, Volume2, type LucideIcon } from 'lucide-react';
import { useLayoutEffect, useRef, useState, type ComponentType } from 'react';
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
  const layout = useRef<HTMLDivElement>(null);
  // Each tab opens at its top: whatever scrolls around the tab (the page, the tab's column) goes back up.
  useLayoutEffect(() => {
    for (let e: HTMLElement | null = layout.current; e; e = e.parentElement) if (e.scrollTop) e.scrollTop = 0;
    const content = layout.current?.querySelector<HTMLElement>('.settings-content');
    if (content?.scrollTop) content.scrollTop = 0;
  }, [tab]);
  return (
    <div ref={layout} className="settings-layout">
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
