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
function(torvix_precompile target)
  if(TORVIX_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${TORVIX_COMMON_HEADERS} ${ARGN})
  endif()
endfunction()
