// keshocr-pack: creates, describes and unpacks KeshOCR model packages.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/dnn_model.h"
#include "model/md5.h"
#include "model/package_format.h"
#include "model/package_writer.h"
#include "model/runtime_settings.h"

namespace {

namespace fs = std::filesystem;
using veltrano::package::kLegacyTaskNameSize;

// Exit statuses that main returns: kExitOk on success, kExitFailure for any std::exception that is
// not a UsageError, and kExitUsage for a UsageError, as the help text promises.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Printed by the top-level help forms and by each subcommand's -h or --help. A raw string keeps
// the layout byte for byte.
constexpr const char* kHelp = R"(Usage:
  keshocr-pack create -o OUT --task-name NAME --task-type TYPE --version VERSION
                      [--create-time TIME] --config CONFIG [--legacy]
                      DETECTION RECOGNITION [MORE...]
  keshocr-pack info PACKAGE
  keshocr-pack extract PACKAGE INDEX -o OUT
  keshocr-pack --help

Creates, describes and unpacks KeshOCR model packages. A package holds a header,
a configuration text and encrypted ONNX networks: the detection network first,
the recognition network second.

create   Writes a new package.
  -o, --output OUT      the package to write (replaced if it exists)
  --task-name NAME      the task name stored in the header
  --task-type TYPE      the task type stored in the header
  --version VERSION     the package version stored in the header
  --create-time TIME    the creation time, ISO 8601 (2024-05-01T12:00:00Z);
                        default: the current UTC time
  --config CONFIG       a JSON file holding an object whose "alphabet" member is
                        a non-empty string: the recognition classes, one byte
                        each; stored as it stands. An optional "runtime" object
                        says how the networks run (absent: as always):
                          "graph_optimization_level": "disable", "basic",
                            "extended" (the default) or "all"
                          "intra_op_threads": 0 (the runtime's choice, the
                            default) to 256; a host's KESHOCR_THREADS lowers it
                          "detector_canvas_multiple": 0 (the default: the
                            detector sees the whole 768 x 768 square) or a
                            divisor of 768: it sees the scaled image with its
                            rows and columns rounded up to that multiple (32
                            for five stride-2 stages); the detection network
                            must then take a free height and width
                          "detector_canvas_margin": 0 to 768 black pixels kept
                            past the image's bottom and right edges before
                            rounding up (needs the multiple; default 0)
                          "detector_closeup_side": 0 (the default) or 1 to 768:
                            an image where the detector finds nothing, or
                            mostly boxes over 250 pixels tall, is looked at
                            again scaled to this longer side; the boxes found
                            then replace the first ones unless they are fewer
                            than the tall ones
                          "detector_detail_side": 0 (the default) or 768 to
                            4096 (needs the multiple): an image larger than
                            768 where the detector finds nothing, or mostly
                            boxes under 48 pixels tall at the 768 scale, is
                            looked at again scaled to this longer side; the
                            boxes found, if any, replace the first ones
                          "detector_zoom_regions": 0 (the default) to 8: in an
                            image larger than 768, that many rows of boxes
                            under 48 pixels tall at the 768 scale (those of
                            most boxes first) are cut out with a margin and
                            looked at again, enlarged to 768; the boxes found
                            replace the row's unless they are fewer
                          "detector_zoom_side": 0 (the default: 768) or 768 to
                            4096 (needs zoom regions and the multiple): the
                            longer side a zoomed row is enlarged to
                          "detector_zoom_small_images": false (the default)
                            or true (needs zoom regions): images of at most
                            768 are zoomed too, unless the detector found at
                            least three boxes of 48 pixels or more at the
                            768 scale there
                          "detector_closeup_single_box": false (the default) or
                            true (needs the close-up side): an image of at most
                            768 where the detector finds one box, not too tall,
                            is looked at again at the close-up side too; a
                            single box found there that is too tall for the
                            first look replaces it
                          "detector_closeup_few_boxes": 0 (the default) to 16
                            (needs the close-up side): the same for an image
                            of at most 768 where the detector finds from one
                            to this many boxes, tall or not, spanning at
                            most 1.3 times their height in width; a single
                            too-tall box of the close-up replaces them all
                          "detector_closeup_compare_span": 0 (the default) or
                            a span above 1.3 and at most 8 (needs few boxes):
                            two to that many boxes spanning more than 1.3 and
                            at most this many times their height are read
                            beside a single too-tall box of the close-up; that
                            box replaces them when it reads with a higher
                            score than each of them
                          "detector_second_opinion_side": 0 (the default) or
                            1 to 768: an image of at most 768 where the looks
                            end with one box or none is looked at again at
                            this longer side; a single box found there is read
                            and kept if its score is the higher
                        other keys or values are refused
  --legacy              write the older layout with a fixed 16-byte task name
                        (a shorter name is padded with NUL bytes, a longer one
                        refused); it does not store the task type, version or
                        creation time, so those options are then optional
  DETECTION RECOGNITION [MORE...]
                        the network files, non-empty, in package order; each is
                        stored under its file name

info     Prints the header, the MD5 of the file, the configuration text and
         each network's name and encrypted size.

extract  Decrypts network INDEX (0 = detection, 1 = recognition) into a file.
  -o, --output OUT      the file to write (replaced if it exists)

Options take their value as the next argument or after '=' (--version=1.2).
Exit status: 0 on success, 1 when the work fails, 2 for a usage error.
)";

