// How long a file's sound can be at most, read from its container before anything is decoded. The web view decodes
// a whole file into memory at once (32-bit samples at its output rate): a tiny file can hold hours of compressed
// silence and the page's process would take gigabytes. The figure is what a decoder can produce from these bytes
// whatever the header says, not what the header says: where a container leaves a decoder a choice (where the
// data ends, how many bits a sample takes, where the next frame starts after a bad one), the choice that decodes
// the most is counted. So every frame or packet is counted where the container allows it (MPEG and ADTS frames
// along the way through the bytes that holds the most, FLAC frames, Ogg packets) and WAV data runs to the end of
// the file.
// A file of another format answers null.
//
// Formats: WAV (PCM, float, A-law/µ-law, ADPCM, MPEG), MP3 and MPEG audio, ADTS AAC, FLAC, Ogg (Vorbis, Opus,
// FLAC) and ISO media (MP4, M4A, MOV; fragmented too). The files are the page's own choice of what it decodes:
// `probeAudio` never throws, whatever the bytes.

export interface AudioProbe {
  format: 'wav' | 'mpeg' | 'adts' | 'flac' | 'ogg' | 'mp4';
  seconds: number;
  channels: number;
}

const ascii = (b: Uint8Array, at: number, text: string): boolean => {
  if (at < 0 || at + text.length > b.length) return false;
  for (let i = 0; i < text.length; i++) if (b[at + i] !== text.charCodeAt(i)) return false;
  return true;
};
const u16le = (b: Uint8Array, at: number) => b[at] | (b[at + 1] << 8);
const u32le = (b: Uint8Array, at: number) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) + b[at + 3] * 0x1000000;
const u16be = (b: Uint8Array, at: number) => (b[at] << 8) | b[at + 1];
const u24be = (b: Uint8Array, at: number) => (b[at] << 16) | (b[at + 1] << 8) | b[at + 2];
const u32be = (b: Uint8Array, at: number) => b[at] * 0x1000000 + ((b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]);

export function probeAudio(bytes: Uint8Array): AudioProbe | null {
  let found: AudioProbe | null;
  try {
    found = probe(bytes);
  } catch {
    return null; // a read past the end of a view of another shape: not a file this code knows
  }
  // A figure that is not a number (a rate of 0 read from a damaged header) tells nothing: unknown.
  if (!found || !(found.seconds >= 0) || !(found.channels >= 1)) return null;
  return found;
}

function probe(b: Uint8Array): AudioProbe | null {
  if (ascii(b, 0, 'RIFF') && ascii(b, 8, 'WAVE')) return probeWav(b);
  if (ascii(b, 0, 'OggS')) return probeOgg(b);
  // ISO media open with their file type box, or in older QuickTime files straight with another top-level box.
  if (['ftyp', 'moov', 'free', 'skip', 'wide', 'mdat'].some((type) => ascii(b, 4, type))) return probeMp4(b);
  let start = 0;
  // An ID3v2 tag (its size in 7-bit bytes, plus a footer when flagged) may precede MPEG, ADTS or FLAC data.
  if (ascii(b, 0, 'ID3') && b.length >= 10) {
    start = 10 + ((b[6] & 0x7f) << 21) + ((b[7] & 0x7f) << 14) + ((b[8] & 0x7f) << 7) + (b[9] & 0x7f);
    if (b[5] & 0x10) start += 10;
  }
  if (ascii(b, start, 'fLaC')) return probeFlac(b, start);
  return probeFrames(b, start, mpegFrame, 'mpeg') ?? probeFrames(b, start, adtsFrame, 'adts');
}

// ---- WAV -------------------------------------------------------------------------------------------------

// Sample formats a WAV may hold here, by format tag, with the fewest bits a sample of each can take: PCM, float,
// A-law and µ-law take a byte at least, MS ADPCM 4 bits, IMA ADPCM 2 (its decoders take 2 to 5).
const WAV_FLOOR_BITS: Record<number, number> = { 1: 8, 3: 8, 6: 8, 7: 8, 2: 4, 0x11: 2 };
const WAV_MPEG = [0x50, 0x55];

