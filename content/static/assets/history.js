// The viewer's place in the address: /viewer?file=ARCHIVE&entry=PATH names the
// previewed entry or the folder last opened, so that a reload, a copied link
// or a bookmark shows the same view. Previews are history steps of their own:
// Back from a preview returns to the list instead of leaving the archive.
//
// Each history state we write is { cratelens: 1, entry, preview }. Moving
// from the list to a preview pushes a state; moving from one preview to the
// next, or opening folders, replaces the current one, so Back always lands
// on the list.

export function entryParam() {
  return new URLSearchParams(location.search).get('entry');
}

export function entryLink(archive, entry) {
  const q = new URLSearchParams({ file: archive });
  if (entry) q.set('entry', entry);
  return '/viewer?' + q.toString();
}

// The node at a path of the tree ("a/b/c", slashes at either end and "."
// elements ignored), or null.
export function findNode(root, path) {
  let node = root;
  for (const part of String(path).split('/')) {
    if (part === '' || part === '.') continue;
    if (!node.isDir) return null;
    node = node.children.find((c) => c.name === part);
    if (!node) return null;
  }
  return node === root ? null : node;
}

// Connects a view to the address. The view provides:
//   tree (its root), showEntry(node) and showList(folder, { reveal })
// and calls previewed(node), folderChanged(node) and leavePreview() here.
export class ViewerHistory {
  constructor(archive, view) {
    this.archive = archive;
    this.view = view;
    window.addEventListener('popstate', (e) => this.apply(e.state, false));
  }

  // The view at load: the state of a reload or of Back/Forward, or the
  // address's entry. A link to a file gets the list beneath its preview, so
  // that Back from it shows the archive.
  restore() {
    const st = history.state;
    if (st && st.cratelens) {
      this.apply(st, true);
      return;
    }
    const entry = entryParam();
    const node = entry ? findNode(this.view.tree.root, entry) : null;
    if (!node) {
      this.write('replace', null, false);
      return;
    }
    if (node.isDir) {
      this.write('replace', node, false);
      this.view.showList(node, { reveal: true });
      return;
    }
    this.write('replace', node.parent, false);
    this.write('push', node, true);
    this.view.showEntry(node);
  }

  previewed(node) {
    const st = history.state;
    if (st && st.cratelens && st.preview) this.write('replace', node, true, st.pushed);
    else this.write('push', node, true);
  }

  folderChanged(node) {
    if (history.state && history.state.cratelens && history.state.preview) return;
    this.write('replace', node, false);
  }

  // The preview's own Back button: the browser's Back when the preview was
  // pushed over the list, else the list in place of the preview.
  leavePreview() {
    const st = history.state;
    if (st && st.cratelens && st.preview && st.pushed) {
      history.back();
      return;
    }
    const node = st && st.entry ? findNode(this.view.tree.root, st.entry) : null;
    const folder = node && !node.isDir ? node.parent : node;
    this.write('replace', folder, false);
    this.view.showList(folder);
  }

  // Back to the list keeps the row the user stands on; a reload opens the
  // folder the state names.
  apply(st, initial) {
    if (!st || !st.cratelens) return;
    const node = st.entry ? findNode(this.view.tree.root, st.entry) : null;
    if (st.preview && node && !node.isDir) this.view.showEntry(node);
    else this.view.showList(node && node.isDir ? node : null, { reveal: initial });
  }

  // `pushed` tells whether a list state lies beneath this one.
  write(how, node, preview, pushed = how === 'push') {
    const entry = node && node.path ? node.path : null;
    const state = { cratelens: 1, entry, preview, pushed };
    const url = entryLink(this.archive, entry);
    if (how === 'push') history.pushState(state, '', url);
    else history.replaceState(state, '', url);
  }
}