// A mistake in the command line, as opposed to a failure of the work itself.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure of the work itself, such as a bad input file, a write error or an undecodable package.
// Errors from the package writer are rethrown as this type.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The parsed command line of one subcommand: options by name (long form, no
// dashes) and the remaining arguments in order.
struct Arguments {
  // Valued options, keyed by long name. ParseArguments refuses a second occurrence, so each name
  // holds the one value given, which may be empty.
  std::map<std::string, std::string> values;
  // Only flags that are present get an entry, set to true, so callers test them with count.
  std::map<std::string, bool> flags;
  // Non-option arguments in command-line order, including a lone "-", empty arguments and
  // everything after "--".
  std::vector<std::string> positional;
  // Set by -h or --help anywhere among the options. Each subcommand checks it first and prints
  // kHelp before validating anything else.
  bool help = false;

  // Returns nullopt only when the option was not given at all. An empty value such as "--version="
  // is returned as an empty string.
  std::optional<std::string> Get(const std::string& name) const {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  // Tells apart an absent option, whose message names the command, from an empty one. Both are
  // usage errors.
  std::string Require(const std::string& command, const std::string& name) const {
    const auto value = Get(name);
    if (!value) throw UsageError(command + " needs --" + name);
    if (value->empty()) throw UsageError("--" + name + " must not be empty");
    return *value;
  }
};

// argv starts after the subcommand, because main passes argv + 2. valued and flags list the
// accepted long names without dashes. "-o" is the only short option and stands for "output". For
// example, "--version 1.2" and "--version=1.2" both store "1.2" under "version".
Arguments ParseArguments(const std::string& command, int argc, char** argv, const std::vector<std::string>& valued,
                         const std::vector<std::string>& flags) {
  auto is_one_of = [](const std::vector<std::string>& names, const std::string& name) {
    for (const auto& n : names)
      if (n == name) return true;
    return false;
  };
  Arguments args;
  bool options_done = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" is kept as a positional argument rather than read as an option.
    if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
      args.positional.push_back(arg);
      continue;
    }
    // "--" itself is dropped, and every later argument is positional even if it starts with a
    // dash.
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      args.help = true;
      continue;
    }
    std::string name;
    std::optional<std::string> value;
    // Only the exact "-o" is recognised. "-o=x" matches neither branch and is refused as an
    // unknown option.
    if (arg == "-o") {
      name = "output";
    } else if (arg.rfind("--", 0) == 0) {
      // The split happens at the first '=', so the value may itself contain '='. For example,
      // "--create-time=12:00=x" gives the name "create-time" and the value "12:00=x".
      name = arg.substr(2);
      const size_t equals = name.find('=');
      if (equals != std::string::npos) {
        value = name.substr(equals + 1);
        name.resize(equals);
      }
    } else {
      throw UsageError("unknown option " + arg + " for " + command);
    }
    // A flag given in the "=" form, such as "--legacy=yes", is refused rather than ignored.
    if (is_one_of(flags, name)) {
      if (value) throw UsageError("--" + name + " takes no value");
      args.flags[name] = true;
    } else if (is_one_of(valued, name)) {
      if (!value) {
        // The next argument is taken as the value even when it starts with a dash, so "--task-name
        // -x" stores "-x".
        if (i + 1 >= argc) throw UsageError(arg + " needs a value");
        value = argv[++i];
      }
      // emplace leaves an existing entry alone and reports false, so a repeated option is refused
      // instead of overriding the first value.
      if (!args.values.emplace(name, *value).second) throw UsageError("--" + name + " is given twice");
    } else {
      throw UsageError("unknown option " + arg + " for " + command);
    }
  }
  return args;
}

