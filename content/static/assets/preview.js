// The preview pane: one entry shown by its type, and its extraction.
import { bind } from './i18n.js';
import { extractEntry, previewUrl, downloadUrl, viewUrl, probeFailure, isErrorReply } from './api.js';
import { formatSize, previewKind } from './tree.js';
import { el, tx, errorBox, confirmDialog } from './ui.js';
import { showPicture, isPicture, pictureUrl } from './gallery.js';
import { detectEncoding, decodeText } from './text_decode.js';
import { renderText } from './text_view.js';
import { findNode } from './history.js';
import { hasPassword, retryWithPassword, passwordUrl } from './password.js';

export { decodeText };

export const TEXT_LIMIT = 100 * 1024;

// Reads at most `limit` bytes of a reply body, then lets the rest go.
async function readHead(res, limit, signal) {
  const reader = res.body.getReader();
  const chunks = [];
  let n = 0;
  try {
    while (n < limit) {
      if (signal.aborted) break;
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      n += value.length;
    }
  } finally {
    reader.cancel().catch(() => {});
  }
  const out = new Uint8Array(Math.min(n, limit));
  let off = 0;
  for (const c of chunks) {
    const take = Math.min(c.length, out.length - off);
    out.set(c.subarray(0, take), off);
    off += take;
    if (off >= out.length) break;
  }
  return out;
}

// Fetches a text entry's first `limit` bytes; null (an error shown in body)
// when it failed, or when the pane moved on.
async function fetchHead(body, url, limit, signal, archive) {
  let res;
  try {
    res = await fetch(url, { signal });
  } catch (e) {
    if (!signal.aborted) body.replaceChildren(errorBox({ status: 0, networkError: String(e) }));
    return null;
  }
  if (!res.ok) {
    let parsed = null;
    try { parsed = await res.json(); } catch { /* not JSON */ }
    if (await retryWithPassword({ status: res.status, body: parsed }, archive)) return fetchHead(body, url, limit, signal, archive);
    body.replaceChildren(errorBox({ status: res.status, body: parsed }, 'preview.failed'));
    return null;
  }
  try {
    const bytes = await readHead(res, limit, signal);
    return signal.aborted ? null : bytes;
  } catch {
    // The reply broke off (the entry failed to decompress half-way) or the pane moved on.
    if (!signal.aborted) body.replaceChildren(errorBox({ status: res.status }, 'preview.failed'));
    return null;
  }
}

// The whole text is fetched on request up to this size; beyond it the
// entry opens in a tab of its own.
export const WHOLE_LIMIT = 32 * 1024 * 1024;

async function showText(body, archive, node, signal) {
  const bytes = await fetchHead(body, previewUrl(archive, node.entry.path), TEXT_LIMIT, signal, archive);
  if (!bytes) return;
  const parts = [];
  if (bytes.length >= TEXT_LIMIT || (node.size > bytes.length)) {
    const note = node.size > bytes.length
      ? tx('p', 'preview.truncated', { shown: formatSize(bytes.length), total: formatSize(node.size) }, { class: 'note' })
      : tx('p', 'preview.truncatedUnknown', { shown: formatSize(bytes.length) }, { class: 'note' });
    const whole = tx('button', 'text.whole', null, { class: 'btn whole-btn', type: 'button' });
    whole.addEventListener('click', () => showWholeText(body, archive, node, signal, whole));
    parts.push(el('div', { class: 'text-cut' }, note, whole));
  }
  await showDecoded(body, bytes, archive, node, parts);
}

async function showWholeText(body, archive, node, signal, button) {
  if (node.size > WHOLE_LIMIT) {
    button.replaceWith(tx('span', 'text.wholeTooLarge', { size: formatSize(WHOLE_LIMIT) }, { class: 'note' }));
    return;
  }
  button.disabled = true;
  bind(button, 'preview.loading');
  const bytes = await fetchHead(body, viewUrl(archive, node.entry.path), WHOLE_LIMIT, signal, archive);
  if (!bytes) return;
  await showDecoded(body, bytes, archive, node, []);
  body.dataset.whole = 'true';
}

async function showDecoded(body, bytes, archive, node, before) {
  const encoding = detectEncoding(bytes);
  body.dataset.encoding = encoding;
  let root = node;
  while (root.parent) root = root.parent;
  await renderText(body, decodeText(bytes, encoding), node.name, {
    archive, entryPath: node.entry.path,
    isPictureEntry: (path) => {
      const found = findNode(root, path);
      return !!found && isPicture(found);
    },
  }, before);
}

async function showMediaFailure(body, url, retry) {
  const r = await probeFailure(url);
  if (retry && await retryWithPassword(r, retry.archive)) return retry.again();
  // A reply that came through means the browser could not decode the entry.
  if (body.isConnected) body.replaceChildren(errorBox(r.ok ? { status: r.status } : r, 'preview.failed'));
}

