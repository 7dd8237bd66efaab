#include "tools/rawdump/output/output_file.h"

#include "tools/rawdump/output/copy_strategies.h"

void OutputFile::Copy(const ByteView &From, uint64_t Offset, uint64_t Length, Progress &Meter,
                      const CopyWatch &Watch) {
  Sink_.Flush();
  CopyInto(Sink_, From, Offset, Length, Meter, Watch);
}

void OutputFile::Commit(Durability Kind) {
  Sink_.Flush();
  Target_.Commit(Sink_.Position(), Kind);
}
