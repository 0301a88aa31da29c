# Shared set-up for the installation script's tests: a fake Windows account in a
# temporary folder. LOCALAPPDATA, the staging folder with payload.zip, a folder of
# fake programs alone on PATH, and the Windows-only functions replaced by mocks
# that leave JSON files in the sandbox. The environment interpreter is Debian's
# Python in a real environment, so the tool query runs the real application.

$RepoRoot = (Resolve-Path (Join-Path $PSScriptRoot '../..')).Path
$InstallScript = Join-Path $RepoRoot 'install/install.ps1'
$FakeProg = Join-Path $PSScriptRoot 'fakes/fakeprog.py'
$SystemPython = '/usr/bin/python3'
$TouchedVariables = @(
    'LOCALAPPDATA', 'PATH', 'TW_SETUP_PAYLOAD', 'SystemRoot', 'TW_FAKE_DIR',
    'ARDUINO_BOARD_MANAGER_ADDITIONAL_URLS', 'ARDUINO_METRICS_ENABLED', 'PLATFORMIO_SETTING_ENABLE_TELEMETRY'
)
# The PowerShell running the tests, for child runs; as a .NET tool it is dotnet with pwsh.dll.
$Pwsh = [Environment]::ProcessPath
$PwshArgs = @([Environment]::GetCommandLineArgs() | Select-Object -First 1 | Where-Object { $_ -like '*.dll' })
$AllTools = @('arduino-cli', 'cmake', 'ninja', 'git', 'arm-none-eabi-gcc', 'avrdude', 'openocd', 'picotool')

function Invoke-Native {
    # Test set-up programs must work; their output is not wanted.
    param([string]$Program, [string[]]$Arguments)
    $output = & $Program @Arguments 2>&1
    if ($LASTEXITCODE -ne 0) { throw "$Program failed ($LASTEXITCODE): $output" }
}

function New-TestPayload {
    # payload.zip packed from the application tree as it stands, with a fake icon fetcher,
    # in a folder of its own.
    $Folder = Join-Path ([System.IO.Path]::GetTempPath()) ('tw-payload-' + [guid]::NewGuid().ToString('N'))
    $tree = Join-Path $Folder 'TuftWillow-Flasher'
    New-Item -ItemType Directory -Path $tree -Force | Out-Null
    Get-ChildItem -LiteralPath (Join-Path $RepoRoot 'TuftWillow-Flasher') -Exclude 'tests' |
        Copy-Item -Destination $tree -Recurse -Force
    Invoke-Native $SystemPython @($FakeProg, 'stub', (Join-Path $tree 'packaging/fetch_brand.py'), 'fetcher')
    $zip = Join-Path $Folder 'payload.zip'
    Invoke-Native $SystemPython @((Join-Path $RepoRoot 'scripts/pack_payload.py'), $tree, $zip)
    $zip
}

function Remove-TestPayload {
    param([string]$Zip)
    Remove-Item -LiteralPath (Split-Path -Parent $Zip) -Recurse -Force
}

