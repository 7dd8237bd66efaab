#include "tools/rawdump/process/program_pipe.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/process/child_process.h"

namespace {

// makedumpfile writes its flattened dump in pieces of a page or more.
constexpr size_t ChunkBytes = size_t{1} << 20;

// A consumer that stops reading shows as EPIPE, not as a signal that ends the tool.
class IgnoredBrokenPipes {
 public:
  IgnoredBrokenPipes() {
    struct sigaction Ignore {};
    Ignore.sa_handler = SIG_IGN;
    sigemptyset(&Ignore.sa_mask);
    ::sigaction(SIGPIPE, &Ignore, &Previous_);
  }
  ~IgnoredBrokenPipes() { ::sigaction(SIGPIPE, &Previous_, nullptr); }
  IgnoredBrokenPipes(const IgnoredBrokenPipes &) = delete;
  IgnoredBrokenPipes &operator=(const IgnoredBrokenPipes &) = delete;

 private:
  struct sigaction Previous_ {};
};

class Descriptor {
 public:
  Descriptor() = default;
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int Get() const { return Fd_; }
  bool Open() const { return Fd_ >= 0; }
  void Take(int Fd) {
    Close();
    Fd_ = Fd;
  }
  void Close() {
    if (Fd_ >= 0) {
      ::close(Fd_);
      Fd_ = -1;
    }
  }

 private:
  int Fd_ = -1;
};

void MakePipe(Descriptor &Read, Descriptor &Write, const std::string &Program) {
  int Fds[2];
  if (::pipe2(Fds, O_CLOEXEC) != 0) {
    throw RawdumpError(fmt::format("running {} failed: {}", Program, std::strerror(errno)));
  }
  Read.Take(Fds[0]);
  Write.Take(Fds[1]);
}

// A child being watched: its pidfd until it ends, then its outcome.
struct Watched {
  pid_t Pid = -1;
  std::string Name;
  Descriptor Process;
  std::optional<int> Status;
  bool Killed = false;

  void Start(const StartedChild &Child, const std::string &Program) {
    Pid = Child.Pid;
    Name = Program;
    Process.Take(WatchChild(Pid, Name));
  }
  bool Running() const { return Pid > 0 && !Status; }
  void Reap() {
    Status = WaitForChild(Pid, Name);
    Process.Close();
  }
  void Kill() {
    if (Running()) {
      ::kill(-Pid, SIGKILL);
      Killed = true;
    }
  }
};

ProgramOutcome NotStarted(int Error) { return {false, Error, false, 0, std::nullopt}; }

// Bound: the time bound that ran out, if one did.
ProgramOutcome OutcomeOf(const Watched &Child, std::optional<std::chrono::seconds> Bound) {
  if (Bound && Child.Killed) {
    const std::optional<std::chrono::seconds> TimedOut = Bound;
    return {true, 0, false, SIGKILL, TimedOut};
  }
  return OutcomeOfStatus(*Child.Status);
}

// The loop that moves the stream and watches both ends.
class Plumbing {
 public:
  Plumbing(const PipeRun &Run, const HeldInterrupts &Held) : Run_(Run), Held_(Held) {}

