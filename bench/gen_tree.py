#!/usr/bin/env python3
"""Writes a deterministic synthetic web-hosting tree for the scan benchmarks.

    gen_tree.py DEST [--files N] [--seed S] [--avg-kb K]

DEST/home/<user>/public_html/ holds one or more PHP CMS sites per user (the main site at the top,
add-on domains in subdirectories): wp-admin/, wp-includes/, wp-content/plugins/<plugin>/...,
wp-content/themes/<theme>/..., wp-content/uploads/<year>/<month>/ with images and their
resized copies, and the usual top-level files (.htaccess, index.php, wp-config.php, ...).

Sizes: code and text files (PHP, JS, CSS, JSON, MO, TXT) are 1-50 KB with a median near 3 KB;
images are 50 KB-2 MB; a few archives or videos are 2-16 MB. The share of images is chosen so
that the mean file size comes out near --avg-kb (8 KB by default, which keeps a million files
near 8 GB).

The same seed and arguments give the same paths, sizes and contents. Every file starts with a
line naming its index, so no two files hash alike. DEST must not exist or must be empty.
"""

import argparse
import math
import os
import random
import sys
import time

KB = 1024
MB = 1024 * KB

CODE_MIN, CODE_MAX, CODE_MEDIAN = 1 * KB, 50 * KB, 3 * KB
IMG_MIN, IMG_MAX = 50 * KB, 2 * MB
BIG_MIN, BIG_MAX = 2 * MB, 16 * MB
BIG_SHARE = 0.0001  # one file in ten thousand

WORDS = ("function", "return", "array", "echo", "esc_html", "get_option", "wp_enqueue_script",
         "$post", "$query", "$args", "apply_filters", "add_action", "class", "public", "static",
         "isset", "foreach", "as", "=>", "null", "true", "false", "__(", "'text-domain'", ");",
         "if", "else", "{", "}", "$this->", "sanitize_text_field", "wp_nonce_field", "$wpdb",
         "prepare", "SELECT", "FROM", "WHERE", "LIMIT", "%d", "%s", "global", "require_once",
         "ABSPATH", "WPINC", "defined", "die", "new", "WP_Error", "self::", "parent::")

CORE_ADMIN_DIRS = ("", "css", "css/colors/blue", "css/colors/midnight", "css/colors/ocean",
                   "images", "includes", "js", "js/widgets", "maint", "network", "user")
CORE_INCLUDES_DIRS = ("", "js", "js/jquery", "js/jquery/ui", "js/tinymce", "js/tinymce/plugins",
                      "js/tinymce/themes", "js/dist", "js/dist/vendor", "css", "css/dist",
                      "blocks", "blocks/image", "blocks/gallery", "blocks/table", "rest-api",
                      "rest-api/endpoints", "rest-api/fields", "SimplePie", "SimplePie/Cache",
                      "Requests", "Requests/Transport", "ID3", "IXR", "PHPMailer", "fonts",
                      "images", "images/media", "images/smilies", "customize", "widgets",
                      "sitemaps", "html-api", "interactivity-api", "block-patterns", "pomo")
PLUGIN_DIRS = ("", "includes", "includes/admin", "includes/api", "assets/js", "assets/css",
               "assets/images", "languages", "templates", "vendor/composer", "vendor/lib/src")
THEME_DIRS = ("", "inc", "template-parts", "assets/js", "assets/css", "assets/images",
              "languages", "patterns")
TOP_FILES = (".htaccess", "index.php", "wp-config.php", "wp-login.php", "wp-load.php",
             "wp-settings.php", "wp-cron.php", "wp-blog-header.php", "xmlrpc.php",
             "wp-activate.php", "wp-comments-post.php", "wp-links-opml.php", "wp-mail.php",
             "wp-signup.php", "wp-trackback.php", "license.txt", "readme.html",
             "robots.txt")
CODE_EXTS = ((".php", 60), (".js", 18), (".css", 10), (".json", 3), (".mo", 3), (".po", 2),
             (".txt", 2), (".svg", 2))
