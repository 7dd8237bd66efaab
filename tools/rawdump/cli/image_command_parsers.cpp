// The commands on an image: each one's IMAGE, --partition and --offset, and
// its own options.
#include <memory>
#include <tuple>
#include <utility>

#include "tools/rawdump/cli/command_parsers.h"

namespace {

constexpr auto JsonHelp = "Print JSON (64-bit values as \"0x...\" strings)";

// A command's options and the arguments it takes as text first, kept alive
// by its Parsed.
template <typename Options>
struct ImageArguments {
  std::string Path;
  Options Command;
};

template <typename Options>
std::shared_ptr<ImageArguments<Options>> AddImage(CLI::App &Command,
                                                  ImageLocationArguments &Location) {
  auto Arguments = std::make_shared<ImageArguments<Options>>();
  Command.add_option("IMAGE", Arguments->Path, "Partition or disk, device or image file")
      ->required()
      ->check(NonEmptyName);
  Location.AddTo(Command);
  return Arguments;
}

// --vmcoreinfo FILE, taken only when given.
std::function<void(VmcoreInfoSources &)> AddVmcoreInfo(CLI::App &Command) {
  auto Path = std::make_shared<std::string>();
  auto *Option =
      Command
          .add_option("--vmcoreinfo", *Path,
                      "A Linux dump's VMCOREINFO text, taken when the note at OsData is not valid")
          ->type_name("FILE");
  return [Path, Option](VmcoreInfoSources &Sources) {
    if (Option->count() != 0) {
      Sources.FilePath = *Path;
    }
  };
}

}  // namespace

CommandParser AddInfo(CLI::App &App, ImageLocationArguments &Location) {
  auto *Info = App.add_subcommand("info", "Show the header and the section table");
  auto Arguments = AddImage<InfoOptions>(*Info, Location);
  Info->add_flag("--json", Arguments->Command.Json, JsonHelp);
  auto VmcoreInfo = AddVmcoreInfo(*Info);
  Info->add_flag("--search-dump", Arguments->Command.SearchDump,
                 "Without a valid VMCOREINFO elsewhere, look for the kernel's copy in the dump's "
                 "memory, as to-elf does (reads all of the dump but its holes)");
  return {Info, [&Location, Arguments, VmcoreInfo]() -> ToolCommand {
            InfoOptions Options = Arguments->Command;
            VmcoreInfo(Options.VmcoreInfo);
            return ImageRun{Location.Input(Arguments->Path), Options};
          }};
}

CommandParser AddVerify(CLI::App &App, ImageLocationArguments &Location) {
  auto *Verify = App.add_subcommand("verify", "Check every rule of the image layout");
  auto Arguments = AddImage<VerifyOptions>(*Verify, Location);
  Verify->add_flag("--json", Arguments->Command.Json, JsonHelp);
  Verify->add_flag("--data", Arguments->Command.Data,
                   "Read every byte of the image too, and name the blocks that do not read");
  return {Verify, [&Location, Arguments]() -> ToolCommand {
            return ImageRun{Location.Input(Arguments->Path), Arguments->Command};
          }};
}

CommandParser AddExtract(CLI::App &App, ImageLocationArguments &Location) {
  auto *Extract = App.add_subcommand("extract", "Copy parts of the image to files (- for stdout)");
  struct Texts {
    std::string Context;
    std::vector<std::pair<std::string, std::string>> Sections;
    std::vector<std::tuple<std::string, std::string, std::string>> Ranges;
  };
  auto Arguments = AddImage<ExtractOptions>(*Extract, Location);
  auto Given = std::make_shared<Texts>();
  auto *ContextOption =
      Extract
          ->add_option("--context", Given->Context, "The processor-context records, concatenated")
          ->type_name("FILE");
  Extract->add_option("--section", Given->Sections, "Section N's data")->type_name("N FILE");
  Extract->add_option("--range", Given->Ranges, "LEN bytes of physical memory from ADDR")
      ->type_name("ADDR LEN FILE");
  return {Extract, [&Location, Arguments, Given, ContextOption]() -> ToolCommand {
            ExtractOptions Options;
            if (ContextOption->count() != 0) {
              RequireName("--context", Given->Context);
              Options.ContextPath = Given->Context;
            }
            for (const auto &[Index, Path] : Given->Sections) {
              const uint64_t Number = NumberArgument("--section", Index);
              if (Number > UINT32_MAX) {
                throw CLI::ValidationError("--section", "no image has section " + Index);
              }
              RequireName("--section", Path);
              Options.Sections.push_back({static_cast<uint32_t>(Number), Path});
            }
            for (const auto &[Address, Length, Path] : Given->Ranges) {
              RequireName("--range", Path);
              Options.Ranges.push_back(
                  {NumberArgument("--range", Address), NumberArgument("--range", Length), Path});
            }
            if (!Options.ContextPath && Options.Sections.empty() && Options.Ranges.empty()) {
              throw CLI::ValidationError(
                  "extract",
                  "say what to copy: --context FILE, --section N FILE or --range ADDR LEN FILE");
            }
            return ImageRun{Location.Input(Arguments->Path), Options};
          }};
}

