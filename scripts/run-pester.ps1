# Runs the PowerShell suite with Pester and writes a JUnit report; exits non-zero on failure.
param(
    [Parameter(Mandatory)] [string] $Pester,
    [Parameter(Mandatory)] [string] $Tests,
    [Parameter(Mandatory)] [string] $Junit
)
Import-Module $Pester -Force
$config = New-PesterConfiguration
$config.Run.Path = $Tests
$config.Run.Exit = $true
$config.Output.Verbosity = 'Normal'
$config.TestResult.Enabled = $true
$config.TestResult.OutputFormat = 'JUnitXml'
$config.TestResult.OutputPath = $Junit
Invoke-Pester -Configuration $config
