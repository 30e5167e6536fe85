"""python3 -m pipidecay: the command line (see pipidecay.cli)."""

import sys

from .cli import main

sys.exit(main())
