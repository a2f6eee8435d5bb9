"""A short tour of the vadoze module: its names, the variant objects of
OpenMode and EntryType, and what the module refuses."""
import vadoze
from vadoze import DirEntry, EntryType, Kuv, KuvError, OpenMode

print("__all__:", vadoze.__all__)
print()

print("Variant objects (one per variant in the process):")
for variant in (OpenMode.READ, OpenMode.WRITE, EntryType.STREAM, EntryType.DIRECTORY):
    print(f"  {variant!r:<22} int={int(variant)}")
print()

print("Comparisons:")
for text in (
    "OpenMode.READ is OpenMode.READ",
    "OpenMode.WRITE == 1",
    "1 == OpenMode.WRITE",
    "OpenMode.WRITE == True",
    "OpenMode.READ == 0.0",
    "OpenMode.READ == EntryType.STREAM",
    "OpenMode.READ != EntryType.STREAM",
    "OpenMode.READ == 2**70",
):
    print(f"  {text:<36} -> {eval(text)}")
try:
    OpenMode.READ < OpenMode.WRITE
except TypeError as error:
    print(f"  {'OpenMode.READ < OpenMode.WRITE':<36} -> TypeError: {error}")
try:
    hash(OpenMode.READ)
except TypeError as error:
    print(f"  {'hash(OpenMode.READ)':<36} -> TypeError: {error}")
print()

print("Only the module makes objects of its classes:")
for cls in (Kuv, OpenMode, EntryType, DirEntry):
    try:
        cls()
    except TypeError as error:
        print(f"  {cls.__name__}() -> TypeError: {error}")
print()

print("Storage errors reach Python as KuvError, an Exception:")
try:
    raise KuvError("not found: a/b")
except Exception as error:
    print(f"  {type(error).__module__}.{type(error).__name__}: {error}")
