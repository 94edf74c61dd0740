// bm-publish: the tool a studio publishes a channel with. Four subcommands (keygen, pack, sign,
// verify) as rows of one table; each returns a Result that becomes the exit status: 0 success,
// 1 failure (printed as "Error: ..." with its causes), 2 usage error.
#include <clocale>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "build_info.hpp"
#include "fs_util.hpp"
#include "keys.hpp"
#include "manifest.hpp"
#include "pack.hpp"
#include "staged_file.hpp"

namespace {

using namespace bm;
using namespace bm::publish;
namespace fs = std::filesystem;

// The statuses main returns besides 0 for success.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kExamples = R"(Examples:
  bm-publish keygen --out ptr-channel.pem
      make a signing key; prints the public key to build the updater with
      (BM_UPDATE_PUBLIC_KEY_PTR=<printed key>)
  bm-publish pack --input build/game --version 1.4.2 --build-number 57 --channel ptr \
                  --out www/ptr --asset build/assets.bmpak --key ptr-channel.pem
      package build/game, copy the asset bundle and write a signed www/ptr/manifest.json;
      with a delta package from the version www/ptr published before
  bm-publish pack ... --delta-from releases/brindlemar-1.4.0-linux-x64.tar.zst --delta-from www/ptr/brindlemar-1.4.1-linux-x64.tar.zst
      deltas from 1.4.0 and 1.4.1 instead
  bm-publish sign www/ptr/manifest.json --key ptr-channel.pem
      sign (or re-sign) a manifest made elsewhere
  bm-publish verify www/ptr/manifest.json --public-key <base64 key>[,<base64 key>]
      check a manifest as the updater will
)";

// One Options shared by every subcommand; each subcommand's setup binds only its own fields, which
// its run function then reads.
struct Options {
  fs::path key_out, key, manifest;
  std::string public_keys;
  PackOptions pack;
  std::optional<std::string> asset;
  bool no_delta = false;
};

