// Version, privacy note, and the manual update check and installation.
import { Download, Search } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { APP_CONFIG } from '../../config';
import { api } from '../../services/api/client';
import { describeError } from '../../services/errors';
import { defaultInstallDeps, DOWNLOAD_FAILED, installUpdate, type InstallDeps } from '../../services/updates/install';
import { compareVersions, isUpdateManifest, manifestReleases } from '../../services/updates/releases';
import { useAppStore } from '../../stores/appStore';
import type { UpdateManifest } from '../../types';
import { Button } from '../ui/Button';
import { Setting, TabHeading } from './controls';

export const TECHNOLOGIES = 'C++20, GTK, WebKitGTK, PulseAudio et React';

const CHECK_FAILED = 'Impossible de vérifier les mises à jour.';

export function AboutTab({ install = defaultInstallDeps }: { install?: Omit<InstallDeps, 'toastSuccess'> }) {
  const toast = useAppStore((s) => s.toast);
  const [manifest, setManifest] = useState<UpdateManifest | null>(null);
  const [checking, setChecking] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const offer = manifest !== null && compareVersions(manifest.version, APP_CONFIG.version) > 0 ? manifest : null;

  const check = async () => {
    setChecking(true);
    try {
      const found: unknown = await api.checkUpdate();
      if (!mounted.current) return;
      // Read as the update centre reads it: without a version and a download address, nothing is offered.
      if (!isUpdateManifest(found)) {
        console.warn('The update manifest lacks its version or download address:', found);
        setManifest(null);
        toast(CHECK_FAILED, 'error');
        return;
      }
      setManifest(found);
      if (compareVersions(found.version, APP_CONFIG.version) > 0) {
        toast(`La version ${found.version} est disponible.`, 'info');
      } else {
        toast('QuillBarrow est à jour.', 'success');
      }
    } catch (error) {
      toast(describeError(error, CHECK_FAILED), 'error');
    } finally {
      if (mounted.current) setChecking(false);
    }
  };

  const download = async () => {
    if (!manifest) return;
    setDownloading(true);
    try {
      await installUpdate(manifest.downloadUrl, { ...install, toastSuccess: (message) => toast(message, 'success') });
    } catch (error) {
      toast(describeError(error, DOWNLOAD_FAILED), 'error');
      if (mounted.current) setDownloading(false);
    }
  };

  const notes = offer
    ? manifestReleases(offer, APP_CONFIG.version)
        .flatMap((release) => release.notes)
        .join(' · ')
    : '';

  return (
    <section className="settings-tab" aria-label="À propos">
      <TabHeading title="À propos" />
      <p className="about-line">
        <strong>QuillBarrow</strong>
        <span className="about-version">{APP_CONFIG.version}</span>
        <span>· {TECHNOLOGIES}</span>
      </p>
      <p className="info-box">L’audio est traité localement. Aucun flux microphone n’est envoyé au serveur.</p>
      <div className="settings-group about-update">
        <Setting
          title="Mises à jour"
          description={
            offer
              ? `Version ${offer.version} disponible sur ${APP_CONFIG.serviceDomain}.`
              : 'Vérifiez si une nouvelle version est disponible.'
          }
        >
          <Button variant="secondary" disabled={checking || downloading} onClick={() => void check()}>
            <Search size={16} aria-hidden="true" />
            {checking ? 'Vérification…' : 'Rechercher'}
          </Button>
        </Setting>
        {offer && (
          <Setting title={`QuillBarrow ${offer.version}`} description={notes}>
            <Button className="button-link" disabled={downloading} onClick={() => void download()}>
              <Download size={16} aria-hidden="true" />
              {downloading ? 'Téléchargement…' : 'Télécharger et installer'}
            </Button>
          </Setting>
        )}
      </div>
    </section>
  );
}