// Reads the whole file into memory. what names the file's role, for example "configuration" or
// "package", in the error messages.
std::vector<char> ReadFile(const std::string& path, const std::string& what) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) throw Failure("cannot open " + what + " " + path + ": " + std::strerror(errno));
  // The extra parentheses around the first iterator stop this line from being parsed as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Only badbit counts as an error here, because reaching the end of the file is how the copy
  // normally stops.
  if (file.bad()) throw Failure("cannot read " + what + " " + path);
  return bytes;
}

void WriteFile(const std::string& path, const std::vector<char>& bytes) {
  // trunc replaces any existing file. This is the "replaced if it exists" behaviour that the help
  // text gives for output files.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) throw Failure("cannot create " + path + ": " + std::strerror(errno));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream is closed before its state is checked, so errors from the final flush also show up
  // in fail().
  file.close();
  if (file.fail()) {
    // A partly written file is removed so that no truncated output is left behind under the
    // requested name.
    std::remove(path.c_str());
    throw Failure("cannot write " + path);
  }
}

// The configuration is stored as it stands, but the recognition stage cannot
// start without a string "alphabet", so a package without one is refused
// here rather than discovered on the target machine.
std::string ReadConfig(const std::string& path) {
  const std::vector<char> bytes = ReadFile(path, "configuration");
  const std::string text(bytes.begin(), bytes.end());
  nlohmann::json config;
  try {
    // The whole text is parsed, so trailing garbage after the object is reported as a parse error.
    config = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw Failure("configuration " + path + " is not valid JSON: " + e.what());
  }
  if (!config.is_object()) throw Failure("configuration " + path + " must be a JSON object");
  const auto alphabet = config.find("alphabet");
  if (alphabet == config.end()) throw Failure("configuration " + path + " has no \"alphabet\" member");
  if (!alphabet->is_string()) throw Failure("the \"alphabet\" of configuration " + path + " must be a string");
  // get_ref reads the stored string in place, without copying it, just to test for emptiness.
  if (alphabet->get_ref<const std::string&>().empty())
    throw Failure("the \"alphabet\" of configuration " + path + " is empty");
  // Only the success and the error message matter here. The parsed settings are thrown away, and
  // this call checks the optional "runtime" object against the rules listed in kHelp.
  veltrano::RuntimeSettings runtime;
  std::string error;
  if (!veltrano::ParseRuntimeSettings(text, runtime, error)) throw Failure("configuration " + path + ": " + error);
  // The original bytes are returned, not a re-serialised object, so the stored configuration keeps
  // its formatting and key order.
  return text;
}

