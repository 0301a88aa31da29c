# Application files, development components, board packages and missing-components.txt.

BeforeDiscovery {
    # The case tables name the sandbox's tool lists.
    . (Join-Path $PSScriptRoot 'Sandbox.ps1')
}

BeforeAll {
    . (Join-Path $PSScriptRoot 'Sandbox.ps1')
    . $InstallScript
    $PayloadZip = New-TestPayload
    $Sep = [System.IO.Path]::PathSeparator
    $WingetNames = @('Arduino', 'CMake', 'Ninja', 'Git', 'ARM GCC', 'AVRDUDE', 'OpenOCD')
    $Cores = @(
        'arduino:avr', 'arduino:megaavr', 'arduino:samd', 'arduino:mbed_nano', 'arduino:mbed_rp2040',
        'arduino:renesas_uno', 'esp32:esp32', 'esp8266:esp8266', 'rp2040:rp2040', 'STMicroelectronics:stm32'
    )
    $Platforms = @(
        'atmelavr', 'atmelsam', 'espressif32', 'espressif8266', 'ststm32', 'nordicnrf52', 'raspberrypi',
        'nxplpc', 'teensy', 'siliconlabsefm32', 'timsp430', 'titiva', 'gd32v'
    )
    $AllComponents = @('PlatformIO', 'pyOCD') + $WingetNames + 'Arduino package index' + $Cores +
        @($Platforms | ForEach-Object { "PlatformIO/$_" })

    function Get-MissingFile {
        param($Sandbox)
        Join-Path $Sandbox.SetupLog 'missing-components.txt'
    }

    function Get-MissingBytes {
        # What missing-components.txt must hold for these names.
        param([string[]]$Names)
        $text = -join ($Names | ForEach-Object { "$_`r`n" })
        [byte[]](@(0xEF, 0xBB, 0xBF) + [System.Text.Encoding]::UTF8.GetBytes($text))
    }
}

AfterAll {
    Remove-TestPayload $PayloadZip
}

