// A listing reply read as it arrives: the entries of `{"files":[...]}` come
// out in batches as the text streams in, so the tree can grow while the rest
// is still on the wire. Any other reply (an error, `{"files":null}`) is
// parsed whole at the end, as is a listing whose batches do not parse.
// Pure data: no DOM here, so the same code runs under node's test runner.

const PREFIX = '{"files":[';
// Where one entry ends and the next begins. Inside a JSON string every quote
// is escaped, and a string's closing quote is never followed by a letter, so
// these characters occur only between two entries of the array.
const NEXT_ENTRY = ',{"name":';

export class ListingStream {
  constructor() {
    this.parts = [];     // the whole text, for a reply parsed at the end
    this.pending = '';   // the text after the last entry handed out
    this.batching = null; // unknown until the reply's first characters are in
    this.files = [];
  }

  // Takes the next piece of decoded text; returns the entries it completed.
  push(text) {
    this.parts.push(text);
    if (this.batching === false) return [];
    this.pending += text;
    if (this.batching === null) {
      if (this.pending.length < PREFIX.length && PREFIX.startsWith(this.pending)) return [];
      this.batching = this.pending.startsWith(PREFIX);
      if (!this.batching) return [];
      this.pending = this.pending.slice(PREFIX.length);
    }
    const cut = this.pending.lastIndexOf(NEXT_ENTRY);
    if (cut <= 0) return [];
    let batch;
    try {
      batch = JSON.parse('[' + this.pending.slice(0, cut) + ']');
    } catch {
      this.batching = false;
      return [];
    }
    this.pending = this.pending.slice(cut + 1);
    for (const f of batch) this.files.push(f);
    return batch;
  }

  // The reply's body once its text has ended (null when it is not JSON), the
  // entries that `end` adds to what `push` gave, and whether `push` gave any
  // that belong to the body.
  end() {
    if (this.batching) {
      try {
        const rest = JSON.parse('{"files":[' + this.pending);
        if (Array.isArray(rest.files)) {
          for (const f of rest.files) this.files.push(f);
          return { body: { ...rest, files: this.files }, last: rest.files, streamed: true };
        }
      } catch {
        // parsed whole below
      }
    }
    const text = this.parts.join('');
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      body = null;
    }
    return { body, last: [], streamed: false };
  }
}
