"""Helpers that more than one group of tests needs."""