IMG_EXTS = ((".jpg", 70), (".png", 25), (".webp", 5))
BIG_EXTS = (".zip", ".mp4", ".pdf")
THUMBS = ("", "-150x150", "-300x200", "-768x512", "-1024x683")


def weighted(rng, table):
    total = sum(w for _, w in table)
    x = rng.random() * total
    for v, w in table:
        x -= w
        if x < 0:
            return v
    return table[-1][0]


def code_size(rng):
    # Log-normal around the median, clipped to the range.
    s = int(CODE_MEDIAN * math.exp(rng.gauss(0.0, 0.9)))
    return max(CODE_MIN, min(CODE_MAX, s))


def log_uniform(rng, lo, hi):
    return int(math.exp(rng.uniform(math.log(lo), math.log(hi))))


def image_share(avg_bytes):
    """The share of images that brings the expected mean size to `avg_bytes`."""
    rng = random.Random(1)
    code_mean = sum(code_size(rng) for _ in range(20000)) / 20000
    img_mean = (IMG_MAX - IMG_MIN) / math.log(IMG_MAX / IMG_MIN)
    big_mean = (BIG_MAX - BIG_MIN) / math.log(BIG_MAX / BIG_MIN)
    # avg = (1 - p - b) * code + p * img + b * big
    p = (avg_bytes - code_mean - BIG_SHARE * (big_mean - code_mean)) / (img_mean - code_mean)
    return max(0.0, min(0.9, p))


def make_pools(rng):
    """A text pool (PHP-like lines) and a binary pool, both longer than any file."""
    words = []
    n = 0
    while n < BIG_MAX + 64 * KB:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12)))
        line = "    " * rng.randint(0, 3) + line + "\n"
        words.append(line)
        n += len(line)
    text = "".join(words).encode()
    binary = rng.randbytes(4 * MB)
    return text, binary


class Site:
    """The files of one site, as (relative path, kind) in a fixed order."""

    def __init__(self, rng, prefix, img_share):
        self.rng = rng
        self.prefix = prefix
        self.img_share = img_share

    def plan(self):
        rng = self.rng
        out = []
        for name in TOP_FILES:
            out.append((name, "code"))
        core_scale = rng.uniform(0.8, 1.2)
        for root, dirs, per_dir in (("wp-admin", CORE_ADMIN_DIRS, 45),
                                    ("wp-includes", CORE_INCLUDES_DIRS, 28)):
            for d in dirs:
                for i in range(int(per_dir * core_scale * rng.uniform(0.5, 1.5))):
                    ext = weighted(rng, CODE_EXTS)
                    out.append((f"{root}/{d}/{self.word()}-{i}{ext}".replace("//", "/"), "code"))
        for p in range(rng.randint(3, 25)):
            name = f"plugin-{self.word()}-{p}"
            size = int(log_uniform(rng, 10, 400))
            dirs = PLUGIN_DIRS[: rng.randint(3, len(PLUGIN_DIRS))]
            for i in range(size):
                d = dirs[i % len(dirs)]
                ext = weighted(rng, CODE_EXTS)
                out.append((f"wp-content/plugins/{name}/{d}/{self.word()}-{i}{ext}"
                            .replace("//", "/"), "code"))
        for t in range(rng.randint(1, 3)):
            name = f"theme-{self.word()}-{t}"
            for i in range(rng.randint(30, 200)):
                d = THEME_DIRS[i % len(THEME_DIRS)]
                ext = weighted(rng, CODE_EXTS)
                out.append((f"wp-content/themes/{name}/{d}/{self.word()}-{i}{ext}"
                            .replace("//", "/"), "code"))
        out.append(("wp-content/index.php", "code"))
        out.append(("wp-content/uploads/.htaccess", "code"))
        # Uploads: enough images for the share, by year and month, each with resized copies.
        images = int(round(len(out) * self.img_share / max(1e-9, 1.0 - self.img_share)))
        year = rng.randint(2012, 2020)
        month = 1
        i = 0
        while i < images:
            per_month = rng.randint(5, 60)
            for _ in range(per_month):
                base = f"{self.word()}-{i}"
                ext = weighted(rng, IMG_EXTS)
                for t in THUMBS[: rng.randint(1, len(THUMBS))]:
                    if i >= images:
                        break
                    out.append((f"wp-content/uploads/{year}/{month:02d}/{base}{t}{ext}", "image"))
                    i += 1
            month += 1
            if month > 12:
                month, year = 1, year + 1
        return out

    def word(self):
        r = self.rng
        return "".join(r.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(3, 9)))


