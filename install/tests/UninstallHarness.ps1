# Runs a decoded uninstall script with its Windows-only parts answered by the test.
# Aliases take precedence over functions, so these replace the script's own
# Show-Box, Get-StartMenuFolder and Remove-UninstallKey even though it defines them.
# The uninstall key is stood for by a folder; every message box is appended to
# $Boxes as one JSON line, and the confirmation is answered with $Answer.
param(
    [Parameter(Mandatory = $true)][string]$Script,
    [Parameter(Mandatory = $true)][string]$Answer,
    [Parameter(Mandatory = $true)][string]$MenuFolder,
    [Parameter(Mandatory = $true)][string]$KeyFolder,
    [Parameter(Mandatory = $true)][string]$Boxes
)

function Show-FakeBox {
    param([string]$Text, [string]$Buttons = 'OK', [string]$Icon = 'None')
    @{ Text = $Text; Buttons = $Buttons; Icon = $Icon } | ConvertTo-Json -Compress | Add-Content -LiteralPath $Boxes
    if ($Buttons -eq 'YesNo') { return $Answer }
    'OK'
}

function Get-FakeStartMenuFolder { $MenuFolder }

function Remove-FakeUninstallKey {
    if (Test-Path -LiteralPath $KeyFolder) { Remove-Item -LiteralPath $KeyFolder -Recurse -Force }
}

function Add-FakeType {
    param([string]$AssemblyName)
    if ($AssemblyName -ne 'System.Windows.Forms') { throw "Unexpected Add-Type $AssemblyName" }
}

Set-Alias -Name Show-Box -Value Show-FakeBox
Set-Alias -Name Get-StartMenuFolder -Value Get-FakeStartMenuFolder
Set-Alias -Name Remove-UninstallKey -Value Remove-FakeUninstallKey
Set-Alias -Name Add-Type -Value Add-FakeType

. $Script
