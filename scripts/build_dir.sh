# Sourced by the scripts: sets $build, the build folder.
#
# Tests run the built programs as ordinary users (tolverntest), so every
# folder above the build must let others through. A checkout under a private
# folder (root's home, a 0700 temporary folder) builds instead into a folder
# of its own under /var/tmp, named after the checkout, and says so once.
others_can_pass() {
  local p
  p=$(pwd -P)
  while [ "$p" != / ]; do
    [ $((8#$(stat -c %a "$p") & 1)) -ne 0 ] || return 1
    p=$(dirname "$p")
  done
}

if [ -n "${TOLVERN_BUILD_DIR:-}" ]; then
  build=$TOLVERN_BUILD_DIR
elif others_can_pass; then
  build=build
else
  build=/var/tmp/tolvern-build-$(pwd -P | sha256sum | cut -c1-12)
  mkdir -p "$build"
  chmod 755 "$build"
  [ -n "${TOLVERN_BUILD_DIR_SAID:-}" ] ||
    echo "Building in $build: others cannot reach $(pwd -P), and the tests run programs as ordinary users." >&2
  export TOLVERN_BUILD_DIR_SAID=1
fi
export TOLVERN_BUILD_DIR=$build
