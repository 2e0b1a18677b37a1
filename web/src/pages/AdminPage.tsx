// Administration: accounts, categories and the server's full backup. The server checks every request against
// the signed-in member's role; the page checks nothing itself.
import { Download, KeyRound, Plus, Upload } from 'lucide-react';
import { useCallback, useEffect, useId, useState, type FormEvent } from 'react';
import { Button } from '../components/ui/Button';
import { Select } from '../components/ui/Select';
import { useMounted } from '../components/ui/useMounted';
import { api } from '../services/api/client';
import { describeError } from '../services/errors';
import { exportBackup, restoreBackup, shellFiles } from '../services/library/files';
import { useAppStore } from '../stores/appStore';
import type { NewCategory, NewUser, User } from '../types';
import '../admin.css';

export const RELOAD_AFTER_RESTORE_MS = 1800;

const emptyAccount = (): NewUser => ({ username: '', displayName: '', password: '', role: 'user' });
const emptyCategory = (): NewCategory => ({ name: '', color: '#7C6FF1', icon: '♪' });

export const deactivationQuestion = (user: User) =>
  `Désactiver le compte de ${user.displayName} ? Ce membre ne pourra plus se connecter.`;

const toast = (message: string, kind: 'success' | 'error' = 'success') => useAppStore.getState().toast(message, kind);
const fail = (error: unknown, fallback: string) => toast(describeError(error, fallback), 'error');

const ROLES: { value: NewUser['role']; label: string }[] = [
  { value: 'user', label: 'Utilisateur' },
  { value: 'admin', label: 'Administrateur' },
];

