"""The shared libraries the set-user-id launcher maps: the C library alone
(its C++ runtime and nettle are linked in). Each one more costs every start
through the launcher its mapping and relocation, and puts more of the
loader's work into a program that runs as root.

    launcher_libraries.py LAUNCHER
"""
import subprocess
import sys

# The kernel's and the loader's own, in every listing.
ALWAYS = ("linux-vdso.so", "ld-linux-x86-64.so", "/lib64/ld-linux-x86-64.so")


def main():
    out = subprocess.run(["ldd", sys.argv[1]], capture_output=True, text=True, check=True).stdout
    names = [line.split()[0] for line in out.splitlines() if line.strip()]
    mapped = [n for n in names if not n.startswith(ALWAYS)]
    if mapped != ["libc.so.6"]:
        sys.exit("the launcher maps %s, not the C library alone:\n%s" % (", ".join(mapped) or "nothing", out))
    print("the C library alone")


if __name__ == "__main__":
    main()
