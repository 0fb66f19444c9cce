import sys

from kivrel_sync.cli import main

sys.exit(main())
