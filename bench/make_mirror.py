#!/usr/bin/env python3
"""Builds a synthetic mirror of every service an installation reads, with the layout of the
real ones: a version manifest and document (60 libraries, a 25 MB client jar), an asset index of
4,000 objects from 1 KB to 1 MB, a Fabric profile with its libraries, and a mod pack of 30 jars of
1-5 MB plus one of 200 MB. Content is generated from a fixed seed, so every run serves the same
bytes. Usage: make_mirror.py <dir> <base-url> [options]. Data files are reused when present;
documents are rewritten for the given base URL. The options change the counts and sizes (for the
scaling runs of bench/run); urls.txt lists every file an installation downloads and sizes.txt
their total size and count."""
import argparse
import hashlib
import json
import math
import os
import random

parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("base")
parser.add_argument("--assets", type=int, default=4000, help="asset objects")
parser.add_argument("--asset-max", type=int, default=1024 * 1024, help="largest asset in bytes (smallest: 1 KiB)")
parser.add_argument("--mods", type=int, default=30, help="mods besides the large one")
parser.add_argument("--mod-min", type=int, default=1024 * 1024)
parser.add_argument("--mod-max", type=int, default=5 * 1024 * 1024)
parser.add_argument("--large-mod-mb", type=int, default=200, help="size of the large mod; 0: none")
parser.add_argument("--libraries", type=int, default=60, help="Mojang libraries")
parser.add_argument("--lib-max", type=int, default=3_000_000, help="largest library in bytes (Mojang's and Fabric's)")
parser.add_argument("--client-kb", type=int, default=25 * 1024, help="size of the client jar in KiB")
args = parser.parse_args()
root, base = args.root, args.base.rstrip("/")
rng = random.Random(20261215)


def blob(path, size):
    """Writes `size` deterministic bytes at root/path (once) and returns its sha1."""
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    seed = hashlib.sha1(path.encode()).digest()
    if not os.path.exists(full) or os.path.getsize(full) != size:
        block = (seed * (65536 // len(seed) + 1))[:65536]
        with open(full + ".part", "wb") as f:
            left = size
            counter = 0
            while left > 0:
                chunk = hashlib.sha1(block + counter.to_bytes(8, "little")).digest() + block[20:]
                n = min(left, len(chunk))
                f.write(chunk[:n])
                left -= n
                counter += 1
        os.replace(full + ".part", full)
    h = hashlib.sha1()
    with open(full, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def log_size(lo, hi):
    # Log-uniform: most objects small, a few large, like the real asset store.
    return int(math.exp(rng.uniform(math.log(lo), math.log(hi))))


def write_doc(path, obj):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        json.dump(obj, f, separators=(",", ":"))


urls = []  # every file an installation downloads, for the reference download

client_size = args.client_kb * 1024
client_sha = blob("mojang/client.jar", client_size)
urls.append(base + "/mojang/client.jar")

libraries = []
for i in range(args.libraries):
    group = "org/bench/lib%02d" % i
    path = "%s/1.0/lib%02d-1.0.jar" % (group, i)
    size = log_size(min(20_000, args.lib_max), args.lib_max)
    sha = blob("mojang/libraries/" + path, size)
    libraries.append({"name": "org.bench:lib%02d:1.0" % i,
                      "downloads": {"artifact": {"path": path, "sha1": sha, "size": size,
                                                 "url": base + "/mojang/libraries/" + path}}})
    urls.append(base + "/mojang/libraries/" + path)

objects = {}
for i in range(args.assets):
    size = log_size(1024, args.asset_max)
    name = "minecraft/sounds/bench/%04d.ogg" % i
    tmp = "assets-src/%04d" % i
    sha = blob(tmp, size)
    dest = os.path.join(root, "assets", sha[:2], sha)
    if not os.path.exists(dest):
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        os.link(os.path.join(root, tmp), dest)
    objects[name] = {"hash": sha, "size": size}
    urls.append(base + "/assets/%s/%s" % (sha[:2], sha))
write_doc("mojang/indexes/29.json", {"objects": objects})
index_sha = hashlib.sha1(open(os.path.join(root, "mojang/indexes/29.json"), "rb").read()).hexdigest()
urls.append(base + "/mojang/indexes/29.json")

version = {"id": "26.1.2", "mainClass": "net.minecraft.client.main.Main",
           "downloads": {"client": {"sha1": client_sha, "size": client_size,
                                    "url": base + "/mojang/client.jar"}},
           "assetIndex": {"id": "29", "sha1": index_sha, "url": base + "/mojang/indexes/29.json"},
           "libraries": libraries}
write_doc("mojang/v1/26.1.2.json", version)
write_doc("mojang/mc/game/version_manifest_v2.json",
          {"latest": {"release": "26.1.2"},
           "versions": [{"id": "26.1.2", "type": "release", "url": base + "/mojang/v1/26.1.2.json"}]})

fabric_libs = []
for i in range(12):
    path = "net/fabricmc/bench%02d/1.0/bench%02d-1.0.jar" % (i, i)
    sha = blob("fabric-maven/" + path, log_size(min(50_000, args.lib_max), min(1_500_000, args.lib_max)))
    fabric_libs.append({"name": "net.fabricmc:bench%02d:1.0" % i, "url": base + "/fabric-maven/", "sha1": sha})
    urls.append(base + "/fabric-maven/" + path)
write_doc("fabric-meta/v2/versions/loader/26.1.2/0.19.3/profile/json",
          {"id": "fabric-loader-0.19.3-26.1.2", "mainClass": "net.fabricmc.loader.impl.launch.knot.KnotClient",
           "libraries": fabric_libs})

mods = []
for i in range(args.mods):
    size = rng.randint(args.mod_min, args.mod_max)
    sha = blob("content/files/mod%02d.jar" % i, size)
    mods.append({"path": "mods/mod%02d.jar" % i, "sha1": sha, "size": size,
                 "url": base + "/content/files/mod%02d.jar" % i})
    urls.append(base + "/content/files/mod%02d.jar" % i)
if args.large_mod_mb:
    size = args.large_mod_mb * 1024 * 1024
    sha = blob("content/files/huge.jar", size)
    mods.append({"path": "mods/huge.jar", "sha1": sha, "size": size, "url": base + "/content/files/huge.jar"})
    urls.append(base + "/content/files/huge.jar")
write_doc("content/mods/torvane-pack.json", {"name": "Bench", "version": "1.0", "mods": mods})
write_doc("content/mods/torvane-servers.json", {"servers": [{"id": "vexo", "name": "Vexo", "address": "127.0.0.1"}]})

with open(os.path.join(root, "urls.txt"), "w") as f:
    f.write("\n".join(urls) + "\n")
total = sum(os.path.getsize(os.path.join(root, u[len(base) + 1:])) for u in urls)
with open(os.path.join(root, "sizes.txt"), "w") as f:
    f.write("%d %d\n" % (total, len(urls)))
