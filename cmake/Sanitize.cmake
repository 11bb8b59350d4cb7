# Sanitizer builds, for test programs only:
#
#   -DORVANTA_SANITIZE=address,undefined   AddressSanitizer (with LeakSanitizer) and UBSan
#   -DORVANTA_SANITIZE=thread              ThreadSanitizer
#
# Empty (the default) is the product build: no sanitizer flag anywhere. A sanitizer build
# instruments every target of the tree at -O1 with line tables, leaves the desktop program out
# of its default target, and is meant to be built one test target at a time
# (scripts/sanitize.sh builds only what each run needs). UBSan findings abort instead of
# printing and going on, so any finding fails its test; the run-time options (halt on error,
# exit codes, suppressions) are set by scripts/sanitize.sh.

set(ORVANTA_SANITIZE "" CACHE STRING
  "Sanitizers for a test build: address,undefined or thread; empty for the product build")

set(ORVANTA_SANITIZERS "")
if(ORVANTA_SANITIZE)
  string(REPLACE "," ";" ORVANTA_SANITIZERS "${ORVANTA_SANITIZE}")
  foreach(sanitizer ${ORVANTA_SANITIZERS})
    if(NOT sanitizer MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "ORVANTA_SANITIZE: unknown sanitizer '${sanitizer}' "
        "(address, undefined, thread)")
    endif()
  endforeach()
  if("address" IN_LIST ORVANTA_SANITIZERS AND "thread" IN_LIST ORVANTA_SANITIZERS)
    message(FATAL_ERROR "ORVANTA_SANITIZE: address and thread cannot share a build")
  endif()

  # Later options win over the build type's -O2 -g: -O1 keeps the build and the run lean,
  # -g1 gives the reports file and line.
  add_compile_options(-fsanitize=${ORVANTA_SANITIZE} -fno-omit-frame-pointer -O1 -g1)
  if("undefined" IN_LIST ORVANTA_SANITIZERS)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  add_link_options(-fsanitize=${ORVANTA_SANITIZE})
  # GCC 12 at -O1 with the sanitizers' checks inlined warns wrongly about libstdc++'s own
  # <regex> (uninitialised members) and Asio's coroutine frames (a delete said to mismatch its
  # new): shown, but not errors, in these builds only.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-error=maybe-uninitialized>
                      $<$<CXX_COMPILER_ID:GNU>:-Wno-error=mismatched-new-delete>)
  if("thread" IN_LIST ORVANTA_SANITIZERS)
    # Asio counts references with a release decrement and an acquire fence, which TSan does
    # not model; GCC says so at every use. A report it leads to would show in the run.
    add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-error=tsan>)
  endif()
  message(STATUS "Sanitizers: ${ORVANTA_SANITIZE} (a test build: not for shipping)")
endif()

# Fuzz builds (-DORVANTA_FUZZ=ON, with clang and ORVANTA_SANITIZE=address,undefined): every
# target gets libFuzzer's coverage instrumentation and fuzz/ adds one program per parser of
# outside input. scripts/fuzz.sh makes such a folder and runs each program for a bounded time.
if(ORVANTA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVANTA_FUZZ needs clang (libFuzzer): configure with "
      "-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # libstdc++ 12 hides <expected> unless __cpp_concepts says 202002. Clang 16 implements what
  # that header needs (conditionally trivial special members) but still announces 201907,
  # which only Clang 19 raises; clang 14 and 15 cannot compile the header at all.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "ORVANTA_FUZZ needs clang 16 or later for std::expected")
  elseif(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                        $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  endif()
endif()
