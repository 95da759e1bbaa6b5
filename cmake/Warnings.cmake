# The warnings every target of this project is compiled with, in one place:
# link `codex_warnings` (PRIVATE) instead of listing flags per target.
# Third-party headers come through imported targets, whose include folders are
# system folders, so their warnings do not count.
#
# CODEX_WERROR turns warnings into errors; CI builds with it on.
option(CODEX_WERROR "Treat compiler warnings as errors" OFF)

add_library(codex_warnings INTERFACE)
target_compile_options(codex_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnull-dereference
  -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-align -Wformat=2
  $<$<CXX_COMPILER_ID:GNU>:-Wduplicated-cond -Wlogical-op>
  $<$<BOOL:${CODEX_WERROR}>:-Werror>)
