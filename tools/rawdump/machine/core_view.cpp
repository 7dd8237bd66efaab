#include "tools/rawdump/machine/core_view.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libdevmapper.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <thread>

namespace {

// libdevmapper's last error, for the reason; it prints nothing of its own.
std::string &LastDeviceMapperError() {
  static std::string Message;
  return Message;
}

void KeepDeviceMapperError(int Level, const char *, int, int, const char *Format, ...) {
  if ((Level & 7) > 3) {  // libdevmapper's _LOG_ERR: warnings and chatter are not reasons
    return;
  }
  char Text[512];
  va_list Arguments;
  va_start(Arguments, Format);
  std::vsnprintf(Text, sizeof(Text), Format, Arguments);
  va_end(Arguments);
  LastDeviceMapperError() = Text;
}

std::string DeviceMapperReason() {
  return fmt::format("device-mapper is not usable{} (modprobe dm-mod)",
                     LastDeviceMapperError().empty() ? "" : ": " + LastDeviceMapperError());
}

[[noreturn]] void Refuse(const std::string &What, int Error) {
  throw CoreViewUnavailable(fmt::format("{}: {}", What, std::strerror(Error)));
}

uint64_t DownToBlock(uint64_t Value) { return Value - Value % ViewBlock; }

// The kernel makes a new device's node at once (devtmpfs), udev a moment later.
bool WaitForNode(const std::string &Path, dev_t Device) {
  for (int Try = 0; Try < 100; ++Try) {
    struct stat Node {};
    if (::stat(Path.c_str(), &Node) == 0 && S_ISBLK(Node.st_mode) && Node.st_rdev == Device) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

using TaskPointer = std::unique_ptr<dm_task, decltype(&dm_task_destroy)>;

TaskPointer Task(int Type, const std::string &Name) {
  dm_log_with_errno_init(KeepDeviceMapperError);
  // No udev to wait for: the node is looked for below.
  dm_udev_set_sync_support(0);
  LastDeviceMapperError().clear();
  TaskPointer Made(dm_task_create(Type), dm_task_destroy);
  if (!Made || (!Name.empty() && dm_task_set_name(Made.get(), Name.c_str()) == 0)) {
    throw CoreViewUnavailable(DeviceMapperReason());
  }
  return Made;
}

}  // namespace

std::optional<std::string> CoreView::Unavailable() {
  try {
    // Opens the control device, which loads dm-mod where the kernel has it as a module.
    const TaskPointer Version = Task(DM_DEVICE_VERSION, "");
    if (dm_task_run(Version.get()) == 0) {
      return DeviceMapperReason();
    }
  } catch (const CoreViewUnavailable &Reason) {
    return Reason.what();
  }
  if (::access("/dev/loop-control", F_OK) != 0) {
    return "no loop devices (/dev/loop-control; modprobe loop)";
  }
  return std::nullopt;
}

CoreDataPlace CoreViewPlan::DataPlace(uint64_t DataStart) {
  return {DataStart % ViewBlock, DataStart % ViewBlock};
}

CoreViewPlan CoreViewPlan::For(uint64_t DataOffset, uint64_t DataStart, uint64_t DataBytes) {
  const uint64_t Within = DataStart % ViewBlock;
  return {DataOffset - Within, DataStart - Within, DownToBlock(Within + DataBytes + ViewBlock - 1)};
}

CoreView::CoreView(const std::string &HeadPath, int Disk, const CoreViewPlan &Plan)
    : Name_(fmt::format("rawdump-view-{}", ::getpid())) {
  struct stat Device {};
  if (::fstat(Disk, &Device) != 0 || !S_ISBLK(Device.st_mode)) {
    throw CoreViewUnavailable("the dump is not on a block device");
  }
  uint64_t DiskSize = 0;
  int LogicalBlock = 0;
  if (::ioctl(Disk, BLKGETSIZE64, &DiskSize) != 0 || ::ioctl(Disk, BLKSSZGET, &LogicalBlock) != 0) {
    Refuse("the dump's disk does not tell its size", errno);
  }
  if (LogicalBlock <= 0 || ViewBlock % static_cast<uint64_t>(LogicalBlock) != 0 ||
      Plan.HeadBytes % ViewBlock != 0 || Plan.DiskOffset + Plan.DiskBytes > DiskSize) {
    throw CoreViewUnavailable(fmt::format(
        "the dump's data does not fit a view of {}-byte blocks on a disk of {}-byte blocks",
        ViewBlock, LogicalBlock));
  }
  try {
    AttachHead(HeadPath);
    CreateMapping(Disk, Plan);
  } catch (...) {
    Remove();
    throw;
  }
}

CoreView::~CoreView() { Remove(); }

void CoreView::AttachHead(const std::string &HeadPath) {
  Head_ = ::open(HeadPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (Head_ < 0) {
    Refuse(fmt::format("cannot open '{}'", HeadPath), errno);
  }
  const int Control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (Control < 0) {
    Refuse("no loop devices (/dev/loop-control; modprobe loop)", errno);
  }
  // Another program may take the free device between the asking and the configuring.
  for (int Try = 0; Try < 8 && Loop_ < 0; ++Try) {
    const int Number = ::ioctl(Control, LOOP_CTL_GET_FREE);
    if (Number < 0) {
      const int Error = errno;
      ::close(Control);
      Refuse("no free loop device", Error);
    }
    const std::string Path = fmt::format("/dev/loop{}", Number);
    if (!WaitForNode(Path, ::makedev(7, static_cast<unsigned>(Number)))) {
      continue;
    }
    const int Loop = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    loop_config Config{};
    Config.fd = static_cast<uint32_t>(Head_);
    Config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
    if (Loop >= 0 && ::ioctl(Loop, LOOP_CONFIGURE, &Config) == 0) {
      Loop_ = Loop;
    } else if (Loop >= 0) {
      const int Error = errno;
      ::close(Loop);
      if (Error != EBUSY) {
        ::close(Control);
        Refuse(fmt::format("cannot attach '{}' to {}", HeadPath, Path), Error);
      }
    }
  }
  ::close(Control);
  if (Loop_ < 0) {
    throw CoreViewUnavailable("no loop device could be had");
  }
}

void CoreView::CreateMapping(int Disk, const CoreViewPlan &Plan) {
  struct stat Loop {};
  struct stat Device {};
  ::fstat(Loop_, &Loop);
  ::fstat(Disk, &Device);
  TaskPointer Create = Task(DM_DEVICE_CREATE, Name_);
  const std::string HeadTarget = fmt::format("{}:{} 0", major(Loop.st_rdev), minor(Loop.st_rdev));
  const std::string DiskTarget =
      fmt::format("{}:{} {}", major(Device.st_rdev), minor(Device.st_rdev), Plan.DiskOffset / 512);
  if (dm_task_set_ro(Create.get()) == 0 ||
      dm_task_add_target(Create.get(), 0, Plan.HeadBytes / 512, "linear", HeadTarget.c_str()) ==
          0 ||
      dm_task_add_target(Create.get(), Plan.HeadBytes / 512, Plan.DiskBytes / 512, "linear",
                         DiskTarget.c_str()) == 0) {
    throw CoreViewUnavailable("libdevmapper cannot make the table (out of memory)");
  }
  if (dm_task_run(Create.get()) == 0) {
    throw CoreViewUnavailable(
        fmt::format("device-mapper refused the view{}", LastDeviceMapperError().empty()
                                                            ? std::string(" (modprobe dm-mod)")
                                                            : ": " + LastDeviceMapperError()));
  }
  Mapped_ = true;
  dm_info Info{};
  if (dm_task_get_info(Create.get(), &Info) == 0 || Info.exists == 0) {
    throw CoreViewUnavailable("device-mapper made the view, then lost it");
  }
  dm_task_update_nodes();
  const dev_t Made = ::makedev(Info.major, Info.minor);
  for (const std::string &Candidate :
       {fmt::format("/dev/mapper/{}", Name_), fmt::format("/dev/dm-{}", Info.minor)}) {
    if (WaitForNode(Candidate, Made)) {
      Path_ = Candidate;
      return;
    }
  }
  throw CoreViewUnavailable(
      fmt::format("the view {}:{} got no device node in /dev", Info.major, Info.minor));
}

void CoreView::Remove() {
  if (Mapped_) {
    Mapped_ = false;
    try {
      TaskPointer Removal = Task(DM_DEVICE_REMOVE, Name_);
      // udev's probe may hold the device a moment.
      dm_task_retry_remove(Removal.get());
      dm_task_run(Removal.get());
      dm_task_update_nodes();
    } catch (const CoreViewUnavailable &) {
      // Out of memory on the way out: the view stays until dmsetup remove.
    }
  }
  // The loop device goes by itself once closed (autoclear).
  for (int *Descriptor : {&Loop_, &Head_}) {
    if (*Descriptor >= 0) {
      ::close(*Descriptor);
      *Descriptor = -1;
    }
  }
}
