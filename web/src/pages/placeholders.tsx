// Screens built in later steps. Each shows only what the store really holds.
import { Modal } from '../components/ui/Modal';

export function UploadModal({ onClose }: { onClose: () => void }) {
  return <Modal title="Ajouter un son" onClose={onClose} wide />;
}
