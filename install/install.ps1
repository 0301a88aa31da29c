# TuftWillow Flasher installation for the current Windows account.
#
# Setup writes this file next to payload.zip and runs it hidden under Windows
# PowerShell 5.1 with TW_SETUP_PAYLOAD naming the archive; both output streams
# go to install.log. Exit code: 0 complete, 2 some components missing, 1 failed.
#
# Keep to Windows PowerShell 5.1 language and cmdlets, ASCII only.
# Functions either return a value or write log output, never both: a program run
# for its effect must stay in the log, not end up in a caller's variable.

$AppName = 'TuftWillow Flasher'
$Publisher = 'TuftWillow'
$UninstallKey = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\TuftWillowFlasher'
$PythonDownloadPage = 'https://www.python.org/downloads/windows/'

# No double quotes inside these programs: Windows PowerShell 5.1 passes
# embedded quotes to native programs unescaped.
$PythonProbe = 'import sys, tkinter, venv; assert sys.version_info >= (3,11); print(sys.executable)'
$EsptoolProbe = 'import esptool; assert esptool.__version__.split(chr(46))[0] == str(5)'
$ToolQuery = 'import sys; from tuftwillow.environment import configure; from tuftwillow.tools import resolve; configure(); print(resolve(sys.argv[1]) or str())'
# The tools winget installs, one catalog name and package id a line, in the order installed.
$WingetQuery = 'from tuftwillow.tools import WINGET_IDS; print(chr(10).join(name + chr(9) + package for name, package in WINGET_IDS.items()))'

$LauncherSelectors = @('-3.13', '-3.12', '-3.11', '-3.14', '-3')
$UserPythonFolders = @('Python313', 'Python312', 'Python311', 'Python314')
$PipInstall = @('-m', 'pip', 'install', '--disable-pip-version-check')

# Same addresses, same order as tuftwillow.environment.BOARD_URLS.
$BoardUrls = @(
    'https://espressif.github.io/arduino-esp32/package_esp32_index.json',
    'https://arduino.esp8266.com/stable/package_esp8266com_index.json',
    'https://github.com/earlephilhower/arduino-pico/releases/download/global/package_rp2040_index.json',
    'https://github.com/stm32duino/BoardManagerFiles/raw/main/package_stmicroelectronics_index.json'
)

$PipComponents = @(
    @{ Name = 'PlatformIO'; Requirement = 'platformio>=6,<7'; Check = 'pio.exe' },
    @{ Name = 'pyOCD'; Requirement = 'pyocd'; Check = 'pyocd.exe' }
)

$ArduinoCores = @(
    'arduino:avr', 'arduino:megaavr', 'arduino:samd', 'arduino:mbed_nano', 'arduino:mbed_rp2040',
    'arduino:renesas_uno', 'esp32:esp32', 'esp8266:esp8266', 'rp2040:rp2040', 'STMicroelectronics:stm32'
)

$PlatformioPlatforms = @(
    'atmelavr', 'atmelsam', 'espressif32', 'espressif8266', 'ststm32', 'nordicnrf52', 'raspberrypi',
    'nxplpc', 'teensy', 'siliconlabsefm32', 'timsp430', 'titiva', 'gd32v'
)

# Seconds a program may run before it is stopped and its step fails: a package installer
# or winget call, a board index or package step, any other step, and a question asked of
# a program.
$PackageTimeLimit = 1200
$IndexTimeLimit = 1800
$StepTimeLimit = 600
$ProbeTimeLimit = 120
# Seconds a fetcher run may take; its own deadlines end it well before.
$FetcherTimeLimit = 90

# Packages the icon fetcher may need, tried one set per failed run.
$IconSupport = @(
    @('Pillow>=11,<13'),
    @('svglib>=1.5,<2', 'reportlab>=4,<5', 'rl-renderPM>=4,<5')
)

