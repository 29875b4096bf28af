// The preview pane: one entry shown by its type, and its extraction.
import { bind } from './i18n.js';
import { extractEntry, previewUrl, downloadUrl, viewUrl, probeFailure, isErrorReply } from './api.js';
import { formatSize, previewKind } from './tree.js';
import { el, tx, errorBox, confirmDialog } from './ui.js';
import { retryWithPassword, passwordUrl } from './password.js';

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

// UTF-8 when the bytes are UTF-8 (a character cut at the end is dropped),
// else GB18030, the usual encoding of Chinese text files.
export function decodeText(bytes) {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes, { stream: true });
  } catch {
    try {
      return new TextDecoder('gb18030').decode(bytes);
    } catch {
      return new TextDecoder('utf-8').decode(bytes);
    }
  }
}

async function showText(body, url, node, signal, archive) {
  let res;
  try {
    res = await fetch(url, { signal });
  } catch (e) {
    if (!signal.aborted) body.replaceChildren(errorBox({ status: 0, networkError: String(e) }));
    return;
  }
  if (!res.ok) {
    let parsed = null;
    try { parsed = await res.json(); } catch { /* not JSON */ }
    if (await retryWithPassword({ status: res.status, body: parsed }, archive)) return showText(body, url, node, signal, archive);
    body.replaceChildren(errorBox({ status: res.status, body: parsed }, 'preview.failed'));
    return;
  }
  let bytes;
  try {
    bytes = await readHead(res, TEXT_LIMIT, signal);
  } catch {
    // The reply broke off (the entry failed to decompress half-way) or the pane moved on.
    if (!signal.aborted) body.replaceChildren(errorBox({ status: res.status }, 'preview.failed'));
    return;
  }
  if (signal.aborted) return;
  const pre = el('pre', { class: 'text-preview', tabindex: '0', text: decodeText(bytes) });
  const parts = [pre];
  if (bytes.length >= TEXT_LIMIT || (node.size > bytes.length)) {
    const note = node.size > bytes.length
      ? tx('p', 'preview.truncated', { shown: formatSize(bytes.length), total: formatSize(node.size) }, { class: 'note' })
      : tx('p', 'preview.truncatedUnknown', { shown: formatSize(bytes.length) }, { class: 'note' });
    parts.unshift(note);
  }
  body.replaceChildren(...parts);
}

async function showMediaFailure(body, url, kind, node, archive, signal) {
  const r = await probeFailure(url);
  if (await retryWithPassword(r, archive)) return mediaBody(body, kind, url, node, archive, signal);
  // A reply that came through means the browser could not decode the entry.
  if (body.isConnected) body.replaceChildren(errorBox(r.ok ? { status: r.status } : r, 'preview.failed'));
}

async function mediaBody(body, kind, url, node, archive, signal) {
  // (A frame cannot show a blob here: a PDF of an encrypted archive asks by its URL.)
  const src = kind === 'pdf' ? url : await passwordUrl(url, signal).catch(() => url);
  if (signal && signal.aborted) return;
  let media;
  if (kind === 'image') media = el('img', { class: 'image-preview', src, alt: node.name });
  else if (kind === 'video') media = el('video', { class: 'media-preview', src, controls: true, preload: 'metadata' });
  else if (kind === 'audio') media = el('audio', { class: 'media-preview', src, controls: true, preload: 'metadata' });
  else media = el('iframe', { class: 'pdf-preview', src, title: node.name });
  if (kind !== 'pdf') media.addEventListener('error', () => showMediaFailure(body, url, kind, node, archive, signal), { once: true });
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
export function showPreview(pane, archive, node, { onBack } = {}) {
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
    const tabUrl = kind === 'text' ? viewUrl(archive, node.entry.path) : url;
    const open = tx('a', 'preview.openTab', null, { class: 'btn', href: tabUrl, target: '_blank', rel: 'noopener' });
    const download = tx('a', 'download.button', null, { class: 'btn download-btn', href: downloadUrl(archive, node.entry.path), download: '' });
    actions.append(extract, download, open);

    if (kind === 'text') {
      body.replaceChildren(tx('p', 'preview.loading', null, { class: 'muted' }));
      showText(body, url, node, ctl.signal, archive);
    } else if (kind === 'none') {
      noPreview(body);
    } else {
      mediaBody(body, kind, url, node, archive, ctl.signal);
    }
  }
  pane.replaceChildren(el('div', { class: 'preview-head' }, back, el('div', { class: 'preview-heading' }, title, meta), actions), status, body);
  return () => {
    ctl.abort();
    // Stop players from fetching on after the pane moved on.
    for (const m of pane.querySelectorAll('video,audio')) { m.pause(); m.removeAttribute('src'); m.load(); }
  };
}