function probeWav(b: Uint8Array): AudioProbe | null {
  let fmt: { tag: number; channels: number; rate: number; byteRate: number; align: number; bits: number } | null = null;
  let pos = 12;
  while (pos + 8 <= b.length) {
    const size = u32le(b, pos + 4);
    const body = pos + 8;
    if (ascii(b, pos, 'fmt ') && size >= 16 && body + 16 <= b.length) {
      let tag = u16le(b, body);
      // The extensible form names its sample format in the first two bytes of its sub-format.
      if (tag === 0xfffe) tag = size >= 40 && body + 26 <= b.length ? u16le(b, body + 24) : 0;
      fmt = {
        tag,
        channels: u16le(b, body + 2),
        rate: u32le(b, body + 4),
        byteRate: u32le(b, body + 8),
        align: u16le(b, body + 12),
        bits: u16le(b, body + 14),
      };
    } else if (ascii(b, pos, 'data')) {
      if (!fmt || fmt.channels === 0 || fmt.rate === 0) return null;
      // Decoders read a data size of 0, or one past the end, as "to the end of the file", and some read on past
      // a size that stops short: the data is counted to the end of the file.
      const data = b.subarray(body);
      if (WAV_MPEG.includes(fmt.tag)) {
        const mpeg = probeFrames(data, 0, mpegFrame, 'mpeg');
        return mpeg && { ...mpeg, format: 'wav' };
      }
      const floor = WAV_FLOOR_BITS[fmt.tag];
      if (floor === undefined) return null;
      // A decoder takes a sample's size from the bits field, the block alignment or the byte rate: the smallest
      // of them (never below what the format allows) counts.
      const claims = [fmt.bits, (fmt.align * 8) / fmt.channels, (fmt.byteRate * 8) / (fmt.rate * fmt.channels)];
      const bits = Math.max(floor, Math.min(...claims.filter((v) => v > 0)));
      const frames = (data.length * 8) / (bits * fmt.channels);
      return { format: 'wav', seconds: frames / fmt.rate, channels: fmt.channels };
    }
    pos = body + size + (size & 1);
  }
  return null;
}

// ---- MPEG audio and ADTS frames -------------------------------------------------------------------------

interface Frame {
  length: number;
  seconds: number;
  channels: number;
  kind: number; // frames of one kind decode in one format (same rate, layer and channels)
}

