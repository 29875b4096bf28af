// The encoding of a text entry, guessed from its bytes: a byte-order mark
// (UTF-8, UTF-16), then UTF-8 if the bytes are valid UTF-8, then whichever
// of GB18030, Shift_JIS, Big5 and EUC-KR reads as the most plausible text.
// The browser's TextDecoder does the decoding. No DOM here: it runs under
// node too.

// Characters that make up much of ordinary text in each language: a decoding
// in the wrong encoding lands on them only by chance.
const COMMON = new Set(
  // Chinese, simplified and traditional
  '的一是不了在人有我他这個个们們中来來上大为為和国國地到以说說时時要就出会會可也你对對生能而子那得于於着著下自之年过過发發后後' +
  '作里裡用道行所然家种種事成方多经經么麼去法学學如都同现現当當没沒动動面起看定天分还還进進好小部其些主样樣理心她本前开開但因只从從' +
  '想实實日者意无無力它与與长長把机機十民第公此已工使情明性知全三又关關点點正业業外将將两兩高间間由问問很最重并物手应應向头頭文体體' +
  '新己制身果加月话話合回特代内信表化老给給世位次度门門任常先海通教儿兒原东東声聲提立及比员員解水名真论論处處走义義各入几幾口认認条條' +
  '平系气氣题題活更别別打女变變四神总總何电電数數安少报報才结結反受目太量再感建务務做接必场場件计計管期市直资資命山金指许許统統区區' +
  '，。、：；！？（）「」『』《》“”',
);
const HANGUL_COMMON = new Set(
  '이다의는에을하고가를지한서기로사리어자수도나니시일정대그있것들적인해부게요으면아보습우전제만주상없여라성원중국화장조년동' +
  '내위되던께까않말이며했연은같문구경관실개회계학물세생통소마저모거러할거야할데야든때',
);

// How plausible text is: common characters count for it, replacement
// characters, private-use ones and half-width katakana (what Chinese bytes
// become when read as Shift_JIS) against it.
function plausibility(text) {
  let score = 0;
  let seen = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (cp < 0x80) continue;
    if (++seen > 20000) break;
    if (cp === 0xfffd) score -= 8;
    else if (COMMON.has(ch) || HANGUL_COMMON.has(ch)) score += 2;
    else if ((cp >= 0x3041 && cp <= 0x30ff) || cp === 0x30fc) score += 2; // kana
    else if (cp >= 0xff61 && cp <= 0xff9f) score -= 1;
    else if (cp >= 0xe000 && cp <= 0xf8ff) score -= 2;
  }
  return score;
}

const LEGACY = ['gb18030', 'shift_jis', 'big5', 'euc-kr'];

// UTF-16 without a mark: ASCII text leaves every other byte zero.
function utf16WithoutMark(bytes) {
  const n = Math.min(bytes.length & ~1, 4096);
  if (n < 8) return null;
  let evenZero = 0;
  let oddZero = 0;
  for (let i = 0; i < n; i += 2) {
    if (bytes[i] === 0) evenZero++;
    if (bytes[i + 1] === 0) oddZero++;
  }
  const pairs = n / 2;
  if (oddZero > pairs * 0.4 && evenZero < pairs * 0.05) return 'utf-16le';
  if (evenZero > pairs * 0.4 && oddZero < pairs * 0.05) return 'utf-16be';
  return null;
}

// The encoding is judged on the first MiB (a whole file may be far longer).
const SAMPLE = 1024 * 1024;

export function detectEncoding(all) {
  const bytes = all.subarray(0, SAMPLE);
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) return 'utf-8';
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return 'utf-16le';
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return 'utf-16be';
  const wide = utf16WithoutMark(bytes);
  if (wide) return wide;
  try {
    // A character cut at the end (the preview stops at 100 KiB) is no fault.
    new TextDecoder('utf-8', { fatal: true }).decode(bytes, { stream: true });
    return 'utf-8';
  } catch { /* not UTF-8 */ }
  let best = LEGACY[0];
  let bestScore = -Infinity;
  for (const label of LEGACY) {
    const score = plausibility(new TextDecoder(label).decode(bytes, { stream: true }));
    if (score > bestScore) {
      best = label;
      bestScore = score;
    }
  }
  return best;
}

// The text of bytes in the encoding found; invalid bytes become U+FFFD, and
// a character cut at the end is dropped.
export function decodeText(bytes, encoding = detectEncoding(bytes)) {
  return new TextDecoder(encoding).decode(bytes, { stream: true });
}
