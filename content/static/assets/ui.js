// Small DOM helpers shared by the pages.
import { bind, bindPair } from './i18n.js';
import { isErrorReply } from './api.js';

export function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v === true ? '' : v);
    }
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) e.append(c);
  return e;
}

export function tx(tag, key, args, attrs) {
  return bind(el(tag, attrs), key, args);
}

// An error reply shown in the user's language, its details behind a toggle.
// `fallbackKey` names the text used when the reply is not the service's
// bilingual error (no reply at all, or a body of another form).
export function errorBox(reply, fallbackKey) {
  const box = el('div', { class: 'error-box', role: 'alert' });
  const msg = el('p', { class: 'error-message' });
  const details = el('pre');
  if (reply && isErrorReply(reply.body)) {
    bindPair(msg, reply.body.error, reply.body.enError);
    details.textContent = reply.body.details || '';
  } else if (reply && reply.status === 0) {
    bind(msg, 'error.network');
    details.textContent = reply.networkError || '';
  } else {
    const status = reply ? reply.status : 0;
    bind(msg, fallbackKey || 'error.http', { status });
    if (fallbackKey && status >= 400) bind(details, 'error.http', { status });
  }
  box.append(msg);
  if (details.textContent) box.append(el('details', { class: 'error-details' }, tx('summary', 'error.details'), details));
  return box;
}

// A modal question with two answers; resolves true for the first.
export function confirmDialog({ titleKey, bodyKey, detail, okKey, cancelKey }) {
  return new Promise((resolve) => {
    const dlg = el('dialog', { class: 'dialog', 'aria-labelledby': 'dlg-title' });
    const ok = tx('button', okKey, null, { class: 'btn primary', value: 'ok', type: 'button' });
    const cancel = tx('button', cancelKey, null, { class: 'btn', value: 'cancel', type: 'button' });
    dlg.append(
      tx('h2', titleKey, null, { id: 'dlg-title' }),
      tx('p', bodyKey),
      detail ? el('p', { class: 'mono dialog-detail', text: detail }) : '',
      el('div', { class: 'dialog-actions' }, cancel, ok),
    );
    let answer = false;
    ok.addEventListener('click', () => { answer = true; dlg.close(); });
    cancel.addEventListener('click', () => dlg.close());
    dlg.addEventListener('close', () => { dlg.remove(); resolve(answer); });
    document.body.append(dlg);
    dlg.showModal();
    cancel.focus();
  });
}
