// The zarn command line.
#include "options.h"

#include "zarn/bbsdata.h"
#include "zarn/recordscan.h"

namespace zarn {
namespace {

// The one operand, the configuration file's name. Only the first names it;
// further ones are ignored, as the board's own batch files may pass them
// (a node number, say), and the run tells the operator so.
std::string takeConfigName(ProgramOptions& options, std::string_view argument) {
  // The test is whether a name was given, not what it holds, so an empty first operand still takes
  // the place. With `zarn A.CFG 1`, configName is A.CFG and "1" is set aside.
  if (options.configName) {
    options.ignoredArguments.emplace_back(argument);
  } else {
    options.configName = std::string(argument);
  }
  // The same empty string comes back whether the operand was taken or set aside; no number of
  // operands is refused here.
  return "";
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid. The
// parser and the help both read this table: an option added here reaches both. Each row names the
// ProgramOptions member it fills; '\0' stands for no short letter, nullptr for no argument.
const std::vector<Option>& optionTable() {
  static const std::vector<Option> table = {
      helpOption<ProgramOptions>(),
      versionOption<ProgramOptions>(),
      {"json", '\0', "FILE", "also write the counts as JSON to FILE ('-': standard output)",
       setText<ProgramOptions, &ProgramOptions::jsonPath>},
      {"quiet", 'q', nullptr, "no screen and no lines unless the run fails or warns",
       setFlag<ProgramOptions, &ProgramOptions::quiet>},
      {"user", '\0', "USER", "as root, run as USER (default: the node directory's owner)",
       setText<ProgramOptions, &ProgramOptions::user>},
  };
  return table;
}

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  // The table deals with the options, takeConfigName with the operands.
  return parseArguments("zarn", optionTable(), takeConfigName, argc, argv);
}

std::string helpText() {
  std::string text =
      "Usage: zarn [OPTION]... [--] [CONFIG-FILE]\n"
      "\n"
      "Counts for every conference of the board how many users have it queued\n"
      "and writes the Queue List report (QUEUE.LST, or the name that line 2 of\n"
      "CONFIG-FILE gives). Run it in the directory that holds the board's\n"
      "SYSDAT2.DAT. Without CONFIG-FILE it shows how it is called, waits a\n"
      "second and uses the defaults.\n"
      "\n";
  // The option lines come from the table, between two fixed texts, so they need no editing here
  // when an option changes.
  text +=
      optionHelpLines(optionTable(), "ends the options; a CONFIG-FILE after it may begin with '-'");
  // The help's figures are the data layer's rules, written out.
  static_assert(kRetryAttempts == 60 && kRetryPauseMilliseconds == 1000 && kRecordAttempts == 10 &&
                    kMaxScanThreads == 8,
                "the help text states the retry rule and the scan's thread bound");
  // The static_assert above covers only the 60 tries, the one-second pause, the 10 attempts and
  // the 8 threads: if one of those constants changes, the build stops until this text is brought
  // into line. By these figures one attempt waits about a minute and one record operation about
  // ten at most. The rest, such as the 1 MiB, the paths and the exit statuses, is checked by
  // nothing and must be kept true by hand.
  text +=
      "\n"
      "A record that a node holds locked is tried 60 times a second apart, for\n"
      "each of at most 10 attempts of one record operation, and a file that a\n"
      "node holds deny-read or deny-all 60 times a second apart; the wait names\n"
      "what it waits for and who holds it. ZARN_DOSEMU_LOCKS names the lock\n"
      "directory of the board's dosemu2 nodes (unset: /tmp/dosemu2_UID and a\n"
      "setuid install's /tmp/dosemu2_UID_SUID of each file's owner UID; empty:\n"
      "none).\n"
      "\n"
      "From cron, quiet and dated in the system log (journalctl -t zarn):\n"
      "  cd NODE-DIRECTORY && zarn -q CONFIG-FILE 2>&1 | logger -t zarn\n"
      "\n"
      "A large board is read by up to 8 threads at once; ZARN_SCAN_THREADS=N in\n"
      "the environment sets the number (1: one thread, as on a small board).\n"
      "Where dosemu2 nodes have USERS.SUP or MCONF.DAT open (their locks keep\n"
      "others' plain reads and writes out), each record is locked on its own\n"
      "instead of about 1 MiB at a time; ZARN_LOCKS=record or ZARN_LOCKS=window\n"
      "sets the rule whatever the nodes have open.\n"
      "\n"
      "Run as root, zarn reads the board with the rights of its user (--user, or\n"
      "the owner of the current directory), never with root's; the report then\n"
      "belongs to that user.\n"
      "\n"
      "Exit status: 0 after a run; 1 when the report cannot be written or the\n"
      "board's data set cannot be read; 2 for a usage error, when nothing is\n"
      "read or written.\n";
  return text;
}

// ZARN_VERSION must be a string literal, since it is joined to its neighbours at compile time.
std::string versionText() { return "zarn " ZARN_VERSION "\n"; }

}  // namespace zarn