// An archive that needs a password has its media fetched with it into blob
// URLs (the gallery does the same for its pictures).
async function mediaBody(body, kind, url, node, archive, signal, gallery) {
  const retry = { archive, again: () => mediaBody(body, kind, url, node, archive, signal, gallery) };
  if (kind === 'image' && gallery) {
    const shown = pictureUrl(gallery.archive, node.entry.path);
    showPicture(body, gallery.archive, node, { ...gallery, onError: () => showMediaFailure(body, shown, retry) });
    return;
  }
  // A frame tells nothing of its reply: an encrypted PDF asks for the password first.
  if (kind === 'pdf' && node.entry && node.entry.encrypted && !hasPassword(archive)) {
    await showMediaFailure(body, url, retry);
    return;
  }
  const src = await passwordUrl(url, signal, false, kind === 'pdf').catch(() => url);
  if (signal && signal.aborted) return;
  let media;
  if (kind === 'image') media = el('img', { class: 'image-preview', src, alt: node.name });
  else if (kind === 'video') media = el('video', { class: 'media-preview', src, controls: true, preload: 'metadata' });
  else if (kind === 'audio') media = el('audio', { class: 'media-preview', src, controls: true, preload: 'metadata' });
  else media = el('iframe', { class: 'pdf-preview', src, title: node.name });
  if (kind !== 'pdf') media.addEventListener('error', () => showMediaFailure(body, url, retry), { once: true });
  body.replaceChildren(media);
}

function noPreview(body) {
  body.replaceChildren(el('div', { class: 'placeholder' }, tx('p', 'preview.none'), tx('p', 'preview.noneHint', null, { class: 'muted' })));
}

async function runExtract(status, button, archive, node) {
  button.disabled = true;
  bind(button, 'extract.busy');
  status.replaceChildren();
  try {
    let r = await extractEntry(archive, node.entry.path, false);
    if (r.status === 409 && r.body && r.body.overwrite === true) {
      const yes = await confirmDialog({
        titleKey: 'extract.existsTitle', bodyKey: 'extract.existsBody', detail: r.body.details || node.name,
        okKey: 'extract.replace', cancelKey: 'extract.cancel',
      });
      if (!yes) {
        status.replaceChildren(tx('p', 'extract.cancelled', null, { class: 'note' }));
        return;
      }
      r = await extractEntry(archive, node.entry.path, true);
    }
    if (await retryWithPassword(r, archive)) return runExtract(status, button, archive, node);
    if (r.ok && !isErrorReply(r.body)) {
      const where = r.body && (r.body.path || r.body.debugPath);
      status.replaceChildren(where
        ? tx('p', 'extract.done', { path: where }, { class: 'success', role: 'status' })
        : tx('p', 'extract.doneNoPath', null, { class: 'success', role: 'status' }));
    } else {
      status.replaceChildren(errorBox(r));
    }
  } finally {
    button.disabled = false;
    bind(button, 'extract.button');
  }
}

// Shows node in pane; returns a function that stops any loading in progress.
// onMove(node), when given, lets a picture step to the others of its folder.
export function showPreview(pane, archive, node, { onBack, onMove } = {}) {
  const ctl = new AbortController();
  const title = el('h2', { class: 'preview-title', title: node.path, text: node.name });
  const meta = el('p', { class: 'preview-meta muted' });
  const actions = el('div', { class: 'preview-actions' });
  const status = el('div', { class: 'extract-status', 'aria-live': 'polite' });
  const body = el('div', { class: 'preview-body' });
  const back = tx('button', 'preview.back', null, { class: 'btn back-btn', type: 'button' });
  back.addEventListener('click', () => onBack && onBack());

  if (node.isDir) {
    meta.textContent = [node.modTime].filter(Boolean).join('');
    body.replaceChildren(tx('p', 'preview.folder', { n: node.children.length, size: formatSize(node.size) }, { class: 'placeholder' }));
  } else {
    const sizeText = node.size >= 0 ? el('span', { text: formatSize(node.size) }) : tx('span', 'size.unknown');
    meta.append(sizeText, node.modTime ? ' · ' + node.modTime : '');
    const url = previewUrl(archive, node.entry.path);
    const extract = tx('button', 'extract.button', null, { class: 'btn primary extract-btn', type: 'button' });
    extract.addEventListener('click', () => runExtract(status, extract, archive, node));
    const kind = previewKind(node.entry.path);
    // A text entry opens whole in its own tab (the pane shows only its start).
    // A HEIC or TIFF picture opens converted, as the pane shows it.
    const tabUrl = kind === 'text' ? viewUrl(archive, node.entry.path) : kind === 'image' ? pictureUrl(archive, node.entry.path) : url;
    const open = tx('a', 'preview.openTab', null, { class: 'btn', href: tabUrl, target: '_blank', rel: 'noopener' });
    const download = tx('a', 'download.button', null, { class: 'btn download-btn', href: downloadUrl(archive, node.entry.path), download: '' });
    actions.append(extract, download, open);

    if (kind === 'text') {
      body.replaceChildren(tx('p', 'preview.loading', null, { class: 'muted' }));
      showText(body, archive, node, ctl.signal);
    } else if (kind === 'none') {
      noPreview(body);
    } else {
      mediaBody(body, kind, url, node, archive, ctl.signal, onMove && { archive, onMove, signal: ctl.signal });
    }
  }
  pane.replaceChildren(el('div', { class: 'preview-head' }, back, el('div', { class: 'preview-heading' }, title, meta), actions), status, body);
  return () => {
    ctl.abort();
    // Stop players from fetching on after the pane moved on.
    for (const m of pane.querySelectorAll('video,audio')) { m.pause(); m.removeAttribute('src'); m.load(); }
  };
}
