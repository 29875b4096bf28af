// Extraction jobs: a folder, a selection or the whole archive written into a
// new folder beside the archive. The job runs on the service; this panel
// starts it, follows its progress, offers Cancel and shows the summary.
import { bind, bindPair, t } from './i18n.js';
import { getJson } from './api.js';
import { formatSize } from './tree.js';
import { el, tx, errorBox } from './ui.js';
import { retryWithPassword } from './password.js';

const POLL_MS = 500;

function jobUrl(id) {
  return '/api/jobs/' + encodeURIComponent(id);
}

// The panel of one job, at the foot of the page; a later job replaces it.
function panel() {
  document.querySelector('.job-panel')?.remove();
  const box = el('section', { class: 'job-panel', role: 'status', 'aria-live': 'polite' });
  document.body.append(box);
  return box;
}

function closeButton(box) {
  const b = tx('button', 'jobs.close', null, { class: 'btn', type: 'button' });
  b.addEventListener('click', () => box.remove());
  return b;
}

// Why an entry was skipped, in the page's language (the service's word when
// there is no translation for it).
export function reasonText(reason) {
  const key = 'jobs.reason.' + reason;
  const text = t(key);
  return text === key ? reason : text;
}

function skippedList(state) {
  if (!state.skipped || !state.skipped.length) return null;
  const list = el('ul', { class: 'job-skipped' });
  for (const s of state.skipped) {
    const why = el('span', { class: 'muted' });
    if (reasonText(s.reason) !== s.reason) bind(why, 'jobs.reason.' + s.reason);
    else why.textContent = s.reason;
    list.append(el('li', null, el('span', { class: 'mono', text: s.path }), ' — ', why));
  }
  const count = state.skippedCount ?? state.skipped.length;
  return el('details', { class: 'job-skipped-box' }, tx('summary', 'jobs.skipped', { n: count }), list);
}

function showProgress(parts, state) {
  const entries = state.entriesTotal || 0;
  parts.bar.max = Math.max(1, state.bytesTotal || entries || 1);
  parts.bar.value = state.bytesTotal ? state.bytesDone : state.entriesDone;
  bind(parts.counts, 'jobs.progress', {
    done: state.entriesDone, total: entries,
    bytesDone: formatSize(state.bytesDone || 0), bytesTotal: formatSize(state.bytesTotal || 0),
  });
  parts.current.textContent = state.current || '';
}

function showEnd(box, state, reply) {
  const head = el('h2', { class: 'job-title' });
  const body = [];
  if (!state) {
    bind(head, 'jobs.failed');
    body.push(errorBox(reply, 'jobs.failed'));
  } else if (state.state === 'done') {
    bind(head, 'jobs.done');
    const written = Math.max(0, (state.entriesDone || 0) - (state.skippedCount || 0));
    body.push(tx('p', 'jobs.summary', { n: written, folder: state.folder || '' }, { class: 'success' }));
  } else if (state.state === 'cancelled') {
    bind(head, 'jobs.cancelled');
    body.push(tx('p', 'jobs.cancelledBody', null, { class: 'muted' }));
  } else {
    bind(head, 'jobs.failed');
    const msg = el('p', { class: 'error-message' });
    if (state.error) bindPair(msg, state.error.error, state.error.enError);
    const box2 = el('div', { class: 'error-box', role: 'alert' }, msg);
    if (state.error && state.error.details)
      box2.append(el('details', { class: 'error-details' }, tx('summary', 'error.details'), el('pre', { text: state.error.details })));
    body.push(box2);
  }
  if (state) {
    const skipped = skippedList(state);
    if (skipped) body.push(skipped);
  }
  box.dataset.state = state ? state.state : 'failed';
  box.replaceChildren(head, ...body, el('div', { class: 'job-actions' }, closeButton(box)));
}

// Starts extracting `paths` (entry paths; empty or absent: the whole archive)
// of `archive` and shows the job's panel. Resolves with the job's last state
// (null when it could not be started).
export async function startExtraction(archive, paths) {
  const box = panel();
  box.dataset.state = 'starting';
  const title = tx('h2', 'jobs.running', null, { class: 'job-title' });
  const bar = el('progress', { class: 'job-bar', max: '1', value: '0' });
  const counts = el('p', { class: 'job-counts muted' });
  const current = el('p', { class: 'job-current mono' });
  const cancel = tx('button', 'jobs.cancel', null, { class: 'btn', type: 'button' });
  box.replaceChildren(title, bar, counts, current, el('div', { class: 'job-actions' }, cancel));
  const parts = { bar, counts, current };

  const started = await getJson('/api/jobs', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ archive, paths: paths || [] }),
  });
  if (started.status !== 202 || !started.body || !started.body.id) {
    showEnd(box, null, started);
    return null;
  }
  const id = started.body.id;
  box.dataset.state = 'running';
  box.dataset.job = id;
  cancel.addEventListener('click', async () => {
    cancel.disabled = true;
    bind(cancel, 'jobs.cancelling');
    await getJson(jobUrl(id), { method: 'DELETE' });
  });

  for (;;) {
    const reply = await getJson(jobUrl(id));
    if (!reply.ok || !reply.body) {
      showEnd(box, null, reply);
      return null;
    }
    const state = reply.body;
    if (state.state === 'running') {
      showProgress(parts, state);
      await new Promise((r) => setTimeout(r, POLL_MS));
      continue;
    }
    if (state.state === 'failed' && await retryWithPassword({ status: 403, body: state.error }, archive)) {
      return startExtraction(archive, paths);
    }
    showEnd(box, state, reply);
    return state;
  }
}

// The button of a toolbar or a folder's pane that extracts `paths`.
export function extractButton(key, archive, paths) {
  const b = tx('button', key, null, { class: 'btn extract-job-btn', type: 'button' });
  b.addEventListener('click', () => startExtraction(archive, paths));
  return b;
}
