"""The command group that offers mivra's evaluation commands to a user."""