function New-Sandbox {
    # -Payload: the archive to put into the staging folder, if the test runs that far.
    # The variables it changes are saved first; Remove-Sandbox puts them back.
    param([string]$Payload = '')
    $saved = @{}
    foreach ($name in $TouchedVariables) { $saved[$name] = [Environment]::GetEnvironmentVariable($name) }
    $root = Join-Path ([System.IO.Path]::GetTempPath()) ('tw-install-' + [guid]::NewGuid().ToString('N'))
    $local = Join-Path $root 'local'
    $installRoot = Join-Path $local 'Programs/TuftWillow Flasher'
    $venv = Join-Path $installRoot '.venv'
    $sb = [pscustomobject]@{
        Root = $root
        Local = $local
        Bin = Join-Path $root 'bin'
        Payload = Join-Path $root 'staging/payload.zip'
        MenuFolder = Join-Path $root 'menu/TuftWillow Flasher'
        InstallRoot = $installRoot
        Venv = $venv
        EnvPython = Join-Path $venv 'Scripts/python.exe'
        EnvPythonw = Join-Path $venv 'Scripts/pythonw.exe'
        SetupLog = Join-Path $local 'TuftWillow/Flasher Setup'
        SystemRoot = Join-Path $root 'Windows'
        Saved = $saved
    }
    New-Item -ItemType Directory -Path $sb.Bin, $sb.SetupLog, (Split-Path -Parent $sb.Payload) -Force | Out-Null
    if ($Payload) { Copy-Item -LiteralPath $Payload -Destination $sb.Payload }
    $env:LOCALAPPDATA = $local
    $env:PATH = $sb.Bin
    $env:TW_SETUP_PAYLOAD = $sb.Payload
    $env:SystemRoot = $sb.SystemRoot
    $env:TW_FAKE_DIR = $root
    foreach ($name in $TouchedVariables | Where-Object { $_ -like 'ARDUINO_*' -or $_ -like 'PLATFORMIO_*' }) {
        [Environment]::SetEnvironmentVariable($name, $null)
    }
    $sb
}

function Remove-Sandbox {
    param($Sandbox)
    if (-not $Sandbox) { return }
    foreach ($name in $Sandbox.Saved.Keys) { [Environment]::SetEnvironmentVariable($name, $Sandbox.Saved[$name]) }
    if (Test-Path -LiteralPath $Sandbox.Root) { Remove-Item -LiteralPath $Sandbox.Root -Recurse -Force }
}

function New-Fake {
    param([string]$Path, [string]$Role, [hashtable]$Options = @{})
    Invoke-Native $SystemPython @($FakeProg, 'stub', $Path, $Role, (ConvertTo-Json $Options -Compress))
    $Path
}

function New-Python {
    # A base interpreter; -Fails makes it fail the probe (no Tk), -Prints makes it
    # answer with another path than its own.
    param([string]$Path, [switch]$Fails, [string]$Prints = '')
    New-Fake $Path python @{ passes = -not $Fails; prints = $Prints }
}

function Get-PythonPath {
    # Where interpreters outside the search path and the per-user folders live.
    param($Sandbox, [string]$Name)
    Join-Path $Sandbox.Root "pythons/$Name/python.exe"
}

function Get-UserPythonPath {
    param($Sandbox, [string]$Folder)
    Join-Path $Sandbox.Local "Programs/Python/$Folder/python.exe"
}

function Add-Launcher {
    # py.exe with the interpreters it knows, by version selector.
    param($Sandbox, [hashtable]$Selectors)
    New-Fake (Join-Path $Sandbox.Bin 'py.exe') launcher $Selectors | Out-Null
}

function Add-Tools {
    param($Sandbox, [string[]]$Names, [string]$Folder = $Sandbox.Bin)
    foreach ($name in $Names) { New-Fake (Join-Path $Folder $name) tool | Out-Null }
}

function Add-Winget {
    param($Sandbox)
    New-Fake (Join-Path $Sandbox.Bin 'winget.exe') winget
}

function Set-FakeConfig {
    param($Sandbox, [hashtable]$Config)
    ConvertTo-Json $Config -Depth 4 | Set-Content -LiteralPath (Join-Path $Sandbox.Root 'config.json')
}

function Use-CompleteMachine {
    # Python behind the launcher and every native tool on the search path.
    param($Sandbox)
    Add-Launcher $Sandbox @{ '-3.13' = (New-Python (Get-PythonPath $Sandbox '313')) }
    Add-Tools $Sandbox $AllTools
}

