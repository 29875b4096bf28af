// Numbers as the page's language writes them ("20,000"), for the texts of
// i18n.js and the sizes of tree.js. No DOM here: it runs under node too.

let format = new Intl.NumberFormat('en', { maximumFractionDigits: 1 });

export function setNumberLocale(tag) {
  format = new Intl.NumberFormat(tag, { maximumFractionDigits: 1 });
}

export function formatNumber(n) {
  return format.format(n);
}
