#pragma once

// What the report says about the running program itself: the toolchain it was
// built with and how much heap it holds, so a bug report shows the build.

#include <cstdint>
#include <string>

namespace zelko::doctor {

// The compiler (name and version) that built this program and the version of
// the C library it runs on, e.g. "g++ 12.2.0, glibc 2.36".
std::string runtimeVersion();

// Bytes the C allocator currently hands out to the program (ordinary and
// mmapped blocks, every arena), from mallinfo2. 0 where the allocator does not
// report it (a sanitizer's allocator, for one).
uint64_t heapInUseBytes();

}  // namespace zelko::doctor
