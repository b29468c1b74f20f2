#!/usr/bin/env bash
# Installs what building and testing Kelvo needs and is not yet on this machine:
# system packages through apt, then a project-local virtual environment (default .venv)
# holding the Python packages, so that no global interpreter is touched.
set -euo pipefail

venv=${1:-.venv}

# clang-16 and its OpenMP runtime: the differential test compiles a share of its programs with
# clang, as a user might. OpenMPI (mpicc, mpirun) builds and runs the distributed programs.
apt_packages=(g++ make pkg-config cmake ninja-build libisl-dev libgmp-dev libgtest-dev
              python3-dev python3-venv clang-16 libomp-16-dev openmpi-bin libopenmpi-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A python3 that is not Debian's (pyenv and the like) brings its own headers and venv module.
if command -v python3 >/dev/null && [ "$(command -v python3)" != /usr/bin/python3 ]; then
  keep=()
  for p in "${missing[@]}"; do
    case "$p" in python3-dev|python3-venv) ;; *) keep+=("$p") ;; esac
  done
  missing=("${keep[@]}")
fi
# cmake and ninja from elsewhere on PATH serve as well as Debian's.
if [ ${#missing[@]} -gt 0 ]; then
  keep=()
  for p in "${missing[@]}"; do
    case "$p" in
      cmake) command -v cmake >/dev/null || keep+=("$p") ;;
      ninja-build) command -v ninja >/dev/null || keep+=("$p") ;;
      *) keep+=("$p") ;;
    esac
  done
  missing=("${keep[@]}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing system packages: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x "$venv/bin/python" ]; then
  echo "creating the virtual environment $venv"
  "${BOOT_PYTHON:-python3}" -m venv "$venv"
fi
py="$venv/bin/python"
pip_missing=()
"$py" -c "import scikit_build_core" 2>/dev/null || pip_missing+=("scikit-build-core>=0.8")
"$py" -c "import pytest" 2>/dev/null || pip_missing+=("pytest")
"$py" -c "import IPython" 2>/dev/null || pip_missing+=("ipython")
"$py" -c "import numpy" 2>/dev/null || pip_missing+=("numpy")
"$py" -c "import mypy" 2>/dev/null || pip_missing+=("mypy")
"$py" -c "import matplotlib" 2>/dev/null || pip_missing+=("matplotlib")
# mpi4py builds against OpenMPI's mpicc; without it the rest still installs.
if command -v mpicc >/dev/null; then
  "$py" -c "import mpi4py" 2>/dev/null || pip_missing+=("mpi4py")
fi
if [ ${#pip_missing[@]} -gt 0 ]; then
  echo "installing Python packages into $venv: ${pip_missing[*]}"
  "$py" -m pip install -q --disable-pip-version-check "${pip_missing[@]}"
fi
