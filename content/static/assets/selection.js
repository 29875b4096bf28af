// Entries picked in the tree (a check box per row, Ctrl+click, Ctrl+Space) and
// the action bar that works on them: "N selected", "Download as ZIP", "Clear",
// and whatever other modules add with addSelectionAction().
//
// A ZIP is asked for by a real form POST (form-encoded "archive" and one
// "paths" field per entry): the browser then streams the reply to disk as any
// download, however large, and the page stays where it is.
import { bind } from './i18n.js';
import { zipFolderUrl, isErrorReply } from './api.js';
import { el, tx, errorBox } from './ui.js';
import { addPasswordField, askPassword, isPasswordReply } from './password.js';

const selected = new Map(); // path → tree node
const listeners = new Set();
const extraActions = [];
let bar = null;
let archivePath = '';

// The selected entries' paths, in the order they were picked.
export function getSelectedPaths() {
  return [...selected.keys()];
}

export function isSelected(node) {
  return selected.has(node.path);
}

// Adds a button to the action bar; `handler(paths, archive)` runs on click.
// The button is enabled only while something is selected.
export function addSelectionAction(labelKey, handler) {
  extraActions.push({ labelKey, handler });
  if (bar) bar.addAction(labelKey, handler);
}

// Called with the selected paths after every change.
export function onSelectionChange(fn) {
  listeners.add(fn);
}

function changed() {
  if (bar) bar.update();
  const paths = getSelectedPaths();
  for (const fn of listeners) fn(paths);
}

export function toggleSelected(node, on) {
  const want = on ?? !selected.has(node.path);
  if (want) selected.set(node.path, node);
  else selected.delete(node.path);
  changed();
}

export function clearSelection() {
  selected.clear();
  changed();
}

// The hidden frame the ZIP's form is sent into: a download leaves it as it
// was, while an error reply (nothing matched, the archive gone) loads into it
// and is shown in the action bar rather than replacing the viewer.
let zipFrame = null;
let lastZip = null;  // the ZIP asked for last, to ask again with a password
function zipTarget() {
  if (zipFrame) return zipFrame.name;
  zipFrame = el('iframe', { name: 'zip-download', hidden: true, title: 'ZIP' });
  zipFrame.addEventListener('load', () => {
    let body = null;
    try {
      body = JSON.parse(zipFrame.contentDocument.body.textContent);
    } catch {
      return; // the empty frame, or not an answer of ours
    }
    if (lastZip && isPasswordReply({ status: 403, body })) {
      const { archive, paths } = lastZip;
      askPassword(archive, body.enError === 'Wrong password').then((again) => {
        if (again) downloadZip(archive, paths);
        else if (bar) bar.showError({ status: 403, body });
      });
      return;
    }
    if (bar && isErrorReply(body)) bar.showError({ status: 400, body });
  });
  document.body.append(zipFrame);
  return zipFrame.name;
}

// Asks for the ZIP of `paths` by a form POST, so that the browser downloads it itself.
export function downloadZip(archive, paths) {
  if (bar) bar.showError(null);
  const form = el('form', { method: 'post', action: '/api/zip', enctype: 'application/x-www-form-urlencoded', target: zipTarget(), hidden: true });
  form.append(el('input', { type: 'hidden', name: 'archive', value: archive }));
  for (const p of paths) form.append(el('input', { type: 'hidden', name: 'paths', value: p }));
  addPasswordField(form, archive);
  lastZip = { archive, paths };
  document.body.append(form);
  form.submit();
  form.remove();
}

// The action bar for `archive`, to be placed above the tree.
export function selectionBar(archive) {
  archivePath = archive;
  selected.clear();
  const count = el('span', { class: 'selection-count', 'aria-live': 'polite' });
  const actions = el('span', { class: 'selection-actions' });
  const problem = el('div', { class: 'selection-error' });
  const node = el('div', { class: 'selection-bar', role: 'toolbar' }, count, actions, problem);
  const buttons = [];
  const addAction = (labelKey, handler) => {
    const b = tx('button', labelKey, null, { class: 'btn', type: 'button' });
    b.addEventListener('click', () => {
      const paths = getSelectedPaths();
      if (paths.length) handler(paths, archivePath);
    });
    buttons.push(b);
    actions.append(b);
  };
  addAction('select.zip', (paths, a) => downloadZip(a, paths));
  for (const { labelKey, handler } of extraActions) addAction(labelKey, handler);
  const clear = tx('button', 'select.clear', null, { class: 'btn', type: 'button' });
  clear.addEventListener('click', clearSelection);
  const update = () => {
    const n = selected.size;
    bind(count, n ? 'select.count' : 'select.none', { n });
    for (const b of buttons) b.disabled = n === 0;
    clear.disabled = n === 0;
    node.classList.toggle('has-selection', n > 0);
  };
  node.append(clear);
  const showError = (reply) => (reply ? problem.replaceChildren(errorBox(reply)) : problem.replaceChildren());
  bar = { node, addAction: (k, h) => { addAction(k, h); actions.append(clear); update(); }, update, showError };
  update();
  return node;
}

// The parts a tree row gets: its check box, and for a folder a link that
// downloads it as a ZIP. `fill` sets them for the node the row shows.
export function decorateRow(row) {
  const box = el('input', { type: 'checkbox', class: 'row-check', tabindex: '-1' });
  const zip = el('a', { class: 'row-zip', download: '', tabindex: '-1' }, '⤓');
  bind(box, 'select.entry', null, 'aria-label');
  bind(zip, 'select.folderZip', null, 'title');
  // Appended, so the row's own parts keep their places; CSS shows the box first.
  row.firstElementChild.append(box, zip);
  return {
    fill(node) {
      box.checked = selected.has(node.path);
      row.classList.toggle('selected', box.checked);
      zip.hidden = !node.isDir;
      if (node.isDir) zip.href = zipFolderUrl(archivePath, node.path);
      else zip.removeAttribute('href');
    },
  };
}

// A click in a row that belongs to the selection (its box, Ctrl+click) or
// to the folder's ZIP link: true when handled, so the row does not open.
export function selectionClick(e, node) {
  if (e.target.closest('.row-zip')) return true;
  if (e.target.classList.contains('row-check') || e.ctrlKey || e.metaKey) {
    toggleSelected(node);
    return true;
  }
  return false;
}

// Ctrl+Space on the active row: true when handled.
export function selectionKey(e, node) {
  if (node && e.key === ' ' && (e.ctrlKey || e.metaKey)) {
    toggleSelected(node);
    return true;
  }
  return false;
}
