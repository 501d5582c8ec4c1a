"""The small tree that the command tests and the tests of extraction like
tar master with xorriso and genisoimage (Rock Ridge, a copy with Joliet and
El Torito boot entries, a tree of big files): the tree is the oracle."""

import os
import shutil

from harness import master

T0 = 1700000000   # 2023-11-14 22:13:20 UTC, the base of every pinned time

# (path, size). Sizes differ so that -S has an order to find.
FILES = [("a.txt", 10), ("b-big.bin", 300000), ("c.dat", 4096), ("dir/inner.txt", 77),
         ("dir/sub/leaf", 5000), ("many/f1.txt", 1), ("many/f10.txt", 2), ("many/f2.log", 3)]
# Sizes on both sides of each step that ls -h rounds at.
FILES += [("sizes/s%08d" % size, size) for size in
          (0, 1023, 1024, 1025, 5000, 10239, 10240, 10241, 300000, 1048575, 1048576, 1572865, 10485761)]


def build_tree(top):
    for n, (rel, size) in enumerate(FILES):
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.fsencode(rel) * (size // len(rel)) + b"x" * (size % len(rel)))
        os.utime(path, (T0 + n * 86400 * 40, T0 + n * 86400 * 40))
    os.symlink("a.txt", os.path.join(top, "link"))
    os.symlink("f10.txt", os.path.join(top, "many/ln"))
    os.utime(os.path.join(top, "many/ln"), (T0 + 5, T0 + 5), follow_symlinks=False)
    for d in ("dir/sub", "dir", "many", "sizes"):
        os.utime(os.path.join(top, d), (T0 - 3600, T0 - 3600))


BIG_FILES = ["part-%02d" % i for i in range(12)]


def big_content(name):
    return (name.encode() * 16)[:64] * (24 * 1024 * 1024 // 64)


def make_images(work, tree, names=None):
    """The images the tests read, by name, mastered in `work` from `tree`
    (those of `names` only, if given)."""
    big = os.path.join(work, "big-tree")
    if names is None or "big" in names:
        os.makedirs(os.path.join(big, "big"))
        for name in BIG_FILES:
            with open(os.path.join(big, "big", name), "wb") as f:
                f.write(big_content(name))
        os.chmod(os.path.join(big, "big"), 0o755)
        os.utime(os.path.join(big, "big"), (T0, T0))
    boot = os.path.join(work, "boot-tree")
    shutil.copytree(tree, boot, symlinks=True)
    os.makedirs(os.path.join(boot, "isolinux"))
    os.makedirs(os.path.join(boot, "boot/grub"))
    with open(os.path.join(boot, "isolinux/isolinux.bin"), "wb") as f:
        f.write(bytes(range(256)) * 96)                    # 24 KiB, more than the 4 sectors loaded
    with open(os.path.join(boot, "boot/grub/efi.img"), "wb") as f:
        f.write(b"EFI image " * 147456)                    # 1.44 MB
    with open(os.path.join(boot, "floppy.img"), "wb") as f:
        f.write(b"floppy" * 245760)                        # a 1.44 MB floppy
    images = {}
    recipes = {
        "plain": ["xorriso", "-as", "mkisofs", "-quiet", "-R", "-V", "COMMANDS", tree],
        "big": ["xorriso", "-as", "mkisofs", "-quiet", "-R", big],
        "owners": ["xorriso", "-as", "mkisofs", "-quiet", "-R", "-uid", "4321", "-gid", "8765", tree],
        # As Debian masters its discs, less the hybrid boot record.
        "debian-like": ["xorriso", "-as", "mkisofs", "-quiet", "-r", "-V", "Debian 12.8.0 amd64 n",
                        "-publisher", "Debian Project", "-p", "Preparer X", "-A", "App Y",
                        "-sysid", "LINUX", "-volset", "Debian set", "-J", "-joliet-long",
                        "-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat", "-boot-load-size", "4",
                        "-boot-info-table", "-no-emul-boot", "-eltorito-alt-boot",
                        "-e", "boot/grub/efi.img", "-no-emul-boot", boot],
        # A file shorter than its load size, and one longer, on three platforms.
        "three-platforms": ["xorriso", "-as", "mkisofs", "-quiet", "-r", "-b", "a.txt", "-no-emul-boot",
                            "-boot-load-size", "12", "-eltorito-alt-boot", "-eltorito-platform", "PPC",
                            "-b", "dir/sub/leaf", "-no-emul-boot", "-boot-load-size", "1",
                            "-eltorito-alt-boot", "-e", "boot/grub/efi.img", "-no-emul-boot", boot],
        "genisoimage": ["genisoimage", "-quiet", "-J", "-V", "GENISO", "-sysid", "SYS",
                        "-copyright", "COPYING", "-abstract", "ABSTRACT", "-biblio", "BIBLIO",
                        "-b", "floppy.img", "-c", "boot.cat", boot],
    }
    for name, command in recipes.items():
        if names is not None and name not in names:
            continue
        image = os.path.join(work, name + ".iso")
        master(command[:-1] + ["-o", image, command[-1]])
        images[name] = image
    return images

