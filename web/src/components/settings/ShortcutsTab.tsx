import { TabHeading } from './controls';
export function ShortcutsTab() {
  return <section className="settings-tab" aria-label="Raccourcis"><TabHeading title="Raccourcis globaux" /></section>;
}
