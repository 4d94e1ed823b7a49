# Our own code builds with every warning as an error; third-party headers come
# in through imported targets, which CMake marks as system includes.
function(corvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