  PipeOutcome Go() {
    if (!Run_.Producer.empty()) {
      Descriptor Write;
      MakePipe(ProducerOut_, Write, Run_.Producer[0]);
      const StartedChild Started = StartChild(Run_.Producer, Held_, -1, Write.Get());
      Write.Close();
      Producer_.Start(Started, Run_.Producer[0]);
      if (Started.StartError != 0) {
        Producer_.Reap();
        return {NotStarted(Started.StartError), NotStarted(0), "", 0, false};
      }
    } else {
      Pending_.assign(Run_.Input.begin(), Run_.Input.end());
    }
    const std::string &ConsumerName = Run_.Consumer[0];
    Descriptor Read, Write;
    MakePipe(Read, ConsumerIn_, ConsumerName);
    MakePipe(ConsumerOut_, Write, ConsumerName);
    const StartedChild Started = StartChild(Run_.Consumer, Held_, Read.Get(), Write.Get());
    Read.Close();
    Write.Close();
    ::fcntl(ConsumerIn_.Get(), F_SETFL, O_NONBLOCK);
    Consumer_.Start(Started, ConsumerName);
    if (Started.StartError != 0) {
      Abandon();
      PipeOutcome Outcome{std::nullopt, NotStarted(Started.StartError), "", 0, true};
      if (Producer_.Pid > 0) {
        Outcome.Producer = OutcomeOf(Producer_, std::nullopt);
      }
      return Outcome;
    }
    Loop();
    // What was not sent when both had ended is lost as well.
    Cut_ = Cut_ || ProducerOut_.Open() || !Pending_.empty();
    PipeOutcome Outcome{std::nullopt, OutcomeOf(Consumer_, TimedOut_), std::move(Output_), Sent_,
                        Cut_};
    if (Producer_.Pid > 0) {
      Outcome.Producer = OutcomeOf(Producer_, TimedOut_);
    }
    return Outcome;
  }

 private:
  void Loop() {
    const auto Deadline = Run_.TimeBound
                              ? std::optional(std::chrono::steady_clock::now() + *Run_.TimeBound)
                              : std::nullopt;
    while (Producer_.Running() || Consumer_.Running() || ConsumerOut_.Open()) {
      if (!ProducerOut_.Open() && Pending_.empty() && ConsumerIn_.Open()) {
        // The whole stream is sent: the consumer sees its end.
        ConsumerIn_.Close();
      }
      if (!Consumer_.Running() && !Producer_.Running()) {
        Drain();
        break;
      }
      std::vector<pollfd> Fds;
      Fds.push_back({Held_.Descriptor(), POLLIN, 0});
      const auto Add = [&Fds](const Descriptor &Fd, short Events) {
        Fds.push_back({Fd.Open() ? Fd.Get() : -1, Events, 0});
        return Fds.size() - 1;
      };
      const size_t ProducerAt =
          Add(ProducerOut_.Open() && Pending_.empty() ? ProducerOut_ : Closed_, POLLIN);
      const size_t InAt = Add(!Pending_.empty() ? ConsumerIn_ : Closed_, POLLOUT);
      const size_t OutAt = Add(ConsumerOut_, POLLIN);
      const size_t ProducerEndAt = Add(Producer_.Process, POLLIN);
      const size_t ConsumerEndAt = Add(Consumer_.Process, POLLIN);
      int Wait = -1;
      if (Deadline) {
        const auto Left = std::chrono::ceil<std::chrono::milliseconds>(
            *Deadline - std::chrono::steady_clock::now());
        Wait = static_cast<int>(std::clamp<int64_t>(Left.count(), 0, INT32_MAX));
      }
      const int Ready = ::poll(Fds.data(), Fds.size(), Wait);
      if (Ready < 0 && errno == EINTR) {
        continue;
      }
      if (Ready < 0) {
        Abandon();
        throw RawdumpError(
            fmt::format("watching {} failed: {}", Run_.Consumer[0], std::strerror(errno)));
      }
      if (Ready == 0) {
        TimedOut_ = Run_.TimeBound;
        Abandon();
        return;
      }
      if ((Fds[0].revents & POLLIN) != 0) {
        if (const int Signal = Held_.Taken(); Signal != 0) {
          Abandon();
          throw ProgramInterrupted{Signal};
        }
      }
      if (Fds[ProducerAt].revents != 0) {
        ReadProducer();
      }
      if (Fds[InAt].revents != 0) {
        WriteConsumer();
      }
      if (Fds[OutAt].revents != 0) {
        ReadConsumer();
      }
      if ((Fds[ProducerEndAt].revents & POLLIN) != 0) {
        Producer_.Reap();
      }
      if ((Fds[ConsumerEndAt].revents & POLLIN) != 0) {
        Consumer_.Reap();
      }
    }
  }

