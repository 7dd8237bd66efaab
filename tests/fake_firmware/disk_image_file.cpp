/*
 * Creates a uniquely named file, sets its size and runs external programs on it by path. The
 * descriptor is closed once the file is sized, so programs and tests open it by name.
 */
#include "tests/fake_firmware/disk_image_file.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

extern char **environ;

DiskImageFile::DiskImageFile(uint64_t Size) {
  std::string Template = (std::filesystem::temp_directory_path() / "disk-XXXXXX.img").string();
  // Replaces the X's in place; 4 is the length of ".img".
  const int Fd = mkstemps(Template.data(), 4);
  if (Fd < 0) {
    throw std::runtime_error("cannot create a disk image in the temporary directory");
  }
  Path_ = Template;
  const bool Sized = ftruncate(Fd, static_cast<off_t>(Size)) == 0;
  close(Fd);
  if (!Sized) {
    // A constructor that throws gets no destructor call, so the file is removed here.
    std::filesystem::remove(Path_);
    throw std::runtime_error("cannot size disk image " + Path_);
  }
}

DiskImageFile::~DiskImageFile() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code Ignored;
  std::filesystem::remove(Path_, Ignored);
}

std::optional<std::string> DiskImageFile::RunOn(const std::string &Program,
                                                const std::vector<std::string> &Arguments) const {
  std::vector<std::string> Words = {Program};
  Words.insert(Words.end(), Arguments.begin(), Arguments.end());
  Words.push_back(Path_);
  // Argv points into the strings of Words, which must not change until the spawn.
  std::vector<char *> Argv;
  Argv.reserve(Words.size() + 1);
  for (std::string &Word : Words) {
    Argv.push_back(Word.data());
  }
  Argv.push_back(nullptr);

  int Pipe[2];
  if (pipe(Pipe) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
  posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t Child = 0;
  // Does not search PATH, so Program must be a path.
  const int Error = posix_spawn(&Child, Program.c_str(), &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  // While the parent holds a write end, the read loop would never see the end of the output.
  close(Pipe[1]);
  std::string Output;
  char Buffer[4096];
  // Reads to the end before waiting: a child blocked on a full pipe would never exit.
  for (ssize_t Got; Error == 0 && (Got = read(Pipe[0], Buffer, sizeof(Buffer))) > 0;) {
    Output.append(Buffer, static_cast<size_t>(Got));
  }
  close(Pipe[0]);
  if (Error != 0) {
    return std::nullopt;
  }
  int Status = 0;
  if (waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    return std::nullopt;
  }
  return Output;
}
