// Build constants of the page. Four values are build settings (VITE_QB_* at build time); an absent or empty
// setting takes the default below. Nothing here changes at run time.
import type { ReleaseNotes } from './types';

export interface BuildEnv {
  VITE_QB_APP_NAME?: string;
  VITE_QB_API_URL?: string;
  VITE_QB_SERVICE_DOMAIN?: string;
  VITE_QB_UPDATE_MANIFEST_URL?: string;
  VITE_QB_SYNC_INTERVAL_S?: string;
  VITE_QB_UPLOAD_LIMIT_MIB?: string;
}

const MIB = 1_048_576;

export const DEVELOPMENT_API_URL = 'http://localhost:8080/api';
export const DEFAULT_SERVICE_DOMAIN = 'quillbarrow.fr';

export const releaseHistory: readonly ReleaseNotes[] = [
  {
    version: '1.2.8',
    notes: [
      'Téléchargement d’un son directement depuis le menu de sa carte',
      'Changement de mot de passe vérifié et fermeture des anciennes sessions',
      'Reconnexion automatique demandée après modification du mot de passe',
    ],
  },
  {
    version: '1.2.9',
    notes: [
      'Synchronisation des sons sans surcharger le serveur',
      'Nouvelle tentative automatique lorsqu’un téléchargement est temporairement refusé',
      'Récupération automatique d’un son manquant au premier clic',
    ],
  },
  {
    version: '1.3.0',
    notes: [
      'Télécommande mobile locale avec appairage par QR code',
      'Éditeur des pages et des touches de la télécommande',
      'Volume mobile et bouton d’arrêt de tous les sons',
    ],
  },
  {
    version: '1.3.1',
    notes: [
      'Glisser-déposer compatible avec le WebView Windows',
      'Assignation alternative en cliquant sur un son puis sur une touche',
    ],
  },
  { version: '1.3.2', notes: ['Activation native du glisser-déposer HTML5 sous Windows'] },
  {
    version: '1.3.3',
    notes: [
      'Grille du téléphone toujours alignée sur trois colonnes',
      'Noms longs limités proprement à deux lignes',
      'Affichage identique dans la prévisualisation et sur le téléphone',
    ],
  },
  {
    version: '1.3.4',
    notes: [
      'Vrai logo QuillBarrow sur la télécommande',
      'Interface ajustée à toute la hauteur du téléphone sans défilement',
      'Disposition dédiée aux écrans en mode paysage',
    ],
  },
  {
    version: '1.3.5',
    notes: [
      'Vingt touches disponibles sur chaque page',
      'Grille adaptative pour téléphone, tablette et iPad',
      'Migration automatique des pages existantes sans perdre les sons',
    ],
  },
  {
    version: '1.3.6',
    notes: [
      'Grandes touches 3 par ligne sur téléphone',
      'Vingt touches simultanées sur iPad et tablette',
      'Seconde vue mobile automatique pour les touches supplémentaires',
    ],
  },
  {
    version: '1.4.0',
    notes: [
      'Démarrage automatique avec Windows activé par défaut',
      'Détection automatique des mises à jour et notes de version',
      'Aperçus téléphone et tablette pour la télécommande',
      'Glisser-déposer de la télécommande amélioré',
      'Volume personnel pour chaque son',
      'Emoji personnalisé et image de couverture sur les sons',
    ],
  },
  {
    version: '1.4.1',
    notes: [
      'Conversion automatique des couvertures WebP et autres formats compatibles',
      'Optimisation et redimensionnement des images avant l’envoi',
      'Préservation des raccourcis épinglés lors des prochaines mises à jour',
    ],
  },
  { version: '1.4.2', notes: ['Affichage de toutes les nouveautés manquées lorsqu’on saute plusieurs versions'] },
  {
    version: '1.4.3',
    notes: [
      'Correction de l’ajout des couvertures WebP dans l’application Windows',
      'Messages d’erreur distincts pour les images et les fichiers audio',
    ],
  },
  {
    version: '1.4.4',
    notes: [
      'Les couvertures remplacent l’emoji sur les cartes, sauf dans la vue en liste',
      'Affichage des couvertures dans l’aperçu et sur la télécommande mobile',
    ],
  },
  {
    version: '1.4.5',
    notes: [
      'Vérification du démarrage automatique auprès de Windows à chaque ouverture',
      'Réparation automatique de l’entrée de démarrage si elle a disparu',
    ],
  },
  { version: '1.4.6', notes: ['Cœurs des favoris roses et contrastés dans le thème rose'] },
  {
    version: '1.4.7',
    notes: [
      'Découpage audio adaptatif pour éviter les fichiers WAV trop volumineux',
      'Enregistrement du volume personnel rendu compatible avec les hébergements filtrant PATCH',
    ],
  },
  {
    version: '1.4.8',
    notes: [
      'Ajout d’une couverture sans faux message d’erreur',
      'Modification des informations d’un son compatible avec les hébergements filtrant PATCH',
    ],
  },
  {
    version: '1.4.9',
    notes: [
      'Signalement des sons ajoutés par les autres Quillos depuis la dernière visite',
      'Vue dédiée aux nouveautés et badges sur les nouvelles cartes',
    ],
  },
  {
    version: '1.5.0',
    notes: [
      'Conversion locale des vidéos MP4 en MP3 avant leur envoi',
      'Import de vidéos sources jusqu’à 400 Mo sans occuper le serveur',
      'Modification complète des sons ouverte à tous les membres',
    ],
  },
  { version: '1.5.1', notes: ['Correction de la conversion locale des vidéos MP4 en MP3 sous Windows'] },
  { version: '1.5.2', notes: ['Cadrage libre des images de couverture avec déplacement et zoom'] },
  {
    version: '1.5.3',
    notes: [
      'Aperçu du cadrage au même format 16:9 que les vignettes',
      'Recadrage direct d’une couverture existante sans la réimporter',
    ],
  },
  {
    version: '1.5.4',
    notes: [
      'Téléchargement de tous les sons au format MP3',
      'Conversion locale automatique des anciens fichiers M4A, WAV et OGG',
    ],
  },
];

function text(value: string | undefined, fallback: string): string {
  const v = value?.trim();
  return v ? v : fallback;
}

function positive(value: string | undefined, fallback: number): number {
  const v = value?.trim();
  if (!v) return fallback;
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

export function buildConfig(env: BuildEnv, version: string) {
  const domain = text(env.VITE_QB_SERVICE_DOMAIN, DEFAULT_SERVICE_DOMAIN);
  return {
    name: text(env.VITE_QB_APP_NAME, 'QuillBarrow'),
    version,
    serviceDomain: domain,
    apiUrl: text(env.VITE_QB_API_URL, DEVELOPMENT_API_URL),
    updateManifestUrl: text(env.VITE_QB_UPDATE_MANIFEST_URL, `https://www.${domain}/updates/latest.json`),
    syncIntervalMs: positive(env.VITE_QB_SYNC_INTERVAL_S, 30) * 1000,
    updateIntervalMs: 4 * 60 * 60 * 1000,
    maxUploadBytes: positive(env.VITE_QB_UPLOAD_LIMIT_MIB, 25) * MIB,
    maxSourceVideoBytes: 400 * MIB,
    maxCoverBytes: 5 * MIB,
    supportedExtensions: ['mp3', 'wav', 'ogg', 'm4a', 'mp4'] as readonly string[],
    releaseHistory,
  } as const;
}

export type AppConfig = ReturnType<typeof buildConfig>;

export const APP_CONFIG: AppConfig = Object.freeze(buildConfig(import.meta.env as BuildEnv, __QB_VERSION__));
