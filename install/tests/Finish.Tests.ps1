# The icon, the Start-menu shortcut, the uninstall entry and the uninstall script.

BeforeAll {
    . (Join-Path $PSScriptRoot 'Sandbox.ps1')
    . $InstallScript
    $PayloadZip = New-TestPayload
    $Complete = 'Installation complete. Open TuftWillow Flasher from the Start menu.'
    $Retrieving = 'Retrieving the official TuftWillow website icon...'
    $Trying = 'Trying optional image conversion support...'
    $IconFailed = 'WARNING: Official TuftWillow icon retrieval failed. Existing icon, if installed, is retained. '
    # The version as the application itself states it.
    $Version = & $SystemPython -B -c 'import sys; sys.path.insert(0, sys.argv[1]); import tuftwillow; print(tuftwillow.__version__)' `
        (Join-Path $RepoRoot 'TuftWillow-Flasher')

    function Get-AssetText {
        param($Sandbox, [string]$Name)
        $file = Join-Path $Sandbox.InstallRoot "assets/$Name"
        if (Test-Path -LiteralPath $file) { Get-Content -LiteralPath $file -Raw }
    }
}

AfterAll {
    Remove-TestPayload $PayloadZip
}

Describe 'Icon' {
    BeforeEach {
        $sb = New-Sandbox $PayloadZip
        Set-WindowsMocks
        Use-CompleteMachine $sb
        $iconFile = Join-Path $sb.InstallRoot 'assets/tuftwillow.ico'
    }
    AfterEach {
        Remove-Sandbox $sb
    }

    It 'website offering <Icon>: fetcher runs <Runs>, then <Case>' -ForEach @(
        @{ Icon = 'ico'; Runs = 1; Case = 'ICO and source copied'; PipFail = @(); Installs = @(); Lines = @()
            Files = @{ 'tuftwillow.ico' = 'ico from ico'; 'tuftwillow.png' = $null } }
        @{ Icon = 'png'; Runs = 2; Case = 'image library installed once'; PipFail = @(); Installs = @('Pillow>=11,<13')
            Lines = @('{trying}'); Files = @{ 'tuftwillow.ico' = 'ico from png'; 'tuftwillow.png' = 'png from png' } }
        @{ Icon = 'svg'; Runs = 3; Case = 'SVG renderer installed in one call'; PipFail = @()
            Installs = @('Pillow>=11,<13', 'svglib>=1.5,<2 reportlab>=4,<5 rl-renderPM>=4,<5'); Lines = @('{trying}')
            Files = @{ 'tuftwillow.ico' = 'ico from svg'; 'tuftwillow.png' = 'png from svg' } }
        @{ Icon = 'none'; Runs = 3; Case = 'a warning and no icon'; PipFail = @()
            Installs = @('Pillow>=11,<13', 'svglib>=1.5,<2 reportlab>=4,<5 rl-renderPM>=4,<5')
            Lines = @('{trying}', '{failed}Command failed (1): {env}'); Files = @{ 'tuftwillow.ico' = $null } }
        @{ Icon = 'png'; Runs = 1; Case = 'the warning at once when the image library cannot be installed'
            PipFail = @('Pillow>=11,<13'); Installs = @('Pillow>=11,<13'); Lines = @('{trying}', '{failed}Command failed (1): {env}')
            Files = @{ 'tuftwillow.ico' = $null } }
    ) {
        Set-FakeConfig $sb @{ icon = $Icon; pip_fail = $PipFail }

        $run = Invoke-Install $sb

        $run.Code | Should -Be 0
        $expected = @($Retrieving) + @($Lines | ForEach-Object {
                $_.Replace('{trying}', $Trying).Replace('{failed}', $IconFailed).Replace('{env}', $sb.EnvPython)
            })
        Get-Section $run.Lines $Retrieving $Complete | Should -Be $expected
        $fetcher = Join-Path $sb.Root 'staging/extracted/TuftWillow-Flasher/packaging/fetch_brand.py'
        $fetcherCalls = @(Get-Calls $sb fetcher)
        $fetcherCalls.Count | Should -Be $Runs
        $fetcherCalls | ForEach-Object { $_.path | Should -Be $fetcher; $_.args | Should -BeNullOrEmpty }
        $iconPip = @(Get-Calls $sb pip | Where-Object { $_.args[2] -notin 'pyserial==3.5', 'esptool>=5,<6', 'pyelftools>=0.29,<0.33', 'platformio>=6,<7', 'pyocd' } |
            ForEach-Object { $_.args[0..1] | Should -Be @('install', '--disable-pip-version-check'); $_.args[2..($_.args.Count - 1)] -join ' ' })
        $iconPip -join '; ' | Should -Be ($Installs -join '; ')
        foreach ($name in $Files.Keys) { Get-AssetText $sb $name | Should -Be $Files[$name] }
        if ($Files['tuftwillow.ico']) {
            Get-AssetText $sb 'source.json' | Should -Be "{`n  `"source`": `"https://tuftwillow.com/favicon.$Icon`"`n}"
            $run.Uninstall.Strings.DisplayIcon | Should -Be $iconFile
            $run.Shortcut.IconLocation | Should -Be "$iconFile,0"
        } else {
            $run.Uninstall.Strings.DisplayIcon | Should -Be $sb.EnvPythonw
            $run.Shortcut.IconLocation | Should -BeNullOrEmpty
        }
    }

    It 'stops a fetcher that hangs and goes on with the warning at once' {
        Set-FakeConfig $sb @{ icon = 'png'; fetcher_hangs = $true }
        $FetcherTimeLimit = 2

        $run = Invoke-Install $sb

        $run.Code | Should -Be 0
        Get-Section $run.Lines $Retrieving $Complete |
            Should -Be @($Retrieving, ($IconFailed + "Command stopped after 2 s: $($sb.EnvPython)"))
        $fetcherCalls = @(Get-Calls $sb fetcher)
        $fetcherCalls.Count | Should -Be 1
        Get-Process -Id $fetcherCalls[0].pid -ErrorAction SilentlyContinue | Should -BeNullOrEmpty
        Get-Calls $sb pip | Where-Object { $_.args[2] -like 'Pillow*' } | Should -BeNullOrEmpty
        $run.Uninstall.Strings.DisplayIcon | Should -Be $sb.EnvPythonw
    }

    It 'a program with a time limit gets each argument as it was given' {
        $tool = New-Fake (Join-Path $sb.Bin 'tool') tool
        $arguments = @('plain', 'with blank', 'quote"inside', 'trailing\', 'slashes\\"quote', '')

        Invoke-Checked $tool $arguments -TimeLimit 30

        (Get-Calls $sb tool)[0].args | Should -Be $arguments
    }

    It 'keeps the icon of an earlier installation when the website is unreachable' {
        Invoke-Install $sb | Out-Null
        Set-FakeConfig $sb @{ icon = 'none' }

        $run = Invoke-Install $sb

        $run.Code | Should -Be 0
        $run.Lines | Should -Contain ($IconFailed + "Command failed (1): $($sb.EnvPython)")
        Get-AssetText $sb 'tuftwillow.ico' | Should -Be 'ico from ico'
        $run.Uninstall.Strings.DisplayIcon | Should -Be $iconFile
        $run.Shortcut.IconLocation | Should -Be "$iconFile,0"
    }
}

