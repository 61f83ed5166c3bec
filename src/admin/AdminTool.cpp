/*
 * Parses the admin tool's command line into AdminArgs and checks that the data directory and,
 * unless --create is given, its database exist. For every noun but options it opens an
 * AdminSession (database, applications, gateways), then runs the noun's command and gives files
 * root left behind to the directory's owner. AdminContext carries the parsed arguments, the two
 * streams, the session (null for options) and the current time. Its Usage, Refuse and Done end a
 * command with kExitUsage, kExitRefused or kExitDone. Text for the terminal goes through
 * TerminalText, and every JSON answer through WithValidUtf8.
 */
#include "admin/AdminTool.h"

#include <strings.h>

#include <filesystem>
#include <sstream>

#include "admin/AdminContext.h"
#include "runtime/CommandLine.h"
#include "util/ControlText.h"
#include "util/Utf8Text.h"

namespace quorvex::admin {

namespace {

// Options that stand alone; every other "--name" takes the next word as its value.
bool IsSwitch(const std::string& name) {
  // Any "--name" not listed here takes the next word as its value, so a new stand-alone option
  // must be added here. If it is not, a trailing "--yes" is refused as needing a value, and one
  // before a word would swallow that word.
  return name == "dry-run" || name == "yes" || name == "with-debug" || name == "overwrite";
}

// Global options are recognised anywhere on the line, before or after the noun. `taken` reports
// whether `arg` was one of them. False comes back only when --data-dir ends the line.
bool TakeGlobal(const std::string& arg, const std::vector<std::string>& args, size_t& i, AdminArgs& parsed,
                std::string& problem, bool& taken) {
  taken = true;
  if (arg == "--json") {
    parsed.json = true;
  } else if (arg == "--help" || arg == "-h") {
    parsed.help = true;
  } else if (arg == "--create") {
    parsed.create = true;
  } else if (arg == "--data-dir") {
    if (i + 1 >= args.size()) {
      problem = "--data-dir needs a value";
      return false;
    }
    // Moving `i` past the value keeps the directory from also being read as a command word.
    parsed.dataDir = args[++i];
  } else {
    taken = false;
  }
  return true;
}

bool IsNoun(const std::string& noun) {
  // Must list the same nouns as RunNoun: a noun missing here is refused before the data directory
  // is looked at.
  return noun == "app" || noun == "device" || noun == "gateway" || noun == "downlink" || noun == "options" ||
         noun == "import" || noun == "log" || noun == "backup" || noun == "restore-counters";
}

// The options commands read and write only the settings file, so they run with ctx.session left
// null.
bool NeedsSession(const std::string& noun) { return noun != "options"; }

// A text stored before the forms refused invalid UTF-8 (a memo, a URL)
// would come out garbled: the JSON writer takes a stray byte as the start
// of a longer character and swallows the bytes after it. Its stray bytes
// are shown as U+FFFD instead, the rest of the text as stored.
Json::Value WithValidUtf8(const Json::Value& value) {
  if (value.isString()) return Json::Value(ValidUtf8(value.asString()));
  // Numbers, booleans and null are returned unchanged; arrays and objects are copied and each
  // member is mended in turn, at any depth.
  if (!value.isArray() && !value.isObject()) return value;
  Json::Value copy = value;
  for (Json::Value& member : copy) member = WithValidUtf8(member);
  return copy;
}

bool StartsWith(const std::string& line, const std::string& prefix) { return line.compare(0, prefix.size(), prefix) == 0; }

// The usage lines of one noun ("  app add ...") with their indented
// continuations, after the help's first line; only that first line for a
// noun the help does not list.
std::string UsageOfNoun(const std::string& noun) {
  // The help's first line is always kept and given back its newline, which getline strips.
  std::istringstream help(AdminUsage());
  std::string line, lines;
  std::getline(help, lines);
  lines += "\n";
  bool inNoun = false;
  while (std::getline(help, line)) {
    // A line without four leading spaces starts a new block, and the block belongs to the noun
    // only if it begins "  noun ". Indented continuations keep the state of the line above. For
    // "log", both "  log export" and "  log clear" lines and their continuations are kept, and "
    // backup FILE" ends them.
    if (!StartsWith(line, "    ")) inNoun = !noun.empty() && StartsWith(line, "  " + noun + " ");
    if (inNoun) lines += line + "\n";
  }
  return lines;
}

}  // namespace

bool ParseAdminArgs(const std::vector<std::string>& args, AdminArgs& parsed, std::string& problem) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool taken = false;
    if (!TakeGlobal(arg, args, i, parsed, problem, taken)) return false;
    if (taken) continue;
    // The size test leaves "--" alone and single-dash words such as "-x" as command words.
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      const std::string name = arg.substr(2);
      if (IsSwitch(name)) {
        parsed.switches.insert(name);
      } else if (i + 1 >= args.size()) {
        problem = arg + " needs a value";
        return false;
      } else {
        // The next word is taken even when it starts with "--", so "--memo --x" stores the memo
        // "--x". A repeated option keeps its last value.
        parsed.values[name] = args[++i];
      }
      continue;
    }
    parsed.words.push_back(arg);
  }
  return true;
}

