// Entry point: picks the page from the address and wires the language switch.
import { initLanguage, setLanguage, language, applyLanguage, bind } from './i18n.js';
import { ListingLoad } from './listing_progress.js';
import './password.js';  // before any request: it adds archives' passwords to them

initLanguage();
const langBtn = document.getElementById('lang-switch');
bind(langBtn, 'lang.switchTitle', null, 'title');
langBtn.addEventListener('click', () => setLanguage(language() === 'zh' ? 'en' : 'zh'));
applyLanguage(document);

const root = document.getElementById('app');
const params = new URLSearchParams(location.search);

if (location.pathname === '/viewer' || location.pathname === '/viewer/') {
  document.body.classList.add('page-viewer');
  // Fetch the viewer's modules side by side rather than one import after another.
  for (const m of ['tree.js', 'preview.js']) {
    document.head.append(Object.assign(document.createElement('link'), { rel: 'modulepreload', href: '/assets/' + m }));
  }
  // The listing is asked for while the viewer's code loads.
  const file = params.get('file') || '';
  const listing = file ? new ListingLoad(file) : null;
  const { startViewer } = await import('./viewer.js');
  await startViewer(root, file, listing);
} else {
  const { startPage } = await import('./start.js');
  await startPage(root, params.has('err') ? params.get('err') : null);
}
