# The script frame: it must run on Windows PowerShell 5.1, which setup starts,
# while the tests run on PowerShell 7, so constructs only 7 understands are caught
# here from the syntax tree. Setup adds the byte-order mark when it writes the file.

BeforeAll {
    . (Join-Path $PSScriptRoot 'Sandbox.ps1')

    $Ps7Commands = @('Test-Json', 'Get-Error', 'Join-String', 'ConvertFrom-Markdown', 'Show-Markdown', 'Get-Uptime', 'Remove-Alias')
    $Ps7Parameters = @('Parallel', 'AsHashtable', 'AsByteStream', 'SkipCertificateCheck', 'AdditionalChildPath', 'NoEnumerate')
    $Ps7Encodings = @('utf8NoBOM', 'utf8BOM')
    $Ps7Variables = @('IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR', 'PSStyle', 'PSNativeCommandArgumentPassing')
    # .NET members that .NET Framework 4.x lacks.
    $NetCoreMembers = @('Path.Join', 'Path.GetRelativePath', 'Convert.ToHexString', 'Convert.FromHexString', 'File.ReadAllTextAsync')

    function Find-Ps7Only {
        # Descriptions of everything in the tree that Windows PowerShell 5.1 cannot run.
        param([System.Management.Automation.Language.Ast]$Ast)
        $found = New-Object 'System.Collections.Generic.List[string]'
        $nodes = $Ast.FindAll({ $true }, $true)
        foreach ($node in $nodes) {
            $type = $node.GetType().Name
            $where = "line $($node.Extent.StartLineNumber): $($node.Extent.Text)"
            if ($type -in 'TernaryExpressionAst', 'PipelineChainAst') { $found.Add("$type at $where") }
            if ($type -eq 'BinaryExpressionAst' -and $node.Operator -eq 'QuestionQuestion') { $found.Add("?? at $where") }
            if ($type -eq 'AssignmentStatementAst' -and $node.Operator -eq 'QuestionQuestionEquals') { $found.Add("??= at $where") }
            if ($type -in 'MemberExpressionAst', 'InvokeMemberExpressionAst', 'IndexExpressionAst' -and $node.NullConditional) {
                $found.Add("null-conditional access at $where")
            }
            if ($type -eq 'ScriptBlockAst' -and $node.CleanBlock) { $found.Add("clean block at $where") }
            if ($type -eq 'VariableExpressionAst' -and $node.VariablePath.UserPath -in $Ps7Variables) { $found.Add("variable at $where") }
            if ($type -in 'MemberExpressionAst', 'InvokeMemberExpressionAst' -and $node.Static -and
                $node.Expression -is [System.Management.Automation.Language.TypeExpressionAst]) {
                $typeName = ($node.Expression.TypeName.Name -split '\.')[-1]
                if ("$typeName.$($node.Member.Value)" -in $NetCoreMembers) { $found.Add(".NET Core member at $where") }
            }
            if ($type -eq 'CommandAst') {
                $name = $node.GetCommandName()
                if ($name -in $Ps7Commands) { $found.Add("command at $where") }
                $elements = @($node.CommandElements | Select-Object -Skip 1)
                foreach ($element in $elements) {
                    if ($element -is [System.Management.Automation.Language.CommandParameterAst] -and $element.ParameterName -in $Ps7Parameters) {
                        $found.Add("parameter at $where")
                    }
                    if ($element -is [System.Management.Automation.Language.StringConstantExpressionAst] -and $element.Value -in $Ps7Encodings) {
                        $found.Add("encoding at $where")
                    }
                }
                # Windows PowerShell's Join-Path takes one child; more positional children are 7's.
                if ($name -eq 'Join-Path') {
                    $values = @($elements | Where-Object { $_ -isnot [System.Management.Automation.Language.CommandParameterAst] })
                    if ($values.Count -gt 2) { $found.Add("Join-Path with several children at $where") }
                }
            }
        }
        $found
    }

    function Read-Ast {
        param([string]$Text)
        $tokens = $null
        $errors = $null
        $ast = [System.Management.Automation.Language.Parser]::ParseInput($Text, [ref]$tokens, [ref]$errors)
        if ($errors) { throw "Parse errors: $($errors -join '; ')" }
        $ast
    }

    . $InstallScript
}

