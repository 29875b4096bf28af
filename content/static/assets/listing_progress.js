// The archive's listing as it arrives: the bytes received so far (after the
// browser has undone any compression) shown while the reply streams in, and
// a Cancel that stops the request.
import { bind } from './i18n.js';
import { listUrl } from './api.js';
import { formatSize } from './tree.js';
import { el, tx } from './ui.js';

export class ListingLoad {
  constructor(file) {
    this.controller = new AbortController();
    this.received = 0;
    this.listeners = new Set();
    this.cancelled = false;
    // Resolves like the API's calls: { ok, status, body }, never rejects;
    // a cancelled load gives { ok: false, status: 0, cancelled: true }.
    this.result = this.run(file);
  }

  cancel() {
    this.cancelled = true;
    this.controller.abort();
  }

  onProgress(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  async run(file) {
    const failed = (e) => (this.cancelled
      ? { ok: false, status: 0, body: null, cancelled: true }
      : { ok: false, status: 0, body: null, networkError: String(e) });
    let res;
    try {
      res = await fetch(listUrl(file), { cache: 'no-store', signal: this.controller.signal });
    } catch (e) {
      return failed(e);
    }
    const decoder = new TextDecoder();
    const parts = [];
    try {
      const reader = res.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        this.received += value.length;
        parts.push(decoder.decode(value, { stream: true }));
        for (const fn of this.listeners) fn(this.received);
      }
      parts.push(decoder.decode());
    } catch (e) {
      return failed(e);
    }
    const text = parts.join('');
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      body = null;
    }
    return { ok: res.ok, status: res.status, body };
  }
}

// "Reading the archive… 3.2 MB received" and a Cancel button; the figure is
// redrawn at most once a frame.
export function listingProgress(load) {
  const line = tx('span', 'viewer.loading');
  const amount = el('span', { class: 'listing-received' });
  const cancel = tx('button', 'viewer.cancelListing', null, { class: 'btn listing-cancel', type: 'button' });
  cancel.addEventListener('click', () => load.cancel());
  let frame = 0;
  load.onProgress((n) => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      bind(amount, 'viewer.received', { size: formatSize(n) });
    });
  });
  return el('div', { class: 'listing-progress muted center', role: 'status' }, line, ' ', amount, ' ', cancel);
}
