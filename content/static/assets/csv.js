// Comma- (or tab-, semicolon-) separated values as rows of fields, quotes as
// RFC 4180 has them ("a ""b""" is a "b"; a quoted field may hold the
// separator and line breaks). No DOM here: it runs under node too.

// The separator of the first line: tab, semicolon or comma, whichever is
// most frequent outside quotes (comma when none is).
export function sniffSeparator(text) {
  const counts = { ',': 0, ';': 0, '\t': 0 };
  let quoted = false;
  for (const ch of text.slice(0, 4096)) {
    if (ch === '"') quoted = !quoted;
    else if (!quoted && ch === '\n') break;
    else if (!quoted && ch in counts) counts[ch]++;
  }
  return Object.keys(counts).reduce((a, b) => (counts[b] > counts[a] ? b : a), ',');
}

// At most maxRows rows; `more` tells whether text holds further ones.
export function parseCsv(text, sep = sniffSeparator(text), maxRows = Infinity) {
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  let i = 0;
  const n = text.length;
  const endRow = () => {
    row.push(field);
    rows.push(row);
    row = [];
    field = '';
  };
  while (i < n) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"') {
        if (text[i + 1] === '"') { field += '"'; i += 2; continue; }
        quoted = false;
      } else {
        field += ch;
      }
      i++;
      continue;
    }
    if (ch === '"' && field === '') quoted = true;
    else if (ch === sep) { row.push(field); field = ''; }
    else if (ch === '\r' && text[i + 1] === '\n') { i++; endRow(); }
    else if (ch === '\n' || ch === '\r') endRow();
    else field += ch;
    i++;
    if (rows.length >= maxRows) return { rows, more: i < n };
  }
  if (field !== '' || row.length) endRow();
  return { rows, more: false };
}
