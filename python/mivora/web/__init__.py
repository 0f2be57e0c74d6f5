"""The local web explorer (mivora serve): the index of one repository as
pages to search, read and click through. Needs the optional dependencies
of the web extra (pip install ".[web]")."""
