"""python -m mivora: the mivora command."""

import sys

from mivora.cli import main

sys.exit(main())