// The gateway store is given the addresses of this session's own database and its settings'
// auto-reg word.
AdminSession::AdminSession() { gateways.Attach(&db, &settings.m_bAutoReg); }

bool DataDirExists(const std::string& dataDir, std::string& problem) {
  std::error_code error;
  // The error_code overload makes a directory that cannot be examined count as missing instead of
  // throwing.
  if (std::filesystem::is_directory(dataDir, error)) return true;
  problem = "the data directory '" + dataDir + "' does not exist";
  return false;
}

bool DatabaseExists(const std::string& dataDir, std::string& problem) {
  std::error_code error;
  // Only the main database file is looked for; its -wal and -shm files are not needed for it to
  // count as present.
  if (std::filesystem::exists(std::filesystem::path(dataDir) / CDbManager::kFileName, error)) return true;
  problem = "there is no database (" + std::string(CDbManager::kFileName) + ") in '" + dataDir +
            "': give the server's data directory with --data-dir, or add --create to make a new database there";
  return false;
}

bool AdminSession::Open(const std::string& dataDir, std::string& problem) {
  if (!DataDirExists(dataDir, problem)) return false;
  db.Open(dataDir);
  std::string reason;
  // A database that opens but fails CheckUsable is refused too; the reason is appended only when
  // CheckUsable gave one.
  if (!db.IsOpen() || !db.CheckUsable(reason)) {
    problem = "the database in '" + dataDir + "' cannot be used" + (reason.empty() ? "" : ": " + reason);
    return false;
  }
  // Applications and gateways are loaded only once the database is known usable; commands rely on
  // them through the session.
  if (!apps.LoadApplications().ok() || !gateways.LoadGateways().ok()) {
    problem = "the applications or gateways of '" + dataDir + "' could not be read";
    return false;
  }
  return true;
}

std::optional<std::string> AdminContext::Word(size_t index) const {
  if (index >= args.words.size()) return std::nullopt;
  return args.words[index];
}

std::optional<std::string> AdminContext::Value(const std::string& name) const {
  const auto found = args.values.find(name);
  if (found == args.values.end()) return std::nullopt;
  return found->second;
}

int AdminContext::Usage(const std::string& problem) const {
  // The problem is followed by the usage lines of the command's noun, so a bad "log" call lists
  // only the log lines. This goes to err even under --json.
  err << "quorvex-admin: " << TerminalText(problem) << "\n" << UsageOfNoun(args.words.empty() ? "" : args.words[0])
      << "See 'quorvex-admin --help' for every command.\n";
  return kExitUsage;
}

int AdminContext::Refuse(const RuleResult& refusal) const {
  err << "quorvex-admin: " << TerminalText(refusal.message) << "\n";
  // The message goes to err in both modes; --json adds an answer on out so scripts can read which
  // field was refused.
  if (args.json) {
    Json::Value answer(Json::objectValue);
    answer["ok"] = false;
    answer["message"] = refusal.message;
    answer["field"] = refusal.field;
    WriteJson(answer);
  }
  return kExitRefused;
}

void AdminContext::WriteJson(const Json::Value& value) const {
  Json::StreamWriterBuilder builder;
  // Empty indentation keeps each JSON answer on one line.
  builder["indentation"] = "";
  out << Json::writeString(builder, WithValidUtf8(value)) << "\n";
}

// `details` is taken by value, so adding "ok" changes only this copy.
int AdminContext::Done(const std::string& text, Json::Value details) const {
  if (args.json) {
    details["ok"] = true;
    WriteJson(details);
  } else {
    out << TerminalText(text) << "\n";
  }
  return kExitDone;
}

