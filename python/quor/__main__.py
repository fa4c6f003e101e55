"""`python -m quor` runs the `quor` command."""
import sys

from .cli import main

sys.exit(main())
