# Sourced by the scripts: installs the Debian packages the build and tests need.
need_pkgs() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v g++ >/dev/null || missing+=(g++)
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  command -v ffmpeg >/dev/null || missing+=(ffmpeg)
  command -v x264 >/dev/null || missing+=(x264)
  command -v python3 >/dev/null || missing+=(python3)
  echo "${missing[@]:-}"
}
install_deps() {
  local missing
  missing=$(need_pkgs)
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing: $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
  else
    echo "missing packages (install them): $missing" >&2
  fi
}
