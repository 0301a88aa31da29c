"""Escape sequences and control characters in text from outside the product, and `shown`:
such text as it may be shown. Apart from `terminal`, so that a command that only prints
(inspect) does not compile the terminal's patterns."""
from __future__ import annotations

import re

# Complete escape sequences: CSI (colours, cursor), OSC and other strings ended by BEL or
# ST, and the short two- and three-character forms.
ESCAPE = (r"(?:\x1b\[|\x9b)[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]"
          r"|\x1b[\]PX^_][^\x07\x1b]*(?:\x07|\x1b\\)"
          r"|\x1b[\x20-\x2f]*[\x30-\x7e]")
# Control characters that are not shown: C0 except TAB, LF and CR; DEL; C1.
HIDDEN = r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]"
# The same controls within ASCII, for a quicker check of plain text.
_HIDDEN_BYTES = bytes([*range(0x09), 0x0b, 0x0c, *range(0x0e, 0x20), 0x7f])
# What text from outside the product may not carry to a terminal: what tool output loses, a
# CR (it would redraw the line), and a lone surrogate (an undecodable file name byte).
# Compiled on first use (the re module keeps it): most text never needs it.
_UNSHOWN = f"{ESCAPE}|{HIDDEN}|\r|[\ud800-\udfff]"


def shown(text: str) -> str:
    """Text that did not come from the product (a file name, a device's description) as it
    may be shown: escape sequences and hidden controls dropped as from tool output, a
    character that cannot be written replaced."""
    if text.isascii() and plain(text) and "\r" not in text:
        return text
    return re.sub(_UNSHOWN, lambda found: "\ufffd" if found.group() >= "\ud800" else "", text)


def plain(text: str) -> bool:
    """Whether the text holds nothing that is hidden (CR aside)."""
    if text.isascii():  # the common case, checked at C speed
        data = text.encode("ascii")
        return len(data.translate(None, _HIDDEN_BYTES)) == len(data)
    return re.search(HIDDEN, text) is None
