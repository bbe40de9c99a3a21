# Warnings as errors on the library's own code only.
function(kelvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  if(KELVO_SANITIZE)
    # g++ 12's sanitizer instrumentation produces false -Wmaybe-uninitialized reports (inside the
    # standard library's <regex>, for one); the release build keeps the warning.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# The exact feature set the processor probe tests before any AVX2 path runs. Never -march=x86-64-v3:
# it adds MOVBE and F16C, which the probe does not check.
set(KELVO_AVX2_FLAGS -msse3 -mssse3 -msse4.1 -msse4.2 -mpopcnt -mavx -mavx2 -mbmi -mbmi2 -mfma -mlzcnt)
# The 512-bit kernels: the AVX2 set plus AVX-512 Foundation and Vector Length (256-bit code with 32
# registers), which the second probe tests on top of the first. No other AVX-512 subset (DQ, BW):
# the probe does not check them.
set(KELVO_AVX512_FLAGS ${KELVO_AVX2_FLAGS} -mavx512f -mavx512vl)

# Source files get their feature flags by name: *_avx2.cpp and *_avx512.cpp.
function(kelvo_feature_flags)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${KELVO_AVX2_FLAGS}")
    elseif(src MATCHES "_avx512\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${KELVO_AVX512_FLAGS}")
    endif()
  endforeach()
endfunction()

# kelvo_library(NAME DIR dir [DEPS ...] [EXCLUDE file ...] [FILES ...]): one static library from every
# .cpp in DIR (not recursive), or from FILES.
# Files named *_avx2.cpp get the AVX2 feature flags, *_avx512.cpp those plus AVX-512F and VL;
# everything else stays baseline x86-64.
function(kelvo_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;EXCLUDE;FILES" ${ARGN})
  if(ARG_FILES)
    set(sources ${ARG_FILES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  endif()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  kelvo_feature_flags(${sources})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  kelvo_warnings(${name})
endfunction()

# kelvo_test(NAME DIR dir DEPS ...): one GoogleTest executable from every .cpp in DIR.
function(kelvo_test name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  kelvo_feature_flags(${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kelvo_test_support GTest::gtest_main)
  kelvo_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
