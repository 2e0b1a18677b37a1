// Screens built in later steps. Each shows only what the store really holds.
import { Button } from '../components/ui/Button';
import { Modal } from '../components/ui/Modal';
import { Placeholder } from '../components/ui/Placeholder';
import { useAppStore } from '../stores/appStore';
import type { Page } from '../types';

export function SoundGrid({ filter }: { filter: Page }) {
  const count = useAppStore((s) => s.sounds.length);
  return (
    <Placeholder title="Bibliothèque">
      <p data-filter={filter}>{count} son{count > 1 ? 's' : ''} dans la bibliothèque.</p>
    </Placeholder>
  );
}

export function CategoriesPage() {
  const count = useAppStore((s) => s.categories.length);
  return (
    <Placeholder title="Catégories">
      <p>{count} catégorie{count > 1 ? 's' : ''}.</p>
    </Placeholder>
  );
}

export const SettingsPage = () => <Placeholder title="Paramètres" />;
export const AdminPage = () => <Placeholder title="Administration" />;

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
