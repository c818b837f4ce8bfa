"""Where the tree and the binary under test are."""

import os

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
BINARY = os.environ.get("HLV_BINARY", os.path.join(TOP, "objs", "halvo"))
OBJS = os.path.dirname(os.path.abspath(BINARY))
