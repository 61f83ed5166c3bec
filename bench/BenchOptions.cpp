/*
 * Turns quorvex-bench's command line into a BenchOptions, printing the usage text on request and
 * resolving the effective baseline duration. Parsing runs in three passes over the words: the
 * --short and --long presets are applied first, then each option is handled in order, and finally
 * the combinations are checked. Valued options are looked up in a table that pairs each one with a
 * setter bound to its field and range and with a hint used in the error text. Nothing reaches
 * `out` unless every step succeeds.
 */
#include "BenchOptions.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <type_traits>
#include <vector>

namespace quorvex::bench {

namespace {

bool ParseDouble(const std::string& text, double low, double high, double& out) {
  // Needed because strtod on an empty string returns 0 with `end` already at the terminator, which
  // would otherwise pass as a valid 0.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // *end != 0 rejects trailing text such as "10s"; isfinite rejects "inf" and "nan"; errno catches
  // values out of the double's range.
  if (errno != 0 || *end != 0 || !std::isfinite(value) || value < low || value > high) return false;
  out = value;
  return true;
}

bool ParseInt(const std::string& text, long low, long high, long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Base 10, so "0x10" fails: strtol stops at the 'x', and the check on *end rejects it.
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || value < low || value > high) return false;
  out = value;
  return true;
}

void ApplyPreset(const std::string& name, BenchOptions& o) {
  // Sets only the fields listed for each preset; every other field keeps its default or its
  // explicit value.
  o.preset = name;
  if (name == "short") {
    // A smoke run: a few seconds at a rate the server is expected to carry.
    o.devices = 200;
    o.gateways = 2;
    o.rate = 20;
    o.seconds = 5;
    o.confirmed = 0.25;
    o.drain = 3;
    o.baselineSeconds = 5;
    o.sampleMs = 500;
  } else if (name == "long") {
    // A soak: ten minutes of steady load that a sound server carries whole
    // (below the application-server forwarding rate), memory sampled every
    // 5 s; raise --rate to soak it under overload.
    o.devices = 20000;
    o.gateways = 4;
    o.rate = 1000;
    o.seconds = 600;
    o.confirmed = 0.1;
    o.drain = 5;
    o.baselineSeconds = 10;
    o.sampleMs = 5000;
  }
}

}  // namespace

double BaselineSeconds(const BenchOptions& options) {
  // An explicit value is capped at the load's length: baselineSeconds 30 with seconds 5 gives 5.
  // An explicit 0 gives 0, which means no baseline.
  if (options.baselineSeconds >= 0) return std::min(options.baselineSeconds, options.seconds);
  // The negative default becomes min(D, 10): seconds 600 gives 10, seconds 5 gives 5.
  return std::min(options.seconds, 10.0);
}

void PrintUsage(FILE* out) {
  fprintf(out,
          "Usage: quorvex-bench [--short | --long] [options]\n"
          "\n"
          "Load instrument for quorvex-server (or the operator window program, --window):\n"
          "prepares a fresh data directory with N ABP devices, starts the server, drives it\n"
          "from G simulated gateways over loopback and prints one report (throughput,\n"
          "PUSH_ACK latency, confirmed-reply timing, posts to the application server,\n"
          "server memory, a UDP echo baseline, and loss checks).\n"
          "It exits 0 whatever the numbers are; 1 when it could not run, 2 on a bad option.\n"
          "\n"
          "  --short              a few seconds at small numbers (smoke run)\n"
          "  --long               a ten-minute soak\n"
          "  --devices N          ABP devices in the database (default 2000)\n"
          "  --gateways G         simulated gateways, each pulling first (default 4)\n"
          "  --rate R             uplinks per second, open-loop (default 1000)\n"
          "  --seconds D          duration of the load (default 10)\n"
          "  --confirmed F        fraction of uplinks sent confirmed, 0..1 (default 0.1)\n"
          "  --server PATH        quorvex-server to start (default: the one of this build)\n"
          "  --window             start the operator window program instead (quorvex of this\n"
          "                       build, or --server PATH) with --start --loop-stats, on Qt's\n"
          "                       offscreen platform unless QT_QPA_PLATFORM is set; the report\n"
          "                       adds its event-loop delay and checks its p99 is under 50 ms\n"
          "  --server-arg ARG     one more argument for the started server, after its own\n"
          "                       (repeat for more), e.g. --server-arg --log-keep --server-arg 20000\n"
          "  --keep-data          keep the data directory (database, server output)\n"
          "  --no-forward         the application has no server URL: uplinks are not posted\n"
          "                       (measures the radio path alone)\n"
          "  --other-app MODE     a second application whose server misbehaves: slow (answers\n"
          "                       after --other-delay-ms, default 6000) or refuse (refuses\n"
          "                       connections); it takes --other-share of the devices (default\n"
          "                       0.5); the report shows both applications' posts apart\n"
          "  --data-dir DIR       data directory to use instead of a fresh temporary one\n"
          "  --threads T          sender threads (default 2)\n"
          "  --drain S            seconds to wait for late answers after the load (default 3)\n"
          "  --baseline-seconds S duration of the echo baseline (default min(D, 10); 0: none)\n"
          "  --sample-ms MS       interval of the server memory samples (default 1000)\n"
          "  --clear-rows N       fill the packet log with N rows before the load and clear it with\n"
          "                       quorvex-admin log clear --yes during it (the LOGTBL check then\n"
          "                       counts the run's rows the clearing took as missing)\n"
          "  --clear-at S         seconds into the load to start the clearing (default 2)\n"
          "  --backup-at S        run quorvex-admin backup S seconds into the load\n"
          "  --admin PATH         quorvex-admin to run (default: the one of this build)\n"
          "\n"
          "Against a server that is already running:\n"
          "  quorvex-bench --prepare-only --data-dir DIR [--devices N] [--http-port P]\n"
          "      writes the benchmark application and devices into DIR's database; then start\n"
          "      quorvex-server --data-dir DIR --port PORT (it loads applications at start) and run\n"
          "  quorvex-bench --connect PORT --data-dir DIR [--pid PID] [options]\n"
          "      drives that server; the application server listens on the port stored in the\n"
          "      database; memory figures need --pid (otherwise the process is looked up by\n"
          "      its command line); the server is not stopped, the checks read the live database.\n");
}

