# One set of warnings for every target of ours, the host's and the images'.
add_library(offline_dump_warnings INTERFACE)
target_compile_options(offline_dump_warnings INTERFACE -Wall -Wextra -Werror)
