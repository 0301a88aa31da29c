# Runs a decoded uninstall script with its Windows-only parts answered by the test.
# Aliases take precedence over functions, so these replace the script's own
# Show-Box, Get-StartMenuFolder, Remove-UninstallKey, Get-RegisteredRoot and
# Get-KnownLocalAppData even though it defines them. The uninstall key is stood
# for by a folder, its InstallLocation value by the file of that name in it; the
# system's local application data folder is $KnownLocal. Every message box is
# appended to $Boxes as one JSON line, and the questions are answered with $Answer, a
# comma-separated list taken in order (its last answer repeats).
param(
    [Parameter(Mandatory = $true)][string]$Script,
    [Parameter(Mandatory = $true)][string]$Answer,
    [Parameter(Mandatory = $true)][string]$MenuFolder,
    [Parameter(Mandatory = $true)][string]$KeyFolder,
    [Parameter(Mandatory = $true)][string]$Boxes,
    [Parameter(Mandatory = $true)][string]$KnownLocal
)

$Answers = New-Object System.Collections.Generic.Queue[string]
foreach ($one in $Answer -split ',') { $Answers.Enqueue($one) }

function Show-FakeBox {
    param([string]$Text, [string]$Buttons = 'OK', [string]$Icon = 'None')
    @{ Text = $Text; Buttons = $Buttons; Icon = $Icon } | ConvertTo-Json -Compress | Add-Content -LiteralPath $Boxes
    if ($Buttons -ne 'YesNo') { return 'OK' }
    if ($Answers.Count -gt 1) { return $Answers.Dequeue() }
    $Answers.Peek()
}

function Get-FakeStartMenuFolder { $MenuFolder }

function Remove-FakeUninstallKey {
    if (Test-Path -LiteralPath $KeyFolder) { Remove-Item -LiteralPath $KeyFolder -Recurse -Force }
}

function Get-FakeRegisteredRoot {
    if (-not (Test-Path -LiteralPath $KeyFolder)) { return $null }
    $value = Join-Path $KeyFolder 'InstallLocation'
    if (Test-Path -LiteralPath $value) { return [System.IO.File]::ReadAllText($value) }
    ''
}

function Get-FakeKnownLocalAppData { $KnownLocal }

function Add-FakeType {
    param([string]$AssemblyName)
    if ($AssemblyName -ne 'System.Windows.Forms') { throw "Unexpected Add-Type $AssemblyName" }
}

Set-Alias -Name Show-Box -Value Show-FakeBox
Set-Alias -Name Get-StartMenuFolder -Value Get-FakeStartMenuFolder
Set-Alias -Name Remove-UninstallKey -Value Remove-FakeUninstallKey
Set-Alias -Name Get-RegisteredRoot -Value Get-FakeRegisteredRoot
Set-Alias -Name Get-KnownLocalAppData -Value Get-FakeKnownLocalAppData
Set-Alias -Name Add-Type -Value Add-FakeType

. $Script
