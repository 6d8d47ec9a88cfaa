# The libFuzzer build (the `fuzz` preset). Included before any target exists,
# so that every library of ours is built with coverage instrumentation and the
# address and undefined-behaviour sanitizers; the fuzz targets themselves are
# defined in tests/fuzz. Clang only: libFuzzer ships with it, not with GCC.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TORVIX_BUILD_FUZZ needs clang++ (libFuzzer); configure with --preset fuzz")
endif()

# fuzzer-no-link: coverage counters everywhere, libFuzzer's main only in the
# fuzz targets. Every undefined-behaviour finding aborts, so the fuzzer sees it
# as a crash rather than a line of output.
set(TORVIX_FUZZ_FLAGS
  -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=all
  -fno-omit-frame-pointer
  -g)
add_compile_options(${TORVIX_FUZZ_FLAGS})
add_link_options(-fsanitize=address,undefined)
