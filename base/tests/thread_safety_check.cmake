# Shows that the clang build refuses unguarded access: the sample compiles as written and fails,
# naming the lock, once it reads a guarded member without holding it.
# Expects CLANGXX, SOURCE and INCLUDE.
if(NOT CLANGXX)
  message(FATAL_ERROR "clang++ is needed to check the lock annotations")
endif()
set(flags -std=c++20 -fsyntax-only -Wall -Wextra -Wthread-safety -Werror -I${INCLUDE})

execute_process(COMMAND ${CLANGXX} ${flags} ${SOURCE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the guarded sample does not compile:\n${out}")
endif()

execute_process(COMMAND ${CLANGXX} ${flags} -DBRENVIK_UNGUARDED ${SOURCE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "reading a guarded member without its lock compiled")
endif()
if(NOT out MATCHES "requires holding mutex 'm_mutex'")
  message(FATAL_ERROR "the unguarded sample failed for another reason:\n${out}")
endif()
message(STATUS "unguarded access refused:\n${out}")
