// The kernel module writes the context records from its own C definition;
// the readers decode them with the C++ one. Both must place every field alike.
#include <gtest/gtest.h>

#include <cstddef>

#include "format/x64_processor_context.h"
#include "linux/module/x64_context_record.h"

namespace {

// One row of the comparison: a field's offset and size in the module's record beside those in the
// reader's. Name is the reader's spelling and serves the failure messages.
struct FieldPlace {
  const char *Name;
  size_t ModuleOffset;
  size_t ModuleSize;
  size_t ReaderOffset;
  size_t ReaderSize;
};

// offsetof and sizeof need the member's name itself, so a function taking values could not build
// these rows. The # operator turns the reader's name into the string for the row.
#define FIELD(ModuleField, ReaderField)                                                      \
  FieldPlace {                                                                               \
#ReaderField, offsetof(x64_context_record, ModuleField),                                 \
        sizeof(x64_context_record::ModuleField), offsetof(X64ProcessorContext, ReaderField), \
        sizeof(X64ProcessorContext::ReaderField)                                             \
  }

// The pairwise test sees just the fields listed here, so a field added to both records needs its
// own row.
const FieldPlace Fields[] = {
    FIELD(context_flags, ContextFlags),
    FIELD(mx_csr, MxCsr),
    FIELD(seg_cs, SegCs),
    FIELD(seg_ds, SegDs),
    FIELD(seg_es, SegEs),
    FIELD(seg_fs, SegFs),
    FIELD(seg_gs, SegGs),
    FIELD(seg_ss, SegSs),
    FIELD(eflags, EFlags),
    FIELD(dr0, Dr0),
    FIELD(dr1, Dr1),
    FIELD(dr2, Dr2),
    FIELD(dr3, Dr3),
    FIELD(dr6, Dr6),
    FIELD(dr7, Dr7),
    FIELD(rax, Rax),
    FIELD(rcx, Rcx),
    FIELD(rdx, Rdx),
    FIELD(rbx, Rbx),
    FIELD(rsp, Rsp),
    FIELD(rbp, Rbp),
    FIELD(rsi, Rsi),
    FIELD(rdi, Rdi),
    FIELD(r8, R8),
    FIELD(r9, R9),
    FIELD(r10, R10),
    FIELD(r11, R11),
    FIELD(r12, R12),
    FIELD(r13, R13),
    FIELD(r14, R14),
    FIELD(r15, R15),
    FIELD(rip, Rip),
    FIELD(fxsave_area, FxSaveArea),
    FIELD(vector_registers, VectorRegisters),
    FIELD(vector_control, VectorControl),
    FIELD(debug_control, DebugControl),
    FIELD(last_branch_to_rip, LastBranchToRip),
    FIELD(last_branch_from_rip, LastBranchFromRip),
    FIELD(last_exception_to_rip, LastExceptionToRip),
    FIELD(last_exception_from_rip, LastExceptionFromRip),
};

TEST(LinuxContextRecordTest, TheModulesRecordIs1232Bytes) {
  EXPECT_EQ(sizeof(x64_context_record), 1232u);
  EXPECT_EQ(X64_CONTEXT_RECORD_SIZE, 1232);
}

// EXPECT rather than ASSERT lets the loop go on, so one run names each misplaced field. Sizes are
// compared too, since a narrower field followed by padding would leave the later offsets
// unchanged.
TEST(LinuxContextRecordTest, EveryFieldLiesWhereTheReaderDecodesIt) {
  for (const FieldPlace &Field : Fields) {
    EXPECT_EQ(Field.ModuleOffset, Field.ReaderOffset) << Field.Name;
    EXPECT_EQ(Field.ModuleSize, Field.ReaderSize) << Field.Name;
  }
}

// Fixed offsets catch a shift made alike in both definitions, which the pairwise comparison would
// pass. They chain: six 2-byte selectors from 0x38 end at 0x44, sixteen 8-byte registers from 0x78
// end at 0xF8, and the last 8-byte field at 0x4C8 ends at 0x4D0, which is 1232.
TEST(LinuxContextRecordTest, TheRegistersSitAtTheirOffsets) {
  EXPECT_EQ(offsetof(x64_context_record, context_flags), 0x30u);
  EXPECT_EQ(offsetof(x64_context_record, seg_cs), 0x38u);
  EXPECT_EQ(offsetof(x64_context_record, eflags), 0x44u);
  EXPECT_EQ(offsetof(x64_context_record, dr0), 0x48u);
  EXPECT_EQ(offsetof(x64_context_record, rax), 0x78u);
  EXPECT_EQ(offsetof(x64_context_record, rip), 0xF8u);
  EXPECT_EQ(offsetof(x64_context_record, fxsave_area), 0x100u);
  EXPECT_EQ(offsetof(x64_context_record, vector_registers), 0x300u);
  EXPECT_EQ(offsetof(x64_context_record, last_exception_from_rip), 0x4C8u);
}

}  // namespace
