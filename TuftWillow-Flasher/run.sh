#!/bin/sh
# Start TuftWillow Flasher from this folder: the folder's own .venv when there is one,
# otherwise python3 from the search path (it needs Python 3.11+ with Tk; pyserial for devices).
cd "$(dirname "$0")" || exit 1
if [ -x .venv/bin/python ]; then
  exec .venv/bin/python main.py "$@"
fi
exec python3 main.py "$@"
