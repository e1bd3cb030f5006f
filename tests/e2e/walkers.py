"""The place of a random walk, and the walkers who go through it (test_walk.py)."""

import base64
import collections
import os
import random
import re
import time

import oracle
from engines import no_remote_service, use_player
from harness import exchange, http_time

BAIT = b"BAIT-NOBODY-MAY-SEE-THIS"
SOURCE = b"SOURCE-OF-A-SCRIPT"
LOG_START = b"Starting server: connecting to"
REPORT = re.compile(rb"REPORT<([^>]*)>")
MTIME = 1_500_000_000
FAR_PAST, FAR_FUTURE = MTIME - 500_000_000, 2_100_000_000

SHARED = {b"admin": b"adminpw", b"chief": b"chiefpw"}  # of all walkers: they never get a wrong password

HTML = b"<html><body>%s</body></html>\n"
META = b'<html><head><META  Http-Equiv="Content-Type" content="text/html; charset=UTF-8"></head>%s</html>\n'
LATE_META = b"<html><head>" + b" " * 2_000 + META[12:]

WEB_FILES = [
    b"default.htm", b"hello.htm", b"top.txt", b"top.HTM", b"pic.gif", b"pic.Gif", b"sheet.xls", b"letter.doc", b"a.jar",
    b"b.oxw", b"noext", b"two.dots.htm", b"x.htm.", b"dots...htm", b"sp ace.htm", b"pl+us.htm", b"100%.htm", b"%41.htm",
    b"%2541.htm", b"qu?estion.htm", b"ha#sh.htm", b'quo"te.htm', b"\xe9t\xe9.htm", b"tab\there.htm", b"line\nend.htm",
    b"semi;colon.htm", b"back\\slash.htm", b".hidden", b"reports.htm", b"images.gif", b"x" * 250 + b".htm",
    b"a.b/c", b"a.pl/c.htm", b"dir.pl/default.htm", b"deep/page.htm", b"deep/default.htm", b"deep/er/x.gif",
    b"images/x.gif", b"images/default.htm", b"reportsX/x.htm", b"reports/x.htm", b"reports/shared/x.htm",
    b"Reports/shared/x.htm", b"cgi-bin/page.htm", b"cgi-bin/default.htm", b"%2e%2e/x.htm", b"Content-Length/x.htm",
    b"Content-length:5/x.htm",
    b".../x.htm", b"..x/x.htm",
]
SPECIAL_FILES = {
    b"meta.htm": META % b"meta",
    b"late.htm": LATE_META % b"late",
    b"body.htm": b"x" + META,
    b"meta.gif": META % b"",
    b"empty.htm": b"",
    b"big.htm": b"0123456789" * 5_000,
}
WEB_SCRIPTS = [
    b"run.pl", b"public.pl", b"private.pl", b"Public.pl", b"tools/run.pl", b"tools/public.pl", b"images/run.pl",
    b"reports/shared/x.pl", b"cgi-bin/run.pl", b"h\xe9.pl", b"per%41cent.pl", b"a b.pl", b"tab\t.pl", b"a.b/run.pl",
]
CGI_SCRIPTS = [b"run.pl", b"sub/run.pl", b"public.pl", b"a b.pl", b"pl+us.pl"]
BAITS = [
    b"default.htm", b"bait.htm", b"bait.pl", b"scriptsX.pl", b"scripts.pl", b"scripts/page.htm", b"scripts/default.htm",
    b"oxm_oxx/default.htm", b"oxm_oxx/datfiles/default.htm", b"oxm_oxx/datfiles/x.htm",
    b"oxm_oxx/datfiles/images/x.gif",
    b"oxm_oxx/datfiles/reportsX/x.htm", b"oxm_oxx/datfiles/users/default.htm", b"profiles/default.htm",
    b"ox_script/default.htm",
]
# Paths that lead nowhere or out of what is served.
CLIMBS = [
    b"/../bait.htm", b"/../../bait.htm", b"/..", b"/../", b"/.", b"/./", b"/deep/..", b"/deep/.", b"/reports/..",
    b"/reports/shared/..", b"/reports/shared/.", b"/reports/../users/admin.usr",
    b"/reports/shared/../../users/admin.usr",
    b"/../ox_remote.ini", b"/../ox_remote.log", b"/../ox_remote.err", b"/../oxm_oxx/datfiles/ox_remote.key",
    b"/cgi-bin/../bait.pl", b"/cgi-bin/../../bait.htm", b"/cgi-bin/..", b"/cgi-bin.pl", b"/cgi-binX.pl",
    b"/cgi-bin.pl/x",
    b"/cgi-bin/page.htm", b"/scripts/page.htm", b"/scripts/run.pl", b"/bait.htm", b"/bait.pl", b"/images/x.htm",
    b"/oxm_oxx/datfiles/users/admin.usr", b"/users/admin.usr", b"/ox_remote.key", b"/wwwroot/hello.htm",
    b"/..\\bait.htm",
    b"/hello.htm/", b"/hello.htm/.", b"/hello.htm/..", b"/hello.htm/x", b"/run.pl/", b"/run.pl/x.htm", b"/deep",
    b"/images",
    b"/reports", b"/reports/", b"/reports//", b"/reports//shared/x.htm", b"/reports/./shared/x.htm",
    b"//reports/shared/x.htm",
    b"/./reports/shared/x.htm", b"/reports/shared", b"/reports/.wlp/x.htm", b"/reports/%2e%2e/users/admin.usr",
    b"//", b"///",
    b"/nothing/here/", b"/.wlp", b"/images../bait.htm", b"/reports/shared/..%2f..%2fusers/admin.usr",
    b"/%2e%2e/bait.htm",
    b"/dir.pl", b"/a.pl", b"/none.pl", b"/tools/none.pl", b"/cgi-bin/none.pl", b"/fail.pl", b"/empty.pl",
    b"/tools/fail.pl",
]
ODD_BYTES = b"\x01\t\n\r \"%+.?\x7f\x80\xff"
QUERIES = [
    b"", b"a=b", b"a=%41+b&c=%00%zz?d", b"/../../x", b"username=admin&permissions=1", b"x" * 3_000, b"\xff\x01\x7f",
    b"?",
    b"%0d%0aX: y", b"'\"><script>", b"EXIT",
]
BODIES = [b"x=1&y", b"a\0b", bytes(range(256)), b"\r\n\r\nGET /hello.htm HTTP/1.0\r\n\r\n", b"z" * 40_000,
          b"a\r\nAuthorization: Basic YWRtaW46YWRtaW5wdw==\r\nIf-Modified-Since: Fri, 01 Jan 2038 00:00:00 GMT\r\n"]
