"""The question-answering side of the package."""

# Switches the digest's directory-summary and answer chains to verbose; read
# once, when the digest module is imported.
DEBUG = False
