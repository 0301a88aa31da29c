"""`python -m tuftwillow`: the command line (see tuftwillow.cli)."""
import sys

from tuftwillow.cli import main

sys.exit(main())
