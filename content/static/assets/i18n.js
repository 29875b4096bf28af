// Texts of the interface in English and Chinese, the language choice and the
// rendering of translatable elements.
//
// An element carries either data-i18n (a key of the tables below, with
// optional JSON arguments in data-i18n-args) or data-en and data-zh (a
// message that already comes in both languages, such as a service error).
// applyLanguage() rewrites all of them, so switching needs no re-render.
// Numbers among the arguments are written as the language writes them.
import { formatNumber, setNumberLocale } from './numbers.js';

const TEXTS = {
  en: {
    'app.tagline': 'Look inside archives without unpacking them',
    'lang.switch': '中文',
    'lang.switchTitle': 'Switch to Chinese',
    'start.title': 'Look inside your archives',
    'start.body': 'Cratelens opens ZIP, 7z, RAR, tar.gz and gzip archives in your home folder without unpacking them. Pick an archive in the file manager to list its entries, preview pictures, videos, music, PDFs and text right in the browser, or extract a single entry into the folder that holds the archive.',
    'start.formats': 'Supported formats: .zip, .7z, .rar, .tar, .tar.gz, .tgz, .tar.bz2, .tbz2, .tar.xz, .txz, .tar.zst, .tzst, .gz, .bz2, .xz, .zst, .cbz, .cbr, .cb7, .cbt',
    'start.openLabel': 'Archive path in your home folder',
    'start.open': 'Open',
    'start.errorTitle': 'Something went wrong',
    'start.expired': 'This message has expired or does not exist any more.',
    'start.errorLoadFailed': 'The message could not be loaded.',
    'start.created': 'Reported at {time}',
    'start.home': 'Back to the start page',
    'viewer.loading': 'Reading the archive…',
    'viewer.noFile': 'No archive was given. Open an archive from the file manager.',
    'viewer.listFailed': 'The archive could not be listed.',
    'viewer.empty': 'This archive is empty.',
    'viewer.totals': '{files} files · {dirs} folders · {size}',
    'viewer.filter': 'Filter entries',
    'viewer.filterCount': '{n} matching',
    'viewer.noMatch': 'Nothing matches the filter.',
    'col.name': 'Name',
    'col.size': 'Size',
    'col.time': 'Modified',
    'sort.asc': 'ascending',
    'sort.desc': 'descending',
    'preview.pick': 'Pick an entry to preview it. Use the arrow keys to move, Enter to open, / to filter.',
    'preview.loading': 'Loading preview…',
    'preview.none': 'There is no preview for this type of file.',
    'preview.noneHint': 'Extract it to open it with another application.',
    'preview.truncated': 'Only the first {shown} of {total} are shown.',
    'preview.truncatedUnknown': 'Only the first {shown} are shown.',
    'preview.folder': 'Folder with {n} entries, {size} in all.',
    'preview.openTab': 'Open in a new tab',
    'preview.back': 'Back to the list',
    'preview.failed': 'The preview could not be loaded.',
    'password.title': 'This archive needs a password',
    'password.wrong': 'That password is wrong. Try again.',
    'password.ok': 'Open',
    'password.cancel': 'Cancel',
    'extract.button': 'Extract',
    'extract.busy': 'Extracting…',
    'extract.done': 'Extracted to {path}',
    'extract.doneNoPath': 'Extracted beside the archive.',
    'extract.existsTitle': 'Replace the existing file?',
    'extract.existsBody': 'A file with this name already exists:',
    'extract.replace': 'Replace',
    'extract.cancel': 'Cancel',
    'extract.cancelled': 'Extraction cancelled; the existing file was kept.',
    'download.button': 'Download',
    'select.none': 'Tick entries to download them together',
    'select.count': '{n} selected',
    'select.zip': 'Download as ZIP',
    'select.clear': 'Clear selection',
    'select.entry': 'Select this entry',
    'select.folderZip': 'Download folder as ZIP',
    'error.details': 'Details',
    'error.network': 'The service could not be reached.',
    'error.http': 'The service answered with status {status}.',
    'size.unknown': 'unknown size',
    'viewer.received': '{size} received',
    'viewer.cancelListing': 'Cancel',
    'viewer.listCancelled': 'Reading the archive was cancelled.',
    'viewer.retry': 'Try again',
    'grid.count': '{n} pictures',
    'gallery.previous': 'Previous picture',
    'gallery.next': 'Next picture',
    'gallery.position': '{i} / {n}',
    'gallery.actual': 'Actual size',
    'gallery.fit': 'Fit',
    'gallery.zoomIn': 'Zoom in',
    'gallery.zoomOut': 'Zoom out',
    'comic.read': 'Read',
    'comic.close': 'All entries',
    'comic.previous': 'Previous page',
    'comic.next': 'Next page',
    'comic.page': 'Page {first} of {n}',
    'comic.pages': 'Pages {first}–{last} of {n}',
    'comic.double': 'Two pages',
    'comic.rtl': 'Right to left',
    'text.whole': 'Show the whole file',
    'text.wholeTooLarge': 'Files over {size} open whole only in a new tab.',
    'text.tableCut': 'Only the first {n} rows are shown.',
    'jobs.extractAll': 'Extract all',
    'jobs.extractFolder': 'Extract this folder',
    'jobs.extractSelected': 'Extract selected',
    'jobs.running': 'Extracting…',
    'jobs.progress': '{done} of {total} entries · {bytesDone} of {bytesTotal}',
    'jobs.cancel': 'Cancel',
    'jobs.cancelling': 'Cancelling…',
    'jobs.close': 'Close',
    'jobs.done': 'Extraction finished',
    'jobs.summary': '{n} entries written into the folder {folder}',
    'jobs.cancelled': 'Extraction cancelled',
    'jobs.cancelledBody': 'Nothing was written: the unfinished folder was removed.',
    'jobs.failed': 'Extraction failed',
    'jobs.skipped': '{n} entries skipped',
    'jobs.reason.absolute-path': 'absolute path',
    'jobs.reason.parent-reference': 'path climbs with ".."',
    'jobs.reason.drive-letter': 'drive letter in the path',
    'jobs.reason.backslash': 'backslash in the path',
    'jobs.reason.invalid-name': 'invalid name',
    'jobs.reason.path-too-long': 'path too long',
    'jobs.reason.too-deep': 'folders nested too deep',
    'jobs.reason.link-leaves-folder': 'link pointing outside the folder',
    'jobs.reason.link-target-missing': 'hard link to an entry that was not extracted',
    'jobs.reason.special-file': 'device or pipe',
    'jobs.reason.path-blocked': 'a link or file stands in its path',
    'jobs.reason.folder-in-place': 'a folder of the same name exists',
  },
  zh: {
    'app.tagline': '无需解压即可查看压缩包内容',
    'lang.switch': 'English',
    'lang.switchTitle': '切换到英文',
    'start.title': '查看压缩包里的内容',
    'start.body': 'Cratelens 无需解压即可打开您主目录中的 ZIP、7z、RAR、tar.gz 和 gzip 压缩包。在文件管理器中选择一个压缩包，即可列出其中的文件，直接在浏览器中预览图片、视频、音乐、PDF 和文本，或把单个文件解压到压缩包所在的文件夹。',
    'start.formats': '支持的格式：.zip、.7z、.rar、.tar、.tar.gz、.tgz、.tar.bz2、.tbz2、.tar.xz、.txz、.tar.zst、.tzst、.gz、.bz2、.xz、.zst、.cbz、.cbr、.cb7、.cbt',
    'start.openLabel': '主目录中的压缩包路径',
    'start.open': '打开',
    'start.errorTitle': '出错了',
    'start.expired': '此消息已过期或不存在。',
    'start.errorLoadFailed': '无法加载此消息。',
    'start.created': '报告时间：{time}',
    'start.home': '返回首页',
    'viewer.loading': '正在读取压缩包…',
    'viewer.noFile': '没有指定压缩包。请从文件管理器中打开一个压缩包。',
    'viewer.listFailed': '无法列出压缩包内容。',
    'viewer.empty': '这个压缩包是空的。',
    'viewer.totals': '{files} 个文件 · {dirs} 个文件夹 · {size}',
    'viewer.filter': '筛选文件',
    'viewer.filterCount': '{n} 项匹配',
    'viewer.noMatch': '没有匹配的文件。',
    'col.name': '名称',
    'col.size': '大小',
    'col.time': '修改时间',
    'sort.asc': '升序',
    'sort.desc': '降序',
    'preview.pick': '选择一个文件进行预览。方向键移动，回车打开，按 / 筛选。',
    'preview.loading': '正在加载预览…',
    'preview.none': '此类文件无法预览。',
    'preview.noneHint': '解压后可用其他应用打开。',
    'preview.truncated': '仅显示前 {shown}（共 {total}）。',
    'preview.truncatedUnknown': '仅显示前 {shown}。',
    'preview.folder': '文件夹，共 {n} 项，合计 {size}。',
    'preview.openTab': '在新标签页中打开',
    'preview.back': '返回列表',
    'preview.failed': '无法加载预览。',
    'password.title': '此压缩包需要密码',
    'password.wrong': '密码错误，请重试。',
    'password.ok': '打开',
    'password.cancel': '取消',
    'extract.button': '解压',
    'extract.busy': '正在解压…',
    'extract.done': '已解压到 {path}',
    'extract.doneNoPath': '已解压到压缩包所在的文件夹。',
    'extract.existsTitle': '替换现有文件？',
    'extract.existsBody': '已存在同名文件：',
    'extract.replace': '替换',
    'extract.cancel': '取消',
    'extract.cancelled': '已取消解压，保留了现有文件。',
    'download.button': '下载',
    'select.none': '勾选条目即可一起下载',
    'select.count': '已选 {n} 项',
    'select.zip': '打包为 ZIP 下载',
    'select.clear': '取消选择',
    'select.entry': '选择此条目',
    'select.folderZip': '将文件夹打包为 ZIP 下载',
    'error.details': '详细信息',
    'error.network': '无法连接到服务。',
    'error.http': '服务返回了状态码 {status}。',
    'size.unknown': '大小未知',
    'viewer.received': '已接收 {size}',
    'viewer.cancelListing': '取消',
    'viewer.listCancelled': '已取消读取压缩包。',
    'viewer.retry': '重试',
    'grid.count': '{n} 张图片',
    'gallery.previous': '上一张',
    'gallery.next': '下一张',
    'gallery.position': '{i} / {n}',
    'gallery.actual': '原始大小',
    'gallery.fit': '适应窗口',
    'gallery.zoomIn': '放大',
    'gallery.zoomOut': '缩小',
    'comic.read': '阅读',
    'comic.close': '全部条目',
    'comic.previous': '上一页',
    'comic.next': '下一页',
    'comic.page': '第 {first} 页，共 {n} 页',
    'comic.pages': '第 {first}–{last} 页，共 {n} 页',
    'comic.double': '双页',
    'comic.rtl': '从右到左',
    'text.whole': '显示整个文件',
    'text.wholeTooLarge': '超过 {size} 的文件只能在新标签页中完整打开。',
    'text.tableCut': '仅显示前 {n} 行。',
    'jobs.extractAll': '全部解压',
    'jobs.extractFolder': '解压此文件夹',
    'jobs.extractSelected': '解压所选',
    'jobs.running': '正在解压…',
    'jobs.progress': '{done} / {total} 项 · {bytesDone} / {bytesTotal}',
    'jobs.cancel': '取消',
    'jobs.cancelling': '正在取消…',
    'jobs.close': '关闭',
    'jobs.done': '解压完成',
    'jobs.summary': '已写入 {n} 项到文件夹 {folder}',
    'jobs.cancelled': '已取消解压',
    'jobs.cancelledBody': '没有写入任何内容：未完成的文件夹已删除。',
    'jobs.failed': '解压失败',
    'jobs.skipped': '跳过了 {n} 项',
    'jobs.reason.absolute-path': '绝对路径',
    'jobs.reason.parent-reference': '路径含有 ".."',
    'jobs.reason.drive-letter': '路径含有盘符',
    'jobs.reason.backslash': '路径含有反斜杠',
    'jobs.reason.invalid-name': '名称无效',
    'jobs.reason.path-too-long': '路径过长',
    'jobs.reason.too-deep': '文件夹层级过深',
    'jobs.reason.link-leaves-folder': '链接指向文件夹之外',
    'jobs.reason.link-target-missing': '硬链接指向的条目未解压',
    'jobs.reason.special-file': '设备或管道文件',
    'jobs.reason.path-blocked': '路径上有链接或文件',
    'jobs.reason.folder-in-place': '已存在同名文件夹',
  },
};