void print_error(const Error& error) {
  std::string text = "Error: " + error.report() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Success becomes 0; a failure is printed with its causes and becomes 1.
int report(const Result<void>& result) {
  if (result) return 0;
  print_error(result.error());
  return kExitFailure;
}

Result<void> run_keygen(const Options& options) {
  auto key = generate_key(options.key_out);
  if (!key) return std::unexpected(key.error());
  // The notice goes to stderr and only the base64 public key to stdout, so a script capturing
  // stdout gets just the key.
  fmt::print(stderr, "Wrote private key {} (keep it secret); its public key (fingerprint {}):\n",
             options.key_out.string(), key_fingerprint(*key));
  fmt::print("{}\n", base64_encode(*key));
  return {};
}

// A progress line on a terminal, rewritten in place; elsewhere a line per tenth.
PackProgress progress_printer() {
  bool terminal = ::isatty(STDERR_FILENO) == 1;
  // last holds the step last printed, kept across calls, so a line appears only when the step
  // changes.
  return [terminal, last = -1](std::uint64_t done, std::uint64_t total) mutable {
    // A total of 0 counts as finished. Example: 300 MiB of 1200 is 25%, step 25 on a terminal but
    // 2 elsewhere, so elsewhere lines come at each ten percent.
    int percent = total == 0 ? 100 : int(done * 100 / total);
    int step = terminal ? percent : percent / 10;
    if (step == last) return;
    last = step;
    std::string line =
        fmt::format("Packing: {:3}% ({} of {} MiB)", percent, done >> 20, total >> 20);
    if (!terminal) return fmt::print(stderr, "{}\n", line);
    // The carriage return puts the cursor back so each line overwrites the last; the newline comes
    // only at 100%.
    fmt::print(stderr, "\r{}{}", line, percent == 100 ? "\n" : "");
  };
}

Result<void> run_pack(Options& options) {
  // The loaded key lives in this local until return; options.pack.key points into it, so the
  // pointer is valid only while pack_channel runs below.
  std::optional<PrivateKey> key;
  if (!options.key.empty()) {
    auto loaded = load_private_key(options.key);
    if (!loaded) return std::unexpected(loaded.error());
    key = std::move(*loaded);
    options.pack.key = &*key;
  }
  if (options.asset) options.pack.asset = *options.asset;
  // --no-delta turns off only the default base; the parser refuses it together with --delta-from.
  if (options.no_delta) options.pack.delta_default = DeltaDefault::None;
  auto seconds = publication_seconds();
  if (!seconds) return std::unexpected(seconds.error());
  options.pack.published_seconds = *seconds;
  auto packed = pack_channel(options.pack, progress_printer());
  if (!packed) return std::unexpected(packed.error());
  fmt::print("Wrote {} ({} bytes, {} bytes unpacked, sha256 {})\n", packed->package.string(),
             packed->size_bytes, packed->unpacked_size_bytes, packed->sha256);
  for (const DeltaResult& delta : packed->deltas) {
    fmt::print("Wrote {} (delta from {}, {} bytes, sha256 {})\n", delta.file.path.string(),
               delta.from_version, delta.file.size_bytes, delta.file.sha256);
  }
  fmt::print(
      "Wrote {} ({})\n", (options.pack.channel_dir / "manifest.json").string(),
      key ? "signed with key " + key_fingerprint(public_key_of(*key)) : std::string("unsigned"));
  return {};
}

// The manifest text, checked as the updater reads it, so nothing is signed that it would refuse.
Result<std::string> read_manifest(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return fail_with(fmt::format("Failed to read {}", path.string()), text.error());
  if (auto parsed = parse_manifest(*text); !parsed) {
    return fail_with(fmt::format("{} is not a valid manifest", path.string()), parsed.error());
  }
  return text;
}

Result<void> run_sign(const Options& options) {
  auto key = load_private_key(options.key);
  if (!key) return std::unexpected(key.error());
  auto text = read_manifest(options.manifest);
  if (!text) return std::unexpected(text.error());
  auto signed_text = sign_manifest_document(*text, *key);
  if (!signed_text) return std::unexpected(signed_text.error());
  // A bare file name has an empty parent path, so "." stands for the current folder.
  fs::path directory =
      options.manifest.parent_path().empty() ? "." : options.manifest.parent_path();
  if (auto written = replace_file(directory, options.manifest.filename().string(), *signed_text);
      !written) {
    return written;
  }
  fmt::print("Signed {} with key {}\n", options.manifest.string(),
             key_fingerprint(public_key_of(*key)));
  return {};
}

Result<void> run_verify(const Options& options) {
  auto keys = parse_public_keys(options.public_keys);
  if (!keys) return fail_with("Invalid --public-key", keys.error());
  if (keys->empty()) return fail("Invalid --public-key: no key given");
  auto text = read_manifest(options.manifest);
  if (!text) return std::unexpected(text.error());
  // Parsed again for its channel, version and build number; read_manifest has already shown it
  // parses.
  auto manifest = parse_manifest(*text);
  if (auto verified = verify_signed_document(*text, manifest->channel, *keys); !verified)
    return verified;
  fmt::print("{}: signature verified (version {}, build {})\n", options.manifest.string(),
             manifest->version, manifest->build_number);
  return {};
}

// A row: name and help text, a function binding the subcommand's options to the shared Options,
// and the function that runs it.
struct Command {
  const char* name;
  const char* description;
  std::function<void(CLI::App&, Options&)> add_options;
  std::function<Result<void>(Options&)> run;
};

const std::vector<Command>& commands() {
  // Static, so the table is built once and both loops in main read the same rows.
  static const std::vector<Command> table = {
      {"keygen", "Make an Ed25519 signing key (PKCS#8 PEM, mode 0600) and print its public key",
       [](CLI::App& c, Options& o) {
         c.add_option("--out", o.key_out, "Private key file to create (never overwritten)")
             ->required()
             ->type_name("KEY.pem");
       },
       run_keygen},
      {"pack", "Package a game folder and write the channel's manifest.json",
       [](CLI::App& c, Options& o) {
         c.add_option("--input", o.pack.input, "Game folder to package")
             ->required()
             ->type_name("DIR");
         c.add_option("--version", o.pack.version, "Version text of this build")
             ->required()
             ->type_name("V");
         c.add_option("--build-number", o.pack.build_number,
                      "Build number (must grow on signed channels)")
             ->required()
             ->type_name("N");
         c.add_option("--channel", o.pack.channel, "Channel: dev, int, gmt, ptr, prod")
             ->required()
             ->type_name("C");
         c.add_option("--out", o.pack.channel_dir, "Channel folder the server publishes")
             ->required()
             ->type_name("CHANNEL_DIR");
         c.add_option("--asset", o.asset, "Asset bundle to publish beside the package")
             ->type_name("FILE");
         c.add_option("--key", o.key, "Sign the manifest with this private key")
             ->type_name("KEY.pem");
         c.add_option("--level", o.pack.level, "zstd level, 1 to 19 (default 19)")->type_name("L");
         // allow_extra_args(false) makes each --delta-from take one value, repeated for more
         // bases; the pointer lets --no-delta exclude it.
         auto* from = c.add_option("--delta-from", o.pack.delta_from,
                                   "Also write a delta package from this earlier version: its full "
                                   "package or its folder (repeatable; default: the channel's "
                                   "previous version)")
                          ->type_name("DIR_OR_PACKAGE")
                          ->allow_extra_args(false);
         c.add_flag("--no-delta", o.no_delta, "Write no delta from the channel's previous version")
             ->excludes(from);
       },
       run_pack},
      {"sign", "Sign a manifest in place",
       [](CLI::App& c, Options& o) {
         c.add_option("manifest", o.manifest, "Manifest file")->required()->type_name("MANIFEST");
         c.add_option("--key", o.key, "Private key")->required()->type_name("KEY.pem");
       },
       run_sign},
      {"verify", "Check a manifest's signature as the updater does",
       [](CLI::App& c, Options& o) {
         c.add_option("manifest", o.manifest, "Manifest file")->required()->type_name("MANIFEST");
         c.add_option("--public-key", o.public_keys, "Base64 public key(s), comma-separated")
             ->required()
             ->type_name("B64");
       },
       run_verify},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  // File names are UTF-8 bytes; libarchive converts names through the locale's character type.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  CLI::App app{"Publish a Brindlemar channel: package a build, write and sign its manifest",
               "bm-publish"};
  app.set_version_flag("-V,--version", fmt::format("bm-publish {}", build::kVersion));
  // Exactly one subcommand must be given; anything else is a parse error.
  app.require_subcommand(1);
  app.footer(kExamples);
  Options options;
  for (const Command& command : commands()) {
    // Every subcommand binds into the same Options before parsing.
    command.add_options(*app.add_subcommand(command.name, command.description), options);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // app.exit prints the help, version or error; help and version return 0, any other parse error
    // becomes 2.
    int status = app.exit(error);
    return status == 0 ? 0 : kExitUsage;
  }
  for (const Command& command : commands()) {
    // Only the subcommand that was parsed runs, and its Result becomes 0 or 1.
    if (app.got_subcommand(command.name)) return report(command.run(options));
  }
  return kExitUsage;
}
