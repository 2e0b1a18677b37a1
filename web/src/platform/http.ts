// HTTP requests of the page through the framework's HTTP plugin (the web view's own fetch is subject to
// CORS and does not share the application's cookie jar). `fetch` takes the usual arguments and answers a real
// `Response`. Only the addresses of the HTTP scope can be reached; the native side refuses others before
// any connection, also on redirects.
//
// Protocol of the plugin:
//   http:fetch {method, url, headers: [[name, value]…]} + the request body on the byte channel → rid
//   http:fetch_send {rid} → {status, statusText, url, headers: [[name, value]…]} once the answer is in
//   http:fetch_read_body {rid} → the body's bytes (then the request is forgotten)
//   http:fetch_cancel {rid}: abandons the request; http:fetch_cancel_body {rid}: abandons its body
// Request bodies (JSON text, files, multipart forms) always travel as bytes on the byte channel, never as
// JSON. A FormData is encoded here as multipart/form-data: the web view cannot read a FormData that holds
// files, but it can send a Blob made of the files themselves.
import { invoke } from './core';

interface ResponseHead {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
}

type Body = Blob | Uint8Array | ArrayBuffer | null;

// The native side could not carry a request it accepted (name resolution, connection, TLS, a stalled
// transfer…); a request refused before any connection (an address outside the scope) rejects with its text. Its text is the transport's own, in English: it goes to the log, never to the member.
export class TransportError extends Error {
  constructor(detail: string) {
    super(detail);
    this.name = 'TransportError';
  }
}

const transportFailure = (error: unknown): TransportError =>
  error instanceof TransportError ? error : new TransportError(typeof error === 'string' ? error : String((error as Error)?.message ?? error));

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

// A boundary that cannot occur by chance in the parts.
function makeBoundary(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return '----QuillBarrowFormBoundary' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Names and file names as the HTML form encoding writes them: CR, LF and '"' percent-encoded.
function escapeName(name: string): string {
  return name.replace(/\r/g, '%0D').replace(/\n/g, '%0A').replace(/"/g, '%22');
}

// Encodes a form as multipart/form-data without reading the files: answers a Blob of the parts and the
// content type carrying the boundary.
export function encodeMultipart(form: FormData, boundary = makeBoundary()): { body: Blob; contentType: string } {
  const parts: BlobPart[] = [];
  form.forEach((value, name) => {
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${escapeName(name)}"`;
    if (typeof value === 'string') {
      parts.push(`${head}\r\n\r\n`, value.replace(/\r?\n|\r/g, '\r\n'), '\r\n');
    } else {
      const type = value.type || 'application/octet-stream';
      head += `; filename="${escapeName(value.name)}"\r\nContent-Type: ${type}\r\n\r\n`;
      parts.push(head, value, '\r\n');
    }
  });
  parts.push(`--${boundary}--\r\n`);
  return { body: new Blob(parts), contentType: `multipart/form-data; boundary=${boundary}` };
}

// The request body as bytes, and the content type it implies (when the caller set none).
async function encodeBody(body: BodyInit | null | undefined): Promise<{ body: Body; contentType?: string }> {
  if (body == null) return { body: null };
  if (typeof body === 'string') return { body: new TextEncoder().encode(body), contentType: 'text/plain;charset=UTF-8' };
  if (body instanceof FormData) return encodeMultipart(body);
  if (body instanceof URLSearchParams)
    return { body: new TextEncoder().encode(body.toString()), contentType: 'application/x-www-form-urlencoded;charset=UTF-8' };
  if (body instanceof Blob) return { body, contentType: body.type || undefined };
  if (body instanceof ArrayBuffer) return { body };
  if (ArrayBuffer.isView(body)) return { body: new Uint8Array(body.buffer, body.byteOffset, body.byteLength) };
  if (typeof ReadableStream !== 'undefined' && body instanceof ReadableStream)
    return { body: new Uint8Array(await new Response(body).arrayBuffer()) };
  throw new TypeError('Unsupported request body');
}

// Statuses whose response has no body.
const NULL_BODY = new Set([101, 103, 204, 205, 304]);

function toBytes(answer: unknown): Uint8Array {
  // Tested by tag, not instanceof: the buffer may come from another realm.
  if (Object.prototype.toString.call(answer) === '[object ArrayBuffer]') return new Uint8Array(answer as ArrayBuffer);
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  return new Uint8Array(0);
}

export async function fetch(input: string | URL | Request, init: RequestInit = {}): Promise<Response> {
  const request = input instanceof Request ? input : null;
  const url = request ? request.url : input.toString();
  const method = (init.method ?? request?.method ?? 'GET').toUpperCase();
  const headers = new Headers(init.headers ?? request?.headers);
  const signal = init.signal ?? request?.signal ?? null;
  if (signal?.aborted) throw abortError(signal);

  let source: BodyInit | null | undefined = init.body;
  if (source === undefined && request && request.body) source = await request.blob();
  const encoded = await encodeBody(source);
  if (encoded.contentType && !headers.has('content-type')) headers.set('content-type', encoded.contentType);

  const rid = await invoke<number>(
    'http:fetch',
    { method, url, headers: Array.from(headers.entries()) },
    encoded.body ? { body: encoded.body } : undefined,
  );

  let phase: 'send' | 'body' | 'done' = 'send';
  const onAbort = () => {
    if (phase === 'send') void invoke('http:fetch_cancel', { rid }).catch(() => {});
    else if (phase === 'body') void invoke('http:fetch_cancel_body', { rid }).catch(() => {});
  };
  signal?.addEventListener('abort', onAbort, { once: true });
  try {
    if (signal?.aborted) {
      onAbort();
      throw abortError(signal);
    }
    let head: ResponseHead;
    try {
      head = await invoke<ResponseHead>('http:fetch_send', { rid });
    } catch (error) {
      if (signal?.aborted) throw abortError(signal);
      throw transportFailure(error);
    }
    phase = 'body';
    let bytes: Uint8Array;
    try {
      // An (empty) body sends the call through the byte channel, which answers raw bytes.
      bytes = toBytes(await invoke('http:fetch_read_body', { rid }, { body: new Uint8Array(0) }));
    } catch (error) {
      if (signal?.aborted) throw abortError(signal);
      throw transportFailure(error);
    }
    if (signal?.aborted) throw abortError(signal);
    phase = 'done';

    const response = new Response(NULL_BODY.has(head.status) ? null : (bytes as Uint8Array<ArrayBuffer>), {
      status: head.status,
      statusText: head.statusText,
      headers: head.headers,
    });
    Object.defineProperty(response, 'url', { value: head.url });
    const requested = new URL(url);
    requested.hash = '';
    Object.defineProperty(response, 'redirected', { value: head.url !== requested.href });
    return response;
  } finally {
    phase = 'done';
    signal?.removeEventListener('abort', onAbort);
  }
}
