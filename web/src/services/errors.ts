// Turns any failure into the French sentence shown to the member.

const HINTS: { test: (lower: string) => boolean; text: string }[] = [
  {
    test: (t) => t.includes('0x8889000a') || t.includes('device_in_use'),
    text:
      'Ce périphérique audio est déjà utilisé exclusivement par une autre application. Fermez les autres logiciels ' +
      'audio ou désactivez leur mode exclusif, puis réessayez.',
  },
  {
    test: (t) => t.includes('périphérique') && (t.includes('introuvable') || t.includes('indisponible')),
    text: 'Un périphérique audio sélectionné n’est plus disponible. Ouvrez Paramètres > Audio et choisissez-le à nouveau.',
  },
  {
    test: (t) => t.includes('aucune sortie'),
    text: 'Aucune sortie audio n’est configurée. Ouvrez Paramètres > Audio.',
  },
  {
    test: (t) => t.includes('audio') && ['format', 'decoder', 'decode', 'décod'].some((w) => t.includes(w)),
    text: 'Ce fichier audio ne peut pas être décodé. Convertissez-le en MP3 ou découpez-le lors de l’import.',
  },
  {
    test: (t) => ['network', 'fetch', 'requête a échoué'].some((w) => t.includes(w)),
    text: 'Le serveur est injoignable. Vérifiez Internet puis réessayez.',
  },
];

// The first hint whose test matches the lower-cased message, else the message as it arrived.
export function audioHint(message: string): string {
  const lower = message.toLocaleLowerCase();
  return HINTS.find((h) => h.test(lower))?.text ?? message;
}

// The native downloader's failures of transport (cache, backup archive, update installer) begin with one of
// these phrases, and the HTTP facility's are a TransportError: English text about sockets and hosts.
const NATIVE_TRANSPORT = /^(error sending request|request or response body error|error following redirect|builder error|HTTP status (client|server) error)\b/;

function isTransportFailure(error: unknown): boolean {
  if (error instanceof Error) return error.name === 'TransportError';
  return typeof error === 'string' && NATIVE_TRANSPORT.test(error.trim());
}

const UNREACHABLE = HINTS[HINTS.length - 1].text;

// Native commands reject with a text; exceptions carry a message; an ApiError record carries the server's (or
// the client's) French message, shown as it stands. A transport failure never shows its own (English) text,
// which goes to the log: the HTTP facility's (no answer from the site) reads as the table's unreachable server,
// the native downloader's as the hint its text matches, else the action's fallback.
export function describeError(error: unknown, fallback: string): string {
  if (isTransportFailure(error)) {
    const detail = error instanceof Error ? error.message : String(error);
    console.warn(`${fallback} (${detail})`);
    if (error instanceof Error) return UNREACHABLE;
    const hint = audioHint(detail);
    return hint !== detail ? hint : fallback;
  }
  if (typeof error === 'string') return error.trim() ? audioHint(error) : fallback;
  if (error instanceof Error) return error.message.trim() ? audioHint(error.message) : fallback;
  if (typeof error === 'object' && error !== null && 'message' in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return fallback;
}