Describe 'Application files' {
    BeforeEach {
        $sb = New-Sandbox $PayloadZip
        Set-WindowsMocks
        Use-CompleteMachine $sb
    }
    AfterEach {
        Remove-Sandbox $sb
    }

    It 'installs the six items over an earlier version, keeping what the archive does not hold' {
        New-Item -ItemType Directory -Path (Join-Path $sb.InstallRoot 'tuftwillow') -Force | Out-Null
        Set-Content -LiteralPath (Join-Path $sb.InstallRoot 'left-by-0.1.3.txt') -Value 'old'
        Set-Content -LiteralPath (Join-Path $sb.InstallRoot 'tuftwillow/legacy.py') -Value 'old'
        Set-Content -LiteralPath (Join-Path $sb.InstallRoot 'main.py') -Value 'old main'

        Invoke-Install $sb | Out-Null
        $run = Invoke-Install $sb

        $run.Code | Should -Be 0
        $source = Join-Path $RepoRoot 'TuftWillow-Flasher'
        foreach ($file in 'main.py', 'flasher.cmd', 'README.md', 'tuftwillow/__init__.py', 'tuftwillow/tools.py') {
            Get-Content -LiteralPath (Join-Path $sb.InstallRoot $file) -Raw |
                Should -Be (Get-Content -LiteralPath (Join-Path $source $file) -Raw)
        }
        Test-Path -LiteralPath (Join-Path $sb.InstallRoot 'docs') -PathType Container | Should -BeTrue
        Test-Path -LiteralPath (Join-Path $sb.InstallRoot 'assets') -PathType Container | Should -BeTrue
        Test-Path -LiteralPath (Join-Path $sb.InstallRoot 'left-by-0.1.3.txt') | Should -BeTrue
        Test-Path -LiteralPath (Join-Path $sb.InstallRoot 'tuftwillow/legacy.py') | Should -BeTrue
        # Copying twice over the same folders must merge, not nest.
        Test-Path -LiteralPath (Join-Path $sb.InstallRoot 'tuftwillow/tuftwillow') | Should -BeFalse
        foreach ($notInstalled in 'packaging', 'requirements.txt', 'run.bat', 'run.sh') {
            Test-Path -LiteralPath (Join-Path $sb.InstallRoot $notInstalled) | Should -BeFalse
        }
        Test-Path -LiteralPath (Join-Path $sb.Root 'staging/extracted/TuftWillow-Flasher/main.py') | Should -BeTrue
    }

    It 'installs again from a staging folder whose name holds [ and ]' {
        $staging = Join-Path $sb.Root 'setup [1]'
        New-Item -ItemType Directory -Path $staging | Out-Null
        Copy-Item -LiteralPath $sb.Payload -Destination $staging
        $env:TW_SETUP_PAYLOAD = Join-Path $staging 'payload.zip'

        (Invoke-Install $sb).Code | Should -Be 0
        $run = Invoke-Install $sb

        $run.Code | Should -Be 0
        $run.Lines | Should -Contain 'Installation complete. Open TuftWillow Flasher from the Start menu.'
        Test-Path -LiteralPath (Join-Path $staging 'extracted/TuftWillow-Flasher/main.py') | Should -BeTrue
    }

    It 'fails with exit code 1 and the reason when <Case>' -ForEach @(
        @{ Case = 'TW_SETUP_PAYLOAD is not set'; Break = { $env:TW_SETUP_PAYLOAD = $null }; Reason = "parameter 'Path'" }
        @{ Case = 'the archive is not a ZIP'; Break = { Set-Content -LiteralPath $env:TW_SETUP_PAYLOAD -Value 'not a zip' }
            Reason = 'Central Directory' }
        @{ Case = 'the archive is cut short'; Reason = 'Central Directory'; Break = {
                $bytes = [System.IO.File]::ReadAllBytes($env:TW_SETUP_PAYLOAD)
                [System.IO.File]::WriteAllBytes($env:TW_SETUP_PAYLOAD, $bytes[0..($bytes.Length / 2)])
            }
        }
    ) {
        & $Break

        $run = Invoke-Install $sb

        $run.Code | Should -Be 1
        $run.Lines[-2] | Should -Be 'Installing application files...'
        # The archive module's exception has an empty message; the reason lies deeper.
        $run.Lines[-1] | Should -Match "^Installation error: .*$Reason"
        Get-Calls $sb tool | Should -BeNullOrEmpty
    }
}

Describe 'Progress display' {
    BeforeEach {
        $sb = New-Sandbox $PayloadZip
        Use-CompleteMachine $sb
    }
    AfterEach {
        Remove-Sandbox $sb
    }

    It 'is off for the whole run, the extraction of the archive included' {
        # A PowerShell without a host keeps every progress record it is given.
        $host7 = [powershell]::Create()
        try {
            $null = $host7.AddScript({
                    param([string]$Script, [string]$Menu)
                    . $Script
                    # The Windows-only actions, as the mocks of the other tests replace them.
                    function Get-StartMenuFolder { $Menu }
                    function Get-RegisteredPath { $null }
                    function New-Shortcut { }
                    function Set-UninstallEntry { }
                    $code = $null
                    $log = @(Invoke-Installation -ExitCode ([ref]$code))
                    [pscustomobject]@{ Code = $code; Log = $log }
                }).AddArgument($InstallScript).AddArgument($sb.MenuFolder)
            $run = $host7.Invoke()[0]
            $records = @($host7.Streams.Progress)
        } finally {
            $host7.Dispose()
        }

        $run.Log[-1] | Should -Be 'Installation complete. Open TuftWillow Flasher from the Start menu.'
        $run.Code | Should -Be 0
        Test-Path -LiteralPath (Join-Path $sb.InstallRoot 'main.py') | Should -BeTrue
        @($records | ForEach-Object { "$($_.Activity): $($_.StatusDescription)" }) | Should -BeNullOrEmpty
    }
}

