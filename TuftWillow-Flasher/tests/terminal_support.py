"""Output as tools and boards write it, chunk by chunk, and what a view must show for it."""

# (chunks as written, the view's text afterwards)
SCREENS = [
    ([b"one\r\ntwo\r\n"], "one\ntwo\n"),
    ([b"one\r", b"\ntwo\r", b"\n"], "one\ntwo\n"),  # CR LF split across chunks
    ([b"one\r"], "one"),  # a CR at the end of a chunk keeps the line until text follows
    ([b"one\r", b"two"], "two"),
    ([b"10%\r20%\r30%"], "30%"),
    ([b"Writing  10%\r", b"Writing  55%\r", b"Writing 100%\r\n", b"Hash of data verified.\n"],
     "Writing 100%\nHash of data verified.\n"),
    ([b"a\rb\r\r\nc\n"], "b\nc\n"),  # CR CR LF as some Windows programs write it
    ([b"keep\n\rnext"], "keep\nnext"),
    ([b"\x1b[32mgreen\x1b[0m plain\n"], "green plain\n"),
    ([b"\x1b[1;3", b"1mred\x1b", b"[0m\n"], "red\n"),  # sequences split across chunks
    ([b"\x1b]0;title\x07shown\n"], "shown\n"),
    ([b"\x1b[2K\x1b[1A\x1b[1G[3/7] cc\n"], "[3/7] cc\n"),
    ([b"nul\x00 bel\x07 bs\x08 ff\x0c esc\x1b\n"], "nul bel bs ff esc\n"),
    ([b"tab\tstays\n"], "tab\tstays\n"),
    ([b"\xc3", b"\xa9t\xc3\xa9\n"], "\u00e9t\u00e9\n"),  # a character split across chunks
    ([b"bad \xff byte\n"], "bad \ufffd byte\n"),
    ([b"\xc2\x9b31mC1\n"], "C1\n"),  # the one-character CSI and C1 controls
    # Long string sequences split between reads: hidden up to their end, BEL, ST or ESC.
    ([b"a\x1b]52;c;" + b"QUFB" * 80, b"QUFB" * 3 + b"\x07b\n"], "ab\n"),
    ([b"\x1bPq" + b"#0;2;0;0;0" * 40, b"~~\x1b", b"\\shown\n"], "shown\n"),
    ([b"\x1b]0;" + b"t" * 300, b"tt", b"t\x1b[1mbold\n"], "bold\n"),
    # Long runs of CR, also across reads, and a run ended by LF.
    ([b"x" + b"\r" * 5000 + b"y\r" * 3, b"\r" * 3000 + b"z", b"\r" * 70 + b"\n"], "z\n"),
]
