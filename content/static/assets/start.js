// The start page: a stored error message when the address carries ?err=,
// otherwise what the service does and a way to open an archive by its path.
import { fetchError, viewerUrl } from './api.js';
import { el, tx, errorBox } from './ui.js';

export async function startPage(root, errHash) {
  document.title = 'Cratelens';
  if (errHash !== null) {
    const card = el('section', { class: 'card error-card' }, tx('h1', 'start.errorTitle'), tx('p', 'viewer.loading', null, { class: 'muted' }));
    root.replaceChildren(card, homeLink());
    const r = await fetchError(errHash);
    const parts = [tx('h1', 'start.errorTitle')];
    if (r.ok && r.body) {
      const rec = r.body;
      parts.push(errorBox({ status: 200, body: { error: rec.zh_cn, enError: rec.en, details: rec.details } }));
      if (rec.created) parts.push(tx('p', 'start.created', { time: formatTime(rec.created) }, { class: 'muted small' }));
    } else if (r.status === 404) {
      parts.push(tx('p', 'start.expired', null, { class: 'expired', role: 'status' }));
    } else {
      parts.push(errorBox(r, 'start.errorLoadFailed'));
    }
    card.replaceChildren(...parts);
    document.body.dataset.state = 'ready';
    return;
  }

  const input = el('input', { type: 'text', name: 'file', id: 'open-path', class: 'path-input', placeholder: 'samples/demo.zip', autocomplete: 'off', spellcheck: 'false' });
  const form = el('form', { class: 'open-form' },
    tx('label', 'start.openLabel', null, { for: 'open-path' }),
    el('div', { class: 'open-row' }, input, tx('button', 'start.open', null, { class: 'btn primary', type: 'submit' })));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const v = input.value.trim();
    if (v) location.href = viewerUrl(v);
  });
  root.replaceChildren(el('section', { class: 'card intro' },
    tx('h1', 'start.title'), tx('p', 'start.body'), tx('p', 'start.formats', null, { class: 'muted' }), form));
  document.body.dataset.state = 'ready';
}

function homeLink() {
  return el('p', { class: 'center' }, tx('a', 'start.home', null, { href: '/' }));
}

// "2024-05-01T10:20:30.123+02:00" shown as "2024-05-01 10:20:30" in the
// browser's time zone; other text as it is.
function formatTime(s) {
  const d = new Date(s);
  if (Number.isNaN(d.getTime())) return s;
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}