Describe 'Development components' {
    BeforeEach {
        $sb = New-Sandbox $PayloadZip
        Set-WindowsMocks
        Add-Launcher $sb @{ '-3.13' = (New-Python (Get-PythonPath $sb '313')) }
        $scripts = Split-Path -Parent $sb.EnvPython
    }
    AfterEach {
        Remove-Sandbox $sb
    }

    It 'installs every component and board package on a complete machine' {
        Add-Tools $sb $AllTools
        Set-Content -LiteralPath (Get-MissingFile $sb) -Value 'left by an earlier run'

        $run = Invoke-Install $sb

        $run.Code | Should -Be 0
        Get-Section $run.Lines 'Installing application files...' 'Retrieving the official TuftWillow website icon...' |
            Should -Be (@('Installing application files...') + (Get-OkLines $AllComponents))
        $run.Lines[-1] | Should -Be 'Installation complete. Open TuftWillow Flasher from the Start menu.'
        Test-Path -LiteralPath (Get-MissingFile $sb) | Should -BeFalse

        $arduino = @(Get-Calls $sb tool | Where-Object { $_.prog -eq 'arduino-cli' })
        $arduino.path | Sort-Object -Unique | Should -Be (Join-Path $sb.Bin 'arduino-cli')
        @($arduino | ForEach-Object { $_.args -join ' ' }) |
            Should -Be (@('core update-index') + @($Cores | ForEach-Object { "core install $_" }))
        # The platforms go through the PlatformIO program the resolver found in the environment.
        $pio = @(Get-Calls $sb tool | Where-Object { $_.prog -eq 'pio' })
        $pio.path | Sort-Object -Unique | Should -Be (Join-Path $scripts 'pio')
        @($pio | ForEach-Object { $_.args -join ' ' }) |
            Should -Be @($Platforms | ForEach-Object { "pkg install --global --platform platformio/$_" })
        @(Get-Calls $sb tool | Where-Object { $_.prog -eq 'pio.exe' -or $_.prog -eq 'pyocd.exe' } |
            ForEach-Object { "$($_.prog) $($_.args)" }) | Should -Be @('pio.exe --version', 'pyocd.exe --version')
        @(Get-Calls $sb pip | Where-Object { $_.args[2] -in 'platformio>=6,<7', 'pyocd' } | ForEach-Object { $_.args -join ' ' }) |
            Should -Be @('install --disable-pip-version-check platformio>=6,<7', 'install --disable-pip-version-check pyocd')
        Get-Calls $sb winget | Should -BeNullOrEmpty
    }

    It 'puts a program''s output into the log between its component lines' {
        Add-Tools $sb $AllTools

        $run = Invoke-Install $sb

        Get-Section $run.Log 'Installing esp32:esp32...' 'Installing esp8266:esp8266...' |
            Should -Be @('Installing esp32:esp32...', '[fake] arduino-cli core install esp32:esp32', 'esp32:esp32 : OK')
    }

    It 'sets the board indexes and switches metrics and telemetry off, replacing earlier values' {
        Add-Tools $sb $AllTools
        $env:ARDUINO_METRICS_ENABLED = 'true'
        $env:ARDUINO_BOARD_MANAGER_ADDITIONAL_URLS = 'https://example.invalid/index.json'
        Push-Location -LiteralPath (Join-Path $RepoRoot 'TuftWillow-Flasher')
        try {
            $boardUrls = & $SystemPython -B -c 'from tuftwillow.environment import BOARD_URLS; print(chr(32).join(BOARD_URLS))'
        } finally {
            Pop-Location
        }

        Invoke-Install $sb | Out-Null

        $seen = @(Get-Calls $sb tool | Where-Object { $_.prog -eq 'arduino-cli' })[0].env
        $seen.ARDUINO_BOARD_MANAGER_ADDITIONAL_URLS | Should -Be $boardUrls
        $seen.ARDUINO_METRICS_ENABLED | Should -Be 'false'
        $seen.PLATFORMIO_SETTING_ENABLE_TELEMETRY | Should -Be 'No'
    }

    It 'installs missing native tools through winget and finds them after refreshing the search path' {
        Add-Tools $sb @('arduino-cli', 'picotool')
        $winget = Add-Winget $sb

        $run = Invoke-Install $sb

        $run.Code | Should -Be 0
        Get-Section $run.Lines 'Installing Arduino...' 'Installing Arduino package index...' |
            Should -Be (Get-OkLines $WingetNames)
        $calls = @(Get-Calls $sb winget)
        $calls.path | Sort-Object -Unique | Should -Be $winget
        @($calls | ForEach-Object { $_.args[2] }) | Should -Be @(
            'Kitware.CMake', 'Ninja-build.Ninja', 'Git.Git', 'Arm.ArmGnuToolchain', 'AVRDudes.AVRDUDE',
            'xpack-dev-tools.openocd-xpack'
        )
        $calls[0].args | Should -Be @(
            'install', '--id', 'Kitware.CMake', '--exact', '--source', 'winget', '--silent',
            '--accept-package-agreements', '--accept-source-agreements', '--disable-interactivity'
        )
    }

    It 'records <Case>' -ForEach @(
        @{ Case = 'every tool not found when winget is absent'; Tools = @('arduino-cli', 'git', 'picotool'); HasWinget = $false
            Config = @{}; Warnings = @(
                'CMake : WinGet not available.', 'Ninja : WinGet not available.', 'ARM GCC : WinGet not available.',
                'AVRDUDE : WinGet not available.', 'OpenOCD : WinGet not available.')
            Missing = @('CMake', 'Ninja', 'ARM GCC', 'AVRDUDE', 'OpenOCD') }
        @{ Case = 'Arduino and then its board cores when winget fails for Arduino CLI'; HasWinget = $true
            Tools = @('cmake', 'ninja', 'git', 'arm-none-eabi-gcc', 'avrdude', 'openocd', 'picotool')
            Config = @{ winget_fail = @('ArduinoSA.CLI') }; Warnings = @('Arduino : Command failed (7): {winget}')
            Missing = @('Arduino', 'Arduino board cores') }
        @{ Case = 'a tool that winget installed but the resolver cannot find'; HasWinget = $true
            Tools = @('arduino-cli', 'ninja', 'git', 'arm-none-eabi-gcc', 'avrdude', 'openocd', 'picotool')
            Config = @{ winget_no_exe = @('Kitware.CMake') }; Warnings = @('CMake : Executable not found after installation.')
            Missing = @('CMake') }
        @{ Case = 'a failed package installation'; Tools = $AllTools; HasWinget = $false
            Config = @{ pip_fail = @('pyocd') }; Warnings = @('pyOCD : Command failed (1): {env}'); Missing = @('pyOCD') }
        @{ Case = 'PlatformIO whose check fails, and still installs the platforms'; Tools = $AllTools; HasWinget = $false
            Config = @{ fail_calls = @('pio.exe --version') }; Warnings = @('PlatformIO : Command failed (3): {scripts}/pio.exe')
            Missing = @('PlatformIO') }
        @{ Case = 'PlatformIO and its platforms when the package installer fails'; Tools = $AllTools; HasWinget = $false
            Config = @{ pip_fail = @('platformio>=6,<7') }; Warnings = @('PlatformIO : Command failed (1): {env}')
            Missing = @('PlatformIO', 'PlatformIO platforms') }
        @{ Case = 'a failed index update and a failed core, trying every core'; Tools = $AllTools; HasWinget = $false
            Config = @{ fail_calls = @('arduino-cli core update-index', 'arduino-cli core install esp32:esp32') }
            Warnings = @(
                'Arduino package index : Command failed (3): {bin}/arduino-cli',
                'esp32:esp32 : Command failed (3): {bin}/arduino-cli')
            Missing = @('Arduino package index', 'esp32:esp32') }
        @{ Case = 'a failed platform'; Tools = $AllTools; HasWinget = $false
            Config = @{ fail_calls = @('pio pkg install --global --platform platformio/teensy') }
            Warnings = @('PlatformIO/teensy : Command failed (3): {scripts}/pio'); Missing = @('PlatformIO/teensy') }
        @{ Case = 'a package installation that hangs, stopped at its time limit'; Tools = $AllTools; HasWinget = $false
            Config = @{ pip_hang = @('pyocd') }; Warnings = @('pyOCD : Command stopped after 3 s: {env}'); Missing = @('pyOCD') }
        @{ Case = 'a winget call that hangs, stopped at its time limit'; HasWinget = $true
            Tools = @('arduino-cli', 'ninja', 'git', 'arm-none-eabi-gcc', 'avrdude', 'openocd', 'picotool')
            Config = @{ winget_hang = @('Kitware.CMake') }; Warnings = @('CMake : Command stopped after 3 s: {winget}')
            Missing = @('CMake') }
        @{ Case = 'an index update and a platform that hang, stopped at their time limit'; Tools = $AllTools; HasWinget = $false
            Config = @{ hang_calls = @('arduino-cli core update-index', 'pio pkg install --global --platform platformio/teensy') }
            Warnings = @(
                'Arduino package index : Command stopped after 3 s: {bin}/arduino-cli',
                'PlatformIO/teensy : Command stopped after 3 s: {scripts}/pio')
            Missing = @('Arduino package index', 'PlatformIO/teensy') }
        @{ Case = 'the board cores and picotool without a line when neither is found'; HasWinget = $false
            Tools = @('cmake', 'ninja', 'git', 'arm-none-eabi-gcc', 'avrdude', 'openocd')
            Config = @{}; Warnings = @('Arduino : WinGet not available.'); Missing = @('Arduino', 'Arduino board cores', 'picotool') }
    ) {
        Add-Tools $sb $Tools
        $wingetPath = ''
        if ($HasWinget) { $wingetPath = Add-Winget $sb }
        Set-FakeConfig $sb $Config
        if ($Config.Keys -like '*hang*') {
            $PackageTimeLimit = 3
            $IndexTimeLimit = 3
        }
        $expand = { param($text) $text.Replace('{winget}', $wingetPath).Replace('{env}', $sb.EnvPython).Replace('{scripts}', $scripts).Replace('{bin}', $sb.Bin) }

        $run = Invoke-Install $sb

        $run.Code | Should -Be 2
        $run.Lines[-1] | Should -Be 'Installation complete. Open TuftWillow Flasher from the Start menu.'
        @($run.Lines | Where-Object { $_ -like 'WARNING:*' }) |
            Should -Be @($Warnings | ForEach-Object { 'WARNING: ' + (& $expand $_) })
        # A warning stands where the component's OK line would.
        foreach ($warning in $Warnings) {
            $name = $warning.Substring(0, $warning.IndexOf(' : '))
            $at = [array]::IndexOf($run.Lines, "Installing $name...")
            $run.Lines[$at + 1] | Should -Be ('WARNING: ' + (& $expand $warning))
        }
        [System.IO.File]::ReadAllBytes((Get-MissingFile $sb)) | Should -Be (Get-MissingBytes $Missing)
        # Components that were not recorded are reported as installed.
        foreach ($name in $AllComponents | Where-Object { $_ -notin $Missing }) {
            if ($run.Lines -contains "Installing $name...") { $run.Lines | Should -Contain "$name : OK" }
        }
    }

    It 'a pyOCD whose check program cannot be started gets the platform''s error' {
        Add-Tools $sb $AllTools
        Set-FakeConfig $sb @{ pip_no_effect = @('pyocd') }

        $run = Invoke-Install $sb

        $run.Code | Should -Be 2
        $warning = @($run.Lines | Where-Object { $_ -like 'WARNING:*' })
        $warning.Count | Should -Be 1
        $warning[0] | Should -BeLike "WARNING: pyOCD : *$(Join-Path $scripts 'pyocd.exe')*"
        [System.IO.File]::ReadAllBytes((Get-MissingFile $sb)) | Should -Be (Get-MissingBytes @('pyOCD'))
    }

    It 'writes a byte-order mark, picotool and one line end when only picotool is missing' {
        Add-Tools $sb ($AllTools | Where-Object { $_ -ne 'picotool' })

        $run = Invoke-Install $sb

        $run.Code | Should -Be 2
        $run.Lines | Where-Object { $_ -like 'WARNING:*' } | Should -BeNullOrEmpty
        [System.IO.File]::ReadAllBytes((Get-MissingFile $sb)) |
            Should -Be ([byte[]](0xEF, 0xBB, 0xBF, 0x70, 0x69, 0x63, 0x6F, 0x74, 0x6F, 0x6F, 0x6C, 0x0D, 0x0A))
    }

    It 'fails when missing-components.txt cannot be written' {
        Add-Tools $sb ($AllTools | Where-Object { $_ -ne 'picotool' })
        New-Item -ItemType Directory -Path (Get-MissingFile $sb) | Out-Null

        $run = Invoke-Install $sb

        $run.Code | Should -Be 1
        $run.Lines[-1] | Should -BeLike 'Installation error: ?*'
        $run.Lines | Should -Not -Contain 'Retrieving the official TuftWillow website icon...'
    }
}