CommandParser AddRead(CLI::App &App, ImageLocationArguments &Location) {
  auto *Read = App.add_subcommand("read", "Hex dump of physical memory from the image");
  auto Arguments = AddImage<ReadOptions>(*Read, Location);
  auto Address = std::make_shared<std::string>();
  auto Length = std::make_shared<std::string>();
  Read->add_option("ADDR", *Address, "Physical address")->required();
  Read->add_option("LEN", *Length, "Bytes to show (default 256)");
  return {Read, [&Location, Arguments, Address, Length]() -> ToolCommand {
            ReadOptions Options;
            Options.Address = NumberArgument("ADDR", *Address);
            if (!Length->empty()) {
              Options.Length = NumberArgument("LEN", *Length);
            }
            return ImageRun{Location.Input(Arguments->Path), Options};
          }};
}

CommandParser AddToElf(CLI::App &App, ImageLocationArguments &Location) {
  auto *ToElf = App.add_subcommand("to-elf", "Write an ELF64 core of the physical memory");
  auto Arguments = AddImage<ToElfOptions>(*ToElf, Location);
  ToElf->add_option("CORE", Arguments->Command.CorePath, "The core file to write (- for stdout)")
      ->required()
      ->check(NonEmptyName);
  auto VmcoreInfo = AddVmcoreInfo(*ToElf);
  return {ToElf, [&Location, Arguments, VmcoreInfo]() -> ToolCommand {
            ToElfOptions Options = Arguments->Command;
            VmcoreInfo(Options.VmcoreInfo);
            return ImageRun{Location.Input(Arguments->Path), Options};
          }};
}

CommandParser AddSave(CLI::App &App, ImageLocationArguments &Location) {
  auto *Save = App.add_subcommand(
      "save",
      "Copy the image (DumpSize bytes and its trailer, zero pages as holes) to a file, once it "
      "verifies");
  auto Arguments = AddImage<SaveOptions>(*Save, Location);
  SaveOptions &Options = Arguments->Command;
  Save->add_option("OUT", Options.SavePath, "The file to write (- for stdout)")
      ->required()
      ->check(NonEmptyName);
  Save->add_flag("--json", Options.Json,
                 "Print JSON: where the image was read, what was saved, the unreadable ranges");
  Save->add_flag("--force", Options.Force,
                 "Save a broken or absent image all the same: DumpSize bytes when that fits, "
                 "else the whole partition");
  return {Save, [&Location, Arguments]() -> ToolCommand {
            if (Arguments->Command.Json && Arguments->Command.SavePath == "-") {
              throw CLI::ValidationError("--json", "stdout carries the image: save it to a file");
            }
            return ImageRun{Location.Input(Arguments->Path), Arguments->Command};
          }};
}

CommandParser AddClear(CLI::App &App, ImageLocationArguments &Location) {
  auto *Clear = App.add_subcommand("clear", "Zero the header once the image is saved elsewhere");
  auto Arguments = AddImage<ClearOptions>(*Clear, Location);
  Clear->add_flag("--yes", Arguments->Command.Yes, "Do not ask for confirmation");
  Clear->add_flag("--wipe", Arguments->Command.Wipe,
                  "Zero the whole dump partition, the memory in it included (the device zeroes "
                  "it where it can), not the header alone");
  return {Clear, [&Location, Arguments]() -> ToolCommand {
            return ImageRun{Location.Input(Arguments->Path), Arguments->Command};
          }};
}

CommandParser AddScan(CLI::App &App) {
  auto *Scan = App.add_subcommand(
      "scan",
      "Look for images on a disk whose partition table is lost or broken: the dump partitions its "
      "entries name (no CRC checked) and the signature at every 512-byte boundary; prints each "
      "one's --offset and whether it verifies");
  auto Disk = std::make_shared<std::string>();
  Scan->add_option("DISK", *Disk, "The disk, device or image file")
      ->required()
      ->check(NonEmptyName);
  return {Scan, [Disk]() -> ToolCommand { return ImageRun{{.Path = *Disk}, ScanOptions{}}; }};
}
