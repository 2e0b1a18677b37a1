// The signed-in member: profile, password change and sign-out.
import { KeyRound, LogOut } from 'lucide-react';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { api } from '../../services/api/client';
import { describeError } from '../../services/errors';
import { useAppStore } from '../../stores/appStore';
import { Button } from '../ui/Button';
import { Setting, TabHeading } from './controls';

export const PASSWORD_MIN_LENGTH = 12;
export const RELOAD_DELAY_MS = 1400;

export function AccountTab({ reload = () => window.location.reload() }: { reload?: () => void }) {
  const user = useAppStore((s) => s.user);
  const toast = useAppStore((s) => s.toast);
  const logout = useAppStore((s) => s.logout);
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirm, setConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy || done) return;
    if (next !== confirm) {
      toast('Les deux nouveaux mots de passe ne correspondent pas.', 'error');
      return;
    }
    setBusy(true);
    try {
      await api.changePassword(current, next);
    } catch (error) {
      toast(describeError(error, 'Impossible de modifier le mot de passe.'), 'error');
      setBusy(false);
      return;
    }
    setCurrent('');
    setNext('');
    setConfirm('');
    setDone(true);
    toast('Mot de passe modifié. Reconnexion nécessaire.', 'success');
    // The token is gone: the reloaded page starts at the sign-in page.
    timer.current = setTimeout(reload, RELOAD_DELAY_MS);
  };

  const field = (label: string, value: string, set: (v: string) => void, autoComplete: string, min?: number) => (
    <label>
      <span>{label}</span>
      <input
        type="password"
        required
        minLength={min}
        placeholder={label}
        autoComplete={autoComplete}
        value={value}
        onChange={(e) => set(e.target.value)}
      />
    </label>
  );

  return (
    <section className="settings-tab" aria-label="Compte">
      <TabHeading title="Compte" line="Informations et sécurité du compte connecté." />
      <div className="settings-group">
        <Setting
          className="account-profile"
          title={user?.displayName ?? ''}
          description={user ? `${user.username} · ${user.role}` : undefined}
        >
          <span className="avatar" aria-hidden="true">
            {(user?.displayName ?? '').charAt(0).toUpperCase()}
          </span>
        </Setting>
      </div>
      <form className="account-password settings-group" onSubmit={(e) => void submit(e)}>
        <h3>
          <KeyRound size={17} aria-hidden="true" />
          Modifier mon mot de passe
        </h3>
        {field('Mot de passe actuel', current, setCurrent, 'current-password')}
        {field('Nouveau mot de passe (12 caractères min.)', next, setNext, 'new-password', PASSWORD_MIN_LENGTH)}
        {field('Confirmer le nouveau mot de passe', confirm, setConfirm, 'new-password', PASSWORD_MIN_LENGTH)}
        <Button type="submit" disabled={busy || done}>
          {busy ? 'Modification…' : 'Modifier le mot de passe'}
        </Button>
      </form>
      <div className="settings-group">
        <Setting title="Se déconnecter">
          <Button variant="danger" onClick={() => void logout()}>
            <LogOut size={16} aria-hidden="true" />
            Déconnexion
          </Button>
        </Setting>
      </div>
    </section>
  );
}
