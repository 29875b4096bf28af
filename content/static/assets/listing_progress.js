// The archive's listing as it arrives: the bytes received so far (after the
// browser has undone any compression) shown while the reply streams in, and
// a Cancel that stops the request.
import { bind } from './i18n.js';
import { listUrl } from './api.js';
import { formatSize, TreeBuilder } from './tree.js';
import { ListingStream } from './listing_stream.js';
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
    // Entries join the tree as they arrive, so little is left to do when
    // the last byte is in.
    const decoder = new TextDecoder();
    const stream = new ListingStream();
    const builder = new TreeBuilder();
    try {
      const reader = res.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        this.received += value.length;
        builder.add(stream.push(decoder.decode(value, { stream: true })));
        for (const fn of this.listeners) fn(this.received);
      }
      builder.add(stream.push(decoder.decode()));
    } catch (e) {
      return failed(e);
    }
    const { body, last, streamed } = stream.end();
    if (streamed) return { ok: res.ok, status: res.status, body, tree: builder.add(last).finish() };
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
