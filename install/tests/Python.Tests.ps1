# Python search and installation, the virtual environment and its packages.

BeforeAll {
    . (Join-Path $PSScriptRoot 'Sandbox.ps1')
    . $InstallScript
    $PayloadZip = New-TestPayload
}

AfterAll {
    Remove-TestPayload $PayloadZip
}

Describe 'Find-Python' {
    BeforeEach {
        $sb = New-Sandbox $PayloadZip
    }
    AfterEach {
        Remove-Sandbox $sb
    }

    It 'launcher: <Case>' -ForEach @(
        @{ Case = 'only 3.14 is served by the fourth selector'; Registered = @{ '-3.14' = '314' }
            Expected = '314'; Tried = @('-3.13', '-3.12', '-3.11', '-3.14') }
        @{ Case = '3.12 wins over 3.14'; Registered = @{ '-3.14' = '314'; '-3.12' = '312' }
            Expected = '312'; Tried = @('-3.13', '-3.12') }
        @{ Case = '3.13 without Tk fails the probe'; Registered = @{ '-3.13' = '313'; '-3.12' = '312' }; NoTk = @('313')
            Expected = '312'; Tried = @('-3.13', '-3.12') }
        @{ Case = 'a printed path that does not exist is refused'; Registered = @{ '-3.13' = '313'; '-3.11' = '311' }
            Ghost = @('313'); Expected = '311'; Tried = @('-3.13', '-3.12', '-3.11') }
        @{ Case = 'the launcher''s own choice comes last'; Registered = @{ '-3' = '315' }
            Expected = '315'; Tried = @('-3.13', '-3.12', '-3.11', '-3.14', '-3') }
    ) {
        $selectors = @{}
        foreach ($selector in $Registered.Keys) {
            $name = $Registered[$selector]
            $prints = ''
            if ($Ghost -contains $name) { $prints = Join-Path $sb.Root 'gone/python.exe' }
            $selectors[$selector] = New-Python (Get-PythonPath $sb $name) -Fails:($NoTk -contains $name) -Prints $prints
        }
        Add-Launcher $sb $selectors

        Find-Python $sb.Local | Should -Be (Get-PythonPath $sb $Expected)
        @(Get-Calls $sb launcher | ForEach-Object { $_.args[0] }) | Should -Be $Tried
        Get-Calls $sb launcher | ForEach-Object { $_.args[1..2] | Should -Be @('-c', $PythonProbe) }
    }

    It 'per-user folders: <Case>' -ForEach @(
        @{ Case = 'a Python313 that fails the probe is skipped'; Folders = @('Python313', 'Python312'); NoTk = @('Python313')
            Expected = 'Python312' }
        @{ Case = 'Python314 comes after Python311'; Folders = @('Python314', 'Python311'); Expected = 'Python311' }
        @{ Case = 'Python314 alone'; Folders = @('Python314'); Expected = 'Python314' }
    ) {
        Add-Launcher $sb @{}
        foreach ($folder in $Folders) { New-Python (Get-UserPythonPath $sb $folder) -Fails:($NoTk -contains $folder) | Out-Null }

        Find-Python $sb.Local | Should -Be (Get-UserPythonPath $sb $Expected)
    }

    It 'takes the first python.exe on the search path' {
        $later = Join-Path $sb.Root 'later'
        New-Python (Join-Path $sb.Bin 'python.exe') | Out-Null
        New-Python (Join-Path $later 'python.exe') | Out-Null
        $env:PATH = $sb.Bin + [System.IO.Path]::PathSeparator + $later

        Find-Python $sb.Local | Should -Be (Join-Path $sb.Bin 'python.exe')
    }

    It 'skips the search path when its first python.exe is the Store alias' {
        $alias = Join-Path $sb.Local 'Microsoft/WindowsApps'
        New-Python (Join-Path $alias 'python.exe') | Out-Null
        New-Python (Join-Path $sb.Bin 'python.exe') | Out-Null
        $env:PATH = $alias + [System.IO.Path]::PathSeparator + $sb.Bin

        Find-Python $sb.Local | Should -BeNullOrEmpty
        Get-Calls $sb python | Should -BeNullOrEmpty
    }
}

Describe 'Python provisioning' {
    BeforeEach {
        $sb = New-Sandbox $PayloadZip
        Set-WindowsMocks
        Add-Tools $sb $AllTools
        # Only the Store alias, which must not count as Python.
        $alias = Join-Path $sb.Local 'Microsoft/WindowsApps'
        New-Python (Join-Path $alias 'python.exe') | Out-Null
        $env:PATH = $alias + [System.IO.Path]::PathSeparator + $sb.Bin
        $opening = @(
            "Installation directory: $($sb.InstallRoot)",
            'Installation for your Windows account. Internet access may be required for Python, programming tools and the official icon.'
        )
    }
    AfterEach {
        Remove-Sandbox $sb
    }

    It 'installs Python 3.13 for the user through winget and finds it in the per-user folder' {
        $winget = Add-Winget $sb

        $run = Invoke-Install $sb

        $run.Code | Should -Be 0
        $run.Lines[0..2] | Should -Be ($opening + "Python: $(Get-UserPythonPath $sb 'Python313')")
        $calls = @(Get-Calls $sb winget)
        $calls.Count | Should -Be 1
        $calls[0].path | Should -Be $winget
        $calls[0].args | Should -Be @(
            'install', '--id', 'Python.Python.3.13', '--exact', '--source', 'winget', '--scope', 'user',
            '--accept-package-agreements', '--accept-source-agreements', '--disable-interactivity', '--silent'
        )
    }

    It 'fails with exit code 1 when <Case>' -ForEach @(
        @{ Case = 'there is neither Python nor winget'; HasWinget = $false; Config = @{}
            Message = 'Python 3.11+ with Tk is required and winget is unavailable. Install Python from https://www.python.org/downloads/windows/ and run this setup again.' }
        @{ Case = 'winget ran and still no Python is found'; HasWinget = $true; Config = @{ winget_no_exe = @('Python.Python.3.13') }
            Message = 'Python was not found. Run this setup again.' }
        @{ Case = 'winget fails'; HasWinget = $true; Config = @{ winget_fail = @('Python.Python.3.13') }
            Message = 'Command failed (7): {winget}' }
    ) {
        $winget = ''
        if ($HasWinget) { $winget = Add-Winget $sb }
        Set-FakeConfig $sb $Config

        $run = Invoke-Install $sb

        $run.Code | Should -Be 1
        $run.Lines | Should -Be ($opening + "Installation error: $($Message.Replace('{winget}', $winget))")
        Test-Path -LiteralPath $sb.InstallRoot | Should -BeFalse
    }
}

