# Batched compiles for the targets with many sources. Each of their sources instantiates much
# the same Asio coroutine, Beast and nlohmann/json code again; compiled a batch at a time, the
# compiler does that work once a batch. A build from scratch (the CI run's three trees) gains;
# a developer's edit would recompile its whole batch, so it is off by default.
#
#   orvanta_unity(TARGET...)
#
# -DORVANTA_UNITY=ON batches ORVANTA_UNITY_BATCH sources at a time. The sources stay
# free-standing: two sources of one target must not give file-local helpers the same name,
# and none may use a namespace or define a macro that leaks into the next.

option(ORVANTA_UNITY "Compile the sources of the larger targets in batches (a build from scratch)"
  OFF)
set(ORVANTA_UNITY_BATCH 16 CACHE STRING "Sources a batch with ORVANTA_UNITY (0: one a target)")

function(orvanta_unity)
  if(NOT ORVANTA_UNITY)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${ORVANTA_UNITY_BATCH})
    # GCC takes a source included into the batch for a header, and then warns of every
    # coroutine frame or lambda that holds a file-local type (meant for headers shared by
    # several sources, which a batch is not).
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    # GCC 12 takes Asio's aligned coroutine frame allocation for a mismatch with its sized
    # delete wherever it inlines the two together (a false alarm; the sources where it does on
    # their own are listed in src/CMakeLists.txt). Batched, it inlines them in other sources too.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    endif()
  endforeach()
endfunction()
