"""The password of an encrypted container never reaches its file, whatever
its shape, even where the caller stores it as a name or as data (names and
data are encrypted with every other block); a refused opening changes no
byte of the file. (The master key, which Python cannot see, is scanned for
by the C++ program secrets_test.cpp, which knows it.)"""

import pathlib

import pytest

from vadoze import Kuv, KuvError, OpenMode

R, W = OpenMode.READ, OpenMode.WRITE

PASSWORDS = [
    b"",
    b"\x00" * 3,
    "pässwörd ✓ with a blank".encode(),
    bytes(range(256)),
    b"long " * 4000,
]


def windows(secret, width=8):
    if len(secret) <= width:
        return [secret] if secret.strip(b"\x00") else []
    return [secret[i:i + width] for i in range(0, len(secret) - width + 1, max(1, len(secret) // 64))]


def assert_absent(data, secret, what):
    for window in windows(secret):
        assert window not in data, f"{what} holds {window!r} of the password"


@pytest.mark.parametrize("password", PASSWORDS, ids=["empty", "nuls", "utf8", "all-bytes", "20000-bytes"])
def test_the_password_never_reaches_the_file(tmp_path, password):
    path = tmp_path / "c.kuv"
    name = "secret name " + password.decode("latin-1").replace("/", "|")[:200]
    k = Kuv.create(str(path), 9, 12, password)
    k.mkdir(name)
    for compressed in (False, True):
        h = k.create_stream(f"{name}/{compressed}", compressed)
        k.write(h, password * 3 + bytes(5000) + password)
        k.close_stream(h)
    assert_absent(path.read_bytes(), password, "the file while open")
    k.close()
    closed = path.read_bytes()
    assert_absent(closed, password, "the closed file")
    assert name.encode() not in closed and b"filing" not in closed  # names and headers are encrypted too

    for wrong in (None, password + b"!", b"x" + password[1:]):
        if wrong == password:
            continue
        with pytest.raises(KuvError):
            Kuv.open(str(path), W, wrong)
    assert path.read_bytes() == closed  # refused openings wrote nothing

    k = Kuv.open(str(path), W, password)
    h = k.open_stream(f"{name}/True", R)
    assert k.read(h, 10**6) == password * 3 + bytes(5000) + password
    k.close()
    assert Kuv.optimize(str(path), password) >= 0
    assert_absent(pathlib.Path(path).read_bytes(), password, "the optimized file")
