import { TabHeading } from './controls';
export function AboutTab() {
  return <section className="settings-tab" aria-label="À propos"><TabHeading title="À propos" /></section>;
}
