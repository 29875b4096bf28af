// Calls of the service's JSON API. Every call resolves (never rejects) to
// { ok, status, body } on a reply, or { ok: false, status: 0 } when the
// service could not be reached. An error reply's body carries `error`
// (Chinese), `enError` (English) and `details`.

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null) q.set(k, v);
  return q.toString();
}

export function listUrl(file) {
  return '/api/list?' + query({ file });
}

export function previewUrl(archive, file) {
  return '/api/extract?' + query({ archive, file, action: 'preview' });
}

// The whole entry: as an attachment (download) or shown inline, never cut (view).
export function downloadUrl(archive, file) {
  return '/api/extract?' + query({ archive, file, action: 'download' });
}

export function viewUrl(archive, file) {
  return '/api/extract?' + query({ archive, file, action: 'view' });
}

// A folder (or, with an empty path, the whole archive) as one ZIP.
export function zipFolderUrl(archive, path) {
  return '/api/zip?' + query({ archive, path });
}

export function extractUrl(archive, file, overwrite) {
  return '/api/extract?' + query({ archive, file, action: 'extract', overwrite: overwrite ? 'true' : undefined });
}

export function viewerUrl(file) {
  return '/viewer?' + query({ file });
}

async function readJson(res) {
  const text = await res.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export async function getJson(url, init) {
  let res;
  try {
    res = await fetch(url, { cache: 'no-store', ...init });
  } catch (e) {
    return { ok: false, status: 0, body: null, networkError: String(e) };
  }
  return { ok: res.ok, status: res.status, body: await readJson(res) };
}

export const listArchive = (file) => getJson(listUrl(file));
export const extractEntry = (archive, file, overwrite) => getJson(extractUrl(archive, file, overwrite));
export const fetchError = (hash) => getJson('/api/error/' + encodeURIComponent(hash));

// Whether a failed reply's body is the service's bilingual error.
export function isErrorReply(body) {
  return !!body && typeof body === 'object' && (typeof body.error === 'string' || typeof body.enError === 'string');
}

// Why a preview that the browser loads itself (picture, player, PDF) failed:
// asks for its first byte and reads the error reply, if any.
export async function probeFailure(url) {
  try {
    const res = await fetch(url, { headers: { Range: 'bytes=0-0' }, cache: 'no-store' });
    if (res.ok) {
      res.body?.cancel();
      return { ok: true, status: res.status, body: null };
    }
    return { ok: false, status: res.status, body: await readJson(res) };
  } catch (e) {
    return { ok: false, status: 0, body: null, networkError: String(e) };
  }
}