Describe 'Virtual environment and packages' {
    BeforeEach {
        $sb = New-Sandbox $PayloadZip
        Set-WindowsMocks
        Use-CompleteMachine $sb
        $base = Get-PythonPath $sb '313'
    }
    AfterEach {
        Remove-Sandbox $sb
    }

    It '<Case>' -ForEach @(
        @{ Case = 'a new environment gets pyserial 3.5 and esptool 5'; Existing = $null; Creates = $true
            Installs = @('pyserial==3.5', 'esptool>=5,<6', 'pyelftools>=0.29,<0.33') }
        @{ Case = 'an existing environment with pyserial 3.4 keeps it'
            Existing = @{ serial = "VERSION = '3.4'"; esptool = "__version__ = '5.0.1'"; elftools = "__version__ = '0.31'" }; Creates = $false; Installs = @() }
        @{ Case = 'esptool 4 is replaced within 5.x'
            Existing = @{ serial = "VERSION = '3.5'"; esptool = "__version__ = '4.7.0'"; elftools = "__version__ = '0.31'" }; Creates = $false
            Installs = @('esptool>=5,<6') }
    ) {
        if ($Existing) { New-FakeEnvironment $sb $Existing }

        $run = Invoke-Install $sb

        $run.Code | Should -Be 0
        Get-Section $run.Lines 'Checking PySerial...' 'Installing application files...' | Should -Be 'Checking PySerial...'
        $venvCalls = @(Get-Calls $sb python | Where-Object { $_.args[0] -eq '-m' })
        if ($Creates) {
            $venvCalls.Count | Should -Be 1
            $venvCalls[0].path | Should -Be $base
            $venvCalls[0].args | Should -Be @('-m', 'venv', $sb.Venv)
        } else {
            $venvCalls | Should -BeNullOrEmpty
        }
        # Every call of the package installer before the components.
        $pip = @(Get-Calls $sb pip | ForEach-Object { , @($_.args) })
        $early = @($pip | Where-Object { $_[2] -notin @('platformio>=6,<7', 'pyocd') })
        $early.Count | Should -Be $Installs.Count
        for ($i = 0; $i -lt $Installs.Count; $i++) {
            $early[$i] | Should -Be @('install', '--disable-pip-version-check', $Installs[$i])
        }
        if ($Existing) {
            Get-Content -Path (Join-Path $sb.Venv 'lib/*/site-packages/serial/__init__.py') |
                Should -Be $Existing.serial
        }
    }

    It 'a repeated run installs neither Python, the environment nor its packages again' {
        Invoke-Install $sb | Out-Null
        Clear-Calls $sb

        $run = Invoke-Install $sb

        $run.Code | Should -Be 0
        Get-Calls $sb winget | Should -BeNullOrEmpty
        Get-Calls $sb python | Where-Object { $_.args[0] -eq '-m' } | Should -BeNullOrEmpty
        @(Get-Calls $sb pip | ForEach-Object { $_.args[2] }) | Should -Be @('platformio>=6,<7', 'pyocd')
    }

    It 'fails when <Case>' -ForEach @(
        @{ Case = 'the environment has no pythonw.exe'; Config = @{ venv_without_pythonw = $true }; Blocked = @()
            Message = 'pythonw.exe is missing.' }
        @{ Case = 'the environment cannot import tkinter'; Config = @{}; Blocked = @('tkinter')
            Message = 'Command failed (1): {env}' }
        @{ Case = 'the environment has no sqlite3'; Config = @{}; Blocked = @('sqlite3')
            Message = 'Command failed (1): {env}' }
        @{ Case = 'pyserial cannot be installed'; Config = @{ pip_fail = @('pyserial==3.5') }; Blocked = @()
            Message = 'Command failed (1): {env}' }
    ) {
        Set-FakeConfig $sb $Config
        if ($Blocked) { New-FakeEnvironment $sb -Blocked $Blocked }

        $run = Invoke-Install $sb

        $run.Code | Should -Be 1
        $run.Lines[-2] | Should -Be 'Checking PySerial...'
        $run.Lines[-1] | Should -Be "Installation error: $($Message.Replace('{env}', $sb.EnvPython))"
        Test-Path -LiteralPath (Join-Path $sb.InstallRoot 'main.py') | Should -BeFalse
    }
}
