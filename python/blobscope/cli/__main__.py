"""`python -m blobscope.cli` runs the `blobscope` command."""

import sys

from blobscope.cli.main import main

sys.exit(main())