# Registered as an encoded command; it must stand on its own, without this file.
$UninstallScript = @'
$ErrorActionPreference = 'Stop'
Add-Type -AssemblyName System.Windows.Forms
$UninstallKey = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\TuftWillowFlasher'

function Show-Box {
    param([string]$Text, [string]$Buttons = 'OK', [string]$Icon = 'None')
    [string][System.Windows.Forms.MessageBox]::Show($Text, 'TuftWillow Flasher', $Buttons, $Icon)
}

function Get-StartMenuFolder {
    Join-Path ([Environment]::GetFolderPath('Programs')) 'TuftWillow Flasher'
}

function Remove-UninstallKey {
    if (Test-Path -LiteralPath $UninstallKey) { Remove-Item -LiteralPath $UninstallKey -Recurse -Force }
}

function Get-RegisteredRoot {
    # The InstallLocation of the uninstall entry ('' when the value is missing); $null without the entry.
    if (-not (Test-Path -LiteralPath $UninstallKey)) { return $null }
    [string](Get-ItemProperty -LiteralPath $UninstallKey).InstallLocation
}

function Get-KnownLocalAppData {
    [Environment]::GetFolderPath('LocalApplicationData')
}

function Test-InstallRoot {
    # Only a folder of the install root's own form is ever deleted: absolute, in its plain
    # form, "Programs\TuftWillow Flasher" in a local application data folder, or holding the
    # application's main.py and tuftwillow folder when that folder has moved since.
    param([string]$Path)
    try {
        if (-not [System.IO.Path]::IsPathRooted($Path) -or [System.IO.Path]::GetFullPath($Path) -ne $Path) { return $false }
        $programs = [System.IO.Path]::GetDirectoryName($Path)
        if ([System.IO.Path]::GetFileName($Path) -ne 'TuftWillow Flasher' -or [System.IO.Path]::GetFileName($programs) -ne 'Programs') {
            return $false
        }
        if ((Test-Path -LiteralPath (Join-Path $Path 'main.py') -PathType Leaf) -and
            (Test-Path -LiteralPath (Join-Path $Path 'tuftwillow') -PathType Container)) { return $true }
        $parent = [System.IO.Path]::GetDirectoryName($programs)
        foreach ($local in @($env:LOCALAPPDATA, (Get-KnownLocalAppData))) {
            if ($local -and [System.IO.Path]::IsPathRooted($local) -and
                [System.IO.Path]::GetFullPath($local).TrimEnd('\', '/') -eq $parent) { return $true }
        }
    } catch {
    }
    $false
}

function Remove-Entry {
    # The uninstall entry and the Start-menu folder; no program files.
    $menu = Get-StartMenuFolder
    if (Test-Path -LiteralPath $menu) { Remove-Item -LiteralPath $menu -Recurse -Force }
    Remove-UninstallKey
}

$answer = Show-Box 'Uninstall TuftWillow Flasher? Settings and programming history will be retained.' 'YesNo' 'Question'
if ($answer -eq 'Yes') {
    try {
        $root = Get-RegisteredRoot
        if ($null -ne $root -and -not (Test-InstallRoot $root)) {
            # Nothing is deleted from a folder that may not be ours; the entry may go.
            $named = "names '$root', which is not a TuftWillow Flasher installation folder"
            if (-not $root) { $named = 'names no installation folder' }
            $leave = Show-Box "The uninstall entry $named. Remove the entry and the Start-menu shortcut, and delete no program files?" 'YesNo' 'Warning'
            if ($leave -eq 'Yes') {
                Remove-Entry
                $left = "The folder '$root' was left as it is."
                if (-not $root) { $left = 'No program files were removed.' }
                Show-Box "The uninstall entry and the Start-menu shortcut have been removed. $left" | Out-Null
            }
            return
        }
        $found = $root -and (Test-Path -LiteralPath $root)
        if ($found) { Remove-Item -LiteralPath $root -Recurse -Force }
        Remove-Entry
        if ($found) {
            Show-Box 'TuftWillow Flasher has been uninstalled.' | Out-Null
        } elseif ($null -eq $root) {
            Show-Box 'Nothing to remove: TuftWillow Flasher is not registered for this Windows account.' | Out-Null
        } else {
            Show-Box "TuftWillow Flasher was not found in $($root): there were no program files to remove. Its uninstall entry has been removed." | Out-Null
        }
    } catch {
        Show-Box ("Uninstall failed. Close Flasher and try again.`n" + $_.Exception.Message) | Out-Null
    }
}
'@

# --- Windows-only actions, kept small so tests can replace them ---------------

function Get-StartMenuFolder {
    Join-Path ([Environment]::GetFolderPath('Programs')) $AppName
}

function Get-KnownWindowsFolder {
    [Environment]::GetFolderPath('Windows')
}

function Get-RegisteredPath {
    # Scope 'Machine' or 'User'; the platform expands variable references.
    param([Parameter(Mandatory = $true)][string]$Scope)
    [Environment]::GetEnvironmentVariable('Path', $Scope)
}

function New-Shortcut {
    param(
        [string]$Path, [string]$Target, [string]$Arguments, [string]$WorkingFolder,
        [string]$Description, [string]$IconLocation
    )
    $shell = New-Object -ComObject WScript.Shell
    $link = $shell.CreateShortcut($Path)
    $link.TargetPath = $Target
    $link.Arguments = $Arguments
    $link.WorkingDirectory = $WorkingFolder
    $link.Description = $Description
    if ($IconLocation) { $link.IconLocation = $IconLocation }
    $link.Save()
}

function Set-UninstallEntry {
    param([string]$Key, $Strings, $Numbers)
    New-Item -Path $Key -Force | Out-Null
    foreach ($name in $Strings.Keys) {
        New-ItemProperty -Path $Key -Name $name -Value $Strings[$name] -PropertyType String -Force | Out-Null
    }
    foreach ($name in $Numbers.Keys) {
        New-ItemProperty -Path $Key -Name $name -Value $Numbers[$name] -PropertyType DWord -Force | Out-Null
    }
}

# --- Running programs ---------------------------------------------------------

function Invoke-Checked {
    # Runs a program for its effect (see Invoke-Limited) and raises unless it exits with 0.
    param([Parameter(Mandatory = $true)][string]$Program, [string[]]$Arguments = @(), [int]$TimeLimit = $StepTimeLimit)
    $code = $null
    Invoke-Limited $Program $Arguments $TimeLimit ([ref]$code)
    if ($code -ne 0) { throw "Command failed ($code): $Program" }
}

function Invoke-Limited {
    # Runs a program with separate arguments and waits for it at most $Seconds; then it is
    # stopped and a TimeoutException raised. Its standard output becomes this function's
    # output once it has ended, its error output goes to this process's error output (the
    # log under setup) unless -Quiet, and $ExitCode its exit code. Raises when the program
    # cannot be started.
    param([string]$Program, [string[]]$Arguments, [int]$Seconds, [ref]$ExitCode, [string]$Folder = '', [switch]$Quiet)
    $null = Get-Command -Name $Program -CommandType Application -ErrorAction Stop
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $Program
    $info.Arguments = @($Arguments | ForEach-Object { ConvertTo-Argument $_ }) -join ' '
    $info.UseShellExecute = $false
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    if ($Folder) { $info.WorkingDirectory = $Folder }
    $process = [System.Diagnostics.Process]::Start($info)
    try {
        # Both pipes are read at once: a program that fills one would wait for ever.
        $output = $process.StandardOutput.ReadToEndAsync()
        $errors = $process.StandardError.ReadToEndAsync()
        if (-not $process.WaitForExit($Seconds * 1000)) {
            $process.Kill()
            $process.WaitForExit()
            throw (New-Object System.TimeoutException "Command stopped after $Seconds s: $Program")
        }
        $ExitCode.Value = $process.ExitCode
        # A child the program left behind may hold its pipes open; its output is not waited for.
        if ($errors.Wait(5000) -and -not $Quiet) { [Console]::Error.Write($errors.Result) }
        if ($output.Wait(5000)) {
            $text = $output.Result -replace '\r?\n$', ''
            if ($text) { $text -split '\r?\n' }
        }
    } finally {
        $process.Dispose()
    }
}

function ConvertTo-Argument {
    # One argument of a command line, as the standard Windows rules read it back.
    param([string]$Text)
    if ($Text -and $Text -notmatch '[\s"]') { return $Text }
    '"' + ($Text -replace '(\\*)"', '$1$1\"' -replace '(\\+)$', '$1$1') + '"'
}

function Invoke-Probe {
    # Asks a program a question: returns its trimmed output when it exits with 0,
    # else $null. Never fails; error output is discarded.
    param([string]$Program, [string[]]$Arguments)
    if (-not (Get-Command -Name $Program -CommandType Application -ErrorAction SilentlyContinue)) { return $null }
    try {
        $code = $null
        $output = Invoke-Limited $Program $Arguments $ProbeTimeLimit ([ref]$code) -Quiet
        if ($code -eq 0) { return (@($output) -join "`n").Trim() }
    } catch {
    }
    return $null
}

function Find-Program {
    # The program in the first folder of the search path that holds it, or $null. Each
    # folder is asked for the one file by name: a command search lists the folders with DOS
    # wildcard masks, which .NET hands to the file system and Wine 8 does not match, so
    # under Wine it would find nothing.
    param([string]$Name)
    foreach ($folder in ($env:PATH -split [System.IO.Path]::PathSeparator)) {
        $folder = $folder.Trim().Trim('"')
        if (-not $folder -or -not [System.IO.Path]::IsPathRooted($folder)) { continue }
        $candidate = Join-Path $folder $Name
        if (Test-Path -LiteralPath $candidate -PathType Leaf) { return $candidate }
    }
    return $null
}

function Get-ErrorText {
    # The reason an error record gives. Some modules throw exceptions with an empty
    # message (a corrupt archive under PowerShell 7) and keep the reason deeper.
    param([Parameter(Mandatory = $true)]$Record)
    $texts = @($Record.Exception.Message, "$Record")
    for ($inner = $Record.Exception.InnerException; $inner; $inner = $inner.InnerException) { $texts += $inner.Message }
    $texts += $Record.CategoryInfo.GetMessage()
    @($texts | Where-Object { $_ })[0]
}

# --- Locations ----------------------------------------------------------------

function Get-InstallLocations {
    $local = $env:LOCALAPPDATA
    $root = Join-Path $local "Programs\$AppName"
    $venv = Join-Path $root '.venv'
    [pscustomobject]@{
        LocalAppData = $local
        Root = $root
        Venv = $venv
        EnvPython = Join-Path $venv 'Scripts\python.exe'
        EnvPythonw = Join-Path $venv 'Scripts\pythonw.exe'
        EntryScript = Join-Path $root 'main.py'
        Icon = Join-Path $root 'assets\tuftwillow.ico'
        StartMenu = Get-StartMenuFolder
        SetupLogFolder = Join-Path $local 'TuftWillow\Flasher Setup'
    }
}

function Get-SourceFolder {
    # The archive's top folder once extracted beside payload.zip.
    param([string]$Payload)
    Join-Path (Join-Path (Split-Path -Parent $Payload) 'extracted') 'TuftWillow-Flasher'
}

# --- Python and the virtual environment -------------------------------------

function Find-Python {
    param([string]$LocalAppData)
    $launcher = Find-Program 'py.exe'
    if ($launcher) {
        foreach ($selector in $LauncherSelectors) {
            $found = Invoke-Probe $launcher @($selector, '-c', $PythonProbe)
            # The launcher answers with the interpreter it chose; it must exist.
            if ($found -and (Test-Path -LiteralPath $found -PathType Leaf)) { return $found }
        }
    }
    foreach ($folder in $UserPythonFolders) {
        $candidate = Join-Path $LocalAppData "Programs\Python\$folder\python.exe"
        if (Test-Path -LiteralPath $candidate -PathType Leaf) {
            $found = Invoke-Probe $candidate @('-c', $PythonProbe)
            if ($found) { return $found }
        }
    }
    $onPath = Find-Program 'python.exe'
    # The Store alias only offers to install Python; a later match is not tried.
    if ($onPath -and -not ($onPath.Replace('/', '\') -like '*\Microsoft\WindowsApps\*')) {
        $found = Invoke-Probe $onPath @('-c', $PythonProbe)
        if ($found) { return $found }
    }
    return $null
}

function Install-Python {
    $winget = Find-Program 'winget.exe'
    if (-not $winget) {
        throw "Python 3.11+ with Tk is required and winget is unavailable. Install Python from $PythonDownloadPage and run this setup again."
    }
    Invoke-Checked $winget @(
        'install', '--id', 'Python.Python.3.13', '--exact', '--source', 'winget', '--scope', 'user',
        '--accept-package-agreements', '--accept-source-agreements', '--disable-interactivity', '--silent'
    ) -TimeLimit $PackageTimeLimit
}

function Initialize-Environment {
    param([string]$Python, $Locations)
    New-Item -ItemType Directory -Path $Locations.Root -Force | Out-Null
    $envPython = $Locations.EnvPython
    # An existing environment is used as it is, never recreated or upgraded.
    if (-not (Test-Path -LiteralPath $envPython -PathType Leaf)) {
        Invoke-Checked $Python @('-m', 'venv', $Locations.Venv)
    }
    Write-Output 'Checking PySerial...'
    if ($null -eq (Invoke-Probe $envPython @('-c', 'import serial, tkinter'))) {
        Invoke-Checked $envPython ($PipInstall + 'pyserial==3.5') -TimeLimit $PackageTimeLimit
    }
    Invoke-Checked $envPython @('-c', 'import serial, tkinter, sqlite3')
    if ($null -eq (Invoke-Probe $envPython @('-c', $EsptoolProbe))) {
        Invoke-Checked $envPython ($PipInstall + 'esptool>=5,<6') -TimeLimit $PackageTimeLimit
    }
    # The Serial Monitor decodes crash reports with it, reading the ELF's line tables.
    if ($null -eq (Invoke-Probe $envPython @('-c', 'import elftools'))) {
        Invoke-Checked $envPython ($PipInstall + 'pyelftools>=0.29,<0.33') -TimeLimit $PackageTimeLimit
    }
    if (-not (Test-Path -LiteralPath $Locations.EnvPythonw -PathType Leaf)) { throw 'pythonw.exe is missing.' }
}

# --- Application files and development components ----------------------------

function Install-AppFiles {
    param([string]$Payload, [string]$Root)
    Write-Output 'Installing application files...'
    $source = Get-SourceFolder $Payload
    # The archive classes take every path literally; Expand-Archive reads its destination as
    # a wildcard pattern and fails on a staging folder whose name holds [ or ].
    $extracted = Split-Path -Parent $source
    if (Test-Path -LiteralPath $extracted) { Remove-Item -LiteralPath $extracted -Recurse -Force }
    Add-Type -AssemblyName System.IO.Compression.FileSystem
    [System.IO.Compression.ZipFile]::ExtractToDirectory($Payload, $extracted)
    # Copy over the old files; whatever else lies in the root stays.
    foreach ($item in 'main.py', 'flasher.cmd', 'tuftwillow', 'docs', 'README.md', 'assets') {
        Copy-Item -LiteralPath (Join-Path $source $item) -Destination $Root -Recurse -Force
    }
}

function Install-Component {
    # Runs one component's action; a failure is logged and recorded, never raised.
    param([string]$Name, [scriptblock]$Action, $Missing)
    Write-Output "Installing $Name..."
    try {
        & $Action
        Write-Output "$Name : OK"
    } catch {
        $Missing.Add($Name)
        Write-Warning "$Name : $(Get-ErrorText $_)"
    }
}

function Refresh-ToolPath {
    param([string]$LocalAppData)
    $parts = @(
        $env:PATH,
        (Get-RegisteredPath 'Machine'),
        (Get-RegisteredPath 'User'),
        (Join-Path $LocalAppData 'Microsoft\WinGet\Links')
    )
    # ';' on Windows; the platform's own separator keeps the tests runnable elsewhere.
    $env:PATH = $parts -join [System.IO.Path]::PathSeparator
}

function Find-Tool {
    # Asks the installed application which executable it would use for a tool.
    param([string]$Name, $Locations)
    $code = $null
    # Run in the installation folder, where the application's modules are.
    $output = Invoke-Limited $Locations.EnvPython @('-c', $ToolQuery, $Name) $ProbeTimeLimit ([ref]$code) -Folder $Locations.Root
    $text = (@($output) -join "`n").Trim()
    if ($code -eq 0 -and $text -and (Test-Path -LiteralPath $text)) { return $text }
    return $null
}

function Get-AppVersion {
    # The installed application's version, as its package states it.
    param([string]$Root)
    $text = [System.IO.File]::ReadAllText((Join-Path $Root 'tuftwillow\__init__.py'))
    if ($text -notmatch '(?m)^__version__ = "([0-9.]+)"\r?$') { throw 'The application files state no version.' }
    $Matches[1]
}

function Get-WingetComponents {
    # Catalog name -> winget package id, as the installed application has them.
    param($Locations)
    $code = $null
    $lines = Invoke-Limited $Locations.EnvPython @('-c', $WingetQuery) $ProbeTimeLimit ([ref]$code) -Folder $Locations.Root
    if ($code -ne 0) { throw "The application could not name its winget packages ($code)." }
    $ids = [ordered]@{}
    foreach ($line in $lines) {
        $name, $package = $line -split "`t", 2
        $ids[$name] = $package
    }
    $ids
}

function Install-Components {
    param($Locations, $Missing)
    $env:ARDUINO_BOARD_MANAGER_ADDITIONAL_URLS = $BoardUrls -join ' '
    $env:ARDUINO_METRICS_ENABLED = 'false'
    $env:PLATFORMIO_SETTING_ENABLE_TELEMETRY = 'No'

    # The actions below read the loop variables of this function when they run.
    $scripts = Split-Path -Parent $Locations.EnvPython
    foreach ($component in $PipComponents) {
        Install-Component $component.Name -Missing $Missing -Action {
            Invoke-Checked $Locations.EnvPython ($PipInstall + $component.Requirement) -TimeLimit $PackageTimeLimit
            Invoke-Checked (Join-Path $scripts $component.Check) @('--version')
        }
    }

    $winget = Find-Program 'winget.exe'
    $wingetComponents = Get-WingetComponents $Locations
    foreach ($tool in $wingetComponents.Keys) {
        $packageId = $wingetComponents[$tool]
        Install-Component $tool -Missing $Missing -Action {
            if (Find-Tool $tool $Locations) { return }
            if (-not $winget) { throw 'WinGet not available.' }
            Invoke-Checked $winget @(
                'install', '--id', $packageId, '--exact', '--source', 'winget', '--silent',
                '--accept-package-agreements', '--accept-source-agreements', '--disable-interactivity'
            ) -TimeLimit $PackageTimeLimit
            Refresh-ToolPath $Locations.LocalAppData
            if (-not (Find-Tool $tool $Locations)) { throw 'Executable not found after installation.' }
        }
    }

    $arduino = Find-Tool 'Arduino' $Locations
    if ($arduino) {
        Install-Component 'Arduino package index' -Missing $Missing -Action {
            Invoke-Checked $arduino @('core', 'update-index') -TimeLimit $IndexTimeLimit
        }
        # Cores are tried even when the index update failed.
        foreach ($core in $ArduinoCores) {
            Install-Component $core -Missing $Missing -Action {
                Invoke-Checked $arduino @('core', 'install', $core) -TimeLimit $IndexTimeLimit
            }
        }
    } else {
        $Missing.Add('Arduino board cores')
    }

    $pio = Find-Tool 'PlatformIO' $Locations
    if ($pio) {
        foreach ($platform in $PlatformioPlatforms) {
            Install-Component "PlatformIO/$platform" -Missing $Missing -Action {
                Invoke-Checked $pio @('pkg', 'install', '--global', '--platform', "platformio/$platform") -TimeLimit $IndexTimeLimit
            }
        }
    } else {
        $Missing.Add('PlatformIO platforms')
    }

    if (-not (Find-Tool 'Pico' $Locations)) { $Missing.Add('picotool') }
}

function Write-MissingList {
    # missing-components.txt mirrors this run only: UTF-8 with BOM, CRLF after every name.
    param([string]$Folder, $Missing)
    $path = Join-Path $Folder 'missing-components.txt'
    if ($Missing.Count -gt 0) {
        $text = -join ($Missing | ForEach-Object { "$_`r`n" })
        [System.IO.File]::WriteAllText($path, $text, (New-Object System.Text.UTF8Encoding($true)))
    } elseif (Test-Path -LiteralPath $path) {
        Remove-Item -LiteralPath $path -Force
    }
}

# --- Icon, shortcut and uninstall entry ---------------------------------------

function Install-Icon {
    # Optional: on any failure the icon of an earlier installation stays.
    param($Locations, [string]$Payload)
    Write-Output 'Retrieving the official TuftWillow website icon...'
    $source = Get-SourceFolder $Payload
    $fetcher = Join-Path $source 'packaging\fetch_brand.py'
    try {
        $attempt = 0
        while ($true) {
            try {
                Invoke-Checked $Locations.EnvPython @($fetcher) -TimeLimit $FetcherTimeLimit
                break
            } catch [System.TimeoutException] {
                # A site that hangs is not cured by image libraries.
                throw
            } catch {
                if ($attempt -ge $IconSupport.Count) { throw }
            }
            if ($attempt -eq 0) { Write-Output 'Trying optional image conversion support...' }
            Invoke-Checked $Locations.EnvPython ($PipInstall + $IconSupport[$attempt]) -TimeLimit $PackageTimeLimit
            $attempt++
        }
        $fetched = Join-Path $source 'assets'
        $assets = Join-Path $Locations.Root 'assets'
        # Filtered here, not by -Filter: .NET hands that pattern to the file system as a DOS
        # wildcard mask, which Wine 8 does not match.
        Get-ChildItem -LiteralPath $fetched -File | Where-Object { $_.Name -like 'tuftwillow.*' } |
            Copy-Item -Destination $assets -Force
        Copy-Item -LiteralPath (Join-Path $fetched 'source.json') -Destination $assets -Force
    } catch {
        Write-Warning "Official TuftWillow icon retrieval failed. Existing icon, if installed, is retained. $(Get-ErrorText $_)"
    }
}

function Get-DisplayIcon {
    param($Locations)
    if (Test-Path -LiteralPath $Locations.Icon -PathType Leaf) { return $Locations.Icon }
    return $Locations.EnvPythonw
}

function Install-Shortcut {
    param($Locations, [string]$DisplayIcon, [string]$Version)
    New-Item -ItemType Directory -Path $Locations.StartMenu -Force | Out-Null
    $iconLocation = ''
    if ($DisplayIcon -eq $Locations.Icon) { $iconLocation = "$DisplayIcon,0" }
    New-Shortcut -Path (Join-Path $Locations.StartMenu "$AppName.lnk") -Target $Locations.EnvPythonw `
        -Arguments "`"$($Locations.EntryScript)`"" -WorkingFolder $Locations.Root `
        -Description "$AppName $Version" -IconLocation $iconLocation
}

function Get-WindowsFolder {
    # Windows sets SystemRoot in every process; unset or not a full path it would name a folder
    # below the working folder, so the system is asked for its folder then.
    $full = '^([A-Za-z]:[\\/]|[\\/]{2})'
    if ([System.IO.Path]::DirectorySeparatorChar -eq '/') { $full = '^/' }
    if ($env:SystemRoot -and $env:SystemRoot -match $full) { return $env:SystemRoot }
    Get-KnownWindowsFolder
}

function Get-UninstallCommand {
    param([string]$SystemRoot)
    $powershell = Join-Path $SystemRoot 'System32\WindowsPowerShell\v1.0\powershell.exe'
    $encoded = [Convert]::ToBase64String([System.Text.Encoding]::Unicode.GetBytes($UninstallScript))
    "`"$powershell`" -NoProfile -WindowStyle Hidden -EncodedCommand $encoded"
}

function Register-Uninstall {
    param($Locations, [string]$DisplayIcon, [string]$Version)
    $strings = [ordered]@{
        DisplayName = $AppName
        DisplayVersion = $Version
        Publisher = $Publisher
        InstallLocation = $Locations.Root
        DisplayIcon = $DisplayIcon
        UninstallString = Get-UninstallCommand (Get-WindowsFolder)
    }
    Set-UninstallEntry -Key $UninstallKey -Strings $strings -Numbers ([ordered]@{ NoModify = 1; NoRepair = 1 })
}

# --- Main flow ----------------------------------------------------------------

function Invoke-Installation {
    # Writes the log; the exit code for setup goes into $ExitCode.
    param([ref]$ExitCode)
    $ErrorActionPreference = 'Stop'
    # Functions of script modules, Expand-Archive among them, see only the global value.
    $global:ProgressPreference = 'SilentlyContinue'
    $loc = Get-InstallLocations
    try {
        Write-Output "Installation directory: $($loc.Root)"
        Write-Output 'Installation for your Windows account. Internet access may be required for Python, programming tools and the official icon.'
        $python = Find-Python $loc.LocalAppData
        if (-not $python) {
            Install-Python
            # The search path is not refreshed: the per-user folders find the new Python.
            $python = Find-Python $loc.LocalAppData
            if (-not $python) { throw 'Python was not found. Run this setup again.' }
        }
        Write-Output "Python: $python"
        Initialize-Environment -Python $python -Locations $loc
        Install-AppFiles -Payload $env:TW_SETUP_PAYLOAD -Root $loc.Root
        $version = Get-AppVersion $loc.Root
        $missing = New-Object 'System.Collections.Generic.List[string]'
        Install-Components -Locations $loc -Missing $missing
        Write-MissingList -Folder $loc.SetupLogFolder -Missing $missing
        Install-Icon -Locations $loc -Payload $env:TW_SETUP_PAYLOAD
        $icon = Get-DisplayIcon $loc
        Install-Shortcut -Locations $loc -DisplayIcon $icon -Version $version
        Register-Uninstall -Locations $loc -DisplayIcon $icon -Version $version
        Write-Output 'Installation complete. Open TuftWillow Flasher from the Start menu.'
        if ($missing.Count -gt 0) { $ExitCode.Value = 2 } else { $ExitCode.Value = 0 }
    } catch {
        Write-Output "Installation error: $(Get-ErrorText $_)"
        $ExitCode.Value = 1
    }
}

# Tests dot-source this file for its functions; setup runs it.
if ($MyInvocation.InvocationName -ne '.') {
    $exitCode = 1
    Invoke-Installation -ExitCode ([ref]$exitCode)
    exit $exitCode
}
