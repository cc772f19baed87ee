"""What the fake instances of a load run send: a pool of status templates shaped like the public
timelines of Mastodon servers (remote accounts with avatars, fields and emojis, HTML content with
links, mentions and hashtags, some media, replies, content warnings and boosts), and the mix of
distinct and shared statuses per instance. Both are deterministic, so every generator process and
the parse-floor file agree without talking to each other.

Each message is a template with two holes: TS, the send time in microseconds (it becomes the status
id, `TS * 100 + seq % 100`, which the service passes through as the event's `id`), and KEY, the
part of the status URL that makes it distinct or shared."""

import json
import random

TS = "~TS~"
KEY = "~KEY~"
POOL_SIZE = 64

HOSTS = ["mastodon.social", "fosstodon.org", "mstdn.jp", "hachyderm.io", "infosec.exchange",
         "chaos.social", "mas.to", "social.vivaldi.net", "pleroma.example", "misskey.io"]
WORDS = ("the a of release notes today coffee morning build server federation timeline post "
         "boost rust python kernel patch garden weather train music photo cat dog week thread "
         "update docs talk conference open source bug fix review".split())
LANGS = ["en", "en", "en", "de", "ja", "fr", "es", None]


def _account(rng, n):
    user = f"{rng.choice(WORDS)}{n}"
    host = rng.choice(HOSTS)
    return {
        "id": str(rng.randrange(10**17, 10**18)), "username": user, "acct": f"{user}@{host}",
        "display_name": f"{user.title()} :{rng.choice(WORDS)}:", "locked": False,
        "bot": rng.random() < 0.05, "discoverable": True, "group": False,
        "created_at": "2022-11-03T00:00:00.000Z",
        "note": f"<p>{' '.join(rng.choice(WORDS) for _ in range(12))}</p>",
        "url": f"https://{host}/@{user}", "uri": f"https://{host}/users/{user}",
        "avatar": f"https://files.{host}/accounts/avatars/{rng.randrange(10**9)}/original/a.png",
        "avatar_static": f"https://files.{host}/accounts/avatars/{rng.randrange(10**9)}/s.png",
        "header": f"https://files.{host}/accounts/headers/{rng.randrange(10**9)}/original/h.jpg",
        "header_static": f"https://files.{host}/accounts/headers/{rng.randrange(10**9)}/h.jpg",
        "followers_count": rng.randrange(5000), "following_count": rng.randrange(800),
        "statuses_count": rng.randrange(20000), "last_status_at": "2026-12-14",
        "emojis": [{"shortcode": "blobcat", "url": f"https://files.{host}/e/blobcat.png",
                    "static_url": f"https://files.{host}/e/blobcat_s.png",
                    "visible_in_picker": True}],
        "fields": [{"name": "Web", "value": f"<a href=\"https://{user}.example\" rel=\"me\">"
                    f"{user}.example</a>", "verified_at": None}],
    }


