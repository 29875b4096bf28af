// A folder's pictures as a grid of thumbnails that the service makes
// (/api/thumb); the browser asks only for those scrolled into view.
import { previewKind } from './tree.js';
import { previewUrl } from './api.js';
import { el, tx } from './ui.js';
import { hasPassword, passwordUrl } from './password.js';

export const THUMB_SIZE = 256;

export function thumbUrl(archive, file, size = THUMB_SIZE) {
  return '/api/thumb?' + new URLSearchParams({ archive, file, size: String(size) }).toString();
}

// In an archive with a password the thumbnails come through fetch (which
// carries it) as blob URLs, each once it scrolls into view, and the blob is
// let go as soon as the picture is drawn.
const lockedThumbs = new IntersectionObserver((seen) => {
  for (const { target: img, isIntersecting } of seen) {
    if (!isIntersecting) continue;
    lockedThumbs.unobserve(img);
    passwordUrl(img.dataset.source).catch(() => img.dataset.source).then((src) => {
      if (src.startsWith('blob:')) {
        const drop = () => URL.revokeObjectURL(src);
        img.addEventListener('load', drop, { once: true });
        img.addEventListener('error', drop, { once: true });
      }
      img.src = src;
    });
  }
}, { rootMargin: '200px' });

export function picturesIn(dir) {
  return dir.children.filter((c) => !c.isDir && previewKind(c.name) === 'image');
}

// Fills pane with dir's pictures, if it holds any (else leaves it and returns
// false); onPick(node) is called with the picture chosen.
export function showThumbGrid(pane, archive, dir, onPick) {
  const pictures = picturesIn(dir);
  if (!pictures.length) return false;
  const grid = el('div', { class: 'thumb-grid' });
  for (const node of pictures) {
    // A drawing is shown as it is: in an <img> it runs no script and loads
    // nothing else, and the service makes thumbnails of pixel pictures only.
    const src = /\.svg$/i.test(node.name) ? previewUrl(archive, node.entry.path) : thumbUrl(archive, node.entry.path);
    const img = el('img', { alt: node.name, loading: 'lazy', decoding: 'async' });
    img.addEventListener('error', () => img.classList.add('thumb-failed'), { once: true });
    if (hasPassword(archive)) {
      lockedThumbs.observe(img);
      img.dataset.source = src;
    } else if (node.entry.encrypted) {
      img.classList.add('thumb-failed');  // asked for once the password is known
    } else {
      img.src = src;
    }
    const button = el('button', { class: 'thumb', type: 'button', title: node.path }, img, el('span', { class: 'thumb-name', text: node.name }));
    button.addEventListener('click', () => onPick(node));
    grid.append(button);
  }
  pane.replaceChildren(
    el('div', { class: 'preview-head' }, el('div', { class: 'preview-heading' },
      el('h2', { class: 'preview-title', title: dir.path, text: dir.name }),
      tx('p', 'grid.count', { n: pictures.length }, { class: 'preview-meta muted' }))),
    grid);
  return true;
}
