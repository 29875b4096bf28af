// The development page /api/test: calls the API by hand and shows the replies.
const $ = (id) => document.getElementById(id);
const q = (params) => new URLSearchParams(params).toString();
const entryParams = (action) => {
  const p = { archive: $('archive').value, file: $('entry').value, action };
  if ($('overwrite').checked) p.overwrite = 'true';
  return p;
};
const urls = {
  open: () => '/api/open?' + q({ file: $('archive').value }),
  list: () => '/api/list?' + q({ file: $('archive').value }),
  ping: () => '/api/ping',
  preview: () => '/api/extract?' + q(entryParams('preview')),
  range: () => '/api/extract?' + q(entryParams('preview')),
  extract: () => '/api/extract?' + q(entryParams('extract')),
  error: () => '/api/error/' + encodeURIComponent($('hash').value),
};

function updateLink() { $('preview-link').href = urls.preview(); }
for (const id of ['archive', 'entry']) $(id).addEventListener('input', updateLink);
updateLink();

async function call(name) {
  const url = urls[name]();
  const init = name === 'range' ? { headers: { Range: 'bytes=0-99' } } : {};
  $('out').textContent = 'GET ' + url + ' …';
  $('frame').replaceChildren();
  const t0 = performance.now();
  let res;
  try {
    res = await fetch(url, init);
  } catch (e) {
    $('out').textContent = 'GET ' + url + '\n\n' + e;
    return;
  }
  const head = ['GET ' + url, `${res.status} ${res.statusText}  (${Math.round(performance.now() - t0)} ms)`];
  for (const [k, v] of res.headers) head.push(k + ': ' + v);
  const type = res.headers.get('content-type') || '';
  let body;
  if (/json/.test(type)) {
    const text = await res.text();
    try { body = JSON.stringify(JSON.parse(text), null, 2); } catch { body = text; }
  } else {
    // Text is shown (many text entries come as application/octet-stream), anything else counted.
    const bytes = new Uint8Array(await res.arrayBuffer());
    let text = null;
    try { text = new TextDecoder('utf-8', { fatal: true }).decode(bytes); } catch { /* binary */ }
    body = text !== null && !text.includes('\0')
      ? (text.length > 8192 ? text.slice(0, 8192) + `\n… (${bytes.length} bytes in all)` : text)
      : `(${bytes.length} bytes of ${type || 'unknown type'})`;
    if (name === 'preview' && /^(image|video|audio)\/|pdf/.test(type)) {
      const f = document.createElement('iframe');
      f.src = url;
      $('frame').append(f);
    }
  }
  $('out').textContent = head.join('\n') + '\n\n' + body;
}

for (const b of document.querySelectorAll('[data-call]')) b.addEventListener('click', () => call(b.dataset.call));