export function AdminPage() {
  const roleId = useId();
  const categories = useAppStore((s) => s.categories);
  const me = useAppStore((s) => s.user);
  const [users, setUsers] = useState<User[]>([]);
  const [account, setAccount] = useState<NewUser>(emptyAccount);
  const [category, setCategory] = useState<NewCategory>(emptyCategory);
  const [busy, setBusy] = useState<string | null>(null);
  const mounted = useMounted();

  const reloadUsers = useCallback(async () => {
    try {
      const list = await api.users();
      if (mounted.current) setUsers(list);
    } catch (error) {
      if (mounted.current) fail(error, 'Impossible de charger les comptes.');
    }
  }, []);

  useEffect(() => {
    void reloadUsers();
  }, [reloadUsers]);

  // One action at a time per block; the flag is cleared even when the page has gone.
  const run = async (name: string, action: () => Promise<void>) => {
    setBusy(name);
    try {
      await action();
    } finally {
      if (mounted.current) setBusy(null);
    }
  };

  const createAccount = (event: FormEvent) => {
    event.preventDefault();
    void run('account', async () => {
      try {
        await api.createUser(account);
      } catch (error) {
        fail(error, 'Impossible de créer le compte.');
        return;
      }
      setAccount(emptyAccount());
      await reloadUsers();
      toast('Compte créé.');
    });
  };

  // Deactivating asks first (the member is signed out of every session); the list is read again after the call
  // whatever its answer, so the row shows the account as the server holds it.
  const toggle = (user: User) => {
    if (user.active && !window.confirm(deactivationQuestion(user))) return;
    return run(`toggle-${user.id}`, async () => {
      try {
        await api.setUserActive(user.id, !user.active);
      } catch (error) {
        fail(error, 'Impossible de modifier ce compte.');
      }
      await reloadUsers();
    });
  };

  const resetPassword = async (user: User) => {
    const password = window.prompt(`Nouveau mot de passe pour ${user.displayName} (12 caractères minimum)`);
    if (!password) return;
    try {
      await api.resetUserPassword(user.id, password);
      toast('Mot de passe réinitialisé. Les anciennes sessions ont été fermées.');
    } catch (error) {
      fail(error, 'Impossible de réinitialiser le mot de passe.');
    }
  };

  const exportArchive = () =>
    run('backup', async () => {
      try {
        if (await exportBackup({ files: shellFiles, token: () => api.token() })) toast('Sauvegarde complète enregistrée.');
      } catch (error) {
        fail(error, 'Impossible de créer la sauvegarde.');
      }
    });

  const restoreArchive = () =>
    run('backup', async () => {
      try {
        if (!(await restoreBackup({ files: shellFiles, confirm: (m) => window.confirm(m), api }))) return;
      } catch (error) {
        fail(error, 'Impossible de restaurer cette sauvegarde.');
        return;
      }
      toast('Sauvegarde restaurée. Reconnexion nécessaire.');
      setTimeout(() => window.location.reload(), RELOAD_AFTER_RESTORE_MS);
    });

  const createCategory = (event: FormEvent) => {
    event.preventDefault();
    void run('category', async () => {
      try {
        await api.createCategory(category);
      } catch (error) {
        fail(error, 'Impossible de créer la catégorie.');
        return;
      }
      setCategory(emptyCategory());
      await useAppStore.getState().loadLibrary();
      toast('Catégorie créée.');
    });
  };

  return (
    <section className="admin-page" aria-label="Administration">
      <header className="admin-heading">
        <h2>Administration</h2>
        <p>Gérez les accès privés et l’organisation de la bibliothèque.</p>
      </header>

      <div className="admin-backup">
        <div>
          <h3>Sauvegarde complète</h3>
          <p>Comptes, catégories, favoris, raccourcis et fichiers audio. Conservez cette archive privée.</p>
        </div>
        <div className="admin-backup-actions">
          <Button variant="secondary" disabled={busy === 'backup'} onClick={() => void exportArchive()}>
            <Download size={16} /> Exporter
          </Button>
          <Button variant="secondary" disabled={busy === 'backup'} onClick={() => void restoreArchive()}>
            <Upload size={16} /> Restaurer
          </Button>
        </div>
      </div>

      <form className="admin-create" onSubmit={createAccount}>
        <h3>Créer un utilisateur</h3>
        <div className="admin-fields">
          <label>
            <span>Identifiant</span>
            <input
              required
              autoComplete="off"
              value={account.username}
              onChange={(e) => setAccount({ ...account, username: e.target.value })}
            />
          </label>
          <label>
            <span>Nom affiché</span>
            <input required value={account.displayName} onChange={(e) => setAccount({ ...account, displayName: e.target.value })} />
          </label>
          <label>
            <span>Mot de passe (12 caractères min.)</span>
            <input
              required
              type="password"
              minLength={12}
              autoComplete="new-password"
              value={account.password}
              onChange={(e) => setAccount({ ...account, password: e.target.value })}
            />
          </label>
          <label htmlFor={roleId}>
            <span id={`${roleId}-label`}>Rôle</span>
            <Select
              id={roleId}
              labelledBy={`${roleId}-label`}
              value={account.role}
              options={ROLES}
              onChange={(role) => setAccount({ ...account, role })}
            />
          </label>
        </div>
        <Button type="submit" disabled={busy === 'account'}>
          <Plus size={16} /> Créer le compte
        </Button>
      </form>

      <table className="user-table">
        <thead>
          <tr>
            <th>Utilisateur</th>
            <th>Rôle</th>
            <th>État</th>
            <th>
              <span className="visually-hidden">Actions</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {users.map((u) => (
            <tr key={u.id}>
              <td>
                <strong>{u.displayName}</strong>
                <small>@{u.username}</small>
              </td>
              <td>{u.role}</td>
              <td>{u.active ? <span className="badge success">Actif</span> : <span className="badge warning">Désactivé</span>}</td>
              <td className="user-actions">
                <button
                  type="button"
                  className="icon-button"
                  title="Réinitialiser le mot de passe"
                  aria-label={`Réinitialiser le mot de passe de ${u.displayName}`}
                  onClick={() => void resetPassword(u)}
                >
                  <KeyRound size={16} />
                </button>
                {/* One's own account is never switched off from here: that would lock the administrator out. */}
                {u.id !== me?.id && (
                  <Button variant="secondary" disabled={busy === `toggle-${u.id}`} onClick={() => void toggle(u)}>
                    {u.active ? 'Désactiver' : 'Activer'}
                  </Button>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>

      <form className="admin-create category-admin" onSubmit={createCategory}>
        <h3>Créer une catégorie</h3>
        <div className="admin-fields">
          <label>
            <span>Nom</span>
            <input required value={category.name} onChange={(e) => setCategory({ ...category, name: e.target.value })} />
          </label>
          <label className="color-field">
            <span>Couleur</span>
            <input type="color" value={category.color} onChange={(e) => setCategory({ ...category, color: e.target.value })} />
          </label>
          <label>
            <span>Icône</span>
            <input
              required
              maxLength={16}
              value={category.icon}
              onChange={(e) => setCategory({ ...category, icon: e.target.value })}
            />
          </label>
        </div>
        <Button type="submit" disabled={busy === 'category'}>
          <Plus size={16} /> Ajouter
        </Button>
        <div className="category-chips">
          {categories.map((c) => (
            <span key={c.id} className="category-chip" style={{ borderColor: c.color }}>
              {c.icon} {c.name}
            </span>
          ))}
        </div>
      </form>
    </section>
  );
}

export default AdminPage;
