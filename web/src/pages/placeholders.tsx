// Screens built in later steps. Each shows only what the store really holds.
import { Modal } from '../components/ui/Modal';
import { Placeholder } from '../components/ui/Placeholder';

export const RemotePage = () => <Placeholder title="Télécommande" />;

export function UploadModal({ onClose }: { onClose: () => void }) {
  return <Modal title="Ajouter un son" onClose={onClose} wide />;
}

export function UpdateCenter() {
  return null;
}
