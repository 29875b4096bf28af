// Passwords of encrypted archives: asked for when the service says one is
// needed (or was wrong), kept in this page's memory for that archive only
// (never in storage or the address), and sent with every request for that
// archive in the "X-Archive-Password" header, percent-encoded. Requests the
// browser makes itself (pictures, players, download links) cannot carry a
// header: for an archive with a password they go through fetch and a blob URL.
import { el, tx } from './ui.js';

const passwords = new Map();

const NEEDS = new Set(['Password required', 'Wrong password']);

// Whether a reply ({ status, body }) asks for a (better) password.
export function isPasswordReply(reply) {
  return !!reply && reply.status === 403 && !!reply.body && NEEDS.has(reply.body.enError);
}

export function hasPassword(archive) {
  return passwords.has(archive);
}

// The archive a request of ours is for, or null.
function archiveOf(url, init) {
  let u;
  try {
    u = new URL(url, location.href);
  } catch {
    return null;
  }
  if (u.origin !== location.origin) return null;
  if (u.pathname === '/api/list') return u.searchParams.get('file');
  if (['/api/extract', '/api/zip', '/api/thumb', '/api/picture'].includes(u.pathname)) return u.searchParams.get('archive');
  if (u.pathname === '/api/jobs' && init && typeof init.body === 'string') {
    try {
      return JSON.parse(init.body).archive ?? null;
    } catch {
      return null;
    }
  }
  return null;
}

export function passwordHeader(archive) {
  const pw = passwords.get(archive);
  return pw === undefined ? {} : { 'X-Archive-Password': encodeURIComponent(pw) };
}

// Every fetch of this page for an archive with a password carries it.
const plainFetch = window.fetch.bind(window);
window.fetch = (input, init) => {
  const url = typeof input === 'string' || input instanceof URL ? String(input) : input.url;
  const archive = archiveOf(url, init);
  if (archive === null || !passwords.has(archive)) return plainFetch(input, init);
  const headers = new Headers((init && init.headers) || (input instanceof Request ? input.headers : undefined));
  for (const [k, v] of Object.entries(passwordHeader(archive))) headers.set(k, v);
  return plainFetch(input, { ...init, headers });
};

// A form of ours (the ZIP download) carries the password as a field: a form
// cannot send headers.
export function addPasswordField(form, archive) {
  const header = passwordHeader(archive)['X-Archive-Password'];
  if (header !== undefined) form.append(el('input', { type: 'hidden', name: 'password', value: header }));
}

// A blob of an entry is of this page's origin: only kinds that cannot run
// scripts when opened keep their type (pictures but SVG, audio, video), and a
// PDF shown in a frame is typed as one, which only Chromium's PDF viewer opens.
function harmless(blob, download, pdf) {
  if (download) return new Blob([blob], { type: 'application/octet-stream' });
  if (pdf) return new Blob([blob], { type: 'application/pdf' });
  if (/^(image\/(png|jpeg|gif|webp|avif|bmp|x-icon)|audio\/|video\/)/.test(blob.type)) return blob;
  return new Blob([blob], { type: 'text/plain' });
}

// For an archive with a password, the URL's reply fetched with it and given
// as a blob URL (revoked when `signal` aborts); otherwise the URL itself.
export async function passwordUrl(url, signal, download = false, pdf = false) {
  const archive = archiveOf(url);
  if (archive === null || !passwords.has(archive)) return url;
  const res = await fetch(url, { signal });
  if (!res.ok) return url;  // the plain request then shows the reply's error
  const blobUrl = URL.createObjectURL(harmless(await res.blob(), download, pdf));
  if (signal) signal.addEventListener('abort', () => URL.revokeObjectURL(blobUrl), { once: true });
  return blobUrl;
}

// A link to an entry of an archive with a password is followed through fetch.
document.addEventListener('click', async (ev) => {
  const a = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
  if (!a || a.href.startsWith('blob:') || ev.defaultPrevented) return;
  const archive = archiveOf(a.href);
  if (archive === null || !passwords.has(archive)) return;
  ev.preventDefault();
  const blobUrl = await passwordUrl(a.href, undefined, a.hasAttribute('download'));
  const go = el('a', { href: blobUrl, target: a.target || null, rel: 'noopener' });
  if (a.hasAttribute('download')) {
    // The entry's name, or for a ZIP of a folder (or of the whole archive) the folder's.
    const q = new URL(a.href).searchParams;
    const folder = (q.get('path') || q.get('archive') || '').split('/').filter(Boolean).pop() || 'download';
    const name = q.get('file') ? q.get('file').split('/').filter(Boolean).pop() : folder.replace(/\.[^.]*$/, '') + '.zip';
    go.setAttribute('download', name || 'download');
  }
  document.body.append(go);
  go.click();
  go.remove();
  if (blobUrl.startsWith('blob:')) setTimeout(() => URL.revokeObjectURL(blobUrl), 60_000);
}, true);

// Asks for the archive's password; resolves true when one was given (and kept).
export function askPassword(archive, wrong) {
  return new Promise((resolve) => {
    const dlg = el('dialog', { class: 'dialog password-dialog', 'aria-labelledby': 'pw-title' });
    const input = el('input', { type: 'password', class: 'password-input', autocomplete: 'off', spellcheck: 'false', 'aria-labelledby': 'pw-title' });
    const ok = tx('button', 'password.ok', null, { class: 'btn primary', type: 'submit' });
    const cancel = tx('button', 'password.cancel', null, { class: 'btn', type: 'button' });
    const form = el('form', { method: 'dialog' },
      tx('h2', 'password.title', null, { id: 'pw-title' }),
      el('p', { class: 'mono dialog-detail', text: archive.split('/').pop() }),
      wrong ? tx('p', 'password.wrong', null, { class: 'error-message', role: 'alert' }) : '',
      input,
      el('div', { class: 'dialog-actions' }, cancel, ok));
    dlg.append(form);
    let given = false;
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (!input.value) return;
      passwords.set(archive, input.value);
      given = true;
      dlg.close();
    });
    cancel.addEventListener('click', () => dlg.close());
    dlg.addEventListener('close', () => { input.value = ''; dlg.remove(); resolve(given); });
    document.body.append(dlg);
    dlg.showModal();
    input.focus();
  });
}

// When `reply` asks for a password: asks, and resolves true when the request
// should be made again.
export async function retryWithPassword(reply, archive) {
  if (!isPasswordReply(reply)) return false;
  return askPassword(archive, reply.body.enError === 'Wrong password');
}
