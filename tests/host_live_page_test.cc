// The metrics endpoint's live page as a browser sees it: the page on / is
// self-contained (nothing is loaded from elsewhere) and only reads, its
// figures at /live.json are the metrics' own, and headless Chromium
// (Debian's chromium) loading it against a running host shows every class
// of the shaped direction by name, with a non-zero sent rate for a class
// carrying traffic, read from the page's DOM; it takes a screenshot too
// (kept where KORVO_LIVE_SCREENSHOT names a file).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"

namespace {

using korvo_test::HostProcess;
using korvo_test::run_program;
using korvo_test::RunResult;
using korvo_test::TempDir;

const std::string kSamplePolicy = std::string(KORVO_SOURCE_DIR) + "/examples/policy.yaml";
const std::string kSampleTopology = std::string(KORVO_SOURCE_DIR) + "/examples/topology.yaml";
const char *const kPython = "/usr/bin/python3";
const char *const kCurl = "/usr/bin/curl";
const char *const kChromium = "/usr/bin/chromium";

std::string file_text(const std::string &path) {
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Drives Chromium over its DevTools pipe (file descriptors 3 and 4, one
// JSON message per NUL): opens the page, reads each class row's name and
// sent rate from the DOM once a second until the busy classes show a rate
// (up to 20 s), waits a few seconds more for the chart, takes a
// screenshot, and prints "ROW name bps" per row.  Exit 77 with the reason
// when Chromium cannot run here.
const char *const kDriver = R"PY(import base64, json, os, subprocess, sys, time
url, busy, shot, profile = sys.argv[1], sys.argv[2].split(","), sys.argv[3], sys.argv[4]
r_cmd, w_cmd = os.pipe()
r_ans, w_ans = os.pipe()
def child():
    os.dup2(r_cmd, 3)
    os.dup2(w_ans, 4)
try:
    p = subprocess.Popen(["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                          "--disable-dev-shm-usage", "--remote-debugging-pipe", "--user-data-dir=" + profile,
                          "--window-size=1280,900", url],
                         pass_fds=(3, 4), preexec_fn=child, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
except OSError as e:
    print("SKIPPED: chromium cannot start: %s" % e)
    sys.exit(77)
os.close(r_cmd)
os.close(w_ans)
buf = b""
seq = 0
def call(method, params=None, session=None, timeout=15):
    global buf, seq
    seq += 1
    msg = {"id": seq, "method": method, "params": params or {}}
    if session:
        msg["sessionId"] = session
    os.write(w_cmd, json.dumps(msg).encode() + b"\0")
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        while b"\0" in buf:
            m, buf = buf.split(b"\0", 1)
            a = json.loads(m)
            if a.get("id") == seq:
                if "error" in a:
                    raise RuntimeError("%s: %s" % (method, a["error"]))
                return a["result"]
        chunk = os.read(r_ans, 1 << 20)
        if not chunk:
            raise EOFError("chromium went away")
        buf += chunk
    raise TimeoutError(method + ": no answer")
probe = ("JSON.stringify([...document.querySelectorAll('tr[data-class]')].map(r => [r.dataset.class, "
         "Number(r.querySelector('.sent-rate').dataset.bps), r.closest('section').dataset.direction]))")
status = 0
try:
    try:
        page = None
        for _ in range(100):
            ts = [t for t in call("Target.getTargets")["targetInfos"] if t["type"] == "page"]
            if ts:
                page = ts[0]["targetId"]
                break
            time.sleep(0.1)
    except EOFError:
        print("SKIPPED: chromium exited at start: %s" % p.stderr.read().decode(errors="replace")[-400:])
        sys.exit(77)
    s = call("Target.attachToTarget", {"targetId": page, "flatten": True})["sessionId"]
    def rows():
        v = call("Runtime.evaluate", {"expression": probe, "returnByValue": True}, s)["result"].get("value")
        return json.loads(v or "[]")
    end = time.monotonic() + 20
    while time.monotonic() < end:
        got = {n: b for n, b, d in rows() if d == "simeth0 out"}
        if all(got.get(b, 0) > 0 for b in busy):
            break
        time.sleep(1)
    time.sleep(4)
    png = call("Page.captureScreenshot", {"format": "png"}, s)["data"]
    with open(shot, "wb") as f:
        f.write(base64.b64decode(png))
    for n, b, d in rows():
        print("ROW", d.replace(" ", "_"), n, int(b))
finally:
    try:
        call("Browser.close", timeout=5)
    except Exception:
        pass
    try:
        p.wait(10)
    except Exception:
        p.kill()
)PY";

class LivePageTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *p : {kCurl, kPython}) {
            if (::access(p, X_OK) != 0) {
                std::printf("SKIPPED: %s is missing (tools/setup-deps installs it)\n", p);
                GTEST_SKIP() << p << " is missing";
            }
        }
        host_ = std::make_unique<HostProcess>(
            KORVO_HOST_BIN, file_text(kSampleTopology),
            std::vector<std::string>{"--policy", kSamplePolicy, "--metrics", "127.0.0.1:0"});
        ASSERT_TRUE(host_->ready()) << host_->err_text();
        const std::string &err = host_->err_text();
        const size_t at = err.find("metrics http://127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << err;
        const std::string url = err.substr(at + 8, err.find_first_of(" \n", at + 8) - at - 8);
        base_ = url.substr(0, url.rfind("/metrics"));
    }
    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->stop(), 0) << host_->err_text().substr(0, 4000);
        }
    }
    RunResult curl(const std::string &path, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {kCurl, "-sS", "--max-time", "10"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(base_ + path);
        return run_program(argv);
    }

    TempDir dir_;
    std::unique_ptr<HostProcess> host_;
    std::string base_;  // http://127.0.0.1:PORT
};

