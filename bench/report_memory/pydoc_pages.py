"""pydoc -w over a few dozen standard modules, into the current directory."""

import pydoc
import sys

MODULES = ["json", "email", "http.client", "urllib.request", "argparse", "collections", "logging", "asyncio",
           "xml.dom.minidom", "csv", "decimal", "fractions", "typing", "inspect", "pathlib", "subprocess",
           "threading", "unittest", "sqlite3", "tarfile", "zipfile", "shutil", "tempfile", "datetime", "calendar",
           "textwrap", "difflib", "pickle", "socket", "hashlib", "string", "functools", "heapq"]

if __name__ == "__main__":
    sys.argv = ["pydoc", "-w"] + MODULES
    pydoc.cli()
