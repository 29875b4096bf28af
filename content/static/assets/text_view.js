// A text entry shown as it reads best: Markdown rendered (and sanitised),
// code highlighted with line numbers, CSV as a table, other text as it is.
// The libraries (markdown-it, DOMPurify, highlight.js) are served from
// /vendor/ (scripts/install-frontend-libs.sh); without them text is shown
// plainly.
import { pictureUrl } from './gallery.js';
import { entryLink } from './history.js';
import { parseCsv } from './csv.js';
import { el, tx } from './ui.js';

const CODE_LANGUAGES = {
  js: 'javascript', mjs: 'javascript', cjs: 'javascript', jsx: 'javascript', ts: 'typescript', tsx: 'typescript',
  py: 'python', go: 'go', java: 'java', c: 'c', h: 'c', cpp: 'cpp', hpp: 'cpp', cc: 'cpp', rs: 'rust', sh: 'bash',
  bash: 'bash', bat: 'dos', json: 'json', xml: 'xml', html: 'xml', htm: 'xml', vue: 'xml', svg: 'xml', css: 'css',
  scss: 'scss', less: 'less', yaml: 'yaml', yml: 'yaml', ini: 'ini', conf: 'ini', cfg: 'ini', toml: 'ini',
  properties: 'properties', sql: 'sql', rb: 'ruby', php: 'php', pl: 'perl', lua: 'lua', kt: 'kotlin',
  swift: 'swift', cs: 'csharp', diff: 'diff', patch: 'diff', cmake: 'cmake', gradle: 'gradle', makefile: 'makefile',
  dockerfile: 'dockerfile', tex: 'latex',
};

// 'markdown', 'csv', 'code' (with its language) or 'plain', from the name.
export function textMode(name) {
  const base = String(name).split('/').pop().toLowerCase();
  const dot = base.lastIndexOf('.');
  const ext = dot < 0 ? base : base.slice(dot + 1);
  if (ext === 'md' || ext === 'markdown') return { mode: 'markdown' };
  if (ext === 'csv' || ext === 'tsv') return { mode: 'csv', sep: ext === 'tsv' ? '\t' : undefined };
  if (CODE_LANGUAGES[ext]) return { mode: 'code', language: CODE_LANGUAGES[ext] };
  return { mode: 'plain' };
}

let libraries = null;
// The three libraries, or null when the site does not have them.
export function loadLibraries() {
  libraries ??= Promise.all([
    import('/vendor/markdown-it.mjs'), import('/vendor/purify.mjs'), import('/vendor/highlight.mjs'),
  ]).then(([md, purify, hljs]) => ({ markdownit: md.default, DOMPurify: purify.default, hljs: hljs.default }))
    .catch(() => null);
  return libraries;
}

// Above this, code is shown with line numbers but not highlighted, and only
// this many rows of a table are drawn.
const HIGHLIGHT_LIMIT = 2 * 1024 * 1024;
const TABLE_ROWS = 5000;

function plainView(text) {
  return el('pre', { class: 'text-preview', tabindex: '0', text });
}

function codeView(text, html) {
  const lines = text.split('\n').length - (text.endsWith('\n') ? 1 : 0);
  const numbers = Array.from({ length: Math.max(1, lines) }, (_, i) => i + 1).join('\n');
  const code = el('code', { class: 'hljs' });
  if (html === null) code.textContent = text;
  else code.replaceChildren(html);
  return el('div', { class: 'code-view', tabindex: '0' },
    el('pre', { class: 'line-numbers', 'aria-hidden': 'true', text: numbers }),
    el('pre', { class: 'text-preview code' }, code));
}

function tableView(text, sep) {
  const { rows, more } = parseCsv(text, sep, TABLE_ROWS + 1);
  const [head = [], ...body] = rows;
  const table = el('table', { class: 'csv-table' },
    el('thead', null, el('tr', null, ...head.map((f) => el('th', { text: f })))),
    el('tbody', null, ...body.map((r) => el('tr', null, ...r.map((f) => el('td', { text: f }))))));
  const parts = [el('div', { class: 'csv-view', tabindex: '0' }, table)];
  if (more) parts.unshift(tx('p', 'text.tableCut', { n: TABLE_ROWS }, { class: 'note' }));
  return parts;
}

// Where a link or picture of a Markdown entry may lead. A relative address
// names another entry of the archive (resolved from the entry's folder): a
// link opens it in the viewer, a picture shows it through the preview.
// Links to other sites stay; every other address (this site's own paths,
// which would reach the API with the user's rights, javascript:, data:
// other than pictures, file:) is dropped.
function resolveInArchive(from, ref) {
  const clean = ref.split('#')[0].split('?')[0];
  let decoded;
  try { decoded = decodeURIComponent(clean); } catch { decoded = clean; }
  const parts = from.split('/').slice(0, -1);
  for (const p of decoded.split('/')) {
    if (p === '' || p === '.') continue;
    if (p === '..') parts.pop();
    else parts.push(p);
  }
  return parts.join('/');
}