std::vector<char> ReadNetwork(const std::string& path) {
  std::error_code error;
  // The error_code overload does not throw. When the status cannot be read, the returned status
  // makes exists false, so that case is reported as a missing file.
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) throw Failure("network file " + path + " does not exist");
  // Directories, devices and other non-regular paths are refused before any read is attempted.
  if (!fs::is_regular_file(status)) throw Failure("network file " + path + " is not a regular file");
  std::vector<char> bytes = ReadFile(path, "network file");
  // An empty network is refused here, matching the "non-empty" rule for network files in the help
  // text.
  if (bytes.empty()) throw Failure("network file " + path + " is empty");
  return bytes;
}

std::string CurrentUtcTime() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r, the POSIX reentrant form, fills the local tm instead of a shared static buffer.
  gmtime_r(&now, &utc);
  char text[32];
  // The output form YYYY-MM-DDTHH:MM:SSZ is 20 characters, which fits in the 32-byte buffer, and
  // it always passes IsIsoTime.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// YYYY-MM-DD, optionally followed by THH:MM, then :SS and a fraction, then Z
// or an offset. Hand-written: the forms are few, and std::regex costs more
// than the rest of the tool.
bool IsIsoTime(const std::string& text) {
  size_t at = 0;
  // Consumes exactly width digits, advancing at, and checks the value against the inclusive range.
  // For example, number(2, 0, 23) on "07" reads 7 and succeeds, and on "24" it fails.
  auto number = [&](size_t width, int low, int high) {
    // at never passes text.size(), so this subtraction gives the number of characters left and
    // cannot wrap.
    if (text.size() - at < width) return false;
    int value = 0;
    for (size_t end = at + width; at < end; ++at) {
      if (text[at] < '0' || text[at] > '9') return false;
      value = value * 10 + (text[at] - '0');
    }
    return value >= low && value <= high;
  };
  // Consumes c only when it is the next character. Callers use the return value to try optional
  // separators.
  auto next = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  if (!number(4, 0, 9999) || !next('-') || !number(2, 1, 12) || !next('-') || !number(2, 1, 31)) return false;
  // A bare date with nothing after it is accepted.
  if (at == text.size()) return true;
  // Once a 'T' appears, hours and minutes are required, and seconds are optional.
  if (!next('T') || !number(2, 0, 23) || !next(':') || !number(2, 0, 59)) return false;
  if (next(':')) {
    if (!number(2, 0, 60)) return false;  // 60: a leap second
    if (next('.')) {
      const size_t fraction = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      if (at == fraction) return false;
    }
  }
  if (at == text.size()) return true;
  // 'Z' must be the last character.
  if (next('Z')) return at == text.size();
  // Accepts +HH:MM and +HHMM. For example, "…T08:15+0530" reads '+', "05", finds no ':', then
  // reads "30" and reaches the end.
  if (!next('+') && !next('-')) return false;
  if (!number(2, 0, 23)) return false;
  next(':');
  return number(2, 0, 59) && at == text.size();
}

