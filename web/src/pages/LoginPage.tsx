import { KeyRound, User as UserIcon } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { logoUrl } from '../assets/logo';
import { Button } from '../components/ui/Button';
import { APP_CONFIG } from '../config';
import { useAppStore } from '../stores/appStore';

export function LoginPage() {
  const login = useAppStore((s) => s.login);
  // The web view keeps no saved user names: the last member signed in here is offered instead.
  const [username, setUsername] = useState(() => useAppStore.getState().lastUsername);
  // With the name already there, the keyboard starts in the password: a password typed at once never shows in
  // the clear in the name field (on a shared screen).
  const [nameGiven] = useState(() => username !== '');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  // The reason the member was signed out (an expired session) stands until the next attempt.
  const sessionMessage = useAppStore((s) => s.sessionMessage);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    setError('');
    useAppStore.setState({ sessionMessage: null });
    try {
      await login(username, password);
    } catch (failure) {
      const message = (failure as { message?: unknown } | null)?.message;
      setError(typeof message === 'string' && message ? message : 'Connexion au serveur impossible.');
    } finally {
      setBusy(false);
    }
  };

  return (
    <main className="auth-page">
      <div className="auth-glow" aria-hidden="true" />
      <form className="auth-card" onSubmit={submit}>
        <span className="auth-logo">
          <img src={logoUrl} alt="" />
        </span>
        <h1>{APP_CONFIG.name}</h1>
        <p className="auth-tagline">Votre soundboard privée, toujours prête.</p>
        <label>
          <span>Identifiant</span>
          <span className="input-icon">
            <UserIcon size={16} />
            <input
              name="username"
              autoComplete="username"
              autoFocus={!nameGiven}
              required
              placeholder="camille"
              value={username}
              onChange={(e) => setUsername(e.target.value)}
            />
          </span>
        </label>
        <label>
          <span>Mot de passe</span>
          <span className="input-icon">
            <KeyRound size={16} />
            <input
              name="password"
              type="password"
              autoComplete="current-password"
              autoFocus={nameGiven}
              required
              placeholder="••••••••••••"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
          </span>
        </label>
        {(error || sessionMessage) && <p className="form-error">{error || sessionMessage}</p>}
        <Button type="submit" disabled={busy}>
          {busy ? 'Connexion…' : 'Se connecter'}
        </Button>
        <p className="auth-note">Accès privé · Les comptes sont créés par un administrateur</p>
      </form>
    </main>
  );
}
