# Our own code builds with every common warning on; CORVANE_WERROR (set by CI)
# makes them errors. Third-party headers come in through imported targets,
# which CMake marks as system includes.
function(corvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${CORVANE_WERROR}>:-Werror>)
endfunction()
