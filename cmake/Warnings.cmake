# One warning set for every target of ours; CI turns it into errors.
add_library(torvix_warnings INTERFACE)
target_compile_options(torvix_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  $<$<BOOL:${TORVIX_WERROR}>:-Werror>)
