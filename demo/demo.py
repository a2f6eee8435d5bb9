"""A short tour of the vadoze module."""
import vadoze

print("__all__:", vadoze.__all__)
