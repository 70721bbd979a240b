"""Stand-in for the host package that the compiled modules live in.

The compiled modules are installed beside these pure-Python outside modules,
which do for real what the compiled modules rely on.
"""
