// Form pieces shared by the upload and edit windows.
import { useId, type Dispatch, type ReactNode, type SetStateAction } from 'react';
import { Select } from '../ui/Select';
import { VolumeRange } from '../ui/VolumeRange';
import { DEFAULT_EMOJI, EMOJI_PRESETS } from './UploadModal.helpers';

export interface NamedCategory {
  id: number;
  name: string;
}

function EmojiField({ value, onChange }: { value: string; onChange: (emoji: string) => void }) {
  return (
    <label className="emoji-input">
      <span>Emoji</span>
      <input value={value} maxLength={16} placeholder={DEFAULT_EMOJI} onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}

function CategoryField({
  categories,
  value,
  onChange,
}: {
  categories: readonly NamedCategory[];
  value: number | null;
  onChange: (id: number | null) => void;
}) {
  const id = useId();
  const options = [
    { value: '', label: 'Sans catégorie' },
    ...categories.map((category) => ({ value: String(category.id), label: category.name })),
  ];
  return (
    <label htmlFor={id}>
      <span id={`${id}-label`}>Catégorie</span>
      <Select
        id={id}
        labelledBy={`${id}-label`}
        value={value === null ? '' : String(value)}
        options={options}
        onChange={(chosen) => onChange(chosen === '' ? null : Number(chosen))}
      />
    </label>
  );
}

function EmojiPresets({ value, onChange }: { value: string; onChange: (emoji: string) => void }) {
  return (
    <div className="emoji-presets" role="group" aria-label="Emojis proposés">
      {EMOJI_PRESETS.map((emoji) => (
        <button
          key={emoji}
          type="button"
          className={emoji === value ? 'selected' : undefined}
          aria-pressed={emoji === value}
          onClick={() => onChange(emoji)}
        >
          {emoji}
        </button>
      ))}
    </div>
  );
}

function TagsField({ value, note, onChange }: { value: string; note: string; onChange: (text: string) => void }) {
  return (
    <label>
      <span>
        Tags <small>{note}</small>
      </span>
      <input value={value} placeholder="meme, drôle, voix" onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}

function VolumeField({
  label,
  suffix,
  value,
  onChange,
}: {
  label: string;
  suffix: string;
  value: number;
  onChange: (volume: number) => void;
}) {
  return (
    <label>
      <span>
        {label} <strong>{value}{suffix}</strong>
      </span>
      <VolumeRange value={value} aria-label={label} onChange={onChange} />
    </label>
  );
}

// What both windows ask about a sound besides its name, its audio and its cover.
export interface SoundDetails {
  emoji: string;
  categoryId: number | null;
  tagsText: string;
  volume: number;
}

// The detail fields in the order both windows show them; only the tags note and the volume wording differ.
export function SoundDetailsFields({
  categories,
  value,
  onChange,
  tagsNote,
  volumeLabel,
  volumeSuffix,
}: {
  categories: readonly NamedCategory[];
  value: SoundDetails;
  onChange: Dispatch<SetStateAction<SoundDetails>>;
  tagsNote: string;
  volumeLabel: string;
  volumeSuffix: string;
}) {
  const change = (part: Partial<SoundDetails>) => onChange((details) => ({ ...details, ...part }));
  const setEmoji = (emoji: string) => change({ emoji });
  return (
    <>
      <EmojiField value={value.emoji} onChange={setEmoji} />
      <CategoryField
        categories={categories}
        value={value.categoryId}
        onChange={(categoryId) => change({ categoryId })}
      />
      <EmojiPresets value={value.emoji} onChange={setEmoji} />
      <TagsField value={value.tagsText} note={tagsNote} onChange={(tagsText) => change({ tagsText })} />
      <VolumeField
        label={volumeLabel}
        suffix={volumeSuffix}
        value={value.volume}
        onChange={(volume) => change({ volume })}
      />
    </>
  );
}

// Shown ticked and fixed when a video is above the upload limit (it must be converted).
export function VideoConversionOption({
  checked,
  forced,
  onChange,
  children,
}: {
  checked: boolean;
  forced: boolean;
  onChange: (checked: boolean) => void;
  children: ReactNode;
}) {
  return (
    <label className="video-conversion-option">
      <input
        type="checkbox"
        checked={forced || checked}
        disabled={forced}
        onChange={(e) => onChange(e.target.checked)}
      />
      <span>
        <strong>Convertir la vidéo en MP3</strong>
        <small>{children}</small>
      </span>
    </label>
  );
}