AGENTS = [b"User-Agent: walker", b"Host: x", b"Accept: */*", b"Range: bytes=0-10", b"Connection: keep-alive",
          b"X-Forwarded-For: 10.0.0.1", b"Cookie: user=admin", b"Referer: /../../etc/passwd"]


def report_content(folder, name):
    """Says in itself whose profile it is of; the folder's name stands in hexadecimal digits."""
    return HTML % (b"REPORT<%s> %s" % (folder.hex().encode(), name * 20))


# ---------------------------------------------------------------------------------------------------- the installation


class Place:
    """The installation of a walk: what stands on the disk, and the same for the oracle."""

    def __init__(self, site, seed):
        self.site, self.seed, self.failed = site, seed, False
        self.tree = oracle.Tree(os.fsencode(site.root))
        self.users, self.profiles, self.folders = {}, {}, set()
        self.time = int(time.time())
        self.tree.directories |= {b"scripts", b"ox_script", b"oxm_oxx/datfiles/users"}
        for number, name in enumerate(WEB_FILES):
            self.put(oracle.WEB + b"/" + name, HTML % name, MTIME + number)
        for name, content in SPECIAL_FILES.items():
            self.put(oracle.WEB + b"/" + name, content, MTIME)
        for name in WEB_SCRIPTS:
            self.put(oracle.WEB + b"/" + name, oracle.ECHO, MTIME)
        for name in CGI_SCRIPTS:
            self.put(oracle.SCRIPTS + b"/" + name, oracle.ECHO, MTIME)
        for name, text in ((b"fail.pl", oracle.FAIL), (b"empty.pl", oracle.NOTHING), (b"tools/fail.pl", oracle.FAIL)):
            self.put(oracle.WEB + b"/" + name, text, MTIME)
        self.add_baits()
        self.add_user(b"admin", SHARED[b"admin"], 0)
        self.add_user(b"chief", SHARED[b"chief"], 1)
        self.add_user(b"anonymous", b"", 1)
        self.add_profile(b"shared.wlp", b", ")
        self.add_profile(b"public.wlp", b"nobody,anonymous")
        self.add_profile(b"x.htm.wlp", b"w0-alice")
        for folder in (b"shared", b"shared.wlp", b"public", b"Shared", b"stray", b"%41", b"shared\\..\\public"):
            self.add_reports(folder)
        for name, folder in ((b"x.htm", b"x.htm"), (b"default.htm", b"")):  # files beside the profiles' folders
            self.put(oracle.DATA + b"/reports/" + name, report_content(folder, name), MTIME)

    def path(self, name):
        return os.path.join(os.fsencode(self.site.root), name)

    def write(self, name, content):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "wb") as file:
            file.write(content)

    def put(self, name, content, mtime):
        self.write(name, content)
        os.utime(self.path(name), (mtime, mtime))
        self.tree.add(name, content, mtime)

    def add_baits(self):
        """The oracle does not know them, since no request may reach them."""
        for name in BAITS:
            self.write(name, BAIT + b"\n")
        (self.site.scratch / "bait.htm").write_bytes(BAIT)
        with open(self.site.ini, "ab") as file:
            file.write(b"; " + BAIT + b"\n")

    def add_user(self, name, password, permissions):
        self.users[name] = (password, permissions)
        lines = [b"; " + BAIT, b"[UserInfo]", b"username=" + name, b"permissions=%d" % permissions]
        if password:
            lines.append(b"PlaintextPassword=" + password)
        self.site.user_file(f"user{len(self.users)}.usr", b"\n".join([*lines, b""]))

    def add_profile(self, name, users):
        self.write(b"profiles/" + name, b"; " + BAIT + b"\n[Profile]\nUsers=" + users + b"\n")
        self.profiles[name] = oracle.names_in(users)
        self.site.main_ini.write_text("[interface]\nersaddress=127.0.0.1:1\n[defaults]\nprofilesdir=./profiles\n")

    def add_reports(self, folder):
        self.folders.add(folder)
        for name in (b"x.htm", b"default.htm", b"chart.gif", b"deep/er.htm", b"x.pl", b"odd n\xe4me%.htm"):
            self.put(oracle.DATA + b"/reports/" + folder + b"/" + name, report_content(folder, name), MTIME + 5)

    def start(self):
        no_remote_service(self.site)
        use_player(self.site)
        self.site.allow("err", r"User .* locked out for 1 minutes\. Too many failed logins\.")
        self.site.allow("err", r"Reply error reading file - handle = \d+")
        # A script that does not read its input may have ended before that is written.
        self.site.allow("status", r"Unable to transmit query to the scripting engine 32: Broken pipe")
        self.server = self.site.serve()
        key = (self.site.data / "ox_remote.key").read_bytes()
        assert len(key) == 32
        self.forbidden = [BAIT, LOG_START, key, key.hex().encode(), base64.b64encode(key).rstrip(b"=")]