Describe 'Shortcut and uninstall entry' {
    BeforeEach {
        $sb = New-Sandbox $PayloadZip
        Set-WindowsMocks
        Use-CompleteMachine $sb
    }
    AfterEach {
        Remove-Sandbox $sb
    }

    It 'creates the Start-menu folder and a shortcut that starts main.py windowless' {
        $run = Invoke-Install $sb

        $run.Code | Should -Be 0
        Test-Path -LiteralPath $sb.MenuFolder -PathType Container | Should -BeTrue
        $run.Shortcut.Path | Should -Be (Join-Path $sb.MenuFolder 'TuftWillow Flasher.lnk')
        $run.Shortcut.Target | Should -Be $sb.EnvPythonw
        $run.Shortcut.Arguments | Should -Be ('"' + (Join-Path $sb.InstallRoot 'main.py') + '"')
        $run.Shortcut.WorkingFolder | Should -Be $sb.InstallRoot
        $run.Shortcut.Description | Should -Be "TuftWillow Flasher $Version"
    }

    It 'registers the eight uninstall values with an encoded uninstall script' {
        $run = Invoke-Install $sb

        $entry = $run.Uninstall
        $entry.Key | Should -Be 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\TuftWillowFlasher'
        @($entry.Strings.PSObject.Properties.Name | Sort-Object) |
            Should -Be @('DisplayIcon', 'DisplayName', 'DisplayVersion', 'InstallLocation', 'Publisher', 'UninstallString')
        $entry.Strings.DisplayName | Should -Be 'TuftWillow Flasher'
        $entry.Strings.DisplayVersion | Should -Be $Version
        $entry.Strings.Publisher | Should -Be 'TuftWillow'
        $entry.Strings.InstallLocation | Should -Be $sb.InstallRoot
        @($entry.Numbers.PSObject.Properties | ForEach-Object { "$($_.Name)=$($_.Value)" }) | Should -Be @('NoModify=1', 'NoRepair=1')

        $powershell = [System.IO.Path]::Combine($sb.SystemRoot, 'System32', 'WindowsPowerShell', 'v1.0', 'powershell.exe')
        $prefix = "`"$powershell`" -NoProfile -WindowStyle Hidden -EncodedCommand "
        $entry.Strings.UninstallString.StartsWith($prefix) | Should -BeTrue
        $encoded = $entry.Strings.UninstallString.Substring($prefix.Length)
        $encoded | Should -Match '^[A-Za-z0-9+/]+={0,2}$'
        [System.Text.Encoding]::Unicode.GetString([Convert]::FromBase64String($encoded)) | Should -BeExactly $UninstallScript
    }

    It 'finds PowerShell in the Windows folder the system reports when SystemRoot is <Case>' -ForEach @(
        @{ Case = 'unset'; Value = $null }
        @{ Case = 'empty'; Value = '' }
        @{ Case = 'a relative path'; Value = 'Windows' }
    ) {
        Mock Get-KnownWindowsFolder { '/windows-of-the-system' }
        $env:SystemRoot = $Value

        $run = Invoke-Install $sb

        $powershell = [System.IO.Path]::Combine('/windows-of-the-system', 'System32', 'WindowsPowerShell', 'v1.0', 'powershell.exe')
        $run.Uninstall.Strings.UninstallString | Should -BeLike "`"$powershell`" -NoProfile *"
    }

    It 'fails with exit code 1 when the <Step> fails, leaving the application files in place' -ForEach @(
        @{ Step = 'shortcut'; Break = { Mock New-Shortcut { throw 'The shortcut could not be saved.' } }
            Message = 'The shortcut could not be saved.' }
        @{ Step = 'uninstall entry'; Break = { Mock Set-UninstallEntry { throw 'Requested registry access is not allowed.' } }
            Message = 'Requested registry access is not allowed.' }
    ) {
        # Some components missing too: the fatal step still decides.
        Remove-Item -LiteralPath (Join-Path $sb.Bin 'picotool')
        . $Break

        $run = Invoke-Install $sb

        $run.Code | Should -Be 1
        $run.Lines[-1] | Should -Be "Installation error: $Message"
        $run.Lines | Should -Not -Contain $Complete
        Test-Path -LiteralPath (Join-Path $sb.InstallRoot 'main.py') | Should -BeTrue
    }

    It 'ends with exit code 2 after the complete line when components are missing' {
        Remove-Item -LiteralPath (Join-Path $sb.Bin 'picotool')

        $run = Invoke-Install $sb

        $run.Code | Should -Be 2
        $run.Lines[-1] | Should -Be $Complete
    }
}

