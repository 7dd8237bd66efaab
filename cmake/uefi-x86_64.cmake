# Toolchain for freestanding x86-64 PE32+ UEFI images: clang++ compiles for
# the Windows target (the MS x64 ABI UEFI uses) and lld-link links.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

find_program(OFFLINE_DUMP_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(OFFLINE_DUMP_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(CMAKE_CXX_COMPILER ${OFFLINE_DUMP_CLANGXX})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CXX_FLAGS_INIT
    "--target=x86_64-unknown-windows -O2 -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-stack-protector \
-mno-stack-arg-probe -mno-red-zone -fshort-wchar -fno-threadsafe-statics")
# /Brepro: the image's time stamp is a hash of its contents, so the same
# sources give the same bytes.
set(CMAKE_CXX_LINK_EXECUTABLE
    "${OFFLINE_DUMP_LLD_LINK} /nologo /nodefaultlib /machine:x64 /Brepro <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
# The Generic system leaves dependency scanning off: without depfiles, an
# edit to a header alone would not rebuild the image.
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_CXX_DEPFILE_FORMAT gcc)
set(CMAKE_CXX_DEPENDS_USE_COMPILER TRUE)

set(OFFLINE_DUMP_UEFI_IMAGE ON)
