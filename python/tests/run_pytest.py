"""Runs pytest on this interpreter, as `python -m pytest` would, for the
build's Python tests: `python -m run_pytest SENTENCE ARGS...`.

When this interpreter cannot import pytest, it prints SENTENCE (the build's
configure warning, which names the interpreter and how to choose another) and
fails, in place of a bare "No module named pytest". The check runs each time,
so installing pytest for the interpreter needs no new configure."""

import sys


def main():
    missing_text, args = sys.argv[1], sys.argv[2:]
    try:
        import pytest
    except ImportError:
        print(missing_text, file=sys.stderr)
        return 1
    return pytest.main(args)


if __name__ == "__main__":
    sys.exit(main())
