"""Small stand-in for the outside Brennovar package: loads the profiler
library, starts it and shows its results."""
