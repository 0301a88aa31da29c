@echo off
rem Start TuftWillow Flasher from this folder without a console window: the folder's own
rem .venv when there is one, otherwise pythonw from the search path (Python 3.11+ with Tk).
cd /d "%~dp0"
if exist ".venv\Scripts\pythonw.exe" (
  start "" ".venv\Scripts\pythonw.exe" main.py %*
) else (
  start "" pythonw main.py %*
)
