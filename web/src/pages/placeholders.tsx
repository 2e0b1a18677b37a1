// Screens built in later steps. Each shows only what the store really holds.
import { Button } from '../components/ui/Button';
import { Modal } from '../components/ui/Modal';
import { Placeholder } from '../components/ui/Placeholder';
import { useAppStore } from '../stores/appStore';

export const SettingsPage = () => <Placeholder title="Paramètres" />;

export function Onboarding() {
  const setPreferences = useAppStore((s) => s.setPreferences);
  return (
    <main className="onboarding">
      <Placeholder title="Bienvenue">
        <Button onClick={() => setPreferences({ onboarded: true })}>Terminer</Button>
      </Placeholder>
    </main>
  );
}

export function UploadModal({ onClose }: { onClose: () => void }) {
  return <Modal title="Ajouter un son" onClose={onClose} wide />;
}
