"""The benchmark images: source trees made from a fixed seed and the ISO 9660
images xorriso masters from them (genisoimage the directories of a million
entries), kept in a cache directory.

Every image has a recipe (a small dict). The recipe, with the mastering
command line, is hashed; an image is rebuilt only when its hash differs from
the one stored beside it, so a second run starts timing at once.

The trees are pseudo-random but fully determined by the seed: file sizes and
contents come from one seeded generator, every time stamp is pinned, and
xorriso runs with SOURCE_DATE_EPOCH, so the same recipe gives the same bytes.
"""

import hashlib
import json
import os
import random
import shutil
import subprocess
import sys

# Bumped whenever the generator below changes what it writes.
GENERATOR_VERSION = 1
SEED = 20240611
# Every time stamp in the trees and in the images: 2024-01-02 03:04:05 UTC.
EPOCH = 1704164645
POOL_SIZE = 4 << 20
# How xorriso masters every image (Rock Ridge, mkisofs emulation).
MASTERING = ["-as", "mkisofs", "-R", "-quiet"]

KiB = 1024
MiB = 1024 * KiB
GiB = 1024 * MiB


def small_recipe(files, fanout=(5, 3, 3, 3), max_size=64 * KiB):
    # fanout (5, 3, 3, 3) gives 5 + 15 + 45 + 135 = 200 directories four
    # levels deep; the files are dealt round-robin over all of them.
    return {"kind": "small", "files": files, "fanout": list(fanout), "max_size": max_size}


def big_recipe(size):
    return {"kind": "big", "size": size, "small_files": 4}


def wide_recipe(entries, size=100, long_names=False):
    # With long_names genisoimage masters it, with ISO 9660 names of up to
    # 31 characters (-l): xorriso keeps a directory's names in a list it
    # walks for every name it adds, which for 1,000,000 names of one
    # directory takes hours.
    r = {"kind": "wide", "entries": entries, "size": size}
    if long_names:
        r["long_names"] = True
    return r


def copies_recipe(base, copies):
    # The tree of `base` grafted `copies` times under /c0, /c1, ...
    return {"kind": "copies", "base": base, "copies": copies}


def checksummed_recipe(base):
    # The tree of `base` with an md5sum.txt of every file beside it, as
    # installer discs carry one, mastered with xorriso's session and file
    # MD5s (--md5).
    return {"kind": "checksummed", "base": base}


def wide_last_name(entries):
    return "entry-%05d.dat" % (entries - 1)


class _Pool:
    """Seeded bytes that file contents are cut from."""

    def __init__(self, rng):
        self.data = rng.randbytes(POOL_SIZE)

    def slice(self, rng, size):
        off = rng.randrange(0, POOL_SIZE - size + 1)
        return self.data[off:off + size]


def _pin_times(root):
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for name in filenames:
            os.utime(os.path.join(dirpath, name), (EPOCH, EPOCH), follow_symlinks=False)
        os.utime(dirpath, (EPOCH, EPOCH))


def _write_small(tree, recipe):
    rng = random.Random(SEED)
    pool = _Pool(rng)
    dirs = []
    level = [""]
    for depth, fan in enumerate(recipe["fanout"], 1):
        level = [os.path.join(parent, "dir%d-%02d" % (depth, i))
                 for parent in level for i in range(fan)]
        dirs.extend(level)
    for d in dirs:
        os.makedirs(os.path.join(tree, d), mode=0o755, exist_ok=True)
    for i in range(recipe["files"]):
        d = dirs[i % len(dirs)]
        size = rng.randint(0, recipe["max_size"])
        with open(os.path.join(tree, d, "file-%05d.bin" % i), "wb") as f:
            f.write(pool.slice(rng, size))


def _write_big(tree, recipe):
    rng = random.Random(SEED + 1)
    pool = _Pool(rng)
    chunk = 1 * MiB
    with open(os.path.join(tree, "bigfile"), "wb") as f:
        left = recipe["size"]
        while left > 0:
            n = min(chunk, left)
            f.write(pool.slice(rng, n))
            left -= n
    for i in range(recipe["small_files"]):
        with open(os.path.join(tree, "small-%d.txt" % i), "wb") as f:
            f.write(pool.slice(rng, rng.randint(100, 8 * KiB)))


def _write_wide(tree, recipe):
    rng = random.Random(SEED + 2)
    pool = _Pool(rng)
    wide = os.path.join(tree, "wide")
    os.makedirs(wide)
    for i in range(recipe["entries"]):
        with open(os.path.join(wide, "entry-%05d.dat" % i), "wb") as f:
            f.write(pool.slice(rng, recipe["size"]))