function New-FakeEnvironment {
    # An environment left by an earlier installation; modules as name -> source text,
    # blocked modules fail to import although the standard library has them.
    param($Sandbox, [hashtable]$Modules = @{}, [string[]]$Blocked = @())
    Invoke-Native $SystemPython @($FakeProg, 'venv', $Sandbox.Venv)
    $site = (Get-ChildItem -Path (Join-Path $Sandbox.Venv 'lib/*/site-packages') -Directory).FullName
    foreach ($name in $Modules.Keys) {
        New-Item -ItemType Directory -Path (Join-Path $site $name) -Force | Out-Null
        Set-Content -LiteralPath (Join-Path $site "$name/__init__.py") -Value $Modules[$name]
    }
    # Import lines of a .pth file run at start-up, before any probe.
    $lines = $Blocked | ForEach-Object { "import sys; sys.modules['$_'] = None" }
    if ($lines) { Set-Content -LiteralPath (Join-Path $site 'blocked.pth') -Value $lines }
}

function Get-Calls {
    param($Sandbox, [string]$Role)
    $file = Join-Path $Sandbox.Root 'calls.jsonl'
    if (-not (Test-Path -LiteralPath $file)) { return @() }
    @(Get-Content -LiteralPath $file | ForEach-Object { ConvertFrom-Json $_ } |
        Where-Object { -not $Role -or $_.role -eq $Role })
}

function Clear-Calls {
    param($Sandbox)
    Remove-Item -LiteralPath (Join-Path $Sandbox.Root 'calls.jsonl') -ErrorAction SilentlyContinue
}

function Read-SandboxJson {
    param($Sandbox, [string]$Name)
    $file = Join-Path $Sandbox.Root $Name
    if (Test-Path -LiteralPath $file) { Get-Content -LiteralPath $file -Raw | ConvertFrom-Json }
}

function Set-WindowsMocks {
    # The Windows-only functions of the script, replaced for the current block.
    Mock Get-StartMenuFolder { Join-Path $env:TW_FAKE_DIR 'menu/TuftWillow Flasher' }
    Mock Get-RegisteredPath { $null }
    Mock New-Shortcut {
        $fields = @{
            Path = $Path; Target = $Target; Arguments = $Arguments; WorkingFolder = $WorkingFolder
            Description = $Description; IconLocation = $IconLocation
        }
        $fields | ConvertTo-Json | Set-Content -LiteralPath (Join-Path $env:TW_FAKE_DIR 'shortcut.json')
    }
    Mock Set-UninstallEntry {
        @{ Key = $Key; Strings = $Strings; Numbers = $Numbers } | ConvertTo-Json -Depth 3 |
            Set-Content -LiteralPath (Join-Path $env:TW_FAKE_DIR 'uninstall.json')
    }
}

function Invoke-Install {
    # Runs the main flow; Log is everything it wrote (warnings as the console shows
    # them), Lines the same without the fakes' own output.
    param($Sandbox)
    $code = $null
    $log = @(Invoke-Installation -ExitCode ([ref]$code) 3>&1 | ForEach-Object {
            if ($_ -is [System.Management.Automation.WarningRecord]) { "WARNING: $($_.Message)" } else { "$_" }
        })
    [pscustomobject]@{
        Code = $code
        Log = $log
        Lines = @($log | Where-Object { -not $_.StartsWith('[fake]') })
        Calls = Get-Calls $Sandbox
        Shortcut = Read-SandboxJson $Sandbox 'shortcut.json'
        Uninstall = Read-SandboxJson $Sandbox 'uninstall.json'
    }
}

function Get-OkLines {
    # The two lines of components that install without a problem.
    param([string[]]$Names)
    foreach ($name in $Names) { "Installing $name..."; "$name : OK" }
}

function Get-Section {
    # The lines from the first one equal to $From up to, not including, the first equal to $To.
    param([string[]]$Lines, [string]$From, [string]$To)
    $start = [array]::IndexOf($Lines, $From)
    $end = [array]::IndexOf($Lines, $To)
    if ($start -lt 0 -or $end -lt $start) { throw "No section from '$From' to '$To' in:`n$($Lines -join "`n")" }
    @($Lines[$start..($end - 1)])
}