ParseOutcome ParseOptions(int argc, char** argv, BenchOptions& out, std::string& error) {
  // argv[0], the program name, is left out.
  std::vector<std::string> args(argv + 1, argv + argc);
  BenchOptions o;
  // Presets first, so that explicit options override them in any order.
  for (const std::string& arg : args) {
    if (arg == "--short") ApplyPreset("short", o);
    if (arg == "--long") ApplyPreset("long", o);
  }
  // Also counts repeats, so "--short --short" is refused too.
  if (std::count(args.begin(), args.end(), "--short") + std::count(args.begin(), args.end(), "--long") > 1) {
    error = "give at most one of --short and --long";
    return ParseOutcome::Error;
  }

  using Setter = std::function<bool(const std::string&)>;
  // Each setter holds a reference into `o`, which stays alive for the whole parse. The value is
  // range-checked as a long and only then cast to the field's own type (uint32_t, uint64_t or
  // int), so the cast never truncates.
  auto count = [](auto& field, long low, long high) {
    return Setter([&field, low, high](const std::string& v) {
      long value = 0;
      if (!ParseInt(v, low, high, value)) return false;
      field = static_cast<std::remove_reference_t<decltype(field)>>(value);
      return true;
    });
  };
  // ParseDouble writes the field only when the value is accepted, so a rejected value leaves the
  // field as it was.
  auto real = [](double& field, double low, double high) {
    return Setter([&field, low, high](const std::string& v) { return ParseDouble(v, low, high, field); });
  };
  auto text = [](std::string& field) {
    // The field is assigned before the empty check; on failure the whole `o` is dropped, so the
    // stray empty value never reaches `out`.
    return Setter([&field](const std::string& v) {
      field = v;
      return !v.empty();
    });
  };
  // Each entry's second part is the hint shown both when the value is missing and when it is bad.
  const std::map<std::string, std::pair<Setter, const char*>> valued = {
      {"--devices", {count(o.devices, 1, 1000000), "a count from 1 to 1000000"}},
      {"--gateways", {count(o.gateways, 1, 256), "a count from 1 to 256"}},
      {"--rate", {real(o.rate, 0.1, 1000000), "uplinks per second, 0.1 to 1000000"}},
      {"--seconds", {real(o.seconds, 0.5, 3000), "seconds, 0.5 to 3000"}},
      {"--confirmed", {real(o.confirmed, 0, 1), "a fraction from 0 to 1"}},
      {"--server", {text(o.server), "a path"}},
      {"--connect", {count(o.connectPort, 1, 65535), "a UDP port"}},
      {"--data-dir", {text(o.dataDir), "a directory"}},
      {"--pid", {count(o.pid, 1, 1 << 30), "a process id"}},
      {"--http-port", {count(o.httpPort, 1, 65535), "a TCP port"}},
      {"--threads", {count(o.threads, 1, 64), "a count from 1 to 64"}},
      {"--drain", {real(o.drain, 0, 600), "seconds, 0 to 600"}},
      {"--baseline-seconds", {real(o.baselineSeconds, 0, 3000), "seconds, 0 to 3000"}},
      {"--sample-ms", {count(o.sampleMs, 50, 600000), "milliseconds, 50 to 600000"}},
      {"--other-app", {text(o.otherApp), "slow or refuse"}},
      {"--other-share", {real(o.otherShare, 0.01, 0.99), "a fraction from 0.01 to 0.99"}},
      {"--other-delay-ms", {count(o.otherDelayMs, 0, 600000), "milliseconds, 0 to 600000"}},
      {"--clear-rows", {count(o.clearRows, 0, 100000000), "a count from 0 to 100000000"}},
      {"--clear-at", {real(o.clearAt, 0, 3000), "seconds, 0 to 3000"}},
      {"--backup-at", {real(o.backupAt, 0, 3000), "seconds, 0 to 3000"}},
      {"--admin", {text(o.admin), "a path"}},
  };

  // Options are handled left to right, so a bad option placed before --help is reported instead of
  // the help text.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return ParseOutcome::Help;
    // Already applied in the first pass.
    if (arg == "--short" || arg == "--long") continue;
    if (arg == "--keep-data") {
      o.keepData = true;
      continue;
    }
    if (arg == "--no-forward") {
      o.noForward = true;
      continue;
    }
    if (arg == "--window") {
      o.window = true;
      continue;
    }
    if (arg == "--server-arg") {
      if (i + 1 >= args.size()) {
        error = "--server-arg needs a value (one argument for the server)";
        return ParseOutcome::Error;
      }
      // The next word is taken as-is even when it starts with "--", which is what lets options be
      // passed through to the server.
      o.serverArgs.push_back(args[++i]);
      continue;
    }
    if (arg == "--prepare-only") {
      o.prepareOnly = true;
      continue;
    }
    const auto found = valued.find(arg);
    if (found == valued.end()) {
      error = "unknown option '" + arg + "'";
      return ParseOutcome::Error;
    }
    if (i + 1 >= args.size()) {
      error = arg + " needs a value (" + found->second.second + ")";
      return ParseOutcome::Error;
    }
    // The value is always the next word, whatever it looks like.
    const std::string& value = args[++i];
    if (!found->second.first(value)) {
      error = "bad value '" + value + "' for " + arg + ": give " + found->second.second;
      return ParseOutcome::Error;
    }
  }

  // From here on, rules that single options cannot express: combinations that are missing
  // something or exclude each other.
  if ((o.prepareOnly || o.connectPort != 0) && o.dataDir.empty()) {
    error = o.prepareOnly ? "--prepare-only needs --data-dir" : "--connect needs --data-dir (the server's)";
    return ParseOutcome::Error;
  }
  if (o.prepareOnly && o.connectPort != 0) {
    error = "--prepare-only and --connect exclude each other";
    return ParseOutcome::Error;
  }
  if (o.window && (o.connectPort != 0 || o.prepareOnly)) {
    error = "--window starts the window program itself; it excludes --connect and --prepare-only";
    return ParseOutcome::Error;
  }
  if (!o.serverArgs.empty() && o.connectPort != 0) {
    error = "--server-arg is for a server this tool starts; it excludes --connect";
    return ParseOutcome::Error;
  }
  // Checked here rather than in the setter, because the setter only rejects an empty string.
  if (!o.otherApp.empty() && o.otherApp != "slow" && o.otherApp != "refuse") {
    error = "bad value '" + o.otherApp + "' for --other-app: give slow or refuse";
    return ParseOutcome::Error;
  }
  // The second application needs application servers that this tool starts itself, which a
  // --connect server, --prepare-only or --no-forward does not give it.
  if (!o.otherApp.empty() && (o.connectPort != 0 || o.prepareOnly || o.noForward)) {
    error = "--other-app needs this tool's own application servers; it excludes --connect, --prepare-only and "
            "--no-forward";
    return ParseOutcome::Error;
  }
  if (o.pid != 0 && o.connectPort == 0) {
    error = "--pid is for --connect (a server this tool starts is measured anyway)";
    return ParseOutcome::Error;
  }
  // Per-uplink bookkeeping is kept in memory and stamped in 32-bit microseconds.
  if (o.rate * o.seconds > 20e6) {
    error = "rate x seconds is above 20 million uplinks; shorten the run";
    return ParseOutcome::Error;
  }
  // Checked on the sum, so two values that each pass their own range can still fail: seconds 3000
  // plus drain 600 is 3600.
  if (o.seconds + o.drain > 3500) {
    error = "seconds + drain must stay below 3500";
    return ParseOutcome::Error;
  }
  // The only place `out` is written, so callers see either a complete, checked set of options or
  // none at all.
  out = o;
  return ParseOutcome::Run;
}

}  // namespace quorvex::bench
