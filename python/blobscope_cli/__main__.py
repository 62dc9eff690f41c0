"""`python -m blobscope_cli` runs the `blobscope` command."""

import sys

from blobscope_cli.main import main

sys.exit(main())