  void ReadProducer() {
    Buffer_.resize(ChunkBytes);
    const ssize_t Count = ::read(ProducerOut_.Get(), Buffer_.data(), Buffer_.size());
    if (Count < 0 && (errno == EINTR || errno == EAGAIN)) {
      return;
    }
    if (Count <= 0) {
      ProducerOut_.Close();
      return;
    }
    Pending_.assign(Buffer_.begin(), Buffer_.begin() + Count);
  }

  void WriteConsumer() {
    const ssize_t Count =
        ::write(ConsumerIn_.Get(), Pending_.data() + Done_, Pending_.size() - Done_);
    if (Count < 0 && (errno == EINTR || errno == EAGAIN)) {
      return;
    }
    if (Count < 0) {
      // It stopped reading: the rest has nowhere to go.
      Cut_ = true;
      Pending_.clear();
      Done_ = 0;
      ConsumerIn_.Close();
      ProducerOut_.Close();
      Producer_.Kill();
      return;
    }
    if (Run_.Tap) {
      Run_.Tap({Pending_.data() + Done_, static_cast<size_t>(Count)});
    }
    Sent_ += static_cast<uint64_t>(Count);
    Done_ += static_cast<size_t>(Count);
    if (Done_ == Pending_.size()) {
      Pending_.clear();
      Done_ = 0;
    }
  }

  void ReadConsumer() {
    char Text[4096];
    const ssize_t Count = ::read(ConsumerOut_.Get(), Text, sizeof(Text));
    if (Count < 0 && (errno == EINTR || errno == EAGAIN)) {
      return;
    }
    if (Count <= 0) {
      ConsumerOut_.Close();
      return;
    }
    Output_.append(Text, std::min(static_cast<size_t>(Count),
                                  OutputBytesAtMost - std::min(OutputBytesAtMost, Output_.size())));
  }

  // Both ended: what the consumer wrote last, unless a child of its own keeps it open.
  void Drain() {
    if (!ConsumerOut_.Open()) {
      return;
    }
    ::fcntl(ConsumerOut_.Get(), F_SETFL, O_NONBLOCK);
    while (ConsumerOut_.Open()) {
      const size_t Before = Output_.size();
      ReadConsumer();
      if (ConsumerOut_.Open() && Output_.size() == Before) {
        break;
      }
    }
    ConsumerOut_.Close();
  }

  void Abandon() {
    Producer_.Kill();
    Consumer_.Kill();
    if (Producer_.Running()) {
      Producer_.Reap();
    }
    if (Consumer_.Running()) {
      Consumer_.Reap();
    }
  }

  const PipeRun &Run_;
  const HeldInterrupts &Held_;
  Watched Producer_, Consumer_;
  Descriptor ProducerOut_, ConsumerIn_, ConsumerOut_, Closed_;
  std::vector<uint8_t> Buffer_, Pending_;
  size_t Done_ = 0;
  uint64_t Sent_ = 0;
  bool Cut_ = false;
  std::string Output_;
  std::optional<std::chrono::seconds> TimedOut_;
};

}  // namespace

std::string PipeOutcome::Describe(const PipeRun &Run) const {
  // A consumer that stopped reading is why the producer was killed.
  if (Cut) {
    return Consumer.Succeeded()
               ? fmt::format("{} stopped reading before the stream's end", Run.Consumer[0])
               : fmt::format("{} {}", Run.Consumer[0], Consumer.Describe());
  }
  if (Producer && !Producer->Succeeded()) {
    return fmt::format("{} {}", Run.Producer[0], Producer->Describe());
  }
  if (!Consumer.Succeeded()) {
    return fmt::format("{} {}", Run.Consumer[0], Consumer.Describe());
  }
  return "";
}

PipeOutcome RunPipe(const PipeRun &Run) {
  const IgnoredBrokenPipes Ignored;
  const HeldInterrupts Held(Run.Consumer[0]);
  Plumbing Plumbing(Run, Held);
  return Plumbing.Go();
}
