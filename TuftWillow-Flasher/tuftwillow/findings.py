"""What analysing a source finds, as the Flash page and the command line both ask it."""

from __future__ import annotations

import os

from tuftwillow import autodetect, formats
from tuftwillow.errors import FlasherError, FormatError

# What analysing a source found: its project, the images of an ESP-IDF build (its folder or
# its flasher_args.json), its image with the flash address that a build manifest beside it
# gives, or the failure shown in place of the analysis.
Findings = formats.Project | list[tuple[int, str]] | tuple[formats.Image, str] | FlasherError


def source_findings(path: str) -> Findings:
    """Analyse a source; touches no widget, so that it may run on a worker."""
    try:
        found = formats.project(path)
        if found is not None:
            return found
        if os.path.isdir(path) or os.path.basename(path) == autodetect.MANIFEST:
            images = autodetect.build_images(path)
            if images:
                return images
            if os.path.isdir(path):
                raise FormatError(formats.NO_PROJECT)
        return formats.inspect_file(path), autodetect.metadata_address(path)
    except FlasherError as exc:
        return exc


def is_analysis_only(findings: Findings) -> bool:
    """An ESP-IDF build folder without its project, or an image that no method programs."""
    from tuftwillow.methods import method_for_image  # the records read this module
    if isinstance(findings, tuple):
        return method_for_image(findings[0]) is None
    return isinstance(findings, list)