def _status(rng, n, boost_wrapper=False):
    acc = _account(rng, n)
    host = acc["acct"].split("@")[1]
    user = acc["username"]
    tags = sorted({rng.choice(WORDS).title() for _ in range(rng.randrange(3))})
    mentioned = [_account(rng, n + 1000 + k) for k in range(rng.randrange(3))]
    words = [rng.choice(WORDS) for _ in range(rng.randrange(8, 60))]
    html = "<p>" + "".join(
        f"<span class=\"h-card\"><a href=\"{m['url']}\" class=\"u-url mention\">@<span>"
        f"{m['username']}</span></a></span> " for m in mentioned)
    html += " ".join(words[: len(words) // 2]) + " &amp; " + "é日本😀" * rng.randrange(2)
    html += "</p><p>" + " ".join(words[len(words) // 2:]) + " <a href=\"https://example.org/"
    html += f"{rng.choice(WORDS)}\" rel=\"nofollow noopener\" target=\"_blank\"><span class="
    html += "\"invisible\">https://</span><span class=\"\">example.org/x</span></a>"
    html += "".join(f" <a href=\"https://{host}/tags/{t}\" class=\"mention hashtag\" rel=\"tag\">"
                    f"#<span>{t}</span></a>" for t in tags) + "</p>"
    cw = rng.random() < 0.1
    media = [{"id": str(rng.randrange(10**17)), "type": "image",
              "url": f"https://files.{host}/media/{rng.randrange(10**9)}.png",
              "preview_url": f"https://files.{host}/media/s/{rng.randrange(10**9)}.png",
              "remote_url": None, "text_url": None,
              "meta": {"original": {"width": 1280, "height": 720, "size": "1280x720",
                                    "aspect": 1.7777777777777777}},
              "description": "a photo", "blurhash": "UFBWY:8_0Jxu~qM{t7of4nof%MRj"}
             for _ in range(rng.choice([0, 0, 0, 1, 2]))]
    reply = rng.random() < 0.2
    return {
        "id": TS, "created_at": "2026-12-15T06:00:00.000Z",
        "in_reply_to_id": str(rng.randrange(10**17)) if reply else None,
        "in_reply_to_account_id": str(rng.randrange(10**17)) if reply else None,
        "sensitive": cw, "spoiler_text": "food, spoilers" if cw else "",
        "visibility": rng.choice(["public", "public", "public", "unlisted"]),
        "language": rng.choice(LANGS),
        "uri": f"https://{host}/users/{user}/statuses/{KEY}",
        "url": f"https://{host}/@{user}/{KEY}",
        "replies_count": rng.randrange(5), "reblogs_count": rng.randrange(9),
        "favourites_count": rng.randrange(30), "edited_at": None,
        "content": html, "reblog": None, "application": None, "account": acc,
        "media_attachments": media,
        "mentions": [{"id": m["id"], "username": m["username"], "url": m["url"],
                      "acct": m["acct"]} for m in mentioned],
        "tags": [{"name": t.lower(), "url": f"https://{host}/tags/{t.lower()}"} for t in tags],
        "emojis": [], "card": None, "poll": None,
    }


def template_pool(seed=1):
    """POOL_SIZE envelope templates (text with the TS and KEY holes): 85% creates, 10% boosts
    (the boosted status inside; the dedup key is its URL), 5% edits."""
    rng = random.Random(seed)
    pool = []
    for n in range(POOL_SIZE):
        roll = rng.random()
        st = _status(rng, n)
        event = "update"
        if roll < 0.10:
            booster = _account(rng, n + 5000)
            bhost = booster["acct"].split("@")[1]
            st = {**_status(rng, n + 7000), "id": TS, "content": "", "reblog": st,
                  "account": booster,
                  "uri": f"https://{bhost}/users/{booster['username']}/statuses/b{KEY}/activity",
                  "url": f"https://{bhost}/users/{booster['username']}/statuses/b{KEY}/activity"}
        elif roll < 0.15:
            event = "status.update"
            st["edited_at"] = "2026-12-15T06:01:00.000Z"
        env = {"stream": ["public"], "event": event,
               "payload": json.dumps(st, ensure_ascii=False, separators=(",", ":"))}
        pool.append(json.dumps(env, ensure_ascii=False, separators=(",", ":")))
    return pool


def _unit(seq, salt):
    """A deterministic number in [0, 1) for message `seq`."""
    x = (seq * 0x9E3779B97F4A7C15 + salt * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
    x ^= x >> 31
    x = (x * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
    x ^= x >> 29
    return x / 2**64


def is_shared(seq, share):
    return _unit(seq, 7) < share


class Mix:
    """Message `seq` of instance `index` out of `total`: with probability `share` it is shared by
    the `fanout` instances of its group (same template, same URL), else distinct."""

    def __init__(self, index, total, share, fanout, pool):
        self.index, self.share = index, share
        self.group = index // max(1, fanout)
        self.pool = pool

    def message(self, seq, now_us):
        if is_shared(seq, self.share):
            key = f"s{self.group}x{seq}"
            t = int(_unit(seq, self.group) * len(self.pool))
        else:
            key = f"{self.index}x{seq}"
            t = (self.index * 7 + seq) % len(self.pool)
        sid = str(now_us * 100 + seq % 100)
        return self.pool[t].replace(TS, sid).replace(KEY, key)


def expected_unique(sent, total, share, fanout):
    """Distinct URLs among the messages counted in `sent` (global index -> messages sent)."""
    fanout = max(1, fanout)
    groups = {}
    for index, n in sent.items():
        groups.setdefault(index // fanout, []).append(n)
    shared_below = {}
    unique = 0
    for index, n in sent.items():
        shared = _count_shared(n, share, shared_below)
        unique += n - shared
    for members in groups.values():
        unique += _count_shared(max(members), share, shared_below)
    return unique


def _count_shared(n, share, cache):
    if n not in cache:
        cache[n] = sum(1 for s in range(n) if is_shared(s, share))
    return cache[n]