const KBPS: Record<string, number[]> = {
  '1-1': [0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448],
  '1-2': [0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384],
  '1-3': [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
  '2-1': [0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256],
  '2-2': [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
};
KBPS['2-3'] = KBPS['2-2'];
// By the version bits: MPEG 2.5, reserved, MPEG 2, MPEG 1.
const MPEG_RATES = [[11025, 12000, 8000], null, [22050, 24000, 16000], [44100, 48000, 32000]];

function mpegFrame(b: Uint8Array, i: number): Frame | null {
  if (i + 4 > b.length || b[i] !== 0xff || (b[i + 1] & 0xe0) !== 0xe0) return null;
  const version = (b[i + 1] >> 3) & 3;
  const layer = 4 - ((b[i + 1] >> 1) & 3); // 1, 2 or 3; 4 is reserved
  const bitrateIndex = b[i + 2] >> 4;
  const rateIndex = (b[i + 2] >> 2) & 3;
  const rates = MPEG_RATES[version];
  if (!rates || layer === 4 || bitrateIndex === 0 || bitrateIndex === 15 || rateIndex === 3) return null;
  const rate = rates[rateIndex];
  const bitrate = KBPS[`${version === 3 ? 1 : 2}-${layer}`][bitrateIndex] * 1000;
  const padding = (b[i + 2] >> 1) & 1;
  const samples = layer === 1 ? 384 : layer === 3 && version !== 3 ? 576 : 1152;
  const length = layer === 1 ? (Math.floor((12 * bitrate) / rate) + padding) * 4 : Math.floor(((samples / 8) * bitrate) / rate) + padding;
  const mono = b[i + 3] >> 6 === 3;
  return { length, seconds: samples / rate, channels: mono ? 1 : 2, kind: (b[i + 1] & 0x1e) * 8 + rateIndex * 2 + (mono ? 1 : 0) };
}

const AAC_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350];

function adtsFrame(b: Uint8Array, i: number): Frame | null {
  if (i + 7 > b.length || b[i] !== 0xff || (b[i + 1] & 0xf6) !== 0xf0) return null;
  const rateIndex = (b[i + 2] >> 2) & 15;
  if (rateIndex >= AAC_RATES.length) return null;
  const length = ((b[i + 3] & 3) << 11) | (b[i + 4] << 3) | (b[i + 5] >> 5);
  if (length < 7) return null;
  const config = ((b[i + 2] & 1) << 2) | (b[i + 3] >> 6);
  const blocks = (b[i + 6] & 3) + 1;
  const kind = (rateIndex * 8 + config) * 4 + (b[i + 6] & 3);
  return { length, seconds: (1024 * blocks) / AAC_RATES[rateIndex], channels: config === 0 ? 2 : config === 7 ? 8 : config, kind };
}

// A stream of frames: recognised when its first frame is followed by a second one (or ends the file). A decoder
// that loses its way (a frame whose successor does not match, a damaged one) searches again from a later byte,
// and frames can hide inside frames that a reader going from length to length would skip: the count is the most
// that any way through the bytes can decode, taking a frame where one starts (then going on after it) or
// stepping over the byte. The web view's decoder keeps the format of the frames it started with (version,
// layer, rate, channels: a change ends the decoding), so each kind of frame is counted on its own and the
// kind that holds the most counts. Free-format frames (bitrate index 0, no length of their own) are not
// counted: that decoder does not decode them.
function probeFrames(
  b: Uint8Array,
  start: number,
  frame: (b: Uint8Array, i: number) => Frame | null,
  format: 'mpeg' | 'adts',
): AudioProbe | null {
  const first = frame(b, start);
  if (!first || (start + first.length < b.length && !frame(b, start + first.length))) return null;
  // Every place where a frame starts, by kind, in order.
  const kinds = new Map<number, { at: number[]; length: number[]; seconds: number; each: number; channels: number }>();
  for (let i = b.indexOf(0xff, start); i >= 0; i = b.indexOf(0xff, i + 1)) {
    const f = frame(b, i);
    if (!f) continue;
    let kind = kinds.get(f.kind);
    if (!kind) kinds.set(f.kind, (kind = { at: [], length: [], seconds: 0, each: f.seconds, channels: f.channels }));
    kind.at.push(i);
    kind.length.push(Math.max(1, f.length));
    kind.seconds += f.seconds;
  }
  let seconds = 0;
  let channels = first.channels;
  // Every frame of a kind is the most that kind can give: the longest way through is searched only for the kinds
  // that could beat the best found so far.
  for (const kind of [...kinds.values()].sort((x, y) => y.seconds - x.seconds)) {
    if (kind.seconds <= seconds) break;
    const found = longestWay(kind.at, kind.length) * kind.each;
    if (found > seconds) {
      seconds = found;
      channels = kind.channels;
    }
  }
  return { format, seconds, channels };
}

// The most frames a reader can take from frames starting at `at` (ascending) with lengths `length`, where taking
// one skips the bytes it covers: computed from the last frame back, each either taken (then the first frame at or
// after its end) or left (then the next one).
function longestWay(at: number[], length: number[]): number {
  const most = new Float64Array(at.length + 1);
  for (let k = at.length - 1; k >= 0; k--) {
    const end = at[k] + length[k];
    let lo = k + 1;
    let hi = at.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (at[mid] < end) lo = mid + 1;
      else hi = mid;
    }
    most[k] = Math.max(most[k + 1], 1 + most[lo]);
  }
  return most[0];
}

// ---- FLAC --------------------------------------------------------------------------------------------------

const FLAC_RATES = [0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000];

function crc8(b: Uint8Array, from: number, to: number): number {
  let crc = 0;
  for (let i = from; i < to; i++) {
    crc ^= b[i];
    for (let k = 0; k < 8; k++) crc = crc & 0x80 ? ((crc << 1) ^ 0x07) & 0xff : (crc << 1) & 0xff;
  }
  return crc;
}