export const LANGUAGES = ['en', 'zh'];
const STORAGE_KEY = 'cratelens.lang';
let current = 'en';
const listeners = new Set();

// The first of the browser's languages that we speak; English otherwise.
export function pickLanguage(preferred) {
  for (const tag of preferred || []) {
    const base = String(tag).toLowerCase().split('-')[0];
    if (LANGUAGES.includes(base)) return base;
  }
  return 'en';
}

function stored() {
  try {
    const v = localStorage.getItem(STORAGE_KEY);
    return LANGUAGES.includes(v) ? v : null;
  } catch {
    return null;
  }
}

export function initLanguage() {
  const nav = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
  current = stored() || pickLanguage(nav);
  document.documentElement.lang = current === 'zh' ? 'zh-CN' : 'en';
  setNumberLocale(document.documentElement.lang);
  return current;
}

export function language() {
  return current;
}

export function setLanguage(lang) {
  if (!LANGUAGES.includes(lang) || lang === current) return;
  current = lang;
  try {
    localStorage.setItem(STORAGE_KEY, lang);
  } catch {
    // Private mode: the choice lasts for this page only.
  }
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
  setNumberLocale(document.documentElement.lang);
  applyLanguage(document);
  for (const fn of listeners) fn(lang);
}

export function onLanguageChange(fn) {
  listeners.add(fn);
}

