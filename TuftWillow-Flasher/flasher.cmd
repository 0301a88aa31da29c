@echo off
rem TuftWillow Flasher on the command line: python -m tuftwillow with this folder's
rem environment (.venv) when there is one, otherwise python from the search path.
rem The current folder stays the caller's, so relative paths keep their meaning;
rem no parenthesised block, so arguments holding parentheses pass unharmed.
setlocal
set "PYTHONPATH=%~dp0."
if not exist "%~dp0.venv\Scripts\python.exe" goto searchpath
"%~dp0.venv\Scripts\python.exe" -m tuftwillow %*
exit /b %ERRORLEVEL%
:searchpath
python -m tuftwillow %*
exit /b %ERRORLEVEL%
