// What the edit window sends: only the fields that changed.
import { DEFAULT_EMOJI, parseTags } from './UploadModal.helpers';

// What the edit window reads of a sound.
export interface EditableSound {
  name: string;
  categoryId: number | null;
  category: { icon: string } | null;
  tags: string[];
  volume: number;
  emoji: string | null;
}

export interface EditForm {
  name: string;
  categoryId: number | null;
  tagsText: string;
  emoji: string;
}

export interface DetailsChange {
  name?: string;
  categoryId?: number | null;
  emoji?: string | null;
  tags?: string[];
}

// The emoji field starts with the sound's own emoji, else its category's icon, else the default.
export function initialEmoji(sound: EditableSound): string {
  return sound.emoji || sound.category?.icon || DEFAULT_EMOJI;
}

// The emoji is compared with what the field started with, so an untouched field sends nothing even when it only
// showed the category's icon, and an emptied field sends null.
export function buildDetailsChange(sound: EditableSound, form: EditForm, startingEmoji: string): DetailsChange {
  const change: DetailsChange = {};
  const name = form.name.trim();
  const emoji = form.emoji.trim() || null;
  const tags = parseTags(form.tagsText);
  if (name !== sound.name) change.name = name;
  if (form.categoryId !== sound.categoryId) change.categoryId = form.categoryId;
  if (emoji !== startingEmoji) change.emoji = emoji;
  if (tags.length !== sound.tags.length || tags.some((tag, i) => tag !== sound.tags[i])) change.tags = tags;
  return change;
}
