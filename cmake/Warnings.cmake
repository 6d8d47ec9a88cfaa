# One warning set for every target of ours; CI turns it into errors. (No
# -Wnull-dereference: GCC 12 reports false positives inside the standard library
# at -O2.)
add_library(torvix_warnings INTERFACE)
target_compile_options(torvix_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<BOOL:${TORVIX_WERROR}>:-Werror>)
