"""Lets `python3 tools/zelsim [options]` start the emulator from anywhere."""

import sys

from zelsim.__main__ import main

sys.exit(main())