const URL_ATTRS = ['href', 'src', 'xlink:href', 'action', 'formaction', 'cite', 'data', 'poster', 'background', 'srcset', 'longdesc', 'ping'];

function kindOf(ref) {
  if (/^#/.test(ref)) return 'anchor';
  if (/^[a-z][a-z0-9+.-]*:/i.test(ref)) return 'scheme';
  if (/^[/\\]/.test(ref)) return 'site';
  return 'relative';
}

export function fixAddresses(root, { archive, entryPath, isPictureEntry }) {
  for (const e of root.querySelectorAll('*')) {
    for (const attr of URL_ATTRS) {
      if (!e.hasAttribute(attr)) continue;
      const ref = e.getAttribute(attr).trim();
      e.removeAttribute(attr);
      const kind = kindOf(ref);
      if (attr === 'href' && e.tagName === 'A') {
        if (kind === 'anchor') e.setAttribute('href', ref);
        else if (kind === 'relative') e.setAttribute('href', entryLink(archive, resolveInArchive(entryPath, ref)));
        else if (kind === 'scheme' && /^(https?|mailto):/i.test(ref)) {
          let url = null;
          try { url = new URL(ref); } catch { /* not an address */ }
          if (url && (url.protocol === 'mailto:' || url.origin !== location.origin)) {
            e.setAttribute('href', url.href);
            e.setAttribute('target', '_blank');
            e.setAttribute('rel', 'noopener noreferrer');
          }
        }
      } else if (attr === 'src' && e.tagName === 'IMG') {
        if (kind === 'relative') {
          const path = resolveInArchive(entryPath, ref);
          if (isPictureEntry(path)) e.setAttribute('src', pictureUrl(archive, path));
        } else if (/^data:image\/(png|gif|jpeg|webp);/i.test(ref)) {
          e.setAttribute('src', ref);
        }
      }
    }
  }
}

// Tags and attributes the rendered Markdown never keeps, beyond DOMPurify's
// own list: nothing that submits, embeds, loads or styles.
const FORBID_TAGS = ['style', 'form', 'input', 'button', 'textarea', 'select', 'option', 'iframe', 'frame', 'object',
  'embed', 'base', 'meta', 'link', 'audio', 'video', 'source', 'track', 'picture', 'svg', 'math', 'dialog', 'template'];
const FORBID_ATTR = ['style', 'srcset', 'action', 'formaction', 'ping', 'background', 'poster', 'longdesc', 'usemap', 'id', 'name'];

function markdownView(text, libs, where) {
  const md = libs.markdownit({
    html: true,
    linkify: true,
    // Fenced code with a known language is highlighted (and sanitised with the rest).
    highlight: (code, lang) => (lang && libs.hljs.getLanguage(lang)
      ? libs.hljs.highlight(code, { language: lang, ignoreIllegals: true }).value : ''),
  });
  const html = md.render(text);
  const frag = libs.DOMPurify.sanitize(html, {
    RETURN_DOM_FRAGMENT: true, USE_PROFILES: { html: true }, FORBID_TAGS, FORBID_ATTR, ALLOW_DATA_ATTR: false,
  });
  fixAddresses(frag, where);
  const article = el('article', { class: 'markdown-view', tabindex: '0' });
  article.append(frag);
  return article;
}

function highlighted(text, language, libs) {
  if (!libs || text.length > HIGHLIGHT_LIMIT || !libs.hljs.getLanguage(language)) return null;
  const { value } = libs.hljs.highlight(text, { language, ignoreIllegals: true });
  // highlight.js escapes the text; its spans are sanitised all the same.
  return libs.DOMPurify.sanitize(value, { RETURN_DOM_FRAGMENT: true, ALLOWED_TAGS: ['span'], ALLOWED_ATTR: ['class'] });
}

// Shows text in target (replacing its children; `before` are kept in front).
// where: { archive, entryPath, isPictureEntry(path) } for Markdown's links.
// Resolves when the final view is in place.
export async function renderText(target, text, name, where, before = []) {
  const { mode, language, sep } = textMode(name);
  if (mode === 'plain' || mode === 'csv') {
    target.replaceChildren(...before, ...(mode === 'csv' ? tableView(text, sep) : [plainView(text)]));
    target.dataset.rendered = mode;
    return;
  }
  // Plain at once; the richer view when the libraries have come.
  target.replaceChildren(...before, mode === 'code' ? codeView(text, null) : plainView(text));
  const libs = await loadLibraries();
  if (!target.isConnected) return;
  if (!libs) {
    target.dataset.rendered = 'plain';
    return;
  }
  if (mode === 'markdown') target.replaceChildren(...before, markdownView(text, libs, where));
  else {
    const html = highlighted(text, language, libs);
    if (html) target.replaceChildren(...before, codeView(text, html));
  }
  target.dataset.rendered = mode;
}
