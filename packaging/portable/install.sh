#!/bin/sh
# Installs this Quillo folder for the current user: the programs in ~/.local/opt/quillo, the
# desktop entry and icons under ~/.local/share, and Quillo as the handler of quillo:// links.
#   ./install.sh             install (or update) from this folder
#   ./install.sh --uninstall remove what install.sh put in place (captures and settings stay)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
target=${QUILLO_INSTALL_DIR:-$HOME/.local/opt/quillo}
data=${XDG_DATA_HOME:-$HOME/.local/share}
apps=$data/applications
icons=$data/icons/hicolor

refresh() {
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database "$apps" 2>/dev/null || true
  command -v gtk-update-icon-cache >/dev/null 2>&1 && gtk-update-icon-cache -q -t "$icons" 2>/dev/null || true
}

if [ "${1:-}" = "--uninstall" ]; then
  rm -f "$apps/quillo.desktop"
  for f in "$here"/icons/hicolor/*/apps/quillo.*; do
    rel=${f#"$here/icons/hicolor/"}
    rm -f "$icons/$rel"
  done
  rm -rf "$target"
  refresh
  echo "Quillo removed from $target."
  exit 0
fi

if [ "$here" != "$target" ]; then
  mkdir -p "$(dirname "$target")"
  # Copy next to the target, then swap it in by renames, as the updater does.
  staging="$target.new.$$"
  rm -rf "$staging"
  cp -a "$here" "$staging"
  if [ -e "$target" ]; then
    mv "$target" "$target.old.$$"
    mv "$staging" "$target"
    rm -rf "$target.old.$$"
  else
    mv "$staging" "$target"
  fi
fi

mkdir -p "$apps"
sed "s|^Exec=.*|Exec=\"$target/quillo-desktop\" %u|" "$target/quillo.desktop" > "$apps/quillo.desktop"
for f in "$target"/icons/hicolor/*/apps/quillo.*; do
  rel=${f#"$target/icons/hicolor/"}
  mkdir -p "$icons/$(dirname "$rel")"
  cp "$f" "$icons/$rel"
done
refresh
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default quillo.desktop x-scheme-handler/quillo
fi
echo "Quillo installed in $target. Start it from the application menu or with $target/quillo-desktop."