// Only options with values are checked; switches and words are not. It reads args.words[0], so it
// may only be called once a noun is known.
int AdminContext::CheckOptions(std::initializer_list<const char*> allowed) const {
  for (const auto& [name, value] : args.values) {
    bool known = false;
    for (const char* candidate : allowed) known = known || name == candidate;
    if (!known) return Usage("unknown option --" + name + " for '" + args.words[0] + "'");
  }
  return kExitDone;
}

// Case is ignored; the first match gives the index, and -1 means no choice matched.
int32_t ChoiceIndex(const std::string& text, std::span<const char* const> choices) {
  for (size_t i = 0; i < choices.size(); ++i) {
    if (strcasecmp(text.c_str(), choices[i]) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

std::optional<bool> OnOff(const std::string& text) {
  if (strcasecmp(text.c_str(), "on") == 0) return true;
  if (strcasecmp(text.c_str(), "off") == 0) return false;
  return std::nullopt;
}

std::string AdminUsage() {
  // UsageOfNoun relies on this layout: each noun's lines start with two spaces and the noun, and
  // their continuations with at least four spaces.
  return std::string("Usage: quorvex-admin [--data-dir DIR] [--create] [--json] NOUN VERB [ARGS]\n") +
         "\n"
         "Works on the database and settings file of quorvex-server, also while the\n"
         "server runs. Default data directory: " + DataDirOrDefault("") + ". Without --create a\n" +
         "directory that holds no database is refused rather than given a new, empty one.\n"
         "\n"
         "  app list | show APP | delete APP [--yes]\n"
         "  app add --eui EUI [--activation otaa|abp] [--class A|C] [--adr on|off]\n"
         "          [--mask HEX4] [--rx2-freq HZ] [--rx2-sf SF12..SF7] [--rx2-bw BW125|BW250|BW500]\n"
         "          [--url URL] [--path PATH] [--memo TEXT]\n"
         "  app edit APP [the add options but --eui, --activation, --class]\n"
         "      --rx2-freq: 137000000..1020000000; --url: http:// or https:// (none: nothing is posted);\n"
         "      app delete needs --yes when the application has devices (they go with it)\n"
         "  device list [--app APP] | show DEV | delete DEV\n"
         "  device add --app APP --eui EUI [--addr ADDR] [--netid N] [--appkey HEX]\n"
         "          [--appskey HEX] [--nwkskey HEX] [--memo TEXT]\n"
         "  device edit DEV [--netid N] [--appkey HEX] [--appskey HEX] [--nwkskey HEX] [--memo TEXT]\n"
         "  device reset-counters DEV | rejoin DEV | clear-nonces DEV\n"
         "  gateway list | add --id EUI [--active on|off] | edit GW --active on|off | delete GW\n"
         "  downlink list --device DEV | delete KEY\n"
         "  downlink add --device DEV [--port 1..253] [--confirmed on|off] [--window rx1|rx2]\n"
         "          [--data HEX] [--mac HEX]\n"
         "  import devices FILE.csv --app APP [--netid N] [--dry-run]\n"
         "      header row naming columns: DevEUI, DevAddr, NetID, AppKey, AppSKey, NwkSKey, Memo;\n"
         "      every line is checked and nothing is stored unless all are accepted\n"
         "  log export [--format csv|text] [--device DEV] [--from TIME] [--to TIME] [--with-debug]\n"
         "          [--out FILE]\n"
         "      csv: a header row naming the LOGTBL columns, then a row per record in the order\n"
         "      stored; text: the file the window's Save writes; DEBUG records only with --with-debug;\n"
         "      rows from --from (included) up to --to (not included); with --out, --json prints\n"
         "      {\"rows\":N,\"file\":FILE}\n"
         "  log clear [--before TIME] --yes\n"
         "      deletes the records logged before TIME (every record without it), in short steps\n"
         "  backup FILE [--overwrite]\n"
         "      writes a consistent copy of the database to FILE, also while the server runs\n"
         "  restore-counters --margin N\n"
         "      after restoring a copy: raises every device's downlink counter by N (1..16383)\n"
         "  options show | set NAME VALUE\n"
         "      NAME: auto-restart, server-debug, debug-log-view, auto-scroll, auto-reg (on|off),\n"
         "            adr-rx-count (2..10), region (none, EU868, US915, AU915, AS923, KR920, IN865),\n"
         "            sub-band (1..8), rx1-dr-offset (0..7), channels (none or MHz,MHz,...)\n"
         "\n"
         "APP is an application's key or EUI, DEV a device's EUI, GW a gateway's key or ID.\n"
         "ADDR is a device address: decimal 0..4294967295, or hex as 0x26011BDA or 26011BDA\n"
         "(8 hex digits; all-digit text is read as decimal, so write 0x12345678 for that hex).\n"
         "TIME is local time, YYYY-MM-DD (its midnight) or YYYY-MM-DDTHH:MM[:SS]; the log keeps\n"
         "only each record's day of the month, so records are dated counting back from today.\n"
         "Exit status: 0 done, 1 refused (the reason on stderr), 2 bad usage.\n";
}

namespace {

int RunNoun(AdminContext& ctx) {
  const std::string& noun = ctx.args.words[0];
  if (noun == "app") return RunApplicationCommand(ctx);
  if (noun == "device") return RunDeviceCommand(ctx);
  if (noun == "gateway") return RunGatewayCommand(ctx);
  if (noun == "downlink") return RunDownlinkCommand(ctx);
  if (noun == "options") return RunOptionsCommand(ctx);
  if (noun == "import") return RunImportCommand(ctx);
  if (noun == "log") return RunLogCommand(ctx);
  if (noun == "backup") return RunBackupCommand(ctx);
  if (noun == "restore-counters") return RunRestoreCountersCommand(ctx);
  // Reached only if a noun passes IsNoun but has no branch here.
  return ctx.Usage("unknown command '" + noun + "'");
}

// Runs the command; the files it may have created while the database is
// still open (its -wal and -shm files exist only then) go to the directory's owner.
int Dispatch(AdminContext& ctx) {
  // The status is kept so the files are handed over whether the command succeeded or not, and also
  // after options, which may have written the settings file.
  const int status = RunNoun(ctx);
  GiveFilesToDirectoryOwner(ctx.args.dataDir);
  return status;
}

}  // namespace

int RunAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return RunAdminAt(args, out, err, time(nullptr));
}

int RunAdminAt(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, time_t now) {
  AdminArgs parsed;
  std::string problem;
  const bool parsedOk = ParseAdminArgs(args, parsed, problem);
  // The context is built before the parse result is checked so that a parse failure can already be
  // reported through Usage.
  AdminContext ctx{parsed, out, err, nullptr, now};
  if (!parsedOk) return ctx.Usage(problem);
  // Help is answered before any noun or directory check, so it works without a data directory.
  if (parsed.help) {
    out << AdminUsage();
    return kExitDone;
  }
  if (parsed.words.empty()) return ctx.Usage("no command given");
  // An unknown noun is refused before anything on disk is touched.
  if (!IsNoun(parsed.words[0])) return ctx.Usage("unknown command '" + parsed.words[0] + "'");
  parsed.dataDir = DataDirOrDefault(parsed.dataDir);
  if (!DataDirExists(parsed.dataDir, problem)) return ctx.Refuse(problem);
  // --create only skips this check; whether a database then appears is decided by the session's
  // open.
  if (!parsed.create && !DatabaseExists(parsed.dataDir, problem)) return ctx.Refuse(problem);
  if (!NeedsSession(parsed.words[0])) return Dispatch(ctx);
  AdminSession session;
  // The session lives on this frame, so the database stays open until Dispatch has handed its
  // files over.
  if (!session.Open(parsed.dataDir, problem)) return ctx.Refuse(problem);
  ctx.session = &session;
  return Dispatch(ctx);
}

}  // namespace quorvex::admin

namespace quorvex::admin {

namespace {

// Trims spaces only, unlike padding with tabs or line ends.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string TerminalText(const std::string& text) { return EscapeAllControlChars(text); }

std::string ListLine(int32_t key, const std::vector<std::string>& texts) {
  std::string line = std::to_string(key);
  // Each text is trimmed, escaped and joined by two spaces. The final trim drops the separator an
  // empty last text leaves: key 7 with texts " A " and "" becomes "7  A".
  for (const std::string& text : texts) line += "  " + TerminalText(Trimmed(text));
  return Trimmed(line);
}

int ShowRecord(const AdminContext& ctx, const Json::Value& record) {
  if (ctx.args.json) {
    ctx.WriteJson(record);
    return kExitDone;
  }
  for (const std::string& name : record.getMemberNames()) {
    const Json::Value& value = record[name];
    ctx.out << TerminalText(name) << ": "
            << (value.isString() ? TerminalText(value.asString()) : value.toStyledString());
    if (value.isString()) ctx.out << "\n";
  }
  return kExitDone;
}

}  // namespace quorvex::admin
