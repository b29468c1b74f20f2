#!/usr/bin/env bash
# Installs what building and testing Kelvo needs and is not yet on this machine.
set -euo pipefail

apt_packages=(libisl-dev libgmp-dev libgtest-dev pkg-config g++ make)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing system packages: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

py=${PYTHON:-python3}
pip_missing=()
"$py" -c "import scikit_build_core" 2>/dev/null || pip_missing+=("scikit-build-core>=0.8")
"$py" -c "import pytest" 2>/dev/null || pip_missing+=("pytest")
"$py" -c "import IPython" 2>/dev/null || pip_missing+=("ipython")
command -v cmake >/dev/null 2>&1 || pip_missing+=("cmake>=3.24")
command -v ninja >/dev/null 2>&1 || pip_missing+=("ninja")
if [ ${#pip_missing[@]} -gt 0 ]; then
  echo "installing Python packages: ${pip_missing[*]}"
  "$py" -m pip install -q "${pip_missing[@]}"
fi