// The page names no other origin and loads nothing by address (no src,
// href, @import or url() outside the page), says so in its security
// policy, and has no form or method that would send anything; its figures
// are the metrics' own, by class, and other methods are refused.
TEST_F(LivePageTest, ThePageIsSelfContainedAndItsFiguresAreTheMetrics) {
    RunResult page = curl("/", {"-i"});
    ASSERT_EQ(page.status, 0) << page.err;
    EXPECT_NE(page.out.find("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"),
              std::string::npos)
        << page.out.substr(0, 400);
    EXPECT_NE(page.out.find("Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
                            "style-src 'unsafe-inline'; connect-src 'self';"),
              std::string::npos);
    const std::string body = page.out.substr(page.out.find("\r\n\r\n") + 4);
    for (const std::regex &outside : {std::regex(R"((src|href)\s*=)"), std::regex(R"(@import|url\s*\()"),
                                      std::regex(R"(<form|<link|<iframe|method\s*:)"),
                                      std::regex(R"(https?://(?!www\.w3\.org/2000/svg))")}) {
        EXPECT_FALSE(std::regex_search(body, outside)) << body.substr(0, 200);
    }
    EXPECT_NE(body.find("fetch(\"/live.json\""), std::string::npos);

    // The JSON and the metrics page a moment apart, once the daemon has
    // read the classes: the same classes, with the same configuration and
    // labels, and counters no lower.
    RunResult metrics, json;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         std::chrono::steady_clock::now() < until;) {
        metrics = curl("/metrics");
        json = curl("/live.json", {"-i"});
        ASSERT_EQ(json.status, 0) << json.err;
        if (json.out.find("\"name\":\"voice\"") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_NE(json.out.find("Content-Type: application/json\r\n"), std::string::npos);
    const std::string check = R"PY(import json, sys
from prometheus_client.parser import text_string_to_metric_families
j = json.loads(open(sys.argv[1], newline="").read().split("\r\n\r\n", 1)[1])
m = {}
for f in text_string_to_metric_families(open(sys.argv[2]).read()):
    for s in f.samples:
        l = s.labels
        if "class" in l:
            m[(s.name, l["interface"], l["direction"], l["class"])] = (s.value, l["parent"], l["leaf"])
bad = []
for c in j["classes"]:
    k = (c["interface"], c["direction"], c["name"])
    for name, field, exact in (("korvo_class_rate_bits_per_second", "rate_bps", True),
                               ("korvo_class_max_bits_per_second", "max_bps", True),
                               ("korvo_class_bytes_total", "bytes", False),
                               ("korvo_class_drop_bytes_total", "drop_bytes", False)):
        v, parent, leaf = m[(name,) + k]
        if (exact and v != c[field]) or (not exact and c[field] < v) or parent != c["parent"] or \
                leaf != ("true" if c["leaf"] else "false"):
            bad.append((name, k, v, c[field]))
print(len(j["classes"]), sorted(c["name"] for c in j["classes"] if c["direction"] == "out"),
      all(c["polled_s"] > 0 for c in j["classes"]), [l["name"] for l in j["links"]], bad)
)PY";
    RunResult p = run_program({kPython, dir_.write("check.py", check), dir_.write("live.json", json.out),
                               dir_.write("metrics.txt", metrics.out)});
    ASSERT_EQ(p.status, 0) << p.err << json.out;
    EXPECT_EQ(p.out,
              "6 ['bulk', 'other', 'root', 'voice', 'web'] True ['simeth0', 'simeth1', 'simeth2'] []\n");

    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *path;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"HEAD of the page", {"-I"}, "/", "HTTP/1.1 200 OK"},
        {"HEAD of the figures", {"-I"}, "/live.json", "HTTP/1.1 200 OK"},
        {"POST to the page", {"-i", "-X", "POST", "-d", ""}, "/", "HTTP/1.1 405"},
        {"POST to the figures", {"-i", "-X", "POST", "-d", ""}, "/live.json", "HTTP/1.1 405"},
        {"another file", {"-i"}, "/live.js", "HTTP/1.1 404"},
    };
    for (const Case &c : cases) {
        RunResult r = curl(c.path, c.args);
        EXPECT_EQ(r.out.rfind(c.status, 0), 0u) << c.what << ": " << r.out.substr(0, 200);
    }
}