// The samples of the FLAC frame whose header starts at i (checked to its CRC), in seconds.
function flacFrame(b: Uint8Array, i: number, streamRate: number): number | null {
  if (i + 6 > b.length || b[i] !== 0xff || (b[i + 1] & 0xfe) !== 0xf8) return null;
  const sizeCode = b[i + 2] >> 4;
  const rateCode = b[i + 2] & 15;
  if (sizeCode === 0 || rateCode === 15 || b[i + 3] >> 4 > 10 || ((b[i + 3] >> 1) & 7) === 3 || b[i + 3] & 1) return null;
  let p = i + 4;
  const lead = b[p];
  const extra = lead < 0x80 ? 0 : lead >= 0xc0 && lead < 0xe0 ? 1 : lead >= 0xe0 && lead < 0xf0 ? 2 : lead >= 0xf0 && lead < 0xf8 ? 3 : lead >= 0xf8 && lead < 0xfc ? 4 : lead >= 0xfc && lead < 0xfe ? 5 : lead === 0xfe ? 6 : -1;
  if (extra < 0) return null;
  for (let k = 1; k <= extra; k++) if ((b[p + k] & 0xc0) !== 0x80) return null;
  p += extra + 1;
  let samples: number;
  if (sizeCode === 1) samples = 192;
  else if (sizeCode <= 5) samples = 576 << (sizeCode - 2);
  else if (sizeCode === 6) samples = b[p++] + 1;
  else if (sizeCode === 7) {
    samples = u16be(b, p) + 1;
    p += 2;
  } else samples = 256 << (sizeCode - 8);
  let rate = FLAC_RATES[rateCode] ?? 0;
  if (rateCode === 12) rate = b[p++] * 1000;
  else if (rateCode === 13) {
    rate = u16be(b, p);
    p += 2;
  } else if (rateCode === 14) {
    rate = u16be(b, p) * 10;
    p += 2;
  }
  if (rateCode === 0) rate = streamRate;
  if (p >= b.length || crc8(b, i, p) !== b[p] || !(rate > 0)) return null;
  return samples / rate;
}

// STREAMINFO at `at` (the block's body): sample rate and channels.
function streamInfo(b: Uint8Array, at: number): { rate: number; channels: number } | null {
  if (at + 18 > b.length) return null;
  const rate = (b[at + 10] << 12) | (b[at + 11] << 4) | (b[at + 12] >> 4);
  return rate > 0 ? { rate, channels: ((b[at + 12] >> 1) & 7) + 1 } : null;
}

function probeFlac(b: Uint8Array, start: number): AudioProbe | null {
  let info: { rate: number; channels: number } | null = null;
  let i = start + 4;
  for (let last = false; !last; ) {
    if (i + 4 > b.length) return null;
    last = (b[i] & 0x80) !== 0;
    if ((b[i] & 0x7f) === 0) info = streamInfo(b, i + 4);
    i += 4 + u24be(b, i + 1);
  }
  if (!info) return null;
  // Frame lengths are known only once decoded: every position holding a valid frame header counts.
  let seconds = 0;
  for (; i < b.length; i++) if (b[i] === 0xff) seconds += flacFrame(b, i, info.rate) ?? 0;
  return { format: 'flac', seconds, channels: info.channels };
}

// ---- Ogg ---------------------------------------------------------------------------------------------------

interface OggStream {
  codec: 'vorbis' | 'opus' | 'flac' | 'other' | null;
  packets: number; // packets seen, headers included
  rate: number;
  channels: number;
  longBlock: number; // Vorbis: samples of the longest block
  headers: number; // header packets before the audio ones
  seconds: number;
  head: number[]; // first bytes of the packet being assembled
  open: boolean;
}

const OGG_HEAD = 48;
// Opus frame lengths in 48 kHz samples, by the TOC byte's configuration.
const opusFrame = (config: number) =>
  config < 12 ? [480, 960, 1920, 2880][config & 3] : config < 16 ? [480, 960][config & 1] : [120, 240, 480, 960][config & 3];