Describe 'Uninstall script' {
    BeforeAll {
        $harness = Join-Path $PSScriptRoot 'UninstallHarness.ps1'

        function Invoke-Uninstall {
            # Decodes the registered command and runs its script; returns the message boxes shown.
            param($Sandbox, [string]$Answer, [string]$KnownLocal = $Sandbox.Local)
            $command = Get-UninstallCommand $Sandbox.SystemRoot
            $encoded = $command.Substring($command.IndexOf('-EncodedCommand ') + '-EncodedCommand '.Length)
            $script = Join-Path $Sandbox.Root 'uninstall.ps1'
            [System.IO.File]::WriteAllText($script, [System.Text.Encoding]::Unicode.GetString([Convert]::FromBase64String($encoded)))
            $boxes = Join-Path $Sandbox.Root 'boxes.jsonl'
            & $Pwsh @PwshArgs -NoProfile -NonInteractive -File $harness -Script $script -Answer $Answer `
                -MenuFolder $Sandbox.MenuFolder -KeyFolder $Sandbox.Key -Boxes $boxes -KnownLocal $KnownLocal
            if ($LASTEXITCODE -ne 0) { throw "uninstall script exited with $LASTEXITCODE" }
            @(Get-Content -LiteralPath $boxes | ForEach-Object { ConvertFrom-Json $_ })
        }
    }
    BeforeEach {
        $sb = New-Sandbox $PayloadZip
        $sb | Add-Member -NotePropertyName Key -NotePropertyValue (Join-Path $sb.Root 'registry/TuftWillowFlasher')
        $data = Join-Path $sb.Local 'TuftWillow/Flasher'
        foreach ($file in @(
                (Join-Path $sb.InstallRoot 'main.py'), (Join-Path $sb.InstallRoot '.venv/Scripts/python.exe'),
                (Join-Path $sb.InstallRoot 'assets/.hidden'), (Join-Path $sb.MenuFolder 'TuftWillow Flasher.lnk'),
                (Join-Path $sb.Key 'DisplayName'), (Join-Path $data 'settings.json'), (Join-Path $data 'history.sqlite3'),
                (Join-Path $sb.SetupLog 'install.log'))) {
            New-Item -ItemType File -Path $file -Force | Out-Null
        }
        $location = Join-Path $sb.Key 'InstallLocation'
        [System.IO.File]::WriteAllText($location, $sb.InstallRoot)
        $readOnly = Get-Item -LiteralPath (Join-Path $sb.InstallRoot 'main.py')
        $readOnly.Attributes = $readOnly.Attributes -bor [System.IO.FileAttributes]::ReadOnly
        $question = @{ Text = 'Uninstall TuftWillow Flasher? Settings and programming history will be retained.'; Buttons = 'YesNo'; Icon = 'Question' }
    }
    AfterEach {
        Remove-Sandbox $sb
    }

    It 'changes nothing when the answer is No' {
        $boxes = Invoke-Uninstall $sb 'No'

        $boxes.Count | Should -Be 1
        $boxes[0].Text | Should -Be $question.Text
        $boxes[0].Buttons | Should -Be $question.Buttons
        $boxes[0].Icon | Should -Be $question.Icon
        foreach ($kept in $sb.InstallRoot, $sb.MenuFolder, $sb.Key) { Test-Path -LiteralPath $kept | Should -BeTrue }
    }

    It 'removes the install root, the Start-menu folder and the key, keeping data and setup logs' {
        $boxes = Invoke-Uninstall $sb 'Yes'

        @($boxes | ForEach-Object { "$($_.Text)|$($_.Buttons)|$($_.Icon)" }) | Should -Be @(
            "$($question.Text)|YesNo|Question",
            'TuftWillow Flasher has been uninstalled.|OK|None'
        )
        foreach ($gone in $sb.InstallRoot, $sb.MenuFolder, $sb.Key) { Test-Path -LiteralPath $gone | Should -BeFalse }
        foreach ($kept in (Join-Path $data 'settings.json'), (Join-Path $data 'history.sqlite3'), (Join-Path $sb.SetupLog 'install.log')) {
            Test-Path -LiteralPath $kept | Should -BeTrue
        }
    }

    It 'removes the registered folder, not the one LOCALAPPDATA names at uninstall time' {
        # The registered root lies in the system's local application data folder.
        $other = Join-Path $sb.Root 'other local'
        $decoy = Join-Path $other 'Programs/TuftWillow Flasher/keep.txt'
        New-Item -ItemType File -Path $decoy -Force | Out-Null
        $env:LOCALAPPDATA = $other

        $boxes = Invoke-Uninstall $sb 'Yes'

        $boxes[-1].Text | Should -Be 'TuftWillow Flasher has been uninstalled.'
        Test-Path -LiteralPath $sb.InstallRoot | Should -BeFalse
        Test-Path -LiteralPath $decoy | Should -BeTrue
    }

    It 'removes a registered folder of the application''s layout when the local application data folder has moved' {
        $moved = Join-Path $sb.Root 'moved local/Programs/TuftWillow Flasher'
        New-Item -ItemType Directory -Path (Join-Path $moved 'tuftwillow') -Force | Out-Null
        New-Item -ItemType File -Path (Join-Path $moved 'main.py') | Out-Null
        [System.IO.File]::WriteAllText($location, $moved)

        $boxes = Invoke-Uninstall $sb 'Yes'

        $boxes[-1].Text | Should -Be 'TuftWillow Flasher has been uninstalled.'
        foreach ($gone in $moved, $sb.MenuFolder, $sb.Key) { Test-Path -LiteralPath $gone | Should -BeFalse }
        Test-Path -LiteralPath $sb.InstallRoot | Should -BeTrue
    }

    It 'deletes nothing when the registered folder is <Case>, and removes the entry once confirmed' -ForEach @(
        @{ Case = 'missing'; Value = '' }
        @{ Case = 'relative'; Value = 'Programs/TuftWillow Flasher' }
        @{ Case = 'the local application data folder itself'; Value = '{local}' }
        @{ Case = 'its Programs folder'; Value = '{local}/Programs' }
        @{ Case = 'another program''s folder'; Value = '{local}/Programs/Other' }
        @{ Case = 'written with dot segments'; Value = '{local}/Programs/TuftWillow Flasher/../../..' }
        @{ Case = 'outside any local application data folder'; Value = '{root}/elsewhere/Programs/TuftWillow Flasher' }
        @{ Case = 'of its name but without the application in it'; Value = '{root}/moved local/Programs/TuftWillow Flasher'
            Make = 'main.py' }
    ) {
        $registered = $Value.Replace('{local}', $sb.Local).Replace('{root}', $sb.Root)
        [System.IO.File]::WriteAllText($location, $registered)
        if ($Make) { New-Item -ItemType File -Path (Join-Path $registered $Make) -Force | Out-Null }
        $named = "names '$registered', which is not a TuftWillow Flasher installation folder"
        $left = "The folder '$registered' was left as it is."
        if (-not $registered) { $named = 'names no installation folder'; $left = 'No program files were removed.' }

        $declined = Invoke-Uninstall $sb 'Yes,No'

        @($declined | ForEach-Object { "$($_.Text)|$($_.Buttons)|$($_.Icon)" }) | Should -Be @(
            "$($question.Text)|YesNo|Question",
            "The uninstall entry $named. Remove the entry and the Start-menu shortcut, and delete no program files?|YesNo|Warning"
        )
        foreach ($kept in $sb.InstallRoot, $sb.MenuFolder, $sb.Key) { Test-Path -LiteralPath $kept | Should -BeTrue }
        Remove-Item -LiteralPath (Join-Path $sb.Root 'boxes.jsonl')

        $boxes = Invoke-Uninstall $sb 'Yes'

        $boxes.Count | Should -Be 3
        $boxes[2].Text | Should -Be "The uninstall entry and the Start-menu shortcut have been removed. $left"
        foreach ($gone in $sb.MenuFolder, $sb.Key) { Test-Path -LiteralPath $gone | Should -BeFalse }
        Test-Path -LiteralPath (Join-Path $sb.InstallRoot 'main.py') | Should -BeTrue
        if ($Make) { Test-Path -LiteralPath (Join-Path $registered $Make) | Should -BeTrue }
    }

    It 'says plainly that there is nothing to remove when <Case>' -ForEach @(
        @{ Case = 'the registered folder is gone'; Gone = 'InstallRoot'
            Text = 'TuftWillow Flasher was not found in {root}: there were no program files to remove. Its uninstall entry has been removed.' }
        @{ Case = 'nothing is registered'; Gone = 'Key'
            Text = 'Nothing to remove: TuftWillow Flasher is not registered for this Windows account.' }
    ) {
        Remove-Item -LiteralPath $sb.$Gone -Recurse -Force

        $boxes = Invoke-Uninstall $sb 'Yes'

        $boxes.Count | Should -Be 2
        $boxes[1].Text | Should -Be $Text.Replace('{root}', $sb.InstallRoot)
        foreach ($gone in $sb.MenuFolder, $sb.Key) { Test-Path -LiteralPath $gone | Should -BeFalse }
        # Without a registered location nothing is searched for and deleted.
        if ($Gone -eq 'Key') { Test-Path -LiteralPath (Join-Path $sb.InstallRoot 'main.py') | Should -BeTrue }
    }

    It 'shows the error and stops when a file cannot be deleted' {
        # An immutable file stands for one held open by the running application.
        $locked = Join-Path $sb.InstallRoot 'main.py'
        & /usr/bin/chattr +i $locked 2>$null
        if ($LASTEXITCODE -ne 0) { Set-ItResult -Skipped -Because 'this file system cannot make a file undeletable'; return }
        try {
            $boxes = Invoke-Uninstall $sb 'Yes'
        } finally {
            & /usr/bin/chattr -i $locked
        }

        $boxes.Count | Should -Be 2
        $lines = $boxes[1].Text -split "`n"
        $lines.Count | Should -Be 2
        $lines[0] | Should -Be 'Uninstall failed. Close Flasher and try again.'
        $lines[1] | Should -Not -BeNullOrEmpty
        $boxes[1].Buttons | Should -Be 'OK'
        Test-Path -LiteralPath $locked | Should -BeTrue
        Test-Path -LiteralPath $sb.MenuFolder | Should -BeTrue
        Test-Path -LiteralPath $sb.Key | Should -BeTrue
    }
}