export function t(key, args) {
  let s = TEXTS[current][key] ?? TEXTS.en[key] ?? key;
  if (args) s = s.replace(/\{(\w+)\}/g, (m, name) => (!(name in args) ? m
    : typeof args[name] === 'number' ? formatNumber(args[name]) : String(args[name])));
  return s;
}

function render(el) {
  if (el.dataset.i18n) {
    const args = el.dataset.i18nArgs ? JSON.parse(el.dataset.i18nArgs) : undefined;
    const text = t(el.dataset.i18n, args);
    const attr = el.dataset.i18nAttr;
    if (attr) el.setAttribute(attr, text);
    else el.textContent = text;
  } else if ('en' in el.dataset || 'zh' in el.dataset) {
    el.textContent = (current === 'zh' ? el.dataset.zh : el.dataset.en) || el.dataset.en || el.dataset.zh || '';
  }
}

export function applyLanguage(root) {
  if (root.nodeType === 1) render(root);
  for (const el of root.querySelectorAll('[data-i18n],[data-en],[data-zh]')) render(el);
}

// Marks el as showing the text of key (translated now and on every switch).
// With attr, the text goes into that attribute instead of the content.
export function bind(el, key, args, attr) {
  el.dataset.i18n = key;
  if (args) el.dataset.i18nArgs = JSON.stringify(args);
  else delete el.dataset.i18nArgs;
  if (attr) el.dataset.i18nAttr = attr;
  render(el);
  return el;
}

// Marks el as showing a message that comes in both languages.
export function bindPair(el, zh, en) {
  delete el.dataset.i18n;
  el.dataset.zh = zh || '';
  el.dataset.en = en || '';
  render(el);
  return el;
}