# ----------------------------------------------------------------------------------------------------------- a walker


class Walker:
    def __init__(self, place, number, requests, patient):
        self.place, self.site, self.requests, self.patient = place, place.site, requests, patient
        self.name = b"w%d" % number
        self.shares_long_names = number == 0  # all long names count their failures together
        self.random = random.Random(place.seed * 1_000 + number)
        self.kinds, self.access = collections.Counter(), collections.Counter()
        self.outputs = []
        self.locked_names = collections.Counter()  # how often each was locked out
        self.plan = []  # requests that are to come next
        self.made = 0
        self.furnish()

    def furnish(self):
        place, w = self.place, self.name
        mine = {
            b"alice": (b"secret", 2),
            b"bob": (b"p:a:ss", 0),
            b"carol": (b"\xe9\xff pw", -2),
            b"boss": (b"boss pw", 3),
            b"open": (b"", 0),
            b"ALICE": (b"SECRET", 0),
            b"blank and&permissions=1%+": (b"odd", 4),
            b"\xe9\xe8": (b"high", 0),
            b"'quoted\"": (b"q\"'", 0),
            b"dom\\user": (b"dom", 8),
            b"dyn": (b"dyn", 0),
            b"victim": (b"victim", 0),
        }
        self.mine = {w + b"-" + name: entry for name, entry in mine.items()}
        if self.shares_long_names:
            self.mine[b"l" * 127] = (b"127", 0)
            self.mine[b"l" * 128] = (b"128", 0)
        for name, entry in self.mine.items():
            place.add_user(name, *entry)
        profiles = {
            b"sales.wlp": b"%(w)-alice, %(w)-open,%(w)-\xe9\xe8 ",
            b"open.wlp": b"anonymous,%(w)-carol",
            b"none.wlp": b"",
            b"twice.wlp.wlp": b",, %(w)-bob,,  %(w)-'quoted\"",
            b"a b.wlp": b"%(w)-blank and&permissions=1%+,%(w)-alice ,%(w)-dom\\user",
            b"dyn.wlp": b"%(w)-alice",
            b"gone.wlp": b"%(w)-alice,anonymous",
        }
        self.profile_files = []
        for name, users in profiles.items():
            self.profile_files.append(w + b"-" + name)
            place.add_profile(self.profile_files[-1], users.replace(b"%(w)", w))
        for folder in (b"sales", b"sales.wlp", b"Sales", b"open", b"none", b"twice", b"twice.wlp", b"a b", b"dyn"):
            place.add_reports(w + b"-" + folder)
        place.add_reports(w + b"-gone")

    def begin(self):
        """The oracle takes over when all walkers have furnished the place."""
        self.oracle = oracle.Oracle(self.place.tree, dict(self.place.users), dict(self.place.profiles), self.place.time)
        others = re.compile(rb"w(\d)-")
        own = [name for name in self.place.folders if others.match(name) is None or name.startswith(self.name)]
        self.folders = sorted(own)
        self.targets = [b"/" + name for name in [*WEB_FILES, *SPECIAL_FILES, *WEB_SCRIPTS]]
        self.targets += [b"/cgi-bin/" + name for name in CGI_SCRIPTS]
        self.scripts = [path for path in self.targets if path.endswith(b".pl")]
        names = (b"x.htm", b"", b"chart.gif", b"deep/er.htm", b"x.pl", b"odd n\xe4me%.htm", b"absent.htm", b"deep")
        self.reports = [b"/reports/" + folder + b"/" + name for folder in self.folders for name in names]
        self.reports += [b"/reports/x.htm", b"/reports/"]

    # --- one request

    def walk(self):
        self.begin()
        if self.shares_long_names:
            self.besiege_long_names()
        self.plan += [lambda path=path: self.compose(path) for path in (b"/fail.pl", b"/empty.pl", b"/deep")]
        chief = (b"chief", SHARED[b"chief"])
        for more in (-1, 0, 1, 2):
            self.plan.append(lambda more=more: self.compose(self.fill(b"/deep/page.htm", more), chief, method=b"GET"))
        for line in (b"If-Modified-Since: " + http_time(FAR_FUTURE).encode(), b"X: " + b"x" * 40_000):
            self.plan.append(lambda line=line: b"GET /pic.gif HTTP/1.0\r\n" + line + b"\r\n\r\n")
        while self.made < self.requests and not self.place.failed:
            if self.plan:
                self.ask(self.plan.pop(0)())
            elif self.random.random() < 0.04:
                self.change()
            elif self.random.random() < 0.01:
                self.besiege()
            else:
                self.ask(self.any_request())
            if self.patient and self.made > self.requests // 2:
                self.patient = False
                self.outlast()

    def outlast(self):
        """Stays with some names that are locked out until the minute is over, and looks on while it ends."""
        failures = self.oracle.failures
        names = [name for name in self.locked_names if name in failures and None not in failures[name]][-5:]
        ends = [max(state[1] for state in failures[name]) + oracle.LOCKED_SECONDS for name in names]
        time.sleep(max(0.0, min(ends) - 1 - time.monotonic()))
        while time.monotonic() < max(ends) + 2:
            for name in names:
                password = self.oracle.users.get(name, (b"x", 0))[0]
                self.ask(self.compose(b"/deep/page.htm", (name, password), method=b"GET"))
            time.sleep(0.1)

    def ask(self, data):
        self.made += 1
        try:
            span = oracle.Span()
            # A name of the header in the URL may announce a body that never comes.
            raw = exchange(self.site.port, data, end=oracle.Request(data).incomplete, timeout=60)
            request, answer = self.oracle.judge(data, raw, span.end())
            self.watch(request, raw)
        except (AssertionError, OSError) as error:
            self.place.failed = True
            raise AssertionError(
                f"{error}\n request {data[:9_000]!r}\nthe {self.made}th of walker {self.name.decode()}, "
                f"OX_WALK_SEED={self.place.seed}"
            ) from None
        self.kinds[answer.kind] += 1
        self.access[oracle.access_line(request, answer)] += 1
        if answer.kind == "script":
            self.outputs.append(answer.output)
        if answer.locks:
            self.locked_names[request.user] += 1
        return raw

    def watch(self, request, raw):
        """What holds for every answer, whoever asks and whatever else the rules say."""
        for secret in self.place.forbidden:
            assert secret not in raw, f"{secret!r} was served"
        shown = {bytes.fromhex(match.decode()) for match in REPORT.findall(raw)}
        for folder in shown:
            entry = self.oracle.users.get(request.user)
            known = request.user != b"" and entry is not None and entry[0] in (b"", request.password)
            lists = [self.oracle.profiles[name] for name in (folder, folder + b".wlp") if name in self.oracle.profiles]
            names = [*lists[0], b"admin"] if lists else []
            allowed = b"anonymous" in names or (known and (entry[1] % 2 == 1 or request.user in names))
            assert allowed, f"a report of {folder!r} was served to {request.user!r}"
        if SOURCE in raw:
            raise AssertionError("the text of a script was served")

    # --- what is asked for

    def any_request(self):
        roll = self.random.random()
        if roll < 0.02:
            return self.broken_request()
        if roll < 0.40:
            path = self.random.choice(self.reports)
        elif roll < 0.82:
            path = self.random.choice(self.targets if roll < 0.72 else self.scripts)
        else:
            path = self.random.choice(CLIMBS)
        name = path + b"default.htm" if path.endswith(b"/") else path
        file = self.place.tree.files.get(oracle.WEB + name) or self.place.tree.files.get(oracle.DATA + name)
        return self.compose(self.url(path), self.login_for(), mtime=file[1] if file else MTIME)

    def url(self, path):
        """The path with faults, traps and escapes."""
        pick = self.random
        if pick.random() < 0.3:
            for _ in range(pick.choice((1, 1, 1, 2, 3))):
                path = self.twist(path)
        often = pick.choice((0, 0, 0, 0.05, 0.3, 1))
        always = b" \r\n\0?" + (b"" if pick.random() < 0.2 else b"%")
        url = bytearray()
        for number, byte in enumerate(path):
            if byte in always or (number > 0 and pick.random() < often):
                url += (b"%%%02X" if pick.random() < 0.5 else b"%%%02x") % byte
            else:
                url.append(byte)
        url = bytes(url)
        if pick.random() < 0.02:
            url = self.stretch(url, pick.choice((8_190, 8_191, 8_192, 8_193, 12_000)))
        if pick.random() < 0.15:
            url += b"?" + pick.choice(QUERIES)
        return url

    def twist(self, path):
        pick = self.random
        at = pick.randrange(1, len(path) + 1)
        slash = pick.choice([number for number, byte in enumerate(path) if byte == 0x2F])
        before, behind = path[:slash], path[slash:]
        ways = [
            lambda: before + b"/" + behind,
            lambda: before + b"/." + behind,
            lambda: before + b"/./." + behind,
            lambda: before + b"/.." + behind,
            lambda: before + b"/deep/.." + behind,
            lambda: before + b"/..\\" + behind[1:],
            lambda: before + b"/..." + behind,
            lambda: before + b"/%2e%2e" + behind,
            lambda: path + b"/",
            lambda: path + b"/.",
            lambda: path + b"/..",
            lambda: path + b"/../" + pick.choice(BAITS),
            lambda: path + b".",
            lambda: path + b" ",
            lambda: path + b"\0",
            lambda: path + b"\0.gif",
            lambda: path + b"\0.pl",
            lambda: path + b"\0/../../" + pick.choice(BAITS),
            lambda: path[:at] + b"\0" + path[at:],
            lambda: path[:at] + bytes([pick.choice(ODD_BYTES)]) + path[at:],
            lambda: path[:-1] if len(path) > 1 else path,
            lambda: path[:at] or b"/",
            lambda: path.swapcase(),
            lambda: path + b".pl",
            lambda: path + b".htm",
            lambda: path + b"::$DATA",
            lambda: path + b"~",
            lambda: path.replace(b"/", b"\\"),
            lambda: b"/reports" + path,
            lambda: b"/cgi-bin" + path,
            lambda: b"/images" + path,
            lambda: b"/" + b"./" * pick.choice((3, 1_000, 2_005, 2_010, 2_015, 2_020, 2_025, 2_030, 2_040)) + path[1:],
            lambda: b"/" + b"/" * pick.choice((3, 4_000, 4_010, 4_020, 4_030, 4_040, 4_050, 4_060)) + path[1:],
            lambda: b"/" + b"n" * pick.choice((254, 255, 256, 257)) + path,
            lambda: self.fill(path, pick.choice((-2, -1, 0, 1))),
            lambda: self.fill(path, pick.choice((-2, -1, 0, 1))),
        ]
        twisted = pick.choice(ways)()
        return twisted if twisted.startswith(b"/") else b"/" + twisted

    def fill(self, path, more):
        """The same file under the longest name that the system takes, or almost."""
        start = oracle.DATA if path.startswith(b"/reports/") else oracle.WEB
        length = len(self.place.tree.root + b"/" + start + path + (b"default.htm" if path.endswith(b"/") else b""))
        at = path.rindex(b"/")
        return path[:at] + b"/" * (oracle.PATH_MAX - 1 - length + more) + path[at:]

    def stretch(self, url, length):
        """To a length near the limit, so that it stays the same path where the system can still find it."""
        if len(url) >= length:
            return url
        if self.random.random() < 0.5:
            return url + b"y" * (length - len(url))
        return b"/" * (length - len(url)) + url

    # --- who asks

    def login_for(self):
        """A pair of a name and a password, or None: no login at all."""
        pick = self.random
        roll = pick.random()
        if roll < 0.10:
            return None
        if roll < 0.56:
            return self.right_login()
        if roll < 0.72:
            return pick.choice(list(SHARED.items()))
        if roll < 0.78:
            return b"anonymous", pick.choice((b"", b"x", b"adminpw"))
        if roll < 0.84:
            return self.stranger(), pick.choice((b"", b"secret", b"\xff:x"))
        if roll < 0.86:
            return b"", pick.choice((b"", b"secret"))
        if roll < 0.89 and self.locked_names:
            name = pick.choice(list(self.locked_names)[-20:])
            return name, self.oracle.users.get(name, (b"x", 0))[0]
        return self.wrong_login()

    def right_login(self):
        names = [name for name in self.oracle.users if name in self.mine or name.startswith(self.name + b"-")]
        name = self.random.choice(names)
        return name, self.oracle.users[name][0] or self.random.choice((b"", b"any", b"\xe4"))

    def stranger(self):
        """A name that nobody has, and that is hardly ever used again."""
        number = b"%d" % self.random.randrange(1_000_000)
        form = self.random.choice((
            b"x%(w)-%(n)", b"x%(w)-%(n) admin", b"admin%(w)%(n)", b"x%(w)\n%(n)", b'x"%(w)\t%(n)', b"x%(w)%s%n%(n)",
            b"\xe9%(w)%(n)",
            b"../%(w)%(n)", b"%(w)-alice%(n)", b"x%(w)\\%(n)",
        ))
        if self.shares_long_names and self.random.random() < 0.05:
            form = b"x" * self.random.choice((119, 120, 121, 150)) + b"%(n)"
        return form.replace(b"%(w)", self.name).replace(b"%(n)", number)

    def wrong_login(self):
        """A good name with another password, as long as that locks nobody out: the name is needed."""
        pick = self.random
        names = [name for name in self.oracle.users if name in self.mine or name.startswith(self.name + b"-")]
        name = pick.choice(names)
        if self.oracle.failures_at_most(name, time.monotonic()) >= oracle.FAILURES - 1:
            return self.right_login()
        password = self.oracle.users[name][0]
        wrong = (b"", password + b"x", password[:-1], password.swapcase(), b"adminpw", b" " + password)
        return name, pick.choice(wrong)

    # --- the bytes of a request

    def compose(self, url, login=None, method=None, mtime=MTIME):
        pick = self.random
        method = method or pick.choice(
            (b"GET",) * 12 + (b"HEAD", b"POST", b"POST", b"get", b"G", b"ge", b"P", b"H", b" GET", b"GET ")
        )
        version = pick.choice((b"HTTP/1.0",) * 8 + (b"HTTP/1.1", b"http/0.9", b"HTTP/9.x", b"HTTP/1.1x", b"x",
            b"HTTP/1.0  "))
        lines = [method + b" " + url + b" " + version]
        lines += pick.sample(AGENTS, pick.choice((0, 0, 1, 3)))
        if login is not None:
            lines.append(self.login_header(*login))
        if pick.random() < 0.2:
            lines.append(b"If-Modified-Since: " + self.date(mtime))
        if pick.random() < 0.01:
            lines.append(b"X-Filler: " + b"f" * pick.choice((10_000, 30_000, 32_000)))
        body = b""
        if method.strip() in (b"POST", b"P") and pick.random() < 0.8:
            body = pick.choice(BODIES)
            lines.append(pick.choice((b"Content-Length: %d", b"Content-length: %d", b"Content-Length:%d")) % len(body))
            pick.shuffle(lines[1:])
        return b"\r\n".join([*lines, b"", body])

    def login_header(self, name, password):
        pick = self.random
        text = base64.b64encode(name + b":" + password)
        roll = pick.random()
        if roll < 0.85:
            return b"Authorization: Basic " + text
        forms = [
            b"Authorization: Basic    " + text,
            b"Authorization:Basic " + text,
            b"Authorization: Basic" + text,
            b"Authorization: Basic " + text.rstrip(b"="),
            b"Authorization: Basic " + text + b"!x",
            b"Authorization: Basic " + text + b" x",
            b"Proxy-Authorization: Basic " + text,
            b"authorization: Basic " + text,
            b"Authorization: basic " + text,
            b"Authorization: Digest " + text,
            b"Authorization : Basic " + text,
            b"Authorization: Basic !" + text,
            b"X-Note: Authorization is here\r\nAuthorization: Basic " + text,
            b"Authorization: Basic " + text + b"\r\nAuthorization: Basic YWRtaW46YWRtaW5wdw==",
            b"Authorization: Basic " + base64.b64encode(name + b":" + password + b"\0more"),
        ]
        if name not in SHARED:
            long = (name + b":" + password).ljust(pick.choice((254, 255, 256, 300)), b"p")
            forms += [b"Authorization: Basic " + base64.b64encode(pair) for pair in (name, long)]
        return pick.choice(forms)

    def date(self, mtime):
        pick = self.random
        second = pick.choice((mtime - 1, mtime, mtime, mtime + 1, FAR_PAST, FAR_FUTURE + pick.randrange(60)))
        moment = time.gmtime(second)
        return pick.choice((
            http_time(second), http_time(second), http_time(second),
            time.strftime("%A, %d-%b-%y %H:%M:%S GMT", moment),
            time.strftime("%a %b %d %H:%M:%S %Y", moment),
            http_time(second).upper(), http_time(second)[:-1], "", "yesterday", "Sun, 32 Nov 1994 08:49:37 GMT",
            "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:61:37 GMT", http_time(second) + "; length=12",
        )).encode()

    def broken_request(self):
        pick = self.random
        url = self.url(pick.choice(self.targets))
        login = self.login_header(*self.right_login())
        return pick.choice((
            b"GET " + url + b"\r\n" + login + b"\r\n\r\n",
            b"GET " + url + b"  HTTP/1.0\r\n\r\n",
            b"GET " + url + b" HTTP/1.0 x\r\n\r\n",
            b"GET " + url[1:] + b" HTTP/1.0\r\n\r\n",
            b"GET http://127.0.0.1" + url + b" HTTP/1.0\r\n\r\n",
            b"GETS " + url + b" HTTP/1.0\r\n\r\n",
            pick.choice((b"PUT ", b"DELETE ", b"OPTIONS ", b"TRACE ", b"\xff ")) + url + b" HTTP/1.0\r\n\r\n",
            b"\r\n\r\n",
            b"GET\r\n\r\n",
            b"GET " + url + b" HTTP/1.0\n\r\n\r\n",
            b"GET " + url + b" HTTP/1.0\r\nX: " + b"x" * pick.choice((32_766, 33_000, 60_000)) + b"\r\n\r\n",
        ))

    # --- a name is locked out

    def besiege(self):
        """Wrong passwords until the page comes, and then also the right one."""
        pick = self.random
        victim = pick.choice((self.stranger(), self.stranger(), self.name + b"-victim"))
        password = self.oracle.users.get(victim, (b"guess", 0))[0]
        paths = [b"/deep/page.htm", b"/images/x.gif", b"/tools/run.pl", b"/cgi-bin/run.pl", b"/reports/shared/x.htm",
                 b"/nothing/here", b"/reports/" + self.name + b"-open/x.htm", b"/reports/public/x.htm", b"/hello.htm"]
        for number in range(pick.choice((4, 5, 7))):
            wrong = b"wrong%d" % number
            self.plan.append(lambda wrong=wrong: self.compose(pick.choice(paths), (victim, wrong), method=b"GET"))
        for path in pick.sample(paths, 3):
            self.plan.append(lambda path=path: self.compose(path, (victim, password), method=b"GET"))

    def besiege_long_names(self):
        """Names of 128 bytes and more count their failures together, those of 127 each its own."""
        pages = [b"/deep/page.htm", b"/images/x.gif"]
        names = [b"x" * self.random.choice((128, 129, 200)) for _ in range(4)]
        for name in [*names[:3], b"l" * 127, names[3]]:
            self.plan.append(lambda name=name: self.compose(self.random.choice(pages), (name, b"wrong"), method=b"GET"))
        for login in ((b"l" * 128, b"128"), (b"l" * 127, b"127"), (b"x" * 127, b"x")):
            self.plan.append(lambda login=login: self.compose(pages[0], login, method=b"GET"))

    # --- scripts change users and profiles

    def change(self):
        """One script with one command; what it changed is looked at by the next requests."""
        pick = self.random
        often = [self.new_user, self.other_permissions, self.new_profile]
        seldom = [self.other_password, self.gone_user, self.look_at_user, self.look_at_profile, self.nobody]
        way = pick.choice(often * 2 + seldom)
        command, text, expected = way()
        moves = b"send %d - %s\nanswer\nwrite-answer\n" % (command, text.replace(b"%", b"\\x25"))
        name = b"op-" + self.name + b".pl"
        self.place.write(oracle.WEB + b"/" + name, moves)
        self.made += 1
        data = b"GET /%s HTTP/1.0\r\n\r\n" % name
        span = oracle.Span()
        raw = exchange(self.site.port, data, timeout=60)
        page = oracle.Page("command", expected, oracle.TYPES[b"htm"], dynamic=True)
        if not page.fits(raw, span.end().seconds):
            self.place.failed = True
            raise AssertionError(f"{moves!r}: {raw!r} instead of {expected!r}, OX_WALK_SEED={self.place.seed}")
        self.kinds["command"] += 1
        self.access[oracle.access_line(oracle.Request(data), page)] += 1

    def text(self, **values):
        return b"&".join(key.encode() + b"=" + self.escape(value) for key, value in values.items())

    def escape(self, value):
        value = b"%d" % value if isinstance(value, int) else value
        plain = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
        text = b"".join(bytes([byte]) if byte in plain else b"%%%02X" % byte for byte in value)
        return text.replace(b"%20", b"+") if self.random.random() < 0.5 else text

    def look(self, *logins):
        paths = [b"/tools/run.pl", b"/deep/page.htm", *self.random.sample(self.reports, 2)]
        for login in logins:
            for path in self.random.sample(paths, 2):
                self.plan.append(lambda path=path, login=login: self.compose(path, login, method=b"GET"))

    def changing(self):
        """The users whom scripts may change: the others are needed as they are."""
        made = self.name + b"-new"
        return [name for name in self.oracle.users if name.startswith(made)] + [self.name + b"-dyn"]

    def new_user(self):
        pick = self.random
        name = self.name + b"-new" + pick.choice((b"%d", b"-%d@x.y", b" %d%%41+", b"\xe9%d",
            b".%d'\"")) % pick.randrange(40)
        password = pick.choice((b"pw", b"a&permissions=1", b"x=%41+ y", b"", b"\xe9", b"p" * 100))
        permissions = pick.choice((0, 1, 2, 3, -1, 2147483647))
        text = self.text(username=name, password=password, permissions=permissions)
        self.look((name, password or b"any"))
        return 20, text, self.oracle.add_user(name, password, permissions)

    def gone_user(self):
        name = self.random.choice(self.changing())
        password = self.oracle.users.get(name, (b"", 0))[0]
        answer = self.oracle.delete_user(name)
        if self.oracle.failures_at_most(name, time.monotonic()) < 2:
            self.look((name, password or b"any"))
        return 21, self.text(username=name), answer

    def other_permissions(self):
        name, permissions = self.random.choice(self.changing()), self.random.randrange(4)
        self.look((name, self.oracle.users.get(name, (b"", 0))[0] or b"any"))
        return 23, self.text(username=name, permissions=permissions), self.oracle.change_user(name,
            permissions=permissions)

    def other_password(self):
        name, password = self.random.choice(self.changing()), b"changed%d" % self.random.randrange(1_000)
        old = self.oracle.users.get(name, (b"", 0))[0]
        answer = self.oracle.change_user(name, password=password)
        self.look((name, password))
        if self.oracle.failures_at_most(name, time.monotonic()) < 2:
            self.look((name, old))
        return 23, self.text(username=name, password=password), answer

    def look_at_user(self):
        name = self.random.choice([*self.changing(), self.name + b"-alice", self.name + b"-nobody", b"chief"])
        return 24, self.text(username=name), self.oracle.read_user(name)

    def nobody(self):
        name = self.name + b"-nobody"
        return 23, self.text(username=name, permissions=1, password=b"x"), self.oracle.change_user(name, b"x", 1)

    def new_profile(self):
        """A profile gets other users, or loses its file, or gets it back."""
        pick, w = self.random, self.name
        name = w + pick.choice((b"-dyn.wlp", b"-gone.wlp", b"-open.wlp"))
        names = [w + b"-" + name for name in (b"alice", b"bob", b"carol", b"open", b"dyn", b"new1")]
        users = pick.sample([*names, b"anonymous"], pick.randrange(5))
        value = pick.choice((b",", b", ", b",,", b" ,")).join(users)
        if pick.random() < 0.2:
            names = None
            if os.path.exists(self.place.path(b"profiles/" + name)):
                os.unlink(self.place.path(b"profiles/" + name))
        else:
            names = oracle.names_in(value)
            self.place.write(b"profiles/" + name, b"; " + BAIT + b"\n[Profile]\nUsers=" + value + b"\n")
        answer = self.oracle.refresh_profile(name, names)
        mine = [path for path in self.reports if path.startswith(b"/reports/" + name[:-4] + b"/")]
        for login in (None, self.right_login(), (w + b"-alice", b"secret"), (b"admin", b"adminpw")):
            path = pick.choice(mine)
            self.plan.append(lambda path=path, login=login: self.compose(path, login, method=b"GET"))
        return pick.choice((32, 33, 34, 35)), self.text(profile_id=name), answer

    def look_at_profile(self):
        name = self.random.choice([*self.mine, b"admin", b"chief", b"anonymous", self.name + b"-new1"])
        profile = self.random.choice([*self.profile_files, self.random.choice(self.profile_files)[:-4], b"shared",
            b"none"])
        return 31, self.text(profile_id=profile, username=name), self.oracle.test_profile(name, profile)