def _write_checksummed(tree, recipe, base_tree):
    lines = []
    for dirpath, dirnames, filenames in os.walk(base_tree):
        dirnames.sort()
        rel_dir = os.path.relpath(dirpath, base_tree)
        os.makedirs(os.path.join(tree, rel_dir), exist_ok=True)
        for name in sorted(filenames):
            rel = os.path.normpath(os.path.join(rel_dir, name))
            os.link(os.path.join(dirpath, name), os.path.join(tree, rel))
            h = hashlib.md5()
            with open(os.path.join(dirpath, name), "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    h.update(block)
            lines.append("%s  ./%s\n" % (h.hexdigest(), rel))
    with open(os.path.join(tree, "md5sum.txt"), "w") as f:
        f.writelines(lines)


WRITERS = {"small": _write_small, "big": _write_big, "wide": _write_wide}


class Image:
    def __init__(self, name, iso, tree, recipe):
        self.name = name
        self.iso = iso        # path of the .iso
        self.tree = tree      # the source tree (the base's tree for copies)
        self.recipe = recipe


class ImageCache:
    """Builds images on demand under `root`, each once per recipe."""

    def __init__(self, root, recipes, log=print):
        self.root = root
        self.recipes = recipes     # name -> recipe
        self.log = log
        self.built = {}
        os.makedirs(root, exist_ok=True)

    def _xorriso_args(self, name, out, recipe):
        if recipe.get("long_names"):
            return ["genisoimage", "-quiet", "-R", "-l", "-V", name.upper()[:32], "-o", out,
                    os.path.join(self.root, name, "tree")]
        args = ["xorriso"] + MASTERING + ["-V", name.upper()[:32], "-o", out]
        if recipe["kind"] == "checksummed":
            args.append("--md5")
        if recipe["kind"] == "copies":
            base = self.get(recipe["base"])
            args.append("-graft-points")
            args += ["/c%d=%s" % (i, base.tree) for i in range(recipe["copies"])]
        else:
            args.append(os.path.join(self.root, name, "tree"))
        return args

    def _hash(self, name, recipe):
        key = dict(recipe, generator=GENERATOR_VERSION, seed=SEED, epoch=EPOCH, name=name,
                   mastering=MASTERING)
        if recipe["kind"] in ("copies", "checksummed"):
            key["base_hash"] = self._hash(recipe["base"], self.recipes[recipe["base"]])
        return hashlib.sha256(json.dumps(key, sort_keys=True).encode()).hexdigest()[:16]

    def get(self, name):
        if name in self.built:
            return self.built[name]
        recipe = self.recipes[name]
        wanted = self._hash(name, recipe)
        folder = os.path.join(self.root, name)
        stamp = os.path.join(folder, "recipe.json")
        iso = os.path.join(folder, name + ".iso")
        tree = os.path.join(folder, "tree")
        if recipe["kind"] == "copies":
            tree = self.get(recipe["base"]).tree
        have = None
        try:
            with open(stamp) as f:
                have = json.load(f).get("hash")
        except (OSError, ValueError):
            pass
        if have != wanted or not os.path.exists(iso):
            self._build(name, recipe, folder, iso, wanted)
        image = Image(name, iso, tree, recipe)
        self.built[name] = image
        return image

    def _build(self, name, recipe, folder, iso, wanted):
        self.log("building image %s (%s)" % (name, _describe(recipe)))
        if os.path.exists(folder):
            shutil.rmtree(folder)
        os.makedirs(folder)
        if recipe["kind"] == "checksummed":
            tree = os.path.join(folder, "tree")
            _write_checksummed(tree, recipe, self.get(recipe["base"]).tree)
            _pin_times(tree)
        elif recipe["kind"] != "copies":
            tree = os.path.join(folder, "tree")
            os.makedirs(tree)
            WRITERS[recipe["kind"]](tree, recipe)
            _pin_times(tree)
        env = dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH))
        tmp = iso + ".part"
        res = subprocess.run(self._xorriso_args(name, tmp, recipe), env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if res.returncode != 0:
            sys.exit("bench: xorriso failed for %s:\n%s" % (name, res.stderr))
        os.rename(tmp, iso)
        with open(os.path.join(folder, "recipe.json"), "w") as f:
            json.dump({"hash": wanted, "recipe": recipe}, f, indent=1)


def _describe(recipe):
    k = recipe["kind"]
    if k == "small":
        return "%d files of 0-%d KiB" % (recipe["files"], recipe["max_size"] // KiB)
    if k == "big":
        return "one file of %d MiB" % (recipe["size"] // MiB)
    if k == "wide":
        return "one directory of %d files" % recipe["entries"]
    if k == "checksummed":
        return "%s with md5sum.txt and xorriso's MD5s" % recipe["base"]
    return "%d copies of %s" % (recipe["copies"], recipe["base"])
