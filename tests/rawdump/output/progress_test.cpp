// The progress meter on a terminal that fails: the meter is a courtesy, and a
// failed line of it must not end the program from a destructor.
#include "tools/rawdump/output/progress.h"

#include <gtest/gtest.h>

#include <ostream>
#include <streambuf>

namespace {

class RefusingBuffer : public std::streambuf {
 public:
  bool Refuse = false;

 protected:
  int overflow(int Character) override { return Refuse ? traits_type::eof() : Character; }
  std::streamsize xsputn(const char *, std::streamsize Count) override {
    return Refuse ? 0 : Count;
  }
};

TEST(ProgressTest, ATerminalThatFailsTheLastLineIsLeftAlone) {
  RefusingBuffer Buffer;
  std::ostream Terminal(&Buffer);
  Terminal.exceptions(std::ios::badbit);
  {
    Progress Meter(&Terminal, "save", 100);
    Meter.Advance(100);
    Buffer.Refuse = true;
  }
  EXPECT_TRUE(Terminal.bad());
}

}  // namespace
