"""The libraries Tellurio maps before its main: none of those it opens only
when first used (libcrypto for signatures, GIO and libsecret for the system
proxy and the secret store). Each one linked back costs every start the
mapping and relocation of it and what lies under it.

    start_libraries.py TELLURIO
"""
import subprocess
import sys

OPENED_LATER = ("libcrypto.so", "libssl.so", "libgio-2.0.so", "libgobject-2.0.so", "libgmodule-2.0.so",
                "libsecret-1.so")


def main():
    out = subprocess.run(["ldd", sys.argv[1]], capture_output=True, text=True, check=True).stdout
    names = [line.split()[0] for line in out.splitlines() if line.strip()]
    # The listing is the loader's: it names the Qt the program runs on.
    if not any(n.startswith("libQt6Core.so") for n in names):
        sys.exit("no libQt6Core in the listing:\n" + out)
    linked = [n for n in names if n.startswith(OPENED_LATER)]
    if linked:
        sys.exit("mapped before main: " + ", ".join(linked))
    print("%d libraries before main, none of %s" % (len(names), ", ".join(OPENED_LATER)))


if __name__ == "__main__":
    main()