def sites(rng, img_share):
    """Endless (user, site prefix, Site) in a fixed order."""
    u = 0
    while True:
        user = f"user{u:05d}"
        for s in range(1 if rng.random() < 0.7 else rng.randint(2, 4)):
            prefix = f"home/{user}/public_html" + ("" if s == 0 else f"/addon{s}.example")
            yield user, prefix, Site(rng, prefix, img_share)
        u += 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("dest")
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--avg-kb", type=float, default=8.0)
    args = ap.parse_args()
    if args.files <= 0:
        sys.exit("--files must be positive")
    dest = os.path.abspath(args.dest)
    if os.path.exists(dest) and os.listdir(dest):
        sys.exit(f"{dest} exists and is not empty")
    os.makedirs(dest, exist_ok=True)

    rng = random.Random(args.seed)
    text, binary = make_pools(random.Random(args.seed * 7919 + 1))
    share = image_share(args.avg_kb * KB)
    made_dirs = set()
    files = dirs = total = 0
    users = set()
    kinds = {"code": 0, "image": 0, "big": 0}
    t0 = time.monotonic()
    last_report = t0
    for user, prefix, site in sites(rng, share):
        users.add(user)
        for rel, kind in site.plan():
            if files >= args.files:
                break
            if kind == "code" and rng.random() < BIG_SHARE:
                kind = "big"
                rel = rel.rsplit(".", 1)[0] + rng.choice(BIG_EXTS)
            if kind == "code":
                size = code_size(rng)
                pool = text
            elif kind == "image":
                size = log_uniform(rng, IMG_MIN, IMG_MAX)
                pool = binary
            else:
                size = log_uniform(rng, BIG_MIN, BIG_MAX)
                pool = binary
            path = f"{dest}/{prefix}/{rel}"
            parent = path.rsplit("/", 1)[0]
            if parent not in made_dirs:
                # Count every directory level created, once.
                p = parent
                missing = []
                while p not in made_dirs and not os.path.isdir(p):
                    missing.append(p)
                    p = p.rsplit("/", 1)[0]
                os.makedirs(parent, exist_ok=True)
                dirs += len(missing)
                made_dirs.add(parent)
            head = (b"<?php /* f%d */\n" if rel.endswith(".php") else b"/* f%d */\n") % files
            body = max(0, size - len(head))
            off = rng.randrange(0, len(pool) - body) if body < len(pool) else 0
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            try:
                os.write(fd, head)
                mv = memoryview(pool)[off:off + body]
                while mv:
                    n = os.write(fd, mv)
                    mv = mv[n:]
            finally:
                os.close(fd)
            files += 1
            total += len(head) + body
            kinds[kind] += 1
            now = time.monotonic()
            if now - last_report > 10:
                last_report = now
                print(f"  ... {files} files, {total / MB:.0f} MiB", file=sys.stderr)
        if files >= args.files:
            break
    elapsed = time.monotonic() - t0
    print(f"tree {dest}: files={files} dirs={dirs} bytes={total} "
          f"({total / MB:.1f} MiB, mean {total / max(1, files) / KB:.1f} KiB) users={len(users)} "
          f"code={kinds['code']} images={kinds['image']} large={kinds['big']} "
          f"seed={args.seed} in {elapsed:.1f}s")


if __name__ == "__main__":
    main()