function oggPacket(s: OggStream, p: number[]): void {
  s.packets += 1;
  if (s.codec === null) {
    const b = Uint8Array.from(p);
    if (b[0] === 1 && ascii(b, 1, 'vorbis') && b.length >= 29) {
      s.codec = 'vorbis';
      s.channels = b[11];
      s.rate = u32le(b, 12);
      s.longBlock = 1 << (b[28] >> 4);
      s.headers = 3;
    } else if (ascii(b, 0, 'OpusHead') && b.length >= 10) {
      s.codec = 'opus';
      s.channels = b[9];
      s.rate = 48000;
      s.headers = 2;
    } else if (b[0] === 0x7f && ascii(b, 1, 'FLAC') && ascii(b, 9, 'fLaC')) {
      const info = streamInfo(b, 17);
      s.codec = info ? 'flac' : 'other';
      s.rate = info?.rate ?? 0;
      s.channels = info?.channels ?? 0;
      s.headers = 1 + u16be(b, 7);
    } else s.codec = 'other';
    return;
  }
  if (s.packets <= s.headers || p.length === 0 || !(s.rate > 0)) return;
  if (s.codec === 'vorbis') {
    if ((p[0] & 1) === 0) s.seconds += s.longBlock / 2 / s.rate;
  } else if (s.codec === 'opus') {
    const code = p[0] & 3;
    const frames = code === 0 ? 1 : code < 3 ? 2 : (p[1] ?? 0) & 0x3f;
    s.seconds += Math.min(5760, frames * opusFrame(p[0] >> 3)) / 48000;
  } else if (s.codec === 'flac') {
    s.seconds += flacFrame(Uint8Array.from(p), 0, s.rate) ?? 0;
  }
}

function probeOgg(b: Uint8Array): AudioProbe | null {
  const streams = new Map<number, OggStream>();
  let i = 0;
  while (i + 27 <= b.length) {
    if (!ascii(b, i, 'OggS') || b[i + 4] !== 0) {
      i += 1; // a decoder looks for the next page
      continue;
    }
    const segments = b[i + 26];
    const serial = u32le(b, i + 14);
    let body = i + 27 + segments;
    if (body > b.length) break;
    let stream = streams.get(serial);
    if (!stream) {
      stream = { codec: null, packets: 0, rate: 0, channels: 0, longBlock: 0, headers: 0, seconds: 0, head: [], open: false };
      streams.set(serial, stream);
    }
    // A page that does not continue a packet ends any packet left open (a decoder drops it).
    if ((b[i + 5] & 1) === 0) {
      stream.head = [];
      stream.open = false;
    }
    for (let k = 0; k < segments; k++) {
      const lace = b[i + 27 + k];
      const end = Math.min(b.length, body + lace);
      for (let j = body; j < end && stream.head.length < OGG_HEAD; j++) stream.head.push(b[j]);
      stream.open = true;
      body += lace;
      if (lace < 255) {
        oggPacket(stream, stream.head);
        stream.head = [];
        stream.open = false;
      }
    }
    i = Math.max(i + 1, body);
  }
  let seconds = 0;
  let channels = 0;
  for (const s of streams.values()) {
    if (s.codec === 'vorbis' || s.codec === 'opus' || s.codec === 'flac') {
      seconds += s.seconds;
      channels = Math.max(channels, s.channels);
    }
  }
  return channels > 0 ? { format: 'ogg', seconds, channels } : null;
}

// ---- ISO media (MP4, M4A, MOV) -----------------------------------------------------------------------------

interface Box {
  type: string;
  body: number;
  end: number;
}

function* boxes(b: Uint8Array, from: number, to: number): Generator<Box> {
  let i = from;
  while (i + 8 <= to) {
    let size = u32be(b, i);
    let body = i + 8;
    if (size === 1) {
      if (i + 16 > to) return;
      size = u32be(b, i + 8) * 0x100000000 + u32be(b, i + 12);
      body = i + 16;
    } else if (size === 0) size = to - i;
    if (size < body - i) return;
    const end = Math.min(to, i + size);
    yield { type: String.fromCharCode(b[i + 4], b[i + 5], b[i + 6], b[i + 7]), body, end };
    i += size;
  }
}

const child = (b: Uint8Array, box: Box, type: string, skip = 0): Box | undefined => {
  for (const c of boxes(b, box.body + skip, box.end)) if (c.type === type) return c;
  return undefined;
};

interface Track {
  id: number;
  timescale: number;
  units: number; // the sample table's duration, in the timescale's units
  samples: number;
  aacRate: number; // an AAC track's rate: each sample decodes to 1,024 frames at it
  channels: number;
}

