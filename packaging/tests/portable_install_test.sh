#!/usr/bin/env bash
# The portable folder's install.sh in a throw-away HOME: programs in ~/.local/opt/quillo, the
# desktop entry pointing at them, the icons, Quillo as the quillo:// handler; a second run
# replaces the folder; --uninstall removes what it added.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME= XDG_CONFIG_HOME=
unset XDG_DATA_HOME XDG_CONFIG_HOME
mkdir -p "$HOME"

fail() { echo "FAIL: $*" >&2; exit 1; }

make_folder() {  # version
  local d=$work/unpacked-$1/quillo
  mkdir -p "$d/icons/hicolor/48x48/apps"
  cp "$source_dir/portable/install.sh" "$source_dir/../desktop/data/quillo.desktop" "$d/"
  printf '#!/bin/sh\necho "quillo-desktop %s"\n' "$1" > "$d/quillo-desktop"
  chmod +x "$d/quillo-desktop" "$d/install.sh"
  cp "$source_dir/quillo.svg" "$d/icons/hicolor/48x48/apps/quillo.png"
  echo "$d"
}

first=$(make_folder 0.5.200)
"$first/install.sh" >/dev/null
target=$HOME/.local/opt/quillo
[[ $("$target/quillo-desktop") == "quillo-desktop 0.5.200" ]] || fail "not installed in $target"
entry=$HOME/.local/share/applications/quillo.desktop
grep -qx "Exec=\"$target/quillo-desktop\" %u" "$entry" || fail "desktop entry: $(grep ^Exec "$entry")"
grep -qx "MimeType=x-scheme-handler/quillo;" "$entry" || fail "desktop entry has no scheme"
[[ -f $HOME/.local/share/icons/hicolor/48x48/apps/quillo.png ]] || fail "icon missing"
if command -v xdg-mime >/dev/null; then
  [[ $(xdg-mime query default x-scheme-handler/quillo) == quillo.desktop ]] || fail "quillo:// not handled"
fi

second=$(make_folder 0.5.201)
"$second/install.sh" >/dev/null
[[ $("$target/quillo-desktop") == "quillo-desktop 0.5.201" ]] || fail "second install did not replace the folder"
[[ $(ls -A "$HOME/.local/opt") == quillo ]] || fail "left beside the install: $(ls -A "$HOME/.local/opt")"

"$target/install.sh" --uninstall >/dev/null
[[ ! -e $target && ! -e $entry && ! -e $HOME/.local/share/icons/hicolor/48x48/apps/quillo.png ]] || fail "uninstall left files"
echo ok