int Create(int argc, char** argv) {
  const Arguments args = ParseArguments(
      "create", argc, argv, {"output", "task-name", "task-type", "version", "create-time", "config"}, {"legacy"});
  if (args.help) {
    std::cout << kHelp;
    return kExitOk;
  }
  // The flag picks the writer's layout and decides which header options are required.
  const bool legacy = args.flags.count("legacy") > 0;

  veltrano::PackageContents contents;
  const std::string output = args.Require("create", "output");
  contents.task_name = args.Require("create", "task-name");
  if (legacy) {
    // The legacy layout stores the task name in a fixed kLegacyTaskNameSize field. The writer pads
    // a shorter name, but a longer one cannot fit, so it is refused here.
    if (contents.task_name.size() > kLegacyTaskNameSize)
      throw UsageError("--legacy stores at most " + std::to_string(kLegacyTaskNameSize) +
                       " bytes of task name; \"" + contents.task_name + "\" has " +
                       std::to_string(contents.task_name.size()));
    // These options are ignored in legacy mode. A note on stderr says so, but the command does not
    // fail.
    for (const char* name : {"task-type", "version", "create-time"})
      if (args.Get(name)) std::cerr << "keshocr-pack: note: the legacy layout does not store --" << name << "\n";
  } else {
    contents.task_type = args.Require("create", "task-type");
    contents.version = args.Require("create", "version");
    // When no time is given, the current UTC time becomes the default.
    contents.create_time = args.Get("create-time").value_or(CurrentUtcTime());
    // A supplied time is checked against the forms that IsIsoTime accepts. The generated default
    // always matches.
    if (!IsIsoTime(contents.create_time))
      throw UsageError("--create-time \"" + contents.create_time +
                       "\" is not an ISO 8601 time such as 2024-05-01T12:00:00Z");
  }
  const std::string config_path = args.Require("create", "config");
  // At least the detection and recognition networks are needed. Any further files are stored after
  // them, in the order given.
  if (args.positional.size() < 2)
    throw UsageError("create needs the detection and the recognition network files (got " +
                     std::to_string(args.positional.size()) + ")");

  // The configuration and every network are read and checked before WritePackage runs, so an input
  // error never leaves a new package behind.
  contents.config = ReadConfig(config_path);
  for (const std::string& path : args.positional)
    contents.networks.emplace_back(fs::path(path).filename().string(), ReadNetwork(path));

  try {
    // Any runtime_error from the writer becomes a Failure, so main reports it with exit status 1
    // and never as a usage error.
    veltrano::WritePackage(output, contents, legacy);
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
  // The package is read back from disk, so the reported size and MD5 describe the bytes actually
  // written.
  const std::vector<char> written = ReadFile(output, "package");
  // Layout 0 is the legacy layout and 1 the current one. This is the same numbering that info
  // prints.
  std::cout << "wrote " << output << ": layout " << (legacy ? 0 : 1) << ", " << contents.networks.size()
            << " networks, " << written.size() << " bytes, MD5 " << veltrano::Md5Hex(written.data(), written.size())
            << "\n";
  return kExitOk;
}

// Header texts are raw bytes (the legacy task name carries NUL padding), so
// control bytes are shown escaped; everything else is printed as it is.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // For example, a padded legacy name "ab" followed by two NULs prints as ab\0\0.
    if (c == '\0') {
      out += "\\0";
    } else if (c == '\\') {
      // The backslash is doubled, so an escape sequence in the output cannot be confused with a
      // literal backslash in the text.
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      // Other control bytes print as \x followed by two hex digits, for example \x1b. Bytes of
      // 0x80 and above pass through unchanged.
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Reads the package once, refusing with a message that names the file; the
// reader's own "open Failed" line is not needed by people at a terminal.
veltrano::DNNModel OpenPackage(const std::string& path, std::string& magic) {
  std::ifstream probe(path, std::ios::binary);
  if (!probe.is_open()) throw Failure("cannot open package " + path + ": " + std::strerror(errno));
  // kMagicSize leading bytes are read with a separate stream, so info can tell the two layouts
  // apart by comparing them with kLegacyMagic.
  magic.assign(veltrano::package::kMagicSize, '\0');
  probe.read(magic.data(), static_cast<std::streamsize>(magic.size()));
  // A file shorter than the magic yields a shorter string, which then cannot equal kLegacyMagic.
  magic.resize(static_cast<size_t>(probe.gcount()));

  veltrano::DNNModel model;
  // Decode returns 0 on success. Any other code is shown in the message as it stands.
  const int code = model.Decode(path.c_str());
  if (code != 0) throw Failure(path + " is not a valid model package (reader code " + std::to_string(code) + ")");
  return model;
}

int Info(int argc, char** argv) {
  const Arguments args = ParseArguments("info", argc, argv, {}, {});
  if (args.help) {
    std::cout << kHelp;
    return kExitOk;
  }
  // Exactly one positional argument, the package path, is accepted.
  if (args.positional.size() != 1) throw UsageError("info takes one package");
  const std::string& path = args.positional[0];
  std::string magic;
  const veltrano::DNNModel model = OpenPackage(path, magic);

  std::string task_name, task_type, version, create_time, md5, config;
  model.GetTaskName(task_name);
  model.GetTaskType(task_type);
  model.GetVersion(version);
  model.GetCreateTime(create_time);
  model.GetMD5(md5);
  model.GetConfig(config);
  // Any magic other than the legacy one is reported as layout 1.
  const bool legacy = magic == veltrano::package::kLegacyMagic;

  std::cout << "Package:     " << path << "\n"
            << "Layout:      " << (legacy ? 0 : 1) << " (" << magic << ")\n"
            << "Task name:   " << Printable(task_name) << "\n"
            << "Task type:   " << Printable(task_type) << "\n"
            << "Version:     " << Printable(version) << "\n"
            << "Create time: " << Printable(create_time) << "\n"
            << "MD5:         " << md5 << "\n"
            << "Config:\n"
            << config << (config.empty() || config.back() != '\n' ? "\n" : "")
            << "Networks:    " << model.GetModelCount() << "\n";
  for (size_t i = 0; i < model.GetModelCount(); ++i) {
    std::string name;
    size_t size = 0;
    // Only the stored name and encrypted size are read here, so info works without decrypting
    // anything.
    model.GetModelInfo(i, name, size);
    std::cout << "  " << i << "  " << Printable(name) << "  " << size << " bytes encrypted\n";
  }
  return kExitOk;
}

int Extract(int argc, char** argv) {
  const Arguments args = ParseArguments("extract", argc, argv, {"output"}, {});
  if (args.help) {
    std::cout << kHelp;
    return kExitOk;
  }
  if (args.positional.size() != 2) throw UsageError("extract takes a package and a network index");
  const std::string output = args.Require("extract", "output");
  const std::string& path = args.positional[0];
  const std::string& index_text = args.positional[1];
  // Only plain decimal digits are accepted, which refuses the "+1", "-1" and " 1" that stoul would
  // otherwise take. The nine-digit limit keeps every value at or below 999999999, so stoul cannot
  // overflow even with a 32-bit unsigned long.
  if (index_text.empty() || index_text.size() > 9 || index_text.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError("network index \"" + index_text + "\" is not a number");
  const size_t index = std::stoul(index_text);

  std::string magic;
  const veltrano::DNNModel model = OpenPackage(path, magic);
  // The index is checked against the package's actual network count before any decryption.
  if (index >= model.GetModelCount())
    throw Failure(path + " has " + std::to_string(model.GetModelCount()) + " networks; there is no network " +
                  index_text);
  std::vector<char> network;
  try {
    // GetModel signals a decryption failure by throwing a C string, which is turned into a Failure
    // here.
    model.GetModel(index, network);
  } catch (const char* message) {
    throw Failure("network " + index_text + " of " + path + " cannot be decrypted (" + message +
                  "); it may have been written with another key");
  }
  WriteFile(output, network);
  std::string name;
  size_t encrypted_size = 0;
  // The encrypted size is not used here. The call only fetches the network's stored name for the
  // report.
  model.GetModelInfo(index, name, encrypted_size);
  std::cout << "wrote " << output << ": network " << index << " (" << Printable(name) << "), " << network.size()
            << " bytes\n";
  return kExitOk;
}

}  // namespace

// argv[1] selects the subcommand, and each handler receives only the arguments after it.
int main(int argc, char** argv) {
  // Running with no arguments gives an empty command, which is reported as "no command given".
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "-h" || command == "--help" || command == "help") {
      std::cout << kHelp;
      return kExitOk;
    }
    if (command == "create") return Create(argc - 2, argv + 2);
    if (command == "info") return Info(argc - 2, argv + 2);
    if (command == "extract") return Extract(argc - 2, argv + 2);
    throw UsageError(command.empty() ? "no command given" : "unknown command \"" + command + "\"");
  } catch (const UsageError& e) {
    std::cerr << "keshocr-pack: " << e.what() << "\nTry 'keshocr-pack --help'.\n";
    return kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "keshocr-pack: " << e.what() << "\n";
    return kExitFailure;
  }
}
