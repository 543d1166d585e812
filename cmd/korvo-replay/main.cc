// korvo-replay: what-if replay of a capture through a policy.  See
// replay.h for how the kernel is run and the packets are followed.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "replay.h"

namespace {

// Turns the command line into an Options, hands it to run_replay(), then writes the requested
// files and prints the summary table from the Result it filled. Options are checked as they are
// met, so a bad value ends the program with status 1 before any replay starts, while --help and
// --version end it with 0 at their place in the line. Rules that span several options wait until
// all are parsed. The replay's status becomes the exit status unless writing a file fails, which
// makes it 1.
constexpr const char *kProg = "korvo-replay";

void usage(FILE *out) {
    std::fprintf(
        out,
        "usage: %s CAPTURE POLICY [--link RATE] [--until SECONDS] [--speed N | --as-fast-as-possible]\n"
        "       [--plot FILE.svg] [--csv FILE] [--json FILE] [--interval SECONDS]\n"
        "       [--on-error stop|skip] [--interface NAME] [--verbose]\n"
        "       %s --help | --version\n"
        "\n"
        "Replays a pcap capture through a korvo policy on a simulated link, in virtual\n"
        "time, and tells per class what it offered, sent, dropped and how long its\n"
        "packets waited.  The policy is loaded as 'korvoctl load' loads it; its outbound\n"
        "direction of the interface replayed shapes the capture's packets.\n"
        "\n"
        "  --link RATE          line rate of the simulated link, bit/s with k/M/G (100M)\n"
        "  --until SECONDS      replay only the capture's first SECONDS\n"
        "  --speed N            run the virtual clock at N times real time\n"
        "  --as-fast-as-possible  as fast as the CPU allows (the default)\n"
        "  --interval SECONDS   length of one step of the time series (1)\n"
        "  --csv FILE           the time series as CSV, one row per interval and class\n"
        "  --json FILE          the time series and the summary as JSON\n"
        "  --plot FILE.svg      a plot of each class's sent rate, rate, maximum and drops\n"
        "  --on-error stop|skip at a bad record: stop there (exit 1; the outputs hold what\n"
        "                       was replayed), or skip it and go on (stop is the default)\n"
        "  --interface NAME     the policy's interface that stands for the link (default:\n"
        "                       the first with an outbound direction)\n"
        "  --verbose            tell the packets per second of the replay at the end\n"
        "\n"
        "The summary table goes to standard output; rates count frames with their\n"
        "14-byte MAC header, as korvo charges them.\n",
        kProg, kProg);
}

// Reads a decimal number with at most one suffix, so "2.5M" gives 2500000, while "2.5Mb" fails on
// the leftover character and a lower-case "m" is no suffix. *v may already be overwritten with 0
// when a tiny rate such as "0.4" is refused, so callers must not use it after false.
bool parse_rate(const char *s, uint64_t *v) {
    char *end = nullptr;
    errno = 0;
    double x = std::strtod(s, &end);
    // Written as !(x > 0) so that NaN is refused together with zero and negative numbers.
    if (end == s || errno != 0 || !(x > 0)) {
        return false;
    }
    double m = 1;
    if (*end == 'k' || *end == 'K') {
        m = 1e3;
        end++;
    } else if (*end == 'M') {
        m = 1e6;
        end++;
    } else if (*end == 'G') {
        m = 1e9;
        end++;
    }
    // The limit also catches infinity and keeps the product well within what llround can return;
    // exactly 1000G still passes.
    if (*end != '\0' || x * m > 1e12) {
        return false;
    }
    *v = static_cast<uint64_t>(std::llround(x * m));
    return *v > 0;
}

// The whole string must be a number, so "5s" is refused, and *v is left alone on failure. The
// ceiling of 1e7 is about 115 days when the value is a time; --speed uses the same parser and so
// gets the same ceiling for its factor.
bool parse_seconds(const char *s, double *v, bool allow_zero) {
    char *end = nullptr;
    errno = 0;
    double x = std::strtod(s, &end);
    if (end == s || *end != '\0' || errno != 0 || !std::isfinite(x) || x < 0 || (!allow_zero && x == 0) ||
        x > 1e7) {
        return false;
    }
    *v = x;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    korvo_replay::Options o;
    std::string csv, json, plot;
    bool verbose = false;
    // Long options without a short form get codes from 256 up, beyond any character, so they
    // cannot collide with 'h' or 'v' in the switch.
    enum {
        OPT_LINK = 256,
        OPT_UNTIL,
        OPT_SPEED,
        OPT_AFAP,
        OPT_PLOT,
        OPT_CSV,
        OPT_JSON,
        OPT_INTERVAL,
        OPT_ON_ERROR,
        OPT_IFACE,
        OPT_VERSION
    };
    static const option opts[] = {
        {"link", required_argument, nullptr, OPT_LINK},
        {"until", required_argument, nullptr, OPT_UNTIL},
        {"speed", required_argument, nullptr, OPT_SPEED},
        {"as-fast-as-possible", no_argument, nullptr, OPT_AFAP},
        {"plot", required_argument, nullptr, OPT_PLOT},
        {"csv", required_argument, nullptr, OPT_CSV},
        {"json", required_argument, nullptr, OPT_JSON},
        {"interval", required_argument, nullptr, OPT_INTERVAL},
        {"on-error", required_argument, nullptr, OPT_ON_ERROR},
        {"interface", required_argument, nullptr, OPT_IFACE},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    bool speed_set = false, afap = false;
    // Silences getopt's own messages; the default branch below prints them under the program's
    // name instead.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "hv", opts, nullptr)) != -1) {
        // Null for options that take no argument, so only the cases declared with
        // required_argument may use it.
        const char *a = optarg;
        switch (c) {
            case 'h':
                usage(stdout);
                return 0;
            case OPT_VERSION:
                std::printf("%s %s\n", kProg, KORVO_VERSION);
                return 0;
            case 'v':
                verbose = true;
                break;
            case OPT_LINK:
                if (!parse_rate(a, &o.link_bps)) {
                    std::fprintf(stderr, "%s: --link: '%s' is not a rate (bit/s, e.g. 100M)\n", kProg, a);
                    return 1;
                }
                break;
            case OPT_UNTIL:
                if (!parse_seconds(a, &o.until_s, false)) {
                    std::fprintf(stderr, "%s: --until: '%s' is not a positive number of seconds\n", kProg, a);
                    return 1;
                }
                break;
            case OPT_SPEED:
                if (!parse_seconds(a, &o.speed, false)) {
                    std::fprintf(stderr, "%s: --speed: '%s' is not a positive factor\n", kProg, a);
                    return 1;
                }
                // Recorded separately because o.speed alone does not tell whether the user gave
                // the option.
                speed_set = true;
                break;
            case OPT_AFAP:
                afap = true;
                break;
            case OPT_PLOT:
                plot = a;
                break;
            case OPT_CSV:
                csv = a;
                break;
            case OPT_JSON:
                json = a;
                break;
            case OPT_INTERVAL:
                // The second test relies on the first having stored the value: "0.0000005" parses
                // as a positive number but is below the 1 us minimum.
                if (!parse_seconds(a, &o.interval_s, false) || o.interval_s < 1e-6) {
                    std::fprintf(stderr, "%s: --interval: '%s' is not a number of seconds of at least 1 us\n",
                                 kProg, a);
                    return 1;
                }
                break;
            case OPT_ON_ERROR:
                if (std::strcmp(a, "stop") == 0) {
                    o.on_error = korvo_replay::OnError::stop;
                } else if (std::strcmp(a, "skip") == 0) {
                    o.on_error = korvo_replay::OnError::skip;
                } else {
                    std::fprintf(stderr, "%s: --on-error: '%s' is neither stop nor skip\n", kProg, a);
                    return 1;
                }
                break;
            case OPT_IFACE:
                o.iface = a;
                break;
            default:
                if (optopt != 0) {
                    std::fprintf(stderr, "%s: option '%s' needs a value\n", kProg, argv[optind - 1]);
                } else {
                    std::fprintf(stderr, "%s: unknown option '%s'\n", kProg, argv[optind - 1]);
                }
                usage(stderr);
                return 1;
        }
    }
    // Checked after the loop so that the order of the two options does not matter. The afap flag
    // serves only this test; it is not passed on to the replay.
    if (speed_set && afap) {
        std::fprintf(stderr, "%s: --speed and --as-fast-as-possible exclude each other\n", kProg);
        return 1;
    }
    // GNU getopt_long by default moves operands behind the options, so the capture and the policy
    // may stand before, between or after them; exactly two must be left.
    if (argc - optind != 2) {
        std::fprintf(stderr, "%s: give a capture and a policy\n", kProg);
        usage(stderr);
        return 1;
    }
    o.capture = argv[optind];
    o.policy = argv[optind + 1];
    // Progress is asked for only when standard error is a terminal, which keeps it out of
    // redirected logs.
    o.progress = isatty(STDERR_FILENO) != 0;

    korvo_replay::Result r;
    int status = korvo_replay::run_replay(o, &r);
    // A failed status alone does not end the program here. If the replay broke off after some
    // packets and filled the summary, the files and the table are still produced and the failing
    // status is kept for the exit.
    if (r.summary.empty() && status != 0) {
        return status;  // nothing was replayed: the message said why
    }
    std::string err;
    // The writers run in the order CSV, JSON, plot, and the first failure stops the chain: if the
    // CSV cannot be written, the other two are not attempted. The table below is printed all the
    // same.
    if ((!csv.empty() && !korvo_replay::write_csv(r, csv, &err)) ||
        (!json.empty() && !korvo_replay::write_json(r, json, &err)) ||
        (!plot.empty() && !korvo_replay::write_svg(r, plot, &err))) {
        std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
        status = 1;
    }
    std::fputs(korvo_replay::summary_table(r).c_str(), stdout);
    // Flushed before the line on standard error, so that the table comes first when both streams
    // go to the same place.
    std::fflush(stdout);
    if (verbose) {
        // The rate is packets fed over real time, not capture time: 50000 packets in 2 s print as
        // 25000 packets/s. A measured time of zero prints 0 rather than dividing by it.
        std::fprintf(stderr, "%s: %llu packets in %.3f s of real time: %.0f packets/s\n", kProg,
                     static_cast<unsigned long long>(r.counts.fed), r.wall_s,
                     r.wall_s > 0 ? static_cast<double>(r.counts.fed) / r.wall_s : 0.0);
    }
    return status;
}
