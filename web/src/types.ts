// Records shared across the page: what the server sends, what the native side answers, and the member's
// local preferences.

// The roles an account can be given; a member's record holds the role as the server sent it.
export type Role = 'user' | 'admin';

// The records of the server keep the keys the page does not read, unchanged.
export interface User {
  id: number;
  username: string;
  displayName: string;
  role: string;
  active: boolean;
  [key: string]: unknown;
}

export interface Category {
  id: number;
  name: string;
  color: string;
  icon: string;
  [key: string]: unknown;
}

export interface Sound {
  id: number;
  name: string;
  filename: string;
  checksum: string;
  duration: number;
  volume: number;
  emoji: string | null;
  tags: string[];
  categoryId: number | null;
  category: Pick<Category, 'name' | 'color' | 'icon'> | null;
  uploadedBy: { id: number; displayName: string };
  favorite: boolean;
  shortcut?: string;
  hasCover: boolean;
  createdAt: string;
  updatedAt: string;
  lastPlayedAt?: string;
  localPath?: string;
  // Keys the page does not read travel unchanged.
  [key: string]: unknown;
}

export interface SyncDelta {
  sounds: Sound[];
  deletedSoundIds: number[];
  categories: Category[];
  cursor: string;
}

export type SoundPatch = Partial<Pick<Sound, 'name' | 'categoryId' | 'tags' | 'volume' | 'emoji'>>;

export interface UploadMetadata {
  name: string;
  categoryId: number | null;
  tags: string[];
  volume: number;
  duration?: number;
  emoji?: string;
}

export interface NewUser {
  username: string;
  displayName: string;
  password: string;
  role: Role;
}

export interface NewCategory {
  name: string;
  color: string;
  icon: string;
}

export interface ReleaseNotes {
  version: string;
  notes: string[];
}

export interface UpdateManifest {
  version: string;
  downloadUrl: string;
  notes?: string[];
  releases?: ReleaseNotes[];
}

export type Theme = 'dark' | 'light' | 'rgb' | 'pink';
export type ViewMode = 'compact' | 'grid' | 'list';
export type SortMode = 'name' | 'recent' | 'newest' | 'duration';
export type Page = 'soundboard' | 'favorites' | 'recent' | 'new' | 'categories' | 'remote' | 'settings' | 'admin';

export interface RemotePage {
  id: string;
  name: string;
  slots: (number | null)[];
}

export interface RemoteButton {
  soundId: number;
  name: string;
  icon: string;
  color: string | null;
}

export interface RemoteLayout {
  covers: Record<string, string>;
  pages: { id: string; name: string; buttons: (RemoteButton | null)[] }[];
}

export interface RemoteStatus {
  enabled: boolean;
  running: boolean;
  url: string;
}

export interface RemoteCommand {
  action: string;
  soundId?: number | null;
  volume?: number | null;
}

export interface Preferences {
  theme: Theme;
  viewMode: ViewMode;
  sortMode: SortMode;
  cardSize: number;
  animations: boolean;
  rgbAnimation: boolean;
  transparency: number;
  microphoneId: string;
  monitoringDeviceId: string;
  virtualDeviceId: string;
  microphoneVolume: number;
  soundboardVolume: number;
  monitoring: boolean;
  polyphonic: boolean;
  shortcutsEnabled: boolean;
  closeToTray: boolean;
  autoStart: boolean;
  autoStartInitialized: boolean;
  onboarded: boolean;
  stopShortcut: string;
  remoteEnabled: boolean;
  remoteToken: string;
  remotePreviewDevice: 'phone' | 'tablet';
  remotePages: RemotePage[];
}

export type ToastKind = 'success' | 'error' | 'info';

export interface Toast {
  id: number;
  message: string;
  kind: ToastKind;
}

export interface AudioDevice {
  id: string;
  name: string;
  isDefault: boolean;
  kind: 'input' | 'output';
}

export interface AudioDiagnostics {
  configured: boolean;
  bridgeActive: boolean;
  microphoneAvailable: boolean;
  monitoringAvailable: boolean;
  virtualAvailable: boolean;
  microphoneLevel: number;
  lastError?: string | null;
}

export interface PlayRequest {
  soundId: number;
  path: string;
  volume: number;
  preview: boolean;
  monitoring: boolean;
}
