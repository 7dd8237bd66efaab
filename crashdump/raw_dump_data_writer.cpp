#include "crashdump/raw_dump_data_writer.h"

#include "crashdump/page_presence.h"
#include "format/raw_dump_format.h"
#include "platform/firmware_services.h"

RawDumpDataWriter::~RawDumpDataWriter() {
  if (ZeroPage_ != nullptr) {
    BootServices->FreePool(ZeroPage_);
  }
}

EFI_STATUS RawDumpDataWriter::Write(UINT64 Offset, EFI_PHYSICAL_ADDRESS Start, UINT64 Pages) {
  for (UINT64 Done = 0; Done < Pages;) {
    bool Present = false;
    const UINT64 Address = Start + Done * RawDumpPageSize;
    const UINT64 Run = PresenceRun(Paging_, Address, Pages - Done, &Present);
    const UINT64 At = Offset + Done * RawDumpPageSize;
    if (Present) {
      if (EFI_ERROR(Partition_.WriteMemory(At, Address, Run))) {
        return EFI_DEVICE_ERROR;
      }
    } else {
      if (ZeroPage_ == nullptr) {
        ZeroPage_ = static_cast<UINT8 *>(AllocateZeroedBuffer(RawDumpPageSize));
        if (ZeroPage_ == nullptr) {
          return EFI_OUT_OF_RESOURCES;
        }
      }
      for (UINT64 Page = 0; Page < Run; ++Page) {
        if (EFI_ERROR(Partition_.Write(At + Page * RawDumpPageSize, RawDumpPageSize, ZeroPage_))) {
          return EFI_DEVICE_ERROR;
        }
      }
    }
    Done += Run;
  }
  return EFI_SUCCESS;
}
