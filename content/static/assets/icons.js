// The icon of a row by the kind of entry, from its name's ending; each kind
// is a small SVG under assets/icons/, set by the stylesheet's .icon-KIND.
import { previewKind } from './tree.js';

const CODE = new Set(['js', 'mjs', 'cjs', 'jsx', 'ts', 'tsx', 'go', 'py', 'java', 'c', 'h', 'cc', 'cpp', 'hpp', 'cxx',
  'rs', 'sh', 'bash', 'zsh', 'bat', 'ps1', 'rb', 'php', 'pl', 'lua', 'kt', 'swift', 'cs', 'vue', 'css', 'scss', 'less',
  'html', 'htm', 'xml', 'json', 'yaml', 'yml', 'toml', 'sql', 'cmake', 'gradle', 'makefile', 'dockerfile', 'diff', 'patch']);
const ARCHIVE = new Set(['zip', '7z', 'rar', 'gz', 'tgz', 'tar', 'bz2', 'tbz2', 'xz', 'txz', 'zst', 'lz', 'lzma', 'z',
  'cbz', 'cbr', 'cb7', 'cbt', 'jar', 'war', 'apk', 'iso', 'cab', 'deb', 'rpm']);
const PICTURE = new Set(['heic', 'heif', 'tif', 'tiff', 'jxl', 'raw', 'cr2', 'nef', 'dng', 'psd']);
const VIDEO = new Set(['avi', 'wmv', 'flv', 'mpg', 'mpeg', 'm2ts', '3gp']);
const AUDIO = new Set(['wma', 'aiff', 'mid', 'midi']);

// 'folder', 'picture', 'video', 'audio', 'pdf', 'code', 'text', 'archive' or 'file'.
export function iconKind(node) {
  if (node.isDir) return 'folder';
  const base = String(node.name).toLowerCase();
  const dot = base.lastIndexOf('.');
  const ext = dot < 0 ? base : base.slice(dot + 1);
  if (CODE.has(ext)) return 'code';
  if (ARCHIVE.has(ext)) return 'archive';
  switch (previewKind(base)) {
    case 'image': return 'picture';
    case 'video': return 'video';
    case 'audio': return 'audio';
    case 'pdf': return 'pdf';
    case 'text': return 'text';
    default:
      if (PICTURE.has(ext)) return 'picture';
      if (VIDEO.has(ext)) return 'video';
      if (AUDIO.has(ext)) return 'audio';
      return 'file';
  }
}
