# The headers nearly every source of a target includes, parsed once per
# target instead of once per source: most of a build's time went into
# parsing the standard library, Boost.JSON and GoogleTest again for each file.
# A source still includes what it uses; the precompiled set only comes first.
option(TORVIX_PRECOMPILED_HEADERS "Parse the common headers once per target" ON)

set(TORVIX_COMMON_HEADERS
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <utility> <vector>
  <boost/json.hpp>)

# torvix_precompile(<target> [header...]): the common headers, and the ones
# named, precompiled for the target's C++ sources.
#
# Every target of a build compiles with the same code-generation flags, so one
# precompiled set serves all the targets that ask for the same headers: the
# first target to ask builds it and the others reuse it. Each set is about
# 150 MB; a set per target made a build directory gigabytes larger and cost a
# compile of the whole set per target.
function(torvix_precompile target)
  if(NOT TORVIX_PRECOMPILED_HEADERS)
    return()
  endif()
  string(MD5 set_key "${ARGN}")
  get_property(builder GLOBAL PROPERTY TORVIX_PRECOMPILED_${set_key})
  if(builder)
    target_precompile_headers(${target} REUSE_FROM ${builder})
  else()
    target_precompile_headers(${target} PRIVATE ${TORVIX_COMMON_HEADERS} ${ARGN})
    set_property(GLOBAL PROPERTY TORVIX_PRECOMPILED_${set_key} ${target})
  endif()
endfunction()
