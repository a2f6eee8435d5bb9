#!/usr/bin/env bash
# Prints the path of a working CPython 3.13, or nothing.
# `python3.13` on PATH counts only if it runs; a pyenv shim that fails is
# resolved through pyenv when pyenv has a 3.13 installed.
set -u
if command -v python3.13 >/dev/null 2>&1 && python3.13 -c pass >/dev/null 2>&1; then
  command -v python3.13
  exit 0
fi
if command -v pyenv >/dev/null 2>&1; then
  version=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.13(\.|$)' | tail -n 1)
  if [ -n "$version" ]; then
    path=$(PYENV_VERSION="$version" pyenv which python3.13 2>/dev/null)
    if [ -n "$path" ] && "$path" -c pass >/dev/null 2>&1; then
      echo "$path"
      exit 0
    fi
  fi
fi
exit 0