Describe 'Find-Tool and Refresh-ToolPath' {
    BeforeAll {
        $sb = New-Sandbox $PayloadZip
        New-FakeEnvironment $sb
        Copy-Item -LiteralPath (Join-Path $RepoRoot 'TuftWillow-Flasher/tuftwillow') -Destination $sb.InstallRoot -Recurse
        Add-Tools $sb @('arduino-cli', 'arm-none-eabi-gcc')
        Set-WindowsMocks
        $loc = Get-InstallLocations
    }
    AfterAll {
        Remove-Sandbox $sb
    }

    It 'asks the application for <Name>' -ForEach @(
        @{ Name = 'Arduino'; Expected = 'arduino-cli' }
        @{ Name = 'ARM GCC'; Expected = 'arm-none-eabi-gcc' }
        @{ Name = 'CMake'; Expected = $null }
    ) {
        $here = (Get-Location).Path

        $found = Find-Tool $Name $loc

        if ($Expected) { $found | Should -Be (Join-Path $sb.Bin $Expected) } else { $found | Should -BeNullOrEmpty }
        (Get-Location).Path | Should -Be $here
    }

    It 'raises when the environment interpreter cannot be started, and restores the location' {
        $here = (Get-Location).Path
        $broken = [pscustomobject]@{ Root = $loc.Root; EnvPython = (Join-Path $sb.Root 'no/python.exe') }

        { Find-Tool 'Arduino' $broken } | Should -Throw
        (Get-Location).Path | Should -Be $here
    }

    It 'appends the machine path, the user path and the WinGet links, every time' {
        Mock Get-RegisteredPath { '/machine/bin' } -ParameterFilter { $Scope -eq 'Machine' }
        Mock Get-RegisteredPath { '/user/bin' } -ParameterFilter { $Scope -eq 'User' }
        $env:PATH = '/first'
        $links = Join-Path $sb.Local 'Microsoft/WinGet/Links'

        Refresh-ToolPath $sb.Local
        Refresh-ToolPath $sb.Local

        $env:PATH | Should -Be ((@('/first') + @('/machine/bin', '/user/bin', $links) * 2) -join $Sep)
    }
}
