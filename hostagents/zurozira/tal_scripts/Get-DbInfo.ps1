<#
.SYNOPSIS
    Reports the Exchange mailbox databases of this server and whether each one is mounted.

.DESCRIPTION
    Written for the host agent's log truncation, which leaves databases that are not mounted out of the VSS
    backup that truncates the Exchange logs. The report is one XML document:

        <Databases>
          <Database name="DB01" status="True"/>
          <Database name="DB02" status="False"/>
        </Databases>

    with one element per database on this server, on a line of its own, and status "True" only for a mounted
    database. The report is written to a temporary file beside XmlFileName and renamed over it at the end, so the
    agent never reads a half-written report. Exits with 0 when the report was written, 1 otherwise; the reason
    goes to LogFileName.

.PARAMETER XmlFileName
    Where the report goes.

.PARAMETER LogFileName
    Where the run's messages go (replaced at every run).
#>
param(
    [Parameter(Mandatory = $true)][string]$XmlFileName,
    [Parameter(Mandatory = $true)][string]$LogFileName
)

$ErrorActionPreference = 'Stop'

function Write-Log([string]$Message) {
    $line = '{0:yyyy-MM-dd HH:mm:ss} {1}' -f (Get-Date), $Message
    Add-Content -LiteralPath $LogFileName -Value $line -Encoding UTF8
}

try {
    Set-Content -LiteralPath $LogFileName -Value $null -Encoding UTF8

    # The Exchange cmdlets come from the management shell's snap-in on older servers; newer ones load them on use.
    if (-not (Get-Command Get-MailboxDatabase -ErrorAction SilentlyContinue)) {
        $snapIn = Get-PSSnapin -Registered -ErrorAction SilentlyContinue |
            Where-Object { $_.Name -like 'Microsoft.Exchange.Management.PowerShell.*' } |
            Select-Object -First 1
        if (-not $snapIn) {
            throw 'The Exchange management cmdlets are not installed on this server'
        }
        Add-PSSnapin $snapIn.Name
    }

    $server = $env:COMPUTERNAME
    $databases = @(Get-MailboxDatabase -Server $server -Status)
    Write-Log ("Found {0} mailbox database(s) on {1}" -f $databases.Count, $server)

    $settings = New-Object System.Xml.XmlWriterSettings
    $settings.Indent = $true
    $settings.OmitXmlDeclaration = $false
    $settings.Encoding = New-Object System.Text.UTF8Encoding($false)

    $temporary = $XmlFileName + '.tmp'
    $writer = [System.Xml.XmlWriter]::Create($temporary, $settings)
    try {
        $writer.WriteStartElement('Databases')
        foreach ($database in $databases) {
            # Anything but a database reported as mounted counts as not mounted.
            $status = if ($database.Mounted -eq $true) { 'True' } else { 'False' }
            $writer.WriteStartElement('Database')
            $writer.WriteAttributeString('name', [string]$database.Name)
            $writer.WriteAttributeString('status', $status)
            $writer.WriteEndElement()
            Write-Log ("Database {0} mounted: {1}" -f $database.Name, $status)
        }
        $writer.WriteEndElement()
    }
    finally {
        $writer.Close()
    }
    Move-Item -LiteralPath $temporary -Destination $XmlFileName -Force
    exit 0
}
catch {
    Write-Log ("Get-DbInfo failed: {0}" -f $_.Exception.Message)
    exit 1
}
