# Sourced by the scripts: installs the Debian packages the build and tests need.
# The runtime package of the clang that is (or will be) installed: Debian's
# libclang-rt-N-dev of clang N (14 on Debian 12).
clang_rt_package() {
  local v
  v=$(clang++ --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
  echo "libclang-rt-${v:-14}-dev"
}
need_pkgs() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v g++ >/dev/null || missing+=(g++)
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  command -v ffmpeg >/dev/null || missing+=(ffmpeg)
  command -v x264 >/dev/null || missing+=(x264)
  command -v python3 >/dev/null || missing+=(python3)
  # clang and its runtime libraries (libFuzzer, the sanitizers) for the fuzzing pass.
  command -v clang++ >/dev/null || missing+=(clang)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || missing+=("$(clang_rt_package)")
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