Describe 'Windows PowerShell 5.1 compatibility' {
    It 'flags <Snippet>' -ForEach @(
        @{ Snippet = '$a = $b ? 1 : 2' }
        @{ Snippet = 'Get-Item x && Get-Item y' }
        @{ Snippet = 'Get-Item x || Get-Item y' }
        @{ Snippet = '$a = $b ?? 3' }
        @{ Snippet = '$a ??= 3' }
        @{ Snippet = '${a}?.Length' }
        @{ Snippet = '${a}?[0]' }
        @{ Snippet = '1..3 | ForEach-Object -Parallel { $_ }' }
        @{ Snippet = 'Join-Path $a b c' }
        @{ Snippet = 'Join-Path $a b -AdditionalChildPath c' }
        @{ Snippet = 'Test-Json -Json $text' }
        @{ Snippet = 'ConvertFrom-Json $text -AsHashtable' }
        @{ Snippet = 'Set-Content x -Value 1 -Encoding utf8NoBOM' }
        @{ Snippet = 'if ($IsWindows) { 1 }' }
        @{ Snippet = '[System.IO.Path]::Join($a, $b)' }
        @{ Snippet = 'function f { process { 1 } clean { 2 } }' }
    ) {
        Find-Ps7Only (Read-Ast $Snippet) | Should -Not -BeNullOrEmpty
    }

    It 'passes what 5.1 runs: <Snippet>' -ForEach @(
        @{ Snippet = 'if ($b) { 1 } else { 2 }' }
        @{ Snippet = 'Join-Path $a ''b\c''' }
        @{ Snippet = 'Join-Path -Path $a -ChildPath b' }
        @{ Snippet = '$a -and $b -or $c' }
        @{ Snippet = '[System.IO.Path]::Combine($a, $b)' }
        @{ Snippet = 'Set-Content x -Value 1 -Encoding UTF8' }
    ) {
        Find-Ps7Only (Read-Ast $Snippet) | Should -BeNullOrEmpty
    }

    It 'the installation script and its uninstall script use only 5.1 constructs' {
        $text = [System.IO.File]::ReadAllText($InstallScript)
        Find-Ps7Only (Read-Ast $text) | Should -BeNullOrEmpty
        Find-Ps7Only (Read-Ast $UninstallScript) | Should -BeNullOrEmpty
    }

    It 'the script is ASCII with LF line ends and no byte-order mark' {
        $bytes = [System.IO.File]::ReadAllBytes($InstallScript)
        @($bytes | Where-Object { $_ -gt 0x7E -or ($_ -lt 0x20 -and $_ -ne 0x0A) }) | Should -BeNullOrEmpty
        $bytes[-1] | Should -Be 0x0A
    }

}

Describe 'Script entry' {
    BeforeEach {
        $sb = New-Sandbox
    }
    AfterEach {
        Remove-Sandbox $sb
    }

    It 'runs the installation when started, writing the log to standard output and exiting with its code' {
        # Only the Start-menu folder is Windows-only before the first failure.
        $command = "function Get-FakeMenu { '$($sb.MenuFolder)' }; Set-Alias Get-StartMenuFolder Get-FakeMenu; " +
            "& '$InstallScript'; exit `$LASTEXITCODE"

        $output = @(& $Pwsh @PwshArgs -NoProfile -NonInteractive -Command $command)

        $LASTEXITCODE | Should -Be 1
        $output | Should -Be @(
            "Installation directory: $($sb.InstallRoot)",
            'Installation for your Windows account. Internet access may be required for Python, programming tools and the official icon.',
            'Installation error: Python 3.11+ with Tk is required and winget is unavailable. Install Python from https://www.python.org/downloads/windows/ and run this setup again.'
        )
    }
}
