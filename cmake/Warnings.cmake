# One warning set for every target of ours; CI turns it into errors. (No
# -Wnull-dereference: GCC 12 reports false positives inside the standard library
# at -O2.)
add_library(torvix_warnings INTERFACE)
target_compile_options(torvix_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<BOOL:${TORVIX_WERROR}>:-Werror>)
# GCC 12 reports -Wrestrict, -Warray-bounds and -Wstringop-overflow from
# inside std::basic_string's memcpy once it is inlined (compiler faults, fixed
# in GCC 13; which files meet them moves with the inlining, precompiled
# headers included); there they stay warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(torvix_warnings INTERFACE
    -Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overflow)
endif()
