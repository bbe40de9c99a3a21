"""kelvo: sparse direct solvers for symmetric indefinite and unsymmetric basis matrices."""

from kelvo._kelvo import *  # noqa: F401,F403
from kelvo._kelvo import __version__  # noqa: F401