function audioTrack(b: Uint8Array, trak: Box): Track | null {
  const mdia = child(b, trak, 'mdia');
  const hdlr = mdia && child(b, mdia, 'hdlr');
  if (!mdia || !hdlr || !ascii(b, hdlr.body + 8, 'soun')) return null;
  const tkhd = child(b, trak, 'tkhd');
  const mdhd = child(b, mdia, 'mdhd');
  const stbl = (() => {
    const minf = child(b, mdia, 'minf');
    return minf && child(b, minf, 'stbl');
  })();
  if (!mdhd || !stbl) return null;
  const track: Track = { id: 0, timescale: 0, units: 0, samples: 0, aacRate: 0, channels: 0 };
  if (tkhd) track.id = u32be(b, tkhd.body + (b[tkhd.body] === 1 ? 20 : 12));
  track.timescale = u32be(b, mdhd.body + (b[mdhd.body] === 1 ? 20 : 12));
  const stts = child(b, stbl, 'stts');
  if (stts) {
    const count = u32be(b, stts.body + 4);
    for (let k = 0, at = stts.body + 8; k < count && at + 8 <= stts.end; k++, at += 8) {
      track.samples += u32be(b, at);
      track.units += u32be(b, at) * u32be(b, at + 4);
    }
  }
  const stsz = child(b, stbl, 'stsz');
  if (stsz) track.samples = Math.max(track.samples, u32be(b, stsz.body + 8));
  const stsd = child(b, stbl, 'stsd');
  const entry = stsd && [...boxes(b, stsd.body + 8, stsd.end)][0];
  if (entry) {
    track.channels = u16be(b, entry.body + 16);
    if (entry.type === 'mp4a') track.aacRate = u16be(b, entry.body + 24);
  }
  return track;
}

// Fragments: each run's samples, with their own durations or the fragment's default one.
function addFragments(b: Uint8Array, tracks: Map<number, Track>): void {
  for (const moof of boxes(b, 0, b.length)) {
    if (moof.type !== 'moof') continue;
    for (const traf of boxes(b, moof.body, moof.end)) {
      if (traf.type !== 'traf') continue;
      const tfhd = child(b, traf, 'tfhd');
      if (!tfhd) continue;
      const track = tracks.get(u32be(b, tfhd.body + 4));
      if (!track) continue;
      const flags = u24be(b, tfhd.body + 1);
      let at = tfhd.body + 8 + (flags & 1 ? 8 : 0) + (flags & 2 ? 4 : 0);
      const defaultDuration = flags & 8 ? u32be(b, at) : 0;
      for (const trun of boxes(b, traf.body, traf.end)) {
        if (trun.type !== 'trun') continue;
        const runFlags = u24be(b, trun.body + 1);
        const count = u32be(b, trun.body + 4);
        track.samples += count;
        at = trun.body + 8 + (runFlags & 1 ? 4 : 0) + (runFlags & 4 ? 4 : 0);
        const stride = [0x100, 0x200, 0x400, 0x800].filter((f) => runFlags & f).length * 4;
        if (!(runFlags & 0x100)) track.units += count * defaultDuration;
        else for (let k = 0; k < count && at + 4 <= trun.end; k++, at += stride) track.units += u32be(b, at);
      }
    }
  }
}

function probeMp4(b: Uint8Array): AudioProbe | null {
  const moov = [...boxes(b, 0, b.length)].find((box) => box.type === 'moov');
  if (!moov) return null;
  const tracks = new Map<number, Track>();
  for (const trak of boxes(b, moov.body, moov.end)) {
    const track = trak.type === 'trak' ? audioTrack(b, trak) : null;
    if (track) tracks.set(track.id, track);
  }
  if (tracks.size === 0) return null;
  if (child(b, moov, 'mvex')) addFragments(b, tracks);
  // A decoder reads one audio track: the longest counts.
  let seconds = 0;
  let channels = 0;
  for (const t of tracks.values()) {
    const timed = t.timescale > 0 ? t.units / t.timescale : 0;
    const aac = t.aacRate > 0 ? (t.samples * 1024) / t.aacRate : 0;
    seconds = Math.max(seconds, timed, aac);
    channels = Math.max(channels, t.channels);
  }
  return { format: 'mp4', seconds, channels: Math.max(1, channels) };
}
