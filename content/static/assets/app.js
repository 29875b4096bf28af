// Entry point: picks the page from the address and wires the language switch.
import { initLanguage, setLanguage, language, applyLanguage, bind } from './i18n.js';

initLanguage();
const langBtn = document.getElementById('lang-switch');
bind(langBtn, 'lang.switchTitle', null, 'title');
langBtn.addEventListener('click', () => setLanguage(language() === 'zh' ? 'en' : 'zh'));
applyLanguage(document);

const root = document.getElementById('app');
const params = new URLSearchParams(location.search);

if (location.pathname === '/viewer' || location.pathname === '/viewer/') {
  document.body.classList.add('page-viewer');
  const { startViewer } = await import('./viewer.js');
  await startViewer(root, params.get('file') || '');
} else {
  const { startPage } = await import('./start.js');
  await startPage(root, params.has('err') ? params.get('err') : null);
}