// The Grafana dashboard in examples/ asks only for series the page has,
// by labels those series carry.
TEST_F(LivePageTest, TheDashboardAsksOnlyForSeriesAndLabelsThePageHas) {
    RunResult metrics;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         std::chrono::steady_clock::now() < until;) {
        metrics = curl("/metrics");
        if (metrics.out.find("class=\"voice\"") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string check = R"PY(import json, re, sys
from prometheus_client.parser import text_string_to_metric_families
labels = {}
for f in text_string_to_metric_families(open(sys.argv[2]).read()):
    for s in f.samples:
        labels.setdefault(s.name, set()).update(s.labels)
d = json.load(open(sys.argv[1]))
asked, missing = 0, []
for p in d["panels"]:
    for t in p["targets"]:
        for name, sel in re.findall(r"\b((?:korvo|process)_[a-z_]+)(?:\{([^}]*)\})?", t["expr"]):
            asked += 1
            if name not in labels:
                missing.append(name)
                continue
            for l in re.findall(r"([a-z_]+)\s*=~?", sel):
                if l != "job" and l not in labels[name]:
                    missing.append(name + "{" + l + "}")
print(asked >= 18, missing)
)PY";
    RunResult p = run_program({kPython, dir_.write("dash.py", check),
                               std::string(KORVO_SOURCE_DIR) + "/examples/grafana-dashboard.json",
                               dir_.write("metrics.txt", metrics.out)});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "True []\n");
}

// Chromium shows the tree of the shaped direction and the sent rates of
// the classes that carry traffic; the idle default class stays at 0.
TEST_F(LivePageTest, ChromiumShowsTheClassesAndTheirSentRates) {
    if (::access(kChromium, X_OK) != 0) {
        std::printf("SKIPPED: %s is missing (tools/setup-deps installs Debian's chromium)\n", kChromium);
        GTEST_SKIP() << kChromium << " is missing";
    }
    const std::string shot = dir_.path() + "/live-page.png";
    RunResult r = run_program({kPython, dir_.write("drive.py", kDriver), base_ + "/", "voice,web,bulk,root",
                               shot, dir_.path() + "/profile"},
                              std::chrono::seconds(90));
    if (r.status == 77) {
        std::printf("%s", r.out.c_str());
        GTEST_SKIP() << r.out;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, long> out_rows;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string kind, dir, name;
        long bps = 0;
        if (w >> kind >> dir >> name >> bps && kind == "ROW" && dir == "simeth0_out") {
            out_rows[name] = bps;
        }
    }
    ASSERT_EQ(out_rows.size(), 5u) << r.out;
    // voice is a constant 3 Mbit/s within its rate; web and bulk are
    // greedy and held near their max; root carries them all.
    EXPECT_GT(out_rows["voice"], 2'500'000) << r.out;
    EXPECT_LT(out_rows["voice"], 3'500'000) << r.out;
    EXPECT_GT(out_rows["web"], 0) << r.out;
    EXPECT_GT(out_rows["bulk"], 0) << r.out;
    EXPECT_GT(out_rows["root"], out_rows["voice"]) << r.out;
    EXPECT_EQ(out_rows["other"], 0) << r.out;
    // A PNG of the window.
    std::ifstream f(shot, std::ios::binary);
    std::string head(8, '\0');
    f.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
    EXPECT_GT(std::filesystem::file_size(shot), 20'000u);
    if (const char *keep = std::getenv("KORVO_LIVE_SCREENSHOT"); keep != nullptr && *keep != '\0') {
        std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
    }
}

}  // namespace
