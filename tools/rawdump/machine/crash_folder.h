// The crash folder collect saves into, kdump-tools' way: one folder a dump,
// named by the minute it was saved (YYYYmmddHHMM), each holding a file that
// tells which dump it holds. A dump's folder is filled under a hidden name
// and renamed into place whole, never onto a folder that exists.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

inline constexpr char DumpIdentityFile[] = "rawdump-identity";

// Makes a file or a folder durable (fsync); throws RawdumpError naming it.
void SyncPath(const std::string &Path);
using PathSyncer = std::function<void(const std::string &Path)>;

// YYYYmmddHHMM in local time, as kdump-tools stamps its folders.
std::string FolderStamp(std::chrono::system_clock::time_point When);

// Holds the crash folder (made when missing) for one collect at a time.
class CrashFolderLock {
 public:
  explicit CrashFolderLock(const std::string &Folder);
  ~CrashFolderLock();
  CrashFolderLock(const CrashFolderLock &) = delete;
  CrashFolderLock &operator=(const CrashFolderLock &) = delete;

 private:
  int Fd_ = -1;
};

// Removes the hidden folders that a collect cut short left in Folder (their
// dump is still on its partition, and they may hold the space it needs);
// call it holding the lock. Returns their names.
std::vector<std::string> RemoveUnfinished(const std::string &Folder);

// The folder of Folder whose identity file says Identity, if any. Folder's
// contents are anyone's who can write to it: a folder not owned by root (or
// by the caller), and an identity file that is not a regular file of theirs
// or is too long to be one, are passed over, each said through PassOver.
std::optional<std::string> FolderHolding(
    const std::string &Folder, const std::string &Identity,
    const std::function<void(const std::string &Why)> &PassOver = {});

// Stamp, or Stamp-2, Stamp-3, ... : the first that names nothing in Folder.
std::string UnusedName(const std::string &Folder, const std::string &Stamp);

// A hidden folder of Folder, removed with what it holds unless published.
class PendingFolder {
 public:
  // Sync makes each file and folder durable; tests watch it.
  PendingFolder(const std::string &Folder, const std::string &Name, PathSyncer Sync = SyncPath);
  ~PendingFolder();
  PendingFolder(const PendingFolder &) = delete;
  PendingFolder &operator=(const PendingFolder &) = delete;

  std::string operator/(const std::string &File) const { return Path_ + "/" + File; }
  // Renames it to Folder/Name, refusing a name that exists: every file it
  // holds (makedumpfile syncs none of its own), it and Folder are durable
  // first, so that a reset after it finds the dump whole; then the rename, and
  // the renamed folder, Folder and the folder above it (Folder may be new)
  // are synced again.
  std::string Publish();

 private:
  std::string Parent_;
  std::string Name_;
  std::string Path_;
  PathSyncer Sync_;
  bool Published_ = false;
};
