# TuftWillow Flasher installation script (placeholder until the real installation lands).
Write-Output "TuftWillow Flasher installation placeholder: nothing to do."
exit 0
